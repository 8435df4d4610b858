// Whole pages for kernel use.
//
// TODO(interim): served from the start-up heap until the page allocator
// exists; the memory allocators replace the implementation behind it.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// 2^order contiguous 4,096-byte pages (zeroed with __GFP_ZERO), or 0.
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
// Address 0 is ignored.
void free_pages(unsigned long addr, unsigned int order);
ORVEK_C_END

inline unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp | __GFP_ZERO, 0); }
inline void free_page(unsigned long addr) { free_pages(addr, 0); }

}  // namespace orvek
