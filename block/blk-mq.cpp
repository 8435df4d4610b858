// The multi-queue request path's set-up: tag sets and their request pools,
// queues with their hardware and software contexts, changes of the
// hardware-queue count and of the queue depth, and CPU hot plug. Submission
// and dispatch, completion and freezing, and insertion, plugging and polling
// are in blk-mq-dispatch.cpp, blk-mq-complete.cpp and blk-mq-insert.cpp.
//
// The system has one CPU: every per-CPU loop runs for CPU 0, and each queue
// has one software context.
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/cpuhotplug.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/list.h>
#include <orvek/mm.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/page_alloc.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/srcu.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

#include "blk-mq-tag.h"
#include "blk-mq.h"
#include "blk.h"
#include "elevator.h"

namespace orvek {

namespace {

// Reload value for a context's next_cpu_batch, set when the context is allocated and again
// whenever it is mapped.
constexpr unsigned int BLK_MQ_CPU_WORK_BATCH = 8;
// Used by blk_mq_init_allocated_queue when the tag set leaves its timeout at zero. HZ is the
// number of ticks in a second, so this is 30 seconds.
constexpr unsigned int BLK_MQ_DEFAULT_TIMEOUT = 30 * HZ;
// Largest block a request pool asks the page allocator for: 2^4 = 16 pages, or 64 KiB with 4 KiB
// pages.
constexpr unsigned int POOL_MAX_ORDER = 4;

// Bytes from one request to the next in a pool: the request plus the driver's cmd_size bytes,
// rounded up to a multiple of 32. A request of 200 bytes with cmd_size 50 needs 250, and (250 +
// 31) & ~31 gives 256.
size_t blk_mq_rq_stride(const blk_mq_tag_set* set) { return (sizeof(request) + set->cmd_size + 31) & ~size_t(31); }

// Both halves matter: blk_mq_map_swqueue sets tags to null on a context that no software context
// uses, and callers go on to use hctx->tags after this test.
bool blk_mq_hw_queue_mapped(const blk_mq_hw_ctx* hctx) { return hctx->nr_ctx && hctx->tags; }

bool blk_queue_init_done(const request_queue* q) { return test_bit(QF_INIT_DONE, &q->queue_flags); }

}  // namespace

// ---- Tag sets ---------------------------------------------------------------

void blk_mq_map_queues(blk_mq_queue_map* qmap)
{
    // The CPUs in nr_queues balanced groups: the one CPU is in the first.
    for (unsigned int cpu = 0; cpu < NR_POSSIBLE_CPUS; ++cpu)
        qmap->mq_map[cpu] = qmap->queue_offset;
}

// With queue_offset 2 and nr_queues 3 the CPU is written as 2, 3 and then 4, so it ends on 4. With
// nr_queues 0 the map is left as it was.
void blk_mq_pci_map_queues(blk_mq_queue_map* qmap, pci_dev*, int)
{
    // Without message-signalled interrupts every vector's affinity is all
    // possible CPUs, so each queue in turn takes them all: the last wins.
    for (unsigned int queue = 0; queue < qmap->nr_queues; ++queue)
        for (unsigned int cpu = 0; cpu < NR_POSSIBLE_CPUS; ++cpu)
            qmap->mq_map[cpu] = qmap->queue_offset + queue;
}

namespace {

// Refills the CPU-to-queue maps after set-up or a change of nr_hw_queues. The maps hold
// hardware-queue indexes of the whole set, not positions within one type.
void blk_mq_update_queue_map(blk_mq_tag_set* set)
{
    // With a single map its queue count has to follow the set's. With several maps, dividing the
    // queues among the types is left to the map_queues operation.
    if (set->nr_maps == 1)
        set->map[HCTX_TYPE_DEFAULT].nr_queues = set->nr_hw_queues;
    if (set->ops->map_queues) {
        // Cleared first, so that an entry the driver's operation does not write refers to queue 0
        // rather than to an index from the previous layout, which may no longer exist.
        for (unsigned int i = 0; i < set->nr_maps; ++i)
            for (unsigned int cpu = 0; cpu < NR_POSSIBLE_CPUS; ++cpu)
                set->map[i].mq_map[cpu] = 0;
        set->ops->map_queues(set);
        return;
    }
    // The default mapping fills one map only, so a set with several types has to supply
    // map_queues.
    BUG_ON(set->nr_maps > 1);
    blk_mq_map_queues(&set->map[HCTX_TYPE_DEFAULT]);
}

// Looks the map up in reverse: the node of the first CPU that uses the queue, which is node 0
// here, or -1 if no CPU maps to the index.
int blk_mq_hw_queue_to_node(const blk_mq_queue_map* qmap, unsigned int index)
{
    for (unsigned int cpu = 0; cpu < NR_POSSIBLE_CPUS; ++cpu)
        if (qmap->mq_map[cpu] == index)
            return 0;
    return -1;
}

// Picks the memory node for a pool or context. The index is first matched to the type whose range
// holds it: with a default map at offset 0 of 2 queues and a read map at offset 2 of 3, index 4
// belongs to the read map. An index in no range, such as the ~0u used for the shared pool, is
// looked up in the default map, found nowhere, and gets the set's own node.
int blk_mq_pool_node(const blk_mq_tag_set* set, unsigned int hctx_idx)
{
    const blk_mq_queue_map* qmap = &set->map[HCTX_TYPE_DEFAULT];
    for (unsigned int i = 0; i < set->nr_maps; ++i) {
        const blk_mq_queue_map* m = &set->map[i];
        if (hctx_idx >= m->queue_offset && hctx_idx < m->queue_offset + m->nr_queues) {
            qmap = m;
            break;
        }
    }
    int node = qmap->mq_map ? blk_mq_hw_queue_to_node(qmap, hctx_idx) : -1;
    return node == -1 ? set->numa_node : node;
}

// Fills one slot of set->tags and returns false if its pool can't be built. The slot is then null,
// so freeing it again does no harm.
bool __blk_mq_alloc_map_and_rqs(blk_mq_tag_set* set, unsigned int hctx_idx)
{
    // With shared tags each index points at the one pool, which must exist before this is called.
    // Nothing is allocated, so this branch can't fail.
    if (blk_mq_is_shared_tags(set->flags)) {
        set->tags[hctx_idx] = set->shared_tags;
        return true;
    }
    set->tags[hctx_idx] = blk_mq_alloc_map_and_rqs(set, hctx_idx, set->queue_depth);
    return set->tags[hctx_idx] != nullptr;
}

void __blk_mq_free_map_and_rqs(blk_mq_tag_set* set, unsigned int hctx_idx)
{
    // A shared pool is only unlinked from the slot. Freeing it here would free it once per
    // hardware queue; its owner is set->shared_tags.
    if (!blk_mq_is_shared_tags(set->flags))
        blk_mq_free_map_and_rqs(set, set->tags[hctx_idx], hctx_idx);
    set->tags[hctx_idx] = nullptr;
}

// One round of pools at the set's current depth.
bool blk_mq_alloc_pools(blk_mq_tag_set* set)
{
    // The shared pool comes first because the per-index step below merely copies its pointer. The
    // index ~0u stands for no particular hardware queue.
    if (blk_mq_is_shared_tags(set->flags)) {
        set->shared_tags = blk_mq_alloc_map_and_rqs(set, ~0u, set->queue_depth);
        if (!set->shared_tags)
            return false;
    }
    for (unsigned int i = 0; i < set->nr_hw_queues; ++i) {
        if (!__blk_mq_alloc_map_and_rqs(set, i)) {
            // Undoes the indexes already done: a failure at i = 3 frees 2, 1 and 0. Together with
            // the shared pool below, this leaves nothing allocated, which the caller relies on
            // when it tries again with a smaller depth.
            while (i--)
                __blk_mq_free_map_and_rqs(set, i);
            if (blk_mq_is_shared_tags(set->flags)) {
                blk_mq_free_map_and_rqs(set, set->shared_tags, ~0u);
                set->shared_tags = nullptr;
            }
            return false;
        }
        cond_resched();
    }
    return true;
}

// The pools, halving the depth while memory is short.
int blk_mq_alloc_set_map_and_rqs(blk_mq_tag_set* set)
{
    // Kept for the message only. The reduced depth stays in set->queue_depth, where queues created
    // later read their nr_requests from it.
    const unsigned int asked = set->queue_depth;
    for (;;) {
        if (blk_mq_alloc_pools(set))
            break;
        set->queue_depth >>= 1;
        // At least one tag must remain besides the reserved ones. With depth 64 and 20 reserved
        // tags, 32 is tried next, but 16 is below 21 and ends the search with -ENOMEM.
        if (!set->queue_depth || set->queue_depth < set->reserved_tags + 1) {
            pr_err("blk-mq: failed to allocate request map\n");
            return -ENOMEM;
        }
    }
    if (set->queue_depth != asked)
        pr_info("blk-mq: reduced tag depth (%u -> %u)\n", asked, set->queue_depth);
    return 0;
}

// Frees the maps, the tags array and the SRCU structure, whichever of them exist. It frees the
// array but not the pools its slots point to, so those must be gone already. The pointers are
// cleared, which makes a second call harmless.
void blk_mq_free_set_maps(blk_mq_tag_set* set)
{
    for (auto& m : set->map) {
        kfree(m.mq_map);
        m.mq_map = nullptr;
    }
    kfree(set->tags);
    set->tags = nullptr;
    if (set->srcu) {
        cleanup_srcu_struct(set->srcu);
        kfree(set->srcu);
        set->srcu = nullptr;
    }
}

}  // namespace

// Checks and normalises the driver's settings, then allocates the maps and the pools. The set may
// come back changed: queue_depth can be capped or halved, nr_hw_queues capped and nr_maps raised
// from 0 to 1, so a driver must read these fields again rather than keep its own figures.
int blk_mq_alloc_tag_set(blk_mq_tag_set* set)
{
    // One tag has to be left for ordinary requests: 4 reserved tags need a depth of 5 or more.
    if (!set->nr_hw_queues || !set->queue_depth || set->queue_depth < set->reserved_tags + 1)
        return -EINVAL;
    if (!set->ops || !set->ops->queue_rq)
        return -EINVAL;
    // The negations turn both pointers into truth values, so the test fails a driver that supplies
    // just one of the pair. Both or neither is accepted.
    if (!set->ops->get_budget != !set->ops->put_budget)
        return -EINVAL;
    if (set->queue_depth > BLK_MQ_MAX_DEPTH) {
        pr_info("blk-mq: reduced tag depth to %u\n", BLK_MQ_MAX_DEPTH);
        set->queue_depth = BLK_MQ_MAX_DEPTH;
    }
    if (!set->nr_maps)
        set->nr_maps = 1;
    else if (set->nr_maps > HCTX_MAX_TYPES)
        return -EINVAL;
    // More queues than CPUs are useless when there is one map, as each CPU uses one queue per
    // type. With several maps the types may need queues of their own, so the count stands.
    if (set->nr_maps == 1 && set->nr_hw_queues > NR_POSSIBLE_CPUS)
        set->nr_hw_queues = NR_POSSIBLE_CPUS;

    // Cleared before the first allocation, because the failure path frees whatever is not null and
    // the caller's structure may hold leftovers. All slots of set->map are cleared, including
    // those beyond nr_maps, since blk_mq_free_set_maps walks the whole array.
    set->srcu = nullptr;
    set->tags = nullptr;
    set->shared_tags = nullptr;
    for (auto& m : set->map)
        m.mq_map = nullptr;
    // Only sets whose driver may sleep in queue_rq need sleepable RCU. The returns inside this
    // block come before the other allocations, so there is nothing else to undo.
    if (set->flags & BLK_MQ_F_BLOCKING) {
        set->srcu = static_cast<srcu_struct*>(kzalloc(sizeof(srcu_struct), GFP_KERNEL));
        if (!set->srcu)
            return -ENOMEM;
        if (init_srcu_struct(set->srcu)) {
            kfree(set->srcu);
            set->srcu = nullptr;
            return -ENOMEM;
        }
    }
    set->tags = static_cast<blk_mq_tags**>(kcalloc(set->nr_hw_queues, sizeof(blk_mq_tags*), GFP_KERNEL));
    if (!set->tags)
        goto fail;
    for (unsigned int i = 0; i < set->nr_maps; ++i) {
        set->map[i].mq_map = static_cast<u32*>(kcalloc(NR_POSSIBLE_CPUS, sizeof(u32), GFP_KERNEL));
        if (!set->map[i].mq_map)
            goto fail;
        // A starting value for each map. A map_queues operation can replace it in the call below,
        // for example with 0 for a type that has no queues.
        set->map[i].nr_queues = set->nr_hw_queues;
    }
    blk_mq_update_queue_map(set);
    // On failure the pools have already been undone, so the label below has only the maps, the
    // array and the SRCU structure to free.
    if (blk_mq_alloc_set_map_and_rqs(set))
        goto fail;
    // The list of queues becomes usable last, after the final step that can fail. Queues join and
    // leave the list under this lock.
    __mutex_init(&set->tag_list_lock, "&set->tag_list_lock", nullptr);
    INIT_LIST_HEAD(&set->tag_list);
    return 0;
fail:
    blk_mq_free_set_maps(set);
    return -ENOMEM;
}

// Shorthand for a set with one hardware queue and one map. The whole structure is reset first, so
// anything the driver wants beyond these arguments, such as cmd_size or driver_data, can't be
// filled in before the call.
int blk_mq_alloc_sq_tag_set(blk_mq_tag_set* set, const blk_mq_ops* ops, unsigned int queue_depth,
                            unsigned int set_flags)
{
    *set = blk_mq_tag_set{};
    set->ops = ops;
    set->nr_hw_queues = 1;
    set->nr_maps = 1;
    set->queue_depth = queue_depth;
    set->numa_node = -1;
    set->flags = set_flags;
    return blk_mq_alloc_tag_set(set);
}

// Counterpart of blk_mq_alloc_tag_set, for use once no queue uses the set. Under shared tags the
// loop only clears the slots, and the one pool is then freed once through set->shared_tags.
void blk_mq_free_tag_set(blk_mq_tag_set* set)
{
    if (set->tags)
        for (unsigned int i = 0; i < set->nr_hw_queues; ++i)
            __blk_mq_free_map_and_rqs(set, i);
    if (blk_mq_is_shared_tags(set->flags)) {
        blk_mq_free_map_and_rqs(set, set->shared_tags, ~0u);
        set->shared_tags = nullptr;
    }
    blk_mq_free_set_maps(set);
}

// ---- Request pools ------------------------------------------------------------

blk_mq_tags* blk_mq_alloc_map_and_rqs(blk_mq_tag_set* set, unsigned int hctx_idx, unsigned int depth)
{
    // The result can still be negative if the set names no node. It is passed on like that to the
    // tags and to init_request, while the page allocation below uses node 0 instead.
    const int node = blk_mq_pool_node(set, hctx_idx);
    blk_mq_tags* tags = blk_mq_init_tags(depth, set->reserved_tags, node, BLK_MQ_FLAG_TO_ALLOC_POLICY(set->flags));
    if (!tags)
        return nullptr;
    // Reclaim for these allocations must not start block I/O, which could itself wait for
    // requests. They also give up early and without a warning, because there are fallbacks:
    // smaller blocks here, and a halved depth in blk_mq_alloc_set_map_and_rqs.
    const gfp_t gfp = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;
    tags->rqs = static_cast<request**>(kcalloc(depth, sizeof(request*), gfp));
    tags->static_rqs = static_cast<request**>(kcalloc(depth, sizeof(request*), gfp));
    // Done before the check below and before any page is taken, since blk_mq_free_rqs tests this
    // list to see whether there is anything to free.
    INIT_LIST_HEAD(&tags->page_list);
    if (!tags->rqs || !tags->static_rqs) {
        blk_mq_free_rq_map(tags);
        return nullptr;
    }
    const size_t stride = blk_mq_rq_stride(set);
    // Bytes still to be provided; it shrinks with each block and steers the choice of the next
    // block's size.
    size_t left = stride * depth;
    unsigned int i = 0;
    while (i < depth) {
        unsigned int order = POOL_MAX_ORDER;
        // Finds the smallest order that covers the rest, up to the maximum. With 4 KiB pages and
        // 10000 bytes left, orders 4 and 3 are dropped because half of each would do; order 2
        // stays, as 8 KiB is too little and 16 KiB is enough.
        while (order && left < (PAGE_SIZE << (order - 1)))
            --order;
        page* pg;
        for (;;) {
            pg = __alloc_pages(gfp | __GFP_ZERO, order, node < 0 ? 0 : node, nullptr);
            if (pg)
                break;
            // A smaller block is tried only if it still holds one whole request, since a request
            // can't span two separately allocated blocks. Otherwise the pool fails and everything
            // taken so far is given back.
            if (!order || (PAGE_SIZE << (order - 1)) < stride)
                goto fail;
            --order;
        }
        // The order is kept in the page itself, as blocks of one pool can differ in size and
        // blk_mq_free_rqs must return each with the order it was allocated with.
        pg->private_ = order;
        list_add_tail(&pg->list, &tags->page_list);
        char* p = static_cast<char*>(page_address(pg));
        // Whole requests that fit in the block, cut to the number still missing. A 64 KiB block
        // with a stride of 320 holds 204, but a pool of depth 128 takes only 128 of them.
        unsigned int n = unsigned((PAGE_SIZE << order) / stride);
        if (n > depth - i)
            n = depth - i;
        for (unsigned int k = 0; k < n; ++k, ++i) {
            auto* rq = reinterpret_cast<request*>(p + k * stride);
            tags->static_rqs[i] = rq;
            if (set->ops && set->ops->init_request && set->ops->init_request(set, rq, hctx_idx, unsigned(node))) {
                // The driver's set-up failed for this request, so its slot is emptied: the
                // clean-up calls exit_request for the slots that are filled, and must not do so
                // for a request that was never initialised.
                tags->static_rqs[i] = nullptr;
                goto fail;
            }
            // Starting state of an unused request: -1 means that it holds no tag of either kind.
            rq->tag = -1;
            rq->sched_tag = -1;
            rq->state = MQ_RQ_IDLE;
        }
        left -= size_t(n) * stride;
    }
    return tags;
fail:
    blk_mq_free_rqs(set, tags, hctx_idx);
    blk_mq_free_rq_map(tags);
    return nullptr;
}

// Releases the requests of a pool but not the tag structure, which blk_mq_free_rq_map frees
// afterwards. The order inside matters: the driver's exit_request needs the memory, then stale
// pointers to it are removed, and only then do the pages go.
void blk_mq_free_rqs(blk_mq_tag_set* set, blk_mq_tags* tags, unsigned int hctx_idx)
{
    if (list_empty(&tags->page_list))
        return;
    // The driver pool for this index, used to tell whether the pool being freed is that pool or a
    // scheduler's. It is null while the set's own pools are still being built, since the slot is
    // filled only after a pool is complete.
    blk_mq_tags* drv = blk_mq_is_shared_tags(set->flags) ? set->shared_tags
                       : (set->tags && hctx_idx < set->nr_hw_queues ? set->tags[hctx_idx] : nullptr);
    if (set->ops && set->ops->exit_request) {
        for (unsigned int i = 0; i < tags->nr_tags; ++i)
            if (tags->static_rqs[i])
                set->ops->exit_request(set, tags->static_rqs[i], hctx_idx);
    }
    for (unsigned int i = 0; i < tags->nr_tags; ++i)
        tags->static_rqs[i] = nullptr;
    if (drv && drv != tags) {
        // A scheduler pool: forget driver-tag entries pointing into it.
        page* pg;
        list_for_each_entry(pg, &tags->page_list, list)
        {
            auto start = reinterpret_cast<uintptr_t>(page_address(pg));
            auto end = start + (PAGE_SIZE << pg->private_);
            for (unsigned int i = 0; i < drv->nr_tags; ++i) {
                request* rq = drv->rqs[i];
                auto a = reinterpret_cast<uintptr_t>(rq);
                // An entry belongs to the dying pool if its address falls inside one of the pool's
                // blocks. The comparison uses the address alone, so it works for entries that
                // point to other pools as well.
                if (rq && a >= start && a < end) {
                    WARN_ON_ONCE(atomic_read(&rq->ref) != 0);
                    // Clears the slot only if it still holds this request, so an entry stored
                    // there in the meantime is not lost.
                    cmpxchg(&drv->rqs[i], rq, static_cast<request*>(nullptr));
                }
            }
        }
        // Nothing is done under the lock. Taking it waits for whoever already holds it, so a
        // holder that picked up one of the cleared pointers has finished with it before the pages
        // are freed below.
        spin_irqsave_guard guard(&drv->lock);
    }
    while (!list_empty(&tags->page_list)) {
        page* pg = list_first_entry(&tags->page_list, page, list);
        list_del_init(&pg->list);
        unsigned int order = unsigned(pg->private_);
        pg->private_ = 0;
        __free_pages(pg, order);
    }
}

// Frees the two pointer arrays and then the tag structure. It accepts arrays that were never
// allocated, as happens when blk_mq_alloc_map_and_rqs fails early.
void blk_mq_free_rq_map(blk_mq_tags* tags)
{
    kfree(tags->rqs);
    tags->rqs = nullptr;
    kfree(tags->static_rqs);
    tags->static_rqs = nullptr;
    blk_mq_free_tags(tags);
}

void blk_mq_free_map_and_rqs(blk_mq_tag_set* set, blk_mq_tags* tags, unsigned int hctx_idx)
{
    // Slots of unmapped or failed queues are null, and callers pass them without checking.
    if (!tags)
        return;
    blk_mq_free_rqs(set, tags, hctx_idx);
    blk_mq_free_rq_map(tags);
}

// ---- Contexts -------------------------------------------------------------------

unsigned int blk_mq_get_hctx_type(u32 opf)
{
    // Polling is tested before the operation, so a polled read goes to the poll type and not to
    // the read type.
    if (opf & OPF_POLLED)
        return HCTX_TYPE_POLL;
    if ((opf & REQ_OP_MASK) == REQ_OP_READ)
        return HCTX_TYPE_READ;
    return HCTX_TYPE_DEFAULT;
}

// No test for missing types is needed: blk_mq_map_swqueue points a type without queues at the
// default type's context.
blk_mq_hw_ctx* blk_mq_map_queue(request_queue*, u32 opf, blk_mq_ctx* ctx)
{
    return ctx->hctxs[blk_mq_get_hctx_type(opf)];
}

// ---- Queue set-up and teardown --------------------------------------------------

namespace {

// Serialises adding and removing the contexts' hot-plug instances.
DEFINE_MUTEX(blk_mq_cpuhp_lock);

// Either instance may be absent, so a repeated call does nothing. Resetting each node after its
// removal is what lets blk_mq_alloc_and_init_hctx recognise the context as free for reuse.
void __blk_mq_remove_cpuhp(blk_mq_hw_ctx* hctx)
{
    mutex_assert_held(&blk_mq_cpuhp_lock);
    if (!(hctx->flags & BLK_MQ_F_STACKING) && !hlist_unhashed(&hctx->cpuhp_online)) {
        __cpuhp_state_remove_instance(CPUHP_AP_BLK_MQ_ONLINE, &hctx->cpuhp_online, false);
        INIT_HLIST_NODE(&hctx->cpuhp_online);
    }
    if (!hlist_unhashed(&hctx->cpuhp_dead)) {
        __cpuhp_state_remove_instance(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead, false);
        INIT_HLIST_NODE(&hctx->cpuhp_dead);
    }
}

void blk_mq_remove_cpuhp(blk_mq_hw_ctx* hctx)
{
    mutex_guard g(&blk_mq_cpuhp_lock);
    __blk_mq_remove_cpuhp(hctx);
}

// Adds just the instances that are not hooked yet, so it can be run over all contexts after each
// change. Stacking drivers' contexts get no online instance, only the dead one.
void __blk_mq_add_cpuhp(blk_mq_hw_ctx* hctx)
{
    mutex_assert_held(&blk_mq_cpuhp_lock);
    if (!(hctx->flags & BLK_MQ_F_STACKING) && hlist_unhashed(&hctx->cpuhp_online))
        __cpuhp_state_add_instance(CPUHP_AP_BLK_MQ_ONLINE, &hctx->cpuhp_online, false);
    if (hlist_unhashed(&hctx->cpuhp_dead))
        __cpuhp_state_add_instance(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead, false);
}

// Unhooks the instances of the exited contexts (so they can be reused) and
// hooks those of the live ones.
void blk_mq_remove_hw_queues_cpuhp(request_queue* q)
{
    mutex_guard g(&blk_mq_cpuhp_lock);
    blk_mq_hw_ctx* hctx;
    list_for_each_entry(hctx, &q->unused_hctx_list, hctx_list)
        __blk_mq_remove_cpuhp(hctx);
}

void blk_mq_add_hw_queues_cpuhp(request_queue* q)
{
    mutex_guard g(&blk_mq_cpuhp_lock);
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i)
        if (q->hctx_table[i])
            __blk_mq_add_cpuhp(q->hctx_table[i]);
}

// Takes a context out of service; it waits on the unused list for reuse
// or the queue's release.
void blk_mq_exit_hctx(request_queue* q, blk_mq_tag_set* set, blk_mq_hw_ctx* hctx, unsigned int idx)
{
    // Stops the pending or running dispatch work before the state it uses is taken apart.
    cancel_delayed_work_sync(&hctx->run_work);
    if (blk_mq_hw_queue_mapped(hctx))
        blk_mq_tag_idle(hctx);
    // Tag iterations must not find the flush request any more.
    if (blk_queue_init_done(q) && set->tags[idx]) {
        blk_mq_tags* tags = set->tags[idx];
        request* flush_rq = hctx->flush_queue->flush_rq;
        // The flush request borrows a tag and may be recorded in any slot. The exchange clears
        // just the slots that still hold it and leaves other requests' entries alone.
        for (unsigned int i = 0; i < set->queue_depth; ++i)
            cmpxchg(&tags->rqs[i], flush_rq, static_cast<request*>(nullptr));
        WARN_ON_ONCE(atomic_read(&flush_rq->ref) != 0);
        // Taken and released at once: a holder of the lock that still saw the flush request is
        // done before the driver's exit_request runs on it.
        spin_irq_guard guard(&tags->lock);
    }
    if (set->ops->exit_request)
        set->ops->exit_request(set, hctx->flush_queue->flush_rq, idx);
    if (set->ops->exit_hctx)
        set->ops->exit_hctx(hctx, idx);
    q->hctx_table[idx] = nullptr;
    // The memory is kept, because a run without a lock may still reach the context through a
    // replaced table. blk_mq_release drops the contexts on this list at the end.
    list_add(&hctx->hctx_list, &q->unused_hctx_list);
}

// Allocates a context that belongs to the queue but has no index yet; blk_mq_init_hctx gives it
// one. The parts made here survive blk_mq_exit_hctx, which is why an exited context can go
// straight back to blk_mq_init_hctx.
blk_mq_hw_ctx* blk_mq_alloc_hctx(request_queue* q, blk_mq_tag_set* set, int node)
{
    auto* hctx = static_cast<blk_mq_hw_ctx*>(
        kzalloc_node(sizeof(blk_mq_hw_ctx), GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY, node));
    if (!hctx)
        return nullptr;
    INIT_LIST_HEAD(&hctx->dispatch);
    spin_lock_init(&hctx->lock);
    INIT_DELAYED_WORK(&hctx->run_work, blk_mq_run_work_fn);
    INIT_LIST_HEAD(&hctx->hctx_list);
    hctx->queue = q;
    hctx->numa_node = node == -1 ? set->numa_node : node;
    // Whether tags are shared between queues is decided when the queue joins the set's list, so
    // the flag is not inherited here; queue_set_hctx_shared sets it.
    hctx->flags = set->flags & ~BLK_MQ_F_TAG_QUEUE_SHARED;
    hctx->next_cpu = 0;
    hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
    hctx->ctxs = static_cast<blk_mq_ctx**>(kcalloc(NR_POSSIBLE_CPUS, sizeof(blk_mq_ctx*), GFP_NOIO));
    if (!hctx->ctxs)
        goto fail;
    if (sbitmap_init_node(&hctx->ctx_map, NR_POSSIBLE_CPUS, 3, GFP_NOIO, node, false, false))
        goto fail;
    init_waitqueue_func_entry(&hctx->dispatch_wait, blk_mq_dispatch_wake);
    INIT_LIST_HEAD(&hctx->dispatch_wait.link);
    hctx->flush_queue = blk_alloc_flush_queue(hctx->numa_node, int(set->cmd_size), GFP_NOIO);
    if (!hctx->flush_queue) {
        // Freed by hand because the label below handles only the steps before the bitmap. The ctxs
        // pointer there may be null, which kfree accepts.
        sbitmap_free(&hctx->ctx_map);
        goto fail;
    }
    blk_mq_hctx_kobj_init(hctx);
    return hctx;
fail:
    kfree(hctx->ctxs);
    kfree(hctx);
    return nullptr;
}

// Binds a context to an index and its tags, runs the driver's set-up for the context and then for
// its flush request, and publishes it in the table last. If the second set-up fails, the first is
// undone, and the table slot is not touched.
int blk_mq_init_hctx(request_queue* q, blk_mq_tag_set* set, blk_mq_hw_ctx* hctx, unsigned int idx)
{
    hctx->queue_num = idx;
    hctx->tags = set->tags[idx];
    if (set->ops->init_hctx && set->ops->init_hctx(hctx, set->driver_data, idx))
        return -1;
    if (set->ops->init_request &&
        set->ops->init_request(set, hctx->flush_queue->flush_rq, idx, unsigned(hctx->numa_node))) {
        if (set->ops->exit_hctx)
            set->ops->exit_hctx(hctx, idx);
        return -1;
    }
    hctx->flush_queue->flush_rq->state = MQ_RQ_IDLE;
    q->hctx_table[idx] = hctx;
    return 0;
}

// A context for index idx: an exited one of the same node whose hot-plug
// instances are gone, or a new one.
blk_mq_hw_ctx* blk_mq_alloc_and_init_hctx(blk_mq_tag_set* set, request_queue* q, unsigned int idx, int node)
{
    blk_mq_hw_ctx* hctx = nullptr;
    blk_mq_hw_ctx* tmp;
    list_for_each_entry(tmp, &q->unused_hctx_list, hctx_list) {
        // A context whose instances are still hooked is passed over. During a reallocation this
        // keeps the context exited a moment ago from being picked at once, so it stays available
        // as the fallback in blk_mq_realloc_hw_ctxs.
        if (tmp->numa_node == node && hlist_unhashed(&tmp->cpuhp_online) && hlist_unhashed(&tmp->cpuhp_dead)) {
            hctx = tmp;
            break;
        }
    }
    if (hctx)
        list_del_init(&hctx->hctx_list);
    else
        hctx = blk_mq_alloc_hctx(q, set, node);
    if (!hctx)
        return nullptr;
    if (blk_mq_init_hctx(q, set, hctx, idx)) {
        // The context is on no list at this point, whether new or taken for reuse, so nothing else
        // would find it later: its reference is dropped here.
        kobject_put(&hctx->kobj);
        return nullptr;
    }
    return hctx;
}

// A context table: the slots, behind a header that keeps the table it
// replaced. Runs of the queue index the table without a lock, so a replaced
// table stays allocated (and its contexts, exited, stay too) until the
// queue's release.
struct hctx_table_block {
    // The table in use before this one, or null for the first. Freeing follows this chain from the
    // newest table to the oldest.
    hctx_table_block* replaced;
    // q->hctx_table points here, past the header, so users index it as a plain array.
    blk_mq_hw_ctx* slots[];
};

// Goes back from the slots to the header in front of them, for a pointer that came from such a
// block. Null stands for a queue that has no table yet.
hctx_table_block* hctx_table_block_of(blk_mq_hw_ctx** slots)
{
    return slots ? reinterpret_cast<hctx_table_block*>(reinterpret_cast<char*>(slots) -
                                                       offsetof(hctx_table_block, slots))
                 : nullptr;
}

// Frees the tables but not the contexts they name. It must run only when nothing can index a table
// any more.
void blk_mq_free_hctx_tables(request_queue* q)
{
    for (hctx_table_block* b = hctx_table_block_of(q->hctx_table); b;) {
        hctx_table_block* replaced = b->replaced;
        kfree(b);
        b = replaced;
    }
    q->hctx_table = nullptr;
}

// Makes the set's count of contexts for the queue, reusing what it can.
void blk_mq_realloc_hw_ctxs(blk_mq_tag_set* set, request_queue* q)
{
    {
        mutex_guard g(&q->sysfs_lock);
        // Room for the larger of the old and new counts, because the slots of a shrinking queue
        // are still visited below to take their contexts out of service.
        unsigned int size = set->nr_hw_queues > q->nr_hw_queues ? set->nr_hw_queues : q->nr_hw_queues;
        if (size > q->nr_hw_queues || !q->hctx_table) {
            auto* b = static_cast<hctx_table_block*>(
                kzalloc(sizeof(hctx_table_block) + size * sizeof(blk_mq_hw_ctx*), GFP_KERNEL));
            // Leaves the queue as it was. Callers learn of it from the count: q->nr_hw_queues then
            // differs from the set's, or is still 0 for a new queue.
            if (!b)
                return;
            b->replaced = hctx_table_block_of(q->hctx_table);
            for (unsigned int i = 0; q->hctx_table && i < q->nr_hw_queues; ++i)
                b->slots[i] = q->hctx_table[i];
            // The slots are filled before the pointer is switched, so the new table starts out
            // with the contexts of the old one.
            WRITE_ONCE(q->hctx_table, b->slots);
        }
        unsigned int i = 0;
        for (; i < set->nr_hw_queues; ++i) {
            int node = blk_mq_pool_node(set, i);
            int old_node = 0;
            blk_mq_hw_ctx* old_hctx = q->hctx_table[i];
            if (old_hctx) {
                old_node = old_hctx->numa_node;
                // The old context is exited before its successor is set up, since both use the
                // same index, tags and table slot.
                blk_mq_exit_hctx(q, set, old_hctx, i);
            }
            if (!blk_mq_alloc_and_init_hctx(set, q, i, node)) {
                // An empty slot has no earlier context to fall back to, so the loop ends and the
                // count is settled below.
                if (!old_hctx)
                    break;
                pr_warn("Allocate new hctx on node %d fails, fallback to previous one on node %d\n", node,
                        old_node);
                if (blk_mq_alloc_and_init_hctx(set, q, i, old_node))
                    continue;
                // Not even there: the old context serves on rather than
                // leave its slot empty; failing that the loop stops here.
                list_del_init(&old_hctx->hctx_list);
                // The old context was exited but not freed, so it can be initialised again in
                // place. If that fails too it returns to the unused list, where the queue's
                // release finds it.
                if (blk_mq_init_hctx(q, set, old_hctx, i)) {
                    list_add(&old_hctx->hctx_list, &q->unused_hctx_list);
                    break;
                }
            }
        }
        // Stopping early keeps the old count (the contexts from i on are
        // gone then; a queue that had none gets none).
        unsigned int old = q->nr_hw_queues;
        // With 2 contexts and 4 wanted, a stop at i = 3 keeps 2, and the loop below retires the
        // one made for index 2. A stop at i = 1 keeps 1. For a new queue the old count is 0, so
        // the result is 0 and whatever was made is retired.
        if (i != set->nr_hw_queues) {
            unsigned int keep = old < i ? old : i;
            q->nr_hw_queues = keep;
        } else {
            q->nr_hw_queues = set->nr_hw_queues;
        }
        // Covers both the old and the new range: going from 4 contexts to 1 retires those in slots
        // 1 to 3.
        unsigned int top = size;
        for (unsigned int j = q->nr_hw_queues; j < top; ++j)
            if (q->hctx_table[j])
                blk_mq_exit_hctx(q, set, q->hctx_table[j], j);
    }
    // Runs after sysfs_lock is released. The contexts retired above are unhooked first, which also
    // makes them reusable by a later change, and then the live ones are hooked.
    blk_mq_remove_hw_queues_cpuhp(q);
    blk_mq_add_hw_queues_cpuhp(q);
}

// Maps the software context onto the hardware contexts of every type.
void blk_mq_map_swqueue(request_queue* q)
{
    blk_mq_tag_set* set = q->tag_set;
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i) {
        blk_mq_hw_ctx* hctx = q->hctx_table[i];
        hctx->nr_ctx = 0;
        hctx->dispatch_from = nullptr;
        // Back to full size before the software contexts are assigned anew; the last loop narrows
        // it to the number really mapped.
        sbitmap_resize(&hctx->ctx_map, NR_POSSIBLE_CPUS);
    }
    for (unsigned int cpu = 0; cpu < NR_POSSIBLE_CPUS; ++cpu) {
        blk_mq_ctx* ctx = &q->queue_ctx[cpu];
        for (unsigned int j = 0; j < HCTX_MAX_TYPES; ++j) {
            if (j >= set->nr_maps || !set->map[j].nr_queues) {
                // The default type has index 0 in this order and has been resolved before the
                // others, so its context is ready to stand in for a type without queues.
                ctx->hctxs[j] = ctx->hctxs[HCTX_TYPE_DEFAULT];
                continue;
            }
            unsigned int idx = set->map[j].mq_map[cpu];
            // Without tags of its own for the index the CPU falls back to
            // the first context.
            if (idx >= q->nr_hw_queues || (!set->tags[idx] && !__blk_mq_alloc_map_and_rqs(set, idx))) {
                set->map[j].mq_map[cpu] = 0;
                idx = 0;
            }
            blk_mq_hw_ctx* hctx = q->hctx_table[idx];
            ctx->hctxs[j] = hctx;
            // Two types can lead to the same hardware context. The software context is then
            // entered once, and hctx->type stays that of the first type, whose index_hw entry
            // blk_mq_hctx_notify_dead uses.
            if (hctx->nr_ctx && hctx->ctxs[hctx->nr_ctx - 1] == ctx)
                continue;
            // The position in hctx->ctxs is also the software context's bit number in ctx_map.
            ctx->index_hw[j] = hctx->nr_ctx;
            hctx->ctxs[hctx->nr_ctx++] = ctx;
            // Catches a wrap of the counter to 0 after the increment.
            BUG_ON(!hctx->nr_ctx);
            hctx->type = u16(j);
        }
    }
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i) {
        blk_mq_hw_ctx* hctx = q->hctx_table[i];
        if (!hctx->nr_ctx) {
            // An unmapped context keeps no tags (except the first one's).
            if (i)
                __blk_mq_free_map_and_rqs(set, i);
            hctx->tags = nullptr;
            continue;
        }
        hctx->tags = set->tags[i];
        WARN_ON(!hctx->tags);
        sbitmap_resize(&hctx->ctx_map, hctx->nr_ctx);
        hctx->next_cpu = 0;
        hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
    }
}

