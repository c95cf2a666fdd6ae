#pragma once
// The page image of the library: 8-bit gray or 8-bit RGB, rows top to bottom, no padding.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyr_paper {

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t channels = 1;  // 1 gray, 3 RGB (red, green, blue)
    std::vector<uint8_t> data;

    Image() = default;
    Image(uint32_t w, uint32_t h, uint8_t c, uint8_t fill = 0)
        : width(w), height(h), channels(c), data(size_t(w) * h * c, fill) {}

    bool gray() const { return channels == 1; }
    size_t stride() const { return size_t(width) * channels; }
    size_t pixels() const { return size_t(width) * height; }
    uint8_t* row(uint32_t y) { return data.data() + size_t(y) * stride(); }
    const uint8_t* row(uint32_t y) const { return data.data() + size_t(y) * stride(); }
    bool operator==(const Image&) const = default;
};

}  // namespace vyr_paper
