// A delivery whose every step is stored in the batch's record as it goes, and the sweep of what
// ended saves left.
#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "documents/export_internal.hpp"
#include "vyr_scan_core/documents/export.hpp"
#include "vyr_scan_core/records/batch_lock.hpp"
#include "vyr_scan_core/records/files.hpp"
#include "vyr_scan_core/records/utf8.hpp"

namespace vyr_scan_core::export_ {

namespace fs = std::filesystem;

namespace {

// A page or record write takes seconds; a temporary this old was left by a process that ended.
constexpr auto kAbandoned = std::chrono::hours(1);

// The mark a save stores before it calls the intake service; one left by a save that ended
// says nothing an outcome does not say better.
bool is_mark(const batch::Sent& s) {
    return s.to == "intake" && s.pending && s.detail == kWaitingForIntake;
}

// This batch's part files in a folder of the user's: what a killed copy left.
void remove_parts(const fs::path& folder, std::string_view tag) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        std::error_code entry_ec;
        if (files::is_part_name(e.path().filename().string(), tag)) fs::remove(e.path(), entry_ec);
    }
}

}  // namespace

void remove_leftovers(const batch::Batch& batch, const profile::Profile& profile) {
    std::error_code ec;
    // Part files in the user's folders carry the batch's tag; any other one there (a browser's
    // download, another batch's save) is not ours. The claim is stored before a part file is
    // written, so the folders the record and the profile name hold every one a save left.
    if (const std::string tag = save_tag(batch); !tag.empty()) {
        std::vector<fs::path> folders;
        auto add = [&](const fs::path& folder) {
            const fs::path f = normal(folder);
            if (f != normal(batch.dir) && std::find(folders.begin(), folders.end(), f) == folders.end())
                folders.push_back(f);
        };
        if (batch.pdf) add(batch.pdf->parent_path());
        if (batch.claim) add(batch.claim->parent_path());
        for (const auto& d : profile.destinations)
            if (const auto* f = std::get_if<profile::Destination::Folder>(&d.value)) add(f->path);
        for (const auto& f : folders) remove_parts(f, tag);
        if (batch.claim && files::is_placeholder(*batch.claim, tag)) fs::remove(*batch.claim, ec);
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
        const auto written_for = files::temporary_of(name);
        // The PDFs of a batch are written only under its save lock, which the caller holds.
        const bool pdf_temporary = written_for && fs::path(*written_for).extension() == ".pdf";
        // Record and page files are written by others meanwhile (a scan that continues the batch):
        // theirs are taken as abandoned only once no write could still be running.
        const bool other = written_for || (batch::is_page_file_name(name) &&
                                           std::find(named.begin(), named.end(), name) == named.end());
        if (!pdf_temporary && !other) continue;
        if (!pdf_temporary) {
            const auto at = e.last_write_time(entry_ec);
            if (entry_ec || now - at < kAbandoned) continue;
        }
        fs::remove(e.path(), entry_ec);
    }
}

tl::expected<Delivery, std::string> carry_out_recorded(batch::Batch& batch, const Plan& plan,
                                                       const profile::Profile& profile,
                                                       std::string_view bytes, std::string_view first_line,
                                                       const DeliverFn& hook) {
    const fs::path dir = batch.dir;
    auto failed = [](const IoError& e) { return fmt::format("Could not store the batch: {}", e.text()); };
    const auto before = batch::Batch::read(dir);
    const bool ref_stored = before && before->intake_ref == batch.intake_ref;
    std::optional<std::string> lost;
    std::optional<batch::Batch> latest;  // the record as last stored
    Journal journal;
    // The plan goes in once scan.pdf holds the new file and before anything leaves: the
    // reference (a save failing after the service took the upload must not make the next one
    // send it under another) and the waiting uploads, which the resend sends if the process ends.
    journal.planned = [&](const Plan& p) -> tl::expected<void, std::string> {
        const auto waiting = p.waiting();
        if (waiting.empty() && ref_stored) return {};
        auto stored = batch::update(dir, [&](batch::Batch& b) {
            if (!b.intake_ref) b.intake_ref = batch.intake_ref;
            if (!waiting.empty()) std::erase_if(b.sent, is_mark);
            b.sent.insert(b.sent.end(), waiting.begin(), waiting.end());
        });
        if (!stored) return tl::unexpected(failed(stored.error()));
        latest = std::move(*stored);
        return {};
    };
    // Before the copy may lie under a name: the next save takes a copy found there for its own.
    journal.claimed = [&](const fs::path& name) -> IoResult<void> {
        auto stored = batch::update(dir, [&](batch::Batch& b) { b.claim = name; });
        if (!stored) return tl::unexpected(stored.error());
        latest = std::move(*stored);
        return {};
    };
    journal.done = [&](const Step& step, const std::optional<batch::Sent>& made, const fs::path& pdf) {
        auto stored = batch::update(dir, [&](batch::Batch& b) {
            b.pdf = pdf;
            if (step.does == Step::Does::Copy) b.claim.reset();
            // In its place at the end: the records stay in the order they were made.
            if (step.waiting)
                if (auto it = std::find(b.sent.rbegin(), b.sent.rend(), *step.waiting); it != b.sent.rend())
                    b.sent.erase(std::prev(it.base()));
            if (made) b.sent.push_back(*made);
        });
        if (stored)
            latest = std::move(*stored);
        else if (!lost)
            lost = failed(stored.error());
    };
    auto delivered = carry_out(plan, batch, profile, bytes, first_line, hook, &journal);
    if (!delivered) {
        // Nothing was delivered and nothing stored.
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

tl::expected<Delivery, std::string> deliver_recorded(batch::Batch& batch, const profile::Profile& profile,
                                                     std::string_view bytes, std::string_view first_line,
                                                     const DeliverFn& hook) {
    remove_leftovers(batch, profile);
    // Given before the plan: the reference names this save's part files too.
    if (!batch.intake_ref) batch.intake_ref = batch::new_intake_ref();
    const Plan planned =
        plan(batch, profile, look(batch, profile, first_line, bytes), first_line, bool(hook));
    return carry_out_recorded(batch, planned, profile, bytes, first_line, hook);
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
