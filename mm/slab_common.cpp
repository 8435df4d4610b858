// The cache registry and kmalloc: cache creation with merging of compatible
// caches, destruction, the kmalloc size classes and the page-backed large
// blocks, and the slab layer's start-up. The object engine is slub.cpp.
#include <orvek/bug.h>
#include <orvek/cpuhotplug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/memory_poison.h>
#include <orvek/page_alloc.h>
#include <orvek/page_layout.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>
#include <orvek/vmstat.h>
#include <orvek/workqueue.h>

#include "internal.h"
#include "slab.h"
#include "slub_fast.h"

namespace orvek {

// Registers object caches and serves kmalloc from them, with the registry guarded by
// slab_caches_mutex. A create request first looks for a compatible cache to take a reference on,
// and builds and lists a new record when there is none. Destroying drops a reference; the last one
// shuts the cache down, takes it off the list and releases it, by way of a work item if its slabs
// are freed through RCU. kmalloc maps a size to a class cache through tables filled at start-up
// and sends larger sizes to the page allocator; freeing tells the two apart by the slab flag of
// the page record.
workqueue* slub_flushwq;

// Moves from DOWN through PARTIAL to UP in kmem_cache_init; the order of the values matters
// because slab_is_available compares them.
int slab_boot_state = SLAB_BOOT_DOWN;
constinit LIST_HEAD(slab_cache_list);
mutex slab_caches_mutex;
bool slab_merge_disabled;

// Rows follow kmalloc_type and columns kmalloc_index. Start-up fills columns 1 to 13, so columns
// 0, 14 and 15 stay null.
kmem_cache* kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_INDEXES];

// Indexed like the columns of kmalloc_caches: 1 and 2 are the odd sizes 96 and 192, and from 3 on
// the size is 1 << index, so entry 13 is 8192. The second name of a pair belongs to the
// reclaimable type.
const kmalloc_info_struct kmalloc_class_names[22] = {
    {{"kmalloc-0", "kmalloc-rcl-0"}, 0},
    {{"kmalloc-96", "kmalloc-rcl-96"}, 96},
    {{"kmalloc-192", "kmalloc-rcl-192"}, 192},
    {{"kmalloc-8", "kmalloc-rcl-8"}, 8},
    {{"kmalloc-16", "kmalloc-rcl-16"}, 16},
    {{"kmalloc-32", "kmalloc-rcl-32"}, 32},
    {{"kmalloc-64", "kmalloc-rcl-64"}, 64},
    {{"kmalloc-128", "kmalloc-rcl-128"}, 128},
    {{"kmalloc-256", "kmalloc-rcl-256"}, 256},
    {{"kmalloc-512", "kmalloc-rcl-512"}, 512},
    {{"kmalloc-1k", "kmalloc-rcl-1k"}, 1024},
    {{"kmalloc-2k", "kmalloc-rcl-2k"}, 2048},
    {{"kmalloc-4k", "kmalloc-rcl-4k"}, 4096},
    {{"kmalloc-8k", "kmalloc-rcl-8k"}, 8192},
    {{"kmalloc-16k", "kmalloc-rcl-16k"}, 16384},
    {{"kmalloc-32k", "kmalloc-rcl-32k"}, 32768},
    {{"kmalloc-64k", "kmalloc-rcl-64k"}, 65536},
    {{"kmalloc-128k", "kmalloc-rcl-128k"}, 131072},
    {{"kmalloc-256k", "kmalloc-rcl-256k"}, 262144},
    {{"kmalloc-512k", "kmalloc-rcl-512k"}, 524288},
    {{"kmalloc-1M", "kmalloc-rcl-1M"}, 1048576},
    {{"kmalloc-2M", "kmalloc-rcl-2M"}, 2097152},
};

// Column for sizes up to 192, looked up by (size - 1) / 8. Size 72 gives slot 8 and column 1 (96
// bytes); size 100 gives slot 12 and column 7 (128 bytes).
const u8 kmalloc_small_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};

namespace {

kmem_cache* kmem_cache_cache;  // the cache of cache records, "kmem_cache"
kmem_cache* kmem_cache_node_cache;
// Cache records are themselves objects of a cache, so the first two records need static storage.
// bootstrap() copies them into allocated records once that is possible.
kmem_cache boot_kmem_cache;
kmem_cache boot_kmem_cache_node;

// Caches shut down but not yet released, under slab_caches_mutex. They are linked through
// cache_list_link, which is free for this use once they have left slab_cache_list.
LIST_HEAD(slab_rcu_destroy_list);
void slab_caches_to_rcu_destroy_workfn(work_struct*);
DECLARE_WORK(slab_rcu_destroy_work, slab_caches_to_rcu_destroy_workfn);

// Affects caches created after the option is parsed, since the flag is read at each merge attempt.
int setup_slab_nomerge(char*)
{
    slab_merge_disabled = true;
    return 1;
}

int setup_slab_merge(char*)
{
    slab_merge_disabled = false;
    return 1;
}

}  // namespace

