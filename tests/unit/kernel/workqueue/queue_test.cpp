// Queueing, delaying, cancelling and flushing items, checked against a small
// model of what each call promises.
#include <random>
#include <vector>

#include "wq_support.h"

namespace {

using wq_test::WqTest;

// One item of the model: bound to one workqueue, plain or delayed.
struct model_item {
    // Plain items use this type too, through dw.work, so model_fn can find its way back to either
    // kind by the same steps.
    orvek::delayed_work dw;
    bool delayed = false;
    orvek::workqueue* wq = nullptr;
    // Shared by all items of one workqueue, which is what lets a single run see that the workqueue
    // as a whole is over its limit.
    int* wq_running = nullptr;
    int wq_limit = 0;
    int running = 0;    // instances running now
    int completed = 0;  // finished runs
    // Up by one when a call queues a new instance, down by one when a cancel removes a pending
    // one. Once everything is flushed it must equal completed.
    long expected = 0;  // queued instances not cancelled
    bool overlap = false, over_limit = false;
    // Ticks that a run sleeps. It is read when the run gets there, not when the item is queued, so
    // a later step on the same item can still change it.
    unsigned sleep_next = 0;
};

// Counts itself in before the sleep and out after it, so runs that overlap in time see each
// other's counts. The two flags are never cleared, so a breach is still visible long after the run
// that found it.
void model_fn(orvek::work_struct* work)
{
    auto* it = container_of(orvek::to_delayed_work(work), model_item, dw);
    if (++it->running > 1)
        it->overlap = true;
    if (++*it->wq_running > it->wq_limit)
        it->over_limit = true;
    // Some runs sleep, so that other items and other workers get going.
    if (it->sleep_next)
        orvek::schedule_timeout_uninterruptible(long(it->sleep_next));
    --*it->wq_running;
    --it->running;
    ++it->completed;
}

// Makes 3000 random calls on nine items and keeps expected in step with what each call returned.
// Limits are checked inside the runs, waiting is checked right after the calls that promise it,
// and the totals are compared once all is flushed.
TEST_F(WqTest, RandomCallsMatchTheModel)
{
    // Three workqueues with limits 1-3, the last one unbound.
    int limits[3] = {1, 2, 3};
    int running[3] = {};
    orvek::workqueue* wqs[3] = {
        orvek::alloc_workqueue("model1", 0, 1),
        orvek::alloc_workqueue("model2", 0, 2),
        orvek::alloc_workqueue("model3", orvek::WQ_UNBOUND, 3),
    };
    for (auto* wq : wqs)
        ASSERT_NE(wq, nullptr);
    // Sized once and never grown: queued items are linked by address, so they must not move.
    std::vector<model_item> items(9);
    for (size_t i = 0; i < items.size(); ++i) {
        model_item& it = items[i];
        // Items 0, 3 and 6 are plain and share the workqueue of limit 1; the others are delayed.
        // Item 4, for example, has 4 % 3 = 1: delayed, on "model2" with limit 2.
        it.delayed = i % 3 != 0;
        it.wq = wqs[i % 3];
        it.wq_running = &running[i % 3];
        it.wq_limit = limits[i % 3];
        orvek::INIT_DELAYED_WORK(&it.dw, model_fn);
    }

    // The fixed seed gives the same series of calls each time, since no draw depends on what a
    // call returned.
    std::mt19937 rng(2024);
    for (int step = 0; step < 3000; ++step) {
        model_item& it = items[rng() % items.size()];
        // About one step in four asks for a sleep of 1 to 3 ticks; the others set 0, for no sleep.
        it.sleep_next = rng() % 4 == 0 ? rng() % 3 + 1 : 0;
        switch (rng() % 8) {
        case 0:
        case 1:
            // False means that the item was already pending: the call adds no run, so expected
            // stays as it is.
            if (it.delayed ? orvek::queue_delayed_work(it.wq, &it.dw, rng() % 4)
                           : orvek::queue_work(it.wq, &it.dw.work))
                ++it.expected;
            break;
        case 2:
            // A plain item has no timer to modify, so the step does nothing for it.
            if (!it.delayed)
                break;
            // Takes over a pending instance, or queues a new one.
            if (!orvek::mod_delayed_work(it.wq, &it.dw, rng() % 4))
                ++it.expected;
            break;
        case 3:
            // True only when a pending instance was removed. One that is already running goes on
            // to its end and stays in expected.
            if (it.delayed ? orvek::cancel_delayed_work(&it.dw) : orvek::cancel_work(&it.dw.work))
                --it.expected;
            break;
        case 4:
            if (it.delayed ? orvek::cancel_delayed_work_sync(&it.dw) : orvek::cancel_work_sync(&it.dw.work))
                --it.expected;
            EXPECT_EQ(it.running, 0) << "step " << step << ": no instance runs after a synchronous cancel";
            EXPECT_FALSE(orvek::work_pending(&it.dw.work));
            break;
        case 5: {
            // Nothing else queues items, so this is the number of runs due by the end of the
            // flush. With 4 completed, one running and one pending it is 6, and waiting for the
            // running one alone would leave completed at 5.
            long target = it.expected;
            if (it.delayed)
                orvek::flush_delayed_work(&it.dw);
            else
                orvek::flush_work(&it.dw.work);
            EXPECT_GE(it.completed, target) << "step " << step << ": the flush waited for the queued instance";
            break;
        }
        case 6:
            wq_test::sleep_ticks(long(rng() % 3));
            break;
        default:
            orvek::yield();
            break;
        }
        // The flags belong to the item picked in this step and may have been set during an earlier
        // one, so the step printed is where the breach was noticed. Items not picked again are
        // checked after the loop.
        ASSERT_FALSE(it.overlap) << "step " << step << ": two instances of one item at once";
        ASSERT_FALSE(it.over_limit) << "step " << step << ": more items active than the limit";
    }
    // Delayed items come first: one whose timer is still armed is not on its workqueue yet, and
    // flush_workqueue would not wait for it.
    for (model_item& it : items) {
        if (it.delayed)
            orvek::flush_delayed_work(&it.dw);
        else
            orvek::flush_work(&it.dw.work);
    }
    for (auto* wq : wqs)
        orvek::flush_workqueue(wq);
    long total = 0;
    for (model_item& it : items)
        total += it.completed;
    // Guards against a series in which nearly everything is cancelled, where equal totals would
    // prove little.
    EXPECT_GT(total, 300) << "the calls ran many items";
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].completed, items[i].expected) << "item " << i << ": one run per successful queue";
        EXPECT_FALSE(items[i].overlap);
        EXPECT_FALSE(items[i].over_limit);
    }
    for (auto* wq : wqs)
        wq_test::destroy(wq);
}

