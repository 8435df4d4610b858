// RCU Tasks Trace over virtual time: sleeping readers hold a grace period
// until they leave their sections, callbacks are batched lazily, long waits
// are reported, and the barrier, exit and early-boot paths.
#include <orvek/interrupt.h>
#include <orvek/kthread.h>
#include <orvek/pid.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/timer.h>

#include "../sched/sched_support.h"
#include "lib/test_support.h"
#include "support/own_process.h"
#include "tasks.h"

namespace {

int invoked;
void count_cb(orvek::rcu_callback*) { ++invoked; }

// The flavour starts once in a process and its kthread and lazy timer stay
// for the rest of it, while the fixtures of the other RCU cases set the timer
// wheel up afresh for each case, leaving out the timers the flavour armed:
// each case runs in a process of its own.
class TasksTrace : public sched_test::SchedTest {
protected:
    void SetUp() override
    {
        SchedTest::SetUp();
        // Start-up happens once: the timer wheel, kthreadd, the flavour and
        // its kthread stay for the whole run.
        static bool booted = false;
        if (!booted) {
            booted = true;
            orvek::init_timers();
            if (!orvek::kthreadd_task) {
                spawn([] {});
                run_until_idle();
                int nr = orvek::kernel_thread(orvek::kthreadd, nullptr, "kthreadd", 0x200 | 0x400);
                ASSERT_GT(nr, 1);
                orvek::kthreadd_task = orvek::find_task_by_vpid(nr);
                run_until_idle();
            }
            spawn([] { orvek::rcu_init_tasks_generic(); });
            run_until_idle();
        }
        // The scheduler runs for the flavour; the other RCU flavours of the
        // tests have no workers to wait on, so it is stopped again after.
        orvek::rcu_scheduler_state = orvek::RCU_SCHEDULER_RUNNING;
        ASSERT_NE(orvek::get_rcu_tasks_trace_gp_kthread(), nullptr);
        invoked = 0;
    }
    void TearDown() override
    {
        // The kthread goes back to waiting for callbacks.
        run_ticks_until([] { return orvek::rcu_tasks_trace.gp_state == orvek::RTGS_WAIT_CBS; }, 5000);
        orvek::rcu_scheduler_state = orvek::RCU_SCHEDULER_INACTIVE;
        SchedTest::TearDown();
    }

    template <typename Done>
    void run_ticks_until(Done done, unsigned max_ticks)
    {
        run_until_idle();
        start_tick();
        for (unsigned i = 0; i < max_ticks && !done(); ++i) {
            orvek::host_time_advance(sched_test::TB_PER_TICK);
            run_until_idle();
        }
        stop_tick();
    }
    void run_ticks(unsigned n)
    {
        run_ticks_until([] { return false; }, n);
    }

    // A reader that enters its section, sleeps there until woken, and then
    // leaves it.
    orvek::task_struct* sleeping_reader(bool* left)
    {
        return spawn([left] {
            orvek::rcu_read_lock_trace();
            sched_test::sleep_in(orvek::TASK_INTERRUPTIBLE);
            orvek::rcu_read_unlock_trace();
            *left = true;
        });
    }

    static orvek::tasks_rcu_queue* queue() { return &orvek::rcu_tasks_trace__percpu; }

