// The multi-queue request path: tag sets and their request pools, queues
// with their hardware and software contexts, turning bios into requests,
// dispatch to the driver, completion, requeueing and time-outs, freezing and
// quiescing, insertion, direct issue and plug flushing.
//
// The system has one CPU: every per-CPU loop runs for CPU 0, and each queue
// has one software context.
#include <orvek/bio.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/completion.h>
#include <orvek/cpuhotplug.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/jiffies.h>
#include <orvek/list.h>
#include <orvek/mm.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/page_alloc.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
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

namespace {

constexpr unsigned int BLK_MQ_RESOURCE_DELAY = 3;  // ms
constexpr unsigned int BLK_MQ_BUDGET_DELAY = 3;    // ms
constexpr unsigned int BLK_MQ_CPU_WORK_BATCH = 8;
constexpr unsigned int BLK_MAX_REQUEST_COUNT = 32;
constexpr unsigned int BLK_PLUG_FLUSH_SIZE = 128 * 1024;
constexpr unsigned int BLK_MQ_DEFAULT_TIMEOUT = 30 * HZ;
constexpr unsigned int POOL_MAX_ORDER = 4;
constexpr u64 SECTOR_UNSET = ~u64(0);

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

size_t blk_mq_rq_stride(const blk_mq_tag_set* set) { return (sizeof(request) + set->cmd_size + 31) & ~size_t(31); }

bool blk_mq_is_shared_tags(u32 flags) { return flags & BLK_MQ_F_TAG_HCTX_SHARED; }

bool blk_queue_quiesced(const request_queue* q) { return test_bit(QF_QUIESCED, &q->queue_flags); }

bool blk_mq_hctx_stopped(const blk_mq_hw_ctx* hctx) { return test_bit(BLK_MQ_S_STOPPED, &hctx->state); }

bool blk_mq_hw_queue_mapped(const blk_mq_hw_ctx* hctx) { return hctx->nr_ctx && hctx->tags; }

bool blk_queue_init_done(const request_queue* q) { return test_bit(QF_INIT_DONE, &q->queue_flags); }

bool op_is_sync(u32 opf)
{
    return (opf & REQ_OP_MASK) == REQ_OP_READ || (opf & (OPF_SYNC | OPF_FUA | OPF_PREFLUSH));
}

bool rq_needs_time(const request* rq) { return rq->rq_flags & RQF_TIMED_MASK; }

bool op_is_passthrough(u32 opf)
{
    return (opf & REQ_OP_MASK) == REQ_OP_DRV_IN || (opf & REQ_OP_MASK) == REQ_OP_DRV_OUT;
}

// Hands a request managed by the scheduler back to it, once.
void blk_mq_sched_finish_request(request* rq)
{
    if (!(rq->rq_flags & RQF_USE_SCHED))
        return;
    elevator_queue* e = queue_elevator(rq->queue);
    if (e && e->type->ops.finish_request)
        e->type->ops.finish_request(rq);
    rq->rq_flags &= ~RQF_USE_SCHED;
}

// ---- Request lists linked through rq_next ---------------------------------

request* rq_list_pop(request** list)
{
    request* rq = *list;
    if (rq)
        *list = rq->rq_next;
    return rq;
}

void rq_list_push(request** list, request* rq)
{
    rq->rq_next = *list;
    *list = rq;
}

}  // namespace

// ---- Tag sets ---------------------------------------------------------------

void blk_mq_map_queues(blk_mq_queue_map* qmap)
{
    // The CPUs in nr_queues balanced groups: the one CPU is in the first.
    for (unsigned int cpu = 0; cpu < NR_POSSIBLE_CPUS; ++cpu)
        qmap->mq_map[cpu] = qmap->queue_offset;
}

