/*
 * Builds small PDFs in memory and checks them from outside, with libqpdf, the qpdf and Poppler
 * command-line tools, Ghostscript and MuPDF. Most tests use the PdfFile fixture: made writes the
 * bytes, open has qpdf check and load them, and save puts them in a temporary folder for a command
 * to read. Object numbers in the assertions follow from the numbering in write, so a change there
 * moves them. The command-line tools must be installed, or the tests that run them fail.
 */
#include "vyr_scan_core/documents/pdf.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
// qpdf 11: use its std::shared_ptr interface without the transition warning.
#define POINTERHOLDER_TRANSITION 4
#include <jpeglib.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <vyr_testing/testing.hpp>

#include "vyr_scan_core/pages/image_io.hpp"

namespace vyr_scan_core::pdf {
namespace {

namespace fs = std::filesystem;
using vyr_paper::Image;

using Ran = vyr_testing::ShellResult;
constexpr auto& run = vyr_testing::shell;
constexpr auto& arg = vyr_testing::shell_word;

// A newline at the very end adds no empty line, so line counts are the same with or without it.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A page image with a little structure, so JPEG and rendering have something to do.
Image page_image(uint32_t w, uint32_t h, uint8_t channels) {
    Image im(w, h, channels, 255);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            // Cuts the page into 16-pixel blocks and darkens those whose column and row numbers
            // add up to a multiple of 5, starting with the top left one. Channels get 40, 100, 160
            // and 220, so a mix-up of channels would change the colour, and a gray page gets 40,
            // which turns black at the 128 threshold.
            if ((x / 16 + y / 16) % 5 == 0) {
                for (uint8_t c = 0; c < channels; ++c)
                    im.row(y)[size_t(x) * channels + c] = uint8_t(40 + 60 * c);
            }
        }
    }
    return im;
}

PdfPage page(uint32_t w, uint32_t h, uint8_t channels, uint32_t dpi, bool bw = false,
             std::vector<Word> words = {}) {
    return PdfPage{page_image(w, h, channels), std::move(words), dpi, bw};
}

// Every file made here goes through the independent checkers in a fresh folder.
class PdfFile : public ::testing::Test {
  protected:
    // An empty path would make the tests write into the current directory, so they stop here
    // first.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    // The stream closes as the function returns, so the bytes are on disk before a command gets
    // the path. A second save under the same name replaces the first file.
    fs::path save(const std::string& bytes, const std::string& name = "t.pdf") {
        const fs::path p = dir_ / name;
        std::ofstream f(p, std::ios::binary);
        f.write(bytes.data(), std::streamsize(bytes.size()));
        return p;
    }

    // qpdf --check, then the bytes opened by libqpdf.
    void open(const std::string& bytes, QPDF& q) {
        const fs::path p = save(bytes, "checked.pdf");
        const Ran r = run("qpdf --check " + arg(p));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("No syntax or stream encoding errors found"), std::string::npos) << r.out;
        // libqpdf reads from this buffer without taking a copy, so the caller's string must
        // outlive q. The tests therefore declare the bytes before the QPDF object.
        q.processMemoryFile("t.pdf", bytes.data(), bytes.size());
    }

    // On an error the test is marked as failed and an empty string comes back, so the caller goes
    // on. The default information has no title and the time 0, which keeps the output the same
    // from run to run.
    std::string made(const std::vector<PdfPage>& pages, uint8_t quality = 85, DocInfo info = {"", 0}) {
        auto bytes = write(pages, quality, info);
        EXPECT_TRUE(bytes.has_value()) << bytes.error();
        return bytes ? *bytes : std::string();
    }

    vyr_testing::TempDir tmp_;
    // Initialised from tmp_, so it must stay declared after it; members are built in the order of
    // declaration.
    const fs::path dir_ = tmp_.path();
};

std::vector<int> numbers_in_file_order(QPDF& q) {
    std::vector<std::pair<long long, int>> at;
    for (const auto& [og, entry] : q.getXRefTable()) {
        // Type 1 marks an object stored at a byte offset of its own; free entries have none and
        // are left out. With the offset first in the pair, sorting gives the order in the file.
        if (entry.getType() == 1) at.emplace_back(entry.getOffset(), og.getObj());
    }
    std::sort(at.begin(), at.end());
    std::vector<int> out;
    for (const auto& a : at) out.push_back(a.second);
    return out;
}

// The raw text of object `n` up to its stream or endobj, for key-order checks.
std::string raw_dict(const std::string& bytes, int n) {
    // The newline in front keeps a search for object 1 from stopping at object 11. Even the first
    // object has one before it, at the end of the header.
    const std::string head = "\n" + std::to_string(n) + " 0 obj\n";
    const size_t at = bytes.find(head);
    if (at == std::string::npos) return {};
    // For an object without a stream, the first search may hit a later object or nothing at all;
    // the smaller position is then the endobj of this one, since npos is the largest value.
    const size_t end = std::min(bytes.find("\nstream\n", at), bytes.find("endobj", at));
    return bytes.substr(at + head.size(), end - at - head.size());
}

