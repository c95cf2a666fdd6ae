/*
 * Decodes UTF-8 one scalar at a time and turns text into printable forms. The decoder takes a
 * position and moves it past what it read, and the single-line form is built on it, so broken
 * bytes come out as U+FFFD there. The quoted form works byte by byte instead and does not check
 * the encoding.
 */
#include "vyr_scan_core/records/utf8.hpp"

#include <fmt/format.h>

namespace vyr_scan_core {

bool valid_utf8(std::string_view bytes) {
    return lossy_utf8(bytes) == bytes;
}

// Needs pos < s.size(), as the first byte is read unchecked. It moves pos by at least one, so a
// caller's loop ends. E2 80 A6 gives 0x2000 | 0 | 0x26 = 0x2026 and moves it by 3.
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
        // Refuses overlong forms and surrogates: E0 80 80 would decode to 0, so it falls through
        // and its three bytes each become U+FFFD.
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

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    // Unsigned, because as a signed char the bytes from 0x80 up would be negative and be escaped
    // as controls.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", unsigned(c));
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

std::string one_line(std::string_view text, size_t max_bytes) {
    static constexpr std::string_view kCut = "\u2026";
    // Room is left for the three bytes of the ellipsis: a limit of 10 keeps at most 7 bytes of
    // text.
    const size_t keep = max_bytes >= kCut.size() ? max_bytes - kCut.size() : 0;
    std::string out;
    size_t fits = 0;  // where a cut would go: the end of the last piece within `keep`
    size_t pos = 0;
    while (pos < text.size() && out.size() <= max_bytes) {
        const size_t at = pos;
        const char32_t c = next_scalar(text, pos);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == 0) {
            out += "\\0";
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            out += fmt::format("\\u{{{:x}}}", unsigned(c));
        } else if (c == 0xFFFD) {
            out += "\xEF\xBF\xBD";
        } else {
            out += text.substr(at, pos - at);
        }
        // Recorded only after a whole character or escape, so the cut cannot split one.
        if (out.size() <= keep) fits = out.size();
    }
    // Text that fits the full limit is returned uncut, even when it is longer than `keep`.
    if (pos >= text.size() && out.size() <= max_bytes) return out;
    out.resize(fits);
    return out + std::string(kCut);
}

}  // namespace vyr_scan_core
