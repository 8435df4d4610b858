// The request side of the multi-queue path on the RAM disk: bios joining
// plugged and queued requests (back, front, discard, mixed fail-fast, size
// refusals, the newest-plugged rule), scatter-gather mapping, request
// time-out arming and requeueing with and without driver preparation.
#include <algorithm>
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
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/page_alloc.h>
#include <orvek/scatterlist.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/uio.h>

#include "blk-mq.h"
#include "blk.h"
#include "lib/fault_inject.h"
#include "lib/test_support.h"
#include "lib/user_memory.h"
#include "mq_disk.h"
#include "mq_support.h"

using namespace orvek;
using blockdev_model::mq_disk;

namespace {

// A bio of `sectors` sectors over fresh pages (filled with `fill`), ended
// into this record.
struct rw {
    std::vector<page*> pages;
    completion done;
    blk_status status = STATUS_OK;
    int ends = 0;

    rw() { init_completion(&done); }
    ~rw()
    {
        for (page* p : pages)
            __free_pages(p, 0);
    }

    static void end_io(bio* b)
    {
        auto* x = static_cast<rw*>(b->private_);
        x->status = b->status;
        ++x->ends;
        complete(&x->done);
        bio_put(b);
    }

    bio* make(mq_disk& d, u32 opf, u64 sector, unsigned sectors, u8 fill = 0x5a)
    {
        const unsigned bytes = sectors * 512;
        const bool data = (opf & REQ_OP_MASK) == REQ_OP_READ || (opf & REQ_OP_MASK) == REQ_OP_WRITE;
        bio* b = bio_alloc(d.bdev(), u16((bytes + 4095) / 4096), opf, GFP_KERNEL);
        b->iter.sector = sector;
        if (data) {
            for (unsigned done = 0; done < bytes; done += 4096) {
                page* pg = alloc_page(GFP_KERNEL);
                std::memset(page_address(pg), fill, 4096);
                pages.push_back(pg);
                const unsigned len = std::min(4096u, bytes - done);
                EXPECT_EQ(bio_add_page(b, pg, len, 0), len);
            }
        } else {
            b->iter.size = bytes;
        }
        b->private_ = this;
        b->end_io = end_io;
        return b;
    }

    void submit(mq_disk& d, u32 opf, u64 sector, unsigned sectors = 8, u8 fill = 0x5a)
    {
        submit_bio(make(d, opf, sector, sectors, fill));
    }

    bool wait() { return wait_for_completion_timeout(&done, 10 * HZ) > 0; }
};

struct seg {
    unsigned long long sector;
    unsigned bytes;
    bool operator==(const seg&) const = default;
};

std::vector<seg> requests_of(const mq_disk& d)
{
    std::vector<seg> out;
    for (const auto& c : d.calls())
        out.push_back({c.sector, c.bytes});
    std::sort(out.begin(), out.end(), [](const seg& a, const seg& b) { return a.sector < b.sector; });
    return out;
}

std::string show(const std::vector<seg>& v)
{
    std::string s;
    for (const seg& x : v)
        s += "(" + std::to_string(x.sector) + "," + std::to_string(x.bytes) + ") ";
    return s;
}

struct sub {
    u32 opf;
    u64 sector;
    unsigned sectors;
};

}  // namespace

