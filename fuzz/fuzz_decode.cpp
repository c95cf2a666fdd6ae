#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <vyr_scan_core/pages/image_io.hpp>

// The decoders as the program uses them: the size the guard reports is the size decoded, or
// both refuse. Images whose pixels would pass the cap are only sized: a page at the limit is
// gigabytes, and the guard's refusal of larger ones is what the size check above covers.
namespace {

constexpr uint64_t kPixelCap = uint64_t(16) << 20;

[[noreturn]] void fault(const char* what, uint32_t w = 0, uint32_t h = 0) {
    std::fprintf(stderr, "%s (%u x %u)\n", what, w, h);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vyr_scan_core;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto guard = image_io::header_size(bytes);
    if (!guard) {
        if (guard.error().message.empty()) fault("a refusal without a sentence");
        auto decoded = image_io::decode(bytes);
        if (decoded) fault("decoded what the guard refused", decoded->width, decoded->height);
        return 0;
    }
    const uint32_t shorter = std::min(guard->width, guard->height);
    if (shorter == 0 || shorter > image_io::kMaxPageShortSide ||
        uint64_t(guard->width) * guard->height > image_io::kMaxPagePixels)
        fault("the guard passed a size past the page", guard->width, guard->height);
    if (uint64_t(guard->width) * guard->height > kPixelCap) return 0;
    auto decoded = image_io::decode(bytes);
    if (!decoded) {
        if (decoded.error().message.empty()) fault("a refusal without a sentence");
        return 0;
    }
    if (decoded->width != guard->width || decoded->height != guard->height)
        fault("decoded another size than the guard reported", decoded->width, decoded->height);
    if ((decoded->channels != 1 && decoded->channels != 3) ||
        decoded->data.size() != decoded->pixels() * decoded->channels)
        fault("an image that is not gray or RGB", decoded->width, decoded->height);
    return 0;
}
