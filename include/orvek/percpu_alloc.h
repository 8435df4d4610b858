// Dynamic per-CPU areas. This build has one CPU, so an area is one object.
//
// TODO(interim): served by kmalloc until the per-CPU allocator exists; the
// memory allocators replace the implementation behind this interface.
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

}  // namespace orvek
