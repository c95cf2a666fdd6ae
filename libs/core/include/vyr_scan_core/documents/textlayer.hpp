#pragma once
// The invisible text layer of a page and its built-in glyph-less font, on the object writer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vyr_scan_core/documents/pdf_object.hpp"

namespace vyr_scan_core::textlayer {

// A recognised word; its box in image pixels, origin top-left.
struct Word {
    std::string text;  // UTF-8, no white space inside
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    bool operator==(const Word&) const = default;
};

// Object numbers of the six font objects.
struct Fonts {
    uint32_t type0 = 0;
    uint32_t cid_font = 0;
    uint32_t descriptor = 0;
    uint32_t font_file = 0;
    uint32_t cid_to_gid = 0;
    uint32_t to_unicode = 0;

    // Type0 font, CID font, descriptor, font file, CID-to-glyph map, ToUnicode map, in that order.
    void write(pdf::Writer& doc) const;
};

// Appends the page's text block (BT, 3 Tr, one run per word, ET), each operator line ending
// in a line feed. `scale` is points per image pixel.
void draw(std::string& content, const std::vector<Word>& words, float scale, float page_height);

// The 2-byte codes of a word: one per character up to U+FFFF; higher characters are left out.
std::vector<uint16_t> codes(std::string_view utf8);

// The 612 bytes of the TrueType program GlyphLessFont.
std::string glyphless_ttf();

// The ToUnicode CMap text that maps every code to the same Unicode value.
std::string to_unicode_cmap();

}  // namespace vyr_scan_core::textlayer
