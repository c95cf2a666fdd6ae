#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "internal.hpp"

namespace vyr_paper {

namespace {

using detail::kDegToRad;

// std::floor is a library call without SSE4.1; the canvas positions are far inside int range.
inline float floor_fast(float x) {
    if (!(x > -1e9f && x < 1e9f)) return std::floor(x);
    const auto i = static_cast<int32_t>(x);
    const float f = static_cast<float>(i);
    return f > x ? f - 1.0f : f;
}

#if defined(__x86_64__)
// Reads four bytes: the fourth lane is never stored, and the caller keeps the read inside the image.
inline __m128 load3(const uint8_t* p) {
    uint32_t t;
    std::memcpy(&t, p, 4);
    const __m128i z = _mm_setzero_si128();
    const __m128i v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(t)), z), z);
    return _mm_cvtepi32_ps(v);
}

// round_byte of four lanes, packed into the bytes of the result, lane 0 lowest.
inline uint32_t round_bytes(__m128 r) {
    r = _mm_min_ps(_mm_max_ps(r, _mm_setzero_ps()), _mm_set1_ps(255.0f));
    __m128i i = _mm_cvttps_epi32(r);
    const __m128 up = _mm_cmpge_ps(_mm_sub_ps(r, _mm_cvtepi32_ps(i)), _mm_set1_ps(0.5f));
    i = _mm_sub_epi32(i, _mm_castps_si128(up));
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(i, i), _mm_setzero_si128());
    return uint32_t(_mm_cvtsi128_si32(packed));
}

// The three channels of one pixel side by side: the same products and sums in the same order
// as the scalar form, and round_byte's clamp and halves away from zero.
inline void blend3(float w00, float w10, float w01, float w11, const uint8_t* a, const uint8_t* b,
                   const uint8_t* c, const uint8_t* d, uint8_t* out) {
    __m128 r = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(w00), load3(a)), _mm_mul_ps(_mm_set1_ps(w10), load3(b)));
    r = _mm_add_ps(r, _mm_mul_ps(_mm_set1_ps(w01), load3(c)));
    r = _mm_add_ps(r, _mm_mul_ps(_mm_set1_ps(w11), load3(d)));
    const uint32_t t = round_bytes(r);
    out[0] = uint8_t(t);
    out[1] = uint8_t(t >> 8);
    out[2] = uint8_t(t >> 16);
}

// round_byte of blends, which are never negative and stay below 255.5 (the weights sum to one), so
// without its clamp.
inline __m128i round_blends(__m128 r) {
    const __m128i t = _mm_cvttps_epi32(r);
    return _mm_sub_epi32(
        t, _mm_castps_si128(_mm_cmpge_ps(_mm_sub_ps(r, _mm_cvtepi32_ps(t)), _mm_set1_ps(0.5f))));
}

// The plain blend of channel k: the products and sums of sample(), in its order.
template <uint32_t CH>
inline uint8_t float_blend(float w00, float w10, float w01, float w11, const uint8_t* p0, const uint8_t* p1,
                           uint32_t k) {
    return detail::round_byte(w00 * float(p0[k]) + w10 * float(p0[CH + k]) + w01 * float(p1[k]) +
                              w11 * float(p1[CH + k]));
}

// Four gray pixels whose neighbours all lie inside the source, with the float operations of
// sample(), a pixel in each lane: p[l] is the top-left neighbour of pixel l, w00[l] to w11[l]
// its weights, out the first of the four output pixels.
inline void float_blend4_gray(const float* w00, const float* w10, const float* w01, const float* w11,
                              const uint8_t* const p[4], size_t stride, uint8_t* out) {
    // Each pixel's two neighbours of a row as one 16-bit lane pair: the left in the low byte.
    uint64_t top = 0, bottom = 0;
    for (uint32_t l = 0; l < 4; ++l) {
        uint16_t t, b;
        std::memcpy(&t, p[l], 2);
        std::memcpy(&b, p[l] + stride, 2);
        top |= uint64_t(t) << (16 * l);
        bottom |= uint64_t(b) << (16 * l);
    }
    const __m128i zero = _mm_setzero_si128(), low = _mm_set1_epi32(0xffff);
    const __m128i t16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&top)), zero);
    const __m128i b16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&bottom)), zero);
    const __m128 p00 = _mm_cvtepi32_ps(_mm_and_si128(t16, low)),
                 p10 = _mm_cvtepi32_ps(_mm_srli_epi32(t16, 16));
    const __m128 p01 = _mm_cvtepi32_ps(_mm_and_si128(b16, low)),
                 p11 = _mm_cvtepi32_ps(_mm_srli_epi32(b16, 16));
    __m128 r = _mm_add_ps(_mm_mul_ps(_mm_load_ps(w00), p00), _mm_mul_ps(_mm_load_ps(w10), p10));
    r = _mm_add_ps(r, _mm_mul_ps(_mm_load_ps(w01), p01));
    r = _mm_add_ps(r, _mm_mul_ps(_mm_load_ps(w11), p11));
    const __m128i v = round_blends(r);
    const uint32_t bytes = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(v, v), zero)));
    std::memcpy(out, &bytes, 4);
}

