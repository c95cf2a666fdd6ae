#pragma once
// Pages of real printed text, rendered by Ghostscript with its standard fonts, for the tests
// of text recognition and the upright guess. The words are known, so recall can be measured.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vyr_testing {

struct TextPagePlan {
    uint32_t lines = 30;
    double font_pt = 11;
    std::string font = "Times-Roman";  // any of Ghostscript's standard 35
    uint32_t dpi = 300;
    uint32_t seed = 1;
    bool antialias = false;  // soft glyph edges, as a scanner sees print
};

struct TextPage {
    std::filesystem::path png;  // 8-bit gray, A4
    std::vector<std::string> lines;
};

inline const std::vector<std::string>& text_page_words() {
    static const std::vector<std::string> words = {
        "the",      "quick",     "brown",     "fox",     "jumps",    "over",      "lazy",      "dog",
        "invoice",  "payment",   "total",     "amount",  "due",      "date",      "account",   "number",
        "customer", "service",   "please",    "contact", "office",   "letter",    "regards",   "thank",
        "you",      "for",       "your",      "order",   "delivery", "address",   "reference", "tax",
        "receipt",  "balance",   "statement", "period",  "monthly",  "insurance", "policy",    "premium",
        "contract", "agreement", "signature", "garden",  "water",    "energy",    "bank",      "transfer",
        "meeting",  "schedule",  "report",    "summary", "annual",   "review",    "member",    "school",
        "doctor",   "health"};
    return words;
}

// Ghostscript's 8-bit gray rendering of the PostScript, as `dir`/`name`.png; empty when it failed.
inline std::filesystem::path render_ps(const std::filesystem::path& dir, const std::string& name,
                                       const std::string& ps, const TextPagePlan& plan) {
    const auto ps_path = dir / (name + ".ps");
    std::ofstream(ps_path) << ps;
    const auto png = dir / (name + ".png");
    const std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pnggray -r" + std::to_string(plan.dpi) +
                            (plan.antialias ? " -dTextAlphaBits=4" : "") + " -o '" + png.string() + "' '" +
                            ps_path.string() + "'";
    if (std::system(cmd.c_str()) == 0 && std::filesystem::exists(png)) return png;
    return {};
}

// Renders the page into `dir`; an empty png path means Ghostscript failed.
inline TextPage render_text_page(const std::filesystem::path& dir, const std::string& name,
                                 const TextPagePlan& plan) {
    TextPage page;
    std::mt19937 rng(plan.seed);
    const auto& words = text_page_words();
    std::string ps = "%!PS\n<< /PageSize [595 842] >> setpagedevice\n/" + plan.font + " findfont " +
                     std::to_string(plan.font_pt) + " scalefont setfont\n";
    double y = 770;
    for (uint32_t i = 0; i < plan.lines && y > 60; ++i) {
        std::string line;
        const int n = 7 + int(rng() % 5);
        for (int k = 0; k < n; ++k) line += (k ? " " : "") + words[rng() % words.size()];
        ps += "72 " + std::to_string(y) + " moveto (" + line + ") show\n";
        page.lines.push_back(line);
        y -= plan.font_pt * 1.5;
    }
    ps += "showpage\n";
    page.png = render_ps(dir, name, ps, plan);
    return page;
}

// A till receipt, 80 mm wide and as long as its `lines` items need: a heading, one item and its
// price a line, the total, in `font` and its bold. `lines` of the result are the printed lines.
inline TextPage render_receipt_page(const std::filesystem::path& dir, const std::string& name,
                                    const TextPagePlan& plan) {
    TextPage page;
    std::mt19937 rng(plan.seed);
    const auto& words = text_page_words();
    const double pt = plan.font_pt, pitch = plan.font_pt * 1.45;
    const double width = 80 * 72 / 25.4, height = 90 + pitch * plan.lines;
    std::string ps = "%!PS\n<< /PageSize [" + std::to_string(width) + " " + std::to_string(height) +
                     "] >> setpagedevice\n/" + plan.font + "-Bold findfont " + std::to_string(pt + 3) +
                     " scalefont setfont 14 " + std::to_string(height - 30) +
                     " moveto (CORNER GROCERY) show\n/" + plan.font + " findfont " + std::to_string(pt) +
                     " scalefont setfont\n";
    page.lines.push_back("CORNER GROCERY");
    // Prices end at the right margin, so their decimal points line up in any font.
    auto line = [&](const std::string& item, uint32_t cents, double y) {
        const std::string price =
            std::to_string(cents / 100) + "." + char('0' + cents % 100 / 10) + char('0' + cents % 10);
        ps += "14 " + std::to_string(y) + " moveto (" + item + ") show (" + price + ") dup stringwidth pop " +
              std::to_string(width - 14) + " exch sub " + std::to_string(y) + " moveto show\n";
        page.lines.push_back(item + " " + price);
    };
    uint32_t total = 0;
    double y = height - 56;
    for (uint32_t i = 0; i < plan.lines; ++i, y -= pitch) {
        const uint32_t cents = 50 + rng() % 1950;
        total += cents;
        line(words[rng() % words.size()], cents, y);
    }
    line("TOTAL", total, y - 8);
    ps += "showpage\n";
    page.png = render_ps(dir, name, ps, plan);
    return page;
}

// The share of the printed words (those holding a digit only, when asked) that are among the
// words found, each found word counting once.
inline double word_recall(const std::vector<std::string>& printed_lines,
                          const std::vector<std::string>& found, bool with_digit_only = false) {
    std::multiset<std::string> have(found.begin(), found.end());
    size_t words = 0, hit = 0;
    for (const auto& l : printed_lines) {
        std::istringstream in(l);
        for (std::string w; in >> w;) {
            if (with_digit_only && w.find_first_of("0123456789") == std::string::npos) continue;
            ++words;
            if (auto it = have.find(w); it != have.end()) {
                ++hit;
                have.erase(it);
            }
        }
    }
    return words ? double(hit) / double(words) : 1.0;
}

}  // namespace vyr_testing
