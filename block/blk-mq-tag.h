// Tag spaces: the driver's (or scheduler's) numbers for requests in flight.
//
// Reserved tags are 0 .. nr_reserved_tags - 1 (bit n of breserved_tags is
// tag n); normal tags follow, bit n of bitmap_tags being tag
// nr_reserved_tags + n. Allocation runs in task context and may sleep;
// frees run in completion context, interrupts included. `lock` (interrupts
// off) guards the rqs lookups of the iterators and the active_queues count.
#pragma once

#include <orvek/blk-mq.h>
#include <orvek/list.h>
#include <orvek/sbitmap.h>
#include <orvek/spinlock_types.h>
#include <orvek/types.h>

namespace orvek {

struct blk_mq_alloc_data;

struct blk_mq_tags {
    u32 nr_tags;  // reserved ones included
    u32 nr_reserved_tags;
    u32 active_queues;  // queues (or contexts) active on a shared space; under lock
    sbitmap_queue bitmap_tags;
    sbitmap_queue breserved_tags;
    request** rqs;         // the request holding each driver tag; iterators read it under lock
    request** static_rqs;  // the preallocated request of each tag
    list_head page_list;   // page blocks backing static_rqs
    spinlock_t lock;       // interrupts off; guards active_queues and the iterators' rqs reads
};

// A tag space of total_tags tags, reserved_tags of them reserved; none for a
// total of BLK_MQ_NO_TAG or without memory. alloc_policy 1 = round robin.
blk_mq_tags* blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags, int node, int alloc_policy);
// 0 or -ENOMEM.
[[nodiscard]] int blk_mq_init_bitmaps(sbitmap_queue* bitmap_tags, sbitmap_queue* breserved_tags,
                                      unsigned int queue_depth, unsigned int reserved, int node, int alloc_policy);
// Frees the bitmaps and the record; the request arrays are the pool's.
void blk_mq_free_tags(blk_mq_tags* tags);

// A tag (offset included), or BLK_MQ_NO_TAG. Sleeps uninterruptibly for a
// free tag unless BLK_MQ_REQ_NOWAIT.
unsigned int blk_mq_get_tag(blk_mq_alloc_data* data);
// A batch of normal tags: bit k of the result is tag *offset + k.
unsigned long blk_mq_get_tags(blk_mq_alloc_data* data, int nr_tags, unsigned int* offset);
// Frees a tag; any context. A tag beyond the space is a fatal error.
void blk_mq_put_tag(blk_mq_tags* tags, blk_mq_ctx* ctx, unsigned int tag);
// Frees normal tags at once; any context.
void blk_mq_put_tags(blk_mq_tags* tags, const int* tag_array, int nr_tags);

void __blk_mq_tag_busy(blk_mq_hw_ctx* hctx);
void __blk_mq_tag_idle(blk_mq_hw_ctx* hctx);
void blk_mq_tag_wakeup_all(blk_mq_tags* tags, bool include_reserve);

// 0, or -EINVAL for a depth at or below the reserved tags or above what may
// grow, or -ENOMEM when a larger space cannot be made.
[[nodiscard]] int blk_mq_tag_update_depth(blk_mq_hw_ctx* hctx, blk_mq_tags** tagsptr, unsigned int tdepth,
                                          bool can_grow);
void blk_mq_tag_resize_shared_tags(blk_mq_tag_set* set, unsigned int size);
void blk_mq_tag_update_sched_shared_tags(request_queue* q);

// Every request of q holding a driver tag (started or not).
void blk_mq_queue_tag_busy_iter(request_queue* q, busy_tag_iter_fn fn, void* priv);
// Every request of the space's preallocated pool whose tag is allocated.
void blk_mq_all_tag_iter(blk_mq_tags* tags, busy_tag_iter_fn fn, void* priv);

inline bool blk_mq_tag_is_reserved(const blk_mq_tags* tags, unsigned int tag) { return tag < tags->nr_reserved_tags; }

inline void blk_mq_tag_busy(blk_mq_hw_ctx* hctx)
{
    if (hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED)
        __blk_mq_tag_busy(hctx);
}
inline void blk_mq_tag_idle(blk_mq_hw_ctx* hctx)
{
    if (hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED)
        __blk_mq_tag_idle(hctx);
}

}  // namespace orvek
