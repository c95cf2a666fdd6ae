#include "vyr_scan_core/pages/image_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image_header.hpp"
#include "vyr_scan_core/records/files.hpp"

namespace vyr_scan_core::image_io {
namespace {

using vyr_paper::Image;

tl::unexpected<ImageError> fail(std::string message) {
    return tl::unexpected(ImageError{std::move(message)});
}

bool well_formed(const Image& image) {
    return image.width > 0 && image.height > 0 && (image.channels == 1 || image.channels == 3) &&
           image.data.size() == image.pixels() * image.channels;
}

// ---- PAM ----------------------------------------------------------------------------------

struct PamHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
    uint32_t maxval = 0;
    size_t data_offset = 0;
    size_t data_size = 0;  // bytes of samples the header promises
};

constexpr std::string_view kCutShort = "The image file is cut short.";
constexpr std::string_view kFileCutShort = "the file is cut short";
constexpr std::string_view kNoMemory = "The image is too large for this computer's memory.";

// Header lines are "KEYWORD value" up to "ENDHDR"; '#' starts a comment line.
tl::expected<PamHeader, ImageError> parse_pam_header(std::string_view b) {
    if (b.size() < 3 || b.substr(0, 2) != "P7" ||
        (b[2] != '\n' && b[2] != '\r' && b[2] != ' ' && b[2] != '\t'))
        return fail("The image file is not a PAM image.");
    PamHeader h;
    bool have_w = false, have_h = false, have_d = false, have_m = false;
    size_t pos = 2;
    auto damaged = [](std::string_view why) {
        return fail(fmt::format("The PAM image is damaged: {}.", why));
    };
    for (;;) {
        size_t eol = b.find('\n', pos);
        if (eol == std::string_view::npos) return fail(std::string(kCutShort));
        std::string_view line = b.substr(pos, eol - pos);
        pos = eol + 1;
        size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string_view::npos) continue;
        line = line.substr(start);
        if (line[0] == '#') continue;
        size_t sp = line.find_first_of(" \t\r");
        std::string_view key = line.substr(0, sp);
        std::string_view value;
        if (sp != std::string_view::npos) {
            value = line.substr(sp);
            size_t v0 = value.find_first_not_of(" \t\r");
            value = v0 == std::string_view::npos ? std::string_view{} : value.substr(v0);
            size_t v1 = value.find_last_not_of(" \t\r");
            value = value.substr(0, v1 == std::string_view::npos ? 0 : v1 + 1);
        }
        if (key == "ENDHDR") break;
        if (key == "TUPLTYPE") continue;  // the depth alone tells us how to read the samples
        uint32_t* field = nullptr;
        bool* seen = nullptr;
        if (key == "WIDTH")
            field = &h.width, seen = &have_w;
        else if (key == "HEIGHT")
            field = &h.height, seen = &have_h;
        else if (key == "DEPTH")
            field = &h.depth, seen = &have_d;
        else if (key == "MAXVAL")
            field = &h.maxval, seen = &have_m;
        else
            return damaged(fmt::format("its header holds the unknown word \"{}\"", key));
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), *field);
        if (ec != std::errc() || end != value.data() + value.size() || *field == 0)
            return damaged(fmt::format("its {} is not a positive whole number", key));
        *seen = true;
    }
    if (!have_w || !have_h || !have_d || !have_m)
        return damaged("its header lacks WIDTH, HEIGHT, DEPTH or MAXVAL");
    if (h.maxval > 65535) return damaged("its MAXVAL is above 65535");
    if (h.depth > 4) return fail(fmt::format("PAM images with {} channels are not supported.", h.depth));
    size_t sample_bytes = h.maxval > 255 ? 2 : 1;
    size_t n = 0;
    if (__builtin_mul_overflow(size_t(h.width), size_t(h.height), &n) ||
        __builtin_mul_overflow(n, h.depth, &n) || __builtin_mul_overflow(n, sample_bytes, &n))
        return damaged("its size is too large");
    h.data_offset = pos;
    h.data_size = n;
    return h;
}

