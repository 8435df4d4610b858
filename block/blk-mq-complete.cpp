// The multi-queue completion path: starting and ending requests, batched
// and remote completion, requeueing and time-outs, in-flight counts,
// stopping and starting hardware queues, and freezing and quiescing queues.
#include <orvek/bio.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/cpuhotplug.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/jiffies.h>
#include <orvek/list.h>
#include <orvek/mm.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/rcupdate.h>
#include <orvek/spinlock.h>
#include <orvek/srcu.h>
#include <orvek/timekeeping.h>
#include <orvek/timer.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

#include "blk-mq-tag.h"
#include "blk-mq.h"
#include "blk-rq-qos.h"
#include "blk-stat.h"
#include "blk.h"
#include "elevator.h"

namespace orvek {

// ---- Completion ----------------------------------------------------------------

void blk_mq_sched_finish_request(request* rq)
{
    // Clearing RQF_USE_SCHED at the end makes a second call a no-op, so the scheduler's finish
    // hook runs once per request that carries the flag.
    if (!(rq->rq_flags & RQF_USE_SCHED))
        return;
    elevator_queue* e = queue_elevator(rq->queue);
    if (e && e->type->ops.finish_request)
        e->type->ops.finish_request(rq);
    rq->rq_flags &= ~RQF_USE_SCHED;
}

// Marks a request as handed to the device. It must be MQ_RQ_IDLE on entry, so one being retried
// has to pass through __blk_mq_requeue_request first, which puts the state back.
void blk_mq_start_request(request* rq)
{
    request_queue* q = rq->queue;
    if (test_bit(QF_STATS, &q->queue_flags)) {
        rq->io_start_time_ns = ktime_get_ns();
        // The size is saved now because blk_update_request lowers data_len as bytes complete, down
        // to 0 at the end. 4096 bytes give 8 sectors.
        rq->stats_sectors = u16(rq->data_len >> 9);
        rq->rq_flags |= RQF_STATS;
    }
    if (test_bit(QF_STATS, &q->queue_flags))
        rq_qos_issue(q, rq);
    WARN_ON_ONCE(rq->state != MQ_RQ_IDLE);
    // The deadline is set before the state. blk_mq_req_expired reads the deadline once it sees
    // MQ_RQ_IN_FLIGHT, so the reverse order could let a scan judge a fresh request by a leftover
    // deadline.
    blk_add_timer(rq);
    WRITE_ONCE(rq->state, MQ_RQ_IN_FLIGHT);
    if (rq->bio && (rq->bio->opf & OPF_POLLED))
        rq->bio->cookie = rq->hctx->queue_num;
}

namespace {

// Gives the bytes left in the piece of the first bio where the transfer continues, bounded by the
// bvec, the bio and the page. A request without a bio gives 0.
unsigned int blk_rq_cur_bytes(const request* rq)
{
    const bio* b = rq->bio;
    if (!b)
        return 0;
    // These bios count their whole remaining size as one piece, and the function returns before
    // io_vec is touched.
    if (!b->iter.size || op_is_nodata(b->opf) || (b->opf & REQ_OP_MASK) == REQ_OP_DISCARD ||
        (b->opf & REQ_OP_MASK) == REQ_OP_SECURE_ERASE || (b->opf & REQ_OP_MASK) == REQ_OP_WRITE_ZEROES)
        return b->iter.size;
    const bvec* bv = &b->io_vec[b->iter.idx];
    unsigned int n = bv->bv_len - b->iter.bvec_done;
    if (n > b->iter.size)
        n = b->iter.size;
    // With 4096-byte pages, bv_offset 512, bv_len 8192 and bvec_done 1024, n is at most 7168, but
    // the position in the page is 1536, so the result is capped at 2560.
    unsigned int in_page = PAGE_SIZE - ((bv->bv_offset + b->iter.bvec_done) & (PAGE_SIZE - 1));
    return n < in_page ? n : in_page;
}

// Maps an operation to its statistics index: 0 for reads, 1 for writes, 2 for discards. Discards
// are tested first so that they get their own group whatever op_is_write says of them.
unsigned int stat_group(u32 opf)
{
    if ((opf & REQ_OP_MASK) == REQ_OP_DISCARD)
        return 2;
    return op_is_write(opf) ? 1 : 0;
}

// Adds completed bytes, as sectors, to the accounting group of the
// request's device and, for a partition, of the whole disk.
void blk_account_io_completion(request* rq, unsigned int bytes)
{
    if (!rq->part || !(rq->rq_flags & RQF_IO_STAT) || blk_rq_is_passthrough(rq))
        return;
    const unsigned int sgrp = stat_group(rq->cmd_flags);
    rq->part->bd_stats.sectors[sgrp] += bytes >> 9;
    gendisk* disk = rq->queue->disk;
    // A bd_partno of 0 is the whole disk itself. Without this test its sectors would be added to
    // part0 twice.
    if (rq->part->bd_partno && disk && disk->part0)
        disk->part0->bd_stats.sectors[sgrp] += bytes >> 9;
}

void blk_print_req_error(request* rq, blk_status status)
{
    // At most 10 messages in 5 s; the suppressed ones are counted under
    // this function's name.
    static constinit ratelimit rs = {.interval = DEFAULT_RATELIMIT_INTERVAL, .burst = DEFAULT_RATELIMIT_BURST};
    if (!__ratelimit(&rs))
        return;
    gendisk* disk = rq->queue->disk;
    // The shift by 13 drops the level bits of the priority and leaves the class: 0x4004 prints as
    // class 2.
    pr_err("%s error, dev %s, sector %llu op 0x%x:(%s) flags 0x%x phys_seg %u prio class %u\n",
           blk_status_to_str(status), disk ? disk->disk_name : "?", (unsigned long long)rq->sector,
           req_op(rq), blk_op_str(req_op(rq)), rq->cmd_flags & ~REQ_OP_MASK, rq->nr_phys_segments,
           unsigned(rq->ioprio >> 13));
}

}  // namespace

// Completes nr_bytes from the front of the request and returns true while bios remain. It handles
// the data side alone: after false the request itself must still be ended, as blk_mq_end_request
// does.
bool blk_update_request(request* rq, blk_status error, unsigned int nr_bytes)
{
    if (!rq->bio)
        return false;
    gendisk* disk = rq->queue->disk;
    // These tests decide about the log line alone; the error still reaches the bios below.
    if (error && !blk_rq_is_passthrough(rq) && !(rq->rq_flags & RQF_QUIET) &&
        !(disk && test_bit(GD_DEAD, &disk->state)))
        blk_print_req_error(rq, error);
    blk_account_io_completion(rq, nr_bytes);
    unsigned int total = 0;
    // The loop goes on at nr_bytes 0 while the first bio is empty, or a bio without data would
    // stay behind and keep the result true. With bios of 4096 and 8192 bytes and nr_bytes 6144,
    // the first bio ends, the second advances by 2048, and the function returns true.
    while (rq->bio && (nr_bytes || !rq->bio->iter.size)) {
        bio* b = rq->bio;
        unsigned int n = b->iter.size < nr_bytes ? b->iter.size : nr_bytes;
        if (n == b->iter.size) {
            // The bio keeps its link: owners of caller-built requests
            // walk the chain after completion to undo their mappings.
            rq->bio = b->next;
        }
        bio_clear_flag(b, BIOF_TRACE_COMPLETION);
        if (error)
            b->status = error;
        if (n == b->iter.size)
            b->iter.size = 0;
        else
            __bio_advance(b, n);
        if (rq->rq_flags & RQF_QUIET)
            bio_set_flag(b, BIOF_QUIET);
        // Bios of a request in a flush sequence get their size and status updated, but their owner
        // is not told here. blk_complete_request makes the same exception.
        if (!b->iter.size && !(rq->rq_flags & RQF_FLUSH_SEQ))
            bio_endio(b);
        total += n;
        nr_bytes -= n;
    }
    if (!rq->bio) {
        rq->data_len = 0;
        return false;
    }
    // The loop has counted nr_bytes down, so total holds what was really completed. Length and
    // start sector move together to describe the rest: 6144 bytes done move the sector on by 12.
    rq->data_len -= total;
    if (!blk_rq_is_passthrough(rq))
        rq->sector += total >> 9;
    // Bios in a mixed merge may differ in their failfast bits, so once the front ones are gone the
    // request takes over the bits of the bio that is now first.
    if (rq->rq_flags & RQF_MIXED_MERGE) {
        const u32 ff = OPF_FAILFAST_DEV | OPF_FAILFAST_TRANSPORT | OPF_FAILFAST_DRIVER;
        rq->cmd_flags = (rq->cmd_flags & ~ff) | (rq->bio->opf & ff);
    }
    if (!(rq->rq_flags & RQF_SPECIAL_PAYLOAD)) {
        unsigned int cur = blk_rq_cur_bytes(rq);
        // A length smaller than the current piece means the byte count and the bios disagree. It
        // is raised to that piece, and the segments are then recounted because the front ones may
        // be gone.
        if (rq->data_len < cur) {
            blk_dump_rq_flags(rq, "request botched");
            rq->data_len = cur;
        }
        rq->nr_phys_segments = u16(blk_recalc_rq_segments(rq));
    }
    return true;
}

// Counts one finished request and the time since its start_time_ns. The two times are subtracted,
// so now must come from the same clock as start_time_ns.
void blk_account_io_done(request* rq, u64 now)
{
    if (!(rq->rq_flags & RQF_IO_STAT) || blk_rq_is_passthrough(rq) || !rq->part || (rq->rq_flags & RQF_FLUSH_SEQ))
        return;
    const unsigned int sgrp = stat_group(rq->cmd_flags);
    update_io_ticks(rq->part, jiffies, true);
    rq->part->bd_stats.ios[sgrp]++;
    rq->part->bd_stats.nsecs[sgrp] += now - rq->start_time_ns;
    gendisk* disk = rq->queue->disk;
    if (rq->part->bd_partno && disk && disk->part0) {
        disk->part0->bd_stats.ios[sgrp]++;
        disk->part0->bd_stats.nsecs[sgrp] += now - rq->start_time_ns;
    }
    // Unlike the groups above, in_flight is indexed by direction alone, so a discard is counted
    // where op_is_write puts it.
    rq->part->bd_stats.in_flight[op_is_write(rq->cmd_flags) ? 1 : 0]--;
}

// Ends a request whose bios are already dealt with. The request may be freed or back with its
// owner on return, so callers must not use it afterwards.
void __blk_mq_end_request(request* rq, blk_status error)
{
    request_queue* q = rq->queue;
    u64 now = 0;
    if (rq_needs_time(rq)) {
        now = ktime_get_ns();
        if (rq->rq_flags & RQF_STATS)
            blk_stat_add(rq, now);
        elevator_queue* e = queue_elevator(q);
        if ((rq->rq_flags & RQF_USE_SCHED) && e->type->ops.completed_request)
            e->type->ops.completed_request(rq, now);
    }
    blk_account_io_done(rq, now);
    // Accounting and the scheduler hooks come before end_io and the free, because they read fields
    // of a request that may be gone after either.
    blk_mq_sched_finish_request(rq);
    if (rq->end_io) {
        rq_qos_done(q, rq);
        // The callback decides who owns the request next: any answer but RQ_END_IO_FREE leaves it
        // with the owner.
        if (rq->end_io(rq, error) == RQ_END_IO_FREE)
            blk_mq_free_request(rq);
    } else {
        blk_mq_free_request(rq);
    }
}

namespace {

// Limits how many tags are gathered on the stack before they go back. 70 requests of one hardware
// queue are returned as 32, 32 and 6.
constexpr int TAG_COMP_BATCH = 32;

// Gives back the tags, active counts and queue references of nr_tags requests with one call for
// each kind. The tags must all belong to hctx, since its tag map and its queue are the ones
// updated.
void blk_mq_flush_tag_batch(blk_mq_hw_ctx* hctx, const int* tag_array, int nr_tags)
{
    request_queue* q = hctx->queue;
    // Shared tags count their active requests.
    if (hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED) {
        if (blk_mq_is_shared_tags(hctx->flags))
            atomic_sub(nr_tags, &q->nr_active_requests_shared_tags);
        else
            atomic_sub(nr_tags, &hctx->nr_active);
    }
    blk_mq_put_tags(hctx->tags, tag_array, nr_tags);
    // The queue references go last. Once they are dropped a freeze may complete, so nothing after
    // this line may rely on the queue.
    percpu_ref_put_many(&q->usage_counter, unsigned(nr_tags));
}

// Completes every byte of the request with success.
void blk_complete_request(request* rq)
{
    const bool is_flush = rq->rq_flags & RQF_FLUSH_SEQ;
    int total_bytes = int(blk_rq_bytes(rq));
    blk_account_io_completion(rq, unsigned(total_bytes));
    bio* b = rq->bio;
    if (!b)
        return;
    do {
        // The link is read first because the bio may be freed by its owner during bio_endio.
        bio* next = b->next;
        b->iter.size = 0;
        if (!is_flush)
            bio_endio(b);
        b = next;
    } while (b);
    // A request without an owner callback is done with its data.
    if (!rq->end_io) {
        rq->bio = nullptr;
        rq->data_len = 0;
    }
}

}  // namespace

// Ends a list of requests with a single clock reading and grouped tag returns. Each is ended with
// STATUS_OK, so a failed request must not be put on the list but go through blk_mq_end_request.
void blk_mq_end_request_batch(io_comp_batch* iob)
{
    int tags[TAG_COMP_BATCH];
    int nr_tags = 0;
    blk_mq_hw_ctx* cur_hctx = nullptr;
    const u64 now = iob->need_ts ? ktime_get_ns() : 0;
    while (request* rq = rq_list_pop(&iob->req_list)) {
        blk_complete_request(rq);
        if (iob->need_ts) {
            if (rq->rq_flags & RQF_STATS)
                blk_stat_add(rq, now);
            elevator_queue* e = queue_elevator(rq->queue);
            if ((rq->rq_flags & RQF_USE_SCHED) && e->type->ops.completed_request)
                e->type->ops.completed_request(rq, now);
            blk_account_io_done(rq, now);
        }
        blk_mq_sched_finish_request(rq);
        rq_qos_done(rq->queue, rq);
        // The owner keeps a request its callback did not give back.
        if (rq->end_io && rq->end_io(rq, STATUS_OK) == RQ_END_IO_NONE)
            continue;
        WRITE_ONCE(rq->state, MQ_RQ_IDLE);
        // Whoever drops the last reference does the freeing. If another holder remains, the tags
        // and the queue reference stay with the request for now.
        if (!atomic_dec_and_test(&rq->ref))
            continue;
        blk_mq_hw_ctx* hctx = rq->hctx;
        rq->hctx = nullptr;
        // The table slot is cleared while the tag is still owned. After the tag is returned a new
        // request could take it, and its entry would be wiped.
        hctx->tags->rqs[rq->tag] = nullptr;
        // Scheduler tags go back one at a time, with -1 meaning none; the batch below holds driver
        // tags.
        if (rq->sched_tag != -1)
            blk_mq_put_tag(hctx->sched_tags, rq->ctx, unsigned(rq->sched_tag));
        // A batch holds tags of one hardware queue, so a change of queue flushes it as a full
        // array does. Requests from queues A, A, B, A lead to flushes of 2, 1 and 1 tags.
        if (nr_tags == TAG_COMP_BATCH || cur_hctx != hctx) {
            if (cur_hctx)
                blk_mq_flush_tag_batch(cur_hctx, tags, nr_tags);
            nr_tags = 0;
            cur_hctx = hctx;
        }
        tags[nr_tags++] = rq->tag;
    }
    if (nr_tags)
        blk_mq_flush_tag_batch(cur_hctx, tags, nr_tags);
}

// Ends the whole request at once. Completing data_len bytes should use up the bio chain, so a bio
// left over means length and chain disagree, which stops at BUG().
void blk_mq_end_request(request* rq, blk_status error)
{
    if (blk_update_request(rq, error, rq->data_len))
        BUG();
    __blk_mq_end_request(rq, error);
}

namespace {

// Requests waiting for the BLOCK softirq, newest first, linked through
// ipi_list (the only CPU's list).
request* blk_cpu_done;

// The softirq takes the whole list at once and completes it in arrival
// order.
void blk_complete_reqs(request** list)
{
    // The exchange empties the shared list in one step. A completion arriving while this batch
    // runs then finds an empty list and raises the softirq again.
    request* rq = xchg(list, static_cast<request*>(nullptr));
    request* in_order = nullptr;
    while (rq) {
        // Pushing each entry onto a second list reverses the order: C, B, A becomes A, B, C.
        request* next = rq->ipi_list;
        rq->ipi_list = in_order;
        in_order = rq;
        rq = next;
    }
    while (in_order) {
        // The link is read before the driver's complete callback, which may free the request.
        request* next = in_order->ipi_list;
        in_order->queue->mq_ops->complete(in_order);
        in_order = next;
    }
}

void blk_done_softirq(softirq*) { blk_complete_reqs(&blk_cpu_done); }

// Completed where it was issued: a context fed from this CPU alone, a
// polled request, or a queue with several hardware queues.
bool blk_mq_complete_need_ipi(request* rq)
{
    const blk_mq_hw_ctx* hctx = rq->hctx;
    if ((rq->cmd_flags & OPF_POLLED) || rq->queue->nr_hw_queues > 1)
        return false;
    // The running CPU is the only one, CPU 0.
    return !(hctx->nr_ctx == 1 && rq->ctx->cpu == 0);
}

}  // namespace

// Returns true when the request was queued for the softirq, and the caller must then leave it
// alone. On false the caller has to complete it itself, as blk_mq_complete_request does. The state
// changes in both cases, so a time-out scan passes over the request.
bool blk_mq_complete_request_remote(request* rq)
{
    WRITE_ONCE(rq->state, MQ_RQ_COMPLETE);
    if (!blk_mq_complete_need_ipi(rq))
        return false;
    // Interrupts stay off so that a completion from an interrupt handler cannot come between
    // reading the list head and replacing it, which would lose a request.
    irq_save_guard irqs;
    rq->ipi_list = blk_cpu_done;
    blk_cpu_done = rq;
    // A null link means the list was empty. Otherwise the softirq was already raised for the
    // earlier entries and will take this one along.
    if (!rq->ipi_list)
        raise_softirq_irqoff(BLOCK_SOFTIRQ);
    return true;
}

void blk_mq_complete_request(request* rq)
{
    if (!blk_mq_complete_request_remote(rq))
        rq->queue->mq_ops->complete(rq);
}

namespace {

// A CPU going away leaves its completions to be finished here.
int blk_softirq_cpu_dead(unsigned int)
{
    blk_complete_reqs(&blk_cpu_done);
    return 0;
}

int blk_mq_init()
{
    blk_cpu_done = nullptr;
    open_softirq(BLOCK_SOFTIRQ, blk_done_softirq);
    cpuhp_setup_state_nocalls(CPUHP_BLOCK_SOFTIRQ_DEAD, "block/softirq:dead", nullptr, blk_softirq_cpu_dead);
    cpuhp_setup_state_multi(CPUHP_BLK_MQ_DEAD, "block/mq:dead", nullptr, blk_mq_hctx_notify_dead);
    cpuhp_setup_state_multi(CPUHP_AP_BLK_MQ_ONLINE, "block/mq:online", blk_mq_hctx_notify_online,
                            blk_mq_hctx_notify_offline);
    return 0;
}
subsys_initcall(blk_mq_init);

}  // namespace

// Returns a request to the idle state without putting it on a list. RQF_TIMED_OUT has to go, or
// blk_mq_req_expired would skip the request on its next attempt.
void __blk_mq_requeue_request(request* rq)
{
    blk_mq_put_driver_tag(rq);
    rq_qos_requeue(rq->queue, rq);
    if (rq->state != MQ_RQ_IDLE) {
        WRITE_ONCE(rq->state, MQ_RQ_IDLE);
        rq->rq_flags &= ~RQF_TIMED_OUT;
    }
}

void blk_mq_requeue_work(work_struct* work)
{
    auto* q = container_of(to_delayed_work(work), request_queue, requeue_work);
    LIST_HEAD(rq_list);
    LIST_HEAD(flush_list);
    {
        // Both lists are emptied in one step with interrupts off. The inserts then work on private
        // lists, and a request requeued meanwhile waits for the next run of this work.
        irq_save_guard irqs;
        list_splice_init(&q->requeue_list, &rq_list);
        list_splice_init(&q->flush_list, &flush_list);
    }
    while (!list_empty(&rq_list)) {
        request* rq = list_first_entry(&rq_list, request, queuelist);
        list_del_init(&rq->queuelist);
        // A request marked RQF_DONTPREP goes straight to the dispatch list of the hardware queue
        // it already has, bypassing blk_mq_insert_request.
        if (rq->rq_flags & RQF_DONTPREP) {
            spin_guard guard(&rq->hctx->lock);
            list_add_tail(&rq->queuelist, &rq->hctx->dispatch);
        } else {
            blk_mq_insert_request(rq, BLK_MQ_INSERT_AT_HEAD);
        }
    }
    while (!list_empty(&flush_list)) {
        request* rq = list_first_entry(&flush_list, request, queuelist);
        list_del_init(&rq->queuelist);
        blk_mq_insert_request(rq, 0);
    }
    // One run after both lists are placed also serves the dispatch lists filled directly above.
    blk_mq_run_hw_queues(q, false);
}

namespace {

// State of one time-out scan, on the scanner's stack.
struct expired_data {
    bool has_timedout_rq;
    unsigned long next;           // earliest future deadline seen, 0 = none
    // Both passes measure against this fixed moment. A request whose deadline passes during the
    // scan is recorded in next and left to the following scan.
    unsigned long timeout_start;  // jiffies when the scan began
};

// Tells whether a request has expired, and otherwise lowers next to its deadline if that is
// earlier. A request already marked RQF_TIMED_OUT is passed over, so the driver is not told again.
bool blk_mq_req_expired(request* rq, expired_data* expired)
{
    if (READ_ONCE(rq->state) != MQ_RQ_IN_FLIGHT || (rq->rq_flags & RQF_TIMED_OUT))
        return false;
    unsigned long deadline = READ_ONCE(rq->deadline);
    // The macro compares by signed difference and so survives a wrap of jiffies. With a start of
    // 1000, deadlines 990 and 1000 have expired, while 1250 and then 1100 leave next at 1100.
    if (time_after_eq(expired->timeout_start, deadline))
        return true;
    if (!expired->next || time_after(expired->next, deadline))
        expired->next = deadline;
    return false;
}

// First pass: stops at the first expired request.
bool blk_mq_check_expired(request* rq, void* priv)
{
    auto* expired = static_cast<expired_data*>(priv);
    if (blk_mq_req_expired(rq, expired)) {
        expired->has_timedout_rq = true;
        return false;
    }
    return true;
}

// Second pass, after a dispatch grace period: hands each expired request
// to the driver's timeout slot, or re-arms its timer.
bool blk_mq_handle_expired(request* rq, void* priv)
{
    auto* expired = static_cast<expired_data*>(priv);
    if (!blk_mq_req_expired(rq, expired))
        return true;
    rq->rq_flags |= RQF_TIMED_OUT;
    blk_eh_timer_return ret = BLK_EH_RESET_TIMER;
    if (rq->queue->mq_ops->timeout)
        ret = rq->queue->mq_ops->timeout(rq);
    // BLK_EH_DONE means the driver has dealt with the request, which is not touched again here.
    // Without a timeout slot ret keeps its initial value, so the request just gets a new deadline.
    if (ret != BLK_EH_DONE) {
        WARN_ON_ONCE(ret != BLK_EH_RESET_TIMER);
        blk_add_timer(rq);
        unsigned long expiry = READ_ONCE(rq->deadline);
        if (!expired->next || time_after(expired->next, expiry))
            expired->next = expiry;
    }
    return true;
}

}  // namespace

void blk_mq_timeout_work(work_struct* work)
{
    auto* q = container_of(work, request_queue, timeout_work);
    // The reference keeps a freeze from completing during the tag walk. If the counter is already
    // zero the attempt fails and there is nothing to scan.
    if (!percpu_ref_tryget(&q->usage_counter))
        return;
    expired_data expired = {.has_timedout_rq = false, .next = 0, .timeout_start = jiffies};
    blk_mq_queue_tag_busy_iter(q, blk_mq_check_expired, &expired);
    if (expired.has_timedout_rq) {
        blk_mq_wait_quiesce_done(q->tag_set);
        // The first pass stopped early, so its next covers just some of the requests. The second
        // pass visits them afresh and builds the value again.
        expired.next = 0;
        blk_mq_queue_tag_busy_iter(q, blk_mq_handle_expired, &expired);
    }
    if (expired.next) {
        mod_timer(&q->timeout, expired.next);
    } else {
        // No deadline lies ahead, so the timer stays off and the mapped hardware queues are marked
        // idle for tag sharing.
        for (unsigned int i = 0; i < q->nr_hw_queues; ++i) {
            blk_mq_hw_ctx* hctx = q->hctx_table[i];
            if (hctx->nr_ctx && hctx->tags)
                blk_mq_tag_idle(hctx);
        }
    }
    blk_queue_exit(q);
}

// Takes a request back from the driver for another attempt. Without the kick it sits on
// requeue_list until something else schedules the requeue work.
void blk_mq_requeue_request(request* rq, bool kick_requeue_list)
{
    request_queue* q = rq->queue;
    __blk_mq_requeue_request(rq);
    elevator_queue* e = queue_elevator(q);
    if ((rq->rq_flags & RQF_USE_SCHED) && e->type->ops.requeue_request)
        e->type->ops.requeue_request(rq);
    {
        irq_save_guard irqs;
        list_add_tail(&rq->queuelist, &q->requeue_list);
    }
    if (kick_requeue_list)
        blk_mq_kick_requeue_list(q);
}

void blk_mq_kick_requeue_list(request_queue* q)
{
    kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &q->requeue_work, 0);
}