namespace {

void blk_mq_update_queue_map(blk_mq_tag_set* set)
{
    if (set->nr_maps == 1)
        set->map[HCTX_TYPE_DEFAULT].nr_queues = set->nr_hw_queues;
    if (set->ops->map_queues) {
        for (unsigned int i = 0; i < set->nr_maps; ++i)
            for (unsigned int cpu = 0; cpu < NR_POSSIBLE_CPUS; ++cpu)
                set->map[i].mq_map[cpu] = 0;
        set->ops->map_queues(set);
        return;
    }
    BUG_ON(set->nr_maps > 1);
    blk_mq_map_queues(&set->map[HCTX_TYPE_DEFAULT]);
}

int blk_mq_hw_queue_to_node(const blk_mq_queue_map* qmap, unsigned int index)
{
    for (unsigned int cpu = 0; cpu < NR_POSSIBLE_CPUS; ++cpu)
        if (qmap->mq_map[cpu] == index)
            return 0;
    return -1;
}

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

bool __blk_mq_alloc_map_and_rqs(blk_mq_tag_set* set, unsigned int hctx_idx)
{
    if (blk_mq_is_shared_tags(set->flags)) {
        set->tags[hctx_idx] = set->shared_tags;
        return true;
    }
    set->tags[hctx_idx] = blk_mq_alloc_map_and_rqs(set, hctx_idx, set->queue_depth);
    return set->tags[hctx_idx] != nullptr;
}

void __blk_mq_free_map_and_rqs(blk_mq_tag_set* set, unsigned int hctx_idx)
{
    if (!blk_mq_is_shared_tags(set->flags))
        blk_mq_free_map_and_rqs(set, set->tags[hctx_idx], hctx_idx);
    set->tags[hctx_idx] = nullptr;
}

// One round of pools at the set's current depth.
bool blk_mq_alloc_pools(blk_mq_tag_set* set)
{
    if (blk_mq_is_shared_tags(set->flags)) {
        set->shared_tags = blk_mq_alloc_map_and_rqs(set, ~0u, set->queue_depth);
        if (!set->shared_tags)
            return false;
    }
    for (unsigned int i = 0; i < set->nr_hw_queues; ++i) {
        if (!__blk_mq_alloc_map_and_rqs(set, i)) {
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
    const unsigned int asked = set->queue_depth;
    for (;;) {
        if (blk_mq_alloc_pools(set))
            break;
        set->queue_depth >>= 1;
        if (!set->queue_depth || set->queue_depth < set->reserved_tags + 1) {
            pr_err("blk-mq: failed to allocate request map\n");
            return -ENOMEM;
        }
    }
    if (set->queue_depth != asked)
        pr_info("blk-mq: reduced tag depth (%u -> %u)\n", asked, set->queue_depth);
    return 0;
}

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

int blk_mq_alloc_tag_set(blk_mq_tag_set* set)
{
    if (!set->nr_hw_queues || !set->queue_depth || set->queue_depth < set->reserved_tags + 1)
        return -EINVAL;
    if (!set->ops || !set->ops->queue_rq)
        return -EINVAL;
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
    if (set->nr_maps == 1 && set->nr_hw_queues > NR_POSSIBLE_CPUS)
        set->nr_hw_queues = NR_POSSIBLE_CPUS;

    set->srcu = nullptr;
    set->tags = nullptr;
    set->shared_tags = nullptr;
    for (auto& m : set->map)
        m.mq_map = nullptr;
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
        set->map[i].nr_queues = set->nr_hw_queues;
    }
    blk_mq_update_queue_map(set);
    if (blk_mq_alloc_set_map_and_rqs(set))
        goto fail;
    __mutex_init(&set->tag_list_lock, "&set->tag_list_lock", nullptr);
    INIT_LIST_HEAD(&set->tag_list);
    return 0;
fail:
    blk_mq_free_set_maps(set);
    return -ENOMEM;
}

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
    const int node = blk_mq_pool_node(set, hctx_idx);
    blk_mq_tags* tags = blk_mq_init_tags(depth, set->reserved_tags, node, BLK_MQ_FLAG_TO_ALLOC_POLICY(set->flags));
    if (!tags)
        return nullptr;
    const gfp_t gfp = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;
    tags->rqs = static_cast<request**>(kcalloc(depth, sizeof(request*), gfp));
    tags->static_rqs = static_cast<request**>(kcalloc(depth, sizeof(request*), gfp));
    INIT_LIST_HEAD(&tags->page_list);
    if (!tags->rqs || !tags->static_rqs) {
        blk_mq_free_rq_map(tags);
        return nullptr;
    }
    const size_t stride = blk_mq_rq_stride(set);
    size_t left = stride * depth;
    unsigned int i = 0;
    while (i < depth) {
        unsigned int order = POOL_MAX_ORDER;
        while (order && left < (PAGE_SIZE << (order - 1)))
            --order;
        page* pg;
        for (;;) {
            pg = __alloc_pages(gfp | __GFP_ZERO, order, node < 0 ? 0 : node, nullptr);
            if (pg)
                break;
            if (!order || (PAGE_SIZE << (order - 1)) < stride)
                goto fail;
            --order;
        }
        pg->private_ = order;
        list_add_tail(&pg->list, &tags->page_list);
        char* p = static_cast<char*>(page_address(pg));
        unsigned int n = unsigned((PAGE_SIZE << order) / stride);
        if (n > depth - i)
            n = depth - i;
        for (unsigned int k = 0; k < n; ++k, ++i) {
            auto* rq = reinterpret_cast<request*>(p + k * stride);
            tags->static_rqs[i] = rq;
            if (set->ops && set->ops->init_request && set->ops->init_request(set, rq, hctx_idx, unsigned(node))) {
                tags->static_rqs[i] = nullptr;
                goto fail;
            }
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

void blk_mq_free_rqs(blk_mq_tag_set* set, blk_mq_tags* tags, unsigned int hctx_idx)
{
    if (list_empty(&tags->page_list))
        return;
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
                if (rq && a >= start && a < end) {
                    WARN_ON_ONCE(atomic_read(&rq->ref) != 0);
                    cmpxchg(&drv->rqs[i], rq, static_cast<request*>(nullptr));
                }
            }
        }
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
    if (!tags)
        return;
    blk_mq_free_rqs(set, tags, hctx_idx);
    blk_mq_free_rq_map(tags);
}

// ---- Contexts -------------------------------------------------------------------

unsigned int blk_mq_get_hctx_type(u32 opf)
{
    if (opf & OPF_POLLED)
        return HCTX_TYPE_POLL;
    if ((opf & REQ_OP_MASK) == REQ_OP_READ)
        return HCTX_TYPE_READ;
    return HCTX_TYPE_DEFAULT;
}

blk_mq_hw_ctx* blk_mq_map_queue(request_queue*, u32 opf, blk_mq_ctx* ctx)
{
    return ctx->hctxs[blk_mq_get_hctx_type(opf)];
}

namespace {

void blk_mq_hctx_mark_pending(blk_mq_hw_ctx* hctx, blk_mq_ctx* ctx)
{
    const unsigned int bit = ctx->index_hw[hctx->type];
    if (!sbitmap_test_bit(&hctx->ctx_map, bit))
        sbitmap_set_bit(&hctx->ctx_map, bit);
}

bool blk_mq_hctx_has_pending(blk_mq_hw_ctx* hctx)
{
    if (!list_empty(&hctx->dispatch) || sbitmap_any_bit_set(&hctx->ctx_map))
        return true;
    elevator_queue* e = queue_elevator(hctx->queue);
    return e && e->type->ops.has_work && e->type->ops.has_work(hctx);
}

void blk_mq_update_dispatch_busy(blk_mq_hw_ctx* hctx, bool busy)
{
    unsigned int ewma = hctx->dispatch_busy;
    if (!ewma && !busy)
        return;
    ewma = (ewma * 7 + (busy ? 16u : 0u)) / 8;
    hctx->dispatch_busy = ewma;
}

void blk_mq_run_work_fn(work_struct* work);
int blk_mq_dispatch_wake(wait_entry* wait, unsigned mode, int flags, void* key);
void blk_mq_requeue_work(work_struct* work);
void blk_mq_timeout_work(work_struct* work);

}  // namespace

// ---- Queue set-up and teardown --------------------------------------------------

namespace {

// Serialises adding and removing the contexts' hot-plug instances.
DEFINE_MUTEX(blk_mq_cpuhp_lock);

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
    cancel_delayed_work_sync(&hctx->run_work);
    if (blk_mq_hw_queue_mapped(hctx))
        blk_mq_tag_idle(hctx);
    // Tag iterations must not find the flush request any more.
    if (blk_queue_init_done(q) && set->tags[idx]) {
        blk_mq_tags* tags = set->tags[idx];
        request* flush_rq = hctx->flush_queue->flush_rq;
        for (unsigned int i = 0; i < set->queue_depth; ++i)
            cmpxchg(&tags->rqs[i], flush_rq, static_cast<request*>(nullptr));
        WARN_ON_ONCE(atomic_read(&flush_rq->ref) > 1);
        spin_irq_guard guard(&tags->lock);
    }
    if (set->ops->exit_request)
        set->ops->exit_request(set, hctx->flush_queue->flush_rq, idx);
    if (set->ops->exit_hctx)
        set->ops->exit_hctx(hctx, idx);
    q->hctx_table[idx] = nullptr;
    list_add(&hctx->hctx_list, &q->unused_hctx_list);
}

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
    hctx_table_block* replaced;
    blk_mq_hw_ctx* slots[];
};

hctx_table_block* hctx_table_block_of(blk_mq_hw_ctx** slots)
{
    return slots ? reinterpret_cast<hctx_table_block*>(reinterpret_cast<char*>(slots) -
                                                       offsetof(hctx_table_block, slots))
                 : nullptr;
}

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
        unsigned int size = set->nr_hw_queues > q->nr_hw_queues ? set->nr_hw_queues : q->nr_hw_queues;
        if (size > q->nr_hw_queues || !q->hctx_table) {
            auto* b = static_cast<hctx_table_block*>(
                kzalloc(sizeof(hctx_table_block) + size * sizeof(blk_mq_hw_ctx*), GFP_KERNEL));
            if (!b)
                return;
            b->replaced = hctx_table_block_of(q->hctx_table);
            for (unsigned int i = 0; q->hctx_table && i < q->nr_hw_queues; ++i)
                b->slots[i] = q->hctx_table[i];
            WRITE_ONCE(q->hctx_table, b->slots);
        }
        unsigned int i = 0;
        for (; i < set->nr_hw_queues; ++i) {
            int node = blk_mq_pool_node(set, i);
            int old_node = 0;
            blk_mq_hw_ctx* old_hctx = q->hctx_table[i];
            if (old_hctx) {
                old_node = old_hctx->numa_node;
                blk_mq_exit_hctx(q, set, old_hctx, i);
            }
            if (!blk_mq_alloc_and_init_hctx(set, q, i, node)) {
                if (!old_hctx)
                    break;
                pr_warn("Allocate new hctx on node %d fails, fallback to previous one on node %d\n", node,
                        old_node);
                if (blk_mq_alloc_and_init_hctx(set, q, i, old_node))
                    continue;
                // Not even there: the old context serves on rather than
                // leave its slot empty; failing that the loop stops here.
                list_del_init(&old_hctx->hctx_list);
                if (blk_mq_init_hctx(q, set, old_hctx, i)) {
                    list_add(&old_hctx->hctx_list, &q->unused_hctx_list);
                    break;
                }
            }
        }
        // Stopping early keeps the old count (the contexts from i on are
        // gone then; a queue that had none gets none).
        unsigned int old = q->nr_hw_queues;
        if (i != set->nr_hw_queues) {
            unsigned int keep = old < i ? old : i;
            q->nr_hw_queues = keep;
        } else {
            q->nr_hw_queues = set->nr_hw_queues;
        }
        unsigned int top = size;
        for (unsigned int j = q->nr_hw_queues; j < top; ++j)
            if (q->hctx_table[j])
                blk_mq_exit_hctx(q, set, q->hctx_table[j], j);
    }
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
        sbitmap_resize(&hctx->ctx_map, NR_POSSIBLE_CPUS);
    }
    for (unsigned int cpu = 0; cpu < NR_POSSIBLE_CPUS; ++cpu) {
        blk_mq_ctx* ctx = &q->queue_ctx[cpu];
        for (unsigned int j = 0; j < HCTX_MAX_TYPES; ++j) {
            if (j >= set->nr_maps || !set->map[j].nr_queues) {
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
            if (hctx->nr_ctx && hctx->ctxs[hctx->nr_ctx - 1] == ctx)
                continue;
            ctx->index_hw[j] = hctx->nr_ctx;
            hctx->ctxs[hctx->nr_ctx++] = ctx;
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
    if (list_is_singular(&set->tag_list)) {
        set->flags &= ~BLK_MQ_F_TAG_QUEUE_SHARED;
        blk_mq_update_tag_set_shared(set, false);
    }
}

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

}  // namespace

void blk_mq_release(request_queue* q)
{
    for (unsigned int i = 0; q->hctx_table && i < q->nr_hw_queues; ++i)
        WARN_ON_ONCE(q->hctx_table[i] && list_empty(&q->hctx_table[i]->hctx_list));
    blk_mq_hw_ctx* hctx;
    blk_mq_hw_ctx* next;
    list_for_each_entry_safe(hctx, next, &q->unused_hctx_list, hctx_list) {
        list_del_init(&hctx->hctx_list);
        kobject_put(&hctx->kobj);
    }
    blk_mq_free_hctx_tables(q);
    if (q->mq_kobj)
        blk_mq_sysfs_deinit(q);
}

request_queue* blk_mq_init_queue(blk_mq_tag_set* set)
{
    request_queue* q = blk_alloc_queue(set->numa_node);
    if (!q)
        return ERR_PTR<request_queue>(-ENOMEM);
    q->queuedata = nullptr;
    q->mq_ops = set->ops;
    q->tag_set = set;
    auto* ctxs = static_cast<blk_mq_ctxs*>(kzalloc(sizeof(blk_mq_ctxs), GFP_KERNEL));
    if (ctxs)
        ctxs->queue_ctx = static_cast<blk_mq_ctx*>(kcalloc(NR_POSSIBLE_CPUS, sizeof(blk_mq_ctx), GFP_KERNEL));
    if (!ctxs || !ctxs->queue_ctx) {
        kfree(ctxs);
        q->mq_ops = nullptr;
        blk_put_queue(q);
        return ERR_PTR<request_queue>(-ENOMEM);
    }
    for (unsigned int cpu = 0; cpu < NR_POSSIBLE_CPUS; ++cpu)
        ctxs->queue_ctx[cpu].ctxs = ctxs;
    q->mq_kobj = &ctxs->kobj;
    q->queue_ctx = ctxs->queue_ctx;
    blk_mq_sysfs_init(q);
    q->nr_hw_queues = 0;
    blk_mq_realloc_hw_ctxs(set, q);
    if (!q->nr_hw_queues) {
        blk_mq_release(q);
        q->mq_ops = nullptr;
        blk_put_queue(q);
        return ERR_PTR<request_queue>(-ENOMEM);
    }
    INIT_WORK(&q->timeout_work, blk_mq_timeout_work);
    blk_queue_rq_timeout(q, set->timeout ? set->timeout : BLK_MQ_DEFAULT_TIMEOUT);
    blk_queue_flag_set(QF_IO_STAT, q);
    blk_queue_flag_set(QF_SAME_COMP, q);
    blk_queue_flag_set(QF_NOWAIT, q);
    if (set->nr_maps > HCTX_TYPE_POLL && set->map[HCTX_TYPE_POLL].nr_queues)
        blk_queue_flag_set(QF_POLL, q);
    else
        blk_queue_flag_clear(QF_POLL, q);
    INIT_DELAYED_WORK(&q->requeue_work, blk_mq_requeue_work);
    INIT_LIST_HEAD(&q->requeue_list);
    INIT_LIST_HEAD(&q->flush_list);
    INIT_LIST_HEAD(&q->tag_set_list);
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
    return q;
}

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
    elevator_type* type;
};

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

