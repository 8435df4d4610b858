// Multi-queue internals shared by the block layer's own files.
#pragma once

#include <orvek/blk-mq.h>
#include <orvek/types.h>

namespace orvek {

struct blk_mq_tags;
struct hlist_node;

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

// Gives back the driver tag of a request that also holds a scheduler tag.
void blk_mq_put_driver_tag(request* rq);

void blk_mq_insert_request(request* rq, u32 flags);
void blk_mq_request_bypass_insert(request* rq, u32 flags);

// Freezing and quiescing.
void blk_freeze_queue_start(request_queue* q);
void blk_mq_freeze_queue_wait(request_queue* q);
long blk_mq_freeze_queue_wait_timeout(request_queue* q, unsigned long timeout);
void __blk_mq_unfreeze_queue(request_queue* q, bool force_atomic);
void blk_mq_quiesce_queue_nowait(request_queue* q);
void blk_mq_wait_quiesce_done(blk_mq_tag_set* set);

// The multi-queue side of submission and plug flushing.
void blk_mq_submit_bio(bio* b);
void blk_mq_flush_plug_list(blk_plug* plug, bool from_schedule);
void blk_mq_free_plug_rqs(blk_plug* plug);

}  // namespace orvek
