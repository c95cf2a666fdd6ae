/*
 * Turns image files into Image pages, writes pages as PAM or JPEG, and scales them. The opening
 * bytes choose the decoder: PAM and P1 to P6 are parsed here, while PNG, JPEG, TIFF and WebP go to
 * a codec, which is called with a null image when only the size is wanted. read_file loads the
 * start of a file, judges its header and reports the size before it reads the rest and decodes.
 * The functions named _unguarded may throw when memory runs out; their public callers turn
 * std::bad_alloc into a NoMemory error. Resizing averages whole blocks first and interpolates what
 * remains.
 */
#include "vyr_scan_core/pages/image_io.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "image_io_codecs.hpp"
#include "vyr_scan_core/records/files.hpp"

namespace vyr_scan_core::image_io {
namespace {

using codecs::fail;
using codecs::kCutShort;
using vyr_paper::Image;
using Kind = ImageError::Kind;

// The encoders, the PAM writer and resize check this first, because they go through data trusting
// width, height and channels; a buffer of another length would be overrun or leave a file that
// contradicts its header.
bool well_formed(const Image& image) {
    return image.width > 0 && image.height > 0 && (image.channels == 1 || image.channels == 3) &&
           image.data.size() == image.pixels() * image.channels;
}

// ---- PAM ----------------------------------------------------------------------------------

struct PamHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    // Samples per pixel, alpha included; Image may get fewer, see out_channels.
    uint32_t depth = 0;
    // The sample value that stands for full brightness; above 255 the binary forms use two bytes
    // per sample.
    uint32_t maxval = 0;
    // Counted from the start of the file, and at most the length of the bytes parsed, so callers
    // can subtract it from that length.
    size_t data_offset = 0;
    size_t data_size = 0;  // bytes of samples the header promises
};

constexpr std::string_view kNoMemory = "The image is too large for this computer's memory.";

// Header lines are "KEYWORD value" up to "ENDHDR"; '#' starts a comment line.
tl::expected<PamHeader, ImageError> parse_pam_header(std::string_view b) {
    if (b.size() < 3 || b.substr(0, 2) != "P7" ||
        (b[2] != '\n' && b[2] != '\r' && b[2] != ' ' && b[2] != '\t'))
        return fail("The image file is not a PAM image.");
    PamHeader h;
    bool have_w = false, have_h = false, have_d = false, have_m = false;
    // Starts right behind "P7", so the rest of that line is the first one read, normally a blank
    // one that is skipped.
    size_t pos = 2;
    auto damaged = [](std::string_view why) {
        return fail(fmt::format("The PAM image is damaged: {}.", why));
    };
    for (;;) {
        size_t eol = b.find('\n', pos);
        // A line without its end may be only half there, so it is never interpreted: "WIDTH 64"
        // could go on as "WIDTH 640".
        if (eol == std::string_view::npos) return fail(std::string(kCutShort), Kind::CutShort);
        std::string_view line = b.substr(pos, eol - pos);
        pos = eol + 1;
        size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string_view::npos) continue;
        line = line.substr(start);
        if (line[0] == '#') continue;
        size_t sp = line.find_first_of(" \t\r");
        // With no blank in the line sp is npos, and substr then takes the whole line as the key
        // and leaves the value empty.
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
        // The four numeric words share one parse: field says where the number goes and seen which
        // word has been met. A repeated word overwrites the earlier value.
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
        // The number must fill the whole value. "12x", "-3", an empty value, zero and anything
        // over 32 bits are all refused here.
        if (ec != std::errc() || end != value.data() + value.size() || *field == 0)
            return damaged(fmt::format("its {} is not a positive whole number", key));
        *seen = true;
    }
    if (!have_w || !have_h || !have_d || !have_m)
        return damaged("its header lacks WIDTH, HEIGHT, DEPTH or MAXVAL");
    if (h.maxval > 65535) return damaged("its MAXVAL is above 65535");
    if (h.depth > 4) return fail(fmt::format("PAM images with {} channels are not supported.", h.depth));
    // Maxval 255 still fits one byte; from 256 on each sample takes two.
    size_t sample_bytes = h.maxval > 255 ? 2 : 1;
    size_t n = 0;
    // Each product is checked, since a wrapped one would promise few bytes for a huge image. Width
    // and height of 4294967295 still multiply within 64 bits, but a depth of 4 on top does not.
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

// Samples that are already what Image stores, so the decoders copy them in one go instead of
// converting each.
bool plain_samples(const PamHeader& h) {
    return h.maxval == 255 && (h.depth == 1 || h.depth == 3);
}

// Scales samples from 0..maxval to 0..255, rounded to nearest: with maxval 1023, 512 becomes
// (130560 + 511) / 1023 = 128. out must already have its size and channels set and its data
// allocated, and in must hold all the samples the header promises.
void convert_pam_samples(const PamHeader& h, const uint8_t* in, Image& out) {
    const size_t n = out.pixels();
    const uint8_t oc = out.channels;
    const bool wide = h.maxval > 255;
    const uint32_t maxval = h.maxval;
    uint8_t* o = out.data.data();
    for (size_t i = 0; i < n; ++i) {
        for (uint8_t c = 0; c < oc; ++c) {
            // Two-byte samples are stored high byte first.
            uint32_t v = wide ? (uint32_t(in[0]) << 8 | in[1]) : in[0];
            in += wide ? 2 : 1;
            // A sample above maxval would scale past 255 and wrap in the uint8_t, so it counts as
            // full brightness. With v at most 65535 the product below fits 32 bits.
            v = std::min(v, maxval);
            *o++ = uint8_t((v * 255 + maxval / 2) / maxval);
        }
        in += (h.depth - oc) * (wide ? 2 : 1);
    }
}

tl::expected<Image, ImageError> decode_pam(std::string_view b) {
    auto h = parse_pam_header(b);
    if (!h) return tl::unexpected(h.error());
    // Runs before anything is allocated, so the header's promise is judged while it is still only
    // numbers.
    if (auto sized = codecs::page_sized(h->width, h->height); !sized) return tl::unexpected(sized.error());
    // The offset is at most b.size(), so the subtraction cannot wrap; adding the two header values
    // instead could.
    if (b.size() - h->data_offset < h->data_size) return fail(std::string(kCutShort), Kind::CutShort);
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

// ---- the other Netpbm forms: P1 to P6 ---------------------------------------------------------

bool blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Width, height and (but for the bitmaps) maxval as decimal words with '#' comments between,
// then one white-space byte before the samples.
tl::expected<PamHeader, ImageError> parse_pnm_header(std::string_view b) {
    const char kind = b[1];
    const bool bitmap = kind == '1' || kind == '4';
    PamHeader h;
    h.depth = kind == '3' || kind == '6' ? 3 : 1;
    // In file order. A bitmap header stops after the first two and gets its maxval below.
    uint32_t* fields[3] = {&h.width, &h.height, &h.maxval};
    size_t pos = 2;
    for (int i = 0; i < (bitmap ? 2 : 3); ++i) {
        for (;;) {
            if (pos >= b.size()) return fail(std::string(kCutShort), Kind::CutShort);
            if (b[pos] == '#') {
                const size_t eol = b.find_first_of("\r\n", pos);
                if (eol == std::string_view::npos) return fail(std::string(kCutShort), Kind::CutShort);
                // Leaves pos on the line end, which the next turn skips as white space.
                pos = eol;
            } else if (blank(b[pos])) {
                ++pos;
            } else {
                break;
            }
        }
        const size_t digits = b.find_first_not_of("0123456789", pos);
        // Digits up to the very end may be a number cut in two, so this is a short file and not a
        // damaged one.
        if (digits == std::string_view::npos) return fail(std::string(kCutShort), Kind::CutShort);
        auto [end, ec] = std::from_chars(b.data() + pos, b.data() + digits, *fields[i]);
        // A number over 32 bits becomes the largest one and so is refused for its size, or as a
        // maxval above 65535, and not as a malformed header.
        if (ec == std::errc::result_out_of_range)
            *fields[i] = UINT32_MAX;
        else if (ec != std::errc() || end == b.data() + pos || *fields[i] == 0)
            return fail("The Netpbm image is damaged: its header is not valid.");
        pos = digits;
    }
    if (bitmap) h.maxval = 1;
    if (h.maxval > 65535) return fail("The Netpbm image is damaged: its maxval is above 65535.");
    // pos must still be inside the data, so that the offset behind the white-space byte is at most
    // b.size().
    if (pos >= b.size()) return fail(std::string(kCutShort), Kind::CutShort);
    h.data_offset = pos + 1;  // the one white-space byte
    // Only the binary forms, '4' to '6', have a length known in advance; for the text forms
    // data_size stays 0. Bitmap rows are padded to whole bytes, so a width of 10 takes 2 bytes per
    // row.
    if (kind >= '4') {
        uint64_t row = kind == '4' ? (uint64_t(h.width) + 7) / 8
                                   : uint64_t(h.width) * h.depth * (h.maxval > 255 ? 2 : 1);
        h.data_size = size_t(std::min<uint64_t>(row * h.height, UINT64_MAX / 2));
    }
    return h;
}

// The kinds '4' to '6' are binary, with their length checked once up front; '1' to '3' are text,
// where the end of the data can only be noticed sample by sample.
tl::expected<Image, ImageError> decode_pnm(std::string_view b) {
    auto h = parse_pnm_header(b);
    if (!h) return tl::unexpected(h.error());
    if (auto sized = codecs::page_sized(h->width, h->height); !sized) return tl::unexpected(sized.error());
    const char kind = b[1];
    Image out;
    const auto* in = reinterpret_cast<const uint8_t*>(b.data()) + h->data_offset;
    if (kind >= '4') {
        if (b.size() - h->data_offset < h->data_size) return fail(std::string(kCutShort), Kind::CutShort);
        if (kind == '4') {
            codecs::begin_rows(out, h->width, h->height, 1);
            const size_t row = (size_t(h->width) + 7) / 8;
            for (uint32_t y = 0; y < h->height; ++y, in += row)
                for (uint32_t x = 0; x < h->width; ++x)
                    out.data.push_back((in[x >> 3] >> (7 - (x & 7)) & 1) ? 0 : 255);  // 1 is black
            return out;
        }
        if (plain_samples(*h)) {
            out.width = h->width, out.height = h->height, out.channels = uint8_t(h->depth);
            out.data.assign(in, in + h->data_size);
        } else {
            out = Image::uninitialised(h->width, h->height, uint8_t(h->depth));
            convert_pam_samples(*h, in, out);
        }
        return out;
    }
    // Plain (text) forms: one decimal word per sample; a bitmap's digits need no space between.
    const size_t n = size_t(h->width) * h->height * h->depth;
    codecs::begin_rows(out, h->width, h->height, uint8_t(h->depth));
    size_t pos = h->data_offset;
    const uint32_t maxval = h->maxval;
    for (size_t i = 0; i < n; ++i) {
        while (pos < b.size() && blank(b[pos])) ++pos;
        if (pos >= b.size()) return fail(std::string(kCutShort), Kind::CutShort);
        uint32_t v = 0;
        const char* first = b.data() + pos;
        // For a bitmap the parser sees a single character, so "0110" gives four samples; otherwise
        // it would be read as the number 110.
        const char* last = kind == '1' ? first + 1 : b.data() + b.size();
        auto [end, ec] = std::from_chars(first, last, v);
        if (ec != std::errc() || (kind == '1' && v > 1))
            return fail("The Netpbm image is damaged: a sample is not a number.");
        pos = size_t(end - b.data());
        if (kind == '1') {
            out.data.push_back(v ? 0 : 255);
        } else {
            v = std::min(v, maxval);
            out.data.push_back(uint8_t((v * 255 + maxval / 2) / maxval));
        }
    }
    return out;
}

// ---- dispatch by the magic bytes -----------------------------------------------------------------

enum class Format : uint8_t { Pam, Pnm, Png, Jpeg, Tiff, Webp, Unknown };

// substr from 0 never throws and just gives less for a short file, which then does not match.
bool starts(std::string_view b, std::string_view s) {
    return b.substr(0, s.size()) == s;
}

Format format_of(std::string_view b) {
    if (b.size() >= 2 && b[0] == 'P' && b[1] == '7') return Format::Pam;
    if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6') return Format::Pnm;
    if (starts(b, "\x89PNG\r\n\x1a\n")) return Format::Png;
    // Three bytes, the third being the FF that opens the next marker.
    if (starts(b, "\xff\xd8\xff")) return Format::Jpeg;
    if (starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4)) ||
        starts(b, std::string_view("II+\0", 4)) || starts(b, std::string_view("MM\0+", 4)))
        return Format::Tiff;
    // The length is tested first because substr(8) throws on anything shorter than 8 bytes.
    if (b.size() >= 12 && starts(b, "RIFF") && b.substr(8, 4) == "WEBP") return Format::Webp;
    return Format::Unknown;
}