void __blk_mq_update_nr_hw_queues(blk_mq_tag_set* set, int nr_hw_queues)
{
    mutex_assert_held(&set->tag_list_lock);
    const unsigned int prev_nr_hw_queues = set->nr_hw_queues;
    if (set->nr_maps == 1 && unsigned(nr_hw_queues) > NR_POSSIBLE_CPUS)
        nr_hw_queues = int(NR_POSSIBLE_CPUS);
    if (nr_hw_queues < 1)
        return;
    if (set->nr_maps == 1 && unsigned(nr_hw_queues) == set->nr_hw_queues)
        return;
    const unsigned int nr = unsigned(nr_hw_queues);
    list_head head;
    INIT_LIST_HEAD(&head);
    request_queue* q;
    list_for_each_entry(q, &set->tag_list, tag_set_list)
        blk_mq_freeze_queue(q);
    bool switched = true;
    list_for_each_entry(q, &set->tag_list, tag_set_list) {
        if (!blk_mq_elv_switch_none(&head, q)) {
            switched = false;
            break;
        }
    }
    if (switched) {
        list_for_each_entry(q, &set->tag_list, tag_set_list)
            blk_mq_sysfs_unregister_hctxs(q);
        bool ok = true;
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
                set->nr_hw_queues = count;
                blk_mq_update_queue_map(set);
                bool fell_back = false;
                list_for_each_entry(q, &set->tag_list, tag_set_list) {
                    blk_mq_realloc_hw_ctxs(set, q);
                    if (set->nr_maps > HCTX_TYPE_POLL && set->map[HCTX_TYPE_POLL].nr_queues)
                        blk_queue_flag_set(QF_POLL, q);
                    else
                        blk_queue_flag_clear(QF_POLL, q);
                    if (q->nr_hw_queues != set->nr_hw_queues) {
                        int cur = int(q->nr_hw_queues);
                        pr_warn("Increasing nr_hw_queues to %d fails, fallback to %d\n", int(count),
                                int(prev_nr_hw_queues));
                        for (unsigned int i = prev_nr_hw_queues; i < unsigned(cur > 0 ? cur : 0); ++i)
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

void blk_mq_update_nr_hw_queues(blk_mq_tag_set* set, int nr_hw_queues)
{
    mutex_guard g(&set->tag_list_lock);
    __blk_mq_update_nr_hw_queues(set, nr_hw_queues);
}

// ---- CPU hot plug --------------------------------------------------------------------

namespace {

bool blk_mq_hctx_has_request(request* rq, void* data)
{
    auto* hctx = static_cast<blk_mq_hw_ctx*>(data);
    if (rq->hctx == hctx) {
        hctx->run_count = ~0ul;  // found: stop here
        return false;
    }
    return true;
}

bool blk_mq_hctx_has_requests(blk_mq_hw_ctx* hctx)
{
    blk_mq_tags* tags = hctx->sched_tags ? hctx->sched_tags : hctx->tags;
    if (!tags)
        return false;
    unsigned long saved = hctx->run_count;
    hctx->run_count = 0;
    blk_mq_all_tag_iter(tags, blk_mq_hctx_has_request, hctx);
    bool found = hctx->run_count == ~0ul;
    hctx->run_count = saved;
    return found;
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

bool blk_mq_cpu_mapped_to_hctx(unsigned int cpu, blk_mq_hw_ctx* hctx)
{
    blk_mq_tag_set* set = hctx->queue->tag_set;
    if (hctx->type >= set->nr_maps || !set->map[hctx->type].mq_map)
        return false;
    return set->map[hctx->type].mq_map[cpu] == hctx->queue_num;
}

}  // namespace

int blk_mq_hctx_notify_offline(unsigned int cpu, hlist_node* node)
{
    blk_mq_hw_ctx* hctx = container_of(node, blk_mq_hw_ctx, cpuhp_online);
    if (!hctx->nr_ctx || !blk_mq_cpu_mapped_to_hctx(cpu, hctx) || !blk_mq_last_cpu_in_hctx(cpu, hctx))
        return 0;
    set_bit(BLK_MQ_S_INACTIVE, &hctx->state);
    // Requests of this context still allocated finish before the CPU goes.
    if (percpu_ref_tryget(&hctx->queue->usage_counter)) {
        while (blk_mq_hctx_has_requests(hctx))
            msleep(5);
        percpu_ref_put(&hctx->queue->usage_counter);
    }
    return 0;
}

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
        spin_guard g(&ctx->lock);
        if (!list_empty(&ctx->rq_lists[type])) {
            list_splice_init(&ctx->rq_lists[type], &tmp);
            sbitmap_clear_bit(&hctx->ctx_map, ctx->index_hw[type]);
        }
    }
    if (list_empty(&tmp))
        return 0;
    {
        spin_guard g(&hctx->lock);
        list_splice_tail_init(&tmp, &hctx->dispatch);
    }
    blk_mq_run_hw_queue(hctx, true);
    return 0;
}

// ---- Requests ---------------------------------------------------------------

namespace {

request* blk_mq_rq_ctx_init(blk_mq_alloc_data* data, blk_mq_tags* tags, unsigned int tag)
{
    request_queue* q = data->queue;
    request* rq = tags->static_rqs[tag];
    rq->queue = q;
    rq->ctx = data->ctx;
    rq->hctx = data->hctx;
    rq->cmd_flags = data->cmd_flags;
    u32 flags = data->rq_flags;
    if (data->flags & BLK_MQ_REQ_PM)
        flags |= RQF_PM;
    if (test_bit(QF_IO_STAT, &q->queue_flags))
        flags |= RQF_IO_STAT;
    rq->rq_flags = flags;
    if (flags & RQF_SCHED_TAGS) {
        rq->tag = -1;
        rq->sched_tag = int(tag);
    } else {
        rq->tag = int(tag);
        rq->sched_tag = -1;
    }
    rq->timeout = 0;
    rq->part = nullptr;
    rq->io_start_time_ns = 0;
    rq->stats_sectors = 0;
    rq->nr_phys_segments = 0;
    rq->end_io = nullptr;
    rq->end_io_data = nullptr;
    INIT_LIST_HEAD(&rq->queuelist);
    rq->deadline = 0;
    atomic_set(&rq->ref, 1);
    if (flags & RQF_USE_SCHED) {
        INIT_HLIST_NODE(&rq->hash);
        RB_CLEAR_NODE(&rq->rb);
        elevator_queue* e = queue_elevator(q);
        if (e->type->ops.prepare_request)
            e->type->ops.prepare_request(rq);
    }
    return rq;
}

void blk_mq_rq_time_init(request* rq)
{
    rq->start_time_ns = rq_needs_time(rq) ? ktime_get_ns() : 0;
}

request* __blk_mq_alloc_requests(blk_mq_alloc_data* data)
{
    request_queue* q = data->queue;
    if (data->cmd_flags & OPF_NOWAIT)
        data->flags |= BLK_MQ_REQ_NOWAIT;
    if (elevator_queue* e = queue_elevator(q)) {
        data->rq_flags |= RQF_SCHED_TAGS;
        // Flushes and passthrough requests bypass the scheduler.
        if ((data->cmd_flags & REQ_OP_MASK) != REQ_OP_FLUSH && !op_is_passthrough(data->cmd_flags)) {
            data->rq_flags |= RQF_USE_SCHED;
            WARN_ON_ONCE(data->flags & BLK_MQ_REQ_RESERVED);
            if (e->type->ops.limit_depth)
                e->type->ops.limit_depth(data->cmd_flags, data);
        }
    }
    for (;;) {
        data->ctx = blk_mq_get_ctx(q);
        data->hctx = blk_mq_map_queue(q, data->cmd_flags, data->ctx);
        if (!(data->rq_flags & RQF_SCHED_TAGS))
            blk_mq_tag_busy(data->hctx);
        if (data->flags & BLK_MQ_REQ_RESERVED)
            data->rq_flags |= RQF_RESV;
        blk_mq_tags* tags = (data->rq_flags & RQF_SCHED_TAGS) ? data->hctx->sched_tags : data->hctx->tags;
        if (data->nr_tags > 1) {
            unsigned int offset;
            unsigned long mask = blk_mq_get_tags(data, int(data->nr_tags), &offset);
            if (mask) {
                unsigned int nr = 0;
                for (unsigned int i = 0; mask; ++i) {
                    if (!(mask & (1ul << i)))
                        continue;
                    mask &= ~(1ul << i);
                    rq_list_push(data->cached_rq, blk_mq_rq_ctx_init(data, tags, offset + i));
                    ++nr;
                }
                if (nr > 1)
                    percpu_ref_get_many(&q->usage_counter, nr - 1);
                data->nr_tags -= nr;
                request* rq = rq_list_pop(data->cached_rq);
                // Its link served the cache list.
                INIT_LIST_HEAD(&rq->queuelist);
                blk_mq_rq_time_init(rq);
                return rq;
            }
            data->nr_tags = 1;
        }
        unsigned int tag = blk_mq_get_tag(data);
        if (tag == BLK_MQ_NO_TAG) {
            if (data->flags & BLK_MQ_REQ_NOWAIT)
                return nullptr;
            msleep(3);
            continue;
        }
        request* rq = blk_mq_rq_ctx_init(data, tags, tag);
        blk_mq_rq_time_init(rq);
        return rq;
    }
}

bool rq_usable_for(const request* rq, u32 opf, bool read_may_use_default)
{
    unsigned int want = blk_mq_get_hctx_type(opf);
    unsigned int have = rq->hctx->type;
    if (want != have && !(read_may_use_default && want == HCTX_TYPE_READ && have == HCTX_TYPE_DEFAULT))
        return false;
    const u32 f = OPF_FUA | OPF_PREFLUSH;
    return !(rq->cmd_flags & f) == !(opf & f);
}

}  // namespace

request* blk_mq_alloc_request(request_queue* q, u32 opf, u32 flags)
{
    request* rq = nullptr;
    blk_plug* plug = current->plug;
    if (plug) {
        if (!plug->cached_rq && plug->nr_ios > 1 && !blk_queue_enter(q, flags)) {
            blk_mq_alloc_data data{};
            data.queue = q;
            data.flags = flags;
            data.cmd_flags = opf;
            data.nr_tags = plug->nr_ios;
            data.cached_rq = &plug->cached_rq;
            plug->nr_ios = 1;
            request* got = __blk_mq_alloc_requests(&data);
            if (got)
                rq_list_push(&plug->cached_rq, got);
            else
                blk_queue_exit(q);
        }
        request* first = plug->cached_rq;
        if (first && first->queue == q && rq_usable_for(first, opf, false)) {
            rq = rq_list_pop(&plug->cached_rq);
            blk_mq_rq_time_init(rq);
            rq->cmd_flags = opf;
            INIT_LIST_HEAD(&rq->queuelist);
        }
    }
    if (!rq) {
        int err = blk_queue_enter(q, flags);
        if (err)
            return ERR_PTR<request>(err);
        blk_mq_alloc_data data{};
        data.queue = q;
        data.flags = flags;
        data.cmd_flags = opf;
        data.nr_tags = 1;
        rq = __blk_mq_alloc_requests(&data);
        if (!rq) {
            blk_queue_exit(q);
            return ERR_PTR<request>(-EWOULDBLOCK);
        }
    }
    rq->data_len = 0;
    rq->sector = SECTOR_UNSET;
    rq->bio = rq->biotail = nullptr;
    return rq;
}

void __blk_mq_free_request(request* rq)
{
    request_queue* q = rq->queue;
    blk_mq_hw_ctx* hctx = rq->hctx;
    blk_mq_ctx* ctx = rq->ctx;
    rq->hctx = nullptr;
    if (rq->rq_flags & RQF_MQ_INFLIGHT) {
        if (blk_mq_is_shared_tags(hctx->flags))
            atomic_dec(&q->nr_active_requests_shared_tags);
        else
            atomic_dec(&hctx->nr_active);
    }
    if (rq->tag != -1) {
        hctx->tags->rqs[rq->tag] = nullptr;
        blk_mq_put_tag(hctx->tags, ctx, unsigned(rq->tag));
    }
    if (rq->sched_tag != -1)
        blk_mq_put_tag(hctx->sched_tags, ctx, unsigned(rq->sched_tag));
    if (test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state)) {
        clear_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
        blk_mq_run_hw_queue(hctx, true);
    }
    blk_queue_exit(q);
}

void blk_mq_free_request(request* rq)
{
    blk_mq_sched_finish_request(rq);
    rq_qos_done(rq->queue, rq);
    rq->state = MQ_RQ_IDLE;
    int old = atomic_read(&rq->ref);
    WARN_ON_ONCE(old <= 0 && old > -128);
    if (atomic_dec_and_test(&rq->ref))
        __blk_mq_free_request(rq);
}

void blk_mq_free_plug_rqs(blk_plug* plug)
{
    while (request* rq = rq_list_pop(&plug->cached_rq))
        blk_mq_free_request(rq);
}

void blk_mq_put_rq_ref(request* rq)
{
    // The flush request's completion drops its references itself.
    if (is_flush_rq(rq)) {
        if (rq->end_io(rq, STATUS_OK) == RQ_END_IO_FREE)
            blk_mq_free_request(rq);
        return;
    }
    int old = atomic_read(&rq->ref);
    WARN_ON_ONCE(old <= 0);
    if (atomic_dec_and_test(&rq->ref))
        __blk_mq_free_request(rq);
}

// ---- Submission -------------------------------------------------------------------

namespace {

void blk_add_rq_to_plug(blk_plug* plug, request* rq)
{
    request* last = plug->mq_list;
    if (plug->rq_count &&
        (plug->rq_count >= (plug->multiple_queues ? 2 * BLK_MAX_REQUEST_COUNT : BLK_MAX_REQUEST_COUNT) ||
         (!test_bit(QF_NOMERGES, &rq->queue->queue_flags) && last && last->data_len >= BLK_PLUG_FLUSH_SIZE))) {
        blk_mq_flush_plug_list(plug, false);
        last = nullptr;
    }
    if (last && last->queue != rq->queue)
        plug->multiple_queues = true;
    if (rq->rq_flags & RQF_SCHED_TAGS)
        plug->has_elevator = true;
    rq_list_push(&plug->mq_list, rq);
    plug->rq_count++;
}

void blk_account_io_start(request* rq)
{
    if (!(rq->rq_flags & RQF_IO_STAT) || blk_rq_is_passthrough(rq))
        return;
    rq->part = rq->bio ? rq->bio->bdev : rq->queue->disk->part0;
    if (!rq->part)
        return;
    update_io_ticks(rq->part, jiffies, false);
    rq->part->bd_stats.in_flight[op_is_write(rq->cmd_flags) ? 1 : 0]++;
}

void blk_mq_bio_to_request(request* rq, bio* b, unsigned int nr_segs)
{
    if (b->opf & OPF_RAHEAD)
        rq->cmd_flags |= OPF_FAILFAST_DEV | OPF_FAILFAST_TRANSPORT | OPF_FAILFAST_DRIVER;
    rq->sector = b->iter.sector;
    rq->nr_phys_segments = u16(nr_segs);
    rq->data_len = b->iter.size;
    rq->bio = rq->biotail = b;
    b->next = nullptr;
    rq->ioprio = b->ioprio;
    blk_account_io_start(rq);
}

void blk_mq_try_issue_directly(blk_mq_hw_ctx* hctx, request* rq);

}  // namespace

void blk_mq_submit_bio(bio* b)
{
    request_queue* q = bdev_get_queue(b->bdev);
    blk_plug* plug = current->plug;
    unsigned int nr_segs = 1;
    request* rq = nullptr;
    const bool may_exceed = bio_may_exceed_limits(b, &q->limits);

    if (plug && plug->cached_rq && plug->cached_rq->queue == q) {
        if (may_exceed) {
            b = __bio_split_to_limits(b, &q->limits, &nr_segs);
            if (!b)
                return;
        }
        if (blk_mq_attempt_bio_merge(q, b, nr_segs))
            return;
        request* cached = plug->cached_rq;
        if (rq_usable_for(cached, b->opf, true)) {
            rq = rq_list_pop(&plug->cached_rq);
            rq_qos_throttle(q, b);
            blk_mq_rq_time_init(rq);
            rq->cmd_flags = b->opf;
            INIT_LIST_HEAD(&rq->queuelist);
        } else {
            percpu_ref_get(&q->usage_counter);
        }
    } else {
        if (bio_queue_enter(b))
            return;
        if (may_exceed) {
            b = __bio_split_to_limits(b, &q->limits, &nr_segs);
            if (!b) {
                blk_queue_exit(q);
                return;
            }
        }
    }

    if (!rq) {
        if (blk_mq_attempt_bio_merge(q, b, nr_segs)) {
            blk_queue_exit(q);
            return;
        }
        rq_qos_throttle(q, b);
        blk_mq_alloc_data data{};
        data.queue = q;
        data.nr_tags = 1;
        data.cmd_flags = b->opf;
        if (plug) {
            data.nr_tags = plug->nr_ios;
            plug->nr_ios = 1;
            data.cached_rq = &plug->cached_rq;
        }
        rq = __blk_mq_alloc_requests(&data);
        if (!rq) {
            rq_qos_cleanup(q, b);
            if (b->opf & OPF_NOWAIT) {
                bio_set_flag(b, BIOF_QUIET);
                b->status = STATUS_AGAIN;
                bio_endio(b);
            } else {
                bio_io_error(b);
            }
            blk_queue_exit(q);
            return;
        }
    }

    rq_qos_track(q, rq, b);
    blk_mq_bio_to_request(rq, b, nr_segs);
    if (op_is_flush(b->opf) && blk_insert_flush(rq))
        return;
    if (plug) {
        blk_add_rq_to_plug(plug, rq);
        return;
    }
    blk_mq_hw_ctx* hctx = rq->hctx;
    if ((rq->rq_flags & RQF_USE_SCHED) ||
        (hctx->dispatch_busy && (q->nr_hw_queues == 1 || !op_is_sync(b->opf)))) {
        blk_mq_insert_request(rq, 0);
        blk_mq_run_hw_queue(hctx, true);
    } else {
        dispatch_section section(hctx);
        blk_mq_try_issue_directly(hctx, rq);
    }
}

// ---- Dispatch ---------------------------------------------------------------------

void blk_mq_delay_run_hw_queue(blk_mq_hw_ctx* hctx, unsigned long msecs)
{
    if (blk_mq_hctx_stopped(hctx))
        return;
    kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &hctx->run_work, msecs_to_jiffies(unsigned(msecs)));
}

namespace {

void blk_mq_sched_dispatch_requests(blk_mq_hw_ctx* hctx);

}  // namespace

void blk_mq_run_hw_queue(blk_mq_hw_ctx* hctx, bool async)
{
    WARN_ON_ONCE(!async && in_interrupt());
    request_queue* q = hctx->queue;
    bool need_run;
    {
        dispatch_section section(hctx);
        need_run = !blk_queue_quiesced(q) && blk_mq_hctx_has_pending(hctx);
    }
    if (!need_run) {
        irq_save_guard irqs;
        dispatch_section section(hctx);
        need_run = !blk_queue_quiesced(q) && blk_mq_hctx_has_pending(hctx);
        if (!need_run)
            return;
    }
    if (async) {
        blk_mq_delay_run_hw_queue(hctx, 0);
        return;
    }
    dispatch_section section(hctx);
    blk_mq_sched_dispatch_requests(hctx);
}

// The runs below skip a slot whose context is being replaced by a change of
// the hardware-queue count (the queue is frozen then: nothing is lost).
void blk_mq_run_hw_queues(request_queue* q, bool async)
{
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i) {
        blk_mq_hw_ctx* hctx = q->hctx_table[i];
        if (hctx && !blk_mq_hctx_stopped(hctx))
            blk_mq_run_hw_queue(hctx, async);
    }
}

