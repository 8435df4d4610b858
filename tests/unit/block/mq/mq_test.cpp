// The multi-queue request path on the RAM disk's multi-queue drivers: tag
// sets and their pools, a model check of random I/O from several kernel
// threads against a byte array, driver statuses during dispatch, plug
// batches, the per-segment completion of a sleeping driver, time-outs,
// requeueing, freezing and quiescing.
#include <algorithm>
#include <functional>
#include <cstring>
#include <memory>
#include <random>
#include <set>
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
#include <orvek/jiffies.h>
#include <orvek/mm.h>
#include <orvek/mutex.h>
#include <orvek/page_alloc.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/timekeeping.h>

#include "blk-mq-tag.h"
#include "blk-mq.h"
#include "blk.h"
#include "lib/test_support.h"
#include "lib/workqueue_boot.h"
#include "mq_disk.h"
#include "mq_support.h"
#include "test_sched.h"

using namespace orvek;
using blockdev_model::mq_disk;
using blockdev_model::mq_shape;

// Pool page allocations fail while they would hold more than
// `pool_page_limit` pages at once (negative: no limit). Only allocations in
// the pools' manner (zeroed, no retry) count, until they are freed: the
// slab's first tries at its larger pages are not zeroed.
namespace {
long pool_page_limit = -1;
// Sum of 1 << order over the counted blocks that are still allocated; it is compared with the
// limit before a block is handed out.
long pool_pages_given = 0;
// First page of each counted block. The free path sees only a page and an order, so this set tells
// it whether the block was charged to the limit.
std::set<page*> counted_pages;
}  // namespace

extern "C" void __real__ZN5orvek12__free_pagesEPNS_4pageEj(page* p, unsigned int order);
// With the linker's symbol wrapping, calls to orvek::__free_pages land here and the __real_ name
// reaches the allocator. The suffix is the mangled C++ signature, so a change to the parameter
// types of the wrapped function changes the name these two declarations must carry.
extern "C" void __wrap__ZN5orvek12__free_pagesEPNS_4pageEj(page* p, unsigned int order)
{
    // The entry goes before the real free, because afterwards the same page may be handed out
    // again. A page that was not counted erases nothing and leaves the sum alone.
    if (counted_pages.erase(p))
        pool_pages_given -= 1l << order;
    __real__ZN5orvek12__free_pagesEPNS_4pageEj(p, order);
}

extern "C" page* __real__ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv(gfp_t gfp, unsigned int order, int nid, void* mask);
extern "C" page* __wrap__ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv(gfp_t gfp, unsigned int order, int nid, void* mask)
{
    const auto pool_manner = gfp_bits(__GFP_NORETRY) | gfp_bits(__GFP_ZERO);
    // Both bits must be set for a request to count; all other allocations, and everything while
    // the limit is negative, go straight to the allocator.
    if (pool_page_limit >= 0 && (gfp_bits(gfp) & pool_manner) == pool_manner) {
        // The limit itself may be reached: with a limit of 4 and nothing given, an order 2 block
        // (4 pages) passes and an order 3 block (8 pages) fails.
        if (pool_pages_given + (1l << order) > pool_page_limit)
            return nullptr;
        page* p = __real__ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv(gfp, order, nid, mask);
        if (p) {
            // Charged only after the allocation succeeded, so a real failure leaves the sum and
            // the set unchanged.
            pool_pages_given += 1l << order;
            counted_pages.insert(p);
        }
        return p;
    }
    return __real__ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv(gfp, order, nid, mask);
}

