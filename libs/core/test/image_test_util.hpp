#pragma once
// Helpers for the image tests: a fresh folder per test and netpbm's own header reader.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <vyr_paper/image.hpp>
#include <vyr_testing/testing.hpp>

namespace vyr_test_image {

// A fresh folder per test.
class TempDirTest : public ::testing::Test {
  protected:
    vyr_testing::TempDir tmp_;
    const std::filesystem::path& dir_ = tmp_.path();
};

inline std::string slurp(const std::filesystem::path& p) {
    return vyr_testing::read_text(p);
}
inline void spit(const std::filesystem::path& p, const std::string& bytes) {
    vyr_testing::write_text(p, bytes);
}

// `pamfile -machine` of the file: "PAM RAW <w> <h> <depth> <maxval> <tupltype>", or "" on failure.
inline std::string pamfile(const std::filesystem::path& p) {
    auto [status, out] = vyr_testing::shell("pamfile -machine " + vyr_testing::shell_word(p));
    if (status != 0) return {};
    // Strip "<path>: " and the newline.
    auto colon = out.rfind(": ");
    if (colon != std::string::npos) out = out.substr(colon + 2);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A small image whose every sample differs from its neighbours, so a swapped order shows.
inline vyr_paper::Image pattern(uint32_t w, uint32_t h, uint8_t channels) {
    vyr_paper::Image img(w, h, channels);
    for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = uint8_t((i * 37 + i / 7) & 0xff);
    return img;
}

}  // namespace vyr_test_image
