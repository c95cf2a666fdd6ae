/*
 * Checks the calibration on synthetic frames whose samples are computed, so the expected gains can
 * be worked out by hand. Frames from frame_of and WhiteSheet go through cal::measure, which
 * returns either gains or a refusal message, and the gains then go through cal::apply onto an
 * image. Further tests call the inner steps directly with tiny inputs, so a failure there points
 * at one step instead of at the whole chain. The label tests change the process-wide time zone and
 * unset it again after each test.
 */
#include "vyr_scan_core/pages/calibration_gains.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace cal = vyr_scan_core::calibration;
using vyr_paper::Image;
using vyr_scan_core::scanner::Frame;

namespace {

// A colour frame whose sample at (x, y, channel) is level(x, y, channel).
Frame frame_of(uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t, uint32_t, int)>& level) {
    Frame f;
    f.width = w;
    f.height = h;
    f.dpi = 300;
    // Samples lie row by row, three interleaved bytes per pixel. The cast comes first so that the
    // product is not computed in 32 bits.
    f.data.resize(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) f.data[(size_t(y) * w + x) * 3 + c] = level(x, y, c);
    return f;
}

Frame even(uint32_t w, uint32_t h, uint8_t v) {
    return frame_of(w, h, [v](uint32_t, uint32_t, int) { return v; });
}

// A white sheet on a dark scanner background: a smooth sensor shading that stays above 0.95 of
// the white, slightly different per channel, a darker stripe of a few columns and seeded noise.
struct WhiteSheet {
    // The sheet covers columns 100 to 1899, both included, with background on either side. The
    // stripe's five columns stay well under the mark limit worked out in the DimColumns case
    // below: 100 × 5 = 500.
    uint32_t width = 2000;
    uint32_t height = 1200;
    uint32_t sheet_from = 100;
    uint32_t sheet_to = 1899;
    uint32_t stripe_from = 700;
    uint32_t stripe_columns = 5;
    float stripe = 0.86f;  // of the white: its gains (about 1.16) stay below 1.25 and above 1.1
    float white = 236.0f;
    float noise = 1.5f;
    uint32_t seed = 1;

    // The cosine keeps the factor between 0.955 and 0.995. The channel number stretches its period
    // by 1.0, 1.1 or 1.2, so the channels are darkest at different columns and one shared gain per
    // column would not even them out.
    float shading(uint32_t x, int c) const {
        const float u = float(x) / float(width);
        return 0.975f + 0.02f * std::cos(6.2831853f * u * (1.0f + 0.1f * float(c)));
    }
    bool in_stripe(uint32_t x) const { return x >= stripe_from && x < stripe_from + stripe_columns; }

    Frame make() const {
        // Reseeded on each call, and frame_of asks for samples in a fixed order, so one seed gives
        // the same frame each time.
        std::mt19937 rng(seed);
        std::normal_distribution<float> jitter(0.0f, noise);
        return frame_of(width, height, [&](uint32_t x, uint32_t, int c) -> uint8_t {
            // The remainder keeps the noise within -2..2, so the background reads 23 to 27 and
            // cannot wrap below zero.
            if (x < sheet_from || x > sheet_to) return uint8_t(25 + int(jitter(rng)) % 3);
            float v = white * shading(x, c) * (in_stripe(x) ? stripe : 1.0f) + jitter(rng);
            // Clamped before the narrowing, since a value such as 256 would wrap to 0. The bounds
            // are long because std::clamp needs the type that lround returns.
            return uint8_t(std::clamp(std::lround(v), 0L, 255L));
        });
    }
};

// Takes the frame by value so that its bytes can be moved into the image instead of copied.
Image image_of(Frame f) {
    Image img;
    img.width = f.width;
    img.height = f.height;
    img.channels = f.gray ? 1 : 3;
    img.data = std::move(f.data);
    return img;
}

// Needs a three-channel image with at least one row. For an even height it takes the upper of the
// two middle values: element 600 of 1200.
uint8_t column_median(const Image& img, uint32_t x, int c) {
    std::vector<uint8_t> v;
    for (uint32_t y = 0; y < img.height; ++y) v.push_back(img.row(y)[x * 3 + c]);
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

}  // namespace

