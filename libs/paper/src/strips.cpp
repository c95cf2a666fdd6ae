/*
 * Finds dark strips along the left, right and bottom edges of a page and paints them white. The
 * paper level comes from the middle of the page, then lines parallel to each edge are judged from
 * the edge inwards, which gives one depth per edge. Painting uses just those depths. The top edge
 * is not examined.
 */
#include <algorithm>

#include "internal.hpp"

namespace vyr_paper {

// Every sample is read before anything is painted, so the gray values come straight from the
// page instead of a full gray copy.
namespace detail {

Strips edge_strip_depths(const Image& image, bool dark_background) {
    if (image.channels != 1 && image.channels != 3) return {};
    const uint32_t W = image.width, H = image.height;
    // Zero depths make paint_strips return at once, so such an image stays as it is.
    if (W < 200 || H < 200) return {};
    const bool rgb = image.channels == 3;

    std::vector<uint8_t> grid;
    // A grid over the middle half, every seventh pixel both ways. The product is taken in 64 bits
    // so that three times the height cannot wrap.
    for (uint32_t y = H / 4; y < uint32_t((3 * uint64_t(H)) / 4); y += 7)
        for (uint32_t x = W / 4; x < uint32_t((3 * uint64_t(W)) / 4); x += 7)
            grid.push_back(detail::gray_at(image, x, y));
    const uint8_t level = median(std::move(grid));
    // A level of 235 makes everything below 210 dark. With a level under 25 the limit is 0, no
    // sample is below it, and no strip is found.
    const int t = level < 25 ? 0 : level - 25;

    struct Line {
        float share;
        bool very_dark;
    };
    std::vector<uint8_t> values, chroma;
    // A line of samples: n points at (x0 + i*dx, y0 + i*dy).
    auto measure = [&](uint32_t x0, uint32_t y0, uint32_t dx, uint32_t dy, uint32_t n) {
        values.clear();
        chroma.clear();
        uint32_t dark = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t x = x0 + i * dx, y = y0 + i * dy;
            const uint8_t g = detail::gray_at(image, x, y);
            values.push_back(g);
            if (g < t) {
                ++dark;
                if (rgb) {
                    const uint8_t* p = image.data.data() + (size_t(y) * W + x) * 3;
                    chroma.push_back(uint8_t(std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]})));
                }
            }
        }
        float share = float(dark) / float(std::max(n, 1u));
        // Dark samples that are mostly coloured do not count as a strip: (200, 30, 30) has a
        // spread of 170, far above 10.
        if (rgb && dark > 0 && median(chroma) > 10) share = 0.0f;
        return Line{share, median(values) < 110};
    };
    // Turns the lines of one edge, index 0 outermost, into a number of lines to paint, at most D.
    auto depth = [&](uint32_t D, auto line_at) -> uint32_t {
        std::vector<Line> lines;
        lines.reserve(D);
        for (uint32_t i = 0; i < D; ++i) lines.push_back(line_at(i));
        int64_t first = -1, last = -1;
        for (uint32_t i = 0; i < D; ++i)
            if (lines[i].share >= 0.8f) {
                if (first < 0) first = i;
                last = i;
            }
        if (first < 0) return 0;
        if (!dark_background) {
            bool very_dark = false;
            // A very dark line with an almost clean line further out is taken as page content, so
            // nothing is painted. A band at columns 20 to 25 behind white ones gives 0.
            for (int64_t i = 0; i <= last; ++i)
                very_dark |= lines[size_t(i)].share >= 0.8f && lines[size_t(i)].very_dark;
            if (very_dark)
                for (int64_t i = 0; i < last; ++i)
                    if (lines[size_t(i)].share < 0.05f) return 0;
        }
        int64_t e = last;
        // Follows a ragged fringe inwards until the first line with less than a fifth dark.
        for (int64_t i = last + 1; i < int64_t(D) && lines[size_t(i)].share >= 0.2f; ++i) e = i;
        // One turns the index into a count and three are margin: a band of 30 ends at index 29 and
        // gives 33.
        return uint32_t(std::min<int64_t>(D, e + 4));
    };
    // Rounded up, yet the last sample stays inside: 3508 rows give 877 samples, the last at row
    // 3504.
    const uint32_t col_points = (H + 3) / 4, row_points = (W + 3) / 4;
    const uint32_t left = depth(W / 40, [&](uint32_t i) { return measure(i, 0, 0, 4, col_points); });
    const uint32_t right = depth(W / 40, [&](uint32_t i) { return measure(W - 1 - i, 0, 0, 4, col_points); });
    const uint32_t bottom =
        depth(H / 40, [&](uint32_t i) { return measure(0, H - 1 - i, 4, 0, row_points); });
    return {left, right, bottom};
}

void paint_strips(Image& image, const Strips& strips) {
    const uint32_t W = image.width, H = image.height;
    const uint32_t left = strips.left, right = strips.right, bottom = strips.bottom;
    if (left + right + bottom == 0) return;
    const size_t c = image.channels;
    for (uint32_t y = 0; y < H; ++y) {
        uint8_t* row = image.row(y);
        // The subtraction is unsigned, so bottom must not exceed the height; the measured depth is
        // at most a fortieth of it.
        if (y >= H - bottom) {
            std::fill(row, row + size_t(W) * c, 255);
            continue;
        }
        std::fill(row, row + size_t(left) * c, 255);
        std::fill(row + size_t(W - right) * c, row + size_t(W) * c, 255);
    }
}

}  // namespace detail

void clear_edge_strips(Image& image, bool dark_background) {
    detail::paint_strips(image, detail::edge_strip_depths(image, dark_background));
}

}  // namespace vyr_paper
