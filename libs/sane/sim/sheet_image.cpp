/*
 * Reads a sheet image's header and, on request, its pixels. Both public functions go through
 * read(), which parses the header from the first 64 KiB, checks the dimensions and compares the
 * raster's length with the file size before it allocates pixels. Failure gives nullopt and puts a
 * reason in error.
 */
#include "sheet_image.hpp"

#include <cctype>
#include <charconv>
#include <fstream>
#include <string_view>

namespace vyr_sane_sim::backend {

namespace {

namespace fs = std::filesystem;

// A header longer than this is not one a scanner's test sheet has.
constexpr size_t kHeaderMost = 64 * 1024;

// The whole text must be a number: "12x", an empty word and an overflow all give nullopt.
std::optional<long long> number(std::string_view s) {
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<SheetImage> read(const fs::path& path, bool raster, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path.string();
        return std::nullopt;
    }
    std::string data(kHeaderMost, '\0');
    in.read(data.data(), std::streamsize(data.size()));
    data.resize(size_t(in.gcount()));
    size_t pos = 0;
    // Returns the next header word, skipping blanks and comments that run from '#' to the line's
    // end. It leaves pos on the blank behind the word, and gives an empty word at the end of the
    // data.
    auto token = [&]() -> std::string {
        for (;;) {
            while (pos < data.size() && std::isspace(uint8_t(data[pos]))) ++pos;
            if (pos < data.size() && data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n') ++pos;
                continue;
            }
            break;
        }
        size_t start = pos;
        while (pos < data.size() && !std::isspace(uint8_t(data[pos]))) ++pos;
        return data.substr(start, pos - start);
    };
    std::string magic = token();
    long long w = 0, h = 0, depth = 0, maxval = 0;
    if (magic == "P5" || magic == "P6") {
        // A missing or unreadable number becomes 0, which the check further down refuses.
        w = number(token()).value_or(0);
        h = number(token()).value_or(0);
        maxval = number(token()).value_or(0);
        depth = magic == "P5" ? 1 : 3;
        ++pos;  // the single blank before the raster
    } else if (magic == "P7") {
        for (;;) {
            std::string key = token();
            if (key.empty()) {
                error = path.string() + ": PAM header has no ENDHDR";
                return std::nullopt;
            }
            if (key == "ENDHDR") break;
            // The value is taken even for a key not used here, or it would be read as the next
            // key.
            std::string val = token();
            if (key == "WIDTH")
                w = number(val).value_or(0);
            else if (key == "HEIGHT")
                h = number(val).value_or(0);
            else if (key == "DEPTH")
                depth = number(val).value_or(0);
            else if (key == "MAXVAL")
                maxval = number(val).value_or(0);
        }
        while (pos < data.size() && data[pos] != '\n') ++pos;
        ++pos;
    } else {
        error = path.string() + ": not a PNM or PAM image";
        return std::nullopt;
    }
    if (w <= 0 || h <= 0 || w > 100000 || h > 100000 || maxval != 255 || (depth != 1 && depth != 3)) {
        error = path.string() + ": only 8-bit gray or RGB images of a sane size are supported";
        return std::nullopt;
    }
    // For "P5", "2 3" and "255" on three lines, pos is 11 and need is 6, so the file must have at
    // least 17 bytes.
    const size_t need = size_t(w) * size_t(h) * size_t(depth);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // pos is compared first because size - pos is unsigned and would wrap.
    if (ec || pos > size || size - pos < need) {
        error = path.string() + ": the raster is cut short";
        return std::nullopt;
    }
    SheetImage img;
    img.width = uint32_t(w);
    img.height = uint32_t(h);
    img.gray = depth == 1;
    if (!raster) return img;
    img.pixels.resize(need);
    // Reading a file shorter than the header buffer sets the end and fail flags, and the seek
    // would fail with them still set.
    in.clear();
    in.seekg(std::streamoff(pos));
    in.read(reinterpret_cast<char*>(img.pixels.data()), std::streamsize(need));
    if (size_t(in.gcount()) != need) {
        error = path.string() + ": the raster is cut short";
        return std::nullopt;
    }
    return img;
}

}  // namespace

std::optional<SheetImage> read_sheet_header(const fs::path& path, std::string& error) {
    return read(path, false, error);
}

std::optional<SheetImage> read_sheet_image(const fs::path& path, std::string& error) {
    return read(path, true, error);
}

}  // namespace vyr_sane_sim::backend
