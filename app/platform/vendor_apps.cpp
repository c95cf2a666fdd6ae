/*
 * Finds the scanner vendor's own applications with pgrep and asks them to quit through osascript,
 * in the caller or on a thread.
 */
#include "platform/vendor_apps.hpp"

#include <array>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace vyr_scan {

namespace {

// The "is running" test limits the request to an application already open. Results are ignored.
void quit_all(const platform::Programs& programs, platform::Runner& runner) {
    for (std::string_view app : std::array<std::string_view, 2>{"ScanSnap Home", "ScanSnap Manager"}) {
        (void)runner.run(
            programs.osascript,
            {"-e",
             fmt::format("if application \"{0}\" is running then tell application \"{0}\" to quit", app)});
    }
}

}  // namespace

bool ProcessVendorApps::running() {
    // Matches the whole command line, ignoring case. A pgrep that cannot start counts as not
    // running.
    auto done = runner_.run(programs_.pgrep, {"-if", "ScanSnap"});
    return done && done->status.success() && !done->out.empty();
}

void ProcessVendorApps::quit() {
    quit_all(programs_, runner_);
}

// The runner is held by reference and must outlive the thread.
void ProcessVendorApps::quit_in_background() {
    try {
        // A copy of the paths: the thread may outlive this object.
        std::thread([programs = programs_, &runner = runner_] { quit_all(programs, runner); }).detach();
    } catch (const std::system_error&) {
    }
}

std::shared_ptr<VendorApps> system_vendor_apps() {
    static const auto apps = std::make_shared<ProcessVendorApps>();
    return apps;
}

}  // namespace vyr_scan
