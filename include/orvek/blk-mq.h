// Multi-queue block devices: tag sets, hardware and software queue contexts,
// requests, and the tag services drivers may call.
//
// TODO(interim): only the fields and calls that request tags need. The tag
// set, the contexts, the request and the multi-queue half of the request
// queue grow into their whole records with the tag-set, context and request
// code; until then `blk_mq_request_queue` carries the queue's multi-queue
// fields beside its `request_queue`.
#pragma once

#include <orvek/atomic.h>
#include <orvek/blkdev.h>
#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/percpu-refcount.h>
#include <orvek/types.h>

namespace orvek {

struct blk_mq_tags;
struct blk_mq_hw_ctx;
struct request;

// Tag-set flags (blk_mq_tag_set::flags, copied into each context).
constexpr u32 BLK_MQ_F_SHOULD_MERGE = 0x1;
constexpr u32 BLK_MQ_F_TAG_QUEUE_SHARED = 0x2;
constexpr u32 BLK_MQ_F_STACKING = 0x4;
constexpr u32 BLK_MQ_F_TAG_HCTX_SHARED = 0x8;
constexpr u32 BLK_MQ_F_BLOCKING = 0x20;
constexpr u32 BLK_MQ_F_NO_SCHED = 0x40;
constexpr u32 BLK_MQ_F_NO_SCHED_BY_DEFAULT = 0x80;
constexpr unsigned BLK_MQ_F_ALLOC_POLICY_START_BIT = 8;
constexpr int BLK_TAG_ALLOC_FIFO = 0;
constexpr int BLK_TAG_ALLOC_RR = 1;
inline int BLK_MQ_FLAG_TO_ALLOC_POLICY(u32 flags) { return int((flags >> BLK_MQ_F_ALLOC_POLICY_START_BIT) & 1u); }

// Context state bits (blk_mq_hw_ctx::state).
constexpr unsigned BLK_MQ_S_STOPPED = 0;
constexpr unsigned BLK_MQ_S_TAG_ACTIVE = 1;
constexpr unsigned BLK_MQ_S_SCHED_RESTART = 2;
constexpr unsigned BLK_MQ_S_INACTIVE = 3;

// Map types: the index of a context in a software context's hctxs.
constexpr unsigned HCTX_TYPE_DEFAULT = 0;
constexpr unsigned HCTX_TYPE_READ = 1;
constexpr unsigned HCTX_TYPE_POLL = 2;
constexpr unsigned HCTX_MAX_TYPES = 3;

// Request allocation flags beside BLK_MQ_REQ_NOWAIT and BLK_MQ_REQ_PM
// (blkdev.h).
constexpr u32 BLK_MQ_REQ_RESERVED = 0x2;

// Request flags (request::rq_flags) that tags read.
constexpr u32 RQF_STARTED = 0x2;
constexpr u32 RQF_MQ_INFLIGHT = 0x40;
constexpr u32 RQF_SCHED_TAGS = 0x100;
constexpr u32 RQF_RESV = 0x800000;

// The tag value meaning "no tag"; the largest tag space is one below it.
constexpr u32 BLK_MQ_NO_TAG = 0xFFFFFFFFu;
constexpr u32 BLK_MQ_TAG_MAX = BLK_MQ_NO_TAG - 1;
constexpr unsigned BLK_MQ_UNIQUE_TAG_BITS = 16;
constexpr u32 BLK_MQ_UNIQUE_TAG_MASK = (1u << BLK_MQ_UNIQUE_TAG_BITS) - 1;

enum mq_rq_state : u32 {
    MQ_RQ_IDLE = 0,
    MQ_RQ_IN_FLIGHT = 1,
    MQ_RQ_COMPLETE = 2,
};

// A driver's description of its queues.
struct blk_mq_tag_set {
    u32 nr_hw_queues;
    u32 queue_depth;
    u32 reserved_tags;
    u32 cmd_size;  // bytes of driver data behind each request
    int numa_node;
    u32 flags;
    blk_mq_tags** tags;        // nr_hw_queues driver tag spaces
    blk_mq_tags* shared_tags;  // with BLK_MQ_F_TAG_HCTX_SHARED only
};

// A software submission context (one per CPU and queue).
struct blk_mq_ctx {
    unsigned int cpu;
    blk_mq_hw_ctx* hctxs[HCTX_MAX_TYPES];
    request_queue* queue;
};

// A hardware dispatch context.
struct blk_mq_hw_ctx {
    unsigned long state;  // BLK_MQ_S_* bits, atomic
    u32 flags;            // the tag set's flags; TAG_QUEUE_SHARED per queue
    request_queue* queue;
    u16 type;
    u16 nr_ctx;
    atomic_t wait_index;  // which wait queue of a tag space to sleep on next
    blk_mq_tags* tags;
    blk_mq_tags* sched_tags;
    unsigned int queue_num;
    atomic_t nr_active;  // requests holding a driver tag of a shared space
};

// The multi-queue half of a request queue, around the queue's own record,
// so that code holding the request queue of a multi-queue device reaches
// the rest.
struct blk_mq_request_queue {
    request_queue q;
    void* elevator;  // the I/O scheduler instance, or none
    percpu_ref usage_counter;
    blk_mq_ctx* queue_ctx;  // the only CPU's software context
    blk_mq_hw_ctx** hctx_table;
    u32 nr_hw_queues;
    u32 nr_requests;
    atomic_t nr_active_requests_shared_tags;
    blk_mq_tags* sched_shared_tags;
    blk_mq_tag_set* tag_set;
};

// The multi-queue fields of a multi-queue device's request queue.
inline blk_mq_request_queue* blk_mq_rq_queue(request_queue* q) { return owner_of<&blk_mq_request_queue::q>(q); }

struct request {
    request_queue* queue;
    blk_mq_ctx* ctx;
    blk_mq_hw_ctx* hctx;  // none once freed
    u32 cmd_flags;
    u32 rq_flags;
    int tag;        // driver tag, -1 = none
    int sched_tag;  // scheduler tag, -1 = none
    mq_rq_state state;
    atomic_t ref;  // 1 while allocated; tag iterators take more
};

// Visits a request holding a tag; returning false stops the walk.
using busy_tag_iter_fn = bool (*)(request* rq, void* priv);

ORVEK_C_BEGIN
void blk_mq_tagset_busy_iter(blk_mq_tag_set* tagset, busy_tag_iter_fn fn, void* priv);
// Sleeps until no request of the set is in the completed state.
void blk_mq_tagset_wait_completed_request(blk_mq_tag_set* tagset);
u32 blk_mq_unique_tag(request* rq);

// Runs the context's pending requests now, or from a work item when async.
// TODO(interim): nothing is pending until dispatch exists.
void blk_mq_run_hw_queue(blk_mq_hw_ctx* hctx, bool async);
ORVEK_C_END

inline u16 blk_mq_unique_tag_to_hwq(u32 unique_tag) { return u16(unique_tag >> BLK_MQ_UNIQUE_TAG_BITS); }
inline u16 blk_mq_unique_tag_to_tag(u32 unique_tag) { return u16(unique_tag & BLK_MQ_UNIQUE_TAG_MASK); }

}  // namespace orvek