tl::expected<Size, ImageError> page_sized(uint32_t w, uint32_t h) {
    if (std::min(w, h) > kMaxPageShortSide || uint64_t(w) * h > kMaxPagePixels)
        return fail(
            fmt::format("The image is {} × {} pixels, larger than any scanned page "
                        "(300 × 1,000 mm at 1,200 dpi).",
                        w, h));
    return Size{w, h};
}

// Gray with alpha keeps its gray, RGB with alpha its colour.
uint8_t out_channels(const PamHeader& h) {
    return h.depth <= 2 ? 1 : 3;
}

bool plain_samples(const PamHeader& h) {
    return h.maxval == 255 && (h.depth == 1 || h.depth == 3);
}

void convert_pam_samples(const PamHeader& h, const uint8_t* in, Image& out) {
    const size_t n = out.pixels();
    const uint8_t oc = out.channels;
    const bool wide = h.maxval > 255;
    const uint32_t maxval = h.maxval;
    uint8_t* o = out.data.data();
    for (size_t i = 0; i < n; ++i) {
        for (uint8_t c = 0; c < oc; ++c) {
            uint32_t v = wide ? (uint32_t(in[0]) << 8 | in[1]) : in[0];
            in += wide ? 2 : 1;
            v = std::min(v, maxval);
            *o++ = uint8_t((v * 255 + maxval / 2) / maxval);
        }
        in += (h.depth - oc) * (wide ? 2 : 1);
    }
}

tl::expected<Image, ImageError> decode_pam(std::string_view b) {
    auto h = parse_pam_header(b);
    if (!h) return tl::unexpected(h.error());
    if (auto sized = page_sized(h->width, h->height); !sized) return tl::unexpected(sized.error());
    if (b.size() - h->data_offset < h->data_size) return fail(std::string(kCutShort));
    Image out;
    out.width = h->width;
    out.height = h->height;
    out.channels = out_channels(*h);
    const auto* in = reinterpret_cast<const uint8_t*>(b.data()) + h->data_offset;
    if (plain_samples(*h)) {
        out.data.assign(in, in + h->data_size);
    } else {
        out.data.resize(out.pixels() * out.channels);
        convert_pam_samples(*h, in, out);
    }
    return out;
}

// ---- other formats, through OpenCV ----------------------------------------------------------

constexpr std::string_view kNotImage = "The file is not an image in a format this program can read.";

tl::expected<Image, ImageError> from_mat(const cv::Mat& decoded) {
    cv::Mat m = decoded;
    switch (m.depth()) {
        case CV_8U:
            break;
        case CV_16U:
            m.convertTo(m, CV_8U, 1.0 / 257.0);
            break;
        case CV_32F:
        case CV_64F:
            m.convertTo(m, CV_8U, 255.0);
            break;
        default:
            return fail("The image's samples are in a form this program cannot read.");
    }
    Image out;
    out.width = uint32_t(m.cols);
    out.height = uint32_t(m.rows);
    out.channels = m.channels() <= 2 ? 1 : 3;
    out.data.resize(out.pixels() * out.channels);
    cv::Mat dst(m.rows, m.cols, out.channels == 1 ? CV_8UC1 : CV_8UC3, out.data.data());
    switch (m.channels()) {
        case 1:
            m.copyTo(dst);
            break;
        case 2:
            cv::extractChannel(m, dst, 0);
            break;
        case 3:
            cv::cvtColor(m, dst, cv::COLOR_BGR2RGB);
            break;
        case 4:
            cv::cvtColor(m, dst, cv::COLOR_BGRA2RGB);
            break;
        default:
            return fail("The image's samples are in a form this program cannot read.");
    }
    // The codecs must have written into our buffer, not reallocated their own.
    if (dst.data != out.data.data()) return fail(std::string(kNotImage));
    return out;
}

