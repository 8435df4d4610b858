// Device register mappings and accessors.
#pragma once

#include <orvek/arch/io.h>
#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// Maps size bytes of device registers at the physical address (uncached,
// guarded); the address or null.
void* ioremap(phys_addr_t addr, unsigned long size);
void iounmap(volatile void* addr);
ORVEK_C_END

}  // namespace orvek
