/*
 * Holds image rotation to exact bytes rather than to a tolerance. A seeded generator makes varied
 * input images, and a slow per-pixel rotation computes the expected output from the same source,
 * fill and angle. Comparisons run in a callback repeated for the kernel paths, so the fast paths
 * have to agree with one reference. The last test takes the whole turn as the expected value for a
 * cut-out region, the edge level and the canvas size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "internal.hpp"
#include "kernel_paths.hpp"

namespace vyr_paper {
namespace {

// 37 is odd, so the 63 bytes all differ and a shifted or swapped pixel shows up. The fill of 5
// must not reach the output.
TEST(RotateGray, ZeroIsACopy) {
    Image im(9, 7, 1);
    for (size_t i = 0; i < im.data.size(); ++i) im.data[i] = uint8_t(i * 37);
    EXPECT_EQ(rotate_gray(im, 5, 0.0f), im);
}

TEST(RotateGray, SmallAngleGrowsTheCanvasWithFillCornersAndBlendedBorder) {
    const Image im(200, 100, 1, 200);
    const Image r = rotate_gray(im, 10, 2.0f);
    const float s = std::sin(2.0f * 0.017453292f), c = std::cos(2.0f * 0.017453292f);
    EXPECT_EQ(r.width, uint32_t(std::ceil(c * 200 + s * 100)));
    EXPECT_EQ(r.height, uint32_t(std::ceil(s * 200 + c * 100)));
    EXPECT_EQ(r.row(0)[0], 10);
    EXPECT_EQ(r.row(0)[r.width - 1], 10);
    EXPECT_EQ(r.row(r.height - 1)[0], 10);
    EXPECT_EQ(r.row(r.height - 1)[r.width - 1], 10);
    EXPECT_EQ(r.row(r.height / 2)[r.width / 2], 200);
    bool blend = false;
    // The middle column crosses the slanted page edges, where pixels mix fill and page.
    // Nearest-pixel sampling would give just 10 and 200 and fail.
    for (uint32_t y = 0; y < r.height; ++y) {
        const uint8_t v = r.row(y)[r.width / 2];
        blend |= v > 10 && v < 200;
    }
    EXPECT_TRUE(blend);
}

TEST(RotateImage, LayoutsAndFill) {
    Image gray(50, 40, 1, 220);
    // The background is the median of the first and last columns, so painting both 20 makes the
    // fill differ from the 220 inside.
    for (uint32_t y = 0; y < 40; ++y) gray.row(y)[0] = gray.row(y)[49] = 20;
    const Image g = rotate_image(gray, 4.0f);
    EXPECT_EQ(g.channels, 1);
    EXPECT_EQ(g.row(0)[0], 20);  // the corners take the edge background
    Image rgba(50, 40, 4, 200);
    const Image c = rotate_image(rgba, 4.0f);
    EXPECT_EQ(c.channels, 3);
    EXPECT_EQ(c.width, g.width);
    EXPECT_EQ(c.row(20)[25 * 3], 200);
}

// The rotation written plainly, step by step, for one channel of an image.
Image reference_rotation(const Image& src, const uint8_t* fill, float angle) {
    const float s = std::sin(angle * 0.017453292f), c = std::cos(angle * 0.017453292f);
    const uint32_t w = src.width, h = src.height, ch = src.channels;
    const auto W = uint32_t(std::ceil(std::fabs(c) * float(w) + std::fabs(s) * float(h)));
    const auto H = uint32_t(std::ceil(std::fabs(s) * float(w) + std::fabs(c) * float(h)));
    Image out(W, H, src.channels);
    for (uint32_t i = 0; i < H; ++i)
        for (uint32_t j = 0; j < W; ++j) {
            // Works backwards from each output pixel to the source point it shows, so no output
            // pixel is missed. Halves move to pixel centres here and back to indices below: at
            // angle 0, j = 0 gives sx = 0.
            const float dx = float(j) + 0.5f - float(W) / 2.0f, dy = float(i) + 0.5f - float(H) / 2.0f;
            const float sx = float(w) / 2.0f + c * dx + s * dy - 0.5f;
            const float sy = float(h) / 2.0f - s * dx + c * dy - 0.5f;
            const float u = std::floor(sx), v = std::floor(sy), fx = sx - u, fy = sy - v;
            for (uint32_t k = 0; k < ch; ++k) {
                uint8_t& o = out.row(i)[j * ch + k];
                o = fill[k];
                // At u = -1 the right-hand neighbour is column 0, so the pixel still blends with
                // the image. Below that, or from w on, no neighbour lies inside and the fill
                // stands.
                if (u < -1 || u >= float(w) || v < -1 || v >= float(h)) continue;
                // Neighbours outside the image count as fill, which fades the border. The range
                // test has to precede the casts, since a negative float has no defined uint32_t
                // value.
                auto at = [&](float x, float y) -> float {
                    if (x < 0 || y < 0 || x >= float(w) || y >= float(h)) return fill[k];
                    return src.row(uint32_t(y))[uint32_t(x) * ch + k];
                };
                // The tests compare bytes, so the order of these float operations matters:
                // regrouping could push a sum across a rounding half. With fx = 0.25, fy = 0 and
                // neighbours 100 and 200 the value is 125.
                const float value = (1 - fy) * (1 - fx) * at(u, v) + (1 - fy) * fx * at(u + 1, v) +
                                    fy * (1 - fx) * at(u, v + 1) + fy * fx * at(u + 1, v + 1);
                o = uint8_t(std::clamp(std::round(value), 0.0f, 255.0f));
            }
        }
    return out;
}

// Noise, smooth ramps and flat areas: blends land on every fraction, halves included.
Image test_pattern(uint32_t w, uint32_t h, uint8_t channels, uint32_t seed) {
    Image im(w, h, channels);
    uint32_t state = seed * 2654435761u + 1;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t k = 0; k < channels; ++k) {
                state = state * 1664525u + 1013904223u;
                uint8_t v;
                // Integer thirds: width 9 gives three columns of each kind, while width 1 gives
                // just the flat kind. In the flat part's lower half channel 3 computes 290, which
                // wraps to 34.
                if (x < w / 3)
                    v = uint8_t(state >> 24);
                else if (x < 2 * w / 3)
                    v = uint8_t((x * 7 + y * 3 + k * 50) & 0xff);
                else
                    v = y < h / 2 ? 255 : uint8_t(20 + 90 * k);
                im.row(y)[x * channels + k] = v;
            }
    return im;
}

TEST(RotateImage, MatchesThePlainRotation) {
    std::vector<float> angles = {-4.7f, -0.31f, 0.3f, 1.0f, 2.5f, 30.0f, 90.0f, 180.0f, -90.0f, 45.0f};
    for (float a = -44.5f; a <= 45.0f; a += 3.7f) angles.push_back(a);
    for (float a = -2.0f; a <= 2.0f; a += 0.13f) angles.push_back(a);
    struct Size {
        uint32_t w, h;
    } sizes[] = {{1, 1}, {2, 2}, {3, 7}, {9, 2}, {17, 13}, {123, 97}, {64, 200}, {257, 31}};
    paths::on_each([&](detail::Kernels) {
        uint32_t seed = 0;
        for (const Size& z : sizes)
            for (float angle : angles) {
                SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << " at " << angle);
                const Image rgb = test_pattern(z.w, z.h, 3, ++seed);
                const Background bg = edge_background(rgb);
                ASSERT_EQ(rotate_image(rgb, angle), reference_rotation(rgb, bg.value.data(), angle));
                const Image gray = test_pattern(z.w, z.h, 1, ++seed);
                const uint8_t fill = 7;
                ASSERT_EQ(rotate_gray(gray, fill, angle), reference_rotation(gray, &fill, angle));
                ASSERT_EQ(rotate_image(gray, angle),
                          reference_rotation(gray, edge_background(gray).value.data(), angle));
                // Other layouts are turned as their RGB form.
                const Image rgba = test_pattern(z.w, z.h, 4, ++seed);
                const Image as_rgb = to_rgb(rgba);
                ASSERT_EQ(rotate_image(rgba, angle),
                          reference_rotation(as_rgb, edge_background(as_rgb).value.data(), angle));
            }
    });
}

// Page-sized turns, where the wide paths take their longest runs (stretches of 128 pixels, eight
// neighbours of one row pair) and the last pixels of the source.
TEST(RotateImage, EveryPathGivesThePlainBytes) {
    struct Row {
        uint32_t w, h;
        uint8_t channels;
        float angle;
    } rows[] = {{1275, 1650, 3, 0.4f}, {1275, 1650, 1, -0.4f}, {1021, 263, 3, 2.9f},
                {1021, 263, 1, -3.3f}, {515, 517, 3, 0.05f},   {515, 517, 1, 12.0f}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << "x" << int(r.channels) << " at " << r.angle);
        const Image page = test_pattern(r.w, r.h, r.channels, r.w + r.channels);
        // The expected images have to come from the plain path, so the limit is set before either
        // is computed.
        detail::limit_kernels(detail::Kernels::plain);
        const Image plain = rotate_image(page, r.angle);
        const Image region = detail::rotate_region(page, r.angle, 7, 5, plain.width - 20, plain.height - 9);
        paths::on_each([&](detail::Kernels) {
            ASSERT_EQ(rotate_image(page, r.angle), plain);
            ASSERT_EQ(detail::rotate_region(page, r.angle, 7, 5, plain.width - 20, plain.height - 9), region);
        });
    }
}

TEST(RotateImage, RegionAndEdgeLevelMatchTheWholeTurn) {
    Image page(301, 203, 3);
    for (size_t i = 0; i < page.data.size(); ++i) page.data[i] = uint8_t((i * 7919) >> 3);
    paths::on_each([&](detail::Kernels) {
        for (float angle : {-2.3f, 0.7f, 4.9f}) {
            SCOPED_TRACE(angle);
            const Image whole = rotate_image(page, angle);
            EXPECT_EQ(detail::rotate_region(page, angle, 13, 9, 250, 180),
                      detail::crop(whole, 13, 9, 250, 180));
            // The expected level turns the colour page first and converts to gray afterwards; the
            // direct computation has to give the same byte.
            EXPECT_EQ(detail::rotated_edge_level(page, angle), edge_background(to_gray(whole)).value[0]);
            const detail::Canvas canvas = detail::rotated_size(page.width, page.height, angle);
            EXPECT_EQ(canvas.width, whole.width);
            EXPECT_EQ(canvas.height, whole.height);
        }
    });
}

}  // namespace
}  // namespace vyr_paper
