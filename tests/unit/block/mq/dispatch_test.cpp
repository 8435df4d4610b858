// Dispatch, plugging, completion and the holding of queues on the RAM
// disk's multi-queue drivers: driver statuses, plug limits and batches,
// cached requests, no-wait submission, time-outs, requeueing, tag sharing,
// freezing and quiescing.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bio.h>
#include <orvek/timer.h>
#include <orvek/writeback.h>
#include <orvek/backing-dev.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/completion.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/jiffies.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/sched.h>

#include "blk-mq-tag.h"
#include "blk-mq.h"
#include "blk.h"
#include "lib/test_support.h"
#include "lib/workqueue_boot.h"
#include "mq_disk.h"
#include "mq_support.h"

using namespace orvek;
using blockdev_model::mq_disk;
using blockdev_model::mq_shape;

namespace {

// One 4 KiB bio with its page, ended into `status`.
struct io {
    // Owned by this object: submit() or a test stores it, and the destructor frees it. The object
    // therefore has to outlive its bio, which is why the tests wait for the end before an io
    // leaves scope.
    page* pg = nullptr;
    completion done;
    blk_status status = STATUS_OK;
    // Counted rather than flagged, so that a bio ended twice shows up as 2; `status` alone would
    // just hold the latest result.
    int ends = 0;
    bool quiet = false;

    io() { init_completion(&done); }
    ~io()
    {
        if (pg)
            __free_pages(pg, 0);
    }

    // Finds its io through the bio's private pointer, so that pointer has to be set before the bio
    // is submitted or updated. Tests that build requests by hand install this same handler.
    static void end_io(bio* b)
    {
        auto* x = static_cast<io*>(b->private_);
        x->status = b->status;
        x->quiet = bio_flagged(b, BIOF_QUIET);
        ++x->ends;
        // The results are stored before this point because the waiter may read them, and destroy
        // the io, as soon as it wakes. After it, nothing but the bio is touched.
        complete(&x->done);
        bio_put(b);
    }

    // Sends a single page, 4096 bytes or 8 sectors of 512. This is why the tests step their
    // sectors by 8: neighbouring bios are then contiguous on the disk. The bio may already have
    // ended when submit_bio() returns.
    void submit(mq_disk& d, u32 opf, u64 sector)
    {
        pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
        bio* b = bio_alloc(d.bdev(), 1, opf, GFP_KERNEL);
        b->iter.sector = sector;
        EXPECT_EQ(bio_add_page(b, pg, 4096, 0), 4096u);
        b->private_ = this;
        b->end_io = end_io;
        submit_bio(b);
    }