// Four colour pixels with the float operations of blend3, in the lanes of one vector per pixel:
// the neighbours' channels in lanes 0 to 2 (lane 3 is not stored), each times its broadcast
// weight, summed in blend3's order. Arguments as for float_blend4_gray; eight bytes are read at
// each neighbour, and with wide set sixteen bytes may be written at out (the bytes after the four
// pixels are written later).
inline void float_blend4(const float* w00, const float* w10, const float* w01, const float* w11,
                         const uint8_t* const p[4], size_t stride, uint8_t* out, bool wide) {
    const __m128i zero = _mm_setzero_si128();
    auto pixel = [&](uint32_t l) {
        const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p[l])), zero);
        const __m128i b =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p[l] + stride)), zero);
        const __m128 p00 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(a, zero));
        const __m128 p10 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_srli_si128(a, 6), zero));
        const __m128 p01 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(b, zero));
        const __m128 p11 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_srli_si128(b, 6), zero));
        __m128 r = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(w00[l]), p00), _mm_mul_ps(_mm_set1_ps(w10[l]), p10));
        r = _mm_add_ps(r, _mm_mul_ps(_mm_set1_ps(w01[l]), p01));
        r = _mm_add_ps(r, _mm_mul_ps(_mm_set1_ps(w11[l]), p11));
        return round_blends(r);
    };
    const __m128i v0 = pixel(0), v1 = pixel(1), v2 = pixel(2), v3 = pixel(3);
    __m128i packed = _mm_packus_epi16(_mm_packs_epi32(v0, v1), _mm_packs_epi32(v2, v3));
    const __m128i first = _mm_set1_epi64x(0xffffff), second = _mm_set1_epi64x(0xffffff000000);
    packed = _mm_or_si128(_mm_and_si128(packed, first), _mm_and_si128(_mm_srli_epi64(packed, 8), second));
    packed = _mm_or_si128(_mm_move_epi64(packed), _mm_slli_si128(_mm_srli_si128(packed, 8), 6));
    if (wide) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
    } else {
        alignas(16) uint8_t bytes[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(bytes), packed);
        std::memcpy(out, bytes, 12);
    }
}

