#include "vyr_scan_core/records/damaged.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "vyr_scan_core/records/config.hpp"

namespace fs = std::filesystem;

namespace vyr_scan_core::records {

std::optional<std::string> unreadable_reason(const fs::path& path, const Check& check) {
    if (auto bytes = config::read_whole(path)) return check(*bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::error_code(errno, std::generic_category()).message();
    }
    ::close(fd);
    std::error_code ec;
    if (fs::is_directory(path, ec)) return std::error_code(EISDIR, std::generic_category()).message();
    return std::string("it could not be read to its end");
}

IoResult<void> keep_unreadable(const fs::path& path, const Check& check) {
    if (!unreadable_reason(path, check)) return {};
    fs::path copy = path;
    copy += ".unreadable";
    std::error_code ec;
    // An older copy that is a folder would make the rename fail.
    if (fs::is_directory(fs::symlink_status(copy, ec))) fs::remove_all(copy, ec);
    if (::rename(path.c_str(), copy.c_str()) != 0) return tl::unexpected(IoError::from_errno(errno));
    return {};
}

}  // namespace vyr_scan_core::records
