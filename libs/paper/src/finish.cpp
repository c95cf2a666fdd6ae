#include <algorithm>
#include <cmath>

#include "internal.hpp"

namespace vyr_paper {

namespace {

// Running clipped means along n values spaced by step, written back in place.
void box_mean(float* line, uint32_t n, size_t step, uint32_t r, std::vector<float>& tmp) {
    tmp.resize(n);
    for (uint32_t i = 0; i < n; ++i) tmp[i] = line[i * step];
    float sum = 0;
    uint32_t count = 0;
    for (uint32_t i = 0; i <= r && i < n; ++i) {
        sum += tmp[i];
        ++count;
    }
    for (uint32_t x = 0; x < n; ++x) {
        line[x * step] = sum / float(count);
        if (x + 1 + r < n) {
            sum += tmp[x + 1 + r];
            ++count;
        }
        if (x >= r) {
            sum -= tmp[x - r];
            --count;
        }
    }
}

// Maxima are exact, so the window may be taken in any order: offset by offset, a loop over the
// whole line or row that the compiler widens.
void max_rows(std::vector<float>& plane, uint32_t w, uint32_t h, uint32_t r) {
    std::vector<float> tmp(w);
    for (uint32_t y = 0; y < h; ++y) {
        float* __restrict line = plane.data() + size_t(y) * w;
        std::copy_n(line, w, tmp.data());
        const float* __restrict in = tmp.data();
        for (uint32_t k = 1; k <= r && k < w; ++k) {
            for (uint32_t x = 0; x + k < w; ++x) line[x] = std::max(line[x], in[x + k]);
            for (uint32_t x = k; x < w; ++x) line[x] = std::max(line[x], in[x - k]);
        }
    }
}

void max_cols(std::vector<float>& plane, uint32_t w, uint32_t h, uint32_t r) {
    const std::vector<float> in = plane;
    for (uint32_t k = 1; k <= r && k < h; ++k)
        for (uint32_t y = 0; y < h; ++y) {
            float* __restrict out = plane.data() + size_t(y) * w;
            if (y + k < h) {
                const float* __restrict below = in.data() + size_t(y + k) * w;
                for (uint32_t x = 0; x < w; ++x) out[x] = std::max(out[x], below[x]);
            }
            if (y >= k) {
                const float* __restrict above = in.data() + size_t(y - k) * w;
                for (uint32_t x = 0; x < w; ++x) out[x] = std::max(out[x], above[x]);
            }
        }
}

// box_mean down every column at once: per column the same additions and subtractions in the
// same order as along one line, so the same sums.
void mean_cols(std::vector<float>& plane, uint32_t w, uint32_t h, uint32_t r) {
    const std::vector<float> in = plane;
    std::vector<float> sums(w, 0.0f);
    uint32_t count = 0;
    for (uint32_t i = 0; i <= r && i < h; ++i, ++count) {
        const float* row = in.data() + size_t(i) * w;
        for (uint32_t x = 0; x < w; ++x) sums[x] += row[x];
    }
    for (uint32_t y = 0; y < h; ++y) {
        float* __restrict out = plane.data() + size_t(y) * w;
        float* __restrict sum = sums.data();
        const float n = float(count);
        for (uint32_t x = 0; x < w; ++x) out[x] = sum[x] / n;
        if (y + 1 + r < h) {
            const float* __restrict enter = in.data() + size_t(y + 1 + r) * w;
            for (uint32_t x = 0; x < w; ++x) sum[x] += enter[x];
            ++count;
        }
        if (y >= r) {
            const float* __restrict leave = in.data() + size_t(y - r) * w;
            for (uint32_t x = 0; x < w; ++x) sum[x] -= leave[x];
            --count;
        }
    }
}

}  // namespace

std::vector<float> shading_plane(uint32_t width, uint32_t height, const std::vector<float>& page,
                                 uint32_t radius) {
    std::vector<float> plane = page;
    if (width == 0 || height == 0) return plane;
    std::vector<float> tmp;
    auto rows = [&](auto pass) {
        for (uint32_t y = 0; y < height; ++y) pass(plane.data() + size_t(y) * width, width, 1, radius, tmp);
    };
    max_rows(plane, width, height, radius);
    max_cols(plane, width, height, radius);
    for (int i = 0; i < 3; ++i) {
        rows(box_mean);
        mean_cols(plane, width, height, radius);
    }
    return plane;
}

Image flatten_shading(uint32_t width, uint32_t height, const std::vector<float>& page,
                      const std::vector<float>& shading, uint32_t margin_x, uint32_t margin_y,
                      Counters& counters) {
    return detail::flatten_stretched(width, height, page, shading, margin_x, margin_y, counters, {});
}

namespace detail {

Image flatten_stretched(uint32_t width, uint32_t height, const std::vector<float>& page,
                        const std::vector<float>& shading, uint32_t margin_x, uint32_t margin_y,
                        Counters& counters, Stretch stretch) {
    Image out = Image::uninitialised(width, height, 1);
    const float black = stretch.black, span = stretch.span;
    auto run = [&](auto tone) {
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const size_t i = size_t(y) * width + x;
                const float c = std::min(page[i] / std::max(shading[i], 1.0f), 1.0f);
                if (x >= margin_x && x < width - margin_x && y >= margin_y && y < height - margin_y) {
                    ++counters.total;
                    if (c < 0.5f)
                        ++counters.dark;
                    else if (c < 0.85f)
                        ++counters.mid;
                }
                out.data[i] = round_byte(tone(std::min(std::max((c - black) / span, 0.0f), 1.0f)) * 255.0f);
            }
    };
    if (stretch.curved)
        run([](float f) { return f * std::sqrt(f); });
    else
        run([](float f) { return f; });
    return out;
}

Stretch receipt_stretch(uint32_t width, uint32_t height, const std::vector<float>& page,
                        const std::vector<float>& shading, uint32_t margin_x, uint32_t margin_y, Kind kind) {
    // The ratios inside the frame, on every second pixel of every second row, in bins of 1/512.
    constexpr int bins = 512;
    std::vector<uint64_t> hist(bins + 1, 0);
    uint64_t n = 0;
    for (uint32_t y = margin_y; y + margin_y < height; y += 2)
        for (uint32_t x = margin_x; x + margin_x < width; x += 2) {
            const size_t i = size_t(y) * width + x;
            const float c = std::min(page[i] / std::max(shading[i], 1.0f), 1.0f);
            ++hist[size_t(std::max(c, 0.0f) * bins)];
            ++n;
        }
    Stretch s;
    if (n == 0) return s;
    auto quantile = [&](double share) {
        const auto want = uint64_t(double(n) * share);
        uint64_t seen = 0;
        for (int b = 0; b <= bins; ++b)
            if ((seen += hist[size_t(b)]) > want) return float(b) / float(bins);
        return 1.0f;
    };
    // Paper covers most of a receipt, so its ratio is the median, and the step up to the 84th
    // percentile is a deviation of its noise that print does not widen. What lies more than two
    // and a half deviations under the paper is surely not paper: the white point sits there, so
    // the light edges of thin thermal strokes keep their tone. Under it a long ramp, curved so
    // that faint print still darkens quickly: a short straight one turned the strokes' gray
    // edges black, and clean print read bolder than it is (u as i, I as T, letters run into
    // rules). A noisy page keeps the fixed white point. A black-and-white page is cut at its
    // own level afterwards: there the straight ramp four deviations down keeps the strokes'
    // edges on the dark side of that cut. Print whose darkest fiftieth is already near black
    // needs less of the stretch: its white point sits nearer the paper and its ramp is longer.
    const float paper = quantile(0.5), noise = std::max(quantile(0.84) - paper, 1.0f / bins);
    if (kind == Kind::Bw) {
        s.black = std::clamp(paper - 4.0f * noise, kFlatWhite, kFlatWhiteBw) - s.span;
        return s;
    }
    const bool dark = quantile(0.02) < kDarkPrint;
    const float white =
        std::clamp(paper - (dark ? kDarkPrintNoise : kReceiptNoise) * noise, kFlatWhite, kFlatWhiteMost);
    s.span = dark ? kDarkPrintSpan : kReceiptSpan;
    s.black = white - s.span;
    s.curved = true;
    return s;
}

}  // namespace detail

