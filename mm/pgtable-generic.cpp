// The page-table routines every PTE-level user shares: mapping a PTE table
// from its top-level entry (with or without its lock), clearing a corrupt
// top-level entry, and clearing a PTE or its accessed bit with the flush.
#include <orvek/arch/mmu_context.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/printk.h>

namespace orvek {

void pmd_clear_bad(pgd_t* pmd)
{
    printk(KERN_ERR "%s:%d: bad pgd %08lx.\n", "mm/pgtable-generic", 54, static_cast<unsigned long>(*pmd));
    *pmd = 0;
}

pte_t* __pte_offset_map(pgd_t* pmd, unsigned long addr, pgd_t* pmdvalp)
{
    pgd_t pmdval = READ_ONCE(*pmd);
    if (pmdvalp)
        *pmdvalp = pmdval;
    if (!pmdval)
        return nullptr;
    if (pgd_bad(pmdval)) {
        pmd_clear_bad(pmd);
        return nullptr;
    }
    return reinterpret_cast<pte_t*>(uintptr_t(pmdval & PTE_RPN_MASK)) + pte_index(addr);
}

pte_t* pte_offset_map_nolock(mm_struct* mm, pgd_t* pmd, unsigned long addr, spinlock_t** ptlp)
{
    pte_t* pte = __pte_offset_map(pmd, addr, nullptr);
    if (pte)
        *ptlp = pte_lockptr(mm);
    return pte;
}

pte_t* __pte_offset_map_lock(mm_struct* mm, pgd_t* pmd, unsigned long addr, spinlock_t** ptlp)
{
    for (;;) {
        pgd_t pmdval;
        pte_t* pte = __pte_offset_map(pmd, addr, &pmdval);
        if (!pte)
            return nullptr;
        spinlock_t* ptl = pte_lockptr(mm);
        spin_lock(ptl);
        // The table may have been freed and replaced while the lock was
        // being taken.
        if (READ_ONCE(*pmd) == pmdval) {
            *ptlp = ptl;
            return pte;
        }
        spin_unlock(ptl);
    }
}

pte_t ptep_clear_flush(vm_area_struct* vma, unsigned long address, pte_t* ptep)
{
    pte_t pte = *ptep;
    *ptep = 0;
    local_flush_tlb_page(vma, address);
    return pte;
}

int ptep_clear_flush_young(vm_area_struct* vma, unsigned long address, pte_t* ptep)
{
    pte_t old = *ptep;
    if (!(old & _PAGE_ACCESSED))
        return 0;
    *ptep = old & ~_PAGE_ACCESSED;
    local_flush_tlb_page(vma, address);
    return 1;
}

}  // namespace orvek
