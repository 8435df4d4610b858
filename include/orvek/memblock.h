// The boot-time region allocator's view of memory.
//
// TODO(interim): the memory regions are recorded and summed only; the
// allocator itself comes with the memory core.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// Adds a physical range to the memory regions; 0 or a negative error.
int memblock_add(phys_addr_t base, phys_addr_t size);
// The sum of the sizes of all memory regions.
phys_addr_t memblock_phys_mem_size();
ORVEK_C_END

}  // namespace orvek