constexpr std::string_view kNotImage =
    "The file is not an image in a format this program can read (PNM, PAM, PNG, JPEG, TIFF or WebP).";

using CodecFn = tl::expected<Size, ImageError> (*)(std::string_view, Image*);

// Null stands for a format without a codec. PAM and PNM get it too, so callers must deal with
// those two first.
CodecFn codec_of(Format f) {
    switch (f) {
        case Format::Png:
            return codecs::png;
        case Format::Jpeg:
            return codecs::jpeg;
        case Format::Tiff:
            return codecs::tiff;
        case Format::Webp:
            return codecs::webp;
        default:
            return nullptr;
    }
}

// Reads headers only. For the codec formats the null image asks for the size without pixels.
tl::expected<Size, ImageError> size_unguarded(std::string_view bytes) {
    if (bytes.empty()) return fail("The image file is empty.");
    const Format f = format_of(bytes);
    if (f == Format::Pam || f == Format::Pnm) {
        auto h = f == Format::Pam ? parse_pam_header(bytes) : parse_pnm_header(bytes);
        if (!h) return tl::unexpected(h.error());
        return codecs::page_sized(h->width, h->height);
    }
    CodecFn codec = codec_of(f);
    if (!codec) return fail(std::string(kNotImage));
    return codec(bytes, nullptr);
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
    return format_of(bytes) == Format::Pam;
}

