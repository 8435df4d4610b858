// Page pools.
//
// Pages go out from the cache (last in, first out), then from the ring,
// then from the page allocator in bulk; they come back to the cache only
// from the pool's own NAPI context (softirq, direct recycling allowed) and
// to the ring otherwise. A page that someone else still references, or that
// came from the emergency reserves, is never recycled: it is unmapped and
// handed back to the page allocator, which is what "released" means here.
// The hold and release counts (both 32-bit, wrapping) give the pages in
// flight; the pool is freed only when that reaches 0 after the last user
// destroyed it, retried once a second and complained about once a minute.
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/dma_mapping.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/interrupt.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/mm.h>
#include <orvek/netdevice.h>
#include <orvek/page_alloc.h>
#include <orvek/page_pool.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

// Recycles whole pages and page fragments for a pool's user, keeping their DMA mapping across
// reuse. page_pool_alloc_pages and page_pool_alloc_frag hand pages out;
// page_pool_put_defragged_page and page_pool_put_page_bulk take them back. The alloc cache has no
// lock of its own, so allocation and direct recycling must run in the same context, while ring
// access goes through pp_ring_section. A page is mapped, marked and counted when it enters the
// pool, and page_pool_return_page undoes this when it leaves. page_pool_destroy depends on those
// counts to know when the pool can be freed.
constexpr unsigned long DEFER_TIME = HZ;              // retry of the release
constexpr unsigned long DEFER_WARN_INTERVAL = 60 * HZ;  // the stalled-pool line

// ---- The ring ----

bool pp_ring_init(pp_ring* r, unsigned size)
{
    r->queue = static_cast<page**>(kcalloc(size, sizeof(page*), GFP_KERNEL));
    if (!r->queue)
        return false;
    r->size = size;
    // A separate count is kept because producer == consumer holds both for an empty ring and for a
    // full one.
    r->producer = r->consumer = r->count = 0;
    return true;
}

// A full ring refuses the page, which then stays with the caller. With size 4 and producer 3, the
// page goes to slot 3 and producer wraps to 0.
bool pp_ring_produce(pp_ring* r, page* p)
{
    if (r->count == r->size)
        return false;
    r->queue[r->producer] = p;
    r->producer = (r->producer + 1) % r->size;
    r->count++;
    return true;
}

page* pp_ring_consume(pp_ring* r)
{
    if (!r->count)
        return nullptr;
    page* p = r->queue[r->consumer];
    r->queue[r->consumer] = nullptr;
    r->consumer = (r->consumer + 1) % r->size;
    r->count--;
    return p;
}

// Ring access from outside softirq context keeps bottom halves off, so that
// the pool's NAPI context cannot interleave with it.
struct pp_ring_section {
    // Remembers whether this section turned bottom halves off. The destructor cannot ask
    // in_softirq() again: it is true once they are off, so they would stay off.
    bool off;
    pp_ring_section() : off(!in_softirq())
    {
        if (off)
            local_bh_disable();
    }
    ~pp_ring_section()
    {
        if (off)
            local_bh_enable();
    }
};

size_t pp_page_size(const page_pool* pool) { return size_t(PAGE_SIZE) << pool->p.order; }

bool pp_page_pfmemalloc(const page* p) { return p->pp_magic & 2; }

// The one reference allowed is the pool's own; a higher count means that someone else still uses
// the memory.
bool pp_recyclable(const page* p) { return page_ref_count(p) == 1 && !pp_page_pfmemalloc(p); }

void pp_sync_for_device(page_pool* pool, page* p, unsigned int dma_sync_size)
{
    // Callers pass ~0u for "all of it": with max_len 1536 that syncs 1536 bytes, while a
    // dma_sync_size of 64 syncs 64.
    unsigned len = dma_sync_size < pool->p.max_len ? dma_sync_size : pool->p.max_len;
    dma_sync_single_for_device(pool->p.dev, p->dma_addr + pool->p.offset, len, dma_data_direction(pool->p.dma_dir));
}