void expect_keys_in_order(const std::string& dict, const std::vector<std::string>& keys) {
    size_t pos = 0;
    for (const auto& k : keys) {
        // The space after the key stops /Font from matching /FontName. Each search starts behind
        // the last hit, so the keys must come in the given order, though others may stand between
        // them.
        const size_t at = dict.find(k + " ", pos);
        ASSERT_NE(at, std::string::npos) << k << " missing or out of order in " << dict;
        pos = at + k.size();
    }
}

std::string decoded(QPDFObjectHandle stream) {
    // This level undoes Flate but leaves JPEG data as it is, so it suits contents, fonts and
    // one-bit images.
    auto buf = stream.getStreamData(qpdf_dl_generalized);
    return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

// ---- objects, numbers and order ----

TEST_F(PdfFile, WithoutWordsPagesStartAtFourAndNoFontIsWritten) {
    const std::string bytes = made({page(40, 20, 1, 72), page(40, 20, 3, 72)});
    QPDF q;
    open(bytes, q);
    // The image and contents of a page come before its dictionary, hence 5, 6, 4 and then 8, 9, 7.
    // The information object has number 3 but is written last.
    EXPECT_EQ(numbers_in_file_order(q), (std::vector<int>{1, 2, 5, 6, 4, 8, 9, 7, 3}));
    EXPECT_EQ(q.getObjectByID(1, 0).getKey("/Type").getName(), "/Catalog");
    EXPECT_EQ(q.getObjectByID(1, 0).getKey("/Pages").getObjectID(), 2);
    EXPECT_EQ(q.getObjectByID(2, 0).getKey("/Count").getIntValue(), 2);
    auto kids = q.getObjectByID(2, 0).getKey("/Kids");
    ASSERT_EQ(kids.getArrayNItems(), 2);
    EXPECT_EQ(kids.getArrayItem(0).getObjectID(), 4);
    EXPECT_EQ(kids.getArrayItem(1).getObjectID(), 7);
    // The contents are two numbers above the page and the image one above, so page 7 has image 8
    // and contents 9.
    for (int p : {4, 7}) {
        auto pg = q.getObjectByID(p, 0);
        EXPECT_EQ(pg.getKey("/Type").getName(), "/Page");
        EXPECT_EQ(pg.getKey("/Contents").getObjectID(), p + 2);
        EXPECT_EQ(pg.getKey("/Resources").getKey("/XObject").getKey("/Im1").getObjectID(), p + 1);
        EXPECT_FALSE(pg.getKey("/Resources").hasKey("/Font"));
    }
    EXPECT_EQ(bytes.find("GlyphLessFont"), std::string::npos);
    EXPECT_EQ(q.getTrailer().getKey("/Root").getObjectID(), 1);
    EXPECT_EQ(q.getTrailer().getKey("/Info").getObjectID(), 3);
}

TEST_F(PdfFile, WordsOnTheSecondPageMoveThePagesToTenAndNameTheFontThereOnly) {
    const std::string bytes = made({page(40, 20, 1, 72), page(40, 20, 1, 72, false, {{"hi", 1, 1, 10, 5}})});
    QPDF q;
    open(bytes, q);
    // One word anywhere reserves 4 to 9 for fonts, so the pages become 10 and 13, even though the
    // first has no words. The font objects follow the last page in the file.
    EXPECT_EQ(numbers_in_file_order(q),
              (std::vector<int>{1, 2, 11, 12, 10, 14, 15, 13, 4, 5, 6, 7, 8, 9, 3}));
    EXPECT_FALSE(q.getObjectByID(10, 0).getKey("/Resources").hasKey("/Font"));
    EXPECT_EQ(q.getObjectByID(13, 0).getKey("/Resources").getKey("/Font").getKey("/F1").getObjectID(), 4);

    auto type0 = q.getObjectByID(4, 0);
    EXPECT_EQ(type0.getKey("/Subtype").getName(), "/Type0");
    EXPECT_EQ(type0.getKey("/Encoding").getName(), "/Identity-H");
    EXPECT_EQ(type0.getKey("/DescendantFonts").getArrayItem(0).getObjectID(), 5);
    EXPECT_EQ(type0.getKey("/ToUnicode").getObjectID(), 9);
    auto cid = q.getObjectByID(5, 0);
    EXPECT_EQ(cid.getKey("/Subtype").getName(), "/CIDFontType2");
    // With no /W array, every character has this default width of 500 thousandths of the font
    // size.
    EXPECT_EQ(cid.getKey("/DW").getIntValue(), 500);
    EXPECT_FALSE(cid.hasKey("/W"));
    EXPECT_EQ(cid.getKey("/FontDescriptor").getObjectID(), 6);
    EXPECT_EQ(cid.getKey("/CIDToGIDMap").getObjectID(), 8);
    auto desc = q.getObjectByID(6, 0);
    EXPECT_EQ(desc.getKey("/Flags").getIntValue(), 5);
    EXPECT_EQ(desc.getKey("/FontFile2").getObjectID(), 7);
    auto file = q.getObjectByID(7, 0);
    // Length1 is the size of the font before compression, so it has to equal the decoded length.
    EXPECT_EQ(file.getDict().getKey("/Length1").getIntValue(), 612);
    EXPECT_EQ(decoded(file).size(), 612u);
    const std::string map = decoded(q.getObjectByID(8, 0));
    // Two bytes for each of the 65,536 character codes make 131,072. Every pair is 0x0001, so all
    // codes lead to glyph 1.
    ASSERT_EQ(map.size(), 131072u);
    for (size_t i = 0; i < map.size(); i += 2) {
        ASSERT_EQ(map[i], '\0');
        ASSERT_EQ(map[i + 1], '\x01');
    }
    EXPECT_EQ(decoded(q.getObjectByID(9, 0)).size(), 5591u);

    expect_keys_in_order(raw_dict(bytes, 4),
                         {"/Type", "/Subtype", "/BaseFont", "/Encoding", "/DescendantFonts", "/ToUnicode"});
    expect_keys_in_order(raw_dict(bytes, 5),
                         {"/Type", "/Subtype", "/BaseFont", "/CIDSystemInfo", "/Registry", "/Ordering",
                          "/Supplement", "/FontDescriptor", "/DW", "/CIDToGIDMap"});
    expect_keys_in_order(raw_dict(bytes, 6), {"/Type", "/FontName", "/Flags", "/FontBBox", "/ItalicAngle",
                                              "/Ascent", "/Descent", "/CapHeight", "/StemV", "/FontFile2"});
    expect_keys_in_order(raw_dict(bytes, 7), {"/Length", "/Filter", "/Length1"});
}

TEST_F(PdfFile, APageWhoseWordsAreAllUnwritableStillBringsTheFonts) {
    // The only word is U+1F600, which the text layer leaves out. The choice of fonts looks only at
    // whether a page has entries in its word list, so the font objects are written and the page
    // still gets number 10.
    const std::string bytes = made({page(40, 20, 1, 72, false, {{"\xF0\x9F\x98\x80", 1, 1, 10, 5}})});
    QPDF q;
    open(bytes, q);
    EXPECT_EQ(q.getObjectByID(4, 0).getKey("/Subtype").getName(), "/Type0");
    EXPECT_EQ(q.getAllPages().at(0).getObjectID(), 10);
}

TEST_F(PdfFile, HeaderMarksTheFileAsBinaryPdf17) {
    const std::string bytes = made({page(8, 8, 1, 72)});
    // The header is 15 bytes: 9 for the version line, a percent sign, four high bytes and a
    // newline.
    ASSERT_GE(bytes.size(), 15u);
    EXPECT_EQ(bytes.substr(0, 10), "%PDF-1.7\n%");
    for (size_t i = 10; i < 14; ++i) EXPECT_GT(static_cast<unsigned char>(bytes[i]), 127u);
    EXPECT_EQ(bytes[14], '\n');
}

TEST_F(PdfFile, PageImageAndPageKeysComeInTheirOrder) {
    const std::string bytes = made({page(30, 20, 3, 150, false, {{"x", 0, 0, 5, 5}})});
    QPDF q;
    open(bytes, q);
    expect_keys_in_order(raw_dict(bytes, 10), {"/Type", "/MediaBox", "/Parent", "/Contents", "/Resources",
                                               "/XObject", "/Im1", "/Font", "/F1"});
    expect_keys_in_order(raw_dict(bytes, 11), {"/Length", "/Type", "/Subtype", "/Filter", "/Width", "/Height",
                                               "/ColorSpace", "/BitsPerComponent"});
    expect_keys_in_order(raw_dict(bytes, 3), {"/Producer", "/Creator", "/CreationDate"});
}

TEST_F(PdfFile, AnEmptyPageListIsAValidFileWithCountZero) {
    const std::string bytes = made({});
    QPDF q;
    open(bytes, q);
    // With no pages only the three fixed objects remain, and /Kids is an empty array.
    EXPECT_EQ(q.getObjectByID(2, 0).getKey("/Count").getIntValue(), 0);
    EXPECT_EQ(numbers_in_file_order(q), (std::vector<int>{1, 2, 3}));
}

// ---- page size and content ----

struct SizeCase {
    const char* name;
    uint32_t w, h, dpi;
    // Expected width and height in points.
    double pw, ph;
};

// GoogleTest calls this to show the parameter in messages; without it the struct would appear as
// raw bytes.
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class PageSize : public PdfFile, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PageSize, ComesFromPixelsAndDpi) {
    const SizeCase& c = GetParam();
    const std::string bytes = made({page(c.w, c.h, 1, c.dpi)});
    QPDF q;
    open(bytes, q);
    QPDFObjectHandle pg = q.getAllPages().at(0);
    auto box = pg.getKey("/MediaBox");
    ASSERT_EQ(box.getArrayNItems(), 4);
    EXPECT_DOUBLE_EQ(box.getArrayItem(0).getNumericValue(), 0);
    EXPECT_DOUBLE_EQ(box.getArrayItem(1).getNumericValue(), 0);
    EXPECT_NEAR(box.getArrayItem(2).getNumericValue(), c.pw, 1e-4);
    EXPECT_NEAR(box.getArrayItem(3).getNumericValue(), c.ph, 1e-4);
    // Without words the only page is object 4, so its contents are object 6.
    const std::string content = decoded(q.getObjectByID(6, 0));
    const auto lines = lines_of(content);
    ASSERT_EQ(lines.size(), 4u) << content;
    EXPECT_EQ(lines[0], "q");
    // Compared as text, so the digits must match exactly: 333 pixels at 200 dpi must be written as
    // 119.88, with no rounding tail.
    EXPECT_EQ(lines[1], number(float(c.pw)) + " 0 0 " + number(float(c.ph)) + " 0 0 cm");
    EXPECT_EQ(lines[2], "/Im1 Do");
    EXPECT_EQ(lines[3], "Q");
    // write drops the last newline because the stream writer adds one of its own.
    EXPECT_NE(content.back(), '\n');
}

