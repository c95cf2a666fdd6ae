/*
 * Runs the program's command-line modes and, when the arguments name none of them, hands over to
 * the desktop. The entry point wraps the start-up in a catch-all; the start-up checks the
 * arguments, sets the OCR languages and tries the modes, and a status from these ends the program.
 * Each mode reports a failure as a label with an optional sentence, which becomes one line on the
 * error stream and status 1. Saving and recleaning share one path for making and delivering the
 * PDF, and both must hold the batch's save lock while they use it.
 */
#include "main/cli.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <set>

#include <fmt/format.h>
#include <vyr_scan_core/pages/image_io.hpp>
#include <vyr_scan_core/pages/pipeline.hpp>
#include <vyr_scan_core/records/batch_lock.hpp>
#include <vyr_scan_core/records/config.hpp>
#include <vyr_scan_core/records/utf8.hpp>

#include "main/delivery.hpp"
#include "main/profile_choice.hpp"
#include "main/setup.hpp"
#include "platform/ocr.hpp"

namespace vyr_scan {

namespace core = vyr_scan_core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Takes the largest unit that fits and works in whole numbers, so nothing is rounded. 1500000 ns
// is below a second but fits "ms": 1 whole, rest 500000, trailing zeros cut, giving "1.5ms".
// Anything under 1000 ns is printed as plain "ns".
std::string format_duration(std::chrono::nanoseconds d) {
    // A negative duration counts as 0; cast to unsigned as it is, it would become a huge number.
    const uint64_t ns = uint64_t(std::max<int64_t>(d.count(), 0));
    struct Unit {
        uint64_t size;
        int digits;
        const char* name;
    };
    // Largest first, because the first unit that fits ends the loop.
    for (Unit u : {Unit{1000000000, 9, "s"}, Unit{1000000, 6, "ms"}, Unit{1000, 3, "µs"}}) {
        if (ns < u.size) continue;
        std::string text = std::to_string(ns / u.size);
        // The padding keeps the place value: 1050000 ns leaves 50000, which becomes "050000" and
        // then "05", so the result is "1.05ms" and not "1.5ms".
        std::string frac = fmt::format("{:0{}}", ns % u.size, u.digits);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        // For a whole number of units every digit was cut, and the point goes too: 2000 ns gives
        // "2µs".
        if (!frac.empty()) text += "." + frac;
        return text + u.name;
    }
    return std::to_string(ns) + "ns";
}

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + core::debug_quote(texts[i]);
    return out + "]";
}

