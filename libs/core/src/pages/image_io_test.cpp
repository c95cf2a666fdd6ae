/*
 * Checks that image bytes and page files either decode to the expected samples or are refused with
 * a readable sentence, and that a write leaves a whole file behind. Builders make the input in
 * memory: codec_bytes encodes an image, sized_png and tiff_header forge a header, refused and
 * decoded fill rows of a table. Parameterised suites run one test body over each table, while the
 * file tests put the bytes in a temporary folder and go through read_file, write_pam or
 * write_file. Size limits come from the library's constants in some rows and are literal in
 * others, so a changed limit needs both looked at. The write failure set by fail_writes_of
 * outlasts the call that sets it and has to be cleared in the same test.
 */
#include "vyr_scan_core/pages/image_io.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <vyr_testing/testing.hpp>

#include "image_io_test_files.hpp"
#include "image_test_util.hpp"
#include "killed_writer.hpp"

namespace io = vyr_scan_core::image_io;
namespace files = vyr_test_files;
using vyr_paper::Image;
using vyr_test_image::pamfile;
using vyr_test_image::pattern;
using vyr_test_image::slurp;
using vyr_test_image::spit;

namespace {

// The long side of the page of the most pixels at the widest.
constexpr uint32_t kLongestPage = uint32_t(io::kMaxPagePixels / io::kMaxPageShortSide);

// Pure red, green and blue pixels, then white and black: any channel swap shows at once.
Image rgb_probe() {
    Image img(5, 1, 3);
    const uint8_t px[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0};
    img.data.assign(std::begin(px), std::end(px));
    return img;
}

// Each pixel as a block, so that lossy codecs keep its colour in the middle.
Image blocky(const Image& img, uint32_t k) {
    // Integer division maps every output pixel to its source: with k = 16, columns 0 to 15 read
    // source column 0 and columns 16 to 31 read column 1. The channel count stays as it was.
    Image out(img.width * k, img.height * k, img.channels);
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x)
            for (uint8_t c = 0; c < img.channels; ++c)
                out.row(y)[x * img.channels + c] = img.row(y / k)[(x / k) * img.channels + c];
    return out;
}

enum class Codec { Png, Tiff, TiffBigEndian, Ppm, WebpLossless, Jpeg };

// Takes PNG, TIFF and WebP from the test helpers and writes PPM by hand, so those decoders are not
// checked against the library's own encoder. JPEG does come from encode_jpeg at quality 100, whose
// result is dereferenced at once, so the image must be one that it accepts.
std::string codec_bytes(const Image& img, Codec codec) {
    switch (codec) {
        case Codec::Png:
            return files::png(files::raster_of(img));
        case Codec::Tiff:
            return files::tiff(files::raster_of(img));
        case Codec::TiffBigEndian:
            return files::tiff(files::raster_of(img), true);
        case Codec::Ppm: {
            // Gray images become P5 and colour ones P6. A 70 by 45 RGB image gives the header
            // "P6\n70 45\n255\n", followed by 70 * 45 * 3 = 9450 raw samples.
            std::string b = "P" + std::string(img.gray() ? "5" : "6") + "\n" + std::to_string(img.width) +
                            " " + std::to_string(img.height) + "\n255\n";
            return b.append(reinterpret_cast<const char*>(img.data.data()), img.data.size());
        }
        case Codec::WebpLossless:
            return files::webp(img, true);
        case Codec::Jpeg:
            return *io::encode_jpeg(img, 100);
    }
    // The switch returns for each enumerator, so this is reached only by a value outside the enum.
    return {};
}

// Samples that hold a zero byte must be passed as a string built with an explicit length, because
// a plain literal would end at the first zero.
std::string pam(std::string header, std::string samples) {
    return header + samples;
}

}  // namespace

TEST(PamCodec, RoundTripsGrayAndRgbExactly) {
    for (uint8_t channels : {uint8_t(1), uint8_t(3)}) {
        SCOPED_TRACE(int(channels));
        // Width and height differ, so a decoder that swapped the two would fail the comparison.
        Image img = pattern(7, 5, channels);
        auto back = io::decode(io::encode_pam(img));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, img);
    }
}

TEST(PamCodec, HeaderIsTheStandardOne) {
    const std::string rgb = io::encode_pam(pattern(3, 2, 3));
    // rfind with position 0 can match only at the start of the string, which makes this a test for
    // a prefix.
    EXPECT_EQ(rgb.rfind("P7\nWIDTH 3\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", 0), 0u);
    // The header lines take 3 + 8 + 9 + 8 + 11 + 13 + 7 = 59 bytes, and 3 * 2 pixels of 3 channels
    // take 18.
    EXPECT_EQ(rgb.size(), 59u + 18u);
    const std::string gray = io::encode_pam(pattern(3, 2, 1));
    EXPECT_EQ(gray.rfind("P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n", 0), 0u);
}

// encode_pam reports an image it cannot write by an empty string, not by an error value. The three
// cases are a sample count that does not match the size (47 instead of 48), no pixels at all, and
// a channel count other than 1 or 3.
TEST(PamCodec, MalformedImageEncodesToNothing) {
    Image short_data = pattern(4, 4, 3);
    short_data.data.pop_back();
    EXPECT_EQ(io::encode_pam(short_data), "");
    EXPECT_EQ(io::encode_pam(Image{}), "");
    Image two(2, 2, 2);
    EXPECT_EQ(io::encode_pam(two), "");
}

struct PamVariant {
    const char* name;
    std::string bytes;
    Image want;
};

// GoogleTest finds PrintTo by argument-dependent lookup and uses it to show the parameter. The
// name alone keeps raw image bytes out of the test output. The other row types below do the same.
void PrintTo(const PamVariant& v, std::ostream* os) {
    *os << v.name;
}

class PamVariants : public ::testing::TestWithParam<PamVariant> {};

// Images are compared whole, so a row also fixes the number of channels that decode returns, not
// just the sample values.
TEST_P(PamVariants, DecodeTo8Bit) {
    auto got = io::decode(GetParam().bytes);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, GetParam().want);
}

// Samples are given row by row with channels interleaved, and assign replaces whatever the
// constructor put there. The caller must pass w * h * c of them, as nothing here checks the count.
Image make(uint32_t w, uint32_t h, uint8_t c, std::vector<uint8_t> data) {
    Image img(w, h, c);
    img.data.assign(data.begin(), data.end());
    return img;
}

