// Virtually contiguous allocations, and blocks that may be either kind.
//
// TODO(interim): served by kmalloc until the vmalloc area exists; the
// memory-mapping subsystem replaces the implementation behind this interface.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>

namespace orvek {

constexpr int NUMA_NO_NODE = -1;

ORVEK_C_BEGIN
// Zeroed, virtually contiguous memory, or null.
void* vzalloc_node(size_t size, int node);
void* vmalloc(size_t size);
void vfree(const void* addr);
// A general block, or a virtually contiguous one when the size is large and
// the flags allow sleeping; null on failure.
void* kvmalloc_node(size_t size, gfp_t flags, int node);
// Frees either kind; null is ignored.
void kvfree(const void* addr);
ORVEK_C_END

inline void* kvmalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags, NUMA_NO_NODE); }
inline void* kvzalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags | __GFP_ZERO, NUMA_NO_NODE); }
inline void* vzalloc(size_t size) { return vzalloc_node(size, NUMA_NO_NODE); }

}  // namespace orvek

namespace orvek {

ORVEK_C_BEGIN
// I/O remapping in the vmalloc area, once the slab allocator is up: maps
// size bytes from the page-aligned phys with the protection; the address, or
// null. generic_iounmap releases such a mapping; other addresses are ignored.
void __iomem* generic_ioremap_prot(phys_addr_t phys, size_t size, u32 prot);
void generic_iounmap(volatile void __iomem* addr);
// Maps [addr, end) of the kernel page table to consecutive frames from
// phys; 0 or -ENOMEM.
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys, u32 prot);
// The start of the vmalloc window: 16 MB above the linear map, rounded down
// to 16 MB.
unsigned long vmalloc_window_start();
ORVEK_C_END

}  // namespace orvek