    // The wait yields the time left, or 0 when it ran out, so false means that the bio did not end
    // within `timeout` jiffies.
    bool wait(unsigned long timeout = 10 * HZ) { return wait_for_completion_timeout(&done, timeout) > 0; }
};

// Lists the sectors in the order the driver accepted them. Refused calls are skipped, so a request
// that was refused twice and then taken appears once, at the place of its accepted call.
std::vector<unsigned long long> sectors_of(const mq_disk& d)
{
    std::vector<unsigned long long> out;
    for (const auto& c : d.calls())
        if (c.returned == STATUS_OK)
            out.push_back(c.sector);
    return out;
}

// A driver that reports a resource shortage for the head of a list of three
// keeps the list in order, commits nothing, counts itself busy and is run
// again after the resource delay.
TEST(BlkMqDispatch, ResourceShortageKeepsTheListAndRerunsLater)
{
    // Merging is off because sectors 0, 8 and 16 touch one another and could otherwise become a
    // single request instead of a list of three.
    mq_disk d({.commit_rqs = true, .nomerges = true});
    // Holding the queue first lets the three requests gather, so that the unquiesce below
    // dispatches them as one list.
    blk_mq_quiesce_queue(d.queue());
    io w[3];
    for (unsigned i = 0; i < 3; ++i)
        w[i].submit(d, REQ_OP_WRITE, 8 * i);
    EXPECT_TRUE(d.calls().empty()) << "a quiesced queue dispatched";
    // The first two driver calls take these answers in turn; later calls find the script used up
    // and succeed. It has to be in place before the queue is let go.
    d.script({STATUS_RESOURCE, STATUS_RESOURCE});
    blk_mq_unquiesce_queue(d.queue());
    for (auto& x : w) {
        ASSERT_TRUE(x.wait());
        EXPECT_EQ(x.status, STATUS_OK);
    }
    const auto& calls = d.calls();
    // Two refused calls for sector 0, then one accepted call each for sectors 0, 8 and 16: 2 + 3 =
    // 5.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].returned, STATUS_RESOURCE);
    EXPECT_EQ(calls[0].sector, 0u);
    // The busy value is the one seen on entry to the call, so the first call still shows 0 and the
    // effect of its own shortage appears in calls[1].
    EXPECT_EQ(calls[0].dispatch_busy, 0u);
    EXPECT_EQ(calls[1].returned, STATUS_RESOURCE);
    EXPECT_EQ(calls[1].sector, 0u);
    EXPECT_EQ(calls[1].dispatch_busy, 2u);  // (0 * 7 + 16) / 8
    // Integer division: 14 + 16 = 30, and 30 / 8 gives 3.
    EXPECT_EQ(calls[2].dispatch_busy, 3u);  // (2 * 7 + 16) / 8
    // The first shortage came from the software lists: rerun at once. The
    // second came from the dispatch list, marked for restart: rerun after
    // the delay.
    EXPECT_GE(calls[2].time_ns - calls[1].time_ns, 3'000'000u);
    EXPECT_EQ(sectors_of(d), (std::vector<unsigned long long>{0, 8, 16}));
    // Sector 16 ends the list and carries the mark; sector 0 in calls[2] still has two requests
    // behind it.
    EXPECT_TRUE(calls[4].last);
    EXPECT_FALSE(calls[2].last);
    // The final accepted call told the driver that it was the last, and both shortages hit the
    // head of the list with nothing accepted before it. No batch was left open that needed a
    // separate commit.
    EXPECT_EQ(d.commits(), 0u);
    // A bio ends before its request is freed, so waiting for the bios does not yet prove that the
    // tags are back. The drain comes before the tag count for that reason.
    d.drain();
    EXPECT_EQ(d.busy_tags(), 0u);
}

// Request errors are reported ten in five seconds at the most: a case that
// counts them lets the errors of earlier cases lie that long ago.
void past_the_error_message_limit() { host_time_advance_ns(6'000'000'000ull); }

// Sends one unplugged write per row and scripts the answer to its first driver call. The two
// resource shortages are retried until the driver accepts, so the submitter sees success; the
// other failures go straight to the bio with their own status.
TEST(BlkMqDispatch, DirectIssueStatusesTable)
{
    struct row {
        blk_status scripted;
        blk_status ended;
        // Total driver calls, the refused one included: a shortage gives 1 refused + 1 accepted =
        // 2.
        unsigned calls;
        bool logged;
    };
    const row rows[] = {
        {STATUS_OK, STATUS_OK, 1, false},
        {STATUS_DEVICE_RESOURCE, STATUS_OK, 2, false},  // to dispatch, run again
        {STATUS_RESOURCE, STATUS_OK, 2, false},
        {STATUS_IO_ERROR, STATUS_IO_ERROR, 1, true},
        {STATUS_ZONE_RESOURCE, STATUS_ZONE_RESOURCE, 1, true},
        {STATUS_MEDIUM, STATUS_MEDIUM, 1, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(int(r.scripted));
        // A new disk for each row starts with an empty script and call list, so the counts below
        // belong to this row alone.
        mq_disk d;
        if (r.scripted != STATUS_OK)
            d.script({r.scripted});
        past_the_error_message_limit();
        libtest::log_capture log;
        io w;
        w.submit(d, REQ_OP_WRITE, 64);
        ASSERT_TRUE(w.wait());
        EXPECT_EQ(w.status, r.ended);
        // Holds for the retried rows as well: a refused call must not end the bio.
        EXPECT_EQ(w.ends, 1);
        EXPECT_EQ(d.calls().size(), r.calls);
        EXPECT_EQ(count_of(log.text(), "error, dev mq0, sector 64 op 0x1:(WRITE)"), r.logged ? 1u : 0u) << log.text();
        d.drain();
        EXPECT_EQ(d.busy_tags(), 0u);
    }
}

// The queue depth of 8 would admit all six writes, so the limit of two seen here can come from the
// budgets alone. Merging is off because the six writes are contiguous and would otherwise need
// fewer requests.
TEST(BlkMqDispatch, BudgetsBoundTheRequestsInTheDriver)
{
    mq_disk d({.queue_depth = 8, .budgets = 2, .nomerges = true});
    // Held requests stay in the driver and keep their budgets, which makes the count stable enough
    // to check.
    d.hold();
    io w[6];
    for (unsigned i = 0; i < 6; ++i)
        w[i].submit(d, REQ_OP_WRITE, 8 * i);
    // Gives a third request time to reach the driver, should the budget limit fail to stop it.
    msleep(20);
    EXPECT_EQ(d.in_flight(), 2u);
    EXPECT_EQ(d.budget_in_use(), 2);
    d.release();
    for (auto& x : w) {
        ASSERT_TRUE(x.wait());
        EXPECT_EQ(x.status, STATUS_OK);
    }
    d.drain();
    EXPECT_EQ(d.budget_in_use(), 0);
    // Six calls for six requests: those without a budget waited before the driver was called, so
    // no refused calls were recorded.
    EXPECT_EQ(d.calls().size(), 6u);
}

// Holds one write and one read in the driver, then submits a third request while the hardware
// contexts are stopped, to show that waiting requests are not counted as in flight.
TEST(BlkMqDispatch, InFlightCountsAndStoppedContexts)
{
    mq_disk d;
    request_queue* q = d.queue();
    EXPECT_EQ(blk_mq_in_flight(q, d.bdev()), 0u);
    d.hold();
    io w[3];
    w[0].submit(d, REQ_OP_WRITE, 0);
    w[1].submit(d, REQ_OP_READ, 8);
    // One count per data direction; with one write and one read held, both come to 1.
    unsigned counts[2];
    blk_mq_in_flight_rw(q, d.bdev(), counts);
    EXPECT_EQ(counts[0], 1u);
    EXPECT_EQ(counts[1], 1u);
    // A stopped context keeps new requests until it is started.
    blk_mq_stop_hw_queues(q);
    w[2].submit(d, REQ_OP_WRITE, 16);
    EXPECT_EQ(d.calls().size(), 2u);
    // Still 2: the third request exists but has not been started, and the count covers started
    // requests.
    EXPECT_EQ(blk_mq_in_flight(q, d.bdev()), 2u);
    // With `false` the contexts are run before the call returns, so the third driver call can be
    // checked at once without a sleep.
    blk_mq_start_stopped_hw_queues(q, false);
    EXPECT_EQ(d.calls().size(), 3u);
    d.release();
    for (auto& x : w) {
        ASSERT_TRUE(x.wait());
        EXPECT_EQ(x.status, STATUS_OK);
    }
    d.drain();
    EXPECT_EQ(blk_mq_in_flight(q, d.bdev()), 0u);
}

// ---- Plugs -----------------------------------------------------------------

TEST(BlkMqPlug, ThirtyThreeRequestsFlushTheFirstThirtyTwoNewestFirst)
{
    // A depth of 64 leaves tags for all 33 requests at once, so the flush comes from the plug's
    // limit and not from a shortage of tags.
    mq_disk d({.nr_sectors = 8192, .queue_depth = 64, .nomerges = true});
    // Held by pointer because each bio keeps the address of its io; growing a vector of plain io
    // objects would move them.
    std::vector<std::unique_ptr<io>> w;
    blk_plug plug;
    blk_start_plug(&plug);
    for (unsigned i = 0; i < 32; ++i) {
        w.push_back(std::make_unique<io>());
        w.back()->submit(d, REQ_OP_WRITE, 8 * i);
    }
    EXPECT_TRUE(d.calls().empty());
    // Reaching 32 does not flush by itself; the flush comes when another request is about to be
    // added.
    EXPECT_EQ(plug.rq_count, 32u);
    w.push_back(std::make_unique<io>());
    w.back()->submit(d, REQ_OP_WRITE, 8 * 32);
    // The 33rd request first pushes out the 32 before it and then joins the emptied plug, which
    // leaves a count of 1.
    EXPECT_EQ(d.calls().size(), 32u);
    EXPECT_EQ(plug.rq_count, 1u);
    blk_finish_plug(&plug);
    for (auto& x : w)
        ASSERT_TRUE(x->wait());
    // The flushed batch runs backwards, 248, 240 and so on down to 0, followed by 256 from the end
    // of the plug.
    std::vector<unsigned long long> want;
    for (int i = 31; i >= 0; --i)
        want.push_back(8ull * unsigned(i));
    want.push_back(8 * 32);
    EXPECT_EQ(sectors_of(d), want);
    // The mark goes to the last request issued in the batch, here sector 0, not to the one
    // submitted last.
    EXPECT_TRUE(d.calls()[31].last);
    EXPECT_FALSE(d.calls()[30].last);
}

// A driver that offers the list operation receives the plugged requests in a single call. The list
// is walked newest first, so sectors 0 to 32 arrive as 32, 24, 16, 8, 0.
TEST(BlkMqPlug, AQueueListOperationTakesTheWholePlug)
{
    mq_disk d({.queue_depth = 16, .queue_rqs = true, .nomerges = true});
    io w[5];
    blk_plug plug;
    blk_start_plug(&plug);
    for (unsigned i = 0; i < 5; ++i)
        w[i].submit(d, REQ_OP_WRITE, 8 * i);
    blk_finish_plug(&plug);
    for (auto& x : w) {
        ASSERT_TRUE(x.wait());
        EXPECT_EQ(x.status, STATUS_OK);
    }
    EXPECT_EQ(d.queue_rqs_calls(), 1u);
    EXPECT_EQ(sectors_of(d), (std::vector<unsigned long long>{32, 24, 16, 8, 0}));
    d.drain();
    EXPECT_EQ(d.busy_tags(), 0u);
}

// Two queues: the limit is 64, and a flush goes out in per-context batches,
// each in submission order.
TEST(BlkMqPlug, TwoQueuesDoubleTheLimitAndFlushInBatches)
{
    mq_disk a({.nr_sectors = 8192, .queue_depth = 64, .nomerges = true, .name = "mqa"});
    mq_disk b({.nr_sectors = 8192, .queue_depth = 64, .nomerges = true, .name = "mqb"});
    std::vector<std::unique_ptr<io>> w;
    blk_plug plug;
    blk_start_plug(&plug);
    for (unsigned i = 0; i < 64; ++i) {
        w.push_back(std::make_unique<io>());
        // Even turns go to `a` and odd ones to `b`, at the same sector: i = 6 writes sector 24 on
        // `a`, and i = 7 writes sector 24 on `b`. Each disk gets 32 requests.
        w.back()->submit(i % 2 ? b : a, REQ_OP_WRITE, 8 * (i / 2));
    }
    // Set once the plug holds requests of more than one queue; it is what lets 64 requests gather
    // here where a single queue stops at 32.
    EXPECT_TRUE(plug.multiple_queues);
    EXPECT_TRUE(a.calls().empty());
    EXPECT_TRUE(b.calls().empty());
    w.push_back(std::make_unique<io>());
    w.back()->submit(a, REQ_OP_WRITE, 8 * 40);
    // The 65th request flushes the plug for both disks and then stays behind in it, so sector 320
    // is not among these calls.
    EXPECT_EQ(a.calls().size() + b.calls().size(), 64u);
    blk_finish_plug(&plug);
    for (auto& x : w) {
        ASSERT_TRUE(x->wait());
        EXPECT_EQ(x->status, STATUS_OK);
    }
    // Sectors 0 to 248 in rising order, unlike the newest-first order of a single-queue plug. `b`
    // is compared before 320 is appended, since that write went to `a` alone.
    std::vector<unsigned long long> want;
    for (unsigned i = 0; i < 32; ++i)
        want.push_back(8 * i);
    EXPECT_EQ(sectors_of(b), want);
    want.push_back(8 * 40);
    EXPECT_EQ(sectors_of(a), want);
}

// A plug asking for several requests takes them in one go and keeps the
// surplus for the bios that follow; the surplus is freed with the plug.
TEST(BlkMqPlug, CachedRequestsServeTheFollowingBios)
{
    mq_disk d({.queue_depth = 16});
    // Keeps the submitted requests from finishing, so their tags stay busy and the tag counts
    // below are exact.
    d.hold();
    blk_plug plug;
    blk_start_plug_nr_ios(&plug, 4);
    io w[2];
    w[0].submit(d, REQ_OP_WRITE, 0);
    unsigned cached = 0;
    for (request* rq = plug.cached_rq; rq; rq = rq->rq_next)
        ++cached;
    // Four requests were taken for the first bio and one was used, leaving 3. The unused ones hold
    // tags too, hence 4 busy tags after a single submission.
    EXPECT_EQ(cached, 3u);
    EXPECT_EQ(d.busy_tags(), 4u);
    // A read may take a request of the default type.
    w[1].submit(d, REQ_OP_READ, 8);
    cached = 0;
    for (request* rq = plug.cached_rq; rq; rq = rq->rq_next)
        ++cached;
    // The second bio used a cached request, so the cache shrinks to 2 while no further tag is
    // taken.
    EXPECT_EQ(cached, 2u);
    // A flush when the task goes to sleep returns the cached requests too.
    __blk_flush_plug(&plug, true);
    EXPECT_EQ(plug.cached_rq, nullptr);
    // 4 - 2 = 2: the cached requests gave their tags back, and the two held writes and reads keep
    // theirs.
    EXPECT_EQ(d.busy_tags(), 2u);
    blk_finish_plug(&plug);
    // The cache was already empty, so ending the plug must not free anything a second time.
    EXPECT_EQ(d.busy_tags(), 2u);
    d.release();
    for (auto& x : w) {
        ASSERT_TRUE(x.wait());
        EXPECT_EQ(x.status, STATUS_OK);
    }
    d.drain();
    EXPECT_EQ(d.busy_tags(), 0u);
}

// In laptop mode, the end of a request re-arms its disk's writeback timer.
TEST(BlkMqSubmit, LaptopModeArmsTheWritebackTimerAtEachEnd)
{
    mq_disk d;
    backing_dev_info* bdi = bdi_alloc(0);
    ASSERT_NE(bdi, nullptr);
    // The disk merely borrows this object. The test has to detach it before dropping its own
    // reference at the end.
    d.queue()->disk->bdi = bdi;
    // A global setting, in jiffies; it has to return to 0 before the test ends, or requests of
    // later tests would arm timers as well.
    laptop_mode = 5 * HZ;
    io w;
    w.submit(d, REQ_OP_WRITE, 0);
    ASSERT_TRUE(w.wait());
    EXPECT_TRUE(timer_pending(&bdi->laptop_mode_wb_timer));
    // The timer is set 5 seconds ahead; asking for more than 4 leaves a second for the time
    // between the end of the request and this check.
    EXPECT_TRUE(time_after(bdi->laptop_mode_wb_timer.expires, jiffies + 4 * HZ));
    // Switched off before the timer is deleted, so that a later request end does not arm it again.
    // The object is released last, once its timer is gone and the disk no longer points to it.
    laptop_mode = 0;
    timer_delete_sync(&bdi->laptop_mode_wb_timer);
    d.drain();
    d.queue()->disk->bdi = nullptr;
    bdi_put(bdi);
}

// The single tag is held by the first write, so the second can be served only by waiting, which
// its flag forbids. It ends with STATUS_AGAIN in place of sleeping.
TEST(BlkMqSubmit, NoWaitBioWithoutATagEndsQuietlyWithAgain)
{
    mq_disk d({.queue_depth = 1});
    d.hold();
    io first, second;
    first.submit(d, REQ_OP_WRITE, 0);
    libtest::log_capture log;
    second.submit(d, REQ_OP_WRITE | OPF_NOWAIT, 8);
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(second.status, STATUS_AGAIN);
    // The quiet mark and the empty log belong together: running out of tags is an answer to the
    // submitter, not a disk error to report.
    EXPECT_TRUE(second.quiet);
    EXPECT_EQ(log.text(), "");
    d.release();
    ASSERT_TRUE(first.wait());
    EXPECT_EQ(first.status, STATUS_OK);
    // The refused bio ended before it got a request, so the driver saw just the first write.
    EXPECT_EQ(d.calls().size(), 1u);
}

// ---- Completion ------------------------------------------------------------

TEST(BlkMqComplete, ASleepingDriverCompletesSegmentBySegment)
{
    mq_disk d({.shape = mq_shape::SLEEPING});
    io w;
    w.submit(d, REQ_OP_WRITE, 16);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.status, STATUS_OK);
    EXPECT_EQ(w.ends, 1);
    // Index 1 holds the writes. However many steps the completion takes, the request counts as one
    // I/O of 4096 / 512 = 8 sectors.
    EXPECT_EQ(d.bdev()->bd_stats.ios[1], 1u);
    EXPECT_EQ(d.bdev()->bd_stats.sectors[1], 8u);
    EXPECT_EQ(d.bdev()->bd_stats.in_flight[1], 0);
}

// Byte updates on a request of two 4 KiB bios: the first update ends the
// first bio and moves the request on by 8 sectors; the second ends the
// rest. A quiet failure marks the bios quiet and logs nothing.
TEST(BlkMqComplete, UpdatesEndBiosInOrder)
{
    struct row {
        blk_status status;
        bool quiet;
        bool logged;
    };
    const row rows[] = {{STATUS_OK, false, false}, {STATUS_IO_ERROR, true, false}, {STATUS_IO_ERROR, false, true}};
    for (const row& r : rows) {
        SCOPED_TRACE(int(r.status) * 10 + r.quiet);
        mq_disk d;
        // The request is built by hand and never given to the driver, so the updates below are the
        // sole source of progress and the test must free it itself.
        request* rq = blk_mq_alloc_request(d.queue(), REQ_OP_WRITE, 0);
        ASSERT_FALSE(IS_ERR(rq));
        EXPECT_EQ(rq->sector, ~0ull);
        EXPECT_EQ(rq->data_len, 0u);
        io x[2];
        bio* b[2];
        for (unsigned i = 0; i < 2; ++i) {
            x[i].pg = alloc_page(GFP_KERNEL);
            b[i] = bio_alloc(d.bdev(), 1, REQ_OP_WRITE, GFP_KERNEL);
            b[i]->iter.sector = 8 * i;
            bio_add_page(b[i], x[i].pg, 4096, 0);
            b[i]->private_ = &x[i];
            b[i]->end_io = io::end_io;
        }
        // The chain, the head and tail pointers and the byte count have to agree: two bios of 4096
        // bytes make the 8192 set below.
        b[0]->next = b[1];
        rq->bio = b[0];
        rq->biotail = b[1];
        rq->sector = 0;
        rq->data_len = 8192;
        if (r.quiet)
            rq->rq_flags |= RQF_QUIET;
        past_the_error_message_limit();
        libtest::log_capture log;
        // Returns true while bytes remain. Finishing 4096 of 8192 bytes moves the start from
        // sector 0 to 8 and leaves 4096, with the second bio at the head.
        EXPECT_TRUE(blk_update_request(rq, r.status, 4096));
        EXPECT_EQ(x[0].ends, 1);
        EXPECT_EQ(x[1].ends, 0);
        EXPECT_EQ(rq->sector, 8u);
        EXPECT_EQ(rq->data_len, 4096u);
        EXPECT_EQ(rq->bio, b[1]);
        // False means that nothing is left; the request itself still exists and is freed
        // separately below.
        EXPECT_FALSE(blk_update_request(rq, r.status, 4096));
        EXPECT_EQ(x[1].ends, 1);
        EXPECT_EQ(rq->data_len, 0u);
        for (auto& e : x) {
            EXPECT_EQ(e.status, r.status);
            EXPECT_EQ(e.quiet, r.quiet);
        }
        // Each failing update reports on its own, so the loud error row gives two messages.
        EXPECT_EQ(count_of(log.text(), "I/O error, dev mq0"), r.logged ? 2u : 0u) << log.text();
        blk_mq_free_request(rq);
        EXPECT_EQ(d.busy_tags(), 0u);
    }
}

// Failed requests are reported at most 10 times in 5 s; the next report
// after that says how many were left out.
TEST(BlkMqComplete, ErrorReportsAreRateLimited)
{
    mq_disk d;
    // Fails one hand-built request completely. The io can live on the stack because the update
    // covers all 4096 bytes and ends the bio before it returns. A failed ASSERT in here leaves
    // just the lambda, not the test.
    auto fail_one = [&] {
        request* rq = blk_mq_alloc_request(d.queue(), REQ_OP_WRITE, 0);
        ASSERT_FALSE(IS_ERR(rq));
        io x;
        x.pg = alloc_page(GFP_KERNEL);
        bio* b = bio_alloc(d.bdev(), 1, REQ_OP_WRITE, GFP_KERNEL);
        b->iter.sector = 0;
        bio_add_page(b, x.pg, 4096, 0);
        b->private_ = &x;
        b->end_io = io::end_io;
        rq->bio = rq->biotail = b;
        rq->sector = 0;
        rq->data_len = 4096;
        EXPECT_FALSE(blk_update_request(rq, STATUS_IO_ERROR, 4096));
        blk_mq_free_request(rq);
    };
    past_the_error_message_limit();
    libtest::log_capture log;
    // Of the 12 failures, 10 are printed and 2 are held back and counted.
    for (int i = 0; i < 12; i++)
        fail_one();
    // Moves the clock 6 seconds on, past the 5-second window. The next failure then prints the
    // count of 2 and its own message, making 10 + 1 = 11 reports.
    past_the_error_message_limit();
    fail_one();
    EXPECT_EQ(count_of(log.text(), "I/O error, dev mq0"), 11u) << log.text();
    EXPECT_NE(log.text().find("blk_print_req_error: 2 callbacks suppressed"), std::string::npos) << log.text();
}

// A request left with fewer bytes than its current segment is dumped and
// repaired to that segment.
TEST(BlkMqComplete, ABotchedRequestIsDumpedAndRepaired)
{
    mq_disk d;
    request* rq = blk_mq_alloc_request(d.queue(), REQ_OP_WRITE, 0);
    ASSERT_FALSE(IS_ERR(rq));
    io x[2];
    bio* b[2];
    for (unsigned i = 0; i < 2; ++i) {
        x[i].pg = alloc_page(GFP_KERNEL);
        b[i] = bio_alloc(d.bdev(), 1, REQ_OP_WRITE, GFP_KERNEL);
        b[i]->iter.sector = 8 * i;
        bio_add_page(b[i], x[i].pg, 4096, 0);
        b[i]->private_ = &x[i];
        b[i]->end_io = io::end_io;
    }
    b[0]->next = b[1];
    rq->bio = b[0];
    rq->biotail = b[1];
    rq->sector = 0;
    // Deliberately too small: the two bios hold 8192 bytes but the request claims 5120. After the
    // first 4096 are done, 1024 remain against a second segment of 4096, which triggers the
    // repair.
    rq->data_len = 4096 + 1024;
    libtest::log_capture log;
    EXPECT_TRUE(blk_update_request(rq, STATUS_OK, 4096));
    EXPECT_EQ(rq->data_len, 4096u);
    EXPECT_EQ(count_of(log.text(), "request botched: dev mq0: flags="), 1u) << log.text();
    // The dump shows the state before the repair: 1024 bytes are 2 sectors left, against 8 in the
    // current segment.
    EXPECT_EQ(count_of(log.text(), "  sector 8, nr/cnr 2/8"), 1u) << log.text();
    EXPECT_EQ(count_of(log.text(), ", len 1024"), 1u) << log.text();
    // Finishing takes the repaired 4096 bytes, not the 1024 the request had claimed.
    EXPECT_FALSE(blk_update_request(rq, STATUS_OK, 4096));
    blk_mq_free_request(rq);
}

// Lets a held write run past its deadline and checks what each answer of the driver's time-out
// handler leads to. BLK_EH_DONE leaves the request to the driver and it is not expired again;
// BLK_EH_RESET_TIMER arms it for another round.
TEST(BlkMqComplete, TimeOutsTable)
{
    // A queue being frozen waits for its requests: they still time out.
    struct row {
        blk_eh_timer_return answer;
        bool stays_timed_out;
        bool frozen;
    };
    const row rows[] = {{BLK_EH_DONE, true, false}, {BLK_EH_RESET_TIMER, false, false}, {BLK_EH_DONE, true, true}};
    for (const row& r : rows) {
        SCOPED_TRACE(int(r.answer) * 10 + r.frozen);
        mq_disk d;
        // Set before the write is submitted, so that its request starts with the short deadline.
        d.queue()->rq_timeout = 5;  // jiffies
        unsigned calls = 0;
        request* seen = nullptr;
        d.on_timeout = [&](request* rq) {
            ++calls;
            seen = rq;
            return r.answer;
        };
        d.hold();
        io w;
        w.submit(d, REQ_OP_WRITE, 0);
        if (r.frozen)
            blk_freeze_queue_start(d.queue());
        // The first expiry is rounded up by 128 jiffies; re-armed ones
        // follow the 5-jiffy deadlines.
        msleep(2000);
        ASSERT_NE(seen, nullptr);
        if (r.stays_timed_out) {
            EXPECT_EQ(calls, 1u) << "a request left to the driver was expired again";
            EXPECT_TRUE(seen->rq_flags & RQF_TIMED_OUT);
        } else {
            // The number of further expiries depends on timing, so just a second one is required.
            // The mark is off because a re-armed request must be able to expire again.
            EXPECT_GE(calls, 2u);
            EXPECT_FALSE(seen->rq_flags & RQF_TIMED_OUT);
        }
        // Expiry alone completes nothing: with either answer the request is still started, and the
        // release below ends it normally.
        EXPECT_EQ(seen->state, MQ_RQ_IN_FLIGHT);
        d.release();
        ASSERT_TRUE(w.wait());
        EXPECT_EQ(w.status, STATUS_OK);
        // The wait has to follow the release, since the freeze cannot finish while the request is
        // held. The unfreeze balances the start made above.
        if (r.frozen) {
            blk_mq_freeze_queue_wait(d.queue());
            blk_mq_unfreeze_queue(d.queue());
        }
    }
}

// The hook takes the first call, starts the request and keeps it without completing it; the test
// then hands it back for a second dispatch, with or without a delay and with or without
// RQF_DONTPREP.
TEST(BlkMqComplete, RequeuedRequestsAreDispatchedAgain)
{
    // A request requeued without a kick waits for a delayed kick's time.
    const struct {
        bool dontprep;
        unsigned long kick_delay_ms;  // 0: kicked at once
    } rows[] = {{false, 0}, {true, 0}, {false, 50}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.dontprep << " " << r.kick_delay_ms);
        mq_disk d;
        request* taken = nullptr;
        // `taken` is never cleared, so the second call returns false and the disk handles the
        // request in its usual way, which lets the write finish.
        d.on_queue_rq = [&](request* rq) {
            if (taken)
                return false;
            taken = rq;
            blk_mq_start_request(rq);
            if (r.dontprep)
                rq->rq_flags |= RQF_DONTPREP;
            return true;
        };
        io w;
        w.submit(d, REQ_OP_WRITE, 0);
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(taken->state, MQ_RQ_IN_FLIGHT);
        if (r.kick_delay_ms) {
            // Without a kick the request just sits on the requeue list. The delayed kick is due
            // after 50 ms, so the check at 25 ms must still find one call.
            blk_mq_requeue_request(taken, false);
            blk_mq_delay_kick_requeue_list(d.queue(), r.kick_delay_ms);
            msleep(unsigned(r.kick_delay_ms / 2));
            EXPECT_EQ(d.calls().size(), 1u) << "dispatched before the delay";
        } else {
            blk_mq_requeue_request(taken, true);
        }
        // Requeueing takes back the start, so the request can be started afresh when it is
        // dispatched again.
        EXPECT_EQ(taken->state, MQ_RQ_IDLE);
        ASSERT_TRUE(w.wait());
        EXPECT_EQ(w.status, STATUS_OK);
        ASSERT_EQ(d.calls().size(), 2u);
        EXPECT_EQ(d.calls()[1].sector, 0u);
    }
}

// A queue is in flight while one of its requests is started, except a
// completed flush-sequence data request while the queue is quiesced.
TEST(BlkMqComplete, QueueInFlightWhileARequestIsStarted)
{
    mq_disk d;
    request_queue* q = d.queue();
    EXPECT_FALSE(blk_mq_queue_inflight(q));
    d.hold();
    io w;
    w.submit(d, REQ_OP_WRITE, 0);
    msleep(5);
    request* rq = first_busy_request(d.set());
    ASSERT_NE(rq, nullptr);
    // The rows below overwrite a live request, so its real state and flags are kept and put back
    // before the release; otherwise the driver would complete a request that looks idle.
    const mq_rq_state state = rq->state;
    const u32 flags = rq->rq_flags;
    const struct {
        mq_rq_state state;
        bool flush_data, quiesced, busy;
    } rows[] = {
        {MQ_RQ_IN_FLIGHT, false, false, true},
        {MQ_RQ_COMPLETE, false, true, true},
        {MQ_RQ_IN_FLIGHT, true, true, true},
        {MQ_RQ_COMPLETE, true, false, true},
        {MQ_RQ_COMPLETE, true, true, false},
        {MQ_RQ_IDLE, false, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.state << r.flush_data << r.quiesced);
        rq->state = r.state;
        // Built from the saved flags each time, so the flush mark of one row does not carry over
        // into the next.
        rq->rq_flags = r.flush_data ? flags | RQF_FLUSH_SEQ : flags;
        if (r.quiesced)
            blk_mq_quiesce_queue_nowait(q);
        EXPECT_EQ(blk_mq_queue_inflight(q), r.busy);
        if (r.quiesced)
            blk_mq_unquiesce_queue(q);
    }
    rq->state = state;
    rq->rq_flags = flags;
    d.release();
    ASSERT_TRUE(w.wait());
    EXPECT_FALSE(blk_mq_queue_inflight(q));
}

// A reserved request on a chosen hardware queue is taken without sleeping
// or refused with the reason.
TEST(BlkMqAlloc, AReservedRequestOnAChosenHardwareQueue)
{
    mq_disk d({.reserved_tags = 2});
    request_queue* q = d.queue();
    // This call needs both flags together; either one alone is refused with -EINVAL, as the next
    // two checks show.
    const u32 both = BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_RESERVED;
    {
        libtest::log_capture log;
        EXPECT_EQ(PTR_ERR(blk_mq_alloc_request_hctx(q, REQ_OP_DRV_OUT, BLK_MQ_REQ_NOWAIT, 0)), -EINVAL);
        EXPECT_EQ(PTR_ERR(blk_mq_alloc_request_hctx(q, REQ_OP_DRV_OUT, BLK_MQ_REQ_RESERVED, 0)), -EINVAL);
    }
    // Hardware queues count from 0, so the number of queues is the first index out of range.
    EXPECT_EQ(PTR_ERR(blk_mq_alloc_request_hctx(q, REQ_OP_DRV_OUT, both, q->nr_hw_queues)), -EIO);
    request* rq[2];
    for (request*& r : rq) {
        r = blk_mq_alloc_request_hctx(q, REQ_OP_DRV_OUT, both, 0);
        ASSERT_FALSE(IS_ERR(r)) << PTR_ERR(r);
        EXPECT_EQ(r->hctx, q->hctx_table[0]);
        EXPECT_TRUE(r->rq_flags & RQF_RESV);
        EXPECT_LT(r->tag, 2) << "a reserved tag";
        EXPECT_EQ(r->sector, ~u64(0)) << "no position yet";
        EXPECT_EQ(r->bio, nullptr);
        EXPECT_EQ(r->data_len, 0u);
        EXPECT_EQ(blk_mq_rq_cpu(r), 0u);
    }
    // Both reserved tags are now taken, so a third request fails at once instead of waiting for
    // one.
    EXPECT_EQ(PTR_ERR(blk_mq_alloc_request_hctx(q, REQ_OP_DRV_OUT, both, 0)), -EWOULDBLOCK);
    {
        libtest::log_capture log;
        blk_dump_rq_flags(rq[0], "check");
        char first[64];
        // The dump of a request without data shows just its operation as flags, and its unset
        // sector as 2^64 - 1.
        std::snprintf(first, sizeof first, "check: dev mq0: flags=%x\n", unsigned(REQ_OP_DRV_OUT));
        EXPECT_NE(log.text().find(first), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("  sector 18446744073709551615, nr/cnr 0/0\n"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find(", len 0\n"), std::string::npos) << log.text();
    }
    // Both have to go before the freeze below, which waits for outstanding requests and would
    // otherwise not return.
    for (request* r : rq)
        blk_mq_free_request(r);
    // A frozen queue is not entered.
    blk_mq_freeze_queue(q);
    EXPECT_EQ(PTR_ERR(blk_mq_alloc_request_hctx(q, REQ_OP_DRV_OUT, both, 0)), -EAGAIN);
    blk_mq_unfreeze_queue(q);
    EXPECT_EQ(d.busy_tags(), 0u);
}

// ---- Sharing, freezing, quiescing -----------------------------------------

TEST(BlkMqQueue, ASecondQueueSharesTheTagsUntilItGoes)
{
    mq_disk d;
    blk_mq_hw_ctx* h = d.queue()->hctx_table[0];
    EXPECT_FALSE(h->flags & BLK_MQ_F_TAG_QUEUE_SHARED);
    request_queue* other = blk_mq_init_queue(d.set());
    ASSERT_FALSE(IS_ERR(other));
    // Adding a queue to the set also marks the one that was there before, not just the newcomer.
    EXPECT_TRUE(h->flags & BLK_MQ_F_TAG_QUEUE_SHARED);
    EXPECT_TRUE(other->hctx_table[0]->flags & BLK_MQ_F_TAG_QUEUE_SHARED);
    // The same tag object, not a copy, so both queues draw from one pool.
    EXPECT_EQ(other->hctx_table[0]->tags, h->tags);
    // I/O on the first queue still works while shared.
    io w;
    w.submit(d, REQ_OP_WRITE, 0);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.status, STATUS_OK);
    d.drain();
    // With one queue left in the set, sharing ends and the mark is taken off the first queue
    // again.
    blk_mq_destroy_queue(other);
    EXPECT_FALSE(h->flags & BLK_MQ_F_TAG_QUEUE_SHARED);
}

// Freezes and quiesces are counted, and the queue opens when the count returns to 0. The entry
// checks use BLK_MQ_REQ_NOWAIT, so a frozen queue answers -EAGAIN instead of putting the test to
// sleep.
TEST(BlkMqQueue, FreezingNestsAndUnbalancedEndsChangeNothing)
{
    mq_disk d;
    request_queue* q = d.queue();
    blk_mq_freeze_queue(q);
    blk_mq_freeze_queue(q);
    EXPECT_EQ(q->mq_freeze_depth, 2);
    EXPECT_EQ(blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), -EAGAIN);
    blk_mq_unfreeze_queue(q);
    EXPECT_EQ(blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), -EAGAIN);
    blk_mq_unfreeze_queue(q);
    ASSERT_EQ(blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), 0);
    // Gives back the successful entry; a reference left behind would keep the later freezes
    // waiting.
    blk_queue_exit(q);
    // Freezing a queue with nothing in it needs no waiting.
    blk_freeze_queue_start(q);
    // The result is the time left, so the full HZ shows that no time was spent waiting.
    EXPECT_EQ(blk_mq_freeze_queue_wait_timeout(q, HZ), long(HZ));
    blk_mq_unfreeze_queue(q);

    {
        libtest::log_capture log;
        blk_mq_unfreeze_queue(q);  // below zero: a warning, nothing else
        blk_mq_unquiesce_queue(q);
    }
    // Had a count stayed at -1, the next freeze would merely bring it to 0 and leave the queue
    // open, which the freeze below rules out.
    EXPECT_EQ(q->mq_freeze_depth, 0);
    EXPECT_EQ(q->quiesce_depth, 0);
    // The next freeze still kills the counter.
    blk_mq_freeze_queue(q);
    EXPECT_EQ(blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), -EAGAIN);
    blk_mq_unfreeze_queue(q);
    ASSERT_EQ(blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), 0);
    blk_queue_exit(q);

    blk_mq_quiesce_queue(q);
    blk_mq_quiesce_queue(q);
    blk_mq_unquiesce_queue(q);
    // Two quiesces and one unquiesce leave a depth of 1, so the queue is still held.
    EXPECT_TRUE(test_bit(QF_QUIESCED, &q->queue_flags));
    blk_mq_unquiesce_queue(q);
    EXPECT_FALSE(test_bit(QF_QUIESCED, &q->queue_flags));
}

