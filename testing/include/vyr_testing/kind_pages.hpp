#pragma once
// Cropped pages of known content for the kind decision: text in Ghostscript's fonts, receipts,
// pencil-light text, gray photos, tint blocks, light table shading, colour logos and charts,
// rendered by Ghostscript with anti-aliasing, then blurred like a scanner's optics and given its
// paper level and seeded noise.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <vyr_paper/image.hpp>

namespace vyr_testing {

enum class KindContent : uint8_t {
    Text,    // black print only: black and white keeps everything
    Tone,    // gray or colour content that black and white would lose
    Pencil,  // light strokes: either kind keeps them
};

struct KindPagePlan {
    std::string category;  // a row of the table: "text", "receipt", "photo", ...
    std::string label;     // what this page is within its category
    std::string font = "Times-Roman";
    double font_pt = 11;
    uint32_t dpi = 300;
    double blur = 0.6;   // Gaussian sigma in pixels at 300 dpi, scaled with the dpi
    double noise = 2.5;  // sensor noise, standard deviation
    uint32_t seed = 1;
    KindContent content = KindContent::Text;
    bool rgb = false;
    uint32_t jpeg_quality = 0;  // stored as a JPEG of this quality and read back; 0 for none
    double condensed = 1;       // the width of the type against its height
    double cut_mm = 0;          // the frame cuts this much off the left and right, through the text
    int stripe = 0;             // a sensor stripe: two columns this much darker down the whole page
};

// Every category at the given resolutions; text runs through the fonts and sizes 8 to 14 pt.
std::vector<KindPagePlan> kind_page_set(const std::vector<uint32_t>& dpis);

// Plain text as scanners also store it: condensed type, a blurred page kept as a JPEG, a page whose
// sides the frame cuts and one with a sensor stripe.
std::vector<KindPagePlan> stored_text_set(const std::vector<uint32_t>& dpis);

// Renders one page in `dir` (PostScript and Ghostscript's output are removed again); nothing when
// Ghostscript fails.
std::optional<vyr_paper::Image> render_kind_page(const KindPagePlan& plan, const std::filesystem::path& dir);

}  // namespace vyr_testing
