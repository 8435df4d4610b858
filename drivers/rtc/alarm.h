// Completing an alarm read back from a clock whose alarm register leaves
// fields out (an alarm that fires every day at a time, or every month on a
// day).
#pragma once

#include <orvek/rtc.h>

namespace orvek {

// Takes the fields the driver left at -1 (or, for day and month, out of
// range) from `now`, the clock's latest reading. An alarm that then is not
// after `now` rolls over by its largest missing part: a day, to the next
// month the day fits into, or to the next year the date is valid in. 0, or
// for an enabled alarm that is still not a valid time, rtc_valid_tm's error;
// both are logged against `dev`.
int rtc_alarm_complete(const device* dev, rtc_wkalrm* alarm, const rtc_time& now);

}  // namespace orvek
