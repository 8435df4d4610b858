// The tick's periodic mode emulated on a one-shot device, driven by hand:
// each call of the device's handler is one timer interrupt at the time the
// test's counter shows.
#include <gtest/gtest.h>

#include <orvek/clockchips.h>
#include <orvek/clocksource.h>
#include <orvek/errno.h>
#include <orvek/hrtimer.h>
#include <orvek/interrupt.h>
#include <orvek/jiffies.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/tick.h>
#include <orvek/timekeeping.h>
#include <orvek/timer.h>

#include "../time_start.h"
#include "support/own_process.h"

namespace {

orvek::u64 counter_ns;  // the test's clock, in nanoseconds

orvek::u64 counter_read(orvek::clocksource*) { return counter_ns; }

orvek::clocksource counter = {
    .read = counter_read,
    .mask = ~0ull,
    .name = "counter",
    .rating = 300,
    .flags = orvek::CLOCK_SOURCE_IS_CONTINUOUS,
};

unsigned programs;
int failures;  // the next set_next_event calls that fail as already past

int set_next(unsigned long, orvek::clockevent_device*)
{
    ++programs;
    if (failures > 0) {
        --failures;
        return -ETIME;
    }
    return 0;
}

orvek::clockevent_device device = {
    .set_next_event = set_next,
    .features = orvek::CE_FEAT_ONESHOT,
    .name = "oneshot",
    .rating = 100,
    .irq = -1,
};

class PeriodicTick : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool started;
        if (started)
            return;
        started = true;
        time_test::start_scheduler_and_time();
        orvek::clocksource_register_hz(&counter, 1000000000);
        orvek::clocksource_done_booting();
        // The tick starts 3 ms into a period, as on a board whose tick
        // device comes up some way into the boot.
        counter_ns = 3000000;
        orvek::clockevents_config_and_register(&device, 1000000000, 1, 0x7fffffff);
    }

    // One timer interrupt at the device's programmed time plus `late` ns;
    // with `switch_mode` the tick may move to high resolution in it.
    static void interrupt(orvek::u64 late = 0, bool switch_mode = false)
    {
        counter_ns = orvek::u64(device.next_event) + late;
        // Stay in periodic mode unless asked: no switch to high resolution.
        orvek::tick_get_tick_sched(0)->recheck_clocks = switch_mode ? 1 : 0;
        unsigned long flags = orvek::local_irq_save();
        device.event_handler(&device);
        orvek::local_irq_restore(flags);
    }
};

TEST_F(PeriodicTick, EveryInterruptIsOneTickAndProgramsTheNextPeriod)
{
    ASSERT_STREQ(orvek::clocksource_current_name(), "counter");
    EXPECT_EQ(device.event_handler, orvek::tick_handle_periodic);
    EXPECT_EQ(device.state, orvek::CE_STATE_ONESHOT);
    interrupt();
    orvek::ktime_t next = device.next_event;
    unsigned long j = orvek::jiffies;
    unsigned p = programs;
    interrupt();
    EXPECT_EQ(orvek::jiffies - j, 1u);
    EXPECT_EQ(programs - p, 1u);
    EXPECT_EQ(device.next_event, next + orvek::TICK_PERIOD_NS);
}

TEST_F(PeriodicTick, PeriodAlreadyPastRunsTheMissedTickAndRetries)
{
    interrupt();
    unsigned long j = orvek::jiffies;
    unsigned p = programs;
    orvek::ktime_t next = device.next_event;
    // Programming the next period fails once: it has already passed.
    failures = 1;
    interrupt();
    EXPECT_EQ(orvek::jiffies - j, 2u);  // the tick and the missed one
    EXPECT_EQ(programs - p, 2u);
    EXPECT_EQ(device.next_event, next + 2 * orvek::TICK_PERIOD_NS);
}

// The boot's one switch to high-resolution mode, in a process of its own
// (the tick stays in that mode). The periodic tick runs 3 ms into each
// period; the hand-over brings the next jiffy forward to the 10 ms boundary
// after the last periodic tick, and from there each tick is one jiffy.
TEST_F(PeriodicTick, SwitchToHighResolutionLosesNoJiffy)
{
    if (test_support::ran_in_own_process())
        return;
    interrupt();
    ASSERT_EQ(counter_ns % orvek::TICK_PERIOD_NS, 3000000u);
    interrupt(0, true);
    const orvek::u64 last_periodic = counter_ns;
    ASSERT_TRUE(orvek::hrtimer_hres_active());
    ASSERT_EQ(device.event_handler, orvek::hrtimer_interrupt);
    EXPECT_EQ(orvek::u64(device.next_event), last_periodic + orvek::TICK_PERIOD_NS - 3000000);
    for (int i = 0; i < 20; ++i) {
        const unsigned long j = orvek::jiffies;
        interrupt();
        EXPECT_EQ(counter_ns % orvek::TICK_PERIOD_NS, 0u);
        EXPECT_EQ(orvek::jiffies - j, 1u) << "tick " << i << " at " << counter_ns;
    }
}

}  // namespace
