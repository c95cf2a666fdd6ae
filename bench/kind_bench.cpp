// The kind decision over generated pages: per category, how many pages came out black and white,
// gray or colour, with the two errors counted apart (content that black and white loses made
// black and white; plain text made gray), and the range of the measured shares. The old rule
// (mid-tones anywhere on the page reduced to 900 wide, under 1.2 %) is shown beside it.
//   kind_bench [dpi ...]        (default: 200 300 600)
//   kind_bench --file page.pgm  the shares and kind of one 8-bit gray PNM page
//   VYR_KIND_PAGES=1 also prints one line per page; VYR_KIND_SAVE=folder keeps the pages there.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "../libs/paper/src/internal.hpp"
#include "vyr_testing/kind_pages.hpp"

namespace {

using vyr_paper::Kind;

// Samples under 70 count as dark, 70 to 190 as mid-tones, and lighter ones only add to the total.
// Of 1,000,000 samples, 100,000 dark and 10,000 mid give 0.10 and 0.010, both under their limits,
// so black and white; with 13,000 mid the share is 0.013 and the page is gray.
Kind old_rule(const vyr_paper::Image& gray) {
    const vyr_paper::Image small = vyr_paper::shrink(gray, 900).image;
    uint64_t dark = 0, mid = 0;
    for (uint8_t v : small.data) {
        dark += v < 70;
        mid += v >= 70 && v <= 190;
    }
    // At least 1, so that an empty image doesn't divide by zero; both its shares are then 0 and it
    // counts as black and white.
    const float d = float(std::max<size_t>(small.data.size(), 1));
    return float(dark) / d < 0.15f && float(mid) / d < 0.012f ? Kind::Bw : Kind::Gray;
}

// Totals of one category. The tone range starts reversed, low at 1 and high at 0, so the first
// page's share sets both ends.
struct Row {
    int pages = 0, bw = 0, gray = 0, colour = 0, lost = 0, text_gray = 0, old_bw = 0;
    float tone_lo = 1, tone_hi = 0;
};

// Only pages planned as Tone can lose something here; any other content made black and white is
// not counted as an error.
bool loses(vyr_testing::KindContent c, Kind k) {
    return c == vyr_testing::KindContent::Tone && k == Kind::Bw;
}

}  // namespace

