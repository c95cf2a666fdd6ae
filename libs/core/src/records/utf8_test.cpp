/*
 * Checks the single-line form through a table of inputs, byte limits and expected lines, covering
 * escapes, broken bytes and cuts.
 */
#include "vyr_scan_core/records/utf8.hpp"

#include <gtest/gtest.h>

namespace vyr_scan_core {
namespace {

TEST(OneLine, EscapesControlsAndCutsAtACharacter) {
    struct Row {
        std::string text;
        size_t max;
        std::string line;
    };
    const size_t all = std::string_view::npos;
    // Limits count bytes: "exactly ten" has 11 and just fits. In the last row the escape for 1b
    // takes 6 bytes, so "ab" grows to 8, past the 5 kept, and the cut falls back to "ab".
    const Row rows[] = {
        {"plain \"quoted\" \\ text", all, "plain \"quoted\" \\ text"},
        {"a\nb\rc\td", all, "a\\nb\\rc\\td"},
        {std::string("nul\0", 4), all, "nul\\0"},
        {"\x1b[2J\x07\x7f", all, "\\u{1b}[2J\\u{7}\\u{7f}"},
        {"csi \xC2\x9B"
         "31m",
         all, "csi \\u{9b}31m"},
        {"broken \xff byte", all, "broken \xEF\xBF\xBD byte"},
        {"exactly ten", 11, "exactly ten"},
        {"a bit longer than ten", 10, "a bit l\xE2\x80\xA6"},
        // Never half a character, nor half an escape.
        {"caf\xC3\xA9\xC3\xA9\xC3\xA9", 8, "caf\xC3\xA9\xE2\x80\xA6"},
        {"ab\x1b"
         "cdef",
         8, "ab\xE2\x80\xA6"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(one_line(row.text, row.max), row.line);
    }
}

}  // namespace
}  // namespace vyr_scan_core
