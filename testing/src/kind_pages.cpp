/*
 * Makes synthetic scanned pages whose content is known in advance. Two functions list the plans,
 * and render_kind_page turns one plan into an image: compose writes PostScript, Ghostscript
 * rasterises it, and the raster then gets its photo, blur, tone range, noise and, where planned, a
 * stripe, a side cut and a JPEG round trip. Each plan's seed drives both the words and the noise,
 * so a plan can be rendered again alike with the same tools. The gs command is needed for
 * rendering, and convert for plans with a JPEG quality; if a command fails, the result is an empty
 * optional.
 */
#include "vyr_testing/kind_pages.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "vyr_testing/text_pages.hpp"

namespace vyr_testing {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kPt = 72 / 25.4;  // points per millimetre

struct Size {
    double w, h;  // points
};

// Prints up to six significant digits without trailing zeros, so 10.0 becomes "10". It serves both
// the PostScript and the plans' labels.
std::string num(double v) {
    std::ostringstream s;
    s.precision(6);
    s << v;
    return s.str();
}

// Lines of the known words from the top of a column down to `bottom`; every `shade`-th line sits
// on a band of that gray (0 for none).
std::string text_block(std::mt19937& rng, const std::string& font, double pt, double x, double top,
                       double bottom, double right, double ink = 0, int shade_every = 0, double shade = 1,
                       double condensed = 1) {
    const auto& words = text_page_words();
    // The font matrix scales width and height apart: 11 pt with condensed 0.8 gives letters 8.8
    // wide and 11 high.
    std::string ps =
        "/" + font + " findfont [" + num(pt * condensed) + " 0 0 " + num(pt) + " 0 0] makefont setfont\n";
    const double pitch = pt * 1.45;
    int i = 0;
    for (double y = top; y > bottom; y -= pitch, ++i) {
        // The band is painted before its line, since later PostScript paint covers earlier. It is
        // one pitch high and reaches 4 points past the column on both sides. For a 10 pt line at y
        // 780 it runs from 776.5 to 791, exactly down to where the next line's band would begin.
        if (shade_every && i % shade_every == 0)
            ps += num(shade) + " setgray " + num(x - 4) + " " + num(y - pt * 0.35) + " " +
                  num(right - x + 8) + " " + num(pitch) + " rectfill\n";
        std::string line;
        double width = 0;
        // Courier's characters are all 0.6 of the size wide; 0.5 is an estimate for the other
        // fonts, so their right edge is approximate. At 11 pt that is 5.5 points a character, or
        // 86 characters in a column from 60 to 535.
        const double per = pt * condensed * (font.rfind("Courier", 0) == 0 ? 0.6 : 0.5);
        while (true) {
            const std::string& w = words[rng() % words.size()];
            const double add = double(w.size() + (line.empty() ? 0 : 1)) * per;
            // The first word that does not fit ends the line and is dropped, though its random
            // number has been used.
            if (x + width + add > right) break;
            line += (line.empty() ? "" : " ") + w;
            width += add;
        }
        // The words go into a PostScript string unescaped, so they must hold no backslash or
        // unbalanced parenthesis. The ink is set anew for each line because a band changes the
        // current gray.
        ps += num(ink) + " setgray " + num(x) + " " + num(y) + " moveto (" + line + ") show\n";
    }
    return ps;
}

std::string receipt_body(std::mt19937& rng, double pt, Size page) {
    std::string ps = "0 setgray /Courier-Bold findfont " + num(pt + 3) + " scalefont setfont 14 " +
                     num(page.h - 30) + " moveto (CORNER GROCERY) show\n/Courier findfont " + num(pt) +
                     " scalefont setfont\n";
    const auto& words = text_page_words();
    uint32_t total = 0;
    double y = page.h - 56;
    for (; y > 60; y -= pt * 1.4) {
        // Prices are whole cents from 50 to 1999, so the total adds up exactly.
        const uint32_t price = 50 + rng() % 1950;
        total += price;
        std::string item = words[rng() % words.size()];
        // Cuts or pads the word to 16 characters, which lines the prices up in fixed-width
        // Courier.
        item.resize(16, ' ');
        char buf[16];
        // 1234 cents become "  12.34".
        std::snprintf(buf, sizeof buf, "%4u.%02u", price / 100, price % 100);
        ps += "14 " + num(y) + " moveto (" + item + buf + ") show\n";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "TOTAL           %4u.%02u", total / 100, total % 100);
    // The loop leaves y at the first position not above 60, so the total lands under the last
    // item.
    return ps + "14 " + num(y - 8) + " moveto (" + buf + ") show\n";
}

// PostScript of the page, and the photo square (x, y, side in millimetres from the top left) that
// the caller paints into the raster, if any.
struct Composed {
    // The PostScript counts points from the bottom left, unlike the photo square. The size is A4
    // unless compose changes it, and a photo_mm of 0 means no photo.
    std::string ps;
    Size size{595, 842};
    double photo_x = 0, photo_y = 0, photo_mm = 0;
};

// Picks the drawing by the category's exact text; a category not listed here gives a blank A4
// page. The random generator is shared by all parts of a page, so an added or moved draw changes
// the words that follow.
Composed compose(const KindPagePlan& s) {
    std::mt19937 rng(s.seed);
    Composed c;
    const Size a4 = c.size;
    const std::string& k = s.category;
    auto body = [&](double top, double ink = 0) {
        return text_block(rng, s.font, s.font_pt, 60, top, 60, a4.w - 60, ink, 0, 1, s.condensed);
    };
    if (k == "receipt") {
        // A paper roll piece of 80 by 200 mm, about 227 by 567 points.
        c.size = {80 * kPt, 200 * kPt};
        c.ps = receipt_body(rng, s.font_pt, c.size);
    } else if (k == "text" || k == "narrow text" || k == "JPEG text") {
        c.ps = body(780);
    } else if (k == "letter") {
        c.ps =
            "0 setgray /Helvetica-Bold findfont 16 scalefont setfont 60 790 moveto (Quarterly statement) "
            "show\n" +
            body(750) + "0.5 setlinewidth 60 100 moveto 240 100 lineto stroke\n";
    } else if (k == "pencil") {
        // In this and the tint and shading pages font_pt also selects the gray, split at 11.
        // kind_page_set splits its labels the same way, so the two must change together.
        c.ps = body(780, s.font_pt > 11 ? 0.7 : 0.55);
    } else if (k == "photo") {
        c.photo_mm = s.font_pt * 5;  // the label's size stands for the photo's side (25 to 80 mm)
        c.photo_x = 25;
        c.photo_y = 25;
        // Starts the text 5 mm below the photo: a 25 mm photo ends 50 mm from the top, and the
        // first baseline lies at 55 mm, y 686. The text takes its size from the same font_pt as
        // the photo.
        c.ps = body(842 - (30 + c.photo_mm) * kPt);
    } else if (k == "tint") {
        const double gray = s.font_pt > 11 ? 0.35 : 0.6;
        c.ps = num(gray) +
               " setgray 60 640 150 70 rectfill 1 setgray /Helvetica-Bold findfont 14 scalefont "
               "setfont 70 670 moveto (NOTICE) show\n" +
               body(600);
    } else if (k == "shading") {
        const double gray = s.font_pt > 11 ? 0.85 : 0.9;
        // The text is fixed at 10 pt, as font_pt only selects the gray here. Bands lie under the
        // first line and every second one after it.
        c.ps = text_block(rng, s.font, 10, 60, 780, 60, a4.w - 60, 0, 2, gray);
    } else if (k == "colour logo") {
        c.ps =
            "0.8 0.1 0.1 setrgbcolor 100 760 30 0 360 arc fill 0.1 0.2 0.7 setrgbcolor 140 735 50 50 "
            "rectfill\n" +
            body(700);
    } else if (k == "colour chart") {
        c.ps =
            "0.2 0.4 0.8 setrgbcolor 80 560 30 180 rectfill 0.9 0.5 0.1 setrgbcolor 130 560 30 120 "
            "rectfill 0.3 0.7 0.3 setrgbcolor 180 560 30 200 rectfill 0.9 0.8 0.2 setrgbcolor 230 560 30 90 "
            "rectfill\n" +
            body(520);
    } else if (k == "line chart") {
        std::string lines;
        const char* colours[] = {"0.9 0.2 0.2", "0.2 0.5 0.9", "0.95 0.75 0.1"};
        for (int i = 0; i < 3; ++i) {
            lines +=
                std::string(colours[i]) + " setrgbcolor 1.5 setlinewidth 80 " + num(600 + i * 30) + " moveto";
            // The lines start 30 points apart and each point rises by 0 to 79, so they may cross.
            // The highest possible value, 739, stays below the axis top at 780, and the last x,
            // 500, inside its end at 520.
            for (int x = 1; x <= 12; ++x)
                lines += " " + num(80 + x * 35) + " " + num(600 + i * 30 + (rng() % 80)) + " lineto";
            lines += " stroke\n";
        }
        c.ps =
            "0 setgray 0.8 setlinewidth 80 590 moveto 80 780 lineto stroke 80 590 moveto 520 590 lineto "
            "stroke\n" +
            lines + body(560);
    } else if (k == "gray chart") {
        c.ps =
            "0.3 setgray 80 560 30 180 rectfill 0.5 setgray 130 560 30 120 rectfill 0.7 setgray 180 560 30 "
            "200 rectfill\n" +
            body(520);
    }
    // The page size comes before any drawing because setpagedevice starts a fresh page and resets
    // the graphics state. Without showpage nothing would be output.
    c.ps = "%!PS\n<< /PageSize [" + num(c.size.w) + " " + num(c.size.h) + "] >> setpagedevice\n" + c.ps +
           "showpage\n";
    return c;
}

// A PNM (P5 or P6, maxval 255) from Ghostscript.
std::optional<vyr_paper::Image> read_pnm(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Header tokens, with Ghostscript's comment lines skipped.
    auto token = [&in] {
        std::string t;
        while (in >> t && t[0] == '#') std::getline(in, t);
        return t;
    };
    const std::string magic = token();
    // The two tokens are read in this order, width before height. Text that is no number gives 0,
    // which the check below refuses.
    const uint32_t w = uint32_t(std::strtoul(token().c_str(), nullptr, 10)),
                   h = uint32_t(std::strtoul(token().c_str(), nullptr, 10));
    if ((magic != "P5" && magic != "P6") || token() != "255" || w == 0 || h == 0) return {};
    // Exactly one whitespace byte separates the header from the pixels; skipping more could
    // swallow pixel values.
    in.get();
    vyr_paper::Image im(w, h, magic == "P6" ? 3 : 1);
    in.read(reinterpret_cast<char*>(im.data.data()), std::streamsize(im.data.size()));
    // A file shorter than its header promises sets the fail state and counts as unreadable.
    if (!in) return {};
    return im;
}

// Gaussian blur in place, with sigma in pixels. It runs along the rows and then the columns, which
// gives the same result as a square kernel for far less work. A sigma up to 0.05 leaves the plane
// untouched.
void blur_plane(std::vector<float>& p, uint32_t w, uint32_t h, double sigma) {
    if (sigma <= 0.05) return;
    // Three sigmas to each side hold nearly all the weight: sigma 0.6 gives r = 2, a kernel of 5
    // values.
    const int r = int(std::ceil(3 * sigma));
    std::vector<float> k(size_t(2 * r + 1));
    float sum = 0;
    for (int i = -r; i <= r; ++i) sum += k[size_t(i + r)] = float(std::exp(-0.5 * i * i / (sigma * sigma)));
    // With weights that sum to 1, even areas keep their brightness.
    for (float& v : k) v /= sum;
    std::vector<float> tmp(p.size());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            float a = 0;
            for (int i = -r; i <= r; ++i) {
                // Past the edge the border pixel is repeated, so margins do not darken. The sum is
                // signed because x + i can be negative.
                const auto xx = uint32_t(std::clamp<int64_t>(int64_t(x) + i, 0, w - 1));
                a += k[size_t(i + r)] * p[size_t(y) * w + xx];
            }
            tmp[size_t(y) * w + x] = a;
        }
    // The second pass reads tmp and writes p, so a blurred value is never fed into its neighbours.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            float a = 0;
            for (int i = -r; i <= r; ++i) {
                const auto yy = uint32_t(std::clamp<int64_t>(int64_t(y) + i, 0, h - 1));
                a += k[size_t(i + r)] * tmp[size_t(yy) * w + x];
            }
            p[size_t(y) * w + x] = a;
        }
}

}  // namespace