namespace {

// A failure point: the label, and the operation's sentence when it gave one.
struct Stop {
    std::string label;
    std::string text;
};

using Result = tl::expected<void, Stop>;

// The result converts both to Result and to the expected of make_and_deliver, so one helper serves
// them all. With no text, run_mode prints the label alone, without a colon.
tl::unexpected<Stop> stop(std::string label, std::string text = {}) {
    return tl::unexpected(Stop{std::move(label), std::move(text)});
}

std::string took(Clock::time_point since) {
    return format_duration(Clock::now() - since);
}

// Makes and delivers the PDF and prints a line per record with `indent`. Holds the save lock
// of the batch, which the caller took, and `batch` is the record as read under it; each step of
// the delivery is recorded as it happens, so that records another job appended meanwhile stay.
// `failed` is set when a destination did not take the file.
tl::expected<core::export_::Delivery, Stop> make_and_deliver(core::batch::Batch& batch,
                                                             const core::profile::Profile& profile,
                                                             const Hooks& hooks, std::ostream& out,
                                                             std::string_view indent, bool summary,
                                                             bool& failed) {
    // Checked before any PDF work, so a batch that cannot be stored is neither rendered nor sent
    // anywhere.
    if (auto storable = core::export_::check_storable(batch, profile); !storable)
        return stop("save", storable.error());
    const auto t0 = Clock::now();
    auto made = core::export_::make_pdf(batch, profile, hooks.ocr, [](size_t, size_t) {});
    if (!made) return stop("pdf", made.error());
    auto delivered =
        core::export_::deliver_recorded(batch, profile, made->bytes, made->first_line, hooks.deliver);
    if (!delivered) return stop("deliver", delivered.error());
    if (summary)
        out << fmt::format("{} pages, {} bytes in {}; first line {}\n", made->pages, made->bytes.size(),
                           took(t0), core::debug_quote(made->first_line));
    for (const auto& s : delivered->sent) {
        out << indent << fmt::format("{} ok={} {}\n", s.to, s.ok, s.detail);
        // A refusal does not end the loop or make this an error: the other destinations are still
        // listed and the caller still gets the delivery. The flag is only ever set here, so the
        // caller must start it at false.
        if (!s.ok) failed = true;
    }
    delivered->pages = made->pages;
    return std::move(*delivered);
}

Result save_latest(const Hooks& hooks, std::ostream& out, std::ostream& err, bool& failed) {
    std::vector<core::batch::Batch::Unreadable> unreadable;
    auto recent = core::batch::Batch::recent(core::config::base(), &unreadable);
    for (const auto& u : unreadable) {
        const std::string name = u.dir.filename().string();
        // Only an unreadable batch whose name sorts after the chosen one is reported, since it
        // might have been the latest. When no batch could be listed, all the unreadable ones are
        // reported.
        if (recent.empty() || name > recent.front().id)
            err << fmt::format("batch {}: skipped, its record could not be read ({})", name, u.reason)
                << std::endl;
    }
    if (recent.empty())
        return stop("save", fmt::format("There is no batch with pages to save in {}.",
                                        (core::config::base() / "batches").string()));
    const fs::path dir = recent.front().dir;
    // A second save of the batch waits here and then finds the first one's records, so it
    // updates the copy in place instead of delivering another.
    auto save_lock = core::batch::lock_save(dir);
    if (!save_lock) return stop("save", save_lock.error().text());
    // Read afresh under the lock: the listing above was made before the wait, and would miss what
    // another save recorded meanwhile.
    auto loaded = core::batch::Batch::read(dir);
    if (!loaded)
        return stop("save", fmt::format("The batch {} could not be read: {}", dir.filename().string(),
                                        loaded.error()));
    core::batch::Batch batch = std::move(*loaded);
    const auto config = core::config::Config::load();
    // The batch's own profile, else the first: not the current one.
    const core::profile::Profile& profile = profile_by(config, {batch.profile});
    auto delivered = make_and_deliver(batch, profile, hooks, out, "", true, failed);
    if (!delivered) return tl::unexpected(delivered.error());
    out << delivered->pdf.string() << "\n";
    return {};
}

// Works through the images one by one and stops at the first failure. A page joins the batch only
// once it is processed, and the record is written once, at the end or by stop_keeping.
Result make_batch(const std::vector<std::string>& images, const Hooks& hooks, std::ostream& out) {
    const auto config = core::config::Config::load();
    const core::profile::Profile& profile = current_profile(config);
    auto batch = core::batch::Batch::create(core::config::base(), profile.id);
    if (!batch) return stop("batch", batch.error().text());
    // The pages already made stay in the batch when a later image fails.
    auto stop_keeping = [&](std::string label, std::string text) {
        // A failed save only adds to the sentence; the label and the first failure stay in front.
        if (auto saved = batch->save(); !saved)
            text += fmt::format(" (and the pages made so far were not saved: {})", saved.error().text());
        return stop(std::move(label), std::move(text));
    };
    for (size_t i = 0; i < images.size(); ++i) {
        // Its errors name the file as typed.
        auto image = core::image_io::read_file(images[i]);
        if (!image) return stop_keeping("image", image.error().message);
        vyr_paper::Image rgb = vyr_paper::to_rgb(std::move(*image));
        // Started after decoding and conversion, so the printed time covers the page's processing
        // alone.
        const auto t0 = Clock::now();
        // One above the highest id in use, or 1 for an empty batch. With ids 1 and 3 it goes 1, 2,
        // 4; a count of the pages plus one would give 3, which is taken.
        uint32_t id = 1;
        for (const auto& p : batch->pages) id = std::max(id, p.id + 1);
        core::scanner::Frame frame;
        frame.width = rgb.width;
        frame.height = rgb.height;
        frame.data = std::move(rgb.data);
        // Fixed, whatever the image file says of itself: 2550 pixels across count as 8.5 inches.
        frame.dpi = 300;
        // Images are taken as the two sides of sheets in turn: the first is a front, the second
        // its back, the third the next front.
        frame.side = i % 2 == 0 ? core::batch::Side::Front : core::batch::Side::Back;
        frame.gray = false;
        auto page = core::batch::process(batch->dir, id, std::move(frame), profile, hooks.upright, nullptr);
        if (!page) return stop_keeping("page", page.error());
        // Printed before the page is moved into the batch, which would leave its steps empty or
        // unspecified.
        out << fmt::format("{} in {}: {}\n", images[i], took(t0), quoted_list(page->steps));
        batch->pages.push_back(std::move(*page));
    }
    // Not through stop_keeping, which would only try the same save again.
    if (auto saved = batch->save(); !saved) return stop("save", saved.error().text());
    out << batch->dir.string() << "\n";
    return {};
}

// Takes the batches in the order given, each one through to its delivery before the next begins.
// The first failure ends the run: batches before it stay recleaned and delivered, those after it
// are not touched.
Result reclean(const std::vector<std::string>& names, const Hooks& hooks, std::ostream& out) {
    for (const auto& name : names) {
        const fs::path dir = core::config::base() / "batches" / name;
        // A first look, so that a name without a loadable batch stops before any lock is asked
        // for. The record that is worked on is loaded again under the lock, as it may have changed
        // during the wait.
        if (!core::batch::Batch::load(dir)) return stop("a batch");
        auto save_lock = core::batch::lock_save(dir);
        if (!save_lock) return stop("save state", save_lock.error().text());
        auto loaded = core::batch::Batch::load(dir);
        if (!loaded) return stop("a batch");
        core::batch::Batch batch = std::move(*loaded);
        const auto config = core::config::Config::load();
        // Here the current profile comes second, after the batch's own, unlike in save_latest.
        const core::profile::Profile& profile = profile_by(config, {batch.profile, config.current});
        // The old previews stay until the record names the new ones: a reclean cut short
        // leaves a record whose every file is there.
        std::vector<fs::path> superseded;
        for (auto& page : batch.pages) {
            if (auto r = core::batch::reprocess(batch.dir, page, profile, hooks.upright, &superseded); !r)
                return stop("reclean", r.error());
            out << fmt::format("{} page {}: removed={} {}\n", name, page.id, page.removed,
                               quoted_list(page.steps));
        }
        // The reference goes into this save, so that it is stored before anything is uploaded.
        auto saved = core::batch::update(dir, [&](core::batch::Batch& b) {
            b.pages = batch.pages;
            // A reference the batch already has is kept, so recleaning it again does not give it a
            // new one.
            if (!b.intake_ref) b.intake_ref = core::batch::new_intake_ref();
        });
        if (!saved) return stop("save state", saved.error().text());
        // From here on the delivery works with the record as stored, reference included.
        batch = std::move(*saved);
        for (const auto& old : superseded) {
            std::error_code ec;
            // An error is ignored: a preview left on disk must not keep the batch from being
            // delivered.
            fs::remove(old, ec);
        }
        bool failed = false;
        auto delivered = make_and_deliver(batch, profile, hooks, out, "  ", false, failed);
        if (!delivered) return tl::unexpected(delivered.error());
        out << fmt::format("  {} pages -> {}\n", delivered->pages, delivered->pdf.string());
    }
    return {};
}

// Prints what the upright guess and the text recognition make of one image, each with its own
// time, and stores nothing.
Result read_image(const std::string& path, std::ostream& out) {
    auto image = core::image_io::read_file(path);
    if (!image) return stop("image", image.error().message);
    auto t0 = Clock::now();
    auto turns = guess_upright_turns(*image);
    out << fmt::format("upright: {} in {}\n", turns ? fmt::format("Some({})", *turns) : "None", took(t0));
    t0 = Clock::now();
    std::vector<core::pdf::Word> words;
    for (auto& line : recognize_text(*image, true))
        for (auto& w : line.words) words.push_back(std::move(w));
    // Taken before the output is built, so that finding the first line is not counted.
    const std::string time = took(t0);
    out << fmt::format("{} words in {}: {}\n", words.size(), time, core::export_::first_line(words));
    return {};
}

}  // namespace