void queue_set_hctx_shared(request_queue* q, bool shared)
{
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i) {
        blk_mq_hw_ctx* hctx = q->hctx_table[i];
        if (shared) {
            hctx->flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
        } else {
            // Called while the flag is still set, so that it treats the context as a sharing one
            // when it gives up its share; the flag goes afterwards.
            blk_mq_tag_idle(hctx);
            hctx->flags &= ~BLK_MQ_F_TAG_QUEUE_SHARED;
        }
    }
}

// Shared-tag join and leave: the flag is set on every queue of a set with
// two or more queues, each changed queue frozen meanwhile.
void blk_mq_update_tag_set_shared(blk_mq_tag_set* set, bool shared)
{
    request_queue* q;
    list_for_each_entry(q, &set->tag_list, tag_set_list)
    {
        blk_mq_freeze_queue(q);
        queue_set_hctx_shared(q, shared);
        blk_mq_unfreeze_queue(q);
    }
}

// The first queue joins without the flag. The second sets it on the set, and the queue already
// listed is frozen and updated. From the third on only the newcomer needs marking. The newcomer
// isn't on the list yet, so it is marked separately.
void blk_mq_add_queue_tag_set(blk_mq_tag_set* set, request_queue* q)
{
    mutex_guard guard(&set->tag_list_lock);
    if (!list_empty(&set->tag_list) && !(set->flags & BLK_MQ_F_TAG_QUEUE_SHARED)) {
        set->flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
        blk_mq_update_tag_set_shared(set, true);
    }
    if (set->flags & BLK_MQ_F_TAG_QUEUE_SHARED)
        queue_set_hctx_shared(q, true);
    list_add_tail(&q->tag_set_list, &set->tag_list);
}

