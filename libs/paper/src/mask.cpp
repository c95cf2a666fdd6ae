#include <algorithm>

#include "internal.hpp"

namespace vyr_paper {

Threshold paper_threshold(const Image& gray) {
    const uint32_t w = gray.width, h = gray.height;
    const uint8_t base = std::max<uint8_t>(otsu(gray), 40);
    if (w < 20 || h < 20) return {base, false};
    const uint32_t y0 = h / 4, y1 = (3 * uint64_t(h)) / 4;
    uint8_t edge = 255;
    std::vector<uint8_t> sample;
    for (uint32_t x : {0u, 1u, w - 1, w - 2}) {
        sample.clear();
        for (uint32_t y = y0; y < y1; ++y) sample.push_back(gray.row(y)[x]);
        edge = std::min(edge, median(sample));
    }
    sample.clear();
    const uint32_t x0 = w / 4, x1 = uint32_t((3 * uint64_t(w)) / 4);
    for (uint32_t y = y0; y < y1; y += 3)
        for (uint32_t x = x0; x < x1; x += 3) sample.push_back(gray.row(y)[x]);
    const uint8_t centre = median(std::move(sample));
    const uint8_t mid = static_cast<uint8_t>((unsigned(edge) + centre) / 2);
    if (centre >= std::min(unsigned(edge) + 15, 255u) && base < mid) return {mid, true};
    return {base, false};
}

Mask above_threshold(const Image& gray, uint8_t threshold) {
    Mask m(gray.data.size());
    for (size_t i = 0; i < m.size(); ++i) m[i] = gray.data[i] > threshold ? 1 : 0;
    return m;
}

Mask largest_component(const Mask& mask, uint32_t width, uint32_t height) {
    const size_t n = size_t(width) * height;
    Mask out(n, 0);
    if (mask.size() < n || n == 0) return out;
    std::vector<uint32_t> label(n, 0);
    std::vector<size_t> stack;
    uint32_t next = 0, winner = 0;
    size_t winner_size = 0;
    for (size_t seed = 0; seed < n; ++seed) {
        if (!mask[seed] || label[seed]) continue;
        const uint32_t id = ++next;
        size_t size = 0;
        label[seed] = id;
        stack.push_back(seed);
        while (!stack.empty()) {
            const size_t p = stack.back();
            stack.pop_back();
            ++size;
            const uint32_t x = uint32_t(p % width), y = uint32_t(p / width);
            auto visit = [&](size_t q) {
                if (mask[q] && !label[q]) {
                    label[q] = id;
                    stack.push_back(q);
                }
            };
            if (x > 0) visit(p - 1);
            if (x + 1 < width) visit(p + 1);
            if (y > 0) visit(p - width);
            if (y + 1 < height) visit(p + width);
        }
        if (size > winner_size) {
            winner_size = size;
            winner = id;
        }
    }
    if (winner)
        for (size_t i = 0; i < n; ++i) out[i] = label[i] == winner ? 1 : 0;
    return out;
}

namespace detail {

// Window sums are exact integers, so running sums give the very values of the summed-area
// tables (whose doubles hold the same integers) without their two large tables.
std::vector<uint8_t> texture_flags(const Image& gray) {
    const uint32_t w = gray.width, h = gray.height;
    std::vector<uint8_t> flags(size_t(w) * h);
    if (w == 0 || h == 0) return flags;
    std::vector<uint64_t> col(w, 0), colsq(w, 0), pre(size_t(w) + 1), presq(size_t(w) + 1);
    auto add_row = [&](uint32_t y, int sign) {
        const uint8_t* row = gray.row(y);
        for (uint32_t x = 0; x < w; ++x) {
            const uint64_t v = row[x];
            if (sign > 0) {
                col[x] += v;
                colsq[x] += v * v;
            } else {
                col[x] -= v;
                colsq[x] -= v * v;
            }
        }
    };
    for (uint32_t y = 0; y < std::min(3u, h); ++y) add_row(y, 1);
    for (uint32_t y = 0; y < h; ++y) {
        if (y > 0) {
            if (y + 2 < h) add_row(y + 2, 1);
            if (y >= 3) add_row(y - 3, -1);
        }
        const uint32_t y0 = y >= 2 ? y - 2 : 0, y1 = std::min(y + 3, h);
        for (uint32_t x = 0; x < w; ++x) {
            pre[x + 1] = pre[x] + col[x];
            presq[x + 1] = presq[x] + colsq[x];
        }
        uint8_t* out = flags.data() + size_t(y) * w;
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t x0 = x >= 2 ? x - 2 : 0, x1 = std::min(x + 3, w);
            const double n = double(uint64_t(x1 - x0) * (y1 - y0));
            const double sum = double(pre[x1] - pre[x0]), sumsq = double(presq[x1] - presq[x0]);
            const double mean = sum / n;
            const double var = std::max(sumsq / n - mean * mean, 0.0);
            out[x] = uint8_t((var >= 6.25 ? 1 : 0) | (var <= 2.0 ? 2 : 0));
        }
    }
    return flags;
}

}  // namespace detail