// Gives 32 plans for each resolution below 600 dpi and 24 from there on.
std::vector<KindPagePlan> kind_page_set(const std::vector<uint32_t>& dpis) {
    std::vector<KindPagePlan> out;
    uint32_t seed = 1;
    auto add = [&](KindPagePlan s) {
        // Seeds are numbered in order of adding and replace the 0 given in some plans. A plan
        // inserted early therefore shifts the seeds, and so the words and noise, of all later
        // ones.
        s.seed = seed++;
        out.push_back(std::move(s));
    };
    const char* fonts[] = {"Times-Roman", "Helvetica", "Courier", "Palatino-Roman"};
    for (uint32_t dpi : dpis) {
        // 600 dpi pages are large: the smallest and a middle size stand for the rest there.
        const std::vector<double> sizes =
            dpi >= 600 ? std::vector<double>{8, 12} : std::vector<double>{8, 10, 12, 14};
        for (const char* font : fonts)
            for (double pt : sizes) add({"text", std::string(font) + " " + num(pt) + " pt", font, pt, dpi});
        add({"letter", "heading, body, rule", "Times-Roman", 11, dpi});
        for (double pt : {8.0, 9.0}) add({"receipt", "Courier " + num(pt) + " pt", "Courier", pt, dpi});
        for (double pt : {10.0, 12.0})
            add({"pencil", pt > 11 ? "70 % gray" : "55 % gray", "Helvetica", pt, dpi, 0.6, 2.5, 0,
                 KindContent::Pencil});
        // The number passed as the font size is a fifth of the photo's side; compose multiplies it
        // back.
        for (double side : {5.0, 8.0, 16.0})  // 25, 40 and 80 mm
            add({"photo", num(side * 5) + " mm", "Times-Roman", side, dpi, 0.6, 2.5, 0, KindContent::Tone});
        for (double pt : {10.0, 12.0})
            add({"tint", pt > 11 ? "35 % block" : "60 % block", "Helvetica", pt, dpi, 0.6, 2.5, 0,
                 KindContent::Tone});
        for (double pt : {10.0, 12.0})
            add({"shading", pt > 11 ? "85 % rows" : "90 % rows", "Helvetica", pt, dpi, 0.6, 2.5, 0,
                 KindContent::Tone});
        add({"gray chart", "three bars", "Helvetica", 10, dpi, 0.6, 2.5, 0, KindContent::Tone});
        // The last value asks for an RGB raster; without it Ghostscript would render the colours
        // as gray.
        add({"colour logo", "disc and square", "Helvetica", 10, dpi, 0.6, 2.5, 0, KindContent::Tone, true});
        add({"colour chart", "four bars", "Helvetica", 10, dpi, 0.6, 2.5, 0, KindContent::Tone, true});
        add({"line chart", "three thin lines", "Helvetica", 10, dpi, 0.6, 2.5, 0, KindContent::Tone, true});
    }
    return out;
}

