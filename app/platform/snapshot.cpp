/*
 * Settles snapshot mode from the environment.
 */
#include "platform/snapshot.hpp"

#include <cstdlib>

#include "vyr_scan_core/records/utf8.hpp"

namespace vyr_scan::platform {

bool snapshot_mode(const char* value) {
    // The null test comes first, so only real text is checked.
    return value != nullptr && vyr_scan_core::valid_utf8(value);
}

bool snapshot_mode() {
    static const bool mode = snapshot_mode(std::getenv("VYR_SCAN_SNAPSHOT"));
    return mode;
}

}  // namespace vyr_scan::platform
