#pragma once
// White-sheet calibrations, kept in calibration.json by scanner serial.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr_scan_core/records/error.hpp"

namespace vyr_scan_core::calibration {

// What a sensor can need; measured gains lie within 0.8 and 1.25. A file with a gain outside
// is unreadable.
inline constexpr float kMinGain = 0.5f;
inline constexpr float kMaxGain = 4.0f;

struct SideGains {
    uint32_t dpi = 0;
    std::vector<std::array<float, 3>> gains;  // red, green, blue per sensor column
    uint32_t weak = 0;
    bool operator==(const SideGains&) const = default;
};

struct Calibration {
    int64_t made = 0;
    std::optional<SideGains> front;
    std::optional<SideGains> back;
    bool operator==(const Calibration&) const = default;
};

using Map = std::map<std::string, Calibration>;

// Every calibration stored in the data folder `data`; empty when the file is missing or not valid.
Map load(const std::filesystem::path& data);
// The same, and the sentence saying so when calibration.json exists but could not be read:
// "calibration: {path} could not be read ({reason}); using no calibration". A store or forget
// keeps such a file as "calibration.json.unreadable" before it writes the new one.
struct Loaded {
    Map map;
    std::optional<std::string> problem;
};
Loaded load_checked(const std::filesystem::path& data);
// Read-modify-writes of the file; one process-wide lock keeps them in order.
IoResult<void> store(const std::filesystem::path& data, std::string_view serial,
                     const Calibration& calibration);
IoResult<void> forget(const std::filesystem::path& data, std::string_view serial);

IoResult<std::string> map_to_json(const Map& map);
tl::expected<Map, std::string> map_from_json(std::string_view bytes);

}  // namespace vyr_scan_core::calibration
