// TODO(interim): the bounce pool is never made until its set-up, slot
// allocator and copies exist: no device's bounce record is set, so no
// streaming mapping is bounced and an unreachable buffer cannot be mapped.
#include <orvek/device.h>
#include <orvek/swiotlb.h>

namespace orvek {

bounce_mem default_bounce_mem;

void swiotlb_dev_init(device*) {}

bool is_swiotlb_active(const device* dev) { return dev->bounce_mem && dev->bounce_mem->nslabs; }

bool is_swiotlb_buffer(const device* dev, phys_addr_t phys)
{
    const bounce_mem* mem = dev->bounce_mem;
    return mem && mem->nslabs && phys >= mem->pool.start && phys < mem->pool.end;
}

bool is_swiotlb_force_bounce(const device* dev) { return dev->bounce_mem && dev->bounce_mem->force_bounce; }

dma_addr_t swiotlb_map(device*, phys_addr_t, size_t, dma_data_direction, unsigned long) { return DMA_ADDR_INVALID; }

void swiotlb_tbl_unmap_single(device*, phys_addr_t, size_t, dma_data_direction, unsigned long) {}
void swiotlb_sync_single_for_device(device*, phys_addr_t, size_t, dma_data_direction) {}
void swiotlb_sync_single_for_cpu(device*, phys_addr_t, size_t, dma_data_direction) {}

size_t swiotlb_max_mapping_size(device*) { return 0xffffffff; }

}  // namespace orvek
