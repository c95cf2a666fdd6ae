#pragma once
// A rendered sheet laid on a scanner's background the way real scans show it: turned by a small
// angle and by quarter turns (fed the wrong way), folded (a shadow line across the sheet at each
// fold, the panel after it a little darker), with per-column sensor shading and seeded noise.
#include <cstdint>
#include <vector>

#include <vyr_paper/image.hpp>

namespace vyr_testing {

struct Placement {
    double angle = 0;    // degrees, positive turns the sheet clockwise as displayed
    uint32_t turns = 0;  // clockwise quarter turns of the sheet before it is laid down
    uint8_t background = 25;
    uint8_t paper = 238;  // the rendered sheet's white becomes this level
    double frame_width_mm = 216;
    double frame_height_mm = 0;   // 0: the (turned) sheet's height plus 40 mm
    double top_mm = -1;           // the sheet's top edge below the frame's; < 0: centred
    std::vector<double> folds{};  // across the sheet's height, at these shares of it (before turns)
    double fold_depth = 0.45;     // darkness of a fold's shadow at its middle
    double column_shading = 0.03;
    double noise = 2.0;
    uint32_t seed = 1;
};

// Faint print, as thermal paper shows it: the ink of a gray sheet (0 on 255) keeps `top` of its
// darkness on the first row and `bottom` on the last, in between in proportion.
void fade_ink(vyr_paper::Image& gray, double top, double bottom);

// The gray sheet at `dpi` laid into an RGB frame of the same resolution.
vyr_paper::Image place_sheet(const vyr_paper::Image& sheet, uint32_t dpi, const Placement& place);

}  // namespace vyr_testing
