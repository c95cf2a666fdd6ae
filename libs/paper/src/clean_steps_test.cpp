/*
 * Checks the single steps behind page cleaning one at a time, on synthetic images whose right
 * result can be worked out by hand. The simple rules (note text, receipt width, share of mid
 * tones, margin trimming) are tested with values on both sides of their limits. The painting steps
 * take a page together with its gray copy, and the tests check that both end up changed alike.
 * Region painting and colour whitening are compared with a plain pixel-by-pixel version written
 * out in the test, which defines the expected result.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal.hpp"

namespace vyr_paper {
namespace {

// The note drops the sign and keeps one decimal: -1.34 gives 1.3, and 0.96 rounds up to 1.0.
TEST(CleanSteps, StraightenedNoteShowsOneDecimal) {
    EXPECT_EQ(detail::straightened_note(-1.34f), "Straightened 1.3\u00b0");
    EXPECT_EQ(detail::straightened_note(2.0f), "Straightened 2.0\u00b0");
    EXPECT_EQ(detail::straightened_note(0.96f), "Straightened 1.0\u00b0");
}

// The accepted range is a physical width, so its pixel limits scale with the dpi: 296 to 1062 at
// 300 dpi, 591 to 2125 at 600, or about 25 to 90 mm (296 / 300 * 25.4 = 25.06). The 5000x296 row
// shows that the shorter side counts. Without a dpi (0) no width can be worked out, and the answer
// is false.
TEST(CleanSteps, ReceiptWidth) {
    struct Row {
        uint32_t w, h, dpi;
        bool receipt;
    } rows[] = {
        {295, 3000, 300, false},  {296, 3000, 300, true},  {1062, 3000, 300, true}, {1063, 3000, 300, false},
        {5000, 296, 300, true},   {590, 4000, 600, false}, {591, 4000, 600, true},  {2125, 4000, 600, true},
        {2126, 4000, 600, false}, {500, 3000, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " at " << r.dpi);
        EXPECT_EQ(receipt_width(r.w, r.h, r.dpi), r.receipt);
    }
}

// The limit is inclusive: a third count of 12 against 100 passes, 13 does not. All counts at zero
// are accepted too.
TEST(CleanSteps, ReceiptAcceptedUpToTwelvePercentMidTones) {
    EXPECT_TRUE(detail::receipt_accepted({100, 0, 12}));
    EXPECT_FALSE(detail::receipt_accepted({100, 0, 13}));
    EXPECT_TRUE(detail::receipt_accepted({0, 0, 0}));
}

struct Margin {
    enum Side { Left, Right, Top, Bottom } side;
    uint32_t depth;
    uint8_t value;
};

// Margins are painted in list order, so a later one overwrites an earlier one where they meet. A
// depth must not exceed the side it is measured on: w - m.depth is unsigned and would wrap.
Image trimmed_page(uint32_t w, uint32_t h, uint8_t paper, std::vector<Margin> margins) {
    Image im(w, h, 1, paper);
    for (const Margin& m : margins)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const bool in = (m.side == Margin::Left && x < m.depth) ||
                                (m.side == Margin::Right && x >= w - m.depth) ||
                                (m.side == Margin::Top && y < m.depth) ||
                                (m.side == Margin::Bottom && y >= h - m.depth);
                if (in) im.row(y)[x] = m.value;
            }
    return im;
}

// A margin that is found is cut with two extra lines: 10 dark columns on the left give 12, 20 dark
// rows at the bottom give 22. The bottom cut is capped at h/8, so 49 rows give 50 and not 51. On a
// textured page m is the limit: with m at 5, a depth of 4 gives 5 and a depth of 10 gives 0.
TEST(CleanSteps, MarginTrim) {
    struct Row {
        const char* name;
        Image page;
        bool textured;
        uint32_t m;
        uint32_t left, right, bottom;
    } rows[] = {
        {"top margin stays", trimmed_page(400, 400, 230, {{Margin::Top, 20, 50}}), false, 0, 0, 0, 0},
        {"bottom margin and two rows", trimmed_page(400, 400, 230, {{Margin::Bottom, 20, 50}}), false, 0, 0,
         0, 22},
        {"bottom margin up to h/8", trimmed_page(400, 400, 230, {{Margin::Bottom, 49, 50}}), false, 0, 0, 0,
         50},
        {"margin deeper than h/8 stays", trimmed_page(400, 400, 230, {{Margin::Bottom, 60, 50}}), false, 0, 0,
         0, 0},
        {"left and right", trimmed_page(400, 400, 230, {{Margin::Left, 10, 50}, {Margin::Right, 5, 50}}),
         false, 0, 12, 7, 0},
        {"margin within 12 levels is paper", trimmed_page(400, 400, 230, {{Margin::Left, 10, 218}}), false, 0,
         0, 0, 0},
        {"textured limit", trimmed_page(400, 400, 230, {{Margin::Left, 10, 50}}), true, 5, 0, 0, 0},
        {"textured limit caps the trim", trimmed_page(400, 400, 230, {{Margin::Left, 4, 50}}), true, 5, 5, 0,
         0},
        {"199 wide", trimmed_page(199, 400, 230, {{Margin::Left, 10, 50}}), false, 0, 0, 0, 0},
        {"column level 179", trimmed_page(400, 400, 179, {{Margin::Left, 10, 50}}), false, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const detail::Trim t =
            detail::margin_trim(r.page, 0, 0, r.page.width, r.page.height, r.textured, r.m);
        EXPECT_EQ(t.left, r.left);
        EXPECT_EQ(t.right, r.right);
        EXPECT_EQ(t.bottom, r.bottom);
    }
    // Column 0 already at the level: the darker columns after it are kept.
    Image first_white = trimmed_page(400, 400, 230, {{Margin::Left, 10, 50}});
    for (uint32_t y = 0; y < 400; ++y) first_white.row(y)[0] = 230;
    EXPECT_EQ(detail::margin_trim(first_white, 0, 0, 400, 400, false, 0).left, 0u);
    // The rectangle is measured in place: a margin outside it does not count.
    const Image framed = trimmed_page(500, 500, 230, {{Margin::Left, 50, 50}});
    // The dark columns are 0 to 49. A rectangle starting at x 50 holds none of them; one starting
    // at 40 holds ten, which gives 10 + 2 = 12.
    EXPECT_EQ(detail::margin_trim(framed, 50, 0, 450, 500, false, 0).left, 0u);
    EXPECT_EQ(detail::margin_trim(framed, 40, 0, 460, 500, false, 0).left, 12u);
}

TEST(CleanSteps, BackgroundFillPaintsOnlyWhatTouchesTheBorder) {
    Image page(300, 300, 3, 230);
    auto paint = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
        for (uint32_t y = y0; y < y1; ++y)
            for (uint32_t x = x0; x < x1; ++x) std::fill_n(page.row(y) + x * 3, 3, 20);
    };
    paint(0, 0, 300, 8);        // dark band along the top, joined to the border
    paint(100, 100, 140, 140);  // dark block inside the page
    Image gray = to_gray(page);
    detail::background_fill(page, gray);
    EXPECT_EQ(page.row(3)[150 * 3], 255);
    EXPECT_EQ(page.row(120)[120 * 3], 20);
    // The fill has to update the gray copy along with the page, so a fresh conversion of the
    // painted page must equal it.
    EXPECT_EQ(gray, to_gray(page));

    // Nothing dark touches the border here, so the page must come back unchanged.
    Image inside(300, 300, 1, 230);
    for (uint32_t y = 100; y < 140; ++y) std::fill_n(inside.row(y) + 100, 40, 20);
    const Image before = inside;
    Image inside_gray = inside;
    detail::background_fill(inside, inside_gray);
    EXPECT_EQ(inside, before);
}

TEST(CleanSteps, RegionPaintingMatchesThePixelByPixelForm) {
    // Blocks that do not divide the page, a last row and column of blocks reaching the edge.
    struct Row {
        uint32_t w, h, c, factor;
    } rows[] = {{103, 77, 3, 4}, {103, 77, 1, 4}, {40, 40, 3, 1}, {50, 33, 3, 7}, {5, 3, 1, 8}};
    uint32_t state = 7;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << "x" << r.c << " factor " << r.factor);
        // A page smaller than one block still gets one: 5x3 with factor 8 gives 1x1, not 0x0.
        const uint32_t sw = std::max(r.w / r.factor, 1u), sh = std::max(r.h / r.factor, 1u);
        std::vector<uint8_t> region(size_t(sw) * sh);
        // The state runs on from row to row, so the rows get different patterns while every run of
        // the test gets the same ones. Bit 16 is taken because the lowest bits of such a generator
        // repeat after a few steps.
        for (uint8_t& v : region) v = ((state = state * 1103515245u + 12345u) >> 16) & 1;
        Image page(r.w, r.h, uint8_t(r.c), 90);
        // Level 91 differs from the page's 90 on purpose of the check: a gray copy rebuilt from
        // the page instead of painted would not match.
        Image gray(r.w, r.h, 1, 91);
        Image plain = page, plain_gray = gray;
        for (uint32_t y = 0; y < r.h; ++y)
            for (uint32_t x = 0; x < r.w; ++x)
                if (region[size_t(std::min(y / r.factor, sh - 1)) * sw + std::min(x / r.factor, sw - 1)]) {
                    std::fill_n(plain.row(y) + size_t(x) * r.c, r.c, 255);
                    plain_gray.row(y)[x] = 255;
                }
        detail::paint_region(page, gray, region, sw, sh, r.factor);
        EXPECT_EQ(page, plain);
        EXPECT_EQ(gray, plain_gray);
    }
}

TEST(CleanSteps, ColourWhiteningMatchesThePlainFormOnEveryColour) {
    // 4096 * 4096 is 2^24, one pixel for each possible RGB value.
    Image all(4096, 4096, 3);
    for (uint32_t i = 0; i < (1u << 24); ++i) {
        all.data[size_t(i) * 3] = uint8_t(i >> 16);
        all.data[size_t(i) * 3 + 1] = uint8_t(i >> 8);
        all.data[size_t(i) * 3 + 2] = uint8_t(i);
    }
    Image plain = all;
    const auto table = whitening_table();
    uint8_t* p = plain.data.data();
    for (size_t i = 0, n = plain.pixels(); i < n; ++i, p += 3) {
        const uint32_t luma =
            detail::to_u32(0.299f * float(p[0]) + 0.587f * float(p[1]) + 0.114f * float(p[2]));
        if (luma == 0) continue;
        const uint32_t target = table[std::min(luma, 255u)];
        // Whitening only lightens. Skipping here also keeps target - luma, which is unsigned, from
        // wrapping.
        if (target <= luma) continue;
        // Each channel gets the same amount, so the differences between channels stay until one is
        // capped at 255.
        for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::min(p[c] + (target - luma), 255u));
    }
    detail::whiten_colour(all);
    EXPECT_TRUE(all == plain);
}

}  // namespace
}  // namespace vyr_paper
