#include <algorithm>
#include <cstring>

#include "internal.hpp"

namespace vyr_paper::detail {

namespace {

// A picture: more than this share (in %) of its pixels under this level.
constexpr int kPictureTone = 150;
constexpr uint64_t kPictureShare = 35;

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

// Sixteen mask bytes as one vector: SSE2 on x86-64, NEON on ARM.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

// dst |= src over n bytes.
inline void or_into(uint8_t* dst, const uint8_t* src, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        Bytes16 a, b;
        std::memcpy(&a, dst + i, 16);
        std::memcpy(&b, src + i, 16);
        a |= b;
        std::memcpy(dst + i, &a, 16);
    }
    for (; i < n; ++i) dst[i] |= src[i];
}

// Set where any pixel within r steps across and then within r steps down is set. Both passes OR
// whole rows, shifted or stacked, sixteen pixels at a time.
Mask dilate(const Mask& in, uint32_t w, uint32_t h, uint32_t r) {
    Mask across(in.size(), 0), out(in.size(), 0);
    std::vector<uint8_t> padded(size_t(w) + 2 * size_t(r), 0);
    uint8_t* pad = padded.data() + r;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = in.data() + size_t(y) * w;
        uint32_t x = 0;
        for (; x + 16 <= w; x += 16) {
            Bytes16 a;
            std::memcpy(&a, row + x, 16);
            a = (a != 0) & 1;
            std::memcpy(pad + x, &a, 16);
        }
        for (; x < w; ++x) pad[x] = row[x] != 0;
        uint8_t* o = across.data() + size_t(y) * w;
        for (uint32_t k = 0; k <= 2 * r; ++k) or_into(o, padded.data() + k, w);
    }
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* o = out.data() + size_t(y) * w;
        const uint32_t lo = y >= r ? y - r : 0, hi = uint32_t(std::min<uint64_t>(h - 1, uint64_t(y) + r));
        for (uint32_t k = lo; k <= hi; ++k) or_into(o, across.data() + size_t(k) * w, w);
    }
    return out;
}

// The level below which the given share of a histogram's count lies.
int percentile(const uint64_t* hist, uint64_t count, double share) {
    const auto want = uint64_t(double(count) * share);
    uint64_t seen = 0;
    int v = 0;
    while (v < 255 && seen + hist[v] <= want) seen += hist[v++];
    return v;
}

// Set where every pixel within r steps across and down is set; the frame's border counts as set.
// A mask's area and the box around it (an empty mask: x0 = w, y0 = h).
struct Extent {
    uint64_t area = 0;
    uint32_t x0, y0, x1 = 0, y1 = 0;
};

Extent extent(const Mask& mask, uint32_t w, uint32_t h) {
    Extent e{0, w, h, 0, 0};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            if (mask[size_t(y) * w + x]) {
                ++e.area;
                e.x0 = std::min(e.x0, x), e.x1 = std::max(e.x1, x), e.y0 = std::min(e.y0, y),
                e.y1 = std::max(e.y1, y);
            }
    return e;
}

Mask erode(const Mask& in, uint32_t w, uint32_t h, uint32_t r) {
    Mask inverse(in.size());
    for (size_t i = 0; i < in.size(); ++i) inverse[i] = in[i] ? 0 : 1;
    Mask out = dilate(inverse, w, h, r);
    for (uint8_t& v : out) v = v ? 0 : 1;
    return out;
}

// The largest value within r steps across and then within r steps down.
std::vector<uint8_t> local_max(const Image& gray, uint32_t r) {
    const uint32_t w = gray.width, h = gray.height;
    std::vector<uint8_t> across(size_t(w) * h), out(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = gray.row(y);
        uint8_t* o = across.data() + size_t(y) * w;
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t a = x >= r ? x - r : 0, b = std::min(w - 1, x + r);
            o[x] = *std::max_element(row + a, row + b + 1);
        }
    }
    for (uint32_t y = 0; y < h; ++y) {
        const uint32_t a = y >= r ? y - r : 0, b = std::min(h - 1, y + r);
        uint8_t* o = out.data() + size_t(y) * w;
        std::copy_n(across.data() + size_t(a) * w, w, o);
        for (uint32_t yy = a + 1; yy <= b; ++yy) {
            const uint8_t* in = across.data() + size_t(yy) * w;
            for (uint32_t x = 0; x < w; ++x) o[x] = std::max(o[x], in[x]);
        }
    }
    return out;
}

