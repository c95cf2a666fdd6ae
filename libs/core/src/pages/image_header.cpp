/*
 * Finds the width and height an image file promises by reading a few header fields straight from
 * its bytes, without touching the pixels. size_of picks one parser by the opening bytes. The
 * binary parsers fetch numbers through be and le, which give nullopt past the end of the data, and
 * report that as CutShort; a width and height that were found go through sized, which refuses
 * zero. The parsers rely on size_of having matched the signature: they start at fixed offsets
 * behind it, and some index the first bytes unchecked. No state outlives a call.
 */
#include "image_header.hpp"

#include <cstdlib>
#include <optional>

namespace vyr_scan_core::image_io::header {
namespace {

using Found = tl::expected<Size, Problem>;

tl::unexpected<Problem> problem(Problem p) {
    return tl::unexpected(p);
}

// Big-endian number of n bytes, at most 8: the bytes 01 02 give 258. The size is compared by
// subtraction after at is checked, because at + n could wrap around for a huge offset read from
// the file.
std::optional<uint64_t> be(std::string_view b, size_t at, size_t n) {
    if (at > b.size() || b.size() - at < n) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | uint8_t(b[at + i]);
    return v;
}

// Lowest byte first, so the loop walks back from the last byte: 01 02 gives 513. The test i-- > 0
// compares before it decrements, which lets an unsigned index reach 0 and stop.
std::optional<uint64_t> le(std::string_view b, size_t at, size_t n) {
    if (at > b.size() || b.size() - at < n) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = v << 8 | uint8_t(b[at + i]);
    return v;
}

// substr() that gives the empty view past the end instead of throwing.
std::string_view part(std::string_view b, size_t at, size_t n) {
    return at > b.size() ? std::string_view{} : b.substr(at, n);
}

bool starts(std::string_view b, std::string_view s) {
    return part(b, 0, s.size()) == s;
}

// Sizes above this are refused later anyway; keeping them small keeps the products exact.
constexpr uint64_t kHuge = uint64_t(1) << 40;

// Clamped, not cut, to 32 bits: cutting would turn a promised width of 4294967297 into 1 and hide
// how large the image claims to be.
Found sized(uint64_t w, uint64_t h) {
    if (w == 0 || h == 0) return problem(Problem::NoSize);
    return Size{uint32_t(std::min(w, uint64_t(UINT32_MAX))), uint32_t(std::min(h, uint64_t(UINT32_MAX)))};
}

// Netpbm: "P1".."P6" or "PF"/"Pf", then width and height as decimal words, with '#' comments.
Found netpbm(std::string_view b) {
    size_t pos = 2;
    uint64_t v[2] = {0, 0};
    for (uint64_t& n : v) {
        for (;;) {
            if (pos >= b.size()) return problem(Problem::CutShort);
            const char c = b[pos];
            if (c == '#') {
                const size_t eol = b.find_first_of("\r\n", pos);
                if (eol == std::string_view::npos) return problem(Problem::CutShort);
                // Stops on the line end itself, which the white-space branch skips on the next
                // turn.
                pos = eol;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
                ++pos;
            } else {
                break;
            }
        }
        if (b[pos] < '0' || b[pos] > '9') return problem(Problem::Damaged);
        while (pos < b.size() && b[pos] >= '0' && b[pos] <= '9') {
            // Capping at each digit bounds n * 10, so a word of a thousand digits cannot wrap to a
            // small number.
            n = std::min(n * 10 + uint64_t(b[pos] - '0'), kHuge);
            ++pos;
        }
        // A number that touches the end may go on beyond it: "64" could be the start of "640".
        if (pos >= b.size()) return problem(Problem::CutShort);
    }
    return sized(v[0], v[1]);
}

Found png(std::string_view b) {
    // The 8 signature bytes and the chunk's 4-byte length come first, so the type of the first
    // chunk is at 12, its width at 16 and its height at 20.
    if (part(b, 12, 4) != "IHDR")
        return b.size() < 16 ? problem(Problem::CutShort) : problem(Problem::Damaged);
    auto w = be(b, 16, 4), h = be(b, 20, 4);
    if (!w || !h) return problem(Problem::CutShort);
    return sized(*w, *h);
}

// The frame header (SOFn) comes before the first scan; its height 0 would be given later, which
// the decoder does not take.
Found jpeg(std::string_view b) {
    size_t pos = 2;
    for (;;) {
        auto m = be(b, pos, 2);
        if (!m) return problem(Problem::CutShort);
        if ((*m >> 8) != 0xFF) return problem(Problem::Damaged);
        const auto marker = uint8_t(*m);
        // Extra FF bytes may pad a marker. Moving on by one byte makes the second FF the first of
        // the next pair.
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        // These markers stand alone, with no length behind them; reading one would take the next
        // marker for a length.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
            continue;
        }
        if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return problem(Problem::NoSize);
        auto length = be(b, pos + 2, 2);
        if (!length) return problem(Problem::CutShort);
        // The length counts its own two bytes but not the marker. With FF E0 00 10 it is 16, and
        // the next marker is 18 bytes on.
        if (*length < 2) return problem(Problem::Damaged);
        // C4, C8 and CC lie in the same range but are not frame headers, so their contents must
        // not be read as a size.
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Marker, length and one precision byte take 5 bytes; the height is stored before the
            // width.
            auto h = be(b, pos + 5, 2), w = be(b, pos + 7, 2);
            if (!h || !w) return problem(Problem::CutShort);
            return sized(*w, *h);
        }
        pos += 2 + size_t(*length);
    }
}

