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

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <vyr_testing/testing.hpp>

#include "image_test_util.hpp"

namespace io = vyr_scan_core::image_io;
using vyr_paper::Image;
using vyr_test_image::pamfile;
using vyr_test_image::pattern;
using vyr_test_image::slurp;
using vyr_test_image::spit;

namespace {

// Pure red, green and blue pixels, then white and black: any channel swap shows at once.
Image rgb_probe() {
    Image img(5, 1, 3);
    const uint8_t px[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0};
    img.data.assign(std::begin(px), std::end(px));
    return img;
}

// Each pixel as a block, so that lossy codecs keep its colour in the middle.
Image blocky(const Image& img, uint32_t k) {
    Image out(img.width * k, img.height * k, img.channels);
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x)
            for (uint8_t c = 0; c < img.channels; ++c)
                out.row(y)[x * img.channels + c] = img.row(y / k)[(x / k) * img.channels + c];
    return out;
}

std::string codec_bytes(const Image& rgb, const std::string& ext, std::vector<int> params = {}) {
    cv::Mat m(int(rgb.height), int(rgb.width), CV_8UC3);
    for (uint32_t y = 0; y < rgb.height; ++y)
        for (uint32_t x = 0; x < rgb.width; ++x) {
            const uint8_t* p = rgb.row(y) + x * 3;
            m.at<cv::Vec3b>(int(y), int(x)) = cv::Vec3b(p[2], p[1], p[0]);
        }
    std::vector<uchar> buf;
    EXPECT_TRUE(cv::imencode(ext, m, buf, params)) << ext;
    return std::string(buf.begin(), buf.end());
}

std::string pam(std::string header, std::string samples) {
    return header + samples;
}

}  // namespace

TEST(PamCodec, RoundTripsGrayAndRgbExactly) {
    for (uint8_t channels : {uint8_t(1), uint8_t(3)}) {
        SCOPED_TRACE(int(channels));
        Image img = pattern(7, 5, channels);
        auto back = io::decode(io::encode_pam(img));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, img);
    }
}

TEST(PamCodec, HeaderIsTheStandardOne) {
    const std::string rgb = io::encode_pam(pattern(3, 2, 3));
    EXPECT_EQ(rgb.rfind("P7\nWIDTH 3\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", 0), 0u);
    EXPECT_EQ(rgb.size(), 59u + 18u);
    const std::string gray = io::encode_pam(pattern(3, 2, 1));
    EXPECT_EQ(gray.rfind("P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n", 0), 0u);
}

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

void PrintTo(const PamVariant& v, std::ostream* os) {
    *os << v.name;
}

class PamVariants : public ::testing::TestWithParam<PamVariant> {};

TEST_P(PamVariants, DecodeTo8Bit) {
    auto got = io::decode(GetParam().bytes);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, GetParam().want);
}

Image make(uint32_t w, uint32_t h, uint8_t c, std::vector<uint8_t> data) {
    Image img(w, h, c);
    img.data = std::move(data);
    return img;
}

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
    EXPECT_EQ(got.error().message.back(), '.');
}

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
        BadInput{"PngCutShort", codec_bytes(rgb_probe(), ".png").substr(0, 40), "not an image"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CodecCase {
    const char* name;
    std::string ext;
    std::vector<int> params;
    int tolerance;
};

void PrintTo(const CodecCase& v, std::ostream* os) {
    *os << v.name;
}

class ImageCodecs : public ::testing::TestWithParam<CodecCase> {};

// The codecs hand out BGR; a decode that forgot to swap would turn the red probe blue.
TEST_P(ImageCodecs, DecodeInRgbOrder) {
    const Image probe = rgb_probe();
    auto got = io::decode(codec_bytes(blocky(probe, 16), GetParam().ext, GetParam().params));
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->width, probe.width * 16);
    ASSERT_EQ(got->channels, 3);
    for (uint32_t x = 0; x < probe.width; ++x)  // the middle of each block
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(int(got->row(8)[(x * 16 + 8) * 3 + c]), int(probe.data[x * 3 + c]),
                        GetParam().tolerance)
                << "pixel " << x << " channel " << c;
}

