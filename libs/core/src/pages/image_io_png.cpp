// The PNG form scanners and image programs write most: 8-bit gray or RGB, not interlaced. Its
// data is inflated in one call and its rows unfiltered straight into the image, which takes half
// of libpng's time for a page. Anything else, or anything amiss, is left to libpng, which then
// reads the file from the start and says what is wrong with it.
#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "image_io_codecs.hpp"

namespace vyr_scan_core::image_io::codecs {

namespace {

using vyr_paper::Image;

// As the limits libpng is given: an ancillary chunk above 8 MB or past 256 of them makes it warn
// and drop, which is left to it.
constexpr size_t kMaxChunkBytes = size_t(8) << 20;
constexpr uint32_t kMaxAncillary = 256;

uint32_t be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

bool is_letter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() { libdeflate_free_decompressor(d); }
};

uint8_t paeth(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

#if defined(__SSE2__)
// Four bytes from p in the 16-bit lanes of a vector.
__m128i widen4(const uint8_t* p) {
    uint32_t t;
    std::memcpy(&t, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(t)), _mm_setzero_si128());
}

void store3(uint8_t* out, __m128i v) {
    const uint32_t px = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(v, _mm_setzero_si128())));
    out[0] = uint8_t(px);
    out[1] = uint8_t(px >> 8);
    out[2] = uint8_t(px >> 16);
}

// The average filter of an RGB row past its first pixel: the three channels of a pixel go side
// by side, as each pixel waits on the one before it (byte by byte that wait went through memory
// three times a pixel). Reads a fourth byte as the Paeth loop does.
void average_rgb(const uint8_t* in, const uint8_t* up, uint8_t* out, size_t n) {
    const __m128i low = _mm_set1_epi16(0xff);
    __m128i a =
        _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(out[0] | out[1] << 8 | out[2] << 16)), _mm_setzero_si128());
    for (size_t i = 3; i + 3 <= n; i += 3) {
        a = _mm_and_si128(_mm_add_epi16(widen4(in + i), _mm_srli_epi16(_mm_add_epi16(a, widen4(up + i)), 1)),
                          low);
        store3(out + i, a);
    }
}
#endif

// One row of bpp-byte pixels: `in` filtered, `up` the row above (zeros for the first), into out.
template <uint32_t BPP>
bool unfilter_row(int filter, const uint8_t* in, const uint8_t* up, uint8_t* out, size_t n) {
    switch (filter) {
        case 0:
            std::memcpy(out, in, n);
            return true;
        case 1:
            for (size_t i = 0; i < n; ++i) out[i] = uint8_t(in[i] + (i >= BPP ? out[i - BPP] : 0));
            return true;
        case 2:
            for (size_t i = 0; i < n; ++i) out[i] = uint8_t(in[i] + up[i]);
            return true;
        case 3:
#if defined(__SSE2__)
            if constexpr (BPP == 3) {
                for (size_t i = 0; i < BPP && i < n; ++i) out[i] = uint8_t(in[i] + (up[i] >> 1));
                average_rgb(in, up, out, n);
                return true;
            }
#endif
            for (size_t i = 0; i < n; ++i)
                out[i] = uint8_t(in[i] + ((unsigned(i >= BPP ? out[i - BPP] : 0) + up[i]) >> 1));
            return true;
        case 4:
            break;
        default:
            return false;
    }
    size_t i = 0;
    for (; i < BPP && i < n; ++i) out[i] = uint8_t(in[i] + up[i]);
#if defined(__SSE2__)
    if constexpr (BPP == 3) {
        // A pixel's three channels side by side in 16-bit lanes; each pixel waits on the one
        // before it, so this is about the pixel's chain, not its width. Reads a fourth byte,
        // which the caller keeps inside its buffers; writes three.
        const __m128i zero = _mm_setzero_si128();
        auto load = [&](const uint8_t* p) {
            uint32_t t;
            std::memcpy(&t, p, 4);
            return _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(t)), zero);
        };
        auto abs16 = [&](__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(zero, x)); };
        __m128i a = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(out[0] | out[1] << 8 | out[2] << 16)), zero);
        __m128i c = load(up);
        for (; i + 3 <= n; i += 3) {
            const __m128i b = load(up + i), x = load(in + i);
            const __m128i pa = abs16(_mm_sub_epi16(b, c)), pb = abs16(_mm_sub_epi16(a, c));
            const __m128i pc = abs16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
            const __m128i low = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
            const __m128i take_a = _mm_cmpeq_epi16(pa, low);
            const __m128i take_b = _mm_andnot_si128(take_a, _mm_cmpeq_epi16(pb, low));
            const __m128i take_c = _mm_andnot_si128(_mm_or_si128(take_a, take_b), _mm_set1_epi16(-1));
            const __m128i pred = _mm_or_si128(
                _mm_or_si128(_mm_and_si128(take_a, a), _mm_and_si128(take_b, b)), _mm_and_si128(take_c, c));
            a = _mm_and_si128(_mm_add_epi16(x, pred), _mm_set1_epi16(0xff));
            c = b;
            const uint32_t px = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(a, zero)));
            out[i] = uint8_t(px);
            out[i + 1] = uint8_t(px >> 8);
            out[i + 2] = uint8_t(px >> 16);
        }
    }