namespace {

// Applies a page limit for the lifetime of the object. The state behind it is global, so two of
// these must not overlap: the inner one would reset the sum and lift the outer limit on its way
// out.
struct page_limit {
    explicit page_limit(long pages)
    {
        pool_pages_given = 0;
        pool_page_limit = pages;
    }
    ~page_limit()
    {
        pool_page_limit = -1;
        // Blocks that outlive the limit are forgotten here. A tag set freed later then deducts
        // nothing, which would otherwise push the sum of a following limit below zero.
        counted_pages.clear();
    }
};

// Neither starts nor completes the request. That is enough for the tag set tests, which allocate
// and free sets and send no I/O.
blk_status ok_queue_rq(blk_mq_hw_ctx*, const blk_mq_queue_data*) { return STATUS_OK; }
int some_budget(request_queue*) { return 0; }

const blk_mq_ops plain_ops = {.queue_rq = ok_queue_rq};
// Has get_budget but no put_budget, a pair that blk_mq_alloc_tag_set must refuse.
const blk_mq_ops half_budget_ops = {.queue_rq = ok_queue_rq, .get_budget = some_budget};

TEST(BlkMqTagSet, ParametersAreCheckedAndNormalised)
{
    struct row {
        const char* name;
        const blk_mq_ops* ops;
        u32 nr_hw_queues, queue_depth, reserved, nr_maps;
        int result;
        // Fields of the set after the call. They are compared for refused sets too, which keep the
        // caller's values: four maps stay 4.
        u32 depth_after, nr_hw_after, nr_maps_after;
        const char* message;
    };
    // At least one tag must remain beyond the reserved ones, so depth 4 with 4 reserved is refused
    // and depth 5 with 4 passes. Zero maps count as one, and eight queues come down to one.
    const row rows[] = {
        {"depth capped", &plain_ops, 1, 20000, 0, 1, 0, 10240, 1, 1, "blk-mq: reduced tag depth to 10240"},
        {"depth equal to reserved", &plain_ops, 1, 4, 4, 1, -EINVAL, 4, 1, 1, nullptr},
        {"no depth", &plain_ops, 1, 0, 0, 1, -EINVAL, 0, 1, 1, nullptr},
        {"no queues", &plain_ops, 0, 8, 0, 1, -EINVAL, 8, 0, 1, nullptr},
        {"four maps", &plain_ops, 1, 8, 0, 4, -EINVAL, 8, 1, 4, nullptr},
        {"no maps, eight queues", &plain_ops, 8, 8, 0, 0, 0, 8, 1, 1, nullptr},
        {"budget without put", &half_budget_ops, 1, 8, 0, 1, -EINVAL, 8, 1, 1, nullptr},
        {"reserved leaves one", &plain_ops, 1, 5, 4, 1, 0, 5, 1, 1, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        blk_mq_tag_set set{};
        set.ops = r.ops;
        set.nr_hw_queues = r.nr_hw_queues;
        set.queue_depth = r.queue_depth;
        set.reserved_tags = r.reserved;
        set.nr_maps = r.nr_maps;
        set.numa_node = -1;
        libtest::log_capture log;
        int err = blk_mq_alloc_tag_set(&set);
        EXPECT_EQ(err, r.result);
        EXPECT_EQ(set.queue_depth, r.depth_after);
        EXPECT_EQ(set.nr_hw_queues, r.nr_hw_after);
        EXPECT_EQ(set.nr_maps, r.nr_maps_after);
        if (r.message) {
            EXPECT_EQ(count_of(log.text(), r.message), 1u);
        }
        // A refused set holds no tag spaces, so there is nothing to free and the checks below
        // would dereference null.
        if (err) {
            EXPECT_EQ(set.tags, nullptr);
            continue;
        }
        ASSERT_NE(set.tags, nullptr);
        EXPECT_EQ(set.map[0].mq_map[0], 0u);
        EXPECT_EQ(set.tags[0]->nr_tags, r.depth_after);
        EXPECT_EQ(set.tags[0]->nr_reserved_tags, r.reserved);
        blk_mq_free_tag_set(&set);
        EXPECT_EQ(set.tags, nullptr);
        EXPECT_EQ(set.map[0].mq_map, nullptr);
    }
}

// Every interrupt vector of a PCI device reaches every CPU here: each CPU
// ends on the map's last queue.
TEST(BlkMqTagSet, PciQueueMapsGiveEveryCpuTheLastQueue)
{
    u32 cpus[NR_POSSIBLE_CPUS] = {};
    const struct {
        // The wanted value is queue_offset + nr_queues - 1; two queues from offset 4 give 5.
        u32 nr_queues, queue_offset, want;
    } rows[] = {{1, 0, 0}, {3, 0, 2}, {2, 4, 5}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.nr_queues);
        blk_mq_queue_map map{cpus, r.nr_queues, r.queue_offset};
        // No row wants 99, so the entry of CPU 0 passes only if the call wrote it.
        cpus[0] = 99;
        blk_mq_pci_map_queues(&map, nullptr, 1);
        for (u32 c : cpus)
            EXPECT_EQ(c, r.want);
    }
}

TEST(BlkMqTagSet, SingleQueueSetIgnoresWhatTheRecordHeld)
{
    blk_mq_tag_set set;
    // The set is filled with a pattern instead of zeros, so a field that the call leaves unset
    // shows up in the checks below. The cast to void* keeps the compiler from warning about
    // writing over a class object.
    std::memset(static_cast<void*>(&set), 0x5a, sizeof(set));
    ASSERT_EQ(blk_mq_alloc_sq_tag_set(&set, &plain_ops, 2, BLK_MQ_F_SHOULD_MERGE | BLK_MQ_F_BLOCKING), 0);
    EXPECT_EQ(set.nr_hw_queues, 1u);
    EXPECT_EQ(set.nr_maps, 1u);
    EXPECT_EQ(set.queue_depth, 2u);
    EXPECT_EQ(set.reserved_tags, 0u);
    EXPECT_EQ(set.cmd_size, 0u);
    EXPECT_EQ(set.numa_node, -1);
    EXPECT_NE(set.srcu, nullptr);  // a blocking driver gets its domain
    EXPECT_TRUE(list_empty(&set.tag_list));
    blk_mq_free_tag_set(&set);
    EXPECT_EQ(set.srcu, nullptr);
    // Freeing again finds no tag spaces and does nothing.
    blk_mq_free_tag_set(&set);
}

// Requests are carved at a 32-byte stride with the driver data right
// behind the record, from as few page blocks as fit.
TEST(BlkMqTagSet, PoolsAreCarvedFromPageBlocks)
{
    // Keeps the unsigned subtraction for cmd_size below from wrapping around, and leaves at least
    // one byte of driver data.
    ASSERT_LT(sizeof(request), 200u);
    blk_mq_tag_set set{};
    set.ops = &plain_ops;
    set.nr_hw_queues = 1;
    set.queue_depth = 64;
    // Record and driver data add up to 200 bytes, which round up to 224 at the 32-byte stride; 64
    // * 224 = 14336.
    set.cmd_size = 200 - sizeof(request);  // S = 224, 14336 bytes
    set.numa_node = -1;
    ASSERT_EQ(blk_mq_alloc_tag_set(&set), 0);
    blk_mq_tags* tags = set.tags[0];
    ASSERT_TRUE(list_is_singular(&tags->page_list));
    page* block = list_first_entry(&tags->page_list, page, list);
    // The block's order: 14336 bytes do not fit two 4 KiB pages (8192) but fit four (16384), so
    // one block of order 2 holds the whole pool.
    EXPECT_EQ(block->private_, 2ul);
    auto* base = reinterpret_cast<char*>(page_address(block));
    for (unsigned i = 0; i < 64; ++i) {
        // Request i starts at i * 224 without gaps between requests; the last one, 63, starts at
        // 14112 and ends at 14336.
        ASSERT_EQ(reinterpret_cast<char*>(tags->static_rqs[i]), base + i * 224) << i;
        EXPECT_EQ(static_cast<char*>(blk_mq_rq_to_pdu(tags->static_rqs[i])),
                  base + i * 224 + sizeof(request));
        EXPECT_EQ(tags->static_rqs[i]->state, MQ_RQ_IDLE);
    }
    blk_mq_free_tag_set(&set);
}

TEST(BlkMqTagSet, ShortMemoryHalvesTheDepth)
{
    struct row {
        long pages;  // pool pages allowed
        int result;
        u32 depth;
        const char* message;
    };
    // 128 requests of 224 bytes need 7 pages, 64 need 4, 32 need 2.
    const row rows[] = {
        {4, 0, 64, "blk-mq: reduced tag depth (128 -> 64)"},
        {2, 0, 32, "blk-mq: reduced tag depth (128 -> 32)"},
        {0, -ENOMEM, 0, "blk-mq: failed to allocate request map"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.pages);
        blk_mq_tag_set set{};
        set.ops = &plain_ops;
        set.nr_hw_queues = 1;
        // 128 * 224 = 28672 bytes, exactly 7 pages. A limit of 4 stops that but admits 64 requests
        // (14336 bytes); a limit of 2 also stops 64 and admits 32 (7168 bytes).
        set.queue_depth = 128;
        set.reserved_tags = 1;
        set.cmd_size = 200 - sizeof(request);
        set.numa_node = -1;
        libtest::log_capture log;
        int err;
        {
            // The limit covers just the allocation. It is lifted before the checks and before the
            // set is freed.
            page_limit limit(r.pages);
            err = blk_mq_alloc_tag_set(&set);
        }
        EXPECT_EQ(err, r.result);
        // Repeated halving gives one message with the first and the last depth: two pages log 128
        // -> 32 and not the 64 in between.
        EXPECT_EQ(count_of(log.text(), r.message), 1u) << log.text();
        if (err) {
            EXPECT_EQ(set.tags, nullptr);
            EXPECT_EQ(set.map[0].mq_map, nullptr);
            continue;
        }
        EXPECT_EQ(set.queue_depth, r.depth);
        EXPECT_EQ(set.tags[0]->nr_tags, r.depth);
        blk_mq_free_tag_set(&set);
    }
}

// ---- I/O through the disk ---------------------------------------------------

struct bio_waiter {
    // The bio points at this record through private_, so the record must stay at its address until
    // the bio has ended.
    completion done;
    blk_status status = STATUS_OK;
    // Counts the calls of the end callback, so that a bio ended twice is noticed even though the
    // wait needs just one.
    int ends = 0;
};

// End callback of the bios from make_bio. It drops the reference that bio_alloc gave, so a
// submitter must not touch the bio after submit_bio and reads the result from the waiter.
void waiter_end_io(bio* b)
{
    auto* w = static_cast<bio_waiter*>(b->private_);
    w->status = b->status;
    ++w->ends;
    // Status and count are stored before this, since the woken thread reads them at once. The
    // waiter may be gone soon after, so nothing below uses it.
    complete(&w->done);
    bio_put(b);
}

// One bio over one page at `sector`; the caller owns page and waiter.
bio* make_bio(mq_disk& d, u32 opf, u64 sector, page* pg, unsigned len, bio_waiter* w)
{
    bio* b = bio_alloc(d.bdev(), 1, opf, GFP_KERNEL);
    b->iter.sector = sector;
    // With a page the bio carries data. With a length alone it just names a range, as a discard
    // needs. With neither it stays empty.
    if (pg && len)
        EXPECT_EQ(bio_add_page(b, pg, len, 0), len);
    else if (len)
        b->iter.size = len;
    init_completion(&w->done);
    b->private_ = w;
    b->end_io = waiter_end_io;
    return b;
}

blk_status wait_bio(bio_waiter* w)
{
    // A return of 0 means the 30 seconds ran out. The test is then marked as failed but goes on
    // with the status the waiter holds.
    EXPECT_GT(wait_for_completion_timeout(&w->done, 30 * HZ), 0ul) << "a bio never ended";
    return w->status;
}

// Meant for comparing two readings: run_model takes one before the threads start and expects the
// same value after the drain.
int usage_count(request_queue* q) { return atomic_read(&q->usage_counter.data->count); }

// Several kernel threads issue random reads, writes, discards and flushes,
// plugged or not and sometimes without waiting, each in a region of its
// own with one failing block. A thread's batch touches distinct blocks, so
// the model of the medium is exact. The failing block has unused blocks on
// both sides: a request merged across it would fail its neighbours too.
struct model_run {
    static constexpr unsigned THREADS = 4, ROUNDS = 60, BLOCKS = 16;  // 4 KiB blocks per thread
    mq_disk& disk;
    // Expected contents of the whole medium, not just of the threads' regions. It starts as zeros,
    // so stray writes outside the regions also show in the final comparison.
    std::vector<u8> model;
    // Threads still running; the one that brings it to zero completes all_done.
    unsigned left = THREADS;
    completion all_done;
    unsigned wrong_status = 0, wrong_data = 0, wrong_ends = 0, again = 0, failed = 0, done_bios = 0;