namespace {

void blk_mq_delay_run_hw_queues(request_queue* q, unsigned long msecs)
{
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i) {
        blk_mq_hw_ctx* hctx = q->hctx_table[i];
        if (!hctx || blk_mq_hctx_stopped(hctx) || delayed_work_pending(&hctx->run_work))
            continue;
        blk_mq_delay_run_hw_queue(hctx, msecs);
    }
}

void blk_mq_run_work_fn(work_struct* work)
{
    auto* hctx = container_of(to_delayed_work(work), blk_mq_hw_ctx, run_work);
    dispatch_section section(hctx);
    blk_mq_sched_dispatch_requests(hctx);
}

int blk_mq_get_dispatch_budget(request_queue* q)
{
    if (q->mq_ops->get_budget)
        return q->mq_ops->get_budget(q);
    return 0;
}

void blk_mq_put_dispatch_budget(request_queue* q, int token)
{
    if (q->mq_ops->put_budget)
        q->mq_ops->put_budget(q, token);
}

void blk_mq_set_rq_budget_token(request* rq, int token)
{
    if (token < 0)
        return;
    if (rq->queue->mq_ops->set_rq_budget_token)
        rq->queue->mq_ops->set_rq_budget_token(rq, token);
}

int blk_mq_get_rq_budget_token(request* rq)
{
    if (rq->queue->mq_ops->get_rq_budget_token)
        return rq->queue->mq_ops->get_rq_budget_token(rq);
    return -1;
}

void blk_mq_inc_active(request* rq)
{
    if (blk_mq_is_shared_tags(rq->hctx->flags))
        atomic_inc(&rq->queue->nr_active_requests_shared_tags);
    else
        atomic_inc(&rq->hctx->nr_active);
}

void blk_mq_dec_active(request* rq)
{
    if (blk_mq_is_shared_tags(rq->hctx->flags))
        atomic_dec(&rq->queue->nr_active_requests_shared_tags);
    else
        atomic_dec(&rq->hctx->nr_active);
}

bool __blk_mq_get_driver_tag(blk_mq_hw_ctx* hctx, request* rq)
{
    if (rq->tag == -1) {
        blk_mq_tag_busy(hctx);
        blk_mq_alloc_data data{};
        data.queue = rq->queue;
        data.flags = BLK_MQ_REQ_NOWAIT;
        if (rq->sched_tag >= 0 && hctx->sched_tags &&
            unsigned(rq->sched_tag) < hctx->sched_tags->nr_reserved_tags)
            data.flags |= BLK_MQ_REQ_RESERVED;
        data.cmd_flags = rq->cmd_flags;
        data.ctx = rq->ctx;
        data.hctx = hctx;
        unsigned int tag = blk_mq_get_tag(&data);
        if (tag == BLK_MQ_NO_TAG)
            return false;
        rq->tag = int(tag);
    }
    if ((hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED) && !(rq->rq_flags & RQF_MQ_INFLIGHT)) {
        rq->rq_flags |= RQF_MQ_INFLIGHT;
        blk_mq_inc_active(rq);
    }
    hctx->tags->rqs[rq->tag] = rq;
    return true;
}

bool blk_mq_get_driver_tag(request* rq)
{
    blk_mq_hw_ctx* hctx = rq->hctx;
    if (rq->tag != -1 && !(hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED)) {
        hctx->tags->rqs[rq->tag] = rq;
        return true;
    }
    return __blk_mq_get_driver_tag(hctx, rq);
}

}  // namespace

void blk_mq_put_driver_tag(request* rq)
{
    if (rq->tag == -1 || rq->sched_tag == -1)
        return;
    blk_mq_put_tag(rq->hctx->tags, rq->ctx, unsigned(rq->tag));
    rq->tag = -1;
    if (rq->rq_flags & RQF_MQ_INFLIGHT) {
        rq->rq_flags &= ~RQF_MQ_INFLIGHT;
        blk_mq_dec_active(rq);
    }
}

