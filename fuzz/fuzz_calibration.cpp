/*
 * Feeds arbitrary bytes to the calibration map's JSON reader; input it refuses passes, since only
 * accepted maps are compared.
 */
#include <vyr_scan_core/records/calibration.hpp>

#include "fuzz_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vyr_scan_core;
    check_round_trip<calibration::Map>(std::string_view(reinterpret_cast<const char*>(data), size),
                                       calibration::map_from_json, calibration::map_to_json);
    return 0;
}