    explicit model_run(mq_disk& d) : disk(d), model(d.bytes().size(), 0) { init_completion(&all_done); }

    // Thread 1, block 8 gives (16 + 8) * 8 = sector 192. The four regions together cover 4 * 16 *
    // 8 = 512 sectors.
    static u64 block_sector(unsigned thread, unsigned block) { return (u64(thread) * BLOCKS + block) * 8; }
    static constexpr unsigned FAILING = BLOCKS / 2;
    static bool failing(unsigned block) { return block == FAILING; }
    static bool unused(unsigned block) { return block == FAILING - 1 || block == FAILING + 1; }

    void thread(unsigned t)
    {
        // The seed is fixed per thread, so the draws repeat from run to run. One more or one fewer
        // call of rng() shifts all later choices of that thread.
        std::mt19937 rng(1234 + t);
        for (unsigned round = 0; round < ROUNDS; ++round) {
            // One to five bios per round, well below the 14 usable blocks, so blocks[i] stays in
            // range.
            unsigned n = 1 + rng() % 5;
            std::vector<unsigned> blocks;
            for (unsigned i = 0; i < BLOCKS; ++i)
                if (!unused(i))
                    blocks.push_back(i);
            // Taking the first n of a shuffled list gives n distinct blocks. The bios of a batch
            // may then finish in any order without changing the expected result.
            std::shuffle(blocks.begin(), blocks.end(), rng);
            struct one {
                unsigned block;
                u32 opf;
                page* pg = nullptr;
                bio_waiter w;
            };
            // Each entry has its own allocation because its bio holds the address of w; growing
            // the vector moves the pointers, not the entries.
            std::vector<std::unique_ptr<one>> batch;
            const bool plugged = rng() % 2;
            blk_plug plug;
            if (plugged)
                blk_start_plug_nr_ios(&plug, u16(1 + rng() % 8));
            for (unsigned i = 0; i < n; ++i) {
                auto o = std::make_unique<one>();
                o->block = blocks[i];
                // Of eight values, 0 to 2 read, 3 to 5 write, 6 discards and 7 writes with a
                // pre-flush.
                unsigned kind = rng() % 8;
                u32 opf = kind < 3 ? REQ_OP_READ : kind < 6 ? REQ_OP_WRITE : kind < 7 ? REQ_OP_DISCARD : REQ_OP_WRITE | OPF_PREFLUSH;
                // A quarter of the bios may be refused with STATUS_AGAIN instead of waiting, which
                // the checks below accept for them alone.
                if (rng() % 4 == 0)
                    opf |= OPF_NOWAIT;
                o->opf = opf;
                const u64 sector = block_sector(t, o->block);
                bio* b;
                if ((opf & REQ_OP_MASK) == REQ_OP_DISCARD) {
                    b = make_bio(disk, opf, sector, nullptr, 4096, &o->w);
                } else {
                    o->pg = alloc_page(GFP_KERNEL);
                    auto* mem = static_cast<u8*>(page_address(o->pg));
                    if (op_is_write(opf))
                        for (unsigned k = 0; k < 4096; ++k)
                            mem[k] = u8(rng());
                    else
                        std::memset(mem, 0xee, 4096);
                    b = make_bio(disk, opf, sector, o->pg, 4096, &o->w);
                }
                submit_bio(b);
                batch.push_back(std::move(o));
            }
            // The plug is closed before the first wait, so that requests held back in it reach the
            // driver and can end.
            if (plugged)
                blk_finish_plug(&plug);
            for (auto& o : batch) {
                blk_status st = wait_bio(&o->w);
                ++done_bios;
                msleep(0);
                if (o->w.ends != 1)
                    ++wrong_ends;
                const size_t at = size_t(block_sector(t, o->block)) * 512;
                // Tested before the failing block, as a no-wait bio for that block may be turned
                // away too. A refused bio moved no data, so the model stays as it is.
                if (st == STATUS_AGAIN && (o->opf & OPF_NOWAIT)) {
                    ++again;
                } else if (failing(o->block)) {
                    // Adds one when the status is not the injected error. The model is left alone
                    // here, so a failed write or discard must not have changed the medium either.
                    wrong_status += st != STATUS_IO_ERROR;
                    ++failed;
                } else if (st != STATUS_OK) {
                    ++wrong_status;
                    ADD_FAILURE() << "op " << o->opf << " status " << int(st);
                } else if ((o->opf & REQ_OP_MASK) == REQ_OP_DISCARD) {
                    // A completed discard must leave the block reading as zeros.
                    std::memset(&model[at], 0, 4096);
                } else if (op_is_write(o->opf)) {
                    // The model changes only once the write has succeeded. No other bio can be
                    // using the block, since the batch holds it once and the next round starts
                    // after this loop.
                    std::memcpy(&model[at], page_address(o->pg), 4096);
                } else if (std::memcmp(&model[at], page_address(o->pg), 4096)) {
                    ++wrong_data;
                }
                // The page is released after its bio has ended and its bytes have been compared or
                // copied. Discards have none.
                if (o->pg)
                    __free_pages(o->pg, 0);
            }
        }
        if (--left == 0)
            complete(&all_done);
    }
};

// Runs the model; `during` is called again and again while the threads
// issue I/O.
void run_model(mq_disk& d, const std::function<void()>& during = {})
{
    // The errors must be in place before the first thread runs. Each covers the 8 sectors of one
    // block; for thread 0 that is sectors 64 to 71.
    for (unsigned t = 0; t < model_run::THREADS; ++t)
        d.inject_error(model_run::block_sector(t, model_run::FAILING), 8, STATUS_IO_ERROR);
    const int base = usage_count(d.queue());
    auto run = std::make_unique<model_run>(d);
    for (unsigned t = 0; t < model_run::THREADS; ++t) {
        model_run* r = run.get();
        ASSERT_NE(wq_boot::spawn([r, t] { r->thread(t); }, "io"), nullptr);
    }
    if (during) {
        // Polls instead of blocking so that `during` runs in this thread alongside the I/O, with 2
        // ms between calls.
        while (!try_wait_for_completion(&run->all_done)) {
            during();
            msleep(2);
        }
    } else {
        ASSERT_GT(wait_for_completion_timeout(&run->all_done, 300 * HZ), 0ul);
    }
    // The medium, the tags and the counters are read only after the disk has been drained.
    d.drain();
    msleep(20);  // the threads exit
    EXPECT_EQ(run->wrong_ends, 0u);
    EXPECT_EQ(run->wrong_status, 0u);
    EXPECT_EQ(run->wrong_data, 0u);
    // Makes sure the injected errors were hit, as the status check for failing blocks would
    // otherwise prove nothing.
    EXPECT_GT(run->failed, 0u);
    EXPECT_TRUE(d.bytes() == run->model) << "the medium differs from the model";
    // With all I/O over, no tag, no queue reference beyond the base and no in-flight count of
    // either direction may remain.
    EXPECT_EQ(d.busy_tags(), 0u);
    EXPECT_EQ(usage_count(d.queue()), base);
    EXPECT_EQ(d.bdev()->bd_stats.in_flight[0] + d.bdev()->bd_stats.in_flight[1], 0);
}

TEST(BlkMqModel, RandomIoFromThreadsMatchesTheModelOnAnInterruptDriver)
{
    // Four threads with up to five bios each can have 20 outstanding against 4 tags, so submitters
    // run out of tags.
    mq_disk d({.nr_sectors = 4096, .queue_depth = 4});
    run_model(d);
    EXPECT_GT(d.irq_completions(), 0u);
}

TEST(BlkMqModel, RandomIoMatchesTheModelOnASleepingDepthTwoDriver)
{
    mq_disk d({.nr_sectors = 4096, .shape = mq_shape::SLEEPING});
    EXPECT_EQ(d.set()->queue_depth, 2u);
    EXPECT_EQ(d.set()->flags & (BLK_MQ_F_SHOULD_MERGE | BLK_MQ_F_BLOCKING), BLK_MQ_F_SHOULD_MERGE | BLK_MQ_F_BLOCKING);
    run_model(d);
    EXPECT_LE(d.most_in_driver(), 2u);
}

TEST(BlkMqModel, RandomIoMatchesTheModelWithTwoBudgets)
{
    // Fewer budgets than tags: a request can hold one of the 8 tags and still have to wait for one
    // of the 2 budgets.
    mq_disk d({.nr_sectors = 4096, .queue_depth = 8, .budgets = 2});
    run_model(d);
    EXPECT_EQ(d.budget_in_use(), 0);
}

}  // namespace

