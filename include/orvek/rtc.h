// Real-time-clock calendar time and its arithmetic, and the least of the RTC
// class that the time code calls.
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

// Calendar arithmetic (drivers/rtc/lib.cpp). Years are given in full
// (2024); months count from 0.
// Days in `month` of `year`.
int rtc_month_days(unsigned int month, int year);
// The zero-based day of the year of `day` (1-31) of `month`.
int rtc_year_days(unsigned int day, unsigned int month, int year);
// Fills all nine fields from seconds since 1970-01-01 00:00:00 UTC (negative
// before it); the day of the year counts from 1, the daylight flag is 0.
void rtc_time64_to_tm(time64_t time, rtc_time* tm);
// Seconds since 1970 of the date and time; weekday, day of year and the
// daylight flag are not looked at.
time64_t rtc_tm_to_time64(const rtc_time* tm);
// A ktime with its nanoseconds rounded up to the next whole second.
rtc_time rtc_ktime_to_tm(ktime_t kt);
// Whole seconds as ktime; KTIME_MAX from KTIME_SEC_MAX seconds on.
ktime_t rtc_tm_to_ktime(rtc_time tm);
// 0 for a valid date and time from 1970 on, -EINVAL otherwise.
int rtc_valid_tm(const rtc_time* tm);

// An alarm of a clock: whether it is armed, whether it has fired unread, and
// its time.
struct rtc_wkalrm {
    unsigned char enabled;
    unsigned char pending;
    rtc_time time;
};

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

}  // namespace orvek
