// The time core as it runs on the board: the boot switch to the timebase
// clocksource and high-resolution mode, the tick as an hrtimer, hrtimer
// ordering and device programming, late ticks, and sleeping threads.
#include <algorithm>
#include <ctime>
#include <vector>

#include <orvek/module.h>
#include <orvek/notifier.h>

#include "time_support.h"

// The platform's pointer to the vDSO time data: the test's records, set
// before any test runs.
[[maybe_unused]] const bool vdso_records_set = (orvek::vdso_time_records = time_test::vdso_records, true);

namespace {

using time_test::TimeCore;

// Wakes *task (known by then) from the timer wheel `ticks` jiffies from now.
struct waker {
    // Must stay the first member: the callback in wake_in gets the address of the timer and casts
    // it back to the waker.
    orvek::timer t;
    // Holds the address of the caller's task pointer, so the timer can be armed before the
    // sleeping thread has stored itself there. It is read only when the timer fires.
    orvek::task_struct** task;
};

// The waker has to stay alive until the timer has fired. The callers keep it on the test's stack
// and wait for the woken thread to finish before they return.
void wake_in(waker* w, orvek::task_struct** task, unsigned long ticks)
{
    w->task = task;
    orvek::timer_setup(&w->t, [](orvek::timer* t) { orvek::wake_up_process(*reinterpret_cast<waker*>(t)->task); }, 0);
    orvek::mod_timer(&w->t, orvek::jiffies + ticks);
}

// Checks the state the boot has left behind, with no step of its own. A resolution of 1 ns, the
// one-shot state and hrtimer_interrupt as the device's handler belong together: in high-resolution
// mode the device is programmed for each next expiry, and the tick is one timer among others.
TEST_F(TimeCore, BootSwitchesToTimebaseThenToHighResolution)
{
    EXPECT_STREQ(orvek::clocksource_current_name(), "timebase");
    EXPECT_GE(time_test::after_switch, time_test::before_switch);
    EXPECT_TRUE(orvek::hrtimer_hres_active());
    EXPECT_EQ(orvek::hrtimer_resolution, 1u);
    EXPECT_TRUE(orvek::tick_oneshot_mode_active());
    EXPECT_EQ(time_test::decrementer.event_handler, orvek::hrtimer_interrupt);
    EXPECT_EQ(time_test::decrementer.state, orvek::CE_STATE_ONESHOT);
}

// Starting right after a tick puts exactly ten tick periods into the 100 ms. The monotonic clock
// must agree to the nanosecond, so this also ties the jiffies count to the timekeeper.
TEST_F(TimeCore, TickAdvancesJiffiesEveryTenMilliseconds)
{
    to_next_tick();
    unsigned long j = orvek::jiffies;
    orvek::ktime_t t = orvek::ktime_get();
    orvek::host_time_advance_ns(100 * orvek::NSEC_PER_MSEC);
    EXPECT_EQ(orvek::jiffies - j, 10u);
    EXPECT_EQ(orvek::ktime_get() - t, 100 * orvek::NSEC_PER_MSEC);
}

// One timer interrupt has to make up for all the ticks that were missed, because no further
// interrupts are delivered for them.
TEST_F(TimeCore, LateTickCatchesJiffiesUpInOneStep)
{
    to_next_tick();
    unsigned long j = orvek::jiffies;
    unsigned events = orvek::host_irq_counts.timer_event_count;
    // Interrupts stay off for 35 ms: the tick due after 10 ms comes 25 ms late.
    unsigned long flags = orvek::local_irq_save();
    orvek::host_time_advance_ns(35 * orvek::NSEC_PER_MSEC);
    // Virtual time has moved on, but with interrupts off the expiry stays pending. It is taken
    // when the flags are restored below.
    EXPECT_EQ(orvek::jiffies, j);
    orvek::local_irq_restore(flags);
    EXPECT_EQ(orvek::host_irq_counts.timer_event_count - events, 1u);
    // The tick that was due counts one, and the 25 ms of delay hold two more whole periods: 1 + 2
    // = 3 jiffies. The remaining 5 ms belong to the next tick.
    EXPECT_EQ(orvek::jiffies - j, 1u + 25 / 10);
}

// A CPU that does not own jiffies leaves them alone on its ticks, until it has seen them stand
// still for five ticks in a row. Then it advances them itself, by the whole time missed.
TEST_F(TimeCore, TickForcesJiffiesForwardWhenTheyStallForFiveTicks)
{
    to_next_tick();
    // Another CPU owning jiffies that stopped advancing them.
    orvek::jiffies_owner_cpu = 1;
    unsigned long j = orvek::jiffies;
    // 45 ms hold the ticks at 10, 20, 30 and 40 ms. The 5 ms left over keep each check well away
    // from a tick.
    orvek::host_time_advance_ns(45 * orvek::NSEC_PER_MSEC);
    EXPECT_EQ(orvek::jiffies, j);  // four ticks saw no change
    orvek::host_time_advance_ns(10 * orvek::NSEC_PER_MSEC);
    EXPECT_EQ(orvek::jiffies - j, 5u);  // the fifth caught up all of them
    // Ownership is global state, so it goes back to this CPU before the test ends. The tick at 60
    // ms then adds the sixth jiffy in the normal way.
    orvek::jiffies_owner_cpu = 0;
    orvek::host_time_advance_ns(10 * orvek::NSEC_PER_MSEC);
    EXPECT_EQ(orvek::jiffies - j, 6u);
}

TEST_F(TimeCore, JiffiesClocksourceAccumulatesOneCyclePerTick)
{
    EXPECT_EQ(time_test::jiffies_cycle_interval, 1u);
}

// An hrtimer that records when and in which order it ran. The timer must stay the first member,
// since stamp casts the hrtimer pointer to this type. The value -1 in fired and order means that
// the callback has not run.
struct stamped_timer {
    orvek::hrtimer t;
    orvek::ktime_t soft, hard;
    orvek::ktime_t fired = -1;
    int order = -1;
};

// Shared by all the timers that use stamp. Only the ordering test resets it, and only that test
// looks at the order numbers, so other tests may leave any count here.
int fire_count;

// Callback that notes the time and the next order number, then lets the timer end. A timer it has
// stamped is not queued again.
orvek::hrtimer_restart stamp(orvek::hrtimer* t)
{
    auto* st = reinterpret_cast<stamped_timer*>(t);
    st->fired = orvek::ktime_get();
    st->order = fire_count++;
    return orvek::HRTIMER_NORESTART;
}

// Each timer may fire anywhere from its soft to its hard expiry, which lets the core serve
// neighbours in one interrupt. The test checks each timer against its own window first, and then
// the order of those pairs whose windows do not overlap.
TEST_F(TimeCore, HrtimersFireInOrderWithinTheirSlack)
{
    to_next_tick();
    fire_count = 0;
    std::vector<stamped_timer> timers(40);
    orvek::ktime_t now = orvek::ktime_get();
    unsigned seed = 12345;
    for (auto& st : timers) {
        // A fixed seed and unsigned arithmetic, which wraps by definition, give the same set of
        // expiries on every run, so a failure can be repeated.
        seed = seed * 1103515245 + 12345;
        orvek::s64 at = 100000 + (seed >> 8) % 30000000;  // 0.1 to 30 ms ahead
        orvek::s64 slack = (seed >> 4) % 50000;          // up to 50 µs
        st.soft = now + at;
        st.hard = st.soft + slack;
        orvek::hrtimer_init(&st.t, CLOCK_MONOTONIC, orvek::HRTIMER_MODE_ABS_HARD);
        st.t.callback = stamp;
        orvek::hrtimer_start_range_ns(&st.t, st.soft, orvek::u64(slack), orvek::HRTIMER_MODE_ABS_HARD);
    }
    orvek::host_time_advance_ns(40 * orvek::NSEC_PER_MSEC);
    for (auto& st : timers) {
        // Catches a timer that never ran, whose fired is still -1, before the window checks use
        // the value.
        ASSERT_GE(st.fired, 0);
        EXPECT_GE(st.fired, st.soft);
        // One decrementer tick (8 ns) of rounding at most past the hard expiry.
        EXPECT_LE(st.fired, st.hard + 8);
    }
    // Only where one window ends before the other begins is the order fixed. With windows of 100
    // to 140 and 120 to 130, for instance, either timer may run first, so such pairs are left out.
    for (auto& a : timers)
        for (auto& b : timers)
            if (a.hard < b.soft) {
                EXPECT_LT(a.order, b.order);
            }
}

// Counts writes to the device from a base value p, so the programming done for the tick before
// this point does not matter. Times below are offsets from now, with the tick waiting at 10 ms.
TEST_F(TimeCore, DeviceIsReprogrammedOnlyWhenTheEarliestExpiryChanges)
{
    to_next_tick();  // the next tick is 10 ms away
    orvek::ktime_t now = orvek::ktime_get();
    stamped_timer a, b, c;
    for (auto* st : {&a, &b, &c}) {
        orvek::hrtimer_init(&st->t, CLOCK_MONOTONIC, orvek::HRTIMER_MODE_ABS_HARD);
        st->t.callback = stamp;
    }
    // Taken after the timers are initialised and before the first start, so each later difference
    // is the total number of programs caused by the starts and cancels so far.
    unsigned p = time_test::device_programs;
    orvek::hrtimer_start(&a.t, now + 5000000, orvek::HRTIMER_MODE_ABS_HARD);
    EXPECT_EQ(time_test::device_programs - p, 1u);  // earlier than the tick
    orvek::hrtimer_start(&b.t, now + 8000000, orvek::HRTIMER_MODE_ABS_HARD);
    EXPECT_EQ(time_test::device_programs - p, 1u);  // not the earliest
    // Restarting a queued timer takes it out and puts it back. Were the device programmed at both
    // steps, it would first be set for b at 8 ms and the count would go up by two.
    orvek::hrtimer_start(&a.t, now + 4000000, orvek::HRTIMER_MODE_ABS_HARD);
    EXPECT_EQ(time_test::device_programs - p, 2u);  // the earliest, moved: once
    orvek::hrtimer_start(&c.t, now + 2000000, orvek::HRTIMER_MODE_ABS_HARD);
    EXPECT_EQ(time_test::device_programs - p, 3u);
    // A result of 1 says the timer was queued and has been removed. A result of 0, as for the
    // second cancel of c below, says there was nothing to remove.
    EXPECT_EQ(orvek::hrtimer_try_to_cancel(&b.t), 1);
    EXPECT_EQ(time_test::device_programs - p, 3u);  // b was not the first
    EXPECT_EQ(orvek::hrtimer_try_to_cancel(&c.t), 1);
    EXPECT_EQ(time_test::device_programs - p, 4u);  // back to a
    EXPECT_EQ(orvek::hrtimer_try_to_cancel(&c.t), 0);
    orvek::host_time_advance_ns(6 * orvek::NSEC_PER_MSEC);
    EXPECT_GE(a.fired, now + 4000000);
    EXPECT_EQ(b.fired, -1);
    EXPECT_EQ(c.fired, -1);
}

// A callback receives only its own timer, so the second timer reaches it through this pointer. The
// test sets it before it starts the first timer.
stamped_timer* started_by_callback;
orvek::hrtimer_restart start_due_real_time_timer(orvek::hrtimer* t)
{
    // Due at once, on a hard base that had no timer queued.
    orvek::hrtimer_start(&started_by_callback->t, orvek::ktime_get_real(), orvek::HRTIMER_MODE_ABS_HARD);
    return stamp(t);
}

// The first timer runs on the monotonic base and queues the second on the real-time base, already
// due. The interrupt must notice a base that became active while it was running callbacks, instead
// of going by the set of bases it saw on entry.
TEST_F(TimeCore, ATimerACallbackQueuesDueOnALaterBaseRunsInTheSameInterrupt)
{
    to_next_tick();
    orvek::hrtimer_cpu_state* cpu = &orvek::hrtimer_cpu;
    // Bit 1 stands for the real-time base. If a timer were already queued there, the base would be
    // active from the start and the case under test would not arise.
    ASSERT_FALSE(cpu->active_mask & (1u << 1)) << "the real-time base is empty";
    stamped_timer first, second;
    orvek::hrtimer_init(&first.t, CLOCK_MONOTONIC, orvek::HRTIMER_MODE_REL_HARD);
    first.t.callback = start_due_real_time_timer;
    orvek::hrtimer_init(&second.t, CLOCK_REALTIME, orvek::HRTIMER_MODE_ABS_HARD);
    second.t.callback = stamp;
    started_by_callback = &second;
    unsigned retries = cpu->nr_retries;
    orvek::hrtimer_start(&first.t, 1000000, orvek::HRTIMER_MODE_REL_HARD);
    orvek::host_time_advance_ns(2 * orvek::NSEC_PER_MSEC);
    EXPECT_GE(first.fired, 0);
    // Equal stamps show that no clock time passed between the two callbacks. The retry count below
    // then rules out a second pass of the interrupt.
    EXPECT_EQ(second.fired, first.fired);
    EXPECT_EQ(cpu->nr_retries, retries) << "run in the pass that queued it, not after a failed reprogram";
}

// Written by soft_stamp and true only if the callback ran in a soft interrupt with hardware
// interrupts enabled.
bool soft_ran_in_softirq;
orvek::hrtimer_restart soft_stamp(orvek::hrtimer* t)
{
    soft_ran_in_softirq = orvek::in_serving_softirq() && !orvek::irqs_disabled();
    return stamp(t);
}

// The soft timer is due at 3 ms and the next hard one, the tick, at 10 ms. The device must be
// programmed for the soft expiry too: if it waited for the tick, the timer would still be unfired
// after the 5 ms advanced here.
TEST_F(TimeCore, SoftTimerBeforeTheEarliestHardOneFiresAtItsExpiryInTheSoftInterrupt)
{
    to_next_tick();
    orvek::ktime_t now = orvek::ktime_get();
    stamped_timer s;
    orvek::hrtimer_init(&s.t, CLOCK_MONOTONIC, orvek::HRTIMER_MODE_REL_SOFT);
    s.t.callback = soft_stamp;
    orvek::hrtimer_start(&s.t, 3000000, orvek::HRTIMER_MODE_REL_SOFT);
    orvek::host_time_advance_ns(5 * orvek::NSEC_PER_MSEC);
    EXPECT_GE(s.fired, now + 3000000);
    // The upper bound allows one 8 ns decrementer tick of rounding and no slack, since the timer
    // was started without a range.
    EXPECT_LE(s.fired, now + 3000000 + 8);
    EXPECT_TRUE(soft_ran_in_softirq);
}

// Carries the result out of the callback, where the test cannot check it directly.
int cancel_from_callback;
orvek::hrtimer_restart cancel_self(orvek::hrtimer* t)
{
    cancel_from_callback = orvek::hrtimer_try_to_cancel(t);
    return orvek::HRTIMER_NORESTART;
}

// From inside the callback the timer is neither queued nor idle, so the cancel can neither remove
// it nor report it as stopped: it gives -1. The blocking hrtimer_cancel would wait here for a
// callback that is waiting for it.
TEST_F(TimeCore, CancelFromTheTimersOwnCallbackReportsRunning)
{
    orvek::hrtimer t;
    orvek::hrtimer_init(&t, CLOCK_MONOTONIC, orvek::HRTIMER_MODE_REL_HARD);
    t.callback = cancel_self;
    orvek::hrtimer_start(&t, 1000, orvek::HRTIMER_MODE_REL_HARD);
    EXPECT_TRUE(orvek::hrtimer_active(&t));
    orvek::host_time_advance_ns(1 * orvek::NSEC_PER_MSEC);
    EXPECT_EQ(cancel_from_callback, -1);
    EXPECT_FALSE(orvek::hrtimer_active(&t));
}

// A zero interval would never move the expiry past now, so the resolution of 1 ns takes its place.
// The timer is never started, which is why its expiry can be set directly.
TEST_F(TimeCore, ForwardWithZeroIntervalUsesTheResolution)
{
    orvek::hrtimer t;
    orvek::hrtimer_init(&t, CLOCK_MONOTONIC, orvek::HRTIMER_MODE_ABS);
    orvek::hrtimer_set_expires(&t, 1000);
    ASSERT_EQ(orvek::hrtimer_resolution, 1u);
    EXPECT_EQ(orvek::hrtimer_forward(&t, 1000, 0), 1u);
    EXPECT_EQ(orvek::hrtimer_get_expires(&t), 1001);
    EXPECT_EQ(orvek::hrtimer_forward(&t, 1000, 0), 0u);  // already after now
    // From 1001 in steps of 100, nine steps reach 1901, still before 2000, and the tenth reaches
    // 2001. The result is the number of intervals added, and the expiry ends up after now.
    EXPECT_EQ(orvek::hrtimer_forward(&t, 2000, 100), 10u);
    EXPECT_EQ(orvek::hrtimer_get_expires(&t), 2001);
}

// A relative wait must not grow or shrink when the wall clock is set, so a relative real-time
// timer is placed on the monotonic base. An absolute one stays on the real-time base to follow
// such changes.
TEST_F(TimeCore, RelativeRealTimeTimerFollowsMonotonicTime)
{
    orvek::hrtimer t;
    orvek::hrtimer_init(&t, CLOCK_REALTIME, orvek::HRTIMER_MODE_REL);
    EXPECT_EQ(t.base->clock_id, CLOCK_MONOTONIC);
    orvek::hrtimer_init(&t, CLOCK_REALTIME, orvek::HRTIMER_MODE_ABS);
    EXPECT_EQ(t.base->clock_id, CLOCK_REALTIME);
}

// How long each run of the overrunning callback takes. With 0 the callback keeps up with its
// period.
orvek::u64 overrun_spin_ns;
orvek::hrtimer_restart overrunning(orvek::hrtimer* t)
{
    // Each run takes longer than the period, and the next expiry follows
    // the last one: it is always already past.
    orvek::host_time_advance_ns(overrun_spin_ns);
    // Forwarding from the timer's own expiry instead of the current time adds exactly one period.
    // A timer due at 100 µs whose run ends at 250 µs is next due at 200 µs, and each further run
    // falls another 50 µs behind.
    orvek::hrtimer_forward(t, orvek::hrtimer_get_expires(t), 100000);
    return orvek::HRTIMER_RESTART;
}

// With a timer that is due again whenever its callback ends, the interrupt would never return. It
// has to give up after a while, count a hang and program the device for a later time.
TEST_F(TimeCore, InterruptThatCannotKeepUpBacksOff)
{
    to_next_tick();
    orvek::hrtimer_cpu_state* cpu = &orvek::hrtimer_cpu;
    unsigned hangs = cpu->nr_hangs;
    overrun_spin_ns = 0;
    orvek::hrtimer t;
    orvek::hrtimer_init(&t, CLOCK_MONOTONIC, orvek::HRTIMER_MODE_REL_HARD);
    t.callback = overrunning;
    orvek::hrtimer_start(&t, 100000, orvek::HRTIMER_MODE_REL_HARD);
    overrun_spin_ns = 150000;  // 150 µs per run of a 100 µs period
    orvek::host_time_advance_ns(150000);
    EXPECT_GT(cpu->nr_hangs, hangs);
    // The back-off programs the device at most 100 ms ahead.
    EXPECT_LE(time_test::decrementer.next_event - orvek::ktime_get(), 100 * orvek::NSEC_PER_MSEC);
    // The callback must become quick again before the cancel and the last advance. An interrupt
    // that gets through its timers then clears hang_seen. The timer lives on this stack, so it has
    // to be cancelled before the test returns.
    overrun_spin_ns = 0;
    orvek::hrtimer_cancel(&t);
    orvek::host_time_advance_ns(20 * orvek::NSEC_PER_MSEC);
    EXPECT_FALSE(cpu->hang_seen);
}

// Switching the clocksource must carry the time over without a step back, both when a better
// source arrives and when it leaves. The samples cover the time before, during and after the use
// of the second source.
TEST_F(TimeCore, MonotonicAcrossAClocksourceChange)
{
    static orvek::clocksource faster = {
        .read = time_test::timebase_read,
        .mask = ~0ull,
        .name = "faster",
        .rating = 450,
        .flags = orvek::CLOCK_SOURCE_IS_CONTINUOUS,
    };
    std::vector<long long> samples;
    for (int i = 0; i < 5; ++i) {
        samples.push_back(orvek::ktime_get());
        // About a third of a tick, so reads also fall between ticks, where the time comes from the
        // counter and not just from the last update.
        orvek::host_time_advance_ns(3333333);
    }
    // A rating above the timebase's makes the core switch as part of the registration, as the name
    // check on the next line requires.
    orvek::clocksource_register_khz(&faster, orvek::HOST_TB_FREQ / 1000);
    EXPECT_STREQ(orvek::clocksource_current_name(), "faster");
    for (int i = 0; i < 5; ++i) {
        samples.push_back(orvek::ktime_get());
        orvek::host_time_advance_ns(3333333);
    }
    EXPECT_EQ(orvek::clocksource_unregister(&faster), 0);
    EXPECT_STREQ(orvek::clocksource_current_name(), "timebase");
    for (int i = 0; i < 5; ++i) {
        samples.push_back(orvek::ktime_get());
        orvek::host_time_advance_ns(3333333);
    }
    EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end()));
    // A sorted list may consist of equal values, so this makes sure that the clock moved at all.
    EXPECT_GT(samples.back(), samples.front());
}