void blk_mq_delay_kick_requeue_list(request_queue* q, unsigned long msecs)
{
    // Modifying the work replaces a delay that is already pending, so a kick with 0 pulls a
    // delayed one forward, and a delayed kick can push an earlier one back.
    kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &q->requeue_work, msecs_to_jiffies(unsigned(msecs)));
}

void blk_dump_rq_flags(request* rq, const char* msg)
{
    gendisk* disk = rq->queue->disk;
    pr_info("%s: dev %s: flags=%llx\n", msg, disk ? disk->disk_name : "?", (unsigned long long)rq->cmd_flags);
    pr_info("  sector %llu, nr/cnr %u/%u\n", (unsigned long long)blk_rq_pos(rq), blk_rq_sectors(rq),
            blk_rq_cur_bytes(rq) >> 9);
    pr_info("  bio %p, biotail %p, len %u\n", static_cast<void*>(rq->bio), static_cast<void*>(rq->biotail),
            blk_rq_bytes(rq));
}

namespace {

struct in_flight_data {
    block_device* part;        // the device asked about
    unsigned int inflight[2];  // reads, writes
};

bool blk_mq_check_inflight(request* rq, void* priv)
{
    auto* mi = static_cast<in_flight_data*>(priv);
    // A part with bd_partno 0 stands for the whole disk and matches requests of every partition.
    // Completed requests are left out, as their state is no longer MQ_RQ_IN_FLIGHT.
    if (rq->part && (rq->rq_flags & RQF_IO_STAT) && !blk_rq_is_passthrough(rq) &&
        READ_ONCE(rq->state) == MQ_RQ_IN_FLIGHT && (!mi->part->bd_partno || rq->part == mi->part))
        mi->inflight[op_is_write(rq->cmd_flags) ? 1 : 0]++;
    return true;
}

// A started request keeps the queue busy, except, while the queue is
// quiesced, a completed request carrying a flush sequence's data: its
// sequence is suspended and the driver no longer sees it.
bool blk_mq_rq_inflight(request* rq, void* priv)
{
    if (READ_ONCE(rq->state) == MQ_RQ_IDLE)
        return true;
    if (test_bit(QF_QUIESCED, &rq->queue->queue_flags) && (rq->rq_flags & RQF_FLUSH_SEQ) && !is_flush_rq(rq) &&
        READ_ONCE(rq->state) == MQ_RQ_COMPLETE)
        return true;
    *static_cast<bool*>(priv) = true;
    // Returning false ends the walk, since one busy request settles the answer.
    return false;
}

}  // namespace

