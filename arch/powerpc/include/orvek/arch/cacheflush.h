// Cache maintenance of the e500 core, whose instruction and data caches are
// separate: code written through the data cache must be written back and the
// instruction cache invalidated before it runs. Lines are 32 bytes.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct folio;
struct page;
struct vm_area_struct;
struct mm_struct;
struct kmem_cache;

constexpr unsigned L1_CACHE_LINE = 32;

// The cache lines that hold [start, stop): the first line's address and the
// number of lines (0 for an empty range).
struct cache_span {
    unsigned long first;
    unsigned long lines;
};
constexpr cache_span cache_lines_of(unsigned long start, unsigned long stop)
{
    unsigned long first = start & ~(unsigned long)(L1_CACHE_LINE - 1);
    return {first, stop > start ? (stop - first + L1_CACHE_LINE - 1) / L1_CACHE_LINE : 0};
}

ORVEK_C_BEGIN
void flush_icache_range(unsigned long start, unsigned long stop);
// The same for the one line that holds addr: a few words that never cross a
// line (the signal frames' return trampolines).
void flush_icache_line(unsigned long addr);
void flush_dcache_icache_folio(folio* f);
void flush_icache_user_page(vm_area_struct* vma, page* pg, unsigned long addr, int len);
// Zero or copy a page for a user; the page is no longer data-cache clean.
void clear_user_page(void* addr, unsigned long vaddr, page* pg);
void copy_user_page(void* vto, void* vfrom, unsigned long vaddr, page* pg);

// Page-table pages. Caches of tables of 2^n pointers, index n.
constexpr int MAX_PGTABLE_INDEX_SIZE = 0xf;
extern kmem_cache* pgtable_cache[MAX_PGTABLE_INDEX_SIZE + 1];
void pgtable_cache_add(unsigned int shift);
// A zeroed page-table page (kernel or user), or null.
unsigned long* pte_fragment_alloc(mm_struct* mm, int kernel);
void pte_fragment_free(unsigned long* table, int kernel);
ORVEK_C_END

}  // namespace orvek
