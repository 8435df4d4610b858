// The multi-queue submission and dispatch path: allocating and freeing
// requests, turning bios into requests, running the hardware queues,
// dispatch budgets and driver tags, and dispatch from the software contexts
// and the scheduler to the driver.
#include <orvek/bio.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/cpu.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/interrupt.h>
#include <orvek/jiffies.h>
#include <orvek/list.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/spinlock.h>
#include <orvek/timekeeping.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>
#include <orvek/writeback.h>

#include "blk-mq-tag.h"
#include "blk-mq.h"
#include "blk-rq-qos.h"
#include "blk-stat.h"
#include "blk.h"
#include "elevator.h"

namespace orvek {

namespace {

// Delay before a context is run again when a request left on its dispatch list was short of a
// budget or another resource, and a restart is already marked.
constexpr unsigned int BLK_MQ_RESOURCE_DELAY = 3;  // ms
// Delay before the queue's contexts are run again when a budget was taken but no request turned up
// to spend it on.
constexpr unsigned int BLK_MQ_BUDGET_DELAY = 3;    // ms
// Plug length that triggers a flush. blk_add_rq_to_plug() doubles it to 64 once the plug holds
// requests of several queues.
constexpr unsigned int BLK_MAX_REQUEST_COUNT = 32;
// When the newest plugged request has grown to this many bytes (131072), the plug is flushed
// instead of held for more merging, unless the queue has merging turned off.
constexpr unsigned int BLK_PLUG_FLUSH_SIZE = 128 * 1024;
// Marks a request that has no position yet. All ones is used because 0 is a valid sector.
constexpr u64 SECTOR_UNSET = ~u64(0);

// Reads count as synchronous without a flag. A write counts only if it carries the sync, FUA or
// preflush flag. blk_mq_submit_bio() uses this to decide whether a request may skip a busy queue's
// software context.
bool op_is_sync(u32 opf)
{
    return (opf & REQ_OP_MASK) == REQ_OP_READ || (opf & (OPF_SYNC | OPF_FUA | OPF_PREFLUSH));
}

bool op_is_passthrough(u32 opf)
{
    return (opf & REQ_OP_MASK) == REQ_OP_DRV_IN || (opf & REQ_OP_MASK) == REQ_OP_DRV_OUT;
}

}  // namespace

// ---- Requests ---------------------------------------------------------------

namespace {

// Turns an allocated tag into a request. The requests are preallocated, so the tag is simply an
// index into static_rqs, and the fields set here must wipe what the previous user of the slot left
// behind. Tags must be the same set the tag was taken from.
request* blk_mq_rq_ctx_init(blk_mq_alloc_data* data, blk_mq_tags* tags, unsigned int tag)
{
    request_queue* q = data->queue;
    request* rq = tags->static_rqs[tag];
    rq->queue = q;
    rq->ctx = data->ctx;
    rq->hctx = data->hctx;
    rq->cmd_flags = data->cmd_flags;
    u32 flags = data->rq_flags;
    if (data->flags & BLK_MQ_REQ_PM)
        flags |= RQF_PM;
    if (test_bit(QF_IO_STAT, &q->queue_flags))
        flags |= RQF_IO_STAT;
    rq->rq_flags = flags;
    // A request holds a scheduler tag or a driver tag at this point, with -1 for the one it lacks.
    // With scheduler tags the driver tag is taken later, by blk_mq_get_driver_tag() at dispatch.
    if (flags & RQF_SCHED_TAGS) {
        rq->tag = -1;
        rq->sched_tag = int(tag);
    } else {
        rq->tag = int(tag);
        rq->sched_tag = -1;
    }
    rq->timeout = 0;
    rq->part = nullptr;
    rq->io_start_time_ns = 0;
    rq->stats_sectors = 0;
    rq->nr_phys_segments = 0;
    rq->end_io = nullptr;
    rq->end_io_data = nullptr;
    INIT_LIST_HEAD(&rq->queuelist);
    rq->deadline = 0;
    // The single reference belongs to the allocator and is dropped by blk_mq_free_request().
    // Others may take more, and the tag goes back when the count reaches zero.
    atomic_set(&rq->ref, 1);
    // Hash and tree links are set up just for requests that pass through the scheduler, and before
    // prepare_request is called, so the hook sees them unlinked.
    if (flags & RQF_USE_SCHED) {
        INIT_HLIST_NODE(&rq->hash);
        RB_CLEAR_NODE(&rq->rb);
        elevator_queue* e = queue_elevator(q);
        if (e->type->ops.prepare_request)
            e->type->ops.prepare_request(rq);
    }
    return rq;
}

// Reads the clock only when something will use the time; otherwise the start time is 0. Called
// when a request is handed out, not when it is put in a plug's cache, so time spent in the cache
// is not counted.
void blk_mq_rq_time_init(request* rq)
{
    rq->start_time_ns = rq_needs_time(rq) ? ktime_get_ns() : 0;
}

// Allocates one request, or a batch when nr_tags is above 1. The caller must already hold one
// usage reference on the queue, which passes to the returned request. In a batch the other
// requests land on data->cached_rq, each with a reference of its own. Returns null if there is no
// tag and the caller may not wait; the caller then still owns its reference.
request* __blk_mq_alloc_requests(blk_mq_alloc_data* data)
{
    request_queue* q = data->queue;
    if (data->cmd_flags & OPF_NOWAIT)
        data->flags |= BLK_MQ_REQ_NOWAIT;
    // With a scheduler attached, requests take scheduler tags even if they bypass it.
    // RQF_USE_SCHED separately marks those that really go through the scheduler, and limit_depth
    // gets its chance to restrict them before a tag is taken.
    if (elevator_queue* e = queue_elevator(q)) {
        data->rq_flags |= RQF_SCHED_TAGS;
        // Flushes and passthrough requests bypass the scheduler.
        if ((data->cmd_flags & REQ_OP_MASK) != REQ_OP_FLUSH && !op_is_passthrough(data->cmd_flags)) {
            data->rq_flags |= RQF_USE_SCHED;
            WARN_ON_ONCE(data->flags & BLK_MQ_REQ_RESERVED);
            if (e->type->ops.limit_depth)
                e->type->ops.limit_depth(data->cmd_flags, data);
        }
    }
    for (;;) {
        // The software and hardware contexts are looked up again on each pass, since the task may
        // have moved to another CPU during the sleep at the bottom of the loop.
        data->ctx = blk_mq_get_ctx(q);
        data->hctx = blk_mq_map_queue(q, data->cmd_flags, data->ctx);
        // Without scheduler tags, the tag taken below is a driver tag, so the context is marked as
        // a tag user now. With them, __blk_mq_get_driver_tag() does this at dispatch.
        if (!(data->rq_flags & RQF_SCHED_TAGS))
            blk_mq_tag_busy(data->hctx);
        if (data->flags & BLK_MQ_REQ_RESERVED)
            data->rq_flags |= RQF_RESV;
        blk_mq_tags* tags = (data->rq_flags & RQF_SCHED_TAGS) ? data->hctx->sched_tags : data->hctx->tags;
        if (data->nr_tags > 1) {
            unsigned int offset;
            // Each set bit i in the mask stands for tag offset + i. With offset 64 and mask
            // 0b1011, the loop builds requests for tags 64, 65 and 67 and nr becomes 3. Fewer tags
            // than asked for is fine.
            unsigned long mask = blk_mq_get_tags(data, int(data->nr_tags), &offset);
            if (mask) {
                unsigned int nr = 0;
                for (unsigned int i = 0; mask; ++i) {
                    if (!(mask & (1ul << i)))
                        continue;
                    mask &= ~(1ul << i);
                    rq_list_push(data->cached_rq, blk_mq_rq_ctx_init(data, tags, offset + i));
                    ++nr;
                }
                // The caller's reference covers one request, so a batch of 3 takes 2 more. Each
                // request drops one when it is freed.
                if (nr > 1)
                    percpu_ref_get_many(&q->usage_counter, nr - 1);
                data->nr_tags -= nr;
                request* rq = rq_list_pop(data->cached_rq);
                // Its link served the cache list.
                INIT_LIST_HEAD(&rq->queuelist);
                blk_mq_rq_time_init(rq);
                return rq;
            }
            // No batch could be had, so fall back to the single-tag path, which can wait.
            data->nr_tags = 1;
        }
        unsigned int tag = blk_mq_get_tag(data);
        if (tag == BLK_MQ_NO_TAG) {
            if (data->flags & BLK_MQ_REQ_NOWAIT)
                return nullptr;
            // Pause before trying again with freshly looked-up contexts, rather than spinning on
            // the one that gave no tag.
            msleep(3);
            continue;
        }
        request* rq = blk_mq_rq_ctx_init(data, tags, tag);
        blk_mq_rq_time_init(rq);
        return rq;
    }
}

// Tells whether a cached request can serve a new operation. Its hardware context must be of the
// wanted type, though a read may settle for the default type if the caller permits. The
// FUA/preflush property must match as well: either both operations have one of these flags or
// neither does.
bool rq_usable_for(const request* rq, u32 opf, bool read_may_use_default)
{
    unsigned int want = blk_mq_get_hctx_type(opf);
    unsigned int have = rq->hctx->type;
    if (want != have && !(read_may_use_default && want == HCTX_TYPE_READ && have == HCTX_TYPE_DEFAULT))
        return false;
    const u32 f = OPF_FUA | OPF_PREFLUSH;
    return !(rq->cmd_flags & f) == !(opf & f);
}

}  // namespace

// Allocates a request that is not built from a bio. It first tries the plug's cache, filling it if
// the plug expects several I/Os, and otherwise enters the queue and allocates a single one.
// Returns an ERR_PTR on failure, never null.
request* blk_mq_alloc_request(request_queue* q, u32 opf, u32 flags)
{
    request* rq = nullptr;
    blk_plug* plug = current->plug;
    if (plug) {
        // With nr_ios at 8, say, up to 8 requests are allocated under one queue entry. nr_ios then
        // drops to 1 so that the next call does not fill the cache again. A failed entry here is
        // not reported; the single allocation below enters again and returns the error.
        if (!plug->cached_rq && plug->nr_ios > 1 && !blk_queue_enter(q, flags)) {
            blk_mq_alloc_data data{};
            data.queue = q;
            data.flags = flags;
            data.cmd_flags = opf;
            data.nr_tags = plug->nr_ios;
            data.cached_rq = &plug->cached_rq;
            plug->nr_ios = 1;
            request* got = __blk_mq_alloc_requests(&data);
            // The request handed back goes onto the cache with the others, so the code below has
            // one place to take it from.
            if (got)
                rq_list_push(&plug->cached_rq, got);
            else
                blk_queue_exit(q);
        }
        request* first = plug->cached_rq;
        // Just the head of the cache is looked at. A cached request already holds its usage
        // reference, so this path does not enter the queue.
        if (first && first->queue == q && rq_usable_for(first, opf, false)) {
            rq = rq_list_pop(&plug->cached_rq);
            blk_mq_rq_time_init(rq);
            rq->cmd_flags = opf;
            INIT_LIST_HEAD(&rq->queuelist);
        }
    }
    if (!rq) {
        int err = blk_queue_enter(q, flags);
        if (err)
            return ERR_PTR<request>(err);
        blk_mq_alloc_data data{};
        data.queue = q;
        data.flags = flags;
        data.cmd_flags = opf;
        data.nr_tags = 1;
        rq = __blk_mq_alloc_requests(&data);
        if (!rq) {
            blk_queue_exit(q);
            return ERR_PTR<request>(-EWOULDBLOCK);
        }
    }
    rq->data_len = 0;
    rq->sector = SECTOR_UNSET;
    rq->bio = rq->biotail = nullptr;
    return rq;
}

// Allocates on a chosen hardware queue instead of the one mapped to the current CPU. Fails with
// -EIO for an index out of range, -EXDEV if none of the context's CPUs is online, and -EWOULDBLOCK
// if no reserved tag is free.
request* blk_mq_alloc_request_hctx(request_queue* q, u32 opf, u32 flags, unsigned int hctx_idx)
{
    // Only a reserved tag taken without sleeping: the caller (a driver
    // setting up a given hardware queue) must not wait for one.
    if (WARN_ON_ONCE(!(flags & BLK_MQ_REQ_NOWAIT) || !(flags & BLK_MQ_REQ_RESERVED)))
        return ERR_PTR<request>(-EINVAL);
    if (hctx_idx >= q->nr_hw_queues)
        return ERR_PTR<request>(-EIO);
    int err = blk_queue_enter(q, flags);
    if (err)
        return ERR_PTR<request>(err);
    blk_mq_alloc_data data{.queue = q, .flags = flags, .cmd_flags = opf, .nr_tags = 1, .hctx = q->hctx_table[hctx_idx]};
    // Takes the first software context whose CPU is online; the loop stops as soon as data.ctx is
    // set.
    for (unsigned int i = 0; i < data.hctx->nr_ctx && !data.ctx; i++)
        if (cpu_online(data.hctx->ctxs[i]->cpu))
            data.ctx = data.hctx->ctxs[i];
    if (!data.ctx) {
        blk_queue_exit(q);
        return ERR_PTR<request>(-EXDEV);
    }
    if (queue_elevator(q))
        data.rq_flags |= RQF_SCHED_TAGS;
    else
        blk_mq_tag_busy(data.hctx);
    data.rq_flags |= RQF_RESV;
    unsigned int tag = blk_mq_get_tag(&data);
    if (tag == BLK_MQ_NO_TAG) {
        blk_queue_exit(q);
        return ERR_PTR<request>(-EWOULDBLOCK);
    }
    blk_mq_tags* tags = (data.rq_flags & RQF_SCHED_TAGS) ? data.hctx->sched_tags : data.hctx->tags;
    request* rq = blk_mq_rq_ctx_init(&data, tags, tag);
    blk_mq_rq_time_init(rq);
    rq->data_len = 0;
    rq->sector = SECTOR_UNSET;
    rq->bio = rq->biotail = nullptr;
    return rq;
}

// Asks for the context to be run again when one of its requests is freed. The bit is tested first,
// so a bit that is already set costs no atomic write to a shared cache line.
void blk_mq_sched_mark_restart_hctx(blk_mq_hw_ctx* hctx)
{
    if (!test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
        set_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
}

// The mark is cleared before the run is requested. If that run leaves requests behind it can set
// the mark again, and clearing afterwards would wipe out that new mark.
void __blk_mq_sched_restart(blk_mq_hw_ctx* hctx)
{
    clear_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
    blk_mq_run_hw_queue(hctx, true);
}

// Final release, once the last reference is gone: undoes the in-flight count, returns both tags,
// restarts the context if asked to, and drops the usage reference taken at allocation.
void __blk_mq_free_request(request* rq)
{
    request_queue* q = rq->queue;
    blk_mq_hw_ctx* hctx = rq->hctx;
    blk_mq_ctx* ctx = rq->ctx;
    rq->hctx = nullptr;
    // Must pick the same counter as blk_mq_inc_active(), or the count of active tag users would
    // drift.
    if (rq->rq_flags & RQF_MQ_INFLIGHT) {
        if (blk_mq_is_shared_tags(hctx->flags))
            atomic_dec(&q->nr_active_requests_shared_tags);
        else
            atomic_dec(&hctx->nr_active);
    }
    if (rq->tag != -1) {
        // The slot is emptied before the tag is returned. Once the tag is free, another request
        // may take it and store itself here, and a late clear would erase that pointer.
        hctx->tags->rqs[rq->tag] = nullptr;
        blk_mq_put_tag(hctx->tags, ctx, unsigned(rq->tag));
    }
    if (rq->sched_tag != -1)
        blk_mq_put_tag(hctx->sched_tags, ctx, unsigned(rq->sched_tag));
    // A freed tag may be what the context was waiting for, so the restart comes after the tags
    // have been returned.
    if (test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
        __blk_mq_sched_restart(hctx);
    blk_queue_exit(q);
}

// Ends the owner's use of a request: the scheduler and the qos policies are told first, while the
// request is still intact, then the reference is dropped. Tags are returned here only if nobody
// else holds a reference.
void blk_mq_free_request(request* rq)
{
    request_queue* q = rq->queue;
    blk_mq_sched_finish_request(rq);
    // In laptop mode, writeback waits for the disk to be spun up by I/O.
    if (laptop_mode && !blk_rq_is_passthrough(rq) && q->disk && q->disk->bdi)
        laptop_io_completion(q->disk->bdi);
    rq_qos_done(q, rq);
    rq->state = MQ_RQ_IDLE;
    int old = atomic_read(&rq->ref);
    // Warns for counts from -127 to 0, which means the reference was already gone before this put.
    WARN_ON_ONCE(old <= 0 && old > -128);
    if (atomic_dec_and_test(&rq->ref))
        __blk_mq_free_request(rq);
}

// Frees the cached requests that no bio used. Each holds a tag and a usage reference, so leaving
// them would keep the queue from draining.
void blk_mq_free_plug_rqs(blk_plug* plug)
{
    while (request* rq = rq_list_pop(&plug->cached_rq))
        blk_mq_free_request(rq);
}

// Drops a reference taken by someone other than the owner. The last put goes straight to the final
// release, without the scheduler and qos steps of blk_mq_free_request().
void blk_mq_put_rq_ref(request* rq)
{
    // The flush request's completion drops its references itself.
    if (is_flush_rq(rq)) {
        if (rq->end_io(rq, STATUS_OK) == RQ_END_IO_FREE)
            blk_mq_free_request(rq);
        return;
    }
    int old = atomic_read(&rq->ref);
    WARN_ON_ONCE(old <= 0);
    if (atomic_dec_and_test(&rq->ref))
        __blk_mq_free_request(rq);
}

// ---- Submission -------------------------------------------------------------------

void blk_add_rq_to_plug(blk_plug* plug, request* rq)
{
    request* last = plug->mq_list;
    // An empty plug is not flushed. The limit is 32 requests, or 64 with several queues. The size
    // test looks at the newest request, which is the one at the head of the list.
    if (plug->rq_count &&
        (plug->rq_count >= (plug->multiple_queues ? 2 * BLK_MAX_REQUEST_COUNT : BLK_MAX_REQUEST_COUNT) ||
         (!test_bit(QF_NOMERGES, &rq->queue->queue_flags) && last && last->data_len >= BLK_PLUG_FLUSH_SIZE))) {
        blk_mq_flush_plug_list(plug, false);
        // The flush emptied the list, so the old head must not be compared with the new request
        // below.
        last = nullptr;
    }
    if (last && last->queue != rq->queue)
        plug->multiple_queues = true;
    if (rq->rq_flags & RQF_SCHED_TAGS)
        plug->has_elevator = true;
    rq_list_push(&plug->mq_list, rq);
    plug->rq_count++;
}

// Starts the I/O statistics for a request, charging the partition the bio was sent to, or the
// whole disk if there is no bio. With statistics off, or for passthrough requests, rq->part stays
// null.
void blk_account_io_start(request* rq)
{
    if (!(rq->rq_flags & RQF_IO_STAT) || blk_rq_is_passthrough(rq))
        return;
    rq->part = rq->bio ? rq->bio->bdev : rq->queue->disk->part0;
    if (!rq->part)
        return;
    update_io_ticks(rq->part, jiffies, false);
    // Index 1 counts writes, index 0 everything else.
    rq->part->bd_stats.in_flight[op_is_write(rq->cmd_flags) ? 1 : 0]++;
}

namespace {

// Fills an allocated request from a bio, which becomes its first and last one. Accounting comes
// last because it reads rq->bio to find the partition.
void blk_mq_bio_to_request(request* rq, bio* b, unsigned int nr_segs)
{
    // Read-ahead is optional work, so a failure should be reported at once rather than retried.
    if (b->opf & OPF_RAHEAD)
        rq->cmd_flags |= OPF_FAILFAST_DEV | OPF_FAILFAST_TRANSPORT | OPF_FAILFAST_DRIVER;
    rq->sector = b->iter.sector;
    rq->nr_phys_segments = u16(nr_segs);
    rq->data_len = b->iter.size;
    rq->bio = rq->biotail = b;
    b->next = nullptr;
    rq->ioprio = b->ioprio;
    blk_account_io_start(rq);
}

}  // namespace

// Turns a bio into a request, or merges it into an existing one, and sends it on. Usage references
// follow the request: a cached one brings its own, a new one takes over the reference obtained
// here, and each exit without a request must give that reference back. The finished request goes
// to the flush machinery, the plug, the scheduler or software context, or directly to the driver.
void blk_mq_submit_bio(bio* b)
{
    request_queue* q = bdev_get_queue(b->bdev);
    blk_plug* plug = current->plug;
    unsigned int nr_segs = 1;
    request* rq = nullptr;
    const bool may_exceed = bio_may_exceed_limits(b, &q->limits);

    // A cached request for this queue already pins the queue, so the possibly blocking
    // bio_queue_enter() is not needed on this branch.
    if (plug && plug->cached_rq && plug->cached_rq->queue == q) {
        if (may_exceed) {
            b = __bio_split_to_limits(b, &q->limits, &nr_segs);
            // No bio is left to submit. No reference has been taken on this branch, so there is
            // nothing to undo.
            if (!b)
                return;
        }
        if (blk_mq_attempt_bio_merge(q, b, nr_segs))
            return;
        request* cached = plug->cached_rq;
        if (rq_usable_for(cached, b->opf, true)) {
            // The request leaves the cache before throttling. Throttling may sleep, and if the
            // cache were emptied meanwhile, a request still on it would be freed under us.
            rq = rq_list_pop(&plug->cached_rq);
            rq_qos_throttle(q, b);
            blk_mq_rq_time_init(rq);
            rq->cmd_flags = b->opf;
            INIT_LIST_HEAD(&rq->queuelist);
        } else {
            // The cached request doesn't fit, but it still holds the queue open, so a plain
            // reference is enough for the new request about to be allocated.
            percpu_ref_get(&q->usage_counter);
        }
    } else {
        if (bio_queue_enter(b))
            return;
        if (may_exceed) {
            b = __bio_split_to_limits(b, &q->limits, &nr_segs);
            if (!b) {
                blk_queue_exit(q);
                return;
            }
        }
    }

    if (!rq) {
        // A merged bio travels with the request it joined, which has its own usage reference, so
        // the one taken for this bio is dropped.
        if (blk_mq_attempt_bio_merge(q, b, nr_segs)) {
            blk_queue_exit(q);
            return;
        }
        rq_qos_throttle(q, b);
        blk_mq_alloc_data data{};
        data.queue = q;
        data.nr_tags = 1;
        data.cmd_flags = b->opf;
        if (plug) {
            // The first bio of a plug allocates for the whole expected batch. The surplus goes
            // into the plug's cache, and nr_ios drops to 1 so that later bios don't allocate
            // another batch.
            data.nr_tags = plug->nr_ios;
            plug->nr_ios = 1;
            data.cached_rq = &plug->cached_rq;
        }
        rq = __blk_mq_alloc_requests(&data);
        if (!rq) {
            // The throttle step above was already passed for this bio, so its effect has to be
            // undone before the bio is failed.
            rq_qos_cleanup(q, b);
            if (b->opf & OPF_NOWAIT) {
                bio_set_flag(b, BIOF_QUIET);
                b->status = STATUS_AGAIN;
                bio_endio(b);
            } else {
                bio_io_error(b);
            }
            blk_queue_exit(q);
            return;
        }
    }

    rq_qos_track(q, rq, b);
    blk_mq_bio_to_request(rq, b, nr_segs);
    // True means the flush code has taken over the request, which must not be touched afterwards.
    if (op_is_flush(b->opf) && blk_insert_flush(rq))
        return;
    if (plug) {
        blk_add_rq_to_plug(plug, rq);
        return;
    }
    blk_mq_hw_ctx* hctx = rq->hctx;
    // Direct issue saves the trip through the lists. It is skipped when the scheduler must order
    // the request, or when the context is busy and either there is a single hardware queue or the
    // operation is not synchronous. With several queues, a synchronous request is still tried
    // directly on a busy context.
    if ((rq->rq_flags & RQF_USE_SCHED) ||
        (hctx->dispatch_busy && (q->nr_hw_queues == 1 || !op_is_sync(b->opf)))) {
        blk_mq_insert_request(rq, 0);
        blk_mq_run_hw_queue(hctx, true);
    } else {
        dispatch_section section(hctx);
        blk_mq_try_issue_directly(hctx, rq);
    }
}

// ---- Dispatch ---------------------------------------------------------------------

void blk_mq_delay_run_hw_queue(blk_mq_hw_ctx* hctx, unsigned long msecs)
{
    if (blk_mq_hctx_stopped(hctx))
        return;
    kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &hctx->run_work, msecs_to_jiffies(unsigned(msecs)));
}

namespace {

// Work can wait in three places: the context's own dispatch list, the software contexts marked in
// ctx_map, and the scheduler. A scheduler without a has_work hook is taken to have none.
bool blk_mq_hctx_has_pending(blk_mq_hw_ctx* hctx)
{
    if (!list_empty(&hctx->dispatch) || sbitmap_any_bit_set(&hctx->ctx_map))
        return true;
    elevator_queue* e = queue_elevator(hctx->queue);
    return e && e->type->ops.has_work && e->type->ops.has_work(hctx);
}

void blk_mq_sched_dispatch_requests(blk_mq_hw_ctx* hctx);

}  // namespace

// Runs a context if it has work and the queue is not quiesced. An async run goes through the work
// item; a synchronous one calls the driver from the caller's context and so must not be used in an
// interrupt.
void blk_mq_run_hw_queue(blk_mq_hw_ctx* hctx, bool async)
{
    WARN_ON_ONCE(!async && in_interrupt());
    request_queue* q = hctx->queue;
    bool need_run;
    {
        dispatch_section section(hctx);
        need_run = !blk_queue_quiesced(q) && blk_mq_hctx_has_pending(hctx);
    }
    if (!need_run) {
        irq_save_guard irqs;
        dispatch_section section(hctx);
        need_run = !blk_queue_quiesced(q) && blk_mq_hctx_has_pending(hctx);
        if (!need_run)
            return;
    }
    if (async) {
        blk_mq_delay_run_hw_queue(hctx, 0);
        return;
    }
    dispatch_section section(hctx);
    blk_mq_sched_dispatch_requests(hctx);
}

// The runs below skip a slot whose context is being replaced by a change of
// the hardware-queue count (the queue is frozen then: nothing is lost).
namespace {

// With single-queue style dispatch, the context a run prefers: the default
// one of this CPU, unless it is stopped.
blk_mq_hw_ctx* blk_mq_get_sq_hctx(request_queue* q)
{
    if (!test_bit(QF_SQ_SCHED, &q->queue_flags))
        return nullptr;
    blk_mq_hw_ctx* hctx = blk_mq_get_ctx(q)->hctxs[HCTX_TYPE_DEFAULT];
    return hctx && !blk_mq_hctx_stopped(hctx) ? hctx : nullptr;
}

}  // namespace

// Runs the contexts that are not stopped. When a preferred context exists, it alone pulls from the
// shared scheduler, and the rest are run just to empty their own dispatch lists.
void blk_mq_run_hw_queues(request_queue* q, bool async)
{
    blk_mq_hw_ctx* sq_hctx = blk_mq_get_sq_hctx(q);
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i) {
        blk_mq_hw_ctx* hctx = q->hctx_table[i];
        if (!hctx || blk_mq_hctx_stopped(hctx))
            continue;
        // The others run only for what waits on their own dispatch list.
        if (!sq_hctx || sq_hctx == hctx || !list_empty(&hctx->dispatch))
            blk_mq_run_hw_queue(hctx, async);
    }
}

void blk_mq_delay_run_hw_queues(request_queue* q, unsigned long msecs)
{
    blk_mq_hw_ctx* sq_hctx = blk_mq_get_sq_hctx(q);
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i) {
        blk_mq_hw_ctx* hctx = q->hctx_table[i];
        // A work item that is already pending keeps its time. Setting it again would push it back,
        // and repeated calls could postpone the run indefinitely.
        if (!hctx || blk_mq_hctx_stopped(hctx) || delayed_work_pending(&hctx->run_work))
            continue;
        if (!sq_hctx || sq_hctx == hctx || !list_empty(&hctx->dispatch))
            blk_mq_delay_run_hw_queue(hctx, msecs);
    }
}

