#include "vyr_scan_core/pages/image_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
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

namespace vyr_scan_core::image_io {
namespace {

using vyr_paper::Image;

tl::unexpected<ImageError> fail(std::string message) {
    return tl::unexpected(ImageError{std::move(message)});
}

std::string os_text(int e) {
    return std::error_code(e, std::generic_category()).message();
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

tl::expected<Image, ImageError> decode_codec(std::string_view bytes) {
    try {
        if (bytes.size() > size_t(std::numeric_limits<int>::max()))
            return fail("The image file is too large.");
        if (is_jpeg(bytes) && jpeg_cut_short(bytes)) return fail(std::string(kFileCutShort));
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
    } catch (const std::exception& e) {
        return fail(fmt::format("The image could not be decoded: {}", e.what()));
    } catch (...) {
        return fail(std::string(kNotImage));
    }
}

// ---- files --------------------------------------------------------------------------------

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now so that a failed close can be reported.
    int close() {
        int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

  private:
    int fd_;
};

// Reads until `size` bytes are in or the file ends; -1 with errno on failure.
ssize_t read_fully(int fd, uint8_t* into, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t r = ::read(fd, into + got, size - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += size_t(r);
    }
    return ssize_t(got);
}

std::string read_error(const std::filesystem::path& path, int e) {
    return fmt::format("Could not read {}: {}.", path.string(), os_text(e));
}

std::string write_error(const std::filesystem::path& path, int e) {
    return fmt::format("Could not write {}: {}.", path.string(), os_text(e));
}

std::string sibling(const std::filesystem::path& path) {
    return path.string() + ".tmp";
}

// Writes every piece to the sibling of `path`; the sibling is gone on failure.
tl::expected<void, ImageError> write_sibling(const std::filesystem::path& path, std::vector<iovec> pieces) {
    const std::string tmp = sibling(path);
    int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (raw < 0) return fail(write_error(path, errno));
    Fd fd(raw);
    auto give_up = [&](int e) {
        ::unlink(tmp.c_str());
        return fail(write_error(path, e));
    };
    size_t first = 0;
    while (first < pieces.size() && pieces[first].iov_len == 0) ++first;
    while (first < pieces.size()) {
        int count = int(std::min<size_t>(pieces.size() - first, IOV_MAX));
        ssize_t w = ::writev(fd.get(), pieces.data() + first, count);
        if (w < 0) {
            if (errno == EINTR) continue;
            return give_up(errno);
        }
        size_t left = size_t(w);
        while (first < pieces.size() && left >= pieces[first].iov_len) {
            left -= pieces[first].iov_len;
            ++first;
        }
        if (left > 0) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
        while (first < pieces.size() && pieces[first].iov_len == 0) ++first;
    }
    if (fd.close() != 0) return give_up(errno);
    return {};
}

tl::expected<void, ImageError> move_sibling(const std::filesystem::path& path) {
    const std::string tmp = sibling(path);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(write_error(path, e));
    }
    return {};
}

tl::expected<void, ImageError> write_pieces(const std::filesystem::path& path, std::vector<iovec> pieces) {
    auto written = write_sibling(path, std::move(pieces));
    if (!written) return written;
    return move_sibling(path);
}

std::vector<iovec> pam_pieces(const std::string& header, const Image& image) {
    std::vector<iovec> pieces;
    pieces.push_back({const_cast<char*>(header.data()), header.size()});
    // writev takes at most 2 GiB per call on Linux; keep each piece well below it.
    const size_t piece = size_t(1) << 30;
    auto* data = const_cast<uint8_t*>(image.data.data());
    for (size_t off = 0; off < image.data.size(); off += piece)
        pieces.push_back({data + off, std::min(piece, image.data.size() - off)});
    return pieces;
}

std::string pam_header(const Image& image) {
    return fmt::format("P7\nWIDTH {}\nHEIGHT {}\nDEPTH {}\nMAXVAL 255\nTUPLTYPE {}\nENDHDR\n", image.width,
                       image.height, image.channels, image.gray() ? "GRAYSCALE" : "RGB");
}

tl::expected<Image, ImageError> decode_unguarded(std::string_view bytes) {
    if (bytes.empty()) return fail("The image file is empty.");
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == '7') return decode_pam(bytes);
    return decode_codec(bytes);
}

tl::expected<Image, ImageError> read_file_unguarded(const std::filesystem::path& path) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return fail(read_error(path, errno));
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(read_error(path, errno));
    if (S_ISDIR(st.st_mode)) return fail(read_error(path, EISDIR));