// Pre-flushes on a device with a volatile cache go through the flush
// sequences, without and with native FUA.
TEST(BlkMqModel, RandomIoMatchesTheModelThroughFlushSequences)
{
    for (bool fua : {false, true}) {
        SCOPED_TRACE(fua);
        mq_disk d({.nr_sectors = 4096, .queue_depth = 4, .write_cache = true, .fua = fua});
        run_model(d);
        unsigned flushes = 0;
        // The model submits no bio with REQ_OP_FLUSH, so those the driver sees come from the
        // pre-flush writes.
        for (const auto& c : d.calls())
            flushes += c.op == REQ_OP_FLUSH;
        EXPECT_GT(flushes, 0u);
    }
}

TEST(BlkMqModel, RandomIoMatchesTheModelOnASleepingDriverWithACache)
{
    mq_disk d({.nr_sectors = 4096, .shape = mq_shape::SLEEPING, .write_cache = true});
    run_model(d);
}

// The scheduler is switched on and off while the threads issue I/O: no
// request is lost and the data stays right.
TEST(BlkMqModel, RandomIoMatchesTheModelWhileTheSchedulerSwitches)
{
    ASSERT_EQ(elv_register(test_sched::type()), 0);
    mq_disk d({.nr_sectors = 4096, .queue_depth = 4});
    request_queue* q = d.queue();
    blk_queue_flag_set(QF_REGISTERED, q);
    unsigned switches = 0;
    run_model(d, [&] {
        // Even calls select testfifo and odd ones none. The store returns the number of bytes
        // taken, newline included: 9 for testfifo.
        const char* name = (switches++ % 2) ? "none\n" : "testfifo\n";
        mutex_guard guard(&q->sysfs_lock);
        EXPECT_EQ(elv_iosched_store(q, name, std::strlen(name)), ssize_t(std::strlen(name)));
    });
    // At least three switches, so the scheduler went on, off and on again during the I/O.
    EXPECT_GT(switches, 2u);
    {
        mutex_guard guard(&q->sysfs_lock);
        // The loop may have stopped with either choice. The queue must be off testfifo before its
        // type is unregistered below, as the disk is still alive then.
        EXPECT_EQ(elv_iosched_store(q, "none", 4), 4);
    }
    EXPECT_EQ(q->elevator, nullptr);
    blk_queue_flag_clear(QF_REGISTERED, q);
    elv_unregister(test_sched::type());
}

// The same on the sleeping driver, the scheduler staying on.
TEST(BlkMqModel, RandomIoMatchesTheModelThroughTheScheduler)
{
    ASSERT_EQ(elv_register(test_sched::type()), 0);
    {
        // The inner scope destroys the disk before the scheduler type is unregistered.
        mq_disk d({.nr_sectors = 4096, .shape = mq_shape::SLEEPING, .write_cache = true});
        request_queue* q = d.queue();
        {
            mutex_guard guard(&q->sysfs_lock);
            ASSERT_EQ(elevator_switch(q, test_sched::type()), 0);
        }
        run_model(d);
        // The scheduler's data is looked at before elevator_disable detaches it: requests must
        // have passed through it and none may be left queued.
        test_sched::fifo_data* fd = test_sched::data_of(q);
        ASSERT_NE(fd, nullptr);
        EXPECT_GT(fd->dispatched, 0u);
        EXPECT_TRUE(fd->fifo.empty());
        // Declared after the disk, so the lock is released before the disk that contains the queue
        // is destroyed.
        mutex_guard guard(&q->sysfs_lock);
        elevator_disable(q);
    }
    elv_unregister(test_sched::type());
}