// The answer is a snapshot. Unless new dispatches are held off, for example by quiescing, it can
// be out of date on return.
bool blk_mq_queue_inflight(request_queue* q)
{
    bool busy = false;
    blk_mq_queue_tag_busy_iter(q, blk_mq_rq_inflight, &busy);
    return busy;
}

void blk_mq_in_flight_rw(request_queue* q, block_device* part, unsigned int inflight[2])
{
    in_flight_data mi = {.part = part, .inflight = {0, 0}};
    blk_mq_queue_tag_busy_iter(q, blk_mq_check_inflight, &mi);
    inflight[0] = mi.inflight[0];
    inflight[1] = mi.inflight[1];
}

unsigned int blk_mq_in_flight(request_queue* q, block_device* part)
{
    unsigned int counts[2];
    blk_mq_in_flight_rw(q, part, counts);
    return counts[0] + counts[1];
}

// cancel_delayed_work does not wait for a run already executing, so dispatch may still be going on
// when this returns.
void blk_mq_stop_hw_queue(blk_mq_hw_ctx* hctx)
{
    cancel_delayed_work(&hctx->run_work);
    set_bit(BLK_MQ_S_STOPPED, &hctx->state);
}

void blk_mq_stop_hw_queues(request_queue* q)
{
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i)
        if (blk_mq_hw_ctx* hctx = q->hctx_table[i])
            blk_mq_stop_hw_queue(hctx);
}