// Eight blends of one channel, lane by lane the products, sums and rounding of round_blends.
__attribute__((target("avx2"), always_inline)) inline __m256i blend8(__m256 a00, __m256 a10, __m256 a01,
                                                                     __m256 a11, __m256i q00, __m256i q10,
                                                                     __m256i q01, __m256i q11) {
    __m256 r = _mm256_add_ps(_mm256_mul_ps(a00, _mm256_cvtepi32_ps(q00)),
                             _mm256_mul_ps(a10, _mm256_cvtepi32_ps(q10)));
    r = _mm256_add_ps(r, _mm256_mul_ps(a01, _mm256_cvtepi32_ps(q01)));
    r = _mm256_add_ps(r, _mm256_mul_ps(a11, _mm256_cvtepi32_ps(q11)));
    const __m256i t = _mm256_cvttps_epi32(r);
    const __m256 up =
        _mm256_cmp_ps(_mm256_sub_ps(r, _mm256_cvtepi32_ps(t)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
    return _mm256_sub_epi32(t, _mm256_castps_si256(up));
}
// Eight bytes as eight 32-bit lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i widen8(__m128i bytes) {
    return _mm256_cvtepu8_epi32(bytes);
}

// Channel bytes First, First + 3, ... of eight pixels as eight 32-bit lanes: pixels 0..3 from
// the low half of both (the row's bytes 0..15) and 4..7 from the high half (its bytes 12..27).
template <int First>
__attribute__((target("avx2"), always_inline)) inline __m256i pick(__m256i both) {
    const __m256i m = _mm256_setr_epi8(First, -1, -1, -1, First + 3, -1, -1, -1, First + 6, -1, -1, -1,
                                       First + 9, -1, -1, -1, First, -1, -1, -1, First + 3, -1, -1, -1,
                                       First + 6, -1, -1, -1, First + 9, -1, -1, -1);
    return _mm256_shuffle_epi8(both, m);
}

// Eight RGB pixels from their three channels (0..255 in each lane) into 24 bytes at out; the
// bytes past them up to out + 28 are written too when they lie before end.
__attribute__((target("avx2"), always_inline)) inline void store_rgb8(__m256i r, __m256i g, __m256i b,
                                                                      uint8_t* out, const uint8_t* end) {
    __m256i px = _mm256_or_si256(r, _mm256_or_si256(_mm256_slli_epi32(g, 8), _mm256_slli_epi32(b, 16)));
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4,
                                          5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    px = _mm256_shuffle_epi8(px, pack);
    const __m128i lo = _mm256_castsi256_si128(px), hi = _mm256_extracti128_si256(px, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
    if (out + 28 <= end) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), hi);
    } else {
        alignas(16) uint8_t bytes[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(bytes), hi);
        std::memcpy(out + 12, bytes, 12);
    }
}

// The compiler's vectors of N lanes of 32 bits.
template <uint32_t N>
struct Lanes;
template <>
struct Lanes<4> {
    typedef float F __attribute__((vector_size(16)));
    typedef int32_t I __attribute__((vector_size(16)));
    typedef uint32_t U __attribute__((vector_size(16)));
};
#endif

// The bilinear resampling of rotate_gray, for any number of channels, each with its own fill.
struct Rotation {
    const Image& src;
    const uint8_t* fill;
    float s, c, wf, hf, half_w, half_h;
    uint32_t W, H;

    Rotation(const Image& image, const uint8_t* fill_, float angle) : src(image), fill(fill_) {
        s = std::sin(angle * kDegToRad);
        c = std::cos(angle * kDegToRad);
        wf = float(image.width);
        hf = float(image.height);
        const detail::Canvas canvas = detail::rotated_size(image.width, image.height, angle);
        W = canvas.width;
        H = canvas.height;
        half_w = float(W) / 2.0f;
        half_h = float(H) / 2.0f;
    }

    // Canvas pixel (j, i) into out (one byte per channel); false leaves the fill.
    bool sample(uint32_t j, uint32_t i, uint8_t* out) const {
        const uint32_t ch = src.channels;
        const float dx = float(j) + 0.5f - half_w, dy = float(i) + 0.5f - half_h;
        const float sx = wf / 2.0f + c * dx + s * dy - 0.5f;
        const float sy = hf / 2.0f - s * dx + c * dy - 0.5f;
        const float fu = floor_fast(sx), fv = floor_fast(sy);
        if (fu < -1.0f || fu >= wf || fv < -1.0f || fv >= hf) return false;
        const int64_t u = int64_t(fu), v = int64_t(fv);
        const float fx = sx - fu, fy = sy - fv;
        const float w00 = (1.0f - fy) * (1.0f - fx), w10 = (1.0f - fy) * fx;
        const float w01 = fy * (1.0f - fx), w11 = fy * fx;
        const int64_t iw = src.width, ih = src.height;
        if (u >= 0 && u + 1 < iw && v >= 0 && v + 1 < ih) {
            const uint8_t* p0 = src.row(uint32_t(v)) + size_t(u) * ch;
            const uint8_t* p1 = p0 + src.stride();
            for (uint32_t k = 0; k < ch; ++k)
                out[k] = detail::round_byte(w00 * float(p0[k]) + w10 * float(p0[ch + k]) +
                                            w01 * float(p1[k]) + w11 * float(p1[ch + k]));
            return true;
        }
        const bool in_u0 = u >= 0, in_u1 = u + 1 < iw, in_v0 = v >= 0, in_v1 = v + 1 < ih;
        const uint8_t* r0 = in_v0 ? src.row(uint32_t(v)) : nullptr;
        const uint8_t* r1 = in_v1 ? src.row(uint32_t(v + 1)) : nullptr;
        for (uint32_t k = 0; k < ch; ++k) {
            const float p00 = (in_v0 && in_u0) ? r0[size_t(u) * ch + k] : fill[k];
            const float p10 = (in_v0 && in_u1) ? r0[size_t(u + 1) * ch + k] : fill[k];
            const float p01 = (in_v1 && in_u0) ? r1[size_t(u) * ch + k] : fill[k];
            const float p11 = (in_v1 && in_u1) ? r1[size_t(u + 1) * ch + k] : fill[k];
            out[k] = detail::round_byte(w00 * p00 + w10 * p10 + w01 * p01 + w11 * p11);
        }
        return true;
    }