// libjpeg pads a stream that ends early and only warns, so a file cut short decodes to a
// page whose lower part is smeared. A whole file has its end marker after the first scan
// (the entropy-coded data escapes every 0xFF, so the pair appears nowhere else there).
bool jpeg_cut_short(std::string_view b) {
    size_t pos = 2;
    while (pos + 4 <= b.size()) {
        const auto marker = uint8_t(b[pos + 1]);
        if (uint8_t(b[pos]) != 0xFF) return false;  // not a marker: the decoder judges it
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        if (marker == 0xD9) return false;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
            continue;
        }
        const size_t length = size_t(uint8_t(b[pos + 2])) << 8 | uint8_t(b[pos + 3]);
        if (marker == 0xDA) return b.find("\xFF\xD9", pos + 2 + length) == std::string_view::npos;
        pos += 2 + length;
    }
    return true;
}

bool is_jpeg(std::string_view b) {
    return b.size() >= 3 && uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xD8 && uint8_t(b[2]) == 0xFF;
}

// The codecs read these only from a file: given bytes, they write a file of their own to the
// temporary folder and leave it behind when the decoder throws.
bool read_only_from_file(std::string_view b) {
    auto starts = [&](std::string_view s) { return b.substr(0, s.size()) == s; };
    return starts("Pf") || starts("PF") || starts("#?RADIANCE") || starts("#?RGBE") ||
           starts(std::string_view("v/1\x01", 4));
}

// A private folder of our own (mode 0700) holding one file, both removed on every path.
class PrivateCopy {
  public:
    explicit PrivateCopy(std::string_view bytes) {
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "vyr-scan-decode.XXXXXX").string();
        if (ec) pattern = "/tmp/vyr-scan-decode.XXXXXX";
        if (!::mkdtemp(pattern.data())) return;
        folder_ = pattern;
        const std::string file = folder_ + "/image";
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return;
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += size_t(w);
        }
        if (::close(fd) == 0 && done == bytes.size()) file_ = file;
    }
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;
    ~PrivateCopy() {
        if (folder_.empty()) return;
        ::unlink((folder_ + "/image").c_str());
        ::rmdir(folder_.c_str());
    }
    // Empty when the copy could not be made.
    const std::string& file() const { return file_; }

  private:
    std::string folder_;
    std::string file_;
};

tl::expected<Size, ImageError> codec_header_size(std::string_view bytes) {
    auto size = header::size_of(bytes);
    if (size) return page_sized(size->width, size->height);
    switch (size.error()) {
        case header::Problem::Unknown:
            return fail(std::string(kNotImage));
        case header::Problem::CutShort:
            return fail(std::string(kCutShort));
        case header::Problem::Damaged:
            return fail("The image file is damaged: its header is not valid.");
        case header::Problem::NoSize:
            break;
    }
    return fail("The image file is damaged: its header gives no size.");
}