// Runs the queue even if it was not stopped, unlike blk_mq_start_stopped_hw_queue. A blocking
// driver's queue is run asynchronously.
void blk_mq_start_hw_queue(blk_mq_hw_ctx* hctx)
{
    clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
    blk_mq_run_hw_queue(hctx, hctx->flags & BLK_MQ_F_BLOCKING);
}

void blk_mq_start_hw_queues(request_queue* q)
{
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i)
        if (blk_mq_hw_ctx* hctx = q->hctx_table[i])
            blk_mq_start_hw_queue(hctx);
}

void blk_mq_start_stopped_hw_queue(blk_mq_hw_ctx* hctx, bool async)
{
    if (!blk_mq_hctx_stopped(hctx))
        return;
    clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
    blk_mq_run_hw_queue(hctx, async);
}

void blk_mq_start_stopped_hw_queues(request_queue* q, bool async)
{
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i) {
        blk_mq_hw_ctx* hctx = q->hctx_table[i];
        // Blocking queues are forced to run asynchronously because their dispatch may sleep, which
        // the caller's context may not allow.
        if (hctx)
            blk_mq_start_stopped_hw_queue(hctx, async || (hctx->flags & BLK_MQ_F_BLOCKING));
    }
}

// ---- Freezing and quiescing ----------------------------------------------------

