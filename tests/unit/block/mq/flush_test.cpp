// Flush sequencing on the RAM disk: what a driver sees for each write-cache
// and FUA combination, flushes joined while one is in flight, and flush
// errors reaching every request a flush covered.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bio.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/completion.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/jiffies.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>

#include "mq_disk.h"

using namespace orvek;
using blockdev_model::mq_disk;

namespace {

// One bio (a 4 KiB write, or empty), noting how many driver calls had been
// made when it ended.
struct one {
    mq_disk* disk = nullptr;
    page* pg = nullptr;
    completion done;
    blk_status status = STATUS_OK;
    int ends = 0;
    size_t calls_at_end = 0;

    one() { init_completion(&done); }
    ~one()
    {
        if (pg)
            __free_pages(pg, 0);
    }
    static void end_io(bio* b)
    {
        auto* x = static_cast<one*>(b->private_);
        x->status = b->status;
        ++x->ends;
        x->calls_at_end = x->disk->calls().size();
        complete(&x->done);
        bio_put(b);
    }
    void submit(mq_disk& d, u32 opf, u64 sector, bool data)
    {
        disk = &d;
        bio* b = bio_alloc(d.bdev(), 1, opf, GFP_KERNEL);
        b->iter.sector = sector;
        if (data) {
            pg = alloc_page(GFP_KERNEL);
            std::memset(page_address(pg), 0xa5, 4096);
            EXPECT_EQ(bio_add_page(b, pg, 4096, 0), 4096u);
        }
        b->private_ = this;
        b->end_io = end_io;
        submit_bio(b);
    }
    bool wait() { return wait_for_completion_timeout(&done, 10 * HZ) > 0; }
};

// "F" for a flush, "W" for a write, "W+" for a write with FUA.
std::string seen(const mq_disk& d)
{
    std::string s;
    for (const auto& c : d.calls()) {
        if (!s.empty())
            s += ' ';
        if (c.op == REQ_OP_FLUSH)
            s += 'F';
        else if (c.op == REQ_OP_WRITE)
            s += (c.cmd_flags & OPF_FUA) ? "W+" : "W";
        else
            s += '?';
    }
    return s;
}

}  // namespace

TEST(BlkFlush, TheDriverSeesTheSequenceItsCacheNeeds)
{
    struct row {
        bool wc, fua;
        u32 flags;
        bool data;
        const char* driver;
    };
    const row rows[] = {
        {false, false, OPF_PREFLUSH, false, ""},
        {false, false, OPF_PREFLUSH | OPF_FUA, true, "W"},
        {true, true, OPF_FUA, true, "W+"},
        {true, true, OPF_PREFLUSH | OPF_FUA, true, "F W+"},
        {true, true, OPF_PREFLUSH, true, "F W"},
        {true, false, OPF_FUA, true, "W F"},
        {true, false, OPF_PREFLUSH | OPF_FUA, true, "F W F"},
        {true, false, OPF_PREFLUSH, false, "F"},
        {true, false, 0, true, "W"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.wc ? "cache" : "no cache") + (r.fua ? " fua " : " ") + std::to_string(r.flags) +
                     (r.data ? " data" : " empty"));
        mq_disk d({.write_cache = r.wc, .fua = r.fua});
        one x;
        x.submit(d, REQ_OP_WRITE | r.flags, 16, r.data);
        ASSERT_TRUE(x.wait());
        EXPECT_EQ(x.status, STATUS_OK);
        EXPECT_EQ(x.ends, 1);
        EXPECT_EQ(seen(d), r.driver);
        // The caller hears of it after the last step.
        EXPECT_EQ(x.calls_at_end, d.calls().size());
        for (const auto& c : d.calls()) {
            EXPECT_FALSE(c.cmd_flags & OPF_PREFLUSH && c.op == REQ_OP_WRITE);
            if (c.op == REQ_OP_WRITE && r.flags && r.wc) {
                EXPECT_TRUE(c.cmd_flags & OPF_SYNC);
            }
        }
        if (r.data) {
            EXPECT_EQ(d.bytes()[16 * 512 + 7], 0xa5);
        }
        d.drain();
        EXPECT_EQ(d.busy_tags(), 0u);
        EXPECT_EQ(d.bdev()->bd_stats.in_flight[0] + d.bdev()->bd_stats.in_flight[1], 0);
    }
}

