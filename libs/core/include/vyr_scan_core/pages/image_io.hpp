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

#include "vyr_scan_core/records/files.hpp"

namespace vyr_scan_core::image_io {

struct ImageError {
    std::string message;  // a sentence for the user
};

// Decodes any common format (PAM/PNM, PNG, JPEG, TIFF, WebP) to 8-bit gray or RGB, after its
// header_size() passed.
tl::expected<vyr_paper::Image, ImageError> decode(std::string_view bytes);
// A regular file only; of a PAM file no more than its header promises is read. Every error
// names the file.
tl::expected<vyr_paper::Image, ImageError> read_file(const std::filesystem::path& path);

// PAM with MAXVAL 255 and TUPLTYPE GRAYSCALE or RGB. An image that is not 8-bit gray or RGB
// with all its samples gives an empty string.
std::string encode_pam(const vyr_paper::Image& image);
// Gray stays a one-channel JPEG, RGB a colour one.
tl::expected<std::string, ImageError> encode_jpeg(const vyr_paper::Image& image, int quality);

// The largest image file read: a colour page of 1200 dpi on legal paper is about 520 MB.
inline constexpr size_t kMaxFileSize = size_t(1) << 30;

// Both go through the atomic write (files::write_atomic): a reader never sees a half-written
// file and a failed write leaves the old one in place.
tl::expected<void, ImageError> write_pam(const std::filesystem::path& path, const vyr_paper::Image& image);
tl::expected<void, ImageError> write_file(const std::filesystem::path& path, std::string_view bytes);

// The PAM file written beside `path`, moved over it only by commit(), so that a file can be
// replaced after another one was written.
tl::expected<files::Staged, ImageError> stage_pam(const std::filesystem::path& path,
                                                  const vyr_paper::Image& image);

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// The largest page a scanner makes: 300 mm across at 1,200 dpi, and no more pixels than 300 ×
// 1,000 mm at 1,200 dpi (a long receipt scanned at a lower resolution is longer).
inline constexpr uint32_t kMaxPageShortSide = 14174;
inline constexpr uint64_t kMaxPagePixels = uint64_t(14174) * 47245;

// The pixel size the image's header gives, without decoding it; refused when the format is not
// one the codecs read, the header is damaged, or the size is larger than any page.
tl::expected<Size, ImageError> header_size(std::string_view bytes);

// The size that touches a box_w × box_h box, keeping the proportions (smaller images grow):
// each side rounded half away from zero and at least 1. An empty image gives 0 × 0.
Size fit_size(uint32_t width, uint32_t height, uint32_t box_w, uint32_t box_h);
// Thumbnail resampling to exactly `size` (both sides at least 1): area averaging by the
// largest whole factor that fits, then bilinear for what is left.
tl::expected<vyr_paper::Image, ImageError> resize(const vyr_paper::Image& image, Size size);

}  // namespace vyr_scan_core::image_io
