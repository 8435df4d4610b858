// Completion statistics windows and the QoS hook chain on the RAM disk.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bio.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/completion.h>
#include <orvek/delay.h>
#include <orvek/jiffies.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>

#include "blk-mq.h"
#include "blk-rq-qos.h"
#include "blk-stat.h"
#include "blk.h"
#include "lib/test_support.h"
#include "mq_disk.h"

using namespace orvek;
using blockdev_model::mq_disk;

namespace {

struct wio {
    page* pg = nullptr;
    completion done;
    blk_status status = STATUS_OK;
    wio() { init_completion(&done); }
    ~wio()
    {
        if (pg)
            __free_pages(pg, 0);
    }
    static void end_io(bio* b)
    {
        auto* x = static_cast<wio*>(b->private_);
        x->status = b->status;
        complete(&x->done);
        bio_put(b);
    }
    void submit(mq_disk& d, u32 opf, u64 sector)
    {
        pg = alloc_page(GFP_KERNEL);
        bio* b = bio_alloc(d.bdev(), 1, opf, GFP_KERNEL);
        b->iter.sector = sector;
        EXPECT_EQ(bio_add_page(b, pg, 4096, 0), 4096u);
        b->private_ = this;
        b->end_io = end_io;
        submit_bio(b);
    }
    bool wait() { return wait_for_completion_timeout(&done, 10 * HZ) > 0; }
};

// Reads in bucket 0, writes in bucket 1.
int by_direction(const request* rq) { return op_is_write(rq->cmd_flags) ? 1 : 0; }

struct window_result {
    unsigned windows = 0;
    blk_rq_stat stat[2];
};

void window_done(blk_stat_callback* cb)
{
    auto* r = static_cast<window_result*>(cb->data);
    ++r->windows;
    r->stat[0] = cb->stat[0];
    r->stat[1] = cb->stat[1];
}

void run(mq_disk& d, u32 opf, unsigned n, u64 first)
{
    std::vector<std::unique_ptr<wio>> v;
    for (unsigned i = 0; i < n; ++i) {
        v.push_back(std::make_unique<wio>());
        v.back()->submit(d, opf, first + 16 * i);
        ASSERT_TRUE(v.back()->wait());
    }
}

}  // namespace

// Samples reach a consumer only while its window is open; the window's
// buckets are folded when it closes.
TEST(BlkStat, WindowsCollectLatenciesByBucket)
{
    mq_disk d({.latency = HOST_TB_FREQ / 1000 * 30});  // 30 ms per request
    request_queue* q = d.queue();
    window_result result;
    blk_stat_callback* cb = blk_stat_alloc_callback(window_done, by_direction, 2, &result);
    ASSERT_NE(cb, nullptr);
    blk_stat_add_callback(q, cb);
    EXPECT_TRUE(test_bit(QF_STATS, &q->queue_flags));
    // No window open: nothing is counted.
    run(d, REQ_OP_WRITE, 2, 0);
    blk_stat_activate_msecs(cb, 500);
    run(d, REQ_OP_WRITE, 3, 0);
    run(d, REQ_OP_READ, 2, 0);
    msleep(600);
    EXPECT_EQ(result.windows, 1u);
    EXPECT_EQ(result.stat[1].nr_samples, 3u);
    EXPECT_EQ(result.stat[0].nr_samples, 2u);
    EXPECT_GE(result.stat[1].min, 10000000u);  // the clock moves by ticks
    EXPECT_LE(result.stat[1].min, result.stat[1].mean);
    EXPECT_LE(result.stat[1].mean, result.stat[1].max);
    // After the window, again nothing.
    run(d, REQ_OP_WRITE, 2, 0);
    blk_stat_activate_msecs(cb, 100);
    msleep(200);
    EXPECT_EQ(result.windows, 2u);
    EXPECT_EQ(result.stat[1].nr_samples, 0u);
    blk_stat_remove_callback(q, cb);
    EXPECT_FALSE(test_bit(QF_STATS, &q->queue_flags));
    blk_stat_free_callback(cb);
}

TEST(BlkStat, EdgeCases)
{
    mq_disk d;
    request_queue* q = d.queue();
    window_result result;
    blk_stat_callback* cb = blk_stat_alloc_callback(window_done, by_direction, 2, &result);
    blk_stat_add_callback(q, cb);
    blk_stat_activate_msecs(cb, 1000);
    // A completion time before the issue time counts as 0.
    request* rq = blk_mq_alloc_request(q, REQ_OP_WRITE, 0);
    rq->io_start_time_ns = 5000;
    blk_stat_add(rq, 1000);
    EXPECT_EQ(cb->cpu_stat[1].nr_samples, 1u);
    EXPECT_EQ(cb->cpu_stat[1].max, 0u);
    blk_mq_free_request(rq);
    timer_delete_sync(&cb->window);
    blk_stat_remove_callback(q, cb);
    blk_stat_free_callback(cb);
    // Accounting users set the statistics flag without a consumer.
    blk_stat_enable_accounting(q);
    EXPECT_TRUE(test_bit(QF_STATS, &q->queue_flags));
    blk_stat_enable_accounting(q);
    blk_stat_disable_accounting(q);
    EXPECT_TRUE(test_bit(QF_STATS, &q->queue_flags));
    blk_stat_disable_accounting(q);
    EXPECT_FALSE(test_bit(QF_STATS, &q->queue_flags));
    // Freeing statistics with a consumer still registered warns and frees.
    blk_queue_stats* stats = blk_alloc_queue_stats();
    blk_stat_callback extra{};
    INIT_LIST_HEAD(&extra.list);
    list_add(&extra.list, &stats->callbacks);
    libtest::log_capture log;
    blk_free_queue_stats(stats);
    EXPECT_NE(log.text().find("WARNING"), std::string::npos) << log.text();
    blk_free_queue_stats(nullptr);
}