// Every second pixel of every second row, of the image and of a mask alike.
Image halve(const Image& full) {
    const uint32_t w = (full.width + 1) / 2, h = (full.height + 1) / 2;
    Image out = Image::uninitialised(w, h, 1);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* in = full.row(2 * y);
        uint8_t* o = out.row(y);
        for (uint32_t x = 0; x < w; ++x) o[x] = in[2 * x];
    }
    return out;
}

Mask halve(const Mask& full, uint32_t width, uint32_t height) {
    const uint32_t w = (width + 1) / 2, h = (height + 1) / 2;
    Mask out(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) out[size_t(y) * w + x] = full[size_t(2 * y) * width + 2 * x];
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
    const Image gray = halve(full);
    const Mask region = halve(full_region, full.width, full.height);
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

std::optional<Mask> inner_sheet(const Image& gray, const Mask& region) {
    const uint32_t w = gray.width, h = gray.height;
    const size_t n = size_t(w) * h;
    if (n == 0 || region.size() < n) return std::nullopt;
    uint64_t hist[256] = {};
    uint64_t area = 0;
    for (size_t i = 0; i < n; ++i)
        if (region[i]) ++hist[gray.data[i]], ++area;
    if (area < 2000) return std::nullopt;
    // Otsu's split of the region's own levels: paper above it, carrier and print below.
    double total = 0;
    for (int v = 0; v < 256; ++v) total += double(v) * double(hist[v]);
    double wb = 0, sb = 0, best = -1;
    int split = 0;
    for (int t = 0; t < 256; ++t) {
        wb += double(hist[t]);
        if (wb == 0) continue;
        const double wf = double(area) - wb;
        if (wf == 0) break;
        sb += double(t) * double(hist[t]);
        const double d = sb / wb - (total - sb) / wf;
        if (wb * wf * d * d > best) best = wb * wf * d * d, split = t;
    }
    // Below the split lie the carrier and the print: on a sheet alone, the print only.
    uint64_t below = 0;
    for (int v = 0; v <= split; ++v) below += hist[v];
    if (below * 5 < area) return std::nullopt;
    Mask bright(n, 0);
    for (size_t i = 0; i < n; ++i) bright[i] = region[i] && gray.data[i] > split ? 1 : 0;
    Mask inner = paper_region(bright, w, h, false);
    const auto [inner_area, x0, y0, x1, y1] = extent(inner, w, h);
    // A carrier shows around a sheet much smaller than itself; a sheet's own light parts fill
    // nearly all of it.
    if (inner_area * 10 > area * 8 || inner_area * 50 < area) return std::nullopt;
    if (x1 < x0 + 60 || y1 < y0 + 60) return std::nullopt;
    // The carrier, away from both its edges: plain, one level, clearly darker than the sheet, and
    // no print on it.
    const Mask near_inner = dilate(inner, w, h, 4);
    const Mask core = erode(region, w, h, 4);
    uint64_t carrier_hist[256] = {}, sheet_hist[256] = {}, lid_hist[256] = {};
    uint64_t carrier = 0, lid = 0;
    for (size_t i = 0; i < n; ++i) {
        if (inner[i])
            ++sheet_hist[gray.data[i]];
        else if (core[i] && !near_inner[i])
            ++carrier_hist[gray.data[i]], ++carrier;
        else if (!region[i])
            ++lid_hist[gray.data[i]], ++lid;
    }
    if (carrier < 1000) return std::nullopt;
    // A carrier lies around the sheet on two sides at least; a light band of a picture (its sky)
    // has the rest of the picture on one side only.
    auto carrier_share = [&](uint32_t ax, uint32_t ay, uint32_t bx, uint32_t by) {
        uint64_t in = 0, all = 0;
        for (uint32_t y = ay; y < by; ++y)
            for (uint32_t x = ax; x < bx; ++x, ++all)
                in += core[size_t(y) * w + x] && !inner[size_t(y) * w + x];
        return all > 0 && in * 2 > all;
    };
    const uint32_t d = 12, mx = (x0 + x1) / 2, my = (y0 + y1) / 2, qx = (x1 - x0) / 4, qy = (y1 - y0) / 4;
    const int sides = (x0 >= d && carrier_share(x0 - d, my - qy, x0 - 4, my + qy)) +
                      (x1 + d < w && carrier_share(x1 + 5, my - qy, x1 + d + 1, my + qy)) +
                      (y0 >= d && carrier_share(mx - qx, y0 - d, mx + qx, y0 - 4)) +
                      (y1 + d < h && carrier_share(mx - qx, y1 + 5, mx + qx, y1 + d + 1));
    if (sides < 1) return std::nullopt;
    const int c_low = percentile(carrier_hist, carrier, 0.05), c_mid = percentile(carrier_hist, carrier, 0.5),
              c_high = percentile(carrier_hist, carrier, 0.95);
    const int paper = percentile(sheet_hist, inner_area, 0.5);
    // A carrier is a sheet too, brighter than the lid around it; a picture's dark part is not.
    const int lid_level = lid * 100 > n ? percentile(lid_hist, lid, 0.5) + 20 : 100;
    if (c_high - c_low > 36 || paper < c_mid + 25 || c_mid < lid_level) return std::nullopt;
    return inner;
}

bool outline_is_sheet(const Image& full, const Mask& full_region) {
    const Image gray = halve(full);
    const Mask region = halve(full_region, full.width, full.height);
    const uint32_t w = gray.width, h = gray.height;
    if (size_t(w) * h == 0) return false;
    const auto [area, x0, y0, x1, y1] = extent(region, w, h);
    if (area == 0 || area * 10 < uint64_t(x1 - x0 + 1) * (y1 - y0 + 1) * 8) return false;
    const Mask grown = dilate(region, w, h, 4);
    uint64_t hist[256] = {}, count = 0;
    const uint32_t bx = w / 50, by = h / 50;
    for (uint32_t y = by; y + by < h; ++y)
        for (uint32_t x = bx; x + bx < w; ++x)
            if (!grown[size_t(y) * w + x]) ++hist[gray.row(y)[x]], ++count;
    if (count * 50 < uint64_t(w) * h) return false;
    return percentile(hist, count, 0.95) - percentile(hist, count, 0.05) <= 30;
}

std::optional<Mask> keep_print(const Image& full, const Mask& full_region) {
    const uint32_t fw = full.width, fh = full.height;
    if (size_t(fw) * fh == 0 || full_region.size() < size_t(fw) * fh) return std::nullopt;
    const Image gray = halve(full);
    const Mask region = halve(full_region, fw, fh);
    const uint32_t w = gray.width, h = gray.height;
    const size_t n = size_t(w) * h;
    uint64_t hist[256] = {}, outside_hist[256] = {};
    uint64_t area = 0;
    for (size_t i = 0; i < n; ++i) {
        if (region[i])
            ++hist[gray.data[i]], ++area;
        else
            ++outside_hist[gray.data[i]];
    }
    if (area == 0) return std::nullopt;
    // A region of dark and middle tones is no sheet of paper but a picture, whose dark parts can
    // be as dark as the lid: where it ends is not known.
    uint64_t tones = 0;
    for (int v = 0; v < kPictureTone; ++v) tones += hist[v];
    if (tones * 100 > area * kPictureShare) return std::nullopt;
    const int paper = percentile(hist, area, 0.5);
    const std::vector<uint8_t> peak = local_max(gray, 2);
    const Mask grown = dilate(region, w, h, 3);
    // Paper beyond the region is a sizeable area at the paper's level; the odd bright fibre of
    // cardboard or the lit rim of a punched hole is none.
    const int floor = paper - 40;
    Mask bright(n, 0);
    for (size_t i = 0; i < n; ++i) bright[i] = !grown[i] && gray.data[i] >= floor ? 1 : 0;
    {
        const Components parts = components(bright.data(), w, h);
        std::vector<uint64_t> size(parts.count, 0);
        for (size_t r = 0; r < parts.runs.size(); ++r)
            size[parts.of_run[r]] += parts.runs[r].x1 - parts.runs[r].x0;
        for (size_t r = 0; r < parts.runs.size(); ++r)
            if (size[parts.of_run[r]] < 150) {
                const Run& run = parts.runs[r];
                std::fill(bright.begin() + ptrdiff_t(size_t(run.y) * w + run.x0),
                          bright.begin() + ptrdiff_t(size_t(run.y) * w + run.x1), uint8_t(0));
            }
    }
    const Mask near_paper = dilate(bright, w, h, 2);
    // Print is ink next to that paper, clearly darker than the brightest pixel beside it. The
    // frame's outermost lines show the lid's edge and its shadow.
    const uint32_t bx = w / 50, by = h / 50;
    uint64_t print = 0;
    uint32_t x0 = w, y0 = h, x1 = 0, y1 = 0;
    Mask seeds(n, 0);
    for (uint32_t y = by; y + by < h; ++y)
        for (uint32_t x = bx; x + bx < w; ++x) {
            const size_t i = size_t(y) * w + x;
            if (grown[i]) continue;
            if (near_paper[i] && gray.data[i] + 45 <= peak[i]) {
                ++print;
                seeds[i] = 1;
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
        }
    if (print <= 12) return full_region;

    // The sheet goes on beyond the region: take everything brighter than the background that joins
    // the region or the print outside it, at the full size of the analysis image.
    const int lid = std::min(percentile(outside_hist, uint64_t(n) - area, 0.9) + 4, paper - 10);
    Mask grow(size_t(fw) * fh, 0);
    std::vector<size_t> stack;
    for (size_t i = 0; i < grow.size(); ++i)
        if (full_region[i]) grow[i] = 1, stack.push_back(i);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            if (seeds[size_t(y) * w + x]) {
                const size_t i = size_t(2 * y) * fw + 2 * x;
                if (!grow[i]) grow[i] = 1, stack.push_back(i);
            }
    while (!stack.empty()) {
        const size_t p = stack.back();
        stack.pop_back();
        const uint32_t x = uint32_t(p % fw), y = uint32_t(p / fw);
        auto visit = [&](size_t q) {
            if (!grow[q] && full.data[q] > lid) grow[q] = 1, stack.push_back(q);
        };
        if (x > 0) visit(p - 1);
        if (x + 1 < fw) visit(p + 1);
        if (y > 0) visit(p - fw);
        if (y + 1 < fh) visit(p + fw);
    }
    // Print the paper's level did not reach is kept by its box, with a margin.
    const uint32_t m = std::max(fw, fh) / 100;
    const uint32_t bx0 = 2 * x0 > m ? 2 * x0 - m : 0, by0 = 2 * y0 > m ? 2 * y0 - m : 0;
    const uint32_t bx1 = std::min(fw - 1, 2 * x1 + m), by1 = std::min(fh - 1, 2 * y1 + m);
    for (uint32_t y = by0; y <= by1; ++y) std::fill_n(grow.data() + size_t(y) * fw + bx0, bx1 - bx0 + 1, 1);
    Mask out = paper_region(grow, fw, fh, true);
    size_t kept = 0;
    for (uint8_t v : out) kept += v;
    if (kept * 10 > size_t(fw) * fh * 9) return std::nullopt;
    return out;
}

bool mostly_picture(const Image& gray) {
    const uint32_t w = gray.width, h = gray.height;
    size_t seen = 0, tone = 0;
    for (uint32_t y = h / 25; y < h - h / 25; y += 4) {
        const uint8_t* row = gray.row(y);
        for (uint32_t x = w / 25; x < w - w / 25; x += 4, ++seen) tone += row[x] < kPictureTone;
    }
    return seen > 0 && tone * 100 > seen * kPictureShare;
}

}  // namespace vyr_paper::detail
