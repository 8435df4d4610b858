// A device's DMA regions: how bus addresses of its DMA map onto CPU
// physical addresses. A table of these ends with a record of size 0.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct dma_range_map {
    phys_addr_t cpu_start;
    dma_addr_t dma_start;
    u64 size;
    u64 offset;  // cpu_start - dma_start
};

}  // namespace orvek
