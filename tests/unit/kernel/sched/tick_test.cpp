// The scheduler tick: load average, CPU-time accounting and the run time of
// the running task.
#include <orvek/blkdev.h>
#include <orvek/init.h>
#include <orvek/preempt.h>
#include <orvek/sched/signal.h>
#include <orvek/slab.h>

#include "sched.h"
#include "sched_support.h"

namespace {

using sched_test::SchedTest;

// Plays a thread that computes until the clock reads `end`. Each round moves the clock by one
// step, and cond_resched() is where another runnable thread can get its turn. The clock may pass
// `end` by part of a step; an empty `each` is skipped.
void compute_until(orvek::u64 end, orvek::u64 step_ns, const std::function<void()>& each = {})
{
    while (orvek::sched_clock() < end) {
        orvek::host_time_advance_ns(step_ns);
        if (each)
            each();
        orvek::cond_resched();
    }
}

TEST_F(SchedTest, LoadAverageFollowsAScriptedLoad)
{
    unsigned long start = orvek::jiffies;
    long first_sample = -1;
    unsigned long loads_after_60s[3] = {};
    // Two threads always runnable for 60 s, then one for another 60 s.
    const orvek::u64 t0 = orvek::sched_clock();
    for (int i = 0; i < 2; ++i) {
        // `i` is copied because the thread may run after the loop variable is gone; the other
        // locals last until run_until_idle() returns and go by reference.
        spawn([&, i] {
            compute_until(t0 + 60000000000ull, 1000000, [&] {
                // Steps of 1 ms are finer than a tick, so this catches the very tick that made the
                // average non-zero.
                if (first_sample < 0 && orvek::avenrun[0])
                    first_sample = long(orvek::jiffies - start);
            });
            if (i == 0) {
                // Thread 0 reads the averages as the shared minute ends, then computes on alone.
                // An offset and shift of 0 leave them unchanged.
                orvek::get_avenrun(loads_after_60s, 0, 0);
                compute_until(t0 + 120000000000ull, 1000000);
            }
        });
    }
    start_tick();
    run_until_idle();

    EXPECT_EQ(first_sample, 511);
    // Samples at 511, 1012, ... 5521 ticks: 11 of an active count of 2,
    // 2 * (1 - (1884/2048)^11) = 1.20.
    EXPECT_NEAR(double(loads_after_60s[0]) / orvek::FIXED_1, 1.20, 0.01);
    // The averages cover 1, 5 and 15 minutes; the longer the window, the less of the load it has
    // taken in so far.
    EXPECT_GT(loads_after_60s[0], loads_after_60s[1]);
    EXPECT_GT(loads_after_60s[1], loads_after_60s[2]);
    EXPECT_GT(loads_after_60s[2], 0u);
    // Another minute at one task: the 1-minute load falls towards 1.
    double load1 = double(orvek::avenrun[0]) / orvek::FIXED_1;
    // Twelve more samples with one active task leave about 1 + 0.20 * (1884/2048)^12 = 1.07.
    EXPECT_GT(load1, 1.0);
    EXPECT_LT(load1, 1.2);
    unsigned long shifted[3];
    orvek::get_avenrun(shifted, 1, 2);
    EXPECT_EQ(shifted[0], (orvek::avenrun[0] + 1) << 2);
}

TEST_F(SchedTest, ConstantLoadOfOneConvergesToOne)
{
    const orvek::u64 end = orvek::sched_clock() + 600000000000ull;  // 10 minutes
    spawn([&] { compute_until(end, 10000000); });
    start_tick();
    run_until_idle();
    // Exact equality needs the average to round up while it rises. Rounded down, it would stick at
    // 2036 of 2048, where a sample adds only 12 * 164 / 2048 = 0.96.
    EXPECT_EQ(orvek::avenrun[0], orvek::FIXED_1);
}

TEST_F(SchedTest, TickAccountingChargesUserSystemAndIdle)
{
    // cpustat is global and keeps its counts between tests, so only the differences from this copy
    // are compared.
    orvek::u64 before[orvek::NR_STATS];
    std::copy(std::begin(orvek::cpustat), std::end(orvek::cpustat), before);
    orvek::task_struct* self = nullptr;
    spawn([&] {
        self = orvek::current;
        orvek::preempt_count_add(orvek::HARDIRQ_OFFSET);  // as the tick interrupt sees it
        // The second argument is 1 for a tick that interrupted user mode. A single hardirq level
        // is the tick's own and does not count as interrupt time, so the next call charges plain
        // system time; the softirq level added after it sends the third to softirq time.
        orvek::account_process_tick(self, 1);
        orvek::account_process_tick(self, 0);
        orvek::preempt_count_add(orvek::SOFTIRQ_OFFSET);
        orvek::account_process_tick(self, 0);
        orvek::preempt_count_sub(orvek::SOFTIRQ_OFFSET + orvek::HARDIRQ_OFFSET);
        EXPECT_EQ(self->utime, orvek::TICK_NSEC);
        // The softirq tick is charged to the interrupted task as well, hence two ticks.
        EXPECT_EQ(self->stime, 2 * orvek::TICK_NSEC);
    });
    run_until_idle();
    // The idle task interrupted by the tick: idle time; in a softirq: system.
    orvek::preempt_count_add(orvek::HARDIRQ_OFFSET);
    // No task sleeps on I/O here, so this tick is idle and not iowait.
    orvek::account_process_tick(&orvek::init_task, 0);
    orvek::preempt_count_add(orvek::SOFTIRQ_OFFSET);
    orvek::account_process_tick(&orvek::init_task, 0);
    // Both levels must come off, or later code would still seem to run in an interrupt.
    orvek::preempt_count_sub(orvek::SOFTIRQ_OFFSET + orvek::HARDIRQ_OFFSET);
    EXPECT_EQ(orvek::cpustat[orvek::CPUTIME_USER] - before[orvek::CPUTIME_USER], orvek::TICK_NSEC);
    EXPECT_EQ(orvek::cpustat[orvek::CPUTIME_SYSTEM] - before[orvek::CPUTIME_SYSTEM], orvek::TICK_NSEC);
    EXPECT_EQ(orvek::cpustat[orvek::CPUTIME_SOFTIRQ] - before[orvek::CPUTIME_SOFTIRQ], 2 * orvek::TICK_NSEC);
    EXPECT_EQ(orvek::cpustat[orvek::CPUTIME_IDLE] - before[orvek::CPUTIME_IDLE], orvek::TICK_NSEC);
}

TEST_F(SchedTest, RunTimeOfTheRunningTaskIncludesItsCurrentSlice)
{
    orvek::u64 before = 0, after = 0;
    spawn([&] {
        before = orvek::task_sched_runtime(orvek::current);
        orvek::host_time_advance_ns(3000000);  // no tick in between
        after = orvek::task_sched_runtime(orvek::current);
    });
    run_until_idle();
    EXPECT_EQ(after - before, 3000000u);
}

TEST(CputimeAdjust, ScalesToTheRunTimeAndNeverGoesBack)
{
    orvek::prev_cputime prev = {};
    orvek::u64 ut, st;
    // 30 to 10 over a run time of 400 gives 400 * 10 / 40 = 100 system and 300 user.
    orvek::task_cputime c = {.utime = 30, .stime = 10, .sum_exec_runtime = 400};
    orvek::cputime_adjust(&c, &prev, &ut, &st);
    EXPECT_EQ(st, 100u);
    EXPECT_EQ(ut, 300u);
    // The samples shift towards system time: user time must not decrease.
    c = {.utime = 30, .stime = 70, .sum_exec_runtime = 500};
    // The ratio alone would give 350 system and 150 user. User time may not fall below the 300
    // kept in `prev`, so at most 200 is left for system time.
    orvek::cputime_adjust(&c, &prev, &ut, &st);
    EXPECT_GE(ut, 300u);
    EXPECT_GE(st, 100u);
    EXPECT_EQ(ut + st, 500u);
    // A run time not beyond what was reported returns the old pair.
    orvek::u64 ut2, st2;
    c.sum_exec_runtime = 450;
    orvek::cputime_adjust(&c, &prev, &ut2, &st2);
    EXPECT_EQ(ut2, ut);
    EXPECT_EQ(st2, st);
    // All user or all system.
    orvek::prev_cputime p2 = {};
    // The fresh `p2` sets no floor from the earlier calls.
    c = {.utime = 5, .stime = 0, .sum_exec_runtime = 80};
    orvek::cputime_adjust(&c, &p2, &ut, &st);
    EXPECT_EQ(ut, 80u);
    EXPECT_EQ(st, 0u);
}

}  // namespace

