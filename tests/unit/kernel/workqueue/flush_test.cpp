// Flushing workqueues with their sixteen colours, cancelling a running item
// from two tasks, and draining.
#include <string>
#include <vector>

#include <orvek/sprintf.h>

#include "wq_support.h"

namespace {

using wq_test::WqTest;

// The work is embedded so that held_fn can get from the work pointer back to the whole item. hold
// must be set before the item is queued, because held_fn uses it without a null check.
struct held_item {
    orvek::work_struct work;
    wq_test::gate* hold;
    int runs = 0;
};

void held_fn(orvek::work_struct* work)
{
    auto* h = container_of(work, held_item, work);
    // runs goes up only once the gate is open, so a count of 0 also covers an item that has
    // started and is blocked here.
    h->hold->wait();
    ++h->runs;
}

// Counts the entries by walking until the walk is back at the head, so an empty list, whose head
// points to itself, gives 0. The callers hold wq->mutex, which keeps the list still meanwhile.
size_t list_length(orvek::list_head* head)
{
    size_t n = 0;
    for (orvek::list_head* p = head->next; p != head; p = p->next)
        ++n;
    return n;
}

TEST_F(WqTest, SixteenConcurrentFlushesTheLastInOverflow)
{
    orvek::workqueue* wq = orvek::alloc_workqueue("flushy", 0, 1);
    ASSERT_NE(wq, nullptr);
    wq_test::gate hold;
    held_item busy{{}, &hold};
    orvek::INIT_WORK(&busy.work, held_fn);
    orvek::queue_work(wq, &busy.work);
    // The item has to be in flight before the first flush starts, otherwise that flush would have
    // nothing to wait for.
    wq_test::run_tasks();
    int done = 0;
    for (int i = 0; i < 16; ++i) {
        wq_boot::spawn([&] {
            orvek::flush_workqueue(wq);
            ++done;
        });
        // Letting each flusher run until it blocks before the next is spawned makes them enter in
        // order, so it is the 16th that finds no colour left.
        wq_test::run_tasks();
    }
    EXPECT_EQ(done, 0) << "every flush waits for the running item";
    orvek::mutex_lock(&wq->mutex);
    EXPECT_NE(wq->first_flusher, nullptr);
    // The first flusher is kept in first_flusher and not in this queue: 15 colours held, less 1,
    // leaves 14.
    EXPECT_EQ(list_length(&wq->flusher_queue), 14u) << "15 flushers hold a colour, the first one included";
    EXPECT_EQ(list_length(&wq->flusher_overflow), 1u) << "the 16th waits for a free colour";
    // Adding 16 keeps the difference from going negative once work_color has wrapped: colours 2
    // and 3 give (2 - 3 + 16) % 16 = 15, the same distance as 15 and 0.
    EXPECT_EQ((wq->work_color - wq->flush_color + 16) % 16, 15);
    orvek::mutex_unlock(&wq->mutex);
    hold.open();
    wq_test::run_tasks();
    EXPECT_EQ(done, 16);
    EXPECT_EQ(busy.runs, 1);
    // Read without the mutex: done is 16, so no flusher is left to change these fields.
    EXPECT_EQ(wq->first_flusher, nullptr);
    EXPECT_EQ(wq->work_color, wq->flush_color) << "no flush in progress";
    EXPECT_TRUE(orvek::list_empty(&wq->flusher_overflow));
    wq_test::destroy(wq);
}

TEST_F(WqTest, TwoCancellersOfARunningItem)
{
    wq_test::gate hold;
    held_item item{{}, &hold};
    orvek::INIT_WORK(&item.work, held_fn);
    orvek::queue_work(orvek::system_wq, &item.work);
    wq_test::run_tasks();
    // The item must be running by now. If it were still pending, the first cancel would remove it
    // and return true without waiting.
    ASSERT_NE(wq_test::executing_worker(&item.work), nullptr);
    // The calls return a bool, stored as 0 or 1, so -1 means that the canceller has not come back
    // yet.
    int results[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        // i is captured by value because the loop moves on while the task still waits; results and
        // item are shared by reference.
        wq_boot::spawn([&, i] { results[i] = orvek::cancel_work_sync(&item.work); });
        wq_test::run_tasks();
    }
    EXPECT_EQ(results[0], -1) << "the first canceller waits for the run";
    EXPECT_EQ(results[1], -1) << "the second waits for the first";
    hold.open();
    wq_test::run_tasks();
    EXPECT_EQ(results[0], 0) << "nothing was pending";
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(item.runs, 1);
    EXPECT_EQ(item.work.data, orvek::WORK_STRUCT_NO_POOL);
}

TEST_F(WqTest, FlushWorkWaitsOnlyForTheRunningInstance)
{
    wq_test::gate hold;
    held_item item{{}, &hold};
    orvek::INIT_WORK(&item.work, held_fn);
    EXPECT_FALSE(orvek::flush_work(&item.work)) << "idle: nothing to wait for";
    orvek::queue_work(orvek::system_wq, &item.work);
    wq_test::run_tasks();
    bool flushed = false;
    wq_boot::spawn([&] { flushed = orvek::flush_work(&item.work); });
    wq_test::run_tasks();
    EXPECT_FALSE(flushed);
    hold.open();
    wq_test::run_tasks();
    EXPECT_TRUE(flushed);
    EXPECT_EQ(item.runs, 1);
}

// Work functions get nothing but the work pointer, and the lambdas below capture nothing, so what
// they share is kept at namespace scope.
orvek::workqueue* drained;
orvek::work_struct chained, outsider_trigger, outsider;
int chained_runs;

// Queues itself again after runs 1, 2 and 3 but not after run 4, so a drain that follows the chain
// ends at four. Run 2 also starts the trigger, while the chain still has runs to go.
void chained_fn(orvek::work_struct* work)
{
    ++chained_runs;
    if (chained_runs == 2)
        orvek::queue_work(orvek::system_wq, &outsider_trigger);
    if (chained_runs < 4)
        orvek::queue_work(drained, work);  // its own item: allowed while draining
}

TEST_F(WqTest, DrainRunsChainedItemsAndRefusesOthers)
{
    libtest::log_capture log;
    drained = orvek::alloc_workqueue("drained", 0, 0);
    ASSERT_NE(drained, nullptr);
    chained_runs = 0;
    static int outsider_runs;
    outsider_runs = 0;
    orvek::INIT_WORK(&chained, chained_fn);
    orvek::INIT_WORK(&outsider, [](orvek::work_struct*) { ++outsider_runs; });
    orvek::INIT_WORK(&outsider_trigger, [](orvek::work_struct*) { orvek::queue_work(drained, &outsider); });
    orvek::queue_work(drained, &chained);
    orvek::drain_workqueue(drained);
    EXPECT_EQ(chained_runs, 4) << "the drain ends after the fourth run";
    // The trigger runs on system_wq, so the drain does not wait for it. Without this flush the
    // check below could pass just because the outsider had not been queued yet.
    orvek::flush_work(&outsider_trigger);
    EXPECT_EQ(outsider_runs, 0) << "an item of another workqueue was refused";
    EXPECT_NE(log.text().find("WARNING"), std::string::npos) << log.text();
    EXPECT_FALSE(drained->flags & orvek::__WQ_DRAINING);
    orvek::INIT_WORK(&outsider, [](orvek::work_struct*) {});  // it kept its pending bit
    wq_test::destroy(drained);
}

}  // namespace