// Checks a freeze from both sides: it must not return while three writes are held in the driver,
// and a write submitted afterwards must wait until the thaw.
TEST(BlkMqQueue, FreezingWaitsForEveryRequestAndSubmittersResume)
{
    mq_disk d;
    request_queue* q = d.queue();
    d.hold();
    io w[3];
    for (unsigned i = 0; i < 3; ++i)
        w[i].submit(d, REQ_OP_WRITE, 8 * i);
    completion frozen;
    init_completion(&frozen);
    // Freezing blocks until the writes end, and it is this test that releases them, so it has to
    // run in a task of its own.
    ASSERT_NE(wq_boot::spawn([&] {
                  blk_mq_freeze_queue(q);
                  complete(&frozen);
              }, "freezer"),
              nullptr);
    msleep(30);
    EXPECT_FALSE(completion_done(&frozen)) << "the freeze did not wait for requests in flight";
    d.release();
    ASSERT_GT(wait_for_completion_timeout(&frozen, 10 * HZ), 0ul);
    // Checked without waiting: a freeze that has returned implies that the three bios have already
    // ended.
    for (auto& x : w)
        EXPECT_TRUE(completion_done(&x.done));
    // A submitter now waits to enter, and goes on once the queue thaws.
    io late;
    completion submitted;
    init_completion(&submitted);
    // The submission sleeps while the queue is frozen, so it also needs its own task. That task
    // uses `late` and `submitted` by reference.
    ASSERT_NE(wq_boot::spawn([&] {
                  late.submit(d, REQ_OP_WRITE, 64);
                  complete(&submitted);
              }, "late"),
              nullptr);
    msleep(30);
    EXPECT_FALSE(completion_done(&late.done));
    EXPECT_EQ(d.calls().size(), 3u);
    blk_mq_unfreeze_queue(q);
    ASSERT_TRUE(late.wait());
    EXPECT_EQ(late.status, STATUS_OK);
    // The bio may end before submit() has returned in the other task, so waiting for `late` alone
    // would not be enough to let these locals go.
    ASSERT_GT(wait_for_completion_timeout(&submitted, 10 * HZ), 0ul);
    msleep(5);
}