INSTANTIATE_TEST_SUITE_P(Codecs, ImageCodecs,
                         ::testing::Values(CodecCase{"Png", ".png", {}, 0}, CodecCase{"Tiff", ".tiff", {}, 0},
                                           CodecCase{"Ppm", ".ppm", {cv::IMWRITE_PXM_BINARY, 1}, 0},
                                           CodecCase{
                                               "WebpLossless", ".webp", {cv::IMWRITE_WEBP_QUALITY, 101}, 0},
                                           CodecCase{"Jpeg", ".jpg", {cv::IMWRITE_JPEG_QUALITY, 100}, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageCodecsByHand, NetpbmP6AndP5) {
    auto rgb = io::decode(std::string("P6\n2 1\n255\n\xff\x00\x00\x00\x00\xff", 17));
    ASSERT_TRUE(rgb) << rgb.error().message;
    EXPECT_EQ(*rgb, make(2, 1, 3, {255, 0, 0, 0, 0, 255}));
    auto gray = io::decode(std::string("P5\n3 1\n255\n\x01\x02\x03", 14));
    ASSERT_TRUE(gray) << gray.error().message;
    EXPECT_EQ(*gray, make(3, 1, 1, {1, 2, 3}));
}

TEST(ImageCodecsByHand, SixteenBitAndAlphaPng) {
    cv::Mat m16(1, 2, CV_16UC3, cv::Scalar(0, 0, 65535));  // BGR: red
    std::vector<uchar> buf;
    ASSERT_TRUE(cv::imencode(".png", m16, buf));
    auto red = io::decode(std::string(buf.begin(), buf.end()));
    ASSERT_TRUE(red) << red.error().message;
    EXPECT_EQ(*red, make(2, 1, 3, {255, 0, 0, 255, 0, 0}));

    cv::Mat m4(1, 1, CV_8UC4, cv::Scalar(30, 20, 10, 0));  // BGRA, fully transparent
    ASSERT_TRUE(cv::imencode(".png", m4, buf));
    auto rgb = io::decode(std::string(buf.begin(), buf.end()));
    ASSERT_TRUE(rgb) << rgb.error().message;
    EXPECT_EQ(*rgb, make(1, 1, 3, {10, 20, 30}));
}

TEST(JpegEncode, EncodesInRgbOrderAndKeepsGray) {
    Image big(16, 16, 3);
    for (size_t i = 0; i < big.pixels(); ++i) big.data[i * 3] = 250;  // red
    auto jpeg = io::encode_jpeg(big, 90);
    ASSERT_TRUE(jpeg) << jpeg.error().message;
    EXPECT_EQ(jpeg->substr(0, 2), "\xff\xd8");
    auto back = io::decode(*jpeg);
    ASSERT_TRUE(back);
    EXPECT_GT(back->data[0], 200);
    EXPECT_LT(back->data[2], 50);

    auto gray = io::encode_jpeg(Image(16, 8, 1, 77), 82);
    ASSERT_TRUE(gray);
    auto gray_back = io::decode(*gray);
    ASSERT_TRUE(gray_back);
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
    img.data = {0, 100, 200, 200, 0, 100, 200, 200};
    auto half = io::resize(img, {2, 1});
    ASSERT_TRUE(half) << half.error().message;
    EXPECT_EQ(*half, make(2, 1, 1, {50, 200}));
    auto up = io::resize(pattern(3, 3, 3), {10, 7});
    ASSERT_TRUE(up);
    EXPECT_EQ(up->width, 10u);
    EXPECT_EQ(up->height, 7u);
    EXPECT_EQ(up->channels, 3);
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
        EXPECT_EQ(std::filesystem::file_size(path), io::encode_pam(img).size());
        auto back = io::read_file(path);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, img);
        EXPECT_TRUE(vyr_testing::temporaries_in(dir_).empty());
    }
}

