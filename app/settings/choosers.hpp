#pragma once
// The settings page's choosers: the application that opens scans, the folder, DEVONthink's groups.
#include <filesystem>
#include <vector>

#include <QUrl>

#include "platform/apps.hpp"

namespace vyr_scan::settings {

// The folder dialog's answer as the path's own bytes (the file system's encoding, not UTF-8 text).
std::filesystem::path folder_path(const QUrl& selected);

// The applications offered for opening scans; runs off the main thread.
std::vector<platform::AppEntry> choose_app_job();

}  // namespace vyr_scan::settings
