/*
 * Checks the gray conversion, the block-mean reduction, cropping, the Otsu level, the median,
 * quarter turns and float rounding against pinned values or slow loops written here. Random images
 * use fixed seeds, so a failure repeats with the same pixels. Fused and in-place variants are
 * compared with the plain calls they stand for, and the gray and fused reduction tests run their
 * bodies through paths::on_each.
 */
#include <gtest/gtest.h>

#include <random>

#include "internal.hpp"
#include "kernel_paths.hpp"

namespace vyr_paper {
namespace {

// The pixel count comes from the list, not from w and h, so a caller must pass exactly w * h
// values, row by row.
Image gray_from(uint32_t w, uint32_t h, std::vector<uint8_t> values) {
    Image im(w, h, 1);
    im.data.assign(values.begin(), values.end());
    return im;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform; the
// cast keeps the low byte of each draw.
Image random_image(uint32_t w, uint32_t h, uint8_t channels, uint32_t seed) {
    std::mt19937 rng(seed);
    Image im(w, h, channels);
    for (auto& v : im.data) v = uint8_t(rng());
    return im;
}

TEST(GrayConversion, WeightsArePinned) {
    struct Row {
        uint8_t r, g, b, y;
    } rows[] = {{255, 0, 0, 76}, {0, 255, 0, 150},     {0, 0, 255, 29},  {255, 255, 255, 255},
                {0, 0, 0, 0},    {128, 128, 128, 128}, {200, 40, 40, 88}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.r) << "," << int(r.g) << "," << int(r.b));
        EXPECT_EQ(gray_of(r.r, r.g, r.b), r.y);
        Image rgb(1, 1, 3);
        rgb.data = {r.r, r.g, r.b};
        EXPECT_EQ(to_gray(rgb).data[0], r.y);
        Image rgba(1, 1, 4);
        // The fourth channel must not change the gray level, so the expected value is that of the
        // RGB pixel.
        rgba.data = {r.r, r.g, r.b, 7};
        EXPECT_EQ(to_gray(rgba).data[0], r.y);
    }
}

TEST(GrayConversion, GrayIsAnIdenticalCopyAndRgbSpreadsIt) {
    const Image g = random_image(7, 5, 1, 1);
    EXPECT_EQ(to_gray(g), g);
    const Image rgb = to_rgb(g);
    // Stops here on a wrong layout, since the loop below indexes three bytes per pixel.
    ASSERT_EQ(rgb.channels, 3);
    for (size_t i = 0; i < g.pixels(); ++i)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(rgb.data[i * 3 + c], g.data[i]);
    Image ga(2, 1, 2);
    // Two gray pixels, each followed by a 99 in the second channel that must show up in neither
    // result.
    ga.data = {10, 99, 20, 99};
    EXPECT_EQ(to_gray(ga).data, (std::vector<uint8_t>{10, 20}));
    EXPECT_EQ(to_rgb(ga).data, (std::vector<uint8_t>{10, 10, 10, 20, 20, 20}));
    EXPECT_EQ(to_rgb(rgb), rgb);
}

// Rows shorter and longer than the wide loops' steps, and a row's start off their alignment.
TEST(GrayConversion, EveryPathGivesThePixelsGray) {
    const Image rgb = random_image(1031, 3, 3, 9);
    paths::on_each([&](detail::Kernels) {
        for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(31), size_t(32), size_t(33), size_t(1030)}) {
            SCOPED_TRACE(n);
            // One pixel in, the first row has 1030 pixels left, which is the largest n above.
            const uint8_t* s = rgb.data.data() + 3;
            // The extra last byte is a sentinel: a wide loop that stores past n pixels would
            // overwrite the 99.
            std::vector<uint8_t> out(n + 1, 99);
            detail::gray_of_rgb(s, out.data(), n);
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(out[i], gray_of(s[3 * i], s[3 * i + 1], s[3 * i + 2])) << i;
            EXPECT_EQ(out[n], 99);
        }
        const Image gray = to_gray(rgb);
        for (size_t i = 0; i < rgb.pixels(); ++i)
            ASSERT_EQ(gray.data[i], gray_of(rgb.data[3 * i], rgb.data[3 * i + 1], rgb.data[3 * i + 2]));
    });
}

