#include <algorithm>

#include "internal.hpp"

namespace vyr_paper::detail {

namespace {

struct Box {
    uint32_t x0, y0, x1, y1;  // inclusive
    size_t size = 0;
};

// Overlap of [a0, a1] and [b0, b1] against the shorter of the two, and the gap between them.
float overlap_share(uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1) {
    const int64_t lo = std::max(a0, b0), hi = std::min(a1, b1);
    const int64_t shorter = std::min(int64_t(a1) - a0, int64_t(b1) - b0) + 1;
    return hi < lo ? 0.0f : float(hi - lo + 1) / float(shorter);
}

int64_t gap(uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1) {
    return std::max(int64_t(b0) - int64_t(a1), int64_t(a0) - int64_t(b1)) - 1;
}

// Set where any pixel within r steps across and then within r steps down is set.
Mask dilate(const Mask& in, uint32_t w, uint32_t h, uint32_t r) {
    Mask across(in.size(), 0), out(in.size(), 0);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = in.data() + size_t(y) * w;
        uint8_t* o = across.data() + size_t(y) * w;
        int64_t last = -int64_t(r) - 1;  // last set pixel seen
        for (uint32_t x = 0; x < std::min(w, r); ++x)
            if (row[x]) last = x;
        for (uint32_t x = 0; x < w; ++x) {
            if (x + r < w && row[x + r]) last = x + r;
            o[x] = last >= int64_t(x) - int64_t(r) ? 1 : 0;
        }
    }
    for (uint32_t x = 0; x < w; ++x) {
        int64_t last = -int64_t(r) - 1;
        for (uint32_t y = 0; y < std::min(h, r); ++y)
            if (across[size_t(y) * w + x]) last = y;
        for (uint32_t y = 0; y < h; ++y) {
            if (y + r < h && across[size_t(y + r) * w + x]) last = y + r;
            out[size_t(y) * w + x] = last >= int64_t(y) - int64_t(r) ? 1 : 0;
        }
    }
    return out;
}

}  // namespace

Mask paper_region(const Mask& mask, uint32_t w, uint32_t h, bool confident) {
    const size_t n = size_t(w) * h;
    if (n == 0 || mask.size() < n) return mask;
    Mask out = mask;
    if (!confident) {
        std::vector<uint32_t> label(n, 0);
        std::vector<Box> boxes(1);
        std::vector<size_t> stack;
        for (size_t seed = 0; seed < n; ++seed) {
            if (!mask[seed] || label[seed]) continue;
            const auto id = uint32_t(boxes.size());
            Box b{uint32_t(seed % w), uint32_t(seed / w), uint32_t(seed % w), uint32_t(seed / w)};
            label[seed] = id;
            stack.push_back(seed);
            while (!stack.empty()) {
                const size_t p = stack.back();
                stack.pop_back();
                ++b.size;
                const uint32_t x = uint32_t(p % w), y = uint32_t(p / w);
                b.x0 = std::min(b.x0, x), b.x1 = std::max(b.x1, x);
                b.y0 = std::min(b.y0, y), b.y1 = std::max(b.y1, y);
                auto visit = [&](size_t q) {
                    if (mask[q] && !label[q]) {
                        label[q] = id;
                        stack.push_back(q);
                    }
                };
                if (x > 0) visit(p - 1);
                if (x + 1 < w) visit(p + 1);
                if (y > 0) visit(p - w);
                if (y + 1 < h) visit(p + w);
            }
            boxes.push_back(b);
        }
        size_t winner = 0;
        for (size_t i = 1; i < boxes.size(); ++i)
            if (boxes[i].size > boxes[winner].size) winner = i;
        std::vector<uint8_t> keep(boxes.size(), 0);
        if (winner) {
            keep[winner] = 1;
            Box all = boxes[winner];
            // A fold's shadow is a few pixels wide here; a panel is a good share of the sheet and
            // lines up with the rest of it.
            const int64_t reach = std::max<int64_t>(6, std::max(w, h) / 60);
            for (bool grew = true; grew;) {
                grew = false;
                for (size_t i = 1; i < boxes.size(); ++i) {
                    const Box& b = boxes[i];
                    if (keep[i] || b.size * 50 < all.size) continue;
                    const bool stacked = overlap_share(all.x0, all.x1, b.x0, b.x1) >= 0.8f &&
                                         gap(all.y0, all.y1, b.y0, b.y1) <= reach;
                    const bool beside = overlap_share(all.y0, all.y1, b.y0, b.y1) >= 0.8f &&
                                        gap(all.x0, all.x1, b.x0, b.x1) <= reach;
                    if (!stacked && !beside) continue;
                    keep[i] = 1;
                    all = {std::min(all.x0, b.x0), std::min(all.y0, b.y0), std::max(all.x1, b.x1),
                           std::max(all.y1, b.y1), all.size + b.size};
                    grew = true;
                }
            }
        }
        for (size_t i = 0; i < n; ++i) out[i] = keep[label[i]];
    }
    // Holes: what the background cannot reach from the frame's border is part of the sheet.
    Mask outside(n, 0);
    std::vector<size_t> stack;
    auto push = [&](size_t p) {
        if (!out[p] && !outside[p]) {
            outside[p] = 1;
            stack.push_back(p);
        }
    };
    for (uint32_t x = 0; x < w; ++x) push(x), push(size_t(h - 1) * w + x);
    for (uint32_t y = 0; y < h; ++y) push(size_t(y) * w), push(size_t(y) * w + w - 1);
    while (!stack.empty()) {
        const size_t p = stack.back();
        stack.pop_back();
        const uint32_t x = uint32_t(p % w), y = uint32_t(p / w);
        if (x > 0) push(p - 1);
        if (x + 1 < w) push(p + 1);
        if (y > 0) push(p - w);
        if (y + 1 < h) push(p + w);
    }
    for (size_t i = 0; i < n; ++i) out[i] = outside[i] ? 0 : 1;
    return out;
}

