#include "image_io_codecs.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
// jpeglib.h needs FILE (<cstdio>) before it, and jerror.h needs jpeglib.h.
#include <jpeglib.h>

#include <jerror.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

namespace vyr_scan_core::image_io::codecs {

using vyr_paper::Image;

tl::expected<Size, ImageError> page_sized(uint64_t w, uint64_t h) {
    if (w == 0 || h == 0) return fail("The image file is damaged: its header gives no size.");
    if (std::min(w, h) > kMaxPageShortSide || w > kMaxPagePixels || h > kMaxPagePixels ||
        w * h > kMaxPagePixels)
        return fail(
            fmt::format("The image is {} × {} pixels, larger than any scanned page (at most {} "
                        "across and {} pixels in all).",
                        w, h, kMaxPageShortSide, kMaxPagePixels));
    return Size{uint32_t(w), uint32_t(h)};
}

void begin_rows(Image& image, uint32_t width, uint32_t height, uint8_t channels) {
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.data.clear();
    image.data.reserve(size_t(width) * height * channels);
}

namespace {

// Not insert(): through the allocator's construct() that copies byte by byte.
void append(Image& image, const uint8_t* row) {
    const size_t at = image.data.size();
    image.data.resize(at + image.stride());
    std::memcpy(image.data.data() + at, row, image.stride());
}

// ---- PNG ----------------------------------------------------------------------------------------

struct PngInput {
    std::string_view bytes;
    size_t pos = 0;
    png_infop info = nullptr;
    bool sized = false;
    bool too_large = false;
    bool cut_short = false;
    char message[200] = {};
};

void png_read(png_structp png, png_bytep out, size_t n) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    // The size is judged as soon as libpng has read its header, before any chunk after it.
    if (!in->sized && in->info && png_get_image_width(png, in->info) != 0) {
        in->sized = true;
        const bool fits =
            bool(page_sized(png_get_image_width(png, in->info), png_get_image_height(png, in->info)));
        if (!fits) {
            in->too_large = true;
            png_error(png, "larger than any page");
        }
    }
    if (in->bytes.size() - in->pos < n) {
        in->cut_short = true;
        png_error(png, "the file is cut short");
    }
    std::memcpy(out, in->bytes.data() + in->pos, n);
    in->pos += n;
}

void png_failed(png_structp png, png_const_charp message) {
    auto* in = static_cast<PngInput*>(png_get_error_ptr(png));
    if (in->message[0] == '\0') std::snprintf(in->message, sizeof in->message, "%s", message);
    png_longjmp(png, 1);
}

// The first warning is kept: for a bad header it says what the error after it does not.
void png_warned(png_structp png, png_const_charp message) {
    auto* in = static_cast<PngInput*>(png_get_error_ptr(png));
    if (in->message[0] == '\0') std::snprintf(in->message, sizeof in->message, "%s", message);
}

// Ancillary chunks (profiles, text) are never needed for a page; these bound what they may take.
constexpr size_t kPngChunkBytes = size_t(8) << 20;
constexpr uint32_t kPngChunks = 256;

struct PngHandles {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngHandles() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

tl::expected<Size, ImageError> png_error_of(png_structp png, const PngInput& in) {
    if (in.too_large)
        return page_sized(png_get_image_width(png, in.info), png_get_image_height(png, in.info));
    if (in.cut_short) return fail(std::string(kCutShort), Kind::CutShort);
    return fail(fmt::format("The PNG image is damaged ({}).", in.message[0] ? in.message : "unknown fault"));
}

}  // namespace

tl::expected<Size, ImageError> png(std::string_view bytes, Image* image) {
    if (image && plain_png(bytes, *image)) return Size{image->width, image->height};
    PngInput in;
    in.bytes = bytes;
    PngHandles h;
    tl::expected<Size, ImageError> size = Size{};
    h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, png_failed, png_warned);
    if (!h.png) return fail("The image is too large for this computer's memory.", Kind::NoMemory);
    h.info = png_create_info_struct(h.png);
    if (!h.info) return fail("The image is too large for this computer's memory.", Kind::NoMemory);
    in.info = h.info;
    // No object is made below this point: the jump back skips no destructor.
    if (setjmp(png_jmpbuf(h.png))) return png_error_of(h.png, in);
    const auto longest = uint32_t(std::min<uint64_t>(kMaxPagePixels, PNG_UINT_31_MAX));
    png_set_user_limits(h.png, longest, longest);
    png_set_chunk_malloc_max(h.png, kPngChunkBytes);
    png_set_chunk_cache_max(h.png, kPngChunks);
    png_set_read_fn(h.png, &in, png_read);
    png_read_info(h.png, h.info);
    size = page_sized(png_get_image_width(h.png, h.info), png_get_image_height(h.png, h.info));
    if (!size || !image) return size;
    png_set_expand(h.png);  // palette to RGB, gray below 8 bits to 8, transparency to alpha
    if (png_get_bit_depth(h.png, h.info) == 16) png_set_scale_16(h.png);
    png_set_strip_alpha(h.png);  // gray with alpha keeps its gray, RGB with alpha its colour
    const int passes = png_set_interlace_handling(h.png);
    png_read_update_info(h.png, h.info);
    const auto channels = png_get_channels(h.png, h.info);
    if ((channels != 1 && channels != 3) || png_get_rowbytes(h.png, h.info) != size_t(size->width) * channels)
        return fail("The PNG image's samples are in a form this program cannot read.");
    if (passes == 1) {
        // Straight into the image's rows: the buffer is not zeroed first, and a file that ends
        // early has touched no more of it than the rows it held.
        *image = Image::uninitialised(size->width, size->height, uint8_t(channels));
        for (uint32_t y = 0; y < size->height; ++y) png_read_row(h.png, image->row(y), nullptr);
    } else {
        // Interlaced: each pass touches every row, so the whole image is there from the start.
        *image = Image(size->width, size->height, uint8_t(channels));
        for (int pass = 0; pass < passes; ++pass)
            for (uint32_t y = 0; y < size->height; ++y) png_read_row(h.png, image->row(y), nullptr);
    }
    png_read_end(h.png, nullptr);
    return size;
}

