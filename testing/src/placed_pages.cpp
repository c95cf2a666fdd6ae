/*
 * Takes an already rendered page and lays it into a noisy three-channel frame, and can fade ink on
 * a gray image. place_sheet dims and folds the upright sheet, turns it by quarter turns, then
 * rotates it by a fine angle about its centre while sampling it into the frame. The order matters:
 * folds follow the upright sheet's rows, and the placement uses the size after turning. Random
 * draws depend on the seed and frame size but not on the sheet's content.
 */
#include "vyr_testing/placed_pages.hpp"

#include <algorithm>
#include <cmath>

#include <vyr_paper/paper.hpp>

#include "rng.hpp"

namespace vyr_testing {

namespace {

constexpr double kPi = 3.14159265358979323846;

}  // namespace

void fade_ink(vyr_paper::Image& gray, double top, double bottom) {
    for (uint32_t y = 0; y < gray.height; ++y) {
        // Slides from top at the first row to bottom at the last; the lower bound of 1 avoids
        // dividing by zero on a one-row image. With a keep of 0.7 a pixel of 55 becomes 115, while
        // white stays 255.
        const double keep = top + (bottom - top) * y / std::max(gray.height - 1, 1u);
        uint8_t* row = gray.row(y);
        for (uint32_t x = 0; x < gray.width; ++x) row[x] = uint8_t(std::lround(255 - (255 - row[x]) * keep));
    }
}

vyr_paper::Image place_sheet(const vyr_paper::Image& rendered, uint32_t dpi, const Placement& place) {
    const double mm = dpi / 25.4;
    vyr_paper::Image sheet = vyr_paper::to_gray(rendered);
    // Paper level, then the folds: a soft shadow about a millimetre wide, and each panel after a
    // fold lies at a slightly different slope to the lamp.
    const double sigma = 0.7 * mm;
    std::vector<double> fold_rows;
    for (double f : place.folds) fold_rows.push_back(f * sheet.height);
    for (uint32_t y = 0; y < sheet.height; ++y) {
        // Scales white down to the paper level, and ink along with it.
        double f = place.paper / 255.0;
        for (double at : fold_rows) {
            const double d = (y - at) / sigma;
            f *= 1 - place.fold_depth * std::exp(-d * d);
            // Each fold already passed takes another 3%, so below two folds the sheet keeps about
            // 94% of its light.
            if (y > at) f *= 0.97;
        }
        uint8_t* row = sheet.row(y);
        for (uint32_t x = 0; x < sheet.width; ++x) row[x] = uint8_t(std::lround(row[x] * f));
    }
    sheet = vyr_paper::quarter_turns(std::move(sheet), place.turns);
    // Read after turning, because an odd number of quarter turns swaps width and height.
    const uint32_t sw = sheet.width, sh = sheet.height;

    const auto fw = uint32_t(std::lround(place.frame_width_mm * mm));
    const double frame_h_mm = place.frame_height_mm > 0 ? place.frame_height_mm : sh / mm + 40;
    const auto fh = uint32_t(std::lround(frame_h_mm * mm));
    vyr_paper::Image frame(fw, fh, 3);
    // A negative top_mm centres the sheet vertically; otherwise it is the gap above the sheet
    // before the fine rotation.
    const double cx = fw / 2.0, cy = place.top_mm >= 0 ? place.top_mm * mm + sh / 2.0 : fh / 2.0;
    const double a = place.angle * kPi / 180.0, ca = std::cos(a), sa = std::sin(a);
    const double hw = sw / 2.0, hh = sh / 2.0;

    Rng rng(place.seed);
    std::vector<float> shade(fw);
    const double phase = rng.uniform() * 2 * kPi;
    for (uint32_t x = 0; x < fw; ++x)
        shade[x] = float(1 - place.column_shading * (0.5 + 0.5 * std::sin(2 * kPi * x / (fw / 2.7) + phase)));
    // The size matches the 16-bit index taken from each draw below.
    std::vector<float> normals(1 << 16);
    for (float& n : normals) n = float(rng.normal() * place.noise);
    const float bg = place.background;
    for (uint32_t Y = 0; Y < fh; ++Y) {
        uint8_t* row = frame.row(Y);
        for (uint32_t X = 0; X < fw; ++X) {
            const double dx = X + 0.5 - cx, dy = Y + 0.5 - cy;
            const double u = ca * dx + sa * dy, v = -sa * dx + ca * dy;
            // Coverage ramps over one pixel at the sheet's edge, so a rotated border blends into
            // the background without steps.
            const double inside = std::min({u + hw, hw - u, v + hh, hh - v}) + 0.5;
            const float alpha = float(std::clamp(inside, 0.0, 1.0));
            float value = bg;
            if (alpha > 0) {
                const double su = std::clamp(u + hw - 0.5, 0.0, sw - 1.0),
                             sv = std::clamp(v + hh - 0.5, 0.0, sh - 1.0);
                const auto iu = uint32_t(su), iv = uint32_t(sv);
                const uint32_t iu1 = std::min(iu + 1, sw - 1), iv1 = std::min(iv + 1, sh - 1);
                const float fx = float(su - iu), fy = float(sv - iv);
                auto at = [&](uint32_t x, uint32_t y) { return float(sheet.row(y)[x]); };
                const float s = (1 - fy) * ((1 - fx) * at(iu, iv) + fx * at(iu1, iv)) +
                                fy * ((1 - fx) * at(iu, iv1) + fx * at(iu1, iv1));
                value = alpha * s + (1 - alpha) * bg;
            }
            // The channels share one gray value but draw noise separately, so they differ
            // slightly. After the clamp, adding 0.5 rounds, and 255.5 still truncates to 255.
            for (uint32_t k = 0; k < 3; ++k) {
                const float n = normals[rng.next() >> 48];
                row[size_t(X) * 3 + k] = uint8_t(std::clamp(value * shade[X] + n, 0.0f, 255.0f) + 0.5f);
            }
        }
    }
    return frame;
}

}  // namespace vyr_testing