void blk_mq_del_queue_tag_set(request_queue* q)
{
    blk_mq_tag_set* set = q->tag_set;
    mutex_guard guard(&set->tag_list_lock);
    list_del_init(&q->tag_set_list);
    // One queue left means nobody to share with, so the remaining queue is switched back. With two
    // or more left the flag stays, and with none left there is no queue to update.
    if (list_is_singular(&set->tag_list)) {
        set->flags &= ~BLK_MQ_F_TAG_QUEUE_SHARED;
        blk_mq_update_tag_set_shared(set, false);
    }
}


}  // namespace

// Retires the contexts and leaves the tag set. Hot-plug instances are removed before each context
// is exited, so that no CPU callback reaches a context that has been taken apart.
void blk_mq_exit_queue(request_queue* q)
{
    blk_mq_tag_set* set = q->tag_set;
    for (unsigned int i = 0; i < set->nr_hw_queues && i < q->nr_hw_queues; ++i) {
        blk_mq_hw_ctx* hctx = q->hctx_table[i];
        if (!hctx)
            continue;
        blk_mq_remove_cpuhp(hctx);
        blk_mq_exit_hctx(q, set, hctx, i);
    }
    blk_mq_del_queue_tag_set(q);
}

// Final step for a queue: every context should be on the unused list by now, and the warning
// reports one that was not exited. The contexts' references are dropped before the tables that
// name them are freed.
void blk_mq_release(request_queue* q)
{
    for (unsigned int i = 0; q->hctx_table && i < q->nr_hw_queues; ++i)
        WARN_ON_ONCE(q->hctx_table[i] && list_empty(&q->hctx_table[i]->hctx_list));
    blk_mq_hw_ctx* hctx;
    blk_mq_hw_ctx* next;
    // The safe form of the loop fetches the next entry first, as dropping the reference may free
    // the current one.
    list_for_each_entry_safe(hctx, next, &q->unused_hctx_list, hctx_list) {
        list_del_init(&hctx->hctx_list);
        kobject_put(&hctx->kobj);
    }
    blk_mq_free_hctx_tables(q);
    if (q->mq_kobj)
        blk_mq_sysfs_deinit(q);
}

