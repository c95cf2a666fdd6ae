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

namespace vyr_test_image {

class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "vyr-img-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path dir_;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// `pamfile -machine` of the file: "PAM RAW <w> <h> <depth> <maxval> <tupltype>", or "" on failure.
inline std::string pamfile(const std::filesystem::path& p) {
    std::string cmd = "pamfile -machine '" + p.string() + "' 2>/dev/null";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return {};
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    int status = ::pclose(f);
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
