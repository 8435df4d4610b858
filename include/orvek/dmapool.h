// Pools of small blocks of one size carved from one device's coherent DMA
// memory, each block with its bus address; no block crosses the pool's
// boundary.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct dma_free_block;

struct dma_pool {
    list_head chunk_list;  // dma_chunk records, newest first
    dma_free_block* free_head;
    size_t block_count;  // blocks in all allocations
    size_t busy_count;   // blocks handed out
    size_t chunk_count;  // coherent allocations held
    device* owner_dev;
    unsigned int block_size;
    unsigned int chunk_size;
    unsigned int boundary;
    char name[32];
    list_head device_link;  // in the device's dma_pools
};

ORVEK_C_BEGIN
dma_pool* dma_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary);
void* dma_pool_alloc(dma_pool* pool, gfp_t mem_flags, dma_addr_t* handle);
void dma_pool_free(dma_pool* pool, void* vaddr, dma_addr_t dma);
void dma_pool_destroy(dma_pool* pool);
// As dma_pool_create, destroyed when the device's driver detaches.
dma_pool* dmam_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary);
// Destroys a managed pool now; a warning for a pool that is not managed.
void dmam_pool_destroy(dma_pool* pool);
ORVEK_C_END

}  // namespace orvek