int main(int argc, char** argv) {
    // Needs exactly one path after the switch. In all other cases the arguments are read as
    // resolutions.
    if (argc == 3 && std::string(argv[1]) == "--file") {
        std::ifstream in(argv[2], std::ios::binary);
        std::string magic;
        uint32_t w = 0, h = 0, max = 0;
        in >> magic >> w >> h >> max;
        // Skips the one whitespace byte between header and samples, so that the samples start at
        // the right byte.
        in.get();
        vyr_paper::Image page(w, h, 1);
        in.read(reinterpret_cast<char*>(page.data.data()), std::streamsize(page.data.size()));
        // One test after reading covers it all: a wrong type, another maximum, a short file, and a
        // comment in the header, which makes reading the numbers fail.
        if (magic != "P5" || max != 255 || !in) {
            std::fprintf(stderr, "%s is no 8-bit gray PNM without comments\n", argv[2]);
            return 1;
        }
        const auto s = vyr_paper::detail::kind_shares(page);
        std::printf("%s: tone %.3f %%  dark %.2f %%  paper %u  noise %u  top %u  reach %u  kind %s\n",
                    argv[2], double(s.tone) * 100, double(s.dark) * 100, s.paper, s.noise, s.top, s.reach,
                    vyr_paper::gray_or_bw(page) == Kind::Bw ? "bw" : "gray");
        return 0;
    }
    std::vector<uint32_t> dpis;
    for (int i = 1; i < argc; ++i) dpis.push_back(uint32_t(std::strtoul(argv[i], nullptr, 10)));
    if (dpis.empty()) dpis = {200, 300, 600};
    const bool each = std::getenv("VYR_KIND_PAGES") != nullptr;
    // The process number keeps the work folders of runs at the same time apart.
    const auto dir = std::filesystem::temp_directory_path() / ("kind-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    std::vector<std::string> order;
    std::map<std::string, Row> rows;
    // Both page sets go into one list, so they share the loop, the rows and the table below.
    auto plans = vyr_testing::kind_page_set(dpis);
    for (auto& s : vyr_testing::stored_text_set(dpis)) plans.push_back(std::move(s));
    for (const auto& plan : plans) {
        const auto page = vyr_testing::render_kind_page(plan, dir);
        if (!page) {
            std::fprintf(stderr, "Ghostscript could not render %s %s\n", plan.category.c_str(),
                         plan.label.c_str());
            return 1;
        }
        // The name joins category, seed and resolution. The ending .pnm fits both gray and colour
        // pages, since the first two bytes tell them apart.
        if (const char* keep = std::getenv("VYR_KIND_SAVE")) {
            std::ofstream f(std::filesystem::path(keep) / (plan.category + "-" + std::to_string(plan.seed) +
                                                           "-" + std::to_string(plan.dpi) + ".pnm"),
                            std::ios::binary);
            f << (page->channels == 1 ? "P5\n" : "P6\n") << page->width << " " << page->height << "\n255\n";
            f.write(reinterpret_cast<const char*>(page->data.data()), std::streamsize(page->data.size()));
        }
        // The decision is made on the page as rendered, while the shares are measured on its gray
        // version, because they describe tones only.
        const Kind kind = vyr_paper::detect_kind(*page);
        const vyr_paper::Image gray = page->channels == 1 ? *page : vyr_paper::to_gray(*page);
        const auto shares = vyr_paper::detail::kind_shares(gray);
        // The old rule sees gray samples only, so colour is tested first; otherwise a colour page
        // could count under "old bw".
        const Kind before = vyr_paper::detail::has_colour(*page) ? Kind::Color : old_rule(gray);
        const std::string key = plan.category;
        // The map sorts by name, so this list keeps the order in which the categories first
        // appear. The test must come before rows[key], which creates the missing entry.
        if (!rows.count(key)) order.push_back(key);
        Row& r = rows[key];
        ++r.pages;
        r.bw += kind == Kind::Bw;
        r.gray += kind == Kind::Gray;
        r.colour += kind == Kind::Color;
        // The two errors are counted beside the kind, not instead of it: a Tone page made black
        // and white adds to both bw and lost.
        r.lost += loses(plan.content, kind);
        r.text_gray += plan.content == vyr_testing::KindContent::Text && kind == Kind::Gray;
        r.old_bw += before == Kind::Bw;
        r.tone_lo = std::min(r.tone_lo, shares.tone);
        r.tone_hi = std::max(r.tone_hi, shares.tone);
        // The tone share is measured a second time with double the reach, 2 x 4 = 8 pixels for a
        // reach of 4, to show how much it depends on that distance.
        if (each)
            std::printf(
                "%-12s %-22s %4u dpi  %-5s tone %6.3f %%  at twice the reach %6.3f %%  dark %5.2f %%  "
                "rim %6.3f %%  paper %3u  noise %2u  top %3u  reach %u\n",
                plan.category.c_str(), plan.label.c_str(), plan.dpi,
                kind == Kind::Bw     ? "bw"
                : kind == Kind::Gray ? "gray"
                                     : "color",
                shares.tone * 100, vyr_paper::detail::kind_shares(gray, 2 * shares.reach).tone * 100,
                shares.dark * 100, shares.rim * 100, shares.paper, shares.noise, shares.top, shares.reach);
    }
    // The loop is done with the folder by now; the table needs only the totals in memory.
    std::filesystem::remove_all(dir);

    std::printf("dpi:");
    for (uint32_t d : dpis) std::printf(" %u", d);
    std::printf(
        "; tone = share of tone pixels with no dark pixel within reach (%u px or the 900-wide "
        "factor), limit %.2f %%\n",
        vyr_paper::detail::kEdgeReach, double(vyr_paper::detail::kToneShare) * 100);
    std::printf("%-13s %5s %4s %5s %6s %9s %10s %7s %16s\n", "category", "pages", "bw", "gray", "colour",
                "lost->bw", "text->gray", "old bw", "tone % min..max");
    for (const auto& k : order) {
        const Row& r = rows[k];
        // Shares are fractions and are printed as percentages, so 0.0123 shows as 1.230.
        std::printf("%-13s %5d %4d %5d %6d %9d %10d %7d %7.3f..%-7.3f\n", k.c_str(), r.pages, r.bw, r.gray,
                    r.colour, r.lost, r.text_gray, r.old_bw, double(r.tone_lo) * 100,
                    double(r.tone_hi) * 100);
    }
    return 0;
}
