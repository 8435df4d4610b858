// Scatterlist tables from fixed-size pools of 8 to 128 entries, each with a
// reserve of two chunks so that atomic callers make progress.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/mempool.h>
#include <orvek/printk.h>
#include <orvek/scatterlist.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

// Serves scatterlist chunks by rounding the entry count up to a pool size, and builds chained
// tables from them. A table that fits in the caller's first chunk uses no pool at all; a longer
// one chains pool chunks behind it. Allocation and freeing turn the entry count into a pool index
// through the same function, so a chunk returns to the pool it came from. The pools must be set up
// before the first chained table is allocated.
constexpr int SG_MEMPOOL_SIZE = 2;

struct sg_pool {
    unsigned int size;
    const char* name;
    kmem_cache* slab;
    mempool_t* pool;
};

// The order matters: sg_pool_index computes a position in this array, each size being twice the
// one before.
constinit sg_pool sg_pools[] = {
    {8, "sgpool-8", nullptr, nullptr},   {16, "sgpool-16", nullptr, nullptr},
    {32, "sgpool-32", nullptr, nullptr}, {64, "sgpool-64", nullptr, nullptr},
    {128, "sgpool-128", nullptr, nullptr},
};

unsigned int sg_pool_index(unsigned int nents)
{
    BUG_ON(nents == 0 || nents > SG_CHUNK_SIZE);
    if (nents <= 8)
        return 0;
    // For 9 to 16 entries fls gives 4 and the index is 1; for 17 it gives 5 and the index is 2;
    // for 128 it gives 7 and the index is 4.
    return unsigned(fls(nents - 1)) - 3;  // the next power of two at or above
}

scatterlist* sg_pool_alloc(unsigned int nents, gfp_t gfp)
{
    return static_cast<scatterlist*>(mempool_alloc(sg_pools[sg_pool_index(nents)].pool, gfp));
}

void sg_pool_free(scatterlist* sgl, unsigned int nents) { mempool_free(sgl, sg_pools[sg_pool_index(nents)].pool); }

}  // namespace

void sg_free_table_chained(sg_table* table, unsigned nents_first_chunk)
{
    if (table->alloc_nents <= nents_first_chunk)
        return;
    // The allocation drops a one-entry first chunk, so freeing must count none either. The test
    // above comes first because a one-entry table can live in that chunk.
    if (nents_first_chunk == 1)
        nents_first_chunk = 0;
    __sg_free_table(table, SG_CHUNK_SIZE, nents_first_chunk, sg_pool_free, table->alloc_nents);
}

int sg_alloc_table_chained(sg_table* table, int nents, scatterlist* first_chunk, unsigned nents_first_chunk)
{
    BUG_ON(nents <= 0);
    if (first_chunk && nents_first_chunk && unsigned(nents) <= nents_first_chunk) {
        // The entries are reached through table->sgl, which the caller must have pointed at its
        // first chunk beforehand.
        table->nents = table->alloc_nents = unsigned(nents);
        sg_init_table(table->sgl, unsigned(nents));
        return 0;
    }
    // A one-entry first chunk would hold only the chain link.
    if (nents_first_chunk <= 1) {
        first_chunk = nullptr;
        nents_first_chunk = 0;
    }
    int ret = __sg_alloc_table(table, unsigned(nents), SG_CHUNK_SIZE, first_chunk, nents_first_chunk, GFP_ATOMIC,
                               sg_pool_alloc);
    // The chunks obtained before the failure go back to their pools, using the first-chunk count
    // as adjusted above.
    if (unlikely(ret))
        sg_free_table_chained(table, nents_first_chunk);
    return ret;
}

int sg_pool_init()
{
    for (sg_pool& sgp : sg_pools) {
        unsigned size = sgp.size * unsigned(sizeof(scatterlist));
        sgp.slab = kmem_cache_create(sgp.name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
        if (!sgp.slab) {
            pr_err("SG_POOL: can't init sg slab %s\n", sgp.name);
            goto cleanup;
        }
        sgp.pool = mempool_create_slab_pool(SG_MEMPOOL_SIZE, sgp.slab);
        if (!sgp.pool) {
            pr_err("SG_POOL: can't init sg mempool %s\n", sgp.name);
            goto cleanup;
        }
    }
    return 0;
cleanup:
    // The loop covers pools not yet reached as well; their pointers are still null, which both
    // destroy calls accept. The mempool goes first because its reserved elements belong to the
    // slab.
    for (sg_pool& sgp : sg_pools) {
        mempool_destroy(sgp.pool);
        kmem_cache_destroy(sgp.slab);
        sgp.pool = nullptr;
        sgp.slab = nullptr;
    }
    return -ENOMEM;
}
subsys_initcall(sg_pool_init);

}  // namespace orvek
