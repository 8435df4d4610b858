// Calendar conversion of seconds since 1970-01-01.
//
// TODO(interim): the conversion the library uses; the time subsystem owns it.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

using time64_t = s64;

struct tm {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;    // 0-11
    long tm_year;  // years since 1900
    int tm_wday;   // 0 = Sunday
    int tm_yday;   // 0-365
};

ORVEK_C_BEGIN
// Breaks totalsecs + offset (seconds) into the calendar record, UTC.
void time64_to_tm(time64_t totalsecs, int offset, tm* result);
ORVEK_C_END

}  // namespace orvek
