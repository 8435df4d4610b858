// Temporary mappings before the page allocator exists: 16 slots of up to
// 256 KB (64 fixmap pages) at the top of the address space, slot i at
// 0xffbe0000 + i * 0x40000. Boot-time only; single-threaded, no locks.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned long FIX_BTMAPS_BASE = 0xffbe0000;
constexpr unsigned long FIX_BTMAP_SLOT_SIZE = 0x40000;
constexpr int FIX_BTMAPS_SLOTS = 16;
constexpr unsigned NR_FIX_BTMAPS = 64;

ORVEK_C_BEGIN
void early_ioremap_setup();
// Maps the range (uncached, guarded); the address of phys, or null.
void* early_ioremap(phys_addr_t phys, unsigned long size);
// The same as memory (normal kernel protection).
void* early_memremap(phys_addr_t phys, unsigned long size);
// Releases a mapping; size must be the one given when it was made.
void early_iounmap(void* addr, unsigned long size);
void early_memunmap(void* addr, unsigned long size);
u32 early_memremap_pgprot_adjust(phys_addr_t phys, unsigned long size, u32 prot);
// Copies physical memory through early mappings.
void copy_from_early_mem(void* dest, phys_addr_t src, unsigned long size);
void early_ioremap_reset();
int early_ioremap_debug_setup(char* arg);
// Reports slots still in use (a late initcall); 1 when there are any.
int check_early_ioremap_leak();
ORVEK_C_END

}  // namespace orvek
