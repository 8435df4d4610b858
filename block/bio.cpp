// Bios and bio sets: allocation from shared per-size slabs with reserves, a
// per-CPU cache and a rescuer; segment tables from four size classes;
// adding pages with merging; cloning, splitting, trimming and chaining;
// iterative completion; pinned user pages for direct I/O; copying and
// zeroing; the end-of-device guard and the synchronous submission.
#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/completion.h>
#include <orvek/cpuhotplug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/hardirq.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/mutex.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/panic.h>
#include <orvek/percpu.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/workqueue.h>
#include <orvek/writeback.h>
#include <orvek/xarray.h>

#include "blk-rq-qos.h"
#include "blk.h"

namespace orvek {

// Supplies the block layer with bios, fills them with pages, reshapes them and completes them. A
// bio comes from a bio set's cache or pool, gains a segment table, takes pages through merging
// adds, is submitted, and ends in bio_endio, which walks chains upward before calling the owner's
// end_io. The last bio_put returns it to the set named in its pool field. Clones and splits share
// the source's table, so the source must outlive them. Boot code must create the table slabs and
// the hotplug state before any bio set is initialised. State shared with interrupt context is
// touched with interrupts off.
bioset fs_bio_set;

// ---- Segment tables ---------------------------------------------------------

namespace {

struct biovec_slab {
    unsigned nr_vecs;
    const char* name;
    kmem_cache* slab;
};

// The order matters: biovec_slab_for takes the first entry that fits, so sizes must ascend, and
// the last entry must stay at index 3 because bioset_init backs each table pool with it.
biovec_slab bvec_slabs[] = {
    {16, "biovec-16", nullptr},
    {64, "biovec-64", nullptr},
    {128, "biovec-128", nullptr},
    {BIO_MAX_VECS, "biovec-max", nullptr},
};

// Picks the smallest class that holds nr_vecs: 5 gives the 16-entry slab, 65 the 128-entry one,
// 129 the largest. bvec_alloc and bvec_free both use it, so a table goes back to the slab it came
// from as long as max_vecs holds the rounded size.
biovec_slab* biovec_slab_for(unsigned short nr_vecs)
{
    // Four or fewer live inline and never come here.
    BUG_ON(nr_vecs <= BIO_INLINE_VECS || nr_vecs > BIO_MAX_VECS);
    for (biovec_slab& bvs : bvec_slabs)
        if (nr_vecs <= bvs.nr_vecs)
            return &bvs;
    return &bvec_slabs[3];
}

// The count alone decides where a table goes: full-size tables return to the pool, middle sizes to
// their slab, and four or fewer are left alone. A clone has max_vecs 0, which is what keeps it
// from freeing the table it borrowed from its source.
void bvec_free(mempool* pool, bvec* bv, unsigned short nr_vecs)
{
    BUG_ON(nr_vecs > BIO_MAX_VECS);
    if (nr_vecs == BIO_MAX_VECS)
        mempool_free(bv, pool);
    else if (nr_vecs > BIO_INLINE_VECS)
        kmem_cache_free(biovec_slab_for(nr_vecs)->slab, bv);
}

// Rounds *nr_vecs up to its size class and allocates a table of it; a
// failed slab allocation that may sleep falls back to a full-size table from
// the pool.
bvec* bvec_alloc(mempool* pool, unsigned short* nr_vecs, gfp_t gfp)
{
    biovec_slab* bvs = biovec_slab_for(*nr_vecs);
    *nr_vecs = u16(bvs->nr_vecs);
    if (*nr_vecs < BIO_MAX_VECS) {
        // The slab attempt must fail quickly and quietly, without reclaim or I/O, because a caller
        // that may sleep has the pool to fall back on.
        gfp_t slab_gfp = (gfp & ~(__GFP_DIRECT_RECLAIM | __GFP_IO)) | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
        auto* bv = static_cast<bvec*>(kmem_cache_alloc(bvs->slab, slab_gfp));
        // A caller that may not sleep gets the null back here, with *nr_vecs already rounded up.
        // For the others the count becomes BIO_MAX_VECS, so that bvec_free later sends the table
        // to the pool and not to a slab.
        if (bv || !(gfp & __GFP_DIRECT_RECLAIM))
            return bv;
        *nr_vecs = BIO_MAX_VECS;
    }
    return static_cast<bvec*>(mempool_alloc(pool, gfp));
}

// ---- The slab registry ------------------------------------------------------

struct bio_slab {
    kmem_cache* slab;
    // Number of bio sets using this slab; the slab is destroyed when it drops to zero.
    unsigned slab_ref;
    unsigned slab_size;
    char name[12];
};

// Guards the registry and the reference counts. It is held across creation, so two sets of equal
// size cannot both create a slab.
DEFINE_MUTEX(bio_slab_lock);
// Maps element size to bio_slab; sets whose padded bios have the same size share one entry.
DEFINE_XARRAY(bio_slabs);

// One element holds the front pad, the bio and, for sets with tables, the inline segments. The
// result is also the registry key, so front_pad and back_pad must not change between bioset_init
// and bio_put_slab.
unsigned bs_bio_slab_size(const bioset* bs) { return bs->front_pad + unsigned(sizeof(bio)) + bs->back_pad; }

// Returns the slab for this set's element size with a reference taken, creating it on first use.
// Null means that memory ran out, and in that case nothing stays registered.
kmem_cache* bio_find_or_create_slab(bioset* bs)
{
    unsigned size = bs_bio_slab_size(bs);
    mutex_guard lock(&bio_slab_lock);
    auto* bslab = static_cast<bio_slab*>(xa_load(&bio_slabs, size));
    if (bslab) {
        bslab->slab_ref++;
        return bslab->slab;
    }
    bslab = static_cast<bio_slab*>(kzalloc(sizeof(*bslab), GFP_KERNEL));
    if (!bslab)
        return nullptr;
    snprintf(bslab->name, sizeof(bslab->name), "bio-%d", int(size));
    bslab->slab = kmem_cache_create(bslab->name, size, 8, SLAB_HWCACHE_ALIGN | SLAB_TYPESAFE_BY_RCU, nullptr);
    if (!bslab->slab) {
        kfree(bslab);
        return nullptr;
    }
    bslab->slab_ref = 1;
    bslab->slab_size = size;
    if (xa_err(xa_store(&bio_slabs, size, bslab, GFP_KERNEL))) {
        kmem_cache_destroy(bslab->slab);
        kfree(bslab);
        return nullptr;
    }
    return bslab->slab;
}

void bio_put_slab(bioset* bs)
{
    unsigned size = bs_bio_slab_size(bs);
    mutex_guard lock(&bio_slab_lock);
    auto* bslab = static_cast<bio_slab*>(xa_load(&bio_slabs, size));
    if (!bslab) {
        pr_err("bio: unable to find slab!\n");
        return;
    }
    WARN_ON_ONCE(bslab->slab != bs->bio_slab);
    WARN_ON(!bslab->slab_ref);
    // Other sets of the same element size still allocate from this slab until the count reaches
    // zero.
    if (--bslab->slab_ref)
        return;
    xa_erase(&bio_slabs, size);
    kmem_cache_destroy(bslab->slab);
    kfree(bslab);
}

// ---- The rescuer --------------------------------------------------------------

void bio_alloc_rescue(work_struct* work)
{
    bioset* bs = container_of(work, bioset, rescue_work);
    for (;;) {
        // Interrupts are off only for the pop. Submission runs with them restored, and the loop
        // goes on until the list is empty, so bios added meanwhile are picked up too.
        unsigned long flags = local_irq_save();
        bio* b = bio_list_pop(&bs->rescue_list);
        local_irq_restore(flags);
        if (!b)
            break;
        submit_bio_noacct(b);
    }
}

// Hands the task's pending bios of this set to the rescuer, so that the
// allocation the task waits for does not wait on bios only the task itself
// would submit.
void punt_bios_to_rescuer(bioset* bs)
{
    if (WARN_ON_ONCE(!bs->rescue_workqueue))
        return;
    bio_list punt, nopunt;
    bio_list_init(&punt);
    bio_list_init(&nopunt);
    // Both of the task's pending lists are sorted. Bios of other sets are put back in their old
    // order; only those of this set move, since only they can refill the reserve being waited for.
    for (int i = 0; i < 2; ++i) {
        bio_list_init(&nopunt);
        bio* b;
        while ((b = bio_list_pop(&current->bio_list[i])) != nullptr)
            bio_list_add(b->pool == bs ? &punt : &nopunt, b);
        current->bio_list[i] = nopunt;
    }
    // The list must be complete before the work is queued, and the merge excludes interrupts just
    // as the rescuer's pop does.
    unsigned long flags = local_irq_save();
    bio_list_merge(&bs->rescue_list, &punt);
    local_irq_restore(flags);
    queue_work(bs->rescue_workqueue, &bs->rescue_work);
}

// ---- The per-CPU cache --------------------------------------------------------

constexpr unsigned ALLOC_CACHE_THRESHOLD = 16;
// Once more than this many bios are parked in a cache, bio_put hands further ones back through
// bio_free.
constexpr unsigned ALLOC_CACHE_MAX = 256;

// Moves the list filled with interrupts off to the list that allocation reads without disabling
// them. The target must be empty, because the assignment would lose whatever it held.
void bio_alloc_irq_cache_splice(bio_alloc_cache* cache)
{
    if (WARN_ON_ONCE(cache->free_list))
        return;
    unsigned long flags = local_irq_save();
    cache->free_list = cache->free_list_irq;
    cache->free_list_irq = nullptr;
    cache->nr += cache->nr_irq;
    cache->nr_irq = 0;
    local_irq_restore(flags);
}

void bio_free(bio* b);

// The first pass empties free_list, which the splice requires; the second frees what the splice
// brought over from the interrupt list.
void bio_alloc_cache_prune(bio_alloc_cache* cache)
{
    for (int pass = 0; pass < 2; ++pass) {
        bio* b;
        while ((b = cache->free_list) != nullptr) {
            cache->free_list = b->next;
            cache->nr--;
            bio_free(b);
        }
        if (pass == 0)
            bio_alloc_irq_cache_splice(cache);
    }
}

// Hotplug callback, registered per bio set: gives the parked bios back to the set's pool.
int bio_cpu_dead(unsigned, hlist_node* node)
{
    bioset* bs = container_of(node, bioset, cpuhp_dead);
    if (bs->cache)
        bio_alloc_cache_prune(bs->cache);
    return 0;
}

// Takes a parked bio without going to the pool, or returns null so that the caller allocates
// normally. The interrupt list is spliced in only once it holds 16 bios, so interrupts are not
// switched off for a handful. Parked bios have at most four segments, which is why the inline
// table always serves.
bio* bio_alloc_percpu_cache(block_device* bdev, unsigned short nr_vecs, blk_opf_t opf, bioset* bs)
{
    bio_alloc_cache* cache = bs->cache;
    if (!cache->free_list) {
        if (cache->nr_irq >= ALLOC_CACHE_THRESHOLD)
            bio_alloc_irq_cache_splice(cache);
        if (!cache->free_list)
            return nullptr;
    }
    bio* b = cache->free_list;
    cache->free_list = b->next;
    cache->nr--;
    bio_init(b, bdev, nr_vecs ? bio_inline_vecs(b) : nullptr, nr_vecs, opf);
    b->pool = bs;
    return b;
}

// Returns a bio's memory to its set.
void bio_free(bio* b)
{
    // The set and the table are read from the bio first, because the memory is gone after the last
    // line.
    bioset* bs = b->pool;
    bio_uninit(b);
    if (bs->back_pad)
        bvec_free(&bs->bvec_pool, b->io_vec, b->max_vecs);
    // The pool's element begins at the front pad, not at the bio, so the pad is subtracted again.
    mempool_free(reinterpret_cast<char*>(b) - bs->front_pad, &bs->bio_pool);
}

}  // namespace

// ---- Bio sets -----------------------------------------------------------------

void bioset_exit(bioset* bs)
{
    // The cached bios go first, since pruning returns them to the pools that are torn down below.
    if (bs->cache) {
        __cpuhp_state_remove_instance(CPUHP_BIO_DEAD, &bs->cpuhp_dead, false);
        bio_alloc_cache_prune(bs->cache);
        kfree(bs->cache);
        bs->cache = nullptr;
    }
    if (bs->rescue_workqueue)
        destroy_workqueue(bs->rescue_workqueue);
    bs->rescue_workqueue = nullptr;
    // Pool elements come from the slab, so both pools are emptied before the slab reference is
    // dropped. Each step checks its field, so a set that bioset_init left half built can be passed
    // here, as can one already torn down.
    if (bs->bio_pool.reserve)
        mempool_exit(&bs->bio_pool);
    if (bs->bvec_pool.reserve)
        mempool_exit(&bs->bvec_pool);
    bs->bio_pool = {};
    bs->bvec_pool = {};
    if (bs->bio_slab)
        bio_put_slab(bs);
    bs->bio_slab = nullptr;
}

// Builds a set whose pools keep pool_size elements in reserve. The set is zeroed at the start,
// which lets the error path call bioset_exit at whatever point it stopped. Returns 0 or -ENOMEM.
int bioset_init(bioset* bs, unsigned pool_size, unsigned front_pad, int flags)
{
    *bs = {};
    bs->front_pad = front_pad;
    // A nonzero back_pad doubles as the mark that this set can supply segment tables:
    // bio_alloc_bioset and bio_free both test it.
    bs->back_pad = (flags & BIOSET_NEED_BVECS) ? BIO_INLINE_VECS * unsigned(sizeof(bvec)) : 0;
    bio_list_init(&bs->rescue_list);
    INIT_WORK(&bs->rescue_work, bio_alloc_rescue);

    bs->bio_slab = bio_find_or_create_slab(bs);
    // Nothing has been acquired yet, so there is nothing to undo.
    if (!bs->bio_slab)
        return -ENOMEM;
    if (mempool_init(&bs->bio_pool, int(pool_size), mempool_alloc_slab, mempool_free_slab, bs->bio_slab))
        goto bad;
    if ((flags & BIOSET_NEED_BVECS) &&
        mempool_init(&bs->bvec_pool, int(pool_size), mempool_alloc_slab, mempool_free_slab, bvec_slabs[3].slab))
        goto bad;
    if (flags & BIOSET_NEED_RESCUER) {
        bs->rescue_workqueue = alloc_workqueue("bioset", WQ_MEM_RECLAIM, 0);
        if (!bs->rescue_workqueue)
            goto bad;
    }
    if (flags & BIOSET_PERCPU_CACHE) {
        bs->cache = static_cast<bio_alloc_cache*>(kzalloc(sizeof(bio_alloc_cache), GFP_KERNEL));
        if (!bs->cache)
            goto bad;
        __cpuhp_state_add_instance(CPUHP_BIO_DEAD, &bs->cpuhp_dead, false);
    }
    return 0;
bad:
    bioset_exit(bs);
    return -ENOMEM;
}

// ---- Allocation ---------------------------------------------------------------

void bio_init(bio* b, block_device* bdev, bvec* table, unsigned short max_vecs, blk_opf_t opf)
{
    b->next = nullptr;
    b->bdev = bdev;
    b->opf = opf;
    b->flags = 0;
    b->ioprio = 0;
    b->status = STATUS_OK;
    // One count stands for the bio's own completion; bio_chain adds one for each bio chained to
    // it.
    atomic_set(&b->remaining, 1);
    b->iter = {};
    b->cookie = ~0u;
    b->end_io = nullptr;
    b->private_ = nullptr;
    b->vcnt = 0;
    b->max_vecs = max_vecs;
    atomic_set(&b->cnt, 1);
    b->io_vec = table;
    b->pool = nullptr;
}

void bio_uninit(bio*) {}

// Makes a bio ready for another use while the fields from max_vecs onward survive.
void bio_reset(bio* b, block_device* bdev, blk_opf_t opf)
{
    bio_uninit(b);
    // Everything in front of max_vecs.
    memset(static_cast<void*>(b), 0, __builtin_offsetof(bio, max_vecs));
    // Has to be 1 again, because bio_chain counts upward from the bio's own completion.
    atomic_set(&b->remaining, 1);
    b->bdev = bdev;
    b->opf = opf;
}

// The segments follow the bio in one allocation. The memory is not initialised and belongs to no
// set: the caller must run bio_init and free it with kfree, as bio_put only warns about a bio
// without a pool.
bio* bio_kmalloc(unsigned short nr_vecs, gfp_t gfp)
{
    if (nr_vecs > BIO_MAX_INLINE_VECS)
        return nullptr;
    return static_cast<bio*>(kmalloc(sizeof(bio) + size_t(nr_vecs) * sizeof(bvec), gfp));
}

// Tries the cache, then the pool, then finds a table. nr_vecs is rounded up along the way, so
// max_vecs may exceed the request: 3 becomes 4, and 20 becomes 64. Returns null when the arguments
// do not suit the set or when memory runs out.
bio* bio_alloc_bioset(block_device* bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp, bioset* bs)
{
    gfp_t saved_gfp = gfp;
    if (WARN_ON_ONCE(!bs->back_pad && nr_vecs > 0))
        return nullptr;
    if (WARN_ON_ONCE(nr_vecs > BIO_MAX_VECS))
        return nullptr;
    if (opf & OPF_ALLOC_CACHE) {
        // Only bios whose segments fit inline may be cached. The flag is cleared for the rest, so
        // bio_put frees them and their tables properly.
        if (bs->cache && nr_vecs <= BIO_INLINE_VECS) {
            bio* b = bio_alloc_percpu_cache(bdev, nr_vecs, opf, bs);
            if (b)
                return b;
        } else {
            opf &= ~OPF_ALLOC_CACHE;
        }
    }
    // Inside a submission, a sleeping allocation from a set with a rescuer
    // first tries without direct reclaim: waiting for the reserve could wait
    // on bios queued behind this task.
    bio_list* lists = current->bio_list;
    if (lists && (!bio_list_empty(&lists[0]) || !bio_list_empty(&lists[1])) && bs->rescue_workqueue)
        gfp = gfp & ~__GFP_DIRECT_RECLAIM;

    void* p = mempool_alloc(&bs->bio_pool, gfp);
    // The cautious attempt failed. The task's own queued bios go to the rescuer, which can
    // complete them and refill the reserve, and only then does the task wait with the flags the
    // caller gave.
    if (!p && gfp != saved_gfp) {
        punt_bios_to_rescuer(bs);
        gfp = saved_gfp;
        p = mempool_alloc(&bs->bio_pool, gfp);
    }
    if (!p)
        return nullptr;
    // The reserve has been drawn upon, so this bio must go back to the pool when it is put, not
    // sit in the cache while others wait for it.
    if (bs->bio_pool.reserve_count < bs->bio_pool.reserve_size)
        opf &= ~OPF_ALLOC_CACHE;

    auto* b = reinterpret_cast<bio*>(static_cast<char*>(p) + bs->front_pad);
    bvec* table = nullptr;
    if (nr_vecs > BIO_INLINE_VECS) {
        table = bvec_alloc(&bs->bvec_pool, &nr_vecs, gfp);
        // The table can hit the same wall as the bio did, so it gets the same punt and second try.
        if (!table && gfp != saved_gfp) {
            punt_bios_to_rescuer(bs);
            gfp = saved_gfp;
            table = bvec_alloc(&bs->bvec_pool, &nr_vecs, gfp);
        }
        if (!table) {
            // Without a table the bio is useless; its element returns to the pool so the reserve
            // is not lost.
            mempool_free(p, &bs->bio_pool);
            return nullptr;
        }
    } else if (nr_vecs) {
        table = bio_inline_vecs(b);
        // The whole inline table is there anyway, so all four entries are offered.
        nr_vecs = BIO_INLINE_VECS;
    }
    bio_init(b, bdev, table, nr_vecs, opf);
    b->pool = bs;
    return b;
}

// Sets the flag before raising the count, because bio_put looks at the count only when the flag is
// set. A new bio has count 1, so after one bio_get it takes two bio_put calls to free it.
void bio_get(bio* b)
{
    bio_set_flag(b, BIOF_REFFED);
    atomic_inc(&b->cnt);
}

void bio_put(bio* b)
{
    // A bio that was never passed to bio_get has a single owner and skips the atomic operation.
    if (bio_flagged(b, BIOF_REFFED)) {
        BUG_ON(!atomic_read(&b->cnt));
        if (!atomic_dec_and_test(&b->cnt))
            return;
    }
    if ((b->opf & OPF_ALLOC_CACHE) && b->pool && b->pool->cache) {
        bio_alloc_cache* cache = b->pool->cache;
        if (cache->nr + cache->nr_irq <= ALLOC_CACHE_MAX) {
            bio_uninit(b);
            // free_list is used without disabling interrupts, so only polled completions outside
            // interrupt context may push to it. Everything else goes to the interrupt list.
            if ((b->opf & OPF_POLLED) && !WARN_ON_ONCE(in_interrupt())) {
                b->bdev = nullptr;
                b->next = cache->free_list;
                cache->free_list = b;
                cache->nr++;
            } else {
                unsigned long flags = local_irq_save();
                b->next = cache->free_list_irq;
                cache->free_list_irq = b;
                cache->nr_irq++;
                local_irq_restore(flags);
            }
            return;
        }
    }
    if (WARN_ON_ONCE(!b->pool))
        return;
    bio_free(b);
}

namespace {

// Copies the position, not the data: the clone gets its own iterator and can advance independently
// of the source.
void bio_clone_step(bio* b, bio* src)
{
    bio_set_flag(b, BIOF_CLONED);
    b->ioprio = src->ioprio;
    b->iter = src->iter;
    // The remapped mark describes a position on one particular device, so it carries over only
    // when both bios name the same one.
    if (b->bdev && b->bdev == src->bdev && bio_flagged(src, BIOF_REMAPPED))
        bio_set_flag(b, BIOF_REMAPPED);
}

}  // namespace

// Asks for no segments, so max_vecs is 0 and the borrowed table is not freed with the clone. The
// source and its table must stay until the clone has completed.
bio* bio_alloc_clone(block_device* bdev, bio* src, gfp_t gfp, bioset* bs)
{
    bio* b = bio_alloc_bioset(bdev, 0, src->opf, gfp, bs);
    if (!b)
        return nullptr;
    bio_clone_step(b, src);
    b->io_vec = src->io_vec;
    return b;
}

// Same as bio_alloc_clone for memory the caller owns; nothing is allocated, so it returns 0 and
// ignores the flags.
int bio_init_clone(block_device* bdev, bio* b, bio* src, gfp_t)
{
    bio_init(b, bdev, src->io_vec, 0, src->opf);
    bio_clone_step(b, src);
    return 0;
}

// ---- Pages --------------------------------------------------------------------

namespace {

// The merge rule: the new range starts right after the last segment in
// physical memory, and either lies in the page the segment ends in or the
// page descriptors run on consecutively.
bool bvec_try_merge_page(bvec* bv, page* pg, unsigned len, unsigned off, bool* same_page)
{
    // Address of the last byte, not one past it, so a segment that ends exactly at a page boundary
    // still counts as being in its own page. A segment of 512 bytes at 0x1000 ends at 0x11ff, and
    // a piece at offset 512 of that page then merges with it.
    phys_addr_t vec_end = page_to_phys(bv->bv_page) + bv->bv_offset + bv->bv_len - 1;
    phys_addr_t page_addr = page_to_phys(pg);
    *same_page = ((vec_end & PAGE_MASK) == ((page_addr + off) & PAGE_MASK));
    if (vec_end + 1 != page_addr + off)
        return false;
    if (!*same_page && bv->bv_page + (bv->bv_offset + bv->bv_len) / PAGE_SIZE != pg + off / PAGE_SIZE)
        return false;
    bv->bv_len += len;
    return true;
}

bool bvec_try_merge_hw_page(request_queue* q, bvec* bv, page* pg, unsigned len, unsigned off, bool* same_page)
{
    // Both ends of the merged segment must lie in one window of mask + 1 bytes. With mask 0xffff,
    // a segment at 0xf000 that would end at 0x10fff gives 0xffff against 0x1ffff and is not
    // merged.
    unsigned long mask = q->limits.seg_boundary_mask;
    phys_addr_t addr1 = page_to_phys(bv->bv_page) + bv->bv_offset;
    phys_addr_t addr2 = page_to_phys(pg) + off + len - 1;
    if ((addr1 | mask) != (addr2 | mask))
        return false;
    if (u64(bv->bv_len) + len > q->limits.max_segment_size)
        return false;
    return bvec_try_merge_page(bv, pg, len, off, same_page);
}

}  // namespace

void __bio_add_page(bio* b, page* pg, unsigned len, unsigned offset)
{
    WARN_ON_ONCE(bio_flagged(b, BIOF_CLONED));
    // A bio without room keeps its table intact: the segment is dropped.
    if (WARN_ON_ONCE(b->vcnt >= b->max_vecs))
        return;
    b->io_vec[b->vcnt] = {.bv_page = pg, .bv_len = len, .bv_offset = offset};
    b->vcnt++;
    b->iter.size += len;
}

// Returns len if the whole piece was taken and 0 if none of it was; there is no partial add.
unsigned bio_add_page(bio* b, page* pg, unsigned len, unsigned offset)
{
    if (WARN_ON_ONCE(bio_flagged(b, BIOF_CLONED)))
        return 0;
    // The byte count is 32 bits wide; comparing this way round avoids overflow in the test itself.
    if (b->iter.size > 0xffffffffu - len)
        return 0;
    bool same_page = false;
    // Merging is tried before the room check, so a bio with a full table can still grow at its
    // end.
    if (b->vcnt && bvec_try_merge_page(&b->io_vec[b->vcnt - 1], pg, len, offset, &same_page)) {
        b->iter.size += len;
        return len;
    }
    if (b->vcnt >= b->max_vecs)
        return 0;
    __bio_add_page(b, pg, len, offset);
    return len;
}

bool bio_add_folio(bio* b, folio* f, size_t len, size_t offset)
{
    if (len > 0xffffffffu || offset > 0xffffffffu)
        return false;
    return bio_add_page(b, &f->pg, unsigned(len), unsigned(offset)) > 0;
}

// For callers that have already made sure of a free entry: it reports nothing and takes a new
// entry even where a merge would be possible.
void bio_add_folio_nofail(bio* b, folio* f, size_t len, size_t offset)
{
    WARN_ON_ONCE(len > 0xffffffffu);
    WARN_ON_ONCE(offset > 0xffffffffu);
    __bio_add_page(b, &f->pg, unsigned(len), unsigned(offset));
}

// Like bio_add_page, but also keeps the bio within the queue's limits, so that it can go to the
// hardware without being split. Returns len or 0.
unsigned bio_add_hw_page(request_queue* q, bio* b, page* pg, unsigned len, unsigned offset, unsigned max_sectors,
                         bool* same_page)
{
    if (WARN_ON_ONCE(bio_flagged(b, BIOF_CLONED)))
        return 0;
    if ((u64(b->iter.size) + len) >> 9 > max_sectors)
        return 0;
    if (b->vcnt > 0) {
        bvec* bv = &b->io_vec[b->vcnt - 1];
        if (bvec_try_merge_hw_page(q, bv, pg, len, offset, same_page)) {
            b->iter.size += len;
            return len;
        }
        if (b->vcnt >= min(unsigned(b->max_vecs), unsigned(q->limits.max_segments)))
            return 0;
        // Devices with a virtual boundary accept no gaps between segments: the previous one must
        // end on the boundary and the new one start on it. With mask 0xfff, a 512-byte segment at
        // offset 0 can be followed only by a piece that merges with it.
        unsigned long vmask = q->limits.virt_boundary_mask;
        if (vmask && ((offset & vmask) || ((bv->bv_offset + bv->bv_len) & vmask)))
            return 0;
    } else if (b->vcnt >= min(unsigned(b->max_vecs), unsigned(q->limits.max_segments))) {
        return 0;
    }
    b->io_vec[b->vcnt] = {.bv_page = pg, .bv_len = len, .bv_offset = offset};
    b->vcnt++;
    b->iter.size += len;
    return len;
}

unsigned bio_add_pc_page(request_queue* q, bio* b, page* pg, unsigned len, unsigned offset)
{
    bool same_page = false;
    return bio_add_hw_page(q, b, pg, len, offset, q->limits.max_hw_sectors, &same_page);
}

unsigned bio_add_zone_append_page(bio* b, page*, unsigned, unsigned)
{
    if (WARN_ON_ONCE(bio_op(b) != REQ_OP_ZONE_APPEND))
        return 0;
    WARN_ON_ONCE(true);  // no device of this system is zoned
    return 0;
}

namespace {

// Calls fn(address, length) for each piece of the bytes an iterator over a
// bio covers, cut at page boundaries, starting skip bytes in.
template <typename Fn>
void bio_iter_for_each_piece(bio* b, bvec_iter it, u32 skip, Fn fn)
{
    // Works on a copy of the iterator, so the bio's own position does not change. bvec_done
    // applies to the first segment only and is zeroed for the ones after it.
    u32 left = it.size;
    u32 done = it.bvec_done;
    for (u32 idx = it.idx; left; ++idx, done = 0) {
        const bvec* bv = &b->io_vec[idx];
        u32 n = min(bv->bv_len - done, left);
        left -= n;
        u32 off = bv->bv_offset + done;
        // Segments that lie wholly inside the skipped range are passed over; the one where it ends
        // is entered partway.
        if (skip >= n) {
            skip -= n;
            continue;
        }
        off += skip;
        n -= skip;
        skip = 0;
        while (n) {
            page* pg = bv->bv_page + off / PAGE_SIZE;
            u32 in_page = off % PAGE_SIZE;
            u32 piece = min(n, u32(PAGE_SIZE) - in_page);
            fn(static_cast<char*>(page_address(pg)) + in_page, piece);
            off += piece;
            n -= piece;
        }
    }
}

// The page that holds the last byte of a segment.
page* bvec_last_page(const bvec* bv) { return bv->bv_page + (bv->bv_offset + bv->bv_len - 1) / PAGE_SIZE; }

// Calls fn(page) for every page the bio's segments touch.
template <typename Fn>
void bio_for_each_page(bio* b, Fn fn)
{
    // Walks the table by vcnt and not by the iterator, so it still finds all pages after the
    // iterator has been advanced during I/O.
    for (u32 idx = 0; idx < b->vcnt; ++idx) {
        const bvec* bv = &b->io_vec[idx];
        // An empty segment has no last byte, and bvec_last_page would compute one in front of its
        // start.
        if (!bv->bv_len)
            continue;
        for (page* pg = bv->bv_page + bv->bv_offset / PAGE_SIZE; pg <= bvec_last_page(bv); ++pg)
            fn(pg);
    }
}

// The bytes a zone-append bio may carry: the smaller of the queue's
// zone-append and transfer limits (0 on a device that is not zoned).
unsigned bio_zone_append_cap_sectors(const bio* b)
{
    request_queue* q = b->bdev ? bdev_get_queue(b->bdev) : nullptr;
    if (!q)
        return 0;
    return min(q->limits.max_zone_append_sectors, q->limits.max_sectors);
}

// Adds one extracted page piece to a zone-append bio under the zone-append
// cap: 0, or -EINVAL when the device takes less than the whole piece.
int bio_iov_add_zone_append_page(bio* b, page* pg, unsigned len, unsigned offset, bool pinned)
{
    request_queue* q = bdev_get_queue(b->bdev);
    bool same_page = false;
    if (!q || bio_add_hw_page(q, b, pg, len, offset, bio_zone_append_cap_sectors(b), &same_page) != len)
        return -EINVAL;
    if (same_page && pinned)
        unpin_user_page(pg);
    return 0;
}

// One pass of filling a bio from an iterator: 0 or an error. The free
// entries of the segment table hold the page array, at their far end.
int bio_iov_fill(bio* b, iov_iter* iter)
{
    unsigned nr_free = unsigned(b->max_vecs - b->vcnt);
    bvec* bv = b->io_vec + b->vcnt;
    constexpr unsigned PAGE_PTRS_PER_BVEC = sizeof(bvec) / sizeof(page*);
    // The page pointers share the table's memory. With 4 free entries the size of two pointers
    // each, the array starts at pointer slot 4. Filling entry k writes slots 2k and 2k+1, and page
    // k sits in slot 4+k, so a pointer is overwritten only after it has been read.
    page** pages = reinterpret_cast<page**>(bv) + nr_free * PAGE_PTRS_PER_BVEC - nr_free;
    page** pp = pages;
    size_t offset = 0;
    unsigned extraction_flags = 0;
    if (b->bdev && bdev_get_queue(b->bdev) && test_bit(QF_PCI_P2PDMA, &bdev_get_queue(b->bdev)->queue_flags))
        extraction_flags |= ITER_ALLOW_P2PDMA;
    // The byte limit keeps iter.size from exceeding 32 bits, and nr_free guarantees an entry for
    // each page even if nothing merges.
    ssize_t got = iov_iter_extract_pages(iter, &pp, 0xffffffffu - b->iter.size, nr_free, extraction_flags, &offset);
    if (got <= 0)
        return got ? int(got) : -EFAULT;
    size_t bytes = size_t(got);
    // Counts pages from the untrimmed length, because all of them were extracted. With 4096-byte
    // pages, offset 100 and 8192 bytes make 3 pages, filled as 3996, 4096 and 100 bytes.
    unsigned npages = unsigned((offset + bytes + PAGE_SIZE - 1) / PAGE_SIZE);
    bool pinned = bio_flagged(b, BIOF_PAGE_PINNED);
    int ret = 0;
    if (b->bdev) {
        // Only whole logical blocks can be transferred. With 512-byte blocks, 4100 bytes are cut
        // to 4096 and 4 go back to the iterator; the second page is then unused and is unpinned at
        // the end.
        size_t trim = bytes & (bdev_logical_block_size(b->bdev) - 1);
        iov_iter_revert(iter, trim);
        bytes -= trim;
        if (!bytes)
            ret = -EFAULT;
    }
    unsigned used = 0;
    for (; used < npages && bytes; ++used) {
        unsigned len = unsigned(min(size_t(PAGE_SIZE) - offset, bytes));
        page* pg = pages[used];
        if (bio_op(b) == REQ_OP_ZONE_APPEND) {
            ret = bio_iov_add_zone_append_page(b, pg, len, unsigned(offset), pinned);
            if (ret)
                break;
            bytes -= len;
            offset = 0;
            continue;
        }
        WARN_ON_ONCE(u64(b->iter.size) + len > 0xffffffffu);
        bool same_page = false;
        if (b->vcnt && bvec_try_merge_page(&b->io_vec[b->vcnt - 1], pg, len, unsigned(offset), &same_page)) {
            b->iter.size += len;
            // The page is already in the bio and already pinned once. Release drops one pin for
            // each page of a segment, so the extra pin has to go now.
            if (same_page && pinned)
                unpin_user_page(pg);
        } else {
            __bio_add_page(b, pg, len, unsigned(offset));
        }
        bytes -= len;
        offset = 0;
    }
    // Bytes extracted but not added go back to the iterator, their pages
    // unpinned.
    iov_iter_revert(iter, bytes);
    if (pinned)
        for (unsigned k = used; k < npages; ++k)
            unpin_user_page(pages[k]);
    return ret;
}

}  // namespace

// Borrows the iterator's segment array without copying it, so the array must live as long as the
// bio. The bio must have no table of its own, as io_vec is overwritten, and the cloned mark keeps
// later adds from writing into the borrowed array.
void bio_iov_bvec_set(bio* b, iov_iter* iter)
{
    WARN_ON_ONCE(b->max_vecs);
    b->vcnt = u16(iter->nr_segments);
    b->io_vec = const_cast<bvec*>(iter->bvecs);
    b->iter.bvec_done = u32(iter->seg_offset);
    b->iter.size = u32(iter->count);
    bio_set_flag(b, BIOF_CLONED);
}

int bio_iov_iter_get_pages(bio* b, iov_iter* iter)
{
    if (WARN_ON_ONCE(bio_flagged(b, BIOF_CLONED)))
        return -EIO;
    if (iov_iter_is_bvec(iter)) {
        bio_iov_bvec_set(b, iter);
        if (bio_op(b) == REQ_OP_ZONE_APPEND)
            b->iter.size = u32(min(u64(b->iter.size), u64(bio_zone_append_cap_sectors(b)) << 9));
        // Advances by what the bio really took, which the zone-append cap may have made less than
        // the whole iterator.
        iov_iter_advance(iter, b->iter.size);
        return 0;
    }
    if (user_backed_iter(iter))
        bio_set_flag(b, BIOF_PAGE_PINNED);
    int ret;
    do {
        ret = bio_iov_fill(b, iter);
    } while (!ret && iter->count && b->vcnt < b->max_vecs);
    // Once a segment is in the bio, a later error is not reported: the bio is usable, and what was
    // not taken remains in the iterator for the next call.
    return b->vcnt ? 0 : ret;
}

// Drops the pins taken by bio_iov_iter_get_pages, first marking the pages dirty if asked. Marking
// takes the folio lock, which may sleep, so completion handlers in interrupt context go through
// bio_check_pages_dirty instead.
void __bio_release_pages(bio* b, bool mark_dirty)
{
    WARN_ON_ONCE(bio_flagged(b, BIOF_CLONED));
    bool pinned = bio_flagged(b, BIOF_PAGE_PINNED);
    bio_for_each_page(b, [&](page* pg) {
        if (mark_dirty) {
            folio* f = page_folio(pg);
            folio_lock(f);
            folio_mark_dirty(f);
            folio_unlock(f);
        }
        if (pinned)
            unpin_user_page(pg);
    });
}

void bio_set_pages_dirty(bio* b)
{
    bio_for_each_page(b, [](page* pg) {
        folio* f = page_folio(pg);
        folio_lock(f);
        folio_mark_dirty(f);
        folio_unlock(f);
    });
}

void bio_free_pages(bio* b)
{
    bio_for_each_page(b, [](page* pg) { __free_page(pg); });
}

namespace {

// Bios whose pages were cleaned while a read into them was in flight,
// linked through private_ (interrupts off).
bio* bio_dirty_list;

void bio_dirty_fn(work_struct*)
{
    unsigned long flags = local_irq_save();
    bio* next = bio_dirty_list;
    bio_dirty_list = nullptr;
    local_irq_restore(flags);
    while (next) {
        bio* b = next;
        // The link is read before bio_put, which may free the bio.
        next = static_cast<bio*>(b->private_);
        if (bio_flagged(b, BIOF_PAGE_PINNED))
            __bio_release_pages(b, true);
        bio_put(b);
    }
}

DECLARE_WORK(bio_dirty_work, bio_dirty_fn);

}  // namespace

// Called when a read into user pages has completed. It consumes the caller's reference. If every
// page is still dirty, the pins are dropped at once; otherwise the work item marks the pages
// again, since that may sleep.
void bio_check_pages_dirty(bio* b)
{
    bool all_dirty = true;
    bio_for_each_page(b, [&](page* pg) {
        if (!folio_test_dirty(page_folio(pg)))
            all_dirty = false;
    });
    if (all_dirty) {
        if (bio_flagged(b, BIOF_PAGE_PINNED))
            __bio_release_pages(b, false);
        bio_put(b);
        return;
    }
    unsigned long flags = local_irq_save();
    // The link replaces whatever the owner kept in private_, so the owner must be done with it by
    // now.
    b->private_ = bio_dirty_list;
    bio_dirty_list = b;
    local_irq_restore(flags);
    schedule_work(&bio_dirty_work);
}

// ---- Position and structure ----------------------------------------------------

void __bio_advance(bio* b, unsigned bytes)
{
    b->iter.sector += bytes >> 9;
    // Operations without data have no segments to walk; only the sector and the size move.
    if (op_is_nodata(b->opf)) {
        b->iter.size -= bytes;
        return;
    }
    if (WARN_ONCE(bytes > b->iter.size, "Attempted to advance past end of bvec iter\n")) {
        b->iter.size = 0;
        return;
    }
    b->iter.size -= bytes;
    u32 done = b->iter.bvec_done + bytes;
    u32 idx = b->iter.idx;
    // Stops at done == 0, so advancing exactly to the end does not read an entry past the table.
    // With two 4096-byte segments and 512 bytes done, advancing 4096 gives 4608, which is index 1
    // with 512 done.
    while (done && done >= b->io_vec[idx].bv_len) {
        done -= b->io_vec[idx].bv_len;
        idx++;
    }
    b->iter.idx = idx;
    b->iter.bvec_done = done;
}

// Keeps size sectors starting at offset, both in 512-byte units. Trimming a 16-sector bio with
// offset 4 and size 8 advances it 2048 bytes and leaves 4096.
void bio_trim(bio* b, u64 offset, u64 size)
{
    // Each value is bounded on its own first, so that their sum cannot wrap.
    if (WARN_ON_ONCE(offset > BIO_MAX_SECTORS || size > BIO_MAX_SECTORS || offset + size > bio_sectors(b)))
        return;
    size <<= 9;
    if (offset == 0 && size == b->iter.size)
        return;
    // The advance comes before the size is cut, because it is checked against the old size.
    bio_advance(b, unsigned(offset << 9));
    b->iter.size = u32(size);
}

// Returns a new bio for the first sectors and leaves the rest in b. Splitting 4 off a 16-sector
// bio at sector 100 gives one at 100 with 4 sectors, while b starts at 104 with 12. The new bio
// uses b's table, so b must not be freed before it completes.
bio* bio_split(bio* b, int sectors, gfp_t gfp, bioset* bs)
{
    BUG_ON(sectors <= 0);
    BUG_ON(unsigned(sectors) >= bio_sectors(b));
    if (WARN_ON_ONCE(bio_op(b) == REQ_OP_ZONE_APPEND))
        return nullptr;
    bio* split = bio_alloc_clone(b->bdev, b, gfp, bs);
    if (!split)
        return nullptr;
    split->iter.size = unsigned(sectors) << 9;
    bio_advance(b, split->iter.size);
    if (bio_flagged(b, BIOF_TRACE_COMPLETION))
        bio_set_flag(split, BIOF_TRACE_COMPLETION);
    return split;
}

namespace {

// Its address in end_io is what marks a bio as chained; bio_endio compares against it.
void bio_chain_endio(bio* b)
{
    // Never called: bio_endio walks chains itself.
    bio_endio(static_cast<bio*>(b->private_));
}

}  // namespace

// Makes the parent's completion wait for b as well. It takes over private_ and end_io of b, so
// both must be unset. It must run before b is submitted, or b could complete uncounted.
void bio_chain(bio* b, bio* parent)
{
    BUG_ON(b->private_ || b->end_io);
    b->private_ = parent;
    b->end_io = bio_chain_endio;
    bio_set_flag(parent, BIOF_CHAIN);
    atomic_inc(&parent->remaining);
}

void bio_endio(bio* b)
{
    for (;;) {
        if (bio_flagged(b, BIOF_CHAIN)) {
            BUG_ON(atomic_read(&b->remaining) <= 0);
            // Other parts are still in flight, and the last of them completes the bio; with two
            // chained children the count is 3, so the third call gets through. The bio must not be
            // touched after this return.
            if (!atomic_dec_and_test(&b->remaining))
                return;
            bio_clear_flag(b, BIOF_CHAIN);
        }
        if (b->bdev && (bio_flagged(b, BIOF_QOS_THROTTLED) || bio_flagged(b, BIOF_QOS_MERGED))) {
            request_queue* q = bdev_get_queue(b->bdev);
            if (rq_qos* rqos = q ? queue_rq_qos(q) : nullptr)
                __rq_qos_done_bio(rqos, b);
        }
        if (b->bdev && bio_flagged(b, BIOF_TRACE_COMPLETION))
            bio_clear_flag(b, BIOF_TRACE_COMPLETION);
        if (b->end_io != bio_chain_endio)
            break;
        // Completing a chain walks up to its parents in a loop rather than
        // by recursion, so that long chains use no stack.
        auto* parent = static_cast<bio*>(b->private_);
        // An error already recorded in the parent is kept rather than overwritten by a later
        // child.
        if (!parent->status)
            parent->status = b->status;
        bio_put(b);
        b = parent;
    }
    bio_uninit(b);
    // The owner may free the bio in end_io, so nothing follows that uses it.
    if (b->end_io)
        b->end_io(b);
}

// For building a run of bios: the previous one is chained to the new one and submitted, so waiting
// for the last bio covers them all. If allocation fails, the previous bio is neither chained nor
// submitted and still belongs to the caller.
bio* blk_next_bio(bio* b, block_device* bdev, unsigned nr_pages, blk_opf_t opf, gfp_t gfp)
{
    bio* n = bio_alloc(bdev, u16(nr_pages), opf, gfp);
    if (b && n) {
        bio_chain(b, n);
        submit_bio(b);
    }
    return n;
}

void guard_bio_eod(bio* b)
{
    u64 maxsector = bdev_nr_sectors(b->bdev);
    if (!maxsector)
        return;
    // A bio that starts beyond the end fails at submission.
    if (b->iter.sector >= maxsector)
        return;
    maxsector -= b->iter.sector;
    if ((b->iter.size >> 9) <= maxsector)
        return;
    u32 new_size = u32(maxsector << 9);
    // For a read, the part beyond the device's end gets zeros, since no data will arrive for it.
    // On a 1000-sector device, a 4096-byte read at sector 996 is cut to 2048 bytes and the last
    // 2048 bytes of the buffer are cleared.
    if (bio_op(b) == REQ_OP_READ)
        bio_iter_for_each_piece(b, b->iter, new_size, [](char* addr, u32 len) { memset(addr, 0, len); });
    b->iter.size = new_size;
}

void zero_fill_bio_iter(bio* b, bvec_iter start)
{
    bio_iter_for_each_piece(b, start, 0, [](char* addr, u32 len) { memset(addr, 0, len); });
}

namespace {

// The current piece of an iterator: address and bytes to the end of its
// segment or page, whichever is nearer.
char* bvec_iter_piece(bio* b, const bvec_iter* it, u32* len)
{
    const bvec* bv = &b->io_vec[it->idx];
    u32 off = bv->bv_offset + it->bvec_done;
    page* pg = bv->bv_page + off / PAGE_SIZE;
    u32 in_page = off % PAGE_SIZE;
    *len = min(min(bv->bv_len - it->bvec_done, it->size), u32(PAGE_SIZE) - in_page);
    return static_cast<char*>(page_address(pg)) + in_page;
}

void bvec_iter_step(bio* b, bvec_iter* it, u32 bytes)
{
    it->size -= bytes;
    it->bvec_done += bytes;
    // The size test comes first, so that an iterator which has reached its end does not look at an
    // entry past the table.
    while (it->size && it->bvec_done >= b->io_vec[it->idx].bv_len) {
        it->bvec_done -= b->io_vec[it->idx].bv_len;
        it->idx++;
    }
}

}  // namespace

// Copies until the shorter side runs out. Both iterators belong to the caller and are left where
// copying stopped, so a later call can continue from there.
void bio_copy_data_iter(bio* dst, bvec_iter* dst_iter, bio* src, bvec_iter* src_iter)
{
    while (src_iter->size && dst_iter->size) {
        u32 slen, dlen;
        char* s = bvec_iter_piece(src, src_iter, &slen);
        char* d = bvec_iter_piece(dst, dst_iter, &dlen);
        // The two bios may be cut differently, so each round copies only up to the nearer
        // boundary: a 4096-byte source piece against 512 bytes of target moves 512.
        u32 n = min(slen, dlen);
        memcpy(d, s, n);
        bvec_iter_step(src, src_iter, n);
        bvec_iter_step(dst, dst_iter, n);
    }
}

void bio_copy_data(bio* dst, bio* src)
{
    // Copies of the iterators are advanced, which leaves the position of both bios unchanged.
    bvec_iter src_iter = src->iter;
    bvec_iter dst_iter = dst->iter;
    bio_copy_data_iter(dst, &dst_iter, src, &src_iter);
}

namespace {

void submit_bio_wait_endio(bio* b) { complete(static_cast<completion*>(b->private_)); }

}  // namespace

// Must run where sleeping is allowed. It overwrites private_ and end_io, and the completion lives
// on this stack, so it may not return before the bio is done. The bio is not put: the caller keeps
// its reference.
int submit_bio_wait(bio* b)
{
    completion done;
    init_completion(&done);
    b->private_ = &done;
    b->end_io = submit_bio_wait_endio;
    b->opf |= OPF_SYNC;
    submit_bio(b);
    wait_for_completion_io(&done);
    return blk_status_to_errno(b->status);
}

// ---- Boot -----------------------------------------------------------------------

namespace {

// The order is fixed: bioset_init draws the table pool from the largest slab and adds the set to
// the hotplug state, so both must exist before it runs. Failure to get the slabs or the set
// panics, as the callers of fs_bio_set have no fallback at boot.
__init int init_bio()
{
    for (biovec_slab& bvs : bvec_slabs) {
        bvs.slab = kmem_cache_create(bvs.name, bvs.nr_vecs * unsigned(sizeof(bvec)), 0, SLAB_HWCACHE_ALIGN, nullptr);
        if (!bvs.slab)
            panic("bio: can't create %s slab\n", bvs.name);
    }
    cpuhp_setup_state_multi(CPUHP_BIO_DEAD, "block/bio:dead", nullptr, bio_cpu_dead);
    if (bioset_init(&fs_bio_set, 2, 0, BIOSET_NEED_BVECS | BIOSET_PERCPU_CACHE))
        panic("bio: can't allocate bios\n");
    return 0;
}
subsys_initcall(init_bio);

}  // namespace

EXPORT_SYMBOL(fs_bio_set);

}  // namespace orvek