namespace {

int blk_mq_dispatch_wake(wait_entry* wait, unsigned, int, void*)
{
    auto* hctx = container_of(wait, blk_mq_hw_ctx, dispatch_wait);
    if (!list_empty(&wait->link)) {
        list_del_init(&wait->link);
        atomic_dec(&hctx->tags->bitmap_tags.ws_active);
    }
    blk_mq_run_hw_queue(hctx, true);
    return 1;
}

// Waits for a driver tag by queueing the context's wait entry on a tag
// bitmap; true when a tag came at the last try.
bool blk_mq_mark_tag_wait(blk_mq_hw_ctx* hctx, request* rq)
{
    if (!(hctx->flags & (BLK_MQ_F_TAG_QUEUE_SHARED | BLK_MQ_F_TAG_HCTX_SHARED))) {
        if (!test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
            set_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
        return blk_mq_get_driver_tag(rq);
    }
    wait_entry* wait = &hctx->dispatch_wait;
    if (!list_empty(&wait->link))
        return false;
    sbitmap_queue* sbq = &hctx->tags->bitmap_tags;
    if (rq->sched_tag >= 0 && hctx->sched_tags && unsigned(rq->sched_tag) < hctx->sched_tags->nr_reserved_tags)
        sbq = &hctx->tags->breserved_tags;
    int idx = atomic_read(&hctx->wait_index);
    atomic_cmpxchg(&hctx->wait_index, idx, (idx + 1) % 8);
    waitqueue_head* wq = &sbq->ws[idx].wait;
    {
        spin_irqsave_guard guard(&wq->lock);
        if (!list_empty(&wait->link))
            return false;
        atomic_inc(&sbq->ws_active);
        wait->flags &= ~WAIT_EXCLUSIVE;
        list_add(&wait->link, &wq->entries);
    }
    smp_mb();
    if (!blk_mq_get_driver_tag(rq))
        return false;
    spin_irqsave_guard guard(&wq->lock);
    list_del_init(&wait->link);
    atomic_dec(&sbq->ws_active);
    return true;
}

enum prep_dispatch { PREP_DISPATCH_OK, PREP_DISPATCH_NO_BUDGET, PREP_DISPATCH_NO_TAG };

prep_dispatch blk_mq_prep_dispatch_rq(request* rq, bool need_budget)
{
    int budget_token = -1;
    if (need_budget) {
        budget_token = blk_mq_get_dispatch_budget(rq->queue);
        if (budget_token < 0) {
            blk_mq_put_driver_tag(rq);
            return PREP_DISPATCH_NO_BUDGET;
        }
        blk_mq_set_rq_budget_token(rq, budget_token);
    }
    if (!blk_mq_get_driver_tag(rq) && !blk_mq_mark_tag_wait(rq->hctx, rq)) {
        if (need_budget)
            blk_mq_put_dispatch_budget(rq->queue, budget_token);
        return PREP_DISPATCH_NO_TAG;
    }
    return PREP_DISPATCH_OK;
}

void blk_mq_release_budgets(request_queue* q, list_head* list)
{
    request* rq;
    list_for_each_entry(rq, list, queuelist)
    {
        int token = blk_mq_get_rq_budget_token(rq);
        if (token >= 0)
            blk_mq_put_dispatch_budget(q, token);
    }
}

void __blk_mq_requeue_request(request* rq);

// Sends a list of requests of one context to the driver: true when the
// whole list went.
bool blk_mq_dispatch_rq_list(blk_mq_hw_ctx* hctx, list_head* list, unsigned int nr_budgets)
{
    request_queue* q = hctx->queue;
    if (list_empty(list))
        return false;
    LIST_HEAD(zone_list);
    blk_status ret = STATUS_OK;
    prep_dispatch prep = PREP_DISPATCH_OK;
    bool needs_resource = false;
    unsigned int queued = 0;
    do {
        request* rq = list_first_entry(list, request, queuelist);
        WARN_ON_ONCE(rq->hctx != hctx);
        prep = blk_mq_prep_dispatch_rq(rq, !nr_budgets);
        if (prep != PREP_DISPATCH_OK)
            break;
        list_del_init(&rq->queuelist);
        blk_mq_queue_data bd = {.rq = rq, .last = list_empty(list)};
        if (nr_budgets)
            nr_budgets--;
        ret = q->mq_ops->queue_rq(hctx, &bd);
        switch (ret) {
        case STATUS_OK:
            queued++;
            break;
        case STATUS_RESOURCE:
            needs_resource = true;
            [[fallthrough]];
        case STATUS_DEVICE_RESOURCE:
            list_add(&rq->queuelist, list);
            __blk_mq_requeue_request(rq);
            break;
        case STATUS_ZONE_RESOURCE:
            list_add(&rq->queuelist, &zone_list);
            __blk_mq_requeue_request(rq);
            needs_resource = true;
            break;
        default:
            blk_mq_end_request(rq, ret);
            break;
        }
        if (ret == STATUS_RESOURCE || ret == STATUS_DEVICE_RESOURCE)
            break;
    } while (!list_empty(list));

    if (!list_empty(&zone_list))
        list_splice_tail_init(&zone_list, list);
    if ((!list_empty(list) || ret != STATUS_OK) && q->mq_ops->commit_rqs && queued)
        q->mq_ops->commit_rqs(hctx);
    if (list_empty(list)) {
        blk_mq_update_dispatch_busy(hctx, false);
        return true;
    }
    const bool no_tag = prep == PREP_DISPATCH_NO_TAG &&
                        (hctx->flags & (BLK_MQ_F_TAG_QUEUE_SHARED | BLK_MQ_F_TAG_HCTX_SHARED));
    if (nr_budgets)
        blk_mq_release_budgets(q, list);
    {
        spin_guard guard(&hctx->lock);
        list_splice_tail_init(list, &hctx->dispatch);
    }
    smp_mb();
    const bool restart = test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
    if (prep == PREP_DISPATCH_NO_BUDGET)
        needs_resource = true;
    if (!restart || (no_tag && list_empty(&hctx->dispatch_wait.link)))
        blk_mq_run_hw_queue(hctx, true);
    else if (needs_resource)
        blk_mq_delay_run_hw_queue(hctx, BLK_MQ_RESOURCE_DELAY);
    blk_mq_update_dispatch_busy(hctx, true);
    return false;
}

void blk_mq_flush_busy_ctxs(blk_mq_hw_ctx* hctx, list_head* list)
{
    for (unsigned int i = 0; i < hctx->nr_ctx; ++i) {
        blk_mq_ctx* ctx = hctx->ctxs[i];
        if (!sbitmap_test_bit(&hctx->ctx_map, i))
            continue;
        spin_guard guard(&ctx->lock);
        list_splice_tail_init(&ctx->rq_lists[hctx->type], list);
        sbitmap_clear_bit(&hctx->ctx_map, i);
    }
}

request* blk_mq_dequeue_from_ctx(blk_mq_hw_ctx* hctx, blk_mq_ctx* start)
{
    unsigned int first = start ? start->index_hw[hctx->type] : 0;
    for (unsigned int n = 0; n < hctx->nr_ctx; ++n) {
        unsigned int i = (first + n) % hctx->nr_ctx;
        if (!sbitmap_test_bit(&hctx->ctx_map, i))
            continue;
        blk_mq_ctx* ctx = hctx->ctxs[i];
        spin_guard guard(&ctx->lock);
        list_head* l = &ctx->rq_lists[hctx->type];
        if (list_empty(l)) {
            sbitmap_clear_bit(&hctx->ctx_map, i);
            continue;
        }
        request* rq = list_first_entry(l, request, queuelist);
        list_del_init(&rq->queuelist);
        if (list_empty(l))
            sbitmap_clear_bit(&hctx->ctx_map, i);
        return rq;
    }
    return nullptr;
}

blk_mq_ctx* blk_mq_next_ctx(blk_mq_hw_ctx* hctx, blk_mq_ctx* ctx)
{
    unsigned int idx = ctx->index_hw[hctx->type];
    if (++idx == hctx->nr_ctx)
        idx = 0;
    return hctx->ctxs[idx];
}

// Round robin over the software contexts, one request and one budget at a
// time.
int blk_mq_do_dispatch_ctx(blk_mq_hw_ctx* hctx)
{
    request_queue* q = hctx->queue;
    blk_mq_ctx* ctx = hctx->dispatch_from;
    int ret = 0;
    do {
        if (!list_empty(&hctx->dispatch)) {
            ret = -EAGAIN;
            break;
        }
        if (!sbitmap_any_bit_set(&hctx->ctx_map))
            break;
        int budget_token = blk_mq_get_dispatch_budget(q);
        if (budget_token < 0)
            break;
        request* rq = blk_mq_dequeue_from_ctx(hctx, ctx);
        if (!rq) {
            blk_mq_put_dispatch_budget(q, budget_token);
            blk_mq_delay_run_hw_queues(q, BLK_MQ_BUDGET_DELAY);
            break;
        }
        blk_mq_set_rq_budget_token(rq, budget_token);
        LIST_HEAD(rq_list);
        list_add(&rq->queuelist, &rq_list);
        ctx = blk_mq_next_ctx(hctx, rq->ctx);
        if (!blk_mq_dispatch_rq_list(rq->hctx, &rq_list, 1))
            break;
    } while (true);
    hctx->dispatch_from = ctx;
    return ret;
}

int sched_rq_cmp(void*, const list_head* a, const list_head* b)
{
    const request* rqa = list_entry(const_cast<list_head*>(a), request, queuelist);
    const request* rqb = list_entry(const_cast<list_head*>(b), request, queuelist);
    return uintptr_t(rqa->ctx) > uintptr_t(rqb->ctx);
}

// Dispatches a list sorted by software context as same-context slices.
bool blk_mq_dispatch_hctx_list(list_head* rq_list)
{
    request* rq = list_first_entry(rq_list, request, queuelist);
    blk_mq_hw_ctx* hctx = rq->hctx;
    LIST_HEAD(hctx_list);
    unsigned int count = 0;
    request* pos;
    list_for_each_entry(pos, rq_list, queuelist) {
        if (pos->ctx != rq->ctx) {
            list_cut_before(&hctx_list, rq_list, &pos->queuelist);
            goto dispatch;
        }
        count++;
    }
    list_splice_tail_init(rq_list, &hctx_list);
dispatch:
    return blk_mq_dispatch_rq_list(hctx, &hctx_list, count);
}

constexpr unsigned long SCHED_DISPATCH_MAX_TIME = HZ;

// One round of the scheduler: 1 if something was dispatched, 0 if not,
// -EAGAIN when the dispatch list got requests again.
int __blk_mq_do_dispatch_sched(blk_mq_hw_ctx* hctx)
{
    request_queue* q = hctx->queue;
    elevator_queue* e = queue_elevator(q);
    bool multi_hctxs = false, run_queue = false, dispatched = false, busy = false;
    unsigned int max_dispatch = hctx->dispatch_busy ? 1 : q->nr_requests;
    unsigned int count = 0;
    LIST_HEAD(rq_list);
    do {
        if (e->type->ops.has_work && !e->type->ops.has_work(hctx))
            break;
        if (!list_empty(&hctx->dispatch)) {
            busy = true;
            break;
        }
        int budget_token = blk_mq_get_dispatch_budget(q);
        if (budget_token < 0)
            break;
        request* rq = e->type->ops.dispatch_request(hctx);
        if (!rq) {
            blk_mq_put_dispatch_budget(q, budget_token);
            run_queue = true;
            break;
        }
        blk_mq_set_rq_budget_token(rq, budget_token);
        list_add_tail(&rq->queuelist, &rq_list);
        count++;
        if (rq->hctx != hctx)
            multi_hctxs = true;
        // Stop at the first request that gets no driver tag: the rest
        // would not get one either.
        if (!blk_mq_get_driver_tag(rq))
            break;
    } while (count < max_dispatch);
    if (!count) {
        if (run_queue)
            blk_mq_delay_run_hw_queues(q, BLK_MQ_BUDGET_DELAY);
    } else if (multi_hctxs) {
        list_sort(nullptr, &rq_list, sched_rq_cmp);
        do {
            dispatched |= blk_mq_dispatch_hctx_list(&rq_list);
        } while (!list_empty(&rq_list));
    } else {
        dispatched = blk_mq_dispatch_rq_list(hctx, &rq_list, count);
    }
    if (busy)
        return -EAGAIN;
    return dispatched ? 1 : 0;
}

int blk_mq_do_dispatch_sched(blk_mq_hw_ctx* hctx)
{
    const unsigned long end = jiffies + SCHED_DISPATCH_MAX_TIME;
    int ret;
    do {
        ret = __blk_mq_do_dispatch_sched(hctx);
        if (ret != 1)
            break;
        if (test_tsk_need_resched(current) || time_is_before_jiffies(end)) {
            blk_mq_delay_run_hw_queue(hctx, 0);
            break;
        }
    } while (true);
    return ret;
}

int __blk_mq_sched_dispatch_requests(blk_mq_hw_ctx* hctx)
{
    bool need_dispatch = false;
    LIST_HEAD(rq_list);
    if (!list_empty(&hctx->dispatch)) {
        spin_guard guard(&hctx->lock);
        list_splice_init(&hctx->dispatch, &rq_list);
    }
    if (!list_empty(&rq_list)) {
        if (!test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
            set_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
        if (!blk_mq_dispatch_rq_list(hctx, &rq_list, 0))
            return 0;
        need_dispatch = true;
    } else {
        need_dispatch = hctx->dispatch_busy;
    }
    if (hctx->queue->elevator)
        return blk_mq_do_dispatch_sched(hctx);
    if (need_dispatch)
        return blk_mq_do_dispatch_ctx(hctx);
    blk_mq_flush_busy_ctxs(hctx, &rq_list);
    blk_mq_dispatch_rq_list(hctx, &rq_list, 0);
    return 0;
}

void blk_mq_sched_dispatch_requests(blk_mq_hw_ctx* hctx)
{
    if (blk_mq_hctx_stopped(hctx) || blk_queue_quiesced(hctx->queue))
        return;
    hctx->run_count++;
    if (__blk_mq_sched_dispatch_requests(hctx) == -EAGAIN) {
        if (__blk_mq_sched_dispatch_requests(hctx) == -EAGAIN)
            blk_mq_run_hw_queue(hctx, true);
    }
}

}  // namespace

// ---- Completion ----------------------------------------------------------------

void blk_mq_start_request(request* rq)
{
    request_queue* q = rq->queue;
    if (test_bit(QF_STATS, &q->queue_flags)) {
        rq->io_start_time_ns = ktime_get_ns();
        rq->stats_sectors = u16(rq->data_len >> 9);
        rq->rq_flags |= RQF_STATS;
    }
    if (test_bit(QF_STATS, &q->queue_flags))
        rq_qos_issue(q, rq);
    WARN_ON_ONCE(rq->state != MQ_RQ_IDLE);
    blk_add_timer(rq);
    WRITE_ONCE(rq->state, MQ_RQ_IN_FLIGHT);
    if (rq->bio && (rq->bio->opf & OPF_POLLED))
        rq->bio->cookie = rq->hctx->queue_num;
}

namespace {

unsigned int blk_rq_cur_bytes(const request* rq)
{
    const bio* b = rq->bio;
    if (!b)
        return 0;
    if (!b->iter.size || op_is_nodata(b->opf) || (b->opf & REQ_OP_MASK) == REQ_OP_DISCARD ||
        (b->opf & REQ_OP_MASK) == REQ_OP_SECURE_ERASE || (b->opf & REQ_OP_MASK) == REQ_OP_WRITE_ZEROES)
        return b->iter.size;
    const bvec* bv = &b->io_vec[b->iter.idx];
    unsigned int n = bv->bv_len - b->iter.bvec_done;
    if (n > b->iter.size)
        n = b->iter.size;
    unsigned int in_page = PAGE_SIZE - ((bv->bv_offset + b->iter.bvec_done) & (PAGE_SIZE - 1));
    return n < in_page ? n : in_page;
}

unsigned int stat_group(u32 opf)
{
    if ((opf & REQ_OP_MASK) == REQ_OP_DISCARD)
        return 2;
    return op_is_write(opf) ? 1 : 0;
}

void blk_print_req_error(request* rq, blk_status status)
{
    static unsigned long window_start;
    static unsigned int printed;
    if (!printed || time_after(jiffies, window_start + 500)) {
        window_start = jiffies;
        printed = 0;
    }
    if (printed >= 10)
        return;
    ++printed;
    gendisk* disk = rq->queue->disk;
    pr_err("%s error, dev %s, sector %llu op 0x%x:(%s) flags 0x%x phys_seg %u prio class %u\n",
           blk_status_to_str(status), disk ? disk->disk_name : "?", (unsigned long long)rq->sector,
           req_op(rq), blk_op_str(req_op(rq)), rq->cmd_flags & ~REQ_OP_MASK, rq->nr_phys_segments,
           unsigned(rq->ioprio >> 13));
}

}  // namespace

bool blk_update_request(request* rq, blk_status error, unsigned int nr_bytes)
{
    if (!rq->bio)
        return false;
    gendisk* disk = rq->queue->disk;
    if (error && !blk_rq_is_passthrough(rq) && !(rq->rq_flags & RQF_QUIET) &&
        !(disk && test_bit(GD_DEAD, &disk->state)))
        blk_print_req_error(rq, error);
    if (rq->part && (rq->rq_flags & RQF_IO_STAT) && !blk_rq_is_passthrough(rq)) {
        rq->part->bd_stats.sectors[stat_group(rq->cmd_flags)] += nr_bytes >> 9;
        if (rq->part->bd_partno && disk && disk->part0)
            disk->part0->bd_stats.sectors[stat_group(rq->cmd_flags)] += nr_bytes >> 9;
    }
    unsigned int total = 0;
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
        if (!b->iter.size && !(rq->rq_flags & RQF_FLUSH_SEQ))
            bio_endio(b);
        total += n;
        nr_bytes -= n;
    }
    if (!rq->bio) {
        rq->data_len = 0;
        return false;
    }
    rq->data_len -= total;
    if (!blk_rq_is_passthrough(rq))
        rq->sector += total >> 9;
    if (rq->rq_flags & RQF_MIXED_MERGE) {
        const u32 ff = OPF_FAILFAST_DEV | OPF_FAILFAST_TRANSPORT | OPF_FAILFAST_DRIVER;
        rq->cmd_flags = (rq->cmd_flags & ~ff) | (rq->bio->opf & ff);
    }
    if (!(rq->rq_flags & RQF_SPECIAL_PAYLOAD)) {
        unsigned int cur = blk_rq_cur_bytes(rq);
        if (rq->data_len < cur) {
            pr_info("request botched: dev %s: flags=%llx\n", disk ? disk->disk_name : "?",
                    (unsigned long long)rq->cmd_flags);
            rq->data_len = cur;
        }
        rq->nr_phys_segments = u16(blk_recalc_rq_segments(rq));
    }
    return true;
}

namespace {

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
    rq->part->bd_stats.in_flight[op_is_write(rq->cmd_flags) ? 1 : 0]--;
}

}  // namespace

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
    blk_mq_sched_finish_request(rq);
    if (rq->end_io) {
        rq_qos_done(q, rq);
        if (rq->end_io(rq, error) == RQ_END_IO_FREE)
            blk_mq_free_request(rq);
    } else {
        blk_mq_free_request(rq);
    }
}

