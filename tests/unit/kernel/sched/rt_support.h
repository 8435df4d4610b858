// The scheduler with its timers on the simulated board: timekeeping on the
// tick-driven clock, and a tick that runs the high-resolution timers (the
// real-time period, deadline replenishment) before the scheduler tick.
#pragma once

#include <orvek/hrtimer.h>
#include <orvek/timekeeping.h>

#include "lib/test_support.h"
#include "classes.h"
#include "sched.h"
#include "sched_support.h"

namespace sched_test {

// One millisecond of virtual time, in nanoseconds.
inline constexpr orvek::u64 MS = 1000000;

class TimedSchedTest : public SchedTest {
protected:
    void SetUp() override
    {
        SchedTest::SetUp();
        orvek::rt_throttling_reported = false;
    }
    void TearDown() override
    {
        // Tasks left throttled at the end of a test finish once their
        // class gets time again.
        run_ticks_until([] {
            const orvek::rq* rq = orvek::this_rq();
            return !rq->rt.rt_nr_running && !rq->dl.dl_nr_running;
        });
        orvek::hrtimer_cancel(&orvek::def_rt_bandwidth.rt_period_timer);
        SchedTest::TearDown();
    }

    // Moves virtual time on tick by tick, running what each tick makes
    // runnable, until done() holds (at most max_ticks).
    template <typename Done>
    void run_ticks_until(Done done, unsigned max_ticks = 1000)
    {
        run_until_idle();
        start_tick();
        for (unsigned i = 0; i < max_ticks && !done(); ++i) {
            orvek::host_time_advance(TB_PER_TICK);
            run_until_idle();
        }
        stop_tick();
    }

    static orvek::u64 now_ns() { return orvek::sched_clock(); }

    // A thread that keeps the processor busy until `end` (sched_clock),
    // offering to switch every 100 µs of virtual time.
    orvek::task_struct* busy_until(orvek::u64 end, const char* name = "busy")
    {
        return create(
            [end] {
                while (orvek::sched_clock() < end) {
                    orvek::host_time_advance_ns(100000);
                    orvek::cond_resched();
                }
            },
            name);
    }

    static void set_policy(orvek::task_struct* t, unsigned policy, unsigned prio)
    {
        orvek::sched_attributes attr = {};
        attr.size = sizeof(attr);
        attr.sched_policy = policy;
        attr.sched_priority = prio;
        ASSERT_EQ(orvek::sched_setattr_nocheck(t, &attr), 0);
    }
};

inline int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

}  // namespace sched_test
