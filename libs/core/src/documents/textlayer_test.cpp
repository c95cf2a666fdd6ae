/*
 * Checks an invisible PDF text layer: a glyphless font, the CMap that turns its codes back into
 * Unicode, and the block of text operators that places words on a page. The font goes through a
 * temporary file to fontTools, so an outside reader judges it. The CMap is checked by line
 * position, and text blocks are parsed back into runs whose numbers are compared with each word's
 * box. The placement figures rest on the font's half-em glyph width and 200-unit descent.
 */
#include "vyr_scan_core/documents/textlayer.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vyr_testing/testing.hpp>

namespace vyr_scan_core::textlayer {
namespace {

namespace fs = std::filesystem;

using Ran = vyr_testing::ShellResult;
constexpr auto& run = vyr_testing::shell;
constexpr auto& arg = vyr_testing::shell_word;

using vyr_testing::TempDir;

// getline yields no extra empty line after a final line feed, so "a\n" and "a" both give one line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// ---- the font program ----

TEST(GlyphlessFont, IsTheSame612BytesEveryTime) {
    const std::string a = glyphless_ttf();
    EXPECT_EQ(a.size(), 612u);
    EXPECT_EQ(a, glyphless_ttf());
}

// 612 is a multiple of four, so the script can sum the file as 153 big-endian words; with the
// adjustment in head filled in, the font format requires the sum B1B0AFBA. The offsets show the
// padding: OS/2 ends at 172 + 78 = 250 and cmap starts at 252.
TEST(GlyphlessFont, ReadsBackWithCheckedChecksumsInAnIndependentReader) {
    TempDir dir;
    const fs::path ttf = dir.path() / "g.ttf";
    {
        // The inner scope closes the stream, so the bytes are written out before Python opens the
        // file.
        std::ofstream f(ttf, std::ios::binary);
        const std::string bytes = glyphless_ttf();
        f.write(bytes.data(), std::streamsize(bytes.size()));
    }
    // checkChecksums=2 makes fontTools refuse a table whose record checksum is wrong.
    const std::string script =
        "import sys, struct\n"
        "import logging\n"
        "logging.disable(logging.WARNING)\n"
        "from fontTools.ttLib import TTFont\n"
        "f = TTFont(sys.argv[1], checkChecksums=2)\n"
        "print('adjust %08X' % f['head'].checkSumAdjustment)\n"
        "for t in f.reader.tables.values(): print(t.tag, t.offset, t.length)\n"
        "d = open(sys.argv[1], 'rb').read()\n"
        "print('whole %08X' % (sum(struct.unpack('>%dI' % (len(d) // 4), d)) & 0xFFFFFFFF))\n"
        "print('glyphs', f['maxp'].numGlyphs, f['hhea'].numberOfHMetrics, f['head'].unitsPerEm)\n"
        "print('names', f['name'].getDebugName(1), f['name'].getDebugName(2), f['name'].getDebugName(6))\n"
        "print('widths', [m[0] for m in f['hmtx'].metrics.values()])\n"
        "print('vendor', repr(f['OS/2'].achVendID), f['OS/2'].usWinAscent, f['OS/2'].usWinDescent)\n"
        "print('post', f['post'].formatType, f['post'].underlinePosition)\n";
    const fs::path py = dir.path() / "read.py";
    std::ofstream(py) << script;
    const Ran r = run("/usr/bin/python3 -W ignore " + arg(py) + " " + arg(ttf));
    ASSERT_EQ(r.status, 0) << r.out;
    const auto lines = lines_of(r.out);
    std::vector<std::string> expected = {
        "adjust 04212007",   "OS/2 172 78",
        "cmap 252 36",       "glyf 288 4",
        "head 292 54",       "hhea 348 36",
        "hmtx 384 8",        "loca 392 6",
        "maxp 400 32",       "name 432 146",
        "post 580 32",       "whole B1B0AFBA",
        "glyphs 2 2 1000",   "names GlyphLessFont Regular GlyphLessFont",
        "widths [500, 500]", "vendor 'VYR ' 800 200",
        "post 3.0 -100",
    };
    EXPECT_EQ(lines, expected) << r.out;
}

// ---- the CMap ----

TEST(ToUnicodeCmap, EveryLineEndsInALineFeed) {
    const std::string cmap = to_unicode_cmap();
    EXPECT_EQ(cmap.size(), 5591u);
    ASSERT_EQ(cmap.back(), '\n');
    const auto lines = lines_of(cmap);
    // The 256 high bytes less the eight from D8 to DF leave 248 ranges, in blocks of 100, 100 and
    // 48. Three begin and end pairs add the 6. The last block begins at 213, so D7, its 16th
    // range, is at 214 + 15 = 229.
    ASSERT_EQ(lines.size(), 9u + 248 + 6 + 4);
    EXPECT_EQ(lines[8], "endcodespacerange");
    EXPECT_EQ(lines[9], "100 beginbfrange");
    EXPECT_EQ(lines[10], "<0000> <00FF> <0000>");
    EXPECT_EQ(lines[110], "endbfrange");
    EXPECT_EQ(lines[111], "100 beginbfrange");
    EXPECT_EQ(lines[213], "48 beginbfrange");
    // The surrogate block is left out: D7 is followed by E0.
    EXPECT_EQ(lines[229], "<D700> <D7FF> <D700>");
    EXPECT_EQ(lines[230], "<E000> <E0FF> <E000>");
    EXPECT_EQ(lines[261], "<FF00> <FFFF> <FF00>");
    EXPECT_EQ(lines[262], "endbfrange");
    EXPECT_EQ(lines.back(), "end");
    EXPECT_EQ(cmap.find("<D800>"), std::string::npos);
}

// ---- the text block ----

struct Run {
    float size = 0, tz = 0, tx = 0, ty = 0;
    std::string hex;
};

// Reads the runs back from a text block, checking the operator layout on the way.
std::vector<Run> runs_of(const std::string& block) {
    std::vector<Run> out;
    const auto lines = lines_of(block);
    EXPECT_GE(lines.size(), 3u);
    // EXPECT_GE does not stop the function, and the code below indexes lines and subtracts 3 from
    // an unsigned size.
    if (lines.size() < 3) return out;
    EXPECT_EQ(lines[0], "BT");
    EXPECT_EQ(lines[1], "3 Tr");
    EXPECT_EQ(lines.back(), "ET");
    EXPECT_EQ((lines.size() - 3) % 4, 0u);
    // Four lines make a word, and the bound keeps ET out of a group: one word gives 7 lines, so i
    // = 2 passes (6 <= 6) and i = 6 ends the loop.
    for (size_t i = 2; i + 4 <= lines.size() - 1; i += 4) {
        Run r;
        char hex[4096] = {};
        EXPECT_EQ(std::sscanf(lines[i].c_str(), "/F1 %f Tf", &r.size), 1) << lines[i];
        EXPECT_EQ(std::sscanf(lines[i + 1].c_str(), "%f Tz", &r.tz), 1) << lines[i + 1];
        EXPECT_EQ(std::sscanf(lines[i + 2].c_str(), "1 0 0 1 %f %f Tm", &r.tx, &r.ty), 2) << lines[i + 2];
        EXPECT_EQ(std::sscanf(lines[i + 3].c_str(), "<%4095[0-9A-F]> Tj", hex), 1) << lines[i + 3];
        r.hex = hex;
        out.push_back(r);
    }
    return out;
}

// When drawn is false the test returns before it looks at size, tz and hex, so those rows leave
// them zero or empty.
struct DrawCase {
    const char* name;
    textlayer::Word word;
    float scale;
    bool drawn;
    float size, tz;
    const char* hex;
};

void PrintTo(const DrawCase& c, std::ostream* os) {
    *os << c.name;
}

class Draw : public ::testing::TestWithParam<DrawCase> {};

TEST_P(Draw, PlacesOneWord) {
    const DrawCase& c = GetParam();
    std::string block;
    draw(block, {c.word}, c.scale, 792.0f);
    const auto runs = runs_of(block);
    if (!c.drawn) {
        EXPECT_EQ(block, "BT\n3 Tr\nET\n");
        return;
    }
    ASSERT_EQ(runs.size(), 1u) << block;
    EXPECT_NEAR(runs[0].size, c.size, 1e-4);
    // The tolerance is relative because the cases run from 1 to 10000 percent.
    EXPECT_NEAR(runs[0].tz, c.tz, c.tz * 1e-5);
    EXPECT_NEAR(runs[0].tx, c.scale * c.word.x, 1e-3);
    // PDF's y axis points up, so the box bottom is taken from the page height and the baseline
    // raised by the 0.2 em descent. For Hello: 792 - 0.24 * 80 + 0.96 = 773.76.
    EXPECT_NEAR(runs[0].ty, 792.0f - c.scale * (c.word.y + c.word.h) + 0.2f * c.size, 1e-3);
    EXPECT_EQ(runs[0].hex, c.hex);
}

// Size is the scaled box height, at least 1, and tz stretches half-em letters to the box width.
// For Hello, size is 0.24 * 20 = 4.8 and the natural width 5 * 0.5 * 4.8 = 12; the box is 24 wide,
// hence 200 percent. The trailing 0020 and dropped characters are not counted. The emoji literal
// is split before "b" because the hex escape would otherwise take the b as another digit.
INSTANTIATE_TEST_SUITE_P(
    Words, Draw,
    ::testing::Values(
        DrawCase{"FiveLetters300Dpi",
                 {"Hello", 40, 60, 100, 20},
                 0.24f,
                 true,
                 4.8f,
                 200.0f,
                 "00480065006C006C006F0020"},
        DrawCase{"TwoLetters", {"AB", 0, 0, 10, 10}, 1.0f, true, 10.0f, 100.0f, "004100420020"},
        DrawCase{"LowBoxGetsSizeOne", {"ab", 0, 0, 10, 2}, 0.24f, true, 1.0f, 240.0f, "006100620020"},
        DrawCase{"NarrowBoxClampsAtOne",
                 {"abcdefghij", 0, 0, 0.01f, 10},
                 1.0f,
                 true,
                 10.0f,
                 1.0f,
                 "006100620063006400650066006700680069006A0020"},
        DrawCase{"WideBoxClampsAt10000", {"a", 0, 0, 100000, 10}, 1.0f, true, 10.0f, 10000.0f, "00610020"},
        DrawCase{
            "NonAscii", {"\xC3\xA9t\xC3\xA9", 0, 0, 30, 10}, 1.0f, true, 10.0f, 200.0f, "00E9007400E90020"},
        DrawCase{"CharacterAboveFfffIsDropped",
                 {"a\xF0\x9F\x98\x80"
                  "b",
                  0, 0, 20, 10},
                 1.0f,
                 true,
                 10.0f,
                 200.0f,
                 "006100620020"},
        DrawCase{"OnlyEmojiWritesNothing", {"\xF0\x9F\x98\x80", 0, 0, 10, 10}, 1.0f, false, 0, 0, ""},
        DrawCase{"ZeroWidthWritesNothing", {"abc", 0, 0, 0, 10}, 1.0f, false, 0, 0, ""},
        DrawCase{"ZeroHeightWritesNothing", {"abc", 0, 0, 10, 0}, 1.0f, false, 0, 0, ""},
        DrawCase{"EmptyTextWritesNothing", {"", 0, 0, 10, 10}, 1.0f, false, 0, 0, ""}),
    [](const ::testing::TestParamInfo<DrawCase>& i) { return std::string(i.param.name); });

TEST(DrawBlock, WritesWordsInListOrderUnderOneRenderingMode) {
    std::string block;
    // B lies to the right of A but comes first, so sorting by position would fail here. The empty
    // word has a real box, so it is skipped for its text.
    draw(block, {{"B", 50, 10, 10, 10}, {"", 0, 0, 1, 1}, {"A", 10, 10, 10, 10}}, 1.0f, 100.0f);
    const auto runs = runs_of(block);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].hex, "00420020");
    EXPECT_EQ(runs[1].hex, "00410020");
    EXPECT_EQ(block.find("Tr"), block.rfind("Tr"));
}

}  // namespace
}  // namespace vyr_scan_core::textlayer
