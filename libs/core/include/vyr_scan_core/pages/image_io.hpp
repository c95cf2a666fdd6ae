#pragma once
// Reading and writing page images: PAM and the other Netpbm forms by our own reader, PNG, JPEG,
// TIFF and WebP each by its own library. One decoder per format, chosen by the magic bytes; every
// other file is refused.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <vyr_paper/image.hpp>

#include "vyr_scan_core/records/files.hpp"

namespace vyr_scan_core::image_io {

struct ImageError {
    enum class Kind : uint8_t {
        Refused,   // not a format read here, damaged, or larger than any page
        CutShort,  // the bytes end before the image does
        NoMemory,
        File,  // the file could not be read or written; the sentence names it
    };
    std::string message;  // a sentence for the user
    Kind kind = Kind::Refused;
};

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// Decodes PAM/PNM, PNG, JPEG, TIFF and WebP to 8-bit gray or RGB. The size comes from the
// decoder's own header read and is checked against the page limit before the pixels are
// allocated; a repeated or contradicting size field is damage.
tl::expected<vyr_paper::Image, ImageError> decode(std::string_view bytes);
// A regular file only; of a PAM file no more than its header promises is read. Every error
// names the file. `sized`, when given, hears the size the file's first bytes name before its
// pixels are decoded (not at all when they name none).
tl::expected<vyr_paper::Image, ImageError> read_file(const std::filesystem::path& path,
                                                     const std::function<void(Size)>& sized = nullptr);

// PAM with MAXVAL 255 and TUPLTYPE GRAYSCALE or RGB. An image that is not 8-bit gray or RGB
// with all its samples gives an empty string.
std::string encode_pam(const vyr_paper::Image& image);
// Gray stays a one-channel JPEG, RGB a colour one.
tl::expected<std::string, ImageError> encode_jpeg(const vyr_paper::Image& image, int quality);

// The largest image file read: a colour PAM of the largest page (below) is 933 MB.
inline constexpr size_t kMaxFileSize = size_t(1) << 30;

// Both go through the atomic write (files::write_atomic): a reader never sees a half-written
// file and a failed write leaves the old one in place.
tl::expected<void, ImageError> write_pam(const std::filesystem::path& path, const vyr_paper::Image& image);
tl::expected<void, ImageError> write_file(const std::filesystem::path& path, std::string_view bytes);

// The PAM file written beside `path`, moved over it only by commit(), so that a file can be
// replaced after another one was written.
tl::expected<files::Staged, ImageError> stage_pam(const std::filesystem::path& path,
                                                  const vyr_paper::Image& image);

// The largest page the program's scanners deliver, from their drivers' option ranges. The fujitsu
// driver's page-width range is the device's own: its widest sheet feeders take 12 in (304.8 mm).
// Its resolutions go up to 1,200 dpi, the last of its standard list and the most a profile asks
// for. Its page-height range is longer at lower resolutions (fujitsu.c, max_y_by_res, in 1/1,200
// in): 266,268 up to 200 dpi, 260,268 up to 300 and 194,268 up to 400 dpi (a 5.6 m sheet); above
// that it is the device's sheet length, 17 in on the 12 in feeders. The simulated scanner goes to
// 221 × 863 mm at 600 dpi. So: 12 in across at 1,200 dpi, and no more pixels than 12 in ×
// 194,268 / 1,200 in at 400 dpi (4,800 × 64,756), the most of any resolution (at 300 dpi
// 3,600 × 65,067; at 1,200 dpi 14,400 × 20,400).
inline constexpr uint32_t kMaxPageShortSide = 12 * 1200;
inline constexpr uint64_t kMaxPagePixels = uint64_t(12 * 400) * (194268 * 400 / 1200);

// The pixel size the decoder reads from the image's header, without decoding the pixels; refused
// when the format is not one read here, the header is damaged, or the size is larger than any
// page. decode() gives an image of exactly this size or a refusal.
tl::expected<Size, ImageError> header_size(std::string_view bytes);

// The size that touches a box_w × box_h box, keeping the proportions (smaller images grow):
// each side rounded half away from zero and at least 1. An empty image gives 0 × 0.
Size fit_size(uint32_t width, uint32_t height, uint32_t box_w, uint32_t box_h);
// Thumbnail resampling to exactly `size` (both sides at least 1): area averaging by the
// largest whole factor that fits, then bilinear (pixel centres) for what is left.
tl::expected<vyr_paper::Image, ImageError> resize(const vyr_paper::Image& image, Size size);

}  // namespace vyr_scan_core::image_io
