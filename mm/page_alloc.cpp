// The page allocator: buddy free lists per zone, order and migratetype, the
// per-CPU page lists in front of them, watermarks, the slow path and the
// allocation interfaces.
#include <orvek/bug.h>
#include <orvek/cpuhotplug.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/math.h>
#include <orvek/memory_poison.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/panic.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/mm.h>
#include <orvek/sprintf.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/timer.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>

#include <cstdarg>

namespace orvek {

constinit pglist_data contig_page_data = {};
page* mem_map;
unsigned long max_mapnr;
constinit atomic_t _totalram_pages = {};
int movable_zone = -1;
bool init_on_alloc;
bool init_on_free;
bool page_checks_enabled;
unsigned long totalreserve_pages;
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
bool page_group_by_mobility_disabled;

int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int watermark_boost_factor = 15000;
int watermark_scale_factor = 10;
int percpu_pagelist_high_fraction;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES] = {32, 0};

const char* const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable", "HighAtomic"};
const char* const pageflag_names[NR_PAGEFLAGS] = {
    "locked", "writeback", "referenced", "uptodate", "dirty", "lru", "head", "waiters",
    "active", "workingset", "error", "slab", "owner_priv_1", "arch_1", "reserved", "private",
    "private_2", "mappedtodisk", "reclaim", "swapbacked", "unevictable", "mlocked",
};

namespace {

constexpr unsigned FPI_NONE = 0;
constexpr unsigned FPI_TO_TAIL = 0x2;
constexpr int MAX_RECLAIM_RETRIES = 16;
constexpr int MAX_COMPACT_RETRIES = 16;
constexpr int TAINT_BAD_PAGE = 5;

// The record every zone uses until its own per-CPU lists exist.
constinit per_cpu_pages boot_pageset = {};
constinit per_cpu_pages zone_pagesets[MAX_NR_ZONES] = {};
mutex pcp_batch_high_lock;
mutex pcpu_drain_mutex;

const int fallbacks[MIGRATE_PCPTYPES][MIGRATE_PCPTYPES - 1] = {
    [MIGRATE_UNMOVABLE] = {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE},
    [MIGRATE_MOVABLE] = {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE},
    [MIGRATE_RECLAIMABLE] = {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE},
};

bool current_is_memalloc() { return get_current()->flags & PF_MEMALLOC; }

// Marks the current task as reclaiming for its own allocation; returns the
// flag's previous state for memalloc_restore.
unsigned memalloc_set()
{
    task_struct* t = get_current();
    unsigned old = t->flags & PF_MEMALLOC;
    t->flags |= PF_MEMALLOC;
    return old;
}

void memalloc_restore(unsigned old)
{
    task_struct* t = get_current();
    t->flags = (t->flags & ~PF_MEMALLOC) | old;
}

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
    list_head* head = &z->free_area_[order].free_list[mt];
    return list_empty(head) ? nullptr : container_of(head->next, page, list);
}

inline void add_to_free_list(page* p, zone* z, unsigned order, int mt, bool tail)
{
    free_area* area = &z->free_area_[order];
    set_buddy_order(p, order);
    if (tail)
        list_add_tail(&p->list, &area->free_list[mt]);
    else
        list_add(&p->list, &area->free_list[mt]);
    area->nr_free++;
}

inline void move_to_free_list(page* p, zone* z, unsigned order, int mt)
{
    list_move_tail(&p->list, &z->free_area_[order].free_list[mt]);
}

inline void del_page_from_free_list(page* p, zone* z, unsigned order)
{
    list_del(&p->list);
    p->page_type |= PG_buddy;
    p->private_ = 0;
    z->free_area_[order].nr_free--;
}

// A free block head of exactly this order in the same zone.
inline bool page_is_buddy(const page* p, const page* buddy, unsigned order)
{
    return PageBuddy(buddy) && buddy_order(buddy) == order && page_zonenum(buddy) == page_zonenum(p);
}

inline unsigned long pfnblock_flags(const page* p, unsigned long pfn, unsigned long mask)
{
    const zone* z = page_zone(p);
    unsigned long idx = (pfn - (z->zone_start_pfn & ~(pageblock_nr_pages - 1))) >> pageblock_order;
    unsigned long word = READ_ONCE(z->pageblock_flags[idx / 8]);
    return (word >> ((idx % 8) * 4)) & mask;
}

// ---- Bad pages --------------------------------------------------------------

unsigned long bad_resume;
unsigned long bad_nr_shown;
unsigned long bad_nr_unshown;

// TODO(interim): the page dump of the memory-mapping layer.
void dump_page_interim(const page* p, const char* reason)
{
    printk(KERN_ALERT "page:%p refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n", static_cast<const void*>(p),
           page_count(p), atomic_read(&p->_mapcount), p->mapping, p->index, page_to_pfn(p));
    printk(KERN_ALERT "flags: %#lx\n", p->flags);
    if (reason)
        printk(KERN_ALERT "page dumped because: %s\n", reason);
}

[[gnu::noinline, gnu::cold]] void bad_page(page* p, const char* reason)
{
    if (bad_nr_shown == 60) {
        if (time_before(jiffies, bad_resume)) {
            bad_nr_unshown++;
            goto out;
        }
        if (bad_nr_unshown) {
            printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n", bad_nr_unshown);
            bad_nr_unshown = 0;
        }
        bad_nr_shown = 0;
    }
    if (bad_nr_shown++ == 0)
        bad_resume = jiffies + 6000;
    printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", get_current()->comm, page_to_pfn(p));
    dump_page_interim(p, reason);
    dump_stack();
out:
    atomic_set(&p->_mapcount, -1);
    add_taint(TAINT_BAD_PAGE, false);
}

const char* page_bad_reason(const page* p, unsigned long flags, const char* flags_reason)
{
    const char* reason = nullptr;
    if (atomic_read(&p->_mapcount) != -1)
        reason = "nonzero mapcount";
    if (p->mapping)
        reason = "non-NULL mapping";
    if (page_count(p))
        reason = "nonzero _refcount";
    if (p->flags & flags)
        reason = flags_reason;
    return reason;
}

// True when the page fails the checks of one kind (and has been reported).
bool page_fails_checks(page* p, unsigned long flags, const char* flags_reason)
{
    const char* reason = page_bad_reason(p, flags, flags_reason);
    if (!reason)
        return false;
    bad_page(p, reason);
    return true;
}