// The expected sizes are pixels * 72 / dpi: 2550 at 300 gives 612, 333 at 200 gives 119.88, and 10
// at a dpi of 0, taken as 1, gives 720.
INSTANTIATE_TEST_SUITE_P(Pages, PageSize,
                         ::testing::Values(SizeCase{"Letter300Dpi", 2550, 3300, 300, 612, 792},
                                           SizeCase{"ZeroDpiCountsAsOne", 10, 5, 0, 720, 360},
                                           SizeCase{"OddSize200Dpi", 333, 101, 200, 119.88, 36.36}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- image encodings ----

TEST_F(PdfFile, BlackAndWhitePagesPackOneBitPerPixelWithRowsOnByteBoundaries) {
    // Ten pixels do not fill a whole number of bytes, so a row that started in the middle of a
    // byte would show up in the second row.
    Image im(10, 2, 1, 0);
    const uint8_t row0[10] = {128, 127, 255, 0, 200, 1, 128, 128, 0, 255};
    std::copy(row0, row0 + 10, im.row(0));
    std::fill(im.row(1), im.row(1) + 10, 255);
    const std::string bytes = made({PdfPage{im, {}, 72, true}});
    QPDF q;
    open(bytes, q);
    auto image = q.getObjectByID(5, 0);
    EXPECT_EQ(image.getDict().getKey("/Filter").getName(), "/FlateDecode");
    EXPECT_EQ(image.getDict().getKey("/BitsPerComponent").getIntValue(), 1);
    EXPECT_EQ(image.getDict().getKey("/ColorSpace").getName(), "/DeviceGray");
    const std::string bits = decoded(image);
    // Two rows of two bytes each. Packed without padding, the 20 bits would need only three.
    ASSERT_EQ(bits.size(), 4u);
    // 128 is white, 127 black; the six bits after the tenth pixel stay 0.
    EXPECT_EQ(uint8_t(bits[0]), 0b10101011);
    EXPECT_EQ(uint8_t(bits[1]), 0b01000000);
    // The second row is all white: eight bits here, two in the next byte, then zeros as padding.
    EXPECT_EQ(uint8_t(bits[2]), 0b11111111);
    EXPECT_EQ(uint8_t(bits[3]), 0b11000000);
}

struct EncodingCase {
    const char* name;
    uint8_t channels;
    bool bw;
    const char* color;  // as pdfimages names it
    const char* bpc;
    // pdfimages prints "image" for Flate data and "jpeg" for DCT data.
    const char* enc;
};

void PrintTo(const EncodingCase& c, std::ostream* os) {
    *os << c.name;
}

class Encoding : public PdfFile, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(Encoding, IsListedByPdfimagesAtThePageResolution) {
    const EncodingCase& c = GetParam();
    const fs::path p = save(made({page(120, 80, c.channels, 150, c.bw)}));
    const Ran r = run("pdfimages -list " + arg(p));
    ASSERT_EQ(r.status, 0) << r.out;
    const auto lines = lines_of(r.out);
    // Two heading lines and one image; a fourth line would mean an additional image on the page.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    std::istringstream row(lines[2]);
    std::vector<std::string> f;
    for (std::string s; row >> s;) f.push_back(s);
    // page num type width height color comp bpc enc interp object ID x-ppi y-ppi size ratio
    ASSERT_GE(f.size(), 14u) << lines[2];
    // The object ID column holds two numbers, so the horizontal resolution is field 12 and not 11.
    EXPECT_EQ(f[2], "image");
    EXPECT_EQ(f[3], "120");
    EXPECT_EQ(f[4], "80");
    EXPECT_EQ(f[5], c.color);
    EXPECT_EQ(f[7], c.bpc);
    EXPECT_EQ(f[8], c.enc);
    // Worked out by the tool from the drawn size: 120 pixels over 57.6 points is 150 per inch,
    // which ties the page box to the image.
    EXPECT_EQ(f[12], "150");
    EXPECT_EQ(f[13], "150");
}

// Covers one to four channels and both kinds of output. Only a single channel stays gray as JPEG;
// gray with alpha is expanded to RGB.
INSTANTIATE_TEST_SUITE_P(
    Pages, Encoding,
    ::testing::Values(EncodingCase{"BlackAndWhiteGray", 1, true, "gray", "1", "image"},
                      EncodingCase{"BlackAndWhiteFromRgb", 3, true, "gray", "1", "image"},
                      EncodingCase{"GrayImageOfAColourPage", 1, false, "gray", "8", "jpeg"},
                      EncodingCase{"Rgb", 3, false, "rgb", "8", "jpeg"},
                      EncodingCase{"RgbaBecomesRgb", 4, false, "rgb", "8", "jpeg"},
                      EncodingCase{"GrayWithAlphaBecomesRgb", 2, false, "rgb", "8", "jpeg"}),
    [](const auto& i) { return std::string(i.param.name); });

// Huffman tables fitted to the page change only the entropy coding: the same pixels come back
// from fewer bytes than with the standard tables, and the file stays baseline.
TEST(PdfJpeg, FittedHuffmanTablesKeepThePixelsInFewerBytes) {
    for (uint8_t channels : {uint8_t(1), uint8_t(3)}) {
        SCOPED_TRACE(int(channels));
        Image im = page_image(640, 480, channels);
        // Changes every seventh byte by a varying amount, so the flat blocks gain detail and the
        // entropy coder has more than a few symbols to handle. In RGB the step of 7 reaches all
        // three channels in turn.
        for (size_t i = 0; i < im.data.size(); i += 7) im.data[i] = uint8_t(im.data[i] ^ (i % 97));
        const auto ours = encode_image(im, false, 85, 1);
        ASSERT_TRUE(ours.has_value()) << ours.error();
        // The standard tables, from the library itself.
        jpeg_compress_struct c{};
        jpeg_error_mgr err{};
        // The error handler has to be set before jpeg_create_compress, which may already report
        // through it.
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        unsigned char* buf = nullptr;
        unsigned long size = 0;
        // With a null buffer the library allocates one itself and updates buf and size; freeing it
        // is left to the caller.
        jpeg_mem_dest(&c, &buf, &size);
        c.image_width = im.width, c.image_height = im.height, c.input_components = channels;
        c.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
        // The defaults depend on the input colour space, so that is set first. They also load the
        // standard quantisation tables, so the quality must come after them.
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 85, TRUE);
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < c.image_height) {
            JSAMPROW row = im.row(c.next_scanline);
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        // Copied only after jpeg_finish_compress has written the last bytes and set the final
        // size. Destroying the compressor does not free the output buffer.
        const std::string plain(reinterpret_cast<const char*>(buf), size);
        std::free(buf);
        EXPECT_LT(ours->data.size(), plain.size());
        const auto a = vyr_scan_core::image_io::decode(ours->data),
                   b = vyr_scan_core::image_io::decode(plain);
        // Both files are decoded with the same decoder, so equal pixels mean that the quantised
        // coefficients gave the same picture and only their coding differs.
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b);
        EXPECT_NE(ours->data.find("\xFF\xC0"), std::string::npos);  // baseline frame
        EXPECT_EQ(ours->data.find("\xFF\xC2"), std::string::npos);  // no progressive frame
    }
}