__setup("slab_nomerge", setup_slab_nomerge);
__setup("slub_nomerge", setup_slab_nomerge);
__setup("slab_merge", setup_slab_merge);
__setup("slub_merge", setup_slab_merge);

// True from SLAB_BOOT_UP (3) on; in PARTIAL the size classes are still being made.
bool slab_is_available() { return slab_boot_state > 2; }

// For a shared cache this is the largest size among its users, so it can exceed what a given
// caller asked for.
unsigned kmem_cache_size(kmem_cache* s) { return s->object_size; }

unsigned calculate_alignment(u32 flags, unsigned align, unsigned size)
{
    // Small objects get a fraction of a cache line, so that several share one without straddling
    // it. With a 64-byte line, size 20 halves 64 to 32 and stops, since 20 is above 16. A larger
    // alignment from the caller still wins.
    if (flags & CACHE_HWCACHE_ALIGN) {
        unsigned ralign = L1_CACHE_BYTES;
        while (size <= ralign / 2)
            ralign /= 2;
        align = max(align, ralign);
    }
    align = max(align, ARCH_KMALLOC_MINALIGN);
    return ALIGN(align, 4u);
}

// ---- Creation, merging and destruction ------------------------------------------

bool slab_unmergeable(kmem_cache* s)
{
    // A constructor or a user-copy window belongs to one kind of object and cannot be shared. The
    // kmalloc caches have a window over the whole object and so are excluded here; a negative
    // refcount marks the boot caches.
    return slab_merge_disabled || (s->flags & CACHE_NEVER_MERGE) || s->ctor || s->usersize || s->refcount < 0;
}

// The record goes last, because the two steps before it still read it.
void slab_free_cache_record(kmem_cache* s)
{
    __kmem_cache_release(s);
    kfree_const(s->name);
    kmem_cache_free(kmem_cache_cache, s);
}

