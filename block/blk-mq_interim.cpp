// TODO(interim): the multi-queue services submission and request tags call
// before the tag-set, context, dispatch and completion code exists. A bio
// for a disk without a submit_bio operation of its own fails, and a plug
// never holds requests; nothing is queued for dispatch, so running a context
// does nothing; a pool is one zeroed block of requests at the rounded stride;
// a tag iterator's reference is dropped without freeing, as no request is
// freed by its last reference yet.
#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

#include "blk-mq-tag.h"
#include "blk-mq.h"

namespace orvek {

namespace {

// Request record and driver data, rounded up to the 32-byte cache line.
size_t blk_mq_rq_stride(const blk_mq_tag_set* set) { return (sizeof(request) + set->cmd_size + 31) & ~size_t(31); }

}  // namespace

void blk_mq_submit_bio(bio* b) { bio_io_error(b); }

void blk_mq_flush_plug_list(blk_plug*, bool) {}

void blk_mq_run_hw_queue(blk_mq_hw_ctx*, bool) {}

blk_mq_hw_ctx* blk_mq_map_queue(request_queue*, u32 opf, blk_mq_ctx* ctx)
{
    unsigned int type = HCTX_TYPE_DEFAULT;
    if (opf & OPF_POLLED)
        type = HCTX_TYPE_POLL;
    else if ((opf & REQ_OP_MASK) == REQ_OP_READ)
        type = HCTX_TYPE_READ;
    return ctx->hctxs[type];
}

blk_mq_tags* blk_mq_alloc_map_and_rqs(blk_mq_tag_set* set, unsigned int, unsigned int depth)
{
    blk_mq_tags* tags =
        blk_mq_init_tags(depth, set->reserved_tags, set->numa_node, BLK_MQ_FLAG_TO_ALLOC_POLICY(set->flags));
    if (!tags)
        return nullptr;
    const size_t stride = blk_mq_rq_stride(set);
    tags->rqs = static_cast<request**>(kcalloc(depth, sizeof(request*), GFP_NOIO | __GFP_NOWARN));
    tags->static_rqs = static_cast<request**>(kcalloc(depth, sizeof(request*), GFP_NOIO | __GFP_NOWARN));
    char* pool = depth ? static_cast<char*>(kvmalloc(depth * stride, GFP_NOIO | __GFP_NOWARN | __GFP_ZERO)) : nullptr;
    if (!tags->rqs || !tags->static_rqs || (depth && !pool)) {
        kvfree(pool);
        kfree(tags->rqs);
        kfree(tags->static_rqs);
        blk_mq_free_tags(tags);
        return nullptr;
    }
    // Tag i owns entry i; entry 0 is the start of the pool.
    for (unsigned int i = 0; i < depth; ++i) {
        auto* rq = reinterpret_cast<request*>(pool + i * stride);
        rq->tag = -1;
        rq->sched_tag = -1;
        rq->state = MQ_RQ_IDLE;
        tags->static_rqs[i] = rq;
    }
    return tags;
}

void blk_mq_free_map_and_rqs(blk_mq_tag_set*, blk_mq_tags* tags, unsigned int)
{
    if (!tags)
        return;
    if (tags->nr_tags)
        kvfree(tags->static_rqs[0]);
    kfree(tags->rqs);
    kfree(tags->static_rqs);
    blk_mq_free_tags(tags);
}

void blk_mq_put_rq_ref(request* rq) { WARN_ON_ONCE(atomic_dec_return(&rq->ref) < 0); }

}  // namespace orvek