// The current clocksource's module is held: a source whose module is going
// away is not switched to, and the one given up is let go.
TEST_F(TimeCore, TheCurrentClocksourcesModuleIsHeld)
{
    static orvek::module live_mod, going_mod;
    live_mod.state = orvek::MODSTATE_LIVE;
    // A count of 1 stands for a loaded module that nobody holds. module_refcount leaves that one
    // out, which is why the checks below expect 0 for an unused module and 1 for a held one.
    orvek::atomic_set(&live_mod.refcnt, 1);
    going_mod.state = orvek::MODSTATE_GOING;
    orvek::atomic_set(&going_mod.refcnt, 1);
    static orvek::clocksource leaving = {
        .read = time_test::timebase_read,
        .mask = ~0ull,
        .name = "leaving",
        .rating = 450,
        .flags = orvek::CLOCK_SOURCE_IS_CONTINUOUS,
        .owner = &going_mod,
    };
    static orvek::clocksource modular = {
        .read = time_test::timebase_read,
        .mask = ~0ull,
        .name = "modular",
        .rating = 440,
        .flags = orvek::CLOCK_SOURCE_IS_CONTINUOUS,
        .owner = &live_mod,
    };
    // The rating of 450 would win, but no reference can be taken on a module that is going away.
    // The timebase stays current and the module's count does not change.
    orvek::clocksource_register_hz(&leaving, orvek::HOST_TB_FREQ);
    EXPECT_STREQ(orvek::clocksource_current_name(), "timebase");
    EXPECT_EQ(orvek::module_refcount(&going_mod), 0u);
    EXPECT_EQ(orvek::clocksource_unregister(&leaving), 0);
    // The live module can be held, so this source is chosen and its count rises to 1.
    // Unregistering makes the core return to the timebase and drop the reference.
    orvek::clocksource_register_hz(&modular, orvek::HOST_TB_FREQ);
    EXPECT_STREQ(orvek::clocksource_current_name(), "modular");
    EXPECT_EQ(orvek::module_refcount(&live_mod), 1u);
    EXPECT_EQ(orvek::clocksource_unregister(&modular), 0);
    EXPECT_STREQ(orvek::clocksource_current_name(), "timebase");
    EXPECT_EQ(orvek::module_refcount(&live_mod), 0u);
}

