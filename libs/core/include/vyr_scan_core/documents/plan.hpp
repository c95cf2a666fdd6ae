#pragma once
// What a save will do, worked out before it does anything: per destination, where the copy goes,
// whether the batch's own copy is rewritten, and what is stored before a destination is tried.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/profile.hpp"

namespace vyr_scan_core::export_ {

// The record an intake delivery carries from before it starts until it is done.
inline constexpr std::string_view kWaitingForIntake = "Waiting to send to Vyr Intake";
// An intake destination's outcome when the scan changed after the service took it: the upload
// has no way to replace a document the service holds.
inline constexpr std::string_view kIntakeKeepsEarlier =
    "Vyr Intake still has the earlier PDF of this scan; the changed one was not sent";

// What a plan goes by on disk (look() sees it).
struct FolderState {
    // The batch's recorded copy is there and is its own: a regular file with the bytes of the
    // batch's last PDF. Anything else under that name is not rewritten.
    bool own_copy = false;
    // Names of copies in the destination folder that are in use.
    std::vector<std::string> taken;
    // The PDF about to be delivered differs from the batch's last one, or there was none.
    bool pdf_changed = true;
    // The name the batch's record claimed holds a copy of its last PDF: one a save put there
    // and ended before it recorded. It is the batch's own copy then.
    bool own_claim = false;
};

// What happens at one destination.
struct Step {
    enum class Does : uint8_t { Copy, Call, Skip };
    size_t destination = 0;  // its place in the profile's list
    Does does = Does::Skip;
    std::filesystem::path folder;        // Copy: the destination's folder, as the profile gives it
    std::filesystem::path target;        // Copy: where the copy goes (the next free name if taken meanwhile)
    bool reuse = false;                  // Copy: the batch's own copy is rewritten in place
    std::optional<batch::Sent> waiting;  // Call: stored before the call and replaced by its outcome
    std::optional<batch::Sent> instead;  // Skip: the outcome that says why nothing is sent
};

struct Plan {
    std::string name;         // from the profile's pattern, without ".pdf"
    std::string tag;          // in this save's part file names (save_tag)
    std::vector<Step> steps;  // one per destination, in the profile's order

    const Step* copy() const;
    // The waiting records to store before anything is tried, in step order.
    std::vector<batch::Sent> waiting() const;
};

// The tag every save of `batch` puts in its part files, so that the next one finds what a
// killed one left: drawn from its intake reference; empty without one.
std::string save_tag(const batch::Batch& batch);

// Looks at the batch folder and the profile's folder destination for plan(). `bytes` is the PDF
// about to be delivered.
FolderState look(const batch::Batch& batch, const profile::Profile& profile, std::string_view first_line,
                 std::string_view bytes);

// The save as a value; touches no file. `hooks`: whether destinations other than a folder can
// be reached at all.
Plan plan(const batch::Batch& batch, const profile::Profile& profile, const FolderState& state,
          std::string_view first_line, bool hooks = true);

}  // namespace vyr_scan_core::export_
