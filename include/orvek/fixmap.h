// The fixmap: fixed virtual pages counted down from the top of the address
// space. Index i maps the page at 0xfffff000 - i * 4096 (0 to 1,055);
// indices 0 to 31 are the platform's permanent entries, 32 to 1,055 the
// slots of the boot-time temporary mappings.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned long FIXADDR_TOP = 0xfffff000;
constexpr unsigned FIX_PERMANENT_ENTRIES = 32;
constexpr unsigned FIX_BTMAP_END = FIX_PERMANENT_ENTRIES;
constexpr unsigned FIX_BTMAP_BEGIN = 1055;
constexpr unsigned __end_of_fixed_addresses = 1056;
constexpr unsigned long FIXADDR_START = FIXADDR_TOP - __end_of_fixed_addresses * 4096;

constexpr unsigned long fix_to_virt(unsigned idx) { return FIXADDR_TOP - (unsigned long)idx * 4096; }
constexpr unsigned virt_to_fix(unsigned long addr) { return unsigned((FIXADDR_TOP - (addr & ~0xffful)) >> 12); }

ORVEK_C_BEGIN
// Maps the fixmap page of idx to the physical page with the protection, or
// clears it when the protection is 0. An index above 1,055 is a warning.
void __set_fixmap(unsigned idx, phys_addr_t phys, u32 prot);
ORVEK_C_END

}  // namespace orvek