// The linker provides these names as the bounds of the section orvek_setup, which holds the
// registered options.
extern "C" const orvek::obs_kernel_param __start_orvek_setup[], __stop_orvek_setup[];

namespace {

// Runs the boot option `name` (with its value) as the command-line parser
// does; false when no such option is registered.
bool run_boot_option(const std::string& name, std::string value = "")
{
    for (const orvek::obs_kernel_param* p = __start_orvek_setup; p < __stop_orvek_setup; ++p) {
        // An option that takes a value is registered with its `=`, so `name` must include it. The
        // search ends at the first match, even if its handler does not return 1.
        if (name == p->str && !p->early)
            return p->setup_func(value.data()) == 1;
    }
    return false;
}

TEST(SchedSettings, IdleLoopBootOptions)
{
    EXPECT_TRUE(run_boot_option("nohlt"));
    EXPECT_EQ(orvek::cpu_idle_force_poll, 1);
    // hlt undoes nohlt, so polling is off again for later tests.
    EXPECT_TRUE(run_boot_option("hlt"));
    EXPECT_EQ(orvek::cpu_idle_force_poll, 0);
    EXPECT_TRUE(run_boot_option("sched_thermal_decay_shift=", "3"));
    EXPECT_EQ(orvek::sched_thermal_decay_shift, 3);
}

TEST(SchedSettings, ThermalDecayShiftOption)
{
    char four[] = "4", big[] = "99", bad[] = "x";
    EXPECT_EQ(orvek::setup_sched_thermal_decay_shift(four), 1);
    EXPECT_EQ(orvek::sched_thermal_decay_shift, 4);
    // 99 is cut to the largest shift, 10. Text that is no number then gives 0 and does not keep
    // that 10.
    orvek::setup_sched_thermal_decay_shift(big);
    EXPECT_EQ(orvek::sched_thermal_decay_shift, 10);
    orvek::setup_sched_thermal_decay_shift(bad);
    EXPECT_EQ(orvek::sched_thermal_decay_shift, 0);
    orvek::sched_init_smp();
    EXPECT_EQ(orvek::sysctl_sched_base_slice, 700000u);
    EXPECT_EQ(orvek::sysctl_sched_rr_timeslice, 100);
}

}  // namespace