// The factor is the truncated width / target, at least 1: 1799 / 600 gives 2, 599 / 600 gives 1.
// Both sides are divided by it and truncated, yet a side that has pixels keeps at least one, so 3
// rows at factor 4 become 1.
TEST(Shrink, FactorComesFromTheWidthAlone) {
    struct Row {
        uint32_t w, h, target, k, rw, rh;
    } rows[] = {{599, 10, 600, 1, 599, 10},     {1200, 10, 600, 2, 600, 5}, {1799, 10, 600, 2, 899, 5},
                {2400, 3300, 600, 4, 600, 825}, {2400, 3, 600, 4, 600, 1},  {600, 5000, 600, 1, 600, 5000}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " to " << r.target);
        const Shrunk s = shrink(Image(r.w, r.h, 1, 9), r.target);
        EXPECT_EQ(s.factor, float(r.k));
        EXPECT_EQ(s.image.width, r.rw);
        EXPECT_EQ(s.image.height, r.rh);
        for (uint8_t v : s.image.data) ASSERT_EQ(v, 9);
    }
}

TEST(Shrink, BlockMeanDropsTheRemainderAndUnusedColumns) {
    // 3 x 2 shrunk by 2 (target 1): the block 0, 0, 0, 3 gives 0; column 2 is not used.
    const Shrunk s = shrink(gray_from(3, 2, {0, 0, 200, 0, 3, 200}), 1);
    EXPECT_EQ(s.factor, 3.0f);
    // The left block sums to 3 and 3 / 4 truncates to 0, where rounding would give 1; the right
    // block sums to 33 and gives 8.
    const Shrunk s2 = shrink(gray_from(4, 2, {0, 0, 8, 8, 0, 3, 8, 9}), 2);
    EXPECT_EQ(s2.factor, 2.0f);
    EXPECT_EQ(s2.image.data, (std::vector<uint8_t>{0, 8}));
}

// The block means are quotients of exact sums: white blocks reach the largest sum of a factor,
// and past 64 the division takes another path.
TEST(Shrink, BlockMeansAreTheTruncatedQuotients) {
    std::mt19937 rng(5);
    for (uint32_t k : {2u, 3u, 4u, 5u, 7u, 8u, 13u, 64u, 65u}) {
        for (bool white : {true, false}) {
            SCOPED_TRACE(testing::Message() << "factor " << k << (white ? " white" : " random"));
            // With target 5 this width gives back k for each factor, as (5k + 4) / 5 truncates to
            // k. The height leaves at least one row over that no block may use.
            const uint32_t w = 5 * k + 4, h = 3 * k + 1;
            Image g(w, h, 1, 255);
            if (!white)
                for (auto& v : g.data) v = uint8_t(rng());
            const Shrunk s = shrink(g, 5);
            ASSERT_EQ(s.factor, float(k));
            // The size is asserted before the loops, which read the reduced image at these
            // coordinates.
            ASSERT_EQ(s.image.width, w / k);
            ASSERT_EQ(s.image.height, 3u);
            for (uint32_t Y = 0; Y < 3; ++Y)
                for (uint32_t X = 0; X < w / k; ++X) {
                    // The largest sum, 65 * 65 * 255 = 1077375, fits easily in 32 bits.
                    uint32_t sum = 0;
                    for (uint32_t y = Y * k; y < (Y + 1) * k; ++y)
                        for (uint32_t x = X * k; x < (X + 1) * k; ++x) sum += g.row(y)[x];
                    ASSERT_EQ(s.image.row(Y)[X], sum / (k * k)) << X << "," << Y;
                }
        }
    }
}

TEST(Shrink, FactorOneIsACopy) {
    const Image g = random_image(599, 31, 1, 2);
    EXPECT_EQ(shrink(g, 600).image, g);
}