// ---- JPEG ---------------------------------------------------------------------------------------

namespace {

// A progressive file from a scanner or a camera has about ten scans; each further scan repeats
// the work over the whole page, which is how a small file held the decoder for half a minute.
constexpr int kMaxJpegScans = 100;

struct JpegErrors {
    jpeg_error_mgr mgr;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
    bool cut_short = false;
    bool too_many_scans = false;
    char message[JMSG_LENGTH_MAX] = {};
};

JpegErrors& errors_of(j_common_ptr c) {
    return *reinterpret_cast<JpegErrors*>(c->err);
}

[[noreturn]] void jpeg_failed(j_common_ptr c) {
    JpegErrors& e = errors_of(c);
    c->err->format_message(c, e.message);
    std::longjmp(e.jump, 1);
}

// Warnings are not printed. The end of the data is one: libjpeg pads the rest of the page and
// goes on, which would hand on a page smeared below the cut.
void jpeg_message(j_common_ptr c, int level) {
    if (level >= 0) return;
    if (c->err->msg_code == JWRN_JPEG_EOF) {
        errors_of(c).cut_short = true;
        std::longjmp(errors_of(c).jump, 1);
    }
}

void jpeg_progress(j_common_ptr c) {
    if (!c->is_decompressor) return;
    if (reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxJpegScans) {
        errors_of(c).too_many_scans = true;
        std::longjmp(errors_of(c).jump, 1);
    }
}

tl::expected<Size, ImageError> jpeg_error_of(const JpegErrors& e) {
    if (e.cut_short) return fail(std::string(kCutShort), Kind::CutShort);
    if (e.too_many_scans)
        return fail(fmt::format("The JPEG image is damaged: it has more than {} scans.", kMaxJpegScans));
    return fail(fmt::format("The JPEG image is damaged ({}).", e.message));
}

struct JpegDecoder {
    jpeg_decompress_struct d{};
    bool made = false;
    ~JpegDecoder() {
        if (made) jpeg_destroy_decompress(&d);
    }
};

// Adobe's CMYK files store the inks inverted, which is how nearly every CMYK JPEG is written.
uint8_t from_ink(uint8_t ink, uint8_t black, bool inverted) {
    if (!inverted) ink = uint8_t(255 - ink), black = uint8_t(255 - black);
    return uint8_t((unsigned(ink) * black + 127) / 255);
}

}  // namespace

