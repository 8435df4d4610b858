// Mapping vmalloc memory into user space.
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// The bytes of an area that hold data: all but its guard page.
unsigned long vm_area_usable_size(const vm_struct* area)
{
    return (area->flags & AREA_NO_GUARD) ? area->size : area->size - PAGE_SIZE;
}

}  // namespace

int remap_vmalloc_range_partial(vm_area_struct* vma, unsigned long uaddr, void* kaddr, unsigned long pgoff,
                                unsigned long size)
{
    unsigned long off;
    if (__builtin_mul_overflow(pgoff, PAGE_SIZE, &off))
        return -EINVAL;
    unsigned long kstart = reinterpret_cast<unsigned long>(kaddr);
    if ((uaddr | kstart) & ~PAGE_MASK)
        return -EINVAL;
    vm_struct* area = find_vm_area(kaddr);
    if (!area || !(area->flags & (AREA_USERMAP | AREA_DMA_COHERENT)))
        return -EINVAL;
    // Measured from the kernel address, so that a start inside the area
    // cannot reach past its end.
    unsigned long len = PAGE_ALIGN(size);
    unsigned long end;
    if (len < size || __builtin_add_overflow(off, len, &end) ||
        __builtin_add_overflow(end, kstart - reinterpret_cast<unsigned long>(area->addr), &end) ||
        end > vm_area_usable_size(area))
        return -EINVAL;
    const char* k = static_cast<const char*>(kaddr) + off;
    for (unsigned long done = 0; done < len; done += PAGE_SIZE) {
        int ret = vm_insert_page(vma, uaddr + done, vmalloc_to_page(k + done));
        if (ret)
            return ret;
    }
    vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
    return 0;
}

int remap_vmalloc_range(vm_area_struct* vma, void* addr, unsigned long pgoff)
{
    return remap_vmalloc_range_partial(vma, vma->vm_start, addr, pgoff, vma->vm_end - vma->vm_start);
}

}  // namespace orvek
