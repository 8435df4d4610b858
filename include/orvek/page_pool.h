// Page pools: recycling page allocators for a driver's receive ring. Pages
// that come back are kept, still DMA-mapped, in a 128-slot cache (touched
// only from the pool's NAPI context) or in a bounded ring (from anywhere,
// producers serialised by disabling bottom halves), and handed out again
// without the page allocator. A pool lives until the last of its pages in
// flight comes back after the last user's page_pool_destroy.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/refcount.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>
#include <orvek/xdp_mem.h>

namespace orvek {

struct device;
struct napi_struct;
struct page;

// Creation flags.
constexpr u32 PP_FLAG_DMA_MAP = 1u << 0;       // the pool maps its pages
constexpr u32 PP_FLAG_DMA_SYNC_DEV = 1u << 1;  // sync for the device before reuse
constexpr u32 PP_FLAG_PAGE_FRAG = 1u << 2;     // pages split into fragments
constexpr u32 PP_FLAG_ALL = PP_FLAG_DMA_MAP | PP_FLAG_DMA_SYNC_DEV | PP_FLAG_PAGE_FRAG;

// The signature of a pool page in its signature word (low two bits masked).
constexpr unsigned long PP_SIGNATURE = 0x40;

constexpr unsigned PP_ALLOC_CACHE_SIZE = 128;
constexpr unsigned PP_ALLOC_CACHE_REFILL = 64;
constexpr unsigned PP_RING_DEFAULT = 1024;
constexpr unsigned PP_RING_MAX = 16384;
// The fragment count a fresh fragment page starts from.
constexpr int PP_FRAG_BIAS = 2147483647;

struct page_pool_params {
    u32 flags;
    u32 order;
    u32 pool_size;  // ring capacity, 0: 1024
    int nid;        // -1: any node
    device* dev;
    napi_struct* napi;  // the context that recycles directly
    u32 dma_dir;
    u32 max_len;  // the most bytes synced for the device
    u32 offset;   // where the device's part of a page starts
    void (*init_callback)(page* p, void* arg);
    void* init_arg;
};

struct pp_alloc_cache {
    u32 count;
    page* cache[PP_ALLOC_CACHE_SIZE];
};

// The recycle ring: a FIFO of pages, producers serialised by disabling
// bottom halves.
struct pp_ring {
    unsigned int producer;
    unsigned int consumer;
    unsigned int count;
    unsigned int size;
    page** queue;
};

struct page_pool {
    page_pool_params p;

    page* frag_page;  // the page fragments are cut from
    long frag_users;
    unsigned int frag_offset;
    u32 pages_state_hold_cnt;  // pages handed out by the page allocator

    delayed_work release_dw;  // retry of the release while pages are in flight
    unsigned long defer_start;
    unsigned long defer_warn;

    void (*disconnect)(void* pool);  // the XDP memory model's, when one uses the pool
    u32 xdp_mem_id;

    pp_alloc_cache alloc;
    pp_ring ring;

    atomic_t pages_state_release_cnt;  // pages given back to the page allocator
    refcount_t user_cnt;
    u64 destroy_cnt;
};

ORVEK_C_BEGIN
// A pool, or an error pointer: -EINVAL for bad flags or parameters,
// -ENOMEM without memory.
page_pool* page_pool_create(const page_pool_params* params);
// A page: from the cache, the ring, then the page allocator; null on failure.
page* page_pool_alloc_pages(page_pool* pool, gfp_t gfp);
// A fragment of size bytes at *offset of the returned page; null on failure.
page* page_pool_alloc_frag(page_pool* pool, unsigned int* offset, unsigned int size, gfp_t gfp);
// Returns a page whose fragment references are gone.
void page_pool_put_defragged_page(page_pool* pool, page* p, unsigned int dma_sync_size, bool allow_direct);
// Returns the pages holding each data pointer, in one ring section.
void page_pool_put_page_bulk(page_pool* pool, void** data, int count);
// Drops a user reference; the last one starts the release.
void page_pool_destroy(page_pool* pool);
void page_pool_update_nid(page_pool* pool, int new_nid);
void page_pool_unlink_napi(page_pool* pool);
// An XDP memory model starts using the pool: a user reference and its
// disconnect callback, called when the pool is finally freed.
void page_pool_use_xdp_mem(page_pool* pool, void (*disconnect)(void*), const xdp_mem_info* mem);
// Drops nr fragment references: the count left (0 when the page is to be
// returned).
long page_pool_defrag_page(page* p, long nr);
ORVEK_C_END

// Drops one fragment reference and returns the page on the last one.
inline void page_pool_put_page(page_pool* pool, page* p, unsigned int dma_sync_size, bool allow_direct)
{
    if (page_pool_defrag_page(p, 1) == 0)
        page_pool_put_defragged_page(pool, p, dma_sync_size, allow_direct);
}
inline void page_pool_put_full_page(page_pool* pool, page* p, bool allow_direct)
{
    page_pool_put_page(pool, p, ~0u, allow_direct);
}
inline void page_pool_recycle_direct(page_pool* pool, page* p) { page_pool_put_full_page(pool, p, true); }
// Pages in flight: handed out and not yet given back to the page allocator.
inline s32 page_pool_inflight(const page_pool* pool)
{
    return s32(pool->pages_state_hold_cnt - u32(atomic_read(&pool->pages_state_release_cnt)));
}

}  // namespace orvek
