// Real-time-clock calendar time, and the least of the RTC class that the
// time code calls.
//
// TODO(interim): the records and the class calls the time code makes (open by
// name, read and set, the wake-up timer, the class interface), until the RTC
// class of the device classes exists.
#pragma once

#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/ktime.h>
#include <orvek/time.h>

namespace orvek {

struct module;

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
    int (*set_alarm_time)(device* dev, ktime_t expires);  // the wake-up alarm at a time of the clock
};

// Feature bits.
constexpr unsigned RTC_FEATURE_ALARM = 0;

struct rtc_device {
    device dev;                 // the class device ("rtc0", ...)
    device* parent;             // the device the clock sits on
    bool parent_may_wakeup;     // whether the parent may wake the system
    module* owner;
    const rtc_class_ops* ops;   // null once the driver went away
    unsigned long features;     // RTC_FEATURE_* bits
    long set_offset_nsec;       // how long before a full second a set must happen
    int registered;             // on the class list
};

// A wake-up timer of an RTC.
struct rtc_timer {
    void (*func)(rtc_device* rtc);
    rtc_device* rtc;
    ktime_t expires;
    ktime_t period;
    bool enabled;
};

// Called for every RTC of the class, present or added later.
struct rtc_class_interface {
    int (*add_dev)(rtc_device* rtc);
    rtc_class_interface* next;
};

ORVEK_C_BEGIN
// The RTC named `name` with a reference, or null.
rtc_device* rtc_class_open(const char* name);
void rtc_class_close(rtc_device* rtc);
// 0 or a negative error; -ENODEV without operations, -EINVAL without the
// operation.
int rtc_read_time(rtc_device* rtc, rtc_time* tm);
int rtc_set_time(rtc_device* rtc, rtc_time* tm);
void rtc_timer_init(rtc_timer* timer, void (*func)(rtc_device*), rtc_device* rtc);
int rtc_timer_start(rtc_device* rtc, rtc_timer* timer, ktime_t expires, ktime_t period);
void rtc_timer_cancel(rtc_device* rtc, rtc_timer* timer);
int rtc_class_interface_register(rtc_class_interface* intf);
void rtc_class_interface_unregister(rtc_class_interface* intf);
// Adds a clock to the class (and offers it to every interface): 0.
int rtc_class_add_device(rtc_device* rtc);
void rtc_class_remove_device(rtc_device* rtc);
ORVEK_C_END

inline ktime_t rtc_tm_to_ktime(rtc_time tm)
{
    time64_t secs = mktime64(unsigned(tm.tm_year + 1900), unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday),
                             unsigned(tm.tm_hour), unsigned(tm.tm_min), unsigned(tm.tm_sec));
    return ktime_set(secs, 0);
}

}  // namespace orvek
