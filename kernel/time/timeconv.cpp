// Seconds since 1970 to a broken-down Gregorian date, for any 64-bit second
// count. The date comes from the Euclidean affine functions of Neri and
// Schneider (Proposition 6.3 of their paper on calendar algorithms): the
// count is shifted so that all arithmetic is unsigned, and the year is taken
// to start on 1 March so that the leap day is the year's last.
#include <orvek/math64.h>
#include <orvek/time.h>

namespace orvek {

namespace {
constexpr s64 SECS_PER_HOUR = 3600;
}  // namespace

void time64_to_tm(time64_t totalsecs, int offset, tm* result)
{
    s64 days = totalsecs / SECS_PER_DAY;
    s64 rem = totalsecs % SECS_PER_DAY + offset;
    while (rem < 0) {
        rem += SECS_PER_DAY;
        --days;
    }
    while (rem >= SECS_PER_DAY) {
        rem -= SECS_PER_DAY;
        ++days;
    }
    result->tm_hour = int(rem / SECS_PER_HOUR);
    rem %= SECS_PER_HOUR;
    result->tm_min = int(rem / 60);
    result->tm_sec = int(rem % 60);

    // 1 January 1970 was a Thursday.
    result->tm_wday = int((4 + days) % 7);
    if (result->tm_wday < 0)
        result->tm_wday += 7;

    u64 udays = u64(days) + 2305843009213814918ull;
    u64 rem64;
    u64 century = div64_u64_rem(4 * udays + 3, 146097, &rem64);
    u32 day_of_century = u32(rem64 / 4);
    u64 t = 2939745ull * (4 * u64(day_of_century) + 3);
    u32 year_of_century = u32(t >> 32);
    u32 day_of_year = u32(t & 0xffffffffu) / 2939745 / 4;
    u64 year = 100 * century + year_of_century;
    bool is_leap_year = year_of_century ? !(year_of_century % 4) : !(century % 4);

    u32 u = 2141 * day_of_year + 132377;
    u32 month = u >> 16;
    u32 day = (u & 0xffff) / 2141;

    // The computational year began in March.
    bool is_jan_or_feb = day_of_year >= 306;
    year = year + (is_jan_or_feb ? 1 : 0) - 6313183731940000ull;
    month = is_jan_or_feb ? month - 12 : month;
    day = day + 1;
    day_of_year = is_jan_or_feb ? day_of_year - 306 : day_of_year + 31 + 28 + (is_leap_year ? 1 : 0);

    result->tm_year = long(s64(year) - 1900);
    result->tm_mon = int(month);
    result->tm_mday = int(day);
    result->tm_yday = int(day_of_year);
}

}  // namespace orvek
