/*
 * Checks two skew measures on images drawn in code: the angle of a light sheet on a dark ground,
 * and the angle of text lines on a page. The drawings start upright and are turned by rotate_gray,
 * so the expected angle is known and its sign is tested both ways. The hull, edge background, dark
 * points and score have tests of their own, with small inputs whose results can be worked out by
 * hand.
 */
#include <gtest/gtest.h>

#include "internal.hpp"

namespace vyr_paper {
namespace {

Image upright_sheet(uint32_t w, uint32_t h, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                    uint8_t bg = 30) {
    Image im(w, h, 1, bg);
    // The upper bounds are excluded, so columns 150 to 450 make a sheet 300 pixels wide.
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x) im.row(y)[x] = 230;
    return im;
}

TEST(Hull, DropsDuplicatesAndPointsOnAStraightSide) {
    const std::vector<Point> square = {{0, 0}, {2, 0}, {2, 2}, {0, 2}, {1, 0}, {0, 0}, {1, 1}, {2, 1}};
    // The order of the corners counts too: (0,0) comes first although it is given twice. (1,0) and
    // (2,1) lie on sides and (1,1) lies inside, so all three go.
    EXPECT_EQ(hull(square), (std::vector<Point>{{0, 0}, {2, 0}, {2, 2}, {0, 2}}));
    EXPECT_EQ(hull({{1, 1}, {1, 1}, {0, 0}}), (std::vector<Point>{{0, 0}, {1, 1}}));
    // Points on one line shrink to their two ends.
    EXPECT_EQ(hull({{2, 2}, {0, 0}, {1, 1}}), (std::vector<Point>{{0, 0}, {2, 2}}));
    EXPECT_TRUE(hull({}).empty());
}

TEST(PaperAngle, UprightSheetGivesZero) {
    const auto a = paper_angle(upright_sheet(600, 800, 150, 100, 450, 700));
    ASSERT_TRUE(a.has_value());
    // Compared exactly: a level sheet must not pick up a small rounding angle.
    EXPECT_EQ(*a, 0.0f);
}

TEST(PaperAngle, TurnedSheetGivesItsAngle) {
    for (float angle : {3.0f, -3.0f, 1.2f, -0.7f}) {
        SCOPED_TRACE(angle);
        // The 30 equals the default background of upright_sheet.
        const Image turned = rotate_gray(upright_sheet(600, 800, 150, 100, 450, 700), 30, angle);
        const auto a = paper_angle(turned);
        ASSERT_TRUE(a.has_value());
        EXPECT_NEAR(*a, angle, 0.1);
        // Turning by the negated result levels the sheet again.
        const auto again = paper_angle(rotate_gray(turned, 30, -*a));
        ASSERT_TRUE(again.has_value());
        EXPECT_NEAR(*again, 0.0f, 0.15);
    }
}

// The small sheet covers 50 x 50 = 2500 of 480000 pixels, about 0.5 %, well below the 5 % in its
// name.
TEST(PaperAngle, GivesNone) {
    struct Row {
        const char* name;
        Image image;
    } rows[] = {
        {"sheet fills the frame", Image(600, 800, 1, 230)},
        {"sheet below 5 %", upright_sheet(600, 800, 100, 100, 150, 150)},
        {"no pixels", Image()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(paper_angle(r.image).has_value());
    }
}

TEST(EdgeBackground, MedianOfTheSideColumnsOverTheMiddleRows) {
    Image rgb(4, 8, 3, 0);
    for (uint32_t y = 0; y < 8; ++y) {
        uint8_t* r = rgb.row(y);
        r[0] = uint8_t(10 + y);
        r[1] = 50;
        r[2] = 60;
        // Bytes 9 to 11 are pixel 3, the last column of this image.
        r[9] = uint8_t(100 + y);
        r[10] = 50;
        r[11] = 70;
    }
    // rows 2..5: red 12..15 and 102..105, sorted index 4 is 102
    const Background bg = edge_background(rgb);
    EXPECT_EQ(bg.channels, 3);
    EXPECT_EQ(bg.value, (std::array<uint8_t, 3>{102, 50, 70}));
    // A single row has no middle rows and a zero width has no columns, so the value falls back to
    // 0 despite the 90 in the pixels.
    EXPECT_EQ(edge_background(Image(30, 1, 3, 90)).value, (std::array<uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(edge_background(Image(0, 10, 1)).value[0], 0);
    // The direct gray level has to match the one taken from a full gray copy.
    EXPECT_EQ(detail::edge_gray_level(rgb), edge_background(to_gray(rgb)).value[0]);
}

// Lines of dashes on white, turned by a known angle.
Image text_lines(float angle) {
    Image im(600, 800, 1, 240);
    for (uint32_t y = 60; y < 740; y += 22)
        for (uint32_t x = 60; x < 540; ++x)
            if ((x / 9) % 3 != 2)
                for (uint32_t t = 0; t < 3; ++t) im.row(y + t)[x] = 20;
    return rotate_gray(im, 240, angle);
}

TEST(TextSkew, MeasuresTurnedLines) {
    for (float angle : {2.0f, -1.3f, 0.6f, 4.5f}) {
        SCOPED_TRACE(angle);
        const Image im = text_lines(angle);
        const auto a = text_skew(im);
        ASSERT_TRUE(a.has_value());
        EXPECT_NEAR(*a, angle, 0.1);
    }
    // Level text gives no value at all, not an angle of 0.
    EXPECT_FALSE(text_skew(text_lines(0.0f)).has_value());
}

TEST(TextSkew, DarkPointsLeaveOutTheBorderAndNeedFiveHundred) {
    Image im(100, 100, 1, 240);
    for (uint32_t x = 0; x < 100; ++x) im.row(0)[x] = im.row(99)[x] = im.row(1)[x] = 0;
    EXPECT_TRUE(dark_points(im, 100).empty());
    // 499 interior points: not enough to measure.
    Image few(600, 100, 1, 240);
    // Five rows of up to 100 points, 5 pixels apart, so none coincide and all stay clear of the
    // border.
    for (uint32_t i = 0; i < 499; ++i) few.row(10 + i / 100 * 5)[2 + i % 100 * 5] = 0;
    EXPECT_EQ(dark_points(few, 100).size(), 499u);
    EXPECT_FALSE(text_skew(few).has_value());
    EXPECT_EQ(dark_points(Image(3, 3, 1), 255).size(), 0u);
}

TEST(TextSkew, ScoreDoesNotWrapAt32Bits) {
    const std::vector<Point> points(70000, Point{10, 10});
    std::vector<uint32_t> bins;
    // All points share one bin and 70000 squared is 4900000000, above the 32-bit limit of
    // 4294967295.
    EXPECT_EQ(detail::skew_score(points, 600, 100, 0.0f, bins), 4900000000ull);
}

}  // namespace
}  // namespace vyr_paper