bool page_pool_dma_map(page_pool* pool, page* p)
{
    // The mapping itself skips the cache sync; with PP_FLAG_DMA_SYNC_DEV the part the device may
    // write is synced explicitly below.
    dma_addr_t dma = dma_map_page_attrs(pool->p.dev, p, 0, pp_page_size(pool), dma_data_direction(pool->p.dma_dir),
                                        DMAATTR_SKIP_CPU_SYNC);
    if (dma == DMA_ADDR_INVALID)
        return false;
    p->dma_addr = dma;
    if (pool->p.flags & PP_FLAG_DMA_SYNC_DEV)
        pp_sync_for_device(pool, p, pool->p.max_len);
    return true;
}

void page_pool_set_pp_info(page_pool* pool, page* p)
{
    p->pp = pool;
    // The signature is ORed in so that the bit pp_page_pfmemalloc tests survives.
    p->pp_magic |= PP_SIGNATURE;
    // A count of 1 stands for a page with a single user, which page_pool_defrag_page(p, 1) then
    // finishes without a subtraction.
    atomic_set(&p->pp_frag_count, 1);
    if (pool->p.init_callback)
        pool->p.init_callback(p, pool->p.init_arg);
}

// Gives a page back to the page allocator, unmapped and unmarked.
void page_pool_return_page(page_pool* pool, page* p)
{
    if (pool->p.flags & PP_FLAG_DMA_MAP) {
        dma_unmap_page_attrs(pool->p.dev, p->dma_addr, pp_page_size(pool), dma_data_direction(pool->p.dma_dir),
                             DMAATTR_SKIP_CPU_SYNC);
        p->dma_addr = 0;
    }
    // Marks and mapping must be gone before put_page, after which the page may already be in other
    // hands.
    p->pp_magic = 0;
    p->pp = nullptr;
    atomic_set(&p->pp_frag_count, 0);
    atomic_inc(&pool->pages_state_release_cnt);
    put_page(p);
}

int page_pool_init(page_pool* pool, const page_pool_params* params)
{
    pool->p = *params;
    if (pool->p.flags & ~PP_FLAG_ALL)
        return -EINVAL;
    unsigned ring_qsize = pool->p.pool_size ? pool->p.pool_size : PP_RING_DEFAULT;
    if (ring_qsize > PP_RING_MAX)
        ring_qsize = PP_RING_MAX;
    if (pool->p.flags & PP_FLAG_DMA_MAP) {
        // The device writes into these pages, so a mapping that is only to-device is refused.
        if (pool->p.dma_dir != DMADIR_BIDIRECTIONAL && pool->p.dma_dir != DMADIR_FROM_DEVICE)
            return -EINVAL;
    }
    if (pool->p.flags & PP_FLAG_DMA_SYNC_DEV) {
        // Syncing needs the address that mapping provides and a length above zero.
        if (!(pool->p.flags & PP_FLAG_DMA_MAP) || !pool->p.max_len)
            return -EINVAL;
    }
    // The ring is the last step that can fail, so page_pool_create has only the pool itself to
    // free on error.
    if (!pp_ring_init(&pool->ring, ring_qsize))
        return -ENOMEM;
    // This is the creator's use; page_pool_use_xdp_mem adds another.
    refcount_set(&pool->user_cnt, 1);
    if (pool->p.flags & PP_FLAG_DMA_MAP)
        get_device(pool->p.dev);
    return 0;
}

// Moves up to PP_ALLOC_CACHE_REFILL pages from the ring into the cache in one section and hands
// out the last one moved. Null means that both were empty.
page* page_pool_refill_alloc_cache(page_pool* pool)
{
    pp_ring_section section;
    page* p = nullptr;
    while (pool->alloc.count < PP_ALLOC_CACHE_REFILL) {
        page* q = pp_ring_consume(&pool->ring);
        if (!q)
            break;
        pool->alloc.cache[pool->alloc.count++] = q;
    }
    if (pool->alloc.count)
        p = pool->alloc.cache[--pool->alloc.count];
    return p;
}

page* __page_pool_alloc_page_order(page_pool* pool, gfp_t gfp)
{
    page* p = __alloc_pages(gfp | __GFP_COMP, pool->p.order, pool->p.nid < 0 ? 0 : pool->p.nid, nullptr);
    if (!p)
        return nullptr;
    // An unmapped page goes back through plain put_page: it has not been counted as held, so
    // page_pool_return_page would count a release with no matching hold.
    if ((pool->p.flags & PP_FLAG_DMA_MAP) && !page_pool_dma_map(pool, p)) {
        put_page(p);
        return nullptr;
    }
    page_pool_set_pp_info(pool, p);
    pool->pages_state_hold_cnt++;
    return p;
}

