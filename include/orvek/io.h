// Device register mappings and accessors.
#pragma once

#include <orvek/arch/io.h>
#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// Maps size bytes of device registers at the physical address (uncached,
// guarded); the address or null (also for a size of 0).
void __iomem* ioremap(phys_addr_t addr, size_t size);
// Undoes ioremap; an address that ioremap did not return is left alone.
void iounmap(volatile void __iomem* addr);
ORVEK_C_END

}  // namespace orvek
