#pragma once
// The application's writes of a batch's state file, and which folder is which.
#include <filesystem>
#include <functional>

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

// Under the batch's lock: the batch as stored now, changed by `change` (the pages it touched, by
// id, its ending, its reference) and written back. What other writers stored meanwhile stays: the
// pages a scan added or a re-clean renewed, the delivery records a resend appended. `batch` becomes
// that record (also when the write fails), so that the next change starts from it; when the
// stored record cannot be read, `batch` itself is changed and written.
vyr_scan_core::IoResult<void> store_batch(vyr_scan_core::batch::Batch& batch,
                                          const std::function<void(vyr_scan_core::batch::Batch&)>& change);

}  // namespace vyr_scan
