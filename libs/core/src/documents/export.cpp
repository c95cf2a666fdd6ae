#include "vyr_scan_core/documents/export.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "vyr_scan_core/pages/pipeline.hpp"
#include "vyr_scan_core/records/batch_lock.hpp"
#include "vyr_scan_core/records/error.hpp"
#include "vyr_scan_core/records/files.hpp"
#include "vyr_scan_core/records/utf8.hpp"

namespace vyr_scan_core::export_ {

namespace fs = std::filesystem;

namespace {

bool has_letter_or_digit(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        if (is_letter_or_digit(next_scalar(text, pos))) return true;
    }
    return false;
}

// Splits at Unicode white space, drops empty pieces and joins the rest with one blank.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool gap = false;
    for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        if (is_white_space(next_scalar(text, pos))) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out.append(text.substr(start, pos - start));
    }
    return out;
}

// At most `count` scalar values (an invalid byte counts as one).
std::string_view first_scalars(std::string_view text, size_t count) {
    size_t pos = 0;
    for (size_t i = 0; i < count && pos < text.size(); ++i) next_scalar(text, pos);
    return text.substr(0, pos);
}

// The longest start of `text` of at most `bytes` bytes that ends between two scalar values.
std::string_view whole_scalars(std::string_view text, size_t bytes) {
    size_t pos = 0;
    for (size_t next = 0; next < text.size();) {
        next_scalar(text, next);
        if (next > bytes) break;
        pos = next;
    }
    return text.substr(0, pos);
}

constexpr size_t kNameBytes = 200;

// Trims, from both ends, every scalar value for which `trim` holds.
template <class Pred>
std::string_view trim_by(std::string_view text, Pred trim) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t pos = begin;
        if (!trim(next_scalar(text, pos))) break;
        begin = pos;
    }
    text.remove_prefix(begin);
    // Walk forward to find where the trailing run starts.
    size_t keep = 0;
    for (size_t pos = 0; pos < text.size();) {
        const char32_t c = next_scalar(text, pos);
        if (!trim(c)) keep = pos;
    }
    return text.substr(0, keep);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        const size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string clean_line(std::string_view line) {
    std::string kept;
    kept.reserve(line.size());
    for (char c : line) {
        if (c == '\t' || c == '\n' || c == '\r' || c == '/' || c == ':' || c == '\\') continue;
        kept += c;
    }
    return std::string(first_scalars(collapse_white_space(kept), 60));
}

// For comparing folders: absolute, "." and ".." folded, no trailing separator.
fs::path normal(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    if (ec) a = p;
    a = a.lexically_normal();
    if (!a.has_filename() && a.has_relative_path()) a = a.parent_path();
    return a;
}

bool exists_at(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Written under "<name>.pdf.part" and moved onto its name; the part file is gone again when
// either step fails, so a failed copy leaves nothing in the user's folder.
IoResult<void> folder_copy(const fs::path& folder, const fs::path& target, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return tl::unexpected(IoError{ec, {}});
    fs::path part = target;
    part.replace_extension("pdf.part");
    return files::write_atomic(target, bytes, files::Access::Shared, part);
}

// The named copy in the batch folder that the hooks get when there is no folder copy.
fs::path hook_copy(const fs::path& scan, const fs::path& named) {
    std::error_code ec;
    // Copying a file onto itself (a name "scan", or "SCAN" on a folder that ignores case)
    // would empty it.
    if (exists_at(named) && fs::equivalent(scan, named, ec)) return scan;
    ec.clear();
    if (!fs::copy_file(scan, named, fs::copy_options::overwrite_existing, ec) || ec) return scan;
    return named;
}

bool should_call(const batch::Batch& b, const std::vector<std::string_view>& ok_kinds,
                 std::string_view kind) {
    if (std::find(ok_kinds.begin(), ok_kinds.end(), kind) == ok_kinds.end()) return true;
    for (auto it = b.sent.rbegin(); it != b.sent.rend(); ++it) {
        if (it->to != kind) continue;
        if (it->pending) return true;
        break;
    }
    // DEVONthink updates its earlier document in place; an opened file or an upload is not repeated.
    return kind == "devonthink";
}

}  // namespace

