// Streaming DMA mappings, their synchronisation, and the device's masks.
//
// Every mapping is direct: bus = physical + the device's offset. A buffer
// whose bus range the device cannot reach goes through the bounce pool when
// the device has one; bouncing can also be forced for every mapping.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/dma_mapping.h>
#include <orvek/errno.h>
#include <orvek/memblock.h>
#include <orvek/mm.h>
#include <orvek/scatterlist.h>
#include <orvek/swiotlb.h>

#include "direct.h"

namespace orvek {

namespace {

void check_dir(dma_data_direction dir) { BUG_ON(unsigned(dir) > DMADIR_FROM_DEVICE); }

dma_addr_t dma_direct_map_phys(device* dev, phys_addr_t phys, size_t size, dma_data_direction dir,
                               unsigned long attrs)
{
    dma_addr_t dma_addr = phys_to_dma(dev, phys);
    if (is_swiotlb_force_bounce(dev))
        return swiotlb_map(dev, phys, size, dir, attrs);
    if (dma_capable(dev, dma_addr, size, true))
        return dma_addr;
    if (is_swiotlb_active(dev))
        return swiotlb_map(dev, phys, size, dir, attrs);
    WARN_ONCE(1, "%s %s: DMA addr %pad+%zu overflow (mask %llx, bus limit %llx).\n", dev_driver_string(dev),
              dev_name(dev), &dma_addr, size, static_cast<unsigned long long>(*dev->dma_mask),
              static_cast<unsigned long long>(dev->bus_limit));
    return DMA_ADDR_INVALID;
}

void dma_direct_unmap_phys(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir, unsigned long attrs)
{
    phys_addr_t phys = dma_to_phys(dev, addr);
    if (!is_swiotlb_buffer(dev, phys))
        return;
    if (!(attrs & DMAATTR_SKIP_CPU_SYNC))
        swiotlb_sync_single_for_cpu(dev, phys, size, dir);
    swiotlb_tbl_unmap_single(dev, phys, size, dir, attrs | DMAATTR_SKIP_CPU_SYNC);
}

void dma_direct_unmap_sg(device* dev, scatterlist* sgl, int nents, dma_data_direction dir, unsigned long attrs)
{
    scatterlist* sg;
    int i;
    for_each_sg(sgl, sg, nents, i)
        dma_direct_unmap_phys(dev, sg->dma_address, sg->dma_length, dir, attrs);
}

int dma_direct_map_sg(device* dev, scatterlist* sgl, int nents, dma_data_direction dir, unsigned long attrs)
{
    scatterlist* sg;
    int i;
    for_each_sg(sgl, sg, nents, i) {
        sg->dma_address = dma_direct_map_phys(dev, page_to_phys(sg_page(sg)) + sg->offset, sg->length, dir, attrs);
        if (sg->dma_address == DMA_ADDR_INVALID) {
            dma_direct_unmap_sg(dev, sgl, i, dir, attrs | DMAATTR_SKIP_CPU_SYNC);
            return -EIO;
        }
        sg->dma_length = sg->length;
    }
    return nents;
}

void dma_direct_sync_single(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir, bool for_cpu)
{
    phys_addr_t phys = dma_to_phys(dev, addr);
    if (!is_swiotlb_buffer(dev, phys))
        return;
    if (for_cpu)
        swiotlb_sync_single_for_cpu(dev, phys, size, dir);
    else
        swiotlb_sync_single_for_device(dev, phys, size, dir);
}

// A list is synchronised entry by entry, each with its own length (not its
// DMA length).
void dma_direct_sync_sg(device* dev, scatterlist* sgl, int nents, dma_data_direction dir, bool for_cpu)
{
    scatterlist* sg;
    int i;
    for_each_sg(sgl, sg, nents, i)
        dma_direct_sync_single(dev, sg->dma_address, sg->length, dir, for_cpu);
}

void dma_direct_sync_sg_for_cpu(device* dev, scatterlist* sgl, int nents, dma_data_direction dir)
{
    dma_direct_sync_sg(dev, sgl, nents, dir, true);
}

void dma_direct_sync_sg_for_device(device* dev, scatterlist* sgl, int nents, dma_data_direction dir)
{
    dma_direct_sync_sg(dev, sgl, nents, dir, false);
}

// The number of page frames of RAM less one, as a bus address.
dma_addr_t top_of_ram(const device* dev)
{
    auto frames = static_cast<unsigned long>(memblock_end_of_DRAM() >> PAGE_SHIFT);
    return dma_addr_t((frames - 1) * PAGE_SIZE + dev->dma_offset);
}

bool dma_addressing_limited(device* dev)
{
    u64 mask = dev->dma_mask && *dev->dma_mask ? *dev->dma_mask : 0xffffffffull;
    return min_not_zero(mask, dev->bus_limit) < dma_get_required_mask(dev);
}

}  // namespace

dma_addr_t dma_map_page_attrs(device* dev, page* p, size_t offset, size_t size, dma_data_direction dir,
                              unsigned long attrs)
{
    check_dir(dir);
    if (WARN_ON_ONCE(!dev->dma_mask))
        return DMA_ADDR_INVALID;
    return dma_direct_map_phys(dev, page_to_phys(p) + offset, size, dir, attrs);
}

void dma_unmap_page_attrs(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir, unsigned long attrs)
{
    check_dir(dir);
    dma_direct_unmap_phys(dev, addr, size, dir, attrs);
}

int __dma_map_sg_attrs(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long attrs)
{
    check_dir(dir);
    if (WARN_ON_ONCE(!dev->dma_mask))
        return 0;
    int ents = dma_direct_map_sg(dev, sg, nents, dir, attrs);
    if (ents > 0)
        return ents;
    if (WARN_ON_ONCE(ents != -EINVAL && ents != -ENOMEM && ents != -EIO && ents != -EREMOTEIO))
        return -EIO;
    return ents;
}

unsigned int dma_map_sg_attrs(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long attrs)
{
    int ret = __dma_map_sg_attrs(dev, sg, nents, dir, attrs);
    return ret < 0 ? 0 : unsigned(ret);
}

int dma_map_sgtable(device* dev, sg_table* sgt, dma_data_direction dir, unsigned long attrs)
{
    int nents = __dma_map_sg_attrs(dev, sgt->sgl, int(sgt->alloc_nents), dir, attrs);
    if (nents < 0)
        return nents;
    sgt->nents = unsigned(nents);
    return 0;
}

void dma_unmap_sg_attrs(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long attrs)
{
    check_dir(dir);
    dma_direct_unmap_sg(dev, sg, nents, dir, attrs);
}

dma_addr_t dma_map_resource(device* dev, phys_addr_t phys_addr, size_t size, dma_data_direction dir,
                            unsigned long)
{
    check_dir(dir);
    if (WARN_ON_ONCE(!dev->dma_mask))
        return DMA_ADDR_INVALID;
    dma_addr_t dma_addr = dma_addr_t(phys_addr);
    if (!dma_capable(dev, dma_addr, size, false)) {
        static bool reported;
        if (!reported) {
            reported = true;
            dev_err(dev, "DMA addr %pad+%zu overflow (mask %llx, bus limit %llx).\n", &dma_addr, size,
                    static_cast<unsigned long long>(*dev->dma_mask),
                    static_cast<unsigned long long>(dev->bus_limit));
        }
        WARN_ON_ONCE(1);
        return DMA_ADDR_INVALID;
    }
    return dma_addr;
}

void dma_unmap_resource(device*, dma_addr_t, size_t, dma_data_direction dir, unsigned long) { check_dir(dir); }

void dma_sync_single_for_cpu(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir)
{
    check_dir(dir);
    dma_direct_sync_single(dev, addr, size, dir, true);
}

void dma_sync_single_for_device(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir)
{
    check_dir(dir);
    dma_direct_sync_single(dev, addr, size, dir, false);
}

void dma_sync_sg_for_cpu(device* dev, scatterlist* sg, int nelems, dma_data_direction dir)
{
    check_dir(dir);
    dma_direct_sync_sg_for_cpu(dev, sg, nelems, dir);
}

void dma_sync_sg_for_device(device* dev, scatterlist* sg, int nelems, dma_data_direction dir)
{
    check_dir(dir);
    dma_direct_sync_sg_for_device(dev, sg, nelems, dir);
}

bool dma_need_sync(device* dev, dma_addr_t dma_addr) { return is_swiotlb_buffer(dev, dma_to_phys(dev, dma_addr)); }

bool dma_direct_supported(device* dev, u64 mask) { return mask >= 0xffffffffull || mask >= u64(top_of_ram(dev)); }

int dma_set_mask(device* dev, u64 mask)
{
    mask = u32(mask);
    if (!dev->dma_mask || !dma_direct_supported(dev, mask))
        return -EIO;
    arch_dma_set_mask(dev, mask);
    *dev->dma_mask = mask;
    return 0;
}

int dma_set_coherent_mask(device* dev, u64 mask)
{
    mask = u32(mask);
    if (!dma_direct_supported(dev, mask))
        return -EIO;
    dev->coherent_dma_mask = mask;
    return 0;
}

u64 dma_get_required_mask(device* dev)
{
    dma_addr_t top = top_of_ram(dev);
    return top ? DMA_BIT_MASK(unsigned(fls(top))) : 0;
}

size_t dma_max_mapping_size(device* dev)
{
    if (is_swiotlb_active(dev) && (is_swiotlb_force_bounce(dev) || dma_addressing_limited(dev)))
        return swiotlb_max_mapping_size(dev);
    return 0xffffffff;
}

size_t dma_opt_mapping_size(device* dev) { return dma_max_mapping_size(dev); }

unsigned long dma_get_merge_boundary(device*) { return 0; }

bool dma_pci_p2pdma_supported(device*) { return true; }

}  // namespace orvek
