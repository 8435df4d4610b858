// Request tags on tag spaces built as a multi-queue device's queue holds
// them: numbering of reserved and normal tags, the fair share of shared
// spaces, batches, depth changes, the iterators, and six threads contending
// for the two tags of a driver whose queue_rq sleeps.
#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bio.h>
#include <orvek/blk-mq.h>
#include <orvek/completion.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/percpu-refcount.h>
#include <orvek/preempt.h>
#include <orvek/slab.h>
#include <orvek/srcu.h>
#include <orvek/timer.h>

#include "blk-mq-tag.h"
#include "blk-mq.h"
#include "blk.h"
#include "lib/test_support.h"
#include "lib/workqueue_boot.h"

namespace {

using namespace orvek;

// A request queue with nr_hw hardware contexts on its own tag set, one
// software context mapped to context 0.
struct mq_device {
    // Size of the arrays below, so a test may ask for at most two hardware contexts.
    static constexpr unsigned MAX_HW = 2;
    blk_mq_tag_set set{};
    request_queue mq{};
    blk_mq_ctx ctx{};
    blk_mq_hw_ctx hctx[MAX_HW]{};
    blk_mq_hw_ctx* table[MAX_HW]{};

    // Builds the set, the queue and the contexts by hand. The flags decide the layout: one tag
    // space per context, or with BLK_MQ_F_TAG_HCTX_SHARED a single space that each context points
    // to.
    mq_device(unsigned depth, unsigned reserved, u32 flags = 0, unsigned nr_hw = 1)
    {
        set.nr_hw_queues = nr_hw;
        set.queue_depth = depth;
        set.reserved_tags = reserved;
        set.cmd_size = 24;
        set.numa_node = -1;
        set.flags = flags;
        set.tags = static_cast<blk_mq_tags**>(kcalloc(nr_hw, sizeof(blk_mq_tags*), GFP_KERNEL));
        // Queue runs of a blocking driver read its domain.
        if (flags & BLK_MQ_F_BLOCKING) {
            set.srcu = static_cast<srcu_struct*>(kzalloc(sizeof(srcu_struct), GFP_KERNEL));
            EXPECT_EQ(init_srcu_struct(set.srcu), 0);
        }
        if (flags & BLK_MQ_F_TAG_HCTX_SHARED)
            set.shared_tags = blk_mq_alloc_map_and_rqs(&set, ~0u, depth);
        // The busy iterator needs a live reference on this counter, and one test kills it to make
        // the queue look frozen. The release callback is empty because nothing here waits for the
        // count to reach zero.
        EXPECT_EQ(percpu_ref_init(&mq.usage_counter, [](percpu_ref*) {}, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
        mq.queue_ctx = &ctx;
        mq.hctx_table = table;
        mq.nr_hw_queues = nr_hw;
        mq.nr_requests = depth;
        mq.tag_set = &set;
        for (unsigned i = 0; i < nr_hw; ++i) {
            // With a shared space each slot aliases the same pointer, which is why the destructor
            // frees it once, outside its loop.
            set.tags[i] = set.shared_tags ? set.shared_tags : blk_mq_alloc_map_and_rqs(&set, i, depth);
            hctx[i].tags = set.tags[i];
            hctx[i].queue = &mq;
            hctx[i].queue_num = i;
            INIT_LIST_HEAD(&hctx[i].dispatch);
            // The queue-shared flag is held back even if passed in; a test that wants fair sharing
            // sets it on the context itself.
            hctx[i].flags = flags & ~BLK_MQ_F_TAG_QUEUE_SHARED;
            // Only context 0 starts with a software context. Tests that use context 1 as a mapped
            // one raise its nr_ctx first.
            hctx[i].nr_ctx = i == 0;
            table[i] = &hctx[i];
        }
        // Each map slot leads to context 0, so a waiter that looks its context up again stays
        // there until a test rewrites the slots.
        for (auto& h : ctx.hctxs)
            h = &hctx[0];
        ctx.queue = &mq;
    }
    ~mq_device()
    {
        // Spaces are freed through hctx[i].tags, not set.tags. A test that replaces or aliases a
        // space must leave hctx[i].tags correct, or a space leaks or is freed twice.
        for (unsigned i = 0; i < set.nr_hw_queues; ++i) {
            if (!set.shared_tags)
                blk_mq_free_map_and_rqs(&set, hctx[i].tags, i);
        }
        blk_mq_free_map_and_rqs(&set, set.shared_tags, ~0u);
        kfree(set.tags);
        if (set.srcu) {
            cleanup_srcu_struct(set.srcu);
            kfree(set.srcu);
        }
        percpu_ref_exit(&mq.usage_counter);
    }

    blk_mq_tags* tags(unsigned i = 0) { return hctx[i].tags; }

    // Allocation arguments for one tag on context i. The default flag makes an exhausted space
    // answer BLK_MQ_NO_TAG; passing 0 lets the caller sleep until a tag is freed.
    blk_mq_alloc_data data(u32 flags = BLK_MQ_REQ_NOWAIT, unsigned i = 0)
    {
        blk_mq_alloc_data d{};
        d.queue = &mq;
        d.flags = flags;
        d.cmd_flags = REQ_OP_WRITE;
        d.nr_tags = 1;
        d.ctx = &ctx;
        d.hctx = &hctx[i];
        return d;
    }

    // Takes only the tag number. No request is tied to it, so the iterators that go through rqs do
    // not report the tag until hold() fills the slot.
    unsigned get(u32 flags = BLK_MQ_REQ_NOWAIT, unsigned i = 0)
    {
        blk_mq_alloc_data d = data(flags, i);
        return blk_mq_get_tag(&d);
    }

    // Gives tag `tag` of context i to its pool request, as dispatch does.
    request* hold(unsigned tag, unsigned i = 0, mq_rq_state state = MQ_RQ_IN_FLIGHT)
    {
        // static_rqs is the pool, with one request per tag; rqs records which request holds a tag
        // now. The iterators need the matching tag number and a nonzero reference, so both are set
        // here along with the slot.
        request* rq = tags(i)->static_rqs[tag];
        rq->queue = &mq;
        rq->hctx = &hctx[i];
        rq->tag = int(tag);
        rq->state = state;
        atomic_set(&rq->ref, 1);
        tags(i)->rqs[tag] = rq;
        return rq;
    }
};

TEST(BlkMqTags, ReservedTagsComeFirstAndNormalTagsFollow)
{
    mq_device d(64, 2);
    blk_mq_tags* t = d.tags();
    EXPECT_EQ(t->nr_tags, 64u);
    EXPECT_EQ(t->nr_reserved_tags, 2u);
    // The depth of 64 includes the 2 reserved tags, which leaves 62 normal ones.
    EXPECT_EQ(t->bitmap_tags.sb.depth, 62u);
    EXPECT_EQ(t->breserved_tags.sb.depth, 2u);

    *t->bitmap_tags.sb.alloc_hint = 0;
    // With the hint at 0 the search takes normal bit 0, and the 2 reserved tags shift it to tag 2.
    EXPECT_EQ(d.get(), 2u);  // the first normal tag
    std::set<unsigned> reserved{d.get(BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_RESERVED),
                                d.get(BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_RESERVED)};
    EXPECT_EQ(reserved, (std::set<unsigned>{0, 1}));
    EXPECT_EQ(d.get(BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_RESERVED), BLK_MQ_NO_TAG);

    // Tag 1 is reserved bit 1; tag 5 is normal bit 3 (both parked as freed).
    blk_mq_put_tag(t, &d.ctx, 1);
    // A freed bit is not cleared in the allocation word at once; it is marked in the cleared word
    // and folded back when an allocation needs it.
    EXPECT_EQ(t->breserved_tags.sb.map[0].cleared, 1u << 1);
    // Tag 5 was never allocated, so its bit, 5 - 2 = 3, is set by hand before the tag is put back.
    sbitmap_set_bit(&t->bitmap_tags.sb, 3);
    blk_mq_put_tag(t, &d.ctx, 5);
    EXPECT_EQ(t->bitmap_tags.sb.map[0].cleared, 1u << 3);
    // The weight leaves out the parked bits, so only tag 2 from the first allocation still counts.
    EXPECT_EQ(sbitmap_weight(&t->bitmap_tags.sb), 1u);
    // Tag 0 is still held, so this succeeds only by reclaiming the parked bit 1.
    EXPECT_EQ(d.get(BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_RESERVED), 1u);

    // Normal tags freed in one batch are cleared at once.
    std::vector<int> batch;
    for (int i = 0; i < 5; ++i)
        batch.push_back(int(d.get()));
    // The five tags of the batch and then tag 2 go back, so nothing stays allocated.
    blk_mq_put_tags(t, batch.data(), int(batch.size()));
    blk_mq_put_tag(t, &d.ctx, 2);
    EXPECT_EQ(sbitmap_weight(&t->bitmap_tags.sb), 0u);
}

TEST(BlkMqTags, ImpossibleRequestsGetNoTag)
{
    {
        libtest::log_capture log;
        EXPECT_EQ(blk_mq_init_tags(0xFFFFFFFFu, 0, -1, 0), nullptr);
        EXPECT_NE(log.text().find("blk-mq: tag depth too large"), std::string::npos);
    }
    blk_mq_tags* biggest = blk_mq_init_tags(4096, 4, -1, BLK_TAG_ALLOC_RR);
    ASSERT_NE(biggest, nullptr);
    EXPECT_TRUE(biggest->bitmap_tags.sb.round_robin);
    blk_mq_free_tags(biggest);

    mq_device d(8, 0);
    // No reserved tags to give, even when waiting is allowed.
    EXPECT_EQ(d.get(BLK_MQ_REQ_RESERVED), BLK_MQ_NO_TAG);
    // Takes the whole space, so that the next request fails for lack of tags and not because of
    // its flags.
    for (int i = 0; i < 8; ++i)
        EXPECT_NE(d.get(), BLK_MQ_NO_TAG);
    EXPECT_EQ(d.get(), BLK_MQ_NO_TAG);

    // A context going away hands its tag straight back.
    mq_device e(8, 0);
    set_bit(BLK_MQ_S_INACTIVE, &e.hctx[0].state);
    // The tag is allocated first and returned once the inactive state is seen; the weight of 0
    // below shows that it did not leak.
    EXPECT_EQ(e.get(), BLK_MQ_NO_TAG);
    EXPECT_EQ(sbitmap_weight(&e.tags()->bitmap_tags.sb), 0u);
}

TEST(BlkMqTags, SharedSpacesAreDividedFairly)
{
    struct row {
        unsigned depth;
        unsigned users;
        int active;
        bool hctx_shared;  // the whole set shares one space
        bool granted;
    };
    // The share is the depth divided by the users, rounded up, and at least 4. For 64 tags and 3
    // users that is (64 + 2) / 3 = 22, so 21 active requests may take another tag and 22 may not.
    // For 10 and 4 the division gives 3 and the minimum lifts it to 4.
    const row rows[] = {
        {64, 3, 21, false, true},  {64, 3, 22, false, false},  // share 22
        {64, 3, 21, true, true},   {64, 3, 22, true, false},
        {10, 4, 3, false, true},   {10, 4, 4, false, false},   // max(3, 4) = 4
        {1, 5, 100, false, true},  // a single tag is never divided
        {64, 0, 100, false, true},  // no users counted yet
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "depth " << r.depth << " users " << r.users << " active " << r.active
                                        << " hctx shared " << r.hctx_shared);
        mq_device d(r.depth, 0, r.hctx_shared ? BLK_MQ_F_TAG_HCTX_SHARED : 0);
        // The constructor strips this flag, and without it the share would not be applied at all.
        d.hctx[0].flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
        // The active flag and the request count live on the queue when the whole set shares one
        // space, and on the hardware context otherwise. Each row prepares the pair that its layout
        // reads.
        if (r.hctx_shared) {
            set_bit(QF_HCTX_ACTIVE, &d.mq.queue_flags);
            atomic_set(&d.mq.nr_active_requests_shared_tags, r.active);
        } else {
            set_bit(BLK_MQ_S_TAG_ACTIVE, &d.hctx[0].state);
            atomic_set(&d.hctx[0].nr_active, r.active);
        }
        d.tags()->active_queues = r.users;
        EXPECT_EQ(d.get() != BLK_MQ_NO_TAG, r.granted);
        // The share applies neither to reserved tags nor under a scheduler.
        if (r.depth > 1) {
            // The device's address merely serves as a non-null elevator. It is no elevator_queue,
            // so the allocation may test the pointer but not follow it. Depth 1 is left out
            // because the first call has already taken the only tag.
            d.mq.elevator = &d;
            EXPECT_NE(d.get(), BLK_MQ_NO_TAG);
        }
    }
}

TEST(BlkMqTags, BusyAndIdleCountActiveQueuesAndWakeWaiters)
{
    mq_device d(64, 0, 0, 2);
    // Both contexts on one space, as the tag-set code shares it.
    blk_mq_free_map_and_rqs(&d.set, d.hctx[1].tags, 1);
    // Both contexts now alias one space. The alias has to be undone before the destructor runs, or
    // the space would be freed twice.
    d.hctx[1].tags = d.set.tags[1] = d.tags(0);
    for (auto& h : d.hctx)
        h.flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
    blk_mq_tags* t = d.tags();
    // The batch is the depth divided over the 8 wait queues: 64 / 8 = 8.
    EXPECT_EQ(t->bitmap_tags.wake_batch, 8u);

    blk_mq_tag_busy(&d.hctx[0]);
    // The context is already marked active, so the second call does not count it again.
    blk_mq_tag_busy(&d.hctx[0]);
    EXPECT_EQ(t->active_queues, 1u);
    blk_mq_tag_busy(&d.hctx[1]);
    EXPECT_EQ(t->active_queues, 2u);
    // Two users get (64 + 1) / 2 = 32 tags each, and 32 / 8 = 4. A batch left at 8 could wait for
    // more frees than a smaller share delivers.
    EXPECT_EQ(t->bitmap_tags.wake_batch, 4u);  // a share of 32

    // A waiter on the normal tags, counting its wake-ups.
    static int wakeups;
    wakeups = 0;
    sbq_wait w;
    sbq_wait_init(&w);
    // The callback only counts and leaves the entry queued. A further wake-up would therefore be
    // counted too, which gives the second check for 1 its meaning.
    w.wait.wake_fn = [](wait_entry*, unsigned, int, void*) {
        ++wakeups;
        return 1;
    };
    sbitmap_prepare_to_wait(&t->bitmap_tags, &t->bitmap_tags.ws[6], &w, int(TASK_UNINTERRUPTIBLE));
    // Preparing to wait marked this thread as sleeping. It goes on running, so the state is put
    // back before anything can schedule.
    __set_current_state(TASK_RUNNING);
    // One user fewer means a larger share for the rest, so waiters are woken to try again.
    blk_mq_tag_idle(&d.hctx[1]);
    EXPECT_EQ(t->active_queues, 1u);
    EXPECT_EQ(t->bitmap_tags.wake_batch, 8u);
    EXPECT_EQ(wakeups, 1);
    // The context is no longer marked active: the count does not drop a second time and nobody is
    // woken.
    blk_mq_tag_idle(&d.hctx[1]);
    EXPECT_EQ(t->active_queues, 1u);
    EXPECT_EQ(wakeups, 1);
    // The entry lives on this stack frame and must leave the wait queue before the frame ends.
    sbitmap_finish_wait(&t->bitmap_tags, &t->bitmap_tags.ws[6], &w);
    blk_mq_tag_idle(&d.hctx[0]);
    EXPECT_EQ(t->active_queues, 0u);
    EXPECT_EQ(t->bitmap_tags.wake_batch, 8u);
    // Ends the alias, so the destructor frees the space through context 0 only.
    d.hctx[1].tags = d.set.tags[1] = nullptr;

    // A shared set counts the queue once, through its flag.
    mq_device s(64, 0, BLK_MQ_F_TAG_HCTX_SHARED);
    s.hctx[0].flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
    blk_mq_tag_busy(&s.hctx[0]);
    EXPECT_TRUE(test_bit(QF_HCTX_ACTIVE, &s.mq.queue_flags));
    EXPECT_FALSE(test_bit(BLK_MQ_S_TAG_ACTIVE, &s.hctx[0].state));
    EXPECT_EQ(s.set.shared_tags->active_queues, 1u);
    blk_mq_tag_idle(&s.hctx[0]);
    EXPECT_FALSE(test_bit(QF_HCTX_ACTIVE, &s.mq.queue_flags));
    EXPECT_EQ(s.set.shared_tags->active_queues, 0u);
    // Without the shared flag nothing is counted.
    mq_device p(64, 0);
    blk_mq_tag_busy(&p.hctx[0]);
    EXPECT_EQ(p.tags()->active_queues, 0u);
}

TEST(BlkMqTags, BatchesSkipSharedContextsAndCountFromTheReservedTags)
{
    mq_device d(64, 2);
    blk_mq_alloc_data data = d.data();
    *d.tags()->bitmap_tags.sb.alloc_hint = 0;
    unsigned offset = 0;
    // The mask counts from the offset: bits 0 to 3 with offset 2 stand for tags 2 to 5.
    EXPECT_EQ(blk_mq_get_tags(&data, 4, &offset), 0xful);
    EXPECT_EQ(offset, 2u);

    struct {
        const char* why;
        u32 flags;
        unsigned shallow;
        u32 hctx_flags;
    } refused[] = {
        {"shared context", 0, 0, BLK_MQ_F_TAG_QUEUE_SHARED},
        {"reserved", BLK_MQ_REQ_RESERVED, 0, 0},
        {"shallow depth", 0, 2, 0},
    };
    for (auto& r : refused) {
        SCOPED_TRACE(r.why);
        mq_device e(64, 2);
        e.hctx[0].flags |= r.hctx_flags;
        blk_mq_alloc_data a = e.data(BLK_MQ_REQ_NOWAIT | r.flags);
        a.shallow_depth = r.shallow;
        // A marker value: a refused batch must leave the caller's offset alone as well as return
        // an empty mask.
        offset = 77;
        EXPECT_EQ(blk_mq_get_tags(&a, 4, &offset), 0ul);
        EXPECT_EQ(offset, 77u);
        EXPECT_EQ(sbitmap_weight(&e.tags()->bitmap_tags.sb), 0u);
    }
}

TEST(BlkMqTags, DepthChangesShrinkInPlaceAndGrowIntoANewSpace)
{
    struct row {
        unsigned to;
        bool can_grow;
        u32 set_flags;
        int rc;
        bool replaced;
        unsigned normal_depth;  // of the space afterwards
    };
    // Each row starts from 64 tags, 2 of them reserved, so a successful change leaves the new
    // depth minus 2: 32 gives 30 and 3 gives 1. Going above 64 needs can_grow and yields a new
    // space, as with 65. A refused change keeps 62, and so does the shared set, whose space is not
    // resized through a single context.
    const row rows[] = {
        {4096, true, 0, -EINVAL, false, 62},
        {2048, false, 0, -EINVAL, false, 62},
        {2048, true, 0, 0, true, 2046},
        {65, true, 0, 0, true, 63},
        {32, false, 0, 0, false, 30},
        {64, false, 0, 0, false, 62},
        {2, true, 0, -EINVAL, false, 62},  // at or below the reserved tags
        {3, false, 0, 0, false, 1},
        {128, true, BLK_MQ_F_TAG_HCTX_SHARED, 0, false, 62},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "to " << r.to);
        mq_device d(64, 2, r.set_flags);
        blk_mq_tags* before = d.tags();
        blk_mq_tags* t = before;
        // t is both input and output: it is redirected when a new space is built. Afterwards the
        // old pointer is only compared, never followed.
        EXPECT_EQ(blk_mq_tag_update_depth(&d.hctx[0], &t, r.to, r.can_grow), r.rc);
        EXPECT_EQ(t != before, r.replaced);
        EXPECT_EQ(t->bitmap_tags.sb.depth, r.normal_depth);
        EXPECT_EQ(t->breserved_tags.sb.depth, 2u);
        if (r.replaced) {
            EXPECT_EQ(t->nr_tags, r.to);
            // The new space has a pool request even for its highest tag, and that request holds no
            // tag yet.
            EXPECT_EQ(t->static_rqs[r.to - 1]->tag, -1);
            // The destructor frees what the context points to, so the new space has to be stored
            // there.
            d.hctx[0].tags = d.set.tags[0] = t;
        }
    }

