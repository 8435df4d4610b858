// Request tags: allocation (sleeping when none is free), frees, the fair
// share of a tag space shared by several queues, depth changes and the
// iterators over requests that hold tags.
//
// Locking: bit operations are the bitmap queues' atomics, so the fast path
// takes no lock. tags->lock (interrupts off) covers the rqs lookups of the
// iterators and every change of active_queues with its wake-batch update.
// A sleeping allocator registers on a wait queue before its last attempt, so
// a free either leaves it a tag or wakes it.
#include <orvek/atomic.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kernel.h>
#include <orvek/list.h>
#include <orvek/printk.h>
#include <orvek/sbitmap.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/wait.h>

#include "blk-mq-tag.h"
#include "blk-mq.h"
#include "blk.h"

namespace orvek {

namespace {

// Deepest a tag space may grow to on request.
constexpr unsigned int MAX_SCHED_RQ = 2048;

// Both bitmaps' wake batches follow each user's share of the depth.
void blk_mq_update_wake_batch(blk_mq_tags* tags, unsigned int users)
{
    // No users are left when the last active one goes idle. The batches then keep their values
    // until the next user arrives.
    if (!users)
        return;
    sbitmap_queue_recalculate_wake_batch(&tags->bitmap_tags, users);
    sbitmap_queue_recalculate_wake_batch(&tags->breserved_tags, users);
}

// Whether a context may take another normal tag of a shared space.
bool hctx_may_queue(blk_mq_hw_ctx* hctx, sbitmap_queue* bt)
{
    if (!hctx || !(hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED))
        return true;
    if (bt->sb.depth == 1)
        return true;
    unsigned int active;
    // With one space for the whole tag set, activity is flagged and counted per queue; otherwise
    // per hardware context.
    if (blk_mq_is_shared_tags(hctx->flags)) {
        request_queue* q = hctx->queue;
        if (!test_bit(QF_HCTX_ACTIVE, &q->queue_flags))
            return true;
        active = unsigned(atomic_read(&q->nr_active_requests_shared_tags));
    } else {
        if (!test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
            return true;
        active = unsigned(atomic_read(&hctx->nr_active));
    }
    // Read without the lock, so the share may briefly lag behind a change. Zero has to be caught
    // before the division below.
    const unsigned int users = READ_ONCE(hctx->tags->active_queues);
    if (!users)
        return true;
    // The share is rounded up and is at least 4: a depth of 64 among 3 users gives 22 each, a
    // depth of 8 among 4 users gives 4 rather than 2. Shares may therefore add up to more than the
    // depth; the bitmap itself sets the hard limit.
    const unsigned int depth = max((bt->sb.depth + users - 1) / users, 4u);
    return active < depth;
}

// One attempt on one bitmap: its bit, or -1.
int __blk_mq_get_tag(blk_mq_alloc_data* data, sbitmap_queue* bt)
{
    // The fair share is checked only for normal tags of a queue without an elevator. A refusal
    // looks like a full bitmap to the caller, which then waits or gives up.
    if (!(data->flags & BLK_MQ_REQ_RESERVED) && !data->queue->elevator &&
        !hctx_may_queue(data->hctx, bt))
        return -1;
    if (data->shallow_depth)
        return sbitmap_queue_get_shallow(bt, data->shallow_depth);
    return __sbitmap_queue_get(bt);
}

blk_mq_tags* blk_mq_tags_from_data(const blk_mq_alloc_data* data)
{
    return (data->rq_flags & RQF_SCHED_TAGS) ? data->hctx->sched_tags : data->hctx->tags;
}

// The wait queue an allocator sleeps on next; the context's index moves on.
sbq_wait_state* bt_wait_ptr(sbitmap_queue* bt, blk_mq_hw_ctx* hctx)
{
    if (!hctx)
        return &bt->ws[0];
    const int old = atomic_read(&hctx->wait_index);
    sbq_wait_state* ws = &bt->ws[unsigned(old) % SBQ_WAIT_QUEUES];
    // A failed exchange is ignored: another allocator has moved the index already, and the two
    // merely share a wait queue.
    atomic_cmpxchg(&hctx->wait_index, old, int((unsigned(old) + 1) % SBQ_WAIT_QUEUES));
    return ws;
}

// The request holding tag `bitnr` with a reference taken, or none.
request* blk_mq_find_and_get_req(blk_mq_tags* tags, unsigned int bitnr)
{
    spin_irqsave_guard guard(&tags->lock);
    request* rq = tags->rqs[bitnr];
    // An entry may be out of date. The request may carry another tag by now, or its count may have
    // reached zero, in which case atomic_inc_not_zero refuses to revive it.
    if (!rq || unsigned(rq->tag) != bitnr || !atomic_inc_not_zero(&rq->ref))
        return nullptr;
    return rq;
}

// True for completed requests too, not only for those in flight.
bool blk_mq_request_started(const request* rq) { return rq->state != MQ_RQ_IDLE; }

// Arguments of one bt_for_each call, passed through the bitmap walk's void pointer. It lives on
// that call's stack.
struct bt_iter_data {
    blk_mq_hw_ctx* hctx;  // none: every context of the queue
    request_queue* q;
    busy_tag_iter_fn fn;
    void* data;
    bool reserved;
};

bool bt_iter(sbitmap*, unsigned int bitnr, void* data)
{
    auto* iter = static_cast<bt_iter_data*>(data);
    blk_mq_tags* tags = iter->hctx ? iter->hctx->tags : iter->q->tag_set->shared_tags;
    // Bits count from 0 in each bitmap, while rqs is indexed by tag. With 2 reserved tags, normal
    // bit 5 is tag 7.
    if (!iter->reserved)
        bitnr += tags->nr_reserved_tags;
    request* rq = blk_mq_find_and_get_req(tags, bitnr);
    if (!rq)
        return true;
    bool ret = true;
    // Contexts and queues can share a space, so requests of others are passed over. A false from
    // fn ends the walk of this bitmap only; bt_for_each does not report it.
    if (rq->queue == iter->q && (!iter->hctx || rq->hctx == iter->hctx))
        ret = iter->fn(rq, iter->data);
    // The reference kept the request from being freed and reused while fn ran.
    blk_mq_put_rq_ref(rq);
    return ret;
}

void bt_for_each(blk_mq_hw_ctx* hctx, request_queue* q, sbitmap_queue* bt, busy_tag_iter_fn fn, void* data,
                 bool reserved)
{
    bt_iter_data iter{hctx, q, fn, data, reserved};
    sbitmap_for_each_set(&bt->sb, bt_iter, &iter);
}

// Flags of the tag-space walk: the bitmap holds reserved tags, so bits need no offset; only
// started requests are passed to fn; requests come from static_rqs instead of rqs.
constexpr unsigned BT_TAG_ITER_RESERVED = 1u << 0;
constexpr unsigned BT_TAG_ITER_STARTED = 1u << 1;
constexpr unsigned BT_TAG_ITER_STATIC_RQS = 1u << 2;

struct bt_tags_iter_data {
    blk_mq_tags* tags;
    busy_tag_iter_fn fn;
    void* data;
    unsigned int flags;
};

bool bt_tags_iter(sbitmap*, unsigned int bitnr, void* data)
{
    auto* iter = static_cast<bt_tags_iter_data*>(data);
    blk_mq_tags* tags = iter->tags;
    if (!(iter->flags & BT_TAG_ITER_RESERVED))
        bitnr += tags->nr_reserved_tags;
    request* rq;
    // The preallocated request is found by tag alone and no reference is taken, so none is put
    // below. The caller has to keep the requests stable during the walk.
    if (iter->flags & BT_TAG_ITER_STATIC_RQS)
        rq = tags->static_rqs[bitnr];
    else
        rq = blk_mq_find_and_get_req(tags, bitnr);
    if (!rq)
        return true;
    bool ret = true;
    if (!(iter->flags & BT_TAG_ITER_STARTED) || blk_mq_request_started(rq))
        ret = iter->fn(rq, iter->data);
    if (!(iter->flags & BT_TAG_ITER_STATIC_RQS))
        blk_mq_put_rq_ref(rq);
    return ret;
}

void bt_tags_for_each(blk_mq_tags* tags, sbitmap_queue* bt, busy_tag_iter_fn fn, void* data, unsigned int flags)
{
    if (!tags->rqs)
        return;
    bt_tags_iter_data iter{tags, fn, data, flags};
    sbitmap_for_each_set(&bt->sb, bt_tags_iter, &iter);
}

void __blk_mq_all_tag_iter(blk_mq_tags* tags, busy_tag_iter_fn fn, void* priv, unsigned int flags)
{
    // The reserved bitmap is walked first, with the flag that stops its bits from being shifted
    // past the reserved range.
    if (tags->nr_reserved_tags)
        bt_tags_for_each(tags, &tags->breserved_tags, fn, priv, flags | BT_TAG_ITER_RESERVED);
    bt_tags_for_each(tags, &tags->bitmap_tags, fn, priv, flags);
}

bool blk_mq_tagset_count_completed_rqs(request* rq, void* data)
{
    if (rq->state == MQ_RQ_COMPLETE)
        ++*static_cast<unsigned*>(data);
    // Always continues, so that the count covers the whole walk.
    return true;
}

}  // namespace

int blk_mq_init_bitmaps(sbitmap_queue* bitmap_tags, sbitmap_queue* breserved_tags, unsigned int queue_depth,
                        unsigned int reserved, int node, int alloc_policy)
{
    // The two bitmaps split the depth: 64 with 2 reserved leaves 62 normal tags. reserved must not
    // exceed queue_depth, or the unsigned subtraction wraps.
    const unsigned int depth = queue_depth - reserved;
    const bool round_robin = alloc_policy == BLK_TAG_ALLOC_RR;
    if (sbitmap_queue_init_node(bitmap_tags, depth, -1, round_robin, GFP_KERNEL, node))
        return -ENOMEM;
    // On failure the first bitmap is freed here, so the caller has nothing to clean up in either
    // case.
    if (sbitmap_queue_init_node(breserved_tags, reserved, -1, round_robin, GFP_KERNEL, node)) {
        sbitmap_queue_free(bitmap_tags);
        return -ENOMEM;
    }
    return 0;
}

blk_mq_tags* blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags, int node, int alloc_policy)
{
    if (total_tags > BLK_MQ_TAG_MAX) {
        pr_err("blk-mq: tag depth too large\n");
        return nullptr;
    }
    // Zeroed memory leaves rqs and static_rqs null; bt_tags_for_each skips a space that has no rqs
    // yet.
    auto* tags = static_cast<blk_mq_tags*>(kzalloc_node(sizeof(blk_mq_tags), GFP_KERNEL, node));
    if (!tags)
        return nullptr;
    tags->nr_tags = total_tags;
    tags->nr_reserved_tags = reserved_tags;
    spin_lock_init(&tags->lock);
    INIT_LIST_HEAD(&tags->page_list);
    if (blk_mq_init_bitmaps(&tags->bitmap_tags, &tags->breserved_tags, total_tags, reserved_tags, node,
                            alloc_policy)) {
        kfree(tags);
        return nullptr;
    }
    return tags;
}

void blk_mq_free_tags(blk_mq_tags* tags)
{
    sbitmap_queue_free(&tags->bitmap_tags);
    sbitmap_queue_free(&tags->breserved_tags);
    kfree(tags);
}

// Tries once without waiting. If that fails and waiting is allowed, it loops: run the hardware
// queue, try, register as a waiter, try again, sleep, then pick up the current CPU's context.
// data->ctx and data->hctx may thus differ on return from what the caller passed in.
unsigned int blk_mq_get_tag(blk_mq_alloc_data* data)
{
    blk_mq_tags* tags = blk_mq_tags_from_data(data);
    const bool reserved = data->flags & BLK_MQ_REQ_RESERVED;
    // Without reserved tags no free could ever end the wait, so the request is turned down at
    // once.
    if (reserved && WARN_ON_ONCE(!tags->nr_reserved_tags))
        return BLK_MQ_NO_TAG;
    sbitmap_queue* bt = reserved ? &tags->breserved_tags : &tags->bitmap_tags;
    unsigned int tag_offset = reserved ? 0 : tags->nr_reserved_tags;

    int tag = __blk_mq_get_tag(data, bt);
    if (tag == -1) {
        if (data->flags & BLK_MQ_REQ_NOWAIT)
            return BLK_MQ_NO_TAG;
        sbq_wait_state* ws = bt_wait_ptr(bt, data->hctx);
        sbq_wait wait;
        sbq_wait_init(&wait);
        for (;;) {
            // Pending requests may complete and free tags.
            blk_mq_run_hw_queue(data->hctx, false);
            // Running the queue may have freed a tag already, which saves registering as a waiter.
            tag = __blk_mq_get_tag(data, bt);
            if (tag != -1)
                break;
            sbitmap_prepare_to_wait(bt, ws, &wait, int(TASK_UNINTERRUPTIBLE));
            tag = __blk_mq_get_tag(data, bt);
            if (tag != -1)
                break;
            sbitmap_queue* bt_prev = bt;
            io_schedule();
            // Must use the bitmap and wait queue that were registered on, so it comes before both
            // are replaced below.
            sbitmap_finish_wait(bt, ws, &wait);

            // The task may run on another CPU now.
            data->ctx = blk_mq_get_ctx(data->queue);
            data->hctx = blk_mq_map_queue(data->queue, data->cmd_flags, data->ctx);
            // The space, its bitmap and the offset are refreshed together. A bit from one space
            // combined with another's offset would name the wrong tag.
            tags = blk_mq_tags_from_data(data);
            bt = reserved ? &tags->breserved_tags : &tags->bitmap_tags;
            tag_offset = reserved ? 0 : tags->nr_reserved_tags;
            // The wake-up this task consumed was meant for the old bitmap:
            // pass it on there.
            if (bt != bt_prev)
                sbitmap_queue_wake_up(bt_prev, 1);
            ws = bt_wait_ptr(bt, data->hctx);
        }
        // Reached by both breaks, and takes the task off the wait queue if the second attempt
        // succeeded after registering.
        sbitmap_finish_wait(bt, ws, &wait);
    }

    // An inactive context takes no new request, so the tag just won is given back, with its
    // offset, and the caller sees a failed allocation.
    if (unlikely(test_bit(BLK_MQ_S_INACTIVE, &data->hctx->state))) {
        blk_mq_put_tag(tags, data->ctx, unsigned(tag) + tag_offset);
        return BLK_MQ_NO_TAG;
    }
    return unsigned(tag) + tag_offset;
}

unsigned long blk_mq_get_tags(blk_mq_alloc_data* data, int nr_tags, unsigned int* offset)
{
    // A batch applies neither a shallow depth nor the fair share and draws on normal tags only.
    // Zero tells the caller that no batch was taken.
    if (data->shallow_depth || (data->flags & BLK_MQ_REQ_RESERVED) ||
        (data->hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED))
        return 0;
    blk_mq_tags* tags = blk_mq_tags_from_data(data);
    // The bitmap reports its own bit positions, which are then moved past the reserved tags. With
    // 2 reserved, offset 8 and result binary 101, *offset becomes 10 and the tags are 10 and 12.
    unsigned long ret = __sbitmap_queue_get_batch(&tags->bitmap_tags, nr_tags, offset);
    *offset += tags->nr_reserved_tags;
    return ret;
}

void blk_mq_put_tag(blk_mq_tags* tags, blk_mq_ctx* ctx, unsigned int tag)
{
    if (!blk_mq_tag_is_reserved(tags, tag)) {
        // Undoes the offset added by blk_mq_get_tag: with 2 reserved tags, tag 7 clears bit 5.
        const unsigned int real_tag = tag - tags->nr_reserved_tags;
        BUG_ON(real_tag >= tags->nr_tags);
        sbitmap_queue_clear(&tags->bitmap_tags, real_tag, ctx->cpu);
    } else {
        sbitmap_queue_clear(&tags->breserved_tags, tag, ctx->cpu);
    }
}

void blk_mq_put_tags(blk_mq_tags* tags, const int* tag_array, int nr_tags)
{
    // The reserved count is passed as the offset to take off each tag, so the array may hold
    // normal tags only.
    sbitmap_queue_clear_batch(&tags->bitmap_tags, int(tags->nr_reserved_tags), tag_array, nr_tags);
}

// Counts a queue or context as a user of the shared space, once per active period. Of several
// callers racing here only the one that sets the bit goes on to raise the count.
void __blk_mq_tag_busy(blk_mq_hw_ctx* hctx)
{
    blk_mq_tags* tags = hctx->tags;
    // The plain test first: an active context costs no atomic operation.
    if (blk_mq_is_shared_tags(hctx->flags)) {
        request_queue* q = hctx->queue;
        if (test_bit(QF_HCTX_ACTIVE, &q->queue_flags) || test_and_set_bit(QF_HCTX_ACTIVE, &q->queue_flags))
            return;
    } else {
        if (test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state) || test_and_set_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
            return;
    }
    // The count and the wake batches change under one lock, so concurrent changes cannot leave
    // batches computed from an older count.
    spin_irqsave_guard guard(&tags->lock);
    const unsigned int users = tags->active_queues + 1;
    WRITE_ONCE(tags->active_queues, users);
    blk_mq_update_wake_batch(tags, users);
}

// Reverses __blk_mq_tag_busy. Only the caller that clears the bit lowers the count, so each rise
// is matched by one fall and the count cannot drop below zero.
void __blk_mq_tag_idle(blk_mq_hw_ctx* hctx)
{
    blk_mq_tags* tags = hctx->tags;
    if (blk_mq_is_shared_tags(hctx->flags)) {
        if (!test_and_clear_bit(QF_HCTX_ACTIVE, &hctx->queue->queue_flags))
            return;
    } else {
        if (!test_and_clear_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
            return;
    }
    {
        spin_irqsave_guard guard(&tags->lock);
        const unsigned int users = tags->active_queues - 1;
        WRITE_ONCE(tags->active_queues, users);
        blk_mq_update_wake_batch(tags, users);
    }
    // Fewer users mean a larger share for each of the rest, so allocators held back by
    // hctx_may_queue must try again. Reserved tags are not shared out this way, so their sleepers
    // are left alone.
    blk_mq_tag_wakeup_all(tags, false);
}

void blk_mq_tag_wakeup_all(blk_mq_tags* tags, bool include_reserve)
{
    sbitmap_queue_wake_all(&tags->bitmap_tags);
    if (include_reserve)
        sbitmap_queue_wake_all(&tags->breserved_tags);
}

int blk_mq_tag_update_depth(blk_mq_hw_ctx* hctx, blk_mq_tags** tagsptr, unsigned int tdepth, bool can_grow)
{
    blk_mq_tags* tags = *tagsptr;
    // At least one normal tag must remain, and the subtraction below must not wrap.
    if (tdepth <= tags->nr_reserved_tags)
        return -EINVAL;
    // nr_tags is not lowered when the bitmap shrinks, so it still records the allocated size. A
    // space of 256 cut to 64 can go back to 256 by this path without new memory.
    if (tdepth <= tags->nr_tags) {
        // Reserved tags keep their size.
        sbitmap_queue_resize(&tags->bitmap_tags, tdepth - tags->nr_reserved_tags);
        return 0;
    }
    if (!can_grow || tdepth > MAX_SCHED_RQ)
        return -EINVAL;
    blk_mq_tag_set* set = hctx->queue->tag_set;
    // A shared space is resized for all its queues elsewhere.
    if (blk_mq_is_shared_tags(set->flags))
        return 0;
    // The larger space is made before the old one is freed, so a failure leaves *tagsptr usable.
    // After success other copies of the old pointer are stale.
    blk_mq_tags* grown = blk_mq_alloc_map_and_rqs(set, hctx->queue_num, tdepth);
    if (!grown)
        return -ENOMEM;
    blk_mq_free_map_and_rqs(set, *tagsptr, hctx->queue_num);
    *tagsptr = grown;
    return 0;
}

void blk_mq_tag_resize_shared_tags(blk_mq_tag_set* set, unsigned int size)
{
    if (!set->shared_tags)
        return;
    // size includes the reserved tags, which keep their own bitmap, and must not be below their
    // number.
    sbitmap_queue_resize(&set->shared_tags->bitmap_tags, size - set->reserved_tags);
}

void blk_mq_tag_update_sched_shared_tags(request_queue* q)
{
    request_queue* mq = q;
    if (!mq->sched_shared_tags)
        return;
    // The scheduler's shared space follows nr_requests, again less the reserved tags. A queue
    // without such a space was passed over above.
    sbitmap_queue_resize(&mq->sched_shared_tags->bitmap_tags, mq->nr_requests - mq->tag_set->reserved_tags);
}

void blk_mq_queue_tag_busy_iter(request_queue* q, busy_tag_iter_fn fn, void* priv)
{
    request_queue* mq = q;
    // A queue drained empty has nothing to show; one being frozen still
    // holds requests (which must be able to time out for the freeze to
    // end), so any reference will do.
    if (!percpu_ref_tryget(&mq->usage_counter))
        return;
    // One walk of the shared space covers all contexts, so none is given and bt_iter filters by
    // queue alone. Otherwise each context's own space is walked and filtered by context as well.
    if (blk_mq_is_shared_tags(mq->tag_set->flags)) {
        blk_mq_tags* tags = mq->tag_set->shared_tags;
        if (tags->nr_reserved_tags)
            bt_for_each(nullptr, q, &tags->breserved_tags, fn, priv, true);
        bt_for_each(nullptr, q, &tags->bitmap_tags, fn, priv, false);
    } else {
        for (unsigned int i = 0; i < mq->nr_hw_queues; ++i) {
            blk_mq_hw_ctx* hctx = mq->hctx_table[i];
            blk_mq_tags* tags = hctx ? hctx->tags : nullptr;
            // Only mapped contexts hold requests.
            if (!tags || !hctx->nr_ctx)
                continue;
            if (tags->nr_reserved_tags)
                bt_for_each(hctx, q, &tags->breserved_tags, fn, priv, true);
            bt_for_each(hctx, q, &tags->bitmap_tags, fn, priv, false);
        }
    }
    // Leaves the queue, as the queue's exit path does.
    percpu_ref_put(&mq->usage_counter);
}

void blk_mq_tagset_busy_iter(blk_mq_tag_set* tagset, busy_tag_iter_fn fn, void* priv)
{
    // With shared tags one walk of the first entry is enough; further walks would report the same
    // requests again.
    const unsigned int nr_tags = blk_mq_is_shared_tags(tagset->flags) ? 1 : tagset->nr_hw_queues;
    for (unsigned int i = 0; i < nr_tags; ++i) {
        // Entries without a tag space are skipped. Only started requests reach fn, each with a
        // reference held during the call.
        if (tagset->tags && tagset->tags[i])
            __blk_mq_all_tag_iter(tagset->tags[i], fn, priv, BT_TAG_ITER_STARTED);
    }
}

void blk_mq_all_tag_iter(blk_mq_tags* tags, busy_tag_iter_fn fn, void* priv)
{
    // Looks requests up in static_rqs, so it also reaches those not yet in rqs and those not
    // started, but holds no reference on them.
    __blk_mq_all_tag_iter(tags, fn, priv, BT_TAG_ITER_STATIC_RQS);
}

// Polls until one pass finds no request in the completed state. It sleeps between passes, so it
// needs task context, and it does not itself keep further requests from completing.
void blk_mq_tagset_wait_completed_request(blk_mq_tag_set* tagset)
{
    for (;;) {
        unsigned int count = 0;
        blk_mq_tagset_busy_iter(tagset, blk_mq_tagset_count_completed_rqs, &count);
        if (!count)
            return;
        msleep(5);
    }
}

// Packs the hardware queue's number above the tag, since a tag alone may repeat across queues.
// Queue 2 with tag 5 gives 2 shifted left by BLK_MQ_UNIQUE_TAG_BITS, plus 5.
u32 blk_mq_unique_tag(request* rq)
{
    return (rq->hctx->queue_num << BLK_MQ_UNIQUE_TAG_BITS) | (u32(rq->tag) & BLK_MQ_UNIQUE_TAG_MASK);
}

EXPORT_SYMBOL(blk_mq_tagset_busy_iter);
EXPORT_SYMBOL(blk_mq_tagset_wait_completed_request);
EXPORT_SYMBOL(blk_mq_unique_tag);

}  // namespace orvek
