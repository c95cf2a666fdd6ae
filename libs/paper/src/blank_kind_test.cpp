/*
 * Checks where the blank test and the page-kind test change their answer, using small synthetic
 * pages whose pixel counts and levels can be worked out by hand. Helpers paint exact numbers of
 * pixels onto a uniform sheet, and table rows pair the resulting image with the expected verdict,
 * often with two rows just either side of a limit. is_blank and gray_or_bw are called on
 * one-channel images, detect_kind on both gray and RGB ones. The tests share no state, and the one
 * noisy page comes from a fixed seed, so results repeat from run to run.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "internal.hpp"

namespace vyr_paper {
namespace {

// Fills the first count pixels of the inner area (rows of the image past the margins).
Image page_of(uint32_t w, uint32_t h, uint8_t base, size_t count, uint8_t value) {
    Image im(w, h, 1, base);
    // Integer division sets the margins: 1000 / 25 = 40, so the inner area spans columns 40 to
    // 959. Sides shorter than 25 pixels get no margin at all.
    const uint32_t mx = w / 25, my = h / 25;
    size_t done = 0;
    // Both loops test done, so filling stops in the middle of a row at exactly count pixels; a
    // count larger than the inner area fills just that area.
    for (uint32_t y = my; y < h - my && done < count; ++y)
        for (uint32_t x = mx; x < w - mx && done < count; ++x, ++done) im.row(y)[x] = value;
    return im;
}

TEST(IsBlank, Pages) {
    // 1000 x 1000: the inner area is 920 x 920 = 846,400 values and is not reduced.
    Image frame(1000, 1000, 1, 255);
    // The dark frame covers indices 0 to 38 and 961 to 999, which leaves one white line between it
    // and the inner area of 40 to 959.
    for (uint32_t y = 0; y < 1000; ++y)
        for (uint32_t x = 0; x < 1000; ++x)
            if (x < 39 || y < 39 || x >= 961 || y >= 961) frame.row(y)[x] = 0;
    // 2539 of 846,400 pixels is the largest whole count below 0.3 % (2539.2), so it passes at
    // sensitivity 100 and fails at 50. 423,200 is exactly half the inner area.
    struct Row {
        const char* name;
        Image image;
        uint8_t sensitivity;
        bool blank;
    } rows[] = {
        {"white at 0", Image(1000, 1000, 1, 255), 0, false},
        {"white at 1", Image(1000, 1000, 1, 255), 1, true},
        {"white at 100", Image(1000, 1000, 1, 255), 100, true},
        {"dark frame outside the inner area", frame, 50, true},
        {"light gray 210", Image(1000, 1000, 1, 210), 100, false},
        {"0.3 % black at 100", page_of(1000, 1000, 255, 2539, 0), 100, true},
        {"0.3 % black at 50", page_of(1000, 1000, 255, 2539, 0), 50, false},
        {"0.3 % black at 200 acts as 100", page_of(1000, 1000, 255, 2539, 0), 200, true},
        {"half 180, half 255", page_of(1000, 1000, 255, 423200, 180), 100, false},
        {"one white pixel", Image(1, 1, 1, 255), 50, true},
        {"no pixels", Image(0, 0, 1), 50, false},
        {"one row", Image(5000, 1, 1, 255), 50, true},
    };
    for (const Row& r : rows) {
        // The trace adds the row's name to a failure message, and EXPECT_EQ lets the remaining
        // rows run.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(is_blank(r.image, r.sensitivity), r.blank);
    }
}

// A long light-gray receipt: single-precision sums drift by several levels there.
TEST(IsBlank, LongPagesKeepAnExactMean) {
    // Neighbouring levels 220 and 221 must give different answers. The 12,000,000 pixels sum to
    // about 2.6 billion, far beyond 2^24, above which a float no longer holds every integer.
    EXPECT_FALSE(is_blank(Image(1000, 12000, 1, 220), 100));
    EXPECT_TRUE(is_blank(Image(1000, 12000, 1, 221), 100));
}

TEST(IsBlank, ColourPageMatchesItsGrayCopy) {
    Image rgb(800, 900, 3, 250);
    // Zeroing just the first channel of 600 pixels makes them coloured, so the two paths agree
    // only if they turn colour into gray alike.
    for (uint32_t x = 100; x < 700; ++x) rgb.row(450)[x * 3] = 0;
    // The expected value is the other path's answer, not a constant: clean() uses is_blank_page
    // when it has made no gray copy, and the verdict must not depend on that.
    EXPECT_EQ(detail::is_blank_page(rgb, 50), is_blank(to_gray(rgb), 50));
    EXPECT_EQ(detail::is_blank_page(rgb, 1), is_blank(to_gray(rgb), 1));
}

// Lays the parts side by side from the left in a single row, so neighbours exist only to the left
// and right. The counts must add up to at most n, since the write index is not checked.
Image share_of(uint32_t n, std::vector<std::pair<uint32_t, uint8_t>> parts, uint8_t rest) {
    Image im(n, 1, 1, rest);
    uint32_t at = 0;
    for (auto [count, value] : parts)
        for (uint32_t i = 0; i < count; ++i) im.data[at++] = value;
    return im;
}

// A filled rectangle covering x to x + w - 1 and y to y + h - 1; it must lie inside the image.
struct Rect {
    uint32_t x, y, w, h;
    uint8_t value;
};

Image drawn(uint32_t w, uint32_t h, uint8_t paper, std::vector<Rect> rects) {
    Image im(w, h, 1, paper);
    // Rectangles are painted in list order, so a later one overwrites an earlier one where they
    // overlap.
    for (const Rect& r : rects)
        for (uint32_t y = r.y; y < r.y + r.h; ++y)
            for (uint32_t x = r.x; x < r.x + r.w; ++x) im.row(y)[x] = r.value;
    return im;
}

// One isolated mid-tone pixel `gap` pixels right of an ink pixel, on a grid of 12 x 12 pairs.
Image pairs(uint32_t gap) {
    std::vector<Rect> rects;
    // The pitch of 8 keeps a pair's own ink the nearest for gaps below 4: at gap 3 the next ink is
    // 5 pixels away. The 144 mid-tones are 1.44 % of 10,000 pixels for either gap, so distance
    // alone decides.
    for (uint32_t y = 4; y < 100; y += 8)
        for (uint32_t x = 4; x < 100; x += 8) {
            rects.push_back({x, y, 1, 1, 0});
            rects.push_back({x + gap, y, 1, 1, 128});
        }
    return drawn(100, 100, 255, rects);
}

// Faint strokes: one pixel of the given value every ten columns.
Image strokes(uint8_t value) {
    std::vector<Rect> rects;
    // Ten strokes cover 10 % of the page whatever the value, so differing verdicts come from the
    // tone alone.
    for (uint32_t x = 5; x < 100; x += 10) rects.push_back({x, 0, 1, 100, value});
    return drawn(100, 100, 255, rects);
}

// Paper of level 240 with noise of about 8 levels deviation (a sum of four uniform steps).
Image noisy(uint8_t tint_level) {
    Image im = drawn(200, 200, 240, {{20, 20, 60, 60, tint_level}});
    // The fixed seed and the wrapping 32-bit arithmetic give the same noise on every run.
    uint32_t state = 1;
    for (uint8_t& v : im.data) {
        int sum = 0;
        for (int k = 0; k < 4; ++k) {
            state = state * 1664525u + 1013904223u;
            // Uses the top byte because the low bits of such a generator repeat quickly. Each step
            // lies in -7 to 6, with a deviation of about 4, so four of them give about 8.
            sum += int(state >> 24) % 14 - 7;
        }
        // Without the clamp, 240 + 24 = 264 would wrap to 8 and scatter black specks over the
        // paper.
        v = uint8_t(std::clamp(int(v) + sum, 0, 255));
    }
    return im;
}

TEST(GrayOrBw, Shares) {
    // Ink pixels flanked by mid-tones, as an anti-aliased glyph's rim: 40 % mid-tones, all of them
    // beside ink, so black and white (the old count on mid-tones anywhere made this gray).
    std::vector<Rect> rims;
    // Ink covers 10 % of the page, below the 14 % that still counts as black and white, so the
    // verdict rests on the mid-tones.
    for (uint32_t x = 2; x < 98; x += 10) {
        rims.push_back({x - 2, 0, 2, 100, 128});
        rims.push_back({x, 0, 1, 100, 0});
        rims.push_back({x + 1, 0, 2, 100, 128});
    }
    // Tints are judged against the paper's level: 208 on 238 and 225 on 255 are both 30 below and
    // count, while 226 on 255 does not. Shape matters too: a 20 x 20 block of level 90 is gray at
    // 4 % of the page, yet one-pixel strokes of the same level are not at 10 %.
    struct Row {
        const char* name;
        Image image;
        Kind kind;
    } rows[] = {
        {"14 % black", share_of(800, {{112, 0}}, 255), Kind::Bw},
        {"16 % black", share_of(800, {{128, 0}}, 255), Kind::Gray},
        {"1.5 % mid-tone away from ink", share_of(800, {{12, 128}}, 255), Kind::Gray},
        {"0.125 % mid-tone away from ink", share_of(800, {{1, 128}}, 255), Kind::Bw},
        {"0.25 % mid-tone away from ink", share_of(800, {{2, 128}}, 255), Kind::Gray},
        {"mid-tones on the rims of ink", drawn(100, 100, 255, rims), Kind::Bw},
        {"1.44 % mid-tone two pixels from ink", pairs(2), Kind::Bw},
        {"1.44 % mid-tone three pixels from ink", pairs(3), Kind::Gray},
        {"light tint 30 under the paper", drawn(100, 100, 238, {{10, 10, 40, 25, 208}}), Kind::Gray},
        {"light tint 18 under the paper is paper", drawn(100, 100, 238, {{10, 10, 40, 25, 220}}), Kind::Bw},
        {"deep tint away from ink and paper", drawn(100, 100, 255, {{10, 10, 20, 20, 90}}), Kind::Gray},
        {"faint strokes of a deep tone", strokes(90), Kind::Bw},
        {"faint strokes of a mid-tone", strokes(150), Kind::Gray},
        {"noisy paper is no tint", noisy(240), Kind::Bw},
        {"a tint five deviations under noisy paper", noisy(195), Kind::Gray},
        {"69 is ink, not a tone", share_of(800, {{12, 69}}, 255), Kind::Bw},
        {"the lightest tone on white paper", share_of(800, {{12, 225}}, 255), Kind::Gray},
        {"one level lighter is paper", share_of(800, {{12, 226}}, 255), Kind::Bw},
        {"one white pixel", Image(1, 1, 1, 255), Kind::Bw},
        {"no pixels", Image(), Kind::Bw},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(gray_or_bw(r.image), r.kind);
    }
}

struct Patch {
    uint32_t x, y, w, h;
    std::array<uint8_t, 3> rgb;
};

// 600 x 848 pixels: cells of one pixel, a grid of 600 x 848.
Image cells(std::vector<Patch> patches, uint32_t w = 600, uint32_t h = 848) {
    Image im(w, h, 3, 255);
    for (const Patch& p : patches)
        for (uint32_t y = p.y; y < p.y + p.h; ++y)
            for (uint32_t x = p.x; x < p.x + p.w; ++x) std::copy_n(p.rgb.data(), 3, im.row(y) + x * 3);
    return im;
}

TEST(DetectKind, ClusteredColour) {
    constexpr std::array<uint8_t, 3> red{255, 0, 0};
    // The expected counts are a patch's cells less its four corners: 7 x 37 - 4 = 255 and 6 x 43 -
    // 4 = 254. Between them lies 0.05 % of the 508,800 cells, 254.4. In the dark and pale rows a
    // channel spread of 50 counts as colour, while 40 and 25 do not.
    struct Row {
        const char* name;
        Image image;
        Kind kind;
    } rows[] = {
        {"white RGB page", cells({}), Kind::Bw},
        {"7 x 37 cells count 255", cells({{100, 100, 7, 37, red}}), Kind::Color},
        {"6 x 43 cells count 254", cells({{100, 100, 6, 43, red}}), Kind::Bw},
        {"3 x 3 cells count 5", cells({{100, 100, 3, 3, red}}), Kind::Bw},
        {"40 x 40 cells", cells({{100, 100, 40, 40, red}}), Kind::Color},
        {"dark navy is colour", cells({{100, 100, 40, 40, {20, 20, 70}}}), Kind::Color},
        {"dark red is not", cells({{100, 100, 40, 40, {50, 10, 10}}}), Kind::Bw},
        {"pale red is not", cells({{100, 100, 40, 40, {255, 230, 230}}}), Kind::Bw},
        {"a rule one cell wide counts nothing", cells({{50, 100, 500, 1, red}}), Kind::Bw},
        {"a band two cells wide counts", cells({{50, 100, 300, 2, red}}), Kind::Color},
        {"two pixels high", cells({{0, 0, 600, 2, red}}, 600, 2), Kind::Gray},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(detect_kind(r.image), r.kind);
    }
}

// Lines that are no content of the page: a sensor stripe down the whole page, bands of lid along
// its top and bottom. Print (square blots of ink), a tint block, a picture band and a rule are kept.
TEST(DetectKind, StripesAndLidBandsAreNoContent) {
    // The blots stay within rows 40 to 750, so lid bands over rows 0 to 39 and 770 to 799 cover no
    // print.
    auto printed = [](uint32_t channels) {
        Image im(600, 800, channels, 238);
        for (uint32_t y = 40; y < 760; y += 12)
            for (uint32_t x = 40; x < 560; x += 9)
                for (uint32_t dy = 0; dy < 3; ++dy)
                    for (uint32_t dx = 0; dx < 3; ++dx)
                        std::fill_n(im.row(y + dy) + (x + dx) * channels, channels, 20);
        return im;
    };
    // Takes the page by value and returns the changed copy. The values repeat over the channels,
    // so a single one gives a neutral stripe on any page and three give a tint.
    auto columns = [](Image im, uint32_t x0, uint32_t n, std::vector<uint8_t> value) {
        for (uint32_t y = 0; y < im.height; ++y)
            for (uint32_t x = x0; x < x0 + n; ++x)
                for (uint32_t k = 0; k < im.channels; ++k)
                    im.row(y)[x * im.channels + k] = value[k % value.size()];
        return im;
    };
    // A varying band runs through levels 90 to 199 along each row, as a picture would, while a
    // plain one is a flat 200, as lid is.
    auto rows = [](Image im, uint32_t y0, uint32_t n, bool varying) {
        for (uint32_t y = y0; y < y0 + n; ++y)
            for (uint32_t x = 0; x < im.width; ++x)
                std::fill_n(im.row(y) + x * im.channels, im.channels,
                            uint8_t(varying ? 90 + (x * 7) % 110 : 200));
        return im;
    };
    // Kept cases differ from dropped ones in one property: width (40 columns against 4), variation
    // along the row, or position (row 300 against the edge). The 4-column stripe is 0.67 % of the
    // page, a mid-tone share that could make it gray if it were counted.
    const struct Row {
        const char* name;
        Image page;
        Kind kind;
    } cases[] = {
        {"print", printed(1), Kind::Bw},
        {"gray stripe, 4 columns", columns(printed(1), 300, 4, {150}), Kind::Bw},
        {"tinted stripe, 3 columns", columns(printed(3), 200, 3, {200, 120, 120}), Kind::Bw},
        {"black rule", columns(printed(1), 300, 2, {0}), Kind::Bw},
        {"lid bands above and below", rows(rows(printed(1), 0, 40, false), 770, 30, false), Kind::Bw},
        {"tint block 40 columns wide", columns(printed(1), 300, 40, {150}), Kind::Gray},
        {"picture band along the top", rows(printed(1), 0, 40, true), Kind::Gray},
        {"lid band inside the page", rows(printed(1), 300, 40, false), Kind::Gray},
    };
    for (const Row& r : cases) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(detect_kind(r.page), r.kind);
    }
}

TEST(DetectKind, GrayPagesAreNeverColourAndCellsGrowWithTheWidth) {
    EXPECT_EQ(detect_kind(Image(600, 848, 1, 255)), Kind::Bw);
    // 1200 wide: cells of 2 x 2 whose means are the averages of their four pixels.
    Image im(1200, 1696, 3, 255);
    // Even coordinates put exactly one red pixel in each 2 x 2 cell, giving a block of 40 x 40
    // coloured cells.
    for (uint32_t y = 200; y < 280; y += 2)
        for (uint32_t x = 200; x < 280; x += 2) {
            uint8_t* p = im.row(y) + x * 3;
            p[1] = p[2] = 0;  // one red pixel of four: means 255, 191, 191, spread 64
        }
    EXPECT_EQ(detect_kind(im), Kind::Color);
}

}  // namespace
}  // namespace vyr_paper