// What a user-space reader computes from record 0 for CLOCK_MONOTONIC.
orvek::timespec64 vdso_monotonic(const orvek::vdso_time_data* vd)
{
    // The masked difference stays right if the counter wraps. The stored nanoseconds are still
    // shifted left by the record's shift, so the scaled cycles can be added directly and the sum
    // is shifted down once, which keeps the fraction.
    orvek::u64 ns = ((orvek::get_tb() - vd->cycle_last) & vd->mask) * vd->mult + vd->basetime[CLOCK_MONOTONIC].nsec;
    orvek::timespec64 ts;
    // The sum can reach a second or more between updates, and this carries it into the seconds.
    orvek::set_normalized_timespec64(&ts, orvek::s64(vd->basetime[CLOCK_MONOTONIC].sec), orvek::s64(ns >> vd->shift));
    return ts;
}

// The kernel and a user-space reader must get the same time from the same counter. Advancing by
// part of a tick makes the reader work from cycles since the last update and not just copy the
// stored base.
TEST_F(TimeCore, VdsoTimeDataGivesTheKernelsClocks)
{
    to_next_tick();
    orvek::host_time_advance_ns(3333333);
    const orvek::vdso_time_data* vd = time_test::vdso_records;
    // An even sequence number marks a record that is not being written.
    EXPECT_EQ(vd[0].seq % 2, 0u);
    EXPECT_EQ(vd[0].seq, vd[1].seq);
    EXPECT_EQ(vd[0].clock_mode, 1);
    EXPECT_EQ(vd[0].hrtimer_res, 1u);
    orvek::timespec64 kernel, user = vdso_monotonic(&vd[0]);
    orvek::ktime_get_ts64(&kernel);
    EXPECT_EQ(user.tv_sec, kernel.tv_sec);
    // The two paths may round the fraction of a nanosecond differently, so a difference of 1 ns is
    // allowed.
    EXPECT_NEAR(double(user.tv_nsec), double(kernel.tv_nsec), 1.0);
    orvek::timespec64 coarse;
    orvek::ktime_get_coarse_real_ts64(&coarse);
    // The coarse clocks hold plain, unshifted nanoseconds and need no counter, so the fields are
    // compared as they are.
    EXPECT_EQ(vd[0].basetime[CLOCK_REALTIME_COARSE].sec, orvek::u64(coarse.tv_sec));
    EXPECT_EQ(vd[0].basetime[CLOCK_REALTIME_COARSE].nsec, orvek::u64(coarse.tv_nsec));
    orvek::ktime_get_coarse_ts64(&coarse);
    EXPECT_EQ(vd[0].basetime[CLOCK_MONOTONIC_COARSE].sec, orvek::u64(coarse.tv_sec));
    EXPECT_EQ(vd[0].basetime[CLOCK_MONOTONIC_COARSE].nsec, orvek::u64(coarse.tv_nsec));
}

