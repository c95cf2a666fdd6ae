/*
 * Tells why a stored record cannot be used, and moves such a record aside under a sibling name so
 * that a save can follow without losing it.
 */
#include "vyr_scan_core/records/damaged.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "vyr_scan_core/records/files.hpp"

namespace fs = std::filesystem;

namespace vyr_scan_core::records {

std::optional<std::string> unreadable_reason(const fs::path& path, const Check& check) {
    auto bytes = files::read_whole(path, files::kRecordLimit);
    if (bytes) return check(*bytes);
    // A record that does not exist is not damage: nothing is moved, and a save can simply create
    // it.
    if (bytes.error().code == std::errc::no_such_file_or_directory) return std::nullopt;
    return bytes.error().text();
}

IoResult<void> keep_unreadable(const fs::path& path, const Check& check) {
    if (!unreadable_reason(path, check)) return {};
    fs::path copy = path;
    copy += ".unreadable";
    std::error_code ec;
    // An older copy that is a folder would make the rename fail.
    if (fs::is_directory(fs::symlink_status(copy, ec))) fs::remove_all(copy, ec);
    // An older copy that is a plain file is replaced by the rename itself, so one copy per record
    // is kept.
    if (::rename(path.c_str(), copy.c_str()) != 0) return tl::unexpected(IoError::from_errno(errno));
    return {};
}

}  // namespace vyr_scan_core::records
