// Multi-queue internals shared by the block layer's own files.
//
// TODO(interim): the allocation parameters of a request, the context
// look-ups, the request pools and the reference drop of a tag iterator, as
// far as request tags use them; they grow with the request, tag-set and
// completion code.
#pragma once

#include <orvek/blk-mq.h>
#include <orvek/types.h>

namespace orvek {

struct blk_mq_tags;

// Allocation parameters of one request (or a batch).
struct blk_mq_alloc_data {
    request_queue* queue;
    u32 flags;  // BLK_MQ_REQ_*
    unsigned int shallow_depth;  // 0 = none
    u32 cmd_flags;
    u32 rq_flags;
    unsigned int nr_tags;
    blk_mq_ctx* ctx;
    blk_mq_hw_ctx* hctx;
};

// The running CPU's software context of q.
inline blk_mq_ctx* blk_mq_get_ctx(request_queue* q) { return blk_mq_rq_queue(q)->queue_ctx; }

// The hardware context serving an operation word from a software context.
blk_mq_hw_ctx* blk_mq_map_queue(request_queue* q, u32 opf, blk_mq_ctx* ctx);

// A tag space with a pool of depth requests for hardware queue hctx_idx
// (-1 = shared); none without memory.
blk_mq_tags* blk_mq_alloc_map_and_rqs(blk_mq_tag_set* set, unsigned int hctx_idx, unsigned int depth);
// Frees a tag space and its pool; nothing for none.
void blk_mq_free_map_and_rqs(blk_mq_tag_set* set, blk_mq_tags* tags, unsigned int hctx_idx);

// Drops a reference a tag iterator took on a request.
void blk_mq_put_rq_ref(request* rq);

// The multi-queue side of submission and plug flushing.
void blk_mq_submit_bio(bio* b);
void blk_mq_flush_plug_list(blk_plug* plug, bool from_schedule);

}  // namespace orvek
