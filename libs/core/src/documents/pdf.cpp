/*
 * Turns page images and their words into one PDF held in memory. A page image becomes a one-bit
 * Flate stream or an 8-bit JPEG stream, and its words are drawn after it by the text layer. Pages
 * can be encoded one at a time with encode_page and joined later by the write that takes encoded
 * pages; the other write does both steps in turn. Object numbers are worked out before anything is
 * written, so the page list can refer to pages that come later in the file.
 */
#include "vyr_scan_core/documents/pdf.hpp"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <vyr_paper/paper.hpp>

#include "vyr_scan_core/documents/pdf_object.hpp"
#include "vyr_scan_core/documents/textlayer.hpp"
#include "vyr_scan_core/pages/image_io.hpp"

namespace vyr_scan_core::pdf {

namespace {

// Objects 1 to 3 are in every file. Numbers from 4 go to the six font objects if a page has words,
// otherwise to the pages, so another fixed object would also move the base number in write.
constexpr uint32_t kCatalog = 1;
constexpr uint32_t kPages = 2;
constexpr uint32_t kInfo = 3;
constexpr uint32_t kFirstFont = 4;

// The page number counts from 1 and serves only the error text. A quality above 100 is lowered to
// 100.
tl::expected<std::string, std::string> jpeg(const vyr_paper::Image& image, uint8_t quality, size_t number) {
    auto bytes = image_io::encode_jpeg(image, std::min<int>(quality, 100));
    if (!bytes) return tl::unexpected(fmt::format("Page {} could not be stored as JPEG.", number));
    return std::move(*bytes);
}

// Converts the page image to one the JPEG path takes: 8-bit gray or RGB, alpha dropped.
tl::expected<vyr_paper::Image, std::string> as_stored(const vyr_paper::Image& image, bool want_gray,
                                                      size_t number) {
    const uint8_t c = image.channels;
    if (c < 1 || c > 4)
        return tl::unexpected(
            fmt::format("Page {} has an image with {} channels, which cannot be stored.", number, c));
    const bool gray_in = c <= 2;
    vyr_paper::Image out;
    out.width = image.width;
    out.height = image.height;
    out.channels = want_gray ? 1 : 3;
    out.data.reserve(out.pixels() * out.channels);
    const size_t n = image.pixels();
    const uint8_t* p = image.data.data();
    // One or two channels mean gray, with alpha second. The pointer moves by all c bytes, so alpha
    // is skipped. The loop relies on encode_image having checked the buffer length.
    for (size_t i = 0; i < n; ++i, p += c) {
        if (gray_in) {
            for (uint8_t k = 0; k < out.channels; ++k) out.data.push_back(p[0]);
        } else if (want_gray) {
            out.data.push_back(vyr_paper::gray_of(p[0], p[1], p[2]));
        } else {
            out.data.insert(out.data.end(), p, p + 3);
        }
    }
    return out;
}

// Needs a one-channel image. Samples of 128 or more become 1, which is white in DeviceGray. Bits
// fill each byte from the top and each row starts on a new byte: 10 pixels take 2 bytes, and x = 9
// sets 0x40 in the second.
tl::expected<EncodedImage, std::string> encode_bw(const vyr_paper::Image& gray, size_t number) {
    EncodedImage out;
    out.width = gray.width;
    out.height = gray.height;
    out.gray = true;
    out.bits = 1;
    out.filter = EncodedImage::Filter::Flate;
    const size_t row_bytes = (size_t(out.width) + 7) / 8;
    std::string bits(row_bytes * out.height, '\0');
    for (uint32_t y = 0; y < out.height; ++y) {
        const uint8_t* src = gray.row(y);
        auto* dst = reinterpret_cast<uint8_t*>(bits.data() + size_t(y) * row_bytes);
        for (uint32_t x = 0; x < out.width; ++x) {
            if (src[x] >= 128) dst[x >> 3] |= uint8_t(0x80u >> (x & 7));
        }
    }
    if (!deflate(bits, 6, out.data)) {
        return tl::unexpected(fmt::format("Page {} could not be compressed.", number));
    }
    return out;
}

std::string image_keys(const EncodedImage& im) {
    return fmt::format(
        "/Type /XObject /Subtype /Image /Filter /{} /Width {} /Height {} /ColorSpace /{} "
        "/BitsPerComponent {}",
        im.filter == EncodedImage::Filter::Flate ? "FlateDecode" : "DCTDecode", im.width, im.height,
        im.gray ? "DeviceGray" : "DeviceRGB", im.bits);
}

}  // namespace

// ---- encoding ----

tl::expected<EncodedImage, std::string> encode_image(const vyr_paper::Image& image, bool bw, uint8_t quality,
                                                     size_t number) {
    if (image.data.size() < size_t(image.width) * image.height * image.channels) {
        return tl::unexpected(fmt::format("Page {} has fewer pixel bytes than its size needs.", number));
    }
    // A zero side needs zero bytes, so such an image passes the check above and has to be caught
    // here.
    if (image.width == 0 || image.height == 0) {
        return tl::unexpected(fmt::format("Page {} has no pixels.", number));
    }
    if (image.width > uint32_t(INT32_MAX) || image.height > uint32_t(INT32_MAX)) {
        return tl::unexpected(fmt::format("Page {} is too large to store.", number));
    }
    // This branch returns before the JPEG side limits are tested, so a one-bit page 70,000 pixels
    // tall is still stored.
    if (bw) {
        auto gray = image.channels == 1 ? tl::expected<vyr_paper::Image, std::string>(image)
                                        : as_stored(image, true, number);
        if (!gray) return tl::unexpected(gray.error());
        return encode_bw(*gray, number);
    }
    // libjpeg refuses such an image only after the header is out; say so before.
    if (image.height > kMaxJpegSide) {
        return tl::unexpected(fmt::format("Page {} is too long to store as JPEG ({} pixels; at most 65,500).",
                                          number, image.height));
    }
    if (image.width > kMaxJpegSide) {
        return tl::unexpected(fmt::format("Page {} is too wide to store as JPEG ({} pixels; at most 65,500).",
                                          number, image.width));
    }
    // Only a one-channel image stays gray here; gray with alpha goes through as_stored and comes
    // out as RGB with three equal samples.
    const bool gray = image.channels == 1;
    const bool direct = gray || image.channels == 3;
    tl::expected<vyr_paper::Image, std::string> stored;
    if (!direct) {
        stored = as_stored(image, false, number);
        if (!stored) return tl::unexpected(stored.error());
    }
    auto bytes = jpeg(direct ? image : *stored, quality, number);
    if (!bytes) return tl::unexpected(bytes.error());
    EncodedImage out;
    out.width = image.width;
    out.height = image.height;
    out.gray = gray;
    out.bits = 8;
    out.filter = EncodedImage::Filter::Dct;
    out.data = std::move(*bytes);
    return out;
}

tl::expected<EncodedPage, std::string> encode_page(PdfPage page, uint8_t quality, size_t number) {
    vyr_paper::Image& im = page.image;
    // An RGB page within the limits goes straight to JPEG, with the result encode_image would
    // give. The rest, including pages that must be refused, go on to encode_image, which picks the
    // error text.
    if (!page.bw && im.channels == 3 && im.data.size() == im.pixels() * 3 && im.height <= kMaxJpegSide &&
        im.width <= kMaxJpegSide && im.pixels() > 0) {
        auto bytes = jpeg(im, quality, number);
        if (!bytes) return tl::unexpected(bytes.error());
        EncodedImage out{im.width, im.height, false, 8, EncodedImage::Filter::Dct, std::move(*bytes)};
        return EncodedPage{std::move(out), std::move(page.words), page.dpi};
    }
    auto image = encode_image(page.image, page.bw, quality, number);
    if (!image) return tl::unexpected(image.error());
    return EncodedPage{std::move(*image), std::move(page.words), page.dpi};
}

// ---- the file ----

tl::expected<std::string, std::string> write(const std::vector<PdfPage>& pages, uint8_t quality,
                                             const DocInfo& info) {
    std::vector<EncodedPage> encoded;
    encoded.reserve(pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        // The first page that fails ends the whole call, so no partial file is returned.
        auto image = encode_image(pages[i].image, pages[i].bw, quality, i + 1);
        if (!image) return tl::unexpected(image.error());
        encoded.push_back(EncodedPage{std::move(*image), pages[i].words, pages[i].dpi});
    }
    return write(std::move(encoded), info);
}

// Takes the pages by value because it empties each image as soon as its bytes are in the file.
std::string write(std::vector<EncodedPage> pages, const DocInfo& info) {
    const bool fonts =
        std::any_of(pages.begin(), pages.end(), [](const EncodedPage& p) { return !p.words.empty(); });
    // Each page takes three numbers: page, image, contents. Without fonts the second page is 4 + 3
    // = 7, its image 8 and its contents 9; with fonts these become 13, 14 and 15.
    const uint32_t base = fonts ? 10 : 4;

    // Sized up front so the buffer never doubles over a file of page images.
    size_t capacity = 8192 + (fonts ? 8192 : 0);
    for (const auto& p : pages) capacity += p.image.data.size() + 512 + p.words.size() * 96;
    Writer doc(capacity);

    doc.object(kCatalog, fmt::format("<< /Type /Catalog /Pages {} >>", ref(kPages)));
    std::string kids;
    for (size_t i = 0; i < pages.size(); ++i) {
        if (i) kids += ' ';
        kids += ref(base + 3 * uint32_t(i));
    }
    doc.object(kPages, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));