tl::expected<Image, ImageError> decode_unguarded(std::string_view bytes) {
    if (bytes.empty()) return fail("The image file is empty.");
    const Format f = format_of(bytes);
    if (f == Format::Pam) return decode_pam(bytes);
    if (f == Format::Pnm) return decode_pnm(bytes);
    CodecFn codec = codec_of(f);
    if (!codec) return fail(std::string(kNotImage));
    // Handed to the codec to fill, and given to the caller only if the codec reports success.
    Image out;
    auto size = codec(bytes, &out);
    if (!size) return tl::unexpected(size.error());
    return out;
}

// Enough for every header but a PAM one full of comments, or a TIFF whose directory is at the end.
constexpr size_t kHeadBytes = 65536;

// Loads a file in two steps: the first kHeadBytes at most, then the rest once the header has
// passed. A hopeless file is thus refused after one small read, and told learns the size before
// the long one. It is not called when the size is still unknown.
tl::expected<std::string, ImageError> read_bytes(const std::filesystem::path& path,
                                                 const std::function<void(Size)>& told) {
    auto file = files::Reader::open(path);
    if (!file) return fail(read_error(path, file.error()), Kind::File);
    // Comes before the cast to size_t and before any buffer is made for the contents.
    if (file->size() > kMaxFileSize) return fail(read_error(path, IoError::from_errno(EFBIG)), Kind::File);
    const size_t size = size_t(file->size());
    std::string bytes;
    if (auto r = file->read(bytes, std::min(size, kHeadBytes)); !r)
        return fail(read_error(path, r.error()), Kind::File);
    size_t want = size;
    if (is_pam(bytes)) {
        // The samples the header promises and not a byte more, so the header is judged first.
        auto h = parse_pam_header(bytes);
        if (!h) return tl::unexpected(h.error());
        if (auto sized = codecs::page_sized(h->width, h->height); !sized)
            return tl::unexpected(sized.error());
        if (size - h->data_offset < h->data_size) return fail(std::string(kCutShort), Kind::CutShort);
        // Anything behind the samples is neither read nor kept.
        want = h->data_offset + h->data_size;
        if (told) told({h->width, h->height});
    } else if (!bytes.empty()) {
        // A header cut short in the first bytes is judged whole by decode().
        auto sized = size_unguarded(bytes);
        // Every error but CutShort is final, as more bytes would not change it. After CutShort the
        // whole file is loaded and the decoder decides.
        if (!sized && sized.error().kind != Kind::CutShort) return tl::unexpected(sized.error());
        if (sized && told) told(*sized);
    }
    // For a small PAM file the first read may already have taken bytes behind the samples.
    if (bytes.size() > want) bytes.resize(want);
    if (bytes.size() < want) {
        if (auto r = file->read(bytes, want - bytes.size()); !r)
            return fail(read_error(path, r.error()), Kind::File);
    }
    return bytes;
}

