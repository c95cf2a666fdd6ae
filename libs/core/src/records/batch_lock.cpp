#include "vyr_scan_core/records/batch_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace fs = std::filesystem;

namespace vyr_scan_core::batch {

Lock::Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Lock::~Lock() {
    if (fd_ >= 0) ::close(fd_);  // closing the file releases its flock
}

IoResult<Lock> lock_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(IoError::from_errno(errno));
    Lock lock(fd);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return tl::unexpected(IoError::from_errno(errno));
    }
    return lock;
}

IoResult<Lock> lock_record(const fs::path& folder) {
    return lock_file(folder / kRecordLockName);
}

IoResult<Lock> lock_save(const fs::path& folder) {
    return lock_file(folder / kSaveLockName);
}

IoResult<Batch> update(const fs::path& folder, const std::function<void(Batch&)>& change) {
    auto hold = lock_record(folder);
    if (!hold) return tl::unexpected(hold.error());
    auto batch = Batch::read(folder);
    if (!batch) return tl::unexpected(IoError::other(batch.error()));
    change(*batch);
    if (auto saved = batch->resave(); !saved) return tl::unexpected(saved.error());
    return std::move(*batch);
}

}  // namespace vyr_scan_core::batch
