// The MMU hooks of the simulated board for user address spaces. A context
// is the address space's directory: translations are tagged with it, so
// flushing an address space drops the entries filled from its directory.
// Host tests of the board's own context, table and flush code link the
// board's definitions in place of these, which are weak for that reason.
#include <orvek/arch/mmu_context.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/string.h>
#include <orvek/tlb.h>

namespace orvek {

namespace {

constexpr pte_t protection_map[16] = {
    0x21, 0x23, 0x23, 0x23, 0x33, 0x33, 0x33, 0x33,  // private
    0x21, 0x23, 0x27, 0x27, 0x33, 0x33, 0x37, 0x37,  // shared
};

}  // namespace

// Page-table pages are whole pages from the page allocator: there are no
// caches of tables to create.
[[gnu::weak]] void pgtable_cache_init() {}

[[gnu::weak]] pgd_t* pgd_alloc(mm_struct*)
{
    return reinterpret_cast<pgd_t*>(get_zeroed_page(GFP_KERNEL | __GFP_ACCOUNT));
}

[[gnu::weak]] void pgd_free(mm_struct*, pgd_t* pgd)
{
    if (pgd)
        free_page(reinterpret_cast<unsigned long>(pgd));
}

[[gnu::weak]] int init_new_context(task_struct*, mm_struct* mm)
{
    mm->arch_context.id = MMU_NO_CONTEXT;
    mm->arch_context.active = 0;
    return 0;
}

[[gnu::weak]] void destroy_context(mm_struct* mm)
{
    if (mm->pgd)
        host_flush_tlb_pgdir(reinterpret_cast<unsigned long>(mm->pgd));
    mm->arch_context.id = MMU_NO_CONTEXT;
}

[[gnu::weak]] unsigned long* pte_fragment_alloc(mm_struct*, int kernel)
{
    gfp_t gfp = GFP_KERNEL | __GFP_ZERO;
    if (!kernel)
        gfp |= __GFP_ACCOUNT;
    return reinterpret_cast<unsigned long*>(__get_free_pages(gfp, 0));
}

[[gnu::weak]] void pte_fragment_free(unsigned long* table, int)
{
    free_page(reinterpret_cast<unsigned long>(table));
}

[[gnu::weak]] pte_t vm_get_page_prot(unsigned long vm_flags)
{
    return protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)];
}

[[gnu::weak]] void local_flush_tlb_mm(mm_struct* mm)
{
    if (mm && mm->pgd)
        host_flush_tlb_pgdir(reinterpret_cast<unsigned long>(mm->pgd));
}

[[gnu::weak]] void local_flush_tlb_page(vm_area_struct* vma, unsigned long vmaddr)
{
    if (vma && vma->vm_mm && vma->vm_mm->pgd)
        host_flush_tlb_page(reinterpret_cast<unsigned long>(vma->vm_mm->pgd), vmaddr);
    else
        local_flush_tlb_all();
}

[[gnu::weak]] void tlb_flush(mmu_gather* tlb) { local_flush_tlb_mm(tlb->mm); }

void copy_user_page(void* vto, void* vfrom, unsigned long, page*) { memcpy(vto, vfrom, PAGE_SIZE); }

void clear_user_page(void* addr, unsigned long, page*) { memset(addr, 0, PAGE_SIZE); }

[[gnu::weak]] void set_ptes(mm_struct*, unsigned long, pte_t* ptep, pte_t pte, unsigned int nr)
{
    for (unsigned int i = 0; i < nr; ++i)
        ptep[i] = pte + pte_t(i << PTE_RPN_SHIFT);
}

[[gnu::weak]] int ptep_set_access_flags(vm_area_struct* vma, unsigned long address, pte_t* ptep, pte_t entry, int)
{
    if (*ptep == entry)
        return 0;
    *ptep |= entry & (_PAGE_RW | _PAGE_DIRTY | _PAGE_EXEC | _PAGE_ACCESSED);
    local_flush_tlb_page(vma, address);
    return 1;
}

}  // namespace orvek
