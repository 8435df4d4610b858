// The kernel TLB flush used by the virtual-area code.
#pragma once

#if __has_include(<orvek/arch/tlbflush.h>)
#include <orvek/arch/tlbflush.h>
#else
namespace orvek {
// TODO(interim): the board's TLB maintenance comes with its memory set-up;
// until then no kernel translation outside the boot mapping is cached.
inline void flush_tlb_kernel_range(unsigned long, unsigned long) {}
}  // namespace orvek
#endif
