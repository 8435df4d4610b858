// Address conversion and limits shared by the mapping, allocation and
// coherent-pool code.
#pragma once

#include <orvek/bitops.h>
#include <orvek/device.h>
#include <orvek/dma_mapping.h>
#include <orvek/kernel.h>
#include <orvek/memblock.h>
#include <orvek/mm.h>
#include <orvek/types.h>

namespace orvek {

inline dma_addr_t phys_to_dma(const device* dev, phys_addr_t phys) { return dma_addr_t(phys + dev->dma_offset); }
inline phys_addr_t dma_to_phys(const device* dev, dma_addr_t addr) { return phys_addr_t(addr - dev->dma_offset); }

// The highest bus address for streaming mappings and for coherent memory.
inline u64 dma_stream_limit(const device* dev) { return min_not_zero(*dev->dma_mask, dev->bus_limit); }
inline u64 dma_coherent_limit(const device* dev) { return min_not_zero(dev->coherent_dma_mask, dev->bus_limit); }

// Whether [addr, addr + size) lies within the streaming limit; for RAM also
// not below the first low-memory frame.
inline bool dma_capable(const device* dev, dma_addr_t addr, size_t size, bool is_ram)
{
    if (addr == DMA_ADDR_INVALID)
        return false;
    dma_addr_t end = dma_addr_t(addr + size - 1);
    if (u64(end) > dma_stream_limit(dev))
        return false;
    if (is_ram) {
        dma_addr_t first = dma_addr_t(min_low_pfn * PAGE_SIZE + dev->dma_offset);
        if ((addr < end ? addr : end) < first)
            return false;
    }
    return true;
}

// 2^order pages with order the smallest k where 4096 << k covers size.
inline unsigned dma_size_order(size_t size) { return unsigned(order_base_2((size + 4095) >> 12)); }

}  // namespace orvek
