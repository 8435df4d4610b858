// Per-device coherent DMA memory pools: a "shared-dma-pool" reserved region
// becomes a pool of whole pages from which every device attached to it takes
// all its coherent memory.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct reserved_mem;
struct vm_area_struct;

struct dev_coherent_pool {
    void* cpu_base;  // the region mapped write-combining
    dma_addr_t bus_base;
    unsigned long first_pfn;
    unsigned int pages;
    unsigned long* bitmap;   // a bit per page, 1 = allocated
    bool use_device_offset;  // bus addresses are first_pfn pages plus the device's offset
};

ORVEK_C_BEGIN
// The init hook of "shared-dma-pool" reserved regions: sets the region's
// operations; 0, or -EINVAL for a "reusable" region.
int rmem_dma_setup(reserved_mem* rmem);
int rmem_dma_device_init(reserved_mem* rmem, device* dev);
void rmem_dma_device_release(reserved_mem* rmem, device* dev);
// A pool over [phys_addr, phys_addr + size), or an error pointer.
dev_coherent_pool* dma_init_coherent_memory(phys_addr_t phys_addr, dma_addr_t device_addr, size_t size,
                                            bool use_device_offset);
// 0 when the device has no pool; 1 when the pool answered (*ret null when
// it could not serve the size).
int dma_alloc_from_dev_coherent(device* dev, size_t size, dma_addr_t* dma_handle, void** ret);
// 1 when vaddr lay in the device's pool and its 2^order pages were released.
int dma_release_from_dev_coherent(device* dev, int order, void* vaddr);
// 1 when [vaddr, vaddr + size) lies in the pool, with *ret the mapping's
// result; else 0.
int dma_mmap_from_dev_coherent(device* dev, vm_area_struct* vma, void* vaddr, size_t size, int* ret);
ORVEK_C_END

}  // namespace orvek