// Turns a bare queue into a multi-queue one on the given set. On failure mq_ops is null again and
// the caller still owns the queue and has to drop it.
int blk_mq_init_allocated_queue(blk_mq_tag_set* set, request_queue* q)
{
    q->mq_ops = set->ops;
    q->tag_set = set;
    auto* ctxs = static_cast<blk_mq_ctxs*>(kzalloc(sizeof(blk_mq_ctxs), GFP_KERNEL));
    if (ctxs)
        ctxs->queue_ctx = static_cast<blk_mq_ctx*>(kcalloc(NR_POSSIBLE_CPUS, sizeof(blk_mq_ctx), GFP_KERNEL));
    if (!ctxs || !ctxs->queue_ctx) {
        kfree(ctxs);
        q->mq_ops = nullptr;
        return -ENOMEM;
    }
    for (unsigned int cpu = 0; cpu < NR_POSSIBLE_CPUS; ++cpu)
        ctxs->queue_ctx[cpu].ctxs = ctxs;
    q->mq_kobj = &ctxs->kobj;
    q->queue_ctx = ctxs->queue_ctx;
    blk_mq_sysfs_init(q);
    // The reallocation compares this with the set's count, so 0 makes it build a first table and
    // fill every slot.
    q->nr_hw_queues = 0;
    blk_mq_realloc_hw_ctxs(set, q);
    // blk_mq_realloc_hw_ctxs returns nothing; a count still at 0 is how a failure shows.
    // blk_mq_release then drops the contexts it retired and the table.
    if (!q->nr_hw_queues) {
        blk_mq_release(q);
        q->mq_ops = nullptr;
        return -ENOMEM;
    }
    INIT_WORK(&q->timeout_work, blk_mq_timeout_work);
    blk_queue_rq_timeout(q, set->timeout ? set->timeout : BLK_MQ_DEFAULT_TIMEOUT);
    blk_queue_flag_set(QF_IO_STAT, q);
    blk_queue_flag_set(QF_SAME_COMP, q);
    blk_queue_flag_set(QF_NOWAIT, q);
    // The first test makes sure the poll map exists before its queue count is read.
    if (set->nr_maps > HCTX_TYPE_POLL && set->map[HCTX_TYPE_POLL].nr_queues)
        blk_queue_flag_set(QF_POLL, q);
    else
        blk_queue_flag_clear(QF_POLL, q);
    INIT_DELAYED_WORK(&q->requeue_work, blk_mq_requeue_work);
    INIT_LIST_HEAD(&q->requeue_list);
    INIT_LIST_HEAD(&q->flush_list);
    INIT_LIST_HEAD(&q->tag_set_list);
    // Taken from the set, so a depth reduced by blk_mq_alloc_tag_set carries over to the queue.
    q->nr_requests = set->queue_depth;
    q->queue_depth = set->queue_depth;
    atomic_set(&q->nr_active_requests_shared_tags, 0);
    for (unsigned int cpu = 0; cpu < NR_POSSIBLE_CPUS; ++cpu) {
        blk_mq_ctx* ctx = &q->queue_ctx[cpu];
        for (auto& l : ctx->rq_lists)
            INIT_LIST_HEAD(&l);
        spin_lock_init(&ctx->lock);
        ctx->cpu = cpu;
        ctx->queue = q;
    }
    blk_mq_add_queue_tag_set(set, q);
    blk_mq_map_swqueue(q);
    return 0;
}

