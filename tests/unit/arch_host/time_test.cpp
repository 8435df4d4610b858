// Virtual time, the decrementer clock event and interrupt delivery.
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/processor.h>
#include <orvek/arch/ptrace.h>
#include <orvek/arch/time.h>
#include <orvek/clockchips.h>
#include <orvek/host/platform.h>
#include <orvek/irqflags.h>
#include <orvek/preempt.h>

namespace {

// Moves virtual time by hand and checks exactly when decrementer events, device events and
// held-back interrupts arrive. The fixture installs on_event as the decrementer's handler; it
// records the timebase and the context of a delivery in the globals below, which the tests then
// compare with the expected tick. Time is moved by host_time_advance, by idling or by a busy wait.
// Fixture tests start with interrupts disabled, so one that expects delivery while time moves
// enables them first.
std::vector<unsigned long long> event_times;
bool event_in_hardirq;

void on_event(orvek::clockevent_device*)
{
    event_times.push_back(orvek::get_tb());
    // The pointer is tested before it is dereferenced, so a call without interrupt registers
    // records false instead of crashing.
    event_in_hardirq = orvek::in_hardirq() && orvek::irqs_disabled() && orvek::__irq_regs &&
                       orvek::__irq_regs->trap == 0x900 && !orvek::user_mode(orvek::__irq_regs);
}

class VirtualTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        event_times.clear();
        orvek::decrementers.event_handler = on_event;
        flags_ = orvek::local_irq_save();
    }
    void TearDown() override
    {
        // The decrementer is stopped before its handler is cleared and interrupts are restored, so
        // no armed event can fire into a null handler.
        orvek::decrementer_shutdown();
        orvek::decrementers.event_handler = nullptr;
        orvek::local_irq_restore(flags_);
    }
    unsigned long flags_;
};

TEST_F(VirtualTime, DecrementerEventIsDeliveredOnceAtItsTime)
{
    orvek::local_irq_enable();
    orvek::u64 start = orvek::get_tb();
    orvek::decrementer_set_next_event(1000);
    // Stopping one tick short and then adding that tick pins the delivery to tick 1000 exactly.
    orvek::host_time_advance(999);
    EXPECT_TRUE(event_times.empty());
    orvek::host_time_advance(1);
    ASSERT_EQ(event_times.size(), 1u);
    EXPECT_EQ(event_times[0], start + 1000);
    EXPECT_TRUE(event_in_hardirq);
    EXPECT_EQ(orvek::preempt_count(), 0);
    EXPECT_EQ(orvek::__irq_regs, nullptr);
    // The event is one-shot: a long further advance must not deliver it again.
    orvek::host_time_advance(100000);
    EXPECT_EQ(event_times.size(), 1u);
}

TEST_F(VirtualTime, EventBeyondTheDecrementerRangeIsReachedThroughReloads)
{
    orvek::local_irq_enable();
    orvek::u64 start = orvek::get_tb();
    unsigned before = orvek::host_irq_counts.timer_other_count;
    orvek::decrementer_set_next_event(orvek::DECREMENTER_MAX + 500ul);
    // The delay is 500 ticks more than one load can hold, so the decrementer expires once early.
    // That expiry is counted in timer_other_count and does not reach the handler; the reload
    // covers the rest.
    orvek::host_time_advance(orvek::u64(orvek::DECREMENTER_MAX) + 1000);
    ASSERT_EQ(event_times.size(), 1u);
    EXPECT_EQ(event_times[0], start + orvek::DECREMENTER_MAX + 500);
    EXPECT_EQ(orvek::host_irq_counts.timer_other_count, before + 1);
}

