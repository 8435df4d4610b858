// Sleepable RCU domains on the booted board: each domain's grace periods are
// driven by its work item, which a worker of the system per-CPU workqueue
// runs. The tests run as PID 1; readers and writers are kernel threads.
#include <string>

#include <gtest/gtest.h>

#include <orvek/preempt.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/srcu.h>
#include <orvek/workqueue.h>

#include "workqueue_internal.h"
#include "lib/test_support.h"
#include "lib/workqueue_boot.h"

namespace {

// A callback that appends its name to a log when it runs.
struct logged_cb {
    // Must stay the first member, because log_cb casts the address of the record to the address of
    // the whole structure.
    orvek::rcu_callback head;
    char name;
    std::string* log;
};

void log_cb(orvek::rcu_callback* h)
{
    auto* c = reinterpret_cast<logged_cb*>(h);
    *c->log += c->name;
}

// Sleeps once in the given state. The state is set before schedule() so that a wake-up arriving in
// between makes the thread runnable again instead of being lost. Callers recheck their condition
// in a loop, since a return does not prove that it holds.
void sleep_in(long state)
{
    orvek::set_current_state(state);
    orvek::schedule();
}

class SrcuTest : public ::testing::Test {
protected:
    void SetUp() override { orvek::init_srcu_struct(&ssp); }
    void TearDown() override
    {
        orvek::cleanup_srcu_struct(&ssp);
        run_until_idle();
        // The one runnable thread is the one running the tests. Workers have to go back to sleep
        // first, hence the run until idle before the count.
        EXPECT_EQ(orvek::nr_running(), 1u) << "every thread a test made has finished";
    }
    static void run_until_idle() { wq_boot::run_queued_work(); }
    // The worker executing the domain's work item now, or null.
    orvek::task_struct* gp_worker()
    {
        orvek::worker_pool* pool = orvek::get_work_pool(&ssp.work);
        if (!pool)
            return nullptr;
        // The lock covers only the search. Callers use the returned task afterwards, while its
        // worker is still held in the grace period by a reader.
        unsigned long flags = orvek::spin_lock_irqsave(&pool->lock);
        orvek::worker* w = orvek::find_worker_executing_work(pool, &ssp.work);
        orvek::spin_unlock_irqrestore(&pool->lock, flags);
        return w ? w->task : nullptr;
    }
    orvek::srcu_struct ssp;
};

TEST_F(SrcuTest, SynchronizeWaitsForReadersThatEnteredBefore)
{
    std::string log;
    bool leave = false;
    orvek::task_struct* reader = wq_boot::spawn([&] {
        int idx = orvek::srcu_read_lock(&ssp);
        log += 'r';
        while (!leave)
            sleep_in(orvek::TASK_UNINTERRUPTIBLE);  // readers may sleep
        log += 'u';
        orvek::srcu_read_unlock(&ssp, idx);
    });
    run_until_idle();
    wq_boot::spawn([&] {
        orvek::synchronize_srcu(&ssp);
        log += 's';
    });
    run_until_idle();
    EXPECT_EQ(log, "r") << "the grace period waits for the reader";
    // The grace period has found the reader's counter above zero and sleeps until an unlock wakes
    // it.
    EXPECT_EQ(ssp.gp_waiting, 1);
    EXPECT_NE(gp_worker(), nullptr) << "a worker runs the grace period";
    // Has to be set before the wake-up; otherwise the reader would find it false and go back to
    // sleep.
    leave = true;
    orvek::wake_up_process(reader);
    run_until_idle();
    EXPECT_EQ(log, "rus");
    // One whole grace period adds 2 to the index: it becomes odd at the start and even again at
    // the end.
    EXPECT_EQ(ssp.idx, 2u);
}

TEST_F(SrcuTest, ReaderDuringAGracePeriodUsesTheOtherCounter)
{
    bool leave = false;
    int late_idx = -1;
    orvek::task_struct* reader = wq_boot::spawn([&] {
        int idx = orvek::srcu_read_lock(&ssp);
        while (!leave)
            sleep_in(orvek::TASK_UNINTERRUPTIBLE);
        orvek::srcu_read_unlock(&ssp, idx);
    });
    run_until_idle();
    std::string log;
    logged_cb a = {{}, 'a', &log};
    orvek::call_srcu(&ssp, &a.head, log_cb);
    run_until_idle();
    EXPECT_EQ(ssp.idx, 1u);  // draining phase 0
    orvek::task_struct* late = wq_boot::spawn([&] {
        late_idx = orvek::srcu_read_lock(&ssp);
        while (leave == false)
            sleep_in(orvek::TASK_UNINTERRUPTIBLE);
        orvek::srcu_read_unlock(&ssp, late_idx);
    });
    run_until_idle();
    // The first reader entered at index 0 and holds counter 0. At index 1 new readers take counter
    // 1, so the grace period waits only for readers that were there before it.
    EXPECT_EQ(late_idx, 1);
    leave = true;
    // The flag is shared by both readers, but the late one stays asleep inside its section until
    // it is woken separately further down.
    orvek::wake_up_process(reader);  // only the first reader leaves for now
    run_until_idle();
    EXPECT_EQ(log, "a") << "the late reader did not delay the grace period";
    EXPECT_EQ(ssp.idx, 2u);
    orvek::wake_up_process(late);
    run_until_idle();
}

TEST_F(SrcuTest, ReaderLeavingInAnInterruptDoesNotWakeTheGracePeriod)
{
    bool leave = false;
    int idx = -1;
    orvek::task_struct* reader = wq_boot::spawn([&] {
        // The index is kept outside the thread because the test ends this read section itself,
        // from a simulated interrupt. The thread only takes the lock and then sleeps.
        idx = orvek::srcu_read_lock(&ssp);
        while (!leave)
            sleep_in(orvek::TASK_UNINTERRUPTIBLE);
    });
    run_until_idle();
    // Starts a grace period without needing a callback.
    orvek::start_poll_synchronize_srcu(&ssp);
    run_until_idle();
    ASSERT_EQ(ssp.gp_waiting, 1);
    orvek::task_struct* gp = gp_worker();
    ASSERT_NE(gp, nullptr);
    orvek::preempt_count_add(orvek::HARDIRQ_OFFSET);
    // The counter drops to zero here, but no wake-up follows in interrupt context, so the worker
    // stays asleep.
    orvek::srcu_read_unlock(&ssp, idx);  // the read section ends in a handler
    orvek::preempt_count_sub(orvek::HARDIRQ_OFFSET);
    EXPECT_EQ(gp->state, orvek::TASK_UNINTERRUPTIBLE) << "not woken from interrupt context";
    // A later task-context reader that leaves wakes it.
    wq_boot::spawn([&] { orvek::srcu_read_unlock(&ssp, orvek::srcu_read_lock(&ssp)); });
    // The short reader came during the grace period and used the other counter. Its unlock still
    // wakes the worker, which then finds the first counter at zero and finishes.
    run_until_idle();
    EXPECT_EQ(ssp.idx, 2u);
    // The thread still refers to variables of this function, so it has to finish before the test
    // returns.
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
    // Both callbacks ask for the same target, 2. Separate grace periods would have taken the index
    // to 4.
    EXPECT_EQ(ssp.idx_max, 2u);
    orvek::flush_work(&ssp.work);  // no readers: the grace period does not sleep
    EXPECT_EQ(log, "ab");
    EXPECT_EQ(ssp.idx, 2u);
    EXPECT_FALSE(orvek::work_pending(&ssp.work));
}

// A callback queued without a function is reported with what the slab layer
// knows of its address and skipped; the callbacks after it still run.
TEST_F(SrcuTest, CallbackWithoutAFunctionIsReportedAndSkipped)
{
    std::string order;
    // Allocated from the slab and not on the stack, so that the report has a slab cache to name.
    auto* bad = static_cast<orvek::rcu_callback*>(orvek::kzalloc(sizeof(orvek::rcu_callback), orvek::GFP_KERNEL));
    ASSERT_NE(bad, nullptr);
    logged_cb after = {{}, 'z', &order};
    libtest::log_capture log;
    orvek::call_srcu(&ssp, bad, nullptr);
    orvek::call_srcu(&ssp, &after.head, log_cb);
    orvek::flush_work(&ssp.work);
    EXPECT_EQ(order, "z");
    EXPECT_NE(log.text().find("without a function"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(" slab kmalloc-"), std::string::npos) << log.text();
    // No function took over the record, so the test still owns it.
    orvek::kfree(bad);
}

TEST_F(SrcuTest, CookiesFollowTheGracePeriodSequence)
{
    // At index 0 the next full grace period ends at 2. At index 1 one is already running and may
    // have begun too early for the caller, so the cookie is 4, the end of the one after it.
    EXPECT_EQ(orvek::get_state_synchronize_srcu(&ssp), 2u);
    EXPECT_FALSE(orvek::poll_state_synchronize_srcu(&ssp, 2));
    // A valid cookie is at most 3 ahead, as with index 1 and cookie 4. Anything further is taken
    // for an old value that the sequence has already passed.
    EXPECT_TRUE(orvek::poll_state_synchronize_srcu(&ssp, 100)) << "further ahead than 3";
    ssp.idx = 1;
    EXPECT_EQ(orvek::get_state_synchronize_srcu(&ssp), 4u);
    EXPECT_FALSE(orvek::poll_state_synchronize_srcu(&ssp, 2));
    // Index 1 was set by hand with no grace period running, so it is put back before a real one
    // starts.
    ssp.idx = 0;
    unsigned long cookie = orvek::start_poll_synchronize_srcu(&ssp);
    EXPECT_EQ(cookie, 2u);
    EXPECT_TRUE(orvek::work_pending(&ssp.work));
    orvek::flush_work(&ssp.work);
    EXPECT_TRUE(orvek::poll_state_synchronize_srcu(&ssp, cookie));
}

TEST_F(SrcuTest, SynchronizeBeforeTheSchedulerStartsReturnsAtOnce)
{
    int state = orvek::rcu_scheduler_state;
    // This state is global, so the saved value is restored right after the call; later tests need
    // a running scheduler.
    orvek::rcu_scheduler_state = orvek::RCU_SCHEDULER_INACTIVE;
    orvek::synchronize_srcu(&ssp);
    orvek::rcu_scheduler_state = state;
    EXPECT_EQ(ssp.cb_head, nullptr);
    EXPECT_FALSE(orvek::work_pending(&ssp.work));
}

TEST_F(SrcuTest, ZeroedDomainWorksLikeAnInitialisedOne)
{
    static orvek::srcu_struct zeroed = {};
    std::string log;
    logged_cb a = {{}, 'a', &log};
    // No init call comes before this one: an all-zero domain must already count as idle, with an
    // empty callback list and a usable work item.
    orvek::call_srcu(&zeroed, &a.head, log_cb);
    orvek::flush_work(&zeroed.work);
    EXPECT_EQ(log, "a");
}

}  // namespace

// The tests run as PID 1 of the board booted to the workqueue stage.
int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The arguments are parsed before this call, since the tests it runs depend on the options
    // given there.
    return wq_boot::run_all_tests_in_kernel();
}
