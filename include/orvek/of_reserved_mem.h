// Reserved memory regions: the children of "/reserved-memory" that the early
// scan of the flattened tree hands over.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// Records one region of the flattened-tree node (name with unit address); a
// base and size of 0 name a region to be allocated later.
void fdt_reserved_mem_save_node(unsigned long node, const char* uname, phys_addr_t base, phys_addr_t size);
// Completes the recorded regions once the scan is done.
void fdt_init_reserved_mem();
ORVEK_C_END

}  // namespace orvek
