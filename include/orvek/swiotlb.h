// The bounce pool behind streaming DMA mappings ("software IO TLB"): one
// buffer in low memory cut into 2048-byte slots, through which a buffer a
// device cannot reach is copied at map, sync and unmap time.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/dma_mapping.h>
#include <orvek/types.h>

namespace orvek {

struct dentry;
struct device;

constexpr unsigned IO_TLB_SHIFT = 11;
constexpr unsigned IO_TLB_SIZE = 1u << IO_TLB_SHIFT;
constexpr unsigned IO_TLB_SEGSIZE = 128;           // slots per segment
constexpr unsigned long IO_TLB_DEFAULT_NSLABS = 32768;  // 64 MiB
constexpr unsigned long IO_TLB_MIN_SLABS = 512;    // retries stop here (1 MiB)
constexpr phys_addr_t INVALID_PHYS_ADDR = ~phys_addr_t(0);

// Flags of swiotlb_init.
constexpr unsigned BOUNCE_INIT_VERBOSE = 1;   // print the pool once made
constexpr unsigned BOUNCE_INIT_FORCE = 2;     // bounce every streaming mapping
constexpr unsigned BOUNCE_INIT_ANYWHERE = 4;  // no upper bound for the buffer

struct bounce_slot {
    phys_addr_t orig_addr;  // the original byte this slot's start mirrors; all ones when free
    u32 alloc_size;         // bytes from this slot's start to the mapping's end
    u16 free_run;           // free slots from here to the next used one or the segment's end
    u16 pad_slots;          // lead-in slots in front of the mapping
};
static_assert(sizeof(bounce_slot) == 12);

struct bounce_area {
    u32 used;
    u32 next_index;  // area-relative slot where the next search starts
};

struct bounce_pool {
    phys_addr_t start;
    phys_addr_t end;  // start + nslabs slots
    void* cpu_base;
    unsigned long nslabs;
    bool page_allocated;  // from the page allocator rather than boot memory
    unsigned int nareas;
    unsigned int slabs_per_area;
    bounce_area* areas;
    bounce_slot* slots;
};

struct bounce_mem {
    bounce_pool pool;
    unsigned long nslabs;  // non-zero while the pool exists
    dentry* debugfs_dir;
    bool force_bounce;  // every streaming mapping goes through the pool
    atomic_t used_slots;
    u32 used_hiwater;
};

ORVEK_C_BEGIN
extern bounce_mem default_bounce_mem;

// Boot: makes the pool when the platform needs one (limit_exists) or
// bouncing is forced, while boot memory is still managed by memblock.
void swiotlb_init(bool limit_exists, unsigned int flags);
void swiotlb_init_remap(bool limit_exists, unsigned int flags, int (*remap)(void* tlb, unsigned long nslabs));
void swiotlb_print_info();
// Tears the pool down unless bouncing is forced.
void swiotlb_exit();
void swiotlb_adjust_size(unsigned long size);
void swiotlb_update_mem_attributes();
// The late start-up step: restarts the high-water mark and makes the
// "swiotlb" debugfs directory with the pool's files.
int swiotlb_create_default_debugfs();
// The "swiotlb" boot option.
int setup_io_tlb_npages(char* str);

// Device start-up: the device's streaming mappings may use the default pool.
void swiotlb_dev_init(device* dev);
dma_addr_t swiotlb_map(device* dev, phys_addr_t phys, size_t size, dma_data_direction dir, unsigned long attrs);
// The bounce address of a mapping of orig, or INVALID_PHYS_ADDR.
phys_addr_t swiotlb_tbl_map_single(device* dev, phys_addr_t orig_addr, size_t mapping_size, size_t alloc_size,
                                   unsigned int alloc_align_mask, dma_data_direction dir, unsigned long attrs);
void swiotlb_tbl_unmap_single(device* dev, phys_addr_t tlb_addr, size_t mapping_size, dma_data_direction dir,
                              unsigned long attrs);
void swiotlb_sync_single_for_device(device* dev, phys_addr_t tlb_addr, size_t size, dma_data_direction dir);
void swiotlb_sync_single_for_cpu(device* dev, phys_addr_t tlb_addr, size_t size, dma_data_direction dir);
size_t swiotlb_max_mapping_size(device* dev);
ORVEK_C_END

// The three tests every streaming mapping, unmapping and synchronisation
// makes: in line, since for most devices they find no pool at once.
// Whether the device's bounce record has a pool.
inline bool is_swiotlb_active(const device* dev) { return dev->bounce_mem && dev->bounce_mem->nslabs; }
// Whether phys lies in the device's bounce buffer.
inline bool is_swiotlb_buffer(const device* dev, phys_addr_t phys)
{
    const bounce_mem* mem = dev->bounce_mem;
    return mem && mem->nslabs && phys >= mem->pool.start && phys < mem->pool.end;
}
// Whether every streaming mapping of the device is bounced.
inline bool is_swiotlb_force_bounce(const device* dev) { return dev->bounce_mem && dev->bounce_mem->force_bounce; }

}  // namespace orvek
