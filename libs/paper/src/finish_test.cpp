#include <gtest/gtest.h>
#include <algorithm>

#include <random>

#include "internal.hpp"

namespace vyr_paper {
namespace {

TEST(Whitening, Table) {
    const auto t = whitening_table();
    for (int v = 0; v <= 175; ++v) ASSERT_EQ(t[v], v);
    for (int v = 232; v <= 255; ++v) ASSERT_EQ(t[v], 255);
    EXPECT_EQ(t[180], 181);
    EXPECT_EQ(t[200], 211);
    EXPECT_EQ(t[231], 254);
}

// The white point sits two noise deviations under the paper's ratio, within 0.75 to 0.96, and
// black a short ramp under it: on clean paper a faint stroke keeps a tone that the fixed points
// would have turned white, and a stroke's core turns black.
TEST(ReceiptStretch, FollowsThePapersNoise) {
    const uint32_t w = 200, h = 200;
    const std::vector<float> shade(size_t(w) * h, 250.0f);
    std::mt19937 rng(5);
    auto page = [&](float spread) {
        std::normal_distribution<float> noise(0.0f, spread);
        std::vector<float> p(size_t(w) * h);
        for (float& v : p) v = std::clamp(240.0f + noise(rng), 0.0f, 255.0f);
        return p;
    };
    const std::vector<float> clean_paper = page(1.5f), noisy = page(20.0f);
    const detail::Stretch fine = detail::receipt_stretch(w, h, clean_paper, shade, 8, 8, Kind::Gray);
    EXPECT_NEAR(fine.black + fine.span, 0.96f - 2.5f * 1.5f / 250.0f, 0.004);
    EXPECT_NEAR(fine.span, 0.5f, 1e-6);
    const detail::Stretch rough =
        detail::receipt_stretch(w, h, noisy, std::vector<float>(size_t(w) * h, 280.0f), 8, 8, Kind::Gray);
    EXPECT_NEAR(rough.black + rough.span, 0.75f, 1e-6);
    EXPECT_NEAR(rough.black, 0.25f, 1e-6);
    // Print near black on a twentieth of the page: the longer ramp, nearer the paper.
    std::vector<float> dark_print = clean_paper;
    for (size_t i = 0; i < dark_print.size(); i += 20) dark_print[i] = 75.0f;
    const detail::Stretch dark = detail::receipt_stretch(w, h, dark_print, shade, 8, 8, Kind::Gray);
    EXPECT_NEAR(dark.black + dark.span, 0.96f - 2.0f * 1.5f / 250.0f, 0.006);
    EXPECT_NEAR(dark.span, 0.55f, 1e-6);

    // A faint stroke at 0.8 of the paper's shading, a stroke's gray edge at 0.65, a core at 0.4;
    // clean paper at 0.96. The edge stays gray: turned black, it made strokes read bolder.
    const std::vector<float> stroke{200.0f, 162.5f, 100.0f, 240.0f}, under(4, 250.0f);
    Counters c;
    EXPECT_EQ(flatten_shading(1, 1, stroke, under, 0, 0, c).data[0], 255);
    const Image flat = detail::flatten_stretched(4, 1, stroke, under, 0, 0, c, fine);
    EXPECT_GT(flat.data[0], 60);
    EXPECT_LT(flat.data[0], 160);
    EXPECT_GT(flat.data[1], 30);
    EXPECT_LT(flat.data[1], 100);
    EXPECT_EQ(flat.data[2], 0);
    EXPECT_EQ(flat.data[3], 255);
    // A black-and-white page keeps the long ramp, four deviations under the paper.
    const detail::Stretch cut = detail::receipt_stretch(w, h, clean_paper, shade, 8, 8, Kind::Bw);
    EXPECT_NEAR(cut.black + cut.span, 0.92f, 1e-6);
    EXPECT_NEAR(cut.span, 0.35f, 1e-6);
}

// The whitening table of a page follows its paper: from kWhitenGap under it up the table itself,
// a ramp of kWhitenRamp levels into it, and no change further down.
TEST(Whitening, PaperTable) {
    EXPECT_EQ(detail::paper_whitening_table(192), whitening_table());
    EXPECT_EQ(detail::paper_whitening_table(120), whitening_table());
    const auto t = detail::paper_whitening_table(240);
    const auto part = whitening_table();
    for (int v = 0; v <= 208; ++v) ASSERT_EQ(t[v], v);
    for (int v = 224; v <= 255; ++v) ASSERT_EQ(t[v], part[v]);
    for (int v = 209; v < 224; ++v) {
        ASSERT_GE(t[v], v);
        ASSERT_LE(t[v], part[v]);
        ASSERT_GE(t[v], t[v - 1]);
    }
}

TEST(Binarize, AboveTheThresholdIsWhite) {
    Image g(4, 1, 1);
    g.data = {0, 127, 128, 255};
    EXPECT_EQ(binarize(4, 1, g, 127).data, (std::vector<uint8_t>{0, 0, 255, 255}));
}

// The plain form: every window summed afresh.
std::vector<float> reference_shading(uint32_t w, uint32_t h, std::vector<float> p, uint32_t r) {
    auto pass = [&](bool horizontal, bool maximum) {
        std::vector<float> out(p.size());
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t n = horizontal ? w : h, at = horizontal ? x : y;
                const uint32_t a = at >= r ? at - r : 0, b = std::min(at + r, n - 1);
                float m = maximum ? 0.0f : 0.0f, sum = 0;
                for (uint32_t i = a; i <= b; ++i) {
                    const float v = horizontal ? p[size_t(y) * w + i] : p[size_t(i) * w + x];
                    m = std::max(m, v);
                    sum += v;
                }
                out[size_t(y) * w + x] = maximum ? m : sum / float(b - a + 1);
            }
        p = out;
    };
    pass(true, true);
    pass(false, true);
    for (int i = 0; i < 3; ++i) {
        pass(true, false);
        pass(false, false);
    }
    return p;
}

TEST(ShadingPlane, RunningSumsMatchPlainWindows) {
    std::mt19937 rng(11);
    for (auto [w, h, r] : {std::tuple{1u, 1u, 2u}, {3u, 50u, 7u}, {40u, 30u, 2u}, {97u, 61u, 15u}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " r " << r);
        std::vector<float> page(size_t(w) * h);
        for (float& v : page) v = float(rng() % 256);
        const auto fast = shading_plane(w, h, page, r), plain = reference_shading(w, h, page, r);
        for (size_t i = 0; i < page.size(); ++i) ASSERT_NEAR(fast[i], plain[i], 1e-3) << i;
    }
}

// The estimate in its plain line-by-line form with running sums, to hold the fast one against.
std::vector<float> line_by_line(uint32_t w, uint32_t h, std::vector<float> p, uint32_t r) {
    auto run = [&](bool horizontal, bool maximum) {
        const uint32_t lines = horizontal ? h : w, n = horizontal ? w : h;
        for (uint32_t l = 0; l < lines; ++l) {
            auto at = [&](uint32_t i) -> float& {
                return horizontal ? p[size_t(l) * w + i] : p[size_t(i) * w + l];
            };
            std::vector<float> t(n);
            for (uint32_t i = 0; i < n; ++i) t[i] = at(i);
            if (maximum) {
                for (uint32_t x = 0; x < n; ++x) {
                    float m = t[x >= r ? x - r : 0];
                    for (uint32_t i = x >= r ? x - r : 0; i <= std::min(x + r, n - 1); ++i)
                        m = std::max(m, t[i]);
                    at(x) = m;
                }
                continue;
            }
            float sum = 0;
            uint32_t count = 0;
            for (uint32_t i = 0; i <= r && i < n; ++i, ++count) sum += t[i];
            for (uint32_t x = 0; x < n; ++x) {
                at(x) = sum / float(count);
                if (x + 1 + r < n) {
                    sum += t[x + 1 + r];
                    ++count;
                }
                if (x >= r) {
                    sum -= t[x - r];
                    --count;
                }
            }
        }
    };
    run(true, true);
    run(false, true);
    for (int i = 0; i < 3; ++i) {
        run(true, false);
        run(false, false);
    }
    return p;
}

TEST(ShadingPlane, ColumnSweepsGiveTheLineByLineValues) {
    std::mt19937 rng(5);
    for (auto [w, h, r] : {std::tuple{1u, 1u, 2u}, {5u, 40u, 7u}, {40u, 3u, 2u}, {97u, 61u, 15u}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " r " << r);
        std::vector<float> page(size_t(w) * h);
        for (float& v : page) v = float(rng() % 256);
        EXPECT_EQ(shading_plane(w, h, page, r), line_by_line(w, h, page, r));
    }
}

TEST(FlattenShading, RatiosCountersAndStretch) {
    // ratios 0.3, 0.5, 0.75, 0.9 and 1.2 (capped at 1) in a 25 x 1 strip: margin 1 column each side
    const uint32_t w = 25;
    std::vector<float> page(w, 200.0f), shade(w, 200.0f);
    page[1] = 60;
    page[2] = 100;
    page[3] = 150;
    page[4] = 180;
    page[5] = 240;
    page[0] = 10;  // outside the frame: not counted
    Counters c;
    const Image f = flatten_shading(w, 1, page, shade, 1, 0, c);
    EXPECT_EQ(c.total, 23u);
    EXPECT_EQ(c.dark, 1u);
    EXPECT_EQ(c.mid, 2u);
    EXPECT_EQ(f.data[0], 0);
    EXPECT_EQ(f.data[1], 0);
    EXPECT_EQ(f.data[2], 73);
    EXPECT_EQ(f.data[3], 255);
    EXPECT_EQ(f.data[5], 255);
    // a shading of 0 counts as 1
    std::vector<float> zero(w, 0.0f);
    Counters z;
    EXPECT_EQ(flatten_shading(w, 1, std::vector<float>(w, 0.5f), zero, 0, 0, z).data[0], 73);
}

}  // namespace
}  // namespace vyr_paper