    // The page streams were made on other threads, in pieces the heap keeps once freed; handed
    // back as the file takes them over, the file is not held twice.
    constexpr size_t kTrimEvery = size_t(32) << 20;
    size_t freed = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        EncodedPage& page = pages[i];
        const uint32_t page_obj = base + 3 * uint32_t(i);
        // A resolution of 0 counts as 1, which avoids a division by zero. Sizes are in points:
        // 2550 pixels at 300 dpi give 2550 * 72 / 300 = 612.
        const float d = float(std::max<uint32_t>(page.dpi, 1));
        const float width = float(page.image.width) * 72.0f / d;
        const float height = float(page.image.height) * 72.0f / d;
        const bool words = fonts && !page.words.empty();

        doc.stream(page_obj + 1, image_keys(page.image), page.image.data);
        freed += page.image.data.size();
        // Swapping with an empty string gives the memory back, while clear() may keep the
        // capacity. It must follow the stream call, which copies the bytes.
        std::string().swap(page.image.data);
        if (freed >= kTrimEvery) {
            ::malloc_trim(0);
            freed = 0;
        }

        // PDF draws an image into a unit square, so the matrix stretches it to the page size. The
        // q and Q pair keeps that scale away from the text that follows.
        std::string content = "q\n";
        append_number(content, width);
        content += " 0 0 ";
        append_number(content, height);
        content += " 0 0 cm\n/Im1 Do\nQ\n";
        if (words) textlayer::draw(content, page.words, 72.0f / d, height);
        // Writer::stream puts its own newline before endstream, so the last one is dropped here;
        // without words it is the one after Q.
        content.pop_back();
        doc.stream(page_obj + 2, "", content);

        std::string dict = "<< /Type /Page /MediaBox [0 0 ";
        append_number(dict, width);
        dict += ' ';
        append_number(dict, height);
        dict += fmt::format("] /Parent {} /Contents {} /Resources << /XObject << /Im1 {} >>", ref(kPages),
                            ref(page_obj + 2), ref(page_obj + 1));
        // A page without words gets no font entry, even if other pages in the file have one.
        if (words) dict += fmt::format(" /Font << /F1 {} >>", ref(kFirstFont));
        dict += " >> >>";
        doc.object(page_obj, dict);
    }

    // The six numbers, 4 to 9, are the gap left by a base of 10.
    if (fonts) {
        textlayer::Fonts{kFirstFont,     kFirstFont + 1, kFirstFont + 2,
                         kFirstFont + 3, kFirstFont + 4, kFirstFont + 5}
            .write(doc);
    }

    std::string dict = "<< /Producer (Vyr Scan) /Creator (Vyr Scan)";
    if (!info.title.empty()) dict += " /Title " + text_string(info.title);
    dict += " /CreationDate " + pdf_date(info.created) + " >>";
    doc.object(kInfo, dict);
    return doc.finish(kCatalog, kInfo);
}

}  // namespace vyr_scan_core::pdf
