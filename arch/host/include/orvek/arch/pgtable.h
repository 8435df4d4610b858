// The page-table format of the board, used unchanged on the simulated board
// (<orvek/pte.h>, shared by both targets with the TLB-miss permission rule).
#pragma once

#include <orvek/compiler.h>
#include <orvek/pte.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// Whether a no-fault copy may read kernel memory at unsafe_src: at or above
// the kernel's base; the size is not examined.
bool copy_from_kernel_nofault_allowed(const void* unsafe_src, size_t size);
// Copies one unit of 1, 2 or 4 bytes when both sides can be reached: in the
// kernel window (0xc0000000 up to the libraries) that is the RAM and the
// kernel mappings of the page tables, and for the destination only the pages
// whose page attributes allow writes; outside it, the test program's own
// memory. true when done.
bool copy_kernel_unit_nofault(void* dst, const void* src, unsigned size);
ORVEK_C_END

}  // namespace orvek
