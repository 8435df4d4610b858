// Softirqs, bottom halves and tasklets with the scheduler running: the pass
// limit and the hand-off to ksoftirqd, raising from task context, bottom-half
// enable, and the tasklet rules.
#include "../sched/sched_support.h"
#include "irq_support.h"
#include "support/own_process.h"

#include <orvek/kernel_stat.h>
#include <orvek/kthread.h>
#include <orvek/pid.h>
#include <orvek/rcupdate.h>
#include <orvek/sched/task.h>

namespace orvek {
int spawn_ksoftirqd();
}

namespace {

constexpr unsigned VEC = orvek::BLOCK_SOFTIRQ;

struct vec_record {
    int calls = 0;
    int in_ksoftirqd = 0;
    int raise_until = 0;  // the handler raises its own vector again until this many calls
};
vec_record rec;

void record_handler(orvek::softirq*)
{
    ++rec.calls;
    if (orvek::current == orvek::ksoftirqd)
        ++rec.in_ksoftirqd;
    if (rec.calls < rec.raise_until)
        orvek::raise_softirq(VEC);
}

// A handler that takes a grace-period cookie on its first call, raises its
// vector again and, on the second call, notes whether that grace period has
// ended in between.
struct gp_record {
    int calls = 0;
    unsigned long cookie = 0;
    bool ended = false;
    bool second_in_ksoftirqd = false;
};
gp_record gp;

void grace_period_handler(orvek::softirq*)
{
    if (++gp.calls == 1) {
        gp.cookie = orvek::get_state_synchronize_rcu();
        orvek::raise_softirq(VEC);
        return;
    }
    gp.ended = orvek::poll_state_synchronize_rcu(gp.cookie);
    gp.second_in_ksoftirqd = orvek::current == orvek::ksoftirqd;
}

// ksoftirqd is made once in a process. A later case without the scheduler
// that raises work from task context wakes it by its state alone, and the
// next case's scheduler set-up has no run queue entry for it: each case runs
// in a process of its own.
class Softirq : public sched_test::SchedTest {
protected:
    void SetUp() override
    {
        if (!test_support::in_own_process())
            return;
        SchedTest::SetUp();
        irq_test::boot_irq_core();
        rec = {};
        orvek::open_softirq(VEC, record_handler);
        // ksoftirqd is made once, as start-up makes it: by kthreadd, for a
        // caller that can sleep. It runs once and goes to sleep; later tests
        // find it asleep.
        if (!orvek::ksoftirqd) {
            spawn([] {});  // the first thread makes the task caches
            run_until_idle();
            // CLONE_FS | CLONE_FILES, as start-up makes kthreadd.
            int nr = orvek::kernel_thread(orvek::kthreadd, nullptr, "kthreadd", 0x200 | 0x400);
            ASSERT_GT(nr, 1);
            orvek::kthreadd_task = orvek::find_task_by_vpid(nr);
            run_until_idle();
            int ret = -1;
            spawn([&ret] { ret = orvek::spawn_ksoftirqd(); });
            run_until_idle();
            ASSERT_EQ(ret, 0);
        }
        ASSERT_NE(orvek::ksoftirqd, nullptr);
        EXPECT_STREQ(orvek::ksoftirqd->comm, "ksoftirqd/0");
        EXPECT_FALSE(ksoftirqd_woken());
    }
    void TearDown() override
    {
        if (test_support::in_own_process())
            SchedTest::TearDown();
    }
    bool ksoftirqd_woken() { return orvek::ksoftirqd->state == orvek::TASK_RUNNING; }

