// Reserved memory regions: the children of "/reserved-memory", static ones
// with "reg" and dynamic ones with "size" that are carved out of free memory
// at boot, recorded in one table of at most 64 regions; devices are bound to
// them through their "memory-region" property.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct device_node;
struct reserved_mem;

// A region's hooks for the devices bound to it.
struct reserved_mem_ops {
    int (*device_init)(reserved_mem* rmem, device* dev);
    void (*device_release)(reserved_mem* rmem, device* dev);
};

struct reserved_mem {
    const char* name;  // the node's name (in the flattened tree)
    unsigned long fdt_node;
    u32 phandle;
    const reserved_mem_ops* ops;
    phys_addr_t base;
    phys_addr_t size;
    void* priv;  // the init hook's
};

constexpr int MAX_RESERVED_REGIONS = 64;

ORVEK_C_BEGIN
// Records one region of the flattened-tree node (name with unit address); a
// base and size of 0 name a region to be allocated later.
void fdt_reserved_mem_save_node(unsigned long node, const char* uname, phys_addr_t base, phys_addr_t size);
// Sorts the recorded regions, reports overlaps, allocates the dynamic ones
// and runs each region's init hook; once, when the scan is done.
void fdt_init_reserved_mem();
// size bytes at align (0: 32) in [start, end) (end 0: anywhere) from the
// boot allocator, kept out of the linear map with nomap: 0 or an error.
int early_init_dt_alloc_reserved_memory_arch(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                             phys_addr_t end, bool nomap, phys_addr_t* res_base);
// The region recorded for the node, or null.
reserved_mem* of_reserved_mem_lookup(device_node* np);
// Binds dev to the index-th (or named) region of np's "memory-region":
// the region's hook result, 0 for an unavailable region, -ENODEV, -EINVAL.
int of_reserved_mem_device_init_by_idx(device* dev, device_node* np, int idx);
int of_reserved_mem_device_init_by_name(device* dev, device_node* np, const char* name);
// Releases every region bound to dev.
void of_reserved_mem_device_release(device* dev);
ORVEK_C_END


}  // namespace orvek