std::vector<KindPagePlan> stored_text_set(const std::vector<uint32_t>& dpis) {
    std::vector<KindPagePlan> out;
    // Starts far above the seeds of kind_page_set, which begin at 1. Seed and resolution name the
    // temporary files, so distinct seeds also keep these apart.
    uint32_t seed = 1001;
    for (uint32_t dpi : dpis) {
        for (double pt : {10.0, 11.0})
            out.push_back({"narrow text", "Helvetica-Narrow " + num(pt) + " pt", "Helvetica-Narrow", pt, dpi,
                           0.6, 2.5, seed++});
        for (const char* font : {"Times-Roman", "Palatino-Roman"}) {
            KindPagePlan condensed{
                "narrow text", std::string(font) + " 11 pt at 80 %", font, 11, dpi, 0.6, 2.5, seed++};
            // Narrowed by the font matrix, in contrast to Helvetica-Narrow, which is a narrow face
            // by itself.
            condensed.condensed = 0.8;
            out.push_back(condensed);
        }
        out.push_back({"narrow text", "11 pt, JPEG 87, blur 1.5", "Helvetica-Narrow", 11, dpi, 1.5, 2.5,
                       seed++, KindContent::Text, false, 87});
        for (double blur : {1.0, 1.4})
            out.push_back({"JPEG text", "quality 87, blur " + num(blur), "Times-Roman", 11, dpi, blur, 2.5,
                           seed++, KindContent::Text, false, 87});
        KindPagePlan cut{
            "narrow text", "Times-Roman 10 pt at 80 %, sides cut", "Times-Roman", 10, dpi, 0.8, 2.5, seed++};
        cut.condensed = 0.8;
        // The text column begins 60 points, about 21 mm, from the edge, so cutting 30 mm from each
        // side goes through the lines by nearly 9 mm.
        cut.cut_mm = 30;
        out.push_back(cut);
        for (int stripe : {12, 30}) {
            KindPagePlan striped{"JPEG text",
                                 "quality 87, stripe " + std::to_string(stripe),
                                 "Times-Roman",
                                 11,
                                 dpi,
                                 1.0,
                                 2.5,
                                 seed++,
                                 KindContent::Text,
                                 false,
                                 87};
            // The number of gray levels by which two pixel columns are darkened.
            striped.stripe = stripe;
            out.push_back(striped);
        }
    }
    return out;
}