TEST_F(PdfFile, RgbJpegKeepsTheChannelOrder) {
    Image red(64, 64, 3, 0);
    // Sets the first of every three bytes, which is pure red; with the order reversed the page
    // would come out blue.
    for (size_t i = 0; i < red.data.size(); i += 3) red.data[i] = 255;
    const fs::path p = save(made({PdfPage{red, {}, 72, false}}));
    // 64 pixels at 72 dpi make a page of 64 points, which is 16 pixels wide at 18 dpi. pdftoppm
    // adds the page number to the given name, hence red-1.ppm.
    const Ran r = run("pdftoppm -r 18 " + arg(p) + " " + arg(dir_ / "red"));
    ASSERT_EQ(r.status, 0) << r.out;
    std::ifstream in(dir_ / "red-1.ppm", std::ios::binary);
    std::string magic;
    int w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    // Exactly one whitespace byte separates the PPM header from the pixels. Skipping more could
    // swallow pixel bytes that look like spaces.
    in.get();
    std::vector<unsigned char> px(size_t(w) * h * 3);
    in.read(reinterpret_cast<char*>(px.data()), std::streamsize(px.size()));
    ASSERT_GT(w, 0);
    // The middle pixel is compared with some slack, because JPEG and scaling do not keep 255 and 0
    // exactly.
    const size_t mid = (size_t(h / 2) * w + w / 2) * 3;
    EXPECT_GT(px[mid], 240);
    EXPECT_LT(px[mid + 1], 20);
    EXPECT_LT(px[mid + 2], 20);
}