tl::expected<Image, ImageError> read_file_unguarded(const std::filesystem::path& path,
                                                    const std::function<void(Size)>& told) {
    auto bytes = read_bytes(path, told);
    if (!bytes) return tl::unexpected(bytes.error());
    return decode_unguarded(*bytes);
}

// Puts the path in front of decoding errors. Errors of Kind::File already name it, through
// read_error, and would otherwise show it twice. The kind is kept.
tl::expected<Image, ImageError> named(const std::filesystem::path& path, tl::expected<Image, ImageError> r) {
    if (r || r.error().kind == Kind::File) return r;
    return fail(fmt::format("{}: {}", path.string(), r.error().message), r.error().kind);
}

// ---- previews --------------------------------------------------------------------------------

// Each output pixel the mean of a k × k block, rounded half up; the right and bottom rest that
// makes no whole block is left out. C is the channel count, or 0 for any.
template <uint8_t C>
void box_rows(const Image& image, uint32_t k, Image& out) {
    const uint32_t w = out.width, h = out.height;
    const size_t c = C ? C : image.channels;
    // One sum for each channel of each output pixel, used again for every output row.
    std::vector<uint32_t> sums(size_t(w) * c);
    const uint32_t area = k * k;
    for (uint32_t y = 0; y < h; ++y) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (uint32_t dy = 0; dy < k; ++dy) {
            // out.height is image.height / k rounded down, so this row index stays inside the
            // image.
            const uint8_t* in = image.row(y * k + dy);
            uint32_t* s = sums.data();
            // The commonest small factor without the dx loop: each step adds two neighbouring
            // pixels at once.
            if (k == 2) {
                for (uint32_t x = 0; x < w; ++x, s += c, in += 2 * c)
                    for (size_t ch = 0; ch < c; ++ch) s[ch] += uint32_t(in[ch]) + in[c + ch];
                continue;
            }
            for (uint32_t x = 0; x < w; ++x, s += c)
                for (uint32_t dx = 0; dx < k; ++dx, in += c)
                    for (size_t ch = 0; ch < c; ++ch) s[ch] += in[ch];
        }
        uint8_t* o = out.row(y);
        // Adding half the area rounds halves up: 10, 10, 11 and 11 sum to 42, and (42 + 2) / 4 is
        // 11 for a mean of 10.5.
        for (size_t i = 0; i < sums.size(); ++i) o[i] = uint8_t((sums[i] + area / 2) / area);
    }
}

