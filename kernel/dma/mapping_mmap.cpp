// User mappings of DMA memory: the whole pages of an allocation, from the
// mapping's page offset, inserted as raw frames. Memory of the device's
// coherent pool is mapped by the pool.
#include <orvek/dma_coherent.h>
#include <orvek/dma_mapping.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/scatterlist.h>

#include "direct.h"

namespace orvek {

namespace {

// count pages starting at first_pfn, mapped from the mapping's offset.
int dma_mmap_frames(vm_area_struct* vma, size_t size, unsigned long first_pfn)
{
    unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
    unsigned long off = vma->vm_pgoff;
    unsigned long pages = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
    if (off >= count || pages > count - off)
        return -ENXIO;
    return remap_pfn_range(vma, vma->vm_start, first_pfn + off, pages << PAGE_SHIFT, vma->vm_page_prot);
}

// The direct mapping's user mapping: the device's coherent pool answers for
// its own memory, other memory is mapped from the handle's frame.
int dma_direct_mmap(device* dev, vm_area_struct* vma, void* cpu_addr, dma_addr_t dma_addr, size_t size)
{
    int ret;
    if (dma_mmap_from_dev_coherent(dev, vma, cpu_addr, size, &ret))
        return ret;
    return dma_mmap_frames(vma, size, dma_to_phys(dev, dma_addr) >> PAGE_SHIFT);
}

}  // namespace

int dma_mmap_attrs(device* dev, vm_area_struct* vma, void* cpu_addr, dma_addr_t dma_addr, size_t size,
                   unsigned long)
{
    return dma_direct_mmap(dev, vma, cpu_addr, dma_addr, size);
}

int dma_mmap_pages(device*, vm_area_struct* vma, size_t size, page* p)
{
    return dma_mmap_frames(vma, size, page_to_pfn(p));
}

int dma_mmap_noncontiguous(device* dev, vm_area_struct* vma, size_t size, sg_table* sgt)
{
    return dma_mmap_pages(dev, vma, size, sg_page(sgt->sgl));
}

int dma_mmap_from_dev_coherent(device* dev, vm_area_struct* vma, void* vaddr, size_t size, int* ret)
{
    dev_coherent_pool* mem = dev ? dev->coherent_pool : nullptr;
    if (!mem)
        return 0;
    auto* base = static_cast<char*>(mem->cpu_base);
    auto* p = static_cast<char*>(vaddr);
    if (p < base || p + size > base + (size_t(mem->pages) << PAGE_SHIFT))
        return 0;
    auto start = static_cast<unsigned long>((p - base) >> PAGE_SHIFT);
    *ret = dma_mmap_frames(vma, size, mem->first_pfn + start);
    return 1;
}

}  // namespace orvek
