#include "main/setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <vyr_scan_core/records/config.hpp>
#include <vyr_scan_core/records/files.hpp>
#include <vyr_scan_core/records/utf8.hpp>

namespace vyr_scan {

namespace fs = std::filesystem;
namespace core = vyr_scan_core;

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

core::station::ScannerSetup driver_paths(const std::optional<fs::path>& program,
                                         const std::optional<std::string>& sane_folder) {
    if (program) {
        const fs::path contents = program->parent_path().parent_path();
        const fs::path lib = contents / "Frameworks" / "libsane-fujitsu.so";
        std::error_code ec;
        (void)fs::status(lib, ec);
        if (!ec) return {lib, contents / "Resources" / "sane.d", std::nullopt};
    }
    const fs::path folder = sane_folder ? fs::path(*sane_folder) : fs::path("target/sane");
    return {folder / "Frameworks" / "libsane-fujitsu.so", folder / "sane.d", std::nullopt};
}

std::optional<fs::path> scanner_log(const std::optional<std::string>& xdg_state_home,
                                    const std::optional<std::string>& home) {
    fs::path folder;
    // A relative XDG folder is to be ignored, as for the data folder.
    if (xdg_state_home && fs::path(*xdg_state_home).is_absolute())
        folder = fs::path(*xdg_state_home) / "vyr-scan";
    else if (home)
        folder = fs::path(*home) / ".local" / "state" / "vyr-scan";
    else
        return std::nullopt;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) return std::nullopt;
    return folder / "scanner.log";
}

core::station::ScannerSetup scanner_setup() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    auto setup = driver_paths(ec ? std::nullopt : std::optional<fs::path>(self), env("VYR_SCAN_SANE"));
    setup.log = scanner_log(env("XDG_STATE_HOME"), env("HOME"));
    return setup;
}

std::optional<std::string> settings_problem(const fs::path& data) {
    const fs::path path = data / "config.json";
    std::error_code ec;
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
