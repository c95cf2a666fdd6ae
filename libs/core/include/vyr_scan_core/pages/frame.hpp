#pragma once
// One scanned page as the scanner delivered it, before page processing or calibration.
#include <cstdint>

#include "vyr_paper/image.hpp"
#include "vyr_scan_core/records/side.hpp"

namespace vyr_scan_core::scanner {

struct Frame {
    // `height` rows, each `width` bytes (gray) or `width` pixels of red, green, blue.
    vyr_paper::Pixels data;  // becomes the page image without a copy
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t dpi = 0;  // of the scan settings the scan started with
    batch::Side side = batch::Side::Front;
    bool gray = false;  // one byte per pixel
};

}  // namespace vyr_scan_core::scanner