page* __page_pool_alloc_pages_slow(page_pool* pool, gfp_t gfp)
{
    // GFP_ATOMIC may consist of several bits, so the whole mask is compared; such callers get no
    // warning when allocation fails.
    if ((gfp & GFP_ATOMIC) == GFP_ATOMIC)
        gfp = gfp | __GFP_NOWARN;
    if (pool->p.order)
        return __page_pool_alloc_page_order(pool, gfp);

    page* bulk[PP_ALLOC_CACHE_REFILL] = {};
    // The bulk call may deliver fewer pages than asked for. Those that arrive and can be mapped
    // fill the cache, which was empty on entry, and null is returned only if none did.
    unsigned long n = __alloc_pages_bulk(gfp, pool->p.nid, nullptr, int(PP_ALLOC_CACHE_REFILL), nullptr, bulk);
    for (unsigned long i = 0; i < n && i < PP_ALLOC_CACHE_REFILL; i++) {
        page* p = bulk[i];
        if (!p)
            continue;
        if ((pool->p.flags & PP_FLAG_DMA_MAP) && !page_pool_dma_map(pool, p)) {
            put_page(p);
            continue;
        }
        page_pool_set_pp_info(pool, p);
        pool->alloc.cache[pool->alloc.count++] = p;
        pool->pages_state_hold_cnt++;
    }
    if (!pool->alloc.count)
        return nullptr;
    return pool->alloc.cache[--pool->alloc.count];
}

// Drops the users' part of the fragment page's bias: the page when no user
// is left and it can be reused at once, else null (left to its users, or
// released).
page* page_pool_drain_frag(page_pool* pool, page* p)
{
    // The count started at PP_FRAG_BIAS, so the bias minus frag_users is the share never handed
    // out. With 3 fragments out and 1 already returned, the count is bias - 1; taking off bias - 3
    // leaves 2, one for each user still holding a fragment.
    long drain_count = PP_FRAG_BIAS - pool->frag_users;
    if (page_pool_defrag_page(p, drain_count))
        return nullptr;
    if (pp_recyclable(p)) {
        if (pool->p.flags & PP_FLAG_DMA_SYNC_DEV)
            pp_sync_for_device(pool, p, ~0u);
        return p;
    }
    page_pool_return_page(pool, p);
    return nullptr;
}

void page_pool_free_frag(page_pool* pool)
{
    page* p = pool->frag_page;
    pool->frag_page = nullptr;
    if (!p)
        return;
    // Same sum as in page_pool_drain_frag, but a page without users is released here instead of
    // reused, since the pool is going away.
    long drain_count = PP_FRAG_BIAS - pool->frag_users;
    if (page_pool_defrag_page(p, drain_count))
        return;
    page_pool_return_page(pool, p);
}

void page_pool_empty_ring(page_pool* pool)
{
    for (;;) {
        page* p;
        {
            // Each page is taken in a section of its own, so bottom halves are not kept off for
            // the whole drain, and unmapping happens outside it.
            pp_ring_section section;
            p = pp_ring_consume(&pool->ring);
        }
        if (!p)
            break;
        if (page_ref_count(p) != 1)
            pr_crit("%s() page_pool refcnt %d violation\n", "page_pool_empty_ring", page_ref_count(p));
        page_pool_return_page(pool, p);
    }
}

// The cache is popped without protection: call this from the context that allocates, or once
// nothing allocates from the pool any more.
void page_pool_empty_alloc_cache(page_pool* pool)
{
    while (pool->alloc.count)
        page_pool_return_page(pool, pool->alloc.cache[--pool->alloc.count]);
}

void page_pool_free(page_pool* pool)
{
    // The callback runs first, while the pool is still whole.
    if (pool->disconnect)
        pool->disconnect(pool);
    kfree(pool->ring.queue);
    if (pool->p.flags & PP_FLAG_DMA_MAP)
        put_device(pool->p.dev);
    kfree(pool);
}