// Returns the queue or an error pointer, never null, so callers have to test with IS_ERR.
request_queue* blk_mq_init_queue(blk_mq_tag_set* set)
{
    request_queue* q = blk_alloc_queue(set->numa_node);
    if (!q)
        return ERR_PTR<request_queue>(-ENOMEM);
    q->queuedata = nullptr;
    int err = blk_mq_init_allocated_queue(set, q);
    if (err) {
        blk_put_queue(q);
        return ERR_PTR<request_queue>(err);
    }
    return q;
}

// Wakes the tasks waiting for a tag in any mapped context. Unmapped ones are skipped, as they have
// no tags.
void blk_mq_wake_waiters(request_queue* q)
{
    for (unsigned int i = 0; q->hctx_table && i < q->nr_hw_queues; ++i) {
        blk_mq_hw_ctx* hctx = q->hctx_table[i];
        if (hctx && blk_mq_hw_queue_mapped(hctx))
            blk_mq_tag_wakeup_all(hctx->tags, true);
    }
}

void blk_mq_cancel_work_sync(request_queue* q)
{
    cancel_delayed_work_sync(&q->requeue_work);
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i)
        if (q->hctx_table[i])
            cancel_delayed_work_sync(&q->hctx_table[i]->run_work);
}

// The order is essential: the queue is marked dying and drained so that no new requests enter, the
// wait lets those already inside finish, then the work items are stopped, and only then are the
// contexts retired. The last call drops the caller's reference, so the queue must not be used
// afterwards.
void blk_mq_destroy_queue(request_queue* q)
{
    WARN_ON_ONCE(!q->mq_ops);
    WARN_ON_ONCE(test_bit(QF_REGISTERED, &q->queue_flags));
    blk_queue_flag_set(QF_DYING, q);
    blk_queue_start_drain(q);
    blk_mq_freeze_queue_wait(q);
    blk_sync_queue(q);
    blk_mq_cancel_work_sync(q);
    blk_mq_exit_queue(q);
    blk_put_queue(q);
}

