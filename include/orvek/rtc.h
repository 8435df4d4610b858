// Real-time clocks: the calendar time and its arithmetic, and the RTC class,
// which turns a driver's operations into an "rtc%d" device with range
// checks, a start-year extension, one hardware alarm shared by a queue of
// timers, update events through the alarm and a periodic event emulated on
// a high-resolution timer.
#pragma once

#include <orvek/cdev.h>
#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/hrtimer.h>
#include <orvek/ktime.h>
#include <orvek/mutex.h>
#include <orvek/rtc_abi.h>
#include <orvek/spinlock.h>
#include <orvek/time.h>
#include <orvek/timerqueue.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

namespace orvek {

struct module;
struct seq_file;
struct fasync_struct;
struct attribute_group;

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

// The operations of a clock's driver; each takes the parent (driver) device
// and returns 0 or a negative error. Any may be absent.
struct rtc_class_ops {
    int (*ioctl)(device* dev, unsigned int cmd, unsigned long arg);
    int (*read_time)(device* dev, rtc_time* tm);
    int (*set_time)(device* dev, rtc_time* tm);
    int (*read_alarm)(device* dev, rtc_wkalrm* alarm);
    int (*set_alarm)(device* dev, rtc_wkalrm* alarm);
    int (*proc)(device* dev, seq_file* m);
    int (*alarm_irq_enable)(device* dev, unsigned int enabled);
    int (*read_offset)(device* dev, long* offset);
    int (*set_offset)(device* dev, long offset);
    int (*param_get)(device* dev, rtc_param* param);
    int (*param_set)(device* dev, rtc_param* param);
};

// Feature bits of rtc_device::features.
constexpr unsigned RTC_FEATURE_ALARM = 0;
constexpr unsigned RTC_FEATURE_ALARM_RES_MINUTE = 1;  // the alarm ignores seconds
constexpr unsigned RTC_FEATURE_UPDATE_INTERRUPT = 4;
constexpr unsigned RTC_FEATURE_CORRECTION = 5;       // the offset can be set

// rtc_device::flags bits.
constexpr unsigned RTC_DEV_BUSY = 0;    // the character device is open
constexpr unsigned RTC_NO_CDEV = 1;     // the device has no node

// The highest periodic frequency, and the default limit for users without
// the system-resource capability.
constexpr int RTC_MAX_FREQ = 8192;
constexpr int RTC_MAX_USER_FREQ = 64;

struct rtc_device;

// A timer on a clock's own time: queued by expiry, it fires from the
// clock's alarm and, with a period, comes back that much later.
struct rtc_timer {
    timerqueue_node node;  // expiry in ns on the clock's time
    ktime_t period;        // 0 for one shot
    void (*func)(rtc_device* rtc);
    rtc_device* rtc;
    int enabled;
};

struct rtc_device {
    device dev;  // the class device ("rtc0", ...)
    module* owner;
    int id;
    const rtc_class_ops* ops;  // null once the driver went away
    mutex ops_lock;            // serialises every driver call and the timer queue
    cdev char_dev;
    unsigned long flags;  // RTC_DEV_BUSY, RTC_NO_CDEV

    unsigned long irq_data;  // event flags and count for readers; under irq_lock
    spinlock_t irq_lock;     // guards irq_data
    wait_queue_head irq_queue;
    fasync_struct* async_queue;

    int irq_freq;       // periodic frequency, Hz
    int max_user_freq;  // limit without the system-resource capability

    timerqueue_head timerqueue;
    rtc_timer aie_timer;     // the alarm
    rtc_timer uie_rtctimer;  // once a second while update events are on
    hrtimer pie_timer;       // periodic events
    int pie_enabled;
    work_struct irqwork;  // runs expired timers

    unsigned long features;  // RTC_FEATURE_* bits

    time64_t range_min;  // the hardware's first second
    u64 range_max;       // its last; equal to range_min when unknown
    u64 alarm_offset_max;  // how far ahead an alarm may lie, 0 unlimited
    time64_t start_secs;   // the start year's first second
    time64_t offset_secs;  // added to hardware times outside the extended range
    bool set_start_time;

    unsigned long set_offset_nsec;  // from a write to the next second boundary

    int hctosys_ret;  // 0 when this clock set the system clock at registration
};

inline rtc_device* to_rtc_device(device* d) { return container_of(d, rtc_device, dev); }

ORVEK_C_BEGIN
// The class "rtc"; null until it comes up or when it could not be created.
extern device_class* rtc_class;

// An unregistered clock below `parent`, released when the parent unbinds;
// an encoded error.
rtc_device* devm_rtc_allocate_device(device* parent);
// Registers an allocated clock: 0 or a negative error. Unregistration
// follows when the parent unbinds.
int __devm_rtc_register_device(module* owner, rtc_device* rtc);
// Both in one; the name is not used. The clock or an encoded error.
rtc_device* devm_rtc_device_register(device* parent, const char* name, const rtc_class_ops* ops, module* owner);

// The clock named `name` with references on it and its driver's module, or
// null; rtc_class_close drops both.
rtc_device* rtc_class_open(const char* name);
void rtc_class_close(rtc_device* rtc);

// 0 or a negative error: -ENODEV once the driver went away, -EINVAL without
// the operation or feature, -ERANGE outside the clock's range, -EINTR when a
// signal interrupts the wait for the clock.
int rtc_read_time(rtc_device* rtc, rtc_time* tm);
int rtc_set_time(rtc_device* rtc, rtc_time* tm);
int rtc_read_alarm(rtc_device* rtc, rtc_wkalrm* alarm);
int rtc_set_alarm(rtc_device* rtc, rtc_wkalrm* alarm);
int rtc_initialize_alarm(rtc_device* rtc, rtc_wkalrm* alarm);
int rtc_alarm_irq_enable(rtc_device* rtc, unsigned int enabled);
int rtc_update_irq_enable(rtc_device* rtc, unsigned int enabled);
int rtc_irq_set_state(rtc_device* rtc, int enabled);
int rtc_irq_set_freq(rtc_device* rtc, int freq);
int rtc_read_offset(rtc_device* rtc, long* offset);
int rtc_set_offset(rtc_device* rtc, long offset);

// A driver's interrupt: runs the expired timers from the timer work.
void rtc_update_irq(rtc_device* rtc, unsigned long num, unsigned long events);
// Records events for readers and wakes them.
void rtc_handle_legacy_irq(rtc_device* rtc, int num, int mode);

void rtc_timer_init(rtc_timer* timer, void (*func)(rtc_device*), rtc_device* rtc);
int rtc_timer_start(rtc_device* rtc, rtc_timer* timer, ktime_t expires, ktime_t period);
void rtc_timer_cancel(rtc_device* rtc, rtc_timer* timer);
// The timer work: fires every expired timer and programs the next.
void rtc_timer_do_work(work_struct* work);

// Adds a driver's attribute groups to the class device, before
// registration: 0, -EINVAL without groups, -ENOMEM.
int rtc_add_groups(rtc_device* rtc, const attribute_group** grps);
int rtc_add_group(rtc_device* rtc, const attribute_group* grp);
ORVEK_C_END

}  // namespace orvek
