// Temporary device mappings before the page allocator exists: 16 slots of up
// to 256 KB in the fixed-mapping area (slot i at 0xffbe0000 + i * 0x40000).
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned long FIX_BTMAPS_BASE = 0xffbe0000;
constexpr unsigned long FIX_BTMAP_SLOT_SIZE = 0x40000;
constexpr int FIX_BTMAPS_SLOTS = 16;

ORVEK_C_BEGIN
void early_ioremap_setup();
// Maps the range; the address of phys, or null.
void* early_ioremap(phys_addr_t phys, unsigned long size);
void early_iounmap(void* addr, unsigned long size);

// The architecture's half: maps or removes one slot's pages (uncached,
// guarded). Returns false when the mapping cannot be made.
bool arch_early_ioremap_map(unsigned long virt, phys_addr_t phys, unsigned long size);
void arch_early_ioremap_unmap(unsigned long virt, unsigned long size);
ORVEK_C_END

}  // namespace orvek
