// Describes the simulated board's RAM to the boot-time allocator as the
// platform's start-up does, and lays out the zones over it.
#pragma once

#include <orvek/host/platform.h>
#include <orvek/memblock.h>
#include <orvek/mm.h>
#include <orvek/percpu_alloc.h>

namespace mmtest {

inline void describe_host_memory_and_zones()
{
    const orvek::host_memory_map* map = orvek::host_get_memory_map();
    for (unsigned i = 0; i < map->nr_memory; ++i)
        orvek::memblock_add(map->memory[i].base, map->memory[i].size);
    for (unsigned i = 0; i < map->nr_reserved; ++i)
        orvek::memblock_reserve(map->reserved[i].base, map->reserved[i].size);
    orvek::memblock_allow_resize();
    orvek::setup_per_cpu_areas();
    unsigned long max_zone_pfn[orvek::MAX_NR_ZONES] = {orvek::PFN_DOWN(orvek::memblock_end_of_DRAM()), 0};
    orvek::lowmem_end_frame = max_zone_pfn[0];
    orvek::free_area_init(max_zone_pfn);
}

}  // namespace mmtest
