// Mapping device registers into the kernel's address space.
#pragma once

#include <orvek/arch/io.h>
#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// Maps size bytes of device registers at the physical address (uncached,
// guarded); the address or null (also for a size of 0).
void __iomem* ioremap(phys_addr_t addr, size_t size);
void __iomem* ioremap_wc(phys_addr_t addr, size_t size);
void __iomem* ioremap_wt(phys_addr_t addr, size_t size);
void __iomem* ioremap_prot(phys_addr_t addr, size_t size, unsigned long prot);
// The platform-independent half of ioremap: an I/O area in the vmalloc
// window aligned to its size, mapped with prot; null on failure (or before
// slab is up). generic_iounmap releases it.
void __iomem* generic_ioremap_prot(phys_addr_t addr, size_t size, u32 prot);
void generic_iounmap(volatile void __iomem* addr);
// Undoes ioremap; an address that ioremap did not return is left alone.
void iounmap(volatile void __iomem* addr);
// The platform's mapping of nr I/O ports from port: on the board, the
// port's address in the mapped PCI I/O space (isa_io_base + port).
void __iomem* ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void __iomem* addr);

// memremap: a physical range mapped as memory; RAM in the linear map is
// returned as it is. Flags are tried in the order write-back, write-through,
// write-combining. Null on failure.
constexpr unsigned long MEMREMAP_WB = 0x1;
constexpr unsigned long MEMREMAP_WT = 0x2;
constexpr unsigned long MEMREMAP_WC = 0x4;
void* memremap(phys_addr_t offset, size_t size, unsigned long flags);
void memunmap(void* addr);
struct device;
// The managed form: an error pointer (-ENOMEM, -ENXIO) on failure.
void* devm_memremap(device* dev, phys_addr_t offset, size_t size, unsigned long flags);
void devm_memunmap(device* dev, void* addr);
ORVEK_C_END

inline void __iomem* ioremap_uc(phys_addr_t addr, size_t size) { return ioremap(addr, size); }

}  // namespace orvek