namespace {

// Finds a registered cache that can also serve this layout, or null. The caller holds
// slab_caches_mutex. New caches are added at the head, so the reverse walk prefers the oldest
// match.
kmem_cache* find_mergeable(unsigned size, unsigned align, u32 flags, const char* name, void (*ctor)(void*))
{
    if (slab_merge_disabled || ctor)
        return nullptr;
    // The request is rounded as a new cache's would be, before comparing. Size 50 with a final
    // alignment of 8 becomes 52, then 56.
    size = ALIGN(size, 4u);
    align = calculate_alignment(flags, align, size);
    size = ALIGN(size, align);
    // The flags can change with the size and name, so the no-merge test has to follow this call.
    flags = kmem_cache_flags(size, flags, name);
    if (flags & CACHE_NEVER_MERGE)
        return nullptr;
    kmem_cache* s;
    list_for_each_entry_reverse(s, &slab_cache_list, cache_list_link) {
        if (slab_unmergeable(s))
            continue;
        // This test also keeps the subtraction below from wrapping.
        if (size > s->size)
            continue;
        if ((flags & CACHE_MERGE_SAME) != (s->flags & CACHE_MERGE_SAME))
            continue;
        // Objects lie s->size bytes apart, so that distance must be a multiple of the wanted
        // alignment for each of them to be aligned.
        if (s->size % align)
            continue;
        // Accepts less than 4 bytes of waste per object.
        if (s->size - size >= 4)
            continue;
        return s;
    }
    return nullptr;
}

// Joins an existing cache instead of building one. Null sends the caller on to create_cache. The
// caller holds slab_caches_mutex.
kmem_cache* __kmem_cache_alias(const char* name, unsigned size, unsigned align, u32 flags, void (*ctor)(void*))
{
    kmem_cache* s = find_mergeable(size, align, flags, name, ctor);
    if (!s)
        return nullptr;
    // The name is linked before the record changes, so a failure here leaves nothing to undo.
    if (sysfs_slab_alias(s, name))
        return nullptr;
    s->refcount++;
    // The record must cover its largest user: a 56-byte request joining a 52-byte cache with
    // 56-byte slots raises object_size to 56. The slot size stays, as find_mergeable has checked
    // that it is large enough.
    s->object_size = max(s->object_size, u32(size));
    s->meta_offset = max(s->meta_offset, u32(ALIGN(size, 4u)));
    return s;
}

// Builds and lists a new cache, with slab_caches_mutex held. On success the record takes over
// name; on failure *err is set and name still belongs to the caller.
kmem_cache* create_cache(const char* name, unsigned object_size, unsigned align, u32 flags, unsigned useroffset,
                         unsigned usersize, void (*ctor)(void*), int* err)
{
    if (WARN_ON(useroffset + usersize > object_size))
        useroffset = usersize = 0;
    auto* s = static_cast<kmem_cache*>(kmem_cache_zalloc(kmem_cache_cache, GFP_KERNEL));
    if (!s) {
        *err = -ENOMEM;
        return nullptr;
    }
    s->name = name;
    s->size = s->object_size = object_size;
    s->align = align;
    s->ctor = ctor;
    s->usercopy_offset = useroffset;
    s->usersize = usersize;
    *err = __kmem_cache_create(s, flags);
    if (*err) {
        // Frees just the record: slab_free_cache_record would also free the name, which the caller
        // frees itself.
        kmem_cache_free(kmem_cache_cache, s);
        return nullptr;
    }
    s->refcount = 1;
    // Listed last, so that a walk of the registry meets only caches whose set-up succeeded.
    list_add(&s->cache_list_link, &slab_cache_list);
    return s;
}

// Releases a cache that has left the registry: its directory goes, and the
// last reference on its kobject frees it. A cache that never had a kobject
// (destroyed before sysfs came up) is freed here at once rather than kept,
// and the names merged into it are forgotten with it.
void slab_kmem_cache_release(kmem_cache* s)
{
    if (!(s->sysfs_kobj.state & KOBJ_STATE_INITIALIZED)) {
        sysfs_slab_forget_aliases(s);
        slab_free_cache_record(s);
        return;
    }
    // The second call can free s, so the unlinking comes first and nothing may touch s afterwards.
    sysfs_slab_unlink(s);
    sysfs_slab_release(s);
}

void slab_caches_to_rcu_destroy_workfn(work_struct*)
{
    LIST_HEAD(to_destroy);
    {
        // Held just long enough to take the whole list: the RCU wait below can be long and must
        // not block cache creation. Caches queued later are left to a later run.
        mutex_guard guard(&slab_caches_mutex);
        list_splice_init(&slab_rcu_destroy_list, &to_destroy);
    }
    // Possible when the work was queued again after this worker had started but before it took the
    // list.
    if (list_empty(&to_destroy))
        return;
    // The last slab frees of these caches are RCU callbacks that still read
    // the cache record.
    rcu_barrier();
    kmem_cache *s, *next;
    // The release can free s, so the next entry is fetched beforehand.
    list_for_each_entry_safe(s, next, &to_destroy, cache_list_link) {
        list_del(&s->cache_list_link);
        slab_kmem_cache_release(s);
    }
}

}  // namespace

// Returns a shared or a new cache. On failure it panics if CACHE_PANIC is set, and otherwise logs
// the error and returns null.
kmem_cache* kmem_cache_create_usercopy(const char* name, unsigned size, unsigned align, unsigned long flags,
                                       unsigned useroffset, unsigned usersize, void (*ctor)(void*))
{
    kmem_cache* s = nullptr;
    const char* cache_name = nullptr;
    int err = 0;
    // The debugging flags are dropped from the cache but still forbid
    // sharing another one.
    bool may_merge = !(flags & CACHE_NEVER_MERGE);
    if (unlikely(!slab_is_available()))
        arch_memory_unavailable();
    // Held from the search to the listing, so that a matching cache cannot be destroyed before its
    // reference is taken.
    mutex_lock(&slab_caches_mutex);
    if (flags & ~CACHE_PERMITTED_MASK) {
        err = -EINVAL;
        goto out_unlock;
    }
    flags &= CACHE_CREATE_MASK;
    // The window must lie inside the object. It is checked by subtraction, as useroffset +
    // usersize could wrap: size 100 with usersize 40 and useroffset 70 fails because 60 < 70. A
    // rejected window becomes empty, and the cache may then be merged.
    if (WARN_ON(!usersize && useroffset) || WARN_ON(size < usersize || size - usersize < useroffset))
        usersize = useroffset = 0;
    if (!usersize && may_merge)
        s = __kmem_cache_alias(name, size, align, u32(flags), ctor);
    if (s)
        goto out_unlock;
    // The cache can outlive the caller's string, so the record needs a name of its own.
    cache_name = kstrdup_const(name, GFP_KERNEL);
    if (!cache_name) {
        err = -ENOMEM;
        goto out_unlock;
    }
    s = create_cache(cache_name, size, calculate_alignment(u32(flags), align, size), u32(flags), useroffset, usersize,
                     ctor, &err);
    if (!s)
        kfree_const(cache_name);
out_unlock:
    mutex_unlock(&slab_caches_mutex);
    // Reporting waits until the mutex is dropped. Whenever err is set, s is null.
    if (err) {
        if (flags & CACHE_PANIC)
            panic("%s: Failed to create slab '%s'. Error %d\n", "kmem_cache_create_usercopy", name, err);
        pr_warn("%s(%s) failed with error %d\n", "kmem_cache_create_usercopy", name, err);
        dump_stack();
        return nullptr;
    }
    return s;
}

