// Calendar arithmetic of real-time clocks: seconds since 1970 (UTC), ktime
// values and the broken-down time drivers and user space exchange.
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/rtc.h>

namespace orvek {

namespace {

constexpr unsigned char rtc_days_in_month[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Days before each month, the 13th entry the whole year; common then leap.
constexpr unsigned short rtc_ydays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

int rtc_month_days(unsigned int month, int year)
{
    return rtc_days_in_month[month] + (month == 1 && leap_year(year));
}

int rtc_year_days(unsigned int day, unsigned int month, int year)
{
    return rtc_ydays[leap_year(year)][month] + int(day) - 1;
}

// Neri and Schneider's calendar algorithm: Euclidean affine functions on a
// computational year that starts on 1 March, so that the leap day is the
// last day of the year and month lengths follow a straight line.
void rtc_time64_to_tm(time64_t time, rtc_time* tm)
{
    s64 days = time / 86400;
    int secs = int(time % 86400);
    if (secs < 0) {
        secs += 86400;
        --days;
    }

    int wday = int((days + 4) % 7);
    tm->tm_wday = wday < 0 ? wday + 7 : wday;

    u32 n = 4 * u32(days + 719468) + 3;
    u32 century = n / 146097;
    u32 day_of_century = n % 146097 / 4;

    n = 4 * day_of_century + 3;
    u64 product = u64(2939745) * n;
    u32 year_of_century = u32(product >> 32);
    u32 day_of_year = u32(product) / 2939745 / 4;

    u32 year = 100 * century + year_of_century;
    bool leap = year_of_century ? year_of_century % 4 == 0 : century % 4 == 0;

    u32 k = 2141 * day_of_year + 132377;
    u32 month = k >> 16;
    u32 mday = (k & 0xffff) / 2141;

    if (day_of_year >= 306) {
        year += 1;
        month -= 12;
        day_of_year -= 306;
    } else {
        day_of_year += 59 + leap;
    }

    tm->tm_year = int(year - 1900);
    tm->tm_mon = int(month);
    tm->tm_mday = int(mday + 1);
    tm->tm_yday = int(day_of_year + 1);
    tm->tm_hour = secs / 3600;
    secs -= tm->tm_hour * 3600;
    tm->tm_min = secs / 60;
    tm->tm_sec = secs - tm->tm_min * 60;
    tm->tm_isdst = 0;
}

time64_t rtc_tm_to_time64(const rtc_time* tm)
{
    return mktime64(unsigned(tm->tm_year + 1900), unsigned(tm->tm_mon + 1), unsigned(tm->tm_mday),
                    unsigned(tm->tm_hour), unsigned(tm->tm_min), unsigned(tm->tm_sec));
}

rtc_time rtc_ktime_to_tm(ktime_t kt)
{
    // Whole seconds rounded up: a time of the clock is never early.
    s64 secs = kt / NSEC_PER_SEC;
    s64 rem = kt % NSEC_PER_SEC;
    if (rem < 0)
        --secs;
    if (rem)
        ++secs;
    rtc_time tm;
    rtc_time64_to_tm(secs, &tm);
    return tm;
}

ktime_t rtc_tm_to_ktime(rtc_time tm) { return ktime_set(rtc_tm_to_time64(&tm), 0); }

int rtc_valid_tm(const rtc_time* tm)
{
    if (tm->tm_year < 70 || tm->tm_year > INT_MAX - 1900 || unsigned(tm->tm_mon) >= 12 || tm->tm_mday < 1 ||
        tm->tm_mday > rtc_month_days(unsigned(tm->tm_mon), tm->tm_year + 1900) || unsigned(tm->tm_hour) >= 24 ||
        unsigned(tm->tm_min) >= 60 || unsigned(tm->tm_sec) >= 60)
        return -EINVAL;
    return 0;
}

}  // namespace orvek
