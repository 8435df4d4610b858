// Coherent DMA memory: from the device's coherent pool when it has one,
// else whole pages from the page allocator below the device's coherent
// limit; managed and page allocations, and one-entry tables over them.
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/dma_coherent.h>
#include <orvek/dma_mapping.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/scatterlist.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include "direct.h"

namespace orvek {

namespace {

// 2^order pages below the coherent limit, with the zone flag the limit
// asks for; the caller's other flags are kept.
page* __dma_direct_alloc_pages(device* dev, size_t size, gfp_t gfp)
{
    WARN_ON_ONCE(size & (PAGE_SIZE - 1));
    u64 limit = dma_coherent_limit(dev);
    u32 phys_limit = u32(limit - dev->dma_offset);
    gfp |= u64(phys_limit) <= DMA_BIT_MASK(dma_zone_bits) ? GFP_DMA : GFP_DMA32;
    unsigned order = dma_size_order(size);
    page* p = alloc_pages(gfp, order);
    if (!p)
        return nullptr;
    dma_addr_t first = phys_to_dma(dev, page_to_phys(p));
    dma_addr_t last = dma_addr_t(first + size - 1);
    if (first == DMA_ADDR_INVALID || last < first || u64(last) > limit) {
        __free_pages(p, order);
        return nullptr;
    }
    return p;
}

void* dma_direct_alloc(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp, unsigned long attrs)
{
    size = PAGE_ALIGN(size);
    if (attrs & DMAATTR_NO_WARN)
        gfp |= __GFP_NOWARN;
    gfp &= ~__GFP_ZERO;
    page* p = __dma_direct_alloc_pages(dev, size, gfp);
    if (!p)
        return nullptr;
    *dma_handle = phys_to_dma(dev, page_to_phys(p));
    if (attrs & DMAATTR_NO_KERNEL_MAPPING)
        return p;
    void* ret = page_address(p);
    memset(ret, 0, size);
    return ret;
}

void dma_direct_free(device* dev, size_t size, void* cpu_addr, dma_addr_t dma_addr, unsigned long attrs)
{
    unsigned order = dma_size_order(size);
    if (attrs & DMAATTR_NO_KERNEL_MAPPING) {
        __free_pages(static_cast<page*>(cpu_addr), order);
        return;
    }
    if (is_vmalloc_addr(cpu_addr))
        vunmap(cpu_addr);
    __free_pages(pfn_to_page(dma_to_phys(dev, dma_addr) >> PAGE_SHIFT), order);
}

page* __dma_alloc_pages(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp)
{
    if (WARN_ON_ONCE(!dev->coherent_dma_mask))
        return nullptr;
    if (WARN_ON_ONCE(gfp & (GFP_DMA | GFP_DMA32 | __GFP_HIGHMEM)))
        return nullptr;
    if (WARN_ON_ONCE(gfp & __GFP_COMP))
        return nullptr;
    size = PAGE_ALIGN(size);
    page* p = __dma_direct_alloc_pages(dev, size, gfp);
    if (!p)
        return nullptr;
    memset(page_address(p), 0, size);
    *dma_handle = phys_to_dma(dev, page_to_phys(p));
    return p;
}

void dmam_release(device* dev, void* res)
{
    auto* rec = static_cast<dmam_record*>(res);
    dma_free_attrs(dev, rec->size, rec->vaddr, rec->dma_handle, rec->attrs);
}

int dmam_match(device*, void* res, void* match_data)
{
    auto* rec = static_cast<dmam_record*>(res);
    auto* match = static_cast<dmam_record*>(match_data);
    if (rec->vaddr != match->vaddr)
        return 0;
    WARN_ON(rec->size != match->size || rec->dma_handle != match->dma_handle);
    return 1;
}

}  // namespace

void* dma_alloc_attrs(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t flag, unsigned long attrs)
{
    WARN_ON_ONCE(!dev->coherent_dma_mask);
    if (WARN_ON_ONCE(flag & __GFP_COMP))
        return nullptr;
    void* cpu_addr;
    if (dma_alloc_from_dev_coherent(dev, size, dma_handle, &cpu_addr))
        return cpu_addr;
    flag &= ~(GFP_DMA | GFP_DMA32 | __GFP_HIGHMEM);
    return dma_direct_alloc(dev, size, dma_handle, flag, attrs);
}

void dma_free_attrs(device* dev, size_t size, void* cpu_addr, dma_addr_t dma_handle, unsigned long attrs)
{
    if (dma_release_from_dev_coherent(dev, int(dma_size_order(size)), cpu_addr))
        return;
    WARN_ON(irqs_disabled());
    if (!cpu_addr)
        return;
    dma_direct_free(dev, size, cpu_addr, dma_handle, attrs);
}

void* dmam_alloc_attrs(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp, unsigned long attrs)
{
    auto* rec = static_cast<dmam_record*>(devres_alloc(dmam_release, sizeof(dmam_record), gfp));
    if (!rec)
        return nullptr;
    void* vaddr = dma_alloc_attrs(dev, size, dma_handle, gfp, attrs);
    if (!vaddr) {
        devres_free(rec);
        return nullptr;
    }
    rec->vaddr = vaddr;
    rec->dma_handle = *dma_handle;
    rec->size = size;
    rec->attrs = attrs;
    devres_add(dev, rec);
    return vaddr;
}

void dmam_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle)
{
    dmam_record match = {size, vaddr, dma_handle, 0};
    WARN_ON(devres_destroy(dev, dmam_release, dmam_match, &match));
    dma_free_attrs(dev, size, vaddr, dma_handle, 0);
}

