// Mapping a BAR into a process: uncached pages (guarded unless write
// combining) over the BAR's addresses, which debuggers may read through.
#include "pci.h"

#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_layout.h>
#include <orvek/pte.h>

namespace orvek {

namespace {

// Debuggers read a mapped BAR through the physical address behind it.
constinit const vm_operations_struct pci_phys_vm_ops = {.access = generic_access_phys};

}  // namespace

int pci_mmap_resource_range(pci_dev* pdev, int bar, vm_area_struct* vma, pci_mmap_state mmap_state,
                            int write_combine)
{
    resource_size_t len = pci_resource_len(pdev, bar);
    unsigned long size = len ? static_cast<unsigned long>(((len - 1) >> PAGE_SHIFT) + 1) : 0;
    unsigned long nr = vma_pages(vma);
    if (vma->vm_pgoff + nr < vma->vm_pgoff || vma->vm_pgoff + nr > size)
        return -EINVAL;
    u32 prot = vma->vm_page_prot | u32(_PAGE_NO_CACHE);
    if (!write_combine)
        prot |= u32(_PAGE_GUARDED);
    vma->vm_page_prot = prot;
    if (mmap_state == pci_mmap_io) {
        int ret = pci_iobar_pfn(pdev, bar, vma);
        if (ret)
            return ret;
    } else {
        vma->vm_pgoff += static_cast<unsigned long>(pci_resource_start(pdev, bar) >> PAGE_SHIFT);
    }
    vma->vm_ops = &pci_phys_vm_ops;
    return remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, vma->vm_end - vma->vm_start, vma->vm_page_prot);
}

}  // namespace orvek
