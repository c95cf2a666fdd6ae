/*
 * Tells the user why the default settings are in use: it looks for config.json in the data folder,
 * reads and parses it, and puts the first failure into one sentence.
 */
#include "main/store/settings_file.hpp"

#include <system_error>

#include <fmt/format.h>
#include <vyr_scan_core/records/config.hpp>
#include <vyr_scan_core/records/files.hpp>
#include <vyr_scan_core/records/utf8.hpp>

namespace vyr_scan {

namespace fs = std::filesystem;
namespace core = vyr_scan_core;

std::optional<std::string> settings_problem(const fs::path& data) {
    const fs::path path = data / "config.json";
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone goes on to the read
    // below instead of passing as a missing file.
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::nullopt;
    std::string reason;
    if (auto bytes = core::files::read_whole(path, core::files::kRecordLimit)) {
        auto parsed = core::config::from_json(*bytes);
        if (parsed) return std::nullopt;
        reason = parsed.error();
    } else {
        reason = bytes.error().code == std::errc::is_a_directory ? "it is a folder" : bytes.error().text();
    }
    return fmt::format("settings: {} could not be read ({}); using the default settings",
                       core::lossy_utf8(path.string()), reason);
}

}  // namespace vyr_scan
