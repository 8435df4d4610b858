// Walks over the mappings of one folio: through its anon_vma for anonymous
// folios, through its file's mmap_tree otherwise, and the four walkers
// built on them: aging by the young bits (reclaim), write-protecting shared
// PTEs (write-back), removing the mappings (reclaim) and replacing them by
// migration entries (page migration).
#include <orvek/bug.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/pagemap.h>
#include <orvek/pagewalk.h>
#include <orvek/rmap.h>
#include <orvek/sched/core.h>
#include <orvek/swap.h>

#include "internal.h"
#include "lru_gen_internal.h"
#include "vma_internal.h"

namespace orvek {

namespace {

unsigned long folio_pages(const folio* f) { return 1ul << compound_order(&f->pg); }

// The address of the folio's first page in vma; a large folio that starts
// below the VMA's offset starts at the VMA's start.
unsigned long folio_vma_address(const folio* f, const vm_area_struct* vma)
{
    unsigned long index = f->pg.index;
    if (index < vma->vm_pgoff)
        return vma->vm_start;
    return vma->vm_start + ((index - vma->vm_pgoff) << PAGE_SHIFT);
}

struct page_vma_mapped_walk folio_pvmw(folio* f, vm_area_struct* vma, unsigned long address, unsigned flags)
{
    struct page_vma_mapped_walk pvmw = {};
    pvmw.pfn = page_to_pfn(&f->pg);
    pvmw.nr_pages = folio_pages(f);
    pvmw.pgoff = f->pg.index;
    pvmw.vma = vma;
    pvmw.address = address;
    pvmw.flags = flags;
    return pvmw;
}

// Visits one VMA of a walk: false ends the walk.
bool rmap_visit(folio* f, vm_area_struct* vma, rmap_walk_control* rwc)
{
    unsigned long address = folio_vma_address(f, vma);
    cond_resched();
    if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
        return true;
    if (!rwc->rmap_one(f, vma, address, rwc->arg))
        return false;
    return !(rwc->done && rwc->done(f));
}

anon_vma* rmap_walk_anon_lock(folio* f, rmap_walk_control* rwc)
{
    if (rwc->anon_lock)
        return rwc->anon_lock(f, rwc);
    anon_vma* av = folio_anon_vma(f);
    if (!av)
        return nullptr;
    if (down_read_trylock(&av->root->rwsem_))
        return av;
    if (rwc->try_lock) {
        rwc->contended = true;
        return nullptr;
    }
    anon_vma_lock_read(av);
    return av;
}

// Locks a folio found in a locked VMA, unless the VMA maps raw frames.
void mlock_vma_folio(folio* f, vm_area_struct* vma)
{
    if (!(vma->vm_flags & VM_SPECIAL))
        mlock_folio(f);
}

// ---- Aging ----

bool folio_referenced_one(folio* f, vm_area_struct* vma, unsigned long address, void* arg)
{
    auto* pra = static_cast<folio_referenced_arg*>(arg);
    struct page_vma_mapped_walk pvmw = folio_pvmw(f, vma, address, 0);
    int referenced = 0;
    while (page_vma_mapped_walk(&pvmw)) {
        address = pvmw.address;
        if ((vma->vm_flags & VM_LOCKED) && (!folio_is_large(f) || !pvmw.pte)) {
            mlock_vma_folio(f, vma);
            page_vma_mapped_walk_done(&pvmw);
            pra->vm_flags |= VM_LOCKED;
            return false;
        }
        if (pvmw.pte) {
            // The neighbours of an accessed page were likely used too. The
            // look-around ages this PTE with them (its young bit moves the
            // folio to the youngest generation), so it runs before the bit
            // is cleared here.
            if (lru_gen_enabled() && (*pvmw.pte & _PAGE_ACCESSED)) {
                lru_gen_look_around(&pvmw);
                referenced++;
            }
            if (ptep_clear_flush_young(vma, address, pvmw.pte))
                referenced++;
        } else {
            WARN_ON_ONCE(1);
        }
        pra->mapcount--;
    }
    if (referenced) {
        pra->referenced++;
        pra->vm_flags |= vma->vm_flags & ~VM_LOCKED;
    }
    return pra->mapcount > 0;
}

// Mappings whose owner said the pages are read once or at random, or whose
// file is opened for no reuse, do not make the folio worth keeping.
bool invalid_folio_referenced_vma(vm_area_struct* vma, void*)
{
    if (vma->vm_flags & (VM_SEQ_READ | VM_RAND_READ))
        return true;
    return vma->vm_file && (vma->vm_file->f_mode & FMODE_NOREUSE);
}

// ---- Cleaning ----

bool page_mkclean_one(folio* f, vm_area_struct* vma, unsigned long address, void* arg)
{
    int* cleaned = static_cast<int*>(arg);
    struct page_vma_mapped_walk pvmw = folio_pvmw(f, vma, address, PVMW_SYNC);
    while (page_vma_mapped_walk(&pvmw)) {
        if (!pvmw.pte) {
            WARN_ON_ONCE(1);
            continue;
        }
        pte_t entry = *pvmw.pte;
        if (!(entry & (_PAGE_DIRTY | _PAGE_RW)))
            continue;
        entry = ptep_clear_flush(vma, pvmw.address, pvmw.pte);
        *pvmw.pte = entry & ~(_PAGE_DIRTY | _PAGE_RW);
        (*cleaned)++;
    }
    return true;
}

bool invalid_mkclean_vma(vm_area_struct* vma, void*) { return !(vma->vm_flags & VM_SHARED); }

// ---- Unmapping ----

unsigned flags_of(void* arg) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)); }

