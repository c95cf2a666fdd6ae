#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <vyr_scan_core/pages/image_io.hpp>

// Any bytes that start like a PAM image: an image that decodes must hold all its samples,
// and re-encoding it must give the same image back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vyr_scan_core;
    std::string bytes = "P7";
    bytes.append(reinterpret_cast<const char*>(data), size);
    auto image = image_io::decode(bytes);
    if (!image) return 0;
    if (image->data.size() != image->pixels() * image->channels) {
        std::fprintf(stderr, "decoded image does not hold all its samples\n");
        std::abort();
    }
    auto again = image_io::decode(image_io::encode_pam(*image));
    if (!again || !(*again == *image)) {
        std::fprintf(stderr, "image changed on its way through the writer\n");
        std::abort();
    }
    return 0;
}
