// The page allocator's own records and helpers, shared by its files
// (page_alloc*.cpp) and its tests: the modes and context of one allocation
// attempt, the free-list primitives, and the steps one file of the allocator
// calls in another. Other subsystems use <orvek/page_alloc.h>.
#pragma once

#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bitops.h>
#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/memory_poison.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/types.h>

namespace orvek {

// Allocation modes of one attempt (`alloc_mode`): the watermark checked
// (the low two bits) and the reserves that may be used.
enum alloc_mode : unsigned {
    mark_min = 0,
    mark_low = 1,
    mark_high = 2,
    ALLOC_WMARK_MASK = 0x3,
    ignore_marks = 0x4,
    oom_victim = 0x8,
    cannot_block = 0x10,
    high_priority = 0x20,
    cpuset_check = 0x40,
    atomic_reserve = 0x200,
    wake_reclaim = 0x800,
    ALLOC_RESERVES = cannot_block | high_priority | atomic_reserve | oom_victim,
};

// The context of one request.
struct alloc_request {
    zonelist* zonelist_;  // `zonelist` is the type
    void* nodemask;
    zoneref* preferred;
    int migratetype;
    int highest_zone;
    bool spread_dirty;
};

ORVEK_C_BEGIN
page* get_page_from_freelist(gfp_t gfp, unsigned int order, unsigned int alloc_flags, alloc_request* ac);
bool unreserve_highatomic_pageblock(alloc_request* ac, bool force);
int rmqueue_bulk(zone* z, unsigned int order, int count, list_head* list, int migratetype, unsigned int alloc_flags);
int find_suitable_fallback(free_area* area, unsigned int order, int migratetype, bool only_stealable, bool* can_steal);
int move_freepages_block(zone* z, page* p, int migratetype, int* num_movable);
void steal_suitable_fallback(zone* z, page* p, unsigned int alloc_flags, int start_type, bool whole_block);

// Watermark checks: whether the zone stays above the mark (with the reserves
// alloc_flags allows) after taking a block of this order.
bool __zone_watermark_ok(zone* z, unsigned int order, unsigned long mark, int highest_zoneidx, unsigned int alloc_flags,
                         long free_pages);
bool zone_watermark_ok(zone* z, unsigned int order, unsigned long mark, int highest_zoneidx, unsigned int alloc_flags);

// The node an allocation for `nid` takes its pages from: -1 means node 0.
// Only node 0 is online; a request bound to another one with both
// __GFP_THISNODE and __GFP_NOWARN is reported with a warning and a stack
// dump, since the caller silenced the failure it would otherwise see.
int alloc_node_checked(int nid, gfp_t gfp);
ORVEK_C_END

// The steps one file of the allocator calls in another.
// Reports a page record that fails its checks (rate-limited; taints).
void bad_page(page* p, const char* reason);
// Whether a page being freed fails its checks (reported).
bool free_page_is_bad(page* p);
bool check_new_pages_slow(page* p, unsigned order);
// The list a large folio waits on for splitting, in its third page.
list_head* deferred_list(page* p);
void __free_pages_ok(page* p, unsigned order, unsigned fpi);
// Frees to the per-CPU lists (order 0 to the costly order) or the buddy lists.
void free_the_page(page* p, unsigned order);
// Set once boot memory has been handed to the allocator.
extern bool page_allocator_ready;

// Checks the pages of a block being handed out, only when page checks are on.
inline bool check_new_pages(page* p, unsigned order)
{
    return unlikely(page_checks_enabled) && check_new_pages_slow(p, order);
}

// Walks the zones of a zonelist at or below the highest zone index.
inline zoneref* next_zones(zoneref* z, int highest)
{
    while (z->zone_ && z->zone_idx > highest)
        z++;
    return z;
}

inline zoneref* first_zones_zonelist(zonelist* zl, int highest) { return next_zones(zl->_zonerefs, highest); }

#define for_each_zone_zonelist(zref, z, zl, highest)                                        \
    for (zoneref* zref = first_zones_zonelist(zl, highest); ((z) = zref->zone_) != nullptr; \
         zref = __next_zones_zonelist(zref + 1, highest, nullptr))

// Lists are shrunk this many pages at a time, and release_pages holds one
// LRU lock over at most this many entries.
constexpr unsigned long SWAP_CLUSTER_MAX = 32;

// Free-path options.
constexpr unsigned FPI_NONE = 0;
constexpr unsigned free_to_tail = 0x2;

// ---- Free-list primitives ---------------------------------------------------

inline void poison_block(page* p, unsigned order) { arch_poison_memory(page_address(p), PAGE_SIZE << order); }
inline void unpoison_block(page* p, unsigned order) { arch_unpoison_memory(page_address(p), PAGE_SIZE << order); }

inline unsigned long buddy_order(const page* p) { return p->private_; }
inline void set_buddy_order(page* p, unsigned order)
{
    p->private_ = order;
    p->page_type &= ~PG_buddy;
}

inline page* free_list_first(zone* z, unsigned order, int mt)
{
    list_head* head = &z->free_lists[order].free_list[mt];
    return list_empty(head) ? nullptr : container_of(head->next, page, list);
}

inline void add_to_free_list(page* p, zone* z, unsigned order, int mt, bool tail)
{
    free_area* area = &z->free_lists[order];
    set_buddy_order(p, order);
    if (tail)
        list_add_tail(&p->list, &area->free_list[mt]);
    else
        list_add(&p->list, &area->free_list[mt]);
    area->block_count++;
}

inline void move_to_free_list(page* p, zone* z, unsigned order, int mt)
{
    list_move_tail(&p->list, &z->free_lists[order].free_list[mt]);
}

inline void del_page_from_free_list(page* p, zone* z, unsigned order)
{
    list_del(&p->list);
    p->page_type |= PG_buddy;
    p->private_ = 0;
    z->free_lists[order].block_count--;
}

// A free block head of exactly this order in the same zone.
inline bool page_is_buddy(const page* p, const page* buddy, unsigned order)
{
    return PageBuddy(buddy) && buddy_order(buddy) == order && page_zonenum(buddy) == page_zonenum(p);
}

inline unsigned long pfnblock_flags(const page* p, unsigned long pfn, unsigned long mask)
{
    const zone* z = page_zone(p);
    unsigned long idx = (pfn - (z->first_pfn & ~(pageblock_nr_pages - 1))) >> pageblock_order;
    unsigned long word = READ_ONCE(z->pageblock_bits[idx / 8]);
    return (word >> ((idx % 8) * 4)) & mask;
}

// Flushes the CPU's batch of folios waiting for the mlock path.
void mlock_drain_local();
// Flushes the batch of a CPU that went offline (warns if it is online).
void mlock_drain_remote(int cpu);
// Locks a folio mapped in a locked VMA; locks a new folio before it goes on
// an LRU list; drops one lock of a folio leaving a locked VMA. Each queues
// the folio, with a reference, on this CPU's mlock batch.
void mlock_folio(folio* f);
void mlock_new_folio(folio* f);
void munlock_folio(folio* f);

// The mlock count an unevictable folio keeps in the second word of its
// (unlinked) list link, LRU lock held.
void set_mlock_count(folio* f, unsigned long n);

// ---- The LRU lists' primitives, shared by the LRU and reclaim ---------------
// Under the lruvec lock: a folio joins the head or the tail of the list its
// flags name, or leaves it, with the node and zone counters following.
void lruvec_add_folio(lruvec* lv, folio* f);
void lruvec_add_folio_tail(lruvec* lv, folio* f);
void lruvec_del_folio(lruvec* lv, folio* f);
// Clears "lru", and "active" and "unevictable", of a folio being freed.
void folio_clear_lru_flags(folio* f);

// ---- The multi-generational LRU (mm/lru_gen*.cpp) -------------------------------------------
// The capability switches: the layer, page-table walks, clearing the accessed
// bits of non-leaf entries.
enum : unsigned { LRU_GEN_CORE = 0, LRU_GEN_MM_WALK = 1, LRU_GEN_NONLEAF_YOUNG = 2, NR_LRU_GEN_CAPS = 3 };
ORVEK_C_BEGIN
extern unsigned long lru_gen_caps;
ORVEK_C_END
// Whether the layer is switched on (capability bit 0). Inline: every folio
// faulted in asks.
inline bool lru_gen_enabled() { return READ_ONCE(lru_gen_caps) & (1ul << LRU_GEN_CORE); }
ORVEK_C_BEGIN
// Under the lruvec lock: offers a folio to the generation lists. False when
// the folio is unevictable or the lruvec does not use generations (the
// caller then uses the classic lists). `reclaiming` puts it at the tail of
// the oldest generation that may take it.
bool lru_gen_add_folio(lruvec* lv, folio* f, bool reclaiming);
// Under the lruvec lock: false when the folio is on no generation list.
bool lru_gen_del_folio(lruvec* lv, folio* f, bool reclaiming);
// Sets up the generation record of a new lruvec.
void lru_gen_init_lruvec(lruvec* lv);
ORVEK_C_END

// The generation number of a folio (-1: on no generation list) and its
// references: the reference field, plus one for "workingset".
inline int folio_lru_gen(const folio* f)
{
    return int((smp_load_acquire(&f->pg.flags) & PAGE_LRU_GEN_MASK) >> LRU_GEN_PGOFF) - 1;
}
inline int folio_lru_refs(const folio* f)
{
    unsigned long flags = smp_load_acquire(&f->pg.flags);
    return int((flags & LRU_REFS_MASK) >> LRU_REFS_PGOFF) + int(bool(flags & (1ul << PG_workingset)));
}
// The tier of a reference count: the ceiling of log2(refs + 1).
inline int lru_tier_from_refs(int refs) { return order_base_2(unsigned(refs + 1)); }
inline int lru_gen_from_seq(unsigned long seq) { return int(seq % MAX_NR_GENS); }
inline int lru_hist_from_seq(unsigned long seq) { return int(seq % NR_HIST_GENS); }
inline int folio_lru_type(const folio* f) { return !page_flag(&f->pg, PG_swapbacked); }
// Atomically replaces the bits of mask in the folio's flags by val.
inline unsigned long folio_update_flags(folio* f, unsigned long mask, unsigned long val)
{
    unsigned long old = READ_ONCE(f->pg.flags);
    while (!try_cmpxchg(&f->pg.flags, &old, (old & ~mask) | val)) {
    }
    return old;
}

struct xa_node;

// ---- Working-set detection (mm/workingset.cpp) ------------------------------------------------
ORVEK_C_BEGIN
// Advances the working-set clock by pages (an activation or an eviction).
void workingset_age_nonresident(lruvec* lv, unsigned long nr_pages);
// An access promoted the folio: the clock advances by its pages.
void workingset_activation(folio* f);
// Whether a shadow stands for a folio evicted recently enough to have stayed
// had the active list been allowed to shrink; *workingset gets its
// working-set bit.
bool workingset_test_recent(void* shadow, bool file, bool* workingset);
// The page-cache index's node update hook, called with the index locked:
// nodes holding only shadow entries join the shadow-node list.
void workingset_update_node(xa_node* node);
// Sizes the stamps to memory and sets up the shadow-node list and shrinker.
int workingset_init();
ORVEK_C_END
// A folio on the file LRU lists (not swap-backed).
inline bool folio_is_file_lru(folio* f) { return !folio_test_swapbacked(f); }
// The folio at the tail of an LRU list.
inline folio* lru_to_folio(list_head* head) { return reinterpret_cast<folio*>(container_of(head->prev, page, list)); }
// A folio of more than one page by its recorded order.
inline bool folio_is_large(folio* f) { return compound_order(&f->pg) != 0; }

}  // namespace orvek
