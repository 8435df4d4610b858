// TODO(interim): memory pools for the library (see <orvek/mempool.h>) until
// the memory allocators provide them. An allocation tries the underlying
// allocator first and falls back to the reserve; a free refills the reserve
// first.
#include <orvek/mempool.h>
#include <orvek/slab.h>

namespace orvek {

mempool_t* mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data)
{
    auto* pool = static_cast<mempool_t*>(kzalloc(sizeof(mempool_t), GFP_KERNEL));
    if (!pool)
        return nullptr;
    pool->elements = static_cast<void**>(kmalloc_array(size_t(min_nr ? min_nr : 1), sizeof(void*), GFP_KERNEL));
    *pool = {min_nr, 0, pool->elements, pool_data, alloc_fn, free_fn};
    if (!pool->elements) {
        kfree(pool);
        return nullptr;
    }
    while (pool->curr_nr < min_nr) {
        void* e = alloc_fn(GFP_KERNEL, pool_data);
        if (!e) {
            mempool_destroy(pool);
            return nullptr;
        }
        pool->elements[pool->curr_nr++] = e;
    }
    return pool;
}

void mempool_destroy(mempool_t* pool)
{
    if (!pool)
        return;
    while (pool->curr_nr)
        pool->free(pool->elements[--pool->curr_nr], pool->pool_data);
    kfree(pool->elements);
    kfree(pool);
}

void* mempool_alloc(mempool_t* pool, gfp_t gfp)
{
    void* e = pool->alloc(gfp | __GFP_NOWARN, pool->pool_data);
    if (!e && pool->curr_nr)
        e = pool->elements[--pool->curr_nr];
    return e;
}

void mempool_free(void* element, mempool_t* pool)
{
    if (!element)
        return;
    if (pool->curr_nr < pool->min_nr)
        pool->elements[pool->curr_nr++] = element;
    else
        pool->free(element, pool->pool_data);
}

void* mempool_alloc_slab(gfp_t gfp, void* pool_data) { return kmem_cache_alloc(static_cast<kmem_cache*>(pool_data), gfp); }
void mempool_free_slab(void* element, void* pool_data) { kmem_cache_free(static_cast<kmem_cache*>(pool_data), element); }

}  // namespace orvek
