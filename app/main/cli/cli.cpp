#include "main/cli/cli.hpp"

#include <ostream>
#include <set>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <vyr_scan_core/pages/flow.hpp>
#include <vyr_scan_core/pages/image_io.hpp>
#include <vyr_scan_core/pages/pipeline.hpp>
#include <vyr_scan_core/records/batch_lock.hpp>
#include <vyr_scan_core/records/config.hpp>
#include <vyr_scan_core/records/cores.hpp>
#include <vyr_scan_core/records/utf8.hpp>

#include "main/store/profile_choice.hpp"
#include "platform/ocr.hpp"

namespace vyr_scan {

namespace core = vyr_scan_core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string format_duration(std::chrono::nanoseconds d) {
    const uint64_t ns = uint64_t(std::max<int64_t>(d.count(), 0));
    struct Unit {
        uint64_t size;
        int digits;
        const char* name;
    };
    for (Unit u : {Unit{1000000000, 9, "s"}, Unit{1000000, 6, "ms"}, Unit{1000, 3, "µs"}}) {
        if (ns < u.size) continue;
        std::string text = std::to_string(ns / u.size);
        std::string frac = fmt::format("{:0{}}", ns % u.size, u.digits);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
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

tl::unexpected<Stop> stop(std::string label, std::string text = {}) {
    return tl::unexpected(Stop{std::move(label), std::move(text)});
}

// A failure in the work on one batch: the sentence names it.
tl::unexpected<Stop> stop_at(const fs::path& batch, std::string label, std::string_view text) {
    return stop(std::move(label), fmt::format("batch {}: {}", batch.filename().string(), text));
}

// Another process's scan is still adding pages to it: what it holds now is not the scan.
std::optional<tl::unexpected<Stop>> still_scanning(const fs::path& batch, const std::string& label) {
    if (core::batch::scan_state(batch) != core::batch::ScanState::scanning) return std::nullopt;
    return stop_at(batch, label, "it is still being scanned; save it once the scan has ended.");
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
    if (auto storable = core::export_::check_storable(batch, profile); !storable)
        return stop_at(batch.dir, "save", storable.error());
    const auto t0 = Clock::now();
    auto made = core::export_::make_pdf(batch, profile, hooks.ocr, [](size_t, size_t) {});
    if (!made) return stop_at(batch.dir, "pdf", made.error());
    auto delivered =
        core::export_::deliver_recorded(batch, profile, made->bytes, made->first_line, hooks.deliver);
    if (!delivered) return stop_at(batch.dir, "deliver", delivered.error());
    if (summary)
        out << fmt::format("{} pages, {} bytes in {}; first line {}\n", made->pages, made->bytes.size(),
                           took(t0), core::debug_quote(made->first_line));
    for (const auto& s : delivered->sent) {
        out << indent << fmt::format("{} ok={} {}\n", s.to, s.ok, core::one_line(s.detail));
        if (!s.ok) failed = true;
    }
    // Delivered all the same, so that the pages are not lost; the run says it failed.
    if (!made->no_text.empty()) {
        out << indent << fmt::format("no text layer: {}\n", core::one_line(made->no_text));
        failed = true;
    }
    delivered->pages = made->pages;
    return std::move(*delivered);
}

Result save_latest(const Hooks& hooks, std::ostream& out, std::ostream& err, bool& failed) {
    std::vector<core::batch::Batch::Unreadable> unreadable;
    auto recent = core::batch::Batch::recent(core::config::base(), &unreadable);
    for (const auto& u : unreadable) {
        const std::string name = u.dir.filename().string();
        if (recent.empty() || name > recent.front().id)
            err << fmt::format("batch {}: skipped, its record could not be read ({})", name, u.reason)
                << std::endl;
    }
    if (recent.empty())
        return stop("a batch", fmt::format("There is no batch with pages to save in {}.",
                                           (core::config::base() / "batches").string()));
    const fs::path dir = recent.front().dir;
    // A second save of the batch waits here and then finds the first one's records, so it
    // updates the copy in place instead of delivering another.
    auto save_lock = core::batch::lock_save(dir);
    if (!save_lock) return stop_at(dir, "save", save_lock.error().text());
    if (auto scanning = still_scanning(dir, "save")) return *scanning;
    auto loaded = core::batch::Batch::read(dir);
    if (!loaded)
        return stop_at(dir, "save", fmt::format("its record could not be read ({})", loaded.error()));
    core::batch::Batch batch = std::move(*loaded);
    const auto config = core::config::Config::load();
    // The batch's own profile, else the first: not the current one.
    const core::profile::Profile& profile = profile_by(config, {batch.profile});
    auto delivered = make_and_deliver(batch, profile, hooks, out, "", true, failed);
    if (!delivered) return tl::unexpected(delivered.error());
    out << delivered->pdf.string() << "\n";
    return {};
}

// How many pages are prepared (decoded, cleaned) and finished at once, at most one a core the
// process may use; how many bytes of cleaned pages may wait to be finished; how large a decoded
// page lets the next ones be prepared beside it (a page near the size limit goes through alone);
// and how many bytes of decoded pages are prepared at once: five 300 dpi colour pages, three at
// 600 dpi.
constexpr unsigned kPrepareLanes = 5, kFinishLanes = 5;
constexpr size_t kFinishingBytes = size_t(512) << 20, kAheadBytes = size_t(128) << 20;
constexpr size_t kPreparingBytes = 3 * kAheadBytes;

unsigned lanes_for(unsigned most, size_t jobs, unsigned cores) {
    return unsigned(std::clamp<size_t>(std::min<size_t>(jobs, cores), 1, most));
}

// How many pages are prepared at once beside one of `bytes` decoded.
size_t prepared_beside(size_t bytes, unsigned lanes) {
    if (bytes > kAheadBytes) return 1;
    return std::clamp<size_t>(kPreparingBytes / std::max<size_t>(bytes, 1), 1, lanes);
}

// Each image goes through the steps of one page after another: decoded and prepared (raw file,
// clean-up), then finished (upright guess, preview, clean file), several pages in each step at
// once. What the run prints, keeps and stops on is what the steps one page at a time give.
Result make_batch(const std::vector<std::string>& images, const Hooks& hooks, std::ostream& out) {
    const auto config = core::config::Config::load();
    const core::profile::Profile& profile = current_profile(config);
    auto batch = core::batch::Batch::create(core::config::base(), profile.id);
    if (!batch) return stop("batch", batch.error().text());
    const fs::path dir = batch->dir;
    // Until it ends: a run killed midway leaves a folder that the next run knows to remove, and a
    // save from another process leaves it alone meanwhile.
    auto marked = core::batch::mark_scanning(dir);
    if (!marked) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        return stop("batch", fmt::format("{}: it could not be marked as being scanned: {}", dir.string(),
                                         marked.error().text()));
    }
    // The pages already made stay in the batch when a later image fails; a batch with none goes.
    auto stop_keeping = [&](std::string label, std::string text) {
        std::error_code ec;
        if (batch->pages.empty())
            fs::remove_all(dir, ec);
        else if (auto saved = batch->save(); !saved)
            text += fmt::format(" (and the pages made so far were not saved: {})", saved.error().text());
        return stop(std::move(label), std::move(text));
    };
    uint32_t first_id = 1;
    for (const auto& p : batch->pages) first_id = std::max(first_id, p.id + 1);

    struct Page {
        std::optional<std::string> unread;  // why the image could not be decoded
        tl::expected<core::batch::Developing, std::string> developing = tl::unexpected(std::string());
        tl::expected<void, std::string> finished;
        Clock::duration took{};  // the page's own time: not its waits for the pages before
        size_t bytes = 0;        // of the decoded image
    };
    std::optional<Stop> failed;
    const unsigned cores = core::cores::usable();
    const unsigned prepare_lanes = lanes_for(kPrepareLanes, images.size(), cores);
    core::flow::Limits limits;
    limits.prepare_lanes = prepare_lanes;
    // A profile without the upright guess starts no engine and finishes one page at a time.
    const bool guessing = hooks.upright && profile.cleanup.upright;
    limits.finish_lanes = guessing ? lanes_for(kFinishLanes, images.size(), cores) : 1;
    limits.finishing_pages = limits.finish_lanes;
    limits.finishing_bytes = kFinishingBytes;
    limits.preparing_beside = [prepare_lanes](size_t bytes) { return prepared_beside(bytes, prepare_lanes); };
    // Each finisher starts its engine while the first pages are prepared.
    if (guessing) limits.first_finish = hooks.warm_upright;
    core::flow::Steps<size_t, Page> steps;
    steps.prepare = [&](size_t, size_t i, const std::function<void(size_t)>& tell) {
        Page p;
        // Its errors name the file as typed. Its size, from its header, lets the next pages start
        // before its pixels are in.
        auto image = core::image_io::read_file(
            images[i], [&tell](core::image_io::Size size) { tell(size_t(size.width) * size.height * 3); });
        if (!image) {
            p.unread = image.error().message;
            return p;
        }
        vyr_paper::Image rgb = vyr_paper::to_rgb(std::move(*image));
        p.bytes = rgb.data.size();
        tell(p.bytes);
        const auto t0 = Clock::now();
        core::scanner::Frame frame;
        frame.width = rgb.width;
        frame.height = rgb.height;
        frame.data = std::move(rgb.data);
        frame.dpi = 300;
        frame.side = i % 2 == 0 ? core::batch::Side::Front : core::batch::Side::Back;
        frame.gray = false;
        p.developing = core::batch::prepare(dir, first_id + uint32_t(i), std::move(frame), profile, nullptr);
        p.took = Clock::now() - t0;
        return p;
    };
    steps.finishing = [](const Page& p) -> std::optional<size_t> {
        if (p.unread || !p.developing) return std::nullopt;
        return p.developing->image.data.size();
    };
    steps.finish = [&](Page& p) {
        const auto t1 = Clock::now();
        p.finished = core::batch::finish(dir, *p.developing, hooks.upright);
        p.took += Clock::now() - t1;
    };
    // The lines of pages come as they are ready, not all at the end.
    steps.end = [&](size_t i, Page& p) {
        if (p.unread)
            failed = Stop{"image", std::move(*p.unread)};
        else if (!p.developing)
            failed = Stop{"page", std::move(p.developing.error())};
        else if (!p.finished)
            failed = Stop{"page", std::move(p.finished.error())};
        if (failed) return false;
        out << fmt::format("{} in {}: {}\n", images[i], format_duration(p.took),
                           quoted_list(p.developing->page.steps));
        batch->pages.push_back(std::move(p.developing->page));
        return true;
    };
    // One page at a time, a page after a failure would not have been begun: its files go.
    steps.undo = [&](size_t i) {
        core::batch::PageRec page;
        page.id = first_id + uint32_t(i);
        for (const fs::path& p : {page.raw(dir), page.clean(dir), page.view(dir)}) ::unlink(p.c_str());
    };
    {
        core::flow::Flow<size_t, Page> flow(std::move(limits), std::move(steps));
        for (size_t i = 0; i < images.size() && flow.add(i); ++i) {
        }
        flow.drain();
    }
    if (failed) return stop_keeping(std::move(failed->label), std::move(failed->text));
    if (auto saved = batch->save(); !saved) return stop("save", saved.error().text());
    out << dir.string() << "\n";
    return {};
}

// The batch folder of an argument as typed: a batch's name (shell completion adds a "/"), or a
// path to a folder directly inside the batches folder, or why it is none.
tl::expected<fs::path, Stop> batch_named(const std::string& name) {
    const fs::path batches = core::config::base() / "batches";
    std::string bare = name;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    const std::string shown = core::one_line(name);
    std::error_code ec;
    auto outside = [&] {
        return stop("a batch", fmt::format("{} is not in the batches folder {}: give a batch's name, or "
                                           "the path of its folder there",
                                           shown, batches.string()));
    };
    if (bare.empty() || bare == "." || bare == "..") return outside();
    fs::path dir = batches / bare;
    if (bare.find('/') != std::string::npos) {
        // A path, from the current folder or from the root: where it ends up counts, however
        // it is spelled.
        const fs::path given(bare);
        const fs::path leaf = given.filename();
        if (leaf.empty() || leaf == "." || leaf == ".." || given.parent_path().empty() ||
            !fs::equivalent(given.parent_path(), batches, ec))
            return outside();
        dir = batches / leaf;
    }
    if (!fs::is_directory(dir, ec))
        return stop("a batch", fmt::format("there is no batch {} in {}", shown, batches.string()));
    return dir;
}

// Every file of a page the record names.
std::set<std::string> named_files(const core::batch::Batch& b) {
    std::set<std::string> out;
    for (const auto& p : b.pages)
        for (const fs::path& f : {p.raw(b.dir), p.clean(b.dir), p.view(b.dir)}) out.insert(f.filename());
    return out;
}

Result reclean(const std::vector<std::string>& names, const Hooks& hooks, std::ostream& out, bool& failed) {
    for (const auto& name : names) {
        auto named = batch_named(name);
        if (!named) return tl::unexpected(named.error());
        const fs::path dir = *named;
        auto unread = [&](const std::string& why) {
            return stop_at(dir, "a batch", fmt::format("its record could not be read ({})", why));
        };
        if (auto first = core::batch::Batch::read(dir); !first) return unread(first.error());
        auto save_lock = core::batch::lock_save(dir);
        if (!save_lock) return stop_at(dir, "save state", save_lock.error().text());
        // Held to the end, as a scan holds it: no scan adds pages to the batch meanwhile, and
        // none that is adding them now is overtaken.
        auto marked = core::batch::mark_scanning(dir);
        if (!marked) {
            if (core::batch::marked_by_another(marked.error()))
                return stop_at(dir, "reclean",
                               "it is still being scanned; clean it up again once the scan has ended.");
            return stop_at(
                dir, "reclean",
                fmt::format("it could not be marked as being worked on ({})", marked.error().text()));
        }
        auto loaded = core::batch::Batch::read(dir);
        if (!loaded) return unread(loaded.error());
        core::batch::Batch batch = std::move(*loaded);
        const auto config = core::config::Config::load();
        const core::profile::Profile& profile = profile_by(config, {batch.profile, config.current});
        // The old previews stay until the record names the new ones: a reclean cut short
        // leaves a record whose every file is there.
        std::vector<fs::path> superseded;
        std::unordered_map<uint32_t, bool> removed_at_start;
        for (const auto& page : batch.pages) removed_at_start[page.id] = page.removed;
        for (auto& page : batch.pages) {
            if (auto r = core::batch::reprocess(batch.dir, page, profile, hooks.upright, &superseded); !r)
                return stop_at(dir, "reclean", fmt::format("page {}: {}", page.id, r.error()));
            out << fmt::format("{} page {}: removed={} {}\n", name, page.id, page.removed,
                               quoted_list(page.steps));
            if (hooks.recleaned) hooks.recleaned(dir, page.id);
        }
        // Only the pages cleaned again change: whatever the window stored meanwhile stays. The
        // reference goes into this save, so that it is stored before anything is uploaded.
        auto saved = core::batch::update(dir, [&](core::batch::Batch& b) {
            // A leave-out or put-back the window stored meanwhile wins, as it does over the
            // window's own clean-up.
            core::batch::renew_pages(b, batch.pages, [&](const auto& stored, auto& renewed) {
                if (stored.removed != removed_at_start[stored.id]) renewed.removed = stored.removed;
            });
            if (!b.intake_ref) b.intake_ref = core::batch::new_intake_ref();
        });
        if (!saved) return stop_at(dir, "save state", saved.error().text());
        batch = std::move(*saved);
        const auto named_now = named_files(batch);
        for (const auto& old : superseded) {
            if (named_now.count(old.filename())) continue;
            std::error_code ec;
            fs::remove(old, ec);
        }
        auto delivered = make_and_deliver(batch, profile, hooks, out, "  ", false, failed);
        if (!delivered) return tl::unexpected(delivered.error());
        out << fmt::format("  {} pages -> {}\n", delivered->pages, delivered->pdf.string());
    }
    return {};
}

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
    const std::string time = took(t0);
    out << fmt::format("{} words in {}: {}\n", words.size(), time, core::export_::first_line(words));
    return {};
}

}  // namespace

