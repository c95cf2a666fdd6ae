#pragma once
// Reading and writing page images: our own PAM ("P7") form, and every other format through
// the raster codecs. PAM goes to our reader first: the codecs read it in file order, not BGR.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <vyr_paper/image.hpp>

namespace vyr_scan_core::image_io {

struct ImageError {
    std::string message;  // a sentence for the user
};

// Decodes any common format (PAM/PNM, PNG, JPEG, TIFF, WebP) to 8-bit gray or RGB.
tl::expected<vyr_paper::Image, ImageError> decode(std::string_view bytes);
tl::expected<vyr_paper::Image, ImageError> read_file(const std::filesystem::path& path);

// PAM with MAXVAL 255 and TUPLTYPE GRAYSCALE or RGB.
std::string encode_pam(const vyr_paper::Image& image);
tl::expected<std::string, ImageError> encode_jpeg(const vyr_paper::Image& image, int quality);

}  // namespace vyr_scan_core::image_io