void blk_mq_run_work_fn(work_struct* work)
{
    auto* hctx = container_of(to_delayed_work(work), blk_mq_hw_ctx, run_work);
    dispatch_section section(hctx);
    blk_mq_sched_dispatch_requests(hctx);
}

// Returns a token that is 0 or more, or a negative value when the driver can take no more
// requests. A driver without the hook has no limit and gets token 0. A budget that is not spent on
// a request must be returned.
int blk_mq_get_dispatch_budget(request_queue* q)
{
    if (q->mq_ops->get_budget)
        return q->mq_ops->get_budget(q);
    return 0;
}

void blk_mq_put_dispatch_budget(request_queue* q, int token)
{
    if (q->mq_ops->put_budget)
        q->mq_ops->put_budget(q, token);
}

void blk_mq_set_rq_budget_token(request* rq, int token)
{
    if (token < 0)
        return;
    if (rq->queue->mq_ops->set_rq_budget_token)
        rq->queue->mq_ops->set_rq_budget_token(rq, token);
}

namespace {

int blk_mq_get_rq_budget_token(request* rq)
{
    if (rq->queue->mq_ops->get_rq_budget_token)
        return rq->queue->mq_ops->get_rq_budget_token(rq);
    return -1;
}

void blk_mq_inc_active(request* rq)
{
    if (blk_mq_is_shared_tags(rq->hctx->flags))
        atomic_inc(&rq->queue->nr_active_requests_shared_tags);
    else
        atomic_inc(&rq->hctx->nr_active);
}

void blk_mq_dec_active(request* rq)
{
    if (blk_mq_is_shared_tags(rq->hctx->flags))
        atomic_dec(&rq->queue->nr_active_requests_shared_tags);
    else
        atomic_dec(&rq->hctx->nr_active);
}

// Gives a request a driver tag if it has none, without waiting, and counts it as active when the
// tags are shared between queues. False means no tag was free and the request is unchanged.
bool __blk_mq_get_driver_tag(blk_mq_hw_ctx* hctx, request* rq)
{
    if (rq->tag == -1) {
        blk_mq_tag_busy(hctx);
        blk_mq_alloc_data data{};
        data.queue = rq->queue;
        data.flags = BLK_MQ_REQ_NOWAIT;
        // A request holding a reserved scheduler tag draws from the reserved driver tags too.
        // Reserved tags are the lowest numbers: with nr_reserved_tags at 2, scheduler tags 0 and 1
        // are reserved.
        if (rq->sched_tag >= 0 && hctx->sched_tags &&
            unsigned(rq->sched_tag) < hctx->sched_tags->nr_reserved_tags)
            data.flags |= BLK_MQ_REQ_RESERVED;
        data.cmd_flags = rq->cmd_flags;
        data.ctx = rq->ctx;
        data.hctx = hctx;
        unsigned int tag = blk_mq_get_tag(&data);
        if (tag == BLK_MQ_NO_TAG)
            return false;
        rq->tag = int(tag);
    }
    // The flag keeps a request from being counted twice if it comes through here again with its
    // tag still held. It also tells the release paths that there is a count to take back.
    if ((hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED) && !(rq->rq_flags & RQF_MQ_INFLIGHT)) {
        rq->rq_flags |= RQF_MQ_INFLIGHT;
        blk_mq_inc_active(rq);
    }
    // Publishes the request under its tag, so that a tag reported by the hardware can be mapped
    // back to it.
    hctx->tags->rqs[rq->tag] = rq;
    return true;
}

}  // namespace

