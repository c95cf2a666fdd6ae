/*
 * Runs arbitrary bytes through the batch record's JSON reader and writer; a rewritten batch that
 * no longer parses aborts.
 */
#include <vyr_scan_core/records/batch.hpp>

#include "fuzz_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vyr_scan_core;
    check_round_trip<batch::Batch>(std::string_view(reinterpret_cast<const char*>(data), size),
                                   batch::from_json, batch::to_json);
    return 0;
}
