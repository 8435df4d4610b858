// Alarms: timers on the real-time or boot-time clock that are meant to wake
// the system from suspend. While the system runs an alarm is an hrtimer;
// on the way into suspend the earliest one is programmed into an RTC.
#pragma once

#include <orvek/compiler.h>
#include <orvek/hrtimer.h>
#include <orvek/ktime.h>
#include <orvek/timerqueue.h>
#include <orvek/types.h>

namespace orvek {

struct rtc_device;

enum alarmtimer_type : int {
    ALARM_REALTIME = 0,
    ALARM_BOOTTIME = 1,
    ALARM_NUMTYPE = 2,
};

enum alarmtimer_restart : int {
    ALARMTIMER_NORESTART = 0,
    ALARMTIMER_RESTART = 1,
};

constexpr unsigned ALARMTIMER_STATE_ENQUEUED = 0x01;

struct alarm {
    timerqueue_node node;  // the absolute expiry on the alarm's clock
    hrtimer hr_timer;      // on the base's clock, absolute
    alarmtimer_restart (*function)(alarm* a, ktime_t now);
    alarmtimer_type type;
    unsigned state;        // ALARMTIMER_STATE_ENQUEUED while queued on its base
    void* data;            // the sleeping task of an alarm nanosleep
};

ORVEK_C_BEGIN
void alarm_init(struct alarm* a, alarmtimer_type type, alarmtimer_restart (*function)(struct alarm*, ktime_t));
void alarm_start(struct alarm* a, ktime_t start);
void alarm_start_relative(struct alarm* a, ktime_t start);
void alarm_restart(struct alarm* a);
// 1 was queued, 0 was not, -1 its callback runs now.
int alarm_try_to_cancel(struct alarm* a);
int alarm_cancel(struct alarm* a);
// Moves the expiry past `now` by whole intervals: how many were added (0
// for an interval of 0, leaving the alarm as it is).
u64 alarm_forward(struct alarm* a, ktime_t now, ktime_t interval);
u64 alarm_forward_now(struct alarm* a, ktime_t interval);
ktime_t alarm_expires_remaining(const struct alarm* a);
// The RTC chosen for wake-ups, or null.
rtc_device* alarmtimer_get_rtcdev();
int alarmtimer_init();
ORVEK_C_END

}  // namespace orvek