// Fast path for a request that already has a tag on unshared tags. With shared tags the slow path
// is needed even then, because the request may not have been counted as active yet.
bool blk_mq_get_driver_tag(request* rq)
{
    blk_mq_hw_ctx* hctx = rq->hctx;
    if (rq->tag != -1 && !(hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED)) {
        hctx->tags->rqs[rq->tag] = rq;
        return true;
    }
    return __blk_mq_get_driver_tag(hctx, rq);
}

// Returns the driver tag of a request that could not be sent, so that others can use it. A request
// without a scheduler tag keeps it, since the driver tag is then its sole identity until it is
// freed.
void blk_mq_put_driver_tag(request* rq)
{
    if (rq->tag == -1 || rq->sched_tag == -1)
        return;
    blk_mq_put_tag(rq->hctx->tags, rq->ctx, unsigned(rq->tag));
    rq->tag = -1;
    if (rq->rq_flags & RQF_MQ_INFLIGHT) {
        rq->rq_flags &= ~RQF_MQ_INFLIGHT;
        blk_mq_dec_active(rq);
    }
}

// Called when a tag is freed while the context's entry is queued. Unlinking the entry lets
// blk_mq_mark_tag_wait() queue it again later, and the run is async so that the dispatch does not
// happen in the waker's context.
int blk_mq_dispatch_wake(wait_entry* wait, unsigned, int, void*)
{
    auto* hctx = container_of(wait, blk_mq_hw_ctx, dispatch_wait);
    if (!list_empty(&wait->link)) {
        list_del_init(&wait->link);
        atomic_dec(&hctx->tags->bitmap_tags.ws_active);
    }
    blk_mq_run_hw_queue(hctx, true);
    return 1;
}

