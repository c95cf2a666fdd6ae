#include "platform/vendor_apps.hpp"

#include <array>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace vyr_scan {

bool scanner_app_running(const platform::Programs& programs) {
    auto done = platform::run(programs.pgrep, {"-if", "ScanSnap"});
    return done && done->status.success() && !done->out.empty();
}

void quit_scanner_apps(const platform::Programs& programs) {
    for (std::string_view app : std::array<std::string_view, 2>{"ScanSnap Home", "ScanSnap Manager"}) {
        (void)platform::run(
            programs.osascript,
            {"-e",
             fmt::format("if application \"{0}\" is running then tell application \"{0}\" to quit", app)});
    }
}

void quit_scanner_apps_in_background(const platform::Programs& programs) {
    try {
        std::thread([programs] { quit_scanner_apps(programs); }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace vyr_scan