// ---- The QoS chain ----------------------------------------------------------------

namespace {

struct counting_policy {
    rq_qos link{};
    unsigned throttle = 0, track = 0, merge = 0, issue = 0, requeue = 0, done = 0, done_bio = 0, cleanup = 0,
             depth = 0, exited = 0;
};

counting_policy* of(rq_qos* r) { return reinterpret_cast<counting_policy*>(r); }

const rq_qos_ops counting_ops = {
    .throttle = [](rq_qos* r, bio* b) {
        EXPECT_TRUE(bio_flagged(b, BIOF_QOS_THROTTLED));
        ++of(r)->throttle;
    },
    .track = [](rq_qos* r, request*, bio*) { ++of(r)->track; },
    .merge = [](rq_qos* r, request*, bio* b) {
        EXPECT_TRUE(bio_flagged(b, BIOF_QOS_MERGED));
        ++of(r)->merge;
    },
    .issue = [](rq_qos* r, request*) { ++of(r)->issue; },
    .requeue = [](rq_qos* r, request*) { ++of(r)->requeue; },
    .done = [](rq_qos* r, request*) { ++of(r)->done; },
    .done_bio = [](rq_qos* r, bio* b) {
        EXPECT_TRUE(bio_flagged(b, BIOF_QOS_THROTTLED) || bio_flagged(b, BIOF_QOS_MERGED));
        ++of(r)->done_bio;
    },
    .cleanup = [](rq_qos* r, bio*) { ++of(r)->cleanup; },
    .queue_depth_changed = [](rq_qos* r) { ++of(r)->depth; },
    .exit = [](rq_qos* r) { ++of(r)->exited; },
};

// A second link with only an exit hook: the walkers skip empty slots.
const rq_qos_ops exit_only_ops = {.exit = [](rq_qos* r) { ++of(r)->exited; }};

}  // namespace

TEST(BlkRqQos, HooksRunInChainOrderAtTheirPoints)
{
    mq_disk d({.queue_depth = 8});
    request_queue* q = d.queue();
    counting_policy first, second;
    first.link.ops = &counting_ops;
    second.link.ops = &exit_only_ops;
    first.link.next = &second.link;
    blk_mq_freeze_queue(q);
    q->rq_qos = &first.link;
    blk_mq_unfreeze_queue(q);

    {
        // Two adjacent writes under a plug: one request, one merge.
        wio a, b;
        blk_plug plug;
        blk_start_plug(&plug);
        a.submit(d, REQ_OP_WRITE, 0);
        b.submit(d, REQ_OP_WRITE, 8);
        blk_finish_plug(&plug);
        ASSERT_TRUE(a.wait());
        ASSERT_TRUE(b.wait());
    }
    EXPECT_EQ(first.throttle, 1u);
    EXPECT_EQ(first.track, 1u);
    EXPECT_EQ(first.merge, 1u);
    EXPECT_EQ(first.issue, 0u);  // only with statistics on
    // Both bios went through a hook: each reports its completion.
    EXPECT_EQ(first.done_bio, 2u);
    EXPECT_GE(first.done, 1u);
    blk_stat_enable_accounting(q);
    {
        wio c;
        c.submit(d, REQ_OP_WRITE, 64);
        ASSERT_TRUE(c.wait());
    }
    EXPECT_EQ(first.issue, 1u);
    blk_stat_disable_accounting(q);
    // A request the driver hands back is requeued through the hook.
    d.script({STATUS_RESOURCE});
    {
        wio e;
        e.submit(d, REQ_OP_WRITE, 128);
        ASSERT_TRUE(e.wait());
    }
    EXPECT_EQ(first.requeue, 1u);
    blk_set_queue_depth(q, 4);
    EXPECT_EQ(q->queue_depth, 4u);
    EXPECT_EQ(first.depth, 1u);
    rq_qos_exit(q);
    EXPECT_EQ(q->rq_qos, nullptr);
    EXPECT_EQ(first.exited, 1u);
    EXPECT_EQ(second.exited, 1u);
    // With an empty chain the hooks are not reached.
    wio f;
    f.submit(d, REQ_OP_WRITE, 256);
    ASSERT_TRUE(f.wait());
    EXPECT_EQ(first.throttle, 3u);
}
