// The multi-queue insertion path: inserting requests into the software
// contexts, the scheduler or the dispatch list, direct issue to the driver,
// plug flushing, executing passthrough requests, polling and request clones.
#include <orvek/bio.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/completion.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/list.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/spinlock.h>
#include <orvek/timekeeping.h>

#include "blk-mq.h"
#include "blk-stat.h"
#include "blk.h"
#include "elevator.h"

namespace orvek {

// ---- Insertion, direct issue and plug flushing -----------------------------------

namespace {

// Both callers hold ctx->lock and have just put requests on the context's list. The bit number
// comes from ctx->index_hw for the type of this hardware queue, so one software context can have a
// different bit in the map of each type.
void blk_mq_hctx_mark_pending(blk_mq_hw_ctx* hctx, blk_mq_ctx* ctx)
{
    const unsigned int bit = ctx->index_hw[hctx->type];
    // The test spares an atomic write to a shared map word when the bit is already set.
    if (!sbitmap_test_bit(&hctx->ctx_map, bit))
        sbitmap_set_bit(&hctx->ctx_map, bit);
}

}  // namespace

// Puts the request straight on hctx->dispatch under hctx->lock, past both the scheduler and the
// software contexts. It does not run the queue, so callers must follow it with
// blk_mq_run_hw_queue().
void blk_mq_request_bypass_insert(request* rq, u32 flags)
{
    blk_mq_hw_ctx* hctx = rq->hctx;
    spin_guard guard(&hctx->lock);
    if (flags & BLK_MQ_INSERT_AT_HEAD)
        list_add(&rq->queuelist, &hctx->dispatch);
    else
        list_add_tail(&rq->queuelist, &hctx->dispatch);
}

// Chooses one of three places: the dispatch list for passthrough and flush requests, the scheduler
// if the queue has one, otherwise the software context's list for this queue type. As with the
// bypass insert, starting the queue is left to the caller.
void blk_mq_insert_request(request* rq, u32 flags)
{
    if (blk_rq_is_passthrough(rq)) {
        blk_mq_request_bypass_insert(rq, flags);
        return;
    }
    if (req_op(rq) == REQ_OP_FLUSH) {
        // The caller's flags are ignored here: a flush goes to the head of the dispatch list even
        // when flags is 0.
        blk_mq_request_bypass_insert(rq, BLK_MQ_INSERT_AT_HEAD);
        return;
    }
    if (elevator_queue* e = queue_elevator(rq->queue)) {
        // A request handed to the scheduler must not hold a driver tag yet; -1 is the value for
        // none.
        WARN_ON_ONCE(rq->tag != -1);
        // The scheduler hook takes a list, so the single request is wrapped in a local one.
        LIST_HEAD(list);
        list_add(&rq->queuelist, &list);
        e->type->ops.insert_requests(rq->hctx, &list, flags);
        return;
    }
    blk_mq_ctx* ctx = rq->ctx;
    blk_mq_hw_ctx* hctx = rq->hctx;
    spin_guard guard(&ctx->lock);
    if (flags & BLK_MQ_INSERT_AT_HEAD)
        list_add(&rq->queuelist, &ctx->rq_lists[hctx->type]);
    else
        list_add_tail(&rq->queuelist, &ctx->rq_lists[hctx->type]);
    // Marked while ctx->lock is still held, so the list and its pending bit change together.
    blk_mq_hctx_mark_pending(hctx, ctx);
}

namespace {

// Takes both things a request needs before queue_rq: first the dispatch budget, then the driver
// tag. It is all or nothing, because a budget already taken is given back if no tag is available.
bool blk_mq_get_budget_and_tag(request* rq)
{
    int budget_token = blk_mq_get_dispatch_budget(rq->queue);
    if (budget_token < 0)
        return false;
    blk_mq_set_rq_budget_token(rq, budget_token);
    if (!blk_mq_get_driver_tag(rq)) {
        blk_mq_put_dispatch_budget(rq->queue, budget_token);
        return false;
    }
    return true;
}

// Calls the driver and feeds the result into the queue's busy estimate. After STATUS_OK the
// request belongs to the driver and is not touched again. After a resource status it has been
// reset for another try but sits on no list, so the caller must insert it. After any other status
// the caller must end it.
blk_status __blk_mq_issue_directly(blk_mq_hw_ctx* hctx, request* rq, bool last)
{
    blk_mq_queue_data bd = {.rq = rq, .last = last};
    blk_status ret = rq->queue->mq_ops->queue_rq(hctx, &bd);
    switch (ret) {
    case STATUS_OK:
        blk_mq_update_dispatch_busy(hctx, false);
        break;
    case STATUS_RESOURCE:
    case STATUS_DEVICE_RESOURCE:
        blk_mq_update_dispatch_busy(hctx, true);
        __blk_mq_requeue_request(rq);
        break;
    default:
        blk_mq_update_dispatch_busy(hctx, false);
        break;
    }
    return ret;
}

// STATUS_OK means only that the caller no longer owns the request: on a stopped or quiesced queue
// it was inserted for later rather than issued. STATUS_RESOURCE can also come from here without
// the driver having been called, when budget or tag is short.
blk_status blk_mq_request_issue_directly(request* rq, bool last)
{
    blk_mq_hw_ctx* hctx = rq->hctx;
    if (blk_mq_hctx_stopped(hctx) || blk_queue_quiesced(rq->queue)) {
        blk_mq_insert_request(rq, 0);
        blk_mq_run_hw_queue(hctx, false);
        return STATUS_OK;
    }
    if (!blk_mq_get_budget_and_tag(rq))
        return STATUS_RESOURCE;
    return __blk_mq_issue_directly(hctx, rq, last);
}

}  // namespace

// Unlike blk_mq_request_issue_directly(), this settles every outcome itself, by inserting or
// ending the request, and so returns nothing.
void blk_mq_try_issue_directly(blk_mq_hw_ctx* hctx, request* rq)
{
    if (blk_mq_hctx_stopped(hctx) || blk_queue_quiesced(rq->queue)) {
        blk_mq_insert_request(rq, 0);
        blk_mq_run_hw_queue(hctx, false);
        return;
    }
    // The flag is tested first, so a request that uses the scheduler takes no budget or tag here
    // and goes through the normal insert.
    if ((rq->rq_flags & RQF_USE_SCHED) || !blk_mq_get_budget_and_tag(rq)) {
        blk_mq_insert_request(rq, 0);
        blk_mq_run_hw_queue(hctx, rq->cmd_flags & OPF_NOWAIT);
        return;
    }
    blk_status ret = __blk_mq_issue_directly(hctx, rq, true);
    switch (ret) {
    case STATUS_OK:
        break;
    case STATUS_RESOURCE:
    case STATUS_DEVICE_RESOURCE:
        // The driver has already refused this request once, so it goes to the dispatch list
        // instead of back through the software context.
        blk_mq_request_bypass_insert(rq, 0);
        blk_mq_run_hw_queue(hctx, false);
        break;
    default:
        blk_mq_end_request(rq, ret);
        break;
    }
}

namespace {

// Tells a driver that has the optional hook that no more requests follow for now. It is needed
// when requests were queued with last unset and the one marked last never reached the driver.
void blk_mq_commit_rqs(blk_mq_hw_ctx* hctx, unsigned int queued, bool from_schedule)
{
    if (hctx->queue->mq_ops->commit_rqs && queued)
        hctx->queue->mq_ops->commit_rqs(hctx);
    (void)from_schedule;
}

// Issues a plug list of one queue one by one, newest first.
void blk_mq_plug_issue_direct(blk_plug* plug)
{
    blk_mq_hw_ctx* hctx = nullptr;
    unsigned int queued = 0;
    blk_status ret = STATUS_OK;
    while (request* rq = rq_list_pop(&plug->mq_list)) {
        // Evaluated after the pop, so it is true for the final request of the whole plug, not for
        // the final one of each hardware queue.
        bool last = plug->mq_list == nullptr;
        if (hctx != rq->hctx) {
            if (hctx) {
                // Requests sent to the previous hardware queue all had last unset, so they are
                // committed before moving to the next one.
                blk_mq_commit_rqs(hctx, queued, false);
                queued = 0;
            }
            hctx = rq->hctx;
        }
        INIT_LIST_HEAD(&rq->queuelist);
        ret = blk_mq_request_issue_directly(rq, last);
        switch (ret) {
        case STATUS_OK:
            queued++;
            break;
        case STATUS_RESOURCE:
        case STATUS_DEVICE_RESOURCE:
            // The refused request is parked on the dispatch list and the loop stops. Whatever is
            // still on plug->mq_list is left for blk_mq_flush_plug_list() to send in batches.
            blk_mq_request_bypass_insert(rq, 0);
            blk_mq_run_hw_queue(hctx, false);
            goto out;
        default:
            blk_mq_end_request(rq, ret);
            break;
        }
    }
out:
    // If three requests are issued and the third gets STATUS_RESOURCE, queued is 2 and those two
    // still need a commit. An error in the middle followed by a success leaves ret at STATUS_OK,
    // and no commit is made.
    if (ret != STATUS_OK)
        blk_mq_commit_rqs(hctx, queued, false);
}

// Issues from the front until the list is empty or resources run out. Requests that were not tried
// stay on the list, which the caller must then insert.
void blk_mq_try_issue_list_directly(blk_mq_hw_ctx* hctx, list_head* list)
{
    unsigned int queued = 0;
    blk_status ret = STATUS_OK;
    while (!list_empty(list)) {
        request* rq = list_first_entry(list, request, queuelist);
        list_del_init(&rq->queuelist);
        ret = blk_mq_request_issue_directly(rq, list_empty(list));
        if (ret == STATUS_OK) {
            queued++;
            continue;
        }
        if (ret == STATUS_RESOURCE || ret == STATUS_DEVICE_RESOURCE) {
            blk_mq_request_bypass_insert(rq, 0);
            // The queue is run here only if nothing is left over; otherwise the caller inserts the
            // remainder and runs the queue afterwards.
            if (list_empty(list))
                blk_mq_run_hw_queue(hctx, false);
            break;
        }
        blk_mq_end_request(rq, ret);
    }
    if (ret != STATUS_OK)
        blk_mq_commit_rqs(hctx, queued, false);
}

// One batch of the plug list: the front request and every later one of the
// same contexts and kind, oldest first.
void blk_mq_dispatch_plug_batch(blk_plug* plug, bool from_schedule)
{
    request* first = rq_list_pop(&plug->mq_list);
    blk_mq_hw_ctx* hctx = first->hctx;
    blk_mq_ctx* ctx = first->ctx;
    const bool passthrough = blk_rq_is_passthrough(first);
    request_queue* q = first->queue;
    LIST_HEAD(list);
    list_add(&first->queuelist, &list);
    request* keep = nullptr;
    // keep_tail points at the link to fill next, so skipped requests are appended and keep their
    // order. With a plug list of 5A 4B 3A 2B 1A, where letters are contexts, the batch becomes 1A
    // 3A 5A, because list_add() reverses it, and 4B 2B goes back to the plug.
    request** keep_tail = &keep;
    while (request* rq = rq_list_pop(&plug->mq_list)) {
        if (rq->hctx == hctx && rq->ctx == ctx && blk_rq_is_passthrough(rq) == passthrough) {
            list_add(&rq->queuelist, &list);
        } else {
            rq->rq_next = nullptr;
            *keep_tail = rq;
            keep_tail = &rq->rq_next;
        }
    }
    plug->mq_list = keep;

    // The requests may complete as soon as they are issued or inserted and drop their own
    // references. This extra one holds the queue until the last use of q and hctx below.
    percpu_ref_get(&q->usage_counter);
    if (passthrough) {
        {
            spin_guard guard(&hctx->lock);
            list_splice_tail_init(&list, &hctx->dispatch);
        }
        blk_mq_run_hw_queue(hctx, from_schedule);
    } else if (elevator_queue* e = queue_elevator(q)) {
        e->type->ops.insert_requests(hctx, &list, 0);
        blk_mq_run_hw_queue(hctx, from_schedule);
    } else {
        // Direct issue is tried only when the queue has not been busy lately and the flush does
        // not come from the scheduler.
        if (!hctx->dispatch_busy && !from_schedule) {
            dispatch_section section(hctx);
            blk_mq_try_issue_list_directly(hctx, &list);
        }
        if (list_empty(&list)) {
            blk_mq_run_hw_queue(hctx, false);
        } else {
            bool async = from_schedule;
            request* rq;
            list_for_each_entry(rq, &list, queuelist)
            {
                // The whole list is spliced into one software context, so a request of another
                // context would end up on the wrong list.
                BUG_ON(rq->ctx != ctx);
                // One nowait request is enough to make the queue run asynchronous for the whole
                // batch.
                if (rq->cmd_flags & OPF_NOWAIT)
                    async = true;
            }
            {
                spin_guard guard(&ctx->lock);
                list_splice_tail_init(&list, &ctx->rq_lists[hctx->type]);
                blk_mq_hctx_mark_pending(hctx, ctx);
            }
            blk_mq_run_hw_queue(hctx, async);
        }
    }
    blk_queue_exit(q);
}

}  // namespace

// Tries the cheapest route first: the driver's queue_rqs for the whole list, then one-by-one
// issue, then batches per context. Each stage takes only what the one before left on
// plug->mq_list. A plug that spans queues, has a scheduler, or is flushed from schedule goes
// directly to the batches.
void blk_mq_flush_plug_list(blk_plug* plug, bool from_schedule)
{
    if (!plug->rq_count)
        return;
    // Cleared before any request is issued, so a nested flush of the same plug returns at the
    // check above instead of walking a list that is in use.
    plug->rq_count = 0;
    if (!plug->multiple_queues && !plug->has_elevator && !from_schedule) {
        request* newest = plug->mq_list;
        request_queue* q = newest->queue;
        if (q->mq_ops->queue_rqs && !(newest->hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED)) {
            dispatch_section section(q);
            // The driver gets the address of the list head and removes what it accepts; on a
            // quiesced queue the list stays untouched and is handled below.
            if (!blk_queue_quiesced(q))
                q->mq_ops->queue_rqs(&plug->mq_list);
            if (!plug->mq_list)
                return;
        }
        {
            dispatch_section section(q);
            blk_mq_plug_issue_direct(plug);
        }
        if (!plug->mq_list)
            return;
    }
    while (plug->mq_list)
        blk_mq_dispatch_plug_batch(plug, from_schedule);
}

namespace {

// Lives on the stack of blk_execute_rq(), which must not return before done is completed.
struct rq_wait {
    completion done;
    blk_status ret;
};

rq_end_io_ret blk_end_sync_rq(request* rq, blk_status ret)
{
    auto* wait = static_cast<rq_wait*>(rq->end_io_data);
    // The status has to be stored before complete(), since the waiter may return at once and its
    // stack frame with it.
    wait->ret = ret;
    complete(&wait->done);
    return RQ_END_IO_NONE;
}

}  // namespace

void blk_execute_rq_nowait(request* rq, bool at_head)
{
    WARN_ON(!blk_rq_is_passthrough(rq));
    WARN_ON(irqs_disabled());
    blk_plug* plug = current->plug;
    // A plugged request is not started until the plug is flushed. A head insertion skips the plug,
    // which has no way to record that position.
    if (plug && !at_head) {
        blk_add_rq_to_plug(plug, rq);
        return;
    }
    blk_mq_insert_request(rq, at_head ? BLK_MQ_INSERT_AT_HEAD : 0);
    blk_mq_run_hw_queue(rq->hctx, rq->hctx->flags & BLK_MQ_F_BLOCKING);
}

// Runs a passthrough request and sleeps or polls until it ends, then returns the status passed to
// end_io.
blk_status blk_execute_rq(request* rq, bool at_head)
{
    WARN_ON(!blk_rq_is_passthrough(rq));
    WARN_ON(irqs_disabled());
    rq_wait wait;
    init_completion(&wait.done);
    wait.ret = STATUS_OK;
    // The end_io fields must be set before the insert, because the request can complete as soon as
    // the queue runs.
    rq->end_io_data = &wait;
    rq->end_io = blk_end_sync_rq;
    blk_mq_hw_ctx* hctx = rq->hctx;
    blk_mq_insert_request(rq, at_head ? BLK_MQ_INSERT_AT_HEAD : 0);
    blk_mq_run_hw_queue(hctx, false);
    if (hctx->type == HCTX_TYPE_POLL) {
        // A polled queue completes nothing by itself.
        while (!try_wait_for_completion(&wait.done)) {
            // One poll call per round, so the completion is checked again and cond_resched() runs
            // in between.
            blk_hctx_poll(rq->queue, hctx, nullptr, BLK_POLL_ONESHOT);
            cond_resched();
        }
    } else {
        wait_for_completion_io(&wait.done);
    }
    // end_io kept the request: the caller frees it.
    return wait.ret;
}

// ---- Polling ---------------------------------------------------------------------------

int blk_hctx_poll(request_queue* q, blk_mq_hw_ctx* hctx, io_comp_batch* iob, unsigned int flags)
{
    // Saved before polling because a completion found by the driver may wake this task and change
    // its state. The signal check needs the state the task meant to sleep in.
    const long state = current->state;
    int ret;
    do {
        ret = q->mq_ops->poll(hctx, iob);
        if (ret > 0) {
            __set_current_state(TASK_RUNNING);
            return ret;
        }
        if (signal_pending_state(state, current))
            __set_current_state(TASK_RUNNING);
        // A task not waiting for anything goes back to check its I/O.
        if (current->state == TASK_RUNNING)
            return 1;
        // Spinning goes on only while the driver returns 0 and the task need not reschedule. An
        // error or a one-shot poll ends in 0, the same result as finding nothing.
        if (ret < 0 || (flags & BLK_POLL_ONESHOT))
            break;
    } while (!test_tsk_need_resched(current));
    __set_current_state(TASK_RUNNING);
    return 0;
}

int blk_mq_poll(request_queue* q, u32 cookie, io_comp_batch* iob, unsigned int flags)
{
    // The cookie is an index into hctx_table, so it is checked against the number of hardware
    // queues before use.
    if (!q->mq_ops->poll || cookie >= q->nr_hw_queues)
        return 0;
    return blk_hctx_poll(q, q->hctx_table[cookie], iob, flags);
}

int blk_rq_poll(request* rq, io_comp_batch* iob, unsigned int poll_flags)
{
    request_queue* q = rq->queue;
    // The queue reference is held for the duration of the poll; if it cannot be taken, the result
    // is 0, as for a request that is not polled.
    if (!blk_rq_is_poll(rq) || !percpu_ref_tryget(&q->usage_counter))
        return 0;
    int ret = blk_hctx_poll(q, rq->hctx, iob, poll_flags);
    blk_queue_exit(q);
    return ret;
}

// ---- Request clones ---------------------------------------------------------------------

void blk_rq_unprep_clone(request* rq)
{
    // The head moves on before the put, since b may be freed by it. Calling this on a request
    // without bios does nothing.
    while (bio* b = rq->bio) {
        rq->bio = b->next;
        bio_put(b);
    }
    rq->biotail = nullptr;
}

// Clones every bio of rq_src onto rq, with an optional bio_ctr hook that refuses a clone by
// returning nonzero. Any failure drops all clones and returns -ENOMEM, whatever value the hook
// gave.
int blk_rq_prep_clone(request* rq, request* rq_src, bioset* bs, gfp_t gfp_mask, int (*bio_ctr)(bio*, bio*, void*),
                      void* data)
{
    if (!bs)
        bs = &fs_bio_set;
    block_device* bdev = rq->queue->disk ? rq->queue->disk->part0 : nullptr;
    for (bio* bio_src = rq_src->bio; bio_src; bio_src = bio_src->next) {
        bio* b = bio_alloc_clone(bdev, bio_src, gfp_mask, bs);
        if (!b)
            goto free_and_out;
        if (bio_ctr && bio_ctr(b, bio_src, data)) {
            // This clone is not linked to rq yet, so the cleanup at the end would miss it.
            bio_put(b);
            goto free_and_out;
        }
        b->next = nullptr;
        if (rq->bio) {
            rq->biotail->next = b;
            rq->biotail = b;
        } else {
            rq->bio = rq->biotail = b;
        }
    }
    // Position, size and segment data are copied only after all bios are cloned, so a failed call
    // leaves these fields as they were.
    rq->sector = blk_rq_pos(rq_src);
    rq->data_len = blk_rq_bytes(rq_src);
    if (rq_src->rq_flags & RQF_SPECIAL_PAYLOAD) {
        rq->rq_flags |= RQF_SPECIAL_PAYLOAD;
        rq->special_vec = rq_src->special_vec;
    }
    rq->nr_phys_segments = rq_src->nr_phys_segments;
    rq->ioprio = rq_src->ioprio;
    return 0;
free_and_out:
    blk_rq_unprep_clone(rq);
    return -ENOMEM;
}

// Checks the clone against the limits of its own queue, which may be tighter than those of the
// queue it was built for, then issues it directly. On any nonzero status the caller still owns the
// request, including the resource statuses that allow a retry.
blk_status blk_insert_cloned_request(request* rq)
{
    request_queue* q = rq->queue;
    unsigned int max_sectors;
    switch (req_op(rq)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
        // The smaller value wins: a limit of 0x1000000 is cut to 0x7fffff, while 0 stays 0 and is
        // reported as not supported below.
        max_sectors = q->limits.max_discard_sectors < 0x7fffffu ? q->limits.max_discard_sectors : 0x7fffffu;
        break;
    case REQ_OP_WRITE_ZEROES:
        max_sectors = q->limits.max_write_zeroes_sectors;
        break;
    default:
        max_sectors = q->limits.max_sectors;
        break;
    }
    if (blk_rq_sectors(rq) > max_sectors) {
        // A limit of 0: the device does not do this operation at all.
        if (max_sectors == 0)
            return STATUS_NOT_SUPPORTED;
        pr_err("%s: over max size limit. (%u > %u)\n", "blk_insert_cloned_request", blk_rq_sectors(rq),
               max_sectors);
        return STATUS_IO_ERROR;
    }
    // Compared before it is stored in the 16-bit field, where a count of
    // 65536 and more would wrap.
    const unsigned int segments = blk_recalc_rq_segments(rq);
    rq->nr_phys_segments = u16(segments);
    const unsigned int max_segments =
        req_op(rq) == REQ_OP_DISCARD ? q->limits.max_discard_segments : q->limits.max_segments;
    if (segments > max_segments) {
        pr_err("%s: over max segments limit. (%u > %u)\n", "blk_insert_cloned_request", segments, max_segments);
        return STATUS_IO_ERROR;
    }
    blk_account_io_start(rq);
    blk_status ret;
    {
        dispatch_section section(q);
        ret = blk_mq_request_issue_directly(rq, true);
    }
    // Closes the accounting opened above, because a request that was not accepted will not
    // complete through the driver.
    if (ret)
        blk_account_io_done(rq, ktime_get_ns());
    return ret;
}

// Moves the bios in constant time by linking chains: a list A B and a request with C D become A B
// C D with D as the tail. The request is left empty, with no bios and a length of 0.
void blk_steal_bios(bio_list* list, request* rq)
{
    if (rq->bio) {
        if (list->tail)
            list->tail->next = rq->bio;
        else
            list->head = rq->bio;
        list->tail = rq->biotail;
        rq->bio = nullptr;
        rq->biotail = nullptr;
    }
    rq->data_len = 0;
}

EXPORT_SYMBOL(blk_rq_poll);

}  // namespace orvek
