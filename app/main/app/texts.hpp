#pragma once
// The words the user sees for the scanner's state, a destination and a batch's stored outcomes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
// The card's hint while the scanner is done and the last pages it read are still cleaned up.
inline constexpr std::string_view kFinishingHint = "Cleaning up the last pages…";

// The name an application is shown by until its desktop entry's is read, or when it has none:
// the file name without its extension (a name whose only "." leads stays whole); empty when the
// path ends in no name. Reads no file.
std::string application_file_name(const std::filesystem::path& app);

// "Folder: Scans", "Open in Document Viewer", "Open", "DEVONthink", "Vyr Intake"; an
// application's name comes from `app_name`.
std::string destination_label(
    const vyr_scan_core::profile::Destination& destination,
    const std::function<std::string(const std::filesystem::path&)>& app_name = application_file_name);

std::vector<OutcomeLine> stored_outcomes(const std::vector<vyr_scan_core::batch::Sent>& sent);

// The names of the applications the settings open scans with, as their desktop entries give
// them. The entries are read by a job (a redraw reads no file); each is asked for once, and a
// pick from the application list brings the name the list showed. Main thread only.
class AppNames {
  public:
    // The entry's name once known, else application_file_name.
    std::string of(const std::filesystem::path& app) const;
    // The desktop entries `config` names that were not asked for yet; they count as asked now.
    std::vector<std::filesystem::path> to_read(const vyr_scan_core::config::Config& config);
    // An empty name leaves the file's.
    void learn(const std::filesystem::path& app, std::string name);

  private:
    std::map<std::filesystem::path, std::string> names_;
    std::set<std::filesystem::path> asked_;
};

}  // namespace vyr_scan