std::optional<float> region_angle(const Mask& region, uint32_t width, uint32_t height) {
    const uint32_t w = (width + 1) / 2, h = (height + 1) / 2;
    if (region.size() < size_t(width) * height) return std::nullopt;
    Mask half(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) half[size_t(y) * w + x] = region[size_t(2 * y) * width + 2 * x];
    return paper_angle_of_mask(half, w, h);
}

// Measured on every second pixel of every second row: the levels and the print's place need no
// more, and the check costs a quarter.
bool region_is_sheet(const Image& full, const Mask& full_region) {
    const uint32_t w = (full.width + 1) / 2, h = (full.height + 1) / 2;
    const size_t n = size_t(w) * h;
    if (n == 0 || full_region.size() < size_t(full.width) * full.height) return false;
    Image gray = Image::uninitialised(w, h, 1);
    Mask region(n);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* in = full.row(2 * y);
        const uint8_t* m = full_region.data() + size_t(2 * y) * full.width;
        uint8_t* out = gray.row(y);
        uint8_t* r = region.data() + size_t(y) * w;
        for (uint32_t x = 0; x < w; ++x) out[x] = in[2 * x], r[x] = m[2 * x];
    }
    uint64_t paper_hist[256] = {}, background_hist[256] = {};
    size_t paper = 0, background = 0;
    for (size_t i = 0; i < n; ++i) {
        if (region[i])
            ++paper_hist[gray.data[i]], ++paper;
        else
            ++background_hist[gray.data[i]], ++background;
    }
    // A sliver of background is no sign of a sheet: frame-filling pages are told apart elsewhere.
    if (paper == 0 || background * 100 < (paper + background) * 2) return false;
    auto median_of = [](const uint64_t* hist, size_t count) {
        size_t seen = 0;
        int v = 0;
        while (v < 255 && seen + hist[v] <= count / 2) seen += hist[v++];
        return v;
    };
    const int p = median_of(paper_hist, paper), b = median_of(background_hist, background);
    if (p < b + 20) return false;

    // Print is clearly darker than the paper and lies next to it; print on this page outside the
    // region means the region has left out part of the sheet.
    Mask bright(n);
    for (size_t i = 0; i < n; ++i) bright[i] = gray.data[i] + 20 >= p ? 1 : 0;
    const Mask near_paper = dilate(bright, w, h, 2);
    const Mask grown = dilate(region, w, h, 4);
    // The frame's outermost lines show the lid's edge and its shadow, no print.
    size_t inside = 0, outside = 0;
    const uint32_t bx = w / 50, by = h / 50;
    for (uint32_t y = by; y + by < h; ++y)
        for (uint32_t x = bx; x + bx < w; ++x) {
            const size_t i = size_t(y) * w + x;
            if (!(gray.data[i] + 80 < p && near_paper[i])) continue;
            if (region[i])
                ++inside;
            else if (!grown[i])
                ++outside;
        }
    return outside <= std::max<size_t>(15, inside / 20);
}

}  // namespace vyr_paper::detail
