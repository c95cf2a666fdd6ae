#pragma once
// Bytes from outside the program (a backend's texts, a file name, another program's output) as
// valid UTF-8. The binding reads such bytes first and the core stands on the binding, so the rule
// lives here once for both.
#include <string>
#include <string_view>

namespace vyr_sane {

// The bytes with each ill-formed sequence (the longest valid prefix of a broken one) replaced
// by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vyr_sane
