// A plan carried out: scan.pdf, the folder copy, then the other destinations in list order.
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "documents/export_internal.hpp"
#include "vyr_scan_core/documents/export.hpp"
#include "vyr_scan_core/records/files.hpp"

namespace vyr_scan_core::export_ {

namespace fs = std::filesystem;

namespace {

// The named copy in the batch folder that the hooks get when there is no folder copy. An
// application may still read the one before, and a link may stand under the name: replaced
// whole, never written into.
fs::path hook_copy(const fs::path& scan, const fs::path& named, std::string_view bytes) {
    std::error_code ec;
    // The name "scan", or "SCAN" on a folder that ignores case: scan.pdf itself.
    if (exists_at(named) && fs::equivalent(scan, named, ec)) return scan;
    if (!files::write_atomic(named, bytes)) return scan;
    return named;
}

// The copy in the folder the user chose, under the planned name or, when someone took that
// meanwhile, the next free one; the batch's own copy is rewritten in place.
IoResult<fs::path> folder_copy(const Plan& plan, const Step& step, std::string_view bytes,
                               const Journal* journal) {
    const fs::path& folder = step.folder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return tl::unexpected(IoError{ec, {}});
    // The next names after the planned one, which may itself be a later one than "name.pdf".
    uint64_t from = 1;
    while (from < 100000 && copy_name(folder, plan.name, from) != step.target) ++from;
    auto next = [&](uint64_t k) { return copy_name(folder, plan.name, from < 100000 ? from + k - 1 : k); };
    return files::put_shared(step.target, bytes, plan.tag, step.reuse ? files::Place::Own : files::Place::New,
                             next, journal ? journal->claimed : files::ClaimFn{});
}

}  // namespace

tl::expected<Delivery, std::string> carry_out(const Plan& plan, const batch::Batch& batch,
                                              const profile::Profile& profile, std::string_view bytes,
                                              std::string_view first_line, const DeliverFn& hook,
                                              const Journal* journal) {
    // Replaced whole: an intake resend reading it meanwhile must never upload half a file. It
    // goes first, so a waiting upload stored next never stands beside an older file.
    const fs::path scan = batch.dir / "scan.pdf";
    if (auto w = files::write_atomic(scan, bytes); !w)
        return tl::unexpected(fmt::format("Could not write the PDF: {}", w.error().text()));
    if (journal && journal->planned)
        if (auto stored = journal->planned(plan); !stored) return tl::unexpected(stored.error());

    Delivery out;
    out.pdf = scan;
    out.first_line = std::string(first_line);
    out.pages = size_t(std::count_if(batch.pages.begin(), batch.pages.end(),
                                     [](const batch::PageRec& p) { return !p.removed; }));
    auto tell = [&](const Step& step, const std::optional<batch::Sent>& made) {
        if (made) out.sent.push_back(*made);
        if (journal && journal->done) journal->done(step, made, out.pdf);
    };

    bool copied = false;
    if (const Step* step = plan.copy()) {
        const fs::path& folder = step->folder;
        if (auto c = folder_copy(plan, *step, bytes, journal); c) {
            const bool updated = step->reuse && *c == step->target;
            out.pdf = *c;
            copied = true;
            tell(*step, batch::Sent::delivered(
                            "folder", updated ? fmt::format("Updated {}", c->string()) : c->string()));
        } else {
            tell(*step,
                 batch::Sent::failed("folder", fmt::format("{}: {}", folder.string(), c.error().text())));
        }
    }

    const fs::path hook_path =
        copied ? out.pdf : hook_copy(scan, batch.dir / fmt::format("{}.pdf", plan.name), bytes);

    for (const Step& step : plan.steps) {
        if (step.does == Step::Does::Skip && step.instead) tell(step, step.instead);
        if (step.does != Step::Does::Call || !hook) continue;
        tell(step, hook(profile.destinations.at(step.destination), hook_path, batch));
    }
    return out;
}

tl::expected<Delivery, std::string> deliver(const batch::Batch& batch, const profile::Profile& profile,
                                            std::string_view bytes, std::string_view first_line,
                                            const DeliverFn& hook, const Journal* journal) {
    const Plan planned =
        plan(batch, profile, look(batch, profile, first_line, bytes), first_line, bool(hook));
    return carry_out(planned, batch, profile, bytes, first_line, hook, journal);
}

}  // namespace vyr_scan_core::export_
