// What the RTC class's files share: the range of a clock, the timer set-up
// and tear-down, and the alarm read from the hardware at registration.
#pragma once

#include <orvek/rtc.h>

#include "alarm.h"
#include "range.h"

namespace orvek {

inline rtc_range rtc_range_of(const rtc_device* rtc)
{
    return {.range_min = rtc->range_min, .range_max = rtc->range_max, .start_secs = rtc->start_secs,
            .offset_secs = rtc->offset_secs, .set_start_time = rtc->set_start_time};
}

// The queue, the alarm and update timers, the periodic timer and the timer
// work of a new clock.
void rtc_timers_prepare(rtc_device* rtc);
// Takes every timer out and waits for the timer work and periodic timer.
void rtc_timers_drop(rtc_device* rtc);
// The hardware alarm, its missing fields completed from the current time.
int __rtc_read_alarm(rtc_device* rtc, rtc_wkalrm* alarm);

// Creates the class and reserves the device numbers (the start-up's
// "subsys" step): 0 or the class's error.
int rtc_core_init();

// The character devices' number region (dev.cpp).
void rtc_dev_init();
// Adds the class device with its node and /proc entry; rtc_device_del
// takes them away again (with the ops lock held).
int rtc_device_add(rtc_device* rtc);
void rtc_device_del(rtc_device* rtc);

// /proc/driver/rtc for "rtc0" (proc.cpp).
void rtc_proc_add_device(rtc_device* rtc);
void rtc_proc_del_device(rtc_device* rtc);

// The class device's attribute groups (attrs.cpp).
const attribute_group** rtc_get_dev_attribute_groups();

}  // namespace orvek
