// The time core started as on the board, over virtual time: the timebase
// clocksource, the decrementer as the one-shot clock event device, the soft
// interrupts, and the scheduler for sleeping threads. Started once per test program; time only moves on.
#pragma once

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <orvek/arch/time.h>
#include <orvek/clockchips.h>
#include <orvek/clocksource.h>
#include <orvek/delay.h>
#include <orvek/host/platform.h>
#include <orvek/hrtimer.h>
#include <orvek/interrupt.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/pid.h>
#include <orvek/preempt.h>
#include <orvek/sched.h>
#include <orvek/sched/arch.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/tick.h>
#include <orvek/timekeeping.h>
#include <orvek/timer.h>

#include "../time_start.h"

namespace time_test {

// The two time-data records of the vDSO page.
inline orvek::vdso_time_data vdso_records[2];

inline unsigned device_programs;

inline int dec_set_next_event(unsigned long delta, orvek::clockevent_device*)
{
    ++device_programs;
    return orvek::decrementer_set_next_event(delta);
}

inline int dec_park(orvek::clockevent_device*) { return orvek::decrementer_shutdown(); }

inline orvek::clockevent_device decrementer = {
    .set_next_event = dec_set_next_event,
    .features = orvek::CE_FEAT_ONESHOT | orvek::CE_FEAT_STOPS_IN_IDLE,
    .set_state_oneshot_stopped = dec_park,
    .set_state_shutdown = dec_park,
    .tick_resume = dec_park,
    .name = "decrementer",
    .rating = 200,
    .irq = -1,
};

inline orvek::u64 timebase_read(orvek::clocksource*) { return orvek::get_tb(); }

inline orvek::clocksource timebase = {
    .read = timebase_read,
    .mask = ~0ull,
    .name = "timebase",
    .rating = 400,
    .vdso_clock_mode = 1,
    .flags = orvek::CLOCK_SOURCE_IS_CONTINUOUS,
};

// The timer interrupt calls the host decrementer's handler, which hands the
// event to this device (the one the tick took, counting its programs); the
// interrupt exit then runs the soft interrupts.
inline void on_decrementer(orvek::clockevent_device*) { decrementer.event_handler(&decrementer); }

// Monotonic readings taken across the boot switch from "jiffies" to
// "timebase".
inline orvek::ktime_t before_switch, after_switch;
// Cycles per tick while timekeeping ran on "jiffies".
inline orvek::u64 jiffies_cycle_interval;

inline void start_time_core()
{
    static bool started;
    if (started)
        return;
    started = true;
    start_scheduler_and_time();
    orvek::decrementers.event_handler = on_decrementer;
    orvek::clocksource_register_hz(&timebase, orvek::HOST_TB_FREQ);
    orvek::clockevents_config_and_register(&decrementer, orvek::HOST_TB_FREQ, 2, orvek::DECREMENTER_MAX);
    orvek::local_irq_enable();
    orvek::host_time_advance_ns(55 * orvek::NSEC_PER_MSEC);
    before_switch = orvek::ktime_get();
    jiffies_cycle_interval = orvek::timekeeper_live()->cycle_interval;
    orvek::clocksource_done_booting();
    after_switch = orvek::ktime_get();
    // High resolution starts at the first tick that sees the new source.
    orvek::host_time_advance_ns(20 * orvek::NSEC_PER_MSEC);
}

// Runs a std::function as a kernel thread body.
struct thread_body {
    std::function<void()> fn;
    bool* done;
};

inline int run_body(void* arg)
{
    std::unique_ptr<thread_body> body(static_cast<thread_body*>(arg));
    body->fn();
    *body->done = true;
    return 0;
}

class TimeCore : public ::testing::Test {
protected:
    void SetUp() override { start_time_core(); }

    // Starts fn in a kernel thread; `done` is set when it returns.
    void spawn(std::function<void()> fn, bool* done)
    {
        *done = false;
        orvek::task_struct* t = orvek::host_test_thread_create(run_body, new thread_body{std::move(fn), done}, "timetest");
        ASSERT_NE(t, nullptr);
        orvek::wake_up_new_task(t);
    }

    // The idle task: runs threads while any is runnable, else lets time
    // pass to the next event, until `done`.
    static void idle_until(const bool* done)
    {
        while (!*done) {
            if (orvek::test_tsk_need_resched(orvek::current)) {
                orvek::schedule_idle();
                continue;
            }
            orvek::local_irq_disable();
            orvek::arch_cpu_idle();
            orvek::local_irq_enable();
        }
        // Let the finished thread be reaped.
        if (orvek::test_tsk_need_resched(orvek::current))
            orvek::schedule_idle();
    }

    // Advances to just after the next tick.
    static void to_next_tick()
    {
        // The tick is an hrtimer in high-resolution mode, the device's next
        // event before.
        orvek::ktime_t next = orvek::hrtimer_hres_active() ? orvek::tick_get_tick_sched(0)->tick_timer.node.expires
                                                            : decrementer.next_event;
        orvek::ktime_t now = orvek::ktime_get();
        orvek::host_time_advance_ns(orvek::u64(next - now) + 1);
    }
};

}  // namespace time_test