namespace {

constexpr int TAG_COMP_BATCH = 32;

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
    percpu_ref_put_many(&q->usage_counter, unsigned(nr_tags));
}

// Completes every byte of the request with success.
void blk_complete_request(request* rq)
{
    const bool is_flush = rq->rq_flags & RQF_FLUSH_SEQ;
    int total_bytes = int(blk_rq_bytes(rq));
    if (rq->part && (rq->rq_flags & RQF_IO_STAT) && !blk_rq_is_passthrough(rq)) {
        const int sgrp = op_stat_group(rq->cmd_flags);
        rq->part->bd_stats.sectors[sgrp] += unsigned(total_bytes) >> 9;
        gendisk* disk = rq->queue->disk;
        if (rq->part->bd_partno && disk && disk->part0)
            disk->part0->bd_stats.sectors[sgrp] += unsigned(total_bytes) >> 9;
    }
    bio* b = rq->bio;
    if (!b)
        return;
    do {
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
        if (!atomic_dec_and_test(&rq->ref))
            continue;
        blk_mq_hw_ctx* hctx = rq->hctx;
        rq->hctx = nullptr;
        hctx->tags->rqs[rq->tag] = nullptr;
        if (rq->sched_tag != -1)
            blk_mq_put_tag(hctx->sched_tags, rq->ctx, unsigned(rq->sched_tag));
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

void blk_mq_end_request(request* rq, blk_status error)
{
    if (blk_update_request(rq, error, rq->data_len))
        BUG();
    __blk_mq_end_request(rq, error);
}

namespace {

// Requests waiting for the BLOCK softirq, newest first, linked through
// ipi_next (the only CPU's list).
request* blk_cpu_done;

// The softirq takes the whole list at once and completes it in arrival
// order.
void blk_complete_reqs(request** list)
{
    request* rq = xchg(list, static_cast<request*>(nullptr));
    request* in_order = nullptr;
    while (rq) {
        request* next = rq->ipi_next;
        rq->ipi_next = in_order;
        in_order = rq;
        rq = next;
    }
    while (in_order) {
        request* next = in_order->ipi_next;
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

bool blk_mq_complete_request_remote(request* rq)
{
    WRITE_ONCE(rq->state, MQ_RQ_COMPLETE);
    if (!blk_mq_complete_need_ipi(rq))
        return false;
    irq_save_guard irqs;
    rq->ipi_next = blk_cpu_done;
    blk_cpu_done = rq;
    if (!rq->ipi_next)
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

namespace {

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
        irq_save_guard irqs;
        list_splice_init(&q->requeue_list, &rq_list);
        list_splice_init(&q->flush_list, &flush_list);
    }
    while (!list_empty(&rq_list)) {
        request* rq = list_first_entry(&rq_list, request, queuelist);
        list_del_init(&rq->queuelist);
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
    blk_mq_run_hw_queues(q, false);
}

struct expiry_scan {
    unsigned long start;
    unsigned long next;
    bool has_timedout_rq;
    bool handle;
};

bool blk_mq_req_expired(request* rq, expiry_scan* scan)
{
    if (READ_ONCE(rq->state) != MQ_RQ_IN_FLIGHT || (rq->rq_flags & RQF_TIMED_OUT))
        return false;
    unsigned long deadline = READ_ONCE(rq->deadline);
    if (time_after_eq(scan->start, deadline))
        return true;
    if (!scan->next || time_after(scan->next, deadline))
        scan->next = deadline;
    return false;
}

bool blk_mq_timeout_iter(request* rq, void* priv)
{
    auto* scan = static_cast<expiry_scan*>(priv);
    if (!blk_mq_req_expired(rq, scan))
        return true;
    if (!scan->handle) {
        scan->has_timedout_rq = true;
        return false;
    }
    rq->rq_flags |= RQF_TIMED_OUT;
    blk_eh_timer_return ret = BLK_EH_RESET_TIMER;
    if (rq->queue->mq_ops->timeout)
        ret = rq->queue->mq_ops->timeout(rq);
    if (ret != BLK_EH_DONE) {
        WARN_ON_ONCE(ret != BLK_EH_RESET_TIMER);
        blk_add_timer(rq);
        unsigned long expiry = READ_ONCE(rq->deadline);
        if (!scan->next || time_after(scan->next, expiry))
            scan->next = expiry;
    }
    return true;
}

void blk_mq_timeout_work(work_struct* work)
{
    auto* q = container_of(work, request_queue, timeout_work);
    if (!percpu_ref_tryget(&q->usage_counter))
        return;
    expiry_scan scan = {.start = jiffies, .next = 0, .has_timedout_rq = false, .handle = false};
    blk_mq_queue_tag_busy_iter(q, blk_mq_timeout_iter, &scan);
    if (scan.has_timedout_rq) {
        blk_mq_wait_quiesce_done(q->tag_set);
        scan.next = 0;
        scan.handle = true;
        blk_mq_queue_tag_busy_iter(q, blk_mq_timeout_iter, &scan);
    }
    if (scan.next) {
        mod_timer(&q->timeout, scan.next);
    } else {
        for (unsigned int i = 0; i < q->nr_hw_queues; ++i) {
            blk_mq_hw_ctx* hctx = q->hctx_table[i];
            if (hctx->nr_ctx && hctx->tags)
                blk_mq_tag_idle(hctx);
        }
    }
    blk_queue_exit(q);
}

}  // namespace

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

namespace {

struct inflight_count {
    block_device* part;
    unsigned int counts[2];
};

bool blk_mq_check_inflight(request* rq, void* priv)
{
    auto* mi = static_cast<inflight_count*>(priv);
    if (rq->part && (rq->rq_flags & RQF_IO_STAT) && !blk_rq_is_passthrough(rq) &&
        READ_ONCE(rq->state) == MQ_RQ_IN_FLIGHT && (!mi->part->bd_partno || rq->part == mi->part))
        mi->counts[op_is_write(rq->cmd_flags) ? 1 : 0]++;
    return true;
}

}  // namespace

void blk_mq_in_flight_rw(request_queue* q, block_device* part, unsigned int inflight[2])
{
    inflight_count mi = {.part = part, .counts = {0, 0}};
    blk_mq_queue_tag_busy_iter(q, blk_mq_check_inflight, &mi);
    inflight[0] = mi.counts[0];
    inflight[1] = mi.counts[1];
}

unsigned int blk_mq_in_flight(request_queue* q, block_device* part)
{
    unsigned int counts[2];
    blk_mq_in_flight_rw(q, part, counts);
    return counts[0] + counts[1];
}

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
        if (++q->mq_freeze_depth == 1) {
            percpu_ref_kill(&q->usage_counter);
            run = q->mq_ops != nullptr;
        }
    }
    if (run)
        blk_mq_run_hw_queues(q, false);
}

void blk_mq_freeze_queue_wait(request_queue* q)
{
    wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->usage_counter));
}

long blk_mq_freeze_queue_wait_timeout(request_queue* q, unsigned long timeout)
{
    return wait_event_timeout(q->mq_freeze_wq, percpu_ref_is_zero(&q->usage_counter), timeout);
}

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
    irq_save_guard irqs;
    if (!q->quiesce_depth++)
        blk_queue_flag_set(QF_QUIESCED, q);
}

