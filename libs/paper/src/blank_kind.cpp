#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "internal.hpp"

namespace vyr_paper {

namespace {

uint64_t load8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

void store8(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

// o |= a over n bytes, eight at a time.
void or_into(uint8_t* o, const uint8_t* a, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) store8(o + i, load8(o + i) | load8(a + i));
    for (; i < n; ++i) o[i] = uint8_t(o[i] | a[i]);
}

// b[x] = a[x - 1] | a[x] | a[x + 1] for 0 < x < n - 1, eight at a time.
void widen(uint8_t* b, const uint8_t* a, size_t n) {
    size_t x = 1;
    for (; x + 9 <= n; x += 8) store8(b + x, load8(a + x - 1) | load8(a + x) | load8(a + x + 1));
    for (; x + 1 < n; ++x) b[x] = uint8_t(a[x - 1] | a[x] | a[x + 1]);
}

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

namespace detail {

KindShares kind_shares(const Image& gray, uint32_t least_reach) {
    KindShares out;
    const Image small = shrink(gray, 900).image;
    uint64_t dark = 0;
    for (uint8_t v : small.data) dark += v < 70;
    out.dark = float(dark) / float(std::max<size_t>(small.data.size(), 1));

    const uint32_t W = gray.width, H = gray.height;
    const size_t n = size_t(W) * H;
    if (n == 0) return out;
    // The levels come from every second pixel of every second row: a quarter of the cost, and
    // the same percentiles on pages of this size.
    uint64_t hist[256] = {};
    size_t sampled = 0;
    for (uint32_t y = 0; y < H; y += 2) {
        const uint8_t* row = gray.row(y);
        for (uint32_t x = 0; x < W; x += 2) ++hist[row[x]];
        sampled += (W + 1) / 2;
    }
    // The level that the lightest share of the page reaches or passes.
    auto level = [&](size_t share) {
        uint64_t seen = 0;
        int v = 255;
        while (v > 0 && seen + hist[v] <= share) seen += hist[v--];
        return v;
    };
    // The paper: the lightest quarter (text covers far less), which lies about half a deviation
    // of its noise above its mean. The noise: the step from there to the lightest eighth is half a
    // deviation on a page of text, more where paper covers less. The gap below the paper's mean
    // stays five deviations wide, so noise is no tint.
    const int noise = std::min((level(sampled / 8) - level(sampled / 4)) * 2, 50);
    const int paper = level(sampled / 4) - noise / 2;
    out.paper = uint8_t(paper);
    out.noise = uint8_t(noise);
    const int gap = std::max(int(kToneGap), 5 * noise);
    out.top = uint8_t(std::clamp(paper - gap, int(kMidHigh), int(kToneHigh)));

    // The rim of a glyph, anti-aliased and blurred, is no gray content: a tone pixel counts only
    // when no dark pixel lies within the reach across and down. A dark tone (a deep tint) counts
    // when neither ink nor paper lies that close, which a thin faint stroke never passes.
    // Per pixel after the passes along its row: bit 0 dark, bit 1 ink, bit 2 paper within reach.
    // The rim grows with the resolution: the reach grows with the factor of the 900-wide copy.
    const int64_t reach = std::max<int64_t>(least_reach, shrink_factor(W, 900)), span = 2 * reach + 1;
    const uint8_t top = out.top;
    out.reach = uint32_t(reach);
    // Rows of flags with `reach` zero bytes on either side; each widening pass spreads a flag by
    // one pixel. The loops are plain byte operations, which the compiler turns into vector code.
    const size_t padded = size_t(W) + 2 * size_t(reach);
    std::vector<uint8_t> ring(size_t(span) * W), near(W), flags(padded), wider(padded);
    auto along = [&](uint32_t y) {
        const uint8_t* row = gray.row(y);
        // Only the padding needs clearing: the passes write every byte between.
        for (std::vector<uint8_t>* v : {&flags, &wider}) {
            std::fill_n(v->begin(), reach, uint8_t(0));
            std::fill_n(v->end() - reach, reach, uint8_t(0));
        }
        uint8_t* c = flags.data() + reach;
        for (uint32_t x = 0; x < W; ++x) {
            const uint8_t v = row[x];
            c[x] = uint8_t(uint8_t(v < kEdgeDark) | uint8_t(v < kMidLow) << 1 | uint8_t(v > top) << 2);
        }
        for (int64_t k = 0; k < reach; ++k) {
            widen(wider.data(), flags.data(), padded);
            wider[0] = wider[padded - 1] = 0;
            flags.swap(wider);
        }
        std::copy_n(flags.data() + reach, W, ring.data() + size_t(y % span) * W);
    };
    for (int64_t y = 0; y < std::min<int64_t>(reach, H); ++y) along(uint32_t(y));
    uint64_t tone = 0, rim = 0;
    for (int64_t y = 0; y < int64_t(H); ++y) {
        if (y + reach < int64_t(H)) along(uint32_t(y + reach));
        const int64_t r0 = std::max<int64_t>(y - reach, 0), r1 = std::min<int64_t>(y + reach, H - 1);
        std::copy_n(ring.data() + size_t(r0 % span) * W, W, near.data());
        for (int64_t r = r0 + 1; r <= r1; ++r) or_into(near.data(), ring.data() + size_t(r % span) * W, W);
        const uint8_t* __restrict row = gray.row(uint32_t(y));
        const uint8_t* __restrict o = near.data();
        uint32_t count = 0, beside = 0;
        for (uint32_t x = 0; x < W; ++x) {
            const uint8_t v = row[x];
            const uint8_t mask = v < kEdgeDark ? 6 : 1;
            const uint8_t in_range = uint8_t(v >= kMidLow) & uint8_t(v <= top);
            count += uint32_t(in_range & uint8_t((o[x] & mask) == 0));
            beside += uint32_t(in_range & uint8_t(v >= kEdgeDark) & o[x]);
        }
        tone += count;
        rim += beside;
    }
    out.tone = float(double(tone) / double(n));
    out.rim = float(double(rim) / double(n));
    return out;
}

}  // namespace detail

Kind gray_or_bw(const Image& gray) {
    const detail::KindShares s = detail::kind_shares(gray);
    if (s.dark >= 0.15f) return Kind::Gray;
    if (s.tone < detail::kToneShare) return Kind::Bw;
    // Blur and JPEG ringing widen the rim of every glyph past the reach. At twice the reach a
    // rim's tone mostly goes, while a tint, a shaded row or a photo keeps most of its own. A rim
    // fades outwards: what lies past the reach is less than what lies within it.
    const detail::KindShares far = detail::kind_shares(gray, 2 * s.reach);
    const bool rim = far.tone < detail::kFarToneShare && far.tone < s.tone * detail::kRimKept &&
                     s.tone - far.tone <= s.rim;
    return rim ? Kind::Bw : Kind::Gray;
}

namespace detail {

bool has_colour(const Image& page) {
    if (page.channels != 3) return false;
    const uint32_t W = page.width, H = page.height;
    const uint32_t k = std::max(W / 600, 1u);
    const uint32_t cw = W / k, ch = H / k;
    std::vector<uint8_t> flags(size_t(cw) * ch);
    // Column sums of each channel over the k rows of a cell row (a loop the compiler widens),
    // then each cell's k columns.
    const size_t used = size_t(cw) * k * 3;
    std::vector<uint32_t> cols(used);
    const uint32_t kk = k * k;
    for (uint32_t cy = 0; cy < ch; ++cy) {
        uint32_t* __restrict c = cols.data();
        const uint8_t* __restrict first = page.row(cy * k);
        for (size_t i = 0; i < used; ++i) c[i] = first[i];
        for (uint32_t dy = 1; dy < k; ++dy) {
            const uint8_t* __restrict row = page.row(cy * k + dy);
            for (size_t i = 0; i < used; ++i) c[i] += row[i];
        }
        for (uint32_t cx = 0; cx < cw; ++cx) {
            const uint32_t* p = c + size_t(cx) * k * 3;
            uint32_t r = 0, g = 0, b = 0;
            for (uint32_t dx = 0; dx < k; ++dx, p += 3) {
                r += p[0];
                g += p[1];
                b += p[2];
            }
            r /= kk, g /= kk, b /= kk;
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

namespace detail {

namespace {

// The level a share of the sorted sample reaches (0: the darkest, 1: the lightest).
uint8_t level_at(std::vector<uint8_t>& v, double share) {
    if (v.empty()) return 255;
    const auto k = size_t(double(v.size() - 1) * share);
    std::nth_element(v.begin(), v.begin() + ptrdiff_t(k), v.end());
    return v[k];
}

uint8_t spread_of(const uint8_t* p, size_t n) {
    return uint8_t(*std::max_element(p, p + n) - *std::min_element(p, p + n));
}

}  // namespace

PlainLines plain_lines(const Image& page) {
    PlainLines out;
    const uint32_t W = page.width, H = page.height;
    if (W < 3 * kStripeSpan || H < 3 * kStripeSpan) return out;
    const int paper = paper_level(page).paper;
    const bool rgb = page.channels == 3;

    // Column by column, over every sixteenth row: the median level and, in colour, the median spread
    // of the channels, from histograms of two levels a bin. Strips of 64 columns keep the
    // histograms in the cache.
    constexpr uint32_t bins = 128, strip = 64;
    std::vector<uint16_t> lh(size_t(strip) * bins), th(size_t(strip) * bins);
    const uint32_t every = std::max(16u, H / 4000);
    const uint32_t rows = (H + every - 1) / every;
    auto median_of = [&](const uint16_t* h) {
        uint32_t seen = 0;
        for (uint32_t b = 0; b < bins; ++b)
            if ((seen += h[b]) * 2 > rows) return int(b * 2);
        return 255;
    };
    std::vector<int> level(W), tint(W, 0);
    for (uint32_t x0 = 0; x0 < W; x0 += strip) {
        const uint32_t n = std::min(strip, W - x0);
        std::fill(lh.begin(), lh.end(), uint16_t(0));
        std::fill(th.begin(), th.end(), uint16_t(0));
        for (uint32_t y = 0; y < H; y += every) {
            const uint8_t* q = page.row(y) + size_t(x0) * page.channels;
            if (rgb) {
                for (uint32_t x = 0; x < n; ++x, q += 3) {
                    ++lh[x * bins + gray_of(q[0], q[1], q[2]) / 2];
                    ++th[x * bins + spread_of(q, 3) / 2];
                }
            } else {
                for (uint32_t x = 0; x < n; ++x) ++lh[x * bins + q[x] / 2];
            }
        }
        for (uint32_t x = 0; x < n; ++x) {
            level[x0 + x] = median_of(lh.data() + size_t(x) * bins);
            if (rgb) tint[x0 + x] = median_of(th.data() + size_t(x) * bins);
        }
    }
    std::vector<uint8_t> sample;
    // A stripe: a run of at most kStripeWidth columns that most rows show darker or more tinted
    // than the columns kStripeSpan away on both sides. Print never lies in most rows of a column;
    // a vertical rule does, and black and white keeps it.
    std::vector<uint8_t> odd(W, 0);
    std::vector<int> step(W, 0);
    for (uint32_t x = kStripeSpan; x + kStripeSpan < W; ++x) {
        const uint32_t l = x - kStripeSpan, r = x + kStripeSpan;
        const int ref = std::min(level[l], level[r]), ref_tint = std::max(tint[l], tint[r]);
        odd[x] = level[x] + kStripeStep < ref || tint[x] > ref_tint + kStripeTint;
        step[x] = std::max(ref - level[x], 0);
    }
    out.cols.assign(W, 0);
    out.lift.assign(W, 0);
    for (uint32_t x = 0; x < W;) {
        if (!odd[x]) {
            ++x;
            continue;
        }
        uint32_t e = x;
        while (e < W && odd[e]) ++e;
        if (e - x <= kStripeWidth)
            for (uint32_t i = x; i < e; ++i) {
                out.cols[i] = 1;
                // A rule of ink is print: only a stripe of middle tone is raised.
                if (level[i] >= kEdgeDark) out.lift[i] = uint8_t(step[i]);
            }
        x = e;
    }

    // Bands of lid along the top and the bottom: whole rows of one even level under the paper's.
    // (A frame that cuts the sheet's sides shows the lid only there.) The rows of a picture vary.
    int band_lo = 255, band_hi = 0;
    auto band_row = [&](uint32_t y) {
        sample.clear();
        const uint8_t* row = page.row(y);
        for (uint32_t x = 0; x < W; x += 4) {
            const uint8_t* q = row + size_t(x) * page.channels;
            sample.push_back(rgb ? gray_of(q[0], q[1], q[2]) : q[0]);
        }
        const int lo = level_at(sample, 0.1), hi = level_at(sample, 0.9);
        if (hi + kToneGap > paper || hi - lo > kBandSpread) return false;
        band_lo = std::min(band_lo, lo);
        band_hi = std::max(band_hi, hi);
        return true;
    };
    // Edge strips already painted white lie outside the lid.
    auto painted = [&](uint32_t y) {
        const uint8_t* row = page.row(y);
        return std::all_of(row, row + size_t(W) * page.channels, [](uint8_t v) { return v == 255; });
    };
    uint32_t top = 0, bottom = H;
    while (top < H && painted(top)) ++top;
    while (bottom > top && painted(bottom - 1)) --bottom;
    const uint32_t first = top, last = bottom;
    while (top < last && band_row(top)) ++top;
    while (bottom > top && band_row(bottom - 1)) --bottom;
    if (top == first) top = 0;
    if (bottom == last) bottom = H;
    // A sheet lying at an angle leaves a wedge of lid beside a band: down each column from the band
    // while the level stays the band's.
    out.top.assign(W, top);
    out.bottom.assign(W, bottom);
    auto lid = [&](uint32_t x, uint32_t y) {
        const int v = gray_at(page, x, y);
        return v >= band_lo - kStripeStep && v <= band_hi + kStripeStep;
    };
    // Row by row, so that the page is read in its order.
    const uint32_t reach = H / 20;
    std::vector<uint8_t> open(W);
    auto walk = [&](uint32_t from, uint32_t to, int dir, std::vector<uint32_t>& edge) {
        std::fill(open.begin(), open.end(), uint8_t(1));
        for (uint32_t k = 0; k < reach; ++k) {
            const int64_t y = int64_t(from) + dir * int64_t(k);
            if (y < 0 || y >= int64_t(H) || (dir > 0 ? y >= int64_t(to) : y < int64_t(to))) break;
            bool any = false;
            for (uint32_t x = 0; x < W; ++x) {
                if (!open[x]) continue;
                if (lid(x, uint32_t(y)))
                    edge[x] = dir > 0 ? uint32_t(y) + 1 : uint32_t(y);
                else
                    open[x] = 0;
                any = any || open[x];
            }
            if (!any) break;
        }
    };
    if (top > 0) walk(top, bottom, 1, out.top);
    if (bottom < H) walk(bottom - 1, top, -1, out.bottom);
    out.any = top > 0 || bottom < H || std::find(out.cols.begin(), out.cols.end(), 1) != out.cols.end();
    out.paper = uint8_t(paper);
    return out;
}

Image without_plain_lines(const Image& page, const PlainLines& plain) {
    Image out = page;
    const size_t c = page.channels;
    for (uint32_t y = 0; y < page.height; ++y) {
        uint8_t* row = out.row(y);
        for (uint32_t x = 0; x < page.width; ++x)
            if (plain.cols[x] || y < plain.top[x] || y >= plain.bottom[x])
                std::fill(row + x * c, row + (x + 1) * c, plain.paper);
    }
    return out;
}

}  // namespace detail

namespace detail {

void lift_stripes(Image& gray, const PlainLines& plain) {
    if (plain.lift.size() != gray.width ||
        std::all_of(plain.lift.begin(), plain.lift.end(), [](uint8_t v) { return v == 0; }))
        return;
    for (uint32_t y = 0; y < gray.height; ++y) {
        uint8_t* row = gray.row(y);
        for (uint32_t x = 0; x < gray.width; ++x) row[x] = uint8_t(std::min(row[x] + plain.lift[x], 255));
    }
}

Kind kind_without(const Image& image, const PlainLines& plain) {
    const Image page = without_plain_lines(image, plain);
    if (has_colour(page)) return Kind::Color;
    return gray_or_bw(page.channels == 1 ? page : to_gray(page));
}

}  // namespace detail

Kind detect_kind(const Image& image) {
    if (const detail::PlainLines plain = detail::plain_lines(image); plain.any)
        return detail::kind_without(image, plain);
    if (detail::has_colour(image)) return Kind::Color;
    return gray_or_bw(image.channels == 1 ? image : to_gray(image));
}

}  // namespace vyr_paper
