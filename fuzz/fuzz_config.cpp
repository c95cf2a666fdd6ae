/*
 * Parses the input as a config's JSON, writes it out and parses that, aborting if the two configs
 * differ.
 */
#include <vyr_scan_core/records/config.hpp>

#include "fuzz_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vyr_scan_core;
    check_round_trip<config::Config>(std::string_view(reinterpret_cast<const char*>(data), size),
                                     config::from_json, config::to_json);
    return 0;
}
