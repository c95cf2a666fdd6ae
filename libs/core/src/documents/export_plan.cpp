// What a save will do, decided from the batch, its profile and what lies on disk.
#include <algorithm>
#include <system_error>

#include "documents/export_internal.hpp"
#include "vyr_scan_core/documents/export.hpp"
#include "vyr_scan_core/documents/plan.hpp"
#include "vyr_scan_core/records/files.hpp"

namespace vyr_scan_core::export_ {

namespace fs = std::filesystem;

// symlink_status looks at the link itself, so a link whose target is gone still counts as
// something in the way. A lookup that ends in an error answers false.
bool exists_at(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Gives two spellings of one folder the same path for comparing: "/srv/Scans/" and
// "/srv/x/../Scans" both become "/srv/Scans". A trailing slash leaves an empty file name, which is
// cut off; the root has no relative part and stays. The work is on the text alone, so links are
// not resolved.
fs::path normal(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    if (ec) a = p;
    a = a.lexically_normal();
    if (!a.has_filename() && a.has_relative_path()) a = a.parent_path();
    return a;
}

namespace {

const profile::Destination::Folder* first_folder(const profile::Profile& profile) {
    for (const auto& d : profile.destinations)
        if (const auto* f = std::get_if<profile::Destination::Folder>(&d.value)) return f;
    return nullptr;
}

// A regular file (not a link to one) holding exactly `bytes`.
bool holds(const fs::path& p, std::string_view bytes) {
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() != fs::file_type::regular) return false;
    if (fs::file_size(p, ec) != bytes.size() || ec) return false;
    auto read = files::read_whole(p, bytes.size());
    return read && *read == bytes;
}

// Searches from the newest record back. The pointer goes into b.sent and is good only while that
// vector is left unchanged.
const batch::Sent* last_of(const batch::Batch& b, std::string_view kind) {
    for (auto it = b.sent.rbegin(); it != b.sent.rend(); ++it)
        if (it->to == kind) return &*it;
    return nullptr;
}

// An earlier success stops a repeat unless the newest record of the kind is pending: delivered
// then waiting calls again, delivered then failed does not.
bool should_call(const batch::Batch& b, std::string_view kind) {
    const bool was_ok =
        std::any_of(b.sent.begin(), b.sent.end(), [&](const batch::Sent& s) { return s.ok && s.to == kind; });
    if (!was_ok) return true;
    if (const batch::Sent* last = last_of(b, kind); last && last->pending) return true;
    // DEVONthink updates its earlier document in place; an opened file or an upload is not repeated.
    return kind == "devonthink";
}

}  // namespace

const Step* Plan::copy() const {
    for (const auto& s : steps)
        if (s.does == Step::Does::Copy) return &s;
    return nullptr;
}

std::vector<batch::Sent> Plan::waiting() const {
    std::vector<batch::Sent> out;
    for (const auto& s : steps)
        if (s.waiting) out.push_back(*s.waiting);
    return out;
}

// The first eight characters of the reference without hyphens: "0f1e2d3c-4b5a-..." gives
// "0f1e2d3c". Without a reference the tag is empty, and remove_leftovers then leaves the user's
// folders alone.
std::string save_tag(const batch::Batch& batch) {
    std::string tag;
    for (char c : batch.intake_ref.value_or(""))
        if (c != '-' && tag.size() < 8) tag += c;
    return tag;
}

// Has to run before scan.pdf is replaced: the old scan.pdf is what tells whether the scan changed
// and whether a file in the folder is still this batch's copy.
FolderState look(const batch::Batch& batch, const profile::Profile& profile, std::string_view first_line,
                 std::string_view bytes) {
    FolderState state;
    auto last = files::read_whole(batch.dir / "scan.pdf", files::kNoLimit);
    state.pdf_changed = !last || *last != bytes;
    const auto* folder = first_folder(profile);
    if (!folder) return state;
    auto own = [&](const std::optional<fs::path>& p) {
        // A recorded path counts as ours only if it lies in the profile's first folder, outside
        // the batch folder, and still holds the bytes of the last scan.pdf. A copy the user edited
        // or deleted fails this and gets a new name.
        return last && p && normal(p->parent_path()) == normal(folder->path) &&
               normal(p->parent_path()) != normal(batch.dir) && holds(*p, *last);
    };
    state.own_copy = own(batch.pdf);
    state.own_claim = batch.claim != batch.pdf && own(batch.claim);
    const std::string name = file_name(profile.name_pattern, batch, profile, first_line);
    // Stops at the first free name, so `taken` holds an unbroken run of numbered names from k = 1.
    for (uint64_t k = 1;; ++k) {
        const fs::path candidate = copy_name(folder->path, name, k);
        if (!exists_at(candidate)) break;
        state.taken.push_back(candidate.filename().string());
    }
    return state;
}

Plan plan(const batch::Batch& batch, const profile::Profile& profile, const FolderState& state,
          std::string_view first_line, bool hooks) {
    Plan out;
    out.name = file_name(profile.name_pattern, batch, profile, first_line);
    out.tag = save_tag(batch);
    bool copied = false;
    for (size_t i = 0; i < profile.destinations.size(); ++i) {
        const auto& d = profile.destinations[i];
        Step step;
        step.destination = i;
        if (const auto* f = std::get_if<profile::Destination::Folder>(&d.value)) {
            // Only the first folder gets the copy.
            if (!copied) {
                copied = true;
                step.does = Step::Does::Copy;
                step.folder = f->path;
                step.reuse = (state.own_claim && batch.claim) || (state.own_copy && batch.pdf);
                if (step.reuse) {
                    // The claim wins over the recorded copy, since it names where the latest save
                    // was putting its file.
                    step.target = state.own_claim && batch.claim ? *batch.claim : *batch.pdf;
                } else {
                    uint64_t k = 1;
                    auto taken = [&](const fs::path& p) {
                        return std::find(state.taken.begin(), state.taken.end(), p.filename().string()) !=
                               state.taken.end();
                    };
                    while (taken(copy_name(f->path, out.name, k))) ++k;
                    step.target = copy_name(f->path, out.name, k);
                }
            }
        } else if (hooks && should_call(batch, d.kind_name())) {
            step.does = Step::Does::Call;
            if (d.kind() == profile::Destination::Kind::Intake)
                step.waiting = batch::Sent::waiting("intake", kWaitingForIntake);
        } else if (hooks && d.kind() == profile::Destination::Kind::Intake) {
            // The service took an earlier PDF of this batch and keeps it: say so while the scan differs.
            const batch::Sent* last = last_of(batch, "intake");
            // Once the newest intake record says this, it is repeated even when the scan is the
            // same as last time.
            const bool said = last && !last->ok && last->detail == kIntakeKeepsEarlier;
            if (state.pdf_changed || said) step.instead = batch::Sent::failed("intake", kIntakeKeepsEarlier);
        }
        out.steps.push_back(std::move(step));
    }
    return out;
}

}  // namespace vyr_scan_core::export_