// Frames of one row come from scanners: the reduction must stay inside the image.
TEST(Shrink, StripsAndEmptyImagesStayInside) {
    struct Row {
        uint32_t w, h, rw, rh;
    } rows[] = {{0, 0, 0, 0},       {1, 1, 1, 1}, {5000, 1, 625, 1},
                {1, 5000, 1, 5000}, {0, 7, 0, 0}, {7, 0, 0, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h);
        const Shrunk s = shrink(Image(r.w, r.h, 1, 100), 600);
        EXPECT_EQ(s.image.width, r.rw);
        EXPECT_EQ(s.image.height, r.rh);
        for (uint8_t v : s.image.data) ASSERT_EQ(v, 100);
    }
}

TEST(Shrink, FusedGrayReductionsMatchThePlainOnes) {
    paths::on_each([](detail::Kernels) {
        for (uint8_t channels : {1, 3, 4}) {
            SCOPED_TRACE(int(channels));
            // The width gives the factors 4, 3 and 2 for the three targets, and the height divides
            // evenly by none of them.
            const Image page = random_image(2551, 37, channels, 3);
            const Image gray = to_gray(page);
            for (uint32_t target : {600u, 800u, 900u}) {
                EXPECT_EQ(detail::shrink_gray_of(page, target, 0, 0, page.width, page.height).image,
                          shrink(gray, target).image);
                // The factor follows the rectangle's width, not the page's: 2347 gives 3, 2 and 2.
                EXPECT_EQ(detail::shrink_gray_of(page, target, 102, 1, 2347, 35).image,
                          shrink(detail::crop(gray, 102, 1, 2347, 35), target).image);
            }
            // The factors are 4 and 3, so neither reduction can be built from the other's blocks.
            const auto [a, b] = detail::shrink_gray_pair(page, 600, 800);
            EXPECT_EQ(a.image, shrink(gray, 600).image);
            EXPECT_EQ(b.image, shrink(gray, 800).image);
            EXPECT_EQ(b.factor, 3.0f);
        }
    });
}

TEST(Crop, InPlaceMatchesTheCopy) {
    for (uint8_t channels : {1, 3}) {
        const Image page = random_image(97, 41, channels, 4);
        Image cut = page;
        detail::crop_in_place(cut, 5, 3, 80, 30);
        EXPECT_EQ(cut, detail::crop(page, 5, 3, 80, 30));
    }
}

// The level belongs to the dark side, as above_threshold sets only what is greater. Every cut from
// 50 to 199 splits 50 and 200 alike, and the first wins. With a single level no cut leaves pixels
// on both sides, and the result is 0.
TEST(Otsu, Levels) {
    struct Row {
        const char* name;
        std::vector<uint8_t> values;
        uint8_t expected;
    } rows[] = {
        {"two levels", {50, 50, 200, 200, 200, 200, 200}, 50},
        {"two levels, other counts", {50, 200, 200, 200, 200, 200, 200, 200, 200}, 50},
        {"all white", {255, 255, 255}, 0},
        {"one level", {90, 90}, 0},
        {"empty", {}, 0},
        {"three levels", {0, 0, 0, 100, 100, 100, 255, 255, 255}, 100},
        {"equal variance keeps the first", {10, 20}, 10},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(otsu(gray_from(uint32_t(r.values.size()), r.values.empty() ? 0 : 1, r.values)), r.expected);
    }
}

// The element at index n / 2 of the sorted values, so an even count takes the upper middle: 1, 9
// gives 9. An empty list gives 0.
TEST(Median, TakesTheElementAtHalfTheCount) {
    EXPECT_EQ(median({7}), 7);
    EXPECT_EQ(median({1, 9}), 9);
    EXPECT_EQ(median({3, 1, 2}), 2);
    EXPECT_EQ(median({4, 4, 1, 9}), 4);
    EXPECT_EQ(median({}), 0);
}