bool free_page_is_bad(page* p)
{
    return page_fails_checks(p, PAGE_FLAGS_CHECK_AT_FREE, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set");
}

bool check_new_page(page* p)
{
    return page_fails_checks(p, PAGE_FLAGS_CHECK_AT_PREP, "PAGE_FLAGS_CHECK_AT_PREP flag(s) set");
}

[[gnu::noinline]] bool check_new_pages_slow(page* p, unsigned order)
{
    for (unsigned long i = 0; i < (1ul << order); ++i)
        if (check_new_page(p + i))
            return true;
    return false;
}

// Checks are off unless asked for: the allocation path pays one test.
inline bool check_new_pages(page* p, unsigned order)
{
    return unlikely(page_checks_enabled) && check_new_pages_slow(p, order);
}

list_head* deferred_list(page* p) { return reinterpret_cast<list_head*>(&p[2].list_word1); }

// Checks one tail page of a compound block being freed; clears its links.
bool free_tail_page_prepare(page* head, page* p)
{
    bool bad = false;
    if (page_checks_enabled) {
        const char* reason = nullptr;
        switch (p - head) {
        case 1:
            if (reinterpret_cast<long>(p->mapping) != -1)
                reason = "nonzero entire_mapcount";
            else if (p->index)
                reason = "nonzero nr_pages_mapped";
            else if (p->private_)
                reason = "nonzero pincount";
            break;
        case 2:
            if (!list_empty(deferred_list(head)))
                reason = "on deferred list";
            break;
        default:
            if (reinterpret_cast<unsigned long>(p->mapping) != TAIL_MAPPING)
                reason = "corrupted mapping in tail page";
            break;
        }
        if (reason) {
            bad_page(p, reason);
            bad = true;
        } else if (!PageTail(p)) {
            bad_page(p, "PageTail not set");
            bad = true;
        } else if (compound_head(p) != head) {
            bad_page(p, "compound_head not consistent");
            bad = true;
        }
    }
    p->mapping = nullptr;
    p->compound_head = 0;
    return bad;
}

inline void clear_page_flags(page* p) { p->flags &= ~(PAGE_FLAGS_MASK | PAGE_LRU_STATE_MASK); }

// Checks and clears a block before it goes back to a free list; false when it
// must not be reused.
[[gnu::noinline]] bool free_pages_prepare_slow(page* p, unsigned order)
{
    bool bad = false;
    bool compound = PageHead(p);
    if (page_flag(p, PG_mlocked)) {
        clear_page_flag(p, PG_mlocked);
        mod_zone_page_state(page_zone(p), NR_MLOCK, -(1l << order));
        count_vm_events(UNEVICTABLE_PGCLEARED, 1l << order);
    }
    if (order) {
        if (compound)
            p[1].flags &= ~(0xfful | (1ul << 9) | (1ul << 10));
        for (unsigned long i = 1; i < (1ul << order); ++i) {
            if (compound && free_tail_page_prepare(p, p + i)) {
                bad = true;
                continue;
            }
            if (page_checks_enabled && free_page_is_bad(p + i)) {
                bad = true;
                continue;
            }
            clear_page_flags(p + i);
        }
    }
    if (reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_FLAGS)
        p->mapping = nullptr;
    if (page_checks_enabled && free_page_is_bad(p))
        bad = true;
    if (bad)
        return false;
    p->private_ = 0;
    clear_page_flags(p);
    if (init_on_free)
        memset(page_address(p), 0, PAGE_SIZE << order);
    poison_block(p, order);
    return true;
}

// The common case inline: a single page, no checks, no clearing on free and
// not mlocked, for which the full preparation only clears the page's state.
[[gnu::always_inline]] inline bool free_pages_prepare(page* p, unsigned order)
{
    if (unlikely(order || page_checks_enabled || init_on_free || page_flag(p, PG_mlocked)))
        return free_pages_prepare_slow(p, order);
    if (reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_FLAGS)
        p->mapping = nullptr;
    p->private_ = 0;
    clear_page_flags(p);
    poison_block(p, 0);
    return true;
}

// ---- The buddy lists ----------------------------------------------------------

// The merge itself; the caller counts the freed pages.
void merge_free_block(page* p, unsigned long pfn, zone* z, unsigned order, int mt, unsigned fpi)
{
    // TODO(interim): the compaction capture comes with compaction.
    while (order < MAX_ORDER) {
        unsigned long buddy_pfn = pfn ^ (1ul << order);
        page* buddy = p + (long(buddy_pfn) - long(pfn));
        if (!pfn_valid(buddy_pfn) || !page_is_buddy(p, buddy, order))
            break;
        del_page_from_free_list(buddy, z, order);
        unsigned long combined = buddy_pfn & pfn;
        p = p + (long(combined) - long(pfn));
        pfn = combined;
        order++;
    }
    bool to_tail = fpi & FPI_TO_TAIL;
    if (!to_tail && order < MAX_ORDER - 1) {
        // When the next-larger block is about to become whole, keep this one
        // at the tail so that it is reused last.
        unsigned long combined = pfn & ~(1ul << order);
        unsigned long higher = combined ^ (1ul << (order + 1));
        if (pfn_valid(higher) && page_is_buddy(p, pfn_to_page(higher), order + 1))
            to_tail = true;
    }
    add_to_free_list(p, z, order, mt, to_tail);
}

void __free_one_page(page* p, unsigned long pfn, zone* z, unsigned order, int mt, unsigned fpi)
{
    mod_zone_page_state(z, NR_FREE_PAGES, 1l << order);
    merge_free_block(p, pfn, z, order, mt, fpi);
}

void __free_pages_ok(page* p, unsigned order, unsigned fpi)
{
    if (!free_pages_prepare(p, order))
        return;
    unsigned long pfn = page_to_pfn(p);
    zone* z = page_zone(p);
    int mt = int(get_pfnblock_flags_mask(p, pfn, MIGRATETYPE_MASK));
    unsigned long flags = spin_lock_irqsave(&z->lock);
    __free_one_page(p, pfn, z, order, mt, fpi);
    spin_unlock_irqrestore(&z->lock, flags);
    count_vm_events(PGFREE, 1l << order);
}

[[gnu::noinline]] void free_pcppages_bulk(zone* z, int count, per_cpu_pages* pcp, int pindex)
{
    count = min(count, pcp->count);
    long freed = 0;
    unsigned long flags = spin_lock_irqsave(&z->lock);
    while (count > 0) {
        list_head* list = &pcp->lists[pindex];
        if (list_empty(list)) {
            pindex = (pindex + 1) % int(NR_PCP_LISTS);
            continue;
        }
        unsigned order = unsigned(pindex) / MIGRATE_PCPTYPES;
        do {
            page* p = container_of(list->prev, page, list);
            list_del(&p->list);
            count -= 1 << order;
            pcp->count -= 1 << order;
            freed += 1l << order;
            merge_free_block(p, page_to_pfn(p), z, order, int(p->index), FPI_NONE);
        } while (count > 0 && !list_empty(list));
        pindex = (pindex + 1) % int(NR_PCP_LISTS);
    }
    // Counted once for the batch, with the zone lock still held.
    mod_zone_page_state(z, NR_FREE_PAGES, freed);
    spin_unlock_irqrestore(&z->lock, flags);
}

int nr_pcp_high(per_cpu_pages* pcp, zone* z, bool free_high)
{
    int high = READ_ONCE(pcp->high);
    if (!high || free_high)
        return 0;
    if (test_bit(ZONE_RECLAIM_ACTIVE, &z->flags))
        return min(4 * READ_ONCE(pcp->batch), high);
    return high;
}

int nr_pcp_free(per_cpu_pages* pcp, int high, bool free_high)
{
    int batch = READ_ONCE(pcp->batch);
    if (free_high)
        return pcp->count;
    if (high < batch)
        return 1;
    int b = batch << pcp->free_scale;
    if (b < high - batch && pcp->free_scale < 5)
        pcp->free_scale++;
    return clamp(b, batch, high - batch);
}

[[gnu::always_inline]] inline void free_unref_page_commit(zone* z, per_cpu_pages* pcp, page* p, int mt, unsigned order)
{
    __count_vm_events(PGFREE, 1l << order);
    int pindex = int(order) * MIGRATE_PCPTYPES + mt;
    list_add(&p->list, &pcp->lists[pindex]);
    pcp->count += 1 << order;
    bool free_high = pcp->free_scale > 0 && order >= 1 && order <= PAGE_ALLOC_COSTLY_ORDER;
    int high = nr_pcp_high(pcp, z, free_high);
    if (pcp->count >= high)
        free_pcppages_bulk(z, nr_pcp_free(pcp, high, free_high), pcp, pindex);
}

// ---- Taking blocks ----------------------------------------------------------

void expand(zone* z, page* p, unsigned low, unsigned high, int mt)
{
    unsigned long size = 1ul << high;
    while (high > low) {
        high--;
        size >>= 1;
        add_to_free_list(&p[size], z, high, mt, false);
    }
}

page* take_smallest_block(zone* z, unsigned order, int mt)
{
    for (unsigned o = order; o < NR_PAGE_ORDERS; ++o) {
        page* p = free_list_first(z, o, mt);
        if (!p)
            continue;
        del_page_from_free_list(p, z, o);
        expand(z, p, order, o, mt);
        p->index = unsigned(mt);
        return p;
    }
    return nullptr;
}

bool can_steal_fallback(unsigned order, int start_mt)
{
    return order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE || start_mt == MIGRATE_UNMOVABLE ||
           page_group_by_mobility_disabled;
}

bool boost_watermark(zone* z)
{
    if (!watermark_boost_factor)
        return false;
    if (zone_managed_pages(z) < pageblock_nr_pages * 4)
        return false;
    unsigned long max_boost = mult_frac<unsigned long>(z->_watermark[WMARK_HIGH], unsigned(watermark_boost_factor), 10000ul);
    if (!max_boost)
        return false;
    max_boost = max(pageblock_nr_pages, max_boost);
    z->watermark_boost = min(z->watermark_boost + pageblock_nr_pages, max_boost);
    return true;
}

bool page_looks_movable(page* p)
{
    return page_flag(compound_head(p), PG_lru) ||
           (reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE;
}

unsigned long move_freepages(zone* z, unsigned long start_pfn, unsigned long end_pfn, int mt, int* movable)
{
    unsigned long moved = 0;
    for (unsigned long pfn = start_pfn; pfn <= end_pfn;) {
        page* p = pfn_to_page(pfn);
        if (!PageBuddy(p)) {
            if (movable && page_looks_movable(p))
                (*movable)++;
            pfn++;
            continue;
        }
        unsigned order = unsigned(buddy_order(p));
        move_to_free_list(p, z, order, mt);
        pfn += 1ul << order;
        moved += 1ul << order;
    }
    return moved;
}

void change_pageblock_range(page* p, unsigned order, int mt)
{
    unsigned long nr = order >= pageblock_order ? 1ul << (order - pageblock_order) : 1;
    while (nr--) {
        set_pageblock_migratetype(p, mt);
        p += pageblock_nr_pages;
    }
}

}  // namespace

int move_freepages_block(zone* z, page* p, int mt, int* movable)
{
    if (movable)
        *movable = 0;
    unsigned long pfn = page_to_pfn(p);
    unsigned long start_pfn = pfn & ~(pageblock_nr_pages - 1);
    unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
    if (!zone_spans_pfn(z, start_pfn))
        start_pfn = pfn;
    if (!zone_spans_pfn(z, end_pfn))
        return 0;
    return int(move_freepages(z, start_pfn, end_pfn, mt, movable));
}

void steal_suitable_fallback(zone* z, page* p, unsigned alloc_flags, int start_mt, bool whole_block)
{
    unsigned order = unsigned(buddy_order(p));
    int old_type = get_pageblock_migratetype(p);
    if (old_type == MIGRATE_HIGHATOMIC)
        goto single_page;
    if (order >= pageblock_order) {
        change_pageblock_range(p, order, start_mt);
        goto single_page;
    }
    if (boost_watermark(z) && (alloc_flags & ALLOC_KSWAPD))
        set_bit(ZONE_BOOSTED_WATERMARK, &z->flags);
    if (!whole_block)
        goto single_page;
    {
        int movable = 0;
        int free_pages = move_freepages_block(z, p, start_mt, &movable);
        if (!free_pages)
            goto single_page;
        int alike;
        if (start_mt == MIGRATE_MOVABLE)
            alike = movable;
        else if (old_type == MIGRATE_MOVABLE)
            alike = int(pageblock_nr_pages) - free_pages - movable;
        else
            alike = 0;
        if (free_pages + alike >= int(pageblock_nr_pages / 2) || page_group_by_mobility_disabled)
            set_pageblock_migratetype(p, start_mt);
        return;
    }
single_page:
    move_to_free_list(p, z, order, start_mt);
}

int find_suitable_fallback(free_area* area, unsigned order, int mt, bool only_stealable, bool* can_steal)
{
    if (!area->nr_free)
        return -1;
    *can_steal = false;
    for (int fmt : fallbacks[mt]) {
        if (list_empty(&area->free_list[fmt]))
            continue;
        if (can_steal_fallback(order, mt))
            *can_steal = true;
        if (!only_stealable || *can_steal)
            return fmt;
    }
    return -1;
}

namespace {

bool take_fallback_block(zone* z, int order, int start_mt, unsigned alloc_flags)
{
    bool can_steal = false;
    int fallback_mt = -1;
    int o;
    for (o = int(MAX_ORDER); o >= order; --o) {
        fallback_mt = find_suitable_fallback(&z->free_area_[o], unsigned(o), start_mt, false, &can_steal);
        if (fallback_mt == -1)
            continue;
        if (!can_steal && start_mt == MIGRATE_MOVABLE && o > order)
            goto find_smallest;
        goto do_steal;
    }
    return false;
find_smallest:
    for (o = order; o < int(NR_PAGE_ORDERS); ++o) {
        fallback_mt = find_suitable_fallback(&z->free_area_[o], unsigned(o), start_mt, false, &can_steal);
        if (fallback_mt != -1)
            break;
    }
    if (WARN_ON_ONCE(o == int(NR_PAGE_ORDERS)))
        return false;
do_steal:
    steal_suitable_fallback(z, free_list_first(z, unsigned(o), fallback_mt), alloc_flags, start_mt, can_steal);
    return true;
}

page* take_block(zone* z, unsigned order, int mt, unsigned alloc_flags)
{
    for (;;) {
        page* p = take_smallest_block(z, order, mt);
        if (p || !take_fallback_block(z, int(order), mt, alloc_flags))
            return p;
    }
}

}  // namespace

[[gnu::noinline]] int rmqueue_bulk(zone* z, unsigned order, int count, list_head* list, int mt, unsigned alloc_flags)
{
    unsigned long flags = spin_lock_irqsave(&z->lock);
    int i;
    for (i = 0; i < count; ++i) {
        page* p = take_block(z, order, mt, alloc_flags);
        if (!p)
            break;
        list_add_tail(&p->list, list);
    }
    mod_zone_page_state(z, NR_FREE_PAGES, -(long(i) << order));
    spin_unlock_irqrestore(&z->lock, flags);
    return i;
}

namespace {

inline vm_event_item pgalloc_event(zone* z) { return zone_idx(z) == ZONE_MOVABLE ? PGALLOC_MOVABLE : PGALLOC_NORMAL; }
inline void count_pgalloc(zone* z, long nr) { count_vm_events(pgalloc_event(z), nr); }

page* rmqueue_pcplist(zone* z, unsigned order, int mt, unsigned alloc_flags)
{
    unsigned long flags = local_irq_save();
    per_cpu_pages* pcp = z->per_cpu_pageset;
    pcp->free_scale = short(pcp->free_scale >> 1);
    list_head* list = &pcp->lists[order * MIGRATE_PCPTYPES + unsigned(mt)];
    page* p;
    do {
        if (list_empty(list)) {
            int batch = READ_ONCE(pcp->batch);
            int count = batch > 1 ? max(batch >> order, 2) : batch;
            int moved = rmqueue_bulk(z, order, count, list, mt, alloc_flags);
            pcp->count += moved << order;
            if (list_empty(list)) {
                local_irq_restore(flags);
                return nullptr;
            }
        }
        p = container_of(list->next, page, list);
        list_del(&p->list);
        pcp->count -= 1 << order;
    } while (check_new_pages(p, order));
    __count_vm_events(pgalloc_event(z), 1l << order);
    local_irq_restore(flags);
    return p;
}

[[gnu::noinline]] page* rmqueue_buddy(zone* z, unsigned order, unsigned alloc_flags, int mt)
{
    page* p;
    do {
        p = nullptr;
        unsigned long flags = spin_lock_irqsave(&z->lock);
        if (alloc_flags & ALLOC_HIGHATOMIC)
            p = take_smallest_block(z, order, MIGRATE_HIGHATOMIC);
        if (!p) {
            p = take_block(z, order, mt, alloc_flags);
            if (!p && (alloc_flags & (ALLOC_OOM | ALLOC_NON_BLOCK)))
                p = take_smallest_block(z, order, MIGRATE_HIGHATOMIC);
            if (!p) {
                spin_unlock_irqrestore(&z->lock, flags);
                return nullptr;
            }
        }
        mod_zone_page_state(z, NR_FREE_PAGES, -(1l << order));
        spin_unlock_irqrestore(&z->lock, flags);
    } while (check_new_pages(p, order));
    count_pgalloc(z, 1l << order);
    return p;
}

page* rmqueue(zone* z, unsigned order, gfp_t gfp, unsigned alloc_flags, int mt)
{
    WARN_ON_ONCE((gfp & __GFP_NOFAIL) && order > 1);
    page* p = nullptr;
    if (order <= PAGE_ALLOC_COSTLY_ORDER)
        p = rmqueue_pcplist(z, order, mt, alloc_flags);
    if (!p)
        p = rmqueue_buddy(z, order, alloc_flags, mt);
    if ((alloc_flags & ALLOC_KSWAPD) && test_bit(ZONE_BOOSTED_WATERMARK, &z->flags)) {
        clear_bit(ZONE_BOOSTED_WATERMARK, &z->flags);
        wakeup_kswapd(z, 0, 0, zone_idx(z));
    }
    return p;
}

[[gnu::always_inline]] inline void prep_new_page(page* p, unsigned order, gfp_t gfp, unsigned alloc_flags)
{
    p->private_ = 0;
    set_page_count(p, 1);
    unpoison_block(p, order);
    if (unlikely(!init_on_free && (init_on_alloc || (gfp & __GFP_ZERO)) && !(gfp & __GFP_ZEROTAGS)))
        memset(page_address(p), 0, PAGE_SIZE << order);
    if (unlikely(order && (gfp & __GFP_COMP)))
        prep_compound_page(p, order);
    p->compound_head = (alloc_flags & ALLOC_NO_WATERMARKS) ? 2 : 0;
}

[[gnu::noinline, gnu::cold]] void reserve_highatomic_pageblock(page* p, zone* z)
{
    unsigned long max_managed = zone_managed_pages(z) / 100 + pageblock_nr_pages;
    if (z->nr_reserved_highatomic >= max_managed)
        return;
    unsigned long flags = spin_lock_irqsave(&z->lock);
    if (z->nr_reserved_highatomic < max_managed) {
        int mt = get_pageblock_migratetype(p);
        if (mt < MIGRATE_PCPTYPES) {
            z->nr_reserved_highatomic += pageblock_nr_pages;
            set_pageblock_migratetype(p, MIGRATE_HIGHATOMIC);
            move_freepages_block(z, p, MIGRATE_HIGHATOMIC, nullptr);
        }
    }
    spin_unlock_irqrestore(&z->lock, flags);
}

inline zoneref* next_zones(zoneref* z, int highest)
{
    while (z->zone_ && z->zone_idx > highest)
        z++;
    return z;
}

inline zoneref* first_zones_zonelist(zonelist* zl, int highest) { return next_zones(zl->_zonerefs, highest); }

#define for_each_zone_zonelist(zref, z, zl, highest)                                                \
    for (zoneref* zref = first_zones_zonelist(zl, highest); ((z) = zref->zone_) != nullptr;         \
         zref = __next_zones_zonelist(zref + 1, highest, nullptr))

bool zone_watermark_fast(zone* z, unsigned order, unsigned long mark, int highest, unsigned alloc_flags,
                         gfp_t)
{
    long free_pages = long(zone_page_state(z, NR_FREE_PAGES));
    if (!order) {
        long reserve = (alloc_flags & ALLOC_RESERVES) ? 0 : long(z->nr_reserved_highatomic);
        long fast_free = free_pages - min(free_pages, reserve);
        if (fast_free > long(mark) + z->lowmem_reserve[highest])
            return true;
    }
    if (__zone_watermark_ok(z, order, mark, highest, alloc_flags, free_pages))
        return true;
    if (!order && (alloc_flags & ALLOC_MIN_RESERVE) && z->watermark_boost &&
        (alloc_flags & ALLOC_WMARK_MASK) == ALLOC_WMARK_MIN)
        return __zone_watermark_ok(z, order, z->_watermark[WMARK_MIN], highest, alloc_flags, free_pages);
    return false;
}

}  // namespace

bool __zone_watermark_ok(zone* z, unsigned order, unsigned long mark, int highest, unsigned alloc_flags,
                         long free_pages)
{
    long m = long(mark);
    free_pages -= (1l << order) - 1;
    if (!(alloc_flags & ALLOC_RESERVES))
        free_pages -= long(z->nr_reserved_highatomic);
    if (alloc_flags & ALLOC_MIN_RESERVE) {
        m -= m / 2;
        if (alloc_flags & ALLOC_NON_BLOCK)
            m -= m / 4;
    }
    if (alloc_flags & ALLOC_OOM)
        m -= m / 2;
    if (free_pages <= m + z->lowmem_reserve[highest])
        return false;
    if (!order)
        return true;
    for (unsigned o = order; o < NR_PAGE_ORDERS; ++o) {
        free_area* area = &z->free_area_[o];
        if (!area->nr_free)
            continue;
        for (int mt = 0; mt < MIGRATE_PCPTYPES; ++mt)
            if (!list_empty(&area->free_list[mt]))
                return true;
        if ((alloc_flags & (ALLOC_HIGHATOMIC | ALLOC_OOM)) && !list_empty(&area->free_list[MIGRATE_HIGHATOMIC]))
            return true;
    }
    return false;
}

bool zone_watermark_ok(zone* z, unsigned order, unsigned long mark, int highest, unsigned alloc_flags)
{
    return __zone_watermark_ok(z, order, mark, highest, alloc_flags, long(zone_page_state(z, NR_FREE_PAGES)));
}

bool zone_watermark_ok_safe(zone* z, unsigned order, unsigned long mark, int highest)
{
    return zone_watermark_ok(z, order, mark, highest, 0);
}

page* get_page_from_freelist(gfp_t gfp, unsigned order, unsigned alloc_flags, alloc_context* ac)
{
    pglist_data* last_pgdat = nullptr;
    bool last_dirty_ok = false;
    for (zoneref* z = ac->preferred_zoneref; z->zone_; z = next_zones(z + 1, ac->highest_zoneidx)) {
        zone* zn = z->zone_;
        if (z->zone_idx > ac->highest_zoneidx)
            continue;
        if (ac->spread_dirty_pages) {
            if (zn->zone_pgdat != last_pgdat) {
                last_pgdat = zn->zone_pgdat;
                last_dirty_ok = node_dirty_ok(last_pgdat);
            }
            if (!last_dirty_ok)
                continue;
        }
        unsigned long mark = wmark_pages(zn, int(alloc_flags & ALLOC_WMARK_MASK));
        if (!zone_watermark_fast(zn, order, mark, ac->highest_zoneidx, alloc_flags, gfp) &&
            !(alloc_flags & ALLOC_NO_WATERMARKS))
            continue;
        page* p = rmqueue(zn, order, gfp, alloc_flags, ac->migratetype);
        if (p) {
            prep_new_page(p, order, gfp, alloc_flags);
            if (alloc_flags & ALLOC_HIGHATOMIC)
                reserve_highatomic_pageblock(p, zn);
            return p;
        }
    }
    return nullptr;
}

bool unreserve_highatomic_pageblock(alloc_context* ac, bool force)
{
    zone* zn;
    for_each_zone_zonelist(z, zn, ac->zonelist_, ac->highest_zoneidx) {
        if (!force && zn->nr_reserved_highatomic <= pageblock_nr_pages)
            continue;
        unsigned long flags = spin_lock_irqsave(&zn->lock);
        for (unsigned o = 0; o < NR_PAGE_ORDERS; ++o) {
            page* p = free_list_first(zn, o, MIGRATE_HIGHATOMIC);
            if (!p)
                continue;
            if (get_pageblock_migratetype(p) == MIGRATE_HIGHATOMIC)
                zn->nr_reserved_highatomic -= min(pageblock_nr_pages, zn->nr_reserved_highatomic);
            set_pageblock_migratetype(p, ac->migratetype);
            int moved = move_freepages_block(zn, p, ac->migratetype, nullptr);
            if (moved) {
                spin_unlock_irqrestore(&zn->lock, flags);
                return true;
            }
        }
        spin_unlock_irqrestore(&zn->lock, flags);
    }
    return false;
}

// ---- Freeing interfaces -------------------------------------------------------

namespace {

// Puts a prepared block on its zone's per-CPU list; interrupts are off.
[[gnu::always_inline]] inline void free_prepared_to_pcp(page* p, unsigned order)
{
    int mt = int(pfnblock_flags(p, page_to_pfn(p), MIGRATETYPE_MASK));
    p->index = unsigned(mt);
    if (mt >= MIGRATE_PCPTYPES)
        mt = MIGRATE_MOVABLE;
    zone* z = page_zone(p);
    free_unref_page_commit(z, z->per_cpu_pageset, p, mt, order);
}

}  // namespace

void free_unref_page(page* p, unsigned order)
{
    if (!free_pages_prepare(p, order))
        return;
    unsigned long flags = local_irq_save();
    free_prepared_to_pcp(p, order);
    local_irq_restore(flags);
}

void free_unref_page_list(list_head* list)
{
    list_head *pos, *next;
    for (pos = list->next; pos != list; pos = next) {
        next = pos->next;
        page* p = container_of(pos, page, list);
        if (!free_pages_prepare(p, 0)) {
            list_del(&p->list);  // a bad page stays out for good
            continue;
        }
        p->index = get_pfnblock_flags_mask(p, page_to_pfn(p), MIGRATETYPE_MASK);
    }
    zone* locked = nullptr;
    unsigned long flags = 0;
    int batch = 0;
    while (!list_empty(list)) {
        page* p = container_of(list->next, page, list);
        list_del(&p->list);
        zone* z = page_zone(p);
        if (z != locked || batch == 32) {
            if (locked)
                local_irq_restore(flags);
            flags = local_irq_save();
            locked = z;
            batch = 0;
        }
        int mt = int(p->index);
        if (mt >= MIGRATE_PCPTYPES)
            mt = MIGRATE_MOVABLE;
        free_unref_page_commit(z, z->per_cpu_pageset, p, mt, 0);
        batch++;
    }
    if (locked)
        local_irq_restore(flags);
}

namespace {

void free_the_page(page* p, unsigned order)
{
    if (order <= PAGE_ALLOC_COSTLY_ORDER)
        free_unref_page(p, order);
    else
        __free_pages_ok(p, order, FPI_NONE);
}

// Set once the boot-time allocator has handed memory over. A request made
// before gives the platform a chance to bring memory up (the host test
// platform does, for library tests that never boot); otherwise it fails.
bool page_allocator_ready;

bool in_page_allocator(unsigned long addr)
{
    return page_allocator_ready && addr >= PAGE_OFFSET && pfn_valid(__pa(reinterpret_cast<void*>(addr)) >> PAGE_SHIFT);
}

}  // namespace

void __free_pages(page* p, unsigned order)
{
    if (likely(!order)) {
        // One CPU: with interrupts off nothing else can take or drop a
        // reference, so the last one is dropped without an atomic
        // read-modify-write, in the same interrupt-free section that puts
        // the page on the per-CPU list.
        unsigned long flags = local_irq_save();
        if (likely(atomic_read(&p->_refcount) == 1)) {
            atomic_set(&p->_refcount, 0);
            if (likely(free_pages_prepare(p, 0)))
                free_prepared_to_pcp(p, 0);
            local_irq_restore(flags);
            return;
        }
        local_irq_restore(flags);
    }
    bool head = PageHead(p);
    if (atomic_dec_and_test(&p->_refcount))
        free_the_page(p, order);
    else if (!head)
        while (order-- > 0)
            free_the_page(p + (1ul << order), order);
}

void free_pages(unsigned long addr, unsigned order)
{
    if (!addr)
        return;
    if (WARN_ON_ONCE(!in_page_allocator(addr)))
        return;
    __free_pages(virt_to_page(reinterpret_cast<void*>(addr)), order);
}

void destroy_large_folio(folio* f)
{
    page* p = &f->pg;
    free_the_page(p, compound_order(p));
}

void __page_frag_cache_drain(page* p, unsigned count)
{
    if (atomic_sub_return(int(count), &p->_refcount) == 0)
        free_the_page(p, compound_order(p));
}

void page_frag_free(void* addr)
{
    page* p = compound_head(virt_to_page(addr));
    if (atomic_dec_and_test(&p->_refcount))
        free_the_page(p, compound_order(p));
}

void free_pages_exact(void* virt, size_t size)
{
    unsigned long addr = reinterpret_cast<unsigned long>(virt);
    unsigned long end = addr + PAGE_ALIGN(size);
    for (; addr < end; addr += PAGE_SIZE)
        free_page(addr);
}

void free_contig_range(unsigned long pfn, unsigned long nr_pages)
{
    unsigned long count = 0;
    for (; nr_pages--; pfn++) {
        page* p = pfn_to_page(pfn);
        if (page_count(p) != 1)
            count++;
        __free_page(p);
    }
    WARN(count != 0, "%lu pages are still in use!\n", count);
}

void split_page(page* p, unsigned order)
{
    for (unsigned long i = 1; i < (1ul << order); ++i)
        set_page_count(p + i, 1);
}

bool is_free_buddy_page(page* p)
{
    unsigned long pfn = page_to_pfn(p);
    for (unsigned order = 0; order < NR_PAGE_ORDERS; ++order) {
        page* head = p - (pfn & ((1ul << order) - 1));
        if (PageBuddy(head) && buddy_order(head) >= order)
            return true;
    }
    return false;
}

int __isolate_free_page(page* p, unsigned order)
{
    zone* z = page_zone(p);
    unsigned long wmark = min_wmark_pages(z) + (1ul << order);
    if (long(zone_page_state(z, NR_FREE_PAGES)) - long(z->nr_reserved_highatomic) <= long(wmark) + z->lowmem_reserve[0])
        return 0;
    mod_zone_page_state(z, NR_FREE_PAGES, -(1l << order));
    del_page_from_free_list(p, z, order);
    if (order >= pageblock_order - 1) {
        page* end = p + (1ul << order) - 1;
        for (; p < end; p += pageblock_nr_pages)
            if (get_pageblock_migratetype(p) < MIGRATE_PCPTYPES)
                set_pageblock_migratetype(p, MIGRATE_MOVABLE);
    }
    return 1 << order;
}

void drain_local_pages(zone* z)
{
    auto drain_zone = [](zone* zn) {
        per_cpu_pages* pcp = zn->per_cpu_pageset;
        while (pcp->count) {
            unsigned long flags = local_irq_save();
            free_pcppages_bulk(zn, min(pcp->count, pcp->batch << 5), pcp, 0);
            local_irq_restore(flags);
        }
    };
    if (z) {
        drain_zone(z);
        return;
    }
    for (zone* zn = contig_page_data.node_zones; zn; zn = next_zone(zn))
        if (populated_zone(zn))
            drain_zone(zn);
}

void __drain_all_pages(zone* z, bool)
{
    if (!mutex_trylock(&pcpu_drain_mutex)) {
        if (!z)
            return;
        mutex_lock(&pcpu_drain_mutex);
    }
    drain_local_pages(z);
    mutex_unlock(&pcpu_drain_mutex);
}

void drain_all_pages(zone* z) { __drain_all_pages(z, false); }

// ---- Allocation -----------------------------------------------------------

namespace {

unsigned gfp_to_alloc_flags(gfp_t gfp, unsigned order)
{
    unsigned flags = ALLOC_WMARK_MIN | ALLOC_CPUSET;
    flags |= gfp & __GFP_HIGH ? unsigned(ALLOC_MIN_RESERVE) : 0u;
    flags |= gfp & __GFP_KSWAPD_RECLAIM ? unsigned(ALLOC_KSWAPD) : 0u;
    if (!(gfp & __GFP_DIRECT_RECLAIM)) {
        if (!(gfp & __GFP_NOMEMALLOC)) {
            flags |= ALLOC_NON_BLOCK;
            if (order > 0 && (gfp & __GFP_HIGH))
                flags |= ALLOC_HIGHATOMIC;
        }
        if (gfp & __GFP_HIGH)
            flags &= ~ALLOC_CPUSET;
    } else if (get_current()->prio < MAX_RT_PRIO && in_task()) {
        // Real-time and deadline tasks that can wait still get the
        // high-priority share of the reserve.
        flags |= ALLOC_MIN_RESERVE;
    }
    return flags;
}

unsigned reserve_access_flags(gfp_t gfp)
{
    if (gfp & __GFP_NOMEMALLOC)
        return 0;
    if (gfp & __GFP_MEMALLOC)
        return ALLOC_NO_WATERMARKS;
    if (in_softirq() && current_is_memalloc())
        return ALLOC_NO_WATERMARKS;
    if (!in_interrupt()) {
        if (current_is_memalloc())
            return ALLOC_NO_WATERMARKS;
        if (tsk_is_oom_victim(get_current()))
            return ALLOC_OOM;
    }
    return 0;
}

void wake_all_kswapds(unsigned order, gfp_t gfp, alloc_context* ac)
{
    pglist_data* last = nullptr;
    zone* zn;
    for_each_zone_zonelist(z, zn, ac->zonelist_, ac->highest_zoneidx) {
        if (zn->zone_pgdat != last && zone_managed_pages(zn)) {
            wakeup_kswapd(zn, gfp, int(order), ac->highest_zoneidx);
            last = zn->zone_pgdat;
        }
    }
}

page* cpuset_fallback(gfp_t gfp, unsigned order, unsigned alloc_flags, alloc_context* ac)
{
    page* p = get_page_from_freelist(gfp, order, alloc_flags | ALLOC_CPUSET, ac);
    if (!p)
        p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    return p;
}

page* direct_reclaim(gfp_t gfp, unsigned order, unsigned alloc_flags, alloc_context* ac, unsigned long* progress)
{
    cond_resched();
    unsigned saved = memalloc_set();
    *progress = try_to_free_pages(ac->zonelist_, int(order), gfp, ac->nodemask);
    memalloc_restore(saved);
    cond_resched();
    if (!*progress)
        return nullptr;
    page* p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    if (!p) {
        unreserve_highatomic_pageblock(ac, false);
        drain_all_pages(nullptr);
        p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    }
    return p;
}

page* direct_compact(gfp_t gfp, unsigned order, unsigned alloc_flags, alloc_context* ac, int prio, int* result)
{
    if (!order)
        return nullptr;
    page* captured = nullptr;
    unsigned saved = memalloc_set();
    *result = try_to_compact_pages(gfp, order, alloc_flags, ac, prio, &captured);
    memalloc_restore(saved);
    if (*result == COMPACT_SKIPPED)
        return nullptr;
    count_vm_event(COMPACTSTALL);
    page* p = captured;
    if (p)
        prep_new_page(p, order, gfp, alloc_flags);
    else
        p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    if (p) {
        zone* z = page_zone(p);
        z->compact_blockskip_flush = false;
        compaction_defer_reset(z, int(order), true);
        count_vm_event(COMPACTSUCCESS);
        return p;
    }
    count_vm_event(COMPACTFAIL);
    cond_resched();
    return nullptr;
}

bool should_reclaim_retry(gfp_t, unsigned order, alloc_context* ac, unsigned alloc_flags, bool progress,
                          int* no_progress_loops)
{
    if (progress && order <= PAGE_ALLOC_COSTLY_ORDER)
        *no_progress_loops = 0;
    else
        (*no_progress_loops)++;
    if (*no_progress_loops > MAX_RECLAIM_RETRIES)
        return unreserve_highatomic_pageblock(ac, true);
    bool ret = false;
    zone* zn;
    for_each_zone_zonelist(z, zn, ac->zonelist_, ac->highest_zoneidx) {
        long available = long(zone_reclaimable_pages(zn) + zone_page_state(zn, NR_FREE_PAGES));
        if (__zone_watermark_ok(zn, order, min_wmark_pages(zn), ac->highest_zoneidx, alloc_flags, available)) {
            ret = true;
            break;
        }
    }
    if (get_current()->flags & PF_WQ_WORKER)
        schedule_timeout_uninterruptible(1);
    else
        cond_resched();
    return ret || unreserve_highatomic_pageblock(ac, true);
}

bool should_compact_retry(alloc_context* ac, unsigned order, unsigned alloc_flags, int result, int* prio,
                          int* retries)
{
    if (!order)
        return false;
    if (result == COMPACT_SKIPPED)
        return compaction_zonelist_suitable(ac, int(order), int(alloc_flags));
    if (result == COMPACT_SUCCESS) {
        int max_retries = order > PAGE_ALLOC_COSTLY_ORDER ? 4 : MAX_COMPACT_RETRIES;
        if (++(*retries) <= max_retries)
            return true;
    }
    int min_prio = order > PAGE_ALLOC_COSTLY_ORDER ? COMPACT_PRIO_SYNC_LIGHT : COMPACT_PRIO_SYNC_FULL;
    if (*prio > min_prio) {
        (*prio)--;
        *retries = 0;
        return true;
    }
    return false;
}

page* may_oom(gfp_t gfp, unsigned order, alloc_context* ac, unsigned long* progress)
{
    *progress = 0;
    if (!mutex_trylock(&oom_lock)) {
        *progress = 1;
        schedule_timeout_uninterruptible(1);
        return nullptr;
    }
    page* p = get_page_from_freelist((gfp | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
                                     ALLOC_WMARK_HIGH | ALLOC_CPUSET, ac);
    if (!p && order <= PAGE_ALLOC_COSTLY_ORDER && !(gfp & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE))) {
        bool killed = out_of_memory(ac->zonelist_, ac->nodemask, gfp, int(order));
        if (killed || (gfp & __GFP_NOFAIL)) {
            *progress = 1;
            if (gfp & __GFP_NOFAIL) {
                WARN_ONCE(!killed && !(gfp & __GFP_NOWARN), "nofail allocation without an OOM kill");
                p = cpuset_fallback(gfp, order, ALLOC_NO_WATERMARKS, ac);
            }
        }
    }
    mutex_unlock(&oom_lock);
    return p;
}

page* alloc_pages_slow(gfp_t gfp, unsigned order, alloc_context* ac)
{
    bool can_direct_reclaim = gfp & __GFP_DIRECT_RECLAIM;
    bool costly = order > PAGE_ALLOC_COSTLY_ORDER;
    unsigned long progress = 0;
    int prio = COMPACT_PRIO_SYNC_LIGHT;
    int compact_result = COMPACT_SKIPPED;
    int compaction_retries = 0;
    int no_progress_loops = 0;
    page* p = nullptr;
    unsigned alloc_flags = gfp_to_alloc_flags(gfp, order);
    unsigned reserve_flags;

    ac->preferred_zoneref = first_zones_zonelist(ac->zonelist_, ac->highest_zoneidx);
    if (!ac->preferred_zoneref->zone_)
        goto nopage;
    if (alloc_flags & ALLOC_KSWAPD)
        wake_all_kswapds(order, gfp, ac);
    p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    if (p)
        return p;
    if (can_direct_reclaim && (gfp & __GFP_IO) && (costly || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) &&
        !gfp_pfmemalloc_allowed(gfp)) {
        p = direct_compact(gfp, order, alloc_flags, ac, COMPACT_PRIO_ASYNC, &compact_result);
        if (p)
            return p;
        if (costly && (gfp & __GFP_NORETRY)) {
            if (compact_result == COMPACT_SKIPPED || compact_result == COMPACT_DEFERRED || (gfp & __GFP_THISNODE))
                goto nopage;
            prio = COMPACT_PRIO_ASYNC;
        }
    }
retry:
    if (alloc_flags & ALLOC_KSWAPD)
        wake_all_kswapds(order, gfp, ac);
    reserve_flags = reserve_access_flags(gfp);
    if (reserve_flags)
        alloc_flags = reserve_flags | (alloc_flags & ALLOC_KSWAPD);
    if (!(alloc_flags & ALLOC_CPUSET) || reserve_flags) {
        ac->nodemask = nullptr;
        ac->preferred_zoneref = first_zones_zonelist(ac->zonelist_, ac->highest_zoneidx);
    }
    p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    if (p)
        return p;
    if (!can_direct_reclaim || current_is_memalloc())
        goto nopage;
    p = direct_reclaim(gfp, order, alloc_flags, ac, &progress);
    if (p)
        return p;
    p = direct_compact(gfp, order, alloc_flags, ac, prio, &compact_result);
    if (p)
        return p;
    if (gfp & __GFP_NORETRY)
        goto nopage;
    if (costly && (!(gfp & __GFP_RETRY_MAYFAIL) || !(gfp & __GFP_IO)))
        goto nopage;
    if (should_reclaim_retry(gfp, order, ac, alloc_flags, progress > 0, &no_progress_loops))
        goto retry;
    if (progress > 0 && (gfp & __GFP_IO) &&
        should_compact_retry(ac, order, alloc_flags, compact_result, &prio, &compaction_retries))
        goto retry;
    p = may_oom(gfp, order, ac, &progress);
    if (p)
        return p;
    if (tsk_is_oom_victim(get_current()) && ((alloc_flags & ALLOC_OOM) || (gfp & __GFP_NOMEMALLOC)))
        goto nopage;
    if (progress) {
        no_progress_loops = 0;
        goto retry;
    }
nopage:
    if (gfp & __GFP_NOFAIL) {
        bool warn = !(gfp & __GFP_NOWARN);
        if (!can_direct_reclaim) {
            WARN_ONCE(warn, "nofail allocation that cannot reclaim");
            goto fail;
        }
        WARN_ONCE(warn && current_is_memalloc(), "nofail allocation while reclaiming");
        WARN_ONCE(warn && costly, "nofail allocation of order %u", order);
        p = cpuset_fallback(gfp, order, ALLOC_MIN_RESERVE, ac);
        if (p)
            return p;
        cond_resched();
        goto retry;
    }
fail:
    warn_alloc(gfp, ac->nodemask, "page allocation failure: order:%u", order);
    return nullptr;
}

alloc_context prepare_alloc_context(gfp_t gfp, void* nodemask)
{
    alloc_context ac = {
        .zonelist_ = contig_page_data.node_zonelists,
        .nodemask = nodemask,
        .preferred_zoneref = nullptr,
        .migratetype = page_group_by_mobility_disabled ? MIGRATE_UNMOVABLE : gfp_migratetype(gfp),
        .highest_zoneidx = gfp_zone(gfp),
        .spread_dirty_pages = (gfp & __GFP_WRITE) != 0,
    };
    ac.preferred_zoneref = first_zones_zonelist(ac.zonelist_, ac.highest_zoneidx);
    return ac;
}

// The common order-0 request, inline: the first zone of the zonelist passes
// its low watermark at once and its per-CPU list has a page. Exactly what
// get_page_from_freelist does in that case; anything else (a dirty-spread
// request, an empty list, page checks) returns null before any state changes
// and takes the full path.
[[gnu::always_inline]] inline page* alloc_order0_fast(gfp_t gfp)
{
    if (unlikely((gfp & __GFP_WRITE) || page_checks_enabled))
        return nullptr;
    int highest = gfp_zone(gfp);
    zoneref* zr = first_zones_zonelist(contig_page_data.node_zonelists, highest);
    zone* z = zr->zone_;
    if (unlikely(!z))
        return nullptr;
    long free_pages = long(zone_page_state(z, NR_FREE_PAGES));
    long reserve = long(z->nr_reserved_highatomic);
    if (free_pages - min(free_pages, reserve) <= long(wmark_pages(z, WMARK_LOW)) + z->lowmem_reserve[highest])
        return nullptr;
    int mt = page_group_by_mobility_disabled ? MIGRATE_UNMOVABLE : gfp_migratetype(gfp);
    unsigned long flags = local_irq_save();
    per_cpu_pages* pcp = z->per_cpu_pageset;
    list_head* list = &pcp->lists[mt];
    if (unlikely(list_empty(list))) {
        local_irq_restore(flags);
        return nullptr;
    }
    pcp->free_scale = short(pcp->free_scale >> 1);
    page* p = container_of(list->next, page, list);
    list_del(&p->list);
    pcp->count--;
    __count_vm_events(pgalloc_event(z), 1);
    local_irq_restore(flags);
    if ((gfp & __GFP_KSWAPD_RECLAIM) && unlikely(test_bit(ZONE_BOOSTED_WATERMARK, &z->flags))) {
        clear_bit(ZONE_BOOSTED_WATERMARK, &z->flags);
        wakeup_kswapd(z, 0, 0, zone_idx(z));
    }
    prep_new_page(p, 0, gfp, ALLOC_WMARK_LOW);
    return p;
}

}  // namespace

bool gfp_pfmemalloc_allowed(gfp_t gfp) { return reserve_access_flags(gfp) != 0; }

void warn_alloc(gfp_t gfp, void* nodemask, const char* fmt, ...)
{
    static constinit ratelimit nopage_rs = {.interval = 1000, .burst = 1};
    if ((gfp & __GFP_NOWARN) || (gfp & GFP_DMA) || !__ratelimit(&nopage_rs))
        return;
    va_list args;
    va_start(args, fmt);
    va_format vaf = {.fmt = fmt, .va = &args};
    gfp_t mask = gfp;
    printk(KERN_WARNING "%s: %pV, mode:%#x(%pGg), nodemask=(null)\n", get_current()->comm, &vaf, gfp, &mask);
    va_end(args);
    dump_stack();
    (void)nodemask;
    __show_mem(0, nullptr, gfp_zone(gfp));
}

page* __alloc_pages(gfp_t gfp, unsigned order, int, void* nodemask)
{
    if (order > MAX_ORDER) {
        WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
        return nullptr;
    }
    if (unlikely(!page_allocator_ready)) {
        arch_memory_unavailable();
        if (!page_allocator_ready)
            return nullptr;
    }
    gfp = current_gfp_context(gfp & gfp_allowed_mask);
    if (likely(!order)) {
        if (page* p = alloc_order0_fast(gfp))
            return p;
    }
    alloc_context ac = prepare_alloc_context(gfp, nodemask);
    unsigned alloc_flags = ALLOC_WMARK_LOW | (gfp & __GFP_KSWAPD_RECLAIM ? unsigned(ALLOC_KSWAPD) : 0u);
    page* p = get_page_from_freelist(gfp, order, alloc_flags, &ac);
    if (p)
        return p;
    ac.spread_dirty_pages = false;
    ac.nodemask = nodemask;
    return alloc_pages_slow(gfp, order, &ac);
}

folio* __folio_alloc(gfp_t gfp, unsigned order, int nid, void* nodemask)
{
    return reinterpret_cast<folio*>(__alloc_pages(gfp | __GFP_COMP, order, nid, nodemask));
}

unsigned long __get_free_pages(gfp_t gfp, unsigned order)
{
    if (!page_allocator_ready)
        arch_memory_unavailable();
    if (!page_allocator_ready)
        return 0;
    page* p = alloc_pages(gfp & ~__GFP_HIGHMEM, order);
    return p ? reinterpret_cast<unsigned long>(page_address(p)) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp | __GFP_ZERO, 0); }

