// Sleeping primitives on the simulated board: the scheduler fixture with a
// tick that also ends timed sleeps, and helpers that move virtual time on.
#pragma once

#include <csignal>

#include <orvek/arch/atomic.h>
#include <orvek/interrupt.h>
#include <orvek/signal.h>
#include <orvek/timer.h>
#include <orvek/wait.h>

#include "sched_support.h"

namespace sleep_test {

// The soft interrupts pending now, run as an interrupt exit would.
inline void run_softirqs()
{
    orvek::local_irq_disable();
    orvek::__do_softirq();
    orvek::local_irq_enable();
}

class SleepTest : public sched_test::SchedTest {
protected:
    void SetUp() override
    {
        SchedTest::SetUp();
        orvek::init_timers();
    }

    // Lets every runnable thread run, then moves time on by whole ticks,
    // running what each tick wakes.
    void run_ticks(unsigned n)
    {
        run_until_idle();
        if (!n)
            return;
        start_tick();
        for (unsigned i = 0; i < n; ++i) {
            orvek::host_time_advance(sched_test::TB_PER_TICK);
            run_until_idle();
        }
        stop_tick();
    }

    // Marks a signal pending on a task and wakes it if it sleeps
    // interruptibly; kill also makes it SIGKILL.
    static void send_signal(orvek::task_struct* t, bool kill = false)
    {
        if (kill)
            orvek::sigaddset(&t->pending.signal, SIGKILL);
        orvek::fetch_or(&t->ti.flags, orvek::TIF_SIGPENDING);
        orvek::wake_up_state(t, kill ? orvek::TASK_WAKEKILL | orvek::TASK_INTERRUPTIBLE : orvek::TASK_INTERRUPTIBLE);
    }
    static void clear_signal(orvek::task_struct* t)
    {
        orvek::sigemptyset(&t->pending.signal);
        orvek::fetch_andnot(&t->ti.flags, orvek::TIF_SIGPENDING);
    }
};

}  // namespace sleep_test