// k must be at least 1 and no larger than either side, or the output would be empty; resize calls
// it with 2 or more.
Image box_average(const Image& image, uint32_t k) {
    Image out = Image::uninitialised(image.width / k, image.height / k, image.channels);
    if (image.channels == 1)
        box_rows<1>(image, k, out);
    else if (image.channels == 3)
        box_rows<3>(image, k, out);
    else
        box_rows<0>(image, k, out);
    return out;
}

// For one output column or row: the two source positions a and b to mix, and the share f of b.
struct Tap {
    uint32_t a, b;
    float f;
};

// Halving 4 to 2 has scale 2, so output 0 lies at 0.5 * 2 - 0.5 = 0.5: halfway between sources 0
// and 1. Doubling 2 to 4 puts the first at -0.25 and the last at 1.25, which the clamp holds at 0
// and 1. Both counts must be above zero.
std::vector<Tap> taps(uint32_t from, uint32_t to) {
    std::vector<Tap> t(to);
    const double scale = double(from) / to;
    for (uint32_t i = 0; i < to; ++i) {
        const double s = std::clamp((i + 0.5) * scale - 0.5, 0.0, double(from - 1));
        const auto a = uint32_t(s);
        // b stops at the last source position, so the outermost samples do not read past the edge.
        t[i] = {a, std::min(a + 1, from - 1), float(s - a)};
    }
    return t;
}

