// The real-time class over virtual time: priority order, round-robin slices,
// and the bandwidth limit that leaves fair tasks their share of each period.
#include <limits>

#include <orvek/printk.h>
#include <orvek/sysctl.h>

#include "../sysctl_support.h"
#include "rt_support.h"

namespace {

using sched_test::MS;
using sched_test::POLICY_FIFO;
using sched_test::POLICY_RR;
using sched_test::TimedSchedTest;

// A table entry of the real-time runtime setting, with its bounds, handled
// by the real handler (the registered tables belong to the settings test).
int write_rt_runtime(const char* text)
{
    static int neg_one = -1, int_max = std::numeric_limits<int>::max();
    orvek::ctl_table t = {.procname = "sched_rt_runtime_us",
                          .data = &orvek::sysctl_sched_rt_runtime,
                          .maxlen = sizeof(int),
                          .mode = 0644,
                          .proc_handler = orvek::sched_rt_handler,
                          .extra1 = &neg_one,
                          .extra2 = &int_max};
    return sysctl_test::write_entry(&t, text);
}

class RtBandwidth : public TimedSchedTest {
protected:
    void TearDown() override
    {
        EXPECT_EQ(write_rt_runtime("950000"), 0);
        TimedSchedTest::TearDown();
    }

    // A FIFO hog and a fair hog run for `seconds`; returns their run times.
    std::pair<unsigned long long, unsigned long long> run_hogs(unsigned seconds, unsigned policy = POLICY_FIFO,
                                                               int extra_rr = 0)
    {
        orvek::u64 end = now_ns() + seconds * 1000 * MS;
        orvek::task_struct* rt = busy_until(end, "fifo");
        orvek::task_struct* fair = busy_until(end, "fair");
        set_policy(rt, policy, 50);
        for (int i = 0; i < extra_rr; ++i) {
            orvek::task_struct* more = busy_until(end, "rr");
            set_policy(more, POLICY_RR, 40 + unsigned(i));
            orvek::wake_up_new_task(more);
        }
        orvek::get_task_struct(rt);
        orvek::get_task_struct(fair);
        orvek::wake_up_new_task(fair);
        orvek::wake_up_new_task(rt);
        start_tick();
        run_until_idle();
        std::pair<unsigned long long, unsigned long long> r = {rt->se.sum_exec_runtime, fair->se.sum_exec_runtime};
        orvek::put_task_struct(rt);
        orvek::put_task_struct(fair);
        return r;
    }
};

TEST_F(RtBandwidth, ANeverSleepingFifoTaskLeavesFairTasksFivePercentOfEachPeriod)
{
    libtest::log_capture log;
    auto [rt, fair] = run_hogs(4);
    const double total = double(rt + fair);
    EXPECT_NEAR(total, 4000.0 * MS, 20.0 * MS);
    // 950 ms of every 1000 ms, give or take the tick at which the limit is
    // seen and paid back.
    EXPECT_NEAR(double(rt), 3800.0 * MS, 30.0 * MS);
    EXPECT_NEAR(double(fair), 200.0 * MS, 30.0 * MS);
    pr_info("\n");  // flushes deferred messages to the consoles
    EXPECT_EQ(sched_test::count_of(log.text(), "sched: RT throttling activated"), 1) << log.text();
}

TEST_F(RtBandwidth, RoundRobinTasksAreThrottledAsOneClass)
{
    auto [rt, fair] = run_hogs(2, POLICY_RR, 2);
    (void)rt;
    EXPECT_NEAR(double(fair), 100.0 * MS, 30.0 * MS);
}

TEST_F(RtBandwidth, UnlimitedRuntimeNeverThrottles)
{
    ASSERT_EQ(write_rt_runtime("-1"), 0);
    EXPECT_EQ(orvek::this_rq()->rt.rt_runtime, ~0ull);
    auto [rt, fair] = run_hogs(3);
    EXPECT_NEAR(double(rt), 3000.0 * MS, 10.0 * MS);
    EXPECT_LT(fair, 10 * MS);
    EXPECT_EQ(orvek::this_rq()->rt.rt_throttled, 0);
}

TEST_F(RtBandwidth, ARuntimeAboveThePeriodIsRefusedAndTheLimitStays)
{
    EXPECT_EQ(write_rt_runtime("1000001"), -EINVAL);
    EXPECT_EQ(orvek::sysctl_sched_rt_runtime, 950000);
    EXPECT_EQ(orvek::def_rt_bandwidth.rt_runtime, 950 * MS);
    auto [rt, fair] = run_hogs(2);
    EXPECT_NEAR(double(rt), 1900.0 * MS, 30.0 * MS);
    EXPECT_NEAR(double(fair), 100.0 * MS, 30.0 * MS);
}

TEST_F(RtBandwidth, ThePeriodTimerStopsOnceRealTimeWorkAndDebtAreGone)
{
    auto [rt, fair] = run_hogs(1);
    (void)rt;
    (void)fair;
    // Two idle periods: the first pays the debt back, the second finds
    // nothing and lets the timer stop.
    for (int i = 0; i < 250; ++i) {
        orvek::host_time_advance(sched_test::TB_PER_TICK);
        run_until_idle();
    }
    EXPECT_EQ(orvek::def_rt_bandwidth.rt_period_active, 0);
    EXPECT_FALSE(orvek::hrtimer_is_queued(&orvek::def_rt_bandwidth.rt_period_timer));
    EXPECT_EQ(orvek::this_rq()->rt.rt_time, 0u);
}

// Two round-robin tasks of one priority take turns of one slice each.
TEST_F(TimedSchedTest, RoundRobinTasksAlternateEveryTenTicks)
{
    struct turn {
        int who;
        unsigned long at;
    };
    std::vector<turn> turns;
    // Within the period's real-time runtime, so that no throttling cuts in.
    orvek::u64 end = now_ns() + 900 * MS;
    auto body = [&turns, end](int who) {
        while (orvek::sched_clock() < end) {
            if (turns.empty() || turns.back().who != who)
                turns.push_back({who, orvek::jiffies});
            orvek::host_time_advance_ns(100000);
            orvek::cond_resched();
        }
    };
    orvek::task_struct* a = create([&] { body(0); }, "rr-a");
    orvek::task_struct* b = create([&] { body(1); }, "rr-b");
    set_policy(a, POLICY_RR, 20);
    set_policy(b, POLICY_RR, 20);
    EXPECT_EQ(orvek::this_rq()->rt.rr_nr_running, 0u);
    orvek::wake_up_new_task(a);
    orvek::wake_up_new_task(b);
    EXPECT_EQ(orvek::this_rq()->rt.rr_nr_running, 2u);
    start_tick();
    run_until_idle();
    ASSERT_GE(turns.size(), 8u);
    for (size_t i = 1; i + 1 < turns.size(); ++i) {
        EXPECT_NE(turns[i].who, turns[i - 1].who);
        EXPECT_EQ(turns[i + 1].at - turns[i].at, 10ul) << "turn " << i;
    }
}

TEST_F(TimedSchedTest, ARoundRobinTaskAloneKeepsRunning)
{
    unsigned long switches = 0;
    orvek::u64 end = now_ns() + 500 * MS;
    orvek::task_struct* a = create(
        [&switches, end] {
            while (orvek::sched_clock() < end) {
                orvek::host_time_advance_ns(100000);
                orvek::cond_resched();
            }
            switches = orvek::current->nivcsw;
        },
        "rr");
    set_policy(a, POLICY_RR, 20);
    orvek::wake_up_new_task(a);
    start_tick();
    run_until_idle();
    EXPECT_EQ(switches, 0ul);
}

// A waking FIFO task preempts a weaker one and never one of its own level.
TEST_F(TimedSchedTest, FifoWakeUpPreemptsOnlyAWeakerPriority)
{
    struct Case {
        unsigned running, woken;
        bool preempts;
    } cases[] = {{5, 10, true}, {10, 10, false}, {10, 5, false}};
    for (const Case& c : cases) {
        bool preempted = false;
        std::vector<unsigned> order;
        orvek::task_struct* runner = nullptr;
        runner = create([&] {
            orvek::task_struct* w = create([&] { order.push_back(c.woken); }, "woken");
            set_policy(w, POLICY_FIFO, c.woken);
            orvek::wake_up_new_task(w);
            preempted = orvek::test_tsk_need_resched(orvek::current);
            orvek::cond_resched();
            order.push_back(c.running);
        });
        set_policy(runner, POLICY_FIFO, c.running);
        orvek::wake_up_new_task(runner);
        run_until_idle();
        EXPECT_EQ(preempted, c.preempts) << c.running << " vs " << c.woken;
        ASSERT_EQ(order.size(), 2u);
        EXPECT_EQ(order[0], c.preempts ? c.woken : c.running);
    }
}

TEST_F(TimedSchedTest, RealTimeTasksRunAheadOfFairOnesInPriorityOrder)
{
    std::vector<int> order;
    std::vector<orvek::task_struct*> tasks;
    const int prios[] = {3, 0, 60, 99, 60};  // 0 is fair
    for (int i = 0; i < 5; ++i) {
        orvek::task_struct* t = create([&order, i] { order.push_back(i); });
        if (prios[i])
            set_policy(t, POLICY_FIFO, unsigned(prios[i]));
        tasks.push_back(t);
    }
    for (orvek::task_struct* t : tasks)
        orvek::wake_up_new_task(t);
    // The block of real-time tasks counts in the run queue.
    EXPECT_EQ(orvek::this_rq()->rt.rt_nr_running, 4u);
    EXPECT_EQ(orvek::nr_running(), 5u);
    run_until_idle();
    EXPECT_EQ(order, (std::vector<int>{3, 2, 4, 0, 1}));
}

}  // namespace