namespace {

void* make_alloc_exact(unsigned long addr, unsigned order, size_t size)
{
    if (!addr)
        return nullptr;
    page* p = virt_to_page(reinterpret_cast<void*>(addr));
    unsigned long nr = PAGE_ALIGN(size) >> PAGE_SHIFT;
    split_page(p, order);
    for (unsigned long i = nr; i < (1ul << order); ++i)
        __free_pages_ok(p + i, 0, FPI_TO_TAIL);
    return reinterpret_cast<void*>(addr);
}

unsigned exact_order(size_t size)
{
    unsigned order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
}

}  // namespace

void* alloc_pages_exact(size_t size, gfp_t gfp)
{
    unsigned order = exact_order(size);
    if (WARN_ON_ONCE(gfp & (__GFP_COMP | __GFP_HIGHMEM)))
        gfp &= ~(__GFP_COMP | __GFP_HIGHMEM);
    return make_alloc_exact(__get_free_pages(gfp, order), order, size);
}

void* alloc_pages_exact_nid(int, size_t size, gfp_t gfp)
{
    unsigned order = exact_order(size);
    if (WARN_ON_ONCE(gfp & (__GFP_COMP | __GFP_HIGHMEM)))
        gfp &= ~(__GFP_COMP | __GFP_HIGHMEM);
    page* p = alloc_pages(gfp, order);
    return p ? make_alloc_exact(reinterpret_cast<unsigned long>(page_address(p)), order, size) : nullptr;
}