tl::expected<Image, ImageError> decode_codec(std::string_view bytes) {
    try {
        if (bytes.size() > size_t(std::numeric_limits<int>::max()))
            return fail("The image file is too large.");
        if (is_jpeg(bytes) && jpeg_cut_short(bytes)) return fail(std::string(kFileCutShort));
        if (auto size = codec_header_size(bytes); !size) return tl::unexpected(size.error());
        cv::Mat m;
        if (read_only_from_file(bytes)) {
            PrivateCopy copy(bytes);
            if (copy.file().empty()) return fail("The image could not be decoded: no temporary file.");
            m = cv::imread(copy.file(), cv::IMREAD_UNCHANGED);
        } else {
            cv::Mat buf(1, int(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
            m = cv::imdecode(buf, cv::IMREAD_UNCHANGED);
        }
        if (m.empty() || m.cols <= 0 || m.rows <= 0) return fail(std::string(kNotImage));
        return from_mat(m);
    } catch (const std::bad_alloc&) {
        throw;  // decode() words it
    } catch (...) {
        // The codecs' own texts name their source lines, which tell the user nothing.
        return fail(
            "The image could not be decoded: the file is damaged or in a form this program cannot read.");
    }
}

// ---- files --------------------------------------------------------------------------------

std::string read_error(const std::filesystem::path& path, const IoError& e) {
    return fmt::format("Could not read {}: {}.", path.string(), e.text());
}

std::string write_error(const std::filesystem::path& path, const IoError& e) {
    return fmt::format("Could not write {}: {}.", path.string(), e.text());
}

std::string pam_header(const Image& image) {
    return fmt::format("P7\nWIDTH {}\nHEIGHT {}\nDEPTH {}\nMAXVAL 255\nTUPLTYPE {}\nENDHDR\n", image.width,
                       image.height, image.channels, image.gray() ? "GRAYSCALE" : "RGB");
}

bool is_pam(std::string_view bytes) {
    return bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == '7';
}

tl::expected<Image, ImageError> decode_unguarded(std::string_view bytes) {
    if (bytes.empty()) return fail("The image file is empty.");
    if (is_pam(bytes)) return decode_pam(bytes);
    return decode_codec(bytes);
}

// Enough for every header but a PAM one full of comments, or a TIFF whose directory is at the end.
constexpr size_t kHeadBytes = 65536;

tl::expected<std::string, ImageError> read_bytes(const std::filesystem::path& path) {
    auto file = files::Reader::open(path);
    if (!file) return fail(read_error(path, file.error()));
    if (file->size() > kMaxFileSize) return fail(read_error(path, IoError::from_errno(EFBIG)));
    const size_t size = size_t(file->size());
    std::string bytes;
    if (auto r = file->read(bytes, std::min(size, kHeadBytes)); !r) return fail(read_error(path, r.error()));
    size_t want = size;
    if (is_pam(bytes)) {
        // The samples the header promises and not a byte more, so the header is judged first.
        auto h = parse_pam_header(bytes);
        if (!h) return tl::unexpected(h.error());
        if (auto sized = page_sized(h->width, h->height); !sized) return tl::unexpected(sized.error());
        if (size - h->data_offset < h->data_size) return fail(std::string(kCutShort));
        want = h->data_offset + h->data_size;
    } else if (!bytes.empty()) {
        // A header cut short in the first bytes is judged whole by decode().
        auto sized = codec_header_size(bytes);
        if (!sized && sized.error().message != kCutShort) return tl::unexpected(sized.error());
    }
    if (bytes.size() > want) bytes.resize(want);
    if (bytes.size() < want) {
        if (auto r = file->read(bytes, want - bytes.size()); !r) return fail(read_error(path, r.error()));
    }
    return bytes;
}

tl::expected<Image, ImageError> read_file_unguarded(const std::filesystem::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return tl::unexpected(bytes.error());
    return decode_unguarded(*bytes);
}

tl::expected<Image, ImageError> named(const std::filesystem::path& path, tl::expected<Image, ImageError> r) {
    if (r || r.error().message.find(path.string()) != std::string::npos) return r;
    return fail(fmt::format("{}: {}", path.string(), r.error().message));
}

}  // namespace

// A header may promise more than memory holds; no allocation failure leaves the image layer.
tl::expected<Image, ImageError> decode(std::string_view bytes) {
    try {
        return decode_unguarded(bytes);
    } catch (const std::bad_alloc&) {
        return fail(std::string(kNoMemory));
    } catch (const std::length_error&) {
        return fail(std::string(kNoMemory));
    }
}

tl::expected<Image, ImageError> read_file(const std::filesystem::path& path) {
    try {
        return named(path, read_file_unguarded(path));
    } catch (const std::bad_alloc&) {
        return named(path, fail(std::string(kNoMemory)));
    } catch (const std::length_error&) {
        return named(path, fail(std::string(kNoMemory)));
    }
}

tl::expected<Size, ImageError> header_size(std::string_view bytes) {
    if (bytes.empty()) return fail("The image file is empty.");
    if (!is_pam(bytes)) return codec_header_size(bytes);
    auto h = parse_pam_header(bytes);
    if (!h) return tl::unexpected(h.error());
    return page_sized(h->width, h->height);
}

std::string encode_pam(const Image& image) {
    if (!well_formed(image)) return {};
    std::string out = pam_header(image);
    out.append(reinterpret_cast<const char*>(image.data.data()), image.data.size());
    return out;
}

tl::expected<std::string, ImageError> encode_jpeg(const Image& image, int quality) {
    if (!well_formed(image)) return fail("There is no page image to encode.");
    try {
        cv::Mat m(int(image.height), int(image.width), image.gray() ? CV_8UC1 : CV_8UC3,
                  const_cast<uint8_t*>(image.data.data()));
        cv::Mat bgr;
        if (!image.gray()) cv::cvtColor(m, bgr, cv::COLOR_RGB2BGR);
        std::vector<uchar> buf;
        if (!cv::imencode(".jpg", image.gray() ? m : bgr, buf, {cv::IMWRITE_JPEG_QUALITY, quality}))
            return fail("The JPEG encoder refused the page image.");
        return std::string(buf.begin(), buf.end());
    } catch (...) {
        return fail("The JPEG encoder failed.");
    }
}

tl::expected<void, ImageError> write_pam(const std::filesystem::path& path, const Image& image) {
    auto staged = stage_pam(path, image);
    if (!staged) return tl::unexpected(staged.error());
    if (auto moved = staged->commit(); !moved) return fail(write_error(path, moved.error()));
    return {};
}

tl::expected<files::Staged, ImageError> stage_pam(const std::filesystem::path& path, const Image& image) {
    if (!well_formed(image)) return fail("There is no page image to write.");
    const std::string header = pam_header(image);
    const std::string_view pieces[] = {header,
                                       {reinterpret_cast<const char*>(image.data.data()), image.data.size()}};
    auto staged = files::stage(path, pieces, files::Access::Shared);
    if (!staged) return fail(write_error(path, staged.error()));
    return std::move(*staged);
}

tl::expected<void, ImageError> write_file(const std::filesystem::path& path, std::string_view bytes) {
    if (auto written = files::write_atomic(path, bytes); !written)
        return fail(write_error(path, written.error()));
    return {};
}

Size fit_size(uint32_t width, uint32_t height, uint32_t box_w, uint32_t box_h) {
    if (width == 0 || height == 0) return {};
    const double s = std::min(double(box_w) / width, double(box_h) / height);
    auto side = [s](uint32_t v) {
        double r = std::round(double(v) * s);  // halves away from zero
        return uint32_t(std::clamp(r, 1.0, double(UINT32_MAX)));
    };
    return {side(width), side(height)};
}

tl::expected<Image, ImageError> resize(const Image& image, Size size) {
    if (!well_formed(image) || size.width == 0 || size.height == 0 || size.width > INT32_MAX ||
        size.height > INT32_MAX || image.width > INT32_MAX || image.height > INT32_MAX)
        return fail("There is no page image to resize.");
    try {
        const int type = image.gray() ? CV_8UC1 : CV_8UC3;
        cv::Mat src(int(image.height), int(image.width), type, const_cast<uint8_t*>(image.data.data()));
        Image out(size.width, size.height, image.channels);
        cv::Mat dst(int(size.height), int(size.width), type, out.data.data());
        // Area averaging by a whole factor is a fast path of the codecs; the generic area
        // filter costs several times more. Bilinear does the rest, which is below 2.
        const uint32_t k = std::min(image.width / size.width, image.height / size.height);
        if (k >= 2) {
            const int mw = int(image.width / k), mh = int(image.height / k);
            // Kept per thread: a fresh buffer per page costs more in page faults than the averaging.
            thread_local cv::Mat mid;
            cv::resize(src(cv::Rect(0, 0, mw * int(k), mh * int(k))), mid, cv::Size(mw, mh), 0, 0,
                       cv::INTER_AREA);
            if (mw == int(size.width) && mh == int(size.height))
                mid.copyTo(dst);
            else
                cv::resize(mid, dst, dst.size(), 0, 0, cv::INTER_LINEAR);
        } else {
            cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_AREA);
        }
        if (dst.data != out.data.data()) return fail("The page image could not be resized.");
        return out;
    } catch (...) {
        return fail("The page image could not be resized.");
    }
}

}  // namespace vyr_scan_core::image_io
