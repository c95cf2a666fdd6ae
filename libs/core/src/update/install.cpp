// Installing a signed release: download, digest, unpack, checks of the tree, swap by renames.
#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "update/seam.hpp"
#include "vyr_scan_core/http/http.hpp"
#include "vyr_scan_core/records/files.hpp"
#include "vyr_scan_core/records/utf8.hpp"
#include "vyr_scan_core/update/update.hpp"

extern char** environ;

namespace vyr_scan_core::update {
namespace fs = std::filesystem;
namespace {

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
constexpr std::string_view kMachineName = "x86-64";
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
constexpr std::string_view kMachineName = "AArch64";
#else
#error "no ELF machine for this processor"
#endif

std::string system_error(int e) {
    return std::strerror(e);
}

// A name in a sentence: control characters as visible escapes, so that a name cannot move the
// terminal's cursor or hide the rest of the sentence.
std::string shown(std::string_view name) {
    return one_line(name);
}

std::string quoted(const fs::path& p) {
    return fmt::format("\"{}\"", shown(p.string()));
}

// What an installed file or folder may allow: never a write by group or others, nor a set-id
// or sticky bit, whatever the archive said.
mode_t installed_mode(mode_t mode) {
    return mode & 0755;
}

tl::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(system_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string read_start(const fs::path& path, std::size_t max) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    while (out.size() < max) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Why an archive entry may not be written, or none. libarchive's own secure flags stop only
// ".." and absolute names; a zip can also carry links, devices and set-id modes.
std::optional<std::string> refused(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (!raw || !*raw) return std::string("an entry has no name");
    std::string name(raw);
    const std::string shown = fmt::format("\"{}\"", update::shown(name));
    if (name.front() == '/') return fmt::format("{} is an absolute name", shown);
    for (std::size_t start = 0;;) {
        std::size_t slash = name.find('/', start);
        if (name.substr(start, slash == std::string::npos ? name.npos : slash - start) == "..") {
            return fmt::format("{} leads out of the folder", shown);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (archive_entry_hardlink(entry)) return fmt::format("{} is a hard link", shown);
    auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) return fmt::format("{} is a link", shown);
    if (type != AE_IFREG && type != AE_IFDIR)
        return fmt::format("{} is a device or another special file", shown);
    if (archive_entry_mode(entry) & 07000) return fmt::format("{} has a set-id or sticky bit", shown);
    return std::nullopt;
}

std::uint64_t little(std::string_view bytes, std::size_t at, std::size_t size) {
    std::uint64_t v = 0;
    for (std::size_t i = size; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

bool read_at(int fd, std::string& out, std::uint64_t offset, std::size_t size) {
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// libarchive reads a zip entry with the file type of a FIFO as a regular file, so the types are
// taken from the archive's central directory itself: a Unix entry that is not a regular file,
// folder or link (which the entry check names) is refused. None when every entry is one of them
// or the directory cannot be found (libarchive then says what is wrong).
std::optional<std::string> special_entry(const fs::path& zip) {
    int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t tail_size = std::min<std::uint64_t>(size, 22 + 65535);
    std::string tail;
    if (!read_at(fd, tail, size - tail_size, tail_size)) return std::nullopt;
    const std::size_t end = tail.rfind(std::string_view("PK\x05\x06", 4));
    if (end == std::string::npos || end + 22 > tail.size()) return std::nullopt;
    std::uint64_t count = little(tail, end + 10, 2);
    std::uint64_t dir_size = little(tail, end + 12, 4);
    std::uint64_t dir_at = little(tail, end + 16, 4);
    if ((count == 0xffff || dir_size == 0xffffffff || dir_at == 0xffffffff) && end >= 20 &&
        tail.compare(end - 20, 4, std::string_view("PK\x06\x07", 4)) == 0) {
        std::string record;
        if (!read_at(fd, record, little(tail, end - 20 + 8, 8), 56) ||
            record.compare(0, 4, std::string_view("PK\x06\x06", 4)) != 0)
            return std::nullopt;
        count = little(record, 32, 8);
        dir_size = little(record, 40, 8);
        dir_at = little(record, 48, 8);
    }
    if (dir_at > size || dir_size > size - dir_at) return std::nullopt;
    std::string dir;
    if (!read_at(fd, dir, dir_at, static_cast<std::size_t>(dir_size))) return std::nullopt;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count && at + 46 <= dir.size(); ++i) {
        if (dir.compare(at, 4, std::string_view("PK\x01\x02", 4)) != 0) return std::nullopt;
        const auto system = little(dir, at + 5, 1);
        const auto name_size = static_cast<std::size_t>(little(dir, at + 28, 2));
        const auto rest = static_cast<std::size_t>(little(dir, at + 30, 2) + little(dir, at + 32, 2));
        const auto type = static_cast<unsigned>(little(dir, at + 38, 4) >> 16) & S_IFMT;
        if (at + 46 + name_size > dir.size()) return std::nullopt;
        if (system == 3 && type != 0 && type != S_IFREG && type != S_IFDIR && type != S_IFLNK)
            return fmt::format("\"{}\" is a device or another special file",
                               shown(std::string_view(dir).substr(at + 46, name_size)));
        at += 46 + name_size + rest;
    }
    return std::nullopt;
}

struct ReadArchive {
    archive* a = archive_read_new();
    ~ReadArchive() { archive_read_free(a); }
};
struct DiskWriter {
    archive* a = archive_write_disk_new();
    ~DiskWriter() { archive_write_free(a); }
};

std::string archive_text(archive* a) {
    const char* e = archive_error_string(a);
    return e ? lossy_utf8(e) : std::string("unknown error");
}

// Unpacks the zip into `into`, checking every entry's header before anything of it is written,
// and stopping once more than `limit` bytes came out: a small archive can hold gigabytes of zeros.
std::optional<std::string> unzip(const fs::path& zip, const fs::path& into, std::uint64_t limit) {
    ReadArchive in;
    DiskWriter out;
    if (!in.a || !out.a) return std::string("the archive reader could not start");
    archive_read_support_format_zip(in.a);
    archive_write_disk_set_options(
        out.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(in.a, zip.c_str(), 65536) != ARCHIVE_OK) return archive_text(in.a);
    if (auto special = special_entry(zip)) return special;
    std::uint64_t total = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return archive_text(in.a);
        if (auto why = refused(entry)) return why;
        fs::path target = into / archive_entry_pathname(entry);
        archive_entry_set_pathname(entry, target.c_str());
        archive_entry_set_perm(entry, installed_mode(archive_entry_perm(entry)));
        if (archive_write_header(out.a, entry) < ARCHIVE_WARN) return archive_text(out.a);
        if (archive_entry_size_is_set(entry) == 0 || archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            std::uint64_t entry_end = 0;
            for (;;) {
                r = archive_read_data_block(in.a, &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN) return archive_text(in.a);
                // A block past the end so far also makes the hole before it.
                const std::uint64_t end = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
                if (end > entry_end) {
                    total += end - entry_end;
                    entry_end = end;
                }
                if (total > limit) return fmt::format("it unpacks to more than {} bytes", limit);
                if (archive_write_data_block(out.a, block, size, offset) < ARCHIVE_WARN) {
                    return archive_text(out.a);
                }
            }
        }
        if (archive_write_finish_entry(out.a) < ARCHIVE_WARN) return archive_text(out.a);
    }
    // Folder modes are set here, after their contents.
    if (archive_write_close(out.a) < ARCHIVE_WARN) return archive_text(out.a);
    return std::nullopt;
}

// In place of a code signature: the program is an owner-executable ELF file for this machine.
std::optional<std::string> foreign_program(const fs::path& program) {
    struct stat st {};
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return fmt::format("{} is not a regular file", kProgram);
    }
    if (!(st.st_mode & S_IXUSR)) return fmt::format("{} is not executable", kProgram);
    std::string head = read_start(program, sizeof(Elf64_Ehdr));
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
    bool elf = head.size() == sizeof(Elf64_Ehdr) && head.compare(0, SELFMAG, ELFMAG) == 0 &&
               byte(EI_CLASS) == ELFCLASS64 && byte(EI_DATA) == ELFDATA2LSB &&
               (byte(18) | byte(19) << 8) == kMachine;
    if (!elf) return fmt::format("{} is not a 64-bit {} program", kProgram, kMachineName);
    return std::nullopt;
}

tl::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to, mode_t mode,
                                          std::vector<char>& buf) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return tl::unexpected(fmt::format("{}: {}", quoted(from), system_error(errno)));
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return tl::unexpected(fmt::format("{}: {}", quoted(to), system_error(e)));
    }
    tl::expected<void, std::string> result;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = tl::unexpected(fmt::format("{}: {}", quoted(from), system_error(errno)));
            break;
        }
        if (n == 0) break;
        if (auto w = write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) {
            result = tl::unexpected(fmt::format("{}: {}", quoted(to), w.error()));
            break;
        }
    }
    if (result && ::fchmod(out, installed_mode(mode)) != 0) {
        result = tl::unexpected(fmt::format("{}: {}", quoted(to), system_error(errno)));
    }
    ::close(in);
    if (::close(out) != 0 && result)
        result = tl::unexpected(fmt::format("{}: {}", quoted(to), system_error(errno)));
    return result;
}

