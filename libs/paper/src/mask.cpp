#include <algorithm>
#include <cstring>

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
    const detail::Components c = detail::components(mask.data(), width, height);
    if (c.count == 0) return out;
    std::vector<size_t> sizes(c.count, 0);
    for (size_t i = 0; i < c.runs.size(); ++i) sizes[c.of_run[i]] += c.runs[i].x1 - c.runs[i].x0;
    // The first of the largest, as the fill's strictly larger rule keeps it.
    uint32_t winner = 0;
    for (uint32_t k = 1; k < c.count; ++k)
        if (sizes[k] > sizes[winner]) winner = k;
    for (size_t i = 0; i < c.runs.size(); ++i) {
        const detail::Run& r = c.runs[i];
        if (c.of_run[i] == winner)
            std::fill_n(out.data() + size_t(r.y) * width + r.x0, r.x1 - r.x0, uint8_t(1));
    }
    return out;
}

namespace detail {

namespace {

uint64_t load8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Whether any of the eight bytes is zero.
bool has_zero_byte(uint64_t v) {
    return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
}

}  // namespace

Components components(const uint8_t* mask, uint32_t width, uint32_t height) {
    Components c;
    std::vector<uint32_t> parent;
    auto find = [&](uint32_t i) {
        while (parent[i] != i) {
            parent[i] = parent[parent[i]];
            i = parent[i];
        }
        return i;
    };
    // The root of a set is its first run, so that the numbering below follows the first pixels.
    auto unite = [&](uint32_t a, uint32_t b) {
        a = find(a), b = find(b);
        if (a < b)
            parent[b] = a;
        else if (b < a)
            parent[a] = b;
    };
    size_t above = 0, above_end = 0;  // the previous row's runs
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = mask + size_t(y) * width;
        const size_t begin = c.runs.size();
        size_t j = above;
        for (uint32_t x = 0; x < width;) {
            while (x + 8 <= width && load8(row + x) == 0) x += 8;
            while (x < width && !row[x]) ++x;
            if (x == width) break;
            const uint32_t x0 = x;
            while (x + 8 <= width && !has_zero_byte(load8(row + x))) x += 8;
            while (x < width && row[x]) ++x;
            const auto id = uint32_t(c.runs.size());
            c.runs.push_back({y, x0, x});
            parent.push_back(id);
            // Runs of the row above that share a column with this one.
            while (j < above_end && c.runs[j].x1 <= x0) ++j;
            for (size_t k = j; k < above_end && c.runs[k].x0 < x; ++k) unite(uint32_t(k), id);
        }
        above = begin;
        above_end = c.runs.size();
    }
    c.of_run.resize(c.runs.size());
    for (size_t i = 0; i < c.runs.size(); ++i) {
        const uint32_t root = find(uint32_t(i));
        c.of_run[i] = root == i ? c.count++ : c.of_run[root];
    }
    return c;
}

}  // namespace detail

