// The deadline class over virtual time: budgets per period, the parameter
// checks and admission control, yields, and the wake-up rules of the server.
#include <limits>

#include <orvek/sysctl.h>

#include "../sysctl_support.h"
#include "rt_support.h"

namespace {

using sched_test::MS;
using sched_test::POLICY_DEADLINE;
using sched_test::TimedSchedTest;

constexpr orvek::u64 US = 1000;

orvek::sched_attributes dl_attr(orvek::u64 runtime, orvek::u64 deadline, orvek::u64 period)
{
    orvek::sched_attributes attr = {};
    attr.size = sizeof(attr);
    attr.sched_policy = POLICY_DEADLINE;
    attr.sched_runtime = runtime;
    attr.sched_deadline = deadline;
    attr.sched_period = period;
    return attr;
}

class Deadline : public TimedSchedTest {
protected:
    void TearDown() override
    {
        TimedSchedTest::TearDown();
        // Tasks that left hold no bandwidth once their zero-lag time passed;
        // a test that ends earlier leaves the pool to the next one clean.
        orvek::this_rq()->dl.dl_bw.total_bw = 0;
        orvek::this_rq()->dl.extra_bw = orvek::this_rq()->dl.max_bw;
    }
};

TEST_F(Deadline, ParametersBelowTheMinimumsAreRefused)
{
    orvek::task_struct* t = create([] {});
    struct Case {
        const char* what;
        orvek::u64 runtime, deadline, period;
        int err;
    } cases[] = {
        {"runtime 1000 ns", 1000, 10 * MS, 10 * MS, -EINVAL},
        {"period 50 us", 10 * US, 50 * US, 50 * US, -EINVAL},
        {"deadline 0", 10 * US, 0, 10 * MS, -EINVAL},
        {"deadline after the period", 1 * MS, 20 * MS, 10 * MS, -EINVAL},
        {"runtime after the deadline", 11 * MS, 10 * MS, 10 * MS, -EINVAL},
        {"period above 4.19 s", 1 * MS, 10 * MS, 4200 * MS, -EINVAL},
        {"runtime 1024 ns, period 100 us", 1024, 100 * US, 100 * US, 0},
    };
    for (const Case& c : cases) {
        orvek::sched_attributes attr = dl_attr(c.runtime, c.deadline, c.period);
        EXPECT_EQ(orvek::sched_setattr_nocheck(t, &attr), c.err) << c.what;
    }
    EXPECT_EQ(t->policy, POLICY_DEADLINE);
    orvek::wake_up_new_task(t);
    run_until_idle();
}

TEST_F(Deadline, AdmissionStopsAtNinetyFivePercentOfTheProcessor)
{
    orvek::task_struct* a = create([] {});
    orvek::task_struct* b = create([] {});
    orvek::task_struct* c = create([] {});
    // 524288 + 471859 = 996147: exactly the limit.
    orvek::sched_attributes half = dl_attr(500 * MS, 1000 * MS, 1000 * MS);
    orvek::sched_attributes rest = dl_attr(450 * MS, 1000 * MS, 1000 * MS);
    orvek::sched_attributes tiny = dl_attr(1024, 1000 * MS, 1000 * MS);
    ASSERT_EQ(orvek::sched_setattr_nocheck(a, &half), 0);
    ASSERT_EQ(orvek::sched_setattr_nocheck(b, &rest), 0);
    EXPECT_EQ(orvek::this_rq()->dl.dl_bw.total_bw, 996147u);
    EXPECT_EQ(orvek::sched_setattr_nocheck(c, &tiny), -EBUSY);
    EXPECT_NE(c->policy, POLICY_DEADLINE);
    // A task changing its own parameters only counts the difference.
    orvek::sched_attributes less = dl_attr(400 * MS, 1000 * MS, 1000 * MS);
    EXPECT_EQ(orvek::sched_setattr_nocheck(a, &less), 0);
    EXPECT_EQ(orvek::sched_setattr_nocheck(c, &tiny), 0);
    EXPECT_EQ(orvek::this_rq()->dl.dl_bw.total_bw, 419430u + 471859u + 1u);
    for (orvek::task_struct* t : {a, b, c})
        orvek::wake_up_new_task(t);
    run_until_idle();
}

TEST_F(Deadline, TheRealTimeLimitMayNotDropBelowTheAdmittedBandwidth)
{
    static int neg_one = -1, int_max = std::numeric_limits<int>::max();
    orvek::ctl_table runtime = {.procname = "sched_rt_runtime_us",
                                .data = &orvek::sysctl_sched_rt_runtime,
                                .maxlen = sizeof(int),
                                .mode = 0644,
                                .proc_handler = orvek::sched_rt_handler,
                                .extra1 = &neg_one,
                                .extra2 = &int_max};
    orvek::task_struct* t = create([] {});
    orvek::sched_attributes attr = dl_attr(500 * MS, 1000 * MS, 1000 * MS);
    ASSERT_EQ(orvek::sched_setattr_nocheck(t, &attr), 0);
    EXPECT_EQ(sysctl_test::write_entry(&runtime, "400000"), -EBUSY);
    EXPECT_EQ(orvek::sysctl_sched_rt_runtime, 950000);
    EXPECT_EQ(orvek::def_rt_bandwidth.rt_runtime, 950 * MS);
    EXPECT_EQ(sysctl_test::write_entry(&runtime, "600000"), 0);
    EXPECT_EQ(sysctl_test::write_entry(&runtime, "950000"), 0);
    orvek::wake_up_new_task(t);
    run_until_idle();
}

TEST_F(Deadline, ATaskRunsItsBudgetOncePerPeriod)
{
    orvek::u64 end = now_ns() + 1000 * MS;
    orvek::task_struct* d = busy_until(end, "dl");
    orvek::task_struct* fair = busy_until(end, "fair");
    orvek::sched_attributes attr = dl_attr(10 * MS, 100 * MS, 100 * MS);
    ASSERT_EQ(orvek::sched_setattr_nocheck(d, &attr), 0);
    orvek::get_task_struct(d);
    orvek::wake_up_new_task(fair);
    orvek::wake_up_new_task(d);
    start_tick();
    run_until_idle();
    // A task throttled at the end waits for its next period to finish.
    run_ticks_until([d] { return d->state == orvek::TASK_DEAD; });
    // Ten periods of 10 ms, each seen at the tick: at most one tick over.
    EXPECT_GE(d->se.sum_exec_runtime, 95 * MS);
    EXPECT_LE(d->se.sum_exec_runtime, 200 * MS);
    orvek::put_task_struct(d);
}

TEST_F(Deadline, AYieldingTaskWaitsForItsNextPeriodAndStartsItFull)
{
    orvek::u64 yielded_at = 0, resumed_at = 0, deadline_before = 0, deadline_after = 0;
    orvek::s64 runtime_after = 0;
    orvek::task_struct* d = create([&] {
        orvek::sched_attributes attr = dl_attr(10 * MS, 100 * MS, 100 * MS);
        ASSERT_EQ(orvek::sched_setattr_nocheck(orvek::current, &attr), 0);
        orvek::host_time_advance_ns(2 * MS);
        deadline_before = orvek::current->dl.deadline;
        yielded_at = orvek::sched_clock();
        orvek::yield();
        resumed_at = orvek::sched_clock();
        deadline_after = orvek::current->dl.deadline;
        runtime_after = orvek::current->dl.runtime;
    });
    orvek::wake_up_new_task(d);
    run_ticks_until([&] { return resumed_at != 0; });
    EXPECT_EQ(deadline_after, deadline_before + 100 * MS);
    // Resumed at the next period's start (the deadline it had), seen at a tick.
    EXPECT_GE(resumed_at + 10 * MS, deadline_before);
    EXPECT_GT(resumed_at, yielded_at + 80 * MS);
    EXPECT_GE(runtime_after, orvek::s64(9 * MS));
}

// The wake-up rules of the server, on a task that slept.
class DeadlineWakeUp : public Deadline {
protected:
    void SetUp() override
    {
        Deadline::SetUp();
        // A new server's deadline is 0 until its first enqueue sets one, so
        // a constrained one (deadline 50 ms, period 100 ms) set up while the
        // clock is under 50 ms is activated "after its deadline and before
        // its next period" and throttled at once. The clock of a program
        // that runs one case alone starts there: the cases start past it.
        orvek::host_time_advance_ns(100 * MS);
    }
    orvek::task_struct* sleeper(orvek::u64 runtime, orvek::u64 deadline, orvek::u64 period)
    {
        orvek::task_struct* t = spawn([] { sched_test::sleep_in(orvek::TASK_INTERRUPTIBLE); });
        orvek::sched_attributes attr = dl_attr(runtime, deadline, period);
        EXPECT_EQ(orvek::sched_setattr_nocheck(t, &attr), 0);
        run_until_idle();
        EXPECT_EQ(t->on_rq, 0);
        return t;
    }
    static void settle()
    {
        // The inactive timer of the sleep is not what these tests look at.
        orvek::update_rq_clock(orvek::this_rq());
    }
};

TEST_F(DeadlineWakeUp, AfterItsDeadlineATaskStartsANewPeriod)
{
    orvek::task_struct* t = sleeper(10 * MS, 100 * MS, 100 * MS);
    orvek::rq* rq = orvek::this_rq();
    settle();
    t->dl.deadline = rq->clock - 1 * MS;
    t->dl.runtime = 3 * MS;
    orvek::wake_up_process(t);
    EXPECT_GE(t->dl.deadline, rq->clock + 100 * MS - 1);
    EXPECT_LE(t->dl.deadline, rq->clock + 100 * MS);
    EXPECT_EQ(t->dl.runtime, orvek::s64(10 * MS));
    run_until_idle();
}

TEST_F(DeadlineWakeUp, RuntimeThatWouldOverflowTheReservedRateStartsANewPeriod)
{
    orvek::task_struct* t = sleeper(10 * MS, 100 * MS, 100 * MS);
    orvek::rq* rq = orvek::this_rq();
    settle();
    // 8 ms left before a deadline 40 ms away: more than 10 % of it.
    t->dl.deadline = rq->clock + 40 * MS;
    t->dl.runtime = 8 * MS;
    orvek::wake_up_process(t);
    EXPECT_EQ(t->dl.runtime, orvek::s64(10 * MS));
    EXPECT_GE(t->dl.deadline, rq->clock + 99 * MS);
    run_until_idle();
}

TEST_F(DeadlineWakeUp, RuntimeWithinTheReservedRateKeepsItsDeadline)
{
    orvek::task_struct* t = sleeper(10 * MS, 100 * MS, 100 * MS);
    orvek::rq* rq = orvek::this_rq();
    settle();
    orvek::u64 deadline = rq->clock + 60 * MS;
    t->dl.deadline = deadline;
    t->dl.runtime = 5 * MS;
    orvek::wake_up_process(t);
    EXPECT_EQ(t->dl.deadline, deadline);
    EXPECT_EQ(t->dl.runtime, orvek::s64(5 * MS));
    run_until_idle();
}

TEST_F(DeadlineWakeUp, AConstrainedTaskWokenBeforeItsDeadlineGetsItsDensityOfTheLaxity)
{
    // Density 10 ms / 50 ms = 0.2.
    orvek::task_struct* t = sleeper(10 * MS, 50 * MS, 100 * MS);
    orvek::rq* rq = orvek::this_rq();
    settle();
    orvek::u64 deadline = rq->clock + 20 * MS;
    t->dl.deadline = deadline;
    t->dl.runtime = 9 * MS;
    orvek::wake_up_process(t);
    EXPECT_EQ(t->dl.deadline, deadline);
    orvek::u64 laxity = deadline - rq->clock;
    EXPECT_EQ(t->dl.runtime, orvek::s64((t->dl.dl_density * laxity) >> 20));
    EXPECT_NEAR(double(t->dl.runtime), 4.0 * MS, 0.01 * MS);
    run_until_idle();
}

TEST_F(DeadlineWakeUp, ANegativeRuntimeLeftNeverOverflowsTheReservedRate)
{
    orvek::task_struct* t = sleeper(10 * MS, 100 * MS, 100 * MS);
    orvek::rq* rq = orvek::this_rq();
    settle();
    // An overrun left 1 ms owed: nothing is left to use before the deadline.
    orvek::u64 deadline = rq->clock + 60 * MS;
    t->dl.deadline = deadline;
    t->dl.runtime = -orvek::s64(1 * MS);
    orvek::wake_up_process(t);
    EXPECT_EQ(t->dl.deadline, deadline);
    run_until_idle();
}

TEST_F(DeadlineWakeUp, ASleeperWithALargeBudgetReachesItsZeroLagTimeOnTime)
{
    // 3 s of every 4 s: runtime times period is above 2^63 ns^2.
    orvek::task_struct* t = sleeper(3000 * MS, 4000 * MS, 4000 * MS);
    orvek::rq* rq = orvek::this_rq();
    // It slept with its whole budget left: its zero-lag time is now.
    ASSERT_TRUE(t->dl.dl_non_contending);
    EXPECT_LE(orvek::hrtimer_get_expires(&t->dl.inactive_timer), orvek::ktime_get() + 50 * orvek::s64(MS));
    run_ticks_until([t] { return !t->dl.dl_non_contending; }, 10);
    EXPECT_FALSE(t->dl.dl_non_contending);
    EXPECT_EQ(rq->dl.running_bw, 0u);
    orvek::wake_up_process(t);
    run_until_idle();
}

TEST_F(DeadlineWakeUp, ASleeperPastItsZeroLagTimeGivesItsBandwidthBackWhenItLeaves)
{
    orvek::task_struct* t = sleeper(10 * MS, 100 * MS, 100 * MS);
    orvek::rq* rq = orvek::this_rq();
    EXPECT_EQ(rq->dl.dl_bw.total_bw, 104857u);
    // Long past its zero-lag time: its bandwidth is no longer active.
    run_ticks_until([] { return false; }, 20);
    ASSERT_FALSE(t->dl.dl_non_contending);
    ASSERT_FALSE(orvek::hrtimer_active(&t->dl.inactive_timer));
    orvek::sched_attributes attr = {};
    attr.size = sizeof(attr);
    attr.sched_policy = sched_test::POLICY_NORMAL;
    ASSERT_EQ(orvek::sched_setattr_nocheck(t, &attr), 0);
    EXPECT_EQ(rq->dl.dl_bw.total_bw, 0u);
    EXPECT_EQ(rq->dl.this_bw, 0u);
    EXPECT_EQ(rq->dl.extra_bw, rq->dl.max_bw);
    EXPECT_EQ(t->dl.dl_bw, 0u);
    // The whole pool is there again.
    orvek::task_struct* u = create([] {});
    orvek::sched_attributes most = dl_attr(950 * MS, 1000 * MS, 1000 * MS);
    EXPECT_EQ(orvek::sched_setattr_nocheck(u, &most), 0);
    orvek::wake_up_new_task(u);
    orvek::wake_up_process(t);
    run_until_idle();
}

// The replenishment timer of a period that began `late` ns ago is started
// only while that is less than a microsecond; later, the caller replenishes
// the task itself.
TEST_F(DeadlineWakeUp, AReplenishmentTimerAMicrosecondLateIsNotStarted)
{
    orvek::task_struct* t = sleeper(10 * MS, 100 * MS, 100 * MS);
    const struct {
        orvek::u64 late;
        bool started;
    } cases[] = {{0, true}, {999, true}, {1000, false}, {5000, false}};
    for (const auto& c : cases) {
        unsigned long flags;
        orvek::rq* rq = orvek::task_rq_lock(t, &flags);
        orvek::update_rq_clock(rq);
        // The next period starts at deadline - relative deadline + period.
        t->dl.deadline = rq->clock - c.late + t->dl.dl_deadline - t->dl.dl_period;
        bool started = orvek::start_dl_timer(&t->dl, rq);
        bool queued = orvek::hrtimer_is_queued(&t->dl.dl_timer);
        if (orvek::hrtimer_try_to_cancel(&t->dl.dl_timer) == 1)
            orvek::put_task_struct(t);  // the timer's reference
        orvek::task_rq_unlock(rq, t, &flags);
        EXPECT_EQ(started, c.started) << c.late;
        EXPECT_EQ(queued, c.started) << c.late;
    }
    settle();
    t->dl.deadline = orvek::this_rq()->clock + 100 * MS;
    orvek::wake_up_process(t);
    run_until_idle();
}

}  // namespace
