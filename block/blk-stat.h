// Completion statistics of a request queue: consumers register a callback
// with buckets; while a consumer's timer is pending, every request that
// ends with statistics enabled adds its latency to the bucket it maps to.
#pragma once

#include <orvek/blk-mq.h>
#include <orvek/list.h>
#include <orvek/rcupdate.h>
#include <orvek/spinlock_types.h>
#include <orvek/timer.h>
#include <orvek/types.h>

namespace orvek {

// One bucket.
struct blk_rq_stat {
    u64 mean;
    u64 min;
    u64 max;
    u32 nr_samples;
    u64 batch;  // sum of the samples not yet folded into mean
};

struct blk_stat_callback;
using blk_stat_bucket_fn = int (*)(const request* rq);
using blk_stat_timer_fn = void (*)(blk_stat_callback* cb);

// A consumer: active while its timer is pending; when the timer fires the
// samples of the window are folded into stat and timer_fn runs.
struct blk_stat_callback {
    list_head list;
    timer window;
    blk_rq_stat* cpu_stat;  // one array of buckets per CPU
    blk_stat_bucket_fn bucket_fn;  // negative: not counted
    unsigned int buckets;
    blk_rq_stat* stat;  // the folded result of the last window
    blk_stat_timer_fn timer_fn;
    void* data;
    rcu_head rcu;
};

// One per queue.
struct blk_queue_stats {
    list_head callbacks;  // RCU readers; changed under lock
    spinlock_t lock;      // interrupts off; guards callbacks and accounting
    int accounting;       // users wanting start times without a callback
};

ORVEK_C_BEGIN
blk_queue_stats* blk_alloc_queue_stats();
void blk_free_queue_stats(blk_queue_stats* stats);
void blk_stat_enable_accounting(request_queue* q);
void blk_stat_disable_accounting(request_queue* q);
// Adds the request's latency (now - issue time, 0 when earlier) to every
// active consumer.
void blk_stat_add(request* rq, u64 now);

blk_stat_callback* blk_stat_alloc_callback(blk_stat_timer_fn timer_fn, blk_stat_bucket_fn bucket_fn,
                                           unsigned int buckets, void* data);
void blk_stat_add_callback(request_queue* q, blk_stat_callback* cb);
void blk_stat_remove_callback(request_queue* q, blk_stat_callback* cb);
void blk_stat_free_callback(blk_stat_callback* cb);
// Starts a window of msecs: clears the buckets and arms the timer.
void blk_stat_activate_msecs(blk_stat_callback* cb, unsigned int msecs);
inline bool blk_stat_is_active(blk_stat_callback* cb) { return timer_pending(&cb->window); }
void blk_rq_stat_init(blk_rq_stat* stat);
void blk_rq_stat_sum(blk_rq_stat* dst, blk_rq_stat* src);
ORVEK_C_END

inline blk_queue_stats* queue_stats(const request_queue* q) { return static_cast<blk_queue_stats*>(q->stats); }

}  // namespace orvek
