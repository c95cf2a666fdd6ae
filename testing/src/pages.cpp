/*
 * Builds a synthetic page frame from a plan, along with the ground truth that belongs to it.
 * make_page paints an upright sheet in float channels, layer over layer, fades and wrinkles it,
 * and counts its ink. It then resamples that sheet, rotated, into a frame with lid, optional
 * carrier, column shading and noise, and only there rounds to bytes. One seeded Rng runs through
 * drawing, shading and noise in turn, so an added or dropped draw changes everything random after
 * it.
 */
#include "vyr_testing/pages.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "rng.hpp"

namespace vyr_testing {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The upright sheet in float channels, with anti-aliased rectangles.
struct Sheet {
    uint32_t w, h, c;
    // Row-major with the channels interleaved: channel k of pixel (x, y) sits at (y * w + x) * c +
    // k. Values are not clamped here; that waits until the frame is written.
    std::vector<float> px;
    Sheet(uint32_t w_, uint32_t h_, uint32_t c_, float paper)
        : w(w_), h(h_), c(c_), px(size_t(w_) * h_ * c_, paper) {}
    // Blends by the share of each pixel covered: a span from 2.25 to 4.5 gives pixels 2, 3 and 4
    // the weights 0.75, 1 and 0.5. colour must hold at least c values. Parts outside the sheet are
    // clipped, so callers may pass coordinates beyond its edges.
    void fill_rect(double x0, double y0, double x1, double y1, const float* colour) {
        const int64_t ix0 = std::max<int64_t>(0, int64_t(std::floor(x0))),
                      iy0 = std::max<int64_t>(0, int64_t(std::floor(y0)));
        const int64_t ix1 = std::min<int64_t>(w, int64_t(std::ceil(x1))),
                      iy1 = std::min<int64_t>(h, int64_t(std::ceil(y1)));
        for (int64_t y = iy0; y < iy1; ++y) {
            const double cy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
            for (int64_t x = ix0; x < ix1; ++x) {
                const double cx = std::min<double>(x + 1, x1) - std::max<double>(x, x0);
                const float a = float(std::clamp(cx * cy, 0.0, 1.0));
                float* p = px.data() + (size_t(y) * w + size_t(x)) * c;
                for (uint32_t k = 0; k < c; ++k) p[k] = p[k] * (1 - a) + colour[k] * a;
            }
        }
    }
};

void draw_text(Sheet& s, const PagePlan& plan, Rng& rng, double mm) {
    // On a one-channel sheet fill_rect reads just the first value.
    const float ink[3] = {28, 28, 32};
    const double margin = 20 * mm, pitch = 5.2 * mm, xh = 1.9 * mm, cw = 2.0 * mm, stroke = 0.32 * mm;
    const double right = s.w - margin;
    double top = margin;
    // The photo starts 20 mm down, so 25 mm plus its side leaves a 5 mm gap: a 60 mm photo ends at
    // 80 mm and text starts at 85 mm.
    if (plan.photo) top = std::max(top, 25 * mm + plan.photo_mm * mm);
    uint32_t drawn = 0;
    for (double base = top + xh; base < s.h - margin; base += pitch) {
        // A plan with lines at 0 sets no limit, and the text runs to the bottom margin.
        if (plan.lines && drawn == plan.lines) break;
        ++drawn;
        double x = margin;
        // About one line in five stops short, by up to 60% of the text width, like the end of a
        // paragraph. The second draw happens only for those lines.
        const double end = right - (rng.uniform() < 0.2 ? rng.uniform() * (right - margin) * 0.6 : 0);
        while (x < end) {
            // uniform() stays below 1, so a word has 2 to 9 letters, fewer where the line ends.
            const int letters = 2 + int(rng.uniform() * 8);
            for (int i = 0; i < letters && x + cw < end; ++i, x += cw + 0.35 * mm) {
                const double y0 = base - xh, asc = rng.uniform() < 0.25 ? 0.9 * mm : 0;
                // One draw decides the whole letter: the low four bits switch on the left, right,
                // top and bottom strokes, and the middle bar needs both of the next two, so it
                // shows in one letter of four.
                const uint64_t bits = rng.next();
                if (bits & 1) s.fill_rect(x, y0 - asc, x + stroke, base, ink);
                if (bits & 2) s.fill_rect(x + cw - stroke, y0, x + cw, base, ink);
                if (bits & 4) s.fill_rect(x, y0, x + cw, y0 + stroke, ink);
                if (bits & 8) s.fill_rect(x, base - stroke, x + cw, base, ink);
                if ((bits & 48) == 48)
                    s.fill_rect(x, y0 + xh / 2 - stroke / 2, x + cw, y0 + xh / 2 + stroke / 2, ink);
                // Without any of the four outer strokes a letter would be empty or a lone bar, so
                // it gets a centre stem.
                if (!(bits & 15))
                    s.fill_rect(x + cw / 2 - stroke / 2, y0, x + cw / 2 + stroke / 2, base, ink);
            }
            // This step also guarantees progress when not even one letter fits before the end,
            // otherwise the loop would never finish.
            x += 1.6 * mm;
        }
    }
}

// A dark photo over the whole sheet: a sky lightening upwards, a castle and dark ground, with
// the fine grain and shapes that make a picture textured rather than flat.
void draw_picture(Sheet& s, Rng& rng, double mm) {
    const double horizon = 0.45 * s.h;
    for (uint32_t y = 0; y < s.h; ++y)
        for (uint32_t x = 0; x < s.w; ++x) {
            double g;
            if (y < horizon) {
                // Falls from about 205 at the top edge to 145 at the horizon, with a ripple of up
                // to 12 either way.
                g = 205 - 60 * (y / horizon) + 12 * std::sin(x / (9 * mm)) * std::sin(y / (5 * mm));
            } else {
                g = 45 + 4 * std::sin(x / (2.1 * mm) + y / (3.3 * mm)) * std::cos(y / (1.7 * mm)) -
                    15 * (y - horizon) / (s.h - horizon);
            }
            // One draw per pixel, shared by its channels, so the grain adds no colour.
            g += rng.uniform() * 10 - 5;
            for (uint32_t k = 0; k < s.c; ++k) s.px[(size_t(y) * s.w + x) * s.c + k] = float(g);
        }
    const float wall[3] = {38, 36, 40}, window[3] = {120, 110, 80};
    const double base = horizon + 10 * mm;
    s.fill_rect(0.2 * s.w, base - 0.3 * s.h, 0.8 * s.w, base, wall);
    // Three towers rise above the wall from the same base line. The windows come last because each
    // fill covers what lies beneath it.
    for (double t : {0.2, 0.45, 0.7}) s.fill_rect(t * s.w, base - 0.42 * s.h, (t + 0.1) * s.w, base, wall);
    for (double t = 0.25; t < 0.75; t += 0.08)
        s.fill_rect(t * s.w, base - 0.2 * s.h, t * s.w + 3 * mm, base - 0.2 * s.h + 6 * mm, window);
}

}  // namespace

