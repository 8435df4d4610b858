// Completing a partly filled alarm from the clock's current time.
#include "alarm.h"

#include <orvek/device.h>

namespace orvek {

namespace {

// Tells which field decides how far a passed alarm moves. Day takes precedence over month, and
// month over year, so an alarm lacking all three steps by one day.
enum class missing_part { none, day, month, year };

bool leap_year(int year) { return rtc_month_days(1, year) == 29; }

}  // namespace

int rtc_alarm_complete(const device* dev, rtc_wkalrm* alarm, const rtc_time& now)
{
    rtc_time& t = alarm->time;
    missing_part missing = missing_part::none;

    // Missing seconds, minutes or hours are filled without setting `missing`, so with a complete
    // date a passed alarm reaches the `none` case and stays as it is.
    if (t.tm_sec == -1)
        t.tm_sec = now.tm_sec;
    if (t.tm_min == -1)
        t.tm_min = now.tm_min;
    if (t.tm_hour == -1)
        t.tm_hour = now.tm_hour;
    if (t.tm_mday < 1 || t.tm_mday > 31) {
        t.tm_mday = now.tm_mday;
        missing = missing_part::day;
    }
    if (t.tm_mon < 0 || t.tm_mon > 11) {
        t.tm_mon = now.tm_mon;
        if (missing == missing_part::none)
            missing = missing_part::month;
    }
    if (t.tm_year == -1) {
        t.tm_year = now.tm_year;
        if (missing == missing_part::none)
            missing = missing_part::year;
    }

    // A completed alarm that lies in the past means the next occurrence.
    if (rtc_valid_tm(&t) == 0 && rtc_tm_to_time64(&t) <= rtc_tm_to_time64(&now)) {
        switch (missing) {
        case missing_part::day:
            rtc_time64_to_tm(rtc_tm_to_time64(&t) + 86400, &t);
            break;
        // Months too short for the day are skipped: 31 January goes past February to 31 March.
        // December wraps to month 0 of the next year.
        case missing_part::month:
            do {
                if (t.tm_mon < 11) {
                    t.tm_mon++;
                } else {
                    t.tm_mon = 0;
                    t.tm_year++;
                }
            } while (t.tm_mday > rtc_month_days(t.tm_mon, t.tm_year + 1900));
            break;
        // The date was valid on entry, so a new year can only break 29 February: 2096 moves to
        // 2104, since 2100 has no such day.
        case missing_part::year:
            do
                t.tm_year++;
            while (!leap_year(t.tm_year + 1900) && rtc_valid_tm(&t) != 0);
            break;
        case missing_part::none:
            dev_warn(dev, "alarm rollover not handled\n");
            break;
        }
    }

    int err = rtc_valid_tm(&t);
    // A disabled alarm may stay invalid and still return 0.
    if (err && alarm->enabled) {
        dev_warn(dev, "invalid alarm value: %ptR\n", &t);
        return err;
    }
    return 0;
}

}  // namespace orvek