tl::expected<Size, ImageError> jpeg(std::string_view bytes, Image* image) {
    JpegErrors e;
    JpegDecoder j;
    std::vector<uint8_t> row;
    tl::expected<Size, ImageError> size = Size{};
    j.d.err = jpeg_std_error(&e.mgr);
    e.mgr.error_exit = jpeg_failed;
    e.mgr.emit_message = jpeg_message;
    e.progress.progress_monitor = jpeg_progress;
    // No object is made below this point: the jump back skips no destructor.
    if (setjmp(e.jump)) return jpeg_error_of(e);
    jpeg_create_decompress(&j.d);
    j.made = true;
    j.d.progress = &e.progress;
    jpeg_mem_src(&j.d, reinterpret_cast<const unsigned char*>(bytes.data()), (unsigned long)bytes.size());
    if (jpeg_read_header(&j.d, TRUE) != JPEG_HEADER_OK)
        return fail("The JPEG file holds no image, only tables.");
    size = page_sized(j.d.image_width, j.d.image_height);
    if (!size || !image) return size;
    const bool cmyk = j.d.jpeg_color_space == JCS_CMYK || j.d.jpeg_color_space == JCS_YCCK;
    const bool gray = j.d.jpeg_color_space == JCS_GRAYSCALE;
    j.d.out_color_space = cmyk ? JCS_CMYK : gray ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&j.d);
    const int components = j.d.output_components;
    if (j.d.output_width != size->width || j.d.output_height != size->height ||
        components != (cmyk   ? 4
                       : gray ? 1
                              : 3))
        return fail("The JPEG image's samples are in a form this program cannot read.");
    row.resize(size_t(size->width) * size_t(components));
    begin_rows(*image, size->width, size->height, gray ? 1 : 3);
    const bool inverted = j.d.saw_Adobe_marker;
    while (j.d.output_scanline < j.d.output_height) {
        JSAMPROW rows[1] = {row.data()};
        if (jpeg_read_scanlines(&j.d, rows, 1) != 1) return fail(std::string(kCutShort), Kind::CutShort);
        if (cmyk) {
            for (uint32_t x = 0; x < size->width; ++x) {
                uint8_t* p = row.data() + size_t(x) * 4;
                const uint8_t k = p[3];
                row[size_t(x) * 3] = from_ink(p[0], k, inverted);
                row[size_t(x) * 3 + 1] = from_ink(p[1], k, inverted);
                row[size_t(x) * 3 + 2] = from_ink(p[2], k, inverted);
            }
        }
        append(*image, row.data());
    }
    jpeg_finish_decompress(&j.d);
    return size;
}

namespace {

struct JpegEncoder {
    jpeg_compress_struct c{};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    bool made = false;
    ~JpegEncoder() {
        if (made) jpeg_destroy_compress(&c);
        std::free(out);
    }
};

}  // namespace

tl::expected<std::string, ImageError> encode_jpeg(const Image& image, int quality) {
    JpegErrors e;
    JpegEncoder j;
    j.c.err = jpeg_std_error(&e.mgr);
    e.mgr.error_exit = jpeg_failed;
    e.mgr.emit_message = [](j_common_ptr, int) {};
    if (setjmp(e.jump)) return fail(fmt::format("The JPEG encoder refused the page image ({}).", e.message));
    jpeg_create_compress(&j.c);
    j.made = true;
    jpeg_mem_dest(&j.c, &j.out, &j.size);
    j.c.image_width = image.width;
    j.c.image_height = image.height;
    j.c.input_components = image.channels;
    j.c.in_color_space = image.gray() ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&j.c);
    jpeg_set_quality(&j.c, std::clamp(quality, 1, 100), TRUE);
    // Huffman tables fitted to the page: every reader takes them, and the same pixels take 5 to
    // 8 % fewer bytes. Baseline still: progressive output has not been checked in every reader.
    j.c.optimize_coding = TRUE;
    jpeg_start_compress(&j.c, TRUE);
    while (j.c.next_scanline < j.c.image_height) {
        JSAMPROW rows[1] = {const_cast<uint8_t*>(image.row(j.c.next_scanline))};
        jpeg_write_scanlines(&j.c, rows, 1);
    }
    jpeg_finish_compress(&j.c);
    return std::string(reinterpret_cast<const char*>(j.out), j.size);
}

// ---- TIFF ---------------------------------------------------------------------------------------