// An empty result means that the arguments ask for no mode and the caller should go on to the
// desktop. Otherwise it is the exit status: 0, kUndelivered when the work was done but a
// destination flagged by the mode did not take the file, or 1 for a failure.
std::optional<int> run_mode(const std::vector<std::string>& args, const Hooks& hooks, std::ostream& out,
                            std::ostream& err) {
    if (args.size() < 2) return std::nullopt;
    const std::string& mode = args[1];
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    static const std::set<std::string> kModes = {"--save-latest", "--make-batch", "--reclean"};
    // "--read" needs a path and counts as no mode without one. Tested before the configuration is
    // loaded, so a desktop start prints nothing from here.
    if (!kModes.count(mode) && !(mode == "--read" && !rest.empty())) return std::nullopt;
    // A problem with the configuration is reported, but the mode still runs.
    if (auto problem = core::config::Config::load_checked().problem) err << *problem << std::endl;
    Result r;
    bool undelivered = false;
    if (mode == "--save-latest")
        r = save_latest(hooks, out, err, undelivered);
    else if (mode == "--make-batch")
        r = make_batch(rest, hooks, out);
    else if (mode == "--reclean")
        r = reclean(rest, hooks, out);
    else if (mode == "--read" && !rest.empty())
        r = read_image(rest.front(), out);
    else
        return std::nullopt;
    // Flushed first, so that the lines of finished work come before the error when both streams go
    // to one terminal.
    out.flush();
    if (r) return undelivered ? kUndelivered : 0;
    err << r.error().label;
    if (!r.error().text.empty()) err << ": " << r.error().text;
    err << std::endl;
    return 1;
}

