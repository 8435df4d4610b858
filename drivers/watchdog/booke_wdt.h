// The Book-E watchdog's period arithmetic and its parameters.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct watchdog_device;

// Seconds a period p (0..63) lasts: 2^(64 - p) divided by (timebase
// frequency / 5 * 2); 0 for p beyond 63.
u64 period_to_sec(unsigned p);
// The shortest period (the highest p from 63 down to 1) lasting at least
// secs; 0, the longest, when none does.
unsigned sec_to_period(unsigned int secs);

// "booke_wdt.booke_wdt_period", "booke_wdt.booke_wdt_enabled" and
// "booke_wdt.nowayout".
extern int booke_wdt_period;
extern bool booke_wdt_enabled;
extern bool booke_wdt_nowayout;

// The ops: each runs its register step with interrupts off and returns 0.
int booke_wdt_start(watchdog_device* wdd);
int booke_wdt_stop(watchdog_device* wdd);
int booke_wdt_ping(watchdog_device* wdd);
int booke_wdt_set_timeout(watchdog_device* wdd, unsigned int timeout);

watchdog_device* booke_wdt_device();
int booke_wdt_init();

}  // namespace orvek
