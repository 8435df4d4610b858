// Real-time-clock calendar time.
//
// TODO(interim): the records only; the RTC class owns them.
#pragma once

#include <orvek/time.h>

namespace orvek {

struct device;

struct rtc_time {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;   // 0-11
    int tm_year;  // years since 1900
    int tm_wday;
    int tm_yday;
    int tm_isdst;
};

// The calendar time of seconds since 1970 (UTC).
inline void rtc_time64_to_tm(time64_t time, rtc_time* rtc)
{
    tm t;
    time64_to_tm(time, 0, &t);
    *rtc = {.tm_sec = t.tm_sec,
            .tm_min = t.tm_min,
            .tm_hour = t.tm_hour,
            .tm_mday = t.tm_mday,
            .tm_mon = t.tm_mon,
            .tm_year = int(t.tm_year),
            .tm_wday = t.tm_wday,
            .tm_yday = t.tm_yday,
            .tm_isdst = 0};
}

// The operations of a real-time clock: read and set the calendar time; 0 or
// a negative error.
struct rtc_class_ops {
    int (*read_time)(device* dev, rtc_time* tm);
    int (*set_time)(device* dev, rtc_time* tm);
};

}  // namespace orvek