void blk_freeze_queue_start(request_queue* q)
{
    bool run = false;
    {
        mutex_guard guard(&q->mq_freeze_lock);
        // Freezes nest: the first one kills the counter and later ones just raise the depth, so
        // each needs its own unfreeze.
        if (++q->mq_freeze_depth == 1) {
            percpu_ref_kill(&q->usage_counter);
            run = q->mq_ops != nullptr;
        }
    }
    // Queued requests hold references on the queue and would keep the counter above zero, so the
    // queues are run to push them out. This happens after the mutex is released.
    if (run)
        blk_mq_run_hw_queues(q, false);
}

void blk_mq_freeze_queue_wait(request_queue* q)
{
    // A freeze must have been started first. A counter that was not killed does not read as zero,
    // and the wait would not end.
    wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->usage_counter));
}

long blk_mq_freeze_queue_wait_timeout(request_queue* q, unsigned long timeout)
{
    // The timeout is in jiffies. The result is 0 if references were still held when it ran out,
    // and otherwise at least 1.
    return wait_event_timeout(q->mq_freeze_wq, percpu_ref_is_zero(&q->usage_counter), timeout);
}

// A caller holding its own reference on usage_counter would wait for itself here.
void blk_mq_freeze_queue(request_queue* q)
{
    blk_freeze_queue_start(q);
    blk_mq_freeze_queue_wait(q);
}