template <uint8_t C>
void bilinear_rows(const Image& image, const std::vector<Tap>& xs, const std::vector<Tap>& ys, Image& out) {
    const size_t c = C ? C : image.channels;
    for (uint32_t y = 0; y < out.height; ++y) {
        const Tap& ty = ys[y];
        const uint8_t* r0 = image.row(ty.a);
        const uint8_t* r1 = image.row(ty.b);
        uint8_t* o = out.row(y);
        for (const Tap& tx : xs) {
            const uint8_t* a0 = r0 + tx.a * c;
            const uint8_t* b0 = r0 + tx.b * c;
            const uint8_t* a1 = r1 + tx.a * c;
            const uint8_t* b1 = r1 + tx.b * c;
            for (size_t ch = 0; ch < c; ++ch) {
                // Mixes along the two source rows first, then between them. The byte differences
                // are computed as int, so they may be negative.
                const float top = a0[ch] + (b0[ch] - a0[ch]) * tx.f;
                const float bottom = a1[ch] + (b1[ch] - a1[ch]) * tx.f;
                *o++ = uint8_t(top + (bottom - top) * ty.f + 0.5f);  // never negative
            }
        }
    }
}

// Sampled at the output pixels' centres, edges held.
Image bilinear(const Image& image, Size size) {
    // The taps are worked out once for each axis, since every row uses the same columns.
    const std::vector<Tap> xs = taps(image.width, size.width), ys = taps(image.height, size.height);
    Image out = Image::uninitialised(size.width, size.height, image.channels);
    if (image.channels == 1)
        bilinear_rows<1>(image, xs, ys, out);
    else if (image.channels == 3)
        bilinear_rows<3>(image, xs, ys, out);
    else
        bilinear_rows<0>(image, xs, ys, out);
    return out;
}

}  // namespace

// A header may promise more than memory holds; no allocation failure leaves the image layer.
tl::expected<Image, ImageError> decode(std::string_view bytes) {
    try {
        return decode_unguarded(bytes);
    } catch (const std::bad_alloc&) {
        return fail(std::string(kNoMemory), Kind::NoMemory);
    } catch (const std::length_error&) {
        return fail(std::string(kNoMemory), Kind::NoMemory);
    }
}

tl::expected<Image, ImageError> read_file(const std::filesystem::path& path,
                                          const std::function<void(Size)>& sized) {
    // Loading and decoding both allocate by sizes the file supplies. Standard containers throw
    // length_error, not bad_alloc, when asked for more than they can ever hold, so both are
    // caught.
    try {
        return named(path, read_file_unguarded(path, sized));
    } catch (const std::bad_alloc&) {
        return named(path, fail(std::string(kNoMemory), Kind::NoMemory));
    } catch (const std::length_error&) {
        return named(path, fail(std::string(kNoMemory), Kind::NoMemory));
    }
}