    Image block(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) const {
        const uint32_t ch = src.channels;
        // rows() writes every pixel, the fill included.
        if ((ch == 1 || ch == 3) && src.width && src.height) {
            Image out = Image::uninitialised(w, h, src.channels);
            if (ch == 1)
                rows<1>(out, x0, y0);
            else
                rows<3>(out, x0, y0);
            return out;
        }
        Image out(w, h, src.channels, fill[0]);
        if (ch > 1)
            for (size_t i = 0, n = out.pixels(); i < n; ++i)
                for (uint32_t k = 1; k < ch; ++k) out.data[i * ch + k] = fill[k];
        if (src.width && src.height)
            for (uint32_t i = 0; i < h; ++i)
                for (uint32_t j = 0; j < w; ++j) sample(x0 + j, y0 + i, out.row(i) + size_t(j) * ch);
        return out;
    }

    // The loop of sample() with the column terms computed once; the same float operations in
    // the same order, so the same bytes.
#if defined(__x86_64__)
    // The positions and weights of a stretch of a canvas row, worked out before its blends so that
    // these no longer wait on the arithmetic before their loads.
    struct Stretch {
        static constexpr uint32_t kSize = 128;
        alignas(32) float w00[kSize], w10[kSize], w01[kSize], w11[kSize];
        alignas(32) int32_t us[kSize], vs[kSize];
        alignas(32) uint32_t offs[kSize];  // v * stride + u * CH
        bool inside4[kSize / 4];           // all four pixels' neighbours inside, offsets in 32 bits
        bool run8[kSize / 8];              // eight pixels inside on one row pair, columns in a run
    };

    // n (a multiple of N) pixels' positions and weights into t, N at a time, lane by lane the
    // float operations of sample(), in the compiler's vectors.
    template <uint32_t CH, uint32_t N>
    __attribute__((always_inline)) inline void positions(Stretch& t, const float* A, const float* B,
                                                         uint32_t n, float sdy, float cdy) const {
        using F = typename Lanes<N>::F;
        using I = typename Lanes<N>::I;
        using U = typename Lanes<N>::U;
        // u + 1 < w and v + 1 < h on the floored positions (whole numbers, exact in float). The
        // colour blends read eight bytes of the lower row, so they also keep a row below that.
        const float u_end = wf - 1.0f, v_end = hf - (CH == 3 ? 2.0f : 1.0f);
        // Offsets into the source in 32 bits.
        const bool fits = src.data.size() < (size_t(1) << 31);
        const auto stride = uint32_t(src.stride());
        for (uint32_t g = 0; g < n; g += N) {
            F a, b;
            std::memcpy(&a, A + g, sizeof a);
            std::memcpy(&b, B + g, sizeof b);
            const F sx = (a + sdy) - 0.5f, sy = (b + cdy) - 0.5f;
            F tx = __builtin_convertvector(__builtin_convertvector(sx, I), F);
            tx -= __builtin_convertvector(-(tx > sx), F);
            F ty = __builtin_convertvector(__builtin_convertvector(sy, I), F);
            ty -= __builtin_convertvector(-(ty > sy), F);
            const F fx = sx - tx, fy = sy - ty;
            const F gx = 1.0f - fx, gy = 1.0f - fy;
            const F w00 = gy * gx, w10 = gy * fx, w01 = fy * gx, w11 = fy * fx;
            const I ui = __builtin_convertvector(tx, I), vi = __builtin_convertvector(ty, I);
            const I inside = (tx >= 0.0f) & (tx < u_end) & (ty >= 0.0f) & (ty < v_end);
            const U offs = U(vi) * stride + U(ui) * CH;
            std::memcpy(t.w00 + g, &w00, sizeof w00);
            std::memcpy(t.w10 + g, &w10, sizeof w10);
            std::memcpy(t.w01 + g, &w01, sizeof w01);
            std::memcpy(t.w11 + g, &w11, sizeof w11);
            std::memcpy(t.us + g, &ui, sizeof ui);
            std::memcpy(t.vs + g, &vi, sizeof vi);
            std::memcpy(t.offs + g, &offs, sizeof offs);
            for (uint32_t q = 0; q < N; q += 4)
                t.inside4[(g + q) / 4] =
                    fits && (inside[q] & inside[q + 1] & inside[q + 2] & inside[q + 3]) != 0;
        }
    }

