// The multi-queue request path's own records: a request's allocation
// parameters, the flags of insertion and polling, and the dispatch
// section. The calls between the path's files are in blk.h.
#pragma once

#include <orvek/blk-mq.h>
#include <orvek/rcupdate.h>
#include <orvek/srcu.h>
#include <orvek/types.h>

namespace orvek {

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

// Poll flag: one look for completions, not a wait for them.
constexpr unsigned int BLK_POLL_ONESHOT = 1;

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

}  // namespace orvek
