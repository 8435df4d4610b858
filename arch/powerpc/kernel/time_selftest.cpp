// Boot checks of the time core on the running board.
//
// "time_selftest", once the initcall levels have run: a kernel thread made
// by kthreadd sleeps with msleep(100) and reports how long that took by the
// monotonic clock and whether high resolution was on by then. msleep asks
// for 100 ms in jiffies plus one (11), the timer for jiffy J fires at the
// tick after J, so the sleep ends at the 12th tick from its start: between
// 110 and 120 ms of guest time, or a tick more when jiffies ran ahead of the
// monotonic clock at the start.
//
// "tick_selftest", once the initcalls have run, before the root is looked
// for: the ticks counted while PID 1 sleeps half a second against the guest
// time the timebase counted meanwhile, and those counted since the tick started
// against the monotonic clock, which starts with it.
#include <orvek/arch/time.h>
#include <orvek/completion.h>
#include <orvek/delay.h>
#include <orvek/hrtimer.h>
#include <orvek/jiffies.h>
#include <orvek/printk.h>
#include <orvek/tick.h>
#include <orvek/timekeeping.h>

#include "selftest.h"

namespace orvek {

namespace {

constexpr s64 msleep_min_ns = 110 * NSEC_PER_MSEC;
// One tick more is allowed: early in the boot jiffies can be a tick ahead of
// the monotonic clock when the sleep starts, and the sleep then ends a tick
// later by that clock.
constexpr s64 msleep_max_ns = 130 * NSEC_PER_MSEC;

DECLARE_COMPLETION(sleeper_done);

int sleeper(void*)
{
    ktime_t start = ktime_get();
    msleep(100);
    s64 took = ktime_get() - start;
    bool ok = took >= msleep_min_ns && took <= msleep_max_ns;
    pr_info("time_selftest: msleep(100) took %lld us: %s\n", (long long)(took / 1000), ok ? "ok" : "out of range");
    pr_info("time_selftest: high resolution %s\n", hrtimer_hres_active() ? "on" : "off");
    complete(&sleeper_done);
    return 0;
}

}  // namespace

void time_selftest()
{
    task_struct* k = selftest_kthread_run(sleeper, nullptr, "msleeper");
    if (IS_ERR(k)) {
        pr_err("time_selftest: no kernel thread (error %ld)\n", PTR_ERR(k));
        return;
    }
    pr_info("time_selftest: %s (PID %d) started by kthreadd\n", k->comm, k->pid);
    wait_for_completion(&sleeper_done);
}

namespace {

// Whether a count of ticks agrees with the timebase ticks that passed while
// they were counted: as many whole tick periods, or one more when the count
// began part-way through a period.
bool tick_count_agrees(u64 ticks, u64 tb_elapsed)
{
    const u64 periods = tb_elapsed / tb_ticks_per_jiffy;
    return ticks == periods || ticks == periods + 1;
}

}  // namespace

void tick_selftest()
{
    // A fixed interval, idle: PID 1 sleeps half a second.
    const u64 j0 = get_jiffies_64();
    const u64 tb0 = get_tb();
    msleep(500);
    const u64 slept_ticks = get_jiffies_64() - j0;
    const u64 slept_us = (get_tb() - tb0) / tb_ticks_per_usec;
    pr_info("tick_selftest: %llu ticks in %llu us of guest time while idle\n", (unsigned long long)slept_ticks,
            (unsigned long long)slept_us);
    const bool idle_ok = tick_count_agrees(slept_ticks, get_tb() - tb0);

    // The whole run of the tick: it started with the monotonic clock, at
    // time_init, and has counted one jiffy per 10 ms of that clock since
    // (one more when its first tick fell part-way through a period).
    const u64 ticks = get_jiffies_64() - INITIAL_JIFFIES;
    const s64 mono = ktime_get();
    pr_info("tick_selftest: %llu ticks in %llu us of guest time since the tick started\n",
            (unsigned long long)ticks, (unsigned long long)(mono / NSEC_PER_USEC));
    const u64 periods = u64(mono) / TICK_PERIOD_NS;
    const bool boot_ok = ticks == periods || ticks == periods + 1;
    if (idle_ok && boot_ok)
        pr_info("tick_selftest: the tick kept pace with the timebase\n");
    else
        pr_err("tick_selftest: the tick is off the timebase\n");
}

}  // namespace orvek
