#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal.hpp"

namespace vyr_paper {

namespace {

using detail::gray_at;
using detail::to_u32;

struct Geometry {
    bool turned = false;
    bool cropped = false;
    float angle = 0;
    std::optional<Image> gray;  // the gray copy of the page, when a step already made it
};

// Line median of column x (vertical = true) or row y of the page's rectangle (ox, oy, w, h).
uint8_t line_median(const Image& page, uint32_t ox, uint32_t oy, uint32_t w, uint32_t h, bool vertical,
                    uint32_t at, std::vector<uint8_t>& sample) {
    sample.clear();
    if (vertical) {
        for (uint32_t y = h / 4; y < uint32_t((3 * uint64_t(h)) / 4); y += 3)
            sample.push_back(gray_at(page, ox + at, oy + y));
    } else {
        for (uint32_t x = w / 4; x < uint32_t((3 * uint64_t(w)) / 4); x += 3)
            sample.push_back(gray_at(page, ox + x, oy + at));
    }
    return median(sample);
}

}  // namespace

namespace detail {

// Margin trim measured on the gray values of the rectangle, so that the crop is one cut.
Trim margin_trim(const Image& page, uint32_t ox, uint32_t oy, uint32_t w, uint32_t h, bool textured,
                 uint32_t m) {
    Trim t;
    if (w < 200 || h < 200) return t;
    std::vector<uint8_t> sample, medians;
    for (uint32_t x = w / 4; x < uint32_t((3 * uint64_t(w)) / 4); x += 5)
        medians.push_back(line_median(page, ox, oy, w, h, true, x, sample));
    const int lc = median(medians);
    medians.clear();
    for (uint32_t y = h / 4; y < uint32_t((3 * uint64_t(h)) / 4); y += 5)
        medians.push_back(line_median(page, ox, oy, w, h, false, y, sample));
    const int lr = median(medians);
    if (lc < 180 || lr < 180) return t;
    uint32_t mx = w / 8, my = h / 8;
    if (textured) {
        mx = std::min(mx, m);
        my = std::min(my, m);
    }
    auto side = [&](uint32_t limit, int level, auto line) -> uint32_t {
        for (uint32_t i = 0; i < limit; ++i)
            if (line(i) >= level) return i == 0 ? 0 : std::min(i + 2, limit);
        return 0;
    };
    t.left = side(mx, lc - 12, [&](uint32_t i) { return line_median(page, ox, oy, w, h, true, i, sample); });
    t.right = side(mx, lc - 12,
                   [&](uint32_t i) { return line_median(page, ox, oy, w, h, true, w - 1 - i, sample); });
    t.bottom = side(my, lr - 12,
                    [&](uint32_t i) { return line_median(page, ox, oy, w, h, false, h - 1 - i, sample); });
    return t;
}

// The gray copy is painted along with the page, so that it stays the gray copy of the page.
void background_fill(Image& page, Image& gray) {
    const Shrunk sh = shrink(gray, 800);
    const Image& s = sh.image;
    const uint32_t factor = to_u32(sh.factor), sw = s.width, shh = s.height;
    if (sw == 0 || shh == 0) return;
    const uint8_t t = std::clamp<uint8_t>(otsu(s), 40, 110);
    std::vector<uint8_t> region(s.data.size(), 0);
    std::vector<uint32_t> stack;
    auto push = [&](uint32_t x, uint32_t y) { stack.push_back(y * sw + x); };
    for (uint32_t x = 0; x < sw; ++x) {
        push(x, 0);
        push(x, shh - 1);
    }
    for (uint32_t y = 0; y < shh; ++y) {
        push(0, y);
        push(sw - 1, y);
    }
    size_t painted = 0;
    while (!stack.empty()) {
        const uint32_t p = stack.back();
        stack.pop_back();
        if (s.data[p] > t || region[p]) continue;
        region[p] = 1;
        ++painted;
        const uint32_t x = p % sw, y = p / sw;
        if (x > 0) push(x - 1, y);
        if (x + 1 < sw) push(x + 1, y);
        if (y > 0) push(x, y - 1);
        if (y + 1 < shh) push(x, y + 1);
    }
    // What is left of the lid after the crop is a sliver along the edges; a dark area this large
    // is the page's own, a picture reaching its edge.
    if (painted == 0 || painted * 10 > s.data.size()) return;
    paint_region(page, gray, region, sw, shh, factor);
}

// Block by block of the region, so without a division per pixel: block X covers the columns
// X * factor up to the next block's, the last block up to the edge (rows alike).
void paint_region(Image& page, Image& gray, const std::vector<uint8_t>& region, uint32_t sw, uint32_t sh,
                  uint32_t factor) {
    const size_t c = page.channels;
    for (uint32_t y = 0; y < page.height; ++y) {
        const uint8_t* rrow = region.data() + size_t(std::min(y / factor, sh - 1)) * sw;
        uint8_t* row = page.row(y);
        uint8_t* grow = gray.row(y);
        for (uint32_t X = 0, x0 = 0; X < sw && x0 < page.width; ++X) {
            const uint32_t x1 = X + 1 == sw ? page.width : std::min(page.width, x0 + factor);
            if (rrow[X]) {
                std::fill(row + x0 * c, row + x1 * c, uint8_t(255));
                std::fill(grow + x0, grow + x1, uint8_t(255));
            }
            x0 = x1;
        }
    }
}

void whiten_colour(Image& page) {
    whiten_colour(page, whitening_table());
}

void whiten_colour(Image& page, const std::array<uint8_t, 256>& table) {
    // The three products of each level, the very floats of the per-pixel products, and the lift
    // of each level (none where the table does not raise it, and none at 0).
    float r[256], g[256], b[256];
    uint8_t lift[256];
    for (uint32_t v = 0; v < 256; ++v) {
        r[v] = 0.299f * float(v);
        g[v] = 0.587f * float(v);
        b[v] = 0.114f * float(v);
        lift[v] = v > 0 && table[v] > v ? uint8_t(table[v] - v) : 0;
    }
    uint8_t* p = page.data.data();
    for (size_t i = 0, n = page.pixels(); i < n; ++i, p += 3) {
        // Not gray_of: this step measures brightness with float weights, summed in this order and
        // truncated, so that a pixel lands on the same level of the whitening table as its
        // definition puts it; gray_of rounds and can be one level higher.
        const uint32_t up = lift[std::min(to_u32(r[p[0]] + g[p[1]] + b[p[2]]), 255u)];
        for (int k = 0; k < 3; ++k) p[k] = uint8_t(std::min(p[k] + up, 255u));
    }
}

std::string straightened_note(float angle) {
    return fmt::format("Straightened {:.1f}\u00b0", std::fabs(angle));
}

bool receipt_accepted(const Counters& counters) {
    const double n = double(std::max<uint64_t>(counters.total, 1));
    return float(double(counters.mid) / n) <= 0.12f;
}

}  // namespace detail

bool receipt_width(uint32_t w, uint32_t h, uint32_t dpi) {
    if (dpi == 0) return false;
    const float side = float(std::min(w, h)) / float(dpi) * 25.4f;
    return side >= 25.0f && side <= 90.0f;
}

namespace {

using detail::background_fill;
using detail::margin_trim;
using detail::straightened_note;

// A page whose sheet is not told from its background is not cut; it is turned only by clear
// text lines, which a picture or a page without print does not show.
Geometry straighten_by_text(Image& page, const Image& s6) {
    Geometry g;
    const std::optional<float> skew = detail::text_skew_clear_by(s6, 1.2f);
    if (skew && std::fabs(*skew) >= 0.3f) {
        page = rotate_image(page, -*skew);
        g.turned = true;
        g.angle = *skew;
    }
    return g;
}

// Finds the paper, straightens, crops, trims the margins and fills the background.
Geometry straighten_and_crop(Image& page) {
    Geometry g;
    const auto [s6, s8] = detail::shrink_gray_pair(page, 600, 800);
    const Mask m6 = detail::paper_check_mask(s6.image);
    size_t ones = 0;
    for (uint8_t v : m6) ones += v;
    const float paper_share = float(ones) / float(std::max<size_t>(m6.size(), 1));
    if (paper_share < 0.05f || paper_share > 0.985f || detail::fills_frame(s6.image))
        return straighten_by_text(page, s6.image);

    // Losing part of the sheet is worse than keeping some background: a region is taken only
    // when it is surely the sheet, and without one the frame stays whole. Texture can mistake a
    // textured background (cardboard) for paper; the levels then still tell the sheet.
    bool textured = false;
    Mask mask;
    if (auto t = textured_paper(s8.image);
        t && (detail::region_is_sheet(s8.image, *t) || detail::outline_is_sheet(s8.image, *t))) {
        mask = std::move(*t);
        textured = true;
    } else {
        const Threshold th = paper_threshold(s8.image);
        mask = detail::paper_region(above_threshold(s8.image, th.value), s8.image.width, s8.image.height,
                                    th.confident);
        if (!detail::region_is_sheet(s8.image, mask)) return straighten_by_text(page, s6.image);
    }
    // A receipt on a carrier of cardboard is cut to the receipt; then no print may be left
    // outside what is cut out.
    if (auto inner = detail::inner_sheet(s8.image, mask)) {
        mask = std::move(*inner);
        textured = false;
    }
    auto kept = detail::keep_print(s8.image, mask);
    if (!kept) return straighten_by_text(page, s6.image);
    mask = std::move(*kept);
    Image mask_image(s8.image.width, s8.image.height, 1);
    for (size_t i = 0; i < mask.size(); ++i) mask_image.data[i] = mask[i] ? 255 : 0;

    // The outline's angle counts only where the region cut out agrees with it: the check's own
    // mask can have taken a different piece of the frame for the paper.
    std::optional<float> skew = detail::paper_angle_of_mask(m6, s6.image.width, s6.image.height);
    if (skew) {
        const auto own = detail::region_angle(mask, s8.image.width, s8.image.height);
        if (!own || std::fabs(*own - *skew) > 1.0f) skew.reset();
    }
    if (!skew && !textured) skew = text_skew(s6.image);
    // The page itself is turned only once the crop is known, and then only inside the crop box.
    const bool turn = skew && std::fabs(*skew) >= 0.3f;
    uint32_t canvas_w = page.width, canvas_h = page.height;
    if (turn) {
        mask_image = rotate_gray(mask_image, 0, -*skew);
        const detail::Canvas canvas = detail::rotated_size(canvas_w, canvas_h, -*skew);
        canvas_w = canvas.width;
        canvas_h = canvas.height;
        g.turned = true;
        g.angle = *skew;
    }
    auto turn_whole_page = [&] {
        if (turn) page = rotate_image(page, -*skew);
        return g;
    };

    // The crop box: the rows and columns that hold more than half the fullest one's paper.
    const uint32_t mw = mask_image.width, mh = mask_image.height;
    std::vector<uint32_t> rows(mh, 0), cols(mw, 0);
    for (uint32_t y = 0; y < mh; ++y) {
        const uint8_t* r = mask_image.row(y);
        for (uint32_t x = 0; x < mw; ++x)
            if (r[x] >= 128) {
                ++rows[y];
                ++cols[x];
            }
    }
    auto selected = [](const std::vector<uint32_t>& sums, uint32_t size, int64_t& first, int64_t& last) {
        float top = 0;
        for (uint32_t s : sums) top = std::max(top, float(s) / float(size));
        first = last = -1;
        for (size_t i = 0; i < sums.size(); ++i)
            if (float(sums[i]) / float(size) > top / 2.0f) {
                if (first < 0) first = int64_t(i);
                last = int64_t(i);
            }
        return first >= 0;
    };
    int64_t r0, r1, c0, c1;
    if (mw == 0 || mh == 0 || !selected(rows, mw, r0, r1) || !selected(cols, mh, c0, c1))
        return turn_whole_page();
    const float sx = float(canvas_w) / float(mw), sy = float(canvas_h) / float(mh);
    const uint32_t x0 = to_u32((float(c0) + 1.0f) * sx), y0 = to_u32((float(r0) + 1.0f) * sy);
    const uint32_t x1 = to_u32(std::min(float(c1) * sx, float(canvas_w)));
    const uint32_t y1 = to_u32(std::min(float(r1) * sy, float(canvas_h)));
    if (!(uint64_t(x1) > uint64_t(x0) + 50 && uint64_t(y1) > uint64_t(y0) + 50)) return turn_whole_page();
    const uint8_t edge_level =
        turn ? detail::rotated_edge_level(page, -*skew) : detail::edge_gray_level(page);
    const uint32_t texture_margin = textured ? to_u32(8.0f * std::max(sx, sy)) : 0;

    const uint32_t w = x1 - x0, h = y1 - y0;
    uint32_t ox = x0, oy = y0;
    if (turn) {
        page = detail::rotate_region(page, -*skew, x0, y0, w, h);
        ox = oy = 0;
    }
    const detail::Trim trim = margin_trim(page, ox, oy, w, h, textured, texture_margin);
    detail::crop_in_place(page, ox + trim.left, oy, w - trim.left - trim.right, h - trim.bottom);
    if (edge_level < 100) {
        g.gray = to_gray(page);
        background_fill(page, *g.gray);
    }
    g.cropped = true;
    return g;
}

}  // namespace

Cleaned clean(Image image, const CleanOptions& options) {
    Cleaned out;
    Image page = (image.channels == 1 || image.channels == 3) ? std::move(image) : to_rgb(std::move(image));
    const uint8_t edge_level = detail::edge_gray_level(page);

    // Frames with no pixels, or lower than a block of the reductions, are not measured.
    const uint32_t k600 = detail::shrink_factor(page.width, 600);
    const bool measurable = page.width > 0 && page.height > 0 && page.height >= k600;
    Image gray_copy;
    bool have_gray = false;
    if (options.straighten && measurable) {
        Geometry g = straighten_and_crop(page);
        if (g.turned) {
            out.angle = g.angle;
            out.notes.push_back(straightened_note(g.angle));
        }
        if (g.cropped) {
            out.cropped = true;
            out.notes.push_back("Cropped to the paper");
        }
        const detail::Strips strips = detail::edge_strip_depths(page, edge_level < 100);
        detail::paint_strips(page, strips);
        if (g.gray) {
            gray_copy = std::move(*g.gray);
            detail::paint_strips(gray_copy, strips);
            have_gray = true;
        }
    }

    // Blank test and kind. The gray copy is made only where it is needed: a colour page never
    // needs it whole.
    auto need_gray = [&] {
        if (have_gray) return;
        gray_copy = page.channels == 1 ? page : to_gray(page);
        have_gray = true;
    };
    Kind kind;
    detail::PlainLines plain;
    switch (options.color) {
        case ColorMode::Auto:
            // A sensor stripe or bands of lid are no content of the page.
            if (plain = detail::plain_lines(page); plain.any) {
                kind = detail::kind_without(page, plain);
            } else if (page.channels == 3 && detail::has_colour(page)) {
                kind = Kind::Color;
            } else {
                need_gray();
                kind = gray_or_bw(gray_copy);
            }
            out.notes.push_back(kind == Kind::Color  ? "Kept in colour"
                                : kind == Kind::Gray ? "Gray (no colour found)"
                                                     : "Black and white (text only)");
            break;
        case ColorMode::Color:
            kind = Kind::Color;
            break;
        case ColorMode::Gray:
            kind = Kind::Gray;
            break;
        default:
            kind = Kind::Bw;
            break;
    }
    if (kind != Kind::Color) need_gray();
    bool blank = have_gray ? is_blank(gray_copy, options.blank_sensitivity)
                           : detail::is_blank_page(page, options.blank_sensitivity);

    // Receipt flattening: a small gray page loses its wrinkles and shading.
    bool flattened = false;
    const uint32_t w = page.width, h = page.height;
    if (options.whiten && out.cropped && kind != Kind::Color && receipt_width(w, h, options.dpi) &&
        !detail::mostly_picture(gray_copy)) {
        const uint32_t radius = std::max(options.dpi / 40, 2u);
        std::vector<float> plane(gray_copy.data.begin(), gray_copy.data.end());
        const std::vector<float> shading = shading_plane(w, h, plane, radius);
        Counters counters;
        Image flat =
            detail::flatten_stretched(w, h, plane, shading, w / 25, h / 25, counters,
                                      detail::receipt_stretch(w, h, plane, shading, w / 25, h / 25, kind));
        if (detail::receipt_accepted(counters)) {
            gray_copy = std::move(flat);
            const double n = double(std::max<uint64_t>(counters.total, 1));
            blank = float(double(counters.dark) / n) < 0.0005f;
            out.notes.push_back("Wrinkles smoothed (receipt)");
            flattened = true;
        }
    }

    // The output image: the gray copy, or the colour page.
    Image result = kind != Kind::Color  ? std::move(gray_copy)
                   : page.channels == 3 ? std::move(page)
                                        : to_rgb(std::move(page));
    page = Image();

    // Whitening: light grays near the paper are pushed to white, print is left as it is.
    const detail::PaperLevel paper =
        options.whiten && kind != Kind::Bw && !flattened ? detail::paper_level(result) : detail::PaperLevel{};
    if (paper.covered >= detail::kWhitenCovered) {
        const auto table = detail::paper_whitening_table(paper.paper);
        if (result.channels == 1) {
            for (uint8_t& v : result.data) v = table[v];
        } else {
            detail::whiten_colour(result, table);
        }
        out.notes.push_back("Paper whitened");
    }

    // Black and white: the gray page cut at its Otsu level, a sensor stripe raised to its sides'.
    if (kind == Kind::Bw) {
        if (!flattened) detail::lift_stripes(result, plain);
        const uint8_t t = std::clamp<uint8_t>(otsu(result), 90, 200);
        result = binarize(result.width, result.height, result, t);
    }

    out.image = std::move(result);
    out.blank = options.drop_blank && blank;
    out.kind = kind;
    return out;
}

}  // namespace vyr_paper