// A null hold lets the item run straight through. With a gate set, the item stays running until
// the test opens it.
struct counted {
    orvek::work_struct work;
    int runs = 0;
    wq_test::gate* hold = nullptr;
    orvek::task_struct* ran_on = nullptr;
};

void counted_fn(orvek::work_struct* work)
{
    auto* c = container_of(work, counted, work);
    // Set before the wait, so the test can read which task runs the item while it is still held.
    c->ran_on = orvek::current;
    if (c->hold)
        c->hold->wait();
    ++c->runs;
}

TEST_F(WqTest, QueueingWhilePendingOrRunning)
{
    orvek::workqueue* wq = orvek::alloc_workqueue("requeue", 0, 2);
    ASSERT_NE(wq, nullptr);
    wq_test::gate hold;
    counted c;
    c.hold = &hold;
    orvek::INIT_WORK(&c.work, counted_fn);
    EXPECT_TRUE(orvek::queue_work(wq, &c.work));
    EXPECT_FALSE(orvek::queue_work(wq, &c.work)) << "already pending";
    wq_test::run_tasks();
    orvek::worker* w = wq_test::executing_worker(&c.work);
    ASSERT_NE(w, nullptr) << "the first instance waits at the gate";
    // The pending bit is cleared before the function is called, so a running item can be queued
    // again; the call above failed because that bit was still set.
    EXPECT_TRUE(orvek::queue_work(wq, &c.work)) << "queueing while it runs";
    wq_test::run_tasks();
    EXPECT_EQ(orvek::work_busy(&c.work), 3u) << "pending and running";
    EXPECT_EQ(c.runs, 0) << "never two instances at once";
    // Saved now because the second run overwrites ran_on.
    orvek::task_struct* first = c.ran_on;
    hold.open();
    // Waits for the instance queued last, and so for both runs. One opening is enough for the two
    // of them, although each waits at the same gate.
    orvek::flush_work(&c.work);
    EXPECT_EQ(c.runs, 2);
    EXPECT_EQ(c.ran_on, first) << "the new instance follows on the same worker";
    EXPECT_EQ(orvek::work_busy(&c.work), 0u);
    wq_test::destroy(wq);
}

TEST_F(WqTest, SecondItemWaitsInactiveUnderLimitOne)
{
    orvek::workqueue* wq = orvek::alloc_workqueue("limit1", 0, 1);
    ASSERT_NE(wq, nullptr);
    wq_test::gate hold;
    counted a, b;
    a.hold = &hold;
    orvek::INIT_WORK(&a.work, counted_fn);
    orvek::INIT_WORK(&b.work, counted_fn);
    orvek::queue_work(wq, &a.work);
    orvek::queue_work(wq, &b.work);
    // Checked before any task gets to run, so both items are as queue_work left them. The mask
    // keeps the four low flag bits and drops the rest of the word.
    EXPECT_EQ(b.work.data & 0xf, orvek::WORK_STRUCT_PENDING | orvek::WORK_STRUCT_INACTIVE | orvek::WORK_STRUCT_PWQ);
    EXPECT_TRUE(orvek::workqueue_congested(0, wq));
    wq_test::run_tasks();
    EXPECT_EQ(b.runs, 0) << "inactive while the first is active";
    hold.open();
    orvek::flush_workqueue(wq);
    EXPECT_EQ(a.runs, 1);
    EXPECT_EQ(b.runs, 1);
    EXPECT_FALSE(orvek::workqueue_congested(0, wq));
    wq_test::destroy(wq);
}