kmem_cache* kmem_cache_create(const char* name, unsigned size, unsigned align, unsigned long flags,
                              void (*ctor)(void*))
{
    return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

void kmem_cache_destroy(kmem_cache* s)
{
    if (!s)
        return;
    {
        mutex_guard guard(&slab_caches_mutex);
        // Other users of a merged cache still hold references; only the last destroy goes on.
        if (--s->refcount)
            return;
        if (__kmem_cache_shutdown(s)) {
            pr_warn("%s %s: Slab cache still has objects when called from %pS\n", "kmem_cache_destroy", s->name,
                    __builtin_return_address(0));
            dump_stack();
            return;
        }
        // Must precede the queueing below, which reuses the same link.
        list_del(&s->cache_list_link);
        if (s->flags & CACHE_DESTROY_BY_RCU) {
            list_add_tail(&s->cache_list_link, &slab_rcu_destroy_list);
            schedule_work(&slab_rcu_destroy_work);
            return;
        }
    }
    // Runs without the mutex; s is off the list, so no creator can find it any more.
    slab_kmem_cache_release(s);
}

// ---- kmalloc -------------------------------------------------------------------

namespace {

// Column of kmalloc_caches for a size from 1 to KMALLOC_MAX_CACHE_SIZE. Size 0 must be handled
// before, as size - 1 would wrap. Above 192 it rounds up to a power of two: 300 gives fls(299) =
// 9, the 512-byte class.
unsigned kmalloc_index(size_t size)
{
    if (size <= 192)
        return kmalloc_small_index[(size - 1) / 8];
    return unsigned(fls(unsigned(size - 1)));
}

unsigned kmalloc_type(gfp_t flags) { return (flags & __GFP_RECLAIMABLE) ? 1 : 0; }

void* __kmalloc_large_node(size_t size, gfp_t flags, int node)
{
    if (flags & GFP_SLAB_BUG_MASK)
        flags = kmalloc_fix_flags(flags);
    // Makes the pages one compound page, from which free_large_kmalloc and __ksize later read the
    // order; the size is stored nowhere else.
    flags |= __GFP_COMP;
    unsigned order = size > (PAGE_SIZE << MAX_ORDER) ? MAX_ORDER + 1 : get_order(size);
    page* p = __alloc_pages(flags, order, alloc_node_checked(node, flags), nullptr);
    if (!p)
        return nullptr;
    // free_large_kmalloc subtracts the same amount, derived from the order.
    mod_node_page_state(&contig_page_data, NR_SLAB_UNRECLAIMABLE_B, long(1ul << order));
    return page_address(p);
}

kmem_cache* size_class_cache(size_t size, gfp_t flags)
{
    return kmalloc_caches[kmalloc_type(flags)][kmalloc_index(size)];
}

// The size-class cache of every request of 1 to 8,192 bytes in one load:
// sizes up to 192 in steps of 8 (slots 0-23), larger ones in steps of 64
// (slots 24 + (size - 1) / 64), as the classes above 192 bytes are powers of
// two from 256. Filled from kmalloc_caches once all the size classes exist;
// until then every slot is null and requests take the general path.
constexpr unsigned LOOKUP_SMALL_MAX = 192;
// 24 + 128 = 152 slots per type. Size 8192 lands in 24 + 8191 / 64 = 151, the last one. Slots 24
// to 26 stay null, because size 193 already starts at slot 27.
constexpr unsigned LOOKUP_SLOTS = 24 + KMALLOC_MAX_CACHE_SIZE / 64;
kmem_cache* kmalloc_lookup[NR_KMALLOC_TYPES][LOOKUP_SLOTS];

inline unsigned lookup_slot(size_t size)
{
    return size <= LOOKUP_SMALL_MAX ? unsigned(size - 1) / 8 : 24 + unsigned(size - 1) / 64;
}

// Must run after create_kmalloc_caches. Sizes sharing a slot write the same pointer, because no
// class boundary falls inside a slot: slot 28 covers 257 to 320, all served by the 512-byte class.
__init void fill_kmalloc_lookup()
{
    for (unsigned type = 0; type < NR_KMALLOC_TYPES; ++type)
        for (size_t size = 1; size <= KMALLOC_MAX_CACHE_SIZE; ++size)
            kmalloc_lookup[type][lookup_slot(size)] = kmalloc_caches[type][kmalloc_index(size)];
}

// The general path: it also handles size 0, large blocks and requests made before the class
// exists.
void* __do_kmalloc_node(size_t size, gfp_t flags, int node, unsigned long caller)
{
    if (!size)
        return reinterpret_cast<void*>(ZERO_SIZE_ADDR);
    if (size > KMALLOC_MAX_CACHE_SIZE)
        return __kmalloc_large_node(size, flags, node);
    kmem_cache* s = size_class_cache(size, flags);
    if (unlikely(ZERO_OR_NULL_PTR(s))) {
        arch_memory_unavailable();
        // The table is read again after the call, and a cache present by then serves the request.
        s = size_class_cache(size, flags);
        if (ZERO_OR_NULL_PTR(s))
            return s;
    }
    return slab_alloc_node(s, flags, node);
}

void free_large_kmalloc(page* p, void* object)
{
    unsigned order = compound_order(p);
    // Requests above KMALLOC_MAX_CACHE_SIZE take more than one page, so a single page suggests a
    // pointer that kmalloc did not hand out.
    if (WARN_ON_ONCE(order == 0))
        pr_warn_once("object pointer: 0x%p\n", object);
    mod_node_page_state(&contig_page_data, NR_SLAB_UNRECLAIMABLE_B, -long(1ul << order));
    __free_pages(p, order);
}

}  // namespace

// Strips the flags a slab request may not carry and reports them with a stack trace; the request
// then goes on with the rest.
gfp_t kmalloc_fix_flags(gfp_t flags)
{
    gfp_t invalid = flags & GFP_SLAB_BUG_MASK;
    flags &= ~GFP_SLAB_BUG_MASK;
    pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", gfp_bits(invalid), &invalid,
            gfp_bits(flags), &flags);
    dump_stack();
    return flags;
}