    // Our own PAM files are read straight into the image: a page is tens of megabytes.
    std::string head(4096, '\0');
    ssize_t got = read_fully(fd.get(), reinterpret_cast<uint8_t*>(head.data()), head.size());
    if (got < 0) return fail(read_error(path, errno));
    head.resize(size_t(got));
    if (head.size() >= 2 && head[0] == 'P' && head[1] == '7') {
        auto h = parse_pam_header(head);
        // From a pipe the size cannot be checked before reading: the general path below
        // gathers what arrives and checks it then.
        if (h && plain_samples(*h) && S_ISREG(st.st_mode)) {
            Image out;
            out.width = h->width;
            out.height = h->height;
            out.channels = out_channels(*h);
            const size_t in_head = std::min(head.size() - h->data_offset, h->data_size);
            const size_t rest = h->data_size - in_head;
            const auto file_size = size_t(std::max<off_t>(st.st_size, 0));
            if (file_size < h->data_offset || file_size - h->data_offset < h->data_size)
                return fail(std::string(kCutShort));
            out.data.resize(h->data_size);
            std::memcpy(out.data.data(), head.data() + h->data_offset, in_head);
            if (rest > 0) {
                ssize_t r = read_fully(fd.get(), out.data.data() + in_head, rest);
                if (r < 0) return fail(read_error(path, errno));
                if (size_t(r) < rest) return fail(std::string(kCutShort));
            }
            return out;
        }
    }

    std::string bytes = std::move(head);
    if (S_ISREG(st.st_mode) && size_t(st.st_size) > bytes.size()) bytes.reserve(size_t(st.st_size));
    for (;;) {
        const size_t chunk = 1 << 20;
        const size_t old = bytes.size();
        bytes.resize(old + chunk);
        ssize_t r = read_fully(fd.get(), reinterpret_cast<uint8_t*>(bytes.data()) + old, chunk);
        if (r < 0) return fail(read_error(path, errno));
        bytes.resize(old + size_t(r));
        if (size_t(r) < chunk) break;
    }
    return decode_unguarded(bytes);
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
        return read_file_unguarded(path);
    } catch (const std::bad_alloc&) {
        return fail(std::string(kNoMemory));
    } catch (const std::length_error&) {
        return fail(std::string(kNoMemory));
    }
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
    } catch (const std::exception& e) {
        return fail(fmt::format("The JPEG encoder failed: {}", e.what()));
    } catch (...) {
        return fail("The JPEG encoder failed.");
    }
}

tl::expected<void, ImageError> write_pam(const std::filesystem::path& path, const Image& image) {
    auto staged = stage_pam(path, image);
    if (!staged) return tl::unexpected(staged.error());
    return staged->commit();
}

StagedFile::StagedFile(std::filesystem::path target) : target_(std::move(target)), pending_(true) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), pending_(std::exchange(other.pending_, false)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        drop();
        target_ = std::move(other.target_);
        pending_ = std::exchange(other.pending_, false);
    }
    return *this;
}

StagedFile::~StagedFile() {
    drop();
}

void StagedFile::drop() {
    if (pending_) ::unlink(sibling(target_).c_str());
    pending_ = false;
}

tl::expected<void, ImageError> StagedFile::commit() {
    if (!pending_) return fail(write_error(target_, ENOENT));
    pending_ = false;
    return move_sibling(target_);
}

tl::expected<StagedFile, ImageError> stage_pam(const std::filesystem::path& path, const Image& image) {
    if (!well_formed(image)) return fail("There is no page image to write.");
    const std::string header = pam_header(image);
    auto written = write_sibling(path, pam_pieces(header, image));
    if (!written) return tl::unexpected(written.error());
    return StagedFile(path);
}

tl::expected<void, ImageError> write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::vector<iovec> pieces;
    if (!bytes.empty()) pieces.push_back({const_cast<char*>(bytes.data()), bytes.size()});
    return write_pieces(path, std::move(pieces));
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
    } catch (const std::exception& e) {
        return fail(fmt::format("The page image could not be resized: {}", e.what()));
    } catch (...) {
        return fail("The page image could not be resized.");
    }
}

Image to_rgb(Image image) {
    if (!image.gray()) return image;
    Image out(image.width, image.height, 3);
    const size_t n = std::min(image.pixels(), image.data.size());
    const uint8_t* in = image.data.data();
    uint8_t* o = out.data.data();
    for (size_t i = 0; i < n; ++i, o += 3) o[0] = o[1] = o[2] = in[i];
    return out;
}

}  // namespace vyr_scan_core::image_io