namespace {

// The run-time limit's watchdog at one tick of a FIFO task that has run
// `ran` ticks since it woke: it hands the task to the CPU-timer check once
// the count passes the lower limit in ticks, rounded up.
TEST_F(TimedSchedTest, TheRunTimeWatchdogHandsOverOncePastTheLowerLimit)
{
    constexpr orvek::u32 INF = orvek::RLIM_INFINITY_VALUE;
    struct Case {
        orvek::u32 soft, hard;
        unsigned long ran;
        bool handed_over;
    } cases[] = {
        {50000, INF, 5, true},
        {50000, INF, 4, false},
        {150000, 50000, 5, true},  // the hard limit is the lower one
        {50001, INF, 5, false},    // six ticks are not past 50,001 us
        {INF, 10000, 1000, false},  // no soft limit: no watchdog
        // Near 2^32 us: 429,497 ticks.
        {0xfffffff0, INF, 429496, false},
        {0xfffffff0, INF, 429497, true},
    };
    orvek::task_struct* t = create([&] {
        orvek::task_struct* self = orvek::current;
        orvek::u32* limit = self->signal->rlimits[orvek::RLIMIT_RTTIME_INDEX];
        orvek::u64* nextevt = &self->posix_cputimers.bases[orvek::CPUCLOCK_SCHED].nextevt;
        for (const Case& c : cases) {
            limit[0] = c.soft;
            limit[1] = c.hard;
            self->rt.timeout = c.ran;
            self->rt.watchdog_stamp = orvek::jiffies - 1;
            *nextevt = ~0ull;
            unsigned long flags;
            orvek::rq* rq = orvek::task_rq_lock(self, &flags);
            orvek::task_tick_rt(rq, self, 0);
            bool handed_over = *nextevt != ~0ull;
            *nextevt = ~0ull;
            orvek::task_rq_unlock(rq, self, &flags);
            EXPECT_EQ(handed_over, c.handed_over) << c.soft << " " << c.hard << " after " << c.ran;
        }
        limit[0] = limit[1] = INF;
    });
    set_policy(t, POLICY_FIFO, 10);
    orvek::wake_up_new_task(t);
    run_until_idle();
}

}  // namespace