namespace {

using sched_test::SchedTest;

TEST_F(SchedTest, IdleTickIsIowaitWhileATaskSleepsOnIo)
{
    orvek::task_struct* t = spawn([] {
        // The state is set first so that io_schedule() really sleeps; run_until_idle() then
        // returns with the task still waiting.
        orvek::set_current_state(orvek::TASK_UNINTERRUPTIBLE);
        orvek::io_schedule();
    });
    run_until_idle();
    EXPECT_EQ(orvek::nr_iowait(), 1u);
    orvek::u64 iowait = orvek::cpustat[orvek::CPUTIME_IOWAIT];
    orvek::preempt_count_add(orvek::HARDIRQ_OFFSET);
    // With one sleeper on I/O, a tick in the idle task counts as iowait.
    orvek::account_process_tick(&orvek::init_task, 0);
    orvek::preempt_count_sub(orvek::HARDIRQ_OFFSET);
    EXPECT_EQ(orvek::cpustat[orvek::CPUTIME_IOWAIT], iowait + orvek::TICK_NSEC);
    orvek::wake_up_process(t);
    // The count drops in the wake-up itself, before the task has run again.
    EXPECT_EQ(orvek::nr_iowait(), 0u);
    run_until_idle();
}

}  // namespace

namespace {

using sched_test::SchedTest;

TEST_F(SchedTest, IoScheduleTimeoutSleepsAsIowaitAndRestoresTheFlag)
{
    long left = 0;
    // Both flags start at the opposite of the expected value, so one that is never written fails
    // the test.
    unsigned int flag_during = 0, flag_after = 1;
    orvek::task_struct* t = spawn([&] {
        orvek::set_current_state(orvek::TASK_UNINTERRUPTIBLE);
        // This time-out sets no limit: only the wake-up ends the sleep, and the value comes back
        // unchanged.
        left = orvek::io_schedule_timeout(orvek::MAX_SCHEDULE_TIMEOUT);
        flag_after = orvek::current->in_iowait;
    });
    run_until_idle();
    EXPECT_EQ(orvek::nr_iowait(), 1u);
    flag_during = t->in_iowait;
    EXPECT_EQ(flag_during, 1u);
    orvek::wake_up_process(t);
    EXPECT_EQ(orvek::nr_iowait(), 0u);
    run_until_idle();
    EXPECT_EQ(left, orvek::MAX_SCHEDULE_TIMEOUT);
    EXPECT_EQ(flag_after, 0u);
}

TEST_F(SchedTest, IoScheduleTimeoutKeepsAnOuterIowaitMarkAndRejectsANegativeTimeOut)
{
    long left = 1;
    unsigned int flag_after = 0;
    spawn([&] {
        // `outer` holds the mark from before, to be put back by io_schedule_finish(). The inner
        // call must likewise restore the 1 it finds and not clear it.
        int outer = orvek::io_schedule_prepare();
        left = orvek::io_schedule_timeout(-1);
        flag_after = orvek::current->in_iowait;
        orvek::io_schedule_finish(outer);
    });
    run_until_idle();
    EXPECT_EQ(left, 0);
    EXPECT_EQ(flag_after, 1u);
    EXPECT_EQ(orvek::nr_iowait(), 0u);
}

// Preparing to wait for I/O sends what the task has plugged, as from the
// scheduler: the I/O to be waited for may be held back in the plug.
TEST_F(SchedTest, IoSchedulePrepareFlushesThePlug)
{
    // Static, so that the callback, a lambda without captures, can write them; they are therefore
    // reset on each run.
    static bool unplugged, from_schedule;
    unplugged = from_schedule = false;
    spawn([&] {
        orvek::blk_plug plug;
        orvek::blk_start_plug(&plug);
        orvek::blk_check_plugged(
            [](orvek::blk_plug_cb* cb, bool sched) {
                unplugged = true;
                from_schedule = sched;
                orvek::kfree(cb);
            },
            nullptr, sizeof(orvek::blk_plug_cb));
        int token = orvek::io_schedule_prepare();
        orvek::io_schedule_finish(token);
        // The plug lives on this thread's stack and must be finished before it goes out of scope.
        orvek::blk_finish_plug(&plug);
    });
    run_until_idle();
    EXPECT_TRUE(unplugged);
    EXPECT_TRUE(from_schedule);
}

}  // namespace