// A folder's entry names, read whole so that no folder stays open while its children are
// copied: a deep tree would otherwise hold one descriptor per level.
tl::expected<std::vector<std::string>, std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) return tl::unexpected(fmt::format("{}: {}", quoted(folder), ec.message()));
    std::sort(names.begin(), names.end(), std::greater<>());  // taken from the back
    return names;
}

// A full copy with the modes made safe; folders get theirs after their contents, so a read-only
// one can still be filled. The folders being copied are kept on the heap, not the call stack,
// so any depth the file system allows is copied.
tl::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to) {
    struct Folder {
        fs::path from, to;
        mode_t mode;
        std::vector<std::string> left;
    };
    std::vector<Folder> open;
    std::vector<char> buf(std::size_t(1) << 16);
    // Copies one entry; a folder is made and its entries queued.
    auto enter = [&](const fs::path& f, const fs::path& t) -> tl::expected<void, std::string> {
        struct stat st {};
        if (::lstat(f.c_str(), &st) != 0)
            return tl::unexpected(fmt::format("{}: {}", quoted(f), system_error(errno)));
        if (S_ISREG(st.st_mode)) return copy_file(f, t, st.st_mode, buf);
        if (!S_ISDIR(st.st_mode)) return tl::unexpected(fmt::format("{} is not a file or folder", quoted(f)));
        if (::mkdir(t.c_str(), 0700) != 0)
            return tl::unexpected(fmt::format("{}: {}", quoted(t), system_error(errno)));
        auto names = names_in(f);
        if (!names) return tl::unexpected(names.error());
        open.push_back({f, t, st.st_mode, std::move(*names)});
        return {};
    };
    if (auto first = enter(from, to); !first) return first;
    while (!open.empty()) {
        Folder& top = open.back();
        if (top.left.empty()) {
            if (::chmod(top.to.c_str(), installed_mode(top.mode)) != 0)
                return tl::unexpected(fmt::format("{}: {}", quoted(top.to), system_error(errno)));
            open.pop_back();
            continue;
        }
        const std::string name = std::move(top.left.back());
        top.left.pop_back();
        // `top` may move once enter() adds a folder.
        const fs::path f = top.from / name, t = top.to / name;
        if (auto copied = enter(f, t); !copied) return copied;
    }
    return {};
}