namespace {

using wq_test::ps;

// Does nothing; the test needs its address, by which the log line names the item.
void plain_fn(orvek::work_struct*) {}

// With a limit of one, second stays inactive as long as first is held at the gate. Both flushes
// therefore put their barriers behind an item that no worker has taken yet.
TEST_F(WqTest, BarriersBehindAnInactiveItemStayLinkedAndMoveWithIt)
{
    orvek::workqueue* wq = orvek::alloc_workqueue("barriers", 0, 1);
    ASSERT_NE(wq, nullptr);
    wq_test::gate hold;
    held_item first{{}, &hold};
    orvek::INIT_WORK(&first.work, held_fn);
    orvek::work_struct second;
    orvek::INIT_WORK(&second, plain_fn);
    orvek::queue_work(wq, &first.work);
    wq_test::run_tasks();
    orvek::queue_work(wq, &second);  // inactive behind the running one
    bool flushed[2] = {};
    // The tasks are kept for their pids, which the log prints with each barrier.
    orvek::task_struct* flusher[2];
    for (int i = 0; i < 2; ++i) {
        flusher[i] = wq_boot::spawn([&, i] { flushed[i] = orvek::flush_work(&second); });
        wq_test::run_tasks();
    }
    EXPECT_TRUE(second.data & orvek::WORK_STRUCT_LINKED) << "the item is linked to its barrier";
    {
        libtest::log_capture log;
        orvek::show_one_workqueue(wq);
        // Each barrier goes right after the item, linked on to the one
        // before: the newest comes first.
        std::string inactive = "    inactive: " + ps(reinterpret_cast<void*>(plain_fn)) + " BAR(" +
                               std::to_string(flusher[1]->pid) + ") BAR(" + std::to_string(flusher[0]->pid) + ")\n";
        EXPECT_NE(log.text().find(inactive), std::string::npos) << log.text();
    }
    // Once first ends, second becomes active and takes its barriers along; each barrier then wakes
    // its own flusher. A barrier left behind would keep its flushed entry false.
    hold.open();
    wq_test::run_tasks();
    EXPECT_TRUE(flushed[0]);
    EXPECT_TRUE(flushed[1]) << "both barriers moved with the item and ran after it";
    orvek::mutex_lock(&wq->mutex);
    EXPECT_TRUE(orvek::list_empty(&wq->cpu_pwq->inactive_works));
    orvek::mutex_unlock(&wq->mutex);
    wq_test::destroy(wq);
}

// Reads the global itself, so it relies on tests that change the threshold, such as the
// CPU-intensive ones, to put the old value back.
TEST_F(WqTest, CpuIntensiveThresholdDefault)
{
    // The simulated CPU calibrates no delay loop: loops_per_jiffy is below
    // 500,000, the bogo value 1, and the threshold the 1 s cap.
    EXPECT_EQ(orvek::wq_cpu_intensive_thresh_us, 1000000u);
}

}  // namespace
