// The buddy lists and the free path: a freed block is checked, cleared and
// merged with its free buddies, directly or through the per-CPU lists, and
// the interfaces that free pages and drain those lists.
#include <orvek/bug.h>
#include <orvek/compaction.h>
#include <orvek/cpuhotplug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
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

#include "internal.h"

namespace orvek {

bool init_on_free;

// ---- Preparing a block for the free lists ----------------------------------

namespace {

mutex pcpu_drain_mutex;

}  // namespace

list_head* deferred_list(page* p) { return reinterpret_cast<list_head*>(&p[2].list_word1); }

namespace {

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
[[gnu::noinline]] bool prepare_free_block_slow(page* p, unsigned order)
{
    bool bad = false;
    bool compound = PageHead(p) || PageTail(p);
    if (page_flag(p, PG_mlocked)) {
        // The flag stands for the folio: all pages of a compound block, the
        // first page alone of a plain one.
        long nr = 1l << compound_order(p);
        clear_page_flag(p, PG_mlocked);
        mod_zone_page_state(page_zone(p), NR_MLOCK, -nr);
        count_vm_events(UNEVICTABLE_PGCLEARED, nr);
    }
    if (order) {
        if (compound)
            p[1].flags &= ~(0xfful | (1ul << 9) | (1ul << 10));
        for (unsigned long i = 1; i < (1ul << order); ++i) {
            // A tail that fails its own checks still gets the free checks;
            // either failure keeps its state as found.
            bool tail_bad = compound && free_tail_page_prepare(p, p + i);
            if ((page_checks_enabled && free_page_is_bad(p + i)) || tail_bad) {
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

// The common case inline: a single page or a plain (not compound) block of
// an order the per-CPU lists hold, no checks, no clearing on free and not
// mlocked, for which the full preparation only clears the pages' state.
[[gnu::always_inline]] inline bool prepare_free_block(page* p, unsigned order)
{
    if (unlikely(page_checks_enabled || init_on_free || page_flag(p, PG_mlocked) ||
                 (order && (order > PAGE_ALLOC_COSTLY_ORDER || PageHead(p)))))
        return prepare_free_block_slow(p, order);
    for (unsigned long i = 1; i < (1ul << order); ++i)
        clear_page_flags(p + i);
    if (reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_FLAGS)
        p->mapping = nullptr;
    p->private_ = 0;
    clear_page_flags(p);
    poison_block(p, order);
    return true;
}

// ---- The buddy lists ----------------------------------------------------------

// The merge itself; the caller counts the freed pages. A direct compactor
// waiting for a block of this order (capc) takes it as soon as the merge
// reaches that order: its order is returned, else -1.
int merge_free_block(page* p, unsigned long pfn, zone* z, unsigned order, int mt, unsigned fpi,
                     capture_control* capc = nullptr)
{
    while (order < MAX_ORDER) {
        if (capc && compaction_capture(capc, p, order, mt))
            return int(order);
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
    // A block of the largest order merges no further but may still be the one
    // the compactor waits for.
    if (capc && order == MAX_ORDER && compaction_capture(capc, p, order, mt))
        return int(order);
    bool to_tail = fpi & free_to_tail;
    if (!to_tail && order < MAX_ORDER - 1) {
        // When the next-larger block is about to become whole, keep this one
        // at the tail so that it is reused last.
        unsigned long combined = pfn & ~(1ul << order);
        unsigned long higher = combined ^ (1ul << (order + 1));
        if (pfn_valid(higher) && page_is_buddy(p, pfn_to_page(higher), order + 1))
            to_tail = true;
    }
    add_to_free_list(p, z, order, mt, to_tail);
    return -1;
}

// The capture slot of a direct compactor running in this task. Only a
// user task's own frees feed it, never an interrupt's or a kernel thread's.
capture_control* task_capture()
{
    if (!in_task() || (current->flags & PF_KTHREAD))
        return nullptr;
    return current->capture_control;
}

void __free_one_page(page* p, unsigned long pfn, zone* z, unsigned order, int mt, unsigned fpi)
{
    mod_zone_page_state(z, NR_FREE_PAGES, 1l << order);
    int captured = merge_free_block(p, pfn, z, order, mt, fpi, task_capture());
    if (captured >= 0)
        mod_zone_page_state(z, NR_FREE_PAGES, -(1l << captured));
}

}  // namespace

void __free_pages_ok(page* p, unsigned order, unsigned fpi)
{
    if (!prepare_free_block(p, order))
        return;
    unsigned long pfn = page_to_pfn(p);
    zone* z = page_zone(p);
    int mt = int(get_pfnblock_flags_mask(p, pfn, MIGRATETYPE_MASK));
    {
        spin_irqsave_guard guard(&z->lock);
        __free_one_page(p, pfn, z, order, mt, fpi);
    }
    count_vm_events(PGFREE, 1l << order);
}

namespace {

[[gnu::noinline]] void free_pcppages_bulk(zone* z, int count, per_cpu_pages* pcp, int pindex)
{
    count = min(count, pcp->count);
    long freed = 0;
    capture_control* capc = task_capture();
    spin_irqsave_guard guard(&z->lock);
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
            int captured = merge_free_block(p, page_to_pfn(p), z, order, int(p->index), FPI_NONE, capc);
            if (captured >= 0)
                freed -= 1l << captured;
        } while (count > 0 && !list_empty(list));
        pindex = (pindex + 1) % int(NR_PCP_LISTS);
    }
    // Counted once for the batch, with the zone lock still held.
    mod_zone_page_state(z, NR_FREE_PAGES, freed);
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

}  // namespace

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
    free_unref_page_commit(z, z->pcp, p, mt, order);
}

}  // namespace

void free_unref_page(page* p, unsigned order)
{
    if (!prepare_free_block(p, order))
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
        if (!prepare_free_block(p, 0)) {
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
        free_unref_page_commit(z, z->pcp, p, mt, 0);
        batch++;
    }
    if (locked)
        local_irq_restore(flags);
}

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

namespace {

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
        irq_save_guard irq;
        if (likely(atomic_read(&p->_refcount) == 1)) {
            atomic_set(&p->_refcount, 0);
            if (likely(prepare_free_block(p, 0)))
                free_prepared_to_pcp(p, 0);
            return;
        }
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
    if (long(zone_page_state(z, NR_FREE_PAGES)) - long(z->reserved_highatomic) <= long(wmark) + z->lowmem_reserve[0])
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

namespace {

// Empties the zone's per-CPU list, a bounded batch per interrupts-off section.
void drain_pages_zone(zone* z)
{
    per_cpu_pages* pcp = z->pcp;
    while (pcp->count) {
        unsigned long flags = local_irq_save();
        free_pcppages_bulk(z, min(pcp->count, pcp->batch << 5), pcp, 0);
        local_irq_restore(flags);
    }
}

}  // namespace

void drain_local_pages(zone* z)
{
    if (z) {
        drain_pages_zone(z);
        return;
    }
    for (zone* zn = contig_page_data.zones; zn; zn = next_zone(zn))
        if (populated_zone(zn))
            drain_pages_zone(zn);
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

EXPORT_SYMBOL(init_on_free);

}  // namespace orvek