// Quiescing a tag set quiesces each of its queues but one that asks to be
// left out, and unquiescing it ends just those.
TEST(BlkMqQueue, QuiescingATagSetLeavesMarkedQueuesAlone)
{
    mq_disk d;
    request_queue* q = d.queue();
    request_queue* other = blk_mq_init_queue(d.set());
    ASSERT_FALSE(IS_ERR(other));
    // Has to be set before the tag set is quiesced, which looks at the mark to decide which queues
    // to pass over.
    blk_queue_flag_set(QF_SKIP_TAGSET_QUIESCE, other);
    blk_mq_quiesce_tagset(d.set());
    EXPECT_TRUE(test_bit(QF_QUIESCED, &q->queue_flags));
    EXPECT_FALSE(test_bit(QF_QUIESCED, &other->queue_flags));
    io w;
    w.submit(d, REQ_OP_WRITE, 0);
    msleep(20);
    EXPECT_TRUE(d.calls().empty()) << "a quiesced queue dispatched";
    // Gives the marked queue a quiesce of its own. If ending the set-wide one touched this queue
    // too, that separate hold would be lost.
    blk_mq_quiesce_queue(other);
    blk_mq_unquiesce_tagset(d.set());
    EXPECT_FALSE(test_bit(QF_QUIESCED, &q->queue_flags));
    EXPECT_TRUE(test_bit(QF_QUIESCED, &other->queue_flags)) << "the marked queue's own quiesce stays";
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.status, STATUS_OK);
    // Balances the queue's own quiesce before the queue is destroyed.
    blk_mq_unquiesce_queue(other);
    d.drain();
    blk_mq_destroy_queue(other);
}