TEST_F(WqTest, DelayedItemWaitsForItsTimer)
{
    orvek::delayed_work dw;
    static int runs;
    runs = 0;
    orvek::INIT_DELAYED_WORK(&dw, [](orvek::work_struct*) { ++runs; });
    EXPECT_TRUE(orvek::queue_delayed_work(orvek::system_wq, &dw, 5));
    // The item joins a pool workqueue only when its timer fires, so the PWQ bit is still clear.
    EXPECT_EQ(dw.work.data & 0xf, orvek::WORK_STRUCT_PENDING) << "pending without a pool workqueue";
    wq_test::sleep_ticks(4);
    EXPECT_EQ(runs, 0);
    // Re-armed with a longer delay: still pending, so true.
    EXPECT_TRUE(orvek::mod_delayed_work(orvek::system_wq, &dw, 10));
    // Tick 12 in all: past the first expiry at 5, but short of the new one at 4 + 10 = 14. A run
    // by now would mean that the old timer was still armed.
    wq_test::sleep_ticks(8);
    EXPECT_EQ(runs, 0);
    // Now 11 ticks after the re-arming, one more than the delay, which leaves room for a timer
    // that is handled at the tick after its expiry.
    wq_test::sleep_ticks(3);
    EXPECT_EQ(runs, 1);
    // On an idle item: false, and it is queued.
    EXPECT_FALSE(orvek::mod_delayed_work(orvek::system_wq, &dw, 0));
    wq_test::run_tasks();
    EXPECT_EQ(runs, 2);
    // A synchronous cancel of an armed timer: the item never runs.
    orvek::queue_delayed_work(orvek::system_wq, &dw, 3);
    EXPECT_TRUE(orvek::cancel_delayed_work_sync(&dw));
    // Longer than the delay of 3, so a timer left armed would have fired by now.
    wq_test::sleep_ticks(5);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(dw.work.data, orvek::WORK_STRUCT_NO_POOL);
}

TEST_F(WqTest, ProcessContextAndCurrentWork)
{
    // Static, as the deferred call uses it after execute_in_process_context has returned.
    static orvek::execute_work ew;
    static int calls;
    static orvek::work_struct* seen;
    calls = 0;
    EXPECT_EQ(orvek::current_work(), nullptr) << "not a worker";
    auto fn = [](orvek::work_struct* w) {
        ++calls;
        seen = orvek::current_work();
        (void)w;
    };
    EXPECT_EQ(orvek::execute_in_process_context(fn, &ew), 0);
    EXPECT_EQ(calls, 1) << "run at once in task context";
    // Makes the context look like a hard interrupt, where the function may not be called directly:
    // it is queued through ew and the result is 1. The count must be back to normal before
    // run_tasks lets tasks switch.
    orvek::preempt_count_add(orvek::HARDIRQ_OFFSET);
    EXPECT_EQ(orvek::execute_in_process_context(fn, &ew), 1);
    orvek::preempt_count_sub(orvek::HARDIRQ_OFFSET);
    EXPECT_EQ(calls, 1);
    wq_test::run_tasks();
    EXPECT_EQ(calls, 2) << "later, on a worker";
    // On the worker, current_work is the item embedded in ew. The direct call ran outside a
    // worker.
    EXPECT_EQ(seen, &ew.work);
}

TEST_F(WqTest, QueueWorkNodeOnAPerCpuWorkqueueWarnsAndQueues)
{
    libtest::log_capture log;
    static int runs;
    runs = 0;
    orvek::work_struct w;
    orvek::INIT_WORK(&w, [](orvek::work_struct*) { ++runs; });
    EXPECT_TRUE(orvek::queue_work_node(0, orvek::system_wq, &w));
    orvek::flush_work(&w);
    EXPECT_EQ(runs, 1);
    // The warning names the source file it comes from, so its path is enough to recognise it.
    EXPECT_NE(log.text().find("kernel/workqueue"), std::string::npos) << log.text();
}

}  // namespace

namespace {

// The item is pending from the moment it is queued, but reaches the workqueue only from the RCU
// callback. That is why a second call fails and the PWQ bit is clear.
TEST_F(WqTest, RcuWorkIsQueuedAfterAGracePeriod)
{
    static int runs;
    runs = 0;
    orvek::rcu_work rw;
    orvek::INIT_RCU_WORK(&rw, [](orvek::work_struct*) { ++runs; });
    EXPECT_TRUE(orvek::queue_rcu_work(orvek::system_wq, &rw));
    EXPECT_FALSE(orvek::queue_rcu_work(orvek::system_wq, &rw)) << "already pending";
    EXPECT_EQ(rw.work.data & 0xf, orvek::WORK_STRUCT_PENDING) << "waits for the grace period";
    // Has to wait for the grace period first and then for the run; waiting for the work alone
    // could return before it was even queued.
    EXPECT_TRUE(orvek::flush_rcu_work(&rw));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(orvek::flush_rcu_work(&rw)) << "idle";
}

}  // namespace