// ---- the PDF ----

unsigned available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

tl::expected<MadePdf, std::string> make_pdf(const batch::Batch& batch, const profile::Profile& profile,
                                            const OcrFn& ocr, const ProgressFn& progress, unsigned workers) {
    std::vector<batch::PageRec> kept;
    for (const auto& p : batch.pages) {
        if (!p.removed) kept.push_back(p);
    }
    if (kept.empty()) return tl::unexpected(std::string("There are no pages to save."));

    const size_t n = kept.size();
    struct Done {
        tl::expected<pdf::EncodedPage, std::string> page;
        std::string line;
    };
    // Only the encoded streams are kept: a decoded colour page at 300 dpi is about 26 MB.
    auto work = [&](size_t i) -> Done {
        auto image = batch::final_image(kept[i], batch.dir);
        if (!image)
            return {
                tl::unexpected(fmt::format("Page {} could not be read: {}", i + 1, image.error().message)),
                {}};
        std::vector<pdf::Word> words;
        if (ocr && profile.ocr) words = ocr(*image, kept[i].dpi);
        std::string line = first_line(words);
        auto page = pdf::encode_page(pdf::PdfPage{std::move(*image), std::move(words), kept[i].dpi,
                                                  kept[i].kind == vyr_paper::Kind::Bw},
                                     profile.quality, i + 1);
        return {std::move(page), std::move(line)};
    };

    // The pages are recognised side by side; their results are taken, and the progress told,
    // in page order on this thread, so that the file and the texts are those of one worker.
    const size_t count = std::min<size_t>(workers == 0 ? available_cores() : workers, n);
    std::vector<std::optional<Done>> results(count > 1 ? n : 0);
    std::mutex lock;
    std::condition_variable ready;
    std::atomic<size_t> next{0};
    std::atomic<size_t> limit{n};  // no page after a failed one is started
    std::vector<std::thread> pool;
    if (count > 1) {
        auto worker = [&] {
            for (;;) {
                const size_t i = next.fetch_add(1);
                if (i >= limit.load()) return;
                Done d = work(i);
                if (!d.page) {
                    size_t seen = limit.load();
                    while (i < seen && !limit.compare_exchange_weak(seen, i)) {
                    }
                }
                std::lock_guard g(lock);
                results[i] = std::move(d);
                ready.notify_all();
            }
        };
        pool.reserve(count);
        for (size_t k = 0; k < count; ++k) {
            try {
                pool.emplace_back(worker);
            } catch (const std::system_error&) {
                break;  // fewer threads than asked; they share the pages all the same
            }
        }
    }
    auto finish = [&] {
        limit.store(0);
        for (auto& t : pool) t.join();
    };

    std::string line;
    std::vector<pdf::EncodedPage> encoded;
    encoded.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (progress) progress(i, n);
        Done d;
        if (pool.empty()) {
            d = work(i);
        } else {
            std::unique_lock g(lock);
            ready.wait(g, [&] { return results[i].has_value(); });
            d = std::move(*results[i]);
            results[i].reset();
        }
        if (!d.page) {
            finish();
            return tl::unexpected(d.page.error());
        }
        if (line.empty()) line = std::move(d.line);
        encoded.push_back(std::move(*d.page));
    }
    finish();
    if (progress) progress(n, n);

    MadePdf made;
    made.bytes = pdf::write(std::move(encoded), pdf::DocInfo{"", batch.created});
    made.pages = n;
    made.first_line = std::move(line);
    return made;
}

std::string first_line(const std::vector<pdf::Word>& words) {
    std::vector<const pdf::Word*> line;
    for (const auto& w : words) {
        if (has_letter_or_digit(w.text)) line.push_back(&w);
    }
    if (line.empty()) return {};
    std::stable_sort(line.begin(), line.end(),
                     [](const pdf::Word* a, const pdf::Word* b) { return a->y < b->y; });
    const pdf::Word& top = *line.front();
    const float mid = top.y + top.h * 0.5f;
    const float reach = 0.6f * top.h;
    std::erase_if(line, [&](const pdf::Word* w) { return !(std::fabs(w->y + w->h * 0.5f - mid) < reach); });
    std::stable_sort(line.begin(), line.end(),
                     [](const pdf::Word* a, const pdf::Word* b) { return a->x < b->x; });
    std::string out;
    for (const auto* w : line) {
        if (!out.empty()) out += ' ';
        out += w->text;
    }
    return out;
}