unsigned long __alloc_pages_bulk(gfp_t gfp, int nid, void* nodemask, int nr_pages, list_head* page_list,
                                 page** page_array)
{
    int nr_populated = 0;
    while (page_array && nr_populated < nr_pages && page_array[nr_populated])
        nr_populated++;
    if (nr_pages <= 0 || nr_pages - nr_populated == 0)
        return unsigned(nr_populated);
    auto single = [&]() -> unsigned long {
        page* p = __alloc_pages(gfp, 0, nid, nodemask);
        if (p) {
            if (page_list)
                list_add(&p->list, page_list);
            else
                page_array[nr_populated] = p;
            nr_populated++;
        }
        return unsigned(nr_populated);
    };
    if (nr_pages - nr_populated == 1)
        return single();
    gfp = current_gfp_context(gfp & gfp_allowed_mask);
    alloc_context ac = prepare_alloc_context(gfp, nodemask);
    ac.spread_dirty_pages = false;
    zone* chosen = nullptr;
    zone* zn;
    for_each_zone_zonelist(z, zn, ac.zonelist_, ac.highest_zoneidx) {
        unsigned long mark = low_wmark_pages(zn) + unsigned(nr_pages);
        if (zone_watermark_fast(zn, 0, mark, zone_idx(ac.preferred_zoneref->zone_), 0, gfp)) {
            chosen = zn;
            break;
        }
    }
    if (!chosen)
        return single();
    unsigned long flags = local_irq_save();
    per_cpu_pages* pcp = chosen->per_cpu_pageset;
    list_head* list = &pcp->lists[ac.migratetype];
    int taken = 0;
    while (nr_populated < nr_pages) {
        if (page_array && page_array[nr_populated]) {
            nr_populated++;
            continue;
        }
        if (list_empty(list)) {
            int batch = READ_ONCE(pcp->batch);
            pcp->count += rmqueue_bulk(chosen, 0, max(batch, 1), list, ac.migratetype, 0);
        }
        if (list_empty(list))
            break;
        page* p = container_of(list->next, page, list);
        list_del(&p->list);
        pcp->count--;
        if (check_new_pages(p, 0))
            continue;
        prep_new_page(p, 0, gfp, 0);
        if (page_list)
            list_add(&p->list, page_list);
        else
            page_array[nr_populated] = p;
        nr_populated++;
        taken++;
    }
    local_irq_restore(flags);
    if (taken)
        count_pgalloc(chosen, taken);
    if (!taken)
        return single();
    return unsigned(nr_populated);
}

