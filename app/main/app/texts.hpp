#pragma once
// The words the user sees for the scanner's state, a destination and a batch's stored outcomes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/app/job.hpp"
#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/config.hpp"
#include "vyr_scan_core/records/profile.hpp"
#include "vyr_scan_core/station/scanner.hpp"

namespace vyr_scan {

struct StatusTexts {
    std::string_view title;
    uint32_t colour = 0;  // 0xRRGGBB
    std::string hint;
    bool operator==(const StatusTexts&) const = default;
};

StatusTexts scanner_status_texts(const vyr_scan_core::scanner::ScannerStatus& status);

// The name an application is shown by: a ".desktop" entry's Name, else the file name without
// its extension (a name whose only "." leads stays whole); empty when the path ends in no name.
std::string application_name(const std::filesystem::path& app);

// "Folder: Scans", "Open in Document Viewer", "Open", "DEVONthink", "Vyr Intake"; an
// application's name comes from `app_name`.
std::string destination_label(
    const vyr_scan_core::profile::Destination& destination,
    const std::function<std::string(const std::filesystem::path&)>& app_name = application_name);

std::vector<OutcomeLine> stored_outcomes(const std::vector<vyr_scan_core::batch::Sent>& sent);

// The Name of a desktop entry's [Desktop Entry] group; empty when it has none or cannot be read.
std::string desktop_entry_name(const std::filesystem::path& file);

// The names of the applications the settings open scans with, read from their entries again
// only when the settings changed, not at every redraw. Main thread only.
class AppNames {
  public:
    // application_name of `app`, as of `config`.
    const std::string& of(const vyr_scan_core::config::Config& config, const std::filesystem::path& app);

  private:
    std::optional<vyr_scan_core::config::Config> read_for_;
    std::map<std::filesystem::path, std::string> names_;
};

}  // namespace vyr_scan