void __blk_mq_unfreeze_queue(request_queue* q, bool force_atomic)
{
    mutex_guard guard(&q->mq_freeze_lock);
    // An unbalanced unfreeze changes nothing: a negative depth would let
    // the next freeze neither kill the counter nor wait.
    if (q->mq_freeze_depth <= 0) {
        WARN_ON_ONCE(true);
        return;
    }
    // This is set before the resurrect below, which consults it and then leaves the counter in
    // atomic mode instead of going back to per-CPU counting.
    if (force_atomic)
        q->usage_counter.data->force_atomic = true;
    if (!--q->mq_freeze_depth) {
        percpu_ref_resurrect(&q->usage_counter);
        wake_up_all(&q->mq_freeze_wq);
    }
}

void blk_mq_unfreeze_queue(request_queue* q) { __blk_mq_unfreeze_queue(q, false); }

void blk_mq_quiesce_queue_nowait(request_queue* q)
{
    // The depth and the flag change together with interrupts off. Dispatches already under way are
    // not waited for; that is left to blk_mq_wait_quiesce_done.
    irq_save_guard irqs;
    if (!q->quiesce_depth++)
        blk_queue_flag_set(QF_QUIESCED, q);
}

void blk_mq_wait_quiesce_done(blk_mq_tag_set* set)
{
    // The grace period must match the read lock held during dispatch: SRCU for drivers that may
    // sleep there, plain RCU for the others.
    if (set->flags & BLK_MQ_F_BLOCKING)
        synchronize_srcu(set->srcu);
    else
        synchronize_rcu();
}