// The coarse real-time read is the wall time of the last update, whichever
// kind of update wrote it; the vDSO's record of the same clock is made
// from the timekeeper's scaled nanoseconds on its own. The in-line read
// gives the function's words after each update.
TEST_F(TimeCore, CoarseRealTimeFollowsEveryWallTimeUpdate)
{
    const orvek::vdso_time_data* vd = time_test::vdso_records;
    struct step {
        const char* what;
        void (*run)();
    };
    // The steps run in this order on one clock, so the last one checks that ticks go on correctly
    // from a time that was set and then shifted. The third step's 0.4 s pushes the nanoseconds
    // past a full second, which the check on tv_nsec below covers.
    const step steps[] = {
        {"ticks", [] { orvek::host_time_advance_ns(35 * orvek::NSEC_PER_MSEC); }},
        {"settimeofday",
         [] {
             orvek::timespec64 ts = {1700000000, 987654321};
             EXPECT_EQ(orvek::do_settimeofday64(&ts), 0);
         }},
        {"inject offset",
         [] {
             orvek::timespec64 ts = {3, 400000000};
             EXPECT_EQ(orvek::timekeeping_inject_offset(&ts), 0);
         }},
        {"ticks after the set", [] { orvek::host_time_advance_ns(12345678); }},
    };
    for (const step& st : steps) {
        st.run();
        orvek::timespec64 coarse;
        orvek::ktime_get_coarse_real_ts64(&coarse);
        EXPECT_EQ(vd[0].basetime[CLOCK_REALTIME_COARSE].sec, orvek::u64(coarse.tv_sec)) << st.what;
        EXPECT_EQ(vd[0].basetime[CLOCK_REALTIME_COARSE].nsec, orvek::u64(coarse.tv_nsec)) << st.what;
        EXPECT_LT(coarse.tv_nsec, long(orvek::NSEC_PER_SEC)) << st.what;
        // Starts from values no valid time has, so a read that left a field unwritten would fail
        // the comparison.
        orvek::timespec64 in_line = {-1, -1};
        orvek::ktime_get_coarse_real_ts64_inline(&in_line);
        EXPECT_EQ(in_line.tv_sec, coarse.tv_sec) << st.what;
        EXPECT_EQ(in_line.tv_nsec, coarse.tv_nsec) << st.what;
    }
    // A set clock reads back at once, before any tick.
    orvek::timespec64 set = {1800000000, 123456789}, coarse;
    ASSERT_EQ(orvek::do_settimeofday64(&set), 0);
    orvek::ktime_get_coarse_real_ts64(&coarse);
    EXPECT_EQ(coarse.tv_sec, set.tv_sec);
    EXPECT_EQ(coarse.tv_nsec, set.tv_nsec);
    orvek::timespec64 in_line = {-1, -1};
    orvek::ktime_get_coarse_real_ts64_inline(&in_line);
    EXPECT_EQ(in_line.tv_sec, set.tv_sec);
    EXPECT_EQ(in_line.tv_nsec, set.tv_nsec);
}