// The first directory's ImageWidth (256) and ImageLength (257): the page the decoder reads.
Found tiff(std::string_view b) {
    const bool little = b[0] == 'I';
    // The version word is 43 for BigTIFF, which widens offsets, the entry count and the entries
    // themselves.
    const bool big_tiff = (little ? le(b, 2, 2) : be(b, 2, 2)) == 43u;
    auto num = [&](size_t at, size_t n) { return little ? le(b, at, n) : be(b, at, n); };
    auto ifd = big_tiff ? num(8, 8) : num(4, 4);
    if (!ifd) return problem(Problem::CutShort);
    const size_t count_size = big_tiff ? 8 : 2, entry_size = big_tiff ? 20 : 12, word = big_tiff ? 8 : 4;
    if (*ifd > b.size()) return problem(Problem::CutShort);
    auto count = num(size_t(*ifd), count_size);
    if (!count) return problem(Problem::CutShort);
    uint64_t w = 0, h = 0;
    for (uint64_t i = 0; i < *count; ++i) {
        const uint64_t at = *ifd + count_size + i * entry_size;
        // Ends the loop at the end of the data however large the count is, and keeps at small
        // enough for the reads below.
        if (at > b.size()) return problem(Problem::CutShort);
        auto tag = num(size_t(at), 2), type = num(size_t(at) + 2, 2);
        if (!tag || !type) return problem(Problem::CutShort);
        if (*tag != 256 && *tag != 257) continue;
        // Behind tag, type and value count: 8 bytes into a classic entry, 12 into a BigTIFF one.
        const size_t value_at = size_t(at) + 4 + word;
        std::optional<uint64_t> v;
        // A value shorter than its field sits at the field's start in both byte orders, so it is
        // read with its own width, not the field's.
        if (*type == 3)
            v = num(value_at, 2);
        else if (*type == 4)
            v = num(value_at, 4);
        else if (*type == 16 && big_tiff)
            v = num(value_at, 8);
        else
            return problem(Problem::Damaged);
        if (!v) return problem(Problem::CutShort);
        (*tag == 256 ? w : h) = std::min(*v, kHuge);
        if (w != 0 && h != 0) break;
    }
    // A tag that never turned up has left its side at 0, which sized reports as NoSize.
    return sized(w, h);
}