// Removes a tree of any depth, children before their folder, without recursion on the stack.
void remove_tree(const fs::path& root) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(root.c_str());
        return;
    }
    std::vector<fs::path> folders{root};
    while (!folders.empty()) {
        const fs::path folder = folders.back();
        // A folder copied read-only must be writable for its entries to go.
        ::chmod(folder.c_str(), 0700);
        bool more = false;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat e {};
            if (::lstat(it->path().c_str(), &e) == 0 && S_ISDIR(e.st_mode)) {
                folders.push_back(it->path());
                more = true;
                break;
            }
            ::unlink(it->path().c_str());
        }
        if (more) continue;
        // One that stays would be found again and again: what is left stays.
        if (::rmdir(folder.c_str()) != 0) return;
        folders.pop_back();
    }
}

// The copies a swap of another process left beside the app when it ended half-way: its new
// copy, and the old one once the app is back in place. A process still running keeps its own.
void remove_ended_swaps(const fs::path& parent) {
    std::error_code ec;
    std::vector<fs::path> ended;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (std::string_view kind : {".new-", ".old-"}) {
            const std::string start = fmt::format("{}{}", kBundleName, kind);
            if (!name.starts_with(start) || name.size() == start.size() || name.size() > start.size() + 9)
                continue;
            const std::string digits = name.substr(start.size());
            if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            const auto pid = static_cast<pid_t>(std::stol(digits));
            if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM) continue;
            ended.push_back(it->path());
        }
    }
    for (const auto& p : ended) remove_tree(p);
}