// ---- names ----

std::string file_name(std::string_view pattern, const batch::Batch& batch, const profile::Profile& profile,
                      std::string_view first_line) {
    const std::string date = batch.local_time("%Y-%m-%d");
    const std::string time = batch.local_time("%H.%M.%S");
    const std::string line = clean_line(first_line);

    std::string name = replace_all(pattern, "{date}", date);
    name = replace_all(name, "{time}", time);
    name = replace_all(name, "{profile}", profile.name);
    name = replace_all(name, "{first-line}", trim_by(line, is_white_space));
    // One name inside the destination folder: a slash typed into the pattern or the profile's
    // name would lead out of it (or into a folder that is not there), a NUL would cut the path.
    std::erase_if(name, [](char c) { return c == '/' || c == '\0'; });
    name = collapse_white_space(name);
    auto trim = [](std::string_view text) {
        return trim_by(text, [](char32_t c) { return is_white_space(c) || c == U'-' || c == U'.'; });
    };
    // Room for " 99.pdf.part" within the 255 bytes a file name may hold.
    std::string_view trimmed = trim(name);
    if (trimmed.size() > kNameBytes) trimmed = trim(whole_scalars(trimmed, kNameBytes));
    if (trimmed.empty()) return fmt::format("Scan {} {}", date, time);
    return std::string(trimmed);
}

fs::path unique(const fs::path& folder, std::string_view name) {
    fs::path candidate = folder / fmt::format("{}.pdf", name);
    for (uint64_t k = 2; exists_at(candidate); ++k) candidate = folder / fmt::format("{} {}.pdf", name, k);
    return candidate;
}

// ---- delivery ----

namespace {
// A page or record write takes seconds; a temporary this old was left by a process that ended.
constexpr auto kAbandoned = std::chrono::hours(1);
}  // namespace

