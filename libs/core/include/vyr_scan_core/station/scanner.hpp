#pragma once
// The scanner thread's helpers: the scanner log, the scanner's identity, the paper sensor and
// the sentence for a scan that stopped. All of them run on the scanner thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <vyr_sane/sane.hpp>

#include "vyr_scan_core/pages/frame.hpp"

namespace vyr_scan_core::scanner {

// What the scanner is doing, as the application shows it.
struct ScannerState {
    enum class Kind : uint8_t { Starting, DriverMissing, NotConnected, InUse, Ready, Scanning };
    Kind kind = Kind::Starting;
    std::string text;  // why the driver is missing; empty for every other kind

    static ScannerState driver_missing(std::string why) { return {Kind::DriverMissing, std::move(why)}; }
    bool operator==(const ScannerState&) const = default;
};

// The live state of the scanner. Equal when all six fields are.
struct ScannerStatus {
    std::optional<std::string> model;
    std::optional<std::string> serial;  // from the SANE device name
    ScannerState state;
    bool page_loaded = false;
    bool cover_open = false;
    bool power_save = false;
    bool operator==(const ScannerStatus&) const = default;
};

// Past this size the log is moved to "scanner.log.old" before the next line.
inline constexpr uintmax_t kLogLimit = 2'000'000;

// "2025-03-07 09:05:03.007": local time (UTC when the offset cannot be told), milliseconds cut.
std::string log_stamp(std::chrono::system_clock::time_point t);

// Appends one line to the scanner log. Never fails: logging must not disturb scanning.
void note(const std::optional<std::filesystem::path>& log, std::string_view text);

// A fresh status for a device entry: its model, the serial after the name's last ':'.
ScannerStatus identity(const vyr_sane::DeviceInfo& entry);

// Whether the feeder reports paper; decided on the second of two readings.
bool paper_waiting(const vyr_sane::Device& device);

// The sentence the user sees when a scan stopped on `status` after `pages` pages.
std::string stopped(const vyr_sane::Device& device, vyr_sane::Status status, uint32_t pages);

}  // namespace vyr_scan_core::scanner
