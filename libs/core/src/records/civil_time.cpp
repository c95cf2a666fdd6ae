/*
 * Turns seconds since 1970-01-01 00:00:00 into a calendar date and time by integer arithmetic
 * alone, without a time zone.
 */
#include "vyr_scan_core/records/civil_time.hpp"

namespace vyr_scan_core {

CivilTime civil_from_seconds(int64_t seconds) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division truncates toward zero, so -1 gives day 0 and rest -1; the step back makes it day -1
    // and rest 86399, 23:59:59 on 1969-12-31.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t day_of_era = z - era * 146097;
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t month_index = (5 * day_of_year + 2) / 153;  // from March
    CivilTime out;
    out.day = unsigned(day_of_year - (153 * month_index + 2) / 5 + 1);
    out.month = unsigned(month_index < 10 ? month_index + 3 : month_index - 9);
    // Years are counted from March, so January and February belong to the next calendar year.
    out.year = year_of_era + era * 400 + (out.month <= 2 ? 1 : 0);
    out.hour = unsigned(rest / 3600);
    out.minute = unsigned(rest / 60 % 60);
    out.second = unsigned(rest % 60);
    return out;
}

}  // namespace vyr_scan_core