std::optional<int> run_mode(const std::vector<std::string>& args, const Hooks& hooks, std::ostream& out,
                            std::ostream& err) {
    if (args.size() < 2) return std::nullopt;
    const std::string& mode = args[1];
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    static const std::set<std::string> kModes = {"--save-latest", "--make-batch", "--reclean"};
    if (!kModes.count(mode) && !(mode == "--read" && !rest.empty())) return std::nullopt;
    if (auto problem = core::config::Config::load_checked().problem) err << *problem << std::endl;
    // What runs of these modes that were killed left behind. Old scans are left to the
    // application's start: a running application may be showing one.
    if (mode != "--read") core::batch::sweep_empty_batches(core::config::base(), core::batch::now_seconds());
    Result r;
    bool undelivered = false;
    if (mode == "--save-latest")
        r = save_latest(hooks, out, err, undelivered);
    else if (mode == "--make-batch")
        r = make_batch(rest, hooks, out);
    else if (mode == "--reclean")
        r = reclean(rest, hooks, out, undelivered);
    else if (mode == "--read" && !rest.empty())
        r = read_image(rest.front(), out);
    else
        return std::nullopt;
    out.flush();
    if (r) return undelivered ? kUndelivered : 0;
    err << r.error().label;
    if (!r.error().text.empty()) err << ": " << r.error().text;
    err << std::endl;
    return 1;
}

}  // namespace vyr_scan
