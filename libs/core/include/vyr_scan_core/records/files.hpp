#pragma once
// The core's one way to put whole files on disk and read them back: records, page files and PDFs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vyr_scan_core/records/error.hpp"

namespace vyr_scan_core::files {

enum class Access : uint8_t {
    Shared,   // the process's default permissions (0666 less the file-creation mask)
    Private,  // the file 0600; its folder is created when missing and set to 0700
};

// How a file goes into a folder that other people or programs may write too (a destination the
// user chose): the part file is made new under a name only this writer uses, never through a
// link, and the finished file replaces nothing it was not told is its own.
enum class Place : uint8_t {
    Own,  // over `target`, the caller's own earlier file (a link standing there is replaced, not followed)
    New,  // under the first free name of `target`, then next(2), next(3) …; nothing is replaced
};

// A file written whole and flushed to a temporary sibling, moved over its target only by
// commit(), so that several files can be replaced one after the other once all are written.
// Dropped uncommitted, the sibling is removed.
class Staged {
  public:
    Staged(Staged&& other) noexcept;
    Staged& operator=(Staged&& other) noexcept;
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    ~Staged();

    // Renames the sibling over the target; on failure the sibling is removed and the target
    // is as it was.
    IoResult<void> commit();
    const std::filesystem::path& target() const { return target_; }
    const std::filesystem::path& temporary() const { return temporary_; }

  private:
    friend IoResult<Staged> stage(const std::filesystem::path&, std::span<const std::string_view>, Access,
                                  const std::filesystem::path&);
    friend IoResult<std::filesystem::path> put_shared(
        const std::filesystem::path&, std::string_view, std::string_view, Place,
        const std::function<std::filesystem::path(uint64_t)>&,
        const std::function<IoResult<void>(const std::filesystem::path&)>&);
    Staged(std::filesystem::path target, std::filesystem::path temporary);
    void drop();

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    bool pending_ = false;
};

// The names of temporary files. Every sweep of leftovers asks these instead of spelling them.
// "<name>.<tag>.tmp": the sibling a write of `name` goes through.
std::string temporary_name(std::string_view name, std::string_view tag);
// ".<name>.<tag>.part": the same in a folder that people and other programs look into.
std::string part_name(std::string_view name, std::string_view tag);
// What the placeholder holds that claims a name for a writer with `tag` on a folder without an
// exclusive rename or hard links, until the file is renamed over it.
std::string placeholder_text(std::string_view tag);
// Whether `path` is such a placeholder (a regular file, not a link), left by a writer with `tag`
// that ended before its rename.
bool is_placeholder(const std::filesystem::path& path, std::string_view tag);
// The file `name` is a temporary sibling of ("state.json" for "state.json.a1b2c3.tmp"), or none
// when it is no such name.
std::optional<std::string> temporary_of(std::string_view name);
// Whether `name` is a part file made with `tag`, of whatever target.
bool is_part_name(std::string_view name, std::string_view tag);

// Writes `pieces` one after the other to a temporary sibling of `path` and flushes it to the
// disk. The sibling is temporary_name(<name>, <random>) beside the target, unique so that two
// writers of one file never share it, or `temporary` when given. Either is created new and never
// through a link. The sibling is gone again after every failure.
IoResult<Staged> stage(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                       Access access, const std::filesystem::path& temporary = {});

// stage() and commit(): readers see the old file or the new one whole, never a part, even when
// the writer is killed half-way. The temporary file is a sibling because a rename is atomic
// only within one file system.
IoResult<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                            Access access = Access::Shared, const std::filesystem::path& temporary = {});

// Called with each name before a writer may take it; an error stops the write, nothing put.
using ClaimFn = std::function<IoResult<void>(const std::filesystem::path&)>;

// Writes `bytes` to part_name(<target name>, `tag`) beside `target` (a fresh random tag when `tag`
// is empty or that name is taken), flushes it and puts it in place. Returns the name it got. The
// part file is gone after every failure. `claim` hears of `target` before the part file is
// written and of every later name before it is tried, so that a caller can record where its
// file may lie should the process end half-way.
IoResult<std::filesystem::path> put_shared(const std::filesystem::path& target, std::string_view bytes,
                                           std::string_view tag, Place place,
                                           const std::function<std::filesystem::path(uint64_t)>& next,
                                           const ClaimFn& claim = {});

// What a record file may hold; a bigger file is not one of ours.
inline constexpr size_t kRecordLimit = size_t(64) << 20;
// For files the system made itself and reads back whole (the PDF it uploads).
inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// A file opened for reading only when it is a regular file: a FIFO would hold the open or the
// read for ever, and a device (or a link to one) never ends. Anything else fails with "Not a
// regular file", a folder with EISDIR.
class Reader {
  public:
    static IoResult<Reader> open(const std::filesystem::path& path);
    Reader(Reader&& other) noexcept;
    Reader& operator=(Reader&& other) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

    // The size when it was opened.
    uint64_t size() const { return size_; }
    // Appends up to `count` bytes to `out`; fewer only where the file ends.
    IoResult<void> read(std::string& out, size_t count);

  private:
    Reader(int fd, uint64_t size) : fd_(fd), size_(size) {}
    int fd_ = -1;
    uint64_t size_ = 0;
};

// The whole file. Fails when it cannot be opened or read (missing, not permitted, a folder, not
// a regular file) or holds more than `limit` bytes.
IoResult<std::string> read_whole(const std::filesystem::path& path, size_t limit);

// For tests of the failure paths, defined only by the test-support library (the program has no
// such switch): every write of a file named `file_name` fails with the system error `error`
// after half its bytes went to the temporary file. Empty name: none.
void fail_writes_of(std::string file_name, int error);
// The same seam: `then` runs when a write of a file named `file_name` has its temporary file
// open, before any byte is written (a test stops or ends the process there). Empty name: none.
void on_write_of(std::string file_name, std::function<void()> then);
// The same seam: `then` runs at a step of put_shared() ("staged", "claimed", "moved"; see
// records/write_faults.hpp). Empty step: none.
void on_step(std::string step, std::function<void()> then);
// The same seam: while on, moves go as on vfat or exfat, without an exclusive rename or links.
void without_exclusive_moves(bool on);

}  // namespace vyr_scan_core::files