// User space cannot read this source's counter, so its clock mode is 0 and readers must fall back
// to the kernel for the precise clocks. The coarse ones need no counter and go on being updated.
TEST_F(TimeCore, VdsoKeepsOnlyTheCoarseClocksForAnUnreadableCounter)
{
    static orvek::clocksource hidden = {
        .read = time_test::timebase_read,
        .mask = ~0ull,
        .name = "hidden",
        .rating = 500,
        .vdso_clock_mode = 0,
        .flags = orvek::CLOCK_SOURCE_IS_CONTINUOUS,
    };
    const orvek::vdso_time_data* vd = time_test::vdso_records;
    orvek::clocksource_register_hz(&hidden, orvek::HOST_TB_FREQ);
    ASSERT_STREQ(orvek::clocksource_current_name(), "hidden");
    // Copied after the switch and before the ticks, so that any later change must come from a
    // tick. The precise base has to stay as it is, while the coarse one moves.
    orvek::vdso_timestamp mono = vd[0].basetime[CLOCK_MONOTONIC];
    orvek::u64 coarse = vd[0].basetime[CLOCK_MONOTONIC_COARSE].nsec;
    orvek::host_time_advance_ns(25 * orvek::NSEC_PER_MSEC);
    EXPECT_EQ(vd[0].clock_mode, 0);
    EXPECT_EQ(vd[0].basetime[CLOCK_MONOTONIC].sec, mono.sec);
    EXPECT_EQ(vd[0].basetime[CLOCK_MONOTONIC].nsec, mono.nsec);
    EXPECT_NE(vd[0].basetime[CLOCK_MONOTONIC_COARSE].nsec, coarse);
    // The timebase takes over again, and the next tick leaves the records with its clock mode.
    EXPECT_EQ(orvek::clocksource_unregister(&hidden), 0);
    orvek::host_time_advance_ns(10 * orvek::NSEC_PER_MSEC);
    EXPECT_EQ(vd[0].clock_mode, 1);
}

