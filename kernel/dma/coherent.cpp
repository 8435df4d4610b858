// Per-device coherent pools made from "shared-dma-pool" reserved regions.
// The pool is created at the first attachment of its region and shared by
// every device attached later; detaching only clears the device's pointer.
// The bitmap is searched and changed with interrupts off, so allocations
// and frees may come from interrupt handlers.
#include <orvek/bitmap.h>
#include <orvek/bitops.h>
#include <orvek/device.h>
#include <orvek/dma_coherent.h>
#include <orvek/dma_mapping.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/io.h>
#include <orvek/irqflags.h>
#include <orvek/of_fdt.h>
#include <orvek/of_reserved_mem.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "direct.h"

namespace orvek {

namespace {

const reserved_mem_ops rmem_dma_ops = {
    .device_init = rmem_dma_device_init,
    .device_release = rmem_dma_device_release,
};

dma_addr_t pool_bus_base(const device* dev, const dev_coherent_pool* mem)
{
    if (mem->use_device_offset)
        return dma_addr_t(mem->first_pfn * PAGE_SIZE + dev->dma_offset);
    return mem->bus_base;
}

}  // namespace

dev_coherent_pool* dma_init_coherent_memory(phys_addr_t phys_addr, dma_addr_t device_addr, size_t size,
                                            bool use_device_offset)
{
    if (!size)
        return static_cast<dev_coherent_pool*>(ERR_PTR(-EINVAL));
    void* mem_base = memremap(phys_addr, size, MEMREMAP_WC);
    if (!mem_base)
        return static_cast<dev_coherent_pool*>(ERR_PTR(-EINVAL));
    auto pages = unsigned(size >> PAGE_SHIFT);
    auto* dma_mem = static_cast<dev_coherent_pool*>(kzalloc(sizeof(dev_coherent_pool), GFP_KERNEL));
    unsigned long* bitmap = dma_mem ? bitmap_zalloc(pages, GFP_KERNEL) : nullptr;
    if (!bitmap) {
        kfree(dma_mem);
        memunmap(mem_base);
        pr_err("Reserved memory: failed to init DMA memory pool at %pa, size %zd MiB\n", &phys_addr,
               ssize_t(size >> 20));
        return static_cast<dev_coherent_pool*>(ERR_PTR(-ENOMEM));
    }
    dma_mem->bitmap = bitmap;
    dma_mem->cpu_base = mem_base;
    dma_mem->bus_base = device_addr;
    dma_mem->first_pfn = phys_addr >> PAGE_SHIFT;
    dma_mem->pages = pages;
    dma_mem->use_device_offset = use_device_offset;
    return dma_mem;
}

int dma_alloc_from_dev_coherent(device* dev, size_t size, dma_addr_t* dma_handle, void** ret)
{
    dev_coherent_pool* mem = dev ? dev->coherent_pool : nullptr;
    if (!mem)
        return 0;
    int order = int(dma_size_order(size));
    *ret = nullptr;
    unsigned long flags = local_irq_save();
    int pageno = size > size_t(mem->pages) << PAGE_SHIFT ? -1 : bitmap_find_free_region(mem->bitmap, mem->pages, order);
    local_irq_restore(flags);
    if (pageno < 0)
        return 1;
    *dma_handle = dma_addr_t(pool_bus_base(dev, mem) + (dma_addr_t(pageno) << PAGE_SHIFT));
    void* vaddr = static_cast<char*>(mem->cpu_base) + (size_t(pageno) << PAGE_SHIFT);
    memset(vaddr, 0, size);
    *ret = vaddr;
    return 1;
}

int dma_release_from_dev_coherent(device* dev, int order, void* vaddr)
{
    dev_coherent_pool* mem = dev ? dev->coherent_pool : nullptr;
    if (!mem)
        return 0;
    auto* base = static_cast<char*>(mem->cpu_base);
    auto* p = static_cast<char*>(vaddr);
    if (p < base || p >= base + (size_t(mem->pages) << PAGE_SHIFT))
        return 0;
    auto page = unsigned((p - base) >> PAGE_SHIFT);
    unsigned long flags = local_irq_save();
    bitmap_release_region(mem->bitmap, page, order);
    local_irq_restore(flags);
    return 1;
}

int rmem_dma_setup(reserved_mem* rmem)
{
    if (of_get_flat_dt_prop(rmem->fdt_node, "reusable", nullptr))
        return -EINVAL;
    rmem->ops = &rmem_dma_ops;
    pr_info("Reserved memory: created DMA memory pool at %pa, size %ld MiB\n", &rmem->base,
            long(rmem->size >> 20));
    return 0;
}

int rmem_dma_device_init(reserved_mem* rmem, device* dev)
{
    auto* mem = static_cast<dev_coherent_pool*>(rmem->priv);
    if (!mem) {
        mem = dma_init_coherent_memory(rmem->base, dma_addr_t(rmem->base), rmem->size, true);
        if (IS_ERR(mem))
            return int(PTR_ERR(mem));
        rmem->priv = mem;
    }
    if (u64(mem->bus_base) + rmem->size - 1 > min_not_zero(dev->coherent_dma_mask, dev->bus_limit))
        dev_warn(dev, "reserved memory is beyond device's set DMA address range\n");
    if (dev->coherent_pool)
        return -EBUSY;
    dev->coherent_pool = mem;
    return 0;
}

void rmem_dma_device_release(reserved_mem*, device* dev)
{
    if (dev)
        dev->coherent_pool = nullptr;
}

}  // namespace orvek
