#pragma once
// The seam through which tests make file writes fail. Only the test-support library defines it;
// in the program the declaration stays unresolved and no write asks it.
#include <filesystem>

namespace vyr_scan_core::files::seam {

// Called when a write of `path` has its temporary file open: the system error the write is to
// fail with, 0 for none.
[[gnu::weak]] int write_fault(const std::filesystem::path& path);

}  // namespace vyr_scan_core::files::seam