// Bios submitted under one plug: which of them join the plugged requests.
TEST(BlkMqMerge, PluggedBiosJoinTheNewestRequestOfTheirQueue)
{
    struct row {
        const char* name;
        unsigned max_sectors;  // 0 = default
        unsigned discard_segments;
        std::vector<sub> bios;
        std::vector<seg> requests;
    };
    const u32 W = REQ_OP_WRITE, R = REQ_OP_READ, D = REQ_OP_DISCARD;
    const row rows[] = {
        {"back", 0, 1, {{W, 0, 8}, {W, 8, 8}}, {{0, 8192}}},
        {"front", 0, 1, {{W, 8, 8}, {W, 0, 8}}, {{0, 8192}}},
        {"three in a row", 0, 1, {{W, 0, 8}, {W, 8, 8}, {W, 16, 8}}, {{0, 12288}}},
        {"gap", 0, 1, {{W, 0, 8}, {W, 16, 8}}, {{0, 4096}, {16, 4096}}},
        {"other operation", 0, 1, {{W, 0, 8}, {R, 8, 8}}, {{0, 4096}, {8, 4096}}},
        {"no-merge bio", 0, 1, {{W, 0, 8}, {W | OPF_NOMERGE, 8, 8}}, {{0, 4096}, {8, 4096}}},
        // Only the newest plugged request of the queue is a candidate.
        {"older request", 0, 1, {{W, 0, 8}, {W, 100, 8}, {W, 8, 8}}, {{0, 4096}, {8, 4096}, {100, 4096}}},
        // Too large for max_sectors: refused, and the request is marked to
        // take no bio any more.
        {"size", 12, 1, {{W, 0, 8}, {W, 8, 8}}, {{0, 4096}, {8, 4096}}},
        // Discards with several ranges per request join whatever their
        // position.
        {"discard ranges", 0, 4, {{D, 0, 8}, {D, 100, 8}, {D, 40, 8}}, {{0, 12288}}},
        {"discard single range", 0, 1, {{D, 0, 8}, {D, 100, 8}}, {{0, 4096}, {100, 4096}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        mq_disk d({.queue_depth = 16});
        if (r.max_sectors)
            d.queue()->limits.max_sectors = r.max_sectors;
        d.queue()->limits.max_discard_segments = u16(r.discard_segments);
        std::vector<std::unique_ptr<rw>> ios;
        blk_plug plug;
        blk_start_plug(&plug);
        for (const sub& s : r.bios) {
            ios.push_back(std::make_unique<rw>());
            ios.back()->submit(d, s.opf, s.sector, s.sectors);
        }
        blk_finish_plug(&plug);
        for (auto& x : ios) {
            ASSERT_TRUE(x->wait());
            EXPECT_EQ(x->status, STATUS_OK);
            EXPECT_EQ(x->ends, 1);
        }
        EXPECT_EQ(requests_of(d), r.requests) << show(requests_of(d));
        const unsigned merges = unsigned(r.bios.size() - r.requests.size());
        const int grp = op_stat_group(r.bios[0].opf);
        EXPECT_EQ(d.bdev()->bd_stats.merges[grp], merges);
        if (std::string(r.name) == "size") {
            // The refused request carries the no-merge mark to the driver.
            for (const auto& c : d.calls()) {
                if (c.sector == 0) {
                    EXPECT_TRUE(c.cmd_flags & OPF_NOMERGE);
                }
            }
        }
        if (std::string(r.name) == "discard ranges") {
            EXPECT_EQ(d.calls()[0].segments, 3u);
        }
        d.drain();
        EXPECT_EQ(d.busy_tags(), 0u);
    }
}

// A read-ahead bio joining a plain read makes a mixed merge: each bio
// keeps its own fail-fast policy, and the request's bits follow its first
// bio as it completes.
TEST(BlkMqMerge, MixedFailFastBiosMakeAMixedMerge)
{
    mq_disk d({.queue_depth = 16});
    rw a, b;
    bio* ba = a.make(d, REQ_OP_READ, 0, 8);
    bio* bb = b.make(d, REQ_OP_READ | OPF_RAHEAD, 8, 8);
    u32 first_flags = 0, second_flags = 0;
    d.on_queue_rq = [&](request* rq) {
        first_flags = rq->bio->opf;
        second_flags = rq->bio->next ? rq->bio->next->opf : 0;
        return false;
    };
    blk_plug plug;
    blk_start_plug(&plug);
    submit_bio(ba);
    submit_bio(bb);
    blk_finish_plug(&plug);
    ASSERT_TRUE(a.wait());
    ASSERT_TRUE(b.wait());
    ASSERT_EQ(d.calls().size(), 1u);
    EXPECT_TRUE(d.calls()[0].rq_flags & RQF_MIXED_MERGE);
    EXPECT_EQ(d.calls()[0].bios, 2u);
    EXPECT_EQ(first_flags & OPF_FAILFAST_MASK, 0u);
    EXPECT_EQ(second_flags & OPF_FAILFAST_MASK, OPF_FAILFAST_MASK);
}

// Requests waiting in the software list take bios too, looking at the 8
// newest only.
TEST(BlkMqMerge, QueuedRequestsTakeBiosFromTheEightNewest)
{
    mq_disk d({.queue_depth = 32});
    blk_mq_quiesce_queue(d.queue());
    std::vector<std::unique_ptr<rw>> ios;
    auto submit = [&](u64 sector) {
        ios.push_back(std::make_unique<rw>());
        ios.back()->submit(d, REQ_OP_WRITE, sector);
    };
    for (unsigned i = 0; i < 10; ++i)
        submit(32 * i);
    submit(8);           // next to the oldest: too far back in the list
    submit(96 + 8);      // next to the eighth newest
    submit(288 + 8);     // next to the second newest
    submit(64 + 8);      // next to the ninth newest
    EXPECT_TRUE(d.calls().empty());
    blk_mq_unquiesce_queue(d.queue());
    for (auto& x : ios) {
        ASSERT_TRUE(x->wait());
        EXPECT_EQ(x->status, STATUS_OK);
    }
    std::vector<seg> want;
    for (unsigned i = 0; i < 10; ++i) {
        want.push_back({32ull * i, (i == 3 || i == 9) ? 8192u : 4096u});
        if (i == 0)
            want.push_back({8, 4096});
        if (i == 2)
            want.push_back({72, 4096});
    }
    EXPECT_EQ(requests_of(d), want) << show(requests_of(d));
    EXPECT_EQ(d.bdev()->bd_stats.merges[1], 2u);
}

// The data of merged requests lands where each bio asked.
TEST(BlkMqMerge, MergedWritesAndReadsMoveTheRightBytes)
{
    mq_disk d({.queue_depth = 16});
    {
        std::vector<std::unique_ptr<rw>> ios;
        blk_plug plug;
        blk_start_plug(&plug);
        for (unsigned i = 0; i < 4; ++i) {
            ios.push_back(std::make_unique<rw>());
            ios.back()->submit(d, REQ_OP_WRITE, 8 * (3 - i), 8, u8(0x10 + i));  // front merges
        }
        blk_finish_plug(&plug);
        for (auto& x : ios)
            ASSERT_TRUE(x->wait());
    }
    ASSERT_EQ(d.calls().size(), 1u);
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(d.bytes()[(8 * (3 - i)) * 512 + 100], u8(0x10 + i));
    std::vector<std::unique_ptr<rw>> reads;
    blk_plug plug;
    blk_start_plug(&plug);
    for (unsigned i = 0; i < 4; ++i) {
        reads.push_back(std::make_unique<rw>());
        reads.back()->submit(d, REQ_OP_READ, 8 * i, 8, 0);
    }
    blk_finish_plug(&plug);
    for (unsigned i = 0; i < 4; ++i) {
        ASSERT_TRUE(reads[i]->wait());
        EXPECT_EQ(static_cast<u8*>(page_address(reads[i]->pages[0]))[4095], u8(0x10 + 3 - i));
    }
    EXPECT_EQ(d.calls().size(), 2u);
}

// ---- Scatter-gather mapping ------------------------------------------------------

namespace {

struct built_rq {
    request* rq = nullptr;
    std::vector<bio*> bios;
};

// A write request on the disk's queue over the given (page, offset, length)
// pieces, one bio per group.
built_rq build(mq_disk& d, const std::vector<std::vector<bvec>>& groups)
{
    built_rq out;
    out.rq = blk_mq_alloc_request(d.queue(), REQ_OP_WRITE, 0);
    EXPECT_FALSE(IS_ERR(out.rq));
    out.rq->sector = 0;
    for (const auto& g : groups) {
        bio* b = bio_kmalloc(u16(g.size()), GFP_KERNEL);
        bio_init(b, nullptr, bio_inline_vecs(b), u16(g.size()), REQ_OP_WRITE);
        for (const bvec& bv : g)
            __bio_add_page(b, bv.bv_page, bv.bv_len, bv.bv_offset);
        EXPECT_EQ(blk_rq_append_bio(out.rq, b), 0);
        out.bios.push_back(b);
    }
    return out;
}

void release(built_rq& r)
{
    r.rq->bio = r.rq->biotail = nullptr;
    r.rq->data_len = 0;
    blk_mq_free_request(r.rq);
    for (bio* b : r.bios) {
        bio_uninit(b);
        kfree(b);
    }
}

}  // namespace

TEST(BlkMqMapSg, SegmentsBecomeEntriesJoinedAcrossBios)
{
    mq_disk d({.queue_depth = 4});
    page* two = alloc_pages(GFP_KERNEL, 1);  // physically contiguous pair
    page* other = alloc_page(GFP_KERNEL);
    struct row {
        const char* name;
        unsigned max_segment_size;
        unsigned long boundary;
        std::vector<std::vector<bvec>> groups;
        std::vector<unsigned> lengths;  // of the entries
    };
    const row rows[] = {
        {"contiguous across bios", 65536, ~0ul, {{{two, 4096, 0}}, {{two + 1, 4096, 0}}}, {8192}},
        {"segment size cap", 4096, ~0ul, {{{two, 4096, 0}}, {{two + 1, 4096, 0}}}, {4096, 4096}},
        {"boundary window", 65536, 4095, {{{two, 4096, 0}}, {{two + 1, 4096, 0}}}, {4096, 4096}},
        {"not contiguous", 65536, ~0ul, {{{two, 4096, 0}}, {{other, 4096, 0}}}, {4096, 4096}},
        {"within one bio", 65536, ~0ul, {{{two, 2048, 0}, {two, 2048, 2048}}}, {2048, 2048}},
        {"one long segment cut by the boundary", 65536, 4095, {{{two, 8192, 0}}}, {4096, 4096}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        d.queue()->limits.max_segment_size = r.max_segment_size;
        d.queue()->limits.seg_boundary_mask = r.boundary;
        built_rq b = build(d, r.groups);
        b.rq->nr_phys_segments = u16(blk_recalc_rq_segments(b.rq));
        scatterlist sg[4];
        sg_init_table(sg, 4);
        const int n = blk_rq_map_sg(d.queue(), b.rq, sg);
        ASSERT_EQ(n, int(r.lengths.size()));
        EXPECT_LE(unsigned(n), b.rq->nr_phys_segments);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(sg[i].length, r.lengths[size_t(i)]) << i;
            EXPECT_LT(sg[i].offset, 4096u) << i;
            EXPECT_EQ(sg_is_last(&sg[i]), i == n - 1) << i;
        }
        release(b);
    }
    // A shorter mapping into a table used before leaves one end mark.
    d.queue()->limits.max_segment_size = 65536;
    d.queue()->limits.seg_boundary_mask = ~0ul;
    scatterlist sg[4];
    sg_init_table(sg, 4);
    built_rq first = build(d, {{{two, 4096, 0}}, {{other, 4096, 0}}});
    first.rq->nr_phys_segments = 2;
    ASSERT_EQ(blk_rq_map_sg(d.queue(), first.rq, sg), 2);
    release(first);
    scatterlist* last = nullptr;
    built_rq a = build(d, {{{other, 512, 0}}});
    built_rq b = build(d, {{{two, 512, 0}}});
    // Two requests written one after the other into one table.
    EXPECT_EQ(__blk_rq_map_sg(d.queue(), a.rq, sg, &last), 1);
    EXPECT_EQ(__blk_rq_map_sg(d.queue(), b.rq, sg, &last), 1);
    EXPECT_EQ(last, &sg[1]);
    EXPECT_FALSE(sg_is_last(&sg[0]));
    EXPECT_TRUE(sg_is_last(&sg[1]));
    release(a);
    release(b);
    // A special payload is one entry.
    request* rq = blk_mq_alloc_request(d.queue(), REQ_OP_DISCARD, 0);
    ASSERT_FALSE(IS_ERR(rq));
    rq->rq_flags |= RQF_SPECIAL_PAYLOAD;
    rq->special_vec = {.bv_page = other, .bv_len = 64, .bv_offset = 16};
    sg_init_table(sg, 4);
    ASSERT_EQ(blk_rq_map_sg(d.queue(), rq, sg), 1);
    EXPECT_EQ(sg[0].length, 64u);
    EXPECT_EQ(sg[0].offset, 16u);
    EXPECT_TRUE(sg_is_last(&sg[0]));
    rq->rq_flags &= ~RQF_SPECIAL_PAYLOAD;
    blk_mq_free_request(rq);
    __free_pages(two, 1);
    __free_pages(other, 0);
}

// ---- Time-outs ----------------------------------------------------------------------

// Arming: the expiry is rounded up by 128 jiffies and capped at 5 s + 128;
// a pending timer moves only for an expiry at least half a second earlier.
TEST(BlkMqTimer, DeadlinesArmTheQueueTimerRoundedAndCapped)
{
    mq_disk d({.queue_depth = 8});
    request_queue* q = d.queue();
    struct row {
        unsigned timeout;        // jiffies
        unsigned long expires;   // from now
    };
    const row rows[] = {
        {300, 300 + 128},  // 3 s
        {1000, 300 + 128}, // 10 s: later
        {290, 300 + 128},  // 2.9 s: earlier by less than half a second
        {200, 200 + 128},  // 2 s: a second earlier
    };
    std::vector<request*> rqs;
    const unsigned long now = jiffies;
    for (const row& r : rows) {
        request* rq = blk_mq_alloc_request(q, REQ_OP_READ, 0);
        ASSERT_FALSE(IS_ERR(rq));
        rq->timeout = r.timeout;
        blk_add_timer(rq);
        ASSERT_EQ(jiffies, now) << "time moved during the test";
        EXPECT_EQ(rq->deadline, now + r.timeout);
        EXPECT_TRUE(timer_pending(&q->timeout));
        EXPECT_EQ(q->timeout.expires, now + r.expires) << r.timeout;
        rqs.push_back(rq);
    }
    // A deadline far off is watched from 5 s + 128 on.
    timer_delete_sync(&q->timeout);
    request* far = blk_mq_alloc_request(q, REQ_OP_READ, 0);
    far->timeout = 6000;
    blk_add_timer(far);
    EXPECT_EQ(q->timeout.expires, now + 500 + 128);
    // Without a time-out of its own a request takes the queue's.
    request* plain = blk_mq_alloc_request(q, REQ_OP_READ, 0);
    plain->rq_flags |= RQF_TIMED_OUT;
    blk_add_timer(plain);
    EXPECT_EQ(plain->timeout, q->rq_timeout);
    EXPECT_FALSE(plain->rq_flags & RQF_TIMED_OUT);
    timer_delete_sync(&q->timeout);
    rqs.push_back(far);
    rqs.push_back(plain);
    for (request* rq : rqs)
        blk_mq_free_request(rq);
}

// An aborted request is handed to the driver's time-out handler at once.
TEST(BlkMqTimer, AnAbortedRequestTimesOutAtOnce)
{
    mq_disk d;
    request* held = nullptr;
    d.on_queue_rq = [&](request* rq) {
        held = rq;
        blk_mq_start_request(rq);
        return true;
    };
    unsigned timeouts = 0;
    d.on_timeout = [&](request* rq) {
        ++timeouts;
        blk_mq_end_request(rq, STATUS_TIMEOUT);
        return BLK_EH_DONE;
    };
    rw w;
    w.submit(d, REQ_OP_WRITE, 0);
    ASSERT_NE(held, nullptr);
    msleep(50);
    EXPECT_EQ(timeouts, 0u);
    blk_abort_request(held);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(timeouts, 1u);
    EXPECT_EQ(w.status, STATUS_TIMEOUT);
}

// A requeued request the driver prepared goes to the dispatch list and
// takes no more bios; one it did not prepare goes back to the software
// list, where a following bio may join it.
TEST(BlkMqRequeue, PreparedRequestsSkipTheSoftwareListAndMerging)
{
    for (bool dontprep : {false, true}) {
        SCOPED_TRACE(dontprep);
        mq_disk d;
        request* taken = nullptr;
        d.on_queue_rq = [&](request* rq) {
            if (taken)
                return false;
            taken = rq;
            blk_mq_start_request(rq);
            if (dontprep)
                rq->rq_flags |= RQF_DONTPREP;
            return true;
        };
        rw a, b;
        a.submit(d, REQ_OP_WRITE, 0);
        ASSERT_NE(taken, nullptr);
        blk_mq_quiesce_queue(d.queue());
        blk_mq_requeue_request(taken, true);
        msleep(10);  // the requeue work has run
        b.submit(d, REQ_OP_WRITE, 8);
        blk_mq_unquiesce_queue(d.queue());
        ASSERT_TRUE(a.wait());
        ASSERT_TRUE(b.wait());
        EXPECT_EQ(a.status, STATUS_OK);
        EXPECT_EQ(b.status, STATUS_OK);
        std::vector<seg> want = dontprep ? std::vector<seg>{{0, 4096}, {0, 4096}, {8, 4096}}
                                         : std::vector<seg>{{0, 4096}, {0, 8192}};
        EXPECT_EQ(requests_of(d), want) << show(requests_of(d));
        d.drain();
        EXPECT_EQ(d.busy_tags(), 0u);
    }
}

// ---- Kernel buffers in caller-built requests --------------------------------------

namespace {

struct rq_wait {
    completion done;
    blk_status status = STATUS_OK;
    rq_wait() { init_completion(&done); }
    static rq_end_io_ret end(request* rq, blk_status st)
    {
        auto* w = static_cast<rq_wait*>(rq->end_io_data);
        w->status = st;
        complete(&w->done);
        return RQ_END_IO_FREE;
    }
};

// Maps buf into a request of op at sector, issues it and waits: the
// status; *copied tells whether the bio's page is not the buffer's.
blk_status map_and_run(mq_disk& d, u32 op, u64 sector, void* buf, unsigned len, bool* copied)
{
    request* rq = blk_mq_alloc_request(d.queue(), op, 0);
    EXPECT_FALSE(IS_ERR(rq));
    EXPECT_EQ(blk_rq_map_kern(d.queue(), rq, buf, len, GFP_KERNEL), 0);
    *copied = rq->bio->io_vec[0].bv_page != virt_to_page(buf);
    rq->sector = sector;
    rq->bio->iter.sector = sector;
    rq_wait w;
    rq->end_io = rq_wait::end;
    rq->end_io_data = &w;
    blk_mq_insert_request(rq, 0);
    blk_mq_run_hw_queue(rq->hctx, false);
    EXPECT_GT(wait_for_completion_timeout(&w.done, 10 * HZ), 0ul);
    return w.status;
}

}  // namespace

TEST(BlkMqMapKern, AlignedBuffersAreMappedOthersCopied)
{
    mq_disk d({.queue_depth = 4});
    page* pg = alloc_pages(GFP_KERNEL, 1);
    auto* aligned = static_cast<u8*>(page_address(pg));
    std::memset(aligned, 0x3c, 8192);
    bool copied = true;
    ASSERT_EQ(map_and_run(d, REQ_OP_WRITE, 0, aligned, 8192, &copied), STATUS_OK);
    EXPECT_FALSE(copied);
    EXPECT_EQ(d.bytes()[8191], 0x3c);
    // An address off the 512-byte alignment goes through a copy, both ways.
    u8* odd = aligned + 1;
    std::memset(odd, 0x71, 1024);
    ASSERT_EQ(map_and_run(d, REQ_OP_WRITE, 64, odd, 1024, &copied), STATUS_OK);
    EXPECT_TRUE(copied);
    EXPECT_EQ(d.bytes()[64 * 512 + 1023], 0x71);
    std::memset(odd, 0, 1024);
    ASSERT_EQ(map_and_run(d, REQ_OP_READ, 64, odd, 1024, &copied), STATUS_OK);
    EXPECT_TRUE(copied);
    EXPECT_EQ(odd[0], 0x71);
    EXPECT_EQ(odd[1023], 0x71);
    // A buffer on the caller's stack is always copied.
    alignas(512) u8 on_stack[512];
    std::memset(on_stack, 0x19, sizeof(on_stack));
    ASSERT_EQ(map_and_run(d, REQ_OP_WRITE, 128, on_stack, 512, &copied), STATUS_OK);
    EXPECT_TRUE(copied);
    EXPECT_EQ(d.bytes()[128 * 512 + 511], 0x19);
    // Bad lengths and buffers.
    request* rq = blk_mq_alloc_request(d.queue(), REQ_OP_WRITE, 0);
    EXPECT_EQ(blk_rq_map_kern(d.queue(), rq, aligned, 0, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(blk_rq_map_kern(d.queue(), rq, nullptr, 512, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(blk_rq_map_kern(d.queue(), rq, aligned, (d.queue()->limits.max_hw_sectors + 1) * 512, GFP_KERNEL),
              -EINVAL);
    EXPECT_EQ(rq->bio, nullptr);
    // A transfer limit of 4 GiB or more is not cut to 32 bits of bytes.
    const unsigned max_hw = d.queue()->limits.max_hw_sectors;
    d.queue()->limits.max_hw_sectors = 0x800000;
    ASSERT_EQ(blk_rq_map_kern(d.queue(), rq, aligned, 512, GFP_KERNEL), 0);
    d.queue()->limits.max_hw_sectors = max_hw;
    bio* mapped = rq->bio;
    rq->bio = rq->biotail = nullptr;
    rq->data_len = 0;
    bio_endio(mapped);
    blk_mq_free_request(rq);
    __free_pages(pg, 1);
}

// A copied buffer that the request cannot take gives its pages back.
TEST(BlkMqMapKern, ARefusedCopyFreesItsPages)
{
    mq_disk d({.queue_depth = 4});
    const unsigned full = d.queue()->limits.max_hw_sectors * 512;
    page* pg = alloc_pages(GFP_KERNEL, 5);
    ASSERT_NE(pg, nullptr);
    auto* buf = static_cast<u8*>(page_address(pg));
    request* rq = blk_mq_alloc_request(d.queue(), REQ_OP_WRITE, 0);
    ASSERT_EQ(blk_rq_map_kern(d.queue(), rq, buf, full, GFP_KERNEL), 0);
    // Counted with the per-CPU page lists emptied into the free lists.
    drain_all_pages(nullptr);
    const unsigned long before = global_zone_page_state(NR_FREE_PAGES);
    EXPECT_EQ(blk_rq_map_kern(d.queue(), rq, buf + 1, 512, GFP_KERNEL), -EINVAL);
    drain_all_pages(nullptr);
    EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), before);
    blk_rq_unmap_user(rq->bio);
    rq->bio = rq->biotail = nullptr;
    blk_mq_free_request(rq);
    __free_pages(pg, 5);
}

// ---- User buffers in caller-built requests -----------------------------------------

class BlkRqMapUser : public libtest::user_space {
protected:
    static constexpr unsigned long UBASE = 0x20000000;

    // Maps into a request of op at sector, issues it and waits; returns
    // the request's first bio (for unmapping) and whether it was copied.
    bio* run(mq_disk& d, u32 op, u64 sector, unsigned long uaddr, unsigned long len, bool* copied, bool* pinned)
    {
        request* rq = blk_mq_alloc_request(d.queue(), op, 0);
        EXPECT_FALSE(IS_ERR(rq));
        EXPECT_EQ(blk_rq_map_user(d.queue(), rq, nullptr, libtest::user_ptr(uaddr), len, GFP_KERNEL), 0);
        bio* first = rq->bio;
        *copied = first->private_ != nullptr;
        *pinned = bio_flagged(first, BIOF_PAGE_PINNED);
        EXPECT_EQ(rq->data_len, len);
        rq->sector = sector;
        first->iter.sector = sector;
        rq_wait w;
        rq->end_io = rq_wait::end;
        rq->end_io_data = &w;
        blk_mq_insert_request(rq, 0);
        blk_mq_run_hw_queue(rq->hctx, false);
        EXPECT_GT(wait_for_completion_timeout(&w.done, 10 * HZ), 0ul);
        EXPECT_EQ(w.status, STATUS_OK);
        return first;
    }
};

TEST_F(BlkRqMapUser, AlignedBuffersArePinnedOthersCopiedAndCopiedBack)
{
    map(UBASE, 2 * PAGE_SIZE);
    mq_disk d({.queue_depth = 4});
    bool copied, pinned;
    // Aligned: the user page itself goes to the device, pinned until the
    // unmapping.
    put(UBASE, std::string(4096, 'p'));
    bio* b = run(d, REQ_OP_WRITE, 0, UBASE, 4096, &copied, &pinned);
    EXPECT_FALSE(copied);
    EXPECT_TRUE(pinned);
    folio* f = page_folio(b->io_vec[0].bv_page);
    EXPECT_TRUE(folio_maybe_dma_pinned(f));
    EXPECT_EQ(blk_rq_unmap_user(b), 0);
    EXPECT_FALSE(folio_maybe_dma_pinned(f));
    EXPECT_EQ(d.bytes()[4095], 'p');
    // Not 512-byte aligned: copied through pages of our own.
    put(UBASE + 1, std::string(1024, 'c'));
    b = run(d, REQ_OP_WRITE, 64, UBASE + 1, 1024, &copied, &pinned);
    EXPECT_TRUE(copied);
    EXPECT_FALSE(pinned);
    EXPECT_EQ(blk_rq_unmap_user(b), 0);
    EXPECT_EQ(d.bytes()[64 * 512 + 1023], 'c');
    // A copied read reaches the caller's buffer at the unmapping.
    put(UBASE + 1, std::string(1024, 0));
    b = run(d, REQ_OP_READ, 64, UBASE + 1, 1024, &copied, &pinned);
    EXPECT_TRUE(copied);
    EXPECT_EQ(get(UBASE + 1, 1024), std::string(1024, 0));
    EXPECT_EQ(blk_rq_unmap_user(b), 0);
    EXPECT_EQ(get(UBASE + 1, 1024), std::string(1024, 'c'));
}

TEST_F(BlkRqMapUser, UnmappingFromAWorkerCannotCopyBack)
{
    map(UBASE, PAGE_SIZE);
    mq_disk d({.queue_depth = 4});
    std::fill(d.bytes().begin(), d.bytes().begin() + 512, 'd');
    put(UBASE + 8, std::string(512, 'u'));
    bool copied, pinned;
    bio* b = run(d, REQ_OP_READ, 0, UBASE + 8, 512, &copied, &pinned);
    ASSERT_TRUE(copied);
    mm_struct* mm = current->mm;
    current->mm = nullptr;  // as a worker finds itself
    EXPECT_EQ(blk_rq_unmap_user(b), -EINTR);
    current->mm = mm;
    EXPECT_EQ(get(UBASE + 8, 512), std::string(512, 'u'));
}

TEST_F(BlkRqMapUser, VectorsAreCutToTheBufferLength)
{
    map(UBASE, 2 * PAGE_SIZE);
    mq_disk d({.queue_depth = 4});
    // Three vectors of 1024 + 1024 + 2048 bytes, stored after the data.
    const unsigned long vecs = UBASE + PAGE_SIZE;
    iovec iov[3] = {{libtest::user_ptr(UBASE), 1024}, {libtest::user_ptr(UBASE + 1024), 1024},
                    {libtest::user_ptr(UBASE + 2048), 2048}};
    put(vecs, std::string(reinterpret_cast<const char*>(iov), sizeof(iov)));
    request* rq = blk_mq_alloc_request(d.queue(), REQ_OP_WRITE, 0);
    ASSERT_EQ(blk_rq_map_user_io(rq, nullptr, libtest::user_ptr(vecs), 1024, GFP_KERNEL, true, 3, true, ITER_SOURCE), 0);
    EXPECT_EQ(rq->data_len, 1024u);
    bio* first = rq->bio;
    rq->bio = rq->biotail = nullptr;
    rq->data_len = 0;
    EXPECT_EQ(blk_rq_unmap_user(first), 0);
    EXPECT_EQ(blk_rq_map_user_io(rq, nullptr, libtest::user_ptr(vecs), 0, GFP_KERNEL, true, 3, true, ITER_SOURCE),
              -EINVAL);
    EXPECT_EQ(rq->bio, nullptr);
    // Not vectored and empty: nothing to map.
    EXPECT_EQ(blk_rq_map_user_io(rq, nullptr, libtest::user_ptr(UBASE), 0, GFP_KERNEL, false, 0, false, ITER_SOURCE),
              0);
    EXPECT_EQ(rq->bio, nullptr);
    blk_mq_free_request(rq);
}

// A bio of the file-system set taken from its reserve (which loses the
// cache flag) still goes back to that set when the request is unmapped.
TEST_F(BlkRqMapUser, ABioFromTheReserveGoesBackToItsSet)
{
    map(UBASE, PAGE_SIZE);
    mq_disk d({.queue_depth = 4});
    request* rq = blk_mq_alloc_request(d.queue(), REQ_OP_WRITE | OPF_ALLOC_CACHE, 0);
    ASSERT_FALSE(IS_ERR(rq));
    const int reserve = fs_bio_set.bio_pool.reserve_count;
    {
        fault::scope one_refused(0, 1);
        ASSERT_EQ(blk_rq_map_user(d.queue(), rq, nullptr, libtest::user_ptr(UBASE), PAGE_SIZE, GFP_KERNEL), 0);
    }
    bio* first = rq->bio;
    ASSERT_EQ(first->pool, &fs_bio_set);
    EXPECT_FALSE(first->opf & OPF_ALLOC_CACHE);
    EXPECT_EQ(fs_bio_set.bio_pool.reserve_count, reserve - 1);
    rq->bio = rq->biotail = nullptr;
    rq->data_len = 0;
    EXPECT_EQ(blk_rq_unmap_user(first), 0);
    EXPECT_EQ(fs_bio_set.bio_pool.reserve_count, reserve);
    blk_mq_free_request(rq);
}

// A kernel iterator cannot be pinned: it is copied. The caller is a task
// with an address space, as a worker is not.
class BlkRqMapIter : public libtest::user_space {};

TEST_F(BlkRqMapIter, KernelVectorsAreCopied)
{
    mq_disk d({.queue_depth = 4});
    std::vector<u8> buf(2048, 0x42);
    kvec kv = {buf.data(), buf.size()};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, buf.size());
    request* rq = blk_mq_alloc_request(d.queue(), REQ_OP_WRITE, 0);
    ASSERT_EQ(blk_rq_map_user_iov(d.queue(), rq, nullptr, &it, GFP_KERNEL), 0);
    ASSERT_NE(rq->bio, nullptr);
    EXPECT_NE(rq->bio->private_, nullptr);
    EXPECT_EQ(rq->data_len, 2048u);
    EXPECT_EQ(static_cast<u8*>(page_address(rq->bio->io_vec[0].bv_page))[2047], 0x42);
    bio* first = rq->bio;
    rq->bio = rq->biotail = nullptr;
    rq->data_len = 0;
    EXPECT_EQ(blk_rq_unmap_user(first), 0);
    blk_mq_free_request(rq);
}

// ---- Batch ending --------------------------------------------------------------------

// A batch ends every request whole; a request whose owner callback keeps it
// keeps its tag too.
TEST(BlkMqComplete, BatchEndingFreesTagsUnlessTheOwnerKeepsThem)
{
    mq_disk d({.queue_depth = 8, .nomerges = true});
    std::vector<request*> taken;
    d.on_queue_rq = [&](request* rq) {
        blk_mq_start_request(rq);
        taken.push_back(rq);
        return true;
    };
    rw w[3];
    for (unsigned i = 0; i < 3; ++i)
        w[i].submit(d, REQ_OP_WRITE, 16 * i);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(d.busy_tags(), 3u);
    static int kept_calls;
    kept_calls = 0;
    taken[1]->end_io = [](request*, blk_status) {
        ++kept_calls;
        return RQ_END_IO_NONE;
    };
    io_comp_batch iob{};
    for (int i = 2; i >= 0; --i) {
        taken[size_t(i)]->rq_next = iob.req_list;
        iob.req_list = taken[size_t(i)];
    }
    iob.need_ts = true;
    blk_mq_end_request_batch(&iob);
    for (auto& x : w) {
        ASSERT_TRUE(x.wait());
        EXPECT_EQ(x.status, STATUS_OK);
        EXPECT_EQ(x.ends, 1);
    }
    EXPECT_EQ(kept_calls, 1);
    EXPECT_EQ(d.busy_tags(), 1u);
    EXPECT_EQ(d.bdev()->bd_stats.ios[1], 3u);
    EXPECT_EQ(d.bdev()->bd_stats.sectors[1], 24u);
    EXPECT_EQ(d.bdev()->bd_stats.in_flight[1], 0);
    taken[1]->end_io = nullptr;
    blk_mq_free_request(taken[1]);
    EXPECT_EQ(d.busy_tags(), 0u);
}

// ---- Polling ------------------------------------------------------------------------

// On a polled queue a bio completes when its submitter polls for it.
TEST(BlkMqPoll, APolledBioCompletesThroughItsPoller)
{
    mq_disk d({.queue_depth = 4, .poll = true});
    blk_queue_flag_set(QF_POLL, d.queue());
    rw r;
    bio* b = r.make(d, REQ_OP_READ | OPF_POLLED, 0, 8);
    submit_bio(b);
    msleep(20);
    EXPECT_EQ(r.ends, 0);
    EXPECT_EQ(b->cookie, 0u);  // the hardware queue it went to
    EXPECT_EQ(bio_poll(b, nullptr, 0), 1);
    EXPECT_EQ(r.ends, 1);
    EXPECT_EQ(r.status, STATUS_OK);
    EXPECT_EQ(d.polls(), 1u);
    // Nothing left: a one-shot poll finds nothing; a task that is not
    // waiting is told to look again.
    EXPECT_EQ(blk_mq_poll(d.queue(), 0, nullptr, BLK_POLL_ONESHOT), 1);
    set_current_state(TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(blk_mq_poll(d.queue(), 0, nullptr, BLK_POLL_ONESHOT), 0);
    EXPECT_EQ(current->state, TASK_RUNNING);
    // Without queue polling nothing is polled.
    blk_queue_flag_clear(QF_POLL, d.queue());
    rw s;
    bio* c = s.make(d, REQ_OP_READ | OPF_POLLED, 8, 8);
    submit_bio(c);
    const unsigned polls = d.polls();
    EXPECT_EQ(bio_poll(c, nullptr, 0), 0);
    EXPECT_EQ(d.polls(), polls);
    EXPECT_EQ(blk_mq_poll(d.queue(), 0, nullptr, 0), 1);
    ASSERT_TRUE(s.wait());
}

// A request is polled on its own only when its context is a polled one.
TEST(BlkMqPoll, ARequestIsPolledOnlyOnAPolledContext)
{
    mq_disk d({.queue_depth = 4, .poll = true});
    rw r;
    submit_bio(r.make(d, REQ_OP_READ, 0, 8));
    msleep(20);
    request* rq = first_busy_request(d.set());
    ASSERT_NE(rq, nullptr);
    EXPECT_FALSE(blk_rq_is_poll(rq));
    EXPECT_EQ(blk_rq_poll(rq, nullptr, 0), 0);
    EXPECT_EQ(d.polls(), 0u);
    blk_mq_hw_ctx* h = rq->hctx;
    h->type = HCTX_TYPE_POLL;
    EXPECT_TRUE(blk_rq_is_poll(rq));
    EXPECT_EQ(blk_rq_poll(rq, nullptr, 0), 1);
    h->type = HCTX_TYPE_DEFAULT;
    EXPECT_EQ(d.polls(), 1u);
    EXPECT_EQ(r.ends, 1);
    EXPECT_EQ(r.status, STATUS_OK);
}

// ---- Clones -----------------------------------------------------------------------------

// A request cloned onto another queue goes straight to that queue's driver;
// sizes and segment counts are checked against its limits first.
TEST(BlkMqClone, ClonesAreCheckedAndIssuedOnTheirQueue)
{
    mq_disk src({.queue_depth = 4, .name = "mqs"});
    mq_disk dst({.queue_depth = 4, .name = "mqd"});
    src.hold();
    rw w;
    w.submit(src, REQ_OP_WRITE, 32, 16);
    msleep(10);
    ASSERT_EQ(src.calls().size(), 1u);
    request* orig = first_busy_request(src.set());
    ASSERT_NE(orig, nullptr);

    struct row {
        unsigned max_sectors, max_segments;
        blk_status status;
        const char* message;
    };
    const row rows[] = {
        {256, 128, STATUS_OK, nullptr},
        {8, 128, STATUS_IO_ERROR, "blk_insert_cloned_request: over max size limit. (16 > 8)"},
        {256, 1, STATUS_IO_ERROR, "blk_insert_cloned_request: over max segments limit. (2 > 1)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.max_sectors);
        dst.queue()->limits.max_sectors = r.max_sectors;
        dst.queue()->limits.max_segments = u16(r.max_segments);
        dst.queue()->limits.max_segment_size = 4096;  // one segment per page
        dst.clear_calls();
        request* clone = blk_mq_alloc_request(dst.queue(), REQ_OP_WRITE, 0);
        ASSERT_FALSE(IS_ERR(clone));
        // Each clone bio goes when it has completed.
        auto ctr = [](bio* b, bio*, void*) {
            b->end_io = [](bio* done) { bio_put(done); };
            return 0;
        };
        ASSERT_EQ(blk_rq_prep_clone(clone, orig, nullptr, GFP_KERNEL, ctr, nullptr), 0);
        EXPECT_EQ(clone->sector, 32u);
        EXPECT_EQ(clone->data_len, 8192u);
        libtest::log_capture log;
        blk_status st = blk_insert_cloned_request(clone);
        EXPECT_EQ(st, r.status);
        if (r.message) {
            EXPECT_NE(log.text().find(r.message), std::string::npos) << log.text();
            EXPECT_TRUE(dst.calls().empty());
            blk_rq_unprep_clone(clone);
            clone->data_len = 0;
            blk_mq_free_request(clone);
        } else {
            dst.drain();
            ASSERT_EQ(dst.calls().size(), 1u);
            EXPECT_EQ(dst.calls()[0].sector, 32u);
            EXPECT_EQ(dst.bytes()[32 * 512 + 100], 0x5a);
        }
    }
    // A discard clone on a queue without discards: not supported, quietly.
    request* d = blk_mq_alloc_request(dst.queue(), REQ_OP_DISCARD, 0);
    d->data_len = 4096;
    dst.queue()->limits.max_discard_sectors = 0;
    libtest::log_capture log;
    EXPECT_EQ(blk_insert_cloned_request(d), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(log.text().find("over max"), std::string::npos);
    d->data_len = 0;
    blk_mq_free_request(d);
    // Stealing leaves the request without bios.
    bio_list stolen{};
    src.release();
    ASSERT_TRUE(w.wait());
    request* rq = blk_mq_alloc_request(src.queue(), REQ_OP_WRITE, 0);
    rw extra;
    bio* b = extra.make(src, REQ_OP_WRITE, 0, 8);
    ASSERT_EQ(blk_rq_append_bio(rq, b), 0);
    blk_steal_bios(&stolen, rq);
    EXPECT_EQ(rq->bio, nullptr);
    EXPECT_EQ(rq->data_len, 0u);
    EXPECT_EQ(stolen.head, b);
    blk_mq_free_request(rq);
    bio_put(b);
}

// ---- Completion hand-off ------------------------------------------------------------

namespace {

std::vector<request*> completed_here;
void record_complete(request* rq)
{
    completed_here.push_back(rq);
    blk_mq_end_request(rq, STATUS_OK);
}

}  // namespace

// A context fed from this CPU alone completes at once; one fed from
// several goes through the BLOCK softirq, in arrival order.
TEST(BlkMqComplete, RemoteCompletionsRunFromTheSoftirqInOrder)
{
    mq_disk d({.queue_depth = 8, .nomerges = true});
    blk_mq_ops ops = *d.queue()->mq_ops;
    ops.complete = record_complete;
    const blk_mq_ops* saved = d.queue()->mq_ops;
    d.queue()->mq_ops = &ops;
    std::vector<request*> taken;
    d.on_queue_rq = [&](request* rq) {
        blk_mq_start_request(rq);
        taken.push_back(rq);
        return true;
    };
    rw w[3];
    for (unsigned i = 0; i < 3; ++i)
        w[i].submit(d, REQ_OP_WRITE, 16 * i);
    ASSERT_EQ(taken.size(), 3u);
    completed_here.clear();
    EXPECT_FALSE(blk_mq_complete_request_remote(taken[0]));
    EXPECT_EQ(taken[0]->state, MQ_RQ_COMPLETE);
    blk_mq_complete_request(taken[0]);
    ASSERT_EQ(completed_here.size(), 1u);
    blk_mq_hw_ctx* hctx = d.queue()->hctx_table[0];
    hctx->nr_ctx = 2;  // as if a second CPU fed it
    {
        irq_save_guard irqs;
        blk_mq_complete_request(taken[1]);
        blk_mq_complete_request(taken[2]);
        EXPECT_EQ(completed_here.size(), 1u);
    }
    hctx->nr_ctx = 1;
    for (auto& x : w)
        ASSERT_TRUE(x.wait());
    ASSERT_EQ(completed_here.size(), 3u);
    EXPECT_EQ(completed_here[1], taken[1]);
    EXPECT_EQ(completed_here[2], taken[2]);
    d.queue()->mq_ops = saved;
}
