#pragma once
// The bottom of the PDF layers: numbered objects, streams, numbers and strings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vyr_scan_core::pdf {

// "(D:20250314093005Z)" for `created` in UTC.
std::string pdf_date(int64_t created);

// The object serialiser: numbered objects into one buffer, then the cross-reference table.
class Writer {
  public:
    explicit Writer(size_t capacity = 8192);

    // Writes "N 0 obj", the body and "endobj".
    void object(uint32_t number, std::string_view body);
    // A stream object whose dictionary is /Length followed by `keys` (written as given).
    void stream(uint32_t number, std::string_view keys, std::string_view data);
    // Appends the cross-reference table and the trailer and hands over the bytes.
    std::string finish(uint32_t root, uint32_t info);

  private:
    void mark(uint32_t number);

    std::string out_;
    std::vector<size_t> offsets_;  // by object number; 0 when not written
};

// "N 0 R", a reference to object N.
std::string ref(uint32_t number);
// Number text for content streams and dictionaries: shortest fixed form, locale-free.
void append_number(std::string& out, float value);
std::string number(float value);
// <...> with two hexadecimal digits per byte.
std::string hex_string(std::string_view bytes);
// A text string: literal when plain ASCII, else UTF-16BE with a byte-order mark.
std::string text_string(std::string_view utf8);
// zlib stream (deflate with zlib wrapper); false when zlib refuses.
bool deflate(std::string_view data, int level, std::string& out);

}  // namespace vyr_scan_core::pdf