void* page_frag_alloc_align(page_frag_cache* nc, unsigned fragsz, gfp_t gfp, unsigned align_mask)
{
    constexpr unsigned FRAG_SIZE = 32768;
    auto refill = [&]() -> page* {
        nc->size = u16(FRAG_SIZE);
        page* p = alloc_pages(gfp | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC, 3);
        if (!p) {
            nc->size = u16(PAGE_SIZE);
            p = alloc_pages(gfp, 0);
        }
        nc->va = p ? page_address(p) : nullptr;
        return p;
    };
    page* p;
    if (!nc->va) {
    refill_block:
        p = refill();
        if (!p)
            return nullptr;
        atomic_add(int(FRAG_SIZE), &p->_refcount);
        nc->pfmemalloc = page_is_pfmemalloc(p);
        nc->pagecnt_bias = FRAG_SIZE + 1;
        nc->offset = nc->size;
    }
    {
        int offset = int(nc->offset) - int(fragsz);
        if (offset < 0) {
            p = virt_to_page(nc->va);
            if (atomic_sub_return(int(nc->pagecnt_bias), &p->_refcount) != 0)
                goto refill_block;
            if (nc->pfmemalloc) {
                free_the_page(p, compound_order(p));
                goto refill_block;
            }
            set_page_count(p, int(FRAG_SIZE + 1));
            nc->pagecnt_bias = FRAG_SIZE + 1;
            offset = int(nc->size) - int(fragsz);
            if (offset < 0)
                return nullptr;
        }
        nc->pagecnt_bias--;
        nc->offset = u16(unsigned(offset) & align_mask);
        return static_cast<char*>(nc->va) + nc->offset;
    }
}

