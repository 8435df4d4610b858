// Mapping device registers into the kernel's address space.
#pragma once

#include <orvek/arch/io.h>
#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// Port-mapping cookies lie in the first 64 K of the address space.
constexpr unsigned long ISA_IO_SPACE = 0x10000;

ORVEK_C_BEGIN
// Maps size bytes of device registers at the physical address (uncached,
// guarded); the address or null (also for a size of 0).
void __iomem* ioremap(phys_addr_t addr, size_t size);
void __iomem* ioremap_wc(phys_addr_t addr, size_t size);
// Undoes ioremap; an address that ioremap did not return is left alone.
void iounmap(volatile void __iomem* addr);
// TODO(interim): a port mapping is the port number as a cookie at the legacy
// I/O base 0, until the PCI I/O space is mapped.
void __iomem* ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void __iomem* addr);
ORVEK_C_END

inline void __iomem* ioremap_uc(phys_addr_t addr, size_t size) { return ioremap(addr, size); }

}  // namespace orvek