void blk_mq_wait_quiesce_done(blk_mq_tag_set* set)
{
    if (set->flags & BLK_MQ_F_BLOCKING)
        synchronize_srcu(set->srcu);
    else
        synchronize_rcu();
}

void blk_mq_quiesce_queue(request_queue* q)
{
    blk_mq_quiesce_queue_nowait(q);
    if (q->mq_ops)
        blk_mq_wait_quiesce_done(q->tag_set);
}

void blk_mq_unquiesce_queue(request_queue* q)
{
    bool run = false;
    {
        irq_save_guard irqs;
        if (q->quiesce_depth <= 0) {
            WARN_ON_ONCE(true);
        } else if (!--q->quiesce_depth) {
            blk_queue_flag_clear(QF_QUIESCED, q);
            run = true;
        }
    }
    if (run)
        blk_mq_run_hw_queues(q, true);
}

// ---- Insertion, direct issue and plug flushing -----------------------------------

void blk_mq_request_bypass_insert(request* rq, u32 flags)
{
    blk_mq_hw_ctx* hctx = rq->hctx;
    spin_guard guard(&hctx->lock);
    if (flags & BLK_MQ_INSERT_AT_HEAD)
        list_add(&rq->queuelist, &hctx->dispatch);
    else
        list_add_tail(&rq->queuelist, &hctx->dispatch);
}

void blk_mq_insert_request(request* rq, u32 flags)
{
    if (blk_rq_is_passthrough(rq)) {
        blk_mq_request_bypass_insert(rq, flags);
        return;
    }
    if (req_op(rq) == REQ_OP_FLUSH) {
        blk_mq_request_bypass_insert(rq, BLK_MQ_INSERT_AT_HEAD);
        return;
    }
    if (elevator_queue* e = queue_elevator(rq->queue)) {
        WARN_ON_ONCE(rq->tag != -1);
        LIST_HEAD(list);
        list_add(&rq->queuelist, &list);
        e->type->ops.insert_requests(rq->hctx, &list, flags);
        return;
    }
    blk_mq_ctx* ctx = rq->ctx;
    blk_mq_hw_ctx* hctx = rq->hctx;
    spin_guard guard(&ctx->lock);
    if (flags & BLK_MQ_INSERT_AT_HEAD)
        list_add(&rq->queuelist, &ctx->rq_lists[hctx->type]);
    else
        list_add_tail(&rq->queuelist, &ctx->rq_lists[hctx->type]);
    blk_mq_hctx_mark_pending(hctx, ctx);
}

namespace {

bool blk_mq_get_budget_and_tag(request* rq)
{
    int budget_token = blk_mq_get_dispatch_budget(rq->queue);
    if (budget_token < 0)
        return false;
    blk_mq_set_rq_budget_token(rq, budget_token);
    if (!blk_mq_get_driver_tag(rq)) {
        blk_mq_put_dispatch_budget(rq->queue, budget_token);
        return false;
    }
    return true;
}

blk_status __blk_mq_issue_directly(blk_mq_hw_ctx* hctx, request* rq, bool last)
{
    blk_mq_queue_data bd = {.rq = rq, .last = last};
    blk_status ret = rq->queue->mq_ops->queue_rq(hctx, &bd);
    switch (ret) {
    case STATUS_OK:
        blk_mq_update_dispatch_busy(hctx, false);
        break;
    case STATUS_RESOURCE:
    case STATUS_DEVICE_RESOURCE:
        blk_mq_update_dispatch_busy(hctx, true);
        __blk_mq_requeue_request(rq);
        break;
    default:
        blk_mq_update_dispatch_busy(hctx, false);
        break;
    }
    return ret;
}

blk_status blk_mq_request_issue_directly(request* rq, bool last)
{
    blk_mq_hw_ctx* hctx = rq->hctx;
    if (blk_mq_hctx_stopped(hctx) || blk_queue_quiesced(rq->queue)) {
        blk_mq_insert_request(rq, 0);
        blk_mq_run_hw_queue(hctx, false);
        return STATUS_OK;
    }
    if (!blk_mq_get_budget_and_tag(rq))
        return STATUS_RESOURCE;
    return __blk_mq_issue_directly(hctx, rq, last);
}

void blk_mq_try_issue_directly(blk_mq_hw_ctx* hctx, request* rq)
{
    if (blk_mq_hctx_stopped(hctx) || blk_queue_quiesced(rq->queue)) {
        blk_mq_insert_request(rq, 0);
        blk_mq_run_hw_queue(hctx, false);
        return;
    }
    if ((rq->rq_flags & RQF_USE_SCHED) || !blk_mq_get_budget_and_tag(rq)) {
        blk_mq_insert_request(rq, 0);
        blk_mq_run_hw_queue(hctx, rq->cmd_flags & OPF_NOWAIT);
        return;
    }
    blk_status ret = __blk_mq_issue_directly(hctx, rq, true);
    switch (ret) {
    case STATUS_OK:
        break;
    case STATUS_RESOURCE:
    case STATUS_DEVICE_RESOURCE:
        blk_mq_request_bypass_insert(rq, 0);
        blk_mq_run_hw_queue(hctx, false);
        break;
    default:
        blk_mq_end_request(rq, ret);
        break;
    }
}

void blk_mq_commit_rqs(blk_mq_hw_ctx* hctx, unsigned int queued, bool from_schedule)
{
    if (hctx->queue->mq_ops->commit_rqs && queued)
        hctx->queue->mq_ops->commit_rqs(hctx);
    (void)from_schedule;
}

// Issues a plug list of one queue one by one, newest first.
void blk_mq_plug_issue_direct(blk_plug* plug)
{
    blk_mq_hw_ctx* hctx = nullptr;
    unsigned int queued = 0;
    blk_status ret = STATUS_OK;
    while (request* rq = rq_list_pop(&plug->mq_list)) {
        bool last = plug->mq_list == nullptr;
        if (hctx != rq->hctx) {
            if (hctx) {
                blk_mq_commit_rqs(hctx, queued, false);
                queued = 0;
            }
            hctx = rq->hctx;
        }
        INIT_LIST_HEAD(&rq->queuelist);
        ret = blk_mq_request_issue_directly(rq, last);
        switch (ret) {
        case STATUS_OK:
            queued++;
            break;
        case STATUS_RESOURCE:
        case STATUS_DEVICE_RESOURCE:
            blk_mq_request_bypass_insert(rq, 0);
            blk_mq_run_hw_queue(hctx, false);
            goto out;
        default:
            blk_mq_end_request(rq, ret);
            break;
        }
    }
out:
    if (ret != STATUS_OK)
        blk_mq_commit_rqs(hctx, queued, false);
}

void blk_mq_try_issue_list_directly(blk_mq_hw_ctx* hctx, list_head* list)
{
    unsigned int queued = 0;
    blk_status ret = STATUS_OK;
    while (!list_empty(list)) {
        request* rq = list_first_entry(list, request, queuelist);
        list_del_init(&rq->queuelist);
        ret = blk_mq_request_issue_directly(rq, list_empty(list));
        if (ret == STATUS_OK) {
            queued++;
            continue;
        }
        if (ret == STATUS_RESOURCE || ret == STATUS_DEVICE_RESOURCE) {
            blk_mq_request_bypass_insert(rq, 0);
            if (list_empty(list))
                blk_mq_run_hw_queue(hctx, false);
            break;
        }
        blk_mq_end_request(rq, ret);
    }
    if (ret != STATUS_OK)
        blk_mq_commit_rqs(hctx, queued, false);
}

// One batch of the plug list: the front request and every later one of the
// same contexts and kind, oldest first.
void blk_mq_dispatch_plug_batch(blk_plug* plug, bool from_schedule)
{
    request* first = rq_list_pop(&plug->mq_list);
    blk_mq_hw_ctx* hctx = first->hctx;
    blk_mq_ctx* ctx = first->ctx;
    const bool passthrough = blk_rq_is_passthrough(first);
    request_queue* q = first->queue;
    LIST_HEAD(list);
    list_add(&first->queuelist, &list);
    request* keep = nullptr;
    request** keep_tail = &keep;
    while (request* rq = rq_list_pop(&plug->mq_list)) {
        if (rq->hctx == hctx && rq->ctx == ctx && blk_rq_is_passthrough(rq) == passthrough) {
            list_add(&rq->queuelist, &list);
        } else {
            rq->rq_next = nullptr;
            *keep_tail = rq;
            keep_tail = &rq->rq_next;
        }
    }
    plug->mq_list = keep;

    percpu_ref_get(&q->usage_counter);
    if (passthrough) {
        {
            spin_guard guard(&hctx->lock);
            list_splice_tail_init(&list, &hctx->dispatch);
        }
        blk_mq_run_hw_queue(hctx, from_schedule);
    } else if (elevator_queue* e = queue_elevator(q)) {
        e->type->ops.insert_requests(hctx, &list, 0);
        blk_mq_run_hw_queue(hctx, from_schedule);
    } else {
        if (!hctx->dispatch_busy && !from_schedule) {
            dispatch_section section(hctx);
            blk_mq_try_issue_list_directly(hctx, &list);
        }
        if (list_empty(&list)) {
            blk_mq_run_hw_queue(hctx, false);
        } else {
            bool async = from_schedule;
            request* rq;
            list_for_each_entry(rq, &list, queuelist)
            {
                BUG_ON(rq->ctx != ctx);
                if (rq->cmd_flags & OPF_NOWAIT)
                    async = true;
            }
            {
                spin_guard guard(&ctx->lock);
                list_splice_tail_init(&list, &ctx->rq_lists[hctx->type]);
                blk_mq_hctx_mark_pending(hctx, ctx);
            }
            blk_mq_run_hw_queue(hctx, async);
        }
    }
    blk_queue_exit(q);
}

}  // namespace

