// The alarm timers' hooks that the RTC class and the suspend path call.
#pragma once

namespace orvek {

struct rtc_device;

// The RTC class interface's add callback: 0 when this RTC is chosen for
// wake-ups, -EBUSY when one was chosen already, -EPERM when it cannot
// wake the system.
int alarmtimer_rtc_add_device(rtc_device* rtc);
// The suspend and resume operations: 0, or -EBUSY when an alarm is less
// than 2 s away (the suspend is refused), or the RTC's error.
int alarmtimer_suspend();
int alarmtimer_resume();

}  // namespace orvek
