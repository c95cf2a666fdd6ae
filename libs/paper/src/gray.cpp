#include <algorithm>
#include <cstring>

#include "internal.hpp"

namespace vyr_paper {

namespace detail {

namespace {

void gray_pixels(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n) {
    for (size_t i = 0; i < n; ++i) d[i] = gray_of(s[3 * i], s[3 * i + 1], s[3 * i + 2]);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void gray_pixels_avx2(const uint8_t* __restrict s, uint8_t* __restrict d,
                                                      size_t n) {
    for (size_t i = 0; i < n; ++i) d[i] = gray_of(s[3 * i], s[3 * i + 1], s[3 * i + 2]);
}
#endif

}  // namespace

void gray_of_rgb(const uint8_t* rgb, uint8_t* out, size_t n) {
#if defined(__x86_64__)
    if (kernels() == Kernels::avx2) return gray_pixels_avx2(rgb, out, n);
#endif
    gray_pixels(rgb, out, n);
}

}  // namespace detail

Image to_gray(const Image& image) {
    if (image.channels == 1) return image;
    Image out = Image::uninitialised(image.width, image.height, 1);
    const size_t n = image.pixels();
    const uint8_t* s = image.data.data();
    uint8_t* d = out.data.data();
    if (image.channels == 2) {
        for (size_t i = 0; i < n; ++i) d[i] = s[i * 2];
    } else if (image.channels == 3) {
        detail::gray_of_rgb(s, d, n);
    } else {
        const size_t c = image.channels;
        for (size_t i = 0; i < n; ++i, s += c) d[i] = gray_of(s[0], s[1], s[2]);
    }
    return out;
}

Image to_rgb(Image image) {
    if (image.channels == 3) return image;
    Image out = Image::uninitialised(image.width, image.height, 3);
    const size_t n = image.pixels();
    const size_t c = image.channels;
    const uint8_t* s = image.data.data();
    uint8_t* d = out.data.data();
    for (size_t i = 0; i < n; ++i, s += c, d += 3) {
        if (c < 3) {
            d[0] = d[1] = d[2] = s[0];
        } else {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
    return out;
}

namespace {

// Quarter turns of one pixel size. The half turn reverses rows; the others go through tiles of
// source rows and columns small enough to stay in the cache on both sides.
template <size_t C>
void turn_pixels(const Image& image, Image& out, uint32_t n) {
    const uint32_t w = image.width, h = image.height;
    const size_t c = C ? C : image.channels;
    const uint8_t* src = image.data.data();
    uint8_t* dst = out.data.data();
    if (n == 2) {
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* s = src + size_t(y) * w * c;
            uint8_t* d = dst + (size_t(h - 1 - y) * w + w - 1) * c;
            for (uint32_t x = 0; x < w; ++x, s += c, d -= c) std::memcpy(d, s, c);
        }
        return;
    }
    constexpr uint32_t kTile = 64;
    const size_t ow = out.width;
    for (uint32_t y0 = 0; y0 < h; y0 += kTile)
        for (uint32_t x0 = 0; x0 < w; x0 += kTile) {
            const uint32_t y1 = std::min(h, y0 + kTile), x1 = std::min(w, x0 + kTile);
            for (uint32_t y = y0; y < y1; ++y) {
                const uint8_t* s = src + (size_t(y) * w + x0) * c;
                // (x, y) goes to (h - 1 - y, x) for a quarter right, (y, w - 1 - x) for a quarter left.
                if (n == 1) {
                    uint8_t* d = dst + (size_t(x0) * ow + (h - 1 - y)) * c;
                    for (uint32_t x = x0; x < x1; ++x, s += c, d += ow * c) std::memcpy(d, s, c);
                } else {
                    uint8_t* d = dst + (size_t(w - 1 - x0) * ow + y) * c;
                    for (uint32_t x = x0; x < x1; ++x, s += c, d -= ow * c) std::memcpy(d, s, c);
                }
            }
        }
}

}  // namespace

Image quarter_turns(Image image, uint32_t n) {
    n %= 4;
    if (n == 0) return image;
    const uint32_t w = image.width, h = image.height;
    const bool swap = n != 2;
    Image out = Image::uninitialised(swap ? h : w, swap ? w : h, image.channels);
    if (image.channels == 1)
        turn_pixels<1>(image, out, n);
    else if (image.channels == 3)
        turn_pixels<3>(image, out, n);
    else
        turn_pixels<0>(image, out, n);
    return out;
}

Shrunk shrink(const Image& gray, uint32_t target) {
    if (gray.channels != 1) return detail::shrink_gray_of(gray, target, 0, 0, gray.width, gray.height);
    return detail::shrink_region(gray, target, 0, 0, gray.width, gray.height);
}

namespace detail {

uint32_t shrink_factor(uint32_t width, uint32_t target) {
    const float q = target ? float(width) / float(target) : float(width);
    return std::max(1u, to_u32(std::floor(std::max(q, 1.0f))));
}

namespace {

// s / d for a block sum s <= 255 d, by a multiplication: with m = floor(2^32 / d) + 1 the error
// of s m / 2^32 against s / d is below s d / 2^32 / d, which stays under the 1 / d that the
// quotient's fraction leaves free while 255 d^2 < 2^32 (d < 4104).
struct Quotient {
    uint64_t m;
    explicit Quotient(uint32_t d) : m((uint64_t(1) << 32) / d + 1) {}
    uint32_t operator()(uint32_t s) const { return uint32_t((s * m) >> 32); }
};

// Block means of one reduction, fed one gray row at a time in order.
struct Reducer {
    uint32_t w, h, k, rw, rh, bw, bh;
    Shrunk r;
    std::vector<uint32_t> sums;

    Reducer(uint32_t w_, uint32_t h_, uint32_t target) : w(w_), h(h_), k(shrink_factor(w_, target)) {
        r.factor = float(k);
        // Blocks are cut to the image, so a strip lower than k still gives one row.
        rw = std::max(w / k, 1u);
        rh = std::max(h / k, 1u);
        bw = std::min(k, w);
        bh = std::min(k, h);
        if (w && h) {
            r.image = Image(rw, rh, 1);
            sums.resize(std::max(size_t(rw) * k, size_t(w)));
        }
    }
    bool wants(uint32_t y) const { return w && h && y / k < rh && y % k < bh; }
    // The block means of one row of blocks from the column sums.
    template <class Div>
    void blocks(uint8_t* out, Div div) const {
        const uint32_t* acc = sums.data();
        switch (bw) {
            case 2:
                for (uint32_t X = 0; X < rw; ++X) out[X] = uint8_t(div(acc[2 * X] + acc[2 * X + 1]));
                break;
            case 3:
                for (uint32_t X = 0; X < rw; ++X)
                    out[X] = uint8_t(div(acc[3 * X] + acc[3 * X + 1] + acc[3 * X + 2]));
                break;
            case 4:
                for (uint32_t X = 0; X < rw; ++X)
                    out[X] = uint8_t(div(acc[4 * X] + acc[4 * X + 1] + acc[4 * X + 2] + acc[4 * X + 3]));
                break;
            default:
                for (uint32_t X = 0; X < rw; ++X) {
                    uint32_t s = 0;
                    for (uint32_t dx = 0; dx < bw; ++dx) s += acc[size_t(X) * k + dx];
                    out[X] = static_cast<uint8_t>(div(s));
                }
        }
    }
    // Column sums first (a loop the compiler widens), then the blocks once per k rows. A block's
    // first row sets the sums, so they need no clearing.
    void add(uint32_t y, const uint8_t* src) {
        const uint32_t used = std::min(rw * k, w);
        uint32_t* __restrict acc = sums.data();
        const uint8_t* __restrict in = src;
        if (y % k == 0)
            for (uint32_t x = 0; x < used; ++x) acc[x] = in[x];
        else
            for (uint32_t x = 0; x < used; ++x) acc[x] += in[x];
        if (y % k == bh - 1) {
            uint8_t* out = r.image.row(y / k);
            const uint32_t div = bw * bh;
            if (div < 4096)
                blocks(out, Quotient{div});
            else
                blocks(out, [div](uint32_t s) { return s / div; });
        }
    }
};

// Gray row y of the rectangle starting at (x0, y0), converted into buffer when it is not gray.
const uint8_t* gray_row(const Image& page, uint32_t x0, uint32_t y0, uint32_t w, uint32_t y,
                        uint8_t* buffer) {
    const size_t c = page.channels;
    const uint8_t* p = page.row(y0 + y) + size_t(x0) * c;
    if (c == 1) return p;
    if (c == 2)
        for (uint32_t x = 0; x < w; ++x) buffer[x] = p[x * 2];
    else if (c == 3)
        gray_of_rgb(p, buffer, w);
    else
        for (uint32_t x = 0; x < w; ++x, p += c) buffer[x] = gray_of(p[0], p[1], p[2]);
    return buffer;
}

}  // namespace

Shrunk shrink_region(const Image& gray, uint32_t target, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    return shrink_gray_of(gray, target, x0, y0, w, h);
}

Shrunk shrink_gray_of(const Image& page, uint32_t target, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    if (page.channels == 1 && shrink_factor(w, target) == 1 && x0 == 0 && w == page.width && y0 == 0 &&
        h == page.height && w && h)
        return {page, 1.0f};
    Reducer a(w, h, target);
    std::vector<uint8_t> buffer(page.channels == 1 ? 0 : w);
    for (uint32_t y = 0; y < h; ++y)
        if (a.wants(y)) a.add(y, gray_row(page, x0, y0, w, y, buffer.data()));
    return std::move(a.r);
}

std::pair<Shrunk, Shrunk> shrink_gray_pair(const Image& page, uint32_t target_a, uint32_t target_b) {
    const uint32_t w = page.width, h = page.height;
    Reducer a(w, h, target_a), b(w, h, target_b);
    std::vector<uint8_t> buffer(page.channels == 1 ? 0 : w);
    for (uint32_t y = 0; y < h; ++y) {
        const bool wa = a.wants(y), wb = b.wants(y);
        if (!wa && !wb) continue;
        const uint8_t* row = gray_row(page, 0, 0, w, y, buffer.data());
        if (wa) a.add(y, row);
        if (wb) b.add(y, row);
    }
    return {std::move(a.r), std::move(b.r)};
}

}  // namespace detail

uint8_t otsu(const Image& gray) {
    // Four histograms side by side, so that runs of one level do not wait on one counter.
    uint64_t part[4][256] = {};
    const uint8_t* d = gray.data.data();
    const size_t size = gray.data.size();
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        ++part[0][d[i]];
        ++part[1][d[i + 1]];
        ++part[2][d[i + 2]];
        ++part[3][d[i + 3]];
    }
    for (; i < size; ++i) ++part[0][d[i]];
    uint64_t hist[256];
    for (int v = 0; v < 256; ++v) hist[v] = part[0][v] + part[1][v] + part[2][v] + part[3][v];
    uint64_t n = 0;
    double total = 0;
    for (int v = 0; v < 256; ++v) {
        n += hist[v];
        total += double(v) * double(hist[v]);
    }
    double best = -1, sb = 0;
    uint64_t wb = 0;
    uint8_t result = 0;
    for (int t = 0; t < 256; ++t) {
        wb += hist[t];
        if (wb == 0) continue;
        uint64_t wf = n - wb;
        if (wf == 0) break;
        sb += double(t) * double(hist[t]);
        double mb = sb / double(wb);
        double mf = (total - sb) / double(wf);
        double between = double(wb) * double(wf) * (mb - mf) * (mb - mf);
        if (between > best) {
            best = between;
            result = static_cast<uint8_t>(t);
        }
    }
    return result;
}

uint8_t median(std::vector<uint8_t> sample) {
    if (sample.empty()) return 0;
    auto mid = sample.begin() + ptrdiff_t(sample.size() / 2);
    std::nth_element(sample.begin(), mid, sample.end());
    return *mid;
}

namespace detail {

void crop_in_place(Image& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    const size_t c = image.channels, stride = image.stride(), out = size_t(w) * c;
    uint8_t* d = image.data.data();
    // Every row moves towards the start, so rows in order never overwrite one still to come.
    for (uint32_t r = 0; r < h; ++r)
        std::memmove(d + r * out, d + (size_t(y) + r) * stride + size_t(x) * c, out);
    image.data.resize(out * h);
    image.width = w;
    image.height = h;
}

Image crop(const Image& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    Image out = Image::uninitialised(w, h, image.channels);
    const size_t c = image.channels;
    for (uint32_t r = 0; r < h; ++r) std::copy_n(image.row(y + r) + size_t(x) * c, size_t(w) * c, out.row(r));
    return out;
}

}  // namespace detail
}  // namespace vyr_paper
