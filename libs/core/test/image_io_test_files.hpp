#pragma once
// Image files for the decoder tests, written by the formats' own libraries: the forms a scanner
// or another program writes, and hand-made damage on top of them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <zlib.h>

#include <vyr_paper/image.hpp>
#include <vyr_testing/testing.hpp>

#include "image_test_util.hpp"

namespace vyr_test_files {

// Samples of 8 or 16 bits (16-bit ones big-endian, two bytes each), rows without padding.
struct Raster {
    uint32_t width = 0, height = 0;
    int channels = 3;  // 1 gray, 2 gray + alpha, 3 RGB, 4 RGBA
    int bits = 8;      // 1, 8 or 16
    std::vector<uint8_t> data;
};

inline Raster raster_of(const vyr_paper::Image& img) {
    return Raster{img.width, img.height, img.channels, 8, {img.data.begin(), img.data.end()}};
}

inline size_t row_bytes(const Raster& r) {
    return r.bits == 1 ? (size_t(r.width) + 7) / 8 : size_t(r.width) * r.channels * (r.bits / 8);
}

struct PngOptions {
    bool interlaced = false;
    std::vector<png_color> palette;  // with bits 8 and one channel: the samples are indices
    std::vector<uint8_t> palette_alpha;
    int filters = -1;  // PNG_FILTER_* flags for the rows to choose from; -1 for libpng's own choice
};

inline std::string png(const Raster& r, const PngOptions& o = {}) {
    std::string out;
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    png_set_write_fn(
        p, &out,
        [](png_structp pp, png_bytep d, size_t n) {
            static_cast<std::string*>(png_get_io_ptr(pp))->append(reinterpret_cast<const char*>(d), n);
        },
        nullptr);
    const int type = !o.palette.empty() ? PNG_COLOR_TYPE_PALETTE
                     : r.channels == 1  ? PNG_COLOR_TYPE_GRAY
                     : r.channels == 2  ? PNG_COLOR_TYPE_GRAY_ALPHA
                     : r.channels == 3  ? PNG_COLOR_TYPE_RGB
                                        : PNG_COLOR_TYPE_RGB_ALPHA;
    png_set_IHDR(p, info, r.width, r.height, r.bits, type,
                 o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (o.filters >= 0) png_set_filter(p, PNG_FILTER_TYPE_BASE, o.filters);
    if (!o.palette.empty()) png_set_PLTE(p, info, o.palette.data(), int(o.palette.size()));
    if (!o.palette_alpha.empty())
        png_set_tRNS(p, info, o.palette_alpha.data(), int(o.palette_alpha.size()), nullptr);
    std::vector<png_bytep> rows(r.height);
    for (uint32_t y = 0; y < r.height; ++y) rows[y] = const_cast<uint8_t*>(r.data.data()) + y * row_bytes(r);
    png_set_rows(p, info, rows.data());
    png_write_png(p, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&p, &info);
    return out;
}

// Deflate strips of 16 rows, in the byte order asked.
inline std::string tiff(const Raster& r, bool big_endian = false) {
    vyr_testing::TempDir dir;
    const std::string path = (dir.path() / "t.tif").string();
    TIFF* t = TIFFOpen(path.c_str(), big_endian ? "wb" : "wl");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, r.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, r.height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, r.channels);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, r.bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, r.channels <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    if (r.channels == 2 || r.channels == 4) {
        const uint16_t kinds[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, kinds);
    }
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    std::vector<uint8_t> row(row_bytes(r));
    for (uint32_t y = 0; y < r.height; ++y) {
        std::memcpy(row.data(), r.data.data() + y * row.size(), row.size());
        if (r.bits == 16)  // the raster is big-endian; libtiff takes the machine's order
            for (size_t i = 0; i + 1 < row.size(); i += 2) std::swap(row[i], row[i + 1]);
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    TIFFClose(t);
    return vyr_test_image::slurp(path);
}

inline std::string webp(const vyr_paper::Image& rgb, bool lossless) {
    uint8_t* out = nullptr;
    const int stride = int(rgb.stride());
    const size_t n =
        lossless ? WebPEncodeLosslessRGB(rgb.data.data(), int(rgb.width), int(rgb.height), stride, &out)
                 : WebPEncodeRGB(rgb.data.data(), int(rgb.width), int(rgb.height), stride, 90, &out);
    std::string bytes(reinterpret_cast<const char*>(out), n);
    WebPFree(out);
    return bytes;
}

// libjpeg's own writer: CMYK (written inverted with Adobe's marker, as nearly every program
// does) or progressive.
inline std::string jpeg(const Raster& r, bool progressive) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = r.width, c.image_height = r.height, c.input_components = r.channels;
    c.in_color_space = r.channels == 1 ? JCS_GRAYSCALE : r.channels == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    if (r.channels == 4) c.write_Adobe_marker = TRUE;
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(row_bytes(r));
    while (c.next_scanline < c.image_height) {
        std::memcpy(row.data(), r.data.data() + c.next_scanline * row.size(), row.size());
        if (r.channels == 4)
            for (auto& v : row) v = uint8_t(255 - v);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<const char*>(buf), size);
    std::free(buf);
    return out;
}

inline void put_be32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char(v >> (24 - 8 * i));
}

// A PNG chunk's checksum after its content was changed by hand, so that the decoder reads on.
inline void fix_png_crc(std::string& b, size_t chunk) {
    const uint32_t length = uint32_t(uint8_t(b[chunk])) << 24 | uint32_t(uint8_t(b[chunk + 1])) << 16 |
                            uint32_t(uint8_t(b[chunk + 2])) << 8 | uint8_t(b[chunk + 3]);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(b.data() + chunk + 4), length + 4);
    put_be32(b, chunk + 8 + length, uint32_t(crc));
}

}  // namespace vyr_test_files