tl::expected<Delivery, std::string> deliver(const batch::Batch& batch, const profile::Profile& profile,
                                            std::string_view bytes, std::string_view first_line,
                                            const DeliverFn& hook, const Journal* journal) {
    std::vector<std::string_view> ok_kinds;
    for (const auto& s : batch.sent) {
        if (s.ok) ok_kinds.push_back(s.to);
    }

    const fs::path batch_dir = normal(batch.dir);
    std::optional<fs::path> earlier;
    if (batch.pdf && exists_at(*batch.pdf) && normal(batch.pdf->parent_path()) != batch_dir)
        earlier = *batch.pdf;

    const std::string name = file_name(profile.name_pattern, batch, profile, first_line);

    std::optional<fs::path> folder;
    for (const auto& d : profile.destinations) {
        if (const auto* f = std::get_if<profile::Destination::Folder>(&d.value)) {
            folder = f->path;
            break;
        }
    }
    const bool reuse = folder && earlier && normal(earlier->parent_path()) == normal(*folder);
    std::optional<fs::path> target;
    if (folder) target = reuse ? *earlier : unique(*folder, name);

    // The hook destinations this save calls; an intake delivery among them waits until it is done.
    std::vector<const profile::Destination*> called;
    std::vector<batch::Sent> waiting(profile.destinations.size());
    std::vector<bool> waits(profile.destinations.size(), false);
    for (size_t i = 0; i < profile.destinations.size(); ++i) {
        const auto& d = profile.destinations[i];
        if (d.kind() == profile::Destination::Kind::Folder) continue;
        if (!hook || !should_call(batch, ok_kinds, d.kind_name())) continue;
        called.push_back(&d);
        if (d.kind() == profile::Destination::Kind::Intake) {
            waiting[i] = batch::Sent::waiting("intake", kWaitingForIntake);
            waits[i] = true;
        }
    }
    if (journal && journal->begin) {
        std::vector<batch::Sent> planned_waits;
        for (size_t i = 0; i < waiting.size(); ++i)
            if (waits[i]) planned_waits.push_back(waiting[i]);
        if (auto begun = journal->begin(target, planned_waits); !begun) return tl::unexpected(begun.error());
    }

    // Replaced whole: an intake resend reading it meanwhile must never upload half a file.
    const fs::path scan = batch.dir / "scan.pdf";
    if (auto w = files::write_atomic(scan, bytes); !w) {
        return tl::unexpected(fmt::format("Could not write the PDF: {}", w.error().text()));
    }

    Delivery out;
    out.pdf = scan;
    out.first_line = std::string(first_line);
    out.pages = size_t(std::count_if(batch.pages.begin(), batch.pages.end(),
                                     [](const batch::PageRec& p) { return !p.removed; }));
    auto tell = [&](const batch::Sent* made, const batch::Sent* replaces) {
        if (journal && journal->done) journal->done(made, replaces, out.pdf);
    };

    bool copied = false;
    if (folder) {
        if (auto c = folder_copy(*folder, *target, bytes); c) {
            out.sent.push_back(batch::Sent::delivered(
                "folder", reuse ? fmt::format("Updated {}", target->string()) : target->string()));
            out.pdf = *target;
            copied = true;
        } else {
            out.sent.push_back(
                batch::Sent::failed("folder", fmt::format("{}: {}", folder->string(), c.error().text())));
        }
        tell(&out.sent.back(), nullptr);
    }

    const fs::path hook_path = copied ? out.pdf : hook_copy(scan, batch.dir / fmt::format("{}.pdf", name));

    for (const auto* d : called) {
        const size_t i = size_t(d - profile.destinations.data());
        const batch::Sent* replaces = waits[i] ? &waiting[i] : nullptr;
        if (auto s = hook(*d, hook_path, batch)) {
            out.sent.push_back(std::move(*s));
            tell(&out.sent.back(), replaces);
        } else {
            tell(nullptr, replaces);
        }
    }
    return out;
}

namespace {

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool starts_with(std::string_view text, std::string_view start) {
    return text.substr(0, start.size()) == start;
}

// A page file of ours: "raw-0007.pnm", "clean-0007.pnm", "view-0007-3.jpg".
bool page_file_name(std::string_view name) {
    return (starts_with(name, "raw-") && ends_with(name, ".pnm")) ||
           (starts_with(name, "clean-") && ends_with(name, ".pnm")) ||
           (starts_with(name, "view-") && ends_with(name, ".jpg"));
}

}  // namespace

void remove_leftovers(const batch::Batch& batch) {
    std::error_code ec;
    // A part file of the copy this batch recorded is ours; any other one in the user's folder
    // (a browser's download, say) is not.
    if (batch.pdf && normal(batch.pdf->parent_path()) != normal(batch.dir)) {
        fs::path part = *batch.pdf;
        part.replace_extension("pdf.part");
        fs::remove(part, ec);
    }
    std::vector<std::string> named;
    for (const auto& p : batch.pages) {
        named.push_back(batch::raw_name(p.id));
        named.push_back(batch::clean_name(p.id));
        named.push_back(batch::view_name(p.id, p.version));
    }
    const auto now = fs::file_time_type::clock::now();
    for (const auto& e : fs::directory_iterator(batch.dir, ec)) {
        std::error_code entry_ec;
        if (!e.is_regular_file(entry_ec)) continue;
        const std::string name = e.path().filename().string();
        // The PDFs of a batch are written only under its save lock, which the caller holds.
        const bool pdf_temporary = ends_with(name, ".tmp") && name.find(".pdf.") != std::string::npos;
        // Record and page files are written by others meanwhile (a scan that continues the batch):
        // theirs are taken as abandoned only once no write could still be running.
        const bool other =
            ends_with(name, ".tmp") ||
            (page_file_name(name) && std::find(named.begin(), named.end(), name) == named.end());
        if (!pdf_temporary && !other) continue;
        if (!pdf_temporary) {
            const auto at = e.last_write_time(entry_ec);
            if (entry_ec || now - at < kAbandoned) continue;
        }
        fs::remove(e.path(), entry_ec);
    }
}

