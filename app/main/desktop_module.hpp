#pragma once
// The desktop application as a module of its own (vyr-scan-desktop.so beside the program): Qt,
// Qt Quick, the window, the status item and the notifications are loaded only when no
// command-line mode runs. The program hands it what it read before any thread started.
#include <cstdint>

#include <vyr_scan_core/station/station.hpp>

namespace vyr_scan {

struct DesktopCall {
    uint32_t size = sizeof(DesktopCall);  // a module of another build has another layout
    int argc = 0;
    char** argv = nullptr;
    vyr_scan_core::station::ScannerSetup setup;
};

inline constexpr const char* kDesktopModuleFile = "vyr-scan-desktop.so";
inline constexpr const char* kDesktopModuleSymbol = "vyr_scan_desktop_main";
// The run's exit status, as start_app gives it.
using DesktopEntry = int (*)(DesktopCall& call);

}  // namespace vyr_scan