namespace {

// Waits for a driver tag by queueing the context's wait entry on a tag
// bitmap; true when a tag came at the last try.
bool blk_mq_mark_tag_wait(blk_mq_hw_ctx* hctx, request* rq)
{
    // With private tags, a tag can only be freed by a request of this context, so the restart mark
    // is enough to get a new run. The second attempt catches a tag freed just before the mark was
    // set; the mark is left on, at worst costing an extra run.
    if (!(hctx->flags & (BLK_MQ_F_TAG_QUEUE_SHARED | BLK_MQ_F_TAG_HCTX_SHARED))) {
        blk_mq_sched_mark_restart_hctx(hctx);
        return blk_mq_get_driver_tag(rq);
    }
    wait_entry* wait = &hctx->dispatch_wait;
    // A context has a single wait entry. If it is already queued, the wakeup to come serves this
    // request as well.
    if (!list_empty(&wait->link))
        return false;
    sbitmap_queue* sbq = &hctx->tags->bitmap_tags;
    if (rq->sched_tag >= 0 && hctx->sched_tags && unsigned(rq->sched_tag) < hctx->sched_tags->nr_reserved_tags)
        sbq = &hctx->tags->breserved_tags;
    int idx = atomic_read(&hctx->wait_index);
    // Moves on to the next wait queue, 7 being followed by 0, to spread the waiters. If another
    // CPU changed the index first, the exchange does nothing and that CPU's step stands.
    atomic_cmpxchg(&hctx->wait_index, idx, (idx + 1) % 8);
    waitqueue_head* wq = &sbq->ws[idx].wait;
    {
        spin_irqsave_guard guard(&wq->lock);
        if (!list_empty(&wait->link))
            return false;
        atomic_inc(&sbq->ws_active);
        wait->flags &= ~WAIT_EXCLUSIVE;
        list_add(&wait->link, &wq->entries);
    }
    smp_mb();
    if (!blk_mq_get_driver_tag(rq))
        return false;
    spin_irqsave_guard guard(&wq->lock);
    list_del_init(&wait->link);
    atomic_dec(&sbq->ws_active);
    return true;
}

enum prep_dispatch { PREP_DISPATCH_OK, PREP_DISPATCH_NO_BUDGET, PREP_DISPATCH_NO_TAG };

// Obtains what a request needs before it can go to the driver: first the budget, then the tag.
// need_budget is false when the caller has already taken budgets for its list.
prep_dispatch blk_mq_prep_dispatch_rq(request* rq, bool need_budget)
{
    int budget_token = -1;
    if (need_budget) {
        budget_token = blk_mq_get_dispatch_budget(rq->queue);
        if (budget_token < 0) {
            // A tag held by a request that can't be sent now would be lost to requests that could
            // use it.
            blk_mq_put_driver_tag(rq);
            return PREP_DISPATCH_NO_BUDGET;
        }
        blk_mq_set_rq_budget_token(rq, budget_token);
    }
    if (!blk_mq_get_driver_tag(rq) && !blk_mq_mark_tag_wait(rq->hctx, rq)) {
        // Gives back just a budget taken in this call. Those obtained by the caller are returned
        // together by blk_mq_release_budgets().
        if (need_budget)
            blk_mq_put_dispatch_budget(rq->queue, budget_token);
        return PREP_DISPATCH_NO_TAG;
    }
    return PREP_DISPATCH_OK;
}

void blk_mq_release_budgets(request_queue* q, list_head* list)
{
    request* rq;
    list_for_each_entry(rq, list, queuelist)
    {
        int token = blk_mq_get_rq_budget_token(rq);
        if (token >= 0)
            blk_mq_put_dispatch_budget(q, token);
    }
}

// Sends a list of requests of one context to the driver: true when the
// whole list went.
bool blk_mq_dispatch_rq_list(blk_mq_hw_ctx* hctx, list_head* list, unsigned int nr_budgets)
{
    request_queue* q = hctx->queue;
    if (list_empty(list))
        return false;
    LIST_HEAD(zone_list);
    blk_status ret = STATUS_OK;
    prep_dispatch prep = PREP_DISPATCH_OK;
    bool needs_resource = false;
    unsigned int queued = 0;
    do {
        request* rq = list_first_entry(list, request, queuelist);
        WARN_ON_ONCE(rq->hctx != hctx);
        // nr_budgets is the number of budgets the caller holds for the list, one per request. 0
        // means that each request has to get its own here.
        prep = blk_mq_prep_dispatch_rq(rq, !nr_budgets);
        if (prep != PREP_DISPATCH_OK)
            break;
        list_del_init(&rq->queuelist);
        // The request is unlinked first, so an empty list means that it is the last one. Drivers
        // may put off notifying the hardware until they see this flag.
        blk_mq_queue_data bd = {.rq = rq, .last = list_empty(list)};
        if (nr_budgets)
            nr_budgets--;
        ret = q->mq_ops->queue_rq(hctx, &bd);
        switch (ret) {
        case STATUS_OK:
            queued++;
            break;
        case STATUS_RESOURCE:
            needs_resource = true;
            [[fallthrough]];
        case STATUS_DEVICE_RESOURCE:
            // The request goes back to the head of the list, so the order is kept, and the loop
            // ends because the device would turn down the next one as well.
            list_add(&rq->queuelist, list);
            __blk_mq_requeue_request(rq);
            break;
        // A zone limit concerns this request alone, so it is set aside and the loop carries on
        // with the rest. The requests set aside rejoin the list afterwards.
        case STATUS_ZONE_RESOURCE:
            list_add(&rq->queuelist, &zone_list);
            __blk_mq_requeue_request(rq);
            needs_resource = true;
            break;
        default:
            blk_mq_end_request(rq, ret);
            break;
        }
        if (ret == STATUS_RESOURCE || ret == STATUS_DEVICE_RESOURCE)
            break;
    } while (!list_empty(list));

    if (!list_empty(&zone_list))
        list_splice_tail_init(&zone_list, list);
    // If the loop stopped early or the last request failed, the driver may have accepted requests
    // without seeing one marked last. commit_rqs makes it start those, which could otherwise sit
    // unsent.
    if ((!list_empty(list) || ret != STATUS_OK) && q->mq_ops->commit_rqs && queued)
        q->mq_ops->commit_rqs(hctx);
    if (list_empty(list)) {
        blk_mq_update_dispatch_busy(hctx, false);
        return true;
    }
    const bool no_tag = prep == PREP_DISPATCH_NO_TAG &&
                        (hctx->flags & (BLK_MQ_F_TAG_QUEUE_SHARED | BLK_MQ_F_TAG_HCTX_SHARED));
    // The remaining requests will get new budgets on their next attempt, so the ones held for them
    // are returned now.
    if (nr_budgets)
        blk_mq_release_budgets(q, list);
    {
        // The leftovers go to the context's dispatch list, which later runs serve ahead of the
        // scheduler and the software contexts.
        spin_guard guard(&hctx->lock);
        list_splice_tail_init(list, &hctx->dispatch);
    }
    // The requests must be visible on the dispatch list before the restart bit is read. Otherwise
    // a CPU clearing the bit could miss them while this one still counts on its restart.
    smp_mb();
    const bool restart = test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
    if (prep == PREP_DISPATCH_NO_BUDGET)
        needs_resource = true;
    // Somebody has to run the context again. Without a restart mark, or when the tag wait entry is
    // no longer queued, nothing else is sure to, so it is run now. With the mark set, a freed
    // request brings the run, but a resource shortage may end with no request of this context
    // being freed, hence the delayed run as a backup.
    if (!restart || (no_tag && list_empty(&hctx->dispatch_wait.link)))
        blk_mq_run_hw_queue(hctx, true);
    else if (needs_resource)
        blk_mq_delay_run_hw_queue(hctx, BLK_MQ_RESOURCE_DELAY);
    blk_mq_update_dispatch_busy(hctx, true);
    return false;
}

}  // namespace

