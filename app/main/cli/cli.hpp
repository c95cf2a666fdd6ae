#pragma once
// The four command-line modes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <vyr_scan_core/documents/export.hpp>
#include <vyr_scan_core/records/batch.hpp>
#include <vyr_scan_core/station/station.hpp>

namespace vyr_scan {

struct Hooks {
    vyr_scan_core::export_::OcrFn ocr;
    vyr_scan_core::batch::UprightFn upright;
    vyr_scan_core::export_::DeliverFn deliver;
    // Readies the thread it runs on for the upright hook (its engine started), or nothing.
    std::function<void()> warm_upright = nullptr;
    // Called by --reclean after each page is cleaned again, before the next: a way for tests to
    // act between its steps.
    std::function<void(const std::filesystem::path& batch, uint32_t page)> recleaned = nullptr;
};

// The exit status of a --save-latest or --reclean that made and recorded the PDF but whose
// delivery to a destination failed or waits to be sent again; 1 is a run that stopped.
inline constexpr int kUndelivered = 2;

// Runs the mode the arguments name (the program name first) and gives its exit status, or
// nothing when they name no mode and the desktop application is to start.
std::optional<int> run_mode(const std::vector<std::string>& args, const Hooks& hooks, std::ostream& out,
                            std::ostream& err);

// 1.5s, 12.345678ms, 850µs, 0ns.
std::string format_duration(std::chrono::nanoseconds d);
// ["a", "b"]
std::string quoted_list(const std::vector<std::string>& texts);

}  // namespace vyr_scan