    // positions() eight at a time, which also marks the runs of rows_avx2: written in the
    // compiler's vectors, its lane tests and offsets cost a tenth of the rotation again.
    template <uint32_t CH>
    __attribute__((target("avx2"), always_inline)) inline void positions8(Stretch& t, const float* A,
                                                                          const float* B, uint32_t n,
                                                                          float sdy, float cdy) const {
        const __m256 vsdy = _mm256_set1_ps(sdy), vcdy = _mm256_set1_ps(cdy), half = _mm256_set1_ps(0.5f),
                     one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
        const __m256 u_end = _mm256_set1_ps(wf - 1.0f), v_end = _mm256_set1_ps(hf - (CH == 3 ? 2.0f : 1.0f));
        const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const int all_inside = src.data.size() < (size_t(1) << 31) ? 0xF : 0x10;
        const __m256i vstride = _mm256_set1_epi32(int32_t(uint32_t(src.stride())));
        for (uint32_t g = 0; g < n; g += 8) {
            const __m256 sx = _mm256_sub_ps(_mm256_add_ps(_mm256_loadu_ps(A + g), vsdy), half);
            const __m256 sy = _mm256_sub_ps(_mm256_add_ps(_mm256_loadu_ps(B + g), vcdy), half);
            __m256 tx = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(sx));
            tx = _mm256_sub_ps(tx, _mm256_and_ps(_mm256_cmp_ps(tx, sx, _CMP_GT_OQ), one));
            __m256 ty = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(sy));
            ty = _mm256_sub_ps(ty, _mm256_and_ps(_mm256_cmp_ps(ty, sy, _CMP_GT_OQ), one));
            const __m256 fx = _mm256_sub_ps(sx, tx), fy = _mm256_sub_ps(sy, ty);
            const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
            _mm256_store_ps(t.w00 + g, _mm256_mul_ps(gy, gx));
            _mm256_store_ps(t.w10 + g, _mm256_mul_ps(gy, fx));
            _mm256_store_ps(t.w01 + g, _mm256_mul_ps(fy, gx));
            _mm256_store_ps(t.w11 + g, _mm256_mul_ps(fy, fx));
            const __m256i ui = _mm256_cvttps_epi32(tx), vi = _mm256_cvttps_epi32(ty);
            _mm256_store_si256(reinterpret_cast<__m256i*>(t.us + g), ui);
            _mm256_store_si256(reinterpret_cast<__m256i*>(t.vs + g), vi);
            const __m256 inside = _mm256_and_ps(
                _mm256_and_ps(_mm256_cmp_ps(tx, zero, _CMP_GE_OQ), _mm256_cmp_ps(tx, u_end, _CMP_LT_OQ)),
                _mm256_and_ps(_mm256_cmp_ps(ty, zero, _CMP_GE_OQ), _mm256_cmp_ps(ty, v_end, _CMP_LT_OQ)));
            const int in = _mm256_movemask_ps(inside);
            t.inside4[g / 4] = (in & 0xF) == all_inside;
            t.inside4[g / 4 + 1] = (in >> 4) == all_inside;
            // One source row pair, and columns u0, u0 + 1, ... u0 + 7.
            const __m256i u0 = _mm256_permutevar8x32_epi32(ui, _mm256_setzero_si256());
            const __m256i v0 = _mm256_permutevar8x32_epi32(vi, _mm256_setzero_si256());
            const __m256i same = _mm256_and_si256(_mm256_cmpeq_epi32(vi, v0),
                                                  _mm256_cmpeq_epi32(ui, _mm256_add_epi32(u0, steps)));
            t.run8[g / 8] = all_inside == 0xF && in == 0xFF && _mm256_movemask_epi8(same) == -1;
            // v * stride + u * CH, in 32 bits (checked by all_inside).
            const __m256i ux = CH == 3 ? _mm256_add_epi32(ui, _mm256_add_epi32(ui, ui)) : ui;
            _mm256_store_si256(reinterpret_cast<__m256i*>(t.offs + g),
                               _mm256_add_epi32(_mm256_mullo_epi32(vi, vstride), ux));
        }
    }

    // Four pixels of a stretch from their positions and weights: blended together where all
    // their neighbours lie inside, else lane by lane as sample() does.
    template <uint32_t CH>
    __attribute__((always_inline)) inline void blend_four(uint8_t* row, const uint8_t* out_end, uint32_t j0,
                                                          uint32_t g, const Stretch& t, uint32_t x0,
                                                          uint32_t y) const {
        const int64_t iw = src.width, ih = src.height;
        const size_t stride = src.stride();
        const uint8_t* base = src.data.data();
        const uint8_t* end = base + src.data.size();
        if (t.inside4[g / 4]) {
            const uint8_t* p[4] = {base + t.offs[g], base + t.offs[g + 1], base + t.offs[g + 2],
                                   base + t.offs[g + 3]};
            uint8_t* o = row + size_t(j0 + g) * CH;
            if constexpr (CH == 3)
                float_blend4(t.w00 + g, t.w10 + g, t.w01 + g, t.w11 + g, p, stride, o, o + 16 <= out_end);
            else
                float_blend4_gray(t.w00 + g, t.w10 + g, t.w01 + g, t.w11 + g, p, stride, o);
            return;
        }
        for (uint32_t l = g; l < g + 4; ++l) {
            const int64_t u = t.us[l], v = t.vs[l];
            uint8_t* o = row + size_t(j0 + l) * CH;
            if (u >= 0 && u + 1 < iw && v >= 0 && v + 1 < ih) {
                const uint8_t* p0 = base + size_t(v) * stride + size_t(u) * CH;
                const uint8_t* p1 = p0 + stride;
                if constexpr (CH == 1) {
                    o[0] = float_blend<1>(t.w00[l], t.w10[l], t.w01[l], t.w11[l], p0, p1, 0);
                } else if (p1 + 7 <= end) {
                    blend3(t.w00[l], t.w10[l], t.w01[l], t.w11[l], p0, p0 + 3, p1, p1 + 3, o);
                } else {
                    // the last pixel of the image: no fourth byte to read
                    for (uint32_t k = 0; k < 3; ++k)
                        o[k] = float_blend<3>(t.w00[l], t.w10[l], t.w01[l], t.w11[l], p0, p1, k);
                }
            } else {
                for (uint32_t k = 0; k < CH; ++k) o[k] = fill[k];
                sample(x0 + j0 + l, y, o);
            }
        }
    }

    // Pixels of one canvas row, four at a time; returns the first column left to do. Four pixels
    // whose neighbours all lie inside are blended together (float_blend4), the others lane by
    // lane as sample() does.
    template <uint32_t CH>
    uint32_t rows_sse(uint8_t* row, const uint8_t* out_end, const float* A, const float* B, uint32_t w,
                      float sdy, float cdy, uint32_t x0, uint32_t y) const {
        Stretch t;
        const uint32_t whole = w & ~3u;
        for (uint32_t j0 = 0; j0 < whole; j0 += Stretch::kSize) {
            const uint32_t n = std::min(Stretch::kSize, whole - j0);
            positions<CH, 4>(t, A + j0, B + j0, n, sdy, cdy);
            for (uint32_t g = 0; g < n; g += 4) blend_four<CH>(row, out_end, j0, g, t, x0, y);
        }
        return whole;
    }

    // rows_sse with eight pixels blended at once: the same products, sums and rounding, lane by
    // lane. At a small angle eight neighbouring pixels mostly read eight neighbouring source
    // pixels of one row pair: those are loaded as two runs of bytes and blended channel by
    // channel. Other groups go four at a time or lane by lane as in rows_sse.
    template <uint32_t CH>
    __attribute__((target("avx2"))) uint32_t rows_avx2(uint8_t* row, const uint8_t* out_end, const float* A,
                                                       const float* B, uint32_t w, float sdy, float cdy,
                                                       uint32_t x0, uint32_t y) const {
        const size_t stride = src.stride();
        const uint8_t* base = src.data.data();
        const uint8_t* end = base + src.data.size();
        Stretch t;
        const uint32_t whole = w & ~7u;
        for (uint32_t j0 = 0; j0 < whole; j0 += Stretch::kSize) {
            const uint32_t n = std::min(Stretch::kSize, whole - j0);
            positions8<CH>(t, A + j0, B + j0, n, sdy, cdy);
            for (uint32_t g = 0; g < n; g += 8) {
                uint8_t* o = row + size_t(j0 + g) * CH;
                const uint8_t* p0 = base + t.offs[g];
                if (t.run8[g / 8] && p0 + stride + 28 <= end) {
                    const __m256 a00 = _mm256_load_ps(t.w00 + g), a10 = _mm256_load_ps(t.w10 + g);
                    const __m256 a01 = _mm256_load_ps(t.w01 + g), a11 = _mm256_load_ps(t.w11 + g);
                    const uint8_t* p1 = p0 + stride;
                    if constexpr (CH == 3) {
                        const __m256i tp = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p0 + 12),
                                                               reinterpret_cast<const __m128i*>(p0));
                        const __m256i bt = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p1 + 12),
                                                               reinterpret_cast<const __m128i*>(p1));
                        const __m256i r =
                            blend8(a00, a10, a01, a11, pick<0>(tp), pick<3>(tp), pick<0>(bt), pick<3>(bt));
                        const __m256i gch =
                            blend8(a00, a10, a01, a11, pick<1>(tp), pick<4>(tp), pick<1>(bt), pick<4>(bt));
                        const __m256i bch =
                            blend8(a00, a10, a01, a11, pick<2>(tp), pick<5>(tp), pick<2>(bt), pick<5>(bt));
                        store_rgb8(r, gch, bch, o, out_end);
                    } else {
                        const __m128i t0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0));
                        const __m128i t1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0 + 1));
                        const __m128i b0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1));
                        const __m128i b1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1 + 1));
                        const __m256i v =
                            blend8(a00, a10, a01, a11, widen8(t0), widen8(t1), widen8(b0), widen8(b1));
                        const __m256i p16 = _mm256_packus_epi32(v, v);
                        const __m256i p8 = _mm256_packus_epi16(p16, p16);
                        const uint32_t lo = uint32_t(_mm_cvtsi128_si32(_mm256_castsi256_si128(p8)));
                        const uint32_t hi = uint32_t(_mm_cvtsi128_si32(_mm256_extracti128_si256(p8, 1)));
                        std::memcpy(o, &lo, 4);
                        std::memcpy(o + 4, &hi, 4);
                    }
                    continue;
                }
                blend_four<CH>(row, out_end, j0, g, t, x0, y);
                blend_four<CH>(row, out_end, j0, g + 4, t, x0, y);
            }
        }
        return whole;
    }