// Moves everything waiting in the marked software contexts to the caller's list, in order. List
// and bit are changed together under ctx->lock, so a request inserted later sets the bit anew and
// is not lost.
void blk_mq_flush_busy_ctxs(blk_mq_hw_ctx* hctx, list_head* list)
{
    for (unsigned int i = 0; i < hctx->nr_ctx; ++i) {
        blk_mq_ctx* ctx = hctx->ctxs[i];
        if (!sbitmap_test_bit(&hctx->ctx_map, i))
            continue;
        spin_guard guard(&ctx->lock);
        list_splice_tail_init(&ctx->rq_lists[hctx->type], list);
        sbitmap_clear_bit(&hctx->ctx_map, i);
    }
}

namespace {

// Takes one request, starting the search at the given software context and wrapping around. With 4
// contexts and a start at index 2, the order is 2, 3, 0, 1. Returns null if no marked context has
// a request.
request* blk_mq_dequeue_from_ctx(blk_mq_hw_ctx* hctx, blk_mq_ctx* start)
{
    unsigned int first = start ? start->index_hw[hctx->type] : 0;
    for (unsigned int n = 0; n < hctx->nr_ctx; ++n) {
        unsigned int i = (first + n) % hctx->nr_ctx;
        if (!sbitmap_test_bit(&hctx->ctx_map, i))
            continue;
        blk_mq_ctx* ctx = hctx->ctxs[i];
        spin_guard guard(&ctx->lock);
        list_head* l = &ctx->rq_lists[hctx->type];
        // The bit was read without the lock, so another CPU may have emptied the list since.
        if (list_empty(l)) {
            sbitmap_clear_bit(&hctx->ctx_map, i);
            continue;
        }
        request* rq = list_first_entry(l, request, queuelist);
        list_del_init(&rq->queuelist);
        if (list_empty(l))
            sbitmap_clear_bit(&hctx->ctx_map, i);
        return rq;
    }
    return nullptr;
}

blk_mq_ctx* blk_mq_next_ctx(blk_mq_hw_ctx* hctx, blk_mq_ctx* ctx)
{
    unsigned int idx = ctx->index_hw[hctx->type];
    if (++idx == hctx->nr_ctx)
        idx = 0;
    return hctx->ctxs[idx];
}

// Round robin over the software contexts, one request and one budget at a
// time.
int blk_mq_do_dispatch_ctx(blk_mq_hw_ctx* hctx)
{
    request_queue* q = hctx->queue;
    blk_mq_ctx* ctx = hctx->dispatch_from;
    int ret = 0;
    do {
        // Requests on the dispatch list have been tried before and must go first, so the caller is
        // told to start over.
        if (!list_empty(&hctx->dispatch)) {
            ret = -EAGAIN;
            break;
        }
        if (!sbitmap_any_bit_set(&hctx->ctx_map))
            break;
        int budget_token = blk_mq_get_dispatch_budget(q);
        if (budget_token < 0)
            break;
        request* rq = blk_mq_dequeue_from_ctx(hctx, ctx);
        if (!rq) {
            // While the budget was held here, another context may have failed to get one and given
            // up. Nothing else is certain to run it, so the queue's contexts are kicked after a
            // short delay.
            blk_mq_put_dispatch_budget(q, budget_token);
            blk_mq_delay_run_hw_queues(q, BLK_MQ_BUDGET_DELAY);
            break;
        }
        blk_mq_set_rq_budget_token(rq, budget_token);
        LIST_HEAD(rq_list);
        list_add(&rq->queuelist, &rq_list);
        // Worked out before the dispatch, since the request may complete and be reused as soon as
        // the driver has it.
        ctx = blk_mq_next_ctx(hctx, rq->ctx);
        if (!blk_mq_dispatch_rq_list(rq->hctx, &rq_list, 1))
            break;
    } while (true);
    // The next run starts where this one stopped, so a busy software context can't starve the
    // others.
    hctx->dispatch_from = ctx;
    return ret;
}

// Groups requests by hardware context; the address order itself has no meaning. Returning 0 for
// equal contexts lets the stable list_sort() keep the scheduler's order within each group.
int sched_rq_cmp(void*, const list_head* a, const list_head* b)
{
    const request* rqa = list_entry(const_cast<list_head*>(a), request, queuelist);
    const request* rqb = list_entry(const_cast<list_head*>(b), request, queuelist);
    return uintptr_t(rqa->hctx) > uintptr_t(rqb->hctx);
}

// Dispatches a list sorted by hardware context as same-context slices.
bool blk_mq_dispatch_hctx_list(list_head* rq_list)
{
    request* rq = list_first_entry(rq_list, request, queuelist);
    blk_mq_hw_ctx* hctx = rq->hctx;
    LIST_HEAD(hctx_list);
    unsigned int count = 0;
    request* pos;
    // Counts the leading requests that share the first one's context. For contexts A, A, B the
    // slice is the two A requests, count is 2, and B stays on rq_list for the next call. The count
    // is passed on as the number of budgets, since each request here already has one.
    list_for_each_entry(pos, rq_list, queuelist) {
        if (pos->hctx != hctx) {
            list_cut_before(&hctx_list, rq_list, &pos->queuelist);
            goto dispatch;
        }
        count++;
    }
    list_splice_tail_init(rq_list, &hctx_list);
dispatch:
    return blk_mq_dispatch_rq_list(hctx, &hctx_list, count);
}

constexpr unsigned long SCHED_DISPATCH_MAX_TIME = HZ;

// One round of the scheduler: 1 if something was dispatched, 0 if not,
// -EAGAIN when the dispatch list got requests again.
int __blk_mq_do_dispatch_sched(blk_mq_hw_ctx* hctx)
{
    request_queue* q = hctx->queue;
    elevator_queue* e = queue_elevator(q);
    bool multi_hctxs = false, run_queue = false, dispatched = false, busy = false;
    // A busy context takes one request at a time, which leaves the others in the scheduler where
    // they can still be merged and reordered.
    unsigned int max_dispatch = hctx->dispatch_busy ? 1 : q->nr_requests;
    unsigned int count = 0;
    LIST_HEAD(rq_list);
    do {
        if (e->type->ops.has_work && !e->type->ops.has_work(hctx))
            break;
        if (!list_empty(&hctx->dispatch)) {
            busy = true;
            break;
        }
        // The budget comes before the request: a request taken from the scheduler and then refused
        // by the driver could no longer be merged or reordered there.
        int budget_token = blk_mq_get_dispatch_budget(q);
        if (budget_token < 0)
            break;
        request* rq = e->type->ops.dispatch_request(hctx);
        if (!rq) {
            blk_mq_put_dispatch_budget(q, budget_token);
            run_queue = true;
            break;
        }
        blk_mq_set_rq_budget_token(rq, budget_token);
        list_add_tail(&rq->queuelist, &rq_list);
        count++;
        // A scheduler shared between contexts may return a request that belongs to another one;
        // the list must then be split by context before it is sent.
        if (rq->hctx != hctx)
            multi_hctxs = true;
        // Stop at the first request that gets no driver tag: the rest
        // would not get one either.
        if (!blk_mq_get_driver_tag(rq))
            break;
    } while (count < max_dispatch);
    // Budgets were held without result, so other contexts may need a kick. If something was taken
    // from the scheduler, the dispatch below looks after later runs.
    if (!count) {
        if (run_queue)
            blk_mq_delay_run_hw_queues(q, BLK_MQ_BUDGET_DELAY);
    } else if (multi_hctxs) {
        list_sort(nullptr, &rq_list, sched_rq_cmp);
        do {
            dispatched |= blk_mq_dispatch_hctx_list(&rq_list);
        } while (!list_empty(&rq_list));
    } else {
        dispatched = blk_mq_dispatch_rq_list(hctx, &rq_list, count);
    }
    if (busy)
        return -EAGAIN;
    return dispatched ? 1 : 0;
}

// Repeats scheduler rounds as long as they dispatch something. After about a second, or when the
// CPU is wanted for another task, the rest is left to the work item so that one context can't hold
// the CPU.
int blk_mq_do_dispatch_sched(blk_mq_hw_ctx* hctx)
{
    const unsigned long end = jiffies + SCHED_DISPATCH_MAX_TIME;
    int ret;
    do {
        ret = __blk_mq_do_dispatch_sched(hctx);
        if (ret != 1)
            break;
        if (test_tsk_need_resched(current) || time_is_before_jiffies(end)) {
            blk_mq_delay_run_hw_queue(hctx, 0);
            break;
        }
    } while (true);
    return ret;
}

// One pass over the sources of work, in order: leftovers on the dispatch list, then the scheduler
// if there is one, else the software contexts. Returns -EAGAIN if new leftovers appeared on the
// way.
int __blk_mq_sched_dispatch_requests(blk_mq_hw_ctx* hctx)
{
    bool need_dispatch = false;
    LIST_HEAD(rq_list);
    if (!list_empty(&hctx->dispatch)) {
        // The list is taken over whole under the lock, so two concurrent runs can't send the same
        // request. The unlocked test before it merely spares an idle context the lock.
        spin_guard guard(&hctx->lock);
        list_splice_init(&hctx->dispatch, &rq_list);
    }
    if (!list_empty(&rq_list)) {
        // Marked before dispatching, so that a request completing during the dispatch already
        // triggers a new run.
        blk_mq_sched_mark_restart_hctx(hctx);
        // If the leftovers still don't go through, newer requests must not overtake them, so the
        // pass ends here.
        if (!blk_mq_dispatch_rq_list(hctx, &rq_list, 0))
            return 0;
        need_dispatch = true;
    } else {
        need_dispatch = hctx->dispatch_busy;
    }
    if (hctx->queue->elevator)
        return blk_mq_do_dispatch_sched(hctx);
    // After leftovers or on a busy context, requests are taken one at a time, so those that can't
    // be sent stay in the software contexts, open to merging. Otherwise all of them are taken at
    // once, which is cheaper.
    if (need_dispatch)
        return blk_mq_do_dispatch_ctx(hctx);
    blk_mq_flush_busy_ctxs(hctx, &rq_list);
    blk_mq_dispatch_rq_list(hctx, &rq_list, 0);
    return 0;
}

// Entry point for a run. A stopped or quiesced queue is left alone here, whoever asked for the
// run. On -EAGAIN the pass is repeated once to serve the new leftovers first; if that is not
// enough, an async run takes over, which bounds the time spent here.
void blk_mq_sched_dispatch_requests(blk_mq_hw_ctx* hctx)
{
    if (blk_mq_hctx_stopped(hctx) || blk_queue_quiesced(hctx->queue))
        return;
    hctx->run_count++;
    if (__blk_mq_sched_dispatch_requests(hctx) == -EAGAIN) {
        if (__blk_mq_sched_dispatch_requests(hctx) == -EAGAIN)
            blk_mq_run_hw_queue(hctx, true);
    }
}

}  // namespace

EXPORT_SYMBOL(blk_mq_alloc_request_hctx);
EXPORT_SYMBOL(blk_mq_delay_run_hw_queue);
EXPORT_SYMBOL(blk_mq_delay_run_hw_queues);
EXPORT_SYMBOL(blk_mq_flush_busy_ctxs);
EXPORT_SYMBOL(blk_mq_free_request);
EXPORT_SYMBOL(blk_mq_run_hw_queue);
EXPORT_SYMBOL(blk_mq_run_hw_queues);
EXPORT_SYMBOL(blk_mq_sched_mark_restart_hctx);

}  // namespace orvek
