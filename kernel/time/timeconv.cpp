// TODO(interim): calendar conversion for the "%ptT" printer until the time
// subsystem exists. Proleptic Gregorian calendar, any 64-bit second count.
#include <orvek/time.h>

namespace orvek {

namespace {

s64 floor_div(s64 a, s64 b)
{
    s64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool is_leap(s64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

void time64_to_tm(time64_t totalsecs, int offset, tm* result)
{
    s64 t = totalsecs + offset;
    s64 days = floor_div(t, 86400);
    int rem = int(t - days * 86400);
    result->tm_hour = rem / 3600;
    rem %= 3600;
    result->tm_min = rem / 60;
    result->tm_sec = rem % 60;
    result->tm_wday = int(floor_div(days + 4, 7) * -7 + days + 4);  // 1970-01-01 was a Thursday

    // Days to civil date, counting eras of 400 years from 0000-03-01.
    s64 z = days + 719468;
    s64 era = floor_div(z, 146097);
    s64 doe = z - era * 146097;
    s64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    s64 y = yoe + era * 400;
    s64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    s64 mp = (5 * doy + 2) / 153;
    int mday = int(doy - (153 * mp + 2) / 5 + 1);
    int mon = int(mp < 10 ? mp + 3 : mp - 9);  // 1-12
    if (mon <= 2)
        ++y;

    static constexpr int days_before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    int yday = days_before[mon - 1] + mday - 1;
    if (mon > 2 && is_leap(y))
        ++yday;

    result->tm_mday = mday;
    result->tm_mon = mon - 1;
    result->tm_year = long(y - 1900);
    result->tm_yday = yday;
}

}  // namespace orvek