Image binarize(uint32_t width, uint32_t height, const Image& gray, uint8_t threshold) {
    // A gray image smaller than the page leaves the rest black.
    Image out = gray.data.size() >= size_t(width) * height ? Image::uninitialised(width, height, 1)
                                                           : Image(width, height, 1);
    const size_t n = std::min(out.data.size(), gray.data.size());
    const uint8_t* __restrict in = gray.data.data();
    uint8_t* __restrict to = out.data.data();
    for (size_t i = 0; i < n; ++i) to[i] = in[i] > threshold ? 255 : 0;
    return out;
}

std::array<uint8_t, 256> whitening_table() {
    std::array<uint8_t, 256> t{};
    for (int v = 0; v < 256; ++v) {
        if (v <= 175)
            t[v] = uint8_t(v);
        else if (v >= 232)
            t[v] = 255;
        else {
            const float f = float(v - 175) / 57.0f;
            t[v] = detail::round_byte(float(v) + f * (float(255 - v) * f));
        }
    }
    return t;
}

namespace detail {

PaperLevel paper_level(const Image& page) {
    // Every second pixel of every eighth row.
    uint64_t hist[256] = {};
    uint64_t n = 0;
    for (uint32_t y = 0; y < page.height; y += 8)
        for (uint32_t x = 0; x < page.width; x += 2, ++n) ++hist[gray_at(page, x, y)];
    PaperLevel out;
    uint64_t seen = 0;
    int v = 255;
    while (v > 0 && seen + hist[v] <= n / 10) seen += hist[v--];
    out.paper = uint8_t(v);
    for (int u = v; u >= 0 && u + kPaperSpread >= v; --u) seen += hist[u];
    out.covered = float(double(seen) / double(std::max<uint64_t>(n, 1)));
    return out;
}

std::array<uint8_t, 256> paper_whitening_table(uint8_t paper) {
    std::array<uint8_t, 256> t = whitening_table();
    const int floor = int(paper) - kWhitenGap, from = floor - kWhitenRamp;
    for (int v = 0; v < floor && v < 256; ++v) {
        if (v <= from) {
            t[size_t(v)] = uint8_t(v);
        } else {
            const float share = float(v - from) / float(kWhitenRamp);
            t[size_t(v)] = round_byte(float(v) + float(t[size_t(v)] - v) * share);
        }
    }
    return t;
}

}  // namespace detail

}  // namespace vyr_paper
