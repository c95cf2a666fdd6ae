#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <vyr_scan_core/pages/image_io.hpp>

// Any bytes: a size read from a header is never zero and never larger than a page, and reading
// it never reads past the bytes given.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vyr_scan_core;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto got = image_io::header_size(bytes);
    if (!got) {
        if (got.error().message.empty()) {
            std::fprintf(stderr, "a refusal without a sentence\n");
            std::abort();
        }
        return 0;
    }
    const uint32_t shorter = std::min(got->width, got->height);
    if (shorter == 0 || shorter > image_io::kMaxPageShortSide ||
        uint64_t(got->width) * got->height > image_io::kMaxPagePixels) {
        std::fprintf(stderr, "header size %u x %u passed\n", got->width, got->height);
        std::abort();
    }
    return 0;
}