TEST_F(ImageFiles, ReadFileOfOtherFormatsAndOfCutPam) {
    spit(dir_ / "probe.png", codec_bytes(rgb_probe(), ".png"));
    auto png = io::read_file(dir_ / "probe.png");
    ASSERT_TRUE(png) << png.error().message;
    EXPECT_EQ(*png, rgb_probe());

    std::string whole = io::encode_pam(pattern(200, 40, 3));
    spit(dir_ / "cut.pnm", whole.substr(0, whole.size() - 1));
    auto cut = io::read_file(dir_ / "cut.pnm");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, (dir_ / "cut.pnm").string() + ": The image file is cut short.");
}

TEST_F(ImageFiles, ReadFileNamesTheMissingFile) {
    auto r = io::read_file(dir_ / "raw-0001.pnm");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("raw-0001.pnm"), std::string::npos);
    EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos) << r.error().message;
    auto d = io::read_file(dir_);
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().message.find("Is a directory"), std::string::npos) << d.error().message;
}

// A write that cannot finish leaves the old file whole and no temporary behind.
TEST_F(ImageFiles, FailedWriteKeepsTheOldFile) {
    auto path = dir_ / "clean-0001.pnm";
    Image old = pattern(5, 5, 1);
    ASSERT_TRUE(io::write_pam(path, old));
    vyr_scan_core::files::fail_writes_of("clean-0001.pnm", ENOSPC);
    auto r = io::write_pam(path, pattern(9, 9, 3));
    vyr_scan_core::files::fail_writes_of({}, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(vyr_testing::temporaries_in(dir_).empty());
    EXPECT_NE(r.error().message.find("clean-0001.pnm"), std::string::npos) << r.error().message;
    auto still = io::read_file(path);
    ASSERT_TRUE(still);
    EXPECT_EQ(*still, old);

    auto blocked = dir_ / "view-0001-1.jpg";
    std::filesystem::create_directories(blocked / "inside");  // rename over a full folder fails
    auto w = io::write_file(blocked, "bytes");
    ASSERT_FALSE(w);
    EXPECT_TRUE(vyr_testing::temporaries_in(dir_).empty());
    EXPECT_FALSE(io::write_pam(dir_ / "none" / "x.pnm", old));
}

TEST_F(ImageFiles, WriteFileReplacesWhole) {
    auto path = dir_ / "view-0001-1.jpg";
    ASSERT_TRUE(io::write_file(path, "a much longer first content"));
    ASSERT_TRUE(io::write_file(path, "short"));
    EXPECT_EQ(slurp(path), "short");
}

namespace {

// The three sizes multiply to 2^64 - 1: a check that adds the header's length wraps.
const std::string kHugePam = "P7\nWIDTH 1722007169\nHEIGHT 3570783445\nDEPTH 3\nMAXVAL 255\nENDHDR\nabc";

std::string encoded(const std::string& ext, std::vector<int> params = {}) {
    return codec_bytes(pattern(70, 45, 3), ext, std::move(params));
}

std::string encoded_gray(const std::string& ext, std::vector<int> params) {
    cv::Mat m(45, 70, CV_8UC1, cv::Scalar(128));
    std::vector<uchar> buf;
    EXPECT_TRUE(cv::imencode(ext, m, buf, params)) << ext;
    return std::string(buf.begin(), buf.end());
}

void put_be32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char(v >> (24 - 8 * i));
}

// A real PNG's header with the size changed: its checksum no longer fits, which no decoder
// is asked to notice because none runs.
std::string sized_png(uint32_t w, uint32_t h) {
    std::string b = codec_bytes(pattern(2, 2, 3), ".png");
    put_be32(b, 16, w);
    put_be32(b, 20, h);
    return b;
}

std::string sized_jpeg(uint16_t w, uint16_t h) {
    std::string b = codec_bytes(pattern(16, 16, 3), ".jpg");
    const size_t sof = b.find("\xff\xc0");
    b[sof + 5] = char(h >> 8), b[sof + 6] = char(h);
    b[sof + 7] = char(w >> 8), b[sof + 8] = char(w);
    return b;
}

// Little-endian TIFF with one directory: width, length, deflate compression.
std::string tiff_header(uint32_t w, uint32_t h) {
    std::string b("II*\0\x08\0\0\0", 8);
    auto u16 = [&](uint16_t v) { b += char(v & 0xff), b += char(v >> 8); };
    auto u32 = [&](uint32_t v) { u16(uint16_t(v)), u16(uint16_t(v >> 16)); };
    u16(3);
    u16(256), u16(4), u32(1), u32(w);
    u16(257), u16(4), u32(1), u32(h);
    u16(259), u16(3), u32(1), u32(8);
    u32(0);
    return b + std::string(1000, '\x78');
}

std::string float_bytes(const std::string& ext) {
    cv::Mat m(16, 16, CV_32FC3, cv::Scalar(0.2, 0.5, 0.8));
    std::vector<uchar> buf;
    EXPECT_TRUE(cv::imencode(ext, m, buf)) << ext;
    return std::string(buf.begin(), buf.end());
}

// A photo-like page large enough that 60 KB is well short of the whole file.
std::string real_jpeg() {
    Image img(1200, 900, 3);
    for (uint32_t y = 0; y < img.height; ++y)
        for (uint32_t x = 0; x < img.width; ++x)
            for (int c = 0; c < 3; ++c)
                img.row(y)[x * 3 + c] = uint8_t((x * 7 + y * 13 + c * 50 + (x * y) % 97) & 0xFF);
    auto jpeg = io::encode_jpeg(img, 90);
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
    vyr_testing::TempDir dir_;
};

// Every input gives its sentence, from bytes and from a file alike, and leaves no file behind.
TEST_P(ImageHostileInputs, AreRefusedWithASentence) {
    const auto& row = GetParam();
    auto from_bytes = io::decode(row.bytes);
    ASSERT_FALSE(from_bytes);
    EXPECT_NE(from_bytes.error().message.find(row.message), std::string::npos) << from_bytes.error().message;
    spit(dir_.path() / "input", row.bytes);
    auto from_file = io::read_file(dir_.path() / "input");
    ASSERT_FALSE(from_file);
    EXPECT_NE(from_file.error().message.find(row.message), std::string::npos) << from_file.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ImageHostileInputs,
    ::testing::Values(
        HostileInput{"PamSizeOfTwoToThe64", kHugePam, "larger than any scanned page"},
        HostileInput{"PamOverflowingHeader",
                     "P7\nWIDTH 4294967295\nHEIGHT 4294967295\nDEPTH 4\nMAXVAL 255\nENDHDR\n", "too large"},
        HostileInput{"JpegCutAt60Kb", real_jpeg().substr(0, 60000), "the file is cut short"},
        HostileInput{"JpegCutInItsHeader", real_jpeg().substr(0, 100), "the file is cut short"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageHostile, AWholeJpegStillReads) {
    const std::string whole = real_jpeg();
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
        HostileInput{"TiffDeflate100000", tiff_header(100000, 100000), "larger than any scanned page"},
        HostileInput{"JpegFrame65535", sized_jpeg(65535, 65535), "larger than any scanned page"},
        HostileInput{"PamSquare30000", "P7\nWIDTH 30000\nHEIGHT 30000\nDEPTH 3\nMAXVAL 255\nENDHDR\nx",
                     "larger than any scanned page"},
        HostileInput{"PngZeroWidth", sized_png(0, 10), "gives no size"},
        HostileInput{"PngCutInItsHeader", sized_png(10, 10).substr(0, 20), "cut short"},
        HostileInput{"PngSignatureOnly", sized_png(10, 10).substr(0, 8), "cut short"},
        HostileInput{"TiffMagicOnly", std::string("II*\0", 4), "cut short"},
        HostileInput{"BmpMagicOnly", "BM", "cut short"},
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
    auto got = io::header_size(GetParam().bytes);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ImageHeaderSizes,
    ::testing::Values(
        HeaderCase{"Png", encoded(".png"), {70, 45}}, HeaderCase{"Jpeg", encoded(".jpg"), {70, 45}},
        HeaderCase{"Tiff", encoded(".tiff"), {70, 45}}, HeaderCase{"Webp", encoded(".webp"), {70, 45}},
        HeaderCase{"WebpLossless", encoded(".webp", {cv::IMWRITE_WEBP_QUALITY, 101}), {70, 45}},
        HeaderCase{"Bmp", encoded(".bmp"), {70, 45}}, HeaderCase{"Ppm", encoded(".ppm"), {70, 45}},
        HeaderCase{"PgmPlain", encoded_gray(".pgm", {cv::IMWRITE_PXM_BINARY, 0}), {70, 45}},
        HeaderCase{"PbmWithComment", "P4\n# by hand\n70 45\n" + std::string(45 * 9, 0), {70, 45}},
        HeaderCase{"SunRaster", encoded(".ras"), {70, 45}}, HeaderCase{"Jpeg2000", encoded(".jp2"), {70, 45}},
        HeaderCase{"Pfm", float_bytes(".pfm"), {16, 16}}, HeaderCase{"Hdr", float_bytes(".hdr"), {16, 16}},
        HeaderCase{"Exr", float_bytes(".exr"), {16, 16}},
        HeaderCase{"Pam", io::encode_pam(pattern(70, 45, 3)), {70, 45}},
        HeaderCase{"LargestPage", sized_png(io::kMaxPageShortSide, 47245), {io::kMaxPageShortSide, 47245}},
        HeaderCase{
            "LargestPageAcross", sized_png(47245, io::kMaxPageShortSide), {47245, io::kMaxPageShortSide}},
        HeaderCase{"LongReceipt", sized_png(2550, 66000), {2550, 66000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageHeaderSizes, OnePixelPastThePageIsRefused) {
    for (const io::Size& s :
         {io::Size{io::kMaxPageShortSide + 1, io::kMaxPageShortSide + 1},
          io::Size{io::kMaxPageShortSide, 47246}, io::Size{47246, io::kMaxPageShortSide}}) {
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

INSTANTIATE_TEST_SUITE_P(
    Kinds, PageFileKinds,
    ::testing::Values(
        OddFile{"Fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        OddFile{"LinkToDevZero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }},
        OddFile{"LinkToFifo",
                [](const auto& p) {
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
    auto got = io::read_file(page);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, img);
}

struct FileOnlyInput {
    const char* name;
    std::string bytes;
    bool decodes;
};

void PrintTo(const FileOnlyInput& v, std::ostream* os) {
    *os << v.name;
}

class ImageTemporaryFiles : public ::testing::TestWithParam<FileOnlyInput> {};

// The codecs read these formats only from a file; no decode, good or failed, leaves one.
TEST_P(ImageTemporaryFiles, NoneIsLeftBehind) {
    vyr_testing::TempDir tmp;
    const char* old_tmpdir = std::getenv("TMPDIR");
    const std::string saved = old_tmpdir ? old_tmpdir : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::setenv("OPENCV_TEMP_PATH", tmp.path().c_str(), 1);
    auto got = io::decode(GetParam().bytes);
    EXPECT_EQ(bool(got), GetParam().decodes) << (got ? "" : got.error().message);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path()))
        left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
    if (old_tmpdir)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ImageTemporaryFiles,
    ::testing::Values(FileOnlyInput{"PfmWhole", float_bytes(".pfm"), true},
                      FileOnlyInput{"PfmCut", float_bytes(".pfm").substr(0, 40), false},
                      FileOnlyInput{"PfmHugeHeader", "Pf\n100000 100000\n-1\n", false},
                      FileOnlyInput{"HdrWhole", float_bytes(".hdr"), true},
                      FileOnlyInput{"HdrHugeHeader",
                                    "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 100000 +X 100000\n", false},
                      FileOnlyInput{"ExrWhole", float_bytes(".exr"), true},
                      FileOnlyInput{"ExrCut", float_bytes(".exr").substr(0, 60), false}),
    [](const auto& info) { return std::string(info.param.name); });
