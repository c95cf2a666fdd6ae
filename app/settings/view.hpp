#pragma once
// What the settings page shows, worked out once per draw from the entity: the window's page binds
// to these values and calls the entity's methods; it decides nothing itself.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/page.hpp"
#include "vyr_scan_core/records/profile.hpp"

namespace vyr_scan {
class ScanApp;
}

namespace vyr_scan::settings {

// One button of a choice list: id "{list}-{position}" (or the list's own form), emphasised when
// its value is exactly the stored one.
struct Choice {
    std::string id;
    std::string label;
    bool chosen = false;
    bool operator==(const Choice&) const = default;
};

// A line of text in a colour of the palette (0xRRGGBB).
struct Line {
    std::string text;
    uint32_t colour = 0;
    bool operator==(const Line&) const = default;
};

struct PageView {
    bool open = false;                        // false: the page draws nothing and every other field is empty
    vyr_scan_core::profile::Profile profile;  // P, the edited profile

    // SCANNER
    enum class Calibration : uint8_t { NoSerial, NotCalibrated, Calibrated };
    Calibration calibration = Calibration::NoSerial;
    Line calibration_status;
    Line calibration_instruction;
    std::string calibrate_label;
    bool calibrate_enabled = false;
    bool calibrate_busy = false;
    bool show_remove = false;
    std::optional<Line> calibration_result;

    // PROFILES
    std::vector<Choice> profiles;  // "edit-{id}"
    bool delete_enabled = false;

    // SCANNING and CLEAN-UP
    std::vector<Choice> sides, color, dpi, quality;
    bool straighten = false, upright = false, whiten = false, ocr = false, drop_blank = false;
    std::vector<Choice> blank;  // empty while drop_blank is off

    // SAVING
    bool auto_send = false;
    std::string example;  // "For example: {}.pdf"
    std::string folder;   // the folder's path as text
    enum class Open : uint8_t { None, Default, WithApp };
    Open open_state = Open::None;
    std::string open_label;  // "Open when saved" or "Open in {}"
    enum class Devonthink : uint8_t { None, GlobalInbox, Group };
    Devonthink devonthink = Devonthink::None;
    std::string devonthink_hint;
    // Under the DEVONthink switch: nothing, a line, or the group buttons ("dt-global", "dt-{n}").
    std::optional<Line> group_line;
    std::vector<Choice> groups;
    bool intake = false;

    // VYR INTAKE
    Line intake_status;
    std::string key_hint;
    std::string connect_label;
    bool connect_busy = false;
    bool show_connect = true;  // not while the key store has not answered yet
    bool show_disconnect = false;
    std::optional<Line> intake_note;

    // GENERAL
    std::vector<Choice> keep;  // "keep-{days}"

    // The "Open scans with" popup: "apps-{n}" rows, then "apps-cancel"; empty while closed.
    std::vector<Choice> apps;
};

PageView page_view(const ScanApp& app);

}  // namespace vyr_scan::settings
