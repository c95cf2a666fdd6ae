#pragma once
// The seam through which tests make file writes fail. Only the test-support library defines it;
// in the program the declaration stays unresolved and no write asks it.
#include <filesystem>
#include <string_view>

namespace vyr_scan_core::files::seam {

// Called when a write of `path` has its temporary file open: the system error the write is to
// fail with, 0 for none.
[[gnu::weak]] int write_fault(const std::filesystem::path& path);

// Called at the steps of putting a shared file in place ("staged": the part file is written;
// "claimed": the name is held by a placeholder; "moved": the file has its name).
[[gnu::weak]] void at_step(std::string_view step, const std::filesystem::path& path);

// Whether moves are to go as on a folder without an exclusive rename or hard links.
[[gnu::weak]] bool without_exclusive_moves();

}  // namespace vyr_scan_core::files::seam
