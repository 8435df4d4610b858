// The node's LRU lists and the per-CPU folio batches that feed them.
//
// A folio is either isolated ("lru" clear: in a batch, being freed, or taken
// by reclaim) or on exactly one list with "lru" set. Moves go through small
// batches so that the LRU lock is taken once per 15 folios; a batch's move
// only touches folios whose "lru" bit it cleared itself, so a folio isolated
// meanwhile is skipped. There is one CPU, so each batch has one instance,
// and one node without memory groups, so there is one lruvec.
#include <orvek/arch/atomic.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/list.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/pagevec.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/swap.h>
#include <orvek/vmstat.h>
#include <orvek/xarray.h>

#include "internal.h"

namespace orvek {

int page_cluster;

namespace {

// The CPU's batches. All but lru_rotate are only touched from task context;
// lru_rotate is filled by writeback completion in interrupt context.
struct cpu_fbatches {
    folio_batch lru_add;
    folio_batch lru_deactivate_file;
    folio_batch lru_deactivate;
    folio_batch lru_lazyfree;
    folio_batch lru_rotate;
};
cpu_fbatches cpu_batches;

bool folio_is_anon(const folio* f)
{
    return reinterpret_cast<uintptr_t>(f->pg.mapping) & PAGE_MAPPING_ANON;
}

void lruvec_init(lruvec* lv)
{
    for (auto& l : lv->lists)
        INIT_LIST_HEAD(&l);
    spin_lock_init(&lv->lru_lock);
    lru_gen_init_lruvec(lv);
}

void update_lru_size(lruvec*, folio* f, lru_list lru, long nr)
{
    pglist_data* pgdat = &contig_page_data;
    mod_node_page_state(pgdat, node_stat_item(int(NR_INACTIVE_ANON) + int(lru)), nr);
    mod_zone_page_state(page_zone(&f->pg), zone_stat_item(int(NR_ZONE_INACTIVE_ANON) + int(lru)), nr);
}

}  // namespace

// The unevictable list is counted but not linked; its link's second word
// holds the mlock count.
void set_mlock_count(folio* f, unsigned long n) { f->pg.list_word1 = n; }

namespace {

// Takes a released folio off its list.
void __page_cache_release(folio* f)
{
    if (!folio_test_flag(f, PG_lru))
        return;
    lruvec* lv = folio_lruvec(f);
    spin_irqsave_guard guard(&lv->lru_lock);
    lruvec_del_folio(lv, f);
    folio_clear_lru_flags(f);
}

bool folio_put_testzero(folio* f) { return atomic_dec_and_test(&f->pg._refcount); }

[[gnu::always_inline]] inline void lru_add_fn(lruvec* lv, folio* f)
{
    bool was_unevictable = folio_test_clear_flag(f, PG_unevictable);
    long nr = folio_lru_pages(f);
    address_space* mapping = folio_is_anon(f) ? nullptr : folio_mapping_raw(f);
    bool evictable = !(mapping && (mapping->flags & (1ul << MAPPING_UNEVICTABLE))) && !folio_test_flag(f, PG_mlocked);
    if (evictable) {
        if (was_unevictable)
            __count_vm_events(UNEVICTABLE_PGRESCUED, nr);
    } else {
        folio_clear_flag(f, PG_active);
        folio_set_flag(f, PG_unevictable);
        set_mlock_count(f, 0);
        if (!was_unevictable)
            __count_vm_events(UNEVICTABLE_PGCULLED, nr);
    }
    lruvec_add_folio(lv, f);
}

void lru_move_tail_fn(lruvec* lv, folio* f)
{
    if (folio_test_flag(f, PG_unevictable))
        return;
    lruvec_del_folio(lv, f);
    folio_clear_flag(f, PG_active);
    lruvec_add_folio_tail(lv, f);
    __count_vm_events(PGROTATED, folio_lru_pages(f));
}

void lru_deactivate_file_fn(lruvec* lv, folio* f)
{
    if (folio_test_flag(f, PG_unevictable) || folio_mapped(f))
        return;
    bool active = folio_test_active(f);
    long nr = folio_lru_pages(f);
    lruvec_del_folio(lv, f);
    folio_clear_flag(f, PG_active);
    folio_clear_flag(f, PG_referenced);
    if (folio_test_writeback(f) || folio_test_dirty(f)) {
        // Reclaim would only skip it; let writeback completion rotate it.
        lruvec_add_folio(lv, f);
        folio_set_flag(f, PG_reclaim);
    } else {
        lruvec_add_folio_tail(lv, f);
        __count_vm_events(PGROTATED, nr);
    }
    if (active)
        __count_vm_events(PGDEACTIVATE, nr);
}

void lru_deactivate_fn(lruvec* lv, folio* f)
{
    // Folios on generation lists keep "active" clear; they are demoted all
    // the same.
    if (folio_test_flag(f, PG_unevictable) || !(folio_test_active(f) || lru_gen_enabled()))
        return;
    lruvec_del_folio(lv, f);
    folio_clear_flag(f, PG_active);
    folio_clear_flag(f, PG_referenced);
    lruvec_add_folio(lv, f);
    __count_vm_events(PGDEACTIVATE, folio_lru_pages(f));
}

void lru_lazyfree_fn(lruvec* lv, folio* f)
{
    if (!folio_is_anon(f) || !folio_test_swapbacked(f) || folio_test_flag(f, PG_unevictable))
        return;
    lruvec_del_folio(lv, f);
    folio_clear_flag(f, PG_active);
    folio_clear_flag(f, PG_referenced);
    // A clean file-list folio that reclaim may drop without writing.
    folio_clear_flag(f, PG_swapbacked);
    lruvec_add_folio(lv, f);
    __count_vm_events(PGLAZYFREE, folio_lru_pages(f));
}

void folio_activate_fn(lruvec* lv, folio* f)
{
    if (folio_test_active(f) || folio_test_flag(f, PG_unevictable))
        return;
    lruvec_del_folio(lv, f);
    folio_set_flag(f, PG_active);
    lruvec_add_folio(lv, f);
    __count_vm_events(PGACTIVATE, folio_lru_pages(f));
}

// Queues a referenced folio; a full batch or a large folio drains it.
void folio_batch_add_and_move(folio_batch* fbatch, folio* f, void (*move)(lruvec*, folio*))
{
    if (folio_batch_add(fbatch, f) && !folio_test_large(f))
        return;
    folio_batch_move_lru(fbatch, move);
}

}  // namespace

void lruvec_add_folio(lruvec* lv, folio* f)
{
    if (lru_gen_add_folio(lv, f, false))
        return;
    lru_list lru = folio_lru_list(f);
    update_lru_size(lv, f, lru, folio_lru_pages(f));
    if (lru != LRU_UNEVICTABLE)
        list_add(&f->pg.list, &lv->lists[lru]);
}

void lruvec_add_folio_tail(lruvec* lv, folio* f)
{
    if (lru_gen_add_folio(lv, f, true))
        return;
    lru_list lru = folio_lru_list(f);
    update_lru_size(lv, f, lru, folio_lru_pages(f));
    if (lru != LRU_UNEVICTABLE)
        list_add_tail(&f->pg.list, &lv->lists[lru]);
}

void lruvec_del_folio(lruvec* lv, folio* f)
{
    if (lru_gen_del_folio(lv, f, false))
        return;
    lru_list lru = folio_lru_list(f);
    if (lru != LRU_UNEVICTABLE)
        list_del(&f->pg.list);
    update_lru_size(lv, f, lru, -folio_lru_pages(f));
}

// "lru" always; "active" and "unevictable" unless both are set (a state no
// path makes, left for the free-time check to report).
void folio_clear_lru_flags(folio* f)
{
    folio_clear_flag(f, PG_lru);
    if (folio_test_flag(f, PG_active) && folio_test_flag(f, PG_unevictable))
        return;
    folio_clear_flag(f, PG_active);
    folio_clear_flag(f, PG_unevictable);
}

lruvec* folio_lruvec(folio*)
{
    lruvec* lv = &contig_page_data.__lruvec;
    // The node record starts zeroed; the lists are made on first use.
    if (!lv->lists[0].next)
        lruvec_init(lv);
    return lv;
}

lru_list folio_lru_list(folio* f)
{
    if (folio_test_flag(f, PG_unevictable))
        return LRU_UNEVICTABLE;
    return lru_list(2 * int(folio_is_file_lru(f)) + int(folio_test_active(f)));
}

long folio_lru_pages(folio* f) { return folio_test_large(f) ? 1l << compound_order(&f->pg) : 1; }

namespace {

// The batch's folios moved by move under one hold of the LRU lock, then
// the batch's references dropped. Inline, so that the drain of the add
// batch (once per folio faulted in) calls its mover directly.
[[gnu::always_inline]] inline void move_batch(folio_batch* fbatch, void (*move)(lruvec*, folio*))
{
    lruvec* lv = nullptr;
    unsigned long flags = 0;
    for (unsigned i = 0; i < folio_batch_count(fbatch); ++i) {
        folio* f = fbatch->folios[i];
        // Someone else has isolated a folio whose "lru" is already clear.
        if (move != lru_add_fn && !folio_test_clear_flag(f, PG_lru))
            continue;
        if (!lv) {
            lv = folio_lruvec(f);
            flags = spin_lock_irqsave(&lv->lru_lock);
        }
        move(lv, f);
        folio_set_flag(f, PG_lru);
    }
    if (lv)
        spin_unlock_irqrestore(&lv->lru_lock, flags);
    release_pages(reinterpret_cast<page**>(fbatch->folios), int(folio_batch_count(fbatch)));
    folio_batch_reinit(fbatch);
}

}  // namespace

void folio_batch_move_lru(folio_batch* fbatch, void (*move)(lruvec*, folio*))
{
    if (move == lru_add_fn)
        move_batch(fbatch, lru_add_fn);
    else
        move_batch(fbatch, move);
}

void folio_add_lru(folio* f)
{
    // A folio faulted in joins the youngest generation.
    if (lru_gen_enabled() && !folio_test_flag(f, PG_unevictable) && current->in_lru_fault &&
        !(current->flags & PF_MEMALLOC))
        folio_set_flag(f, PG_active);
    folio_get(f);
    folio_batch_add_and_move(&cpu_batches.lru_add, f, lru_add_fn);
}

void folio_add_lru_vma(folio* f, vm_area_struct* vma)
{
    // A folio of a locked VMA is locked before it reaches a list; the
    // special mappings are never locked.
    if ((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED)
        mlock_new_folio(f);
    else
        folio_add_lru(f);
}

void folio_rotate_reclaimable(folio* f)
{
    if (folio_test_locked(f) || folio_test_dirty(f) || folio_test_flag(f, PG_unevictable) ||
        !folio_test_flag(f, PG_lru))
        return;
    folio_get(f);
    unsigned long flags = local_irq_save();
    folio_batch_add_and_move(&cpu_batches.lru_rotate, f, lru_move_tail_fn);
    local_irq_restore(flags);
}

void deactivate_file_folio(folio* f)
{
    if (folio_test_flag(f, PG_unevictable))
        return;
    folio_get(f);
    folio_batch_add_and_move(&cpu_batches.lru_deactivate_file, f, lru_deactivate_file_fn);
}

void folio_deactivate(folio* f)
{
    if (!folio_test_flag(f, PG_lru) || folio_test_flag(f, PG_unevictable) ||
        !(folio_test_active(f) || lru_gen_enabled()))
        return;
    folio_get(f);
    folio_batch_add_and_move(&cpu_batches.lru_deactivate, f, lru_deactivate_fn);
}

void folio_mark_lazyfree(folio* f)
{
    if (!folio_test_flag(f, PG_lru) || !folio_is_anon(f) || !folio_test_swapbacked(f) ||
        folio_test_flag(f, PG_unevictable))
        return;
    folio_get(f);
    folio_batch_add_and_move(&cpu_batches.lru_lazyfree, f, lru_lazyfree_fn);
}

void folio_activate(folio* f)
{
    if (!folio_test_clear_flag(f, PG_lru))
        return;
    lruvec* lv = folio_lruvec(f);
    {
        spin_irqsave_guard guard(&lv->lru_lock);
        folio_activate_fn(lv, f);
    }
    folio_set_flag(f, PG_lru);
}

namespace {

// folio_mark_accessed without generations: referenced first, then active.
[[gnu::noinline]] void mark_accessed_classic(folio* f)
{
    if (!folio_test_referenced(f)) {
        folio_set_flag(f, PG_referenced);
        return;
    }
    if (folio_test_flag(f, PG_unevictable) || folio_test_active(f))
        return;
    if (folio_test_flag(f, PG_lru)) {
        folio_activate(f);
    } else {
        // Still waiting in the add batch: it joins the active list there.
        folio_batch* fbatch = &cpu_batches.lru_add;
        for (int i = int(folio_batch_count(fbatch)) - 1; i >= 0; --i) {
            if (fbatch->folios[i] == f) {
                folio_set_flag(f, PG_active);
                break;
            }
        }
    }
    folio_clear_flag(f, PG_referenced);
    workingset_activation(f);
}

}  // namespace

void folio_mark_accessed(folio* f)
{
    if (!lru_gen_enabled()) {
        mark_accessed_classic(f);
        return;
    }
    // Generations: each access climbs one step, "referenced", then
    // "workingset", then the reference field up to 3, which sets the tier.
    // The three flag tests read one snapshot of the flags; a folio already
    // at the top (the common case of a page mapped again and again) leaves
    // here with no store and no stack frame.
    unsigned long old = smp_load_acquire(&f->pg.flags);
    if (old & (1ul << PG_unevictable))
        return;
    if (!(old & (1ul << PG_referenced))) {
        folio_set_flag(f, PG_referenced);
        return;
    }
    if (!(old & (1ul << PG_workingset))) {
        folio_set_flag(f, PG_workingset);
        return;
    }
    unsigned long next;
    do {
        if ((old & LRU_REFS_MASK) == LRU_REFS_MASK)
            return;
        next = old + (1ul << LRU_REFS_PGOFF);
    } while (!try_cmpxchg(&f->pg.flags, &old, next));
}

void lru_add_drain_cpu(int)
{
    cpu_fbatches* fb = &cpu_batches;
    if (folio_batch_count(&fb->lru_add))
        folio_batch_move_lru(&fb->lru_add, lru_add_fn);
    if (folio_batch_count(&fb->lru_rotate)) {
        unsigned long flags = local_irq_save();
        folio_batch_move_lru(&fb->lru_rotate, lru_move_tail_fn);
        local_irq_restore(flags);
    }
    if (folio_batch_count(&fb->lru_deactivate_file))
        folio_batch_move_lru(&fb->lru_deactivate_file, lru_deactivate_file_fn);
    if (folio_batch_count(&fb->lru_deactivate))
        folio_batch_move_lru(&fb->lru_deactivate, lru_deactivate_fn);
    if (folio_batch_count(&fb->lru_lazyfree))
        folio_batch_move_lru(&fb->lru_lazyfree, lru_lazyfree_fn);
}

void lru_add_drain()
{
    lru_add_drain_cpu(0);
    mlock_drain_local();
}

void lru_add_drain_all() { lru_add_drain(); }

void lru_add_drain_cpu_zone(zone* z)
{
    lru_add_drain_cpu(0);
    drain_local_pages(z);
    mlock_drain_local();
}

void release_pages(page** pages, int nr)
{
    list_head pages_to_free;
    INIT_LIST_HEAD(&pages_to_free);
    lruvec* lv = nullptr;
    unsigned long flags = 0;
    unsigned lock_batch = 0;
    auto unlock = [&] {
        if (lv) {
            spin_unlock_irqrestore(&lv->lru_lock, flags);
            lv = nullptr;
        }
    };
    for (int i = 0; i < nr; ++i) {
        page* p = reinterpret_cast<page*>(reinterpret_cast<uintptr_t>(pages[i]) & ~uintptr_t(3));
        folio* f = page_folio(p);
        // Bound the time interrupts stay off.
        if (lv && ++lock_batch == SWAP_CLUSTER_MAX)
            unlock();
        if (!folio_put_testzero(f))
            continue;
        if (folio_test_large(f)) {
            unlock();
            __page_cache_release(f);
            destroy_large_folio(f);
            continue;
        }
        if (folio_test_flag(f, PG_lru)) {
            if (!lv) {
                lv = folio_lruvec(f);
                flags = spin_lock_irqsave(&lv->lru_lock);
                lock_batch = 0;
            }
            lruvec_del_folio(lv, f);
            folio_clear_lru_flags(f);
        }
        list_add(&f->pg.list, &pages_to_free);
    }
    unlock();
    free_unref_page_list(&pages_to_free);
}

void __folio_put(folio* f)
{
    __page_cache_release(f);
    if (folio_test_large(f))
        destroy_large_folio(f);
    else
        free_unref_page(&f->pg, 0);
}

void put_page(page* p)
{
    folio* f = page_folio(p);
    if (folio_put_testzero(f))
        __folio_put(f);
}

void put_pages_list(list_head* pages)
{
    list_head to_free;
    INIT_LIST_HEAD(&to_free);
    list_head *pos, *next;
    for (pos = pages->next; pos != pages; pos = next) {
        next = pos->next;
        folio* f = reinterpret_cast<folio*>(container_of(pos, page, list));
        if (!folio_put_testzero(f)) {
            list_del(pos);
            continue;
        }
        if (folio_test_large(f)) {
            list_del(pos);
            __page_cache_release(f);
            destroy_large_folio(f);
            continue;
        }
        // A small folio at zero stays on the list and is freed with it.
        list_move_tail(pos, &to_free);
    }
    free_unref_page_list(&to_free);
    INIT_LIST_HEAD(pages);
}

void __folio_batch_release(folio_batch* fbatch)
{
    if (!fbatch->percpu_pvec_drained) {
        lru_add_drain();
        fbatch->percpu_pvec_drained = true;
    }
    release_pages(reinterpret_cast<page**>(fbatch->folios), int(folio_batch_count(fbatch)));
    folio_batch_reinit(fbatch);
}

void folio_batch_remove_exceptionals(folio_batch* fbatch)
{
    unsigned j = 0;
    for (unsigned i = 0; i < folio_batch_count(fbatch); ++i) {
        folio* f = fbatch->folios[i];
        if (!xa_is_value(f))
            fbatch->folios[j++] = f;
    }
    fbatch->nr = static_cast<unsigned char>(j);
}

void lru_note_cost(lruvec* lv, bool file, unsigned int nr_io, unsigned int nr_rotated)
{
    unsigned long cost = nr_io * 32ul + nr_rotated;
    spin_irqsave_guard guard(&lv->lru_lock);
    if (file)
        lv->file_cost += cost;
    else
        lv->anon_cost += cost;
    pglist_data* pgdat = &contig_page_data;
    unsigned long lrusize = node_page_state(pgdat, NR_INACTIVE_ANON) + node_page_state(pgdat, NR_ACTIVE_ANON) +
                            node_page_state(pgdat, NR_INACTIVE_FILE) + node_page_state(pgdat, NR_ACTIVE_FILE);
    // The costs decay so that recent reclaim weighs most.
    if (lv->anon_cost + lv->file_cost > lrusize / 4) {
        lv->anon_cost /= 2;
        lv->file_cost /= 2;
    }
}

void lru_note_cost_refault(folio* f)
{
    lru_note_cost(folio_lruvec(f), folio_is_file_lru(f), unsigned(folio_lru_pages(f)), 0);
}

void swap_setup()
{
    page_cluster = totalram_pages() >= 4096 ? 3 : 2;
}

EXPORT_SYMBOL(folio_add_lru);
EXPORT_SYMBOL(__folio_batch_release);
EXPORT_SYMBOL(folio_mark_accessed);
EXPORT_SYMBOL(__folio_put);
EXPORT_SYMBOL(put_pages_list);
EXPORT_SYMBOL(release_pages);

}  // namespace orvek
