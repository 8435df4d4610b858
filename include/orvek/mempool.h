// Memory pools: allocations that must make progress under memory pressure.
// A pool keeps a reserve of preallocated elements; an allocation asks the
// backing allocator first, falls back to the reserve and, when the caller may
// sleep, waits for an element to come back. Frees refill the reserve before
// elements go back to the backing allocator.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>
#include <orvek/wait.h>

namespace orvek {

struct kmem_cache;

using mempool_alloc_t = void* (*)(gfp_t gfp, void* pool_data);
using mempool_free_t = void (*)(void* element, void* pool_data);

// Embedded in its user's record or allocated by mempool_create. The pool
// lock has no storage on the single processor: the reserve changes only with
// interrupts masked, so atomic allocations and frees work from interrupt
// context. The callbacks always run with interrupts as the caller had them.
struct mempool {
    int reserve_size;   // elements the reserve holds when full
    int reserve_count;  // elements in the reserve now (interrupts masked)
    void** reserve;     // a stack: reserve[0 .. reserve_count - 1]
    void* backing_arg;  // passed to both callbacks
    mempool_alloc_t alloc_fn;
    mempool_free_t free_fn;
    waitqueue_head waiters;  // sleeping allocators waiting for a returned element
};
using mempool_t = mempool;

ORVEK_C_BEGIN
// Fills a zeroed pool record with a full reserve of min_nr elements from
// alloc_fn, allocating with gfp on the node: 0, or -ENOMEM with nothing left
// allocated.
[[nodiscard]] int mempool_init_node(mempool* pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                                    void* pool_data, gfp_t gfp, int node_id);
[[nodiscard]] int mempool_init(mempool* pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                               void* pool_data);
// A pool record of its own, initialised as above; null on failure.
mempool* mempool_create_node(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data, gfp_t gfp,
                             int node_id);
mempool* mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data);
// Empties the reserve into free_fn and frees it. Every element taken must
// have come back first: elements still out are not tracked.
void mempool_exit(mempool* pool);
// mempool_exit and the record itself; null does nothing.
void mempool_destroy(mempool* pool);
// Changes the reserve size (new_min_nr > 0): surplus elements are freed at
// once, a larger reserve is topped up with GFP_KERNEL allocations as far as
// they succeed. 0, or -ENOMEM when the larger array cannot be allocated.
// May sleep.
[[nodiscard]] int mempool_resize(mempool* pool, int new_min_nr);
// An element, or null only for callers that may not sleep; a sleeping caller
// waits, at most 5 seconds at a time, until it gets one.
void* mempool_alloc(mempool* pool, gfp_t gfp);
// Returns an element (null does nothing), waking the pool's waiters when it
// refills the reserve.
void mempool_free(void* element, mempool* pool);

// Callback pairs for common backings.
// Over a slab cache (pool_data is the kmem_cache).
void* mempool_alloc_slab(gfp_t gfp, void* pool_data);
void mempool_free_slab(void* element, void* pool_data);
// Over kmalloc (pool_data is the element size).
void* mempool_kmalloc(gfp_t gfp, void* pool_data);
void mempool_kfree(void* element, void* pool_data);
// Over the page allocator (pool_data is the page order; elements are pages).
void* mempool_alloc_pages(gfp_t gfp, void* pool_data);
void mempool_free_pages(void* element, void* pool_data);
ORVEK_C_END

inline mempool* mempool_create_slab_pool(int min_nr, kmem_cache* cache)
{
    return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, cache);
}

}  // namespace orvek