namespace {

struct TiffInput {
    std::string_view bytes;
    uint64_t pos = 0;
    bool cut_short = false;
    std::string message;
};

tmsize_t tiff_read(thandle_t h, void* out, tmsize_t n) {
    auto* in = static_cast<TiffInput*>(h);
    if (n < 0) return -1;
    const uint64_t left = in->pos < in->bytes.size() ? in->bytes.size() - in->pos : 0;
    const uint64_t take = std::min<uint64_t>(left, uint64_t(n));
    if (take < uint64_t(n)) in->cut_short = true;
    std::memcpy(out, in->bytes.data() + in->pos, size_t(take));
    in->pos += take;
    return tmsize_t(take);
}

tmsize_t tiff_write(thandle_t, void*, tmsize_t) {
    return -1;
}

toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* in = static_cast<TiffInput*>(h);
    uint64_t base = whence == SEEK_CUR ? in->pos : whence == SEEK_END ? in->bytes.size() : 0;
    uint64_t to = 0;
    if (__builtin_add_overflow(base, uint64_t(off), &to)) return toff_t(-1);
    in->pos = to;
    return to;
}

int tiff_close(thandle_t) {
    return 0;
}

toff_t tiff_size(thandle_t h) {
    return static_cast<TiffInput*>(h)->bytes.size();
}

// Not mapped: every read goes through tiff_read, which tells a file cut short from a damaged one.
int tiff_map(thandle_t, void**, toff_t*) {
    return 0;
}

void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_error(TIFF*, void* data, const char*, const char* fmt, va_list ap) {
    auto* in = static_cast<TiffInput*>(data);
    if (in->message.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, fmt, ap);
        in->message = text;
    }
    return 1;
}

int tiff_warning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;  // handled: nothing printed
}

// The largest buffer libtiff may take at once: a whole strip of a compressed page. A colour page
// at 600 dpi is 110 MB uncompressed, and uncompressed strips are read in pieces.
constexpr tmsize_t kTiffSingleAlloc = tmsize_t(256) << 20;

// libtiff takes the first of two ImageWidth or ImageLength entries and ignores the rest; another
// reader may take the last. Either size is the file's word, so a second one is damage.
bool repeats_a_size_field(std::string_view b) {
    if (b.size() < 8) return false;
    const bool little = b[0] == 'I';
    auto num = [&](uint64_t at, size_t n) -> std::optional<uint64_t> {
        if (at > b.size() || b.size() - at < n) return std::nullopt;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v |= uint64_t(uint8_t(b[size_t(at) + i])) << (little ? 8 * i : 8 * (n - 1 - i));
        return v;
    };
    const bool big = num(2, 2) == 43u;
    const auto ifd = big ? num(8, 8) : num(4, 4);
    if (!ifd) return false;
    const auto count = big ? num(*ifd, 8) : num(*ifd, 2);
    if (!count) return false;
    const uint64_t first = *ifd + (big ? 8 : 2), entry = big ? 20 : 12;
    int widths = 0, lengths = 0;
    for (uint64_t i = 0; i < std::min<uint64_t>(*count, 65535); ++i) {
        const auto tag = num(first + i * entry, 2);
        if (!tag) break;
        widths += *tag == TIFFTAG_IMAGEWIDTH;
        lengths += *tag == TIFFTAG_IMAGELENGTH;
    }
    return widths > 1 || lengths > 1;
}

struct TiffFile {
    TIFF* tif = nullptr;
    ~TiffFile() {
        if (tif) TIFFClose(tif);
    }
};

struct RgbaImage {
    TIFFRGBAImage img{};
    bool begun = false;
    ~RgbaImage() {
        if (begun) TIFFRGBAImageEnd(&img);
    }
};

tl::expected<Size, ImageError> tiff_fault(const TiffInput& in, std::string_view what) {
    if (in.cut_short) return fail(std::string(kCutShort), Kind::CutShort);
    return fail(fmt::format("The TIFF image is damaged ({}).", in.message.empty() ? what : in.message));
}

}  // namespace

