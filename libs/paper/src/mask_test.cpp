/*
 * Checks the steps that find paper in a grey image: the global threshold, the largest connected
 * component, and the mask taken from the background's level and texture. Small cases sit in tables
 * whose row names are added to the failure message. The component search and the texture flags
 * also run on random input and must agree exactly with plain reference versions written here. The
 * random generators have fixed seeds, so a failure repeats on the next run. Synthetic pages are
 * painted rectangle by rectangle, which makes the expected result known from the coordinates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "internal.hpp"

namespace vyr_paper {
namespace {

// x1 and y1 are exclusive. Nothing is clipped, so the caller keeps the rectangle inside the image,
// and x indexes bytes, which fits one byte per pixel.
void fill_rect(Image& im, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t v) {
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x) im.row(y)[x] = v;
}

// Dark edge columns over the whole height, a centre band and two different quarter bands.
Image threshold_page(uint8_t edge, uint8_t centre, uint8_t top, uint8_t bottom) {
    Image im(40, 100, 1, centre);
    fill_rect(im, 0, 0, 40, 25, top);
    fill_rect(im, 0, 75, 40, 100, bottom);
    // The edge columns are painted last so that they overwrite the ends of both bands and keep one
    // level from top to bottom.
    fill_rect(im, 0, 0, 2, 100, edge);
    fill_rect(im, 38, 0, 40, 100, edge);
    return im;
}

// The expected value is the midpoint of edge and centre level if that lies above Otsu's: (100 +
// 200) / 2 = 150 beats 120 and is confident, but not 160, so 160 stays. With an edge of 245, a
// centre of 254 falls back to 245, while 255 gives 250. Unconfident results are at least 40.
TEST(PaperThreshold, Rules) {
    struct Row {
        const char* name;
        Image image;
        uint8_t otsu, value;
        bool confident;
    } rows[] = {
        {"midpoint above otsu", threshold_page(100, 200, 255, 120), 120, 150, true},
        {"midpoint not above otsu", threshold_page(100, 200, 255, 160), 160, 160, false},
        {"bright edge needs a white centre", threshold_page(245, 254, 254, 254), 245, 245, false},
        {"white centre on a bright edge", threshold_page(245, 255, 255, 255), 245, 250, true},
        {"dark otsu raised to 40", threshold_page(10, 20, 20, 20), 10, 40, false},
        {"narrow image skips the edges", Image(19, 100, 1, 200), 0, 40, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row is built around a certain Otsu level. If that level shifts, the checks below no
        // longer test the named rule, so the test stops here.
        ASSERT_EQ(otsu(r.image), r.otsu);
        const Threshold t = paper_threshold(r.image);
        EXPECT_EQ(t.value, r.value);
        EXPECT_EQ(t.confident, r.confident);
    }
}

TEST(AboveThreshold, EqualIsBackground) {
    Image im(3, 1, 1);
    im.data = {99, 100, 101};
    EXPECT_EQ(above_threshold(im, 100), (Mask{0, 0, 1}));
    EXPECT_TRUE(above_threshold(Image(), 100).empty());
}

// In the diagonal case the lone corner pixel touches the group of three only at a corner and is
// dropped. In the wrap case the set pixels have indices 2 and 3, neighbours in memory but at
// opposite ends of two rows, so they stay two components of size one and the first wins.
TEST(LargestComponent, Rules) {
    struct Row {
        const char* name;
        uint32_t w, h;
        Mask in, out;
    } rows[] = {
        {"equal sizes keep the first", 5, 2, {1, 1, 0, 1, 1, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"diagonal contact does not join", 3, 3, {1, 0, 0, 0, 1, 1, 0, 1, 0}, {0, 0, 0, 0, 1, 1, 0, 1, 0}},
        {"no wrap from row to row", 3, 2, {0, 0, 1, 1, 0, 0}, {0, 0, 1, 0, 0, 0}},
        {"all zero", 2, 2, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"empty", 0, 0, {}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(largest_component(r.in, r.w, r.h), r.out);
    }
}

// The plain form: a flood fill from every unlabelled pixel in turn, the first of the largest kept.
Mask reference_largest(const Mask& m, uint32_t w, uint32_t h) {
    std::vector<uint32_t> label(m.size(), 0), stack;
    uint32_t next = 0, winner = 0;
    size_t best = 0;
    for (uint32_t seed = 0; seed < m.size(); ++seed) {
        if (!m[seed] || label[seed]) continue;
        // A pixel is labelled when it is pushed, not when it is popped, so it enters the stack
        // once and size counts it once. Label 0 means not yet visited.
        label[seed] = ++next;
        stack.push_back(seed);
        size_t size = 0;
        while (!stack.empty()) {
            const uint32_t p = stack.back();
            stack.pop_back();
            ++size;
            const uint32_t x = p % w, y = p / w;
            // The neighbour indices are computed even at the border, where the unsigned p - 1 or p
            // - w can wrap round. ok is tested first, so such an index is never used.
            for (const auto& [ok, q] :
                 {std::pair{x > 0, p - 1}, {x + 1 < w, p + 1}, {y > 0, p - w}, {y + 1 < h, p + w}})
                if (ok && m[q] && !label[q]) label[q] = next, stack.push_back(q);
        }
        // The strict comparison leaves the earlier component as winner on a tie.
        if (size > best) best = size, winner = next;
    }
    Mask out(m.size(), 0);
    // Without the test of winner, a mask with nothing set would have winner 0, match the label 0
    // of its background and come out fully set.
    for (size_t i = 0; i < m.size(); ++i) out[i] = winner && label[i] == winner ? 1 : 0;
    return out;
}

// Runs joined across rows: shapes that meet only further down (a U), equal sizes, set bytes other
// than 1, narrow and wide masks, sparse to dense.
TEST(LargestComponent, MatchesTheFloodFill) {
    std::mt19937 rng(11);
    for (auto [w, h] :
         {std::pair{1u, 1u}, {1u, 40u}, {40u, 1u}, {7u, 9u}, {8u, 8u}, {9u, 33u}, {63u, 17u}, {200u, 150u}})
        for (uint32_t density : {5u, 30u, 50u, 60u, 75u, 95u}) {
            SCOPED_TRACE(testing::Message() << w << "x" << h << " " << density << "%");
            Mask m(size_t(w) * h);
            // Set pixels get a value from 1 to 3, while the expected output holds 1 for a kept
            // pixel whatever its input was.
            for (auto& v : m) v = rng() % 100 < density ? uint8_t(1 + rng() % 3) : 0;
            EXPECT_EQ(largest_component(m, w, h), reference_largest(m, w, h));
        }
}

TEST(LargestComponent, LargeRegionNeedsNoRecursion) {
    // Nine million pixels form one component; a search that recursed once per pixel would run out
    // of call stack.
    const uint32_t w = 3000, h = 3000;
    Mask m(size_t(w) * h, 1);
    EXPECT_EQ(largest_component(m, w, h), m);
}

// The plain form: summed-area tables of doubles.
std::vector<uint8_t> reference_flags(const Image& g) {
    // The tables have an extra row and column of zeros, so entry (x, y) is the sum over the pixels
    // left of x and above y, and the first row and column need no special case.
    const size_t w = g.width, h = g.height, tw = w + 1;
    std::vector<double> t(tw * (h + 1)), q(tw * (h + 1));
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            const double v = g.row(uint32_t(y))[x];
            const size_t i = (y + 1) * tw + x + 1;
            t[i] = v + t[i - 1] + t[i - tw] - t[i - tw - 1];
            q[i] = v * v + q[i - 1] + q[i - tw] - q[i - tw - 1];
        }
    std::vector<uint8_t> out(w * h);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            // The window is 5 x 5, cut off at the image's border, with exclusive ends: at x = 0 it
            // covers columns 0 to 2, so a corner pixel has n = 9 in a large enough image.
            const size_t x0 = x >= 2 ? x - 2 : 0, x1 = std::min(x + 3, w), y0 = y >= 2 ? y - 2 : 0,
                         y1 = std::min(y + 3, h);
            const double n = double((x1 - x0) * (y1 - y0));
            const double s = t[y1 * tw + x1] - t[y0 * tw + x1] - t[y1 * tw + x0] + t[y0 * tw + x0];
            const double s2 = q[y1 * tw + x1] - q[y0 * tw + x1] - q[y1 * tw + x0] + q[y0 * tw + x0];
            // Rounding can push the variance of a flat window slightly below zero, hence the
            // clamp.
            const double mean = s / n, var = std::max(s2 / n - mean * mean, 0.0);
            // Bit 1 marks texture, bit 2 marks flatness; a variance between 2.0 and 6.25 sets
            // neither.
            out[y * w + x] = uint8_t((var >= 6.25 ? 1 : 0) | (var <= 2.0 ? 2 : 0));
        }
    return out;
}

TEST(TexturedPaper, RunningWindowSumsMatchTheTables) {
    std::mt19937 rng(7);
    for (int spread : {2, 4, 6, 256}) {
        for (auto [w, h] : {std::pair{1u, 1u}, {4u, 3u}, {61u, 47u}, {200u, 9u}}) {
            SCOPED_TRACE(testing::Message() << spread << " " << w << "x" << h);
            Image g(w, h, 1);
            // Evenly spread levels have a variance of (spread² - 1) / 12: 0.25, 1.25 and about 2.9
            // for 2, 4 and 6, so both sides of the flat limit occur. With 256 the sum wraps in the
            // byte and covers all levels.
            for (auto& v : g.data) v = uint8_t(120 + rng() % spread);
            EXPECT_EQ(detail::texture_flags(g), reference_flags(g));
        }
    }
}

Image sheet_on_background(uint32_t w, uint32_t h, uint8_t bg, uint32_t x0, uint32_t y0, uint32_t x1,
                          uint32_t y1) {
    Image im(w, h, 1, bg);
    fill_rect(im, x0, y0, x1, y1, 230);
    return im;
}

TEST(TexturedPaper, FlatDarkBackgroundGivesTheSheetExactly) {
    const Image im = sheet_on_background(200, 200, 30, 50, 40, 150, 160);
    const auto mask = textured_paper(im);
    ASSERT_TRUE(mask.has_value());
    for (uint32_t y = 0; y < 200; ++y)
        for (uint32_t x = 0; x < 200; ++x) {
            const bool sheet = x >= 50 && x < 150 && y >= 40 && y < 160;
            // A fatal check stops at the first wrong pixel instead of reporting up to 40000 of
            // them.
            ASSERT_EQ((*mask)[y * 200 + x], sheet ? 1 : 0) << x << "," << y;
        }
}

// A lamp that falls off towards the sides: the light background is 186 at the edges and 200 in
// the middle, above the edges' range (180..193), and the sheet lies in that middle.
TEST(TexturedPaper, BackgroundShadedAcrossTheFrameIsNotPaper) {
    Image im(240, 200, 1);
    for (uint32_t y = 0; y < 200; ++y)
        for (uint32_t x = 0; x < 240; ++x) {
            // u runs from -1 at the left edge to 0 in the middle. At x = 90 it is -0.25, which
            // gives level 199, so the background beside the sheet is already brighter than the
            // edges' range.
            const double u = (double(x) - 120.0) / 120.0;
            im.row(y)[x] = uint8_t(std::lround(186.0 + 14.0 * (1.0 - u * u)));
        }
    fill_rect(im, 90, 40, 150, 160, 238);
    const auto mask = textured_paper(im);
    ASSERT_TRUE(mask.has_value());
    for (uint32_t y = 0; y < 200; ++y)
        for (uint32_t x = 0; x < 240; ++x) {
            const bool sheet = x >= 90 && x < 150 && y >= 40 && y < 160;
            ASSERT_EQ((*mask)[y * 240 + x], sheet ? 1 : 0) << x << "," << y;
        }
}

TEST(TexturedPaper, GivesNone) {
    std::mt19937 rng(3);
    Image noisy = sheet_on_background(200, 200, 30, 50, 40, 150, 160);
    // The noise of 20 to 49 covers just the five outermost columns on each side; the sheet itself
    // is the one the exact test above finds.
    for (uint32_t y = 0; y < 200; ++y)
        for (uint32_t x : {0u, 1u, 2u, 3u, 4u, 195u, 196u, 197u, 198u, 199u})
            noisy.row(y)[x] = uint8_t(20 + rng() % 30);
    // The last row's sheet is 30 x 30, 900 of 40000 pixels or 2.25 %.
    struct Row {
        const char* name;
        Image image;
    } rows[] = {
        {"39 pixels wide", sheet_on_background(39, 200, 30, 10, 40, 30, 160)},
        {"39 pixels high", sheet_on_background(200, 39, 30, 50, 10, 150, 30)},
        {"white background", sheet_on_background(200, 200, 250, 50, 40, 150, 160)},
        {"varying edges", noisy},
        {"sheet below 3 %", sheet_on_background(200, 200, 30, 90, 90, 120, 120)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(textured_paper(r.image).has_value());
    }
}

TEST(TexturedPaper, LevelsOutsideTheBackgroundRangeArePaper) {
    // Background 30 flat: low 24, high 36. A flat block at 37 counts as paper, one at 36 does not.
    Image im(200, 200, 1, 30);
    fill_rect(im, 40, 40, 160, 100, 37);
    fill_rect(im, 40, 120, 160, 180, 36);
    const auto mask = textured_paper(im);
    ASSERT_TRUE(mask.has_value());
    // Both samples are taken at the middle of their block, well away from its borders, so that the
    // level alone decides.
    EXPECT_EQ((*mask)[70 * 200 + 100], 1);
    EXPECT_EQ((*mask)[150 * 200 + 100], 0);
}

}  // namespace
}  // namespace vyr_paper
