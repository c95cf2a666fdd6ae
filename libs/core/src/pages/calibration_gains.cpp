/*
 * Turns a colour scan of a white sheet into one gain per column and channel, and multiplies later
 * images by those gains to even out the scanner's response. measure reduces the middle rows to a
 * median per column, refuses sheets that are dark, narrow or marked, and hands the medians to
 * column_gains. apply stretches the result to an image's resolution with resample and scales the
 * samples in place. The functions share no state: a refusal comes back from measure as a sentence
 * for the user, while apply leaves an image it cannot handle untouched.
 */
#include "vyr_scan_core/pages/calibration_gains.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "vyr_scan_core/records/civil_time.hpp"

namespace vyr_scan_core::calibration {
namespace {

constexpr const char* kNeedsColour = "Calibration needs a colour scan.";
constexpr const char* kTooShort = "The sheet was too short to measure. Use a full letter or A4 sheet.";
constexpr const char* kTooDark = "That sheet is too dark. Use a clean, plain white sheet.";
constexpr const char* kNarrow =
    "The sheet does not cover enough of the scanner. Use a full letter or A4 sheet, fed straight.";
constexpr const char* kMarked =
    "That sheet has marks or print on it. Use a clean, plain white sheet with nothing on either side.";

tl::unexpected<std::string> refuse(const char* why) {
    return tl::unexpected(std::string(why));
}

float brightness(float r, float g, float b) {
    return (r + g + b) / 3.0f;
}

// A gain read from a file may be anything; a product of 256 or more saturates anyway, so the
// clamp changes no result, and it keeps the float-to-byte conversion defined.
float sane_gain(float g) {
    if (!(g > 0.0f)) return 0.0f;  // negative, zero or not a number
    return std::min(g, 256.0f);
}

// Round half away from zero of a product of at least 0, then saturate. The float sum x + 0.5f
// can round up across .5 for x just below 0.5; in double it is exact. Branch-free, so the row
// loops vectorise (g++ at -O2 needs the cheap cost model for the mixed widths).
inline uint8_t to_byte(float x) {
    // Callers cap the factors, so x is at most 256 * 255 = 65,280 and the conversion to int cannot
    // overflow.
    const int r = int(double(x) + 0.5);
    return uint8_t(r < 255 ? r : 255);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("vect-cost-model=cheap")
#endif

// __restrict promises that row and factor do not overlap; the compiler relies on that to vectorise
// the loop.
void scale_row(uint8_t* __restrict row, const float* __restrict factor, size_t n) {
    for (size_t i = 0; i < n; ++i) row[i] = to_byte(factor[i] * float(row[i]));
}

// Here factor holds the sum of the three channel gains, so the division by 3 applies their mean:
// gains 1.0, 1.1 and 1.2 sum to 3.3 and turn 200 into 220.
void scale_gray_row(uint8_t* __restrict row, const float* __restrict factor, size_t n) {
    for (size_t i = 0; i < n; ++i) row[i] = to_byte(factor[i] * float(row[i]) / 3.0f);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

}  // namespace

// n is the number of samples counted per column and channel. The median is the first value whose
// running count passes half of n, so with an even split the upper one wins: two samples of 10 and
// two of 20 give 20. If n is 0 the result is 255.
std::vector<Medians> channel_medians(const std::vector<std::array<std::array<uint32_t, 256>, 3>>& histograms,
                                     uint32_t n) {
    std::vector<Medians> out(histograms.size());
    for (size_t x = 0; x < histograms.size(); ++x)
        for (size_t c = 0; c < 3; ++c) {
            const auto& h = histograms[x][c];
            uint64_t run = 0;
            uint8_t m = 255;
            for (uint32_t v = 0; v < 256; ++v) {
                run += h[v];
                if (2 * run > n) {
                    m = uint8_t(v);
                    break;
                }
            }
            out[x][c] = m;
        }
    return out;
}

// Picks an existing value without interpolating. For 200 values and 0.95 the position is 199 *
// 0.95 = 189.05, so the entry at index 189 of a sorted copy is returned. An empty input gives 0.
float percentile(const std::vector<float>& values, float fraction) {
    if (values.empty()) return 0.0f;
    std::vector<float> sorted = values;
    std::stable_sort(sorted.begin(), sorted.end());
    const float at = float(sorted.size() - 1) * fraction;
    size_t i = at > 0.0f ? size_t(at) : 0;
    return sorted[std::min(i, sorted.size() - 1)];
}

// Columns outside first..last did not see the sheet and take the gain of the nearest column that
// did. With a target of 240, a median of 200 gives 1.2, while 180 would need 1.33 and is held at
// 1.25.
std::vector<std::array<float, 3>> column_gains(const std::vector<Medians>& medians, float target,
                                               uint32_t first, uint32_t last) {
    std::vector<std::array<float, 3>> gains(medians.size());
    if (medians.empty()) return gains;
    last = std::min<uint32_t>(last, uint32_t(medians.size() - 1));
    // last is cut to the table first and first is then cut to last, which keeps first <= last as
    // std::clamp requires.
    first = std::min(first, last);
    for (size_t x = 0; x < medians.size(); ++x) {
        const auto& m = medians[std::clamp<size_t>(x, first, last)];
        for (size_t c = 0; c < 3; ++c) {
            // The floor of 1 avoids a division by zero for a black column.
            float g = target / std::max(float(m[c]), 1.0f);
            gains[x][c] = std::clamp(g, 0.8f, 1.25f);
        }
    }
    return gains;
}

// Counts the columns of the inclusive range whose strongest channel gain is above 1.1.
uint32_t count_weak(const std::vector<std::array<float, 3>>& gains, uint32_t first, uint32_t last) {
    uint32_t weak = 0;
    for (size_t x = first; x <= last && x < gains.size(); ++x)
        if (std::max({gains[x][0], gains[x][1], gains[x][2]}) > 1.1f) ++weak;
    return weak;
}

tl::expected<SideGains, std::string> measure(const scanner::Frame& frame) {
    if (frame.gray) return refuse(kNeedsColour);
    const uint32_t w = frame.width;
    const uint32_t h = frame.height;
    size_t need = 0;
    // The tests run left to right, so need is compared with the buffer only after the
    // multiplication is known not to have overflowed. A buffer longer than needed is accepted.
    if (w < 200 || h < 600 || __builtin_mul_overflow(size_t(w) * h, size_t(3), &need) ||
        frame.data.size() < need)
        return refuse(kTooShort);

    // The top and bottom 15 percent are left out, which keeps the sheet's ends away from the
    // medians. A height of 3300 gives rows 495 to 2804, and the step of 2 below reads 1155 of
    // them.
    const uint32_t top = uint32_t(uint64_t(h) * 15 / 100);
    const uint32_t bottom = uint32_t(uint64_t(h) * 85 / 100);
    const size_t stride = size_t(w) * 3;
    const uint8_t* px = frame.data.data();

    std::vector<std::array<std::array<uint32_t, 256>, 3>> hist(w);
    uint32_t n = 0;
    for (uint32_t y = top; y < bottom; y += 2, ++n) {
        const uint8_t* row = px + size_t(y) * stride;
        for (uint32_t x = 0; x < w; ++x) {
            ++hist[x][0][row[x * 3]];
            ++hist[x][1][row[x * 3 + 1]];
            ++hist[x][2][row[x * 3 + 2]];
        }
    }
    const std::vector<Medians> medians = channel_medians(hist, n);
    hist = {};

    std::vector<float> bright(w);
    for (uint32_t x = 0; x < w; ++x)
        bright[x] = brightness(float(medians[x][0]), float(medians[x][1]), float(medians[x][2]));

    // The 95th percentile stands for the sheet's white, so a few unusually bright columns do not
    // set the target on their own.
    const float t = percentile(bright, 0.95f);
    if (t < 150.0f) return refuse(kTooDark);

    const float sheet_level = 0.93f * t;
    // t is itself one of the values in bright and is at least 150 here, so some column reaches 93
    // percent of it. This search therefore stops inside the table, and last cannot fall below
    // first.
    uint32_t first = 0;
    while (first < w && !(bright[first] >= sheet_level)) ++first;
    uint32_t last = w - 1;
    while (last > first && !(bright[last] >= sheet_level)) --last;
    // The sheet must span 60 percent of the width: for 2550 columns, last - first has to be at
    // least 1530.
    if (last - first < uint64_t(6) * w / 10) return refuse(kNarrow);

    const float dim_level = 0.7f * t;
    uint32_t dim = 0;
    for (uint32_t x = first; x <= last; ++x)
        if (bright[x] < dim_level) ++dim;
    // Catches marks that run down the sheet and pull a column's median down. The limit is 1
    // percent: with last - first at 2000, 20 dim columns pass and 21 do not.
    if (uint64_t(dim) * 100 > last - first) return refuse(kMarked);

    // Catches marks too short to move a median, by comparing single samples with 70 percent of
    // their own column's level. Of 1,000,000 samples, 3,000 dark ones pass and 3,001 do not.
    uint64_t examined = 0;
    uint64_t dark = 0;
    const uint32_t x0 = first + (first & 1);  // the even columns inside the sheet
    for (uint32_t y = top; y < bottom; y += 4) {
        const uint8_t* row = px + size_t(y) * stride;
        for (uint32_t x = x0; x <= last; x += 2) {
            const uint8_t* p = row + size_t(x) * 3;
            ++examined;
            if (brightness(float(p[0]), float(p[1]), float(p[2])) < 0.7f * bright[x]) ++dark;
        }
    }
    if (dark * 1000 > examined * 3) return refuse(kMarked);

    SideGains out;
    out.gains = column_gains(medians, t, first, last);
    out.dpi = frame.dpi;
    out.weak = count_weak(out.gains, first, last);
    return out;
}

std::vector<std::array<float, 3>> resample(const SideGains& gains, uint32_t width, uint32_t dpi) {
    std::vector<std::array<float, 3>> out;
    if (gains.gains.empty() || dpi == 0) return out;
    out.resize(width);
    const size_t last = gains.gains.size() - 1;
    const float ratio_num = float(gains.dpi);
    const float ratio_den = float(dpi);
    for (uint32_t x = 0; x < width; ++x) {
        // Maps the centre of an image column onto the measured columns. From 300 to 600 dpi,
        // column 5 gives 5.5 * 300 / 600 = 2.75 and so uses entry 2; positions past the end reuse
        // the last entry.
        const float at = (float(x) + 0.5f) * ratio_num / ratio_den;
        const size_t i = at > 0.0f ? size_t(at) : 0;
        out[x] = gains.gains[std::min(i, last)];
    }
    return out;
}

void apply(vyr_paper::Image& image, const SideGains& gains, uint32_t dpi) {
    // resample returns an empty table in these two cases, and the loops below index it by column.
    if (dpi == 0 || gains.gains.empty()) return;
    if ((image.channels != 1 && image.channels != 3) ||
        image.data.size() != image.pixels() * image.channels || image.width == 0)
        return;
    const auto per_column = resample(gains, image.width, dpi);
    const size_t stride = image.stride();
    // One factor per sample of a row, so the row loop is a plain multiply the compiler vectorises.
    std::vector<float> factor(stride);
    if (image.channels == 3) {
        for (uint32_t x = 0; x < image.width; ++x)
            for (size_t c = 0; c < 3; ++c) factor[size_t(x) * 3 + c] = sane_gain(per_column[x][c]);
        for (uint32_t y = 0; y < image.height; ++y) scale_row(image.row(y), factor.data(), stride);
    } else {
        for (uint32_t x = 0; x < image.width; ++x) {
            const auto& g = per_column[x];
            float sum = g[0] + g[1] + g[2];
            // std::clamp would let a NaN through, so it is caught first. The cap of 768 is three
            // times the 256 used per channel in sane_gain.
            factor[x] = std::isnan(sum) ? 0.0f : std::clamp(sum, 0.0f, 768.0f);
        }
        for (uint32_t y = 0; y < image.height; ++y) scale_gray_row(image.row(y), factor.data(), stride);
    }
}

// Two missing sides agree, one missing side does not. Gains may differ by less than 0.02, and the
// negated comparison makes a NaN count as a difference. The time of making is not compared.
bool same(const Calibration& a, const Calibration& b) {
    auto side_agrees = [](const std::optional<SideGains>& x, const std::optional<SideGains>& y) {
        if (!x && !y) return true;
        if (!x || !y) return false;
        if (x->dpi != y->dpi || x->gains.size() != y->gains.size()) return false;
        for (size_t i = 0; i < x->gains.size(); ++i)
            for (size_t c = 0; c < 3; ++c)
                if (!(std::fabs(x->gains[i][c] - y->gains[i][c]) < 0.02f)) return false;
        return true;
    };
    return side_agrees(a.front, b.front) && side_agrees(a.back, b.back);
}

std::string made_label(const Calibration& calibration) {
    static constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                              "May",       "June",     "July",     "August",
                                              "September", "October",  "November", "December"};
    time_t now = ::time(nullptr);
    struct tm local {};
    long offset = 0;
    // The offset in force now is applied to the stored time. If the local time cannot be found,
    // the label uses UTC.
    if (::localtime_r(&now, &local)) offset = local.tm_gmtoff;
    if (std::labs(offset) > 25 * 3600 + 59 * 60 + 59) offset = 0;
    int64_t t = 0;
    if (__builtin_add_overflow(calibration.made, int64_t(offset), &t)) return {};
    const CivilTime date = civil_from_seconds(t);
    if (date.year < -9999 || date.year > 9999) return {};
    // The sign is written apart from the number so that the padding still gives four digits: year
    // -44 reads "-0044".
    if (date.year < 0) return fmt::format("{} {}, -{:04}", kMonths[date.month - 1], date.day, -date.year);
    return fmt::format("{} {}, {:04}", kMonths[date.month - 1], date.day, date.year);
}

}  // namespace vyr_scan_core::calibration
