#pragma once
// Helpers shared by the library's sources; not part of the interface.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <vyr_paper/paper.hpp>

namespace vyr_paper::detail {

// A float turned into an unsigned integer: truncated, a negative (or NaN) gives 0.
inline uint32_t to_u32(float f) {
    if (!(f > 0.0f)) return 0;
    if (f >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(f);
}

// Nearest integer, halves away from zero. x - trunc(x) is exact in float for the sizes here.
inline int64_t round_away(float x) {
    auto i = static_cast<int64_t>(x);
    float f = x - static_cast<float>(i);
    if (f >= 0.5f)
        ++i;
    else if (f <= -0.5f)
        --i;
    return i;
}

inline uint8_t round_byte(float x) {
    if (!(x > 0.0f)) return 0;
    if (x >= 255.0f) return 255;
    auto i = static_cast<uint32_t>(x);
    if (x - static_cast<float>(i) >= 0.5f) ++i;
    return static_cast<uint8_t>(i);
}

// The gray level of pixel (x, y) of a gray or RGB image, without making a gray copy.
inline uint8_t gray_at(const Image& im, uint32_t x, uint32_t y) {
    const uint8_t* p = im.data.data() + (size_t(y) * im.width + x) * im.channels;
    return im.channels >= 3 ? gray_of(p[0], p[1], p[2]) : p[0];
}

inline constexpr float kDegToRad = 0.017453292f;

// The instructions the hot loops use: each wider path has the same integer and float operations
// as the plain one (so the same bytes), only more of them at once.
enum class Kernels : uint8_t { plain, sse2, avx2 };
// The widest path the processor runs, at most the limit.
Kernels kernels();
// For tests: the widest path the hot loops may take from now on (Kernels::avx2: no limit).
void limit_kernels(Kernels widest);
// gray_of of n RGB pixels.
void gray_of_rgb(const uint8_t* rgb, uint8_t* out, size_t n);

// The gray edge level of a page: edge_background of its gray copy, read from two columns.
uint8_t edge_gray_level(const Image& image);

// The 4-connected components of a mask, as runs of set pixels: a flood fill's labels without a
// label per pixel. Components are numbered in the order of their first pixel, row by row, which
// is the order a fill seeded from each unlabelled pixel in turn would number them.
struct Run {
    uint32_t y, x0, x1;  // [x0, x1) of row y
};
struct Components {
    std::vector<Run> runs;         // row by row, left to right
    std::vector<uint32_t> of_run;  // the component of each run
    uint32_t count = 0;
};
Components components(const uint8_t* mask, uint32_t width, uint32_t height);

// paper_angle on a mask already made the way paper_angle makes it (before largest_component).
std::optional<float> paper_angle_of_mask(const Mask& mask, uint32_t width, uint32_t height);

// text_skew, answering only when the best line direction scores above `ratio` times level.
std::optional<float> text_skew_clear_by(const Image& gray, float ratio);

// The paper region of a threshold mask: the enclosed holes (pictures, dark print) filled, and
// without a confident threshold the largest region together with the regions lined up with it
// across a narrow gap (the panels of a folded sheet, parted by the fold's shadow).
Mask paper_region(const Mask& mask, uint32_t width, uint32_t height, bool confident);
// Whether the region is the sheet, told from its background without doubt: enough background
// shows, the paper is clearly brighter than it, and no print next to paper lies outside.
bool region_is_sheet(const Image& gray, const Mask& region);
// Whether a region is a sheet by its outline: a filled rectangle (give or take a small tilt) on a
// flat background, whatever its levels (a dark photo is as dark as the lid).
bool outline_is_sheet(const Image& gray, const Mask& region);
// A sheet lying on a plain carrier (cardboard, a lighter sheet) that the region holds: the
// brighter part of the region, when the rest of it is one plain level with no print on it.
std::optional<Mask> inner_sheet(const Image& gray, const Mask& region);
// The region widened so that no print lies outside it, or none when the frame is to be kept
// whole: the widened region would fill it, or the region is a light part of a picture.
std::optional<Mask> keep_print(const Image& gray, const Mask& region);
// A page that is mostly dark or middle tones: a picture, not a sheet of print.
bool mostly_picture(const Image& gray);
// The outline angle of a region, measured on every second pixel of every second row.
std::optional<float> region_angle(const Mask& region, uint32_t width, uint32_t height);

// The mask both paper_angle and the paper check use: textured, else above the threshold.
Mask paper_check_mask(const Image& gray);
// No border of the page is clearly darker than its centre: the sheet covers the whole frame,
// and the light paper at its edges is no background to cut away.
bool fills_frame(const Image& gray);

// What gray_or_bw measures: the dark share of the page reduced to 900 wide, and at full size the
// share of tone pixels (kMidLow up to `top`) with no dark pixel (below kEdgeDark) within `reach`
// pixels across and down: kEdgeReach, or the factor of the 900-wide copy when larger. `top` lies
// kToneGap, or five times the paper's noise when wider, under the paper level, within
// kMidHigh..kToneHigh, so light tints count and the paper's own noise does not.
inline constexpr uint8_t kMidLow = 70, kMidHigh = 190, kToneHigh = 225, kToneGap = 24;
inline constexpr uint8_t kEdgeDark = 110;
inline constexpr uint32_t kEdgeReach = 2;
inline constexpr float kToneShare = 0.0025f;
// A page over the tone share is still black and white when at twice the reach its tone falls
// under kFarToneShare and to under kRimKept of what it was: the tone was the rim of blurred ink.
inline constexpr float kFarToneShare = 0.01f, kRimKept = 0.35f;
struct KindShares {
    float dark = 0, tone = 0;
    float rim = 0;  // tone pixels from kEdgeDark up with a dark pixel within reach
    uint8_t paper = 255, noise = 0, top = kMidHigh;
    uint32_t reach = kEdgeReach;
};
KindShares kind_shares(const Image& gray, uint32_t least_reach = kEdgeReach);

// Lines of a page that are no content for its kind: a sensor stripe (a few columns darker or more
// tinted than their neighbours in most rows) and bands of lid along the top and bottom (rows of
// one even level well under the paper's). without_plain_lines paints them at the paper level.
inline constexpr uint32_t kStripeSpan = 8, kStripeWidth = 6;
inline constexpr int kStripeStep = 6, kStripeTint = 12, kBandSpread = 24;
struct PlainLines {
    std::vector<uint8_t> cols;          // 1: left out
    std::vector<uint8_t> lift;          // per column: how much darker its stripe lies than its sides
    std::vector<uint32_t> top, bottom;  // per column: the rows from `top` up to `bottom` are kept
    bool any = false;
    uint8_t paper = 255;
};
PlainLines plain_lines(const Image& page);
Image without_plain_lines(const Image& page, const PlainLines& plain);
// Raises the stripe columns of a gray page by their lift: black and white would draw them as rules.
void lift_stripes(Image& gray, const PlainLines& plain);
// detect_kind of the page without them.
Kind kind_without(const Image& page, const PlainLines& plain);

// The colour test of detect_kind: an RGB page with clustered colour cells.
bool has_colour(const Image& page);

Image crop(const Image& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
// The same cut without a second buffer.
void crop_in_place(Image& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

uint32_t shrink_factor(uint32_t width, uint32_t target);
// shrink of the rectangle (x0, y0, w, h) of a gray image, without copying it out.
Shrunk shrink_region(const Image& gray, uint32_t target, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h);
// shrink(to_gray(rectangle of page)), without the gray copy.
Shrunk shrink_gray_of(const Image& page, uint32_t target, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h);

// Two reductions of the gray copy of a whole page in one pass over it.
std::pair<Shrunk, Shrunk> shrink_gray_pair(const Image& page, uint32_t target_a, uint32_t target_b);

// is_blank of the gray copy of a page, without making the copy.
bool is_blank_page(const Image& page, uint8_t sensitivity);

// Per pixel of a gray image: bit 0 when its clipped 5 x 5 window variance is >= 6.25, bit 1 when <= 2.
std::vector<uint8_t> texture_flags(const Image& gray);

// The text-skew score of an angle: the sum of the squared counts of the w + h line bins.
uint64_t skew_score(const std::vector<Point>& points, uint32_t width, uint32_t height, float angle,
                    std::vector<uint32_t>& bins);

// The strip depths of clear_edge_strips, and their painting (255 in every channel).
struct Strips {
    uint32_t left = 0, right = 0, bottom = 0;
};
Strips edge_strip_depths(const Image& image, bool dark_background);
void paint_strips(Image& image, const Strips& strips);

// Steps of the clean-up, on their own for the tests.
struct Trim {
    uint32_t left = 0, right = 0, bottom = 0;
};
// The margin trim of the rectangle (ox, oy, w, h) of a page; m is the textured limit.
Trim margin_trim(const Image& page, uint32_t ox, uint32_t oy, uint32_t w, uint32_t h, bool textured,
                 uint32_t m);
// Paints the scanner background joined to the page's border white, in the page and its gray copy.
void background_fill(Image& page, Image& gray);
// Paints the pixels of the page and its gray copy whose block (factor x factor; the last row and
// column of blocks reach the edge) is set in the sw x sh region white.
void paint_region(Image& page, Image& gray, const std::vector<uint8_t>& region, uint32_t sw, uint32_t sh,
                  uint32_t factor);
// The whitening of an RGB page: each pixel is lifted by the table's rise at its brightness.
void whiten_colour(Image& page);
// The same with the table of a page's own paper (paper_whitening_table).
void whiten_colour(Image& page, const std::array<uint8_t, 256>& table);
std::string straightened_note(float angle);
bool receipt_accepted(const Counters& counters);

// The stretch of a flattened receipt: ratios up to `black` give 0, from black + span 255; with
// `curved` the tone between grows as the ramp's power 1.5 instead of along it.
inline constexpr float kFlatWhite = 0.75f, kFlatWhiteMost = 0.96f, kFlatWhiteBw = 0.92f;
inline constexpr float kReceiptSpan = 0.5f, kReceiptNoise = 2.5f;
// Print whose darkest fiftieth of ratios lies under kDarkPrint: its span and deviations.
inline constexpr float kDarkPrint = 0.385f, kDarkPrintSpan = 0.55f, kDarkPrintNoise = 2.0f;
struct Stretch {
    float black = kFlatWhite - 0.35f, span = 0.35f;
    bool curved = false;
};
// flatten_shading with the given stretch.
Image flatten_stretched(uint32_t width, uint32_t height, const std::vector<float>& page,
                        const std::vector<float>& shading, uint32_t margin_x, uint32_t margin_y,
                        Counters& counters, Stretch stretch);
// The stretch that keeps faint print and the width of strokes: its white point lies kReceiptNoise
// noise deviations under the paper's ratio, at least at kFlatWhite and at most at kFlatWhiteMost,
// black kReceiptSpan under it, curved (for dark print kDarkPrintNoise and kDarkPrintSpan); for a
// black-and-white page four deviations under, at most at kFlatWhiteBw, with the fixed span and
// straight.
Stretch receipt_stretch(uint32_t width, uint32_t height, const std::vector<float>& page,
                        const std::vector<float>& shading, uint32_t margin_x, uint32_t margin_y, Kind kind);

inline constexpr int kWhitenGap = 16, kWhitenRamp = 16, kPaperSpread = 24;
// The paper of a page (its gray or, for RGB, its gray_of values), from a sample of its pixels:
// the level its lightest tenth reaches, and the share of the page from kPaperSpread under that up.
struct PaperLevel {
    uint8_t paper = 255;
    float covered = 0;
};
PaperLevel paper_level(const Image& page);
// Whitening runs only where paper covers this much of the page (print covers little): around a
// receipt on cardboard, or on a picture, no level is surely the paper's, and whitening the sheet
// alone moves the reading's cut between ink and paper.
inline constexpr float kWhitenCovered = 0.7f;
// The whitening table of a page whose paper lies at `paper`: the whitening table from
// kWhitenGap under the paper up, growing into it over the kWhitenRamp levels below, and no change
// further down, where print lies however faint. A paper level of 192 or less gives the table itself.
std::array<uint8_t, 256> paper_whitening_table(uint8_t paper);

// The turned canvas of rotate_gray / rotate_image.
struct Canvas {
    uint32_t width = 0, height = 0;
};
Canvas rotated_size(uint32_t width, uint32_t height, float angle);
// The rectangle (x0, y0, w, h) of rotate_image(image, angle), computed on its own.
Image rotate_region(const Image& image, float angle, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h);
// The gray edge level of rotate_image(image, angle), read from the two edge columns of the canvas.
uint8_t rotated_edge_level(const Image& image, float angle);

}  // namespace vyr_paper::detail
