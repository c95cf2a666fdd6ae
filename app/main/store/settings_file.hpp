#pragma once
// Why the application started on the default settings.
#include <filesystem>
#include <optional>
#include <string>

namespace vyr_scan {

// "settings: {path} could not be read ({reason}); using the default settings" when config.json
// exists but cannot be read or parsed; none when it is missing or fine.
std::optional<std::string> settings_problem(const std::filesystem::path& data);

}  // namespace vyr_scan