tl::expected<Size, ImageError> header_size(std::string_view bytes) {
    try {
        return size_unguarded(bytes);
    } catch (const std::bad_alloc&) {
        return fail(std::string(kNoMemory), Kind::NoMemory);
    }
}

std::string encode_pam(const Image& image) {
    // An empty string is the only sign of a bad image here, as the return type has no room for an
    // error.
    if (!well_formed(image)) return {};
    std::string out = pam_header(image);
    out.append(reinterpret_cast<const char*>(image.data.data()), image.data.size());
    return out;
}

tl::expected<std::string, ImageError> encode_jpeg(const Image& image, int quality) {
    if (!well_formed(image)) return fail("There is no page image to encode.");
    try {
        return codecs::encode_jpeg(image, quality);
    } catch (const std::bad_alloc&) {
        return fail(std::string(kNoMemory), Kind::NoMemory);
    }
}

// Stages the file and then commits it, so any failure in staging returns before commit is tried.
tl::expected<void, ImageError> write_pam(const std::filesystem::path& path, const Image& image) {
    auto staged = stage_pam(path, image);
    if (!staged) return tl::unexpected(staged.error());
    if (auto moved = staged->commit(); !moved) return fail(write_error(path, moved.error()), Kind::File);
    return {};
}

tl::expected<files::Staged, ImageError> stage_pam(const std::filesystem::path& path, const Image& image) {
    if (!well_formed(image)) return fail("There is no page image to write.");
    // Kept in a named variable because pieces only points into it and into the pixels; both must
    // live until stage returns.
    const std::string header = pam_header(image);
    const std::string_view pieces[] = {header,
                                       {reinterpret_cast<const char*>(image.data.data()), image.data.size()}};
    auto staged = files::stage(path, pieces, files::Access::Shared);
    if (!staged) return fail(write_error(path, staged.error()), Kind::File);
    return std::move(*staged);
}

tl::expected<void, ImageError> write_file(const std::filesystem::path& path, std::string_view bytes) {
    if (auto written = files::write_atomic(path, bytes); !written)
        return fail(write_error(path, written.error()), Kind::File);
    return {};
}

// The largest size with the same proportions that fits the box, enlarging if need be: 3000 x 2000
// in 600 x 600 has s = 0.2 and gives 600 x 400.
Size fit_size(uint32_t width, uint32_t height, uint32_t box_w, uint32_t box_h) {
    if (width == 0 || height == 0) return {};
    const double s = std::min(double(box_w) / width, double(box_h) / height);
    auto side = [s](uint32_t v) {
        double r = std::round(double(v) * s);  // halves away from zero
        // A very long strip keeps at least one pixel: 10000 x 3 in 100 x 100 has s = 0.01, and its
        // height of 0.03 becomes 1, not 0.
        return uint32_t(std::clamp(r, 1.0, double(UINT32_MAX)));
    };
    return {side(width), side(height)};
}

// Reducing 5000 x 4000 to 1200 x 900 gives k = 4, an average of 1250 x 1000, and then a bilinear
// step to the final size. Proportions are not kept; callers who want that take the size from
// fit_size.
tl::expected<Image, ImageError> resize(const Image& image, Size size) {
    if (!well_formed(image) || size.width == 0 || size.height == 0)
        return fail("There is no page image to resize.");
    // Averaging by a whole factor is exact and cheap; the part of the reduction below 2 is left
    // to the bilinear step, which is where a fractional area filter costs several times more.
    const uint32_t k = std::min(image.width / size.width, image.height / size.height);
    // k is 0 when either side grows and 1 when the reduction is below 2; there is nothing to
    // average in either case.
    if (k < 2) return bilinear(image, size);
    Image mid = box_average(image, k);
    if (mid.width == size.width && mid.height == size.height) return mid;
    return bilinear(mid, size);
}

}  // namespace vyr_scan_core::image_io