// With a blocking driver asleep in queue_rq, quiescing returns only after it
// left, and nothing is dispatched until the queue is unquiesced.
TEST(BlkMqQueue, QuiesceWaitsForASleepingDriver)
{
    // Sleeping 40 ms per segment keeps the driver inside queue_rq long enough for the quiesce to
    // overlap with it.
    mq_disk d({.shape = mq_shape::SLEEPING, .segment_ms = 40});
    request_queue* q = d.queue();
    io first;
    ASSERT_NE(wq_boot::spawn([&] { first.submit(d, REQ_OP_WRITE, 0); }, "first"), nullptr);
    // Without this the quiesce could come before the driver was entered, and there would be
    // nothing for it to wait for.
    while (!d.in_driver())
        msleep(1);
    blk_mq_quiesce_queue(q);
    EXPECT_EQ(d.in_driver(), 0u) << "quiesce returned with the driver still inside";
    // This driver finishes the request before it leaves queue_rq, so once the quiesce has returned
    // the bio must have ended as well.
    EXPECT_TRUE(completion_done(&first.done));
    io second;
    ASSERT_NE(wq_boot::spawn([&] { second.submit(d, REQ_OP_WRITE, 8); }, "second"), nullptr);
    // More than twice the 40 ms the driver takes for a segment, so a request dispatched by mistake
    // would have shown up in the calls by then.
    msleep(100);
    EXPECT_EQ(d.calls().size(), 1u) << "a quiesced queue dispatched";
    EXPECT_FALSE(completion_done(&second.done));
    blk_mq_unquiesce_queue(q);
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(second.status, STATUS_OK);
    EXPECT_EQ(d.calls().size(), 2u);
    msleep(5);
}

}  // namespace
