// The release list is read from the network: any bytes must give a Release or a sentence, and a
// Release only for a list signed with the key.
#include <cstdlib>
#include <string>

#include <vyr_scan_core/update/update.hpp>

namespace {

// RFC 8032's first test key: the seeds are signed with it.
const unsigned char kKey[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vyr_scan_core;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto release = update::read_list(text, update::kPlatform, kKey, "https://h");
    if (release) {
        // Only what the checks let through: a plain version, a file in the base, a 64-byte digest.
        if (release->sha256.size() != 64 || release->url.rfind("https://h/", 0) != 0 ||
            release->url.find("..") != std::string::npos || release->url.find('/', 10) != std::string::npos ||
            release->version.find_first_not_of("0123456789.") != std::string::npos) {
            std::abort();
        }
    } else if (release.error().empty()) {
        std::abort();
    }
    (void)update::newer(text, "26.1117.1");
    return 0;
}
