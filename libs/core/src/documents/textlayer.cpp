/*
 * Builds an invisible, searchable text layer for PDF pages. Text is turned into two-byte codes
 * equal to its Unicode values, and draw() writes them as hex strings in a render mode that paints
 * nothing. Fonts::write() emits the font objects those strings need: an embedded TrueType font
 * assembled in memory from empty glyphs, a map sending every code to one glyph, and a table that
 * lets readers turn codes back into text. The advance of 500 units per 1000 is repeated in the
 * font tables, the PDF font dictionary and the scaling in draw(), so these must change together.
 */
#include "vyr_scan_core/documents/textlayer.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vyr_scan_core/records/utf8.hpp"

namespace vyr_scan_core::textlayer {

namespace {

// Big-endian writer for the font tables.
struct Be {
    // Buffer that grows only at the end, so fields must be written in exact table order. One field
    // of the wrong width shifts everything after it.
    std::string bytes;
    // The mask lets u16 and u32 pass unshifted values and still get only the low byte.
    void u8(uint32_t v) { bytes += char(v & 0xFF); }
    void u16(uint32_t v) {
        u8(v >> 8);
        u8(v);
    }
    // Negative values become two's complement before widening, so -200 is stored as FF38.
    void i16(int v) { u16(uint32_t(uint16_t(int16_t(v)))); }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v);
    }
    void zeros(size_t n) { bytes.append(n, '\0'); }
};

// Sums the data as big-endian 32-bit words, wrapping on overflow as TrueType checksums require. A
// short tail is padded with zero bytes: 01 02 03 04 05 gives 01020304 + 05000000 = 06020304.
uint32_t checksum(std::string_view data) {
    uint32_t sum = 0;
    for (size_t i = 0; i < data.size(); i += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4; ++k) {
            word <<= 8;
            if (i + k < data.size()) word |= static_cast<unsigned char>(data[i + k]);
        }
        sum += word;
    }
    return sum;
}

// Version 0 layout, 78 bytes in total. The ascent of 800 and descent of -200 match hhea and the
// PDF font descriptor.
std::string os2() {
    Be t;
    t.u16(0);    // version
    t.i16(500);  // xAvgCharWidth
    t.u16(400);  // usWeightClass
    t.u16(5);    // usWidthClass
    t.u16(0);    // fsType
    t.i16(650);
    t.i16(600);
    t.i16(0);
    t.i16(75);  // subscript
    t.i16(650);
    t.i16(600);
    t.i16(0);
    t.i16(350);  // superscript
    t.i16(50);
    t.i16(250);   // strikeout
    t.i16(0);     // sFamilyClass
    t.zeros(10);  // panose
    t.zeros(16);  // ulUnicodeRange1-4
    // The vendor field is exactly four bytes, so the trailing space matters.
    t.bytes += "VYR ";
    t.u16(0x0040);  // fsSelection: regular
    t.u16(0x0020);
    t.u16(0xFFFF);
    t.i16(800);
    t.i16(-200);
    t.i16(0);  // typo metrics
    t.u16(800);
    t.u16(200);  // win metrics
    return t.bytes;
}

// Minimal character map whose single segment covers just FFFF. Adding idDelta 1 wraps FFFF to
// glyph 0, so no character reaches a real glyph here; the PDF selects glyphs through the
// CIDToGIDMap stream instead.
std::string cmap() {
    Be t;
    t.u16(0);
    t.u16(1);
    t.u16(3);
    t.u16(1);
    // Subtable offset: a 4-byte header plus one 8-byte encoding record.
    t.u32(12);
    t.u16(4);   // format
    t.u16(24);  // length
    t.u16(0);   // language
    t.u16(2);   // segCountX2
    t.u16(2);   // searchRange
    t.u16(0);   // entrySelector
    t.u16(0);   // rangeShift
    t.u16(0xFFFF);
    t.u16(0);  // reservedPad
    t.u16(0xFFFF);
    t.u16(1);  // idDelta
    t.u16(0);  // idRangeOffset
    return t.bytes;
}

