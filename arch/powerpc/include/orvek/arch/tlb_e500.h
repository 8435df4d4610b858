// TLB maintenance of the e500 core. Every per-address-space flush is a flash
// invalidation of all unprotected entries on this core; a single page is
// flushed by a search and an invalidating write.
#pragma once

#include <orvek/compiler.h>
#include <orvek/pte.h>
#include <orvek/types.h>

namespace orvek {

struct mm_struct;
struct vm_area_struct;
struct mmu_gather;

ORVEK_C_BEGIN
// Flash-invalidates every unprotected entry of both arrays.
void _tlbil_all();
void _tlbil_pid(unsigned int pid);
// Invalidates the entry that maps address for pid, if any.
void __tlbil_va(unsigned long address, unsigned int pid);

void local_flush_tlb_all();
void local_flush_tlb_mm(mm_struct* mm);
void local_flush_tlb_page(vm_area_struct* vma, unsigned long vmaddr);
void local_flush_tlb_page_psize(mm_struct* mm, unsigned long vmaddr, int psize);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end);
// Flushes the batch's address space.
void tlb_flush(mmu_gather* tlb);
// The permission table of the TLB-miss handler (<orvek/pte.h>).
extern const tlb_miss_table tlb_miss_perm_table;
ORVEK_C_END

// Writes into TLB0 the translation the TLB-miss handler would load for an
// access of kind a by mm to the user address through pte, when mm is the
// running address space with a context and pte grants that access; an entry
// already there is left alone. A fault that has just stored pte calls it, so
// that the access it returns to does not miss once more.
void tlb_preload(mm_struct* mm, unsigned long address, pte_t pte, tlb_access a);

inline void flush_tlb_mm(mm_struct* mm) { local_flush_tlb_mm(mm); }
inline void flush_tlb_page(vm_area_struct* vma, unsigned long vmaddr) { local_flush_tlb_page(vma, vmaddr); }

}  // namespace orvek
