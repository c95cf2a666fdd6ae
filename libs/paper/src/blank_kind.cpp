#include <algorithm>
#include <cmath>

#include "internal.hpp"

namespace vyr_paper {

namespace {

bool blank_of_reduced(const Image& small, uint8_t sensitivity) {
    const size_t n = small.data.size();
    const float g = float(std::max<size_t>(n, 1));
    // Both sums in 64 bits: float sums drift by several levels on long pages.
    uint64_t sum = 0, bright = 0;
    uint64_t hist[256] = {};
    for (uint8_t v : small.data) {
        sum += v;
        ++hist[v];
        bright += v > 200;
    }
    const double mean = double(sum) / double(std::max<size_t>(n, 1));
    double sq = 0;
    for (int v = 0; v < 256; ++v) sq += double(hist[v]) * (double(v) - mean) * (double(v) - mean);
    const double sd = std::sqrt(sq / double(std::max<size_t>(n, 1)));
    if (n == 0) return false;

    const auto idx = static_cast<size_t>((g - 1.0f) * 0.9f);
    int p90 = 255;
    size_t seen = 0;
    for (int v = 0; v < 256; ++v) {
        seen += hist[v];
        if (seen > idx) {
            p90 = v;
            break;
        }
    }
    uint64_t dark = 0;
    for (int v = 0; v < p90 - 70; ++v) dark += hist[v];
    const float s = float(std::min<uint8_t>(sensitivity, 100)) / 50.0f;
    return mean > 220.0 && float(bright) / g > 0.9f && float(dark) / g < s * 0.0025f &&
           sd < double(std::max(s, 0.5f) * 25.0f);
}

// The inner area leaves out a twenty-fifth of the size on every side.
Shrunk reduced_inner(const Image& page) {
    const uint32_t W = page.width, H = page.height, mx = W / 25, my = H / 25;
    return detail::shrink_gray_of(page, 600, mx, my, W - 2 * mx, H - 2 * my);
}

}  // namespace

bool is_blank(const Image& gray, uint8_t sensitivity) {
    if (gray.width == 0 || gray.height == 0) return false;
    return blank_of_reduced(reduced_inner(gray).image, sensitivity);
}

namespace detail {

bool is_blank_page(const Image& page, uint8_t sensitivity) {
    return is_blank(page, sensitivity);
}

}  // namespace detail

Kind gray_or_bw(const Image& gray) {
    const Image small = shrink(gray, 900).image;
    uint64_t dark = 0, mid = 0;
    for (uint8_t v : small.data) {
        dark += v < 70;
        mid += v >= 70 && v <= 190;
    }
    const float d = float(std::max<size_t>(small.data.size(), 1));
    return float(dark) / d < 0.15f && float(mid) / d < 0.012f ? Kind::Bw : Kind::Gray;
}

namespace detail {

bool has_colour(const Image& page) {
    if (page.channels != 3) return false;
    const uint32_t W = page.width, H = page.height;
    const uint32_t k = std::max(W / 600, 1u);
    const uint32_t cw = W / k, ch = H / k;
    std::vector<uint8_t> flags(size_t(cw) * ch);
    std::vector<uint32_t> sums(size_t(cw) * 3);
    const uint32_t kk = k * k;
    for (uint32_t cy = 0; cy < ch; ++cy) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (uint32_t dy = 0; dy < k; ++dy) {
            const uint8_t* row = page.row(cy * k + dy);
            for (uint32_t cx = 0; cx < cw; ++cx) {
                const uint8_t* p = row + size_t(cx) * k * 3;
                uint32_t r = 0, g = 0, b = 0;
                for (uint32_t dx = 0; dx < k; ++dx, p += 3) {
                    r += p[0];
                    g += p[1];
                    b += p[2];
                }
                sums[cx * 3] += r;
                sums[cx * 3 + 1] += g;
                sums[cx * 3 + 2] += b;
            }
        }
        for (uint32_t cx = 0; cx < cw; ++cx) {
            const uint32_t r = sums[cx * 3] / kk, g = sums[cx * 3 + 1] / kk, b = sums[cx * 3 + 2] / kk;
            const uint32_t hi = std::max({r, g, b}), lo = std::min({r, g, b});
            flags[size_t(cy) * cw + cx] = hi > 60 && hi - lo > 40;
        }
    }
    size_t counted = 0;
    if (cw >= 3 && ch >= 3)
        for (uint32_t cy = 1; cy + 1 < ch; ++cy)
            for (uint32_t cx = 1; cx + 1 < cw; ++cx) {
                if (!flags[size_t(cy) * cw + cx]) continue;
                int block = 0;
                for (uint32_t y = cy - 1; y <= cy + 1; ++y)
                    for (uint32_t x = cx - 1; x <= cx + 1; ++x) block += flags[size_t(y) * cw + x];
                counted += block > 5;
            }
    const float share = float(counted) / float(std::max<size_t>(size_t(cw) * ch, 1));
    return share > 0.0005f;
}

}  // namespace detail

Kind detect_kind(const Image& image) {
    if (detail::has_colour(image)) return Kind::Color;
    return gray_or_bw(image.channels == 1 ? image : to_gray(image));
}

}  // namespace vyr_paper
