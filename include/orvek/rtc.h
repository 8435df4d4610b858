// Real-time-clock calendar time.
//
// TODO(interim): the record only; the RTC class owns it.
#pragma once

namespace orvek {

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

}  // namespace orvek
