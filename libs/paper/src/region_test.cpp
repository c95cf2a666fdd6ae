#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <vyr_testing/pages.hpp>

#include "internal.hpp"

namespace vyr_paper {
namespace {

using vyr_testing::make_page;
using vyr_testing::PagePlan;

// Scanned as the lids and carriers of real scans show them. Every case keeps all its print; a
// receipt comes out within a few millimetres of its sheet, a picture whole and unsmoothed.
struct CropCase {
    const char* name;
    PagePlan plan;
    bool receipt;  // the crop must be the sheet, not the lid or carrier around it
};

PagePlan receipt_on(uint8_t background, double angle, uint32_t seed) {
    PagePlan s;
    s.sheet = vyr_testing::receipt(200);
    s.lines = 30;
    s.angle = angle;
    s.background = background;
    s.seed = seed;
    return s;
}

PagePlan faint(PagePlan s) {
    s.faint = 0.5;
    return s;
}

PagePlan carried(PagePlan s, uint8_t carrier) {
    s.carrier_mm = 208;
    s.carrier = carrier;
    s.frame_height_mm = 297;
    return s;
}

PagePlan picture(uint8_t background, double angle) {
    PagePlan s;
    s.sheet = {130, 89};  // a photo print of receipt width
    s.picture = true;
    s.content = vyr_testing::Content::Blank;
    s.background = background;
    s.angle = angle;
    s.frame_height_mm = 140;
    return s;
}

PagePlan page_on(vyr_testing::SheetSize size, uint8_t background, double angle) {
    PagePlan s;
    s.sheet = size;
    s.background = background;
    s.angle = angle;
    return s;
}

size_t ink(const Image& gray) {
    return size_t(std::count_if(gray.data.begin(), gray.data.end(),
                                [](uint8_t v) { return v < vyr_testing::kInkLevel; }));
}

void PrintTo(const CropCase& c, std::ostream* os) {
    *os << c.name;
}

class CropCases : public testing::TestWithParam<CropCase> {};

TEST_P(CropCases, NoPrintCutAndTheSheetKept) {
    const CropCase& k = GetParam();
    const auto page = make_page(k.plan);
    CleanOptions o;
    o.dpi = k.plan.dpi;
    o.straighten = true;
    o.blank_sensitivity = 50;
    o.color = ColorMode::Gray;
    // Without the tone steps the page keeps the scan's levels, so its print can be counted.
    const Cleaned plain = clean(page.frame, o);
    EXPECT_GE(double(ink(plain.image)), 0.97 * double(page.truth.ink)) << "print cut away";
    const double mm = k.plan.dpi / 25.4;
    const double w = page.truth.sheet_width_px, h = page.truth.sheet_height_px;
    EXPECT_GE(double(plain.image.width), w - 4 * mm);
    EXPECT_GE(double(plain.image.height), h - 4 * mm);
    if (k.receipt) {
        EXPECT_TRUE(plain.cropped);
        EXPECT_LE(double(plain.image.width), w + 4 * mm);
        EXPECT_LE(double(plain.image.height), h + 4 * mm);
    }
    // With the tone steps of the Documents profile a picture is no receipt.
    o.color = ColorMode::Auto;
    o.whiten = true;
    const Cleaned finished = clean(page.frame, o);
    // Flattening turns paper white and must leave print, however faint, as dark as it was.
    if (std::count(finished.notes.begin(), finished.notes.end(), "Wrinkles smoothed (receipt)") > 0) {
        EXPECT_GE(double(ink(finished.image)), 0.97 * double(page.truth.ink)) << "print faded";
    }
    if (k.plan.picture) {
        EXPECT_EQ(std::count(finished.notes.begin(), finished.notes.end(), "Wrinkles smoothed (receipt)"), 0);
        EXPECT_NE(finished.kind, Kind::Bw);
    }
    EXPECT_EQ(finished.image.width, plain.image.width);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, CropCases,
    testing::Values(
        CropCase{"receipt_on_a_light_gray_lid_fainter_below_and_right", faint(receipt_on(205, 0, 1)), true},
        CropCase{"receipt_tilted_on_a_light_gray_lid_fainter", faint(receipt_on(205, 1.2, 2)), true},
        CropCase{"receipt_on_gray_cardboard_on_a_dark_lid", carried(receipt_on(25, 0, 3), 165), true},
        CropCase{"receipt_tilted_on_light_cardboard", carried(receipt_on(25, -1.0, 4), 180), true},
        CropCase{"receipt_on_a_dark_lid", receipt_on(25, 0.8, 5), true},
        CropCase{"faint_receipt_on_a_dark_lid", faint(receipt_on(25, 0.5, 7)), true},
        CropCase{"receipt_on_white", receipt_on(248, 0, 6), false},
        CropCase{"photo_on_a_dark_lid", picture(25, 0), false},
        CropCase{"photo_tilted_on_a_dark_lid", picture(30, 1.5), false},
        CropCase{"photo_on_a_light_gray_lid", picture(195, 0), false},
        CropCase{"A5_on_a_dark_lid", page_on(vyr_testing::kA5, 25, 1.0), false},
        CropCase{"A5_on_light_gray", page_on(vyr_testing::kA5, 190, -0.6), false}),
    [](const testing::TestParamInfo<CropCase>& i) { return std::string(i.param.name); });

// An analysis image of a sheet on a light lid whose lower half is fainter, with the region found
// for its bright upper half only.
struct FaintSheet {
    Image gray{400, 600, 1, 200};
    Mask upper = Mask(400 * 600, 0);
    FaintSheet() {
        for (uint32_t y = 50; y < 550; ++y)
            for (uint32_t x = 100; x < 300; ++x) {
                const bool lower = y >= 300;
                const bool ink = (y / 6) % 3 == 0 && (x / 4) % 3 != 0 && x >= 120 && x < 280;
                gray.row(y)[x] = ink ? (lower ? 125 : 40) : (lower ? 214 : 240);
                if (!lower) upper[size_t(y) * 400 + x] = 1;
            }
    }
};

TEST(KeepPrint, RegionGrowsOverPrintLeftOutside) {
    FaintSheet s;
    const auto kept = detail::keep_print(s.gray, s.upper);
    ASSERT_TRUE(kept);
    for (uint32_t y : {320u, 450u, 545u}) EXPECT_TRUE((*kept)[size_t(y) * 400 + 200]) << y;
    EXPECT_FALSE((*kept)[size_t(580) * 400 + 200]);  // the lid below the sheet stays out
}

TEST(KeepPrint, SpecksOnTheLidAndPicturesDoNotCount) {
    FaintSheet s;
    Mask whole(400 * 600, 0);
    for (uint32_t y = 50; y < 550; ++y) std::fill_n(whole.begin() + y * 400 + 100, 200, 1);
    for (uint32_t at : {30u * 400 + 30, 580u * 400 + 350, 200u * 400 + 360}) s.gray.data[at] = 60;
    EXPECT_EQ(detail::keep_print(s.gray, whole), whole);
    // A region that is mostly dark is a picture: the frame stays whole.
    for (uint32_t y = 50; y < 550; ++y) std::fill_n(s.gray.row(y) + 100, 200, 60);
    EXPECT_FALSE(detail::keep_print(s.gray, whole));
}

}  // namespace
}  // namespace vyr_paper
