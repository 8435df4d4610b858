// Pools of special memory (on-chip RAM, device windows, DMA scratch areas)
// that the page and slab allocators do not manage. A pool is a list of
// chunks, each a virtual range with its physical address and a bitmap with
// one bit per unit of 2^unit_order bytes. Allocation and freeing take no
// lock: bits change only through compare-and-swap on whole words, and
// chunks are only ever added at the front of the list (removed only by
// gen_pool_destroy). The fit algorithm is pluggable.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct gen_pool;
struct device;
struct device_node;

// (bitmap, bits, start bit, bits wanted, algo data, pool, chunk start) →
// first bit of the chosen run; a value >= bits when nothing fits.
using genpool_algo_t = unsigned long (*)(unsigned long* map, unsigned long size, unsigned long start,
                                         unsigned int nr, void* data, gen_pool* pool, unsigned long start_addr);

struct gen_pool {
    list_head chunk_list;
    int unit_order;
    genpool_algo_t algo;
    void* algo_data;
    const char* name;
};

struct pool_chunk {
    list_head link;
    atomic_t free_bytes;
    phys_addr_t phys_start;
    void* owner;
    unsigned long virt_start;
    unsigned long virt_end;  // inclusive
    unsigned long unit_map[];
};

struct pool_align_data {
    int align;  // bytes, a power of two
};

struct pool_fixed_data {
    unsigned long offset;  // bytes from the chunk start
};

ORVEK_C_BEGIN
gen_pool* gen_pool_create(int min_alloc_order, int nid);
// 0 or -ENOMEM.
int gen_pool_add_owner(gen_pool* pool, unsigned long addr, phys_addr_t phys, size_t size, int nid, void* owner);
// Fatal when anything is still allocated.
void gen_pool_destroy(gen_pool* pool);
// The address of size bytes, or 0; *owner gets the chunk's owner.
unsigned long gen_pool_alloc_algo_owner(gen_pool* pool, size_t size, genpool_algo_t algo, void* data, void** owner);
// Fatal for an address outside every chunk or units not allocated.
void gen_pool_free_owner(gen_pool* pool, unsigned long addr, size_t size, void** owner);
void gen_pool_set_algo(gen_pool* pool, genpool_algo_t algo, void* data);
// 0xFFFFFFFF when no chunk holds the address.
phys_addr_t gen_pool_virt_to_phys(gen_pool* pool, unsigned long addr);
bool gen_pool_has_addr(gen_pool* pool, unsigned long start, size_t size);
size_t gen_pool_avail(gen_pool* pool);
size_t gen_pool_size(gen_pool* pool);
void gen_pool_for_each_chunk(gen_pool* pool, void (*func)(gen_pool* pool, pool_chunk* chunk, void* data),
                             void* data);

void* gen_pool_dma_alloc(gen_pool* pool, size_t size, dma_addr_t* dma);
void* gen_pool_dma_alloc_algo(gen_pool* pool, size_t size, dma_addr_t* dma, genpool_algo_t algo, void* data);
void* gen_pool_dma_alloc_align(gen_pool* pool, size_t size, dma_addr_t* dma, int align);
void* gen_pool_dma_zalloc(gen_pool* pool, size_t size, dma_addr_t* dma);
void* gen_pool_dma_zalloc_algo(gen_pool* pool, size_t size, dma_addr_t* dma, genpool_algo_t algo, void* data);
void* gen_pool_dma_zalloc_align(gen_pool* pool, size_t size, dma_addr_t* dma, int align);

unsigned long gen_pool_first_fit(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
                                 void* data, gen_pool* pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_align(unsigned long* map, unsigned long size, unsigned long start,
                                       unsigned int nr, void* data, gen_pool* pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_order_align(unsigned long* map, unsigned long size, unsigned long start,
                                             unsigned int nr, void* data, gen_pool* pool,
                                             unsigned long start_addr);
unsigned long gen_pool_best_fit(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
                                void* data, gen_pool* pool, unsigned long start_addr);
unsigned long gen_pool_fixed_alloc(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
                                   void* data, gen_pool* pool, unsigned long start_addr);

// A pool owned by the device (destroyed with its managed resources) under
// name (null: the device's unnamed pool): the pool, or ERR_PTR(-EINVAL) when
// the device already has a pool of that name, ERR_PTR(-ENOMEM).
gen_pool* devm_gen_pool_create(device* dev, int min_alloc_order, int nid, const char* name);
// The device's pool of that name (null: the unnamed one), or null.
gen_pool* gen_pool_get(device* dev, const char* name);
// The pool that the index-th phandle of the node's property names: the
// unnamed pool of the target's device, else the pool of the target's parent
// device named by the target's "label" (or its full name); null when none.
gen_pool* of_gen_pool_get(device_node* np, const char* propname, int index);
ORVEK_C_END

inline int gen_pool_add_virt(gen_pool* pool, unsigned long addr, phys_addr_t phys, size_t size, int nid)
{
    return gen_pool_add_owner(pool, addr, phys, size, nid, nullptr);
}
inline int gen_pool_add(gen_pool* pool, unsigned long addr, size_t size, int nid)
{
    return gen_pool_add_virt(pool, addr, static_cast<phys_addr_t>(-1), size, nid);
}
inline unsigned long gen_pool_alloc_owner(gen_pool* pool, size_t size, void** owner)
{
    return gen_pool_alloc_algo_owner(pool, size, pool->algo, pool->algo_data, owner);
}
inline unsigned long gen_pool_alloc_algo(gen_pool* pool, size_t size, genpool_algo_t algo, void* data)
{
    return gen_pool_alloc_algo_owner(pool, size, algo, data, nullptr);
}
inline unsigned long gen_pool_alloc(gen_pool* pool, size_t size)
{
    return gen_pool_alloc_algo(pool, size, pool->algo, pool->algo_data);
}
inline void gen_pool_free(gen_pool* pool, unsigned long addr, size_t size)
{
    gen_pool_free_owner(pool, addr, size, nullptr);
}

}  // namespace orvek
