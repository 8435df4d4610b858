// Flush and forced-unit-access sequencing. A write with a pre-flush and/or
// FUA becomes the sequence its device needs (pre-flush, data, post-flush);
// the cache flushes of many such requests are batched into one flush
// request per hardware context, preallocated with the context.
//
// A request's flush.seq holds the steps already done or not needed; its
// current step is the lowest bit not yet set. Each flush queue has two
// lists: one collects requests waiting for the next flush, the other
// belongs to the flush in flight.
#include <orvek/bio.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/list.h>
#include <orvek/slab.h>
#include <orvek/timekeeping.h>

#include "blk-mq-tag.h"
#include "blk-mq.h"
#include "blk.h"
#include "elevator.h"

namespace orvek {

namespace {

enum : unsigned int {
    FSEQ_PREFLUSH = 1u << 0,
    FSEQ_DATA = 1u << 1,
    FSEQ_POSTFLUSH = 1u << 2,
    FSEQ_DONE = 1u << 3,
    FSEQ_ACTIONS = FSEQ_PREFLUSH | FSEQ_DATA | FSEQ_POSTFLUSH,
};

// A flush is held back this long while sequenced data writes are in
// flight, so that it covers them too.
constexpr unsigned long FLUSH_PENDING_TIMEOUT = 5 * HZ;

rq_end_io_ret flush_end_io(request* flush_rq, blk_status error);
rq_end_io_ret mq_flush_data_end_io(request* rq, blk_status error);

// The steps the request needs, from the queue's cache and FUA support.
unsigned int blk_flush_policy(unsigned long fflags, const request* rq)
{
    unsigned int policy = 0;
    if (blk_rq_sectors(rq))
        policy |= FSEQ_DATA;
    if (fflags & (1ul << QF_WC)) {
        if (rq->cmd_flags & OPF_PREFLUSH)
            policy |= FSEQ_PREFLUSH;
        if (!(fflags & (1ul << QF_FUA)) && (rq->cmd_flags & OPF_FUA))
            policy |= FSEQ_POSTFLUSH;
    }
    return policy;
}

unsigned int blk_flush_cur_seq(const request* rq) { return 1u << __builtin_ctz(~rq->flush.seq); }

// A request leaving the flush machine is a normal request again.
void blk_flush_restore_request(request* rq)
{
    // Data completion may have cleared bio; the request keeps one bio.
    rq->bio = rq->biotail;
    rq->rq_flags &= ~RQF_FLUSH_SEQ;
    rq->end_io = rq->flush.saved_end_io;
}

void blk_flush_queue_rq(request* rq, bool add_front)
{
    request_queue* q = rq->queue;
    {
        irq_save_guard irqs;
        if (add_front)
            list_move(&rq->queuelist, &q->requeue_list);
        else
            list_move_tail(&rq->queuelist, &q->requeue_list);
    }
    blk_mq_kick_requeue_list(q);
}

void blk_kick_flush(request_queue* q, blk_flush_queue* fq, blk_opf_t flags)
{
    list_head* pending = &fq->lists[fq->pending_idx];
    request* flush_rq = fq->flush_rq;
    if (fq->pending_idx != fq->running_idx || list_empty(pending))
        return;
    if (fq->data_in_flight && time_before(jiffies, fq->pending_since + FLUSH_PENDING_TIMEOUT))
        return;
    fq->pending_idx ^= 1;
    blk_rq_init(q, flush_rq);
    // The flush borrows the tag of the first waiting request, which waits
    // until the flush has ended.
    request* first_rq = list_first_entry(pending, request, queuelist);
    flush_rq->ctx = first_rq->ctx;
    flush_rq->hctx = first_rq->hctx;
    if (!q->elevator) {
        flush_rq->tag = first_rq->tag;
        // The borrowed tag is the first request's: marked in flight, the
        // flush is never counted active on its own (its end forgets the
        // tag without releasing it, so such a count would never drop).
        flush_rq->rq_flags |= RQF_MQ_INFLIGHT;
    } else {
        flush_rq->sched_tag = first_rq->sched_tag;
    }
    flush_rq->cmd_flags = REQ_OP_FLUSH | OPF_PREFLUSH | OPF_DRV | (flags & OPF_FAILFAST_MASK);
    flush_rq->rq_flags |= RQF_FLUSH_SEQ;
    flush_rq->end_io = flush_end_io;
    atomic_set(&flush_rq->ref, 1);
    {
        irq_save_guard irqs;
        list_add_tail(&flush_rq->queuelist, &q->flush_list);
    }
    blk_mq_kick_requeue_list(q);
}

// Records the steps done and moves the request to its next step; called
// with interrupts off.
void blk_flush_complete_seq(request* rq, blk_flush_queue* fq, unsigned int seq, blk_status error)
{
    request_queue* q = rq->queue;
    list_head* pending = &fq->lists[fq->pending_idx];
    const blk_opf_t cmd_flags = rq->cmd_flags;
    BUG_ON(rq->flush.seq & seq);
    rq->flush.seq |= seq;
    if (likely(!error))
        seq = blk_flush_cur_seq(rq);
    else
        seq = FSEQ_DONE;
    switch (seq) {
    case FSEQ_PREFLUSH:
    case FSEQ_POSTFLUSH:
        if (list_empty(pending))
            fq->pending_since = jiffies;
        list_move_tail(&rq->queuelist, pending);
        break;
    case FSEQ_DATA:
        fq->data_in_flight++;
        blk_flush_queue_rq(rq, true);
        break;
    case FSEQ_DONE:
        list_del_init(&rq->queuelist);
        blk_flush_restore_request(rq);
        blk_mq_end_request(rq, error);
        break;
    default:
        BUG();
    }
    blk_kick_flush(q, fq, cmd_flags);
}

rq_end_io_ret flush_end_io(request* flush_rq, blk_status error)
{
    request_queue* q = flush_rq->queue;
    blk_mq_hw_ctx* hctx = flush_rq->hctx;
    blk_flush_queue* fq = hctx->flush_queue;
    irq_save_guard irqs;
    const int left = atomic_read(&flush_rq->ref);
    WARN_ON_ONCE(left <= 0 || left > 0x7fffff00);
    if (!atomic_dec_and_test(&flush_rq->ref)) {
        // A time-out scan still holds it; its put finishes the flush.
        fq->rq_status = error;
        return RQ_END_IO_NONE;
    }
    if (gendisk* disk = q->disk) {
        if (block_device* part0 = disk->part0) {
            part0->bd_stats.ios[3]++;
            part0->bd_stats.nsecs[3] += ktime_get_ns() - flush_rq->start_time_ns;
        }
    }
    WRITE_ONCE(flush_rq->state, MQ_RQ_IDLE);
    if (fq->rq_status != STATUS_OK) {
        error = fq->rq_status;
        fq->rq_status = STATUS_OK;
    }
    if (!q->elevator) {
        flush_rq->tag = -1;
    } else {
        blk_mq_put_driver_tag(flush_rq);
        flush_rq->sched_tag = -1;
    }
    BUG_ON(fq->pending_idx == fq->running_idx);
    list_head* running = &fq->lists[fq->running_idx];
    fq->running_idx ^= 1;
    while (!list_empty(running)) {
        request* rq = list_first_entry(running, request, queuelist);
        unsigned int seq = blk_flush_cur_seq(rq);
        BUG_ON(seq != FSEQ_PREFLUSH && seq != FSEQ_POSTFLUSH);
        list_del_init(&rq->queuelist);
        blk_flush_complete_seq(rq, fq, seq, error);
    }
    return RQ_END_IO_NONE;
}

rq_end_io_ret mq_flush_data_end_io(request* rq, blk_status error)
{
    request_queue* q = rq->queue;
    blk_mq_hw_ctx* hctx = rq->hctx;
    blk_flush_queue* fq = hctx->flush_queue;
    if (q->elevator) {
        WARN_ON(rq->tag < 0);
        blk_mq_put_driver_tag(rq);
    }
    {
        irq_save_guard irqs;
        fq->data_in_flight--;
        INIT_LIST_HEAD(&rq->queuelist);
        blk_flush_complete_seq(rq, fq, FSEQ_DATA, error);
    }
    if (test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
        __blk_mq_sched_restart(hctx);
    return RQ_END_IO_NONE;
}

void blk_rq_init_flush(request* rq)
{
    rq->flush.seq = 0;
    rq->rq_flags |= RQF_FLUSH_SEQ;
    rq->flush.saved_end_io = rq->end_io;
    rq->end_io = mq_flush_data_end_io;
}

}  // namespace

void blk_rq_init(request_queue* q, request* rq)
{
    __builtin_memset(static_cast<void*>(rq), 0, sizeof(*rq));
    rq->queue = q;
    INIT_LIST_HEAD(&rq->queuelist);
    rq->sector = ~u64(0);
    INIT_HLIST_NODE(&rq->hash);
    RB_CLEAR_NODE(&rq->rb);
    rq->tag = -1;
    rq->sched_tag = -1;
    rq->start_time_ns = ktime_get_ns();
    rq->part = nullptr;
}

bool is_flush_rq(const request* rq) { return rq->end_io == flush_end_io; }

bool blk_insert_flush(request* rq)
{
    request_queue* q = rq->queue;
    const unsigned long fflags = READ_ONCE(q->queue_flags);
    const unsigned int policy = blk_flush_policy(fflags, rq);
    blk_flush_queue* fq = blk_mq_map_queue(q, REQ_OP_FLUSH, rq->ctx)->flush_queue;

    // Flush requests are never merged.
    WARN_ON_ONCE(rq->bio != rq->biotail);
    rq->cmd_flags &= ~OPF_PREFLUSH;
    if (!(fflags & (1ul << QF_FUA)))
        rq->cmd_flags &= ~OPF_FUA;
    rq->cmd_flags |= OPF_SYNC;

    switch (policy) {
    case 0:
        // An empty flush on a device without a write cache.
        blk_mq_end_request(rq, STATUS_OK);
        return true;
    case FSEQ_DATA:
        return false;
    case FSEQ_DATA | FSEQ_POSTFLUSH:
        // The data write goes out normally; its completion goes on with
        // the sequence.
        blk_rq_init_flush(rq);
        rq->flush.seq |= FSEQ_PREFLUSH;
        {
            irq_save_guard irqs;
            fq->data_in_flight++;
        }
        return false;
    default:
        blk_rq_init_flush(rq);
        {
            irq_save_guard irqs;
            blk_flush_complete_seq(rq, fq, FSEQ_ACTIONS & ~policy, STATUS_OK);
        }
        return true;
    }
}

blk_flush_queue* blk_alloc_flush_queue(int node, int cmd_size, gfp_t flags)
{
    (void)node;
    auto* fq = static_cast<blk_flush_queue*>(kzalloc(sizeof(blk_flush_queue), flags));
    if (!fq)
        return nullptr;
    size_t rq_sz = (sizeof(request) + size_t(cmd_size) + 31) & ~size_t(31);
    fq->flush_rq = static_cast<request*>(kzalloc(rq_sz, flags));
    if (!fq->flush_rq) {
        kfree(fq);
        return nullptr;
    }
    INIT_LIST_HEAD(&fq->lists[0]);
    INIT_LIST_HEAD(&fq->lists[1]);
    return fq;
}

void blk_free_flush_queue(blk_flush_queue* fq)
{
    if (!fq)
        return;
    kfree(fq->flush_rq);
    kfree(fq);
}

int blkdev_issue_flush(block_device* bdev)
{
    // A super block without a device (the fsync of a memory file system)
    // has no cache to empty.
    if (!bdev)
        return 0;
    bio b;
    bio_init(&b, bdev, nullptr, 0, REQ_OP_WRITE | OPF_PREFLUSH);
    return submit_bio_wait(&b);
}

}  // namespace orvek
