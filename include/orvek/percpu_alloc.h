// Dynamic per-CPU areas. This build has one CPU, so the handle of an area is
// the plain kernel address of the only CPU's copy. Areas come from 32 KB
// chunks of whole pages, every area zeroed and at least 4-byte aligned.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>

namespace orvek {

// The size of a chunk's unit, the one CPU's copy: no area is larger.
constexpr unsigned PCPU_UNIT_SIZE = 32768;

// The handle of an area: with one CPU, the address of its only copy.
using percpu_area = void*;

ORVEK_C_BEGIN
// An area of size bytes aligned to align (a power of two up to 4,096); null
// for a size of 0 or above 32,768 or a bad alignment (with a warning unless
// __GFP_NOWARN), or when no memory is left. Sleeps only when gfp allows it.
percpu_area __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
percpu_area __alloc_percpu(size_t size, size_t align);
// Frees an area; null is ignored. Any context.
void free_percpu(percpu_area ptr);
// Pages backing per-CPU areas (the "Percpu:" line of the memory report).
unsigned long pcpu_nr_pages();
// Start-up: the first chunk, from the boot-time allocator, before the slab
// layer exists.
void setup_per_cpu_areas();
int percpu_enable_async();
ORVEK_C_END

}  // namespace orvek
