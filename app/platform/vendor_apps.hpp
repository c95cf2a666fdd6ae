#pragma once
// The scanner maker's own applications, which can hold the scanner so that we find it in use.
#include "platform/runner.hpp"

namespace vyr_scan {

// Whether a process whose command line holds "ScanSnap", in any case, runs. Waits for pgrep.
bool scanner_app_running(const platform::Programs& programs = {});

// Asks "ScanSnap Home", then "ScanSnap Manager", to quit; both are always asked, results ignored.
void quit_scanner_apps(const platform::Programs& programs = {});

// quit_scanner_apps on a detached thread of its own, so the caller never waits for the scripts.
// The request is dropped when no thread can be started.
void quit_scanner_apps_in_background(const platform::Programs& programs = {});

}  // namespace vyr_scan
