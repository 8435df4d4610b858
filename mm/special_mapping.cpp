// Special mappings: VMAs the kernel installs itself (the vDSO and its data
// page), whose pages come from a fixed array of the descriptor or from its
// fault callback. They cannot be split; a move is reported to the
// descriptor.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>

#include <orvek/mm_types.h>
#include "vma_internal.h"

namespace orvek {

namespace {

// The cast holds only for VMAs that carry a vm_special_mapping in vm_private_data, as
// _install_special_mapping sets up; __install_special_mapping accepts any ops and priv.
const vm_special_mapping* descriptor_of(vm_area_struct* vma)
{
    return static_cast<const vm_special_mapping*>(vma->vm_private_data);
}

void special_mapping_close(vm_area_struct*) {}

int special_mapping_split(vm_area_struct*, unsigned long) { return -EINVAL; }

int special_mapping_mremap(vm_area_struct* new_vma)
{
    const vm_special_mapping* sm = descriptor_of(new_vma);
    // A task running on another mm is refused before the descriptor's callback can run.
    if (WARN_ON_ONCE(current->mm != new_vma->vm_mm))
        return -EFAULT;
    return sm->mremap ? sm->mremap(sm, new_vma) : 0;
}

vm_fault_t special_mapping_fault(vm_fault* vmf)
{
    const vm_special_mapping* sm = descriptor_of(vmf->vma);
    // A fault callback takes precedence: pages is then ignored and the callback's result is
    // returned unchanged.
    if (sm->fault)
        return sm->fault(sm, vmf->vma, vmf);
    page** pages = sm->pages;
    if (!pages)
        return VM_FAULT_SIGBUS;
    // Offsets past the array's end find its terminating null.
    for (unsigned long pgoff = vmf->pgoff; pgoff && *pages; ++pages)
        pgoff--;
    // With pages {A, B, null}, offset 1 stops at B, while offsets 2 and 5 both stop at the null
    // and raise SIGBUS.
    if (!*pages)
        return VM_FAULT_SIGBUS;
    // The mapping gets its own reference, so unmapping does not drop the one that keeps the
    // array's page alive.
    get_page(*pages);
    vmf->page = *pages;
    return 0;
}

const char* special_mapping_name(vm_area_struct* vma) { return descriptor_of(vma)->name; }

}  // namespace

const vm_operations_struct special_mapping_vmops = {
    .close = special_mapping_close,
    .may_split = special_mapping_split,
    .mremap = special_mapping_mremap,
    .fault = special_mapping_fault,
    .name = special_mapping_name,
};

vm_area_struct* __install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                                          unsigned long vm_flags, const vm_operations_struct* ops, void* priv)
{
    vm_area_struct* vma = vm_area_alloc(mm);
    if (!vma)
        return ERR_PTR<vm_area_struct>(-ENOMEM);
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    // The lock bits are masked out last, so that neither the caller nor the mm's defaults can set
    // them.
    vma->vm_flags = (vm_flags | mm->default_vm_flags | VM_DONTEXPAND) & ~VM_LOCKED_MASK;
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    vma->vm_ops = ops;
    vma->vm_private_data = priv;
    // A VMA that failed to go in still belongs to this function; accounting waits for success, so
    // nothing needs undoing.
    if (int ret = insert_vm_struct(mm, vma)) {
        vm_area_free(vma);
        return ERR_PTR<vm_area_struct>(ret);
    }
    vm_stat_account(mm, vma->vm_flags, long(len >> PAGE_SHIFT));
    return vma;
}

vm_area_struct* _install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                                         unsigned long vm_flags, const vm_special_mapping* sm)
{
    // The descriptor is stored by pointer, not copied, so it must outlive the VMA; descriptor_of
    // restores the const.
    return __install_special_mapping(mm, addr, len, vm_flags, &special_mapping_vmops,
                                     const_cast<vm_special_mapping*>(sm));
}

}  // namespace orvek
