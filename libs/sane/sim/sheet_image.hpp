#pragma once
// The simulator's reader of sheet images: PNM P5/P6 and PAM P7 (GRAYSCALE or RGB), MAXVAL 255.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vyr_sane_sim::backend {

struct SheetImage {
    uint32_t width = 0;
    uint32_t height = 0;
    bool gray = true;
    std::vector<uint8_t> pixels;  // rows of width pixels, 1 or 3 bytes each
};

// The size and layout a file's header gives, its raster checked to be all there but not read
// (pixels stays empty).
std::optional<SheetImage> read_sheet_header(const std::filesystem::path& path, std::string& error);

// The whole image.
std::optional<SheetImage> read_sheet_image(const std::filesystem::path& path, std::string& error);

}  // namespace vyr_sane_sim::backend
