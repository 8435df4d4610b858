// Memory pools (see <orvek/mempool.h>). The reserve is a stack changed only
// with interrupts masked; the backing allocator's callbacks run unmasked.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/mempool.h>
#include <orvek/page_alloc.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// Larger reserves would overflow the array's size in bytes.
constexpr int MEMPOOL_MAX_RESERVE = 0x3fffffff;

// A waiting allocator retries the backing allocator after this long even if
// no element comes back.
constexpr long MEMPOOL_WAIT_JIFFIES = 5 * HZ;

void mempool_push(mempool* pool, void* element)
{
    BUG_ON(pool->reserve_count >= pool->reserve_size);
    pool->reserve[pool->reserve_count++] = element;
}

void* mempool_pop(mempool* pool)
{
    BUG_ON(pool->reserve_count <= 0);
    return pool->reserve[--pool->reserve_count];
}

// Puts element back into the reserve if the reserve has room: false when it
// is full (a resize may have shrunk it since the caller looked).
bool mempool_refill(mempool* pool, void* element)
{
    irq_save_guard irq;
    if (pool->reserve_count >= pool->reserve_size)
        return false;
    mempool_push(pool, element);
    return true;
}

void** mempool_alloc_reserve(int n, gfp_t gfp, int node_id)
{
    if (n > MEMPOOL_MAX_RESERVE)
        return nullptr;
    return static_cast<void**>(kmalloc_node(size_t(n) * sizeof(void*), gfp, node_id));
}

}  // namespace

void mempool_exit(mempool* pool)
{
    while (pool->reserve_count > 0)
        pool->free_fn(mempool_pop(pool), pool->backing_arg);
    kfree(pool->reserve);
    pool->reserve = nullptr;
}

void mempool_destroy(mempool* pool)
{
    if (!pool)
        return;
    mempool_exit(pool);
    kfree(pool);
}

int mempool_init_node(mempool* pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data,
                      gfp_t gfp, int node_id)
{
    pool->reserve_size = min_nr;
    pool->backing_arg = pool_data;
    pool->alloc_fn = alloc_fn;
    pool->free_fn = free_fn;
    init_waitqueue_head(&pool->waiters);
    pool->reserve = mempool_alloc_reserve(min_nr, gfp, node_id);
    if (!pool->reserve)
        return -ENOMEM;
    while (pool->reserve_count < pool->reserve_size) {
        void* element = alloc_fn(gfp, pool_data);
        if (!element) {
            mempool_exit(pool);
            return -ENOMEM;
        }
        mempool_push(pool, element);
    }
    return 0;
}

int mempool_init(mempool* pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data)
{
    return mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

mempool* mempool_create_node(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data, gfp_t gfp,
                             int node_id)
{
    auto* pool = static_cast<mempool*>(kmalloc_node(sizeof(mempool), gfp | __GFP_ZERO, node_id));
    if (!pool)
        return nullptr;
    if (mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, gfp, node_id)) {
        kfree(pool);
        return nullptr;
    }
    return pool;
}

mempool* mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data)
{
    return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

int mempool_resize(mempool* pool, int new_min_nr)
{
    BUG_ON(new_min_nr <= 0);

    unsigned long flags = local_irq_save();
    if (new_min_nr <= pool->reserve_size) {
        while (pool->reserve_count > new_min_nr) {
            void* element = mempool_pop(pool);
            local_irq_restore(flags);
            pool->free_fn(element, pool->backing_arg);
            flags = local_irq_save();
        }
        pool->reserve_size = new_min_nr;
        local_irq_restore(flags);
        return 0;
    }
    local_irq_restore(flags);

    void** new_reserve = mempool_alloc_reserve(new_min_nr, GFP_KERNEL, NUMA_NO_NODE);
    if (!new_reserve)
        return -ENOMEM;

    flags = local_irq_save();
    if (new_min_nr <= pool->reserve_size) {
        // Another resize got there first.
        local_irq_restore(flags);
        kfree(new_reserve);
        return 0;
    }
    for (int i = 0; i < pool->reserve_count; ++i)
        new_reserve[i] = pool->reserve[i];
    kfree(pool->reserve);
    pool->reserve = new_reserve;
    pool->reserve_size = new_min_nr;

    // Top up as far as the backing allocator allows; later frees fill the rest.
    while (pool->reserve_count < pool->reserve_size) {
        local_irq_restore(flags);
        void* element = pool->alloc_fn(GFP_KERNEL, pool->backing_arg);
        if (!element)
            return 0;
        flags = local_irq_save();
        if (pool->reserve_count < pool->reserve_size) {
            mempool_push(pool, element);
        } else {
            local_irq_restore(flags);
            pool->free_fn(element, pool->backing_arg);
            return 0;
        }
    }
    local_irq_restore(flags);
    return 0;
}

// The backing allocator is never allowed into emergency reserves, hard
// retries or warnings: the reserve is the pool's fall-back. The first attempt
// also avoids reclaim and I/O, since the reserve may serve the request more
// cheaply; only when the reserve is empty does the full request run.
void* mempool_alloc(mempool* pool, gfp_t gfp)
{
    gfp |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
    const gfp_t first_gfp = gfp & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);
    gfp_t try_gfp = first_gfp;

    for (;;) {
        void* element = pool->alloc_fn(try_gfp, pool->backing_arg);
        if (element)
            return element;

        wait_entry wait;
        {
            irq_save_guard irq;
            if (pool->reserve_count > 0)
                return mempool_pop(pool);
            if (try_gfp == first_gfp && try_gfp != gfp) {
                try_gfp = gfp;
                continue;
            }
            if (!(gfp & __GFP_DIRECT_RECLAIM))
                return nullptr;

            // Queued before interrupts come back, so a free in between still
            // finds and wakes this task.
            init_wait_entry(&wait, 0);
            prepare_to_wait(&pool->waiters, &wait, TASK_UNINTERRUPTIBLE);
        }
        io_schedule_timeout(MEMPOOL_WAIT_JIFFIES);
        finish_wait(&pool->waiters, &wait);
        try_gfp = gfp;
    }
}

void mempool_free(void* element, mempool* pool)
{
    if (!element)
        return;
    if (READ_ONCE(pool->reserve_count) < pool->reserve_size && mempool_refill(pool, element)) {
        wake_up(&pool->waiters);
        return;
    }
    pool->free_fn(element, pool->backing_arg);
}

void* mempool_alloc_slab(gfp_t gfp, void* pool_data) { return kmem_cache_alloc(static_cast<kmem_cache*>(pool_data), gfp); }
void mempool_free_slab(void* element, void* pool_data) { kmem_cache_free(static_cast<kmem_cache*>(pool_data), element); }

void* mempool_kmalloc(gfp_t gfp, void* pool_data) { return __kmalloc(reinterpret_cast<uintptr_t>(pool_data), gfp); }
void mempool_kfree(void* element, void*) { kfree(element); }

void* mempool_alloc_pages(gfp_t gfp, void* pool_data)
{
    return __alloc_pages(gfp, unsigned(reinterpret_cast<uintptr_t>(pool_data)), 0, nullptr);
}
void mempool_free_pages(void* element, void* pool_data)
{
    __free_pages(static_cast<page*>(element), unsigned(reinterpret_cast<uintptr_t>(pool_data)));
}

}  // namespace orvek
