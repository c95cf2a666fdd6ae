/*
 * Estimates the tilt of a page in degrees by two separate routes, and measures the background
 * along its sides. One route reduces a paper mask to its largest component, wraps that in a convex
 * hull and averages the hull edges that share the dominant direction. The other projects dark
 * pixels along trial slopes and keeps the slope that gathers them best. Both return nullopt when
 * the evidence is too weak.
 */
#include <algorithm>
#include <cmath>

#include "internal.hpp"

namespace vyr_paper {

namespace {

using detail::kDegToRad;

// Zero means the three points lie on one line, and the sign tells which side p is on: a = (0,0), b
// = (4,0), p = (4,3) gives 12.
float cross(const Point& a, const Point& b, const Point& p) {
    return (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y);
}

// Median of one channel of the left and right columns over the middle half of the rows.
template <class Get>
uint8_t edge_median(uint32_t width, uint32_t height, Get get) {
    if (width == 0) return 0;
    std::vector<uint8_t> s;
    // Height 10 reads rows 2 to 6. A height of 1 reads none, and a width of 1 counts its column
    // twice.
    for (uint32_t y = height / 4; y < uint32_t((3 * uint64_t(height)) / 4); ++y) {
        s.push_back(get(0, y));
        s.push_back(get(width - 1, y));
    }
    return median(std::move(s));
}

}  // namespace

std::vector<Point> hull(std::vector<Point> points) {
    // The chains below need the points ordered by x, then y, and sorting also puts duplicates side
    // by side for unique.
    std::stable_sort(points.begin(), points.end(),
                     [](const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    points.erase(std::unique(points.begin(), points.end()), points.end());
    if (points.size() < 3) return points;
    std::vector<Point> lower, upper;
    for (const Point& p : points) {
        while (lower.size() >= 2 && cross(lower[lower.size() - 2], lower.back(), p) <= 0) lower.pop_back();
        lower.push_back(p);
    }
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
        while (upper.size() >= 2 && cross(upper[upper.size() - 2], upper.back(), *it) <= 0) upper.pop_back();
        upper.push_back(*it);
    }
    // Each chain ends on the point that starts the other, so one copy goes. Points on one line
    // leave just two, which callers must expect.
    lower.pop_back();
    upper.pop_back();
    lower.insert(lower.end(), upper.begin(), upper.end());
    return lower;
}

namespace detail {

std::optional<float> paper_angle_of_mask(const Mask& raw, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return std::nullopt;
    const Mask mask = largest_component(raw, width, height);
    size_t ones = 0;
    for (uint8_t v : mask) ones += v;
    const float fraction = float(ones) / float(std::max<size_t>(size_t(width) * height, 1));
    if (!(fraction >= 0.05f && fraction <= 0.985f)) return std::nullopt;

    // The ends of every row, and of every column (found row by row: a column's first set row is
    // the first row that sets it).
    std::vector<Point> points;
    std::vector<uint32_t> top(width, height), bottom(width, 0);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = mask.data() + size_t(y) * width;
        const uint8_t* end = row + width;
        const uint8_t* first = std::find_if(row, end, [](uint8_t v) { return v != 0; });
        if (first == end) continue;
        const uint8_t* last =
            std::find_if(std::make_reverse_iterator(end), std::make_reverse_iterator(first), [](uint8_t v) {
                return v != 0;
            }).base();
        // Here last is one past the final set pixel: set pixels 3 to 7 give x = 3 and x = 8.
        points.push_back({float(first - row), float(y)});
        points.push_back({float(last - row), float(y)});
        uint32_t* __restrict t = top.data();
        uint32_t* __restrict z = bottom.data();
        for (auto x = uint32_t(first - row); x < uint32_t(last - row); ++x) {
            t[x] = row[x] && t[x] == height ? y : t[x];
            z[x] = row[x] ? y : z[x];
        }
    }
    for (uint32_t x = 0; x < width; ++x) {
        if (top[x] == height) continue;
        points.push_back({float(x), float(top[x])});
        points.push_back({float(x), float(bottom[x] + 1)});
    }
    const std::vector<Point> outline = hull(std::move(points));
    if (outline.size() < 3) return std::nullopt;

    const float wf = float(width), hf = float(height);
    auto inside = [&](const Point& p) {
        return 1.5f < p.x && p.x < wf - 1.5f && 1.5f < p.y && p.y < hf - 1.5f;
    };
    struct Edge {
        float angle, length;
    };
    std::vector<Edge> edges;
    for (size_t k = 0; k < outline.size(); ++k) {
        const Point& p = outline[k];
        const Point& q = outline[(k + 1) % outline.size()];
        // An edge with both ends within 1.5 pixels of the border is skipped, since it may be the
        // picture's frame and not a paper side.
        if (!inside(p) && !inside(q)) continue;
        const float dx = q.x - p.x, dy = q.y - p.y;
        const float length = std::sqrt(dx * dx + dy * dy);
        if (length < 8.0f) continue;
        // Folding by 90 degrees makes the four sides of a sheet vote together: 2, 92, -178 and -88
        // all become 2.
        float angle = std::atan2(dy, dx) * 57.29578f;
        while (angle >= 45.0f) angle -= 90.0f;
        while (angle < -45.0f) angle += 90.0f;
        edges.push_back({angle, length});
    }
    if (edges.empty()) return std::nullopt;
    float bins[181] = {};
    float total = 0;
    for (const Edge& e : edges) {
        // Half-degree bins run from -45 to 45: an angle of 2 lands in bin 94, and 94 / 2 - 45
        // gives 2 back.
        const int64_t bin = std::clamp<int64_t>(round_away((e.angle + 45.0f) * 2.0f), 0, 180);
        bins[bin] += e.length;
        total += e.length;
    }
    int peak = 0;
    for (int i = 1; i < 181; ++i)
        if (bins[i] > bins[peak]) peak = i;
    if (bins[peak] < 0.25f * total) return std::nullopt;
    const float peak_angle = float(peak) / 2.0f - 45.0f;
    // Averaging by length refines the half-degree peak: 2.0 over 300 pixels and 2.4 over 100 give
    // 2.1. The peak's own edges qualify, so lengths is above zero.
    float weighted = 0, lengths = 0;
    for (const Edge& e : edges)
        if (std::fabs(e.angle - peak_angle) <= 1.5f) {
            weighted += e.angle * e.length;
            lengths += e.length;
        }
    return weighted / lengths;
}

uint8_t edge_gray_level(const Image& image) {
    return edge_median(image.width, image.height,
                       [&](uint32_t x, uint32_t y) { return gray_at(image, x, y); });
}

}  // namespace detail

std::optional<float> paper_angle(const Image& gray) {
    return detail::paper_angle_of_mask(detail::paper_check_mask(gray), gray.width, gray.height);
}

Background edge_background(const Image& image) {
    Background bg;
    bg.channels = image.channels >= 3 ? 3 : 1;
    for (uint8_t c = 0; c < bg.channels; ++c)
        bg.value[c] = edge_median(image.width, image.height, [&](uint32_t x, uint32_t y) {
            return image.data[(size_t(y) * image.width + x) * image.channels + c];
        });
    return bg;
}

namespace detail {

uint64_t skew_score(const std::vector<Point>& points, uint32_t width, uint32_t height, float angle,
                    std::vector<uint32_t>& bins) {
    const int64_t n = int64_t(width) + height;
    const float T = std::tan(angle * kDegToRad);
    // The shift keeps bins from going negative at positive angles: for width 1000 and 5 degrees it
    // is about 87.5, and the point (600, 300) lands in bin 335.
    const float shift = std::fabs(T) * float(width);
    bins.assign(size_t(n), 0u);
    for (const Point& p : points) {
        const int64_t v = round_away(p.y - T * p.x + shift);
        if (v >= 0 && v < n) ++bins[size_t(v)];
    }
    // 64 bits: the squares of a long page's bin counts pass 32 bits.
    uint64_t s = 0;
    // Squares reward gathering: eight points in one bin score 64, in two bins of four 32, so lines
    // of text peak at their own slope.
    for (uint32_t b : bins) s += uint64_t(b) * b;
    return s;
}

}  // namespace detail

std::vector<Point> dark_points(const Image& gray, uint8_t threshold) {
    std::vector<Point> points;
    // Signed sizes let h - 2 go below zero on tiny images, so the loops simply don't run.
    const int64_t w = gray.width, h = gray.height;
    for (int64_t y = 2; y < h - 2; ++y) {
        const uint8_t* row = gray.row(uint32_t(y));
        for (int64_t x = 2; x < w - 2; ++x)
            if (row[x] < threshold) points.push_back({float(x), float(y)});
    }
    return points;
}

std::optional<float> text_skew(const Image& gray) {
    return detail::text_skew_clear_by(gray, 1.05f);
}

namespace detail {

std::optional<float> text_skew_clear_by(const Image& gray, float ratio) {
    const uint8_t t = std::min<uint8_t>(otsu(gray), 160);
    const std::vector<Point> points = dark_points(gray, t);
    if (points.size() < 500) return std::nullopt;
    std::vector<uint32_t> bins;
    auto score = [&](float a) { return detail::skew_score(points, gray.width, gray.height, a, bins); };
    // The untilted score is the mark to beat. With a ratio of 1 or more a straight page returns
    // nullopt, the same answer as a page with too few dark points.
    const uint64_t s0 = score(0.0f);
    float best = 0.0f;
    uint64_t top = s0;
    auto consider = [&](float a) {
        const uint64_t s = score(a);
        if (s > top) {
            best = a;
            top = s;
        }
    };
    for (float a = -5.0f; a <= 5.0f; a += 0.1f) consider(a);
    // Fixed before the fine pass, because consider moves best while that pass runs.
    const float lo = best - 0.1f, hi = best + 0.1f;
    for (float a = lo; a <= hi; a += 0.02f) consider(a);
    if (double(top) > double(ratio) * double(s0)) return best;
    return std::nullopt;
}

}  // namespace detail

}  // namespace vyr_paper
