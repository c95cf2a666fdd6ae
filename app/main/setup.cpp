/*
 * Works out the scanner driver's library, its configuration folder and the log file from the
 * process's path and environment. scanner_setup gathers those inputs and hands them to
 * driver_paths and scanner_log, which read no environment themselves. Asking for the log path also
 * creates its folder.
 */
#include "main/setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
        // Two steps up from the file: X.app/Contents/MacOS/Vyr Scan gives X.app/Contents.
        const fs::path contents = program->parent_path().parent_path();
        const fs::path lib = contents / "Frameworks" / "libsane-fujitsu.so";
        std::error_code ec;
        (void)fs::status(lib, ec);
        // status follows links, so a missing file and a link to nothing both set ec and fall
        // through to the folder below.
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
    // An existing folder is no error for create_directories, so ec is tested and not its return
    // value.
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

}  // namespace vyr_scan
