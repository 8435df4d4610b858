// TODO(interim): the memory entry points of start-up before the memory core
// exists. Boot-time allocations come from the interim heap.
#include <orvek/memblock.h>
#include <orvek/slab.h>
#include <orvek/start_services.h>

namespace orvek {

[[gnu::weak]] void mm_core_init() {}
[[gnu::weak]] void setup_per_cpu_pageset() {}
[[gnu::weak]] void init_mm_internals() {}
[[gnu::weak]] void page_alloc_init_late() {}
[[gnu::weak]] void anon_vma_init() {}
[[gnu::weak]] void pagecache_init() {}
[[gnu::weak]] gfp_t gfp_allowed_mask = 0x03ffffff;
[[gnu::weak]] unsigned long min_low_pfn;
[[gnu::weak]] void setup_initial_init_mm(void*, void*, void*, void*) {}

}  // namespace orvek
