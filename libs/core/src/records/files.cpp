/*
 * Writes files so that a reader meets either the old bytes or the complete new ones, and reads
 * whole files under a size limit. stage() writes and flushes a temporary sibling and returns it as
 * a Staged, which commit() renames onto the target and the destructor unlinks if that never
 * happened. write_atomic() does both in a row; put_shared() can instead move the staged file to a
 * free name. Reader accepts regular files only and read_whole() builds on it. Errors come from
 * errno, which is saved before cleanup calls can change it.
 */
#include "vyr_scan_core/records/files.hpp"

#include <fcntl.h>
#include <stdio.h>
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

#include "records/write_faults.hpp"

namespace vyr_scan_core::files {

namespace fs = std::filesystem;

namespace {

// Asks the hook, if one is set, for an errno value to fail with; 0 lets the write go on normally.
int injected_fault(const fs::path& path) {
    return seam::write_fault ? seam::write_fault(path) : 0;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

tl::unexpected<IoError> os_error(int e) {
    return tl::unexpected(IoError::from_errno(e));
}

std::string random_tag() {
    static constexpr std::string_view kLetters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // One generator per thread needs no lock. The tag only has to make a clash unlikely, because
    // O_EXCL in the open detects one.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tag(8, 'a');
    for (char& c : tag) c = kLetters[rng() % kLetters.size()];
    return tag;
}

// Made new, so that a link planted under the name is never written through and two writers
// never share one file.
constexpr int kNewFile = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Opens a new temporary sibling; fills `chosen` with its path.
int open_temporary(const fs::path& path, const fs::path& temporary, Access access, fs::path& chosen) {
    // The mask still applies: 0666 under a mask of 022 gives 0644. A private file starts at 0600,
    // so there is no moment in which others could open it.
    const mode_t mode = access == Access::Private ? 0600 : 0666;
    // A name fixed by the caller is tried once. Its EEXIST goes back up, and put_shared() answers
    // that by choosing another name.
    if (!temporary.empty()) {
        chosen = temporary;
        return ::open(chosen.c_str(), kNewFile, mode);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        chosen = path.parent_path() / temporary_name(path.filename().string(), random_tag());
        const int fd = ::open(chosen.c_str(), kNewFile, mode);
        // Only a taken name is worth another tag; success and other errors end the loop at once.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Declared ahead because move_exclusive() writes its placeholder with it.
int write_pieces(int fd, std::span<const std::string_view> in);

// Tells the hook, if one is set, which point a write has reached; the order is staged, claimed
// (placeholder way only), moved.
void at_step(std::string_view step, const fs::path& path) {
    if (seam::at_step) seam::at_step(step, path);
}

bool without_exclusive_moves() {
    return seam::without_exclusive_moves && seam::without_exclusive_moves();
}

// Moves `from` to `to` unless something is there; 0, or the system error (EEXIST: taken).
// Not every file system has an exclusive rename or hard links (vfat, exfat); the last way claims
// the name with a placeholder of our own, which says whose it is, and then renames over it.
int move_exclusive(const fs::path& from, const fs::path& to, std::string_view tag) {
    const bool plain = without_exclusive_moves();
    // The kernel checks and renames in one step here, so no other writer can take the name in
    // between. The hard link below gives the same guarantee, since link fails with EEXIST on a
    // taken name.
    if (!plain && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These three errors say that the exclusive rename is not supported here, so the next way is
    // tried. Any other error, EEXIST included, is the final answer.
    if (!plain && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    if (!plain && ::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    // EPERM, ENOTSUP and EMLINK mean that no hard link can be made, which leads on to the
    // placeholder; EEXIST means the name is taken.
    if (!plain && (errno == EEXIST || (errno != EPERM && errno != ENOTSUP && errno != EMLINK))) return errno;
    // O_EXCL makes this open the claim: it fails with EEXIST if anything, even a dangling link,
    // has the name.
    const int fd = ::open(to.c_str(), kNewFile, 0666);
    if (fd < 0) return errno;
    const std::string mark = placeholder_text(tag);
    const std::string_view piece = mark;
    const int written = write_pieces(fd, {&piece, 1});
    ::close(fd);
    if (written != 0) {
        ::unlink(to.c_str());
        return written;
    }
    at_step("claimed", to);
    // An ordinary rename, which swaps the placeholder for the full file in one step. A process
    // killed before it leaves the placeholder behind, and is_placeholder() can recognise that by
    // its tag.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int e = errno;
        ::unlink(to.c_str());
        return e;
    }
    return 0;
}

// Writes the pieces in order and returns 0 or the errno. Entries from `first` on describe exactly
// what is still unwritten, so a short write is continued by the next turn of the loop.
int write_pieces(int fd, std::span<const std::string_view> in) {
    std::vector<iovec> pieces;
    pieces.reserve(in.size());
    // writev takes at most 2 GiB per call on Linux; keep each piece well below it.
    const size_t most = size_t(1) << 30;
    for (std::string_view p : in) {
        // A piece of 2.5 GiB becomes entries of 1, 1 and 0.5 GiB; an empty piece adds none.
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
        // Steps past what was written. With entries of 5 and 10 bytes and 8 written, the first is
        // passed, 3 are left over, and the second then starts 3 bytes further on with 7 to go.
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

// Takes charge of a temporary that is already written, flushed and closed; from now on this object
// renames or removes it.
Staged::Staged(fs::path target, fs::path temporary)
    : target_(std::move(target)), temporary_(std::move(temporary)), pending_(true) {}

// The source stops being pending, or its destructor would unlink the file that now belongs to the
// new object.
Staged::Staged(Staged&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      pending_(std::exchange(other.pending_, false)) {}

Staged& Staged::operator=(Staged&& other) noexcept {
    if (this != &other) {
        // The temporary held so far would have no owner after the assignment, so it is removed
        // first.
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
    // A second commit, or one on a moved-from object, reports ENOENT and does not touch the
    // target.
    if (!pending_) return os_error(ENOENT);
    // Cleared up front because both outcomes below leave no temporary for the destructor to
    // remove.
    pending_ = false;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int e = errno;
        ::unlink(temporary_.c_str());
        return os_error(e);
    }
    return {};
}

// "state.json" with the tag "Ab3" gives "state.json.Ab3.tmp". temporary_of() takes this form apart
// again, so the two must change together.
std::string temporary_name(std::string_view name, std::string_view tag) {
    return fmt::format("{}.{}.tmp", name, tag);
}

std::string part_name(std::string_view name, std::string_view tag) {
    // Hidden: a program that watches the folder (an inbox) takes in what it sees there.
    return fmt::format(".{}.{}.part", name, tag);
}

// is_placeholder() compares a whole file with this text, so after a change of wording it no longer
// recognises placeholders already on disk.
std::string placeholder_text(std::string_view tag) {
    return fmt::format("Vyr Scan is putting a file here ({})\n", tag);
}

std::optional<std::string> temporary_of(std::string_view name) {
    if (!ends_with(name, ".tmp")) return std::nullopt;
    name.remove_suffix(4);
    const size_t dot = name.rfind('.');
    // Refuses "x.tmp" (no tag), ".Ab3.tmp" (no name before the tag) and "x..tmp" (empty tag);
    // "state.json.Ab3.tmp" passes and gives "state.json".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    return std::string(name.substr(0, dot));
}

bool is_part_name(std::string_view name, std::string_view tag) {
    const std::string end = fmt::format(".{}.part", tag);
    // The size must be strictly greater, so that something stands before the tag; an empty tag
    // matches no file at all.
    return !tag.empty() && name.size() > end.size() && ends_with(name, end);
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
    // The error comes in by value, so close and unlink cannot overwrite the errno that is to be
    // reported.
    auto give_up = [&](int e) {
        ::close(fd);
        ::unlink(chosen.c_str());
        return os_error(e);
    };
    // The file-creation mask may have taken more than the record rules allow to keep.
    if (access == Access::Private && ::fchmod(fd, 0600) != 0) return give_up(errno);
    // Leaves half of the first piece in the file before failing, as a disk that fills up would, so
    // that the cleanup has a part-written file to remove.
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
    // Not give_up(): Linux frees the descriptor even when close fails, and a second close could
    // hit one that another thread has just opened.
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

// Puts the bytes under `target` and returns the path used. With Place::Own an existing file is
// replaced; otherwise the names target, next(2), next(3) and so on are tried until one is free. A
// given `claim` is called for a name before the file can appear there, and its failure ends the
// call.
IoResult<fs::path> put_shared(const fs::path& target, std::string_view bytes, std::string_view tag,
                              Place place, const std::function<fs::path(uint64_t)>& next,
                              const ClaimFn& claim) {
    const fs::path folder = target.parent_path();
    const std::string name = target.filename().string();
    const std::string own_tag = tag.empty() ? random_tag() : std::string(tag);
    if (claim)
        if (auto claimed = claim(target); !claimed) return tl::unexpected(claimed.error());
    // The part file lies in the target's own folder, because a rename cannot cross file systems.
    auto staged = stage(target, {&bytes, 1}, Access::Shared, folder / part_name(name, own_tag));
    // Someone else's file, or a link, under this writer's name: a name of its own then.
    for (int attempt = 0; !staged && staged.error().code == std::errc::file_exists && attempt < 100;
         ++attempt)
        staged = stage(target, {&bytes, 1}, Access::Shared, folder / part_name(name, random_tag()));
    if (!staged) return tl::unexpected(staged.error());
    at_step("staged", target);
    if (place == Place::Own) {
        if (auto done = staged->commit(); !done) return tl::unexpected(done.error());
        at_step("moved", target);
        return target;
    }
    fs::path candidate = target;
    for (uint64_t k = 2;; ++k) {
        // The target itself was claimed before staging and is not claimed again.
        if (claim && candidate != target)
            if (auto claimed = claim(candidate); !claimed) return tl::unexpected(claimed.error());
        const int e = move_exclusive(staged->temporary(), candidate, own_tag);
        if (e == 0) {
            // The move bypassed commit(), so the flag is cleared by hand; otherwise the destructor
            // would unlink the part name, which may be another writer's by then.
            staged->pending_ = false;
            at_step("moved", candidate);
            return candidate;
        }
        // Only a taken name leads to the next candidate, and the bound ends the search if `next`
        // keeps giving taken ones. On return the destructor of `staged` removes the part file.
        if (e != EEXIST || k > 100000) return os_error(e);
        candidate = next(k);
    }
}

bool is_placeholder(const fs::path& path, std::string_view tag) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a matching file does not count as a
    // placeholder.
    if (tag.empty() || fs::symlink_status(path, ec).type() != fs::file_type::regular) return false;
    const std::string mark = placeholder_text(tag);
    // With the mark's own length as the limit, a longer file is refused by its size.
    auto read = read_whole(path, mark.size());
    return read && *read == mark;
}

IoResult<Reader> Reader::open(const fs::path& path) {
    // Without O_NONBLOCK the open of a FIFO waits for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return os_error(errno);
    struct stat st {};
    int refused = 0;
    // The checks look at the open descriptor and not at the path, so what is checked is what will
    // be read, even if the name is replaced meanwhile. Once the file is known to be regular,
    // O_NONBLOCK is taken off again.
    if (::fstat(fd, &st) != 0)
        refused = errno;
    else if (S_ISDIR(st.st_mode))
        refused = EISDIR;
    else if (!S_ISREG(st.st_mode))
        refused = EINVAL;
    else if (const int flags = ::fcntl(fd, F_GETFL);
             flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        refused = errno;
    if (refused != 0) {
        ::close(fd);
        if (refused == EINVAL)
            return tl::unexpected(
                IoError{std::make_error_code(std::errc::invalid_argument), "Not a regular file"});
        return os_error(refused);
    }
    return Reader(fd, uint64_t(st.st_size));
}

// A descriptor of -1 marks a Reader that owns nothing, which the destructor and the assignment
// pass over.
Reader::Reader(Reader&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

Reader& Reader::operator=(Reader&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}

Reader::~Reader() {
    if (fd_ >= 0) ::close(fd_);
}

// Appends up to `count` bytes to what `out` already holds. Fewer bytes without an error mean the
// end of the file, on which read_whole() relies; after an error `out` keeps the bytes that did
// arrive.
IoResult<void> Reader::read(std::string& out, size_t count) {
    const size_t start = out.size();
    out.resize(start + count);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd_, out.data() + start + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            out.resize(start + done);
            return os_error(e);
        }
        if (n == 0) break;
        done += size_t(n);
    }
    out.resize(start + done);
    return {};
}

IoResult<std::string> read_whole(const fs::path& path, size_t limit) {
    auto file = Reader::open(path);
    if (!file) return tl::unexpected(file.error());
    if (file->size() > limit) return os_error(EFBIG);
    std::string out;
    // One byte more than stat promised, so that the end is seen in one read; a file that grew
    // since is read on in steps up to one byte past the limit.
    size_t want = size_t(file->size()) + 1;
    for (;;) {
        const size_t old = out.size();  // never above limit here
        // Asks for at most one byte past the limit. With a size and limit of 10, 11 are wanted: 10
        // arriving is the end, 11 is EFBIG. The + 1 cannot overflow, as the difference is below
        // `want` here.
        if (limit - old < want) want = limit - old + 1;
        if (auto r = file->read(out, want); !r) return tl::unexpected(r.error());
        if (out.size() > limit) return os_error(EFBIG);
        // Reader::read() stops short only at the end of the file, so a full read means there may
        // be more.
        if (out.size() - old < want) break;
        want = 65536;
    }
    return out;
}

}  // namespace vyr_scan_core::files
