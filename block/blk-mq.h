// Multi-queue internals shared by the block layer's own files.
#pragma once

#include <orvek/bitops.h>
#include <orvek/blk-mq.h>
#include <orvek/rcupdate.h>
#include <orvek/srcu.h>
#include <orvek/types.h>

namespace orvek {

struct blk_mq_tags;
struct blk_plug;
struct hlist_node;
struct wait_entry;
struct work_struct;

// Possible CPUs: the software contexts of a queue.
constexpr unsigned int NR_POSSIBLE_CPUS = 1;

// Allocation parameters of one request (or a batch).
struct blk_mq_alloc_data {
    request_queue* queue;
    u32 flags;  // BLK_MQ_REQ_*
    unsigned int shallow_depth;  // 0 = none
    u32 cmd_flags;
    u32 rq_flags;
    unsigned int nr_tags;
    request** cached_rq;  // receives the surplus of a batch
    blk_mq_ctx* ctx;
    blk_mq_hw_ctx* hctx;
};

// Insertion flag: at the head instead of the tail.
constexpr u32 BLK_MQ_INSERT_AT_HEAD = 1;

// The running CPU's software context of q.
inline blk_mq_ctx* blk_mq_get_ctx(request_queue* q) { return q->queue_ctx; }

// The map type of an operation word.
unsigned int blk_mq_get_hctx_type(u32 opf);
// The hardware context serving an operation word from a software context.
blk_mq_hw_ctx* blk_mq_map_queue(request_queue* q, u32 opf, blk_mq_ctx* ctx);

// A tag space with a pool of depth requests for hardware queue hctx_idx
// (-1 = shared); none without memory.
blk_mq_tags* blk_mq_alloc_map_and_rqs(blk_mq_tag_set* set, unsigned int hctx_idx, unsigned int depth);
// Frees a tag space and its pool; nothing for none.
void blk_mq_free_map_and_rqs(blk_mq_tag_set* set, blk_mq_tags* tags, unsigned int hctx_idx);
void blk_mq_free_rqs(blk_mq_tag_set* set, blk_mq_tags* tags, unsigned int hctx_idx);
void blk_mq_free_rq_map(blk_mq_tags* tags);

// Drops a reference a tag iterator took on a request.
void blk_mq_put_rq_ref(request* rq);
// Gives the request's tags back once its last reference is gone.
void __blk_mq_free_request(request* rq);

// Changes the queue's depth (the "nr_requests" attribute): 0, -EINVAL or
// the tag space's error.
int blk_mq_update_nr_requests(request_queue* q, unsigned int nr);

// Polls a context for completions: the driver's count (> 0), 1 when the
// caller is not waiting and should look again, or 0.
constexpr unsigned int BLK_POLL_ONESHOT = 1;
int blk_hctx_poll(request_queue* q, blk_mq_hw_ctx* hctx, io_comp_batch* iob, unsigned int flags);
int blk_mq_poll(request_queue* q, u32 cookie, io_comp_batch* iob, unsigned int flags);

// Frees the exited contexts and the software contexts of a queue (its final
// release).
void blk_mq_release(request_queue* q);
// Hot-plug callbacks of a hardware context: a CPU it serves comes up, goes
// down (waiting for the context's allocated requests), or is gone (its
// software context's requests move to the dispatch list).
int blk_mq_hctx_notify_online(unsigned int cpu, hlist_node* node);
int blk_mq_hctx_notify_offline(unsigned int cpu, hlist_node* node);
int blk_mq_hctx_notify_dead(unsigned int cpu, hlist_node* node);

// Cancels the queue's requeue work and every context's run work, waiting.
void blk_mq_cancel_work_sync(request_queue* q);

// Clears the context's restart mark and runs it from a work item: a freed
// request or an ended flush lets a context that ran out of tags go on.
void __blk_mq_sched_restart(blk_mq_hw_ctx* hctx);

// Gives back the driver tag of a request that also holds a scheduler tag.
void blk_mq_put_driver_tag(request* rq);

void blk_mq_insert_request(request* rq, u32 flags);
void blk_mq_request_bypass_insert(request* rq, u32 flags);

// Freezing and quiescing.
ORVEK_C_BEGIN
void blk_freeze_queue_start(request_queue* q);
void blk_mq_freeze_queue_wait(request_queue* q);
long blk_mq_freeze_queue_wait_timeout(request_queue* q, unsigned long timeout);
void __blk_mq_unfreeze_queue(request_queue* q, bool force_atomic);
void blk_mq_quiesce_queue_nowait(request_queue* q);
void blk_mq_wait_quiesce_done(blk_mq_tag_set* set);
ORVEK_C_END

// The multi-queue side of submission and plug flushing.
void blk_mq_submit_bio(bio* b);
void blk_mq_flush_plug_list(blk_plug* plug, bool from_schedule);
void blk_mq_free_plug_rqs(blk_plug* plug);

// ---- Shared by the request path's files (blk-mq*.cpp) ----------------------

inline bool blk_queue_quiesced(const request_queue* q) { return test_bit(QF_QUIESCED, &q->queue_flags); }

inline bool blk_mq_hctx_stopped(const blk_mq_hw_ctx* hctx) { return test_bit(BLK_MQ_S_STOPPED, &hctx->state); }

// Whether a request's allocation time is taken (I/O or request statistics,
// or the scheduler, need it).
inline bool rq_needs_time(const request* rq) { return rq->rq_flags & RQF_TIMED_MASK; }

// Feeds one dispatch result into the context's busy average (dispatch_busy).
inline void blk_mq_update_dispatch_busy(blk_mq_hw_ctx* hctx, bool busy)
{
    unsigned int ewma = hctx->dispatch_busy;
    if (!ewma && !busy)
        return;
    ewma = (ewma * 7 + (busy ? 16u : 0u)) / 8;
    hctx->dispatch_busy = ewma;
}

// Request lists linked through rq_next, newest first.
inline request* rq_list_pop(request** list)
{
    request* rq = *list;
    if (rq)
        *list = rq->rq_next;
    return rq;
}

inline void rq_list_push(request** list, request* rq)
{
    rq->rq_next = *list;
    *list = rq;
}

// A dispatch section: an SRCU read section of the set's domain when the
// driver may sleep in queue_rq, an RCU read section otherwise.
class dispatch_section {
public:
    explicit dispatch_section(blk_mq_hw_ctx* hctx) : dispatch_section(hctx->queue) {}
    explicit dispatch_section(request_queue* q)
    {
        if (q->tag_set->flags & BLK_MQ_F_BLOCKING) {
            srcu_ = q->tag_set->srcu;
            idx_ = srcu_read_lock(srcu_);
        } else {
            rcu_read_lock();
        }
    }
    ~dispatch_section()
    {
        if (srcu_)
            srcu_read_unlock(srcu_, idx_);
        else
            rcu_read_unlock();
    }
    dispatch_section(const dispatch_section&) = delete;
    dispatch_section& operator=(const dispatch_section&) = delete;

private:
    srcu_struct* srcu_ = nullptr;
    int idx_ = 0;
};

// Hands a request managed by the scheduler back to it, once.
void blk_mq_sched_finish_request(request* rq);

// Adds a request to a plug, flushing the plug first when it is full.
void blk_add_rq_to_plug(blk_plug* plug, request* rq);
// Starts and ends a request's I/O accounting on its partition.
void blk_account_io_start(request* rq);
void blk_account_io_done(request* rq, u64 now);

// A dispatch budget of the driver: its token (>= 0), or < 0 for none now.
int blk_mq_get_dispatch_budget(request_queue* q);
void blk_mq_put_dispatch_budget(request_queue* q, int token);
void blk_mq_set_rq_budget_token(request* rq, int token);
// Gives a request a driver tag if it has none: false when none is free.
bool blk_mq_get_driver_tag(request* rq);

// Issues a request straight to the driver (the caller is in a dispatch
// section), inserting it instead when the context cannot take it now.
void blk_mq_try_issue_directly(blk_mq_hw_ctx* hctx, request* rq);
// Gives back a dispatched request's driver tag, tells the QoS policies and
// makes the request idle again.
void __blk_mq_requeue_request(request* rq);

// The work and wait callbacks a queue's contexts are set up with.
void blk_mq_run_work_fn(work_struct* work);
int blk_mq_dispatch_wake(wait_entry* wait, unsigned mode, int flags, void* key);
void blk_mq_requeue_work(work_struct* work);
void blk_mq_timeout_work(work_struct* work);

}  // namespace orvek