tl::expected<Delivery, std::string> deliver_recorded(batch::Batch& batch, const profile::Profile& profile,
                                                     std::string_view bytes, std::string_view first_line,
                                                     const DeliverFn& hook) {
    remove_leftovers(batch);
    const fs::path dir = batch.dir;
    auto failed = [](const IoError& e) { return fmt::format("Could not store the batch: {}", e.text()); };
    // The reference goes in with the plan, before the upload: a save failing after the service
    // took it must not make the next save send the same scan again under another reference.
    const bool new_ref = !batch.intake_ref;
    const std::optional<fs::path> pdf_before = batch.pdf;
    if (new_ref) batch.intake_ref = batch::new_intake_ref();
    std::optional<std::string> lost;
    std::optional<batch::Batch> latest;  // the record as last stored
    std::vector<batch::Sent> marks;
    bool began = false;
    Journal journal;
    // The planned copy and the waiting uploads go in first: whatever ends the process, the next
    // save updates that copy in place and the resend sends the upload.
    journal.begin = [&](const std::optional<fs::path>& planned,
                        const std::vector<batch::Sent>& waiting) -> tl::expected<void, std::string> {
        if ((!planned || planned == pdf_before) && waiting.empty() && !new_ref) return {};
        marks = waiting;
        began = true;
        auto begun = batch::update(dir, [&](batch::Batch& b) {
            if (!b.intake_ref) b.intake_ref = batch.intake_ref;
            if (planned) b.pdf = planned;
            b.sent.insert(b.sent.end(), waiting.begin(), waiting.end());
        });
        if (!begun) return tl::unexpected(failed(begun.error()));
        latest = std::move(*begun);
        return {};
    };
    journal.done = [&](const batch::Sent* made, const batch::Sent* replaces, const fs::path& pdf) {
        auto stored = batch::update(dir, [&](batch::Batch& b) {
            b.pdf = pdf;
            auto mark = b.sent.end();
            if (replaces)
                for (auto it = b.sent.rbegin(); it != b.sent.rend(); ++it)
                    if (*it == *replaces) {
                        mark = std::prev(it.base());
                        break;
                    }
            // In its place at the end: the records stay in the order they were made.
            if (mark != b.sent.end()) b.sent.erase(mark);
            if (made) b.sent.push_back(*made);
        });
        if (stored)
            latest = std::move(*stored);
        else if (!lost)
            lost = failed(stored.error());
    };
    auto delivered = deliver(batch, profile, bytes, first_line, hook, &journal);
    if (!delivered) {
        // Nothing was delivered: the record is as it was before this save.
        if (began)
            (void)batch::update(dir, [&](batch::Batch& b) {
                b.pdf = pdf_before;
                for (const auto& m : marks)
                    if (auto it = std::find(b.sent.rbegin(), b.sent.rend(), m); it != b.sent.rend())
                        b.sent.erase(std::prev(it.base()));
            });
        if (auto now = batch::Batch::load(dir)) batch = std::move(*now);
        return delivered;
    }
    if (lost) return tl::unexpected(*lost);
    // Each destination's record stored the delivered path with it; without any, it goes in now.
    if (!latest || latest->pdf != delivered->pdf) {
        auto last = batch::update(dir, [&](batch::Batch& b) { b.pdf = delivered->pdf; });
        if (!last) return tl::unexpected(failed(last.error()));
        latest = std::move(*last);
    }
    batch = std::move(*latest);
    return delivered;
}

tl::expected<void, std::string> check_storable(const batch::Batch& batch, const profile::Profile& profile) {
    constexpr std::string_view kBadPath = "path contains invalid UTF-8 characters";
    if (!valid_utf8(batch.dir.string())) return tl::unexpected(std::string(kBadPath));
    for (const auto& d : profile.destinations)
        if (const auto* f = std::get_if<profile::Destination::Folder>(&d.value))
            if (!valid_utf8(f->path.string())) return tl::unexpected(std::string(kBadPath));
    return {};
}

}  // namespace vyr_scan_core::export_
