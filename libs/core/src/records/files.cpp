#include "vyr_scan_core/records/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vyr_scan_core::files {

namespace fs = std::filesystem;

namespace {

std::mutex fault_lock;
std::string fault_name;
int fault_error = 0;

int injected_fault(const fs::path& path) {
    std::lock_guard hold(fault_lock);
    return !fault_name.empty() && path.filename() == fault_name ? fault_error : 0;
}

tl::unexpected<IoError> os_error(int e) {
    return tl::unexpected(IoError::from_errno(e));
}

std::string random_tag() {
    static constexpr std::string_view kLetters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tag(8, 'a');
    for (char& c : tag) c = kLetters[rng() % kLetters.size()];
    return tag;
}

// Opens a new temporary sibling; fills `chosen` with its path.
int open_temporary(const fs::path& path, const fs::path& temporary, Access access, fs::path& chosen) {
    const mode_t mode = access == Access::Private ? 0600 : 0666;
    if (!temporary.empty()) {
        chosen = temporary;
        return ::open(chosen.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        chosen = path;
        chosen += fmt::format(".{}.tmp", random_tag());
        const int fd = ::open(chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

int write_pieces(int fd, std::span<const std::string_view> in) {
    std::vector<iovec> pieces;
    pieces.reserve(in.size());
    // writev takes at most 2 GiB per call on Linux; keep each piece well below it.
    const size_t most = size_t(1) << 30;
    for (std::string_view p : in) {
        for (size_t off = 0; off < p.size(); off += most)
            pieces.push_back({const_cast<char*>(p.data() + off), std::min(most, p.size() - off)});
    }
    size_t first = 0;
    while (first < pieces.size()) {
        const int count = int(std::min<size_t>(pieces.size() - first, IOV_MAX));
        const ssize_t w = ::writev(fd, pieces.data() + first, count);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        size_t left = size_t(w);
        while (first < pieces.size() && left >= pieces[first].iov_len) {
            left -= pieces[first].iov_len;
            ++first;
        }
        if (left > 0) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
    }
    return 0;
}

}  // namespace

Staged::Staged(fs::path target, fs::path temporary)
    : target_(std::move(target)), temporary_(std::move(temporary)), pending_(true) {}

Staged::Staged(Staged&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      pending_(std::exchange(other.pending_, false)) {}

Staged& Staged::operator=(Staged&& other) noexcept {
    if (this != &other) {
        drop();
        target_ = std::move(other.target_);
        temporary_ = std::move(other.temporary_);
        pending_ = std::exchange(other.pending_, false);
    }
    return *this;
}

Staged::~Staged() {
    drop();
}

void Staged::drop() {
    if (pending_) ::unlink(temporary_.c_str());
    pending_ = false;
}

IoResult<void> Staged::commit() {
    if (!pending_) return os_error(ENOENT);
    pending_ = false;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int e = errno;
        ::unlink(temporary_.c_str());
        return os_error(e);
    }
    return {};
}

IoResult<Staged> stage(const fs::path& path, std::span<const std::string_view> pieces, Access access,
                       const fs::path& temporary) {
    if (access == Access::Private) {
        const fs::path folder = path.parent_path();
        if (!folder.empty()) {
            std::error_code ec;
            fs::create_directories(folder, ec);
            if (ec) return tl::unexpected(IoError{ec, {}});
            ::chmod(folder.c_str(), 0700);  // best effort: a folder of another user stays as it is
        }
    }
    fs::path chosen;
    const int fd = open_temporary(path, temporary, access, chosen);
    if (fd < 0) return os_error(errno);
    auto give_up = [&](int e) {
        ::close(fd);
        ::unlink(chosen.c_str());
        return os_error(e);
    };
    // The file-creation mask may have taken more than the record rules allow to keep.
    if (access == Access::Private && ::fchmod(fd, 0600) != 0) return give_up(errno);
    if (const int fault = injected_fault(path); fault != 0) {
        if (!pieces.empty()) {
            const std::string_view half = pieces.front().substr(0, pieces.front().size() / 2);
            (void)write_pieces(fd, {&half, 1});
        }
        return give_up(fault);
    }
    if (const int e = write_pieces(fd, pieces); e != 0) return give_up(e);
    // Flushed before the rename: otherwise a crash can leave the new name on an empty file.
    if (::fsync(fd) != 0) return give_up(errno);
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(chosen.c_str());
        return os_error(e);
    }
    return Staged(path, std::move(chosen));
}

IoResult<void> write_atomic(const fs::path& path, std::string_view bytes, Access access,
                            const fs::path& temporary) {
    auto staged = stage(path, {&bytes, 1}, access, temporary);
    if (!staged) return tl::unexpected(staged.error());
    return staged->commit();
}

void fail_writes_of(std::string file_name, int error) {
    std::lock_guard hold(fault_lock);
    fault_name = std::move(file_name);
    fault_error = error;
}

IoResult<std::string> read_whole(const fs::path& path, size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    auto give_up = [&](int e) {
        ::close(fd);
        return os_error(e);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return give_up(errno);
    if (S_ISDIR(st.st_mode)) return give_up(EISDIR);
    if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > limit) return give_up(EFBIG);
    std::string out;
    // One byte more than stat promised, so that the end is seen in one read.
    if (S_ISREG(st.st_mode)) out.reserve(size_t(st.st_size) + 1);
    for (;;) {
        const size_t old = out.size();  // never above limit here
        // What is reserved first: filling a larger buffer costs more than the read of a record.
        size_t room = out.capacity() > old ? out.capacity() - old : 65536;
        if (limit - old < room) room = limit - old + 1;
        out.resize(old + room);
        const ssize_t n = ::read(fd, out.data() + old, room);
        if (n < 0) {
            out.resize(old);
            if (errno == EINTR) continue;
            return give_up(errno);
        }
        out.resize(old + size_t(n));
        if (out.size() > limit) return give_up(EFBIG);
        if (n == 0) break;
    }
    ::close(fd);
    return out;
}

}  // namespace vyr_scan_core::files