    mq_device s(64, 2, BLK_MQ_F_TAG_HCTX_SHARED);
    // The new total of 40 includes the 2 reserved tags, so 38 normal ones remain.
    blk_mq_tag_resize_shared_tags(&s.set, 40);
    EXPECT_EQ(s.set.shared_tags->bitmap_tags.sb.depth, 38u);
    // The set's shared space doubles as the scheduler's here. The update then takes its depth from
    // nr_requests: 20 - 2 = 18.
    s.mq.sched_shared_tags = s.set.shared_tags;
    s.mq.nr_requests = 20;
    blk_mq_tag_update_sched_shared_tags(&s.mq);
    EXPECT_EQ(s.set.shared_tags->bitmap_tags.sb.depth, 18u);
}

// Collects the tags of the requests an iterator reports.
bool collect(request* rq, void* priv)
{
    // priv must be a vector of int. Returning true asks the iterator to go on.
    static_cast<std::vector<int>*>(priv)->push_back(rq->tag);
    return true;
}

TEST(BlkMqTags, IteratorsReportOnlyRequestsThatHoldTheirTag)
{
    mq_device d(16, 2, 0, 2);
    // Maps context 1 as well, so that the queue walk visits it and can report tag 7.
    d.hctx[1].nr_ctx = 1;
    // Allocated tags: reserved 1, normal 3, 4, 5, 6 on context 0; 7 on 1.
    for (unsigned bit : {1u})
        sbitmap_set_bit(&d.tags()->breserved_tags.sb, bit);
    // Bits 1 to 4 are tags 3 to 6, because the 2 reserved tags come first. Setting the bits marks
    // the tags allocated without tying a request to them.
    for (unsigned bit : {1u, 2u, 3u, 4u})
        sbitmap_set_bit(&d.tags()->bitmap_tags.sb, bit);
    sbitmap_set_bit(&d.tags(1)->bitmap_tags.sb, 5);
    d.hold(1);
    d.hold(3);
    d.hold(4, 0, MQ_RQ_IDLE);  // allocated, not yet started
    // Tag 5 is allocated but not yet assigned; tag 6 holds a stale request.
    d.tags()->rqs[6] = d.tags()->static_rqs[9];
    // Slot 6 now names a request that carries tag 9; the mismatch is what marks the entry as
    // stale. The reference set next keeps it from looking like a request being freed.
    d.tags()->static_rqs[9]->tag = 9;
    atomic_set(&d.tags()->static_rqs[9]->ref, 1);
    d.hold(7, 1);

    std::vector<int> seen;
    blk_mq_queue_tag_busy_iter(&d.mq, collect, &seen);
    // Tag 4 is reported although it has not started. Tag 5 has an empty slot and tag 6 fails the
    // tag comparison.
    EXPECT_EQ(seen, (std::vector<int>{1, 3, 4, 7}));
    // The walk holds a reference during the callback, so a count other than 1 here would mean it
    // was not given back.
    for (int tag : {1, 3, 4})
        EXPECT_EQ(atomic_read(&d.tags()->static_rqs[tag]->ref), 1) << "reference dropped";

    // A request of another queue on the same space is not this queue's.
    request_queue other{};
    d.tags()->static_rqs[3]->queue = &other;
    seen.clear();
    blk_mq_queue_tag_busy_iter(&d.mq, collect, &seen);
    EXPECT_EQ(seen, (std::vector<int>{1, 4, 7}));
    d.tags()->static_rqs[3]->queue = &d.mq;

    // The tag-set walk reports started requests only.
    seen.clear();
    blk_mq_tagset_busy_iter(&d.set, collect, &seen);
    // Tag 4 is idle and drops out, while the walk still covers the spaces of both contexts.
    EXPECT_EQ(seen, (std::vector<int>{1, 3, 7}));

    // The pool walk reports every allocated tag's own request.
    seen.clear();
    blk_mq_all_tag_iter(d.tags(), collect, &seen);
    // This walk reads static_rqs instead of rqs, so tags 5 and 6 report their own pool requests,
    // which were never given a tag and still show -1. Tag 7 belongs to the other space.
    EXPECT_EQ(seen, (std::vector<int>{1, 3, 4, -1, -1}));

    // Returning false ends the walk.
    seen.clear();
    blk_mq_queue_tag_busy_iter(
        &d.mq,
        [](request* rq, void* priv) {
            static_cast<std::vector<int>*>(priv)->push_back(rq->tag);
            return false;
        },
        &seen);
    // Only the first entry is checked, so the test does not depend on how far the stop reaches
    // beyond the bitmap being walked.
    EXPECT_EQ(seen.front(), 1);

    // A request whose last reference is gone is being freed: skipped.
    atomic_set(&d.tags()->static_rqs[3]->ref, 0);
    seen.clear();
    blk_mq_tagset_busy_iter(&d.set, collect, &seen);
    // Tag 3 is still allocated and in flight; the zero reference alone hides it, because a
    // reference cannot be taken from zero.
    EXPECT_EQ(seen, (std::vector<int>{1, 7}));
    atomic_set(&d.tags()->static_rqs[3]->ref, 1);

    // A frozen queue is not walked.
    percpu_ref_kill(&d.mq.usage_counter);
    // Killing the counter dropped its initial reference, so the walk can no longer get one and
    // returns before it looks at any tag.
    seen.clear();
    blk_mq_queue_tag_busy_iter(&d.mq, collect, &seen);
    EXPECT_TRUE(seen.empty());
}

TEST(BlkMqTags, WaitingForCompletedRequestsEndsWhenNoneIsLeft)
{
    mq_device d(8, 0);
    // The wait finds completed requests by walking the allocated bits, so the request alone would
    // go unnoticed.
    sbitmap_set_bit(&d.tags()->bitmap_tags.sb, 2);
    request* rq = d.hold(2, 0, MQ_RQ_COMPLETE);
    timer t;
    // Static because the timer callback captures nothing and could not reach a local variable.
    static request* pending;
    pending = rq;
    timer_setup(&t, [](timer*) { pending->state = MQ_RQ_IDLE; }, 0);
    mod_timer(&t, jiffies + 3);
    const unsigned long start = jiffies;
    blk_mq_tagset_wait_completed_request(&d.set);
    // The state changes no sooner than 3 ticks after arming, so an earlier return would mean the
    // wait did not look at it.
    EXPECT_GE(jiffies - start, 3ul);
    EXPECT_EQ(rq->state, MQ_RQ_IDLE);
    // The timer is on this stack frame, so its callback must be finished before the frame goes
    // away.
    timer_delete_sync(&t);
}

TEST(BlkMqTags, UniqueTagCarriesTheHardwareQueue)
{
    mq_device d(8, 0, 0, 2);
    request* rq = d.hold(5, 1);
    // The hardware queue number fills the upper 16 bits and the tag the lower 16: 1 << 16 | 5 =
    // 0x00010005.
    EXPECT_EQ(blk_mq_unique_tag(rq), 0x00010005u);
    EXPECT_EQ(blk_mq_unique_tag_to_hwq(0x00010005u), 1u);
    EXPECT_EQ(blk_mq_unique_tag_to_tag(0x00010005u), 5u);
    rq->tag = 0x12345;
    // Only the low 16 bits of the tag survive. 0x12345 is cut to 0x2345, and the leading 1 in the
    // result is the queue number.
    EXPECT_EQ(blk_mq_unique_tag(rq), 0x00012345u);
}

// What one sleeping thread reports back. It writes hctx and tag before completing done, and the
// test reads them only after that.
struct remapped_waiter {
    mq_device* dev;
    blk_mq_hw_ctx* hctx = nullptr;
    unsigned tag = BLK_MQ_NO_TAG;
    completion done;
};

TEST(BlkMqTags, AWaiterMovedToAnotherContextPassesItsWakeUpOn)
{
    mq_device d(2, 0, 0, 2);
    d.hctx[1].nr_ctx = 1;
    // Together the two calls use up context 0, so both threads below have to sleep.
    ASSERT_NE(d.get(), BLK_MQ_NO_TAG);
    ASSERT_NE(d.get(), BLK_MQ_NO_TAG);
    remapped_waiter w[2];
    for (auto& x : w) {
        x.dev = &d;
        init_completion(&x.done);
        remapped_waiter* raw = &x;
        ASSERT_NE(wq_boot::spawn(
                      [raw] {
                          // Flags 0 permit sleeping; with NOWAIT the thread would return at once
                          // without a tag.
                          blk_mq_alloc_data data = raw->dev->data(0);
                          raw->tag = blk_mq_get_tag(&data);
                          // The allocation updates data.hctx when the software context has moved,
                          // so it is read after the call and not before.
                          raw->hctx = data.hctx;
                          complete(&raw->done);
                      },
                      "remapped"),
                  nullptr);
    }
    sbitmap_queue* bt0 = &d.tags(0)->bitmap_tags;
    // Both must be asleep before the map changes and a tag is freed. A thread arriving late could
    // take that tag from context 0 directly and never be moved.
    while (atomic_read(&bt0->ws_active) < 2)
        msleep(1);
    // The software context now maps to context 1, whose tags are all free;
    // one free on context 0 wakes one sleeper, which finds itself moved and
    // passes the wake-up on to the other.
    for (auto& h : d.ctx.hctxs)
        h = &d.hctx[1];
    // Freed after the remapping, since a sleeper woken before it would still belong to context 0
    // and simply take the tag. One free gives one wake-up, so the second sleeper depends on the
    // first to pass it on.
    blk_mq_put_tag(d.tags(0), &d.ctx, 0);
    for (auto& x : w) {
        ASSERT_GT(wait_for_completion_timeout(&x.done, 10 * HZ), 0ul) << "a sleeper was left behind";
        EXPECT_EQ(x.hctx, &d.hctx[1]);
        EXPECT_LT(x.tag, 2u);
    }
    EXPECT_NE(w[0].tag, w[1].tag);
    EXPECT_EQ(sbitmap_weight(&d.tags(1)->bitmap_tags.sb), 2u);
    // The freed tag 0 was not taken by either sleeper; the other tag of context 0 is still held by
    // the test.
    EXPECT_EQ(sbitmap_weight(&d.tags(0)->bitmap_tags.sb), 1u);
    EXPECT_EQ(atomic_read(&bt0->ws_active), 0);
    msleep(5);  // the threads exit
}

// ---- Six submitters on two tags of a driver that sleeps in queue_rq --------

struct blocking_driver {
    mq_device dev{2, 0, BLK_MQ_F_SHOULD_MERGE | BLK_MQ_F_BLOCKING};
    unsigned held = 0;
    unsigned most_held = 0;
    unsigned bad_tags = 0;
    unsigned double_grants = 0;
    unsigned irq_completions = 0;
    unsigned done_rounds = 0;
    // Who holds a tag, tracked apart from the bitmap, so that a tag handed out twice shows up as a
    // double grant.
    bool owner[2] = {};
    std::mt19937 rng{11};
    completion all_done;
    int left = 0;
    // One timer per tag is enough because a tag has a single holder at a time. The timer must stay
    // the first member: the callback casts the timer pointer back to this struct.
    struct irq_completion {
        timer t;
        blocking_driver* drv;
        unsigned tag;
    } irq[2];

