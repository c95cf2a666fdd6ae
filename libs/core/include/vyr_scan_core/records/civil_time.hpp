#pragma once
// Calendar dates from seconds, without the C library's time zone state.
#include <cstdint>

namespace vyr_scan_core {

struct CivilTime {
    int64_t year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
};

// Seconds since 1970-01-01 00:00:00 to the proleptic Gregorian date and time of day (Howard
// Hinnant's civil_from_days). Exact for |seconds| up to about 2.5e16.
CivilTime civil_from_seconds(int64_t seconds);

}  // namespace vyr_scan_core
