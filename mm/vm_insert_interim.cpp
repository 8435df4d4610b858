// TODO(interim): inserting a kernel page into a user mapping, until the
// memory-mapping layer brings its own page-table services. The page is
// entered straight into the mapping's address space's page tables.
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/pte.h>
#include <orvek/sched.h>
#include "slab.h"

namespace orvek {

int vm_insert_page(vm_area_struct* vma, unsigned long addr, page* p)
{
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    if (!p || slab_test(compound_head(p)))
        return -EINVAL;
    mm_struct* mm = vma->vm_mm;
    if (!mm || !mm->pgd)
        return -EFAULT;
    vma->vm_flags |= VM_MIXEDMAP;
    u32& pde = mm->pgd[pgd_index(addr)];
    if (!pde) {
        unsigned long table = get_zeroed_page(GFP_KERNEL);
        if (!table)
            return -ENOMEM;
        pde = u32(table);
    }
    pte_t& pte = reinterpret_cast<pte_t*>(uintptr_t(pde))[pte_index(addr)];
    if (pte)
        return -EBUSY;
    get_page(p);
    pte_t prot = _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_COHERENT;
    if (vma->vm_flags & VM_WRITE)
        prot |= _PAGE_RW | _PAGE_DIRTY;
    pte = pfn_pte(page_to_pfn(p), prot);
    return 0;
}

}  // namespace orvek
