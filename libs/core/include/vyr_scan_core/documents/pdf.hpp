#pragma once
// The searchable PDF of a batch: page images with an invisible text layer, written in memory.
// The top of the PDF layers: it assembles the document from the text layer and the object writer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <vyr_paper/image.hpp>

#include "vyr_scan_core/documents/pdf_object.hpp"
#include "vyr_scan_core/documents/textlayer.hpp"

namespace vyr_scan_core::pdf {

using Word = textlayer::Word;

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

}  // namespace vyr_scan_core::pdf