    libtest::log_capture log;
};

TEST_F(Softirq, SelfRaisingHandlerRunsTenPassesThenKsoftirqdTakesOver)
{
    if (test_support::ran_in_own_process())
        return;
    rec.raise_until = 15;
    irq_test::in_interrupt([] { orvek::raise_softirq_irqoff(VEC); });
    EXPECT_EQ(rec.calls, orvek::MAX_SOFTIRQ_RESTART);
    EXPECT_EQ(rec.in_ksoftirqd, 0);
    EXPECT_TRUE(orvek::local_softirq_pending() & (1u << VEC));
    EXPECT_TRUE(ksoftirqd_woken());
    run_until_idle();
    EXPECT_EQ(rec.calls, 15);
    EXPECT_EQ(rec.in_ksoftirqd, 5);
    EXPECT_EQ(orvek::local_softirq_pending(), 0u);
}

TEST_F(Softirq, RaisingFromTaskContextWakesKsoftirqdWhichRunsTheWork)
{
    if (test_support::ran_in_own_process())
        return;
    orvek::raise_softirq(VEC);
    EXPECT_EQ(rec.calls, 0);
    EXPECT_TRUE(ksoftirqd_woken());
    run_until_idle();
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.in_ksoftirqd, 1);
}

// Each pass of ksoftirqd over the pending vectors is a quiescent state: a
// grace period that began in one pass has ended when the thread's next pass
// runs, without a task switch in between; a pass at interrupt exit is none.
TEST_F(Softirq, EachPassOfKsoftirqdEndsAGracePeriod)
{
    if (test_support::ran_in_own_process())
        return;
    gp = {};
    orvek::open_softirq(VEC, grace_period_handler);
    orvek::raise_softirq(VEC);
    run_until_idle();
    EXPECT_EQ(gp.calls, 2);
    EXPECT_TRUE(gp.second_in_ksoftirqd);
    EXPECT_TRUE(gp.ended);

    gp = {};
    irq_test::in_interrupt([] { orvek::raise_softirq_irqoff(VEC); });
    EXPECT_EQ(gp.calls, 2);
    EXPECT_FALSE(gp.second_in_ksoftirqd);
    EXPECT_FALSE(gp.ended);
}

TEST_F(Softirq, WorkRaisedFromATaskRunsAtAnEarlierInterruptExitAndOnlyOnce)
{
    if (test_support::ran_in_own_process())
        return;
    orvek::raise_softirq(VEC);
    EXPECT_TRUE(ksoftirqd_woken());
    irq_test::in_interrupt([] {});  // an interrupt comes before ksoftirqd runs
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.in_ksoftirqd, 0);
    run_until_idle();  // ksoftirqd finds nothing left
    EXPECT_EQ(rec.calls, 1);
}

TEST_F(Softirq, RaisingInInterruptRunsAtInterruptExit)
{
    if (test_support::ran_in_own_process())
        return;
    unsigned runs = orvek::kstat_softirqs_cpu(VEC, 0);
    irq_test::in_interrupt([] {
        orvek::raise_softirq(VEC);
        EXPECT_EQ(rec.calls, 0);
    });
    EXPECT_EQ(rec.calls, 1);
    EXPECT_FALSE(ksoftirqd_woken());
    EXPECT_EQ(orvek::kstat_softirqs_cpu(VEC, 0), runs + 1) << "the run is counted for its vector";
}

TEST_F(Softirq, UnderForcedThreadingInterruptExitLeavesTheWorkToKsoftirqd)
{
    if (test_support::ran_in_own_process())
        return;
    orvek::force_irqthreads = true;
    irq_test::in_interrupt([] { orvek::raise_softirq_irqoff(VEC); });
    orvek::force_irqthreads = false;
    EXPECT_EQ(rec.calls, 0);
    EXPECT_TRUE(ksoftirqd_woken());
    run_until_idle();
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.in_ksoftirqd, 1);
}

TEST_F(Softirq, BottomHalfEnableRunsPendingWorkBeforeReturning)
{
    if (test_support::ran_in_own_process())
        return;
    orvek::local_bh_disable();
    EXPECT_TRUE(orvek::in_softirq());
    irq_test::in_interrupt([] { orvek::raise_softirq(VEC); });
    EXPECT_EQ(rec.calls, 0);  // the interrupt's exit left it: bottom halves are off
    orvek::local_bh_enable();
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.in_ksoftirqd, 0);
    EXPECT_EQ(orvek::preempt_count(), 0);
}

