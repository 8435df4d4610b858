// Memory pools: allocations that fall back to a reserve of elements.
//
// TODO(interim): the least the library's scatterlist pools need, until the
// memory allocators provide pools.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>

namespace orvek {

using mempool_alloc_t = void* (*)(gfp_t gfp, void* pool_data);
using mempool_free_t = void (*)(void* element, void* pool_data);

struct mempool_t {
    int min_nr;      // elements kept in reserve
    int curr_nr;     // elements in the reserve now
    void** elements;
    void* pool_data;
    mempool_alloc_t alloc;
    mempool_free_t free;
};

ORVEK_C_BEGIN
mempool_t* mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data);
void mempool_destroy(mempool_t* pool);
void* mempool_alloc(mempool_t* pool, gfp_t gfp);
void mempool_free(void* element, mempool_t* pool);
// Pool functions over a slab cache (the cache is the pool data).
void* mempool_alloc_slab(gfp_t gfp, void* pool_data);
void mempool_free_slab(void* element, void* pool_data);
ORVEK_C_END

inline mempool_t* mempool_create_slab_pool(int min_nr, struct kmem_cache* cache)
{
    return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, cache);
}

}  // namespace orvek
