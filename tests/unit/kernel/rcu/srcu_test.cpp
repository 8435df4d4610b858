// Sleepable RCU domains and rcu_sync.
#include <string>

#include <orvek/rcu_sync.h>
#include <orvek/srcu.h>
#include <orvek/workqueue.h>

#include "rcu_support.h"

namespace {

using rcu_test::RcuTest;
using rcu_test::log_cb;
using rcu_test::logged_cb;

// Gives each case a freshly initialised domain, and the domain is cleaned up before the base
// fixture goes. Nothing drives a grace period by itself here: a case queues work on the domain,
// then runs it through worker() or a direct flush_work(), with run_until_idle() letting the
// spawned tasks reach their next sleep.
class SrcuTest : public RcuTest {
protected:
    void SetUp() override
    {
        RcuTest::SetUp();
        orvek::srcu_init();
        orvek::init_srcu_struct(&ssp);
    }
    void TearDown() override
    {
        orvek::cleanup_srcu_struct(&ssp);
        RcuTest::TearDown();
    }
    // A worker thread runs the domain's grace-period work.
    orvek::task_struct* worker()
    {
        // The work runs in a task of its own because it may have to sleep until readers leave,
        // which the test body must not do. The returned task lets a case look at that sleep.
        return spawn([this] { orvek::flush_work(&ssp.work); });
    }
    orvek::srcu_struct ssp;
};

TEST_F(SrcuTest, SynchronizeWaitsForReadersThatEnteredBefore)
{
    std::string log;
    bool leave = false;
    orvek::task_struct* reader = spawn([&] {
        int idx = orvek::srcu_read_lock(&ssp);
        log += 'r';
        // The flag is tested again after each wake-up, so only a wake-up that follows leave = true
        // ends the section.
        while (!leave)
            sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);  // readers may sleep
        log += 'u';
        orvek::srcu_read_unlock(&ssp, idx);
    });
    run_until_idle();
    // Spawned only once the reader is inside its section, so this grace period has to wait for it.
    spawn([&] {
        orvek::synchronize_srcu(&ssp);
        log += 's';
    });
    run_until_idle();
    worker();
    run_until_idle();
    EXPECT_EQ(log, "r") << "the grace period waits for the reader";
    EXPECT_EQ(ssp.gp_waiting, 1);
    // Set before the wake-up; otherwise the reader would find the flag still false and go back to
    // sleep.
    leave = true;
    orvek::wake_up_process(reader);
    run_until_idle();
    EXPECT_EQ(log, "rus");
    // The index moves twice in a grace period: to 1 while it drains readers and to 2 when it is
    // over.
    EXPECT_EQ(ssp.idx, 2u);
}

TEST_F(SrcuTest, ReaderDuringAGracePeriodUsesTheOtherCounter)
{
    bool leave = false;
    int late_idx = -1;
    orvek::task_struct* reader = spawn([&] {
        int idx = orvek::srcu_read_lock(&ssp);
        while (!leave)
            sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
        orvek::srcu_read_unlock(&ssp, idx);
    });
    run_until_idle();
    std::string log;
    logged_cb a = {{}, 'a', &log};
    orvek::call_srcu(&ssp, &a.head, log_cb);
    // The first reader holds counter 0, so the worker moves the index from 0 to 1 and sleeps
    // there.
    worker();
    run_until_idle();
    EXPECT_EQ(ssp.idx, 1u);  // draining phase 0
    orvek::task_struct* late = spawn([&] {
        late_idx = orvek::srcu_read_lock(&ssp);
        while (leave == false)
            sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
        orvek::srcu_read_unlock(&ssp, late_idx);
    });
    run_until_idle();
    EXPECT_EQ(late_idx, 1);
    // Both readers test this one flag, but a sleeping task sees it only when woken. The late
    // reader therefore stays in its section while the grace period ends.
    leave = true;
    orvek::wake_up_process(reader);  // only the first reader leaves for now
    run_until_idle();
    EXPECT_EQ(log, "a") << "the late reader did not delay the grace period";
    EXPECT_EQ(ssp.idx, 2u);
    // The late reader must finish before the case returns: it uses this function's locals and
    // still holds a section in the domain that TearDown cleans up.
    orvek::wake_up_process(late);
    run_until_idle();
}

