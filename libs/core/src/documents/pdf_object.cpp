/*
 * Produces the raw syntax of a PDF file. Writer appends objects to one buffer and notes where each
 * begins; finish turns those offsets into the cross-reference table and must be the last call. The
 * free functions make the values that go into object bodies: dates, references, numbers, strings
 * and compressed data.
 */
#include "vyr_scan_core/documents/pdf_object.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <zlib.h>

#include "vyr_scan_core/records/civil_time.hpp"
#include "vyr_scan_core/records/utf8.hpp"

namespace vyr_scan_core::pdf {

std::string pdf_date(int64_t created) {
    // Years -9999 to 9999 lie within about +-3.2e11 seconds; test the seconds first so the
    // day arithmetic cannot overflow.
    constexpr int64_t kLimit = int64_t(400) * 146097 * 86400;  // 400 Gregorian cycles
    // The limit is about 5.05e12 seconds, far outside the years accepted below. Times beyond it
    // become 1970-01-01.
    CivilTime c =
        (created > kLimit || created < -kLimit) ? civil_from_seconds(0) : civil_from_seconds(created);
    if (c.year < -9999 || c.year > 9999) c = civil_from_seconds(0);
    // A minus sign does not fit the four year digits, so negative years are written as 9999; year
    // 0 stays 0000.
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

// Must run before the object's first byte is appended. Skipped numbers keep offset 0, which no
// object can have because the header is there.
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
    // Length counts the data alone, without the newline before endstream.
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
    // Readers find entries by position, so each must be exactly 20 bytes, counting the space and
    // newline at its end. The first object follows the 15-byte header and gets 0000000015.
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

std::string ref(uint32_t number) {
    return fmt::format("{} 0 R", number);
}

// Writes the shortest digits that read back as the same float, without an exponent, which PDF does
// not allow. Negative zero becomes 0.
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

// Printable ASCII becomes a literal in parentheses; anything else becomes UTF-16BE in hex after a
// byte order mark.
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
        // Characters above U+FFFF need two units: U+1F600 leaves 0xF600, giving D83D and DE00.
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

// Makes zlib data as FlateDecode expects. compressBound gives room for the worst case; on failure
// out is left empty.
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
