#include "vyr_scan_core/documents/pdf.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <zlib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vyr_scan_core/documents/textlayer.hpp"

namespace vyr_scan_core::pdf {

namespace {

constexpr uint32_t kCatalog = 1;
constexpr uint32_t kPages = 2;
constexpr uint32_t kInfo = 3;
constexpr uint32_t kFirstFont = 4;

std::string ref(uint32_t number) {
    return fmt::format("{} 0 R", number);
}

// Seconds to a proleptic Gregorian UTC date (days-from-civil inverted).
struct Civil {
    int64_t year;
    unsigned month, day, hour, minute, second;
};

Civil civil_from_seconds(int64_t t) {
    int64_t days = t / 86400;
    int64_t rem = t % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const auto day = unsigned(doy - (153 * mp + 2) / 5 + 1);
    const auto month = unsigned(mp < 10 ? mp + 3 : mp - 9);
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day, unsigned(rem / 3600), unsigned(rem / 60 % 60), unsigned(rem % 60)};
}

tl::expected<std::string, std::string> jpeg(const cv::Mat& mat, uint8_t quality, size_t number) {
    try {
        std::vector<uchar> buf;
        const std::vector<int> params{cv::IMWRITE_JPEG_QUALITY, std::min<int>(quality, 100)};
        if (!cv::imencode(".jpg", mat, buf, params) || buf.empty()) {
            return tl::unexpected(fmt::format("Page {} could not be stored as JPEG.", number));
        }
        return std::string(reinterpret_cast<const char*>(buf.data()), buf.size());
    } catch (const std::exception& e) {
        return tl::unexpected(fmt::format("Page {} could not be stored as JPEG: {}", number, e.what()));
    }
}

// Converts the page image to one the JPEG path takes: 8-bit gray stays, the rest becomes BGR.
tl::expected<cv::Mat, std::string> as_mat(const vyr_paper::Image& image, bool want_gray, size_t number) {
    const int w = int(image.width);
    const int h = int(image.height);
    auto* data = const_cast<uint8_t*>(image.data.data());
    try {
        switch (image.channels) {
            case 1: {
                cv::Mat gray(h, w, CV_8UC1, data);
                if (want_gray) return gray;
                cv::Mat bgr;
                cv::cvtColor(gray, bgr, cv::COLOR_GRAY2BGR);
                return bgr;
            }
            case 2: {
                cv::Mat ga(h, w, CV_8UC2, data);
                cv::Mat gray;
                cv::extractChannel(ga, gray, 0);
                if (want_gray) return gray;
                cv::Mat bgr;
                cv::cvtColor(gray, bgr, cv::COLOR_GRAY2BGR);
                return bgr;
            }
            case 3: {
                cv::Mat rgb(h, w, CV_8UC3, data);
                cv::Mat out;
                cv::cvtColor(rgb, out, want_gray ? cv::COLOR_RGB2GRAY : cv::COLOR_RGB2BGR);
                return out;
            }
            case 4: {
                cv::Mat rgba(h, w, CV_8UC4, data);
                cv::Mat out;
                cv::cvtColor(rgba, out, want_gray ? cv::COLOR_RGBA2GRAY : cv::COLOR_RGBA2BGR);
                return out;
            }
            default:
                return tl::unexpected(
                    fmt::format("Page {} has an image with {} channels, which cannot be stored.", number,
                                image.channels));
        }
    } catch (const std::exception& e) {
        return tl::unexpected(fmt::format("Page {} could not be converted: {}", number, e.what()));
    }
}

tl::expected<EncodedImage, std::string> encode_bw(const cv::Mat& gray, size_t number) {
    EncodedImage out;
    out.width = uint32_t(gray.cols);
    out.height = uint32_t(gray.rows);
    out.gray = true;
    out.bits = 1;
    out.filter = EncodedImage::Filter::Flate;
    const size_t row_bytes = (size_t(out.width) + 7) / 8;
    std::string bits(row_bytes * out.height, '\0');
    for (uint32_t y = 0; y < out.height; ++y) {
        const uint8_t* src = gray.ptr<uint8_t>(int(y));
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
    if (image.width == 0 || image.height == 0) {
        return tl::unexpected(fmt::format("Page {} has no pixels.", number));
    }
    if (image.width > uint32_t(INT32_MAX) || image.height > uint32_t(INT32_MAX)) {
        return tl::unexpected(fmt::format("Page {} is too large to store.", number));
    }
    if (bw) {
        auto gray = as_mat(image, true, number);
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
    const bool gray = image.channels == 1;
    auto mat = as_mat(image, gray, number);
    if (!mat) return tl::unexpected(mat.error());
    auto bytes = jpeg(*mat, quality, number);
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
    if (!page.bw && im.channels == 3 && im.data.size() == im.pixels() * 3 && im.height <= kMaxJpegSide &&
        im.width <= kMaxJpegSide && im.pixels() > 0) {
        // The page is ours: turn it into the codec's BGR order in place rather than beside it.
        for (size_t i = 0; i < im.data.size(); i += 3) std::swap(im.data[i], im.data[i + 2]);
        auto bytes = jpeg(cv::Mat(int(im.height), int(im.width), CV_8UC3, im.data.data()), quality, number);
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
        auto image = encode_image(pages[i].image, pages[i].bw, quality, i + 1);
        if (!image) return tl::unexpected(image.error());
        encoded.push_back(EncodedPage{std::move(*image), pages[i].words, pages[i].dpi});
    }
    return write(std::move(encoded), info);
}

std::string write(std::vector<EncodedPage> pages, const DocInfo& info) {
    const bool fonts =
        std::any_of(pages.begin(), pages.end(), [](const EncodedPage& p) { return !p.words.empty(); });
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

    for (size_t i = 0; i < pages.size(); ++i) {
        EncodedPage& page = pages[i];
        const uint32_t page_obj = base + 3 * uint32_t(i);
        const float d = float(std::max<uint32_t>(page.dpi, 1));
        const float width = float(page.image.width) * 72.0f / d;
        const float height = float(page.image.height) * 72.0f / d;
        const bool words = fonts && !page.words.empty();

        doc.stream(page_obj + 1, image_keys(page.image), page.image.data);
        std::string().swap(page.image.data);

        std::string content = "q\n";
        append_number(content, width);
        content += " 0 0 ";
        append_number(content, height);
        content += " 0 0 cm\n/Im1 Do\nQ\n";
        if (words) textlayer::draw(content, page.words, 72.0f / d, height);
        content.pop_back();
        doc.stream(page_obj + 2, "", content);

        std::string dict = "<< /Type /Page /MediaBox [0 0 ";
        append_number(dict, width);
        dict += ' ';
        append_number(dict, height);
        dict += fmt::format("] /Parent {} /Contents {} /Resources << /XObject << /Im1 {} >>", ref(kPages),
                            ref(page_obj + 2), ref(page_obj + 1));
        if (words) dict += fmt::format(" /Font << /F1 {} >>", ref(kFirstFont));
        dict += " >> >>";
        doc.object(page_obj, dict);
    }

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

std::string pdf_date(int64_t created) {
    // Years -9999 to 9999 lie within about +-3.2e11 seconds; test the seconds first so the
    // day arithmetic cannot overflow.
    constexpr int64_t kLimit = int64_t(400) * 146097 * 86400;  // 400 Gregorian cycles
    Civil c = (created > kLimit || created < -kLimit) ? civil_from_seconds(0) : civil_from_seconds(created);
    if (c.year < -9999 || c.year > 9999) c = civil_from_seconds(0);
    const int64_t year = c.year < 0 ? 9999 : c.year;
    return fmt::format("(D:{:04}{:02}{:02}{:02}{:02}{:02}Z)", year, c.month, c.day, c.hour, c.minute,
                       c.second);
}

// ---- serialiser ----

Writer::Writer(size_t capacity) {
    out_.reserve(capacity);
    // A comment of four bytes above 127 marks the file as binary for transfer programs.
    out_ += "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
}

void Writer::mark(uint32_t number) {
    if (offsets_.size() <= number) offsets_.resize(size_t(number) + 1, 0);
    offsets_[number] = out_.size();
}

void Writer::object(uint32_t number, std::string_view body) {
    mark(number);
    out_ += fmt::format("{} 0 obj\n", number);
    out_ += body;
    out_ += "\nendobj\n";
}

void Writer::stream(uint32_t number, std::string_view keys, std::string_view data) {
    mark(number);
    out_ += fmt::format("{} 0 obj\n<< /Length {}", number, data.size());
    if (!keys.empty()) {
        out_ += ' ';
        out_ += keys;
    }
    out_ += " >>\nstream\n";
    out_ += data;
    out_ += "\nendstream\nendobj\n";
}

std::string Writer::finish(uint32_t root, uint32_t info) {
    const size_t xref = out_.size();
    const size_t size = std::max<size_t>(offsets_.size(), 1);
    out_ += fmt::format("xref\n0 {}\n0000000000 65535 f \n", size);
    for (size_t i = 1; i < size; ++i) {
        if (offsets_[i] == 0) {
            out_ += "0000000000 65535 f \n";
        } else {
            out_ += fmt::format("{:010} 00000 n \n", offsets_[i]);
        }
    }
    out_ += fmt::format("trailer\n<< /Size {} /Root {} /Info {} >>\nstartxref\n{}\n%%EOF\n", size, ref(root),
                        ref(info), xref);
    offsets_.clear();
    return std::move(out_);
}

// ---- values ----

void append_number(std::string& out, float value) {
    // A non-finite value would make the content stream unreadable.
    if (!std::isfinite(value) || value == 0.0f) value = 0.0f;
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out.append(buf, res.ec == std::errc() ? res.ptr : buf);
}

std::string number(float value) {
    std::string s;
    append_number(s, value);
    return s;
}

std::string hex_string(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2 + 2);
    out += '<';
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    out += '>';
    return out;
}

std::string text_string(std::string_view utf8) {
    const bool plain = std::all_of(utf8.begin(), utf8.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    if (plain) {
        std::string out = "(";
        for (char c : utf8) {
            if (c == '(' || c == ')' || c == '\\') out += '\\';
            out += c;
        }
        out += ')';
        return out;
    }
    std::string be = "\xFE\xFF";
    for (size_t pos = 0; pos < utf8.size();) {
        char32_t c = next_scalar(utf8, pos);
        auto unit = [&](uint32_t u) {
            be += char(u >> 8);
            be += char(u & 0xFF);
        };
        if (c >= 0x10000) {
            c -= 0x10000;
            unit(0xD800 + (c >> 10));
            unit(0xDC00 + (c & 0x3FF));
        } else {
            unit(c);
        }
    }
    return hex_string(be);
}

char32_t next_scalar(std::string_view s, size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    auto at = [&](size_t i) { return char32_t(static_cast<unsigned char>(s[i]) & 0x3F); };
    if (b0 < 0x80) {
        pos += 1;
        return b0;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(pos + 1)) {
        const char32_t c = (char32_t(b0 & 0x1F) << 6) | at(pos + 1);
        pos += 2;
        return c;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && cont(pos + 1) && cont(pos + 2)) {
        const char32_t c = (char32_t(b0 & 0x0F) << 12) | (at(pos + 1) << 6) | at(pos + 2);
        if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
            pos += 3;
            return c;
        }
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && cont(pos + 1) && cont(pos + 2) && cont(pos + 3)) {
        const char32_t c =
            (char32_t(b0 & 0x07) << 18) | (at(pos + 1) << 12) | (at(pos + 2) << 6) | at(pos + 3);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            pos += 4;
            return c;
        }
    }
    pos += 1;
    return 0xFFFD;
}

bool deflate(std::string_view data, int level, std::string& out) {
    uLongf size = compressBound(uLong(data.size()));
    out.resize(size);
    const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                             reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()), level);
    if (rc != Z_OK) {
        out.clear();
        return false;
    }
    out.resize(size);
    out.shrink_to_fit();
    return true;
}

}  // namespace vyr_scan_core::pdf
