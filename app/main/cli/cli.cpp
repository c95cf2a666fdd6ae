#include "main/cli/cli.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <system_error>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <vyr_scan_core/pages/image_io.hpp>
#include <vyr_scan_core/pages/pipeline.hpp>
#include <vyr_scan_core/records/batch_lock.hpp>
#include <vyr_scan_core/records/config.hpp>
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
        return stop("save", fmt::format("There is no batch with pages to save in {}.",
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

// One thread that runs the jobs given to it one after another, in the order given; where no
// thread can be made, each job runs at once on the caller's. Jobs not begun when it goes are
// dropped. A thread that lives for all the jobs keeps the recognition engines it made.
class Worker {
  public:
    Worker() {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    ~Worker() {
        {
            std::lock_guard g(lock_);
            ending_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    template <class F>
    std::future<std::invoke_result_t<F>> post(F job) {
        auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(job));
        auto result = task->get_future();
        if (!thread_.joinable()) {
            (*task)();
            return result;
        }
        {
            std::lock_guard g(lock_);
            jobs_.emplace_back([task] { (*task)(); });
        }
        wake_.notify_one();
        return result;
    }

  private:
    void run() {
        std::unique_lock g(lock_);
        for (;;) {
            wake_.wait(g, [&] { return ending_ || !jobs_.empty(); });
            if (ending_) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            g.unlock();
            job();
            g.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool ending_ = false;
    std::thread thread_;
};

// Each image goes through the steps of one page after another: decoded, prepared (raw file,
// clean-up), finished (upright guess, preview, clean file). Three pages are under way at once:
// the next image is decoded and this page prepared while the page before is finished. What the
// run prints, keeps and stops on is what the steps one page at a time give: a page counts only
// once the page before has been finished, and a failure there removes what this page wrote.
Result make_batch(const std::vector<std::string>& images, const Hooks& hooks, std::ostream& out) {
    const auto config = core::config::Config::load();
    const core::profile::Profile& profile = current_profile(config);
    auto batch = core::batch::Batch::create(core::config::base(), profile.id);
    if (!batch) return stop("batch", batch.error().text());
    const fs::path dir = batch->dir;
    // Until it ends: a run killed midway leaves a folder that the next run knows to remove.
    auto marked = core::batch::mark_scanning(dir);
    // The pages already made stay in the batch when a later image fails; a batch with none goes.
    auto stop_keeping = [&](std::string label, std::string text) {
        std::error_code ec;
        if (batch->pages.empty())
            fs::remove_all(dir, ec);
        else if (auto saved = batch->save(); !saved)
            text += fmt::format(" (and the pages made so far were not saved: {})", saved.error().text());
        return stop(std::move(label), std::move(text));
    };
    uint32_t id = 1;
    for (const auto& p : batch->pages) id = std::max(id, p.id + 1);

    using Decoded = tl::expected<vyr_paper::Image, core::image_io::ImageError>;
    struct Finished {
        tl::expected<void, std::string> done;
        Clock::duration took;
    };
    struct Finishing {
        size_t index = 0;
        Clock::duration prepared;  // the page's own time: not the wait for the page before
        core::batch::Developing developing;
        std::future<Finished> finished;
    };
    // The workers go before everything their jobs use, and wait for the job under way.
    std::unique_ptr<Finishing> finishing;
    Worker reader, finisher;
    auto decode = [&](size_t i) {
        return reader.post([&images, i]() -> Decoded {
            // Its errors name the file as typed.
            auto image = core::image_io::read_file(images[i]);
            if (!image) return image;
            return vyr_paper::to_rgb(std::move(*image));
        });
    };
    // The page before, finished: its line and its place in the batch, or why it failed.
    auto end_previous = [&]() -> std::optional<std::string> {
        if (!finishing) return std::nullopt;
        std::unique_ptr<Finishing> f = std::move(finishing);
        Finished result = f->finished.get();
        if (!result.done) return result.done.error();
        out << fmt::format("{} in {}: {}\n", images[f->index], format_duration(f->prepared + result.took),
                           quoted_list(f->developing.page.steps));
        batch->pages.push_back(std::move(f->developing.page));
        return std::nullopt;
    };

    std::future<Decoded> next;
    if (!images.empty()) next = decode(0);
    // The finisher starts its engine while the first page is decoded and cleaned.
    if (!images.empty() && hooks.upright && hooks.warm_upright) finisher.post(hooks.warm_upright);
    for (size_t i = 0; i < images.size(); ++i) {
        Decoded image = next.get();
        if (image && i + 1 < images.size()) next = decode(i + 1);
        if (!image) {
            if (auto failed = end_previous()) return stop_keeping("page", std::move(*failed));
            return stop_keeping("image", image.error().message);
        }
        const auto t0 = Clock::now();
        core::scanner::Frame frame;
        frame.width = image->width;
        frame.height = image->height;
        frame.data = std::move(image->data);
        frame.dpi = 300;
        frame.side = i % 2 == 0 ? core::batch::Side::Front : core::batch::Side::Back;
        frame.gray = false;
        auto developing = core::batch::prepare(dir, id, std::move(frame), profile, nullptr);
        const auto prepared = Clock::now() - t0;
        if (auto failed = end_previous()) {
            // One page at a time, this one would not have been begun.
            core::batch::PageRec begun;
            begun.id = id;
            std::error_code ec;
            fs::remove(begun.raw(dir), ec);
            developing = tl::unexpected(std::string());  // drops its staged clean file
            return stop_keeping("page", std::move(*failed));
        }
        if (!developing) return stop_keeping("page", developing.error());
        finishing = std::make_unique<Finishing>(Finishing{i, prepared, std::move(*developing), {}});
        finishing->finished = finisher.post([&dir, &hooks, d = &finishing->developing]() {
            const auto t1 = Clock::now();
            auto done = core::batch::finish(dir, *d, hooks.upright);
            return Finished{std::move(done), Clock::now() - t1};
        });
        ++id;
    }
    if (auto failed = end_previous()) return stop_keeping("page", std::move(*failed));
    if (auto saved = batch->save(); !saved) return stop("save", saved.error().text());
    out << dir.string() << "\n";
    return {};
}

// The batch folder of a name as typed, or why it is none.
tl::expected<fs::path, Stop> batch_named(const std::string& name) {
    const fs::path batches = core::config::base() / "batches";
    const fs::path dir = batches / name;
    const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
    std::error_code ec;
    if (!plain || !fs::is_directory(dir, ec))
        return stop("a batch",
                    fmt::format("there is no batch {} in {}", core::one_line(name), batches.string()));
    return dir;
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
        if (auto scanning = still_scanning(dir, "reclean")) return *scanning;
        auto loaded = core::batch::Batch::read(dir);
        if (!loaded) return unread(loaded.error());
        core::batch::Batch batch = std::move(*loaded);
        const auto config = core::config::Config::load();
        const core::profile::Profile& profile = profile_by(config, {batch.profile, config.current});
        // The old previews stay until the record names the new ones: a reclean cut short
        // leaves a record whose every file is there.
        std::vector<fs::path> superseded;
        for (auto& page : batch.pages) {
            if (auto r = core::batch::reprocess(batch.dir, page, profile, hooks.upright, &superseded); !r)
                return stop_at(dir, "reclean", fmt::format("page {}: {}", page.id, r.error()));
            out << fmt::format("{} page {}: removed={} {}\n", name, page.id, page.removed,
                               quoted_list(page.steps));
        }
        // The reference goes into this save, so that it is stored before anything is uploaded.
        auto saved = core::batch::update(dir, [&](core::batch::Batch& b) {
            b.pages = batch.pages;
            if (!b.intake_ref) b.intake_ref = core::batch::new_intake_ref();
        });
        if (!saved) return stop_at(dir, "save state", saved.error().text());
        batch = std::move(*saved);
        for (const auto& old : superseded) {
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