Found webp(std::string_view b) {
    const std::string_view chunk = part(b, 12, 4);
    if (chunk.size() < 4) return problem(Problem::CutShort);
    if (chunk == "VP8 ") {
        // The size fields end at byte 30, so after this test both le results below can be used
        // unchecked.
        if (b.size() < 30) return problem(Problem::CutShort);
        if (part(b, 23, 3) != "\x9d\x01\x2a") return problem(Problem::Damaged);
        // Only the low 14 bits are the size; the top two hold a scaling hint.
        return sized(*le(b, 26, 2) & 0x3fff, *le(b, 28, 2) & 0x3fff);
    }
    if (chunk == "VP8L") {
        auto bits = le(b, 21, 4);
        if (!bits) return problem(Problem::CutShort);
        if (uint8_t(b[20]) != 0x2f) return problem(Problem::Damaged);
        // Two 14-bit fields packed together, each one less than the size: a stored 639 means 640.
        return sized((*bits & 0x3fff) + 1, ((*bits >> 14) & 0x3fff) + 1);
    }
    if (chunk == "VP8X") {
        auto w = le(b, 24, 3), h = le(b, 27, 3);
        if (!w || !h) return problem(Problem::CutShort);
        return sized(*w + 1, *h + 1);
    }
    return problem(Problem::Damaged);
}

Found bmp(std::string_view b) {
    auto dib = le(b, 14, 4);
    if (!dib) return problem(Problem::CutShort);
    // The old 12-byte header has 16-bit sides; the longer ones have 32-bit sides, read below.
    if (*dib == 12) {
        auto w = le(b, 18, 2), h = le(b, 20, 2);
        if (!w || !h) return problem(Problem::CutShort);
        return sized(*w, *h);
    }
    auto w = le(b, 18, 4), h = le(b, 22, 4);
    if (!w || !h) return problem(Problem::CutShort);
    // Signed: a negative height is stored top row first.
    const int64_t sw = int32_t(uint32_t(*w)), sh = int32_t(uint32_t(*h));
    if (sw <= 0) return problem(Problem::NoSize);
    // Taken in 64 bits, where even -2147483648 has a positive counterpart.
    return sized(uint64_t(sw), uint64_t(std::llabs(sh)));
}

Found sun_raster(std::string_view b) {
    auto w = be(b, 4, 4), h = be(b, 8, 4);
    if (!w || !h) return problem(Problem::CutShort);
    return sized(*w, *h);
}

// Radiance: header lines up to an empty one, then the size line "-Y <height> +X <width>" (the
// signs and the order of the axes give the orientation).
Found radiance(std::string_view b) {
    size_t pos = b.find("\n\n");
    if (pos == std::string_view::npos) return problem(Problem::CutShort);
    pos += 2;
    const size_t eol = b.find('\n', pos);
    if (eol == std::string_view::npos) return problem(Problem::CutShort);
    const std::string_view line = part(b, pos, eol - pos);
    // "-Y 480 +X 640" gives y = 480 and x = 640. If one axis is named twice the other stays 0, and
    // sized answers NoSize.
    uint64_t x = 0, y = 0;
    size_t i = 0;
    for (int axis = 0; axis < 2; ++axis) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i + 2 > line.size() || (line[i] != '-' && line[i] != '+') ||
            (line[i + 1] != 'X' && line[i + 1] != 'Y'))
            return problem(Problem::Damaged);
        uint64_t& n = line[i + 1] == 'X' ? x : y;
        i += 2;
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size() || line[i] < '0' || line[i] > '9') return problem(Problem::Damaged);
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            n = std::min(n * 10 + uint64_t(line[i] - '0'), kHuge);
    }
    return sized(x, y);
}

// OpenEXR: attributes "name\0type\0<size><value>" up to an empty name; the pixels are the
// "dataWindow" box (xMin, yMin, xMax, yMax, inclusive).
Found exr(std::string_view b) {
    // Behind the 4 magic bytes and the 4-byte version field.
    size_t pos = 8;
    for (;;) {
        if (pos >= b.size()) return problem(Problem::CutShort);
        if (b[pos] == '\0') return problem(Problem::NoSize);
        const size_t name_end = b.find('\0', pos);
        if (name_end == std::string_view::npos) return problem(Problem::CutShort);
        const size_t type_end = b.find('\0', name_end + 1);
        if (type_end == std::string_view::npos) return problem(Problem::CutShort);
        auto size = le(b, type_end + 1, 4);
        if (!size) return problem(Problem::CutShort);
        if (int32_t(uint32_t(*size)) < 0) return problem(Problem::Damaged);
        const size_t value = type_end + 5;
        if (part(b, pos, name_end - pos) == "dataWindow") {
            if (part(b, name_end + 1, type_end - name_end - 1) != "box2i" || *size != 16)
                return problem(Problem::Damaged);
            int64_t box[4];
            for (size_t k = 0; k < 4; ++k) {
                auto v = le(b, value + 4 * k, 4);
                if (!v) return problem(Problem::CutShort);
                box[k] = int32_t(uint32_t(*v));
            }
            if (box[2] < box[0] || box[3] < box[1]) return problem(Problem::NoSize);
            // Both edges belong to the box, hence the + 1: xMin 0 and xMax 1919 give 1920. The
            // 64-bit box keeps the difference exact for any 32-bit corners.
            return sized(uint64_t(box[2] - box[0] + 1), uint64_t(box[3] - box[1] + 1));
        }
        pos = value + size_t(*size);
    }
}