// Called inside every timekeeper update, while its sequence count is odd.
std::vector<unsigned long> update_actions;
// The fast clock's readings, one for each entry of update_actions.
std::vector<long long> fast_during_update;
// A normal reader would retry until the sequence count is even again, which cannot happen before
// this callback returns. The fast reader has to give a time from here, or the test would hang.
int on_timekeeper_update(orvek::notifier_block*, unsigned long action, void*)
{
    update_actions.push_back(action);
    fast_during_update.push_back(orvek::s64(orvek::ktime_get_mono_fast_ns()));
    return 0;
}

TEST_F(TimeCore, FastReaderNeverWaitsForAnUpdateInProgress)
{
    orvek::notifier_block nb = {.notifier_call = on_timekeeper_update};
    update_actions.clear();
    fast_during_update.clear();
    orvek::ktime_t before = orvek::ktime_get();
    EXPECT_EQ(orvek::pvclock_gtod_register_notifier(&nb), 0);
    // Registration itself must have called the callback once. The loop and the index below rely on
    // that entry being the first.
    ASSERT_EQ(update_actions.size(), 1u);
    EXPECT_EQ(update_actions[0], 1u);  // called once at once, as a clock set
    // At least three ticks whatever the phase of the tick when the case
    // starts (an earlier case may have left the clock between two).
    orvek::host_time_advance_ns(35 * orvek::NSEC_PER_MSEC);
    orvek::ktime_t after = orvek::ktime_get();
    // The notifier block is on this stack, so it must leave the chain before the test returns.
    EXPECT_EQ(orvek::pvclock_gtod_unregister_notifier(&nb), 0);
    ASSERT_GE(fast_during_update.size(), 4u);  // the three ticks' updates
    // Action 0 marks an ordinary update from a tick, in contrast to the 1 passed for a clock set.
    EXPECT_EQ(update_actions[1], 0u);
    for (long long t : fast_during_update) {
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
    EXPECT_TRUE(std::is_sorted(fast_during_update.begin(), fast_during_update.end()));
}

// Writing a name stores a preference and returns the number of bytes taken, even if no source can
// be chosen by it. The current source therefore has to be checked apart from the return value.
TEST_F(TimeCore, JiffiesSourceIsRefusedWhileOneShotModeIsActive)
{
    EXPECT_EQ(orvek::clocksource_set_current("jiffies\n", 8), 8);
    EXPECT_STREQ(orvek::clocksource_current_name(), "timebase");
    EXPECT_EQ(orvek::clocksource_unbind_by_name("timebase", 8), -EBUSY);
    EXPECT_EQ(orvek::clocksource_unbind_by_name("nosuch", 6), -ENODEV);
    // Only the first 32 characters count here. Without a newline to strip they are all part of the
    // name, one more than the 31 that fit.
    EXPECT_EQ(orvek::clocksource_set_current("0123456789012345678901234567890123", 32), -EINVAL);
    EXPECT_EQ(orvek::clocksource_set_current("", 0), -EINVAL);
    // 31 characters and the newline echo writes: 32 bytes, a name of 31.
    EXPECT_EQ(orvek::clocksource_set_current("0123456789012345678901234567890\n", 32), 32);
    EXPECT_STREQ(orvek::clocksource_current_name(), "timebase");
    EXPECT_EQ(orvek::clocksource_unbind_by_name("0123456789012345678901234567890\n", 32), -ENODEV);
    // The override is kept between calls, so the unmatched name from above must not be left behind
    // for later tests.
    EXPECT_EQ(orvek::clocksource_set_current("\n", 1), 1);  // clears the override
    char buf[64];
    // Ten bytes: the eight letters of the name, a space and the newline.
    EXPECT_EQ(orvek::clocksource_show_available(buf, sizeof(buf)), 10);
    EXPECT_STREQ(buf, "timebase \n");  // "jiffies" cannot serve high resolution
}

// The sleeper asks for 100 jiffies and is woken early by the waker after about 30. The result is
// 70 if the wake-up comes on that jiffy, and 69 if it comes one later because the wheel rounds up.
TEST_F(TimeCore, ScheduleTimeoutReturnsTheJiffiesLeft)
{
    bool done;
    long left = -1;
    orvek::task_struct* sleeper = nullptr;
    spawn([&] {
        sleeper = orvek::current;
        left = orvek::schedule_timeout_interruptible(100);
    }, &done);
    waker w;
    wake_in(&w, &sleeper, 30);
    idle_until(&done);
    EXPECT_GE(left, 69);
    EXPECT_LE(left, 70);
}

// The current jiffy is already partly over, so ending at the next one could make the sleep shorter
// than a full jiffy. The wheel rounds up: a time-out of 1 ends when the count has moved by 2.
TEST_F(TimeCore, ScheduleTimeoutOfOneEndsAfterTheNextButOneJiffy)
{
    bool done;
    unsigned long start = 0, end = 0;
    long left = -1;
    spawn([&] {
        start = orvek::jiffies;
        left = orvek::schedule_timeout_uninterruptible(1);
        end = orvek::jiffies;
    }, &done);
    idle_until(&done);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(end - start, 2u);
}

// MAX_SCHEDULE_TIMEOUT means no limit, so nothing is counted down. After 500 jiffies asleep the
// result is still the same constant and not 500 less.
TEST_F(TimeCore, ScheduleTimeoutWithoutATimeOutEndsAtAnyWakeUp)
{
    bool done;
    long left = 0;
    orvek::task_struct* sleeper = nullptr;
    spawn([&] {
        sleeper = orvek::current;
        left = orvek::schedule_timeout_interruptible(orvek::MAX_SCHEDULE_TIMEOUT);
    }, &done);
    waker w;
    wake_in(&w, &sleeper, 500);
    idle_until(&done);
    EXPECT_EQ(left, orvek::MAX_SCHEDULE_TIMEOUT);
}

// Runs in the test's own task: the call must return without sleeping and leave the task runnable,
// since nothing would wake it.
TEST_F(TimeCore, ScheduleTimeoutRejectsANegativeTimeOut)
{
    EXPECT_EQ(orvek::schedule_timeout(-1), 0);
    EXPECT_EQ(orvek::current->state, orvek::TASK_RUNNING);
}

// A sleep may not be shorter than asked, whatever the phase of the tick at its start. If it starts
// 4 ms after a tick, the first tick comes 6 ms later and the twelfth 110 ms after that, 116 ms in
// all.
TEST_F(TimeCore, MsleepTakesAtLeastItsTimeAndAtMostTwoTicksMore)
{
    bool done;
    orvek::ktime_t start = 0, end = 0;
    unsigned long jstart = 0, jend = 0;
    spawn([&] {
        start = orvek::ktime_get();
        jstart = orvek::jiffies;
        orvek::msleep(100);
        end = orvek::ktime_get();
        jend = orvek::jiffies;
    }, &done);
    idle_until(&done);
    // 10 jiffies, plus one, plus the level-0 round-up: the wake-up comes at
    // the twelfth tick from the start.
    EXPECT_EQ(jend - jstart, 12u);
    EXPECT_GT(end - start, 110 * orvek::NSEC_PER_MSEC);
    EXPECT_LE(end - start, 120 * orvek::NSEC_PER_MSEC);
}

// The same two extra jiffies apply with nothing to add them to: 0 + 1 + 1 = 2.
TEST_F(TimeCore, MsleepOfZeroStillSleepsUntilTheNextButOneJiffy)
{
    bool done;
    unsigned long jstart = 0, jend = 0;
    spawn([&] {
        jstart = orvek::jiffies;
        orvek::msleep(0);
        jend = orvek::jiffies;
    }, &done);
    idle_until(&done);
    EXPECT_EQ(jend - jstart, 2u);
}

// Wall time less the time since boot has to stay at or after 1970. Setting the clock to zero would
// break that, so it is refused.
TEST_F(TimeCore, SettingTheClockBeforeTheBootFailsAndMovesNothing)
{
    orvek::timespec64 before, after;
    orvek::ktime_get_real_ts64(&before);
    orvek::timespec64 bad = {0, 0};
    EXPECT_EQ(orvek::do_settimeofday64(&bad), -EINVAL);
    orvek::ktime_get_real_ts64(&after);
    EXPECT_GE(orvek::timespec64_compare(&after, &before), 0);
    orvek::timespec64 good = {1700000000, 500};
    orvek::ktime_t mono = orvek::ktime_get();
    EXPECT_EQ(orvek::do_settimeofday64(&good), 0);
    orvek::ktime_get_real_ts64(&after);
    EXPECT_EQ(after.tv_sec, 1700000000);
    // Monotonic time does not jump with the wall clock.
    EXPECT_LT(orvek::ktime_get() - mono, orvek::NSEC_PER_MSEC);
    // The real-time base of the hrtimers keeps its own copy of the offset between the clocks.
    // Setting the clock must renew it, or absolute real-time timers would fire at the wrong
    // moment.
    EXPECT_EQ(orvek::ktime_get_real() - orvek::ktime_get(), orvek::hrtimer_cpu.clock_base[1].offset);
}

// Converted to monotonic time, such an expiry is negative. It has to count as already due and not
// confuse the programming of the device.
TEST_F(TimeCore, TimeSpentBelowTheRealTimeOffsetExpiresAtOnce)
{
    // An absolute real-time expiry earlier than the real-time offset.
    stamped_timer st;
    orvek::hrtimer_init(&st.t, CLOCK_REALTIME, orvek::HRTIMER_MODE_ABS_HARD);
    st.t.callback = stamp;
    orvek::hrtimer_start(&st.t, 1000, orvek::HRTIMER_MODE_ABS_HARD);
    orvek::host_time_advance_ns(1000);
    EXPECT_GE(st.fired, 0);
}

// The decrementer is the tick device in use, so it cannot be unbound and gives -EBUSY. A device
// that was never registered is not found and gives -ENODEV.
TEST_F(TimeCore, ClockEventStatesOfTheDecrementer)
{
    EXPECT_EQ(orvek::tick_get_device(0)->event_device, &time_test::decrementer);
    EXPECT_EQ(orvek::tick_broadcast_oneshot_control(1), -EBUSY);
    EXPECT_EQ(orvek::clockevents_unbind_device(&time_test::decrementer, 0), -EBUSY);
    orvek::clockevent_device stranger = {.name = "stranger"};
    EXPECT_EQ(orvek::clockevents_unbind_device(&stranger, 0), -ENODEV);
}

}  // namespace
