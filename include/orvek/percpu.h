// Per-CPU data. This build has one CPU, so a per-CPU variable is one object.
//
// TODO(interim): dynamic per-CPU areas come from kmalloc until the per-CPU
// allocator exists; the memory allocators replace the implementation.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// A per-CPU area of size bytes (zeroed), aligned to align; null on failure.
void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void free_percpu(void* ptr);
ORVEK_C_END

// The running CPU's instance of a per-CPU object.
template <typename T>
inline T* this_cpu_ptr(T* p) { return p; }
template <typename T>
inline T* per_cpu_ptr(T* p, int) { return p; }

}  // namespace orvek