// A JPEG 2000 code stream: the SIZ segment right after the start marker.
Found j2k(std::string_view b, size_t at) {
    // The sizes follow two markers, the segment length and a capabilities word, 2 bytes each. The
    // image is the grid's extent less its offset.
    auto xs = be(b, at + 8, 4), ys = be(b, at + 12, 4), xo = be(b, at + 16, 4), yo = be(b, at + 20, 4);
    if (!xs || !ys || !xo || !yo) return problem(Problem::CutShort);
    if (*xo >= *xs || *yo >= *ys) return problem(Problem::NoSize);
    return sized(*xs - *xo, *ys - *yo);
}

// JP2 boxes (length, type): the image header box "ihdr" inside the header box "jp2h".
Found jp2(std::string_view b) {
    size_t pos = 0, end = b.size();
    for (;;) {
        auto length = be(b, pos, 4);
        if (!length || pos + 8 > end) return problem(Problem::CutShort);
        const std::string_view type = part(b, pos + 4, 4);
        // A length of 1 means that the real one follows in 8 bytes, and 0 that the box runs to the
        // end. The length includes the head, so a smaller one is Damaged; this also makes each
        // turn move forward.
        uint64_t box = *length, head = 8;
        if (box == 1) {
            auto longer = be(b, pos + 8, 8);
            if (!longer) return problem(Problem::CutShort);
            box = *longer;
            head = 16;
        } else if (box == 0) {
            box = end - pos;
        }
        if (box < head) return problem(Problem::Damaged);
        if (type == "jp2h") {
            // Enters the box by skipping only its head, and narrows end so that the search for
            // "ihdr" stays inside it.
            end = size_t(std::min<uint64_t>(end, pos + box));
            pos += head;
            continue;
        }
        if (type == "ihdr") {
            auto h = be(b, pos + head, 4), w = be(b, pos + head + 4, 4);
            if (!h || !w) return problem(Problem::CutShort);
            return sized(*w, *h);
        }
        // The code stream came before any "ihdr", so its own SIZ segment gives the size.
        if (type == "jp2c") return j2k(b, pos + head);
        if (box > end - pos) return problem(Problem::CutShort);
        pos += size_t(box);
    }
}

}  // namespace

// Signatures with a zero byte inside are given an explicit length, since a plain literal would end
// at that zero and match too much.
tl::expected<Size, Problem> size_of(std::string_view b) {
    if (b.size() >= 2 && b[0] == 'P' && ((b[1] >= '1' && b[1] <= '6') || b[1] == 'F' || b[1] == 'f'))
        return netpbm(b);
    if (starts(b, "\x89PNG\r\n\x1a\n")) return png(b);
    if (b.size() >= 3 && uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xD8 && uint8_t(b[2]) == 0xFF)
        return jpeg(b);
    if (starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4)) ||
        starts(b, std::string_view("II+\0", 4)) || starts(b, std::string_view("MM\0+", 4)))
        return tiff(b);
    if (starts(b, "RIFF") && part(b, 8, 4) == "WEBP") return webp(b);
    if (starts(b, "BM")) return bmp(b);
    if (starts(b, "\x59\xa6\x6a\x95")) return sun_raster(b);
    if (starts(b, "#?RADIANCE") || starts(b, "#?RGBE")) return radiance(b);
    if (starts(b, "\x76\x2f\x31\x01")) return exr(b);
    if (starts(b, "\xff\x4f\xff\x51")) return j2k(b, 0);
    if (starts(b, std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12))) return jp2(b);
    return problem(Problem::Unknown);
}

}  // namespace vyr_scan_core::image_io::header
