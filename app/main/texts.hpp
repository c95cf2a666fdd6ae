#pragma once
// The words the user sees for the scanner's state, a destination and a batch's stored outcomes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "main/job.hpp"
#include "vyr_scan_core/records/batch.hpp"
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

// "Folder: Scans", "Open in Document Viewer", "Open", "DEVONthink", "Vyr Intake".
std::string destination_label(const vyr_scan_core::profile::Destination& destination);

std::vector<OutcomeLine> stored_outcomes(const std::vector<vyr_scan_core::batch::Sent>& sent);

// The name an application is shown by: a ".desktop" entry's Name, else the file name without
// its extension (a name whose only "." leads stays whole); empty when the path ends in no name.
std::string application_name(const std::filesystem::path& app);

// The Name of a desktop entry's [Desktop Entry] group; empty when it has none or cannot be read.
std::string desktop_entry_name(const std::filesystem::path& file);

}  // namespace vyr_scan
