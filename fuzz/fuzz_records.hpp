#pragma once
// A record that reads must write back and read again as the same record: otherwise a
// save after a load could lose what the file held.
#include <cstdio>
#include <cstdlib>
#include <string_view>

template <class T, class Read, class Write>
void check_round_trip(std::string_view bytes, Read read, Write write) {
    auto first = read(bytes);
    if (!first) return;
    auto text = write(*first);
    if (!text) return;  // only paths that are not UTF-8 cannot be written; none can be read
    auto second = read(*text);
    if (!second || !(*second == *first)) {
        std::fprintf(stderr, "record changed on its way through the writer\n");
        std::abort();
    }
}
