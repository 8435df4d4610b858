// The board's tick for a test that runs no start-up sequence: timekeeping on
// the "jiffies" clocksource and the decrementer registered with the
// clock-event core where the start-up would (once in a process), so that
// every tick runs as on the board: jiffies_64 and the timekeeper advanced
// together, then the per-tick work (timers, high-resolution timers, the
// scheduler tick). A test that boots has this tick from its start-up.
#pragma once

#include <orvek/arch/time.h>
#include <orvek/clockchips.h>
#include <orvek/start.h>
#include <orvek/tick.h>
#include <orvek/timekeeping.h>

namespace test_support {

// Timekeeping and the tick device, once in a process; the tick stays off
// until board_tick_start. Time read through the timekeeper only moves on.
inline void board_time_start()
{
    static bool started;
    if (started)
        return;
    started = true;
    orvek::timekeeping_init();
    orvek::time_init();
    orvek::clockevents_shutdown(&orvek::decrementers);
}

// Starts the tick, or restarts it after board_tick_stop: the next tick falls
// on the period after the last one.
inline void board_tick_start()
{
    board_time_start();
    orvek::tick_setup_periodic(&orvek::decrementers, 0);
}

// Shuts the decrementer down: no tick until board_tick_start.
inline void board_tick_stop()
{
    if (orvek::decrementers.event_handler)
        orvek::clockevents_shutdown(&orvek::decrementers);
}

}  // namespace test_support