page* dma_alloc_pages(device* dev, size_t size, dma_addr_t* dma_handle, dma_data_direction, gfp_t gfp)
{
    return __dma_alloc_pages(dev, size, dma_handle, gfp);
}

void dma_free_pages(device*, size_t size, page* p, dma_addr_t, dma_data_direction)
{
    __free_pages(p, dma_size_order(size));
}

sg_table* dma_alloc_noncontiguous(device* dev, size_t size, dma_data_direction, gfp_t gfp, unsigned long attrs)
{
    if (WARN_ON_ONCE(attrs & ~DMAATTR_ALLOC_SINGLE_PAGES))
        return nullptr;
    if (WARN_ON_ONCE(gfp & __GFP_COMP))
        return nullptr;
    auto* sgt = static_cast<sg_table*>(kmalloc(sizeof(sg_table), gfp));
    if (!sgt)
        return nullptr;
    if (sg_alloc_table(sgt, 1, gfp)) {
        kfree(sgt);
        return nullptr;
    }
    page* p = __dma_alloc_pages(dev, size, &sgt->sgl->dma_address, gfp);
    if (!p) {
        sg_free_table(sgt);
        kfree(sgt);
        return nullptr;
    }
    sg_set_page(sgt->sgl, p, unsigned(PAGE_ALIGN(size)), 0);
    sgt->sgl->dma_length = unsigned(PAGE_ALIGN(size));
    sgt->nents = 1;
    return sgt;
}

void dma_free_noncontiguous(device* dev, size_t size, sg_table* sgt, dma_data_direction dir)
{
    dma_free_pages(dev, size, sg_page(sgt->sgl), sgt->sgl->dma_address, dir);
    sg_free_table(sgt);
    kfree(sgt);
}

void* dma_vmap_noncontiguous(device*, size_t, sg_table* sgt) { return page_address(sg_page(sgt->sgl)); }

void dma_vunmap_noncontiguous(device*, void*) {}

int dma_get_sgtable_attrs(device* dev, sg_table* sgt, void*, dma_addr_t dma_addr, size_t size, unsigned long)
{
    int ret = sg_alloc_table(sgt, 1, GFP_KERNEL);
    if (ret)
        return ret;
    sg_set_page(sgt->sgl, pfn_to_page(dma_to_phys(dev, dma_addr) >> PAGE_SHIFT), unsigned(PAGE_ALIGN(size)), 0);
    return 0;
}

bool dma_can_mmap(device*) { return true; }

u32 dma_pgprot(device*, u32 prot, unsigned long) { return prot; }

void dma_common_free_remap(void* cpu_addr, size_t)
{
    vm_struct* area = find_vm_area(cpu_addr);
    if (!area || area->flags != AREA_DMA_COHERENT) {
        WARN(1, "trying to free invalid coherent area: %p\n", cpu_addr);
        return;
    }
    vunmap(cpu_addr);
}

}  // namespace orvek
