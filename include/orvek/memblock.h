// The boot-time memory block allocator: sorted arrays of the physical ranges
// that exist ("memory") and that are taken ("reserved"). Boot code describes
// memory here and allocates from it until the page allocator takes over.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>
#include <orvek/vmalloc.h>  // NUMA_NO_NODE

namespace orvek {

// Region flags.
constexpr unsigned long MEMBLOCK_NONE = 0x0;
constexpr unsigned long MEMBLOCK_HOTPLUG = 0x1;
constexpr unsigned long MEMBLOCK_MIRROR = 0x2;
constexpr unsigned long MEMBLOCK_NOMAP = 0x4;
constexpr unsigned long MEMBLOCK_DRIVER_MANAGED = 0x8;

constexpr phys_addr_t MEMBLOCK_ALLOC_ANYWHERE = 0xffffffffu;
constexpr phys_addr_t MEMBLOCK_ALLOC_ACCESSIBLE = 0;
constexpr unsigned INIT_MEMBLOCK_REGIONS = 128;

struct memblock_region {
    phys_addr_t base;
    phys_addr_t size;
    unsigned long flags;
};

struct memblock_array {
    unsigned long count;     // regions in use
    unsigned long capacity;  // regions the storage holds
    phys_addr_t total_size;
    memblock_region* regions;
    const char* name;
};

struct memblock_state {
    bool search_upward;       // allocations search from the bottom up
    phys_addr_t alloc_limit;  // the highest address an allocation may end at
    memblock_array memory;
    memblock_array reserved;
};

ORVEK_C_BEGIN
extern memblock_state memblock;
// Set while array growth may allocate (after memblock_allow_resize).
extern bool can_resize;
extern bool memblock_debug;

int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_phys_free(phys_addr_t base, phys_addr_t size);
void memblock_free(void* ptr, size_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size);
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size);
void memblock_mem_limit_remove_map(phys_addr_t limit);
void memblock_set_current_limit(phys_addr_t limit);
void memblock_allow_resize();
int memblock_set_node(phys_addr_t base, phys_addr_t size, memblock_array* type, int nid);
void memblock_set_bottom_up(bool enable);

phys_addr_t memblock_phys_mem_size();
phys_addr_t memblock_reserved_size();
phys_addr_t memblock_start_of_DRAM();
phys_addr_t memblock_end_of_DRAM();
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
bool memblock_has_mirror();

// Iterators: the cursor's low half indexes array a, its high half array b;
// ULLONG_MAX when done. Flags select NOMAP/MIRROR/DRV_MNG memory.
void __next_mem_range(u64* idx, int nid, unsigned long flags, memblock_array* type_a, memblock_array* type_b,
                      phys_addr_t* out_start, phys_addr_t* out_end, int* out_nid);
void __next_mem_range_rev(u64* idx, int nid, unsigned long flags, memblock_array* type_a,
                          memblock_array* type_b, phys_addr_t* out_start, phys_addr_t* out_end, int* out_nid);
void __next_mem_pfn_range(int* idx, int nid, unsigned long* out_start_pfn, unsigned long* out_end_pfn,
                          int* out_nid);

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                     int nid, bool exact_nid);
phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end);
phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
void* memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                             int nid);
void* memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                 phys_addr_t max_addr, int nid);
void* memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                   phys_addr_t max_addr, int nid);

// Hands all free memory to the page allocator.
void memblock_free_all();
void memblock_free_late(phys_addr_t base, phys_addr_t size);
void memblock_dump_all();
// Writes the region list of one array as the debug view shows it; returns
// the length written (at most size - 1).
int memblock_debug_show(const memblock_array* type, char* buf, size_t size);
// Creates the debugfs directory "memblock" with the views of both arrays.
int memblock_init_debugfs();
int early_memblock(char* p);
ORVEK_C_END

inline void* memblock_alloc(phys_addr_t size, phys_addr_t align)
{
    return memblock_alloc_try_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}
inline void* memblock_alloc_raw(phys_addr_t size, phys_addr_t align)
{
    return memblock_alloc_try_nid_raw(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}
inline phys_addr_t memblock_phys_alloc(phys_addr_t size, phys_addr_t align)
{
    return memblock_phys_alloc_range(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
}

ORVEK_C_BEGIN
// The first page frame the allocators may use.
extern unsigned long min_low_pfn;
ORVEK_C_END

}  // namespace orvek