// ---- Changing the number of hardware queues ------------------------------------------

namespace {

// A queue whose scheduler is switched off while the count changes.
struct blk_mq_qe_pair {
    list_head node;
    request_queue* q;
    // The scheduler to bring back; a module reference is held on it for as long as this entry
    // exists.
    elevator_type* type;
};

// Remembers the queue's scheduler on the list and switches it off. It returns false only if the
// entry can't be allocated, in which case the queue still has its scheduler. A queue without one
// needs no entry and counts as done.
bool blk_mq_elv_switch_none(list_head* head, request_queue* q)
{
    if (!q->elevator)
        return true;
    auto* qe = static_cast<blk_mq_qe_pair*>(kmalloc(sizeof(blk_mq_qe_pair), GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY));
    if (!qe)
        return false;
    mutex_guard g(&q->sysfs_lock);
    INIT_LIST_HEAD(&qe->node);
    qe->q = q;
    qe->type = queue_elevator(q)->type;
    // The type may not go away while the queue runs without it.
    __module_get(qe->type->elevator_owner);
    list_add(&qe->node, head);
    elevator_disable(q);
    return true;
}

void blk_mq_elv_switch_back(list_head* head, request_queue* q)
{
    blk_mq_qe_pair* qe;
    blk_mq_qe_pair* found = nullptr;
    list_for_each_entry(qe, head, node) {
        if (qe->q == q) {
            found = qe;
            break;
        }
    }
    // The queue had no scheduler, or the switching-off stopped before it was reached; either way
    // there is nothing to restore.
    if (!found)
        return;
    list_del(&found->node);
    elevator_type* t = found->type;
    kfree(found);
    mutex_guard g(&q->sysfs_lock);
    elevator_switch(q, t);
    // Drops the reference taken when the scheduler was switched off.
    module_put(t->elevator_owner);
}

// Changes the count for all queues of the set in stages: freeze them, detach schedulers and sysfs
// entries, grow the tags array if needed, rebuild maps and contexts, then undo the first stages in
// reverse. The caller holds tag_list_lock, which keeps the list of queues fixed throughout.
void __blk_mq_update_nr_hw_queues(blk_mq_tag_set* set, int nr_hw_queues)
{
    mutex_assert_held(&set->tag_list_lock);
    const unsigned int prev_nr_hw_queues = set->nr_hw_queues;
    if (set->nr_maps == 1 && unsigned(nr_hw_queues) > NR_POSSIBLE_CPUS)
        nr_hw_queues = int(NR_POSSIBLE_CPUS);
    if (nr_hw_queues < 1)
        return;
    // Only a single-map set can skip an unchanged count. With several maps the driver may divide
    // the same number of queues among the types differently, so the maps are rebuilt.
    if (set->nr_maps == 1 && unsigned(nr_hw_queues) == set->nr_hw_queues)
        return;
    const unsigned int nr = unsigned(nr_hw_queues);
    list_head head;
    INIT_LIST_HEAD(&head);
    request_queue* q;
    // Every queue is frozen before anything changes, as the tags and maps are common to them all.
    list_for_each_entry(q, &set->tag_list, tag_set_list)
        blk_mq_freeze_queue(q);
    bool switched = true;
    list_for_each_entry(q, &set->tag_list, tag_set_list) {
        if (!blk_mq_elv_switch_none(&head, q)) {
            // The change is given up, but the queues already switched off still get their
            // schedulers back at the end.
            switched = false;
            break;
        }
    }
    if (switched) {
        list_for_each_entry(q, &set->tag_list, tag_set_list)
            blk_mq_sysfs_unregister_hctxs(q);
        bool ok = true;
        // The array is replaced only for growth. When the count shrinks it stays at its larger
        // size, and the pools past the new count are freed at the very end, after the contexts
        // have stopped using them.
        if (nr > prev_nr_hw_queues) {
            auto* tags = static_cast<blk_mq_tags**>(kcalloc(nr, sizeof(blk_mq_tags*), GFP_KERNEL));
            if (!tags) {
                ok = false;
            } else {
                for (unsigned int i = 0; i < prev_nr_hw_queues; ++i)
                    tags[i] = set->tags[i];
                kfree(set->tags);
                set->tags = tags;
                for (unsigned int i = prev_nr_hw_queues; i < nr; ++i) {
                    if (!__blk_mq_alloc_map_and_rqs(set, i)) {
                        // Frees just the pools added here: with 2 before and a failure at i = 4,
                        // it frees 3 and 2 and leaves 0 and 1. The larger array stays in place,
                        // with null in the unused slots.
                        while (i-- > prev_nr_hw_queues)
                            __blk_mq_free_map_and_rqs(set, i);
                        ok = false;
                        break;
                    }
                    cond_resched();
                }
            }
        }
        if (ok) {
            unsigned int count = nr;
            for (;;) {
                // The count is set before the maps and contexts are rebuilt, because both steps
                // read it from the set.
                set->nr_hw_queues = count;
                blk_mq_update_queue_map(set);
                bool fell_back = false;
                list_for_each_entry(q, &set->tag_list, tag_set_list) {
                    blk_mq_realloc_hw_ctxs(set, q);
                    if (set->nr_maps > HCTX_TYPE_POLL && set->map[HCTX_TYPE_POLL].nr_queues)
                        blk_queue_flag_set(QF_POLL, q);
                    else
                        blk_queue_flag_clear(QF_POLL, q);
                    // A shortfall in one queue affects the whole set, since all queues must agree
                    // on the count. The pass is then repeated from the first queue with the old
                    // count, which also shrinks the queues that had already grown.
                    if (q->nr_hw_queues != set->nr_hw_queues) {
                        pr_warn("Increasing nr_hw_queues to %d fails, fallback to %d\n", int(count),
                                int(prev_nr_hw_queues));
                        // The tags built for the new indexes go: the set's
                        // count returns to the old one, below them.
                        for (unsigned int i = prev_nr_hw_queues; i < set->nr_hw_queues; ++i)
                            __blk_mq_free_map_and_rqs(set, i);
                        count = prev_nr_hw_queues;
                        fell_back = true;
                        break;
                    }
                    blk_mq_map_swqueue(q);
                }
                if (!fell_back)
                    break;
            }
        }
        // Reached after success and failure alike, because the entries were removed in both cases.
        list_for_each_entry(q, &set->tag_list, tag_set_list)
            blk_mq_sysfs_register_hctxs(q);
    }
    list_for_each_entry(q, &set->tag_list, tag_set_list)
        blk_mq_elv_switch_back(&head, q);
    list_for_each_entry(q, &set->tag_list, tag_set_list)
        blk_mq_unfreeze_queue(q);
    // The pools of indexes no longer used.
    for (unsigned int i = set->nr_hw_queues; i < prev_nr_hw_queues; ++i)
        __blk_mq_free_map_and_rqs(set, i);
}

}  // namespace