TEST_F(SrcuTest, ReaderLeavingInAnInterruptDoesNotWakeTheGracePeriod)
{
    bool leave = false;
    // Kept outside the lambda because the section is entered by the task but left by the test
    // body, which needs the index that the lock returned.
    int idx = -1;
    orvek::task_struct* reader = spawn([&] {
        idx = orvek::srcu_read_lock(&ssp);
        while (!leave)
            sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
    });
    run_until_idle();
    // Queues the domain's work without a callback, so the index is the only sign that the grace
    // period has ended.
    orvek::start_poll_synchronize_srcu(&ssp);
    orvek::task_struct* gp = worker();
    run_until_idle();
    ASSERT_EQ(ssp.gp_waiting, 1);
    // Raising the hardirq part of the preempt count makes the unlock run as if in an interrupt
    // handler. It has to be lowered again before any task is scheduled.
    orvek::preempt_count_add(orvek::HARDIRQ_OFFSET);
    orvek::srcu_read_unlock(&ssp, idx);  // the read section ends in a handler
    orvek::preempt_count_sub(orvek::HARDIRQ_OFFSET);
    EXPECT_EQ(gp->state, orvek::TASK_UNINTERRUPTIBLE) << "not woken from interrupt context";
    // A later task-context reader that leaves wakes it.
    spawn([&] { orvek::srcu_read_unlock(&ssp, orvek::srcu_read_lock(&ssp)); });
    run_until_idle();
    EXPECT_EQ(ssp.idx, 2u);
    // The section itself ended above; this only lets the task run to its end while the locals it
    // refers to still exist.
    leave = true;
    orvek::wake_up_process(reader);
    run_until_idle();
}

TEST_F(SrcuTest, TwoCallbacksBeforeTheWorkRunShareOneGracePeriod)
{
    std::string log;
    logged_cb a = {{}, 'a', &log}, b = {{}, 'b', &log};
    orvek::call_srcu(&ssp, &a.head, log_cb);
    orvek::call_srcu(&ssp, &b.head, log_cb);
    // Both requests arrive at index 0 and need the grace period that ends at 2. The second one
    // does not raise the target to 4.
    EXPECT_EQ(ssp.idx_max, 2u);
    orvek::flush_work(&ssp.work);  // no readers: the grace period does not sleep
    EXPECT_EQ(log, "ab");
    EXPECT_EQ(ssp.idx, 2u);
    EXPECT_FALSE(orvek::work_pending(&ssp.work));
}

TEST_F(SrcuTest, CookiesFollowTheGracePeriodSequence)
{
    EXPECT_EQ(orvek::get_state_synchronize_srcu(&ssp), 2u);
    EXPECT_FALSE(orvek::poll_state_synchronize_srcu(&ssp, 2));
    EXPECT_TRUE(orvek::poll_state_synchronize_srcu(&ssp, 100)) << "further ahead than 3";
    // Set by hand to stand for a grace period in progress. Readers may have entered after it
    // began, so a new cookie must name the end of the next one, 4 and not 2.
    ssp.idx = 1;
    EXPECT_EQ(orvek::get_state_synchronize_srcu(&ssp), 4u);
    EXPECT_FALSE(orvek::poll_state_synchronize_srcu(&ssp, 2));
    // Back to the idle value, so that the real grace period below starts from 0 and its end at 2
    // matches the cookie.
    ssp.idx = 0;
    unsigned long cookie = orvek::start_poll_synchronize_srcu(&ssp);
    EXPECT_EQ(cookie, 2u);
    EXPECT_TRUE(orvek::work_pending(&ssp.work));
    orvek::flush_work(&ssp.work);
    EXPECT_TRUE(orvek::poll_state_synchronize_srcu(&ssp, cookie));
}

TEST_F(SrcuTest, SynchronizeBeforeTheSchedulerStartsReturnsAtOnce)
{
    orvek::rcu_scheduler_state = orvek::RCU_SCHEDULER_INACTIVE;
    // Called from the test body and not from a spawned task, as with the scheduler inactive it
    // must neither sleep nor queue anything.
    orvek::synchronize_srcu(&ssp);
    orvek::rcu_scheduler_starting();
    EXPECT_EQ(ssp.cb_head, nullptr);
    EXPECT_FALSE(orvek::work_pending(&ssp.work));
}

