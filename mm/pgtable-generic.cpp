// The page-table routines every PTE-level user shares that are not inline:
// clearing a corrupt top-level entry, and clearing a PTE or its accessed bit
// with the flush.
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
