#pragma once
// The desktop's applications, as a person would pick one to open scans with.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vyr_scan::platform {

struct AppEntry {
    std::string name;             // the display name
    std::filesystem::path entry;  // the ".desktop" file, which open_with launches
    bool operator==(const AppEntry&) const = default;
};

// The applications GIO would show in a menu: those that open PDF files first, then the rest,
// each group by display name. GLib reads XDG_DATA_DIRS once per process.
std::vector<AppEntry> list_apps();

// The display name the list gives the application of the desktop entry `file`: its Name,
// localised for the process's language; none when GIO reads no application's entry there. Reads
// the file: not on the main thread.
std::optional<std::string> app_display_name(const std::filesystem::path& file);

}  // namespace vyr_scan::platform
