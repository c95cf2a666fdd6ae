#pragma once
// The searchable PDF of a batch: page images with an invisible text layer, written in memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <vyr_paper/image.hpp>

namespace vyr_scan_core::pdf {

// A recognised word; its box in image pixels, origin top-left.
struct Word {
    std::string text;  // UTF-8, no white space inside
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    bool operator==(const Word&) const = default;
};

struct PdfPage {
    vyr_paper::Image image;
    std::vector<Word> words;
    uint32_t dpi = 0;  // 0 counts as 1
    bool bw = false;
};

struct DocInfo {
    std::string title;  // empty: no Title entry
    int64_t created = 0;
};

// A page image as it goes into its stream: compressed once, kept until the file is written.
struct EncodedImage {
    enum class Filter : uint8_t { Flate, Dct };
    uint32_t width = 0;
    uint32_t height = 0;
    bool gray = true;  // DeviceGray, else DeviceRGB
    uint8_t bits = 8;
    Filter filter = Filter::Dct;
    std::string data;
};

struct EncodedPage {
    EncodedImage image;
    std::vector<Word> words;
    uint32_t dpi = 0;
};

// The longest side libjpeg accepts.
inline constexpr uint32_t kMaxJpegSide = 65500;

// Compresses one page's image: 1-bit Flate for black-and-white pages, JPEG at `quality`
// otherwise. `number` (from 1) names the page in the error sentence.
tl::expected<EncodedImage, std::string> encode_image(const vyr_paper::Image& image, bool bw, uint8_t quality,
                                                     size_t number);
tl::expected<EncodedPage, std::string> encode_page(PdfPage page, uint8_t quality, size_t number);

// The whole file. Fails only when a page image cannot be encoded.
tl::expected<std::string, std::string> write(const std::vector<PdfPage>& pages, uint8_t quality,
                                             const DocInfo& info);
// The whole file from pages encoded beforehand; each page's bytes are released once copied.
std::string write(std::vector<EncodedPage> pages, const DocInfo& info);

// "(D:20250314093005Z)" for `created` in UTC.
std::string pdf_date(int64_t created);

// The object serialiser: numbered objects into one buffer, then the cross-reference table.
class Writer {
  public:
    explicit Writer(size_t capacity = 8192);

    // Writes "N 0 obj", the body and "endobj".
    void object(uint32_t number, std::string_view body);
    // A stream object whose dictionary is /Length followed by `keys` (written as given).
    void stream(uint32_t number, std::string_view keys, std::string_view data);
    // Appends the cross-reference table and the trailer and hands over the bytes.
    std::string finish(uint32_t root, uint32_t info);

  private:
    void mark(uint32_t number);

    std::string out_;
    std::vector<size_t> offsets_;  // by object number; 0 when not written
};

// Number text for content streams and dictionaries: shortest fixed form, locale-free.
void append_number(std::string& out, float value);
std::string number(float value);
// <...> with two hexadecimal digits per byte.
std::string hex_string(std::string_view bytes);
// A text string: literal when plain ASCII, else UTF-16BE with a byte-order mark.
std::string text_string(std::string_view utf8);
// The next scalar value of UTF-8 text at `pos`, which it advances; an invalid byte reads as
// U+FFFD and advances by one.
char32_t next_scalar(std::string_view text, size_t& pos);
// zlib stream (deflate with zlib wrapper); false when zlib refuses.
bool deflate(std::string_view data, int level, std::string& out);

}  // namespace vyr_scan_core::pdf