// Has two special results, null for a size beyond the classes and ZERO_SIZE_ADDR for size 0, so
// callers test with ZERO_OR_NULL_PTR rather than for null alone.
kmem_cache* kmalloc_slab(size_t size, gfp_t flags, unsigned long)
{
    if (size > KMALLOC_MAX_CACHE_SIZE) {
        WARN_ON_ONCE(1);
        return nullptr;
    }
    if (!size)
        return reinterpret_cast<kmem_cache*>(ZERO_SIZE_ADDR);
    return size_class_cache(size, flags);
}

namespace {

// A size served by a size-class cache that exists, from the lookup table;
// everything else takes the general path.
[[gnu::always_inline]] inline void* kmalloc_lookup_alloc(kmem_cache* const* row, size_t size, gfp_t flags)
{
    // A branch rather than a select: the cache pointer's load then waits
    // only for the size.
    kmem_cache* s;
    // The same mapping as lookup_slot, which filled the table; the two must change together.
    if (size <= LOOKUP_SMALL_MAX)
        s = row[(size - 1) / 8];
    else
        s = row[24 + (size - 1) / 64];
    if (likely(!ZERO_OR_NULL_PTR(s)))
        return slab_alloc_node(s, flags, -1);
    return __do_kmalloc_node(size, flags, -1, 0);
}

[[gnu::noinline]] void* kmalloc_reclaimable(size_t size, gfp_t flags)
{
    return kmalloc_lookup_alloc(kmalloc_lookup[1], size, flags);
}

}  // namespace

// The common case inline. The reclaimable set goes out of line, so that the
// common request's cache pointer depends on nothing but its size.
void* __kmalloc(size_t size, gfp_t flags)
{
    // For size 0 the subtraction wraps to the largest value, so one comparison sends both empty
    // and large requests to the general path.
    if (likely(size - 1 < KMALLOC_MAX_CACHE_SIZE)) {
        if (unlikely(flags & __GFP_RECLAIMABLE))
            return kmalloc_reclaimable(size, flags);
        return kmalloc_lookup_alloc(kmalloc_lookup[0], size, flags);
    }
    return __do_kmalloc_node(size, flags, -1, reinterpret_cast<unsigned long>(__builtin_return_address(0)));
}

