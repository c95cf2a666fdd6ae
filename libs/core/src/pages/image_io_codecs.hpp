#pragma once
// The decoders of the formats read by a library, and the pieces every decoder shares. Each reads
// its header first and stops there when no image is asked for, so that the size the guard sees is
// the size the decoder allocates.
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "vyr_scan_core/pages/image_io.hpp"

namespace vyr_scan_core::image_io::codecs {

using Kind = ImageError::Kind;

inline tl::unexpected<ImageError> fail(std::string message, Kind kind = Kind::Refused) {
    return tl::unexpected(ImageError{std::move(message), kind});
}

inline constexpr std::string_view kCutShort = "The image file is cut short.";

// Refused when larger than any page the scanners make.
tl::expected<Size, ImageError> page_sized(uint64_t width, uint64_t height);

// Rows are appended to a buffer reserved for the whole image: nothing is zeroed before the
// decoder fills it, and a file that ends early touches no more than the rows it held.
void begin_rows(vyr_paper::Image& image, uint32_t width, uint32_t height, uint8_t channels);

// With `image` null only the header is read.
tl::expected<Size, ImageError> png(std::string_view bytes, vyr_paper::Image* image);
// An 8-bit gray or RGB PNG that is not interlaced and has nothing amiss, decoded without libpng;
// false, with the image untouched, for any other file.
bool plain_png(std::string_view bytes, vyr_paper::Image& image);
tl::expected<Size, ImageError> jpeg(std::string_view bytes, vyr_paper::Image* image);
tl::expected<Size, ImageError> tiff(std::string_view bytes, vyr_paper::Image* image);
tl::expected<Size, ImageError> webp(std::string_view bytes, vyr_paper::Image* image);

tl::expected<std::string, ImageError> encode_jpeg(const vyr_paper::Image& image, int quality);

}  // namespace vyr_scan_core::image_io::codecs