    libtest::log_capture log;
};

TEST_F(TasksTrace, AReaderSleepingInItsSectionHoldsTheGracePeriodUntilItsUnlock)
{
    if (test_support::ran_in_own_process())
        return;
    bool left = false, synced = false;
    orvek::task_struct* reader = sleeping_reader(&left);
    orvek::get_task_struct(reader);
    run_until_idle();
    EXPECT_EQ(reader->trace_nesting, 1);
    EXPECT_EQ(reader->trace_special.b.blocked, 1);  // put on the blocked list at its switch

    spawn([&synced] {
        orvek::synchronize_rcu_tasks_trace();
        synced = true;
    });
    run_ticks(300);
    EXPECT_FALSE(synced);
    EXPECT_EQ(reader->trace_special.b.need_qs, orvek::TRACE_NEED_QS | orvek::TRACE_QS_CHECKED);
    EXPECT_FALSE(orvek::list_empty(&reader->trace_holdout_link));

    orvek::wake_up_process(reader);
    run_until_idle();
    EXPECT_TRUE(left);
    EXPECT_EQ(reader->trace_nesting, 0);
    EXPECT_EQ(reader->trace_special.b.blocked, 0);
    EXPECT_EQ(reader->trace_special.b.need_qs, orvek::TRACE_QS_CHECKED);
    run_ticks_until([&] { return synced; }, 200);
    EXPECT_TRUE(synced);
    orvek::put_task_struct(reader);
}

TEST_F(TasksTrace, AGracePeriodWithoutReadersEndsWithoutHoldoutScans)
{
    if (test_support::ran_in_own_process())
        return;
    bool synced = false;
    unsigned long start = 0, end = 0;
    spawn([&] {
        start = orvek::jiffies;
        orvek::synchronize_rcu_tasks_trace();
        end = orvek::jiffies;
        synced = true;
    });
    run_ticks_until([&] { return synced; }, 50);
    ASSERT_TRUE(synced);
    EXPECT_LE(end - start, 2ul);
}

TEST_F(TasksTrace, OnlyTheThirtyThirdQueuedCallbackWakesTheLazyKthread)
{
    if (test_support::ran_in_own_process())
        return;
    std::vector<orvek::rcu_callback> cbs(34);
    orvek::tasks_rcu_queue* q = queue();
    ASSERT_EQ(orvek::rcu_segcblist_n_cbs(&q->cblist), 0);
    orvek::call_rcu_tasks_trace(&cbs[0], count_cb);
    EXPECT_TRUE(orvek::timer_pending(&q->lazy_timer));
    for (int i = 1; i < 31; ++i)
        orvek::call_rcu_tasks_trace(&cbs[i], count_cb);
    struct Case {
        long holding;
        bool wakes;
    } cases[] = {{31, false}, {32, true}, {33, false}};
    for (const Case& c : cases) {
        ASSERT_EQ(orvek::rcu_segcblist_n_cbs(&q->cblist), c.holding);
        q->urgent_gp = 0;
        orvek::call_rcu_tasks_trace(&cbs[size_t(c.holding)], count_cb);
        EXPECT_EQ(q->urgent_gp, c.wakes ? 3 : 0) << "holding " << c.holding;
    }
    run_ticks_until([] { return invoked == 34; }, 200);
    EXPECT_EQ(invoked, 34);
}

TEST_F(TasksTrace, ALazyCallbackRunsAfterTheLazyDelay)
{
    if (test_support::ran_in_own_process())
        return;
    orvek::rcu_callback cb{};
    orvek::del_timer(&queue()->lazy_timer);  // a batch of an earlier test would take this one along
    unsigned long queued = orvek::jiffies;
    orvek::call_rcu_tasks_trace(&cb, count_cb);
    run_ticks_until([] { return invoked == 1; }, 200);
    EXPECT_EQ(invoked, 1);
    EXPECT_GE(orvek::jiffies - queued, 25ul);
    EXPECT_LE(orvek::jiffies - queued, 30ul);
}

TEST_F(TasksTrace, AStuckReaderIsReportedAt1000And3000And9000JiffiesThenStalls)
{
    if (test_support::ran_in_own_process())
        return;
    log.clear();
    bool left = false, synced = false;
    orvek::task_struct* reader = sleeping_reader(&left);
    orvek::get_task_struct(reader);
    run_until_idle();
    spawn([&synced] {
        orvek::synchronize_rcu_tasks_trace();
        synced = true;
    });
    run_until_idle();
    unsigned long start = orvek::rcu_tasks_trace.gp_start;
    std::vector<unsigned long> infos, stalls;
    size_t seen = 0;
    const std::string info = "rcu_tasks_wait_gp: rcu_tasks_trace grace period number";
    const std::string stall = "INFO: rcu_tasks_trace detected stalls on tasks:";
    run_ticks_until(
        [&] {
            const std::string& text = log.text();
            for (size_t pos = text.find(info, seen); pos != std::string::npos; pos = text.find(info, pos + 1))
                infos.push_back(orvek::jiffies - start);
            for (size_t pos = text.find(stall, seen); pos != std::string::npos; pos = text.find(stall, pos + 1))
                stalls.push_back(orvek::jiffies - start);
            seen = text.size();
            return orvek::jiffies - start > 66000;
        },
        70000);
    EXPECT_FALSE(synced);
    ASSERT_GE(infos.size(), 3u);
    // Each check follows a holdout scan, at most 100 jiffies apart.
    EXPECT_GT(infos[0], 1000ul);
    EXPECT_LE(infos[0], 1101ul);
    EXPECT_GE(infos[1] - infos[0], 3000ul);
    EXPECT_LE(infos[1] - infos[0], 3101ul);
    EXPECT_GE(infos[2] - infos[1], 9000ul);
    EXPECT_LE(infos[2] - infos[1], 9101ul);
    ASSERT_EQ(stalls.size(), 1u);
    EXPECT_GT(stalls[0], 60000ul);
    EXPECT_LE(stalls[0], 60101ul);
    for (unsigned long at : infos)
        EXPECT_LT(at, stalls[0]) << "no information message after the first stall report";
    EXPECT_NE(log.text().find("P" + std::to_string(reader->pid) + ": ...B nesting: 1N  cpu: 0"), std::string::npos)
        << log.text().substr(0, 4000);

    orvek::wake_up_process(reader);
    run_ticks_until([&] { return synced; }, 300);
    EXPECT_TRUE(synced);
    EXPECT_TRUE(left);
    orvek::put_task_struct(reader);
}

TEST_F(TasksTrace, ABarrierOnAnEmptyQueueCompletesItsOwnCount)
{
    if (test_support::ran_in_own_process())
        return;
    ASSERT_EQ(orvek::rcu_segcblist_n_cbs(&queue()->cblist), 0);
    unsigned long seq = orvek::rcu_tasks_trace.barrier_seq;
    unsigned long gp_seq = orvek::rcu_tasks_trace.gp_seq;
    bool done = false;
    spawn([&done] {
        orvek::rcu_barrier_tasks_trace();
        done = true;
    });
    run_until_idle();
    EXPECT_TRUE(done);
    EXPECT_EQ(orvek::rcu_tasks_trace.barrier_seq, seq + 4);
    EXPECT_EQ(orvek::rcu_tasks_trace.gp_seq, gp_seq);
    EXPECT_EQ(orvek::rcu_segcblist_n_cbs(&queue()->cblist), 0);
}

TEST_F(TasksTrace, ABarrierWaitsForTheCallbacksQueuedBeforeIt)
{
    if (test_support::ran_in_own_process())
        return;
    orvek::rcu_callback cbs[3]{};
    for (orvek::rcu_callback& cb : cbs)
        orvek::call_rcu_tasks_trace(&cb, count_cb);
    bool done = false;
    spawn([&done] {
        orvek::rcu_barrier_tasks_trace();
        done = true;
    });
    run_ticks_until([&] { return done; }, 200);
    EXPECT_TRUE(done);
    EXPECT_EQ(invoked, 3);
}

// A callback queued without a function is reported with what the slab
// layer knows of its address and skipped; the callbacks after it still run.
TEST_F(TasksTrace, ACallbackWithoutAFunctionIsReportedAndSkipped)
{
    if (test_support::ran_in_own_process())
        return;
    auto* bad = static_cast<orvek::rcu_callback*>(orvek::kzalloc(sizeof(orvek::rcu_callback), orvek::GFP_KERNEL));
    ASSERT_NE(bad, nullptr);
    orvek::rcu_callback after{};
    log.clear();
    orvek::call_rcu_tasks_trace(bad, nullptr);
    orvek::call_rcu_tasks_trace(&after, count_cb);
    bool done = false;
    spawn([&done] {
        orvek::rcu_barrier_tasks_trace();
        done = true;
    });
    run_ticks_until([&] { return done; }, 200);
    EXPECT_TRUE(done);
    EXPECT_EQ(invoked, 1);
    EXPECT_NE(log.text().find(" slab kmalloc-"), std::string::npos) << log.text();
    orvek::kfree(bad);
}

// Without the kthread, a synchronous grace period run by its caller also
// covers the callbacks queued before it, and invokes them.
TEST_F(TasksTrace, WithoutTheKthreadOneSynchronizeRunsTheQueuedCallbacks)
{
    if (test_support::ran_in_own_process())
        return;
    orvek::task_struct* kthread = orvek::rcu_tasks_trace.gp_kthread;
    orvek::rcu_tasks_trace.gp_kthread = nullptr;
    orvek::rcu_callback cb{};
    orvek::call_rcu_tasks_trace(&cb, count_cb);
    bool done = false;
    spawn([&done] {
        orvek::synchronize_rcu_tasks_trace();
        done = true;
    });
    run_until_idle();
    orvek::rcu_tasks_trace.gp_kthread = kthread;
    EXPECT_TRUE(done);
    EXPECT_EQ(invoked, 1);
    EXPECT_EQ(orvek::rcu_segcblist_n_cbs(&queue()->cblist), 0);
}

TEST_F(TasksTrace, ExitOutsideAnySectionLeavesTheTaskChecked)
{
    if (test_support::ran_in_own_process())
        return;
    log.clear();
    orvek::u8 need_qs = 0xff;
    spawn([&need_qs] {
        orvek::exit_tasks_rcu_finish();
        need_qs = orvek::current->trace_special.b.need_qs;
    });
    run_until_idle();
    EXPECT_EQ(need_qs, orvek::TRACE_QS_CHECKED);
    EXPECT_EQ(log.text(), "");
}

TEST_F(TasksTrace, SynchronizeBeforeTheSchedulerStartsWarnsAndReturns)
{
    if (test_support::ran_in_own_process())
        return;
    log.clear();
    int saved = orvek::rcu_scheduler_state;
    orvek::rcu_scheduler_state = orvek::RCU_SCHEDULER_INACTIVE;
    orvek::synchronize_rcu_tasks_trace();
    orvek::rcu_scheduler_state = saved;
    EXPECT_NE(log.text().find("synchronize_RCU Tasks Trace() called too soon"), std::string::npos);
}

}  // namespace
