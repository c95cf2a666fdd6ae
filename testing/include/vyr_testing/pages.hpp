#pragma once
// Deterministic scanner frames with known truth: a sheet of known size, content and skew on a
// scanner background, with per-column sensor shading and seeded noise.
#include <array>
#include <cstdint>

#include <vyr_paper/image.hpp>
#include <vyr_paper/paper.hpp>

namespace vyr_testing {

struct SheetSize {
    double width_mm = 210;
    double height_mm = 297;
};
inline constexpr SheetSize kA4{210.0, 297.0};
inline constexpr SheetSize kA5{148.0, 210.0};
inline constexpr SheetSize kLetter{215.9, 279.4};
inline constexpr SheetSize receipt(double length_mm = 200.0) {
    return {80.0, length_mm};
}

// The scanner's full width.
inline constexpr double kFrameWidthMm = 216.0;

enum class Content : uint8_t {
    Blank,  // paper only
    Text,   // text-like lines; `lines` of them, or as many as fit when 0
};

struct PagePlan {
    SheetSize sheet = kA4;
    uint32_t dpi = 300;
    double angle = 0;  // degrees, positive turns the sheet clockwise as displayed
    Content content = Content::Text;
    uint32_t lines = 0;
    bool photo = false;  // a gray photo-like block of photo_mm square in the upper half
    double photo_mm = 80;
    bool color_block = false;  // a saturated colour square of color_mm
    double color_mm = 20;
    bool rgb = true;          // the frame's layout; gray frames come from gray scans
    uint8_t background = 25;  // scanner background: dark 15..35 or light 180..200
    uint8_t paper = 238;
    double frame_height_mm = 0;    // 0: the sheet's height plus 40 mm
    double shift_mm = 0;           // sheet centre right of the frame's centre
    double column_shading = 0.03;  // depth of the per-column sensor shading
    double wrinkles = 0;           // depth of smooth shading across the sheet (crumpled receipts)
    double noise = 2.0;            // standard deviation of the sensor noise
    bool fill_frame = false;       // the frame is the sheet: no background shows at any edge
    double dark_column = 0;        // depth of one darker sensor column, a third across the frame
    // Faded print: below 60 % of the sheet's height and in its right third, print keeps only
    // 1 - faint of its contrast and the paper there is a little darker.
    double faint = 0;
    bool picture = false;  // the whole sheet is a dark photo (sky, a castle, dark ground), no paper
    // A carrier sheet of gray cardboard under the sheet, from the frame's left edge, with two
    // punched holes; 0 for none. The sheet lies carrier_inset_mm from its top and left edges.
    double carrier_mm = 0;
    uint8_t carrier = 165;
    double carrier_inset_mm = 20;
    uint32_t seed = 1;
};

struct PageTruth {
    std::array<std::array<double, 2>, 4>
        corners{};  // top-left, top-right, bottom-right, bottom-left (frame pixels)
    double angle = 0;
    vyr_paper::Kind kind = vyr_paper::Kind::Bw;  // what the content is: colour block, photo, text or paper
    bool blank = false;
    double sheet_width_px = 0;
    double sheet_height_px = 0;
    size_t ink = 0;  // pixels of the sheet (before it is laid down) darker than kInkLevel
};

inline constexpr uint8_t kInkLevel = 150;

struct TestPage {
    vyr_paper::Image frame;
    PageTruth truth;
};

TestPage make_page(const PagePlan& plan);

}  // namespace vyr_testing