TEST(CalibrationMeasure, EvensOutAShadedSheetWithADarkStripe) {
    WhiteSheet sheet;
    auto gains = cal::measure(sheet.make());
    ASSERT_TRUE(gains) << gains.error();
    EXPECT_EQ(gains->gains.size(), sheet.width);
    EXPECT_EQ(gains->dpi, 300u);
    // Shading alone varies by at most 0.995 / 0.955, about 1.04, so just the stripe's columns
    // should count as weak.
    EXPECT_EQ(gains->weak, sheet.stripe_columns);
    for (const auto& g : gains->gains)
        for (float v : g) {
            ASSERT_GE(v, 0.8f);
            ASSERT_LE(v, 1.25f);
        }

    // Same shading and stripe, new noise: the gains must correct the sensor's pattern, not the
    // noise they were measured from.
    WhiteSheet second = sheet;
    second.seed = 2;
    Image img = image_of(second.make());
    cal::apply(img, *gains, 300);
    for (int c = 0; c < 3; ++c) {
        std::vector<int> medians;
        for (uint32_t x = sheet.sheet_from; x <= sheet.sheet_to; ++x)
            medians.push_back(column_median(img, x, c));
        std::vector<int> sorted = medians;
        std::sort(sorted.begin(), sorted.end());
        // The reference is the median of the corrected columns themselves, so the check is about
        // evenness and not about one absolute white. The stripe's columns must meet the same
        // tolerance of 1.
        const int level = sorted[sorted.size() / 2];
        for (size_t i = 0; i < medians.size(); ++i)
            ASSERT_NEAR(medians[i], level, 1) << "channel " << c << " column " << sheet.sheet_from + i;
    }
}

