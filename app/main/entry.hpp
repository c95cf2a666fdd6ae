#pragma once
// The program's entry body, shared by the program with the desktop and the one without it.
#include <functional>

#include <vyr_scan_core/records/config.hpp>
#include <vyr_scan_core/station/station.hpp>

namespace vyr_scan {

// Starts the desktop application with the scanner set-up computed before any thread.
using DesktopStart = std::function<int(int argc, char** argv, vyr_scan_core::station::ScannerSetup setup)>;

// The settings' recognition languages, "en-US" when they name none.
void use_ocr_languages(const vyr_scan_core::config::Config& config);

// A command-line mode when the arguments name one, else the desktop application.
int main(int argc, char** argv, const DesktopStart& desktop);

}  // namespace vyr_scan
