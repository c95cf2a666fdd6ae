#pragma once
// Page analysis and clean-up of one scanned page. Pure functions: no files, threads or clock.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vyr_paper/image.hpp>

namespace vyr_paper {

// Stored as "color", "gray" or "bw".
enum class Kind : uint8_t { Color = 0, Gray = 1, Bw = 2 };

// The profile's colour mode as the clean-up takes it.
enum class ColorMode : uint8_t { Auto = 0, Color = 1, Gray = 2, Bw = 3 };

struct CleanOptions {
    uint32_t dpi = 0;                   // 0 turns receipt flattening off
    uint8_t blank_sensitivity = 0;      // 0..100, above acts as 100
    ColorMode color = ColorMode::Auto;  // a value above Bw acts as Bw
    bool straighten = false;
    bool drop_blank = false;
    bool whiten = false;
};

struct Cleaned {
    Image image;                     // RGB for Color, gray for Gray and Bw (Bw only 0 and 255)
    std::vector<std::string> notes;  // in the order the steps ran
    std::optional<float> angle;      // measured skew, present only when the page was turned
    bool cropped = false;
    bool blank = false;  // only when drop_blank is set
    Kind kind = Kind::Color;
};

// Any layout the Image can hold (1 gray, 2 gray+alpha, 3 RGB, 4 RGBA) is accepted.
Cleaned clean(Image image, const CleanOptions& options);

// The one gray conversion of the library: Y = (4899 R + 9617 G + 1868 B + 8192) >> 14,
// the 14-bit fixed-point form of 0.299, 0.587, 0.114. Gray comes back as a copy; alpha is ignored.
// (The whitening of colour pages measures its own brightness: see clean.cpp.)
inline uint8_t gray_of(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint8_t>((4899u * r + 9617u * g + 1868u * b + 8192u) >> 14);
}
Image to_gray(const Image& image);
// 8-bit RGB: gray is spread to three equal channels, alpha is dropped; RGB comes back as it is.
Image to_rgb(Image image);

// Turned clockwise by n mod 4 quarter turns, same layout.
Image quarter_turns(Image image, uint32_t n);

// ---- gray-image helpers (images given here are gray: channels == 1)

struct Shrunk {
    Image image;
    float factor = 1;  // whole number
};
Shrunk shrink(const Image& gray, uint32_t target);
uint8_t otsu(const Image& gray);
// Element at index count / 2 after sorting; an empty sample gives 0.
uint8_t median(std::vector<uint8_t> sample);

// ---- paper mask: one byte per pixel of its image, 1 paper, 0 background

using Mask = std::vector<uint8_t>;

struct Threshold {
    uint8_t value = 0;
    bool confident = false;
};
Threshold paper_threshold(const Image& gray);
Mask above_threshold(const Image& gray, uint8_t threshold);
std::optional<Mask> textured_paper(const Image& gray);
Mask largest_component(const Mask& mask, uint32_t width, uint32_t height);

// ---- skew and rotation (degrees; positive turns the content clockwise)

struct Point {
    float x = 0;
    float y = 0;
    bool operator==(const Point&) const = default;
};
std::vector<Point> hull(std::vector<Point> points);
std::optional<float> paper_angle(const Image& gray);
Image rotate_gray(const Image& gray, uint8_t fill, float angle);
Image rotate_image(const Image& image, float angle);

// One byte per channel (1 for gray, 3 for RGB), in [0..channels); the rest is 0.
struct Background {
    std::array<uint8_t, 3> value{};
    uint8_t channels = 1;
};
Background edge_background(const Image& image);

// The skew read from dark points of a 600-wide gray copy; none when no clear line direction.
std::vector<Point> dark_points(const Image& gray, uint8_t threshold);
std::optional<float> text_skew(const Image& gray);

// ---- edge strips, blank test, kind, finishing

void clear_edge_strips(Image& image, bool dark_background);
bool is_blank(const Image& gray, uint8_t sensitivity);
Kind detect_kind(const Image& image);
Kind gray_or_bw(const Image& gray);
// A page as narrow as a till receipt: its short side lies within 25 to 90 mm (false at dpi 0).
bool receipt_width(uint32_t w, uint32_t h, uint32_t dpi);

struct Counters {
    uint64_t total = 0;
    uint64_t dark = 0;
    uint64_t mid = 0;
};
// The frame margins are mx = w / 25 and my = h / 25.
Image flatten_shading(uint32_t width, uint32_t height, const std::vector<float>& page,
                      const std::vector<float>& shading, uint32_t margin_x, uint32_t margin_y,
                      Counters& counters);
// The estimate of the paper's brightness around each pixel (maxima, then three box means).
std::vector<float> shading_plane(uint32_t width, uint32_t height, const std::vector<float>& page,
                                 uint32_t radius);
Image binarize(uint32_t width, uint32_t height, const Image& gray, uint8_t threshold);
// The 256-entry table of paper whitening.
std::array<uint8_t, 256> whitening_table();

}  // namespace vyr_paper