TEST(CalibrationMeasure, ColumnsBesideTheSheetTakeTheNearestSheetColumn) {
    // Columns 0..299 read 120, the rest 240: t = 240, the sheet is 300..1999.
    Frame f = frame_of(2000, 600, [](uint32_t x, uint32_t, int) { return uint8_t(x < 300 ? 120 : 240); });
    auto g = cal::measure(f);
    ASSERT_TRUE(g) << g.error();
    // On its own reading, column 0 would need 240 / 120 = 2, lowered to 1.25. A gain of 1.0 shows
    // that it took over column 300's value.
    EXPECT_EQ(g->gains[0], g->gains[300]);
    EXPECT_EQ(g->gains[0], (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
    // The 300 dark columns lie beside the sheet and must not be counted as weak.
    EXPECT_EQ(g->weak, 0u);

    auto flat = cal::measure(even(300, 700, 240));
    ASSERT_TRUE(flat) << flat.error();
    for (const auto& v : flat->gains) ASSERT_EQ(v, (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
}

struct Refusal {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    const char* name;
    // A builder rather than a frame, so that listing the cases does not allocate their pixels.
    std::function<Frame()> frame;
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would print the
// raw bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

class CalibrationRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(CalibrationRefusals, SayWhatIsWrongWithTheSheet) {
    auto g = cal::measure(GetParam().frame());
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), GetParam().message);
}

// Compared word for word, so a change to the library's wording has to be made here as well.
const std::string kColour = "Calibration needs a colour scan.";
const std::string kShort = "The sheet was too short to measure. Use a full letter or A4 sheet.";
const std::string kDark = "That sheet is too dark. Use a clean, plain white sheet.";
const std::string kNarrow =
    "The sheet does not cover enough of the scanner. Use a full letter or A4 sheet, fed straight.";
const std::string kMarked =
    "That sheet has marks or print on it. Use a clean, plain white sheet with nothing on either side.";

INSTANTIATE_TEST_SUITE_P(
    Sheets, CalibrationRefusals,
    ::testing::Values(
        Refusal{"Gray",
                [] {
                    // Large and bright enough otherwise, with one byte per pixel, so that the gray
                    // flag is what decides.
                    Frame f;
                    f.gray = true;
                    f.width = 2000;
                    f.height = 3000;
                    f.data.assign(size_t(2000) * 3000, 240);
                    return f;
                },
                kColour},
        Refusal{"TooNarrow", [] { return even(199, 700, 240); }, kShort},
        Refusal{"TooLow", [] { return even(300, 599, 240); }, kShort},
        Refusal{"BytesMissing",
                [] {
                    // One byte short of 300 × 700 × 3 = 630000, so trusting width and height alone
                    // would read past the end.
                    Frame f = even(300, 700, 240);
                    f.data.pop_back();
                    return f;
                },
                kShort},
        Refusal{"ZeroSize", [] { return Frame{}; }, kShort},
        Refusal{"TooDark", [] { return even(300, 700, 149); }, kDark},
        Refusal{"CoversTooLittle",
                // The sheet spans columns 900..1999: last - first = 1099 < 1200.
                [] {
                    return frame_of(2000, 600,
                                    [](uint32_t x, uint32_t, int) { return uint8_t(x < 900 ? 30 : 240); });
                },
                kNarrow},
        Refusal{"DimColumns",
                // 20 columns at half the white: 100 × 20 > 1999.
                [] {
                    return frame_of(2000, 600, [](uint32_t x, uint32_t, int) {
                        return uint8_t(x >= 1000 && x < 1020 ? 120 : 240);
                    });
                },
                kMarked},
        Refusal{"PrintOnTheSheet",
                // Thin dark lines every 8 rows: the medians stay white, the dark-pixel pass sees them.
                [] {
                    // In two of every three columns 75 of the 600 rows are dark, far from the half
                    // needed to move a median.
                    return frame_of(2000, 600, [](uint32_t x, uint32_t y, int) {
                        return uint8_t(y % 8 == 2 && x % 3 != 0 ? 20 : 240);
                    });
                },
                kMarked}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CalibrationSteps, ChannelMedians) {
    // One entry per column, holding for each channel how many rows had each byte value.
    std::vector<std::array<std::array<uint32_t, 256>, 3>> h(1);
    h[0][0][10] = 2;
    h[0][0][20] = 3;  // n = 5: twice the count passes 5 first at 20
    h[0][1][7] = 5;
    auto m = cal::channel_medians(h, 5);
    EXPECT_EQ(m[0][0], 20);
    EXPECT_EQ(m[0][1], 7);
    EXPECT_EQ(m[0][2], 255);  // nothing counted
    // With n = 0, twice an empty count is 0, which does not pass 0, so the fallback of 255 holds
    // here too.
    EXPECT_EQ(cal::channel_medians(h, 0)[0][2], 255);
}

TEST(CalibrationSteps, PercentileTruncatesTheIndex) {
    std::vector<float> v(21);
    // Filled from 20 down to 0, so the function has to order the values itself, and the result
    // equals the sorted index.
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(20 - i);
    EXPECT_EQ(cal::percentile(v, 0.95f), 19.0f);  // index 19 of 0..20
    EXPECT_EQ(cal::percentile({5.0f}, 0.95f), 5.0f);
    // An empty list gives 0 instead of an element that does not exist.
    EXPECT_EQ(cal::percentile({}, 0.95f), 0.0f);
}

TEST(CalibrationSteps, ColumnGainsAreClamped) {
    std::vector<cal::Medians> m = {{200, 200, 200}, {150, 240, 0}, {255, 255, 255}};
    auto g = cal::column_gains(m, 240.0f, 0, 2);
    EXPECT_FLOAT_EQ(g[0][0], 1.2f);
    EXPECT_FLOAT_EQ(g[1][0], 1.25f);  // 1.6 lowered
    EXPECT_FLOAT_EQ(g[1][1], 1.0f);
    EXPECT_FLOAT_EQ(g[1][2], 1.25f);  // divisor 1
    EXPECT_FLOAT_EQ(g[2][0], 240.0f / 255.0f);
    // Columns 0 and 1 are weak. Column 1 has two channels at 1.25 yet counts once, and column 2 is
    // at about 0.94. Both ends of the range are included, as the next check on column 1 alone
    // shows.
    EXPECT_EQ(cal::count_weak(g, 0, 2), 2u);
    EXPECT_EQ(cal::count_weak(g, 1, 1), 1u);
}

TEST(CalibrationApply, RoundsAndSaturates) {
    cal::SideGains g{300, {{1.1f, 1.0f, 0.9f}}, 0};
    // The first gain alone would give 110; the three average to 1.0, which leaves the gray byte at
    // 100.
    Image gray(1, 1, 1, 100);
    cal::apply(gray, g, 300);
    EXPECT_EQ(gray.data[0], 100);

    cal::SideGains up{300, {{1.1f, 1.0f, 1.0f}}, 0};
    // 250 × 1.1 = 275, which must stop at 255 and not wrap to 19.
    Image rgb(1, 1, 3, 250);
    cal::apply(rgb, up, 300);
    EXPECT_EQ(rgb.data, (std::vector<uint8_t>{255, 250, 250}));

    // Halves go away from zero: 1.25 × 2 = 2.5 becomes 3.
    cal::SideGains half{300, {{1.25f, 1.25f, 1.25f}}, 0};
    Image two(1, 1, 3, 2);
    cal::apply(two, half, 300);
    EXPECT_EQ(two.data, (std::vector<uint8_t>{3, 3, 3}));
}

// Gains come from a file: a negative or broken one must not wrap around into a bright byte.
TEST(CalibrationApply, GainsFromAFileSaturateAtZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // On bytes of 200 the first pixel gives -100, NaN and infinity, the second 0.2, 60000 and
    // minus infinity. NaN has to be caught explicitly, since converting it to an integer is
    // undefined.
    cal::SideGains g{300, {{-0.5f, nan, inf}, {0.001f, 300.0f, -inf}}, 0};
    Image rgb(2, 1, 3, 200);
    cal::apply(rgb, g, 300);
    EXPECT_EQ(rgb.data, (std::vector<uint8_t>{0, 0, 255, 0, 255, 0}));

    Image gray(2, 1, 1, 200);
    // The second pixel ends at 0 although two of its gains are 1.0, because a NaN carries through
    // the average.
    cal::SideGains neg{300, {{-1.0f, -1.0f, -1.0f}, {nan, 1.0f, 1.0f}}, 0};
    cal::apply(gray, neg, 300);
    EXPECT_EQ(gray.data, (std::vector<uint8_t>{0, 0}));
}

TEST(CalibrationApply, LeavesOtherInputsAlone) {
    // This gain would turn 10 into 20, so unchanged bytes prove that nothing was applied: for a
    // dpi of 0, for an empty list and for four channels.
    cal::SideGains g{300, {{2.0f, 2.0f, 2.0f}}, 0};
    Image img(2, 2, 3, 10);
    const Image before = img;
    cal::apply(img, g, 0);
    EXPECT_EQ(img, before);
    cal::apply(img, cal::SideGains{300, {}, 0}, 300);
    EXPECT_EQ(img, before);
    Image rgba(1, 1, 4, 10);
    cal::apply(rgba, g, 300);
    EXPECT_EQ(rgba.data, std::vector<uint8_t>(4, 10));
}

TEST(CalibrationApply, ResamplesByResolution) {
    cal::SideGains g;
    g.dpi = 300;
    // Each gain equals its own index, so a resampled value tells which entry was picked.
    for (int i = 0; i < 2592; ++i) g.gains.push_back({float(i), 0.0f, 0.0f});
    auto at600 = cal::resample(g, 5190, 600);
    ASSERT_EQ(at600.size(), 5190u);
    // The pixel's centre is scaled by 300 / 600: (x + 0.5) / 2, or (2x + 1) / 4 in whole numbers.
    // Pixels 2 and 3 give 5 / 4 and 7 / 4, both entry 1; pixel 5183 gives entry 2591, the last.
    for (uint32_t x : {0u, 1u, 2u, 3u, 1001u, 5183u}) EXPECT_EQ(at600[x][0], float((x * 2 + 1) / 4)) << x;
    EXPECT_EQ(at600[5189][0], 2591.0f);  // beyond the list: the last entry
    auto at150 = cal::resample(g, 10, 150);
    EXPECT_EQ(at150[3][0], 7.0f);  // (3.5 × 2) = 7
}

TEST(CalibrationSame, ComparesSidesDpiAndGains) {
    cal::SideGains a{300, {{1.0f, 1.0f, 1.0f}, {1.2f, 0.9f, 1.0f}}, 3};
    cal::SideGains close = a;
    for (auto& g : close.gains)
        for (float& v : g) v += 0.019f;
    // The weak count is not part of the comparison, and neither is the time in a Calibration's
    // first field, as the rows with 1 against 2 or 9 show.
    close.weak = 0;
    cal::SideGains off = a;
    off.gains[1][2] = 1.02f + 0.001f;
    cal::SideGains other_dpi = a;
    other_dpi.dpi = 600;
    cal::SideGains shorter = a;
    shorter.gains.pop_back();
    cal::SideGains nan = a;
    // NaN fails every ordered comparison, so even a calibration compared with itself must come out
    // as different.
    nan.gains[0][0] = std::numeric_limits<float>::quiet_NaN();

    struct Row {
        const char* name;
        cal::Calibration x, y;
        bool same;
    };
    const Row rows[] = {
        {"both empty", {1, {}, {}}, {2, {}, {}}, true},
        {"close everywhere", {1, a, a}, {9, close, close}, true},
        {"back only on one", {1, a, a}, {1, a, {}}, false},
        {"front only on one", {1, {}, a}, {1, a, a}, false},
        {"a gain 0.021 apart", {1, a, {}}, {1, off, {}}, false},
        {"other dpi", {1, a, {}}, {1, other_dpi, {}}, false},
        {"other length", {1, a, {}}, {1, shorter, {}}, false},
        {"not a number", {1, nan, {}}, {1, nan, {}}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(cal::same(r.x, r.y), r.same);
        // Swapped as well, since a side missing on the left must count the same as one missing on
        // the right.
        EXPECT_EQ(cal::same(r.y, r.x), r.same);
    }
}

TEST(CalibrationSame, ExactlyTwoHundredthsApartDisagrees) {
    // One gain is 0 so that the difference is exactly 0.02f; 1.02f - 1.0f would carry a rounding
    // error and miss the boundary.
    cal::SideGains a{300, {{0.0f, 1.0f, 1.0f}}, 0};
    cal::SideGains b{300, {{0.02f, 1.0f, 1.0f}}, 0};
    EXPECT_FALSE(cal::same({0, a, {}}, {0, b, {}}));
}

class CalibrationMadeLabel : public ::testing::Test {
  protected:
    // tzset makes the C library read TZ again; changing the variable alone may leave the old zone
    // in use.
    void zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
};

TEST_F(CalibrationMadeLabel, FullMonthDayAndYear) {
    zone("UTC0");
    const int64_t march5 = 1772668800;  // 2026-03-05 00:00:00 UTC
    EXPECT_EQ(cal::made_label({march5 + 43200, {}, {}}), "March 5, 2026");
    EXPECT_EQ(cal::made_label({0, {}, {}}), "January 1, 1970");
    EXPECT_EQ(cal::made_label({-1, {}, {}}), "December 31, 1969");
    EXPECT_EQ(cal::made_label({253402300799, {}, {}}), "December 31, 9999");
    // One second past the year 9999 there is no label. The two int64 extremes below lie in years
    // that do not fit the int of a struct tm.
    EXPECT_EQ(cal::made_label({253402300800, {}, {}}), "");
    EXPECT_EQ(cal::made_label({std::numeric_limits<int64_t>::max(), {}, {}}), "");
    EXPECT_EQ(cal::made_label({std::numeric_limits<int64_t>::min(), {}, {}}), "");
}

TEST_F(CalibrationMadeLabel, UsesTheLocalOffset) {
    const int64_t noon_march5 = 1772668800 + 43200;
    // POSIX zone strings count westward, so -14 means 14 hours ahead of UTC: noon becomes 02:00
    // the next day. With +13 it becomes 23:00 the day before.
    zone("EAST-14");
    EXPECT_EQ(cal::made_label({noon_march5, {}, {}}), "March 6, 2026");
    zone("WEST+13");
    EXPECT_EQ(cal::made_label({noon_march5, {}, {}}), "March 4, 2026");
}