namespace {

// The page stored as a JPEG by ImageMagick and read back.
std::optional<vyr_paper::Image> through_jpeg(const vyr_paper::Image& im, uint32_t quality,
                                             const std::filesystem::path& stem) {
    const auto in = stem.string() + "-in.pnm", jpg = stem.string() + ".jpg",
               back = stem.string() + "-back.pnm";
    {
        // The enclosing block closes the file, so all pixels are on disk before convert reads it.
        std::ofstream f(in, std::ios::binary);
        f << (im.channels == 1 ? "P5\n" : "P6\n") << im.width << " " << im.height << "\n255\n";
        f.write(reinterpret_cast<const char*>(im.data.data()), std::streamsize(im.data.size()));
    }
    // The second conversion runs only if the first succeeds. Its -depth 8 asks for the maxval of
    // 255 that read_pnm insists on.
    const std::string cmd = "convert '" + in + "' -quality " + std::to_string(quality) + " '" + jpg +
                            "' && convert '" + jpg + "' -depth 8 '" + back + "'";
    auto out = std::system(cmd.c_str()) == 0 ? read_pnm(back) : std::nullopt;
    std::error_code ec;
    // Runs after failure too; the error code keeps a file that was never made from causing an
    // exception.
    for (const auto& p : {in, jpg, back}) std::filesystem::remove(p, ec);
    return out;
}

}  // namespace

