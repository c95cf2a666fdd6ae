#pragma once
// The pixel size an image file's header promises, read before any codec sees the file: a
// codec allocates what the header says, and a small file can promise gigabytes.
#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "vyr_scan_core/pages/image_io.hpp"

namespace vyr_scan_core::image_io::header {

enum class Problem : uint8_t {
    Unknown,   // no format whose header we read
    CutShort,  // the bytes end inside the header
    Damaged,   // the header is not what its format allows
    NoSize,    // the header gives no size, or a zero one
};

// For the formats the codecs read except PAM: Netpbm (P1–P6, PFM), PNG, JPEG, TIFF and BigTIFF,
// WebP, BMP, Sun raster, Radiance HDR, OpenEXR, JPEG 2000.
tl::expected<Size, Problem> size_of(std::string_view bytes);

}  // namespace vyr_scan_core::image_io::header