namespace {

int main_unguarded(int argc, char** argv, const DesktopStart& desktop) {
    // The installed program's file is "Vyr Scan"; ps and pgrep know it by this name too.
    ::prctl(PR_SET_NAME, "vyr-scan", 0, 0, 0);
    core::batch::reuse_page_memory();
    std::vector<std::string> args;
    // Starts at the program's own name, so run_mode finds the mode at index 1.
    for (int i = 0; i < argc; ++i) {
        if (!vyr_scan_core::valid_utf8(argv[i])) {
            std::cerr << fmt::format("Argument {} is not valid UTF-8 text.", i) << std::endl;
            return 1;
        }
        args.emplace_back(argv[i]);
    }
    const auto config = vyr_scan_core::config::Config::load();
    // Set before run_mode, so that the choice holds for the modes and the desktop alike.
    set_ocr_languages(config.ocr_languages.empty() ? std::vector<std::string>{"en-US"}
                                                   : config.ocr_languages);
    Hooks hooks{ocr_hook, upright_hook, deliver_hook};
    // Tests whether there is a status, not its value: a mode that succeeded gives 0 and ends the
    // program here too.
    if (auto status = run_mode(args, hooks, std::cout, std::cerr)) return *status;
    // Before any thread: SANE_CONFIG_DIR is set here, where no other thread reads the environment.
    auto setup = scanner_setup();
    (void)core::station::use_driver_config(setup);  // a driver that cannot load shows as its scanner state
    return desktop(argc, argv, std::move(setup));
}

}  // namespace

// An exception that gets this far is printed and becomes status 1, the same as a failed mode.
int main(int argc, char** argv, const DesktopStart& desktop) {
    // The last resort: every part below reports its failures as results.
    try {
        return main_unguarded(argc, argv, desktop);
    } catch (const std::exception& e) {
        std::cerr << fmt::format("The program stopped: {}", e.what()) << std::endl;
    } catch (...) {
        std::cerr << "The program stopped on an unknown failure." << std::endl;
    }
    return 1;
}

}  // namespace vyr_scan
