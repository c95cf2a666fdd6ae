#pragma once
// Pages of real printed text, rendered by Ghostscript with its standard fonts, for the tests
// of text recognition and the upright guess. The words are known, so recall can be measured.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vyr_testing {

struct TextPageSpec {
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

// Renders the page into `dir`; an empty png path means Ghostscript failed.
inline TextPage render_text_page(const std::filesystem::path& dir, const std::string& name,
                                 const TextPageSpec& spec) {
    TextPage page;
    std::mt19937 rng(spec.seed);
    const auto& words = text_page_words();
    std::string ps = "%!PS\n<< /PageSize [595 842] >> setpagedevice\n/" + spec.font + " findfont " +
                     std::to_string(spec.font_pt) + " scalefont setfont\n";
    double y = 770;
    for (uint32_t i = 0; i < spec.lines && y > 60; ++i) {
        std::string line;
        const int n = 7 + int(rng() % 5);
        for (int k = 0; k < n; ++k) line += (k ? " " : "") + words[rng() % words.size()];
        ps += "72 " + std::to_string(y) + " moveto (" + line + ") show\n";
        page.lines.push_back(line);
        y -= spec.font_pt * 1.5;
    }
    ps += "showpage\n";
    const auto ps_path = dir / (name + ".ps");
    std::ofstream(ps_path) << ps;
    const auto png = dir / (name + ".png");
    const std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pnggray -r" + std::to_string(spec.dpi) +
                            (spec.antialias ? " -dTextAlphaBits=4" : "") + " -o '" + png.string() + "' '" +
                            ps_path.string() + "'";
    if (std::system(cmd.c_str()) == 0 && std::filesystem::exists(png)) page.png = png;
    return page;
}

}  // namespace vyr_testing