void blk_mq_quiesce_queue(request_queue* q)
{
    blk_mq_quiesce_queue_nowait(q);
    // A queue without mq_ops has no multi-queue dispatch to wait for, so setting the flag is
    // enough.
    if (q->mq_ops)
        blk_mq_wait_quiesce_done(q->tag_set);
}

namespace {

// Applies fn to every queue of the set not marked QF_SKIP_TAGSET_QUIESCE,
// under the set's list lock.
void blk_mq_tagset_each_quiescable(blk_mq_tag_set* set, void (*fn)(request_queue* q))
{
    mutex_guard guard(&set->tag_list_lock);
    request_queue* q;
    list_for_each_entry(q, &set->tag_list, tag_set_list)
        if (!test_bit(QF_SKIP_TAGSET_QUIESCE, &q->queue_flags))
            fn(q);
}

}  // namespace

void blk_mq_quiesce_tagset(blk_mq_tag_set* set)
{
    // The flags are set on the queues first, so one grace period serves the whole set instead of
    // one per queue.
    blk_mq_tagset_each_quiescable(set, blk_mq_quiesce_queue_nowait);
    blk_mq_wait_quiesce_done(set);
}

void blk_mq_unquiesce_tagset(blk_mq_tag_set* set) { blk_mq_tagset_each_quiescable(set, blk_mq_unquiesce_queue); }

