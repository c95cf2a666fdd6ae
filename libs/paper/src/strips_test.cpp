/*
 * Runs clear_edge_strips on drawn pages and counts the white columns it leaves at an edge. The
 * pages are 235, not 255, so painted white can be told from untouched paper. Expected depths
 * follow from the band: its last line, any fringe, then a margin of three lines, capped by the
 * depth limit. Cases that must not change are compared with a full copy taken before the call.
 */
#include <gtest/gtest.h>

#include "internal.hpp"

namespace vyr_paper {
namespace {

// These sizes limit the depth to 2480 / 40 = 62 columns at the sides and 3508 / 40 = 87 rows at
// the bottom.
constexpr uint32_t kW = 2480, kH = 3508;

struct Band {
    uint32_t from, to;  // columns (or rows from the edge), to excluded
    uint8_t value;
};

// A 235 page (paper level 235, dark below 210) with bands along its left edge.
Image page_with(std::vector<Band> bands, uint8_t channels = 1, bool right = false) {
    Image im(kW, kH, channels, 235);
    for (const Band& b : bands)
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t i = b.from; i < b.to; ++i) {
                // For the right edge the band is mirrored, so column 0 of a band is the outermost
                // one on either side.
                const uint32_t x = right ? kW - 1 - i : i;
                for (uint8_t c = 0; c < channels; ++c) im.row(y)[x * channels + c] = b.value;
            }
    return im;
}

// Columns from the left (or right) edge that were painted white.
uint32_t painted(const Image& im, bool right = false) {
    uint32_t n = 0;
    while (n < im.width) {
        const uint32_t x = right ? im.width - 1 - n : n;
        bool white = true;
        // Looks at every 97th row and at the first channel, which is enough for strips that run
        // the full height.
        for (uint32_t y = 0; y < im.height && white; y += 97) white = im.row(y)[x * im.channels] == 255;
        if (!white) break;
        ++n;
    }
    return n;
}

TEST(EdgeStrips, LeftBands) {
    struct Row {
        const char* name;
        std::vector<Band> bands;
        bool flag;
        uint32_t depth;  // columns painted white; 0 when the page stays as it was
    } rows[] = {
        {"black band of 30 columns", {{0, 30, 0}}, false, 33},
        {"black band of 30 columns, dark background", {{0, 30, 0}}, true, 33},
        {"black band of 100 columns stops at the depth limit", {{0, 100, 0}}, false, 62},
        {"very dark band behind white columns is not a strip", {{20, 26, 0}}, false, 0},
        {"very dark band behind white columns, dark background", {{20, 26, 0}}, true, 29},
        {"gray band behind white columns", {{20, 26, 150}}, false, 29},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Image im = page_with(r.bands);
        // painted() sees just the white run at the edge; the copy also shows a change elsewhere on
        // the page.
        const Image before = im;
        clear_edge_strips(im, r.flag);
        EXPECT_EQ(painted(im), r.depth);
        if (r.depth == 0) {
            EXPECT_EQ(im, before);
        }
        if (r.depth == 62) {
            // The band is 100 wide, so the first column past the limit must still be black.
            EXPECT_EQ(im.row(100)[62], 0);
        }
    }
}

TEST(EdgeStrips, RaggedFringeExtendsTheStrip) {
    Image im = page_with({{0, 10, 0}});
    // dark at every third of ten sample rows: share 0.3 in columns 10 to 14
    for (uint32_t y = 0; y < kH; y += 4)
        if ((y / 4) % 10 < 3)
            for (uint32_t x = 10; x < 15; ++x) im.row(y)[x] = 0;
    clear_edge_strips(im, false);
    EXPECT_EQ(painted(im), 18u);
}

TEST(EdgeStrips, LeftUntouched) {
    struct Row {
        const char* name;
        Image image;
    } rows[] = {
        {"199 wide", Image(199, 3000, 1, 0)},
        {"199 high", Image(3000, 199, 1, 0)},
        {"dark centre", Image(kW, kH, 1, 20)},
        {"four channels", Image(300, 300, 4, 0)},
    };
    // The dark centre gives a paper level of 20, below 25, so no pixel counts as dark.
    for (Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Image before = r.image;
        clear_edge_strips(r.image, true);
        EXPECT_EQ(r.image, before);
    }
    Image top = page_with({});
    // Thirty rows at the top touch 8 of the 877 samples in a side column, far from the share of
    // 0.8 a strip needs.
    for (uint32_t y = 0; y < 30; ++y) std::fill_n(top.row(y), kW, 0);
    const Image before = top;
    clear_edge_strips(top, true);
    EXPECT_EQ(top, before);
}

TEST(EdgeStrips, ColouredBandsStayInRgbOnly) {
    Image rgb(kW, kH, 3, 235);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < 30; ++x) {
            uint8_t* p = rgb.row(y) + x * 3;
            // The spread between the channels is 170, so these lines are dropped although they are
            // dark.
            p[0] = 200;
            p[1] = p[2] = 30;
        }
    clear_edge_strips(rgb, true);
    EXPECT_EQ(painted(rgb), 0u);
    EXPECT_EQ(rgb.row(5)[0], 200);
    // The same band as plain gray has no colour to spare it and is painted: 30 + 3 columns.
    Image gray = page_with({{0, 30, gray_of(200, 30, 30)}});
    clear_edge_strips(gray, true);
    EXPECT_EQ(painted(gray), 33u);
}

TEST(EdgeStrips, BothSidesAndBottom) {
    Image im = page_with({{0, 30, 0}});
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = kW - 20; x < kW; ++x) im.row(y)[x] = 0;
    // The 40 black rows add 10 of 877 samples to each side column, too few to deepen the side
    // strips.
    for (uint32_t y = kH - 40; y < kH; ++y) std::fill_n(im.row(y), kW, 0);
    clear_edge_strips(im, false);
    EXPECT_EQ(painted(im), 33u);
    EXPECT_EQ(painted(im, true), 23u);
    // 40 rows plus the margin of three: row 43 from the bottom is white, row 44 is still paper.
    EXPECT_EQ(im.row(kH - 43)[kW / 2], 255);
    EXPECT_EQ(im.row(kH - 44)[kW / 2], 235);

    // Black in RGB has a spread of 0, so the colour rule does not spare it.
    Image right = page_with({{0, 30, 0}}, 3, true);
    clear_edge_strips(right, false);
    EXPECT_EQ(painted(right, true), 33u);
    EXPECT_EQ(painted(right), 0u);
    EXPECT_EQ(right.row(9)[0], 235);
}

}  // namespace
}  // namespace vyr_paper