// ---- Zones, pageblocks and set-up --------------------------------------------

zone* next_zone(zone* z)
{
    pglist_data* pgdat = z->zone_pgdat ? z->zone_pgdat : &contig_page_data;
    if (z < pgdat->node_zones + MAX_NR_ZONES - 1)
        return z + 1;
    return nullptr;
}

zoneref* __next_zones_zonelist(zoneref* z, int highest, void*)
{
    while (z->zone_ && z->zone_idx > highest)
        z++;
    return z;
}

namespace {

unsigned long* pageblock_word(const page* p, unsigned long pfn, unsigned* shift)
{
    const zone* z = page_zone(p);
    unsigned long idx = (pfn - (z->zone_start_pfn & ~(pageblock_nr_pages - 1))) >> pageblock_order;
    *shift = unsigned(idx % 8) * 4;
    return &z->pageblock_flags[idx / 8];
}

}  // namespace

unsigned long get_pfnblock_flags_mask(const page* p, unsigned long pfn, unsigned long mask)
{
    return pfnblock_flags(p, pfn, mask);
}

void set_pfnblock_flags_mask(page* p, unsigned long flags, unsigned long pfn, unsigned long mask)
{
    unsigned shift;
    unsigned long* w = pageblock_word(p, pfn, &shift);
    mask <<= shift;
    flags <<= shift;
    unsigned long old = READ_ONCE(*w);
    for (;;) {
        unsigned long seen = unsigned(arch_atomic_cmpxchg(reinterpret_cast<int*>(w), int(old), int((old & ~mask) | flags)));
        if (seen == old)
            break;
        old = seen;
    }
}