struct TooLongCase {
    const char* name;
    uint32_t height;
    uint8_t channels;
    bool bw;
    const char* error;  // empty: stored
};

void PrintTo(const TooLongCase& c, std::ostream* os) {
    *os << c.name;
}

class LongPage : public ::testing::TestWithParam<TooLongCase> {};

TEST_P(LongPage, IsRefusedOnlyWhereJpegCannotHoldIt) {
    const TooLongCase& c = GetParam();
    std::vector<PdfPage> pages;
    // A small good page comes first, so the error must name page 2 and not simply the first page.
    pages.push_back(PdfPage{Image(4, 8, 1, 255), {}, 300, false});
    pages.push_back(PdfPage{Image(2, c.height, c.channels, 200), {}, 600, c.bw});
    auto bytes = write(pages, 85, {});
    if (*c.error == '\0') {
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        QPDF q;
        q.processMemoryFile("t.pdf", bytes->data(), bytes->size());
        QPDFObjectHandle pg = q.getAllPages().at(1);
        // The full height must be in the image dictionary, which shows that a long page is stored
        // whole and not cut or scaled.
        EXPECT_EQ(pg.getKey("/Resources")
                      .getKey("/XObject")
                      .getKey("/Im1")
                      .getDict()
                      .getKey("/Height")
                      .getIntValue(),
                  c.height);
    } else {
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error(), c.error);
    }
}