void* __kmalloc_node(size_t size, gfp_t flags, int node)
{
    return __do_kmalloc_node(size, flags, node, reinterpret_cast<unsigned long>(__builtin_return_address(0)));
}

void* __kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller)
{
    return __do_kmalloc_node(size, flags, node, caller);
}

// The entry of kmalloc calls whose size class is known when compiling.
void* kmalloc_trace(kmem_cache* s, gfp_t flags, size_t) { return slab_alloc_node(s, flags, -1); }

void* kmalloc_node_trace(kmem_cache* s, gfp_t flags, int node, size_t size)
{
    return __kmem_cache_alloc_node(s, flags, node, size,
                                   reinterpret_cast<unsigned long>(__builtin_return_address(0)));
}

void* kmalloc_large(size_t size, gfp_t flags) { return __kmalloc_large_node(size, flags, -1); }

void* kmalloc_large_node(size_t size, gfp_t flags, int node) { return __kmalloc_large_node(size, flags, node); }

namespace {

// Whether x lies in the linear map of memory with page records: anything
// else (an error pointer, a vmalloc address) has no page record to read.
bool slab_virt_addr_valid(const void* x)
{
    unsigned long a = reinterpret_cast<unsigned long>(x);
    // The range test comes first, because __pa is meaningful only for linear-map addresses.
    return a >= PAGE_OFFSET && pfn_valid(__pa(x) >> PAGE_SHIFT);
}

}  // namespace

// The exits of kfree_fast (slub_fast.h): an address without a page record,
// and everything the inline path leaves (objects of higher-order slabs,
// large blocks, init_on_free, and a free that met an interrupt).
void kfree_no_page_record(const void* object)
{
    if (ZERO_OR_NULL_PTR(object))
        return;
    WARN_ONCE(1, "kfree of a non-kmalloc address %p\n", object);
}

void kfree_general(void* x)
{
    // An object may lie in a later page of a higher-order slab or block, while the slab flag and
    // the cache pointer are in the head page's record.
    page* p = compound_head(virt_to_page(x));
    if (!slab_test(p)) {
        free_large_kmalloc(p, x);
        return;
    }
    slab_desc* slab = page_slab(p);
    slab_free_one(slab->cache, slab, x);
}

void kfree(const void* object) { kfree_fast(object); }

namespace {

// The usable size, which can exceed the requested one: a 100-byte kmalloc reports 128. 0 stands
// for no block or an address that fails the checks.
size_t __ksize(const void* object)
{
    if (ZERO_OR_NULL_PTR(object))
        return 0;
    if (WARN_ON_ONCE(!slab_virt_addr_valid(object)))
        return 0;
    page* p = compound_head(virt_to_page(object));
    if (!slab_test(p)) {
        size_t size = PAGE_SIZE << compound_order(p);
        // A large block must exceed the largest class and be named by its first byte.
        if (WARN_ON(size <= KMALLOC_MAX_CACHE_SIZE) || WARN_ON(object != page_address(p)))
            return 0;
        return size;
    }
    kmem_cache* s = page_slab(p)->cache;
    return (s->flags & CACHE_DESTROY_BY_RCU) ? s->meta_offset : s->size;
}

}  // namespace

size_t ksize(const void* object) { return __ksize(object); }

void kfree_sensitive(const void* object)
{
    if (!ZERO_OR_NULL_PTR(object)) {
        // Clears the whole usable size, as the owner may have written past the size it asked for.
        // This has to happen before the free, after which the memory may belong to someone else.
        size_t n = __ksize(object);
        if (n)
        {
            memset(const_cast<void*>(object), 0, n);
            // Keeps the clearing from being optimised away.
            __asm__ __volatile__("" : : "r"(object) : "memory");
        }
    }
    kfree(object);
}