void set_pageblock_migratetype(page* p, int mt)
{
    if (page_group_by_mobility_disabled && mt < MIGRATE_PCPTYPES)
        mt = MIGRATE_UNMOVABLE;
    set_pfnblock_flags_mask(p, unsigned(mt), page_to_pfn(p), MIGRATETYPE_MASK);
}

page* __pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, zone* z)
{
    end_pfn--;
    if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn))
        return nullptr;
    page* start = pfn_to_page(start_pfn);
    if (page_zone(start) != z || page_zone(pfn_to_page(end_pfn)) != z)
        return nullptr;
    if (!zone_spans_pfn(z, start_pfn) || !zone_spans_pfn(z, end_pfn))
        return nullptr;
    return start;
}

void set_zone_contiguous(zone* z)
{
    unsigned long block_start = z->zone_start_pfn;
    unsigned long block_end = ALIGN(block_start + 1, pageblock_nr_pages);
    for (; block_start < zone_end_pfn(z); block_start = block_end, block_end += pageblock_nr_pages) {
        block_end = min(block_end, zone_end_pfn(z));
        if (!__pageblock_pfn_to_page(block_start, block_end, z))
            return;
        cond_resched();
    }
    z->contiguous = true;
}

void prep_compound_page(page* p, unsigned order)
{
    set_page_flag(p, PG_head);
    unsigned long nr = 1ul << order;
    for (unsigned long i = 1; i < nr; ++i) {
        page* t = p + i;
        t->mapping = reinterpret_cast<void*>(TAIL_MAPPING);
        t->compound_head = reinterpret_cast<unsigned long>(p) + 1;
        t->private_ = 0;
    }
    if (WARN_ON_ONCE(order == 0))
        return;
    p[1].flags = (p[1].flags & ~0xfful) | order;
    p[1].mapping = reinterpret_cast<void*>(-1l);
    p[1].index = 0;
    p[1].private_ = 0;
    if (order > 1)
        INIT_LIST_HEAD(deferred_list(p));
}

void adjust_managed_page_count(page* p, long count)
{
    atomic_add(int(count), &page_zone(p)->managed_pages);
    atomic_add(int(count), &_totalram_pages);
}

unsigned long free_reserved_area(void* start, void* end, int poison, const char* s)
{
    unsigned long pos = PAGE_ALIGN(reinterpret_cast<unsigned long>(start));
    unsigned long last = reinterpret_cast<unsigned long>(end) & PAGE_MASK;
    unsigned long pages = 0;
    for (; pos < last; pos += PAGE_SIZE, pages++) {
        void* direct = reinterpret_cast<void*>(pos);
        page* p = virt_to_page(direct);
        if (unsigned(poison) <= 0xff)
            memset(direct, poison, PAGE_SIZE);
        clear_page_flag(p, PG_reserved);
        set_page_count(p, 1);
        __free_pages(p, 0);
        adjust_managed_page_count(p, 1);
    }
    if (pages && s)
        pr_info("Freeing %s memory: %ldK\n", s, long(pages << (PAGE_SHIFT - 10)));
    return pages;
}

void __free_pages_core(page* p, unsigned order)
{
    unsigned long nr = 1ul << order;
    for (unsigned long i = 0; i < nr; ++i) {
        clear_page_flag(p + i, PG_reserved);
        set_page_count(p + i, 0);
    }
    atomic_add(int(nr), &page_zone(p)->managed_pages);
    page_allocator_ready = true;
    __free_pages_ok(p, order, FPI_TO_TAIL);
}

void reserve_bootmem_region(phys_addr_t start, phys_addr_t end)
{
    unsigned long start_pfn = start >> PAGE_SHIFT;
    unsigned long end_pfn = (end + PAGE_SIZE - 1) >> PAGE_SHIFT;
    for (unsigned long pfn = start_pfn; pfn < end_pfn; ++pfn) {
        if (!pfn_valid(pfn))
            continue;
        page* p = pfn_to_page(pfn);
        INIT_LIST_HEAD(&p->list);
        set_page_flag(p, PG_reserved);
    }
}

// ---- Per-CPU list sizing, zonelists, watermarks ---------------------------

namespace {

void pageset_init(per_cpu_pages* pcp)
{
    pcp->count = 0;
    pcp->high = 0;
    pcp->batch = 1;
    pcp->free_scale = 0;
    for (auto& l : pcp->lists)
        INIT_LIST_HEAD(&l);
}

int zone_batchsize(zone* z)
{
    if (zone_managed_pages(z) < 4096)
        return 1;
    unsigned long b = min(zone_managed_pages(z) / 1024, 256ul);
    b = b / 4 + b / 8;
    int batch = b ? int(rounddown_pow_of_two(b)) - 1 : 0;
    return max(batch, 1);
}

int zone_highsize(zone* z, int batch, int cpu_online)
{
    unsigned long total = percpu_pagelist_high_fraction
                              ? zone_managed_pages(z) / unsigned(percpu_pagelist_high_fraction)
                              : low_wmark_pages(z);
    unsigned long cpus = 1ul + unsigned(cpu_online);  // one online processor
    total /= cpus;
    return max(int(total), 4 * batch);
}

}  // namespace

void zone_set_pageset_high_and_batch(zone* z, int cpu_online)
{
    int batch = zone_batchsize(z);
    int high = zone_highsize(z, batch, cpu_online);
    if (z->pageset_high == high && z->pageset_batch == batch)
        return;
    z->pageset_high = high;
    z->pageset_batch = batch;
    if (z->per_cpu_pageset != &boot_pageset) {
        WRITE_ONCE(z->per_cpu_pageset->batch, batch);
        WRITE_ONCE(z->per_cpu_pageset->high, high);
    }
}

void zone_pcp_update(zone* z, int cpu_online)
{
    mutex_lock(&pcp_batch_high_lock);
    zone_set_pageset_high_and_batch(z, cpu_online);
    mutex_unlock(&pcp_batch_high_lock);
}

void zone_pcp_init(zone* z)
{
    z->per_cpu_pageset = &boot_pageset;
    z->pageset_high = 0;
    z->pageset_batch = 1;
}