#endif
    for (; i < n; ++i) out[i] = uint8_t(in[i] + paeth(out[i - BPP], up[i], up[i - BPP]));
    return true;
}

}  // namespace

bool plain_png(std::string_view bytes, Image& image) {
    static constexpr unsigned char kSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    if (size < 8 || std::memcmp(p, kSignature, 8) != 0) return false;

    uint32_t width = 0, height = 0, channels = 0, ancillary = 0;
    std::vector<std::string_view> data;  // the IDAT chunks' contents, in order
    bool header = false, ended = false, data_done = false;
    for (size_t pos = 8; !ended;) {
        if (size - pos < 12) return false;
        const uint32_t length = be32(p + pos);
        const unsigned char* type = p + pos + 4;
        if (length > 0x7fffffffu || size - pos - 12 < length) return false;
        const unsigned char* body = type + 4;
        if (libdeflate_crc32(0, type, size_t(length) + 4) != be32(body + length)) return false;
        for (int k = 0; k < 4; ++k)
            if (!is_letter(type[k])) return false;
        const std::string_view name(reinterpret_cast<const char*>(type), 4);
        if (!header) {
            // 8 bits, gray (0) or RGB (2), deflate, the one filter method, not interlaced
            if (name != "IHDR" || length != 13 || body[8] != 8 || (body[9] != 0 && body[9] != 2) ||
                body[10] != 0 || body[11] != 0 || body[12] != 0)
                return false;
            width = be32(body);
            height = be32(body + 4);
            if (!page_sized(width, height)) return false;
            channels = body[9] == 2 ? 3 : 1;
            header = true;
        } else if (name == "IDAT") {
            if (data_done) return false;
            data.emplace_back(reinterpret_cast<const char*>(body), length);
        } else {
            if (!data.empty()) data_done = true;
            if (name == "IEND") {
                ended = true;
            } else if (name == "IHDR" || (name == "PLTE" && (channels == 1 || !data.empty()))) {
                return false;
            } else if (name != "PLTE" && !(type[0] & 0x20)) {
                return false;  // a critical chunk libpng would refuse
            } else if (length > kMaxChunkBytes || ++ancillary > kMaxAncillary) {
                return false;
            }
            // Other ancillary chunks and an RGB image's suggested palette leave the samples as
            // they are: the decoder reads no gamma or colour space, and drops transparency.
        }
        pos += size_t(length) + 12;
    }
    if (data.empty()) return false;

    std::string joined;
    std::string_view compressed = data.front();
    if (data.size() > 1) {
        size_t total = 0;
        for (auto d : data) total += d.size();
        joined.reserve(total);
        for (auto d : data) joined.append(d);
        compressed = joined;
    }
    const size_t row_bytes = size_t(width) * channels;
    const size_t filtered_size = size_t(height) * (row_bytes + 1);
    // Past the rows, the few bytes the unfiltering reads beyond a row's last pixel.
    constexpr size_t kSlack = 16;
    std::unique_ptr<uint8_t[]> filtered(new uint8_t[filtered_size + kSlack]);
    std::memset(filtered.get() + filtered_size, 0, kSlack);
    Decompressor d;
    if (!d.d) return false;
    size_t used = 0, got = 0;
    if (libdeflate_zlib_decompress_ex(d.d, compressed.data(), compressed.size(), filtered.get(),
                                      filtered_size, &used, &got) != LIBDEFLATE_SUCCESS ||
        used != compressed.size() || got != filtered_size)
        return false;
    std::string().swap(joined);

    Image out = Image::uninitialised(width, height, uint8_t(channels));
    const std::vector<uint8_t> zeros(row_bytes + kSlack, 0);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* in = filtered.get() + size_t(y) * (row_bytes + 1);
        // The row above is read a byte past its end: for the last row of the image that byte
        // is the first of the row being written, never past the image.
        const uint8_t* up = y ? out.row(y - 1) : zeros.data();
        const bool ok = channels == 3 ? unfilter_row<3>(in[0], in + 1, up, out.row(y), row_bytes)
                                      : unfilter_row<1>(in[0], in + 1, up, out.row(y), row_bytes);
        if (!ok) return false;
    }
    image = std::move(out);
    return true;
}

}  // namespace vyr_scan_core::image_io::codecs