// Puts a cleared PTE back and ends the walk of this VMA.
bool restore_pte(struct page_vma_mapped_walk* pvmw, pte_t pteval)
{
    *pvmw->pte = pteval;
    page_vma_mapped_walk_done(pvmw);
    return false;
}

bool try_to_unmap_one(folio* f, vm_area_struct* vma, unsigned long address, void* arg)
{
    mm_struct* mm = vma->vm_mm;
    unsigned flags = flags_of(arg);
    struct page_vma_mapped_walk pvmw = folio_pvmw(f, vma, address, (flags & TTU_SYNC) ? PVMW_SYNC : 0);
    while (page_vma_mapped_walk(&pvmw)) {
        if (!(flags & TTU_IGNORE_MLOCK) && (vma->vm_flags & VM_LOCKED)) {
            if (!folio_is_large(f))
                mlock_vma_folio(f, vma);
            page_vma_mapped_walk_done(&pvmw);
            return false;
        }
        if (WARN_ON_ONCE(!pvmw.pte)) {
            page_vma_mapped_walk_done(&pvmw);
            return false;
        }
        page* subpage = pfn_to_page(pte_pfn(*pvmw.pte));
        pte_t pteval = ptep_clear_flush(vma, pvmw.address, pvmw.pte);
        if (pteval & _PAGE_DIRTY)
            set_page_dirty(&f->pg);
        update_hiwater_rss(mm);
        if (folio_test_anon(f)) {
            // Without swap, reclaim only hands over lazily freed anonymous
            // folios: those no longer swap-backed.
            if (WARN_ON_ONCE(folio_test_swapbacked(f)))
                return restore_pte(&pvmw, pteval);
            // Discard it only if nobody but the caller and the mappings
            // holds it and nothing wrote to it since the free advice.
            if (folio_ref_count(f) == folio_total_mapcount(f) + 1 && !folio_test_dirty(f)) {
                dec_mm_counter(mm, MM_ANONPAGES);
            } else {
                folio_set_flag(f, PG_swapbacked);
                return restore_pte(&pvmw, pteval);
            }
        } else {
            dec_mm_counter(mm, folio_test_swapbacked(f) ? MM_SHMEMPAGES : MM_FILEPAGES);
        }
        page_remove_rmap(subpage, vma, false);
        if (vma->vm_flags & VM_LOCKED)
            mlock_drain_local();
        folio_put(f);
    }
    return true;
}

bool try_to_migrate_one(folio* f, vm_area_struct* vma, unsigned long address, void* arg)
{
    mm_struct* mm = vma->vm_mm;
    unsigned flags = flags_of(arg);
    struct page_vma_mapped_walk pvmw = folio_pvmw(f, vma, address, (flags & TTU_SYNC) ? PVMW_SYNC : 0);
    while (page_vma_mapped_walk(&pvmw)) {
        if (WARN_ON_ONCE(!pvmw.pte)) {
            page_vma_mapped_walk_done(&pvmw);
            return false;
        }
        unsigned long pfn = pte_pfn(*pvmw.pte);
        page* subpage = pfn_to_page(pfn);
        pte_t pteval = ptep_clear_flush(vma, pvmw.address, pvmw.pte);
        if (pteval & _PAGE_DIRTY)
            set_page_dirty(&f->pg);
        update_hiwater_rss(mm);
        bool anon_exclusive = folio_test_anon(f) && PageAnonExclusive(subpage);
        if (anon_exclusive) {
            // A pinned page may be written through the pin behind the
            // migration's back: leave it where it is.
            if (folio_maybe_dma_pinned(f))
                return restore_pte(&pvmw, pteval);
            ClearPageAnonExclusive(subpage);
        }
        unsigned type = (pteval & _PAGE_RW) ? SWP_MIGRATION_WRITE
                        : anon_exclusive    ? SWP_MIGRATION_READ_EXCLUSIVE
                                            : SWP_MIGRATION_READ;
        *pvmw.pte = swp_entry_pte(type, pfn);
        page_remove_rmap(subpage, vma, false);
        if (vma->vm_flags & VM_LOCKED)
            mlock_drain_local();
        folio_put(f);
    }
    return true;
}

// Exec's temporary stack is moved while it is mapped: its entries must not
// turn into migration entries meanwhile.
bool invalid_migration_vma(vm_area_struct* vma, void*)
{
    constexpr unsigned long both = VM_SEQ_READ | VM_RAND_READ;
    return (vma->vm_flags & VM_GROWSDOWN) && (vma->vm_flags & both) == both;
}