void setup_per_cpu_pageset()
{
    for (zone* z = contig_page_data.node_zones; z; z = next_zone(z)) {
        if (!populated_zone(z))
            continue;
        per_cpu_pages* pcp = &zone_pagesets[zone_idx(z)];
        pageset_init(pcp);
        z->per_cpu_pageset = pcp;
        z->pageset_high = 0;
        z->pageset_batch = 1;
        zone_set_pageset_high_and_batch(z, 0);
        pcp->high = z->pageset_high;
        pcp->batch = z->pageset_batch;
    }
}

void build_all_zonelists(pglist_data*)
{
    static bool booted;
    unsigned long flags = local_irq_save();
    pglist_data* pgdat = &contig_page_data;
    zoneref* ref = pgdat->node_zonelists[0]._zonerefs;
    for (int i = MAX_NR_ZONES - 1; i >= 0; --i) {
        zone* z = &pgdat->node_zones[i];
        if (populated_zone(z))
            *ref++ = {z, i};
    }
    *ref = {nullptr, 0};
    if (!booted) {
        pageset_init(&boot_pageset);
        booted = true;
    }
    local_irq_restore(flags);

    long total = 0;
    zone* zn;
    for_each_zone_zonelist(z, zn, pgdat->node_zonelists, ZONE_MOVABLE) {
        long size = long(zone_managed_pages(zn)) - long(high_wmark_pages(zn));
        if (size > 0)
            total += size;
    }
    page_group_by_mobility_disabled = total < long(pageblock_nr_pages * 4);
    pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", 1u,
            page_group_by_mobility_disabled ? "off" : "on", total);
}

unsigned long nr_free_buffer_pages()
{
    unsigned long sum = 0;
    zone* zn;
    for_each_zone_zonelist(z, zn, contig_page_data.node_zonelists, ZONE_NORMAL) {
        unsigned long size = zone_managed_pages(zn);
        unsigned long high = high_wmark_pages(zn);
        if (size > high)
            sum += size - high;
    }
    return sum;
}

namespace {

void calculate_totalreserve_pages()
{
    pglist_data* pgdat = &contig_page_data;
    unsigned long reserve_pages = 0;
    for (int i = 0; i < MAX_NR_ZONES; ++i) {
        zone* z = &pgdat->node_zones[i];
        long max_reserve = 0;
        for (int j = i; j < MAX_NR_ZONES; ++j)
            max_reserve = max(max_reserve, z->lowmem_reserve[j]);
        unsigned long total = unsigned(max_reserve) + high_wmark_pages(z);
        reserve_pages += min(total, zone_managed_pages(z));
    }
    pgdat->totalreserve_pages = reserve_pages;
    totalreserve_pages = reserve_pages;
}

}  // namespace

void setup_per_zone_lowmem_reserve()
{
    zone* normal = &contig_page_data.node_zones[ZONE_NORMAL];
    zone* movable = &contig_page_data.node_zones[ZONE_MOVABLE];
    int ratio = sysctl_lowmem_reserve_ratio[ZONE_NORMAL];
    for (auto& z : contig_page_data.node_zones)
        for (long& r : z.lowmem_reserve)
            r = 0;
    if (ratio > 0 && zone_managed_pages(normal))
        normal->lowmem_reserve[ZONE_MOVABLE] = long(zone_managed_pages(movable) / unsigned(ratio));
    calculate_totalreserve_pages();
}

void setup_per_zone_wmarks()
{
    unsigned long pages_min = unsigned(min_free_kbytes) >> (PAGE_SHIFT - 10);
    unsigned long lowmem_pages = zone_managed_pages(&contig_page_data.node_zones[ZONE_NORMAL]);
    for (zone* z = contig_page_data.node_zones; z; z = next_zone(z)) {
        unsigned long flags = spin_lock_irqsave(&z->lock);
        unsigned long managed = zone_managed_pages(z);
        u64 tmp = lowmem_pages ? u64(pages_min) * managed / lowmem_pages : 0;
        if (zone_idx(z) == ZONE_MOVABLE)
            z->_watermark[WMARK_MIN] = clamp(managed / 1024, 32ul, 128ul);
        else
            z->_watermark[WMARK_MIN] = unsigned(tmp);
        unsigned long f = unsigned(watermark_scale_factor);
        unsigned long scaled = f * (managed / 10000) + f * (managed % 10000) / 10000;
        unsigned long step = max(static_cast<unsigned long>(tmp >> 2), scaled);
        z->watermark_boost = 0;
        z->_watermark[WMARK_LOW] = z->_watermark[WMARK_MIN] + step;
        z->_watermark[WMARK_HIGH] = z->_watermark[WMARK_MIN] + step * 2;
        z->_watermark[WMARK_PROMO] = z->_watermark[WMARK_MIN] + step * 3;
        spin_unlock_irqrestore(&z->lock, flags);
    }
    calculate_totalreserve_pages();
    mutex_lock(&pcp_batch_high_lock);
    for (zone* z = contig_page_data.node_zones; z; z = next_zone(z))
        if (populated_zone(z))
            zone_set_pageset_high_and_batch(z, 0);
    mutex_unlock(&pcp_batch_high_lock);
}

void calculate_min_free_kbytes()
{
    unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
    int new_min = int(int_sqrt(lowmem_kbytes * 16));
    if (new_min > user_min_free_kbytes) {
        min_free_kbytes = clamp(new_min, 128, 262144);
    } else {
        pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n", new_min,
                user_min_free_kbytes);
    }
}

int init_per_zone_wmark_min()
{
    calculate_min_free_kbytes();
    setup_per_zone_wmarks();
    setup_per_zone_lowmem_reserve();
    return 0;
}
postcore_initcall(init_per_zone_wmark_min);

void page_alloc_init_cpuhp()
{
    // Not run now: the boot CPU's lists are set up by setup_per_cpu_pageset.
    int ret = cpuhp_setup_state_nocalls(CPUHP_PAGE_ALLOC, "mm/page_alloc:pcp", page_alloc_cpu_online,
                                        page_alloc_cpu_dead);
    WARN_ON(ret < 0);
}

int page_alloc_cpu_online(unsigned)
{
    for (zone* z = contig_page_data.node_zones; z; z = next_zone(z))
        if (populated_zone(z))
            zone_pcp_update(z, 1);
    return 0;
}

int page_alloc_cpu_dead(unsigned cpu)
{
    lru_add_drain_cpu(int(cpu));
    drain_local_pages(nullptr);
    vm_events_fold_cpu(int(cpu));
    for (zone* z = contig_page_data.node_zones; z; z = next_zone(z))
        if (populated_zone(z))
            zone_pcp_update(z, 0);
    return 0;
}

// ---- Tunables ------------------------------------------------------------------

namespace {

constexpr int sysctl_zero = 0;
constexpr int sysctl_one = 1;
constexpr int sysctl_3000 = 3000;

int min_free_kbytes_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret)
        return ret;
    if (write) {
        user_min_free_kbytes = min_free_kbytes;
        setup_per_zone_wmarks();
    }
    return 0;
}

int watermark_scale_factor_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp,
                                          loff_t* ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret)
        return ret;
    if (write)
        setup_per_zone_wmarks();
    return 0;
}

int percpu_pagelist_high_fraction_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp,
                                                 loff_t* ppos)
{
    if (!write)
        return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    mutex_lock(&pcp_batch_high_lock);
    int old = percpu_pagelist_high_fraction;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!ret && percpu_pagelist_high_fraction > 0 && percpu_pagelist_high_fraction < 8) {
        percpu_pagelist_high_fraction = old;
        ret = -EINVAL;
    }
    if (!ret && percpu_pagelist_high_fraction != old)
        for (zone* z = contig_page_data.node_zones; z; z = next_zone(z))
            if (populated_zone(z))
                zone_set_pageset_high_and_batch(z, 0);
    mutex_unlock(&pcp_batch_high_lock);
    return ret;
}

int lowmem_reserve_ratio_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    for (int& r : sysctl_lowmem_reserve_ratio)
        if (r < 1)
            r = 0;
    setup_per_zone_lowmem_reserve();
    return 0;
}

constinit ctl_table page_alloc_sysctl_table[] = {
    {.procname = "min_free_kbytes", .data = &min_free_kbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = min_free_kbytes_sysctl_handler, .extra1 = const_cast<int*>(&sysctl_zero), .extra2 = nullptr},
    {.procname = "watermark_boost_factor", .data = &watermark_boost_factor, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(&sysctl_zero), .extra2 = nullptr},
    {.procname = "watermark_scale_factor", .data = &watermark_scale_factor, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = watermark_scale_factor_sysctl_handler, .extra1 = const_cast<int*>(&sysctl_one),
     .extra2 = const_cast<int*>(&sysctl_3000)},
    {.procname = "percpu_pagelist_high_fraction", .data = &percpu_pagelist_high_fraction, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = percpu_pagelist_high_fraction_sysctl_handler,
     .extra1 = const_cast<int*>(&sysctl_zero), .extra2 = nullptr},
    {.procname = "lowmem_reserve_ratio", .data = sysctl_lowmem_reserve_ratio,
     .maxlen = sizeof(sysctl_lowmem_reserve_ratio), .mode = 0644,
     .proc_handler = lowmem_reserve_ratio_sysctl_handler, .extra1 = nullptr, .extra2 = nullptr},
};

}  // namespace

void page_alloc_sysctl_init() { register_sysctl_init("vm", page_alloc_sysctl_table, "page_alloc_sysctl_table"); }

void page_alloc_init_late()
{
    for (zone* z = contig_page_data.node_zones; z; z = next_zone(z))
        if (populated_zone(z))
            set_zone_contiguous(z);
    page_alloc_sysctl_init();
}

void set_pageblock_order() {}

}  // namespace orvek