const std::string kNoVersion = "the release list has no version";

}  // namespace

std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

tl::expected<void, std::string> install(const Release& release, const fs::path& work,
                                        const fs::path& installed) {
    auto archive = download(release, work);
    if (!archive) return tl::unexpected(archive.error());
    auto bundle = unpack_and_check(*archive, work, release.version);
    if (!bundle) return tl::unexpected(bundle.error());
    auto swapped = swap_in(*bundle, installed);
    if (!swapped) return swapped;
    remove_tree(work);
    return {};
}

tl::expected<fs::path, std::string> download(const Release& release, const fs::path& work) {
    if (!plain_version(release.version)) return tl::unexpected(kNoVersion);
    const Seam seam = current_seam();
    auto address = http::base_of(release.url);
    if (!address) {
        return tl::unexpected(
            std::string("could not download the update: the address is not an https address"));
    }
    auto answer = http::perform(get_request(*address, seam.download_limit, seam.download_size, seam));
    if (!answer) return tl::unexpected(fmt::format("could not download the update: {}", answer.error()));
    if (answer->status < 200 || answer->status > 299) {
        return tl::unexpected(fmt::format(
            "could not download the update: The requested URL returned error: {}", answer->status));
    }
    if (answer->body_error) return tl::unexpected(*answer->body_error);
    // Nothing is written, not even the work folder, before the bytes are known to be the signed ones.
    if (http::sha256_hex(answer->body) != release.sha256) {
        return tl::unexpected(
            std::string("the download does not match the signed release; nothing was changed"));
    }
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return tl::unexpected(ec.message());
    fs::path archive = work / fmt::format("Vyr-Scan-{}.zip", release.version);
    if (auto written = files::write_atomic(archive, answer->body); !written)
        return tl::unexpected(written.error().text());
    return archive;
}

tl::expected<fs::path, std::string> unpack_and_check(const fs::path& archive, const fs::path& work,
                                                     std::string_view version) {
    if (!plain_version(version)) return tl::unexpected(kNoVersion);
    fs::path u = work / fmt::format("unpacked-{}", version);
    remove_tree(u);
    std::error_code ec;
    fs::create_directories(u, ec);
    if (ec) return tl::unexpected(ec.message());
    std::uint64_t packed = 0;
    if (struct stat st{}; ::stat(archive.c_str(), &st) == 0) packed = static_cast<std::uint64_t>(st.st_size);
    const Seam seam = current_seam();
    // The archive's size times the ratio, never past the cap (and without overflow).
    const std::uint64_t ratio = std::max<std::uint64_t>(seam.unpack_ratio, 1);
    const std::uint64_t limit = packed > seam.unpack_cap / ratio ? seam.unpack_cap : packed * ratio;
    if (auto why = unzip(archive, u, limit)) {
        // What came out of a refused archive is of no use, and may be large.
        remove_tree(u);
        return tl::unexpected(fmt::format("the update could not be unpacked: {}", *why));
    }
    fs::path bundle = u / kBundleName;
    struct stat st {};
    if (::lstat((bundle / kProgram).c_str(), &st) != 0) {
        return tl::unexpected(std::string("the update has no Vyr Scan.app in it"));
    }
    std::string plist = read_start(bundle / "Contents" / "Info.plist", 1 << 20);
    if (plist.find(fmt::format("<string>{}</string>", kIdentifier)) == std::string::npos ||
        plist.find(fmt::format("<string>{}</string>", version)) == std::string::npos) {
        return tl::unexpected(std::string("the update is not the Vyr Scan version it says it is"));
    }
    if (auto why = foreign_program(bundle / kProgram)) {
        return tl::unexpected(fmt::format("the update is not a Vyr Scan build for this computer: {}", *why));
    }
    return bundle;
}