TEST(QuarterTurns, TurnsClockwise) {
    // 3 x 2:  a b c / d e f
    const Image src = gray_from(3, 2, {'a', 'b', 'c', 'd', 'e', 'f'});
    const Image one = quarter_turns(src, 1);
    EXPECT_EQ(one.width, 2u);
    EXPECT_EQ(one.height, 3u);
    // The first row is the source's left column read from the bottom up: d, a.
    EXPECT_EQ(one.data, (std::vector<uint8_t>{'d', 'a', 'e', 'b', 'f', 'c'}));
    EXPECT_EQ(one.data[1], 'a');  // top-right is the source's top-left
    EXPECT_EQ(quarter_turns(src, 2).data, (std::vector<uint8_t>{'f', 'e', 'd', 'c', 'b', 'a'}));
    EXPECT_EQ(quarter_turns(src, 3).data, (std::vector<uint8_t>{'c', 'f', 'b', 'e', 'a', 'd'}));
    EXPECT_EQ(quarter_turns(src, 4), src);
    EXPECT_EQ(quarter_turns(src, 5), one);
}

// Pixel by pixel, as the turn is defined.
Image plain_quarter_turns(const Image& image, uint32_t n) {
    n %= 4;
    if (n == 0) return image;
    const uint32_t w = image.width, h = image.height, c = image.channels;
    // Odd turns swap width and height.
    Image out(n == 2 ? w : h, n == 2 ? h : w, image.channels);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // For one turn of a 3 x 2 image, (0, 0) goes to (1, 0); for three turns it goes to (0,
            // 2).
            const uint32_t nx = n == 1 ? h - 1 - y : n == 2 ? w - 1 - x : y;
            const uint32_t ny = n == 1 ? x : n == 2 ? h - 1 - y : w - 1 - x;
            for (uint32_t k = 0; k < c; ++k) out.row(ny)[nx * c + k] = image.row(y)[x * c + k];
        }
    return out;
}

TEST(QuarterTurns, MatchThePlainTurn) {
    struct Size {
        uint32_t w, h;
    } sizes[] = {{1, 1}, {1, 7}, {9, 1}, {64, 64}, {65, 63}, {130, 71}, {200, 129}};
    uint32_t seed = 1;
    for (const Size& z : sizes)
        for (uint8_t c : {1, 2, 3, 4}) {
            const Image im = random_image(z.w, z.h, c, seed++);
            // Counts from 4 to 7 must wrap round to 0 to 3.
            for (uint32_t n = 0; n < 8; ++n) {
                SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << "x" << int(c) << " turned " << n);
                ASSERT_EQ(quarter_turns(im, n), plain_quarter_turns(im, n));
            }
        }
}

TEST(QuarterTurns, RightThreeTimesIsLeftOnceAndLayoutStays) {
    const Image rgb = random_image(5, 3, 3, 5);
    const Image thrice = quarter_turns(quarter_turns(quarter_turns(rgb, 1), 1), 1);
    EXPECT_EQ(thrice, quarter_turns(rgb, 3));
    EXPECT_EQ(thrice.channels, 3);
    EXPECT_EQ(quarter_turns(quarter_turns(rgb, 2), 2), rgb);
    EXPECT_EQ(quarter_turns(Image(), 1), Image());
}

TEST(Rounding, HalfAwayFromZeroAndTruncation) {
    EXPECT_EQ(detail::round_away(2.5f), 3);
    EXPECT_EQ(detail::round_away(-2.5f), -3);
    // The fraction left after truncation is just under 0.5, so the value stays at 2.
    EXPECT_EQ(detail::round_away(2.4999998f), 2);
    EXPECT_EQ(detail::round_away(-0.4f), 0);
    EXPECT_EQ(detail::round_byte(254.5f), 255);
    EXPECT_EQ(detail::round_byte(300.0f), 255);
    EXPECT_EQ(detail::round_byte(-3.0f), 0);
    EXPECT_EQ(detail::to_u32(-0.5f), 0u);
    EXPECT_EQ(detail::to_u32(7.9f), 7u);
    // Converting a float beyond the range of uint32_t is undefined in C++, so to_u32 caps it
    // before the cast.
    EXPECT_EQ(detail::to_u32(1e20f), 4294967295u);
}

}  // namespace
}  // namespace vyr_paper