#endif

    template <uint32_t CH>
    void rows(Image& out, uint32_t x0, uint32_t y0) const {
        const uint32_t w = out.width, h = out.height;
        std::vector<float> A(w), B(w);
        for (uint32_t j = 0; j < w; ++j) {
            const float dx = float(x0 + j) + 0.5f - half_w;
            A[j] = wf / 2.0f + c * dx;
            B[j] = hf / 2.0f - s * dx;
        }
        const int64_t iw = src.width, ih = src.height;
        const size_t stride = src.stride();
        [[maybe_unused]] const detail::Kernels path = detail::kernels();
        for (uint32_t i = 0; i < h; ++i) {
            const float dy = float(y0 + i) + 0.5f - half_h;
            const float sdy = s * dy, cdy = c * dy;
            uint8_t* row = out.row(i);
            // Wide stores stay inside the row.
            [[maybe_unused]] const uint8_t* out_end = row + size_t(w) * CH;
            uint32_t j = 0;
#if defined(__x86_64__)
            // The positions stay far inside int range for any canvas that fits in memory.
            if (path != detail::Kernels::plain && W < (1u << 24) && H < (1u << 24) &&
                src.width < (1u << 24) && src.height < (1u << 24)) {
                if (path == detail::Kernels::avx2)
                    j = rows_avx2<CH>(row, out_end, A.data(), B.data(), w, sdy, cdy, x0, y0 + i);
                j += rows_sse<CH>(row + size_t(j) * CH, out_end, A.data() + j, B.data() + j, w - j, sdy, cdy,
                                  x0 + j, y0 + i);
            }
#endif
            for (; j < w; ++j) {
                const float sx = A[j] + sdy - 0.5f;
                const float sy = B[j] + cdy - 0.5f;
                const float fu = floor_fast(sx), fv = floor_fast(sy);
                const int64_t u = int64_t(fu), v = int64_t(fv);
                if (u >= 0 && u + 1 < iw && v >= 0 && v + 1 < ih) {
                    const float fx = sx - fu, fy = sy - fv;
                    const float w00 = (1.0f - fy) * (1.0f - fx), w10 = (1.0f - fy) * fx;
                    const float w01 = fy * (1.0f - fx), w11 = fy * fx;
                    const uint8_t* p0 = src.data.data() + size_t(v) * stride + size_t(u) * CH;
                    const uint8_t* p1 = p0 + stride;
                    uint8_t* o = row + size_t(j) * CH;
#if defined(__x86_64__)
                    if constexpr (CH == 3) {
                        if (path != detail::Kernels::plain && p1 + 7 <= src.data.data() + src.data.size()) {
                            blend3(w00, w10, w01, w11, p0, p0 + 3, p1, p1 + 3, o);
                            continue;
                        }
                    }
#endif
                    for (uint32_t k = 0; k < CH; ++k)
                        o[k] = detail::round_byte(w00 * float(p0[k]) + w10 * float(p0[CH + k]) +
                                                  w01 * float(p1[k]) + w11 * float(p1[CH + k]));
                } else {
                    // rows<3> starts from a canvas whose other channels are not yet filled
                    uint8_t* o = row + size_t(j) * CH;
                    for (uint32_t k = 0; k < CH; ++k) o[k] = fill[k];
                    sample(x0 + j, y0 + i, o);
                }
            }
        }
    }
};

