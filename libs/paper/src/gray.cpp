#include <algorithm>

#include "internal.hpp"

namespace vyr_paper {

uint8_t gray_of(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint8_t>((4899u * r + 9617u * g + 1868u * b + 8192u) >> 14);
}

Image to_gray(const Image& image) {
    if (image.channels == 1) return image;
    Image out(image.width, image.height, 1);
    const size_t n = image.pixels();
    const uint8_t* s = image.data.data();
    uint8_t* d = out.data.data();
    if (image.channels == 2) {
        for (size_t i = 0; i < n; ++i) d[i] = s[i * 2];
    } else {
        const size_t c = image.channels;
        for (size_t i = 0; i < n; ++i, s += c) d[i] = gray_of(s[0], s[1], s[2]);
    }
    return out;
}

Image to_rgb(const Image& image) {
    if (image.channels == 3) return image;
    Image out(image.width, image.height, 3);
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

Image quarter_turns(Image image, uint32_t n) {
    n %= 4;
    if (n == 0) return image;
    const uint32_t w = image.width, h = image.height;
    const size_t c = image.channels;
    const bool swap = n != 2;
    Image out(swap ? h : w, swap ? w : h, image.channels);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* src = image.row(y);
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t nx, ny;
            if (n == 1) { nx = h - 1 - y; ny = x; }
            else if (n == 2) { nx = w - 1 - x; ny = h - 1 - y; }
            else { nx = y; ny = w - 1 - x; }
            std::copy_n(src + x * c, c, out.data.data() + (size_t(ny) * out.width + nx) * c);
        }
    }
    return out;
}

Shrunk shrink(const Image& gray, uint32_t target) {
    const uint32_t w = gray.width, h = gray.height;
    float q = target ? float(w) / float(target) : float(w);
    uint32_t k = std::max(1u, detail::to_u32(std::floor(std::max(q, 1.0f))));
    Shrunk r;
    r.factor = float(k);
    if (w == 0 || h == 0) return r;
    if (k == 1) {
        r.image = gray;
        return r;
    }
    // Blocks are cut to the image, so a strip lower than k still gives one row.
    const uint32_t rw = std::max(w / k, 1u), rh = std::max(h / k, 1u);
    const uint32_t bw = std::min(k, w), bh = std::min(k, h);
    r.image = Image(rw, rh, 1);
    std::vector<uint32_t> sums(rw);
    const uint32_t div = bw * bh;
    for (uint32_t Y = 0; Y < rh; ++Y) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (uint32_t dy = 0; dy < bh; ++dy) {
            const uint8_t* row = gray.row(Y * k + dy);
            for (uint32_t X = 0; X < rw; ++X) {
                const uint8_t* p = row + size_t(X) * k;
                uint32_t s = 0;
                for (uint32_t dx = 0; dx < bw; ++dx) s += p[dx];
                sums[X] += s;
            }
        }
        uint8_t* out = r.image.row(Y);
        for (uint32_t X = 0; X < rw; ++X) out[X] = static_cast<uint8_t>(sums[X] / div);
    }
    return r;
}

uint8_t otsu(const Image& gray) {
    uint64_t hist[256] = {};
    for (uint8_t v : gray.data) ++hist[v];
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

Image crop(const Image& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    Image out(w, h, image.channels);
    const size_t c = image.channels;
    for (uint32_t r = 0; r < h; ++r)
        std::copy_n(image.row(y + r) + size_t(x) * c, size_t(w) * c, out.row(r));
    return out;
}

}  // namespace detail
}  // namespace vyr_paper