// Entry point for drivers. It takes the list lock itself, so the caller must not hold it, and it
// reports nothing: the count in effect is found in set->nr_hw_queues.
void blk_mq_update_nr_hw_queues(blk_mq_tag_set* set, int nr_hw_queues)
{
    mutex_guard g(&set->tag_list_lock);
    __blk_mq_update_nr_hw_queues(set, nr_hw_queues);
}

// ---- CPU hot plug --------------------------------------------------------------------

namespace {

struct rq_iter_data {
    // The context being asked about; a pool can hold requests of other contexts too.
    blk_mq_hw_ctx* hctx;
    // Set by the callback once a request of that context is found.
    bool has_rq;
};

// Stops at the first allocated request of the context.
bool blk_mq_has_request(request* rq, void* data)
{
    auto* iter_data = static_cast<rq_iter_data*>(data);
    // True asks the iteration to go on, false ends it.
    if (rq->hctx != iter_data->hctx)
        return true;
    iter_data->has_rq = true;
    return false;
}

bool blk_mq_hctx_has_requests(blk_mq_hw_ctx* hctx)
{
    // With a scheduler, a request is allocated from the scheduler's tags and may not have a driver
    // tag yet, so those are the ones to search.
    blk_mq_tags* tags = hctx->sched_tags ? hctx->sched_tags : hctx->tags;
    if (!tags)
        return false;
    rq_iter_data data = {.hctx = hctx, .has_rq = false};
    blk_mq_all_tag_iter(tags, blk_mq_has_request, &data);
    return data.has_rq;
}

// Whether the context serves no CPU other than cpu (there is no other
// online CPU on this system).
bool blk_mq_last_cpu_in_hctx(unsigned int cpu, blk_mq_hw_ctx* hctx)
{
    for (unsigned int i = 0; i < hctx->nr_ctx; ++i)
        if (hctx->ctxs[i]->cpu != cpu)
            return false;
    return true;
}

// Tells whether the current map still sends the CPU to this context. The type is checked first, so
// that a map the set doesn't have is not read.
bool blk_mq_cpu_mapped_to_hctx(unsigned int cpu, blk_mq_hw_ctx* hctx)
{
    blk_mq_tag_set* set = hctx->queue->tag_set;
    if (hctx->type >= set->nr_maps || !set->map[hctx->type].mq_map)
        return false;
    return set->map[hctx->type].mq_map[cpu] == hctx->queue_num;
}

}  // namespace