bool folio_unmapped(folio* f) { return folio_not_mapped(f); }

void *flags_arg(unsigned flags) { return reinterpret_cast<void*>(uintptr_t(flags)); }

}  // namespace

void rmap_walk_anon(folio* f, rmap_walk_control* rwc, bool locked)
{
    anon_vma* av;
    if (locked) {
        av = folio_anon_vma(f);
        BUG_ON(!av);
    } else {
        av = rmap_walk_anon_lock(f, rwc);
    }
    if (!av)
        return;
    unsigned long first = f->pg.index;
    unsigned long last = first + folio_pages(f) - 1;
    for (anon_vma_chain* avc = anon_vma_interval_tree_iter_first(&av->tree, first, last); avc;
         avc = anon_vma_interval_tree_iter_next(avc, first, last)) {
        if (!rmap_visit(f, avc->vma, rwc))
            break;
    }
    if (!locked)
        anon_vma_unlock_read(av);
}

void rmap_walk_file(folio* f, rmap_walk_control* rwc, bool locked)
{
    address_space* mapping = folio_mapping(f);
    if (!mapping)
        return;
    if (!locked && !i_mmap_trylock_read(mapping)) {
        if (rwc->try_lock) {
            rwc->contended = true;
            return;
        }
        i_mmap_lock_read(mapping);
    }
    unsigned long first = f->pg.index;
    unsigned long last = first + folio_pages(f) - 1;
    for (vm_area_struct* vma = vma_interval_tree_iter_first(&mapping->mmap_tree, first, last); vma;
         vma = vma_interval_tree_iter_next(vma, first, last)) {
        if (!rmap_visit(f, vma, rwc))
            break;
    }
    if (!locked)
        i_mmap_unlock_read(mapping);
}

void rmap_walk(folio* f, rmap_walk_control* rwc)
{
    if (folio_test_anon(f))
        rmap_walk_anon(f, rwc, false);
    else
        rmap_walk_file(f, rwc, false);
}

void rmap_walk_locked(folio* f, rmap_walk_control* rwc)
{
    if (folio_test_anon(f))
        rmap_walk_anon(f, rwc, true);
    else
        rmap_walk_file(f, rwc, true);
}

int folio_referenced(folio* f, int is_locked, mem_cgroup* memcg, unsigned long* vm_flags)
{
    folio_referenced_arg pra = {};
    pra.mapcount = folio_total_mapcount(f);
    pra.cgroup = memcg;
    *vm_flags = 0;
    if (!pra.mapcount || !f->pg.mapping)
        return 0;
    bool we_locked = false;
    if (!is_locked && !folio_test_anon(f)) {
        we_locked = folio_trylock(f);
        if (!we_locked)
            return 1;
    }
    rmap_walk_control rwc = {};
    rwc.arg = &pra;
    rwc.try_lock = true;
    rwc.rmap_one = folio_referenced_one;
    rwc.anon_lock = folio_lock_anon_vma_read;
    rwc.invalid_vma = invalid_folio_referenced_vma;
    rmap_walk(f, &rwc);
    *vm_flags = pra.vm_flags;
    if (we_locked)
        folio_unlock(f);
    return rwc.contended ? -1 : pra.referenced;
}

int folio_mkclean(folio* f)
{
    BUG_ON(!folio_test_locked(f));
    if (folio_not_mapped(f) || !folio_mapping(f))
        return 0;
    int cleaned = 0;
    rmap_walk_control rwc = {};
    rwc.arg = &cleaned;
    rwc.rmap_one = page_mkclean_one;
    rwc.invalid_vma = invalid_mkclean_vma;
    rmap_walk(f, &rwc);
    return cleaned;
}

void try_to_unmap(folio* f, unsigned flags)
{
    rmap_walk_control rwc = {};
    rwc.arg = flags_arg(flags);
    rwc.rmap_one = try_to_unmap_one;
    rwc.done = folio_unmapped;
    rwc.anon_lock = folio_lock_anon_vma_read;
    if (flags & TTU_RMAP_LOCKED)
        rmap_walk_locked(f, &rwc);
    else
        rmap_walk(f, &rwc);
}

void try_to_migrate(folio* f, unsigned flags)
{
    if (WARN_ON_ONCE(flags & ~(TTU_RMAP_LOCKED | TTU_SPLIT_HUGE_PMD | TTU_SYNC | TTU_BATCH_FLUSH)))
        return;
    rmap_walk_control rwc = {};
    rwc.arg = flags_arg(flags);
    rwc.rmap_one = try_to_migrate_one;
    rwc.done = folio_unmapped;
    rwc.anon_lock = folio_lock_anon_vma_read;
    if (folio_test_anon(f))
        rwc.invalid_vma = invalid_migration_vma;
    if (flags & TTU_RMAP_LOCKED)
        rmap_walk_locked(f, &rwc);
    else
        rmap_walk(f, &rwc);
}

}  // namespace orvek