namespace {

using sched_test::SchedTest;

TEST_F(SchedTest, ProcessTimesAddTheExitedThreadsToEveryLiveOne)
{
    orvek::task_cputime times = {};
    orvek::u64 own = 0;
    spawn([&] {
        orvek::task_struct* self = orvek::current;
        // What the process's exited threads left behind.
        self->signal->utime = 5;
        self->signal->stime = 7;
        self->signal->sum_sched_runtime = 1000;
        self->utime = 20;
        self->stime = 30;
        orvek::host_time_advance_ns(2000000);  // not yet charged: no tick
        // This call charges the running slice, so `own` is read after it; read earlier, it would
        // lack the 2 ms.
        orvek::thread_group_cputime(self, &times);
        own = self->se.sum_exec_runtime;
    });
    run_until_idle();
    EXPECT_GE(own, 2000000u);  // the running slice was charged first
    EXPECT_EQ(times.sum_exec_runtime, 1000 + own);
    // 20 + 5 user and, below, 30 + 7 system.
    EXPECT_EQ(times.utime, 25u);
    EXPECT_EQ(times.stime, 37u);
}

TEST_F(SchedTest, ProcessTimesNeverGoBackWhenTheTicksShiftTowardsUserTime)
{
    orvek::u64 ut1 = 0, st1 = 0, ut2 = 0, st2 = 0;
    spawn([&] {
        orvek::task_struct* self = orvek::current;
        orvek::signal_struct* sig = self->signal;
        (void)orvek::task_sched_runtime(self);
        // With its own times at zero the thread adds only run time, and the signal's fields alone
        // set the ratio.
        self->utime = self->stime = 0;
        // One system and one user tick over 20 ms of run time ...
        sig->stime = 10000000;
        sig->utime = 10000000;
        sig->sum_sched_runtime = 20000000;
        // 10 to 10 over 20 ms gives 10 ms of system time. The thread's own run time can only add
        // to it, so the checks are lower bounds.
        orvek::thread_group_cputime_adjusted(self, &ut1, &st1);
        // ... then one more user tick over 25 ms: by the ratio alone the
        // system time would drop to a third.
        sig->utime = 20000000;
        sig->sum_sched_runtime = 25000000;
        // The ratio gives about 25 ms * 10 / 30 = 8.3 ms of system time, below the first report,
        // so the earlier value has to act as a floor.
        orvek::thread_group_cputime_adjusted(self, &ut2, &st2);
    });
    run_until_idle();
    EXPECT_GE(st1, 10000000u);
    EXPECT_GE(st2, st1);
    EXPECT_GE(ut2, ut1);
    EXPECT_GE(ut2 + st2, 25000000u);
}

}  // namespace
