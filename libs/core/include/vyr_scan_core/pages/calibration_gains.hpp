#pragma once
// The white-sheet calibration: per-column gains measured on a plain white sheet, applied to
// every later scan of that scanner side before anything else looks at it.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>
#include <vyr_paper/image.hpp>

#include "vyr_scan_core/pages/frame.hpp"
#include "vyr_scan_core/records/calibration.hpp"

namespace vyr_scan_core::calibration {

// One colour scan of a white sheet to that side's gains, or a sentence for the user.
tl::expected<SideGains, std::string> measure(const scanner::Frame& frame);

// Multiplies every column of an 8-bit gray or RGB image by its gains, in place. Nothing
// happens for dpi 0, no gains, or another layout.
void apply(vyr_paper::Image& image, const SideGains& gains, uint32_t dpi);

// Same sides, same dpi, same length, every gain closer than 0.02. `made` and `weak` are ignored.
bool same(const Calibration& a, const Calibration& b);

// "March 5, 2026" in the local time zone as it is now; empty outside the years -9999..9999.
std::string made_label(const Calibration& calibration);

// ---- the steps of measure and apply, for the tests

using Medians = std::array<uint8_t, 3>;  // red, green, blue
// Per column and channel: the first value at which twice the running count exceeds n.
std::vector<Medians> channel_medians(const std::vector<std::array<std::array<uint32_t, 256>, 3>>& histograms,
                                     uint32_t n);
// The value at index (count - 1) × fraction of a stably sorted copy; 0 for no values.
float percentile(const std::vector<float>& values, float fraction);
// For every frame column, t / median of the nearest sheet column in first..last, clamped to 0.8..1.25.
std::vector<std::array<float, 3>> column_gains(const std::vector<Medians>& medians, float target,
                                               uint32_t first, uint32_t last);
// Sheet columns first..last whose largest gain is above 1.1.
uint32_t count_weak(const std::vector<std::array<float, 3>>& gains, uint32_t first, uint32_t last);
// The gain triple for each of `width` image columns at image dpi `dpi`.
std::vector<std::array<float, 3>> resample(const SideGains& gains, uint32_t width, uint32_t dpi);

}  // namespace vyr_scan_core::calibration