TestPage make_page(const PagePlan& plan) {
    // Pixels per millimetre, the factor for all lengths below: at 300 dpi it is about 11.81, so a
    // 210 mm sheet becomes 2480 pixels wide.
    const double mm = plan.dpi / 25.4;
    const uint32_t c = plan.rgb ? 3 : 1;
    const auto sw = uint32_t(std::lround(plan.sheet.width_mm * mm));
    const auto sh = uint32_t(std::lround(plan.sheet.height_mm * mm));
    Rng rng(plan.seed);

    Sheet sheet(sw, sh, c, plan.paper);
    if (plan.photo) {
        const double x0 = 20 * mm, y0 = 20 * mm, side = plan.photo_mm * mm;
        for (uint32_t y = uint32_t(y0); y < std::min<double>(sh, y0 + side); ++y)
            for (uint32_t x = uint32_t(x0); x < std::min<double>(sw, x0 + side); ++x) {
                const double u = (x - x0) / side, v = (y - y0) / side;
                // Stays within about 55 to 205, a smooth midtone range with neither paper white
                // nor ink black.
                const double g = 130 + 45 * std::sin(u * 9.0) * std::cos(v * 7.0) + 30 * (u - v);
                for (uint32_t k = 0; k < c; ++k) sheet.px[(size_t(y) * sw + x) * c + k] = float(g);
            }
    }
    if (plan.color_block) {
        const float red[3] = {205, 45, 40};
        // The luma of the red, about 92. A one-channel fill would otherwise take red[0], 205, and
        // the block would come out far too light.
        const float gray_red = 0.299f * red[0] + 0.587f * red[1] + 0.114f * red[2];
        const float* colour = plan.rgb ? red : &gray_red;
        const double x0 = sw - 20 * mm - plan.color_mm * mm, y0 = 20 * mm;
        sheet.fill_rect(x0, y0, x0 + plan.color_mm * mm, y0 + plan.color_mm * mm, colour);
    }
    // The picture covers the whole sheet, photo and colour block included, so it has to come
    // before the text.
    if (plan.picture) draw_picture(sheet, rng, mm);
    if (plan.content == Content::Text) draw_text(sheet, plan, rng, mm);
    // Shrinks the contrast to paper by the factor keep and darkens the paper a little. With paper
    // 240 and faint 0.5, paper becomes 218.4 and ink of 28 becomes 112.4. The upper left part, 60%
    // of the height by two thirds of the width, keeps its full strength.
    if (plan.faint > 0) {
        const float paper = float(plan.paper), dim = float(1 - 0.18 * plan.faint),
                    keep = float(1 - plan.faint);
        for (uint32_t y = 0; y < sh; ++y)
            for (uint32_t x = 0; x < sw; ++x) {
                if (y < 0.6 * sh && x < 2 * sw / 3.0) continue;
                for (uint32_t k = 0; k < c; ++k) {
                    float& v = sheet.px[(size_t(y) * sw + x) * c + k];
                    v = paper * dim - (paper - v) * keep;
                }
            }
    }
    if (plan.wrinkles > 0) {
        const double l1 = 17 * mm, l2 = 23 * mm;
        for (uint32_t y = 0; y < sh; ++y)
            for (uint32_t x = 0; x < sw; ++x) {
                const double f =
                    1 - plan.wrinkles * (0.5 + 0.5 * std::sin(x / l1 + 0.7) * std::sin(y / l2 + 1.3));
                for (uint32_t k = 0; k < c; ++k) sheet.px[(size_t(y) * sw + x) * c + k] *= float(f);
            }
    }

    // Counted on the upright sheet after fading and wrinkles but before rotation, shading and
    // noise. The first channel alone decides, so each pixel counts at most once.
    size_t ink = 0;
    for (size_t i = 0; i < sheet.px.size(); i += c) ink += sheet.px[i] < float(kInkLevel);

    const auto fw = plan.fill_frame ? sw : uint32_t(std::lround(kFrameWidthMm * mm));
    // An explicit height wins, then the sheet's own height for a filled frame, else 40 mm more
    // than the sheet.
    const double frame_h_mm = plan.frame_height_mm > 0 ? plan.frame_height_mm
                              : plan.fill_frame        ? plan.sheet.height_mm
                                                       : plan.sheet.height_mm + 40;
    const auto fh = uint32_t(std::lround(frame_h_mm * mm));
    TestPage page;
    page.frame = vyr_paper::Image(fw, fh, uint8_t(c));
    const bool carried = plan.carrier_mm > 0;
    // With a carrier the sheet's upright position is inset from the frame's top left corner and
    // shift_mm has no effect; otherwise it is centred, moved sideways by shift_mm.
    const double cx = carried ? plan.carrier_inset_mm * mm + sw / 2.0 : fw / 2.0 + plan.shift_mm * mm;
    const double cy = carried ? plan.carrier_inset_mm * mm + sh / 2.0 : fh / 2.0;
    const double a = plan.angle * kPi / 180.0, ca = std::cos(a), sa = std::sin(a);
    const double hw = sw / 2.0, hh = sh / 2.0;

    std::vector<float> shade(fw);
    const double phase = rng.uniform() * 2 * kPi;
    // One factor per column, used for every row, so the shading forms vertical bands across sheet
    // and background alike.
    for (uint32_t x = 0; x < fw; ++x)
        shade[x] = float(1 - plan.column_shading * (0.5 + 0.5 * std::sin(2 * kPi * x / (fw / 2.7) + phase)) -
                         0.004 * std::sin(x * 1.7));
    if (plan.dark_column > 0) shade[fw / 3] *= float(1 - plan.dark_column);
    const float lid[3] = {float(plan.background), float(plan.background),
                          float(plan.background) + (plan.rgb ? 2.0f : 0.0f)};
    float bg[3] = {lid[0], lid[1], lid[2]};

    // A table of normal deviates keeps the noise cheap on 600 dpi frames.
    std::vector<float> normals(1 << 16);
    for (float& n : normals) n = float(rng.normal() * plan.noise);
    std::vector<float> value(c);
    const double carrier_w = plan.carrier_mm * mm, hole_r = 3 * mm, hole_x = 12 * mm;
    const double holes[2] = {fh / 2.0 - 40 * mm, fh / 2.0 + 40 * mm};
    // The carrier is a strip along the left edge over the full height, with two round holes 80 mm
    // apart through which the lid shows.
    auto carrier_at = [&](uint32_t X, uint32_t Y) {
        if (X >= carrier_w) return false;
        for (double hy : holes)
            if (std::hypot(X - hole_x, Y - hy) < hole_r) return false;
        return true;
    };
    for (uint32_t Y = 0; Y < fh; ++Y) {
        uint8_t* row = page.frame.row(Y);
        for (uint32_t X = 0; X < fw; ++X) {
            if (carried) {
                // Cardboard: fibres a few pixels long and a slow cloudiness.
                const float board =
                    carrier_at(X, Y)
                        ? float(plan.carrier) + float(4 * std::sin(X * 0.9 + Y * 0.3) * std::sin(Y * 1.3) +
                                                      3 * std::sin(X / (11 * mm)) * std::cos(Y / (17 * mm)))
                        : -1.0f;
                // Negative marks lid. The texture swings by at most 7, so a carrier level of 7 or
                // more is never mistaken for it.
                for (uint32_t k = 0; k < c; ++k) bg[k] = board < 0 ? lid[k] : board;
            }
            // Works backwards from each frame pixel's centre to sheet coordinates around the
            // sheet's centre, so rotation leaves no gaps.
            const double dx = X + 0.5 - cx, dy = Y + 0.5 - cy;
            const double u = ca * dx + sa * dy, v = -sa * dx + ca * dy;
            // Distance to the nearest edge plus a half gives a one-pixel soft border: 0.2 pixels
            // inside yields 0.7, half a pixel outside yields 0.
            const double inside = std::min({u + hw, hw - u, v + hh, hh - v}) + 0.5;
            const float alpha = float(std::clamp(inside, 0.0, 1.0));
            for (uint32_t k = 0; k < c; ++k) value[k] = bg[k];
            if (alpha > 0) {
                // Sample 0 has its centre half a pixel in, hence the 0.5. Clamping repeats the
                // border pixels where the soft edge reaches past them.
                const double su = std::clamp(u + hw - 0.5, 0.0, sw - 1.0),
                             sv = std::clamp(v + hh - 0.5, 0.0, sh - 1.0);
                const auto iu = uint32_t(su), iv = uint32_t(sv);
                const uint32_t iu1 = std::min(iu + 1, sw - 1), iv1 = std::min(iv + 1, sh - 1);
                const float fx = float(su - iu), fy = float(sv - iv);
                for (uint32_t k = 0; k < c; ++k) {
                    auto at = [&](uint32_t x, uint32_t y) { return sheet.px[(size_t(y) * sw + x) * c + k]; };
                    const float s = (1 - fy) * ((1 - fx) * at(iu, iv) + fx * at(iu1, iv)) +
                                    fy * ((1 - fx) * at(iu, iv1) + fx * at(iu1, iv1));
                    value[k] = alpha * s + (1 - alpha) * bg[k];
                }
            }
            for (uint32_t k = 0; k < c; ++k) {
                // The shift leaves 16 bits, exactly the index range of the 65536 entries; the two
                // must change together.
                const float n = normals[rng.next() >> 48];
                const float out = std::clamp(value[k] * shade[X] + n, 0.0f, 255.0f);
                row[size_t(X) * c + k] = uint8_t(out + 0.5f);
            }
        }
    }

    // The inverse of the mapping in the pixel loop, from sheet to frame. With y pointing down, a
    // positive angle turns the sheet clockwise. Corners may lie outside the frame.
    auto corner = [&](double u, double v) {
        return std::array<double, 2>{cx + ca * u - sa * v, cy + sa * u + ca * v};
    };
    page.truth.corners = {corner(-hw, -hh), corner(hw, -hh), corner(hw, hh), corner(-hw, hh)};
    page.truth.angle = plan.angle;
    // A colour block counts as colour only in an rgb page; in one channel it makes the page gray.
    page.truth.kind = plan.color_block && plan.rgb                       ? vyr_paper::Kind::Color
                      : (plan.photo || plan.picture || plan.color_block) ? vyr_paper::Kind::Gray
                                                                         : vyr_paper::Kind::Bw;
    page.truth.blank = plan.content == Content::Blank && !plan.photo && !plan.color_block;
    page.truth.sheet_width_px = sw;
    page.truth.sheet_height_px = sh;
    page.truth.ink = ink;
    return page;
}

}  // namespace vyr_testing
