// TODO(interim): calendar dates to seconds until the time core provides the
// conversion.
#include <orvek/time.h>

namespace orvek {

// Days from 1970-01-01 to a proleptic Gregorian date, counting in 400-year
// eras that start on 1 March so that the leap day ends each year.
[[gnu::weak]] time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
                                unsigned int min, unsigned int sec)
{
    const s64 y = s64(year) - (mon <= 2 ? 1 : 0);
    const s64 era = (y >= 0 ? y : y - 399) / 400;
    const s64 yoe = y - era * 400;
    const s64 mp = (s64(mon) + 9) % 12;  // March = 0
    const s64 doy = (153 * mp + 2) / 5 + s64(day) - 1;
    const s64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const s64 days = era * 146097 + doe - 719468;
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

}  // namespace orvek
