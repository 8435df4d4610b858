// Translation maintenance of the simulated board. User addresses are
// translated through a small software TLB tagged with the page directory it
// was filled from; only these calls invalidate it, so a page-table change
// that is not followed by its flush is seen by the next user access exactly
// as stale hardware translations would be.
#pragma once

#include <orvek/pte.h>
#include <orvek/types.h>

namespace orvek {

// Drops every cached translation.
void local_flush_tlb_all();
// Drops the translations filled from one address space's page directory (the
// directory's kernel address), or the one of its page that maps addr.
void host_flush_tlb_pgdir(unsigned long page_dir);
void host_flush_tlb_page(unsigned long page_dir, unsigned long addr);
// Kernel translations are the host's own; nothing is cached for them.
inline void flush_tlb_kernel_range(unsigned long, unsigned long) {}
// The software TLB fills itself on the next user access: a fault has nothing
// to load ahead of it.
struct mm_struct;
inline void tlb_preload(mm_struct*, unsigned long, pte_t, tlb_access) {}

}  // namespace orvek