// Three empty flushes arriving while one is in flight are covered by one
// further flush request.
TEST(BlkFlush, FlushesArrivingDuringAFlushShareTheNextOne)
{
    mq_disk d({.write_cache = true});
    d.hold();
    one first;
    first.submit(d, REQ_OP_WRITE | OPF_PREFLUSH, 0, false);
    msleep(20);
    ASSERT_EQ(seen(d), "F");
    std::vector<std::unique_ptr<one>> more;
    for (int i = 0; i < 3; ++i) {
        more.push_back(std::make_unique<one>());
        more.back()->submit(d, REQ_OP_WRITE | OPF_PREFLUSH, 0, false);
    }
    msleep(20);
    EXPECT_EQ(seen(d), "F");
    d.release();
    ASSERT_TRUE(first.wait());
    for (auto& x : more) {
        ASSERT_TRUE(x->wait());
        EXPECT_EQ(x->status, STATUS_OK);
    }
    EXPECT_EQ(seen(d), "F F");
    // Each flush is counted in the whole disk's flush group.
    EXPECT_EQ(d.bdev()->bd_stats.ios[3], 2u);
}

// On a tag set shared by two queues, a flush borrows the tag of a request
// that is already counted active: once everything has ended, nothing is
// counted any more.
TEST(BlkFlush, AFlushOnSharedTagsLeavesNoActiveCount)
{
    mq_disk d({.write_cache = true});
    request_queue* other = blk_mq_init_queue(d.set());
    ASSERT_FALSE(IS_ERR(other));
    blk_mq_hw_ctx* h = d.queue()->hctx_table[0];
    ASSERT_TRUE(h->flags & BLK_MQ_F_TAG_QUEUE_SHARED);
    for (int i = 0; i < 3; ++i) {
        one f;
        f.submit(d, REQ_OP_WRITE | OPF_PREFLUSH, 0, i == 1);
        ASSERT_TRUE(f.wait());
        EXPECT_EQ(f.status, STATUS_OK);
    }
    d.drain();
    EXPECT_EQ(atomic_read(&h->nr_active), 0);
    EXPECT_EQ(atomic_read(&d.queue()->nr_active_requests_shared_tags), 0);
    blk_mq_destroy_queue(other);
}

// A failed flush ends every request it covered with its status; a data
// write waiting for that pre-flush is never written.
TEST(BlkFlush, AFailedFlushFailsEveryRequestItCovered)
{
    mq_disk d({.write_cache = true});
    std::vector<request*> flushes;
    d.on_queue_rq = [&](request* rq) {
        if (req_op(rq) != REQ_OP_FLUSH)
            return false;
        blk_mq_start_request(rq);
        flushes.push_back(rq);
        return true;
    };
    one a;
    a.submit(d, REQ_OP_WRITE | OPF_PREFLUSH, 0, false);
    msleep(20);
    ASSERT_EQ(flushes.size(), 1u);
    one b, c, w;
    b.submit(d, REQ_OP_WRITE | OPF_PREFLUSH, 0, false);
    c.submit(d, REQ_OP_WRITE | OPF_PREFLUSH, 0, false);
    w.submit(d, REQ_OP_WRITE | OPF_PREFLUSH, 24, true);
    msleep(20);
    ASSERT_EQ(flushes.size(), 1u);
    blk_mq_end_request(flushes[0], STATUS_OK);
    ASSERT_TRUE(a.wait());
    EXPECT_EQ(a.status, STATUS_OK);
    msleep(20);
    ASSERT_EQ(flushes.size(), 2u);
    blk_mq_end_request(flushes[1], STATUS_MEDIUM);
    for (one* x : {&b, &c, &w}) {
        ASSERT_TRUE(x->wait());
        EXPECT_EQ(x->status, STATUS_MEDIUM);
        EXPECT_EQ(x->ends, 1);
    }
    EXPECT_EQ(seen(d), "F F");
    EXPECT_EQ(d.bytes()[24 * 512], 0);
    d.drain();
    EXPECT_EQ(d.busy_tags(), 0u);
}

// blkdev_issue_flush: nothing reaches a driver without a cache; one flush
// reaches a driver with one.
TEST(BlkFlush, IssueFlushWaitsForTheDevice)
{
    for (bool wc : {false, true}) {
        SCOPED_TRACE(wc);
        mq_disk d({.write_cache = wc});
        EXPECT_EQ(blkdev_issue_flush(d.bdev()), 0);
        EXPECT_EQ(seen(d), wc ? "F" : "");
    }
    EXPECT_EQ(blkdev_issue_flush(nullptr), 0);
}