void* krealloc(const void* p, size_t new_size, gfp_t flags)
{
    if (!new_size) {
        kfree(p);
        return reinterpret_cast<void*>(ZERO_SIZE_ADDR);
    }
    size_t ks = ZERO_OR_NULL_PTR(p) ? 0 : __ksize(p);
    if (ks >= new_size) {
        // The block stays in place, but the tail given up is cleared, so that growing into it
        // later finds zeroes: cutting a 128-byte block to 100 clears bytes 100 to 127.
        if (init_on_alloc || (flags & __GFP_ZERO))
            memset(static_cast<char*>(const_cast<void*>(p)) + new_size, 0, ks - new_size);
        return const_cast<void*>(p);
    }
    void* ret = __kmalloc_node_track_caller(new_size, flags, -1,
                                            reinterpret_cast<unsigned long>(__builtin_return_address(0)));
    // On failure the old block is untouched and still the caller's.
    if (!ret)
        return nullptr;
    // ks is below new_size here, so copying the whole old block fits.
    if (ks)
        memcpy(ret, p, ks);
    if (ret != p)
        kfree(p);
    return ret;
}

// The size kmalloc would really provide: 100 gives 128, and with 4 KiB pages 9000 gives 16384.
// Sizes beyond KMALLOC_MAX_SIZE, or whose class does not exist yet, come back unchanged.
size_t kmalloc_size_roundup(size_t size)
{
    if (!size)
        return 0;
    if (size <= KMALLOC_MAX_CACHE_SIZE) {
        kmem_cache* c = kmalloc_slab(size, GFP_KERNEL, 0);
        return ZERO_OR_NULL_PTR(c) ? size : c->object_size;
    }
    if (size <= KMALLOC_MAX_SIZE)
        return PAGE_SIZE << get_order(size);
    return size;
}

// ---- Reports ---------------------------------------------------------------

bool kmem_dump_obj(void* object)
{
    unsigned long x = reinterpret_cast<unsigned long>(object);
    if (x < PAGE_SIZE || x < PAGE_OFFSET)
        return false;
    unsigned long pfn = __pa(object) >> PAGE_SHIFT;
    // A lowmem_end_frame of 0 sets no bound. False is returned before anything is printed, so
    // mem_dump_obj can try the next kind.
    if ((lowmem_end_frame && pfn >= lowmem_end_frame) || !pfn_valid(pfn))
        return false;
    page* p = compound_head(pfn_to_page(pfn));
    if (!slab_test(p))
        return false;
    slab_desc* slab = page_slab(p);
    kmem_cache* s = slab->cache;
    unsigned long base = reinterpret_cast<unsigned long>(slab_address(slab));
    unsigned long start = base;
    if (s) {
        // Turns a pointer into the middle of an object into the object's start. Offset 300 with
        // 128-byte slots gives index 2, a start at base + 256 and a pointer offset of 44.
        unsigned long index = reciprocal_divide(u32(x - base), s->size_reciprocal);
        start = base + index * s->size;
        WARN_ON_ONCE(start < base || start >= base + slab_slots(slab->counters) * s->size);
    }
    if (s && s->name)
        pr_cont(" slab %s", s->name);
    else
        pr_cont(" slab");
    pr_cont(" start %px", reinterpret_cast<void*>(start));
    pr_cont(" pointer offset %lu", x - start);
    if (s && s->object_size)
        pr_cont(" size %u", s->object_size);
    pr_cont("\n");
    return true;
}

void mem_dump_obj(void* object)
{
    const char* type;
    if (kmem_dump_obj(object))
        return;
    if (vmalloc_dump_obj(object))
        return;
    unsigned long x = reinterpret_cast<unsigned long>(object);
    if (!object)
        type = "NULL pointer";
    else if (x <= ZERO_SIZE_ADDR)
        type = "zero-size pointer";
    else if (is_vmalloc_addr(object))
        type = "vmalloc memory";
    else if (x >= PAGE_OFFSET && pfn_valid(__pa(object) >> PAGE_SHIFT))
        type = "non-slab/vmalloc memory";
    else
        type = "non-paged memory";
    pr_cont(" %s\n", type);
}

// ---- Start-up --------------------------------------------------------------

