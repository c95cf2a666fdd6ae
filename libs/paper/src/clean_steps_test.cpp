#include <gtest/gtest.h>

#include "internal.hpp"

namespace vyr_paper {
namespace {

TEST(CleanSteps, StraightenedNoteShowsOneDecimal) {
    EXPECT_EQ(detail::straightened_note(-1.34f), "Straightened 1.3\u00b0");
    EXPECT_EQ(detail::straightened_note(2.0f), "Straightened 2.0\u00b0");
    EXPECT_EQ(detail::straightened_note(0.96f), "Straightened 1.0\u00b0");
}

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
        EXPECT_EQ(detail::receipt_width(r.w, r.h, r.dpi), r.receipt);
    }
}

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
    EXPECT_EQ(gray, to_gray(page));

    Image inside(300, 300, 1, 230);
    for (uint32_t y = 100; y < 140; ++y) std::fill_n(inside.row(y) + 100, 40, 20);
    const Image before = inside;
    Image inside_gray = inside;
    detail::background_fill(inside, inside_gray);
    EXPECT_EQ(inside, before);
}

}  // namespace
}  // namespace vyr_paper