// The source in RGB when it is neither gray nor RGB, and its fill colour.
struct Prepared {
    Image converted;
    const Image* src;
    Background bg;
    explicit Prepared(const Image& image) {
        const bool usable = image.channels == 1 || image.channels == 3;
        if (!usable) converted = to_rgb(image);
        src = usable ? &image : &converted;
        bg = edge_background(*src);
    }
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
};

}  // namespace

namespace detail {

Canvas rotated_size(uint32_t width, uint32_t height, float angle) {
    const float s = std::sin(angle * kDegToRad), c = std::cos(angle * kDegToRad);
    const float wf = float(width), hf = float(height);
    return {to_u32(std::ceil(std::fabs(c) * wf + std::fabs(s) * hf)),
            to_u32(std::ceil(std::fabs(s) * wf + std::fabs(c) * hf))};
}

Image rotate_region(const Image& image, float angle, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    const Prepared p(image);
    return Rotation(*p.src, p.bg.value.data(), angle).block(x0, y0, w, h);
}

uint8_t rotated_edge_level(const Image& image, float angle) {
    const Prepared p(image);
    const Rotation r(*p.src, p.bg.value.data(), angle);
    if (r.W == 0) return 0;
    const uint32_t ch = p.src->channels;
    std::vector<uint8_t> samples;
    uint8_t px[3];
    auto gray = [&](uint32_t j, uint32_t i) {
        for (uint32_t k = 0; k < ch; ++k) px[k] = p.bg.value[k];
        r.sample(j, i, px);
        return ch == 3 ? gray_of(px[0], px[1], px[2]) : px[0];
    };
    for (uint32_t i = r.H / 4; i < uint32_t((3 * uint64_t(r.H)) / 4); ++i) {
        samples.push_back(gray(0, i));
        samples.push_back(gray(r.W - 1, i));
    }
    return median(std::move(samples));
}

}  // namespace detail

Image rotate_gray(const Image& gray, uint8_t fill, float angle) {
    const Rotation r(gray, &fill, angle);
    return r.block(0, 0, r.W, r.H);
}

Image rotate_image(const Image& image, float angle) {
    const Prepared p(image);
    const Rotation r(*p.src, p.bg.value.data(), angle);
    return r.block(0, 0, r.W, r.H);
}

}  // namespace vyr_paper
