#pragma once
// Text from devices, programs and the file system is bytes; what we store, show and send is UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

#include <vyr_sane/utf8.hpp>

namespace vyr_scan_core {

// The bytes with each ill-formed sequence (the longest valid prefix of a broken one) replaced
// by U+FFFD; the SANE binding below the core holds the rule.
using vyr_sane::lossy_utf8;
bool valid_utf8(std::string_view bytes);
// The next scalar value of UTF-8 text at `pos`, which it advances; an invalid byte reads as
// U+FFFD and advances by one.
char32_t next_scalar(std::string_view text, size_t& pos);
// The text in double quotes for a log or a terminal: quote, backslash, \n \r \t \0 escaped,
// other control bytes as \u{1b}; every other byte as it is.
std::string debug_quote(std::string_view text);
// Outside text made fit to keep and print on one line: every control character (C0, DEL, C1)
// escaped as \n \r \t \0 or \u{1b}, an ill-formed sequence as U+FFFD, and cut after at most
// `max_bytes` bytes of the result, ending in "…" then.
std::string one_line(std::string_view text, size_t max_bytes = std::string_view::npos);

}  // namespace vyr_scan_core
