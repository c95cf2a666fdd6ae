#pragma once
// Scanning profiles and their delivery destinations.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <vyr_paper/paper.hpp>

namespace vyr_scan_core::profile {

// The numbers are the values' places, which travel in memory (scan settings, clean options).
enum class Sides : uint8_t { Both = 0, Front = 1 };
using ColorMode = vyr_paper::ColorMode;

std::string_view name_of(Sides s);
std::string_view name_of(ColorMode c);

struct Cleanup {
    bool straighten = true;
    bool upright = true;
    bool drop_blank = true;
    uint8_t blank_sensitivity = 50;
    bool whiten = true;
    bool despeckle = false;  // stored and copied only; no step reads it
    bool operator==(const Cleanup&) const = default;
};

struct Destination {
    struct Folder {
        std::filesystem::path path;
        bool operator==(const Folder&) const = default;
    };
    struct Open {
        std::optional<std::filesystem::path> app;  // none: the default application for PDFs
        bool operator==(const Open&) const = default;
    };
    struct Devonthink {
        std::optional<std::string> group;  // none: the global inbox
        bool operator==(const Devonthink&) const = default;
    };
    struct Intake {
        bool operator==(const Intake&) const = default;
    };
    enum class Kind : uint8_t { Folder = 0, Open = 1, Devonthink = 2, Intake = 3 };

    std::variant<Folder, Open, Devonthink, Intake> value;

    Kind kind() const { return Kind(value.index()); }
    // "folder", "open", "devonthink" or "intake": also the `to` of a delivery outcome.
    std::string_view kind_name() const;
    bool operator==(const Destination&) const = default;
};

std::string_view kind_name(Destination::Kind k);

struct Profile {
    std::string id = "documents";
    std::string name = "Documents";
    Sides sides = Sides::Both;
    ColorMode color = ColorMode::Auto;
    uint32_t dpi = 300;
    uint8_t quality = 85;
    bool ocr = true;
    Cleanup cleanup;
    std::string name_pattern = "{date} {time}";
    std::vector<Destination> destinations;
    bool auto_send = true;

    // The "documents" profile with one folder destination at default_folder().
    static Profile make_default();
    // The four built-in profiles: documents, receipts, photos, bw.
    static std::vector<Profile> defaults();

    bool operator==(const Profile&) const = default;
};

// ~/Documents/Scans, or the relative "Scans" when the home folder is unknown. Asked afresh.
std::filesystem::path default_folder();

// The user's home folder ($HOME, else the user database), if it can be told.
std::optional<std::filesystem::path> home_folder();

}  // namespace vyr_scan_core::profile