std::optional<vyr_paper::Image> render_kind_page(const KindPagePlan& plan, const std::filesystem::path& dir) {
    const Composed c = compose(plan);
    const std::string stem = "kind-" + std::to_string(plan.seed) + "-" + std::to_string(plan.dpi);
    const auto ps_path = dir / (stem + ".ps"), out = dir / (stem + ".pnm");
    // The temporary stream closes at the end of this statement, so Ghostscript finds the whole
    // page.
    std::ofstream(ps_path) << c.ps;
    // The alpha bits smooth the edges of text and shapes into grays. The two devices write P6 and
    // P5, the forms read_pnm accepts.
    const std::string cmd =
        "gs -q -dSAFER -dBATCH -dNOPAUSE -dTextAlphaBits=4 -dGraphicsAlphaBits=4 -sDEVICE=" +
        std::string(plan.rgb ? "ppmraw" : "pgmraw") + " -r" + std::to_string(plan.dpi) + " -o '" +
        out.string() + "' '" + ps_path.string() + "'";
    const int rc = std::system(cmd.c_str());
    auto im = rc == 0 ? read_pnm(out) : std::nullopt;
    std::error_code ec;
    std::filesystem::remove(ps_path, ec);
    std::filesystem::remove(out, ec);
    if (!im) return {};

    const uint32_t w = im->width, h = im->height, ch = im->channels;
    const double mm = plan.dpi / 25.4;
    // Separate from compose's generator, so changes to the noise leave the words alone. Mixing in
    // the resolution gives different noise at each dpi.
    std::mt19937_64 rng(plan.seed * 7919u + plan.dpi);
    // The top 53 bits scaled by 2^-53 give a double from 0 up to but not including 1.
    auto uniform = [&] { return double(rng() >> 11) * (1.0 / 9007199254740992.0); };
    // A table of normal deviates keeps the noise cheap on 600 dpi pages.
    std::vector<float> normals(1 << 16);
    // Box-Muller method: two uniform numbers make one normal deviate. The floor of 1e-12 keeps the
    // logarithm finite when uniform returns 0. plan.noise is the standard deviation in gray
    // levels.
    for (float& n : normals)
        n = float(std::sqrt(-2 * std::log(std::max(uniform(), 1e-12))) * std::cos(2 * kPi * uniform()) *
                  plan.noise);
    std::vector<float> plane(size_t(w) * h);
    for (uint32_t k = 0; k < ch; ++k) {
        for (size_t i = 0; i < plane.size(); ++i) plane[i] = im->data[i * ch + k];
        // Painted before the blur, so the photo's edges soften like the rest, and alike in each
        // channel, so it stays gray.
        if (c.photo_mm > 0) {
            const double x0 = c.photo_x * mm, y0 = c.photo_y * mm, side = c.photo_mm * mm;
            for (uint32_t y = uint32_t(y0); y < std::min<double>(h, y0 + side); ++y)
                for (uint32_t x = uint32_t(x0); x < std::min<double>(w, x0 + side); ++x) {
                    // u and v run across the square from about 0 to 1. The wave adds at most 60
                    // and the slope at most 40 either way, so values stay between about 40 and
                    // 240.
                    const double u = (x - x0) / side, v = (y - y0) / side;
                    plane[size_t(y) * w + x] =
                        float(140 + 60 * std::sin(u * 9.0) * std::cos(v * 7.0) + 40 * (u - v));
                }
        }
        // Blur is stated in pixels at 300 dpi and scaled to keep its size on paper: 0.6 becomes
        // 1.2 pixels at 600 dpi.
        blur_plane(plane, w, h, plan.blur * plan.dpi / 300.0);
        for (size_t i = 0; i < plane.size(); ++i) {
            // Ink near 24, paper near 238, as a scanner sees them.
            const float v = 24 + plane[i] * (238.0f - 24.0f) / 255.0f + normals[rng() >> 48];
            // Clamping comes before rounding: 255 plus 0.5 still truncates to 255, so a bright
            // pixel cannot wrap to black.
            im->data[i * ch + k] = uint8_t(std::clamp(v, 0.0f, 255.0f) + 0.5f);
        }
    }
    // Two neighbouring columns at two fifths of the width are darkened from top to bottom,
    // stopping at 0. It follows blur and noise, so its edges stay sharp.
    if (plan.stripe > 0)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = w * 2 / 5; x < w * 2 / 5 + 2; ++x)
                for (uint32_t k = 0; k < ch; ++k) {
                    uint8_t& v = im->data[(size_t(y) * w + x) * ch + k];
                    v = uint8_t(std::max(int(v) - plan.stripe, 0));
                }
    if (plan.cut_mm > 0) {
        const auto cut = uint32_t(plan.cut_mm * mm);
        // The cut is made only if some width remains; otherwise the page keeps its full size. At
        // 300 dpi, 30 mm are 354 pixels from each side.
        if (2 * cut < w) {
            vyr_paper::Image kept(w - 2 * cut, h, ch);
            for (uint32_t y = 0; y < h; ++y)
                std::copy_n(im->row(y) + size_t(cut) * ch, size_t(kept.width) * ch, kept.row(y));
            im = std::move(kept);
        }
    }
    // JPEG comes last, so its artefacts arise from the finished page, with noise, stripe and cut
    // edges included.
    if (plan.jpeg_quality > 0) return through_jpeg(*im, plan.jpeg_quality, dir / stem);
    return im;
}

}  // namespace vyr_testing