TEST_F(VirtualTime, InterruptWaitsWhileDisabledAndArrivesOnEnable)
{
    orvek::local_irq_disable();
    orvek::u64 start = orvek::get_tb();
    orvek::decrementer_set_next_event(10);
    orvek::host_time_advance(100);
    EXPECT_TRUE(event_times.empty());
    {
        orvek::irq_save_guard nested;  // restoring a disabled state delivers nothing
    }
    EXPECT_TRUE(event_times.empty());
    orvek::local_irq_enable();
    ASSERT_EQ(event_times.size(), 1u);
    EXPECT_EQ(event_times[0], start + 100);  // taken late, at the enable point
}

TEST_F(VirtualTime, IdleAdvancesToTheNextEvent)
{
    orvek::local_irq_disable();
    orvek::u64 start = orvek::get_tb();
    orvek::decrementer_set_next_event(5000);
    // Idle is entered with interrupts disabled, still delivers the event that ends it, and returns
    // with them disabled.
    orvek::arch_cpu_idle();
    ASSERT_EQ(event_times.size(), 1u);
    EXPECT_EQ(event_times[0], start + 5000);
    EXPECT_EQ(orvek::get_tb(), start + 5000);
    EXPECT_TRUE(orvek::irqs_disabled());
}

TEST_F(VirtualTime, IdleRunsDeviceEvents)
{
    orvek::local_irq_disable();
    static int runs;
    static orvek::host_event ev{};
    // Static, so that the captureless lambda can reach it, and therefore reset by hand on each
    // run.
    runs = 0;
    ev.fn = [](orvek::host_event*) { ++runs; };
    orvek::u64 when = orvek::get_tb() + 77;
    orvek::host_event_schedule(&ev, when);
    orvek::arch_cpu_idle();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(orvek::get_tb(), when);
    EXPECT_FALSE(ev.queued);
}

TEST_F(VirtualTime, EventScheduledInThePastRunsWithoutTurningTimeBack)
{
    static orvek::u64 ran_at;
    static orvek::host_event ev{};
    ev.fn = [](orvek::host_event*) { ran_at = orvek::get_tb(); };
    orvek::host_time_advance(10);
    orvek::u64 now = orvek::get_tb();
    orvek::host_event_schedule(&ev, now - 5);
    // The overdue event runs before time moves: it sees now, neither now - 5 nor now + 1.
    orvek::host_time_advance(1);
    EXPECT_EQ(ran_at, now);
    EXPECT_EQ(orvek::get_tb(), now + 1);
}

TEST_F(VirtualTime, NanosecondsFollowTheTimebase)
{
    // 125,000,000 ticks make one second, so a tick is 8 ns and 1000 ns are 125 ticks.
    EXPECT_EQ(orvek::tb_to_ns(125000000), 1000000000ull);
    EXPECT_EQ(orvek::tb_to_ns(1), 8ull);
    orvek::u64 tb = orvek::get_tb();
    orvek::host_time_advance_ns(1000);
    EXPECT_EQ(orvek::get_tb(), tb + 125);
}

TEST_F(VirtualTime, BusyWaitsMoveTimeOn)
{
    orvek::local_irq_enable();
    orvek::u64 start = orvek::get_tb();
    orvek::decrementer_set_next_event(200);
    orvek::udelay(3);  // 375 ticks; the event falls due in the middle
    EXPECT_EQ(orvek::get_tb(), start + 375);
    ASSERT_EQ(event_times.size(), 1u);
    EXPECT_EQ(event_times[0], start + 200);
    orvek::udelay(0);
    // This count is in ticks, not microseconds: 375 + 0 + 5 = 380.
    orvek::__delay(5);
    EXPECT_EQ(orvek::get_tb(), start + 380);
}

TEST(VirtualTimeDeathTest, IdleWithNothingToWakeItFails)
{
    // Without the fixture, the statement stops the decrementer itself, which leaves idle no event
    // to advance to.
    EXPECT_DEATH(
        {
            orvek::decrementer_shutdown();
            orvek::local_irq_disable();
            orvek::arch_cpu_idle();
        },
        "nothing can ever wake it");
}

}  // namespace