void blk_mq_unquiesce_queue(request_queue* q)
{
    bool run = false;
    {
        irq_save_guard irqs;
        // Quiesces nest, so two of them need two calls here before dispatch resumes. A surplus
        // call warns and leaves the depth as it is.
        if (q->quiesce_depth <= 0) {
            WARN_ON_ONCE(true);
        } else if (!--q->quiesce_depth) {
            blk_queue_flag_clear(QF_QUIESCED, q);
            run = true;
        }
    }
    // Work that arrived during the quiesce was held back, so the queues are run once the flag is
    // clear, asynchronously and with the interrupt state restored.
    if (run)
        blk_mq_run_hw_queues(q, true);
}

// What loadable modules may bind to here (the declarations are this
// subsystem's own).
EXPORT_SYMBOL(__blk_mq_unfreeze_queue);
// A function missing from this list, such as blk_mq_in_flight_rw or blk_mq_timeout_work, is not
// offered to modules here.
EXPORT_SYMBOL(blk_freeze_queue_start);
EXPORT_SYMBOL(blk_mq_freeze_queue_wait);
EXPORT_SYMBOL(blk_mq_freeze_queue_wait_timeout);
EXPORT_SYMBOL(blk_mq_quiesce_queue_nowait);
EXPORT_SYMBOL(blk_mq_wait_quiesce_done);
EXPORT_SYMBOL(blk_dump_rq_flags);
EXPORT_SYMBOL(blk_mq_complete_request);
EXPORT_SYMBOL(blk_mq_complete_request_remote);
EXPORT_SYMBOL(blk_mq_delay_kick_requeue_list);
EXPORT_SYMBOL(blk_mq_end_request);
EXPORT_SYMBOL(__blk_mq_end_request);
EXPORT_SYMBOL(blk_mq_end_request_batch);
EXPORT_SYMBOL(blk_mq_freeze_queue);
EXPORT_SYMBOL(blk_mq_kick_requeue_list);
EXPORT_SYMBOL(blk_mq_queue_inflight);
EXPORT_SYMBOL(blk_mq_quiesce_queue);
EXPORT_SYMBOL(blk_mq_quiesce_tagset);
EXPORT_SYMBOL(blk_mq_requeue_request);
EXPORT_SYMBOL(blk_mq_start_hw_queue);
EXPORT_SYMBOL(blk_mq_start_hw_queues);
EXPORT_SYMBOL(blk_mq_start_request);
EXPORT_SYMBOL(blk_mq_start_stopped_hw_queue);
EXPORT_SYMBOL(blk_mq_start_stopped_hw_queues);
EXPORT_SYMBOL(blk_mq_stop_hw_queue);
EXPORT_SYMBOL(blk_mq_stop_hw_queues);
EXPORT_SYMBOL(blk_mq_unfreeze_queue);
EXPORT_SYMBOL(blk_mq_unquiesce_queue);
EXPORT_SYMBOL(blk_mq_unquiesce_tagset);
EXPORT_SYMBOL(blk_update_request);

}  // namespace orvek