// Samples are scaled from MAXVAL to 255: the 16-bit 0x8080 is 32896, and 32896 * 255 / 65535 =
// 128, while with MAXVAL 1 the sample 1 becomes 255. Alpha is dropped without blending, so a pixel
// with alpha 0 keeps its colour. The last row also shows that TUPLTYPE may be left out.
INSTANTIATE_TEST_SUITE_P(
    Forms, PamVariants,
    ::testing::Values(
        PamVariant{"CommentsAndBlankLines",
                   pam("P7\n# made by hand\nWIDTH 2\n\nHEIGHT 1\n  DEPTH 1\nMAXVAL 255\nTUPLTYPE "
                       "GRAYSCALE\nENDHDR\n",
                       "\x10\x20"),
                   make(2, 1, 1, {0x10, 0x20})},
        PamVariant{"SixteenBitRgb",
                   pam("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 65535\nTUPLTYPE RGB\nENDHDR\n",
                       std::string("\xff\xff\x00\x00\x80\x80", 6)),
                   make(1, 1, 3, {255, 0, 128})},
        PamVariant{"RgbAlphaDropsAlpha",
                   pam("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                       std::string("\x0a\x14\x1e\x00", 4)),
                   make(1, 1, 3, {10, 20, 30})},
        PamVariant{"GrayAlphaKeepsGray",
                   pam("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n",
                       std::string("\x05\xff\x06\x00", 4)),
                   make(2, 1, 1, {5, 6})},
        PamVariant{"BlackAndWhiteStretched",
                   pam("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n",
                       std::string("\x00\x01", 2)),
                   make(2, 1, 1, {0, 255})},
        PamVariant{"SurplusBytesIgnored",
                   pam("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n", "\x07zzzz"),
                   make(1, 1, 1, {7})}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadInput {
    const char* name;
    std::string bytes;
    std::string message;  // a part of the expected sentence
};

void PrintTo(const BadInput& v, std::ostream* os) {
    *os << v.name;
}

class ImageDecodeErrors : public ::testing::TestWithParam<BadInput> {};

TEST_P(ImageDecodeErrors, GiveASentence) {
    auto got = io::decode(GetParam().bytes);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find(GetParam().message), std::string::npos) << got.error().message;
    // A refusal is shown to a person as a sentence, so it has to end in a full stop whatever the
    // input was.
    EXPECT_EQ(got.error().message.back(), '.');
}

// In the overflowing row, 4294967295 squared still fits in 64 bits, but 4 channels of 2 bytes each
// make the byte count wrap, so the size must be refused by a check that cannot overflow. The cut
// PNG keeps 40 bytes: the 8-byte signature, the 25-byte IHDR chunk and 7 bytes of what follows.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ImageDecodeErrors,
    ::testing::Values(
        BadInput{"Empty", "", "The image file is empty."},
        BadInput{"Garbage", "hello, this is text", "not an image"},
        BadInput{"PamCutShort", "P7\nWIDTH 4\nHEIGHT 4\nDEPTH 3\nMAXVAL 255\nENDHDR\nabc", "cut short"},
        BadInput{"PamWithoutEnd", "P7\nWIDTH 4\nHEIGHT 4\nDEPTH 3\n", "cut short"},
        BadInput{"PamZeroWidth", "P7\nWIDTH 0\nHEIGHT 4\nDEPTH 3\nMAXVAL 255\nENDHDR\n", "WIDTH"},
        BadInput{"PamNegativeHeight", "P7\nWIDTH 2\nHEIGHT -4\nDEPTH 3\nMAXVAL 255\nENDHDR\n", "HEIGHT"},
        BadInput{"PamMissingDepth", "P7\nWIDTH 2\nHEIGHT 4\nMAXVAL 255\nENDHDR\n", "lacks"},
        BadInput{"PamFiveChannels", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n12345",
                 "5 channels"},
        BadInput{"PamHugeMaxval", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 70000\nENDHDR\n12", "MAXVAL"},
        BadInput{"PamOverflowingSize",
                 "P7\nWIDTH 4294967295\nHEIGHT 4294967295\nDEPTH 4\nMAXVAL 65535\nENDHDR\n", "too large"},
        BadInput{"PamUnknownWord", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nCOLOUR 3\nMAXVAL 255\nENDHDR\nx",
                 "COLOUR"},
        BadInput{"PngCutShort", codec_bytes(rgb_probe(), Codec::Png).substr(0, 40), "cut short"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CodecCase {
    const char* name;
    Codec codec;
    // The greatest difference allowed for a single sample: 0 for lossless codecs, more where
    // compression changes the values.
    int tolerance;
};

void PrintTo(const CodecCase& v, std::ostream* os) {
    *os << v.name;
}

class ImageCodecs : public ::testing::TestWithParam<CodecCase> {};

// A decode that swapped the channels would turn the red probe blue.
TEST_P(ImageCodecs, DecodeInRgbOrder) {
    const Image probe = rgb_probe();
    auto got = io::decode(codec_bytes(blocky(probe, 16), GetParam().codec));
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->width, probe.width * 16);
    // Must hold before the loop, which steps through each row three samples at a time.
    ASSERT_EQ(got->channels, 3);
    // Pixel 2, the blue one, is read in row 8 at column 2 * 16 + 8 = 40, whose samples start at
    // index 120. Near a block's edge, JPEG would mix in the neighbour's colour and blur the
    // result.
    for (uint32_t x = 0; x < probe.width; ++x)  // the middle of each block
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(int(got->row(8)[(x * 16 + 8) * 3 + c]), int(probe.data[x * 3 + c]),
                        GetParam().tolerance)
                << "pixel " << x << " channel " << c;
}

INSTANTIATE_TEST_SUITE_P(Codecs, ImageCodecs,
                         ::testing::Values(CodecCase{"Png", Codec::Png, 0}, CodecCase{"Tiff", Codec::Tiff, 0},
                                           CodecCase{"TiffBigEndian", Codec::TiffBigEndian, 0},
                                           CodecCase{"Ppm", Codec::Ppm, 0},
                                           CodecCase{"WebpLossless", Codec::WebpLossless, 0},
                                           CodecCase{"Jpeg", Codec::Jpeg, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows and columns in their order, every sample as it was.
TEST(ImageCodecsByHand, LosslessOnesGiveBackEverySample) {
    for (Codec codec : {Codec::Png, Codec::Tiff, Codec::TiffBigEndian, Codec::Ppm, Codec::WebpLossless}) {
        for (uint8_t channels : {uint8_t(1), uint8_t(3)}) {
            if (codec == Codec::WebpLossless && channels == 1) continue;  // WebP has no gray
            SCOPED_TRACE(testing::Message() << int(codec) << " with " << int(channels) << " channels");
            // Both sides are odd and differ from each other, so swapped sides or a row padded to
            // an even length would show.
            const Image img = pattern(37, 23, channels);
            auto got = io::decode(codec_bytes(img, codec));
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, img);
        }
    }
}

TEST(ImageCodecsByHand, NetpbmP6AndP5) {
    // The lengths are explicit because the samples contain zero bytes: 11 bytes of header and 6
    // samples make 17. The gray file below has 11 and 3, which makes 14.
    auto rgb = io::decode(std::string("P6\n2 1\n255\n\xff\x00\x00\x00\x00\xff", 17));
    ASSERT_TRUE(rgb) << rgb.error().message;
    EXPECT_EQ(*rgb, make(2, 1, 3, {255, 0, 0, 0, 0, 255}));
    auto gray = io::decode(std::string("P5\n3 1\n255\n\x01\x02\x03", 14));
    ASSERT_TRUE(gray) << gray.error().message;
    EXPECT_EQ(*gray, make(3, 1, 1, {1, 2, 3}));
}

TEST(ImageCodecsByHand, SixteenBitAndAlphaPng) {
    // 16-bit RGB, red: the samples big-endian.
    files::Raster r16{2, 1, 3, 16, {0xff, 0xff, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}};
    // Each 16-bit sample comes down to 8 bits, so 0xffff must give 255 and not wrap or keep a
    // stray low byte as a sample of its own.
    auto red = io::decode(files::png(r16));
    ASSERT_TRUE(red) << red.error().message;
    EXPECT_EQ(*red, make(2, 1, 3, {255, 0, 0, 255, 0, 0}));

    // Alpha is discarded, not applied: blending this pixel with any background would lose 10, 20,
    // 30.
    files::Raster rgba{1, 1, 4, 8, {10, 20, 30, 0}};  // fully transparent
    auto rgb = io::decode(files::png(rgba));
    ASSERT_TRUE(rgb) << rgb.error().message;
    EXPECT_EQ(*rgb, make(1, 1, 3, {10, 20, 30}));
}

TEST(JpegEncode, EncodesInRgbOrderAndKeepsGray) {
    Image big(16, 16, 3);
    for (size_t i = 0; i < big.pixels(); ++i) big.data[i * 3] = 250;  // red
    auto jpeg = io::encode_jpeg(big, 90);
    ASSERT_TRUE(jpeg) << jpeg.error().message;
    // The two bytes of the JPEG start-of-image marker.
    EXPECT_EQ(jpeg->substr(0, 2), "\xff\xd8");
    auto back = io::decode(*jpeg);
    ASSERT_TRUE(back);
    // Sample 0 is the red of the first pixel and sample 2 its blue. The wide bounds allow for
    // lossy coding, yet swapped channels would fail both checks.
    EXPECT_GT(back->data[0], 200);
    EXPECT_LT(back->data[2], 50);

    auto gray = io::encode_jpeg(Image(16, 8, 1, 77), 82);
    ASSERT_TRUE(gray);
    auto gray_back = io::decode(*gray);
    ASSERT_TRUE(gray_back);
    // A gray image must stay at one channel through encoder and decoder, rather than come back as
    // RGB with three equal samples.
    EXPECT_EQ(gray_back->channels, 1);
    EXPECT_EQ(gray_back->width, 16u);
    EXPECT_NEAR(gray_back->data[0], 77, 2);
}

TEST(JpegEncode, RefusesAnEmptyImage) {
    auto r = io::encode_jpeg(Image{}, 82);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
}

struct FitCase {
    uint32_t w, h, want_w, want_h;
};

TEST(PreviewFit, TouchesTheBox) {
    // The smaller of the two scales wins, and small images are scaled up as well. For 2550 by 3300
    // the scale is 1400 / 3300, so the width is 1081.8, rounded to 1082. For 1 by 100000 the width
    // would round to 0 and is held at 1. An input with a zero side gives 0 by 0.
    const FitCase rows[] = {
        {1000, 500, 1400, 700}, {2550, 3300, 1082, 1400}, {1400, 1400, 1400, 1400},
        {100, 50, 1400, 700},   {1, 100000, 1, 1400},     {0, 100, 0, 0},
        {7, 0, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h);
        EXPECT_EQ(io::fit_size(r.w, r.h, 1400, 1400), (io::Size{r.want_w, r.want_h}));
    }
}

TEST(ImageResize, GivesExactlyTheSizeAndAverages) {
    Image img(4, 2, 1);
    // Two equal rows of 0, 100, 200, 200. Halved, the left output pixel covers 0, 100, 0, 100 and
    // must be their mean, 50; picking the nearest sample would give 0 or 100. The right one covers
    // four samples of 200.
    img.data = {0, 100, 200, 200, 0, 100, 200, 200};
    auto half = io::resize(img, {2, 1});
    ASSERT_TRUE(half) << half.error().message;
    EXPECT_EQ(*half, make(2, 1, 1, {50, 200}));
    auto up = io::resize(pattern(3, 3, 3), {10, 7});
    ASSERT_TRUE(up);
    EXPECT_EQ(up->width, 10u);
    EXPECT_EQ(up->height, 7u);
    EXPECT_EQ(up->channels, 3);
    // A target with a zero side is refused instead of giving an empty image.
    EXPECT_FALSE(io::resize(img, {0, 1}));
}

class ImageFiles : public vyr_test_image::TempDirTest {};

TEST_F(ImageFiles, WritePamIsReadByNetpbmAndByUs) {
    for (uint8_t channels : {uint8_t(1), uint8_t(3)}) {
        SCOPED_TRACE(int(channels));
        // Larger than the first read chunk, so the direct read path runs past it.
        Image img = pattern(301, 53, channels);
        auto path = dir_ / "page.pnm";
        ASSERT_TRUE(io::write_pam(path, img));
        EXPECT_EQ(pamfile(path),
                  channels == 1 ? "PAM RAW 301 53 1 255 GRAYSCALE" : "PAM RAW 301 53 3 255 RGB");
        // The file must hold exactly the bytes that encode_pam would give, with nothing before or
        // after them.
        EXPECT_EQ(std::filesystem::file_size(path), io::encode_pam(img).size());
        auto back = io::read_file(path);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, img);
        EXPECT_TRUE(vyr_testing::temporaries_in(dir_).empty());
    }
}

TEST_F(ImageFiles, ReadFileOfOtherFormatsAndOfCutPam) {
    spit(dir_ / "probe.png", codec_bytes(rgb_probe(), Codec::Png));
    auto png = io::read_file(dir_ / "probe.png");
    ASSERT_TRUE(png) << png.error().message;
    EXPECT_EQ(*png, rgb_probe());

    std::string whole = io::encode_pam(pattern(200, 40, 3));
    // One byte is enough to make the file incomplete: 23999 of the 24000 samples remain behind an
    // intact header.
    spit(dir_ / "cut.pnm", whole.substr(0, whole.size() - 1));
    auto cut = io::read_file(dir_ / "cut.pnm");
    ASSERT_FALSE(cut);
    // read_file puts the path and a colon before the decoder's own sentence, so the whole message
    // is compared here and not just a part of it.
    EXPECT_EQ(cut.error().message, (dir_ / "cut.pnm").string() + ": The image file is cut short.");
    EXPECT_EQ(cut.error().kind, io::ImageError::Kind::CutShort);
}

// The size its first bytes name is heard before the pixels are decoded, once, and it is the size
// decoded; a file whose first bytes name no size, or one that cannot be read, is heard of not at all.
TEST_F(ImageFiles, ReadFileTellsTheSizeItsHeaderNames) {
    const Image small = pattern(70, 45, 3);
    // The header of this copy still names 70 by 45, but the last of its 9450 samples is missing.
    // The read must fail without the callback being called, although a size could be had from the
    // header.
    std::string cut_pam = io::encode_pam(small);
    cut_pam.pop_back();
    struct Case {
        const char* name;
        std::string bytes;
        // With no value here, the callback must not be called.
        std::optional<io::Size> told;
        bool reads;
    } cases[] = {
        {"png", codec_bytes(small, Codec::Png), io::Size{70, 45}, true},
        {"jpeg", codec_bytes(small, Codec::Jpeg), io::Size{70, 45}, true},
        {"tiff", codec_bytes(small, Codec::Tiff), io::Size{70, 45}, true},
        {"pam", io::encode_pam(small), io::Size{70, 45}, true},
        {"cut pam", cut_pam, std::nullopt, false},
        {"not an image", "GIF89a\x10\x00\x10\x00", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(dir_ / "page", c.bytes);
        std::vector<io::Size> heard;
        // Sizes are collected in a vector instead of a single variable, so that a second call for
        // the same file would be noticed.
        auto got = io::read_file(dir_ / "page", [&](io::Size size) { heard.push_back(size); });
        EXPECT_EQ(bool(got), c.reads);
        // Has to stop the test on a mismatch, because heard[0] is read below.
        ASSERT_EQ(heard.size(), c.told ? 1u : 0u);
        if (!c.told) continue;
        EXPECT_EQ(heard[0], *c.told);
        if (got) {
            EXPECT_EQ((io::Size{got->width, got->height}), heard[0]);
        }
    }
}

TEST_F(ImageFiles, ReadFileNamesTheMissingFile) {
    auto r = io::read_file(dir_ / "raw-0001.pnm");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("raw-0001.pnm"), std::string::npos);
    EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos) << r.error().message;
    // Named once: the sentence of the file layer already holds the path.
    const std::string& m = r.error().message;
    // The first and the last occurrence are at the same place, so there is just one.
    EXPECT_EQ(m.find("raw-0001.pnm"), m.rfind("raw-0001.pnm")) << m;
    EXPECT_EQ(r.error().kind, io::ImageError::Kind::File);
    auto d = io::read_file(dir_);
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().message.find("Is a directory"), std::string::npos) << d.error().message;
}

// A write that cannot finish leaves the old file whole and no temporary behind.
TEST_F(ImageFiles, FailedWriteKeepsTheOldFile) {
    auto path = dir_ / "clean-0001.pnm";
    Image old = pattern(5, 5, 1);
    ASSERT_TRUE(io::write_pam(path, old));
    // From here on, writes of the file with this name fail with ENOSPC, as on a full disk. The
    // earlier write_pam had to come first so that there is an old file to keep.
    vyr_scan_core::files::fail_writes_of("clean-0001.pnm", ENOSPC);
    auto r = io::write_pam(path, pattern(9, 9, 3));
    // Clears the failure before any assertion: a failed ASSERT leaves the test at once, and the
    // failure would otherwise still be set for the tests that follow in this process.
    vyr_scan_core::files::fail_writes_of({}, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(vyr_testing::temporaries_in(dir_).empty());
    EXPECT_NE(r.error().message.find("clean-0001.pnm"), std::string::npos) << r.error().message;
    // Reads the page back through the normal path: the old 5 by 5 gray image must still be there,
    // not the 9 by 9 colour one.
    auto still = io::read_file(path);
    ASSERT_TRUE(still);
    EXPECT_EQ(*still, old);

    auto blocked = dir_ / "view-0001-1.jpg";
    std::filesystem::create_directories(blocked / "inside");  // rename over a full folder fails
    auto w = io::write_file(blocked, "bytes");
    ASSERT_FALSE(w);
    EXPECT_TRUE(vyr_testing::temporaries_in(dir_).empty());
    // The folder "none" does not exist, and write_pam must fail instead of creating it.
    EXPECT_FALSE(io::write_pam(dir_ / "none" / "x.pnm", old));
}

// A page file's writer killed at any moment leaves the old file or the new one, never a part.
TEST(PageFile, KilledWriterLeavesTheOldFileOrTheNewOneWhole) {
    // The callback writes one of two versions of the page, chosen by its second argument. They
    // differ both in width, 500 against 700, and in every sample, 100 against 200, so a file
    // mixing the two can be told from either whole one.
    vyr_core_test::expect_whole_after_kills(
        "clean-0001.pnm", [](const std::filesystem::path& data, bool second) {
            Image image(second ? 700 : 500, 400, 3);
            std::fill(image.data.begin(), image.data.end(), uint8_t(second ? 200 : 100));
            (void)io::write_pam(data / "clean-0001.pnm", image);
        });
}

TEST_F(ImageFiles, WriteFileReplacesWhole) {
    auto path = dir_ / "view-0001-1.jpg";
    ASSERT_TRUE(io::write_file(path, "a much longer first content"));
    // The second content is shorter on purpose: overwriting in place without cutting the file
    // would leave the tail of the first one after "short".
    ASSERT_TRUE(io::write_file(path, "short"));
    EXPECT_EQ(slurp(path), "short");
}

namespace {

// The three sizes multiply to 2^64 - 1: a check that adds the header's length wraps.
const std::string kHugePam = "P7\nWIDTH 1722007169\nHEIGHT 3570783445\nDEPTH 3\nMAXVAL 255\nENDHDR\nabc";

// One fixed image of 70 by 45 for the header tables, whose rows repeat that size as literals.
// Changing it here means changing them too.
std::string encoded(Codec codec) {
    return codec_bytes(pattern(70, 45, 3), codec);
}

using files::put_be32;

// A real PNG's header with the size changed, its checksum made to fit: the decoder reads the
// size and goes on to the pixels, which are far fewer.
std::string sized_png(uint32_t w, uint32_t h) {
    // The width is at byte 16 and the height at byte 20, after the 8-byte signature and the 4-byte
    // length and 4-byte type of the IHDR chunk, which starts at byte 8. Without the corrected
    // checksum, the file could be refused for its CRC before its size was ever judged.
    std::string b = codec_bytes(pattern(2, 2, 3), Codec::Png);
    put_be32(b, 16, w);
    put_be32(b, 20, h);
    files::fix_png_crc(b, 8);
    return b;
}

std::string sized_jpeg(uint16_t w, uint16_t h) {
    std::string b = codec_bytes(pattern(16, 16, 3), Codec::Jpeg);
    // Finds the baseline frame header. After the 2-byte marker come 2 bytes of length and 1 of
    // precision, so the height starts 5 bytes in and the width 7 bytes in, height first. Both are
    // big-endian: 60000 is written as 0xEA, 0x60. The test image must therefore be encoded as
    // baseline JPEG.
    const size_t sof = b.find("\xff\xc0");
    b[sof + 5] = char(h >> 8), b[sof + 6] = char(h);
    b[sof + 7] = char(w >> 8), b[sof + 8] = char(w);
    return b;
}

// Little-endian TIFF with one directory: width, length, deflate compression; `extra` entries
// (tag, value) after them.
std::string tiff_header(uint32_t w, uint32_t h, std::vector<std::pair<uint16_t, uint32_t>> extra = {}) {
    // The byte order mark, the number 42 and the offset of the directory, which follows at byte 8.
    // Its explicit length keeps the zero bytes.
    std::string b("II*\0\x08\0\0\0", 8);
    auto u16 = [&](uint16_t v) { b += char(v & 0xff), b += char(v >> 8); };
    auto u32 = [&](uint32_t v) { u16(uint16_t(v)), u16(uint16_t(v >> 16)); };
    // The entry count must match the entries written below: six fixed ones and the extra ones.
    // Each takes 12 bytes, made of tag, type (3 for short, 4 for long), count and value.
    u16(uint16_t(6 + extra.size()));
    u16(256), u16(4), u32(1), u32(w);
    u16(257), u16(4), u32(1), u32(h);
    u16(259), u16(3), u32(1), u32(8);
    u16(273), u16(4), u32(1), u32(100);  // the strip's offset
    u16(278), u16(4), u32(1), u32(h);
    u16(279), u16(4), u32(1), u32(900);
    // Extra entries are appended without sorting by tag, so passing tag 256 or 257 gives a second
    // width or length that contradicts the first.
    for (auto [tag, v] : extra) u16(tag), u16(4), u32(1), u32(v);
    // An offset of zero ends the chain of directories.
    u32(0);
    // Without extra entries the header ends at byte 86, with one at byte 98. The strip, declared
    // as 900 bytes from byte 100, thus lies wholly within the filler. More than one extra entry
    // would push the directory into the strip.
    return b + std::string(1000, '\x78');
}

// A photo-like page large enough that 60 KB is well short of the whole file.
std::string real_jpeg() {
    Image img(1200, 900, 3);
    for (uint32_t y = 0; y < img.height; ++y)
        for (uint32_t x = 0; x < img.width; ++x)
            for (int c = 0; c < 3; ++c)
                img.row(y)[x * 3 + c] = uint8_t((x * 7 + y * 13 + c * 50 + (x * y) % 97) & 0xFF);
    auto jpeg = io::encode_jpeg(img, 90);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. An
    // encoder failure gives an empty string.
    EXPECT_TRUE(jpeg);
    return jpeg ? *jpeg : std::string();
}

}  // namespace

struct HostileInput {
    const char* name;
    std::string bytes;
    std::string message;  // a part of the refusal
};

void PrintTo(const HostileInput& v, std::ostream* os) {
    *os << v.name;
}

class ImageHostileInputs : public ::testing::TestWithParam<HostileInput> {
  protected:
    // A new folder for each test, removed with the fixture, so one row's input file cannot be seen
    // by the next.
    vyr_testing::TempDir dir_;
};

// Every input gives its sentence, from bytes and from a file alike, and leaves no file behind.
TEST_P(ImageHostileInputs, AreRefusedWithASentence) {
    const auto& row = GetParam();
    auto from_bytes = io::decode(row.bytes);
    ASSERT_FALSE(from_bytes);
    EXPECT_NE(from_bytes.error().message.find(row.message), std::string::npos) << from_bytes.error().message;
    // The same bytes again through read_file, which has its own way of reading PAM files. Both
    // ways must give the same part of the sentence.
    spit(dir_.path() / "input", row.bytes);
    auto from_file = io::read_file(dir_.path() / "input");
    ASSERT_FALSE(from_file);
    EXPECT_NE(from_file.error().message.find(row.message), std::string::npos) << from_file.error().message;
}

// The sizes in the first row multiply to a number that just fits in 64 bits, so it is the page
// limit that must refuse them. In the second row, 4294967295 squared times 4 no longer fits, and
// the expected sentence is a different one.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ImageHostileInputs,
    ::testing::Values(HostileInput{"PamSizeOfTwoToThe64", kHugePam, "larger than any scanned page"},
                      HostileInput{"PamOverflowingHeader",
                                   "P7\nWIDTH 4294967295\nHEIGHT 4294967295\nDEPTH 4\nMAXVAL 255\nENDHDR\n",
                                   "too large"},
                      HostileInput{"JpegCutAt60Kb", real_jpeg().substr(0, 60000), "cut short"},
                      HostileInput{"JpegCutInItsHeader", real_jpeg().substr(0, 100), "cut short"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageHostile, AWholeJpegStillReads) {
    const std::string whole = real_jpeg();
    // Guards the cut rows above: the cut at 60000 bytes is meant to fall well inside the pixel
    // data, so the whole file must be more than twice as long.
    ASSERT_GT(whole.size(), 120000u);
    auto got = io::decode(whole);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->width, 1200u);
}

// Bombs by header: a few bytes that promise gigabytes are refused before any codec allocates.
INSTANTIATE_TEST_SUITE_P(
    Bombs, ImageHostileInputs,
    ::testing::Values(
        HostileInput{"Png30000Square", sized_png(30000, 30000), "30000 × 30000 pixels, larger"},
        HostileInput{"Png30000SquareThenGarbage",
                     sized_png(30000, 30000).substr(0, 33) + std::string(4000, '\0'),
                     "30000 × 30000 pixels, larger"},
        HostileInput{"TiffDeflate100000", tiff_header(100000, 100000), "larger than any scanned page"},
        HostileInput{"JpegFrame60000", sized_jpeg(60000, 60000), "larger than any scanned page"},
        HostileInput{"JpegFrame65535", sized_jpeg(65535, 65535), "JPEG image is damaged"},
        HostileInput{"PamSquare30000", "P7\nWIDTH 30000\nHEIGHT 30000\nDEPTH 3\nMAXVAL 255\nENDHDR\nx",
                     "larger than any scanned page"},
        HostileInput{"PngZeroWidth", sized_png(0, 10), "width is zero"},
        HostileInput{"PngCutInItsHeader", sized_png(10, 10).substr(0, 20), "cut short"},
        HostileInput{"PngSignatureOnly", sized_png(10, 10).substr(0, 8), "cut short"},
        HostileInput{"TiffMagicOnly", std::string("II*\0", 4), "cut short"},
        HostileInput{"Bmp", "BM\x36\x00\x00\x00", "PNM, PAM, PNG, JPEG, TIFF or WebP"},
        HostileInput{"JpegMarkerOnly", "\xff\xd8\xff", "cut short"},
        HostileInput{"RiffOnly", "RIFF", "not an image"},
        HostileInput{"UnknownFormat", "GIF89a\x10\x00\x10\x00", "not an image in a format"}),
    [](const auto& info) { return std::string(info.param.name); });

struct HeaderCase {
    const char* name;
    std::string bytes;
    io::Size want;
};

void PrintTo(const HeaderCase& v, std::ostream* os) {
    *os << v.name;
}

class ImageHeaderSizes : public ::testing::TestWithParam<HeaderCase> {};

// The size is read from the header alone, as the codecs' own writers lay it out.
TEST_P(ImageHeaderSizes, AreTheImagesSize) {
    // Passes the complete bytes, though many rows hold pixel data that would not decode at the
    // stated size. A header_size that touched the pixels would fail on them.
    auto got = io::header_size(GetParam().bytes);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, GetParam().want);
}

// The forged PNG rows carry the pixels of a 2 by 2 image behind headers that name huge pages. In
// the raw PBM, 70 pixels of one bit need 9 bytes a row, hence 45 * 9. The largest page is tried
// upright and across, since the limit on the short side applies to whichever side is shorter.
INSTANTIATE_TEST_SUITE_P(
    Formats, ImageHeaderSizes,
    ::testing::Values(HeaderCase{"Png", encoded(Codec::Png), {70, 45}},
                      HeaderCase{"Jpeg", encoded(Codec::Jpeg), {70, 45}},
                      HeaderCase{"Tiff", encoded(Codec::Tiff), {70, 45}},
                      HeaderCase{"Webp", files::webp(pattern(70, 45, 3), false), {70, 45}},
                      HeaderCase{"WebpLossless", encoded(Codec::WebpLossless), {70, 45}},
                      HeaderCase{"Ppm", encoded(Codec::Ppm), {70, 45}},
                      HeaderCase{"PgmPlain", "P2\n70 45\n255\n" + std::string(45 * 70, '1'), {70, 45}},
                      HeaderCase{
                          "PbmWithComment", "P4\n# by hand\n70 45\n" + std::string(45 * 9, 0), {70, 45}},
                      HeaderCase{"Pam", io::encode_pam(pattern(70, 45, 3)), {70, 45}},
                      HeaderCase{"LargestPage",
                                 sized_png(io::kMaxPageShortSide, kLongestPage),
                                 {io::kMaxPageShortSide, kLongestPage}},
                      HeaderCase{"LargestPageAcross",
                                 sized_png(kLongestPage, io::kMaxPageShortSide),
                                 {kLongestPage, io::kMaxPageShortSide}},
                      HeaderCase{"LongReceipt", sized_png(2550, 66000), {2550, 66000}}),
    [](const auto& info) { return std::string(info.param.name); });

// The scanners' largest pages: the fujitsu driver's longest sheets on a 12 in feeder at 400 and
// 300 dpi, its 12 × 17 in sheet at 1,200 dpi, and the simulated scanner's largest at 600 dpi.
INSTANTIATE_TEST_SUITE_P(
    ScannersLargest, ImageHeaderSizes,
    ::testing::Values(HeaderCase{"LongestSheetAt400Dpi", sized_png(4800, 64756), {4800, 64756}},
                      HeaderCase{"LongestSheetAt300Dpi", sized_png(3600, 65067), {3600, 65067}},
                      HeaderCase{"WidestSheetAt1200Dpi", sized_png(14400, 20400), {14400, 20400}},
                      HeaderCase{"SimulatedLargest", sized_png(5221, 20387), {5221, 20387}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageHeaderSizes, OnePixelPastThePageIsRefused) {
    // kLongestPage is the pixel limit divided by the short side and rounded down, so one more row
    // or column there must exceed the limit. The first size breaks the short-side limit, and 4800
    // by 64757 is one row longer than the longest sheet accepted in the table above.
    for (const io::Size& s : {io::Size{io::kMaxPageShortSide + 1, io::kMaxPageShortSide + 1},
                              io::Size{io::kMaxPageShortSide, kLongestPage + 1},
                              io::Size{kLongestPage + 1, io::kMaxPageShortSide}, io::Size{4800, 64757}}) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
        auto got = io::header_size(sized_png(s.width, s.height));
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().message.find("larger than any scanned page"), std::string::npos);
    }
}

struct OddFile {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;  // makes the page file
};

void PrintTo(const OddFile& v, std::ostream* os) {
    *os << v.name;
}

class PageFileKinds : public ::testing::TestWithParam<OddFile> {};

// A FIFO held the read until killed and a link to /dev/zero read a gigabyte: only regular files
// are opened, and the sentence names the file.
TEST_P(PageFileKinds, AreRefusedAtOnce) {
    vyr_testing::TempDir dir;
    const auto page = dir.path() / "clean-0001.pnm";
    GetParam().make(page);
    auto got = io::read_file(page);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("Not a regular file"), std::string::npos) << got.error().message;
    EXPECT_NE(got.error().message.find(page.string()), std::string::npos) << got.error().message;
}

// Links are judged by what they lead to, so a link to a device is refused like the device itself.
// /dev/null would read as an empty file, yet the expected sentence is about its kind, not about it
// being empty.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PageFileKinds,
    ::testing::Values(
        OddFile{"Fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        OddFile{"LinkToDevZero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }},
        OddFile{"LinkToFifo",
                [](const auto& p) {
                    // The pipe is made beside the page under a longer name, and the page path
                    // itself becomes the link to it.
                    ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0600), 0);
                    std::filesystem::create_symlink(p.string() + ".fifo", p);
                }},
        OddFile{"LinkToDevNull", [](const auto& p) { std::filesystem::create_symlink("/dev/null", p); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A page file with more bytes than its header promises: the samples read, the rest is not.
TEST(PageFileKinds, PamReadsOnlyWhatItsHeaderPromises) {
    vyr_testing::TempDir dir;
    const auto page = dir.path() / "clean-0001.pnm";
    const Image img = pattern(3, 2, 1);
    spit(page, io::encode_pam(img));
    // A sparse gigabyte after the samples: reading it would take a gigabyte of memory.
    std::filesystem::resize_file(page, io::kMaxFileSize);
    // The file is now exactly kMaxFileSize long, which must still be accepted, and just the 6
    // samples behind the header may end up in the image.
    auto got = io::read_file(page);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, img);
}

namespace {

// One row type for both outcomes: CraftedFiles looks at `refusal` to choose between them, and
// `want` and `tolerance` count only when it is empty. Build rows with refused() or decoded() so
// that the two are not mixed.
struct Crafted {
    const char* name;
    std::string bytes;
    std::string refusal;  // a part of the sentence; empty: the file decodes to `want`
    Image want = {};
    int tolerance = 0;
};

void PrintTo(const Crafted& v, std::ostream* os) {
    *os << v.name;
}

// The refusal must not be empty, or the row would be taken for one that should decode to an empty
// image.
Crafted refused(const char* name, std::string bytes, std::string refusal) {
    return Crafted{name, std::move(bytes), std::move(refusal)};
}

Crafted decoded(const char* name, std::string bytes, Image want, int tolerance = 0) {
    return Crafted{name, std::move(bytes), "", std::move(want), tolerance};
}

// Shared by the rows for formats that the library does not read. It repeats the library's wording,
// so changing the list of formats there means changing it here.
constexpr const char* kFormats =
    "not an image in a format this program can read (PNM, PAM, PNG, JPEG, TIFF or WebP)";

// A progressive file whose last scan comes again and again: each pass repeats the work over
// the whole page.
std::string scans_repeated(size_t times) {
    files::Raster r = files::raster_of(pattern(64, 64, 3));
    std::string b = files::jpeg(r, true);
    // Finds the start of the last scan. The search from the end cannot stop inside compressed
    // data, where JPEG always follows a 0xff data byte with a zero.
    const size_t last = b.rfind("\xff\xda");
    // The last 2 bytes are the end-of-image marker and must stay out of the copy, as must
    // everything before the scan. The copies go between the original last scan and a new end
    // marker, so the file remains well formed and is just very long.
    const std::string scan = b.substr(last, b.size() - 2 - last);
    std::string out = b.substr(0, b.size() - 2);
    for (size_t i = 0; i < times; ++i) out += scan;
    return out + "\xff\xd9";
}

// No cyan or black with full magenta and yellow is red; the table below expects 255, 0, 0 from it.
// The 256 pixels fill 16 by 16.
files::Raster cmyk_red() {
    files::Raster r{16, 16, 4, 8, {}};
    for (int i = 0; i < 256; ++i) r.data.insert(r.data.end(), {0, 255, 255, 0});
    return r;
}

// The length of `pixel` sets the number of channels, and the samples repeat it: with {255, 0, 0},
// sample 4 is pixel[1], the green of the second pixel. It must not be empty, because its size is a
// divisor.
Image solid(uint32_t w, uint32_t h, std::vector<uint8_t> pixel) {
    Image img(w, h, uint8_t(pixel.size()));
    for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = pixel[i % pixel.size()];
    return img;
}

// A raster holds 16-bit samples with the high byte first. The value 0x8080 used below comes down
// to exactly 128, so the expected result does not depend on how a decoder rounds.
files::Raster gray16(uint32_t w, uint32_t h, uint16_t v) {
    files::Raster r{w, h, 1, 16, {}};
    for (size_t i = 0; i < size_t(w) * h; ++i) r.data.insert(r.data.end(), {uint8_t(v >> 8), uint8_t(v)});
    return r;
}

files::Raster rgb16_red(uint32_t w, uint32_t h) {
    files::Raster r{w, h, 3, 16, {}};
    for (size_t i = 0; i < size_t(w) * h; ++i) r.data.insert(r.data.end(), {0xff, 0xff, 0, 0, 0, 0});
    return r;
}

// The samples are palette indexes: 0, 1, 2 in the first row and 2, 1, 0 in the second. The
// optional alpha values make the first entry fully transparent, yet both forms must decode to the
// same colours.
std::string palette_png(bool with_alpha) {
    files::Raster r{3, 2, 1, 8, {0, 1, 2, 2, 1, 0}};
    files::PngOptions o;
    o.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    if (with_alpha) o.palette_alpha = {0, 128, 255};
    return files::png(r, o);
}

// Red, green, blue and then the reverse, which is what the indexes of palette_png select.
Image palette_want() {
    return make(3, 2, 3, {255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0});
}

// Pairs of gray and alpha. The expected image keeps 10, 20 and 30 whatever the alpha beside them,
// even at 0.
files::Raster gray_alpha() {
    return files::Raster{3, 1, 2, 8, {10, 255, 20, 0, 30, 128}};
}

// Rounds down for odd sizes. The images it is used on are large enough to leave the header whole,
// so the cut falls in the pixels: the 30 by 20 PPM has 13 + 1800 bytes and keeps 906, of which 893
// are samples.
std::string half(std::string b) {
    return b.substr(0, b.size() / 2);
}

Image tall_strip() {
    Image img(1, 100000, 1);
    // The period of 251 does not divide any power of two: row 256 holds 5, not 0. Rows lost or
    // repeated in blocks of 256 would therefore show, which a plain 8-bit counter would hide.
    for (uint32_t y = 0; y < img.height; ++y) img.data[y] = uint8_t(y % 251);
    return img;
}

std::string interlaced_png(const Image& img) {
    files::PngOptions o;
    o.interlaced = true;
    return files::png(files::raster_of(img), o);
}

// Writes the rows with the chosen libpng filter, so that the undoing of each filter can be tested
// by itself.
std::string filtered_png(const Image& img, int filter) {
    files::PngOptions o;
    o.filters = filter;
    return files::png(files::raster_of(img), o);
}

// A filtered PNG whose data no longer inflates, its checksums made to fit.
std::string png_with_damaged_data() {
    std::string b = filtered_png(pattern(33, 17, 3), PNG_FILTER_PAETH);
    // find gives the place of the chunk's type, and the chunk starts 4 bytes before it with its
    // length.
    const size_t idat = b.find("IDAT") - 4;
    // The chunk's data begins after 8 bytes of length and type, so this changes byte 20 of the
    // compressed stream. The image must be large enough to have that many bytes.
    b[idat + 8 + 20] = char(b[idat + 8 + 20] ^ 0x55);
    // With its checksum made right again, the chunk passes the CRC test and the damage is met when
    // the data is inflated.
    files::fix_png_crc(b, idat);
    return b;
}

std::string bitmap_png() {
    // Ten pixels in two bytes, highest bit first: 10110000 gives pixels 0 to 7 and the top two
    // bits of the second byte give 8 and 9. The other six bits are padding. A set bit is white
    // here.
    files::Raster r{10, 1, 1, 1, {0b10110000, 0b01000000}};
    return files::png(r);
}

}  // namespace

class CraftedFiles : public ::testing::TestWithParam<Crafted> {};

// The size the guard reports is the size decoded; every refusal is a sentence.
TEST_P(CraftedFiles, AreRefusedWithASentenceOrDecodedRight) {
    const Crafted& row = GetParam();
    auto got = io::decode(row.bytes);
    if (!row.refusal.empty()) {
        ASSERT_FALSE(got) << got->width << " x " << got->height;
        EXPECT_NE(got.error().message.find(row.refusal), std::string::npos) << got.error().message;
        EXPECT_EQ(got.error().message.back(), '.') << got.error().message;
        return;
    }
    ASSERT_TRUE(got) << got.error().message;
    // The size found from the header alone must agree with the decoded image, or a guard that
    // trusts it would judge the wrong size.
    auto size = io::header_size(row.bytes);
    ASSERT_TRUE(size) << size.error().message;
    EXPECT_EQ(*size, (io::Size{got->width, got->height}));
    ASSERT_EQ(got->width, row.want.width);
    ASSERT_EQ(got->height, row.want.height);
    ASSERT_EQ(got->channels, row.want.channels);
    // The size checks stop the test on a mismatch, which keeps the index in the loop below within
    // both images.
    ASSERT_EQ(got->data.size(), row.want.data.size());
    for (size_t i = 0; i < got->data.size(); ++i)
        ASSERT_NEAR(int(got->data[i]), int(row.want.data[i]), row.tolerance) << "sample " << i;
}

// The doubled TIFF entries come in both orders, large then small and small then large, so neither
// taking the first nor taking the last would do: the file must be refused. The largest-page PNG
// passes the size limit but has the data of a 2 by 2 image, so the refusal has to come from its
// pixels. 3000 repeated scans go far beyond the allowed 100.
INSTANTIATE_TEST_SUITE_P(
    Refused, CraftedFiles,
    ::testing::Values(
        refused("TiffWidthTwice", tiff_header(20000, 20000, {{256, 10}}), "width or height twice"),
        refused("TiffLengthTwice", tiff_header(10, 10, {{257, 20000}}), "width or height twice"),
        refused("Exr", std::string("v/1\x01\x02\0\0\0dataWindow\0box2i\0\x10\0\0\0", 30) + std::string(16, 0),
                kFormats),
        refused("Hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 10 +X 50000\n" + std::string(64, 1),
                kFormats),
        refused("Pfm", "PF\n16 16\n-1.0\n" + std::string(16 * 16 * 12, 0), kFormats),
        refused("Jp2",
                std::string("\0\0\0\x0cjP  \r\n\x87\n\0\0\0\x14"
                            "ftypjp2 ",
                            24) +
                    std::string(64, 0),
                kFormats),
        refused("J2kCodestream", std::string("\xff\x4f\xff\x51\0\x29", 6) + std::string(64, 0), kFormats),
        refused("Gif", "GIF89a\x10\x00\x10\x00", kFormats),
        refused("JpegOfThousandsOfScans", scans_repeated(3000), "more than 100 scans"),
        refused("PngOfTheLargestPageWithTinyData", sized_png(io::kMaxPageShortSide, kLongestPage),
                "PNG image is damaged"),
        refused("PngDataDamaged", png_with_damaged_data(), "PNG image is damaged"),
        refused("PngHugeWidthTinyData", sized_png(600000, 2), "PNG image is damaged"),
        refused("PngPastThePage", sized_png(kLongestPage, io::kMaxPageShortSide + 1),
                "larger than any scanned page"),
        refused("PngCutInHalf", half(codec_bytes(pattern(300, 200, 3), Codec::Png)), "cut short"),
        refused("TiffCutInHalf", half(codec_bytes(pattern(300, 200, 3), Codec::Tiff)), "cut short"),
        refused("WebpCutInHalf", half(files::webp(pattern(300, 200, 3), false)), "cut short"),
        refused("PpmCutInHalf", half(codec_bytes(pattern(30, 20, 3), Codec::Ppm)), "cut short"),
        refused("JpegCutInHalf", half(codec_bytes(pattern(300, 200, 3), Codec::Jpeg)), "cut short")),
    [](const auto& info) { return std::string(info.param.name); });

// In PBM a set bit is black, the reverse of the one-bit PNG: 0x80 0x80 over 9 pixels gives black,
// seven white, black. In the plain PPM with maximum 15, the sample 7 becomes 7 * 255 / 15 = 119. A
// tolerance of 255 lets any sample pass, so the progressive row checks just that the file decodes
// with the right size and channels. One-pixel-wide images have no left neighbour for the filters
// to use.
INSTANTIATE_TEST_SUITE_P(
    Decoded, CraftedFiles,
    ::testing::Values(
        decoded("CmykJpeg", files::jpeg(cmyk_red(), false), solid(16, 16, {255, 0, 0}), 8),
        decoded("ProgressiveJpeg", files::jpeg(files::raster_of(pattern(64, 64, 3)), true),
                pattern(64, 64, 3), 255),
        decoded("GrayJpeg", files::jpeg(files::raster_of(solid(16, 8, {77})), false), solid(16, 8, {77}), 2),
        decoded("Png16BitGray", files::png(gray16(5, 3, 0x8080)), solid(5, 3, {128})),
        decoded("Png16BitRgb", files::png(rgb16_red(4, 2)), solid(4, 2, {255, 0, 0})),
        decoded("Tiff16BitGray", files::tiff(gray16(5, 3, 0x8080)), solid(5, 3, {128})),
        decoded("Tiff16BitRgb", files::tiff(rgb16_red(4, 2)), solid(4, 2, {255, 0, 0})),
        decoded("PalettePng", palette_png(false), palette_want()),
        decoded("PalettePngWithAlpha", palette_png(true), palette_want()),
        decoded("GrayAlphaPng", files::png(gray_alpha()), make(3, 1, 1, {10, 20, 30})),
        decoded("GrayAlphaTiff", files::tiff(gray_alpha()), make(3, 1, 1, {10, 20, 30})),
        decoded("OneBitPng", bitmap_png(), make(10, 1, 1, {255, 0, 255, 255, 0, 0, 0, 0, 0, 255})),
        decoded("PlainPbm", "P1\n4 1\n1 0 01", make(4, 1, 1, {0, 255, 255, 0})),
        decoded("PlainPpm", "P3\n1 1\n15\n15 0 7\n", make(1, 1, 3, {255, 0, 119})),
        decoded("RawPbm", std::string("P4\n9 1\n\x80\x80", 10),
                make(9, 1, 1, {0, 255, 255, 255, 255, 255, 255, 255, 0})),
        decoded("OneByHundredThousandPng", files::png(files::raster_of(tall_strip())), tall_strip()),
        decoded("OneByHundredThousandTiff", files::tiff(files::raster_of(tall_strip())), tall_strip()),
        decoded("InterlacedPng", interlaced_png(pattern(33, 17, 3)), pattern(33, 17, 3)),
        decoded("PngRowsUnfiltered", filtered_png(pattern(33, 17, 3), PNG_FILTER_NONE), pattern(33, 17, 3)),
        decoded("PngRowsSub", filtered_png(pattern(33, 17, 3), PNG_FILTER_SUB), pattern(33, 17, 3)),
        decoded("PngRowsUp", filtered_png(pattern(33, 17, 3), PNG_FILTER_UP), pattern(33, 17, 3)),
        decoded("PngRowsAverage", filtered_png(pattern(33, 17, 3), PNG_FILTER_AVG), pattern(33, 17, 3)),
        decoded("PngRowsPaeth", filtered_png(pattern(33, 17, 3), PNG_FILTER_PAETH), pattern(33, 17, 3)),
        decoded("PngRowsPaethOnePixelWide", filtered_png(pattern(1, 5, 3), PNG_FILTER_PAETH),
                pattern(1, 5, 3)),
        decoded("PngRowsAverageOnePixelWide", filtered_png(pattern(1, 5, 3), PNG_FILTER_AVG),
                pattern(1, 5, 3)),
        decoded("GrayPngRowsSub", filtered_png(pattern(33, 17, 1), PNG_FILTER_SUB), pattern(33, 17, 1)),
        decoded("GrayPngRowsAverage", filtered_png(pattern(33, 17, 1), PNG_FILTER_AVG), pattern(33, 17, 1)),
        decoded("GrayPngRowsPaeth", filtered_png(pattern(33, 17, 1), PNG_FILTER_PAETH), pattern(33, 17, 1)),
        decoded("LossyWebp", files::webp(solid(32, 32, {0, 0, 255}), false), solid(32, 32, {0, 0, 255}), 12)),
    [](const auto& info) { return std::string(info.param.name); });
