#pragma once
// The simulator's word rule, shared by the backend and the command sender: blanks part words,
// double quotes keep blanks in one.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace vyr_sane_sim {

inline tl::expected<std::vector<std::string>, std::string> split_words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(uint8_t(line[i]))) ++i;
        if (i >= line.size()) break;
        std::string w;
        while (i < line.size() && !std::isspace(uint8_t(line[i]))) {
            if (line[i] == '"') {
                size_t close = line.find('"', i + 1);
                if (close == std::string::npos) return tl::unexpected(std::string("a quote is not closed"));
                w += line.substr(i + 1, close - i - 1);
                i = close + 1;
            } else {
                w += line[i++];
            }
        }
        out.push_back(w);
    }
    return out;
}

}  // namespace vyr_sane_sim