void blk_mq_flush_plug_list(blk_plug* plug, bool from_schedule)
{
    if (!plug->rq_count)
        return;
    plug->rq_count = 0;
    if (!plug->multiple_queues && !plug->has_elevator && !from_schedule) {
        request* newest = plug->mq_list;
        request_queue* q = newest->queue;
        if (q->mq_ops->queue_rqs && !(newest->hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED)) {
            dispatch_section section(q);
            if (!blk_queue_quiesced(q))
                q->mq_ops->queue_rqs(&plug->mq_list);
            if (!plug->mq_list)
                return;
        }
        {
            dispatch_section section(q);
            blk_mq_plug_issue_direct(plug);
        }
        if (!plug->mq_list)
            return;
    }
    while (plug->mq_list)
        blk_mq_dispatch_plug_batch(plug, from_schedule);
}

namespace {

struct rq_wait {
    completion done;
    blk_status ret;
};

rq_end_io_ret blk_end_sync_rq(request* rq, blk_status ret)
{
    auto* wait = static_cast<rq_wait*>(rq->end_io_data);
    wait->ret = ret;
    complete(&wait->done);
    return RQ_END_IO_NONE;
}

}  // namespace

void blk_execute_rq_nowait(request* rq, bool at_head)
{
    WARN_ON(!blk_rq_is_passthrough(rq));
    WARN_ON(irqs_disabled());
    blk_plug* plug = current->plug;
    if (plug && !at_head) {
        blk_add_rq_to_plug(plug, rq);
        return;
    }
    blk_mq_insert_request(rq, at_head ? BLK_MQ_INSERT_AT_HEAD : 0);
    blk_mq_run_hw_queue(rq->hctx, rq->hctx->flags & BLK_MQ_F_BLOCKING);
}

blk_status blk_execute_rq(request* rq, bool at_head)
{
    WARN_ON(!blk_rq_is_passthrough(rq));
    WARN_ON(irqs_disabled());
    rq_wait wait;
    init_completion(&wait.done);
    wait.ret = STATUS_OK;
    rq->end_io_data = &wait;
    rq->end_io = blk_end_sync_rq;
    blk_mq_hw_ctx* hctx = rq->hctx;
    blk_mq_insert_request(rq, at_head ? BLK_MQ_INSERT_AT_HEAD : 0);
    blk_mq_run_hw_queue(hctx, false);
    if (hctx->type == HCTX_TYPE_POLL) {
        // A polled queue completes nothing by itself.
        while (!try_wait_for_completion(&wait.done)) {
            blk_hctx_poll(rq->queue, hctx, nullptr, BLK_POLL_ONESHOT);
            cond_resched();
        }
    } else {
        wait_for_completion_io(&wait.done);
    }
    // end_io kept the request: the caller frees it.
    return wait.ret;
}

}  // namespace orvek

namespace orvek {

// ---- Polling ---------------------------------------------------------------------------

int blk_hctx_poll(request_queue* q, blk_mq_hw_ctx* hctx, io_comp_batch* iob, unsigned int flags)
{
    const long state = current->state;
    int ret;
    do {
        ret = q->mq_ops->poll(hctx, iob);
        if (ret > 0) {
            __set_current_state(TASK_RUNNING);
            return ret;
        }
        if (signal_pending_state(state, current))
            __set_current_state(TASK_RUNNING);
        // A task not waiting for anything goes back to check its I/O.
        if (current->state == TASK_RUNNING)
            return 1;
        if (ret < 0 || (flags & BLK_POLL_ONESHOT))
            break;
    } while (!test_tsk_need_resched(current));
    __set_current_state(TASK_RUNNING);
    return 0;
}

int blk_mq_poll(request_queue* q, u32 cookie, io_comp_batch* iob, unsigned int flags)
{
    if (!q->mq_ops->poll || cookie >= q->nr_hw_queues)
        return 0;
    return blk_hctx_poll(q, q->hctx_table[cookie], iob, flags);
}

// ---- Depth changes -------------------------------------------------------------------

int blk_mq_update_nr_requests(request_queue* q, unsigned int nr)
{
    blk_mq_tag_set* set = q->tag_set;
    if (!set)
        return -EINVAL;
    if (q->nr_requests == nr)
        return 0;
    blk_mq_freeze_queue(q);
    blk_mq_quiesce_queue(q);
    int ret = 0;
    elevator_queue* e = queue_elevator(q);
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i) {
        blk_mq_hw_ctx* hctx = q->hctx_table[i];
        if (!hctx->tags)
            continue;
        // A scheduler's tags may grow; the driver's only shrink.
        if (hctx->sched_tags)
            ret = blk_mq_tag_update_depth(hctx, &hctx->sched_tags, nr, true);
        else
            ret = blk_mq_tag_update_depth(hctx, &hctx->tags, nr, false);
        if (ret)
            break;
        if (e && e->type->ops.depth_updated)
            e->type->ops.depth_updated(hctx);
    }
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

// ---- Request clones ---------------------------------------------------------------------

void blk_rq_unprep_clone(request* rq)
{
    while (bio* b = rq->bio) {
        rq->bio = b->next;
        bio_put(b);
    }
    rq->biotail = nullptr;
}

int blk_rq_prep_clone(request* rq, request* rq_src, bioset* bs, gfp_t gfp_mask, int (*bio_ctr)(bio*, bio*, void*),
                      void* data)
{
    if (!bs)
        bs = &fs_bio_set;
    block_device* bdev = rq->queue->disk ? rq->queue->disk->part0 : nullptr;
    for (bio* bio_src = rq_src->bio; bio_src; bio_src = bio_src->next) {
        bio* b = bio_alloc_clone(bdev, bio_src, gfp_mask, bs);
        if (!b)
            goto free_and_out;
        if (bio_ctr && bio_ctr(b, bio_src, data)) {
            bio_put(b);
            goto free_and_out;
        }
        b->next = nullptr;
        if (rq->bio) {
            rq->biotail->next = b;
            rq->biotail = b;
        } else {
            rq->bio = rq->biotail = b;
        }
    }
    rq->sector = blk_rq_pos(rq_src);
    rq->data_len = blk_rq_bytes(rq_src);
    if (rq_src->rq_flags & RQF_SPECIAL_PAYLOAD) {
        rq->rq_flags |= RQF_SPECIAL_PAYLOAD;
        rq->special_vec = rq_src->special_vec;
    }
    rq->nr_phys_segments = rq_src->nr_phys_segments;
    rq->ioprio = rq_src->ioprio;
    return 0;
free_and_out:
    blk_rq_unprep_clone(rq);
    return -ENOMEM;
}

blk_status blk_insert_cloned_request(request* rq)
{
    request_queue* q = rq->queue;
    unsigned int max_sectors;
    switch (req_op(rq)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
        max_sectors = q->limits.max_discard_sectors < 0x7fffffu ? q->limits.max_discard_sectors : 0x7fffffu;
        break;
    case REQ_OP_WRITE_ZEROES:
        max_sectors = q->limits.max_write_zeroes_sectors;
        break;
    default:
        max_sectors = q->limits.max_sectors;
        break;
    }
    if (blk_rq_sectors(rq) > max_sectors) {
        // A limit of 0: the device does not do this operation at all.
        if (max_sectors == 0)
            return STATUS_NOT_SUPPORTED;
        pr_err("%s: over max size limit. (%u > %u)\n", "blk_insert_cloned_request", blk_rq_sectors(rq),
               max_sectors);
        return STATUS_IO_ERROR;
    }
    rq->nr_phys_segments = u16(blk_recalc_rq_segments(rq));
    const unsigned int max_segments =
        req_op(rq) == REQ_OP_DISCARD ? q->limits.max_discard_segments : q->limits.max_segments;
    if (rq->nr_phys_segments > max_segments) {
        pr_err("%s: over max segments limit. (%u > %u)\n", "blk_insert_cloned_request", rq->nr_phys_segments,
               max_segments);
        return STATUS_IO_ERROR;
    }
    blk_account_io_start(rq);
    blk_status ret;
    {
        dispatch_section section(q);
        ret = blk_mq_request_issue_directly(rq, true);
    }
    if (ret)
        blk_account_io_done(rq, ktime_get_ns());
    return ret;
}

void blk_steal_bios(bio_list* list, request* rq)
{
    if (rq->bio) {
        if (list->tail)
            list->tail->next = rq->bio;
        else
            list->head = rq->bio;
        list->tail = rq->biotail;
        rq->bio = nullptr;
        rq->biotail = nullptr;
    }
    rq->data_len = 0;
}

}  // namespace orvek