namespace detail {

namespace {

// The flags from the window's count, sum and sum of squares, in doubles.
uint8_t flags_of(double n, double sum, double sumsq) {
    const double mean = sum / n;
    const double var = std::max(sumsq / n - mean * mean, 0.0);
    return uint8_t((var >= 6.25 ? 1 : 0) | (var <= 2.0 ? 2 : 0));
}

}  // namespace

// Window sums are exact integers, so running sums give the very values of the summed-area
// tables (whose doubles hold the same integers) without their two large tables. The variance
// tests then run in integers: n^2 var = n Q - S^2 exactly, and the doubles' error (under 1e-10)
// is far below the least step of that fraction (1 / n^2), so they agree except at a tie, where
// the doubles decide.
std::vector<uint8_t> texture_flags(const Image& gray) {
    const uint32_t w = gray.width, h = gray.height;
    std::vector<uint8_t> flags(size_t(w) * h);
    if (w == 0 || h == 0) return flags;
    // At most five values of 255 and their squares: 32 bits hold them.
    std::vector<uint32_t> col(w, 0), colsq(w, 0);
    auto add_row = [&](uint32_t y) {
        const uint8_t* __restrict row = gray.row(y);
        uint32_t* __restrict c = col.data();
        uint32_t* __restrict q = colsq.data();
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t v = row[x];
            c[x] += v;
            q[x] += v * v;
        }
    };
    auto sub_row = [&](uint32_t y) {
        const uint8_t* __restrict row = gray.row(y);
        uint32_t* __restrict c = col.data();
        uint32_t* __restrict q = colsq.data();
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t v = row[x];
            c[x] -= v;
            q[x] -= v * v;
        }
    };
    for (uint32_t y = 0; y < std::min(3u, h); ++y) add_row(y);
    for (uint32_t y = 0; y < h; ++y) {
        if (y > 0) {
            if (y + 2 < h) add_row(y + 2);
            if (y >= 3) sub_row(y - 3);
        }
        const uint32_t y0 = y >= 2 ? y - 2 : 0, y1 = std::min(y + 3, h), rows = y1 - y0;
        uint8_t* out = flags.data() + size_t(y) * w;
        auto clipped = [&](uint32_t x) {
            const uint32_t x0 = x >= 2 ? x - 2 : 0, x1 = std::min(x + 3, w);
            uint64_t sum = 0, sumsq = 0;
            for (uint32_t k = x0; k < x1; ++k) sum += col[k], sumsq += colsq[k];
            return flags_of(double(uint64_t(x1 - x0) * rows), double(sum), double(sumsq));
        };
        const uint32_t inner_end = w >= 3 ? w - 2 : 0;  // x + 3 <= w
        const uint32_t inner_begin = std::min(2u, inner_end);
        for (uint32_t x = 0; x < inner_begin; ++x) out[x] = clipped(x);
        for (uint32_t x = std::max(inner_end, inner_begin); x < w; ++x) out[x] = clipped(x);
        if (inner_begin >= inner_end) continue;
        const int32_t n = int32_t(5 * rows), n2 = 2 * n * n, n25 = 25 * n * n;
        const uint32_t* __restrict c = col.data();
        const uint32_t* __restrict q = colsq.data();
        uint32_t ties = 0;
        for (uint32_t x = inner_begin; x < inner_end; ++x) {
            const auto sum = int32_t(c[x - 2] + c[x - 1] + c[x] + c[x + 1] + c[x + 2]);
            const auto sumsq = int32_t(q[x - 2] + q[x - 1] + q[x] + q[x + 1] + q[x + 2]);
            const int32_t d = n * sumsq - sum * sum;
            out[x] = uint8_t(uint8_t(4 * d >= n25) | uint8_t(d <= n2) << 1);
            ties |= uint32_t(4 * d == n25) | uint32_t(d == n2);
        }
        if (ties)
            for (uint32_t x = inner_begin; x < inner_end; ++x) {
                const auto sum = int32_t(c[x - 2] + c[x - 1] + c[x] + c[x + 1] + c[x + 2]);
                const auto sumsq = int32_t(q[x - 2] + q[x - 1] + q[x] + q[x + 1] + q[x + 2]);
                const int32_t d = n * sumsq - sum * sum;
                if (4 * d == n25 || d == n2) out[x] = flags_of(double(n), double(sum), double(sumsq));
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
    // The columns' first and last set rows, found row by row (the mask is 0 or 1 throughout).
    std::vector<uint32_t> top(w, h), bottom(w, 0);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* __restrict row = mask.data() + size_t(y) * w;
        uint32_t* __restrict t = top.data();
        uint32_t* __restrict z = bottom.data();
        for (uint32_t x = 0; x < w; ++x) {
            t[x] = row[x] && t[x] == h ? y : t[x];
            z[x] = row[x] ? y : z[x];
        }
    }
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* __restrict row = mask.data() + size_t(y) * w;
        const uint32_t* __restrict t = top.data();
        const uint32_t* __restrict z = bottom.data();
        for (uint32_t x = 0; x < w; ++x) row[x] = uint8_t(row[x] | uint8_t(t[x] <= y && y <= z[x]));
    }

    // Erosion with a clipped 5 x 5 box: a pixel stays when no zero lies in its window. Across,
    // then down, each an AND of the window's bytes.
    Mask across(mask.size()), eroded(mask.size());
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* __restrict m = mask.data() + size_t(y) * w;
        uint8_t* __restrict o = across.data() + size_t(y) * w;
        o[0] = m[0] & m[1] & m[2];
        o[1] = m[0] & m[1] & m[2] & m[3];
        for (uint32_t x = 2; x + 2 < w; ++x) o[x] = m[x - 2] & m[x - 1] & m[x] & m[x + 1] & m[x + 2];
        o[w - 2] = m[w - 4] & m[w - 3] & m[w - 2] & m[w - 1];
        o[w - 1] = m[w - 3] & m[w - 2] & m[w - 1];
    }
    size_t ones = 0;
    for (uint32_t y = 0; y < h; ++y) {
        const uint32_t y0 = y >= 2 ? y - 2 : 0, y1 = std::min(y + 3, h);
        uint8_t* __restrict o = eroded.data() + size_t(y) * w;
        std::copy_n(across.data() + size_t(y0) * w, w, o);
        for (uint32_t r = y0 + 1; r < y1; ++r) {
            const uint8_t* __restrict a = across.data() + size_t(r) * w;
            for (uint32_t x = 0; x < w; ++x) o[x] &= a[x];
        }
        uint32_t count = 0;
        for (uint32_t x = 0; x < w; ++x) count += o[x];
        ones += count;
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
