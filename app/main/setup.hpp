#pragma once
// What the application reads of its surroundings before any thread starts: the scanner driver's
// paths and the scanner log.
#include <filesystem>
#include <optional>
#include <string>

#include "vyr_scan_core/station/station.hpp"

namespace vyr_scan {

// The bundle's driver when `program` lies in Contents/MacOS of a bundle that carries one; else the
// folder `sane_folder` names ("target/sane" when none) with Frameworks/libsane-fujitsu.so and
// sane.d. Whether the fall-back exists is the station's to find out.
vyr_scan_core::station::ScannerSetup driver_paths(const std::optional<std::filesystem::path>& program,
                                                  const std::optional<std::string>& sane_folder);

// "vyr-scan/scanner.log" in `xdg_state_home` when that is an absolute path, else in
// ".local/state" under `home`, its folder made; none without either or when the folder cannot be
// made.
std::optional<std::filesystem::path> scanner_log(const std::optional<std::string>& xdg_state_home,
                                                 const std::optional<std::string>& home);

// The whole set-up from this process: its program path, VYR_SCAN_SANE, XDG_STATE_HOME and HOME.
vyr_scan_core::station::ScannerSetup scanner_setup();

}  // namespace vyr_scan