// 65,500 is the last height JPEG accepts and 65,501 the first it refuses. The one-bit page of
// 70,000 rows goes through because it is stored with Flate.
INSTANTIATE_TEST_SUITE_P(
    Pages, LongPage,
    ::testing::Values(TooLongCase{"Gray65500", 65500, 1, false, ""},
                      TooLongCase{"Gray65501", 65501, 1, false,
                                  "Page 2 is too long to store as JPEG (65501 pixels; at most 65,500)."},
                      TooLongCase{"Rgb70000", 70000, 3, false,
                                  "Page 2 is too long to store as JPEG (70000 pixels; at most 65,500)."},
                      TooLongCase{"BlackAndWhite70000", 70000, 1, true, ""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(PdfWrite, ImagesWithTooFewBytesAreRefusedBeforeReadingThem) {
    Image im(10, 10, 3);
    // The size calls for 10 * 10 * 3 = 300 bytes, and only 50 are there.
    im.data.resize(50);
    auto bytes = write({PdfPage{im, {}, 72, false}}, 85, {});
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), "Page 1 has fewer pixel bytes than its size needs.");
}

TEST(PdfWrite, TheQualityGoesToTheJpegOfGrayAndColourPages) {
    for (uint8_t channels : {uint8_t(1), uint8_t(3)}) {
        SCOPED_TRACE(int(channels));
        Image im(64, 64, channels);
        // A fixed formula gives noise-like pixels that are the same on each run. Such detail costs
        // JPEG many bytes, so the quality makes a clear difference in size.
        for (size_t i = 0; i < im.data.size(); ++i) im.data[i] = uint8_t((i * 7919) % 251);
        const auto low = write({PdfPage{im, {}, 72, false}}, 10, {});
        const auto high = write({PdfPage{im, {}, 72, false}}, 95, {});
        ASSERT_TRUE(low && high);
        // Asks for a gap of more than 2000 bytes, which headers alone could not explain.
        EXPECT_LT(low->size() + 2000, high->size());
    }
}

TEST(PdfWrite, PagesEncodedAheadGiveTheSameFile) {
    // The three pages take different ways through the encoder: RGB with a word uses the short path
    // in encode_page, the second is one-bit, and the third is gray with a dpi of 0.
    std::vector<PdfPage> pages{page(50, 70, 3, 100, false, {{"one", 5, 5, 20, 8}}),
                               page(33, 20, 1, 100, true), page(20, 20, 1, 0)};
    const DocInfo info{"Title", 1741944605};
    auto direct = write(pages, 70, info);
    ASSERT_TRUE(direct.has_value());
    std::vector<EncodedPage> encoded;
    for (size_t i = 0; i < pages.size(); ++i) {
        // encode_page takes its page by value, so this passes a copy and leaves the list
        // unchanged.
        auto e = encode_page(pages[i], 70, i + 1);
        ASSERT_TRUE(e.has_value());
        encoded.push_back(std::move(*e));
    }
    // Compares whole files byte for byte, which holds only because the date comes from info and
    // not from the clock.
    EXPECT_EQ(write(std::move(encoded), info), *direct);
}

// ---- document information ----

TEST_F(PdfFile, InfoHoldsProducerCreatorAndDateAndTheTitleOnlyWhenGiven) {
    {
        const std::string bytes = made({page(8, 8, 1, 72)}, 85, {"", 1741944605});
        QPDF q;
        open(bytes, q);
        auto info = q.getObjectByID(3, 0);
        // The exact set of keys shows that an empty title leaves /Title out altogether, not that
        // it is written as an empty string.
        EXPECT_EQ(info.getKeys(), (std::set<std::string>{"/Producer", "/Creator", "/CreationDate"}));
        EXPECT_EQ(info.getKey("/Producer").getUTF8Value(), "Vyr Scan");
        EXPECT_EQ(info.getKey("/Creator").getUTF8Value(), "Vyr Scan");
        EXPECT_EQ(info.getKey("/CreationDate").getUTF8Value(), "D:20250314093005Z");
    }
    {
        // The umlaut is not ASCII, so the title is written as UTF-16 in hex, where the parentheses
        // need no backslash.
        const std::string bytes = made({page(8, 8, 1, 72)}, 85, {"Rechnung M\xC3\xA4rz (1)", 0});
        QPDF q;
        open(bytes, q);
        auto info = q.getObjectByID(3, 0);
        EXPECT_EQ(info.getKey("/Title").getUTF8Value(), "Rechnung M\xC3\xA4rz (1)");
        expect_keys_in_order(raw_dict(bytes, 3), {"/Producer", "/Creator", "/Title", "/CreationDate"});
    }
}

TEST(PdfDate, IsUtcCalendarTimeWithinTheFourDigitYears) {
    struct Row {
        int64_t t;
        const char* text;
    };
    // Most rows come in pairs on either side of a boundary: the ends of years 9999, -1 and -9999.
    // The value -1 checks that times before 1970 count back into the previous day, and the two
    // extremes check that huge values fall back to 1970.
    const Row rows[] = {
        {0, "(D:19700101000000Z)"},
        {1741944605, "(D:20250314093005Z)"},
        {-1, "(D:19691231235959Z)"},
        {951782400, "(D:20000229000000Z)"},
        {253402300799, "(D:99991231235959Z)"},
        {253402300800, "(D:19700101000000Z)"},   // year 10000
        {-62167219200, "(D:00000101000000Z)"},   // year 0
        {-62167219201, "(D:99991231235959Z)"},   // year -1 is written as 9999
        {-377705116800, "(D:99990101000000Z)"},  // year -9999
        {-377705116801, "(D:19700101000000Z)"},
        {INT64_MIN, "(D:19700101000000Z)"},
        {INT64_MAX, "(D:19700101000000Z)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.t);
        EXPECT_EQ(pdf_date(r.t), r.text);
    }
}

// ---- the text layer through independent readers ----

struct Box {
    std::string text;
    // In points, with y growing downwards from the top of the page, as pdftotext reports them.
    double x0, y0, x1, y1;
};

std::vector<Box> bbox_words(const std::string& html) {
    std::vector<Box> out;
    // Static, so the pattern is compiled once. It accepts no minus sign, so a word with a negative
    // coordinate would go missing and show up in the count.
    static const std::regex word(
        "<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)</word>");
    for (std::sregex_iterator it(html.begin(), html.end(), word), end; it != end; ++it) {
        out.push_back({(*it)[5].str(), std::stod((*it)[1].str()), std::stod((*it)[2].str()),
                       std::stod((*it)[3].str()), std::stod((*it)[4].str())});
    }
    return out;
}

class TextLayer : public PdfFile {
  protected:
    static constexpr uint32_t kDpi = 200;
    std::vector<Word> words() const {
        // Covers plain ASCII, accented Latin, Cyrillic, Chinese and a character above U+FFFF. Two
        // literals are split because a hex escape takes every hex digit after it and would swallow
        // the letters e and b. The first two words share y = 120 and form one line.
        return {
            {"Invoice", 100, 120, 300, 60},
            {"2024-05", 450, 120, 280, 60},
            {"Gr\xC3\xB6\xC3\x9F"
             "e",
             100, 300, 250, 50},
            {"\xD0\x96\xD1\x83\xD0\xBA", 400, 300, 150, 50},
            {"\xE4\xB8\xAD\xE6\x96\x87", 100, 500, 120, 60},
            {"a\xF0\x9F\x98\x80"
             "b",
             300, 500, 90, 40},
        };
    }
    // The second page has no words in either case, so one file can show both a page with a font
    // and one without.
    std::vector<PdfPage> pages(bool with_words) const {
        return {page(1000, 700, 3, kDpi, false, with_words ? words() : std::vector<Word>{}),
                page(1000, 700, 1, kDpi, true)};
    }
};

TEST_F(TextLayer, PdftotextGivesBackTheWordsInTheirBoxes) {
    const fs::path p = save(made(pages(true)));
    const Ran r = run("pdftotext -bbox -f 1 -l 1 " + arg(p) + " -");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto got = bbox_words(r.out);
    std::vector<Word> want = words();
    want.back().text = "ab";  // the character above U+FFFF is dropped
    // Equal counts rule out words that were split, joined or added; the loop below then finds each
    // one by its text.
    ASSERT_EQ(got.size(), want.size()) << r.out;
    const double s = 72.0 / kDpi;
    // pdftotext orders words by its own reading flow; match them by text.
    for (const Word& w : want) {
        SCOPED_TRACE(w.text);
        auto it = std::find_if(got.begin(), got.end(), [&](const Box& b) { return b.text == w.text; });
        ASSERT_NE(it, got.end()) << r.out;
        // At 200 dpi a pixel is 0.36 points, so "Invoice" must run from 36 to 144 across and from
        // 43.2 to 64.8 down.
        EXPECT_NEAR(it->x0, w.x * s, 0.05);
        EXPECT_NEAR(it->y0, w.y * s, 0.05);
        EXPECT_NEAR(it->x1, (w.x + w.w) * s, 0.05);
        EXPECT_NEAR(it->y1, (w.y + w.h) * s, 0.05);
    }
}

TEST_F(TextLayer, PdftotextReadsALineWithSingleSpaces) {
    const fs::path p = save(made(pages(true)));
    // In raw mode the words come in the order of the content stream, so the first line holds the
    // first two words. The gap between them is 50 pixels, or 18 points, and must be read as one
    // space.
    const Ran r = run("pdftotext -raw -f 1 -l 1 " + arg(p) + " -");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(lines_of(r.out).at(0), "Invoice 2024-05");
}

TEST_F(TextLayer, PdffontsListsTheEmbeddedCidFontOnlyOnPagesWithWords) {
    const fs::path p = save(made(pages(true)));
    const Ran first = run("pdffonts -f 1 -l 1 " + arg(p));
    ASSERT_EQ(first.status, 0) << first.out;
    const auto lines = lines_of(first.out);
    // Two heading lines and one font.
    ASSERT_EQ(lines.size(), 3u) << first.out;
    std::istringstream row(lines[2]);
    std::vector<std::string> f;
    for (std::string s; row >> s;) f.push_back(s);
    // name type... encoding emb sub uni object ID
    ASSERT_GE(f.size(), 9u) << lines[2];
    EXPECT_EQ(f[0], "GlyphLessFont");
    EXPECT_NE(lines[2].find("CID TrueType"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("Identity-H"), std::string::npos) << lines[2];
    // The font type contains a space and takes two fields, so the later columns are counted from
    // the end: object 4 and its generation come last, with the yes and no columns before them.
    const size_t n = f.size();
    EXPECT_EQ(f[n - 5], "yes");  // emb
    EXPECT_EQ(f[n - 3], "yes");  // uni
    EXPECT_EQ(f[n - 2], "4");

    const Ran second = run("pdffonts -f 2 -l 2 " + arg(p));
    ASSERT_EQ(second.status, 0) << second.out;
    // Only the two heading lines are left, so the page without words names no font.
    EXPECT_EQ(lines_of(second.out).size(), 2u) << second.out;
}

TEST_F(TextLayer, WordsChangeNoRenderedPixel) {
    const fs::path with = save(made(pages(true)), "with.pdf");
    const fs::path without = save(made(pages(false)), "without.pdf");
    // Both files are drawn by the same tool at the same resolution, so a difference could come
    // only from the text layer.
    ASSERT_EQ(run("pdftoppm -r 50 " + arg(with) + " " + arg(dir_ / "a")).status, 0);
    ASSERT_EQ(run("pdftoppm -r 50 " + arg(without) + " " + arg(dir_ / "b")).status, 0);
    for (const char* n : {"-1.ppm", "-2.ppm"}) {
        std::ifstream a(dir_ / (std::string("a") + n), std::ios::binary);
        std::ifstream b(dir_ / (std::string("b") + n), std::ios::binary);
        const std::string pa((std::istreambuf_iterator<char>(a)), {});
        const std::string pb((std::istreambuf_iterator<char>(b)), {});
        // Two missing files would read as empty strings and compare equal; a minimum size rules
        // that out.
        EXPECT_GT(pa.size(), 1000u);
        // Compared inside EXPECT_TRUE, so a mismatch prints the name and not two whole images.
        EXPECT_TRUE(pa == pb) << n;
    }
}

TEST_F(TextLayer, GhostscriptAndMupdfRenderEveryPageWithoutAnError) {
    const fs::path p = save(made(pages(true)));
    // The nullpage device goes through every page without producing output, and -q turns off the
    // usual messages, so whatever is printed points to a problem.
    const Ran gs = run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=nullpage " + arg(p));
    EXPECT_EQ(gs.status, 0) << gs.out;
    EXPECT_EQ(gs.out, "");
    const Ran mu = run("mutool draw -q -o /dev/null -r 20 " + arg(p));
    EXPECT_EQ(mu.status, 0) << mu.out;
    // Looks at the messages as well as the exit status, so an error that the tool reports and then
    // recovers from also fails the test.
    EXPECT_EQ(mu.out.find("error"), std::string::npos) << mu.out;
}

}  // namespace
}  // namespace vyr_scan_core::pdf