std::string head() {
    Be t;
    t.u32(0x00010000);
    t.u32(0x00010000);  // fontRevision
    // Must stay zero until build_ttf has summed the whole font, and must stay at byte 8, where
    // build_ttf patches it.
    t.u32(0);           // checkSumAdjustment, filled in afterwards
    t.u32(0x5F0F3CF5);
    t.u16(0x000B);
    t.u16(1000);
    t.zeros(16);  // created, modified
    t.i16(0);
    t.i16(-200);
    t.i16(500);
    t.i16(800);
    t.u16(0);  // macStyle
    t.u16(3);  // lowestRecPPEM
    t.i16(2);  // fontDirectionHint
    t.i16(0);  // indexToLocFormat: short
    t.i16(0);  // glyphDataFormat
    return t.bytes;
}

std::string hhea() {
    Be t;
    t.u32(0x00010000);
    t.i16(800);
    t.i16(-200);
    t.i16(0);
    t.u16(500);
    t.i16(0);
    t.i16(0);
    t.i16(0);
    t.i16(1);  // caretSlopeRise
    t.i16(0);
    t.i16(0);
    t.zeros(8);
    t.i16(0);  // metricDataFormat
    // Has to agree with the two entries written by hmtx() and with numGlyphs in maxp().
    t.u16(2);  // numberOfHMetrics
    return t.bytes;
}

std::string hmtx() {
    Be t;
    for (int g = 0; g < 2; ++g) {
        t.u16(500);
        t.i16(0);
    }
    return t.bytes;
}

std::string maxp() {
    Be t;
    t.u32(0x00010000);
    t.u16(2);  // numGlyphs
    t.u16(0);
    t.u16(0);
    t.u16(0);
    t.u16(0);
    t.u16(2);  // maxZones
    t.zeros(16);
    return t.bytes;
}

std::string name() {
    static constexpr std::array<std::string_view, 4> kStrings{"GlyphLessFont", "Regular", "GlyphLessFont",
                                                              "GlyphLessFont"};
    static constexpr std::array<uint16_t, 4> kIds{1, 2, 4, 6};
    Be t;
    t.u16(0);
    t.u16(4);
    // Start of string storage: a 6-byte header and four 12-byte records, 54 bytes. It must follow
    // the number of entries in kStrings and kIds.
    t.u16(6 + 4 * 12);
    uint16_t offset = 0;
    for (size_t i = 0; i < 4; ++i) {
        t.u16(3);
        t.u16(1);
        t.u16(0x0409);
        t.u16(kIds[i]);
        // Lengths and offsets count UTF-16 bytes, two per character. The four strings therefore
        // start at 0, 26, 40 and 66.
        t.u16(uint16_t(kStrings[i].size() * 2));
        t.u16(offset);
        offset = uint16_t(offset + kStrings[i].size() * 2);
    }
    for (auto s : kStrings) {
        // Widening each char to 16 bits is valid UTF-16 only while the names stay ASCII.
        for (char c : s) t.u16(uint8_t(c));
    }
    return t.bytes;
}

std::string post() {
    Be t;
    // Format 3 carries no glyph names, so the table ends after its fixed header.
    t.u32(0x00030000);
    t.u32(0);  // italicAngle
    t.i16(-100);
    t.i16(50);
    t.u32(0);  // isFixedPitch
    t.zeros(16);
    return t.bytes;
}

