// TODO(interim): the memory entry points of start-up before the memory core
// exists. Boot-time allocations come from the interim heap.
#include <orvek/memblock.h>
#include <orvek/slab.h>
#include <orvek/start_services.h>

namespace orvek {

[[gnu::weak]] void setup_per_cpu_areas() {}
[[gnu::weak]] void mm_core_init() {}
[[gnu::weak]] void kmem_cache_init_late() {}
[[gnu::weak]] void setup_per_cpu_pageset() {}
[[gnu::weak]] void init_mm_internals() {}
[[gnu::weak]] void page_alloc_init_late() {}
[[gnu::weak]] void anon_vma_init() {}
[[gnu::weak]] void pagecache_init() {}
[[gnu::weak]] gfp_t gfp_allowed_mask = 0x03ffffff;
[[gnu::weak]] unsigned long min_low_pfn;
// Reservations are not recorded: the interim blocks never come from RAM
// outside the image. Every address below the sum of the regions counts as
// memory, as on a board with one block from 0.
[[gnu::weak]] int memblock_reserve(phys_addr_t, phys_addr_t) { return 0; }
[[gnu::weak]] bool memblock_is_memory(phys_addr_t addr) { return addr < memblock_phys_mem_size(); }
[[gnu::weak]] void memblock_enforce_memory_limit(phys_addr_t) {}
[[gnu::weak]] void memblock_allow_resize() {}
[[gnu::weak]] void memblock_dump_all() {}
// The interim blocks stay allocated.
[[gnu::weak]] void memblock_free(void*, size_t) {}
[[gnu::weak]] void setup_initial_init_mm(void*, void*, void*, void*) {}
// Boot-time blocks are never freed, so the block is over-allocated and its
// start rounded up to the alignment asked for.
[[gnu::weak]] void* memblock_alloc(size_t size, size_t align)
{
    if (align < 8)
        align = 8;
    auto* p = static_cast<char*>(kzalloc(size + align - 1, GFP_KERNEL));
    if (!p)
        return nullptr;
    auto a = reinterpret_cast<unsigned long>(p);
    return p + ((align - a % align) % align);
}

}  // namespace orvek
