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
inline constexpr std::string_view kScanMarkName = "scan.lock";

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

// Says that pages are being written into a batch (a scan, or a command-line run making one),
// for as long as it lives. The mark is a file held under a flock: a process that is killed loses
// its hold, so its mark blocks nothing, and it tells a run that was cut short from one that ended
// (which takes its file away).
class ScanMark {
  public:
    ScanMark() = default;
    ScanMark(ScanMark&& other) noexcept;
    ScanMark& operator=(ScanMark&& other) noexcept;
    ScanMark(const ScanMark&) = delete;
    ScanMark& operator=(const ScanMark&) = delete;
    ~ScanMark();
    bool held() const { return fd_ >= 0; }

  private:
    friend IoResult<ScanMark> mark_scanning(const std::filesystem::path& folder);
    void release();
    int fd_ = -1;
    std::filesystem::path path_;
};

// Never waits. The file appears already held, so nobody sees it free while this run lives. While
// another live run (a scan, a re-clean) marks the batch, refused with EBUSY: two runs that write
// the batch's pages never overlap. A mark left by a killed run is taken over.
IoResult<ScanMark> mark_scanning(const std::filesystem::path& folder);
// Whether a refusal of mark_scanning says that another run holds the batch.
bool marked_by_another(const IoError& e);

enum class ScanState {
    none,       // no run marks it
    scanning,   // a live run writes pages into it now
    abandoned,  // a run that marked it was killed before it ended
};
ScanState scan_state(const std::filesystem::path& folder);

// Removes the batch folders under root/batches whose record holds no page, with the page files
// and temporaries in them: at once when the run that marked one was killed, else once the batch
// is more than an hour older than `now` (unix seconds), as the application's start does. A batch
// being scanned, and one whose record does not read, stay.
void sweep_empty_batches(const std::filesystem::path& root, int64_t now);

// Under the brief lock: the batch as stored now, changed by `change` and saved. Records that
// another job appended meanwhile stay.
IoResult<Batch> update(const std::filesystem::path& folder, const std::function<void(Batch&)>& change);

}  // namespace vyr_scan_core::batch