// One release attempt: the pages in flight (0: the pool is gone).
int page_pool_release(page_pool* pool)
{
    // Only the first attempt empties the cache, so nothing may be recycled directly into it once
    // destruction has begun. The ring is drained on every attempt, because late pages arrive
    // there.
    if (!pool->destroy_cnt)
        page_pool_empty_alloc_cache(pool);
    pool->destroy_cnt++;
    page_pool_empty_ring(pool);
    int inflight = page_pool_inflight(pool);
    WARN(inflight < 0, "Negative(%d) inflight packet-pages", inflight);
    if (!in_softirq()) {
        local_bh_disable();
        local_bh_enable();
    }
    // After a result of 0 the pool's memory is gone and callers must not touch it.
    if (!inflight)
        page_pool_free(pool);
    return inflight;
}

void page_pool_release_retry(work_struct* work)
{
    delayed_work* dw = to_delayed_work(work);
    page_pool* pool = owner_of<&page_pool::release_dw>(dw);
    int inflight = page_pool_release(pool);
    if (!inflight)
        return;
    // A NAPI context may still hold pages it would return when polled.
    {
        irq_save_guard irqs;
        raise_softirq_irqoff(NET_RX_SOFTIRQ);
    }
    if (time_after_eq(jiffies, pool->defer_warn)) {
        // The 32-bit difference stays right when jiffies wraps between the two readings.
        int sec = int(s32(u32(jiffies) - u32(pool->defer_start)) / int(HZ));
        pr_warn("%s() stalled pool shutdown %d inflight %d sec\n", "page_pool_release_retry", inflight, sec);
        pool->defer_warn = jiffies + DEFER_WARN_INTERVAL;
    }
    // The work re-arms itself until nothing is in flight. It lives inside the pool, hence the
    // early return above once the pool is freed.
    schedule_delayed_work(&pool->release_dw, DEFER_TIME);
}

}  // namespace

// Failure is reported as an ERR_PTR, never as null. The parameters are copied into the pool, so
// the caller's struct need not outlive the call.
page_pool* page_pool_create(const page_pool_params* params)
{
    auto* pool = static_cast<page_pool*>(kzalloc_node(sizeof(page_pool), GFP_KERNEL, params->nid));
    if (!pool)
        return ERR_PTR<page_pool>(-ENOMEM);
    int err = page_pool_init(pool, params);
    if (err) {
        pr_warn("%s() gave up with errno %d\n", "page_pool_create", err);
        kfree(pool);
        return ERR_PTR<page_pool>(err);
    }
    return pool;
}

page* page_pool_alloc_pages(page_pool* pool, gfp_t gfp)
{
    if (pool->alloc.count)
        return pool->alloc.cache[--pool->alloc.count];
    if (page* p = page_pool_refill_alloc_cache(pool))
        return p;
    return __page_pool_alloc_pages_slow(pool, gfp);
}

page* page_pool_alloc_frag(page_pool* pool, unsigned int* offset, unsigned int size, gfp_t gfp)
{
    size_t max_size = pp_page_size(pool);
    if (WARN_ON(size > max_size))
        return nullptr;
    unsigned int off = pool->frag_offset;
    page* p = pool->frag_page;
    // With a 4096-byte page and off 3072, a size of 1024 still fits exactly; 1025 makes the pool
    // give up its share of this page.
    if (p && off + size > max_size) {
        p = page_pool_drain_frag(pool, p);
        if (!p)
            pool->frag_page = nullptr;
        else
            goto frag_reset;
    }
    if (!p) {
        p = page_pool_alloc_pages(pool, gfp);
        if (!p) {
            pool->frag_page = nullptr;
            return nullptr;
        }
        pool->frag_page = p;
    frag_reset:
        // Reached with a new page or with a drained one that nobody uses. The large bias keeps
        // returning users from bringing the count to 0 while fragments are still being handed out,
        // and saves an atomic operation per fragment.
        pool->frag_users = 1;
        *offset = 0;
        pool->frag_offset = size;
        atomic_set(&p->pp_frag_count, PP_FRAG_BIAS);
        return p;
    }
    pool->frag_users++;
    pool->frag_offset = off + size;
    *offset = off;
    return p;
}