tl::expected<void, std::string> swap_in(const fs::path& fresh, const fs::path& installed) {
    fs::path app = installed.has_filename() ? installed : installed.parent_path();
    fs::path parent = app.parent_path();
    if (parent.empty() || app == parent) return tl::unexpected(std::string("no folder for the app"));

    fs::path test = parent / ".vyr-scan-write-test";
    // Made new, never through a link standing under the name.
    ::unlink(test.c_str());
    int fd = ::open(test.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return tl::unexpected(fmt::format("{} cannot be written by this account", shown(parent.string())));
    ::close(fd);
    ::unlink(test.c_str());

    // Only a folder that holds the program is renamed aside and removed below.
    struct stat program {};
    if (::lstat((app / kProgram).c_str(), &program) != 0 || !S_ISREG(program.st_mode)) {
        return tl::unexpected(
            fmt::format("{} is not an installed Vyr Scan; nothing was changed", shown(app.string())));
    }

    const auto pid = static_cast<long>(::getpid());
    fs::path old_copy = parent / fmt::format("{}.old-{}", kBundleName, pid);
    fs::path new_copy = parent / fmt::format("{}.new-{}", kBundleName, pid);
    remove_ended_swaps(parent);
    remove_tree(new_copy);
    // Beside the installed bundle, so that the renames stay on one file system.
    if (auto copied = copy_tree(fresh, new_copy); !copied) {
        remove_tree(new_copy);
        return tl::unexpected(
            fmt::format("could not copy the new app beside the old one: {}", copied.error()));
    }
    if (::rename(app.c_str(), old_copy.c_str()) != 0) {
        int e = errno;
        remove_tree(new_copy);
        return tl::unexpected(fmt::format("could not move the old app aside: {}", system_error(e)));
    }
    if (::rename(new_copy.c_str(), app.c_str()) != 0) {
        int e = errno;
        if (::rename(old_copy.c_str(), app.c_str()) == 0) remove_tree(new_copy);
        return tl::unexpected(fmt::format("could not put the new app in place: {}", system_error(e)));
    }
    remove_tree(old_copy);
    return {};
}

std::vector<std::string> relaunch_command(const fs::path& bundle) {
    // The path is the shell's $1, never part of its text.
    return {"/bin/sh", "-c", "sleep 1; exec \"$1\"", "sh", (bundle / kProgram).string()};
}

void relaunch(const fs::path& bundle) {
    std::vector<std::string> args = relaunch_command(bundle);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::exception&) {
        // no thread: the shell stays a zombie until this process quits, which it is about to do
    }
}

std::optional<fs::path> bundle_of(const fs::path& path) {
    for (fs::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
        std::string name = lossy_utf8(p.filename().string());
        if (name.ends_with(".app")) return p;
        if (p == p.parent_path()) break;
    }
    return std::nullopt;
}

std::optional<fs::path> running_bundle(const fs::path& program) {
    auto bundle = bundle_of(program);
    if (!bundle) return std::nullopt;
    // The bundle's program must be the file itself, not a link to something elsewhere.
    struct stat inside {};
    struct stat running {};
    if (::lstat((*bundle / kProgram).c_str(), &inside) != 0 || !S_ISREG(inside.st_mode)) return std::nullopt;
    if (::stat(program.c_str(), &running) != 0) return std::nullopt;
    if (inside.st_dev != running.st_dev || inside.st_ino != running.st_ino) return std::nullopt;
    return bundle;
}

}  // namespace vyr_scan_core::update