// Does nothing for a context that the CPU doesn't use or that another CPU also serves. Otherwise
// it marks the context inactive and waits for its requests. It returns 0 in all cases, so it does
// not veto the CPU going down.
int blk_mq_hctx_notify_offline(unsigned int cpu, hlist_node* node)
{
    blk_mq_hw_ctx* hctx = container_of(node, blk_mq_hw_ctx, cpuhp_online);
    if (!hctx->nr_ctx || !blk_mq_cpu_mapped_to_hctx(cpu, hctx) || !blk_mq_last_cpu_in_hctx(cpu, hctx))
        return 0;
    // Set before the wait begins, so that the mark is already visible while the remaining requests
    // are counted out.
    set_bit(BLK_MQ_S_INACTIVE, &hctx->state);
    // Requests of this context still allocated finish before the CPU goes.
    if (percpu_ref_tryget(&hctx->queue->usage_counter)) {
        while (blk_mq_hctx_has_requests(hctx))
            msleep(5);
        percpu_ref_put(&hctx->queue->usage_counter);
    }
    return 0;
}

// Takes back the inactive mark, but only if the returning CPU maps to this context.
int blk_mq_hctx_notify_online(unsigned int cpu, hlist_node* node)
{
    blk_mq_hw_ctx* hctx = container_of(node, blk_mq_hw_ctx, cpuhp_online);
    if (blk_mq_cpu_mapped_to_hctx(cpu, hctx))
        clear_bit(BLK_MQ_S_INACTIVE, &hctx->state);
    return 0;
}

// The requests a dead CPU's software context still held move to the
// context's dispatch list.
int blk_mq_hctx_notify_dead(unsigned int cpu, hlist_node* node)
{
    blk_mq_hw_ctx* hctx = container_of(node, blk_mq_hw_ctx, cpuhp_dead);
    if (!blk_mq_cpu_mapped_to_hctx(cpu, hctx))
        return 0;
    blk_mq_ctx* ctx = &hctx->queue->queue_ctx[cpu];
    unsigned int type = hctx->type;
    list_head tmp;
    INIT_LIST_HEAD(&tmp);
    {
        // The list is emptied and its bit in ctx_map cleared under the same lock, so the bitmap
        // and the list agree whenever the lock is free.
        spin_guard g(&ctx->lock);
        if (!list_empty(&ctx->rq_lists[type])) {
            list_splice_init(&ctx->rq_lists[type], &tmp);
            sbitmap_clear_bit(&hctx->ctx_map, ctx->index_hw[type]);
        }
    }
    if (list_empty(&tmp))
        return 0;
    {
        // Taken after the software context's lock is released, with the requests parked on the
        // local list in between. Adding them at the tail leaves requests already waiting for
        // dispatch in front.
        spin_guard g(&hctx->lock);
        list_splice_tail_init(&tmp, &hctx->dispatch);
    }
    // The moved requests would otherwise sit on the dispatch list until something else ran the
    // context.
    blk_mq_run_hw_queue(hctx, true);
    return 0;
}

// ---- Depth changes -------------------------------------------------------------------

int blk_mq_update_nr_requests(request_queue* q, unsigned int nr)
{
    blk_mq_tag_set* set = q->tag_set;
    if (!set)
        return -EINVAL;
    // Checked before freezing, so setting the same depth again doesn't stall the queue.
    if (q->nr_requests == nr)
        return 0;
    // Freezing lets the requests in flight finish and keeps new ones out, and quiescing stops
    // dispatch, so the tags aren't in use while they are resized or replaced.
    blk_mq_freeze_queue(q);
    blk_mq_quiesce_queue(q);
    int ret = 0;
    elevator_queue* e = queue_elevator(q);
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i) {
        blk_mq_hw_ctx* hctx = q->hctx_table[i];
        // An unmapped context has no tags to resize.
        if (!hctx->tags)
            continue;
        // A scheduler's tags may grow; the driver's only shrink.
        if (hctx->sched_tags)
            ret = blk_mq_tag_update_depth(hctx, &hctx->sched_tags, nr, true);
        else
            ret = blk_mq_tag_update_depth(hctx, &hctx->tags, nr, false);
        if (ret)
            break;
        // Called once per context, after its tags have the new depth, so the scheduler can adjust
        // limits it derives from them.
        if (e && e->type->ops.depth_updated)
            e->type->ops.depth_updated(hctx);
    }
    // The recorded depth changes only when every context was updated. Shared tags are common to
    // the contexts, so they are resized once here, outside the loop.
    if (!ret) {
        q->nr_requests = nr;
        if (blk_mq_is_shared_tags(set->flags)) {
            if (q->elevator)
                blk_mq_tag_update_sched_shared_tags(q);
            else
                blk_mq_tag_resize_shared_tags(set, nr);
        }
    }
    blk_mq_unquiesce_queue(q);
    blk_mq_unfreeze_queue(q);
    return ret;
}

EXPORT_SYMBOL(blk_mq_alloc_tag_set);
EXPORT_SYMBOL(blk_mq_map_queues);
EXPORT_SYMBOL(blk_mq_pci_map_queues);
EXPORT_SYMBOL(blk_mq_update_nr_hw_queues);

}  // namespace orvek