long page_pool_defrag_page(page* p, long nr)
{
    // If nr is all that is left, no other holder can change the count, so a plain set is enough.
    // On either path 0 tells the caller that it now owns the page, with the count back at 1 for
    // its next use; otherwise the caller must leave the page alone.
    if (atomic_read(&p->pp_frag_count) == nr) {
        atomic_set(&p->pp_frag_count, 1);
        return 0;
    }
    long ret = atomic_sub_return(int(nr), &p->pp_frag_count);
    WARN_ON(ret < 0);
    if (!ret)
        atomic_set(&p->pp_frag_count, 1);
    return ret;
}

void page_pool_put_defragged_page(page_pool* pool, page* p, unsigned int dma_sync_size, bool allow_direct)
{
    if (!pp_recyclable(p)) {
        page_pool_return_page(pool, p);
        return;
    }
    if (pool->p.flags & PP_FLAG_DMA_SYNC_DEV)
        pp_sync_for_device(pool, p, dma_sync_size);
    // Direct recycling needs the caller's word, softirq context and room in the cache; if one is
    // lacking the page goes to the ring, and if that is full it is released.
    if (allow_direct && in_softirq() && pool->alloc.count < PP_ALLOC_CACHE_SIZE) {
        pool->alloc.cache[pool->alloc.count++] = p;
        return;
    }
    bool queued;
    {
        pp_ring_section section;
        queued = pp_ring_produce(&pool->ring, p);
    }
    if (!queued)
        page_pool_return_page(pool, p);
}

// Reuses data as scratch space: kept pages are packed at its front as page pointers. As n never
// exceeds i, no unread entry is overwritten, but the caller's array is changed afterwards.
void page_pool_put_page_bulk(page_pool* pool, void** data, int count)
{
    int n = 0;
    for (int i = 0; i < count; i++) {
        page* p = compound_head(virt_to_page(data[i]));
        if (page_pool_defrag_page(p, 1))
            continue;
        if (!pp_recyclable(p)) {
            page_pool_return_page(pool, p);
            continue;
        }
        if (pool->p.flags & PP_FLAG_DMA_SYNC_DEV)
            pp_sync_for_device(pool, p, ~0u);
        data[n++] = p;
    }
    if (!n)
        return;
    int queued = 0;
    {
        pp_ring_section section;
        while (queued < n && pp_ring_produce(&pool->ring, static_cast<page*>(data[queued])))
            queued++;
    }
    // Pages the ring had no room for are released after the section has ended.
    for (int i = queued; i < n; i++)
        page_pool_return_page(pool, static_cast<page*>(data[i]));
}

void page_pool_update_nid(page_pool* pool, int new_nid)
{
    pool->p.nid = new_nid;
    // Cached pages may belong to the former node, so they are released; pages in the ring stay and
    // are still handed out.
    page_pool_empty_alloc_cache(pool);
}

void page_pool_unlink_napi(page_pool* pool)
{
    napi_struct* napi = pool->p.napi;
    if (!napi)
        return;
    // Unlinking is safe only once the NAPI context can no longer run.
    WARN_ON(!(napi->state & NAPIF_STATE_SCHED) || napi->list_owner != -1);
    pool->p.napi = nullptr;
}

void page_pool_use_xdp_mem(page_pool* pool, void (*disconnect)(void*), const xdp_mem_info* mem)
{
    // With this second user, page_pool_destroy has to be called twice before the pool goes.
    // disconnect runs from page_pool_free.
    refcount_inc(&pool->user_cnt);
    pool->disconnect = disconnect;
    pool->xdp_mem_id = mem->id;
}

void page_pool_destroy(page_pool* pool)
{
    if (!pool)
        return;
    if (!refcount_dec_and_test(&pool->user_cnt))
        return;
    page_pool_unlink_napi(pool);
    // The fragment page counts as held. Unless the pool gives up its share here, the pages in
    // flight could not reach 0.
    page_pool_free_frag(pool);
    if (!page_pool_release(pool))
        return;
    // Pages are still out, so the timer fields are set before the work that reads them is
    // scheduled.
    pool->defer_start = jiffies;
    pool->defer_warn = jiffies + DEFER_WARN_INTERVAL;
    INIT_DELAYED_WORK(&pool->release_dw, page_pool_release_retry);
    schedule_delayed_work(&pool->release_dw, DEFER_TIME);
}

}  // namespace orvek
