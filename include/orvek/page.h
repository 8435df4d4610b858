// Page records of the memory map.
//
// TODO(interim): the least of the page allocator's interface that the
// library's data-movement code needs, until the memory allocators provide
// the real records: a fixed memory map over the first 128 MB of RAM, a small
// pool of pages for alloc_pages, and references that only count.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>

#if __has_include(<orvek/arch/page.h>)
#include <orvek/arch/page.h>
#else
// TODO(interim): a target whose page header is not there yet uses the
// board's values (4 KB pages, RAM linearly mapped at 0xc0000000).
namespace orvek {
constexpr unsigned PAGE_SHIFT = 12;
constexpr unsigned long PAGE_SIZE = 1ul << PAGE_SHIFT;
constexpr unsigned long PAGE_MASK = ~(PAGE_SIZE - 1);
constexpr unsigned long PAGE_OFFSET = 0xc0000000ul;
inline phys_addr_t __pa(const volatile void* kaddr) { return phys_addr_t(uintptr_t(kaddr) - PAGE_OFFSET); }
inline void* __va(phys_addr_t paddr) { return reinterpret_cast<void*>(uintptr_t(paddr) + PAGE_OFFSET); }
}  // namespace orvek
#endif

namespace orvek {

// Flag bits of page::flags.
constexpr unsigned PG_head = 6;
constexpr unsigned PG_dcache_clean = 13;

struct page {
    unsigned long flags;
    unsigned long compound_head;  // on a tail page: its head's address | 1
    unsigned int compound_order;  // on a head page
    atomic_t _refcount;
};

// Records in the interim memory map: one per page of the first 128 MB.
constexpr unsigned long INTERIM_MEM_MAP_PAGES = 32768;
extern page mem_map[];

// The record of a page of the kernel's linear mapping (no high memory).
inline page* virt_to_page(const volatile void* addr)
{
    return mem_map + (__pa(addr) >> PAGE_SHIFT);
}
inline void* page_address(const page* p) { return __va(phys_addr_t(p - mem_map) << PAGE_SHIFT); }
inline unsigned long page_to_pfn(const page* p) { return static_cast<unsigned long>(p - mem_map); }
inline page* pfn_to_page(unsigned long pfn) { return mem_map + pfn; }

inline bool PageHead(const page* p) { return p->flags & (1ul << PG_head); }
inline bool PageTail(const page* p) { return p->compound_head & 1; }
inline page* compound_head(page* p)
{
    return PageTail(p) ? reinterpret_cast<page*>(p->compound_head - 1) : p;
}
inline const page* compound_head(const page* p) { return compound_head(const_cast<page*>(p)); }
// The order of the compound page a head page starts; 0 for a single page.
inline unsigned compound_order(const page* p) { return PageHead(p) ? p->compound_order : 0; }
inline unsigned long page_size(const page* p) { return PAGE_SIZE << compound_order(p); }

inline void get_page(page* p) { atomic_add_return(1, &compound_head(p)->_refcount); }
inline int page_ref_count(const page* p) { return atomic_read(&compound_head(p)->_refcount); }
ORVEK_C_BEGIN
// Drops a reference; the interim pool takes a page back only through
// __free_pages.
void put_page(page* p);
// 2^order contiguous pages (a compound page when __GFP_COMP is given), or
// null.
page* alloc_pages(gfp_t gfp, unsigned int order);
void __free_pages(page* p, unsigned int order);
ORVEK_C_END
inline page* alloc_page(gfp_t gfp) { return alloc_pages(gfp, 0); }

// Marks p as the head of a compound page of 2^order pages.
void prep_compound_page(page* p, unsigned int order);

}  // namespace orvek