namespace {

// Sets up a record the caller supplies, static or allocated, and leaves the listing to the caller.
// Failure panics.
__init void create_boot_cache(kmem_cache* s, const char* name, unsigned size, u32 flags, unsigned useroffset,
                              unsigned usersize)
{
    unsigned align = ARCH_KMALLOC_MINALIGN;
    // Power-of-two sizes are aligned to themselves: a 512-byte object starts on a 512-byte
    // boundary, while a 96-byte one gets just the minimum.
    if (size >= 8 && is_power_of_2(size))
        align = size;
    s->name = name;
    s->size = s->object_size = size;
    s->align = calculate_alignment(flags, align, size);
    s->usercopy_offset = useroffset;
    s->usersize = usersize;
    int err = __kmem_cache_create(s, flags);
    if (err)
        panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
    // Keeps the cache out of merging; new_kmalloc_cache replaces the value with 1.
    s->refcount = -1;
}

__init kmem_cache* bootstrap(kmem_cache* static_cache)
{
    auto* s = static_cast<kmem_cache*>(kmem_cache_zalloc(kmem_cache_cache, GFP_NOWAIT));
    // Copied after the allocation above, which may itself have changed the static record's state
    // when that is the cache it drew from.
    memcpy(s, static_cache, sizeof(kmem_cache));
    // Slabs made so far name the static record as their cache, so the engine gets both records to
    // move them over.
    slab_bootstrap_fixup(s, static_cache);
    list_add(&s->cache_list_link, &slab_cache_list);
    return s;
}

__init void new_kmalloc_cache(unsigned idx, unsigned type)
{
    auto* s = static_cast<kmem_cache*>(kmem_cache_zalloc(kmem_cache_cache, GFP_NOWAIT));
    const char* name = kmalloc_class_names[idx].name[type];
    if (!s)
        panic("Out of memory when creating slab %s\n", name);
    unsigned size = kmalloc_class_names[idx].size;
    u32 flags = u32(CACHE_KMALLOC) | (type ? u32(CACHE_RECLAIM_ACCOUNT) : 0u);
    // The user-copy window spans the whole object, since kmalloc cannot know which part its
    // callers will copy.
    create_boot_cache(s, name, size, flags, 0, size);
    list_add(&s->cache_list_link, &slab_cache_list);
    s->refcount = 1;
    kmalloc_caches[type][idx] = s;
}

__init void create_kmalloc_caches()
{
    for (unsigned type = 0; type < NR_KMALLOC_TYPES; ++type) {
        for (unsigned i = 3; i <= KMALLOC_SHIFT_HIGH; ++i) {
            if (!kmalloc_caches[type][i])
                new_kmalloc_cache(i, type);
            // The 96-byte class follows the 64-byte one and the 192-byte class the 128-byte one,
            // so the caches of a type are made in order of size.
            if (i == 6 && !kmalloc_caches[type][1])
                new_kmalloc_cache(1, type);
            if (i == 7 && !kmalloc_caches[type][2])
                new_kmalloc_cache(2, type);
        }
    }
}

}  // namespace

kmem_cache* slab_node_cache() { return kmem_cache_node_cache; }

__init void kmem_cache_init()
{
    mutex_init(&slab_caches_mutex);
    kmem_cache_node_cache = &boot_kmem_cache_node;
    kmem_cache_cache = &boot_kmem_cache;
    // The node cache comes first, while the state is still DOWN, because setting up other caches
    // needs per-node records.
    create_boot_cache(kmem_cache_node_cache, "kmem_cache_node", sizeof(kmem_cache_node), u32(CACHE_HWCACHE_ALIGN),
                      0, 0);
    slab_boot_state = SLAB_BOOT_PARTIAL;
    create_boot_cache(kmem_cache_cache, "kmem_cache", offsetof(kmem_cache, node_state) + sizeof(void*),
                      u32(CACHE_HWCACHE_ALIGN), 0, 0);
    // Replaces the static record first, so the next call takes its record from the final cache.
    kmem_cache_cache = bootstrap(&boot_kmem_cache);
    kmem_cache_node_cache = bootstrap(&boot_kmem_cache_node);
    create_kmalloc_caches();
    fill_kmalloc_lookup();
    // Set after the size classes and the lookup table are complete, because from here on
    // slab_is_available lets others create caches.
    slab_boot_state = SLAB_BOOT_UP;
    {
        mutex_guard guard(&slab_caches_mutex);
        kmem_cache* s;
        // Covers the caches listed so far, which were created before this step could be done for
        // them.
        list_for_each_entry(s, &slab_cache_list, cache_list_link)
            WARN_ON(init_cache_random_seq(s));
    }
    cpuhp_setup_state_nocalls(CPUHP_SLUB_DEAD, "slub:dead", nullptr, slub_cpu_dead);
    pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", int(L1_CACHE_BYTES),
            slub_min_order, slub_max_order, slub_min_objects, 1u, 1u);
}

__init void kmem_cache_init_late()
{
    // Separate from kmem_cache_init because slub_flushwq can be made only later in start-up.
    // WQ_MEM_RECLAIM lets flushes make progress when memory is short.
    slub_flushwq = alloc_workqueue("slub_flushwq", WQ_MEM_RECLAIM, 0);
    WARN_ON(!slub_flushwq);
}

EXPORT_SYMBOL(kmalloc_caches);

}  // namespace orvek