tl::expected<Size, ImageError> tiff(std::string_view bytes, Image* image) {
    if (repeats_a_size_field(bytes))
        return fail("The TIFF image is damaged: its first page gives its width or height twice.");
    TiffInput in;
    in.bytes = bytes;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return fail("The image is too large for this computer's memory.", Kind::NoMemory);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kTiffSingleAlloc);
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error, &in);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warning, &in);
    TiffFile f;
    f.tif = TIFFClientOpenExt("image", "r", &in, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                              tiff_map, tiff_unmap, options);
    TIFFOpenOptionsFree(options);
    if (!f.tif) return tiff_fault(in, "its first page cannot be read");
    uint32_t w = 0, h = 0;
    if (!TIFFGetField(f.tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(f.tif, TIFFTAG_IMAGELENGTH, &h))
        return fail("The image file is damaged: its header gives no size.");
    auto size = page_sized(w, h);
    if (!size || !image) return size;
    uint16_t photometric = PHOTOMETRIC_RGB, samples = 1, extra = 0;
    uint16_t* extra_kinds = nullptr;
    TIFFGetFieldDefaulted(f.tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(f.tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(f.tif, TIFFTAG_EXTRASAMPLES, &extra, &extra_kinds);
    const bool gray = (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) &&
                      samples - extra == 1;
    char why[1024] = {};
    if (!TIFFRGBAImageOK(f.tif, why))
        return fail(fmt::format("The TIFF image is in a form this program cannot read ({}).", why));
    RgbaImage rgba;
    if (!TIFFRGBAImageBegin(&rgba.img, f.tif, 1, why)) return tiff_fault(in, why);
    rgba.begun = true;
    rgba.img.req_orientation = ORIENTATION_TOPLEFT;
    // A band of rows at a time: the packed pixels of a whole page would be 2.7 GB at the limit.
    const uint32_t band = std::clamp<uint32_t>(uint32_t((size_t(4) << 20) / (size_t(w) * 4)), 1, h);
    std::vector<uint32_t> raster(size_t(w) * band);
    std::vector<uint8_t> row(size_t(w) * 3);
    begin_rows(*image, w, h, gray ? 1 : 3);
    for (uint32_t y = 0; y < h; y += band) {
        const uint32_t rows = std::min(band, h - y);
        rgba.img.row_offset = int(y);
        rgba.img.col_offset = 0;
        if (!TIFFRGBAImageGet(&rgba.img, raster.data(), w, rows))
            return tiff_fault(in, "a strip cannot be read");
        for (uint32_t r = 0; r < rows; ++r) {
            const uint32_t* p = raster.data() + size_t(r) * w;
            if (gray) {
                for (uint32_t x = 0; x < w; ++x) row[x] = uint8_t(TIFFGetR(p[x]));
            } else {
                for (uint32_t x = 0; x < w; ++x) {
                    row[size_t(x) * 3] = uint8_t(TIFFGetR(p[x]));
                    row[size_t(x) * 3 + 1] = uint8_t(TIFFGetG(p[x]));
                    row[size_t(x) * 3 + 2] = uint8_t(TIFFGetB(p[x]));
                }
            }
            append(*image, row.data());
        }
    }
    return size;
}

// ---- WebP ---------------------------------------------------------------------------------------

tl::expected<Size, ImageError> webp(std::string_view bytes, Image* image) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    WebPBitstreamFeatures features;
    switch (WebPGetFeatures(data, bytes.size(), &features)) {
        case VP8_STATUS_OK:
            break;
        case VP8_STATUS_NOT_ENOUGH_DATA:
            return fail(std::string(kCutShort), Kind::CutShort);
        default:
            return fail("The WebP image is damaged: its header is not valid.");
    }
    if (features.has_animation) return fail("The WebP file is an animation, not a page image.");
    auto size = page_sized(uint64_t(features.width), uint64_t(features.height));
    if (!size || !image) return size;
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return fail("The WebP decoder could not start.");
    // Not cleared first: a good image writes every pixel, and a header that claims a page-sized
    // canvas over a few bytes of data would otherwise cost the clearing of all of it.
    *image = Image::uninitialised(size->width, size->height, 3);
    config.output.colorspace = MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image->data.data();
    config.output.u.RGBA.stride = int(image->stride());
    config.output.u.RGBA.size = image->data.size();
    const VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) *image = Image{};
    if (status == VP8_STATUS_NOT_ENOUGH_DATA) return fail(std::string(kCutShort), Kind::CutShort);
    if (status != VP8_STATUS_OK) return fail("The WebP image is damaged: its data cannot be decoded.");
    return size;
}

}  // namespace vyr_scan_core::image_io::codecs
