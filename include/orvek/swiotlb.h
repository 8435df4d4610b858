// The bounce pool behind streaming DMA mappings: a buffer in low memory cut
// into slots, through which a buffer a device cannot reach is copied.
#pragma once

#include <orvek/compiler.h>
#include <orvek/dma_mapping.h>
#include <orvek/types.h>

namespace orvek {

struct device;

struct bounce_pool {
    phys_addr_t start;
    phys_addr_t end;  // start + nslabs slots
    void* cpu_base;
    unsigned long nslabs;
};

struct bounce_mem {
    bounce_pool pool;
    unsigned long nslabs;  // non-zero while the pool exists
    bool force_bounce;     // every streaming mapping goes through the pool
};

ORVEK_C_BEGIN
extern bounce_mem default_bounce_mem;

// Device start-up: the device's streaming mappings may use the default pool.
void swiotlb_dev_init(device* dev);
dma_addr_t swiotlb_map(device* dev, phys_addr_t phys, size_t size, dma_data_direction dir, unsigned long attrs);
void swiotlb_tbl_unmap_single(device* dev, phys_addr_t tlb_addr, size_t mapping_size, dma_data_direction dir,
                              unsigned long attrs);
void swiotlb_sync_single_for_device(device* dev, phys_addr_t tlb_addr, size_t size, dma_data_direction dir);
void swiotlb_sync_single_for_cpu(device* dev, phys_addr_t tlb_addr, size_t size, dma_data_direction dir);
size_t swiotlb_max_mapping_size(device* dev);
ORVEK_C_END

// Whether the device's bounce record has a pool.
bool is_swiotlb_active(const device* dev);
// Whether phys lies in the device's bounce buffer.
bool is_swiotlb_buffer(const device* dev, phys_addr_t phys);
// Whether every streaming mapping of the device is bounced.
bool is_swiotlb_force_bounce(const device* dev);

}  // namespace orvek
