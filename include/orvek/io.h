// Mapping device registers into the kernel's address space.
//
// TODO(interim): until the MMU layer provides I/O mappings, a mapping is a
// private zeroed block of the requested size (so code that maps, touches and
// unmaps registers runs, without reaching any device), and a port mapping is
// the port number as a cookie at the legacy I/O base 0.
#pragma once

#include <orvek/arch/io.h>
#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// Port-mapping cookies lie in the first 64 K of the address space.
constexpr unsigned long ISA_IO_SPACE = 0x10000;

ORVEK_C_BEGIN
void* ioremap(phys_addr_t addr, size_t size);
void* ioremap_wc(phys_addr_t addr, size_t size);
void iounmap(volatile void* addr);
void* ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void* addr);
ORVEK_C_END

inline void* ioremap_uc(phys_addr_t addr, size_t size) { return ioremap(addr, size); }

}  // namespace orvek