TEST_F(SrcuTest, ZeroedDomainWorksLikeAnInitialisedOne)
{
    // Never passed to init_srcu_struct(): the lock, the counters and the work item all have to be
    // usable from zeroed storage.
    static orvek::srcu_struct zeroed = {};
    std::string log;
    logged_cb a = {{}, 'a', &log};
    orvek::call_srcu(&zeroed, &a.head, log_cb);
    orvek::flush_work(&zeroed.work);
    EXPECT_EQ(log, "a");
}

// ---- rcu_sync ---------------------------------------------------------------------

class RcuSyncTest : public RcuTest {
protected:
    void SetUp() override
    {
        RcuTest::SetUp();
        orvek::rcu_sync_init(&rs);
    }
    void TearDown() override
    {
        // Each case has to balance its enters and exits, since the state must be idle once the
        // destructor has run.
        orvek::rcu_sync_dtor(&rs);
        EXPECT_TRUE(orvek::rcu_sync_is_idle(&rs));
        RcuTest::TearDown();
    }
    orvek::rcu_sync rs;
};

TEST_F(RcuSyncTest, NestedWritersShareOneGracePeriodEachWay)
{
    unsigned long before = orvek::get_state_synchronize_rcu();
    orvek::rcu_sync_enter(&rs);
    EXPECT_EQ(rs.gp_state, orvek::SYNC_PASSED);
    EXPECT_EQ(orvek::get_state_synchronize_rcu(), before + 2) << "one synchronous grace period";
    orvek::rcu_sync_enter(&rs);
    EXPECT_EQ(orvek::get_state_synchronize_rcu(), before + 2);
    // One of two writers leaves, so the state stays passed. Only the last exit starts the way back
    // to idle, which ends in a callback after a grace period.
    orvek::rcu_sync_exit(&rs);
    EXPECT_EQ(rs.gp_state, orvek::SYNC_PASSED);
    orvek::rcu_sync_exit(&rs);
    EXPECT_EQ(rs.gp_state, orvek::SYNC_EXIT);
    grace_period();
    EXPECT_EQ(rs.gp_state, orvek::SYNC_IDLE);
}

TEST_F(RcuSyncTest, EnterBeforeTheExitCallbackDoesNotWait)
{
    orvek::rcu_sync_enter(&rs);
    orvek::rcu_sync_exit(&rs);
    // Read after the first enter, whose own grace period would otherwise be counted.
    unsigned long before = orvek::get_state_synchronize_rcu();
    orvek::rcu_sync_enter(&rs);
    EXPECT_EQ(orvek::get_state_synchronize_rcu(), before) << "no grace period waited for";
    EXPECT_EQ(rs.gp_state, orvek::SYNC_EXIT);
    // The callback of the earlier exit now finds a writer inside and moves the state to passed
    // instead of idle.
    grace_period();
    EXPECT_EQ(rs.gp_state, orvek::SYNC_PASSED);
    orvek::rcu_sync_exit(&rs);
    grace_period();
}

TEST_F(RcuSyncTest, ExitEnterExitReplaysTheCallbackOnce)
{
    orvek::rcu_sync_enter(&rs);
    orvek::rcu_sync_exit(&rs);
    orvek::rcu_sync_enter(&rs);
    orvek::rcu_sync_exit(&rs);
    EXPECT_EQ(rs.gp_state, orvek::SYNC_REPLAY);
    // The first callback only turns the replay into a new exit and queues itself again, because
    // the second exit came after its grace period had been asked for. It takes another one to
    // reach idle.
    grace_period();
    EXPECT_EQ(rs.gp_state, orvek::SYNC_EXIT);
    grace_period();
    EXPECT_EQ(rs.gp_state, orvek::SYNC_IDLE);
}

TEST_F(RcuSyncTest, SecondWriterWaitsWhileTheFirstIsEntering)
{
    // The first writer's grace period is a real one here: the second writer
    // arrives while the state is still "entering".
    rs.gp_state = orvek::SYNC_ENTER;
    // Counts the pretended first writer, which never calls rcu_sync_enter().
    rs.gp_count = 1;
    bool entered = false;
    spawn([&] {
        orvek::rcu_sync_enter(&rs);
        entered = true;
        orvek::rcu_sync_exit(&rs);
    });
    run_until_idle();
    EXPECT_FALSE(entered);
    orvek::rcu_sync_func(&rs.cb);  // the first writer's grace period ends
    run_until_idle();
    EXPECT_TRUE(entered);
    // The exit for the count set by hand above; the second writer has already made its own.
    orvek::rcu_sync_exit(&rs);
    grace_period();
}

}  // namespace
