/*
 * Runs the whole clean() call on generated scans and checks the image, kind, blank flag, angle and
 * notes it returns. Most pages come from make_page(), which turns a PagePlan into a frame plus the
 * true angle and size of the sheet, so that measured values can be compared with known ones. The
 * options start from straighten() or from the defaults, and a test then changes the fields it is
 * about. Tables and parameterised suites cover skew and page kind, while tiny hand-written images
 * pin down exact whitening levels. The last test checks the generator itself, because the skew
 * checks rely on its truth values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <vyr_testing/pages.hpp>

#include "internal.hpp"

namespace vyr_paper {
namespace {

using vyr_testing::Content;
using vyr_testing::make_page;
using vyr_testing::PagePlan;

bool has_note(const Cleaned& c, const std::string& note) {
    return std::find(c.notes.begin(), c.notes.end(), note) != c.notes.end();
}

// rfind with position 0 can only match at the start of the note, so a prefix further inside it
// does not count.
bool has_prefix(const Cleaned& c, const std::string& prefix) {
    return std::any_of(c.notes.begin(), c.notes.end(),
                       [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
}

// drop_blank stays at its default here, so a test that expects a blank flag has to set it. The dpi
// must match the plan's, since sizes on paper are judged from it.
CleanOptions straighten(uint32_t dpi = 300) {
    CleanOptions o;
    o.dpi = dpi;
    o.straighten = true;
    o.blank_sensitivity = 50;
    return o;
}

// Share of scanner-dark pixels (below 100) in line i from an edge: 0 left, 1 right, 2 top, 3 bottom.
double dark_share(const Image& im, int side, uint32_t i) {
    uint32_t n = 0, dark = 0;
    // Sides 0 and 1 are columns and are walked along y; sides 2 and 3 are rows and are walked
    // along x. Line i counts inwards from the chosen edge, so i must be smaller than the size
    // across it.
    if (side < 2) {
        for (uint32_t y = 0; y < im.height; ++y, ++n)
            dark += detail::gray_at(im, side == 0 ? i : im.width - 1 - i, y) < 100;
    } else {
        for (uint32_t x = 0; x < im.width; ++x, ++n)
            dark += detail::gray_at(im, x, side == 2 ? i : im.height - 1 - i) < 100;
    }
    // An image without pixels along that line gives 0 instead of a division by zero.
    return double(dark) / std::max(n, 1u);
}

// Frames of one row come from scanners and the command line takes any image.
TEST(Clean, DegenerateFramesAreKeptWhole) {
    struct Row {
        uint32_t w, h;
        uint8_t channels;
    } rows[] = {{0, 0, 3},    {1, 1, 3},    {5000, 1, 3}, {1, 5000, 3},
                {5000, 1, 1}, {1, 5000, 1}, {0, 9, 1},    {9, 0, 4}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << "x" << int(r.channels));
        // Straightening, whitening and blank detection are all switched on, so each of these steps
        // meets frames with no pixels or a single row or column.
        CleanOptions o = straighten();
        o.whiten = true;
        o.drop_blank = true;
        const Cleaned c = clean(Image(r.w, r.h, r.channels, 240), o);
        EXPECT_EQ(c.image.width, r.w);
        EXPECT_EQ(c.image.height, r.h);
        // The buffer must match the size it claims. The channel count is taken from the result
        // because a page may come out with another layout than it went in with.
        EXPECT_EQ(c.image.data.size(), c.image.pixels() * c.image.channels);
        EXPECT_FALSE(c.cropped);
        EXPECT_FALSE(c.angle.has_value());
    }
}

TEST(Clean, StraightenOffKeepsTheFrame) {
    PagePlan plan;
    plan.angle = 2.0;
    plan.dpi = 150;
    const auto page = make_page(plan);
    Image frame = page.frame;
    // Blackens the 30 leftmost columns, three bytes per pixel. The frame then has a tilted sheet
    // and a dark edge strip, both of which straightening would act on, so an unchanged image shows
    // that these steps hang on the straighten option.
    for (uint32_t y = 0; y < frame.height; ++y) std::fill_n(frame.row(y), 30 * 3, 0);
    CleanOptions o = straighten(150);
    o.straighten = false;
    o.color = ColorMode::Color;
    const Cleaned c = clean(frame, o);
    EXPECT_EQ(c.image, frame);
    EXPECT_FALSE(has_prefix(c, "Straightened"));
    EXPECT_FALSE(has_note(c, "Cropped to the paper"));
    EXPECT_TRUE(c.notes.empty());
}

TEST(Clean, NoPaperFoundStillClearsTheEdgeStrips) {
    // A white page with a black band: 98.8 % paper, above the 0.985 of the paper check.
    Image im(2480, 3508, 1, 255);
    // 30 of 2480 columns are black, 1.2 % of the page.
    for (uint32_t y = 0; y < im.height; ++y) std::fill_n(im.row(y), 30, 0);
    CleanOptions o = straighten();
    o.color = ColorMode::Gray;
    const Cleaned c = clean(im, o);
    EXPECT_FALSE(c.cropped);
    EXPECT_FALSE(c.angle.has_value());
    EXPECT_EQ(c.image.width, 2480u);
    // Column 0 was black and is now white although no crop took place. Column 32 lies just past
    // the band and was white from the start. Clearing the strip leaves no note.
    EXPECT_EQ(c.image.row(100)[0], 255);
    EXPECT_EQ(c.image.row(100)[32], 255);
    EXPECT_TRUE(c.notes.empty());
}

TEST(Clean, ColourModes) {
    PagePlan plan;
    plan.dpi = 150;
    plan.lines = 6;
    plan.color_block = true;
    const auto page = make_page(plan);
    struct Row {
        ColorMode color;
        Kind kind;
        uint8_t channels;
        std::vector<std::string> notes;
    } rows[] = {
        {ColorMode::Auto, Kind::Color, 3, {"Cropped to the paper", "Kept in colour"}},
        {ColorMode::Color, Kind::Color, 3, {"Cropped to the paper"}},
        {ColorMode::Gray, Kind::Gray, 1, {"Cropped to the paper"}},
        {ColorMode::Bw, Kind::Bw, 1, {"Cropped to the paper"}},
        {ColorMode(9), Kind::Bw, 1, {"Cropped to the paper"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.color));
        CleanOptions o = straighten(150);
        // The same coloured page goes through each mode. Only the automatic choice reports that
        // colour was kept; a forced mode adds no such note. ColorMode(9) is no named value and
        // must end up as black and white instead of failing.
        o.color = r.color;
        const Cleaned c = clean(page.frame, o);
        EXPECT_EQ(c.kind, r.kind);
        EXPECT_EQ(c.image.channels, r.channels);
        EXPECT_EQ(c.notes, r.notes);
        if (r.kind == Kind::Bw) {
            // ASSERT stops at the first wrong pixel; EXPECT would report each one on the page.
            for (uint8_t v : c.image.data) ASSERT_TRUE(v == 0 || v == 255);
        }
    }
}

// The gray copy kept through the background fill and the edge strips is the gray copy of the page.
TEST(Clean, GrayPageIsTheGrayCopyOfTheColourPage) {
    PagePlan plan;
    plan.dpi = 150;
    plan.angle = 1.5;
    plan.photo = true;
    const auto page = make_page(plan);
    Image frame = page.frame;
    // A nearly black strip over the 60 rightmost columns gives the edge clearing something to
    // paint, and the tilt and the photo bring in the turning and a wide range of grays.
    for (uint32_t y = 0; y < frame.height; ++y) std::fill_n(frame.row(y) + (frame.width - 60) * 3, 60 * 3, 5);
    CleanOptions o = straighten(150);
    o.color = ColorMode::Color;
    const Cleaned colour = clean(frame, o);
    o.color = ColorMode::Gray;
    const Cleaned gray = clean(frame, o);
    // The comparison is meant for a page that went through the crop, so the test ends here if none
    // was made.
    ASSERT_TRUE(colour.cropped);
    EXPECT_EQ(gray.image, to_gray(colour.image));
    o.color = ColorMode::Auto;
    // The photo has gray tones but no colour, so the automatic mode must reach the same image as
    // forced gray.
    EXPECT_EQ(clean(frame, o).image, gray.image);
}

TEST(Clean, OtherLayoutsComeOutAsEightBit) {
    Image rgba(300, 400, 4, 250);
    // Sets only the green byte to 0 in a 40x40 block, leaving (250, 0, 250), a strong colour that
    // must make the page a colour page.
    for (uint32_t y = 100; y < 140; ++y)
        for (uint32_t x = 100; x < 140; ++x) rgba.row(y)[x * 4 + 1] = 0;
    CleanOptions o;
    const Cleaned colour = clean(rgba, o);
    EXPECT_EQ(colour.kind, Kind::Color);
    EXPECT_EQ(colour.image.channels, 3);
    // The stride is now 3 instead of 4: the alpha byte is gone and green is still the second byte.
    EXPECT_EQ(colour.image.row(120)[120 * 3 + 1], 0);
    // Two channels with no content at all: the page ends as a single black and white channel.
    Image ga(300, 400, 2, 250);
    const Cleaned gray = clean(ga, o);
    EXPECT_EQ(gray.kind, Kind::Bw);
    EXPECT_EQ(gray.image.channels, 1);
}

TEST(Clean, ForcedColourTurnsAGrayPageIntoRgb) {
    CleanOptions o;
    o.color = ColorMode::Color;
    const Cleaned c = clean(Image(50, 60, 1, 77), o);
    // A gray level of 77 must come out as three equal channels, with no other step touching the
    // page.
    EXPECT_EQ(c.image, to_rgb(Image(50, 60, 1, 77)));
}

TEST(Clean, BlankOnlyWhenDroppingBlankPages) {
    PagePlan plan;
    plan.dpi = 150;
    plan.content = Content::Blank;
    const auto page = make_page(plan);
    CleanOptions o = straighten(150);
    // The sheet is empty, yet the flag stays false as long as dropping blank pages is off.
    EXPECT_FALSE(clean(page.frame, o).blank);
    o.drop_blank = true;
    EXPECT_TRUE(clean(page.frame, o).blank);
    // At sensitivity 0 even an empty sheet is not reported as blank.
    o.blank_sensitivity = 0;
    EXPECT_FALSE(clean(page.frame, o).blank);
}

// Skew measured against the generator's truth.
struct SkewCase {
    const char* name;
    PagePlan plan;
    bool turned;
    double tolerance;
};

PagePlan sheet(vyr_testing::SheetSize size, double angle, uint8_t background = 25, uint32_t lines = 0) {
    PagePlan s;
    s.sheet = size;
    s.angle = angle;
    s.background = background;
    s.lines = lines;
    return s;
}

// Sensor shading deep enough that the middle of a light background lies above the levels its
// edges show, with the sheet off the frame's centre.
PagePlan shaded(PagePlan s, double column_shading, double shift_mm, uint32_t seed, uint32_t dpi = 300,
                bool rgb = true) {
    s.column_shading = column_shading;
    s.shift_mm = shift_mm;
    s.seed = seed;
    s.dpi = dpi;
    s.rgb = rgb;
    return s;
}

class CleanSkew : public testing::TestWithParam<SkewCase> {};

// Colour mode is forced so that the cut page keeps its tones for the dark edge check. The measured
// angle has the sign of the generator's, while the note shows it without one, and the note must
// come first in the list.
TEST_P(CleanSkew, AngleAndCropFollowTheSheet) {
    const SkewCase& k = GetParam();
    const auto page = make_page(k.plan);
    CleanOptions o = straighten(k.plan.dpi);
    o.color = ColorMode::Color;
    const Cleaned c = clean(page.frame, o);
    ASSERT_TRUE(c.cropped);
    EXPECT_TRUE(has_note(c, "Cropped to the paper"));
    if (k.turned) {
        // The angle is dereferenced below, so the test has to stop if there is none.
        ASSERT_TRUE(c.angle.has_value());
        EXPECT_NEAR(*c.angle, page.truth.angle, k.tolerance);
        EXPECT_EQ(c.notes.front(), fmt::format("Straightened {:.1f}\u00b0", std::fabs(*c.angle)));
    } else {
        EXPECT_FALSE(c.angle.has_value());
        EXPECT_FALSE(has_prefix(c, "Straightened"));
    }
    // The cut lies within a few pixels of the sheet; trims only ever take off a little more.
    EXPECT_NEAR(double(c.image.width), page.truth.sheet_width_px, 8.0);
    EXPECT_NEAR(double(c.image.height), page.truth.sheet_height_px, 8.0);
    EXPECT_LE(double(c.image.width), page.truth.sheet_width_px);
    EXPECT_LE(double(c.image.height), page.truth.sheet_height_px);
    // No scanner background left along the edges: at most a sliver in the outermost lines where
    // a sheet that nearly touches the frame's sides stays a little tilted.
    for (int side = 0; side < 4; ++side) {
        SCOPED_TRACE(side);
        EXPECT_LT(dark_share(c.image, side, 0), 0.25);
        EXPECT_LT(dark_share(c.image, side, 2), 0.01);
    }
}

// GoogleTest finds this through the argument's namespace and prints the case name on failure,
// where it would otherwise dump the raw bytes of the struct.
void PrintTo(const SkewCase& c, std::ostream* os) {
    *os << c.name;
}

// The cases lie on both sides of the point where turning starts: 0.1 and 0.2 degrees must be left
// alone, 0.5 and more must be corrected. The tolerance is 0.1 degrees, and 0.3 for the sheet that
// the frame cuts off. The lambda makes test names from the case names, so these must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Pages, CleanSkew,
    testing::Values(
        SkewCase{"A5_turned_2_5", sheet(vyr_testing::kA5, 2.5), true, 0.1},
        SkewCase{"A5_turned_back_1_7_light", sheet(vyr_testing::kA5, -1.7, 190), true, 0.1},
        SkewCase{"A5_turned_0_5", sheet(vyr_testing::kA5, 0.5), true, 0.1},
        SkewCase{"A4_turned_0_5", sheet(vyr_testing::kA4, 0.5), true, 0.1},
        SkewCase{"A4_turned_back_0_6_light", sheet(vyr_testing::kA4, -0.6, 185), true, 0.1},
        SkewCase{"A4_turned_1_05", sheet(vyr_testing::kA4, 1.05), true, 0.1},
        SkewCase{"Receipt_turned_1_5", sheet(vyr_testing::receipt(200), 1.5, 25, 25), true, 0.1},
        SkewCase{"Receipt_turned_back_3", sheet(vyr_testing::receipt(150), -3.0, 30, 20), true, 0.1},
        SkewCase{"Receipt_turned_back_0_7_light", sheet(vyr_testing::receipt(200), -0.7, 190, 25), true, 0.1},
        SkewCase{"Receipt_turned_back_0_7_light_shaded",
                 shaded(sheet(vyr_testing::receipt(200), -0.7, 200, 25), 0.08, 40, 10), true, 0.1},
        SkewCase{"Receipt_turned_back_0_7_light_shaded_gray",
                 shaded(sheet(vyr_testing::receipt(200), -0.7, 200, 25), 0.08, 40, 5, 300, false), true, 0.1},
        SkewCase{"Receipt_turned_back_0_7_light_shaded_200dpi",
                 shaded(sheet(vyr_testing::receipt(200), -0.7, 200, 25), 0.08, 40, 10, 200), true, 0.1},
        SkewCase{"Long_receipt_turned_back_0_7_light_shaded",
                 shaded(sheet(vyr_testing::receipt(300), -0.7, 200, 37), 0.08, 30, 1), true, 0.1},
        SkewCase{"A4_cut_by_the_frame_3", sheet(vyr_testing::kA4, 3.0), true, 0.3},
        SkewCase{"A4_not_turned_0_1", sheet(vyr_testing::kA4, 0.1), false, 0},
        SkewCase{"A5_not_turned_0_2", sheet(vyr_testing::kA5, -0.2, 190), false, 0}),
    [](const testing::TestParamInfo<SkewCase>& i) { return std::string(i.param.name); });

TEST(Clean, LetterFillingAShortFrameIsLeftAsItIs) {
    PagePlan plan = sheet(vyr_testing::kLetter, 0.1, 25, 3);
    // A Letter sheet is 279.4 mm tall, so a frame of 280 mm leaves almost no background above and
    // below it.
    plan.frame_height_mm = 280;
    const auto page = make_page(plan);
    CleanOptions o = straighten();
    o.color = ColorMode::Color;
    const Cleaned c = clean(page.frame, o);
    EXPECT_FALSE(c.cropped);
    EXPECT_FALSE(c.angle.has_value());
    EXPECT_EQ(c.image.width, page.frame.width);
    EXPECT_EQ(c.image.height, page.frame.height);
}

// A light sheet covering the whole frame, with the usual shading and one darker sensor column:
// its side edges are paper, not background, so nothing may be cut away or flattened.
TEST(Clean, SheetsThatFillTheFrameAreLeftWhole) {
    struct Row {
        const char* name;
        vyr_testing::SheetSize sheet;
        Content content;
    };
    const Row rows[] = {{"A4 at 210 mm", vyr_testing::kA4, Content::Text},
                        {"Letter at 215.9 mm", vyr_testing::kLetter, Content::Text},
                        {"blank A4", vyr_testing::kA4, Content::Blank}};
    for (const auto& row : rows) {
        PagePlan plan;
        plan.sheet = row.sheet;
        plan.dpi = 150;
        plan.content = row.content;
        plan.fill_frame = true;
        // The shading and the dark column make parts of the paper darker than the rest, which must
        // not be taken for a sheet edge or for wrinkles.
        plan.column_shading = 0.04;
        plan.dark_column = 0.08;
        const auto page = make_page(plan);
        CleanOptions o = straighten(150);
        o.whiten = true;
        const Cleaned c = clean(page.frame, o);
        EXPECT_FALSE(c.cropped) << row.name;
        EXPECT_FALSE(c.angle.has_value()) << row.name;
        EXPECT_EQ(c.image.width, page.frame.width) << row.name;
        EXPECT_EQ(c.image.height, page.frame.height) << row.name;
        EXPECT_FALSE(has_note(c, "Wrinkles smoothed (receipt)")) << row.name;
    }
}

struct KindCase {
    const char* name;
    PagePlan plan;
    Kind kind;
    bool blank;
};

// The defaults describe a plain text page, so a case only names what differs from it.
PagePlan content(uint32_t lines, bool photo = false, bool color_block = false, Content what = Content::Text) {
    PagePlan s;
    s.lines = lines;
    s.photo = photo;
    s.color_block = color_block;
    s.content = what;
    return s;
}

void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

class CleanKind : public testing::TestWithParam<KindCase> {};

TEST_P(CleanKind, KindAndBlankAtSensitivity50) {
    const KindCase& k = GetParam();
    const auto page = make_page(k.plan);
    CleanOptions o = straighten();
    // Without this the blank flag would stay false for the empty sheet too. The colour mode is
    // left at its default, so the kind follows from what is on the page.
    o.drop_blank = true;
    const Cleaned c = clean(page.frame, o);
    EXPECT_EQ(c.kind, k.kind);
    EXPECT_EQ(c.blank, k.blank);
}

// Blank and kind are separate answers: the page with one line is black and white and counts as
// blank, five lines are enough not to. A photo makes the page gray, a coloured block makes it a
// colour page.
INSTANTIATE_TEST_SUITE_P(
    Pages, CleanKind,
    testing::Values(KindCase{"Blank_sheet", content(0, false, false, Content::Blank), Kind::Bw, true},
                    KindCase{"Photo_block", content(4, true), Kind::Gray, false},
                    KindCase{"Colour_block_20mm", content(4, false, true), Kind::Color, false},
                    KindCase{"Few_lines_of_text", content(5), Kind::Bw, false},
                    // The soft edges of the glyphs lie beside their ink: no gray content.
                    KindCase{"Full_text_page", content(0), Kind::Bw, false},
                    // One short line falls under the blank test's dark share.
                    KindCase{"One_line", content(1), Kind::Bw, true}),
    [](const testing::TestParamInfo<KindCase>& i) { return std::string(i.param.name); });

TEST(Clean, ReceiptWithSmoothShadingIsFlattenedNotWhitened) {
    PagePlan plan = sheet(vyr_testing::receipt(180), 1.2, 25, 22);
    plan.wrinkles = 0.18;
    const auto page = make_page(plan);
    CleanOptions o = straighten();
    // Whitening is requested as well, so the missing whitening note below shows that flattening
    // takes its place on a receipt.
    o.whiten = true;
    o.drop_blank = true;
    const Cleaned c = clean(page.frame, o);
    EXPECT_TRUE(has_note(c, "Wrinkles smoothed (receipt)"));
    EXPECT_FALSE(has_note(c, "Paper whitened"));
    EXPECT_FALSE(c.blank);
    EXPECT_NE(c.kind, Kind::Color);
    // Under colour mode gray the receipt is flattened too; under colour it is not, and its wrinkled
    // paper spreads over too many levels for any to be surely paper: it is not whitened either.
    o.color = ColorMode::Color;
    const Cleaned colour = clean(page.frame, o);
    EXPECT_FALSE(has_note(colour, "Wrinkles smoothed (receipt)"));
    EXPECT_FALSE(has_note(colour, "Paper whitened"));
    o.color = ColorMode::Auto;
    // Without a dpi the width in millimetres is unknown, so the page cannot be recognised as a
    // receipt and is not flattened.
    o.dpi = 0;
    EXPECT_FALSE(has_note(clean(page.frame, o), "Wrinkles smoothed (receipt)"));
}

// Pages of ten pixels, mostly paper: the whitening table runs from the paper's level down to
// kWhitenGap under it, so that print under that keeps its level.
TEST(Clean, WhiteningRaisesLightPaperOnly) {
    CleanOptions o;
    o.whiten = true;
    // Builds a one-row RGB image: first the given pixel, then one pixel with three equal channels
    // for each gray.
    auto colour = [](std::vector<uint8_t> grays, std::vector<uint8_t> first) {
        Image im(uint32_t(grays.size() + 1), 1, 3);
        std::copy(first.begin(), first.end(), im.data.begin());
        for (size_t i = 0; i < grays.size(); ++i)
            std::fill_n(im.data.begin() + ptrdiff_t(3 * (i + 1)), 3, grays[i]);
        return im;
    };
    o.color = ColorMode::Color;
    // The red pixel has a luma of about 83 (0.299 * 255 + 0.587 * 10 + 0.114 * 10), far below the
    // paper at 200, so it stays as it is. Black stays too, and the first paper pixel rises from
    // 200 to 211.
    const Cleaned c = clean(colour({0, 200, 200, 200, 200, 200, 200, 200, 200}, {255, 10, 10}), o);
    EXPECT_EQ(std::vector<uint8_t>(c.image.data.begin(), c.image.data.begin() + 9),
              (std::vector<uint8_t>{255, 10, 10, 0, 0, 0, 211, 211, 211}));
    EXPECT_EQ(c.notes, (std::vector<std::string>{"Paper whitened"}));

    struct Row {
        const char* name;
        std::vector<uint8_t> page, want;
        bool whitened;
    };
    const Row rows[] = {
        // Paper at 200: the whitening table itself.
        {"paper 200",
         {175, 200, 200, 200, 200, 200, 200, 200, 200, 232},
         {175, 211, 211, 211, 211, 211, 211, 211, 211, 255},
         true},
        // Paper at 240: a faint stroke at 200 keeps its level, the paper goes white.
        {"paper 240",
         {200, 240, 240, 240, 240, 240, 240, 240, 240, 240},
         {200, 255, 255, 255, 255, 255, 255, 255, 255, 255},
         true},
        // A receipt on cardboard: paper covers too little of the page to be sure of.
        {"paper on cardboard",
         {240, 150, 240, 150, 150, 150, 150, 150, 150, 150},
         {240, 150, 240, 150, 150, 150, 150, 150, 150, 150},
         false},
    };
    o.color = ColorMode::Gray;
    // Each row is a gray page one pixel high. In the first, 175 lies 25 levels under the paper and
    // is kept; in the second, 200 lies 40 under it and is kept, although the same level was raised
    // when it was the paper. In the last, only two of ten pixels are light, so nothing changes and
    // no note is added.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Image g(uint32_t(r.page.size()), 1, 1);
        std::copy(r.page.begin(), r.page.end(), g.data.begin());
        const Cleaned out = clean(g, o);
        EXPECT_EQ(std::vector<uint8_t>(out.image.data.begin(), out.image.data.end()), r.want);
        EXPECT_EQ(has_note(out, "Paper whitened"), r.whitened);
    }
    o.color = ColorMode::Bw;
    Image g(3, 1, 1);
    // Otsu's method splits these levels after 200: the squared distance between the class means is
    // largest there, weighted by class size (about 440 against 374 for a split after 175). A pixel
    // at the threshold itself turns black, so only 232 becomes white. The whiten option leaves no
    // note in this mode.
    g.data = {175, 200, 232};
    const Cleaned bw = clean(g, o);
    EXPECT_TRUE(bw.notes.empty());
    EXPECT_EQ(bw.image.data, (std::vector<uint8_t>{0, 0, 255}));  // otsu 200
}

TEST(Generator, IsDeterministicAndSeeded) {
    PagePlan plan;
    plan.dpi = 100;
    plan.angle = 1.0;
    const auto a = make_page(plan), b = make_page(plan);
    EXPECT_EQ(a.frame, b.frame);
    // Only the seed differs from the plan above, so a different frame shows that the seed reaches
    // the pixels.
    plan.seed = 2;
    EXPECT_NE(make_page(plan).frame, a.frame);
    // The default frame is 216 mm wide: 216 * 100 / 25.4 = 850.4, which rounds to 850 pixels.
    EXPECT_EQ(a.frame.width, uint32_t(std::lround(216 * 100 / 25.4)));
    // The corners of a turned sheet keep its size.
    const auto& q = a.truth.corners;
    // Corner 0 is the top left and corner 1 the top right. Their distance is the sheet's width
    // whatever the angle, as turning does not change lengths.
    EXPECT_NEAR(std::hypot(q[1][0] - q[0][0], q[1][1] - q[0][1]), a.truth.sheet_width_px, 1e-6);
    EXPECT_GT(q[1][1], q[0][1]);  // turned clockwise: the top-right corner lies lower
}

}  // namespace
}  // namespace vyr_paper