std::optional<Mask> textured_paper(const Image& gray) {
    const uint32_t w = gray.width, h = gray.height;
    if (w < 40 || h < 40) return std::nullopt;
    const std::vector<uint8_t> flags = detail::texture_flags(gray);

    const uint32_t b = std::max(w / 40, 2u);
    std::vector<uint8_t> flat;
    size_t samples = 0;
    for (uint32_t y = h / 4; y < uint32_t((3 * uint64_t(h)) / 4); ++y) {
        auto take = [&](uint32_t x) {
            ++samples;
            if (flags[size_t(y) * w + x] & 2) flat.push_back(gray.row(y)[x]);
        };
        for (uint32_t x = 0; x < b; ++x) take(x);
        for (uint32_t x = w - b; x < w; ++x) take(x);
    }
    if (2 * flat.size() < samples) return std::nullopt;
    std::sort(flat.begin(), flat.end());
    const size_t m = flat.size();
    if (m == 0 || flat[m / 2] > 242) return std::nullopt;
    const int low = int(flat[m / 50]) - 6;
    const int high = int(flat[m - m / 50 - 1]) + 6;

    // The edges see only their own part of the scanner's shading across the frame: a lamp that
    // falls off towards the sides leaves the middle of a light background above their range.
    // Shading drifts along a row without an edge, and a sheet always ends in one, so what a row
    // reaches from an end within the range without crossing texture is background at any level.
    // Rows, not a fill: where a wrinkle fades a receipt's edge into the background, a row leaks in
    // only as far as its first texture, and the fills below close the gap.
    Mask raw(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = gray.row(y);
        const uint8_t* f = flags.data() + size_t(y) * w;
        uint8_t* out = raw.data() + size_t(y) * w;
        for (uint32_t x = 0; x < w; ++x) {
            const int v = row[x];
            out[x] = ((f[x] & 1) || v < low || v > high) ? 1 : 0;
        }
        auto open_end = [&](uint32_t x) { return !(f[x] & 1) && row[x] >= low && row[x] <= high; };
        if (open_end(0))
            for (uint32_t x = 0; x < w && !(f[x] & 1); ++x) out[x] = 0;
        if (open_end(w - 1))
            for (uint32_t x = w; x-- > 0 && !(f[x] & 1);) out[x] = 0;
    }
    Mask mask = largest_component(raw, w, h);

    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = mask.data() + size_t(y) * w;
        auto first = std::find(row, row + w, 1);
        if (first == row + w) continue;
        auto last = std::find(std::make_reverse_iterator(row + w), std::make_reverse_iterator(row), 1);
        std::fill(first, last.base(), 1);
    }
    for (uint32_t x = 0; x < w; ++x) {
        uint32_t a = h, z = 0;
        for (uint32_t y = 0; y < h; ++y)
            if (mask[size_t(y) * w + x]) {
                if (a == h) a = y;
                z = y;
            }
        if (a == h) continue;
        for (uint32_t y = a; y <= z; ++y) mask[size_t(y) * w + x] = 1;
    }

    // Erosion with a clipped 5 x 5 box: a pixel stays when no zero lies in its window.
    Mask across(mask.size()), eroded(mask.size());
    std::vector<uint32_t> run(std::max(w, h) + 1);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = mask.data() + size_t(y) * w;
        run[0] = 0;
        for (uint32_t x = 0; x < w; ++x) run[x + 1] = run[x] + (row[x] ? 0 : 1);
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t x0 = x >= 2 ? x - 2 : 0, x1 = std::min(x + 3, w);
            across[size_t(y) * w + x] = run[x1] == run[x0] ? 1 : 0;
        }
    }
    size_t ones = 0;
    for (uint32_t x = 0; x < w; ++x) {
        run[0] = 0;
        for (uint32_t y = 0; y < h; ++y) run[y + 1] = run[y] + (across[size_t(y) * w + x] ? 0 : 1);
        for (uint32_t y = 0; y < h; ++y) {
            const uint32_t y0 = y >= 2 ? y - 2 : 0, y1 = std::min(y + 3, h);
            const uint8_t v = run[y1] == run[y0] ? 1 : 0;
            eroded[size_t(y) * w + x] = v;
            ones += v;
        }
    }
    const float fraction = float(ones) / float(size_t(w) * h);
    if (fraction >= 0.03f && fraction <= 0.95f) return eroded;
    return std::nullopt;
}

namespace detail {

bool fills_frame(const Image& gray) {
    const uint32_t w = gray.width, h = gray.height;
    if (w < 20 || h < 20) return false;
    std::vector<uint8_t> sample;
    const uint32_t x0 = w / 4, x1 = uint32_t((3 * uint64_t(w)) / 4);
    const uint32_t y0 = h / 4, y1 = uint32_t((3 * uint64_t(h)) / 4);
    for (uint32_t y = y0; y < y1; y += 3)
        for (uint32_t x = x0; x < x1; x += 3) sample.push_back(gray.row(y)[x]);
    const uint8_t centre = median(sample);
    // A small sheet on a light background leaves the centre at the background's level: the
    // paper is then the brightest part of the page.
    sample.clear();
    for (uint32_t y = 0; y < h; y += 3)
        for (uint32_t x = 0; x < w; x += 3) sample.push_back(gray.row(y)[x]);
    std::nth_element(sample.begin(), sample.begin() + ptrdiff_t(sample.size() * 99 / 100), sample.end());
    const uint8_t paper = std::max(centre, sample[sample.size() * 99 / 100]);
    uint8_t least = 255;
    for (uint32_t y : {0u, 1u, h - 2, h - 1}) {
        const uint8_t* row = gray.row(y);
        least = std::min(least, median(std::vector<uint8_t>(row, row + w)));
    }
    for (uint32_t x : {0u, 1u, w - 2, w - 1}) {
        sample.clear();
        for (uint32_t y = 0; y < h; ++y) sample.push_back(gray.row(y)[x]);
        least = std::min(least, median(sample));
    }
    return unsigned(least) + 25 >= paper;
}

Mask paper_check_mask(const Image& gray) {
    if (auto m = textured_paper(gray)) return std::move(*m);
    return above_threshold(gray, paper_threshold(gray).value);
}

}  // namespace detail
}  // namespace vyr_paper