// Lays out the header, table directory and table data, then patches the checksum in head.
// Directory entries have to be sorted by tag in byte order, which is why OS/2 precedes the
// lowercase tags. A table added here also changes the hardcoded count and search fields below.
std::string build_ttf() {
    struct Table {
        const char* tag;
        std::string data;
    };
    std::array<Table, 10> tables{{{"OS/2", os2()},
                                  {"cmap", cmap()},
                                  {"glyf", std::string(4, '\0')},
                                  {"head", head()},
                                  {"hhea", hhea()},
                                  {"hmtx", hmtx()},
                                  {"loca", std::string(6, '\0')},
                                  {"maxp", maxp()},
                                  {"name", name()},
                                  {"post", post()}}};
    Be font;
    font.u32(0x00010000);
    font.u16(10);
    // Search fields for 10 tables: the largest power of two is 8, so 8 * 16 = 128, log2(8) = 3,
    // and 160 - 128 = 32.
    font.u16(128);
    font.u16(3);
    font.u16(32);
    size_t offset = 12 + 16 * tables.size();
    size_t head_offset = 0;
    for (const auto& t : tables) {
        // Predicts where the second loop will place each table, so both loops must round up to 4
        // in the same way. The directory ends at 172; OS/2 takes 78 bytes to 250, so cmap begins
        // at 252.
        offset = (offset + 3) & ~size_t(3);
        font.bytes.append(t.tag, 4);
        font.u32(checksum(t.data));
        font.u32(uint32_t(offset));
        font.u32(uint32_t(t.data.size()));
        if (std::string_view(t.tag) == "head") head_offset = offset;
        offset += t.data.size();
    }
    for (const auto& t : tables) {
        font.zeros(((font.bytes.size() + 3) & ~size_t(3)) - font.bytes.size());
        font.bytes += t.data;
    }
    // Computed while the adjustment field is still zero. Unsigned wraparound is intended: it makes
    // the finished font sum to the constant.
    const uint32_t adjust = 0xB1B0AFBAu - checksum(font.bytes);
    for (int k = 0; k < 4; ++k) font.bytes[head_offset + 8 + size_t(k)] = char(adjust >> (24 - 8 * k));
    return font.bytes;
}

// Writes a compressed stream, or the raw bytes without a /Filter key if deflate reports failure.
// The extra keys are kept either way.
void stream(pdf::Writer& doc, uint32_t number, std::string_view extra, std::string_view data) {
    std::string packed;
    if (pdf::deflate(data, 9, packed)) {
        std::string keys = "/Filter /FlateDecode";
        if (!extra.empty()) {
            keys += ' ';
            keys += extra;
        }
        doc.stream(number, keys, packed);
    } else {
        doc.stream(number, extra, data);
    }
}

}  // namespace

std::vector<uint16_t> codes(std::string_view utf8) {
    std::vector<uint16_t> out;
    // Each scalar takes at least one byte of UTF-8, so the byte count is an upper bound.
    out.reserve(utf8.size());
    for (size_t pos = 0; pos < utf8.size();) {
        const char32_t c = next_scalar(utf8, pos);
        // Scalars above FFFF do not fit a two-byte code and are dropped, so a word made only of
        // them yields an empty result, which draw() skips.
        if (c <= 0xFFFF) out.push_back(uint16_t(c));
    }
    return out;
}

// Appends one text object to content. Word boxes are measured from the top of the page with y
// growing downward, while PDF y grows upward, hence the flip through page_height.
void draw(std::string& content, const std::vector<Word>& words, float scale, float page_height) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    content += "BT\n3 Tr\n";
    for (const auto& word : words) {
        const std::vector<uint16_t> cs = codes(word.text);
        // The negated comparisons also reject NaN sizes, and skipping empty words avoids a
        // division by zero below.
        if (cs.empty() || !(word.w > 0.0f) || !(word.h > 0.0f)) continue;
        const float s = scale;
        const auto n = float(cs.size());
        const float size = std::max(s * word.h, 1.0f);
        // Horizontal stretch in percent that makes the text as wide as its box. With scale 0.5, a
        // 100 by 40 box and 4 codes, size is 20, the natural width is 20 * 4 * 0.5 = 40, the
        // target is 50, and tz is 125.
        float tz = 100.0f * (s * word.w) / (size * n * 500.0f / 1000.0f);
        tz = std::clamp(tz, 1.0f, 10000.0f);
        const float tx = s * word.x;
        // Raises the baseline by the font's descent, 0.2 of the size, so the descent rests on the
        // bottom of the box.
        const float ty = page_height - s * (word.y + word.h) + 0.2f * size;

        content += "/F1 ";
        pdf::append_number(content, size);
        content += " Tf\n";
        pdf::append_number(content, tz);
        content += " Tz\n1 0 0 1 ";
        pdf::append_number(content, tx);
        content += ' ';
        pdf::append_number(content, ty);
        content += " Tm\n<";
        for (uint16_t c : cs) {
            content += kHex[(c >> 12) & 15];
            content += kHex[(c >> 8) & 15];
            content += kHex[(c >> 4) & 15];
            content += kHex[c & 15];
        }
        // The trailing space separates words on extraction. It is not counted in n, and it cannot
        // shift the next word because each Tm sets an absolute position.
        content += "0020> Tj\n";
    }
    content += "ET\n";
}

