#include "vyr_scan_core/records/batch_lock.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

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

ScanMark::ScanMark(ScanMark&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ScanMark& ScanMark::operator=(ScanMark&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

ScanMark::~ScanMark() {
    release();
}

namespace {
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
}  // namespace

void ScanMark::release() {
    if (fd_ < 0) return;
    // Taken away while still held: whoever looks next finds no mark rather than a stale one.
    // Only our own file, which a later run may have replaced.
    struct stat mine {
    }, there{};
    if (::fstat(fd_, &mine) == 0 && ::lstat(path_.c_str(), &there) == 0 && same_file(mine, there))
        ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

namespace {
// Puts `staged` at `path` unless something is there already. Where the folder can do neither
// (vfat), the caller has just found nothing there.
bool put_new(const fs::path& staged, const fs::path& path) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (::link(staged.c_str(), path.c_str()) == 0) {
        ::unlink(staged.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    return ::rename(staged.c_str(), path.c_str()) == 0;
}

enum class Found { nothing, free, held };

// The mark at `path`: free ones are left by a run that was killed (or is taking its mark away),
// and `free_fd` then holds its lock, so that nobody else takes it meanwhile.
Found mark_at(const fs::path& path, int& free_fd) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Found::nothing;
    // Shared first: a look (scan_state) holds it shared for an instant and is no run. Only a
    // live run holds it exclusively.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return Found::held;
    }
    // Waits out such looks, and a run that takes this abandoned mark over just before us.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return Found::held;
        }
    }
    // The file of a run that has just ended may be gone from the name by now.
    struct stat opened {
    }, there{};
    if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &there) != 0 || !same_file(opened, there)) {
        ::close(fd);
        return Found::nothing;
    }
    free_fd = fd;
    return Found::free;
}
}  // namespace

IoResult<ScanMark> mark_scanning(const fs::path& folder) {
    static std::atomic<unsigned> count{0};
    fs::path staged;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        staged = folder / fmt::format("{}.{}.{}.tmp", kScanMarkName, ::getpid(), count++);
        fd = ::open(staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return tl::unexpected(IoError::from_errno(errno));
    ScanMark mark;
    mark.fd_ = fd;
    mark.path_ = folder / kScanMarkName;
    auto give_up = [&](int e) -> IoResult<ScanMark> {
        ::unlink(staged.c_str());
        ::close(std::exchange(mark.fd_, -1));
        return tl::unexpected(IoError::from_errno(e));
    };
    // A new file nobody else has open: the lock is ours at once.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return give_up(errno);
    // Another live run's mark is never replaced: the batch is theirs until they end.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int free_fd = -1;
        const Found found = mark_at(mark.path_, free_fd);
        if (found == Found::held) return give_up(EBUSY);
        if (found == Found::free) {
            // Held while ours replaces it: nobody else can take the abandoned one meanwhile.
            const bool put = ::rename(staged.c_str(), mark.path_.c_str()) == 0;
            const int e = errno;
            ::close(free_fd);
            if (!put) return give_up(e);
            return mark;
        }
        if (put_new(staged, mark.path_)) return mark;
        if (errno != EEXIST && errno != 0) return give_up(errno);
    }
    return give_up(EBUSY);
}

bool marked_by_another(const IoError& e) {
    return e.code == std::errc::device_or_resource_busy;
}

ScanState scan_state(const fs::path& folder) {
    const fs::path path = folder / kScanMarkName;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ScanState::none;
    ScanState state = ScanState::none;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        state = errno == EWOULDBLOCK ? ScanState::scanning : ScanState::none;
    } else {
        // Free, and still the file at the name: its run never took it away.
        struct stat opened {
        }, there{};
        if (::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &there) == 0 && same_file(opened, there))
            state = ScanState::abandoned;
    }
    ::close(fd);
    return state;
}

void sweep_empty_batches(const fs::path& root, int64_t now) {
    std::error_code ec;
    fs::directory_iterator it(root / "batches", ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code entry;
        if (!it->is_directory(entry)) continue;
        const ScanState state = scan_state(it->path());
        if (state == ScanState::scanning) continue;
        auto b = Batch::read(it->path());
        if (b && b->pages.empty() && (state == ScanState::abandoned || b->created < now - 3600))
            fs::remove_all(it->path(), entry);
    }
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
