// The search for the PTEs of one VMA that map a run of frames (or hold a
// migration entry for one of them), each returned with its table locked.
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/pagewalk.h>
#include <orvek/pte.h>

namespace orvek {

namespace {

// Steps through the page tables from pvmw->address and stops at each PTE that maps a wanted frame,
// keeping its place in *pvmw between calls. A first call, with pte null, looks up the table; a
// later one resumes just after the last match, with that match's lock still in ptl. wanted_pte is
// a cheap look before the lock is taken, and check_pte is the test made under it. A false return
// ends the walk.
bool wanted_pte(const struct page_vma_mapped_walk* pvmw, pte_t pte)
{
    if (pvmw->flags & PVMW_MIGRATION)
        return is_migration_pte(pte);
    return pte_present(pte);
}

// Whether the PTE found maps one of the frames looked for.
bool check_pte(const struct page_vma_mapped_walk* pvmw)
{
    pte_t pte = *pvmw->pte;
    unsigned long pfn;
    if (pvmw->flags & PVMW_MIGRATION) {
        if (!is_migration_pte(pte))
            return false;
        pfn = swp_offset(pte) & 0xfffff;
    } else {
        if (!pte_present(pte))
            return false;
        pfn = pte_pfn(pte);
    }
    return pfn >= pvmw->pfn && pfn - pvmw->pfn < pvmw->nr_pages;
}

void not_found(struct page_vma_mapped_walk* pvmw) { page_vma_mapped_walk_done(pvmw); }

}  // namespace

bool page_vma_mapped_walk(struct page_vma_mapped_walk* pvmw)
{
    vm_area_struct* vma = pvmw->vma;
    mm_struct* mm = vma->vm_mm;
    unsigned long end;
    if (pvmw->nr_pages == 1) {
        end = pvmw->address + PAGE_SIZE;
    } else {
        // With vm_pgoff 16, pgoff 18 and nr_pages 4, the end is six pages past vm_start. A sum
        // that wraps or passes the VMA is cut to vm_end.
        end = vma->vm_start + ((pvmw->pgoff + pvmw->nr_pages - vma->vm_pgoff) << PAGE_SHIFT);
        if (end < vma->vm_start || end > vma->vm_end)
            end = vma->vm_end;
    }
    if (pvmw->pte)
        goto next_pte;
restart:
    for (;;) {
        pgd_t* pmd = &mm->pgd[pgd_index(pvmw->address)];
        if (*pmd <= 0xfff) {
            unsigned long next = (pvmw->address + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
            // Zero means that the step wrapped past the top of the address space.
            if (!next) {
                pvmw->address = ~0ul;
                return false;
            }
            pvmw->address = next;
            if (pvmw->address >= end)
                return false;
            continue;
        }
        pvmw->pmd = pmd;
        // Here the lock comes before the first read, so no entry is passed over on an unlocked
        // glance.
        if (pvmw->flags & PVMW_SYNC) {
            pvmw->pte = __pte_offset_map_lock(mm, pmd, pvmw->address, &pvmw->ptl);
            if (!pvmw->pte)
                continue;
        } else {
            spinlock_t* ptl;
            pvmw->pte = pte_offset_map_nolock(mm, pmd, pvmw->address, &ptl);
            if (!pvmw->pte)
                continue;
            if (!wanted_pte(pvmw, *pvmw->pte))
                goto next_pte;
            spin_lock(ptl);
            pvmw->ptl = ptl;
        }
        if (check_pte(pvmw))
            return true;
        break;
    }
next_pte:
    do {
        pvmw->address += PAGE_SIZE;
        if (pvmw->address >= end) {
            not_found(pvmw);
            return false;
        }
        // The next 4 MiB has a table of its own, so the old lock and pointer are dropped before
        // the lookup.
        if ((pvmw->address & (PGDIR_SIZE - 1)) == 0) {
            if (pvmw->ptl) {
                spin_unlock(pvmw->ptl);
                pvmw->ptl = nullptr;
            }
            pvmw->pte = nullptr;
            goto restart;
        }
        pvmw->pte++;
    } while (pte_none(*pvmw->pte));
    // Empty entries may have been skipped without the lock; check_pte reads the entry again once
    // it is held.
    if (!pvmw->ptl) {
        pvmw->ptl = pte_lockptr(mm);
        spin_lock(pvmw->ptl);
    }
    if (check_pte(pvmw))
        return true;
    goto next_pte;
}

}  // namespace orvek
