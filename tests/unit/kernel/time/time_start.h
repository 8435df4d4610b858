// The start-up steps of the scheduler and the time core, in the order of
// the boot sequence, up to timekeeping on the "jiffies" clocksource.
#pragma once

#include <orvek/clocksource.h>
#include <orvek/hrtimer.h>
#include <orvek/interrupt.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/timekeeping.h>
#include <orvek/timer.h>

#include "time_internal.h"

namespace time_test {

inline void start_scheduler_and_time()
{
    orvek::set_task_stack_end_magic(&orvek::init_task);
    orvek::sched_clock_init();
    orvek::sched_init();
    orvek::init_timers();
    orvek::hrtimers_init();
    orvek::softirq_init();
    orvek::timekeeping_init();
    orvek::init_jiffies_clocksource();
}

}  // namespace time_test