std::string glyphless_ttf() {
    return build_ttf();
}

std::string to_unicode_cmap() {
    std::string out =
        "/CIDInit /ProcSet findresource begin\n"
        "12 dict begin\n"
        "begincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n"
        "/CMapType 2 def\n"
        "1 begincodespacerange\n"
        "<0000> <FFFF>\n"
        "endcodespacerange\n";
    std::vector<unsigned> highs;
    // One range per high byte, since a bfrange may vary only in its last byte. For 20 this
    // produces <2000> <20FF> <2000>, an identity mapping.
    for (unsigned hi = 0; hi <= 0xFF; ++hi) {
        // Codes in the surrogate block are no Unicode values.
        if (hi < 0xD8 || hi > 0xDF) highs.push_back(hi);
    }
    // A CMap block may hold at most 100 entries, so the 248 ranges are split into 100, 100 and 48.
    for (size_t start = 0; start < highs.size(); start += 100) {
        const size_t count = std::min<size_t>(100, highs.size() - start);
        out += fmt::format("{} beginbfrange\n", count);
        for (size_t i = start; i < start + count; ++i) {
            out += fmt::format("<{0:02X}00> <{0:02X}FF> <{0:02X}00>\n", highs[i]);
        }
        out += "endbfrange\n";
    }
    out +=
        "endcmap\n"
        "CMapName currentdict /CMap defineresource pop\n"
        "end\n"
        "end\n";
    return out;
}

// Objects refer to each other by number, including ones written later, so all the number members
// must be assigned before this call.
void Fonts::write(pdf::Writer& doc) const {
    auto ref = [](uint32_t n) { return fmt::format("{} 0 R", n); };
    doc.object(type0,
               fmt::format("<< /Type /Font /Subtype /Type0 /BaseFont /GlyphLessFont /Encoding /Identity-H "
                           "/DescendantFonts [{}] /ToUnicode {} >>",
                           ref(cid_font), ref(to_unicode)));
    doc.object(cid_font,
               fmt::format("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /GlyphLessFont "
                           "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
                           "/FontDescriptor {} /DW 500 /CIDToGIDMap {} >>",
                           ref(descriptor), ref(cid_to_gid)));
    doc.object(descriptor, fmt::format("<< /Type /FontDescriptor /FontName /GlyphLessFont /Flags 5 "
                                       "/FontBBox [0 -200 500 800] /ItalicAngle 0 /Ascent 800 /Descent -200 "
                                       "/CapHeight 800 /StemV 80 /FontFile2 {} >>",
                                       ref(font_file)));
    const std::string ttf = glyphless_ttf();
    // Length1 is the uncompressed font size, so it is taken from ttf before packing.
    stream(doc, font_file, fmt::format("/Length1 {}", ttf.size()), ttf);
    std::string map(size_t(65536) * 2, '\0');
    // Entries are big-endian pairs; setting each low byte to 1 maps all 65536 codes to glyph 1.
    for (size_t i = 1; i < map.size(); i += 2) map[i] = '\x01';
    stream(doc, cid_to_gid, "", map);
    stream(doc, to_unicode, "", to_unicode_cmap());
}

}  // namespace vyr_scan_core::textlayer
