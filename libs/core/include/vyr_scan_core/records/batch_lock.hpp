#pragma once
// The two locks of a batch, each a flock on a lock file of its own in the batch folder. They
// hold across processes and, since a flock belongs to the open file, across threads too.
#include <filesystem>
#include <functional>
#include <string_view>

#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/error.hpp"

namespace vyr_scan_core::batch {

// Lock files are not batch files: nothing lists, prunes or delivers them.
inline constexpr std::string_view kRecordLockName = "state.lock";
inline constexpr std::string_view kSaveLockName = "save.lock";

// Held while it lives. An empty one (default made, or moved from) holds nothing.
class Lock {
  public:
    Lock() = default;
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();
    bool held() const { return fd_ >= 0; }

  private:
    friend IoResult<Lock> lock_file(const std::filesystem::path& path);
    explicit Lock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Waits for the lock on `path`, creating the file when missing.
IoResult<Lock> lock_file(const std::filesystem::path& path);

// The brief lock: held around every load-change-save of the batch's state.json, never across
// a request or other slow work.
IoResult<Lock> lock_record(const std::filesystem::path& folder);
// The save lock: held for a whole save (make the PDF, deliver it, record it), off the main
// thread. Taken before the brief lock, never while holding it.
IoResult<Lock> lock_save(const std::filesystem::path& folder);

// Under the brief lock: the batch as stored now, changed by `change` and saved. Records that
// another job appended meanwhile stay.
IoResult<Batch> update(const std::filesystem::path& folder, const std::function<void(Batch&)>& change);

}  // namespace vyr_scan_core::batch
