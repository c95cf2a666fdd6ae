/*
 * Copies a byte string into valid UTF-8, keeping well-formed sequences and putting U+FFFD in place
 * of the rest. Each pass of the outer loop takes one lead byte, picks the sequence length and the
 * range of the second byte from it, then checks the bytes that follow.
 */
#include "vyr_sane/utf8.hpp"

#include <cstdint>

namespace vyr_sane {

std::string lossy_utf8(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    const size_t n = in.size();
    auto byte = [&](size_t k) { return uint8_t(in[k]); };
    while (i < n) {
        uint8_t b = byte(i);
        if (b < 0x80) {
            out.push_back(char(b));
            ++i;
            continue;
        }
        size_t len = 0;
        uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;  // no overlong forms
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
        }
        // Here b is 0x80 to 0xC1 or above 0xF4, none of which can start a sequence.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Replace the longest valid start of a sequence by one U+FFFD, as Unicode advises.
        size_t k = 1;
        bool ok = true;
        for (; k < len; ++k) {
            if (i + k >= n) {
                ok = false;
                break;
            }
            uint8_t c = byte(i + k);
            uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += kReplacement;
            // The byte that failed is not consumed, as it may start a character itself: E2 82 41
            // stops with k at 2 and gives U+FFFD, then "A".
            i += k;
        }
    }
    return out;
}

}  // namespace vyr_sane
