#pragma once
// The application's writes of a batch's state file, and which folder is which.
#include <filesystem>

#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/batch_lock.hpp"
#include "vyr_scan_core/records/error.hpp"

namespace vyr_scan {

// Equal as paths part by part, a trailing "/", doubled separators and "." parts ignored.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Held around every load-change-save of one batch's state.json by the jobs that rewrite it
// (resend, requeue, saving), so that none overwrites the records another appended. Never hold
// it across a request or other slow work. The batch's brief lock: it holds across threads and
// processes; empty (holding nothing) when the batch folder is gone.
vyr_scan_core::batch::Lock lock_batch(const std::filesystem::path& folder);

// Writes the pages and ending the application holds, and keeps what other jobs store in the file:
// its delivery records, its PDF and its intake reference once set. Under the batch's lock, so a
// resend or requeue appending a record meanwhile is never overwritten. `batch` becomes what was
// written (also when the write fails).
vyr_scan_core::IoResult<void> store_batch(vyr_scan_core::batch::Batch& batch);

}  // namespace vyr_scan