TEST_F(Softirq, HandlerThatLeavesThePreemptCountChangedIsReportedAndRepaired)
{
    if (test_support::ran_in_own_process())
        return;
    orvek::open_softirq(VEC, [](orvek::softirq*) { orvek::preempt_count_add(1); });
    irq_test::in_interrupt([] { orvek::raise_softirq_irqoff(VEC); });
    EXPECT_EQ(orvek::preempt_count(), 0);
    EXPECT_NE(log.text().find("softirq: huh, entered softirq 4 BLOCK"), std::string::npos) << log.text();
}

// ---- Tasklets -----------------------------------------------------------------

struct tasklet_record {
    orvek::tasklet t;
    int runs = 0;
    int reschedule = 0;  // times the callback schedules itself again
};

void tasklet_cb(orvek::tasklet* t)
{
    auto* r = container_of(t, tasklet_record, t);
    ++r->runs;
    if (r->reschedule > 0) {
        --r->reschedule;
        orvek::tasklet_schedule(t);
    }
}

// With the same thread: a process of its own for each case too.
class Tasklets : public Softirq {};

TEST_F(Tasklets, SchedulingAnAlreadyScheduledTaskletRunsItOnce)
{
    if (test_support::ran_in_own_process())
        return;
    tasklet_record r;
    orvek::tasklet_setup(&r.t, tasklet_cb);
    irq_test::in_interrupt([&] {
        orvek::tasklet_schedule(&r.t);
        orvek::tasklet_schedule(&r.t);
    });
    EXPECT_EQ(r.runs, 1);
    EXPECT_EQ(r.t.state, 0u);
}

TEST_F(Tasklets, SchedulingFromItsOwnFunctionRunsItOnceMore)
{
    if (test_support::ran_in_own_process())
        return;
    tasklet_record r;
    r.reschedule = 1;
    orvek::tasklet_setup(&r.t, tasklet_cb);
    irq_test::in_interrupt([&] { orvek::tasklet_schedule(&r.t); });
    EXPECT_EQ(r.runs, 2);
    EXPECT_EQ(r.t.state, 0u);
}

TEST_F(Tasklets, DisabledTaskletIsRequeuedAndRunsAfterEnable)
{
    if (test_support::ran_in_own_process())
        return;
    tasklet_record r;
    orvek::tasklet_setup(&r.t, tasklet_cb);
    orvek::tasklet_disable(&r.t);
    irq_test::in_interrupt([&] { orvek::tasklet_schedule(&r.t); });
    EXPECT_EQ(r.runs, 0);
    EXPECT_TRUE(r.t.state & (1ul << orvek::TASKLET_SCHEDULED));
    orvek::tasklet_enable(&r.t);
    run_until_idle();  // the pass budget handed the requeued tasklet to ksoftirqd
    EXPECT_EQ(r.runs, 1);
    EXPECT_EQ(r.t.state, 0u);
}

TEST_F(Tasklets, HighPriorityTaskletsRunBeforeNormalOnes)
{
    if (test_support::ran_in_own_process())
        return;
    static std::string order;
    order.clear();
    orvek::tasklet normal, high;
    orvek::tasklet_init(&normal, [](unsigned long) { order += "normal "; }, 0);
    orvek::tasklet_init(&high, [](unsigned long d) { order += "high" + std::to_string(d) + " "; }, 7);
    irq_test::in_interrupt([&] {
        orvek::tasklet_schedule(&normal);
        orvek::tasklet_hi_schedule(&high);
    });
    EXPECT_EQ(order, "high7 normal ");
}

TEST_F(Tasklets, KillReturnsOnlyAfterAScheduledTaskletHasRun)
{
    if (test_support::ran_in_own_process())
        return;
    tasklet_record r;
    orvek::tasklet_setup(&r.t, tasklet_cb);
    int runs_seen_by_killer = -1;
    spawn([&] {
        orvek::tasklet_kill(&r.t);
        runs_seen_by_killer = r.runs;
    });
    orvek::tasklet_schedule(&r.t);  // task context: ksoftirqd will run it
    run_until_idle();
    EXPECT_EQ(runs_seen_by_killer, 1);
    EXPECT_EQ(r.t.state, 0u);
    // Killed, it can be scheduled again.
    irq_test::in_interrupt([&] { orvek::tasklet_schedule(&r.t); });
    EXPECT_EQ(r.runs, 2);
}

}  // namespace
