// The object engine behind every cache. A slab is a block of 2^order pages
// cut into equal slots; free slots form a chain whose links live in the free
// slots themselves, stored encoded. The one CPU owns a current slab with a
// private free chain that allocation and freeing use without locks: the
// fast paths read a transaction id first and commit with a short
// interrupt-masked compare of the pair (free_head, transaction_id), starting
// over when an interrupt handler changed the record meanwhile. Partly used
// slabs wait on the node's partial list; full slabs are on no list.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/cmdline.h>
#include <orvek/cpumask.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/memory_poison.h>
#include <orvek/page_alloc.h>
#include <orvek/page_layout.h>
#include <orvek/percpu_alloc.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/rcupdate.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/vmstat.h>
#include <orvek/workqueue.h>

#include "internal.h"
#include "slab.h"
#include "slub_fast.h"

namespace orvek {

// These three are read each time a cache's geometry is computed, so they affect caches created
// after the boot options are parsed and leave existing ones as they are.
unsigned slub_min_order;
unsigned slub_max_order = 3;
// Zero means not set; calculate_order then asks for 8 objects.
unsigned slub_min_objects;

namespace {

// calc_slab_order lowers the order when slub_min_order would put more slots than this into one
// slab.
constexpr unsigned MAX_OBJS_PER_PAGE = 32767;
// Range for a cache's min_partial: once the node list holds that many slabs, a slab that becomes
// empty is given back instead of kept.
constexpr unsigned long MIN_PARTIAL = 5;
constexpr unsigned long MAX_PARTIAL = 10;
// Slabs with up to this many free slots are sorted by __kmem_cache_shrink; emptier ones just stay
// behind them.
constexpr unsigned SHRINK_PROMOTE_MAX = 32;
// What of a request the slab's own page allocations keep: reclaim and its
// limits, reserves and warnings, and the placement bits.
constexpr gfp_t GFP_RECLAIM_MASK = __GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN |
                                   __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC |
                                   __GFP_NOMEMALLOC | __GFP_HARDWALL | __GFP_THISNODE;

int setup_slub_min_order(char* str)
{
    int v = 0;
    get_option(&str, &v);
    slub_min_order = unsigned(v);
    return 1;
}

int setup_slub_max_order(char* str)
{
    int v = 0;
    get_option(&str, &v);
    // The value is made unsigned before the comparison, so a negative option becomes a huge number
    // and ends up as MAX_ORDER.
    slub_max_order = min(unsigned(v), MAX_ORDER);
    return 1;
}

int setup_slub_min_objects(char* str)
{
    int v = 0;
    get_option(&str, &v);
    slub_min_objects = unsigned(v);
    return 1;
}

}  // namespace

__setup("slub_min_order=", setup_slub_min_order);
__setup("slub_max_order=", setup_slub_max_order);
__setup("slub_min_objects=", setup_slub_min_objects);

namespace {

inline slab_cpu_state* cpu_state(kmem_cache* s) { return s->cpu_state; }
inline kmem_cache_node* get_node(kmem_cache* s) { return s->node_state; }

inline unsigned oo_order(u32 g) { return geometry_order(g); }
inline unsigned oo_objects(u32 g) { return geometry_objects(g); }

// On slab pages PG_active marks memory that came from the emergency reserves. new_slab sets it and
// __free_slab clears it before the pages go back.
inline bool slab_pfmemalloc(slab_desc* slab) { return page_flag(slab_page(slab), PG_active); }

// Whether the compare-and-replace of a slab's (free_head, counters) may
// proceed; always with interrupts masked on the one CPU.
bool slab_update_freelist(slab_desc* slab, void* old_head, u32 old_counters, void* new_head, u32 new_counters)
{
    unsigned long flags = local_irq_save();
    // Both words have to match. The head alone can return to an earlier value while the used count
    // or the CPU-owned mark in counters has changed.
    bool ok = slab->free_head == old_head && slab->counters == old_counters;
    if (ok) {
        slab->free_head = new_head;
        slab->counters = new_counters;
    }
    local_irq_restore(flags);
    return ok;
}

// The same, the caller holding interrupts masked.
bool __slab_update_freelist(slab_desc* slab, void* old_head, u32 old_counters, void* new_head, u32 new_counters)
{
    // The mask stays on after a success, so the caller can make the matching partial list change
    // before an interrupt handler sees the slab in its new state.
    if (slab->free_head == old_head && slab->counters == old_counters) {
        slab->free_head = new_head;
        slab->counters = new_counters;
        return true;
    }
    return false;
}

// ---- Geometry ------------------------------------------------------------------

unsigned calc_slab_order(unsigned size, unsigned min_objects, unsigned max_order, unsigned fract_leftover)
{
    // Keeps the slot count within MAX_OBJS_PER_PAGE. With 4096-byte pages, size 8 and
    // slub_min_order 6, a slab would have 32768 slots, one too many; get_order(8 * 32767) is 6, so
    // order 5 with 16384 slots is returned.
    if ((PAGE_SIZE << slub_min_order) / size > MAX_OBJS_PER_PAGE)
        return get_order(u64(size) * MAX_OBJS_PER_PAGE) - 1;
    // Starts at the smallest order that holds min_objects, then grows until the tail left over is
    // at most 1/fract_leftover of the slab. A result above max_order tells the caller that no
    // order was good enough.
    unsigned order = max(slub_min_order, get_order(u64(min_objects) * size));
    for (; order <= max_order; ++order) {
        unsigned long slab_size = PAGE_SIZE << order;
        if (slab_size % size <= slab_size / fract_leftover)
            break;
    }
    return order;
}

int calculate_order(unsigned size)
{
    // The wish is cut to what the largest permitted slab can hold. For an object larger than that
    // slab it becomes 0, the loop is skipped and the fallbacks below decide.
    unsigned min_objects = slub_min_objects ? slub_min_objects : 8;
    unsigned max_objects = unsigned((PAGE_SIZE << slub_max_order) / size);
    min_objects = min(min_objects, max_objects);
    while (min_objects > 1) {
        // Tolerated waste is loosened from 1/16 to 1/8 to 1/4 before the object count is lowered.
        // With 4096-byte pages, maximum order 3 and size 3000, 8 objects need order 3, where 2768
        // bytes are left over: more than 2048 (1/16) but within 4096 (1/8), so the second round
        // picks order 3 with 10 slots.
        for (unsigned fraction = 16; fraction >= 4; fraction /= 2) {
            unsigned order = calc_slab_order(size, min_objects, slub_max_order, fraction);
            if (order <= slub_max_order)
                return int(order);
        }
        min_objects--;
    }
    // With a fraction of 1 any leftover is accepted, so this yields the first order that holds one
    // object, provided slub_max_order permits it.
    unsigned order = calc_slab_order(size, 1, slub_max_order, 1);
    if (order <= slub_max_order)
        return int(order);
    // A single object too big for slub_max_order may still use any order the page allocator
    // supports.
    order = calc_slab_order(size, 1, MAX_ORDER, 1);
    if (order <= MAX_ORDER)
        return int(order);
    return -ENOSYS;
}

bool calculate_sizes(kmem_cache* s)
{
    u32 flags = s->flags;
    // The slot is rounded to 4 bytes so that a free chain link fits in it and is aligned, even for
    // objects of 1 to 3 bytes.
    unsigned size = ALIGN(s->object_size, 4u);
    s->meta_offset = size;
    // In these cases the link may not overwrite the object: RCU readers can still look at a freed
    // one, a constructor's work has to survive a free, and poison or red zone bytes must stay
    // intact. The link then gets a word of its own behind the object, so a 20-byte object has it
    // at 20 and needs 24 bytes before s->align is applied.
    if ((flags & (CACHE_DESTROY_BY_RCU | CACHE_POISON)) || s->ctor ||
        ((flags & CACHE_RED_ZONE) && s->object_size < 4)) {
        s->free_pointer_offset = size;
        size += 4;
    } else {
        // Otherwise the link reuses the middle of the free object and costs no space; for a
        // 20-byte object it lies at offset 8.
        s->free_pointer_offset = ALIGN_DOWN(s->object_size / 2, 4u);
    }
    size = ALIGN(size, s->align);
    s->size = size;
    s->size_reciprocal = reciprocal_value(size);
    int order = calculate_order(size);
    if (order < 0)
        return false;
    // These bits are added to every page allocation of the cache. new_slab puts them in after it
    // has masked the caller's flags, so the mask cannot drop them.
    s->slab_gfp = gfp_t{};
    // Slabs of several pages have to be compound, because cache_from_obj gets from an address
    // inside any of the pages to the slab through compound_head.
    if (order)
        s->slab_gfp |= __GFP_COMP;
    if (flags & CACHE_DMA)
        s->slab_gfp |= GFP_DMA;
    if (flags & CACHE_DMA32)
        s->slab_gfp |= GFP_DMA32;
    if (flags & CACHE_RECLAIM_ACCOUNT)
        s->slab_gfp |= __GFP_RECLAIMABLE;
    s->slab_geometry = make_geometry(unsigned(order), unsigned((PAGE_SIZE << order) / size));
    // The fallback geometry is the smallest order that holds one object; new_slab turns to it when
    // the preferred order cannot be had.
    unsigned min_order = get_order(size);
    s->min_geometry = make_geometry(min_order, unsigned((PAGE_SIZE << min_order) / size));
    return oo_objects(s->slab_geometry) != 0;
}

}  // namespace

u32 kmem_cache_flags(unsigned, u32 flags, const char*) { return flags; }

// ---- Random object order -----------------------------------------------------

int cache_random_seq_create(kmem_cache* s, unsigned count, gfp_t gfp)
{
    // One slot has no order to shuffle, and an existing sequence is kept. Both count as success,
    // so shuffle_offsets may still be null after a return of 0.
    if (count < 2 || s->shuffle_offsets)
        return 0;
    if (count > 0x3fffffff)
        return -ENOMEM;
    auto* list = static_cast<u32*>(kcalloc(count, sizeof(u32), gfp));
    if (!list)
        return -ENOMEM;
    for (unsigned i = 0; i < count; ++i)
        list[i] = i;
    // Fisher-Yates shuffle: each position from the top down swaps with a random one at or below
    // it, so the list stays a permutation of 0..count-1. build_chain depends on every index being
    // there once.
    for (unsigned i = count - 1; i > 0; --i) {
        unsigned r = get_random_u32_below(i + 1);
        u32 t = list[i];
        list[i] = list[r];
        list[r] = t;
    }
    s->shuffle_offsets = list;
    return 0;
}

void cache_random_seq_destroy(kmem_cache* s)
{
    kfree(s->shuffle_offsets);
    s->shuffle_offsets = nullptr;
}

int init_cache_random_seq(kmem_cache* s)
{
    // Guards the scaling below as well: a second pass over the same list would multiply the
    // offsets by the size again.
    if (s->shuffle_offsets)
        return 0;
    unsigned count = oo_objects(s->slab_geometry);
    int err = cache_random_seq_create(s, count, GFP_KERNEL);
    if (err) {
        pr_err("SLUB: Unable to initialize free list for %s\n", s->name);
        return err;
    }
    // Indexes become byte offsets here, which lets build_chain add them straight to the slab's
    // base.
    if (s->shuffle_offsets)
        for (unsigned i = 0; i < count; ++i)
            s->shuffle_offsets[i] *= s->size;
    return 0;
}

// ---- New slabs and freeing slabs -----------------------------------------------

namespace {

page* alloc_slab_page(gfp_t flags, int node, u32 geometry)
{
    return __alloc_pages(flags, oo_order(geometry), alloc_node_checked(node, flags), nullptr);
}

void setup_object(kmem_cache* s, void* object)
{
    if (s->ctor) {
        unpoison_object(s, object);
        s->ctor(object);
    }
}

// Builds the slot chain of a fresh slab and returns its first slot.
void* build_chain(kmem_cache* s, slab_desc* slab)
{
    char* base = static_cast<char*>(slab_address(slab));
    // The slot count comes from the slab and not from the cache, since a slab of the fallback
    // geometry has fewer slots.
    unsigned nr = slab_slots(slab->counters);
    void* head = nullptr;
    void* prev = nullptr;
    auto link = [&](void* obj) {
        // The constructor runs before the slot's link is written. In a cache with a constructor
        // the link lies behind the object, so the two do not overwrite each other.
        setup_object(s, obj);
        if (prev)
            set_freepointer(s, prev, obj);
        else
            head = obj;
        prev = obj;
    };
    unsigned per_slab = oo_objects(s->slab_geometry);
    if (s->shuffle_offsets && nr >= 2) {
        // Each slab starts at a random place in the shared sequence and reads it as a ring, so
        // slabs of one cache differ in order without a list of their own.
        unsigned pos = get_random_u32_below(per_slab);
        unsigned long limit = static_cast<unsigned long>(nr) * s->size;
        for (unsigned taken = 0; taken < nr;) {
            u32 off = s->shuffle_offsets[pos];
            pos = pos + 1 == per_slab ? 0 : pos + 1;
            // Entries beyond a smaller fallback slab are passed over. With size 700 and 4096-byte
            // pages, the sequence has 11 entries for order 1 but an order 0 slab has 5 slots, so
            // offsets from 3500 up are skipped. The loop ends within one trip round the ring, as
            // all indexes below nr are in it.
            if (off >= limit)
                continue;
            link(base + off);
            ++taken;
        }
    } else {
        for (unsigned i = 0; i < nr; ++i)
            link(base + static_cast<unsigned long>(i) * s->size);
    }
    // Ends the chain. prev is set because both geometries hold at least one slot.
    set_freepointer(s, prev, nullptr);
    // Every slot of the new slab is free: hide it from the memory checker.
    for (unsigned i = 0; i < nr; ++i)
        poison_object(s, base + static_cast<unsigned long>(i) * s->size);
    return head;
}

node_stat_item slab_stat(const kmem_cache* s)
{
    return (s->flags & CACHE_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE_B : NR_SLAB_UNRECLAIMABLE_B;
}

slab_desc* new_slab(kmem_cache* s, gfp_t flags, int node)
{
    if (flags & GFP_SLAB_BUG_MASK)
        flags = kmalloc_fix_flags(flags);
    // Zeroing on request would wipe out what the constructor set up.
    WARN_ON_ONCE(s->ctor && (flags & __GFP_ZERO));
    // Drops, among others, __GFP_ZERO: slab_post_alloc_init clears single objects when they are
    // handed out, so clearing the whole slab would be wasted.
    flags &= GFP_RECLAIM_MASK & gfp_allowed_mask;
    flags |= s->slab_gfp;
    u32 geometry = s->slab_geometry;
    // The first try is only a wish for the preferred order, so it must fail quickly and quietly.
    // __GFP_NOFAIL and the caller's own reclaim settings count for the second try.
    gfp_t alloc_gfp = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
    // When a smaller order would also do, the large one is not worth reclaiming memory or touching
    // the reserves for.
    if ((alloc_gfp & __GFP_DIRECT_RECLAIM) && oo_order(geometry) > oo_order(s->min_geometry))
        alloc_gfp = (alloc_gfp | __GFP_NOMEMALLOC) & ~__GFP_RECLAIM;
    page* p = alloc_slab_page(alloc_gfp, node, geometry);
    if (!p) {
        geometry = s->min_geometry;
        p = alloc_slab_page(flags, node, geometry);
        if (!p)
            return nullptr;
    }
    // Read before the descriptor is filled in, because its fields share storage with the page;
    // slab_link.prev, for one, is the mapping word.
    bool pfmemalloc = page_is_pfmemalloc(p);
    slab_desc* slab = page_slab(p);
    set_page_flag(p, PG_slab);
    if (pfmemalloc)
        set_page_flag(p, PG_active);
    slab->cache = s;
    INIT_LIST_HEAD(&slab->slab_link);
    // Has to come before build_chain, which takes the slot count from counters.
    slab->counters = slab_counters(0, oo_objects(geometry), false);
    mod_node_page_state(&contig_page_data, slab_stat(s), long(1ul << oo_order(geometry)));
    slab->free_head = build_chain(s, slab);
    return slab;
}

void __free_slab(kmem_cache* s, slab_desc* slab)
{
    page* p = slab_page(slab);
    // The order is taken from the slab itself, so a slab of the fallback geometry is subtracted
    // from the statistics with the same size it was added with.
    unsigned order = slab_order(slab);
    clear_page_flag(p, PG_active);
    // The links may hold old list pointers or, after a grace period, the rcu_head that lay over
    // them; the page goes back with both words cleared.
    slab->slab_link.prev = nullptr;  // the page's mapping word
    slab->slab_link.next = nullptr;
    slab->cache = nullptr;
    slab->free_head = nullptr;
    slab->counters = 0;
    clear_page_flag(p, PG_slab);
    // A reclaimer whose shrinkers freed this slab counts the pages as its
    // own progress.
    if (current->reclaim_state)
        current->reclaim_state->reclaimed += 1ul << order;
    mod_node_page_state(&contig_page_data, slab_stat(s), -long(1ul << order));
    // Free slots were hidden from the memory checker. The next owner of the pages must be able to
    // touch them without a report.
    arch_unpoison_memory(page_address(p), PAGE_SIZE << order);
    __free_pages(p, order);
}

void rcu_free_slab(rcu_head* h)
{
    // The rcu_head lies over slab_link only, so slab->cache is still intact here. The cache record
    // must therefore outlive the grace periods of its slabs.
    slab_desc* slab = container_of(reinterpret_cast<list_head*>(h), slab_desc, slab_link);
    __free_slab(slab->cache, slab);
}

void discard_slab(kmem_cache* s, slab_desc* slab)
{
    // The slab must already be off the partial list, since its link words are reused for the
    // rcu_head. Readers under RCU may still hold pointers into the slab, so its pages stay in
    // place until the grace period ends.
    if (s->flags & CACHE_DESTROY_BY_RCU) {
        static_assert(sizeof(rcu_head) <= sizeof(list_head));
        call_rcu(reinterpret_cast<rcu_head*>(&slab->slab_link), rcu_free_slab);
    } else {
        __free_slab(s, slab);
    }
}

// ---- Node partial list -----------------------------------------------------------

void add_partial(kmem_cache_node* n, slab_desc* slab, bool tail)
{
    // partial_count has to move together with the list, as it decides whether empty slabs are
    // kept. Outside of early boot the callers have interrupts masked. get_partial takes from the
    // front, so tail placement delays reuse.
    n->partial_count++;
    if (tail)
        list_add_tail(&slab->slab_link, &n->partial_list);
    else
        list_add(&slab->slab_link, &n->partial_list);
}

void remove_partial(kmem_cache_node* n, slab_desc* slab)
{
    list_del(&slab->slab_link);
    n->partial_count--;
}

// ---- Deactivation ---------------------------------------------------------------

// Hands a CPU slab back together with the CPU chain it had.
void deactivate_slab(kmem_cache* s, slab_desc* slab, void* cpu_chain)
{
    kmem_cache_node* n = get_node(s);
    // Slots freed from outside the CPU record put the slab at the tail of the partial list;
    // otherwise it goes to the front and is reused sooner.
    bool tail = slab->free_head != nullptr;
    unsigned count = 0;
    void* last = nullptr;
    // The chain is walked to find its last object, where the slab's own chain is attached, and its
    // length, by which the used count drops.
    for (void* p = cpu_chain; p; p = get_freepointer(s, p)) {
        last = p;
        ++count;
    }
    enum { TARGET_FULL, TARGET_PARTIAL, TARGET_FREE } target;
    unsigned long flags = 0;
    for (;;) {
        void* old_head = slab->free_head;
        u32 old = slab->counters;
        // A CPU-owned slab counts the objects on the CPU chain as used. With 10 slots, 2 freed
        // from outside and 3 on the CPU chain, counters say 8 used; 8 - 3 leaves 5, and the joined
        // chain has the other 5.
        unsigned used = slab_used(old) - count;
        u32 new_counters = slab_counters(used, slab_slots(old), false);
        void* new_head = old_head;
        if (cpu_chain) {
            // Redone in each round, because a failed compare means that the slab's own head may
            // have changed.
            set_freepointer(s, last, old_head);
            new_head = cpu_chain;
        }
        // An empty slab is kept as a reserve while the node has fewer than min_partial partial
        // slabs, and discarded from then on.
        if (!used && n->partial_count >= s->min_partial)
            target = TARGET_FREE;
        else if (new_head) {
            target = TARGET_PARTIAL;
            // Masked before the compare, so that giving up CPU ownership and joining the list look
            // like one step. An interrupt handler freeing in between would find a free slot, take
            // the slab to be listed, and could unlink it before it was added.
            flags = local_irq_save();
        } else
            target = TARGET_FULL;
        bool ok = target == TARGET_PARTIAL ? __slab_update_freelist(slab, old_head, old, new_head, new_counters)
                                           : slab_update_freelist(slab, old_head, old, new_head, new_counters);
        if (ok)
            break;
        if (target == TARGET_PARTIAL)
            local_irq_restore(flags);
    }
    if (target == TARGET_PARTIAL) {
        add_partial(n, slab, tail);
        local_irq_restore(flags);
    } else if (target == TARGET_FREE) {
        discard_slab(s, slab);
    }
}

// Takes the CPU slab and chain off the record and hands them back.
void flush_slab(kmem_cache* s, slab_cpu_state* c)
{
    unsigned long flags = local_irq_save();
    slab_desc* slab = c->current_slab;
    void* chain = c->free_head;
    c->current_slab = nullptr;
    c->free_head = nullptr;
    // Makes an interrupted fast path fail its compare, so it cannot store a chain head from the
    // slab just taken away.
    c->transaction_id++;
    local_irq_restore(flags);
    // Done with the interrupts as the caller had them; the slab and chain are off the record, so
    // nobody else allocates from them.
    if (slab)
        deactivate_slab(s, slab, chain);
}

// ---- Allocation -------------------------------------------------------------------

// Takes a slab's whole chain for the CPU: the slab becomes CPU-owned.
void* acquire_chain(slab_desc* slab)
{
    for (;;) {
        void* head = slab->free_head;
        u32 old = slab->counters;
        // All slots are counted as used while the CPU owns the chain; deactivate_slab later
        // subtracts what was not handed out. The callers have interrupts masked, so the values
        // read above cannot change before the compare.
        if (__slab_update_freelist(slab, head, old, nullptr, slab_counters(slab_slots(old), slab_slots(old), true)))
            return head;
    }
}

void* get_partial(kmem_cache* s, gfp_t gfp, slab_desc** out)
{
    kmem_cache_node* n = get_node(s);
    // Read without masking. A stale zero costs a new slab, and a stale nonzero value just leads to
    // an empty walk.
    if (!n->partial_count)
        return nullptr;
    void* chain = nullptr;
    unsigned long flags = local_irq_save();
    slab_desc *slab, *next;
    list_for_each_entry_safe(slab, next, &n->partial_list, slab_link) {
        // Slabs from the emergency reserves are left on the list for requests that are entitled to
        // them.
        if (slab_pfmemalloc(slab) && !gfp_pfmemalloc_allowed(gfp))
            continue;
        remove_partial(n, slab);
        chain = acquire_chain(slab);
        // A partial slab with nothing free is a broken record: it stays
        // CPU-owned off the list and the caller takes a new slab instead.
        if (!WARN_ON(!chain))
            *out = slab;
        break;
    }
    local_irq_restore(flags);
    return chain;
}

}  // namespace

void* slab_post_alloc_init(kmem_cache* s, void* object, gfp_t gfp)
{
    gfp &= gfp_allowed_mask;
    bool rcu = s->flags & CACHE_DESTROY_BY_RCU;
    // With init_on_free only the link word is cleared, as the free chain has written to it since
    // the free. Caches with a constructor or RCU keep the link outside the object and are left
    // out.
    if (init_on_free && !s->ctor && !rcu)
        clear_freepointer_word(s, object);
    // With init_on_alloc, constructed objects are not cleared, and RCU caches only on __GFP_ZERO
    // because readers may still be looking at a reused object. Without it the request's flag alone
    // decides.
    bool zero = init_on_alloc ? (!s->ctor && (!rcu || (gfp & __GFP_ZERO))) : bool(gfp & __GFP_ZERO);
    if (zero)
        memset(object, 0, s->object_size);
    return object;
}

[[gnu::noinline]] void* slab_alloc_loop(kmem_cache* s, gfp_t gfp, int node)
{
    slab_cpu_state* c = s->cpu_state;
    void* object;
    for (;;) {
        // The id must be read before the chain head, and barrier keeps the compiler from swapping
        // them. An interrupt after this point then shows up as a changed id in the compare below.
        unsigned long tid = READ_ONCE(c->transaction_id);
        barrier();
        object = READ_ONCE(c->free_head);
        slab_desc* slab = READ_ONCE(c->current_slab);
        if (!object || !slab) {
            object = ___slab_alloc(s, gfp & gfp_allowed_mask, node, c);
            if (!object)
                return nullptr;
            break;
        }
        // If an interrupt handler took the object meanwhile, this reads whatever its new owner
        // wrote; the value is thrown away when the compare fails.
        void* next = get_freepointer(s, object);
        unsigned long flags = local_irq_save();
        // The head alone is not enough. Let the chain be A, B, C: a handler takes A and B, then
        // frees A. The head is A again, but its successor is now C, and storing the old B would
        // hand out an object in use. The changed id exposes this.
        if (c->free_head == object && c->transaction_id == tid) {
            c->free_head = next;
            c->transaction_id = tid + 1;
            local_irq_restore(flags);
            break;
        }
        local_irq_restore(flags);
    }
    return post_alloc(s, object, gfp);
}

// The slow path: refill the CPU chain from the CPU slab's own chain, the
// partial list or a new slab. Returns the object, not yet post-processed.
[[gnu::noinline]] void* ___slab_alloc(kmem_cache* s, gfp_t gfp, int node, slab_cpu_state* c)
{
    unsigned long flags;
    void* chain;
    slab_desc* slab;
reread:
    // Read without masking, so each path that uses the slab masks interrupts and checks that it is
    // still the current one.
    slab = READ_ONCE(c->current_slab);
    if (!slab) {
        if (node != -1 && node != 0)
            node = -1;
        goto new_slab;
    }
    // A slab from the reserves may not serve an ordinary request. It leaves the CPU with its
    // chain, and get_partial will pass it over for such requests too.
    if (slab_pfmemalloc(slab) && !gfp_pfmemalloc_allowed(gfp)) {
        flags = local_irq_save();
        if (slab != c->current_slab) {
            local_irq_restore(flags);
            goto reread;
        }
        chain = c->free_head;
        c->current_slab = nullptr;
        c->free_head = nullptr;
        c->transaction_id++;
        local_irq_restore(flags);
        deactivate_slab(s, slab, chain);
        goto new_slab;
    }
    flags = local_irq_save();
    if (slab != c->current_slab) {
        local_irq_restore(flags);
        goto reread;
    }
    // An interrupt handler may have refilled the record since the fast path found it empty; that
    // chain is used first.
    chain = c->free_head;
    if (chain)
        goto load;
    // Objects freed into the CPU slab from outside the CPU record.
    for (;;) {
        void* head = slab->free_head;
        u32 old = slab->counters;
        // With nothing freed from outside, the same step ends the CPU ownership: the slab is full
        // and goes on no list. The next free into it finds an unowned slab with no free slots and
        // puts it on the partial list.
        if (__slab_update_freelist(slab, head, old, nullptr,
                                   slab_counters(slab_slots(old), slab_slots(old), head != nullptr))) {
            chain = head;
            break;
        }
    }
    if (chain)
        goto load;
    c->current_slab = nullptr;
    c->transaction_id++;
    local_irq_restore(flags);

new_slab:
    slab = nullptr;
    chain = get_partial(s, gfp, &slab);
    if (!chain) {
        // Interrupts are in the caller's state here, because the page allocation may sleep if the
        // flags permit it.
        slab = new_slab(s, gfp, node);
        if (!slab)
            return nullptr;
        flags = local_irq_save();
        chain = acquire_chain(slab);
        local_irq_restore(flags);
        // The page allocator dipped into its reserves for a request not entitled to them. The
        // request gets one object, but the slab does not become the CPU slab; its remaining chain
        // goes back so that later ordinary requests cannot use it up.
        if (slab_pfmemalloc(slab) && !gfp_pfmemalloc_allowed(gfp)) {
            void* object = chain;
            deactivate_slab(s, slab, get_freepointer(s, object));
            return object;
        }
    }
    flags = local_irq_save();
    // While interrupts were open, a handler may have installed a slab of its own. Handing that one
    // back opens them again, hence the loop: it ends with interrupts masked and an empty record,
    // into which the slab is stored at once.
    while (c->current_slab) {
        slab_desc* old = c->current_slab;
        void* old_chain = c->free_head;
        c->current_slab = nullptr;
        c->free_head = nullptr;
        c->transaction_id++;
        local_irq_restore(flags);
        deactivate_slab(s, old, old_chain);
        flags = local_irq_save();
    }
    c->current_slab = slab;

load:
    // Each path arrives here with interrupts masked, a non-empty chain and its slab installed. The
    // first object is handed out and the rest, possibly nothing, becomes the CPU chain.
    void* object = chain;
    c->free_head = get_freepointer(s, object);
    c->transaction_id++;
    local_irq_restore(flags);
    return object;
}

namespace {

// ---- Freeing ---------------------------------------------------------------------

// Frees the chain head..tail of cnt objects of one slab that is not the CPU
// slab (or was, and the CPU record changed meanwhile).
}  // namespace

[[gnu::noinline]] void __slab_free(kmem_cache* s, slab_desc* slab, void* head, void* tail, unsigned cnt)
{
    kmem_cache_node* n = get_node(s);
    unsigned long flags = 0;
    bool masked;
    void* prior;
    u32 new_counters;
    bool was_cpu;
    for (;;) {
        prior = slab->free_head;
        u32 old = slab->counters;
        // Touches only the objects being freed, so a lost compare does no harm and the next round
        // simply links them to the new head.
        set_freepointer(s, tail, prior);
        unsigned used = slab_used(old) - cnt;
        was_cpu = slab_cpu_owned(old);
        new_counters = slab_counters(used, slab_slots(old), was_cpu);
        // The list changes only when an unowned slab was full (no prior chain) or becomes empty. A
        // CPU-owned slab just collects the objects until ___slab_alloc or deactivate_slab picks
        // them up. Example: 10 of 10 used and one freed gives 9 used with no prior, so the slab
        // must be listed; going from 9 to 8 changes no list.
        masked = !was_cpu && (!used || !prior);
        if (masked)
            flags = local_irq_save();
        if (masked ? __slab_update_freelist(slab, prior, old, head, new_counters)
                   : slab_update_freelist(slab, prior, old, head, new_counters))
            break;
        if (masked)
            local_irq_restore(flags);
    }
    if (!masked)
        return;
    if (!slab_used(new_counters) && n->partial_count >= s->min_partial) {
        // Without a prior chain the slab was full and on no list, so there is nothing to unlink
        // even if this one call emptied it.
        if (prior)
            remove_partial(n, slab);
        local_irq_restore(flags);
        discard_slab(s, slab);
        return;
    }
    if (!prior)
        add_partial(n, slab, true);
    local_irq_restore(flags);
}

namespace {

// cache_from_obj for an object that is not in a slab, or not in the cache
// its caller named: the warnings, out of the free path's frame.
[[gnu::noinline, gnu::cold]] kmem_cache* cache_from_obj_mismatch(kmem_cache* s, page* p, slab_desc** slab_out)
{
    if (!slab_test(p)) {
        WARN_ONCE(1, "%s: Object is not a Slab page!\n", "virt_to_cache");
        return nullptr;
    }
    slab_desc* slab = page_slab(p);
    *slab_out = slab;
    kmem_cache* cachep = slab->cache;
    if (!cachep)
        return nullptr;
    // After the warning the object's real cache is returned, so the object is freed there and not
    // into the cache that was named. A null s means the caller expects no particular cache.
    if (s && cachep != s)
        WARN(1, "%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj", s->name, cachep->name);
    return cachep;
}

// The cache an object belongs to, and its slab through slab_out. An object
// of the named cache (or of any, with s null) is settled in line.
inline kmem_cache* cache_from_obj(kmem_cache* s, void* x, slab_desc** slab_out)
{
    // The object may lie in a later page of the slab, while the flag and the descriptor belong to
    // the head page.
    page* p = compound_head(virt_to_page(x));
    if (likely(slab_test(p))) {
        slab_desc* slab = page_slab(p);
        kmem_cache* cachep = slab->cache;
        if (likely(cachep && (!s || cachep == s))) {
            *slab_out = slab;
            return cachep;
        }
    }
    return cache_from_obj_mismatch(s, p, slab_out);
}

}  // namespace

void* kmem_cache_alloc(kmem_cache* s, gfp_t gfp) { return slab_alloc_node(s, gfp, -1); }
void* kmem_cache_alloc_lru(kmem_cache* s, list_lru*, gfp_t gfp) { return slab_alloc_node(s, gfp, -1); }
void* kmem_cache_alloc_node(kmem_cache* s, gfp_t gfp, int node) { return slab_alloc_node(s, gfp, node); }
void* __kmem_cache_alloc_node(kmem_cache* s, gfp_t gfp, int node, size_t, unsigned long)
{
    return slab_alloc_node(s, gfp, node);
}

void kmem_cache_free(kmem_cache* s, void* x)
{
    slab_desc* slab = nullptr;
    s = cache_from_obj(s, x, &slab);
    // Without a cache there is no slab to put the object back into, so it is left alone after the
    // warning.
    if (!s)
        return;
    slab_free_one(s, slab, x);
}

void __kmem_cache_free(kmem_cache* s, void* x, unsigned long)
{
    // No check against the slab's own record is made here, so s must be the cache that the object
    // came from.
    slab_free_one(s, virt_to_slab(x), x);
}

// ---- Bulk operations ----------------------------------------------------------------

int kmem_cache_alloc_bulk(kmem_cache* s, gfp_t gfp, size_t size, void** p)
{
    gfp &= gfp_allowed_mask;
    if (!size || !s || should_failslab(s, gfp))
        return 0;
    slab_cpu_state* c = cpu_state(s);
    // Interrupts stay masked over a run of pops, so the objects need no compare each. The
    // transaction id is raised once before every unmasking, which is enough for an interrupted
    // fast path to notice.
    unsigned long flags = local_irq_save();
    size_t i;
    for (i = 0; i < size; ++i) {
        void* object = c->free_head;
        if (!object || !c->current_slab) {
            c->transaction_id++;
            // The slow path may sleep in the page allocator and does its own masking, so it has to
            // be entered with the caller's interrupt state.
            local_irq_restore(flags);
            p[i] = ___slab_alloc(s, gfp, -1, c);
            if (!p[i]) {
                // All or nothing: the objects taken so far are finished like normal allocations
                // first, so that the bulk free gets them in the state it expects.
                for (size_t j = 0; j < i; ++j)
                    post_alloc(s, p[j], gfp_t{});
                kmem_cache_free_bulk(s, i, p);
                return 0;
            }
            flags = local_irq_save();
        } else {
            c->free_head = get_freepointer(s, object);
            p[i] = object;
        }
        if (init_on_free && !s->ctor && !(s->flags & CACHE_DESTROY_BY_RCU)) {
            unpoison_object(s, p[i]);
            clear_freepointer_word(s, p[i]);
        }
    }
    c->transaction_id++;
    local_irq_restore(flags);
    // Clearing can take long for large objects, so it waits until interrupts are open again.
    for (i = 0; i < size; ++i)
        post_alloc(s, p[i], gfp);
    return int(size);
}

void kmem_cache_free_bulk(kmem_cache* s, size_t size, void** p)
{
    while (size) {
        // The array is consumed from its end, and entries are moved while gathering, so the caller
        // cannot rely on its contents afterwards.
        void* object = p[--size];
        if (!object)
            continue;
        kmem_cache* cache = s;
        slab_desc* slab;
        // With no cache named, each round finds it from the object's page, so one array may mix
        // caches and large allocations, which have no slab and go to kfree.
        if (!s) {
            page* pg = compound_head(virt_to_page(object));
            if (!slab_test(pg)) {
                kfree(object);
                continue;
            }
            slab = page_slab(pg);
            cache = slab->cache;
        } else {
            slab = nullptr;
            cache = cache_from_obj(s, object, &slab);
            if (!cache)
                continue;
        }
        // Gather the objects of the same slab that lie behind it in the array.
        void* head = object;
        void* tail = object;
        unsigned cnt = 1;
        init_on_free_clear(cache, object);
        poison_object(cache, object);
        // After three objects of other slabs the search stops, which bounds the scan of a
        // thoroughly mixed array.
        int lookahead = 3;
        for (size_t j = size; j-- > 0;) {
            void* obj = p[j];
            if (!obj)
                continue;
            if (virt_to_slab(obj) == slab) {
                init_on_free_clear(cache, obj);
                poison_object(cache, obj);
                // Objects are put in front, so the first one remains the tail. Its link is written
                // only when the chain is joined to the slab's or the CPU's chain.
                set_freepointer(cache, obj, head);
                head = obj;
                cnt++;
                // The last remaining entry fills the gap. For A1, B1, A2, A3 with the As in one
                // slab: A3 starts the chain, A2 joins, B1 is passed over, A1 joins and B1 moves to
                // its place. The chain A1, A2, A3 is freed at once, and the next round starts with
                // size 1 and B1.
                p[j] = p[--size];
                continue;
            }
            if (!--lookahead)
                break;
        }
        do_slab_free(cache, slab, head, tail, cnt);
    }
}

// ---- Flush, shrink, shutdown --------------------------------------------------------

namespace {

// One flush record per CPU; the mutex keeps flushes apart.
struct slub_flush_work {
    work_struct work;
    kmem_cache* s;
    // Set when the CPU had no slab at the time of the check, so no work is queued or waited for.
    bool skip;
};
slub_flush_work slub_flush[NR_CPUS];
DEFINE_MUTEX(flush_lock);

void flush_cpu_slab(work_struct* w)
{
    slub_flush_work* sfw = container_of(w, slub_flush_work, work);
    // Runs as work queued on CPU 0, with sfw->s kept valid by the caller waiting in
    // flush_all_cpus_locked.
    flush_slab(sfw->s, cpu_state(sfw->s));
}

}  // namespace

// Each CPU's slab is flushed by work on "slub_flushwq" while the caller
// waits; before that workqueue exists the one CPU flushes in place.
void flush_all_cpus_locked(kmem_cache* s)
{
    slab_cpu_state* c = cpu_state(s);
    if (!slub_flushwq) {
        if (c->current_slab)
            flush_slab(s, c);
        return;
    }
    mutex_guard guard(&flush_lock);
    slub_flush_work* sfw = &slub_flush[0];
    sfw->skip = !c->current_slab;
    if (!sfw->skip) {
        INIT_WORK(&sfw->work, flush_cpu_slab);
        sfw->s = s;
        queue_work_on(0, slub_flushwq, &sfw->work);
        // The record is static and shared by all caches, so the work must be over before the mutex
        // is dropped and another flush fills the record in. The caller must be able to sleep.
        flush_work(&sfw->work);
    }
}

int slub_cpu_dead(unsigned)
{
    mutex_guard guard(&slab_caches_mutex);
    kmem_cache* s;
    // flush_slab copes with an empty record, so caches without a CPU slab need no check.
    list_for_each_entry(s, &slab_cache_list, cache_list_link)
        flush_slab(s, cpu_state(s));
    return 0;
}

int __kmem_cache_shrink(kmem_cache* s)
{
    // Comes first so that the CPU slab also lands on the partial list and takes part in the
    // sorting, or is released if it is empty.
    flush_all_cpus_locked(s);
    kmem_cache_node* n = get_node(s);
    LIST_HEAD(discard);
    list_head promote[SHRINK_PROMOTE_MAX];
    for (auto& l : promote)
        INIT_LIST_HEAD(&l);
    unsigned long flags = local_irq_save();
    slab_desc *slab, *t;
    list_for_each_entry_safe(slab, t, &n->partial_list, slab_link) {
        unsigned free = slab_slots(slab->counters) - slab_used(slab->counters);
        // A slab without free slots does not belong on this list; free - 1 would also index
        // outside promote.
        BUG_ON(!free);
        if (free == slab_slots(slab->counters)) {
            list_move(&slab->slab_link, &discard);
            n->partial_count--;
        } else if (free <= SHRINK_PROMOTE_MAX) {
            list_move(&slab->slab_link, &promote[free - 1]);
        }
    }
    // Each splice goes to the front and the bucket with one free slot comes last. Slabs with 5, 40
    // and 1 free slots end up as 1, 5, 40. Since get_partial takes from the front, nearly full
    // slabs fill up first and sparse ones get time to drain.
    for (int i = int(SHRINK_PROMOTE_MAX) - 1; i >= 0; --i)
        list_splice(&promote[i], &n->partial_list);
    local_irq_restore(flags);
    // Discarding happens after unmasking to keep the masked stretch short. The _safe walk is
    // needed because discard_slab overwrites the link that leads to the next slab.
    list_for_each_entry_safe(slab, t, &discard, slab_link)
        discard_slab(s, slab);
    return 0;
}

int kmem_cache_shrink(kmem_cache* s) { return __kmem_cache_shrink(s); }

int __kmem_cache_shutdown(kmem_cache* s)
{
    // The objects on the CPU chain count as used until the flush, so without it an otherwise empty
    // slab would stay behind.
    flush_all_cpus_locked(s);
    BUG_ON(irqs_disabled());
    kmem_cache_node* n = get_node(s);
    LIST_HEAD(discard);
    unsigned long flags = local_irq_save();
    slab_desc *slab, *t;
    list_for_each_entry_safe(slab, t, &n->partial_list, slab_link) {
        if (!slab_used(slab->counters)) {
            list_move(&slab->slab_link, &discard);
            n->partial_count--;
        }
    }
    local_irq_restore(flags);
    list_for_each_entry_safe(slab, t, &discard, slab_link)
        discard_slab(s, slab);
    // Slabs left on the list still hold objects in use; the caller is told so through the 1.
    return n->partial_count ? 1 : 0;
}

void __kmem_cache_release(kmem_cache* s)
{
    // Also the clean-up for a half-made cache from __kmem_cache_create, where some of these
    // pointers may not have been set yet. They are cleared so that no stale pointer remains in the
    // record.
    cache_random_seq_destroy(s);
    free_percpu(s->cpu_state);
    s->cpu_state = nullptr;
    if (s->node_state)
        kmem_cache_free(slab_node_cache(), s->node_state);
    s->node_state = nullptr;
}

// ---- Set-up ---------------------------------------------------------------------------

namespace {

// The node record of "kmem_cache_node" itself, carved from its first slab.
__init void early_kmem_cache_node_alloc(kmem_cache* s)
{
    // This cache cannot allocate its own node record: that needs a node record to exist. So the
    // first slot is taken by hand from a new slab, with the used count set to 1 to match.
    BUG_ON(s->size < sizeof(kmem_cache_node));
    slab_desc* slab = new_slab(s, GFP_NOWAIT, 0);
    BUG_ON(!slab);
    auto* n = static_cast<kmem_cache_node*>(slab->free_head);
    BUG_ON(!n);
    unpoison_object(s, n);
    // The link may lie inside the slot, so it must be read before the memset clears it.
    slab->free_head = get_freepointer(s, n);
    slab->counters = slab_counters(1, slab_slots(slab->counters), false);
    memset(n, 0, sizeof(*n));
    INIT_LIST_HEAD(&n->partial_list);
    s->node_state = n;
    // Comes last, since the list head lives in the very slab being added and must be initialized
    // first.
    add_partial(n, slab, false);
}

}  // namespace

int __kmem_cache_create(kmem_cache* s, u32 flags)
{
    // The flags come first because calculate_sizes reads them, and the key is in place before the
    // first slab's links are written. The record must arrive zeroed: an early failure sends it to
    // __kmem_cache_release, which looks at pointers not yet set here.
    s->flags = kmem_cache_flags(s->size, flags, s->name);
    s->freeptr_key = get_random_u32();
    if (!calculate_sizes(s))
        goto error;
    // Larger objects keep more partial slabs. For size 256, 8 / 2 = 4 is raised to 5; for 4096 it
    // is 12 / 2 = 6.
    s->min_partial = clamp((unsigned long)(ilog2(s->size) / 2), MIN_PARTIAL, MAX_PARTIAL);
    // The sequence is allocated with kcalloc, so caches made in earlier boot stages start without
    // one and build their chains in address order.
    if (slab_boot_state >= SLAB_BOOT_UP && init_cache_random_seq(s))
        goto error;
    if (slab_boot_state == SLAB_BOOT_DOWN) {
        early_kmem_cache_node_alloc(s);
    } else {
        auto* n = static_cast<kmem_cache_node*>(kmem_cache_alloc_node(slab_node_cache(), GFP_KERNEL, 0));
        if (!n)
            goto error;
        n->partial_count = 0;
        INIT_LIST_HEAD(&n->partial_list);
        s->node_state = n;
    }
    s->cpu_state = static_cast<slab_cpu_state*>(__alloc_percpu(sizeof(slab_cpu_state), 8));
    if (!s->cpu_state)
        goto error;
    // Before this stage no sysfs entry is made here.
    if (slab_boot_state >= SLAB_BOOT_FULL) {
        int err = sysfs_slab_add(s);
        if (err) {
            // The kobject holds the only copy of its name; the record
            // itself is freed by the caller.
            kfree_const(s->sysfs_kobj.name);
            s->sysfs_kobj.name = nullptr;
            __kmem_cache_release(s);
            return err;
        }
    }
    return 0;
error:
    __kmem_cache_release(s);
    return -EINVAL;
}

// A static boot cache has been copied to its real record: its CPU slab goes
// back and its slabs point at the new record.
__init void slab_bootstrap_fixup(kmem_cache* s, kmem_cache*)
{
    // The flush brings the CPU slab to the partial list, where the walk below finds it. Without
    // the new pointer, cache_from_obj would report objects of these slabs as belonging to another
    // cache.
    flush_slab(s, cpu_state(s));
    kmem_cache_node* n = get_node(s);
    slab_desc* slab;
    list_for_each_entry(slab, &n->partial_list, slab_link)
        slab->cache = s;
}

// ---- Reports and checks --------------------------------------------------------------

struct kmem_obj_info {
    void* kp_ptr;
    slab_desc* kp_slab;
    void* kp_objp;
    unsigned long kp_data_offset;
    kmem_cache* kp_slab_cache;
};

void __kmem_obj_info(kmem_obj_info* kpp, void* object, slab_desc* slab)
{
    kmem_cache* s = slab->cache;
    char* base = static_cast<char*>(slab_address(slab));
    kpp->kp_ptr = object;
    kpp->kp_slab = slab;
    kpp->kp_slab_cache = s;
    kpp->kp_data_offset = 0;
    // Rounds an address anywhere in a slot down to the slot's start. With size 192 and a pointer
    // 500 bytes into the slab, the index is 2 and the object starts at 384. The reciprocal
    // replaces a division.
    u32 index = reciprocal_divide(u32(static_cast<char*>(object) - base), s->size_reciprocal);
    char* objp = base + index * s->size;
    WARN_ON_ONCE(objp < base || objp >= base + slab_slots(slab->counters) * s->size ||
                 (objp - base) % s->size);
    kpp->kp_objp = objp;
}

// A user copy of n bytes at p must stay inside the cache's user-copy window
// of the object that holds p; anything else ends the copying task.
void __check_heap_object(const void* ptr, unsigned long n, slab_desc* slab, bool to_user)
{
    kmem_cache* s = slab->cache;
    const char* base = static_cast<const char*>(slab_address(slab));
    const char* p = static_cast<const char*>(ptr);
    // The difference below is unsigned, so an address in front of the slab would wrap to a huge
    // offset.
    if (p < base)
        usercopy_abort("SLUB object not in SLUB page?!", nullptr, to_user, 0, n);
    unsigned long offset = static_cast<unsigned long>(p - base) % s->size;
    // The order of the tests keeps the subtractions from wrapping. With a window at 16 of 64 bytes
    // and a pointer at offset 32, 16 + 64 - 32 = 48 bytes may be copied; 49 end in usercopy_abort.
    if (offset >= s->usercopy_offset && offset - s->usercopy_offset <= s->usersize &&
        n <= s->usercopy_offset + s->usersize - offset)
        return;
    usercopy_abort("SLUB object", s->name, to_user, offset, n);
}

}  // namespace orvek