    blocking_driver()
    {
        init_completion(&all_done);
        for (unsigned i = 0; i < 2; ++i) {
            irq[i].drv = this;
            irq[i].tag = i;
            timer_setup(&irq[i].t, complete_from_irq, 0);
        }
    }
    ~blocking_driver()
    {
        // Runs before the members are destroyed, so no callback can reach the tags after they are
        // freed.
        for (auto& c : irq)
            timer_delete_sync(&c.t);
    }

    // The tag goes back last. From that moment a sleeping submitter may own it, and clearing owner
    // or the rqs slot any later would wipe out the new holder's entries.
    void release(unsigned tag)
    {
        owner[tag] = false;
        --held;
        dev.tags()->rqs[tag] = nullptr;
        dev.tags()->static_rqs[tag]->state = MQ_RQ_IDLE;
        blk_mq_put_tag(dev.tags(), &dev.ctx, tag);
    }

    static void complete_from_irq(timer* t)
    {
        auto* c = reinterpret_cast<irq_completion*>(t);
        // Counts only releases that really ran in interrupt context, which the test requires to
        // happen at least once.
        if (in_interrupt())
            ++c->drv->irq_completions;
        c->drv->release(c->tag);
    }

    void submitter(unsigned rounds)
    {
        for (unsigned r = 0; r < rounds; ++r) {
            blk_mq_alloc_data data = dev.data(0);
            unsigned tag = blk_mq_get_tag(&data);
            // Covers BLK_MQ_NO_TAG as well as numbers outside the space; either would index past
            // owner. Such a round is not counted as done.
            if (tag >= 2) {
                ++bad_tags;
                continue;
            }
            if (owner[tag])
                ++double_grants;
            owner[tag] = true;
            most_held = std::max(most_held, ++held);
            dev.hold(tag);
            // queue_rq of a blocking driver: it may sleep with the tag held.
            msleep(1 + rng() % 15);
            // Half of the rounds free the tag in the thread. The others leave it to the timer 1 to
            // 3 ticks later, and after arming it the submitter must not touch the tag again.
            if (rng() % 2)
                release(tag);
            else
                mod_timer(&irq[tag].t, jiffies + 1 + rng() % 3);
            ++done_rounds;
        }
        // The last submitter to finish signals the test. Timers it or the others armed may still
        // be holding tags then.
        if (--left == 0)
            complete(&all_done);
    }
};

TEST(BlkMqTags, SixSubmittersShareTwoTagsOfABlockingDriver)
{
    auto drv = std::make_unique<blocking_driver>();
    constexpr unsigned threads = 6, rounds = 40;
    // Set before the first thread starts, because each submitter decrements it on its way out.
    drv->left = threads;
    for (unsigned i = 0; i < threads; ++i) {
        blocking_driver* raw = drv.get();
        ASSERT_NE(wq_boot::spawn([raw] { raw->submitter(rounds); }, "submitter"), nullptr);
    }
    // Meanwhile the busy walk never sees more requests than tags.
    unsigned most_seen = 0;
    int most_waiting = 0;
    const unsigned long start = jiffies;
    while (!completion_done(&drv->all_done)) {
        std::vector<int> seen;
        blk_mq_queue_tag_busy_iter(&drv->dev.mq, collect, &seen);
        // The walk runs while tags change hands, so its result is only bounded: two tags can never
        // yield three requests.
        most_seen = std::max(most_seen, unsigned(seen.size()));
        most_waiting = std::max(most_waiting, atomic_read(&drv->dev.tags()->bitmap_tags.ws_active));
        msleep(2);
        // Turns a lost wake-up into a failure after 60 seconds instead of an endless loop.
        ASSERT_LT(jiffies - start, 60ul * HZ) << "a submitter never got its tag";
    }
    ASSERT_GT(wait_for_completion_timeout(&drv->all_done, 60 * HZ), 0ul);
    // The submitters are done, but tags given to timers come back later; the final weight is
    // meaningful only once none is held.
    while (drv->held)
        msleep(5);
    // 6 submitters with 40 rounds each make 240, so no round was lost to a missing tag.
    EXPECT_EQ(drv->done_rounds, threads * rounds);
    EXPECT_EQ(drv->bad_tags, 0u);
    EXPECT_EQ(drv->double_grants, 0u);
    EXPECT_EQ(drv->most_held, 2u);
    EXPECT_LE(most_seen, 2u);
    // With both tags taken up to four submitters can sleep at once. Seeing at least three proves
    // that the sleeping path was used.
    EXPECT_GE(most_waiting, 3);  // submitters did sleep for tags
    EXPECT_GT(drv->irq_completions, 0u);
    blk_mq_tags* t = drv->dev.tags();
    EXPECT_EQ(sbitmap_weight(&t->bitmap_tags.sb), 0u);
    EXPECT_EQ(atomic_read(&t->bitmap_tags.ws_active), 0);
    msleep(20);  // the submitters exit
}

}  // namespace
