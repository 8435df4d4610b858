// What the memory-mapping layer asks of the MMU for one address space, on the
// simulated board: its top-level table, its context (the simulated board
// tags translations by directory, so a context is only bookkeeping), its PTE
// tables, the flushes of its translations and the copy of a user page.
#pragma once

#include <orvek/arch/tlbflush.h>
#include <orvek/compiler.h>
#include <orvek/pte.h>

namespace orvek {

struct mm_struct;
struct task_struct;
struct vm_area_struct;
struct mmu_gather;
struct page;

ORVEK_C_BEGIN
// A zeroed top-level table for a user address space, or null; its release.
pgd_t* pgd_alloc(mm_struct* mm);
void pgd_free(mm_struct* mm, pgd_t* pgd);
// The address space's context: 0, or a negative error.
int init_new_context(task_struct* t, mm_struct* mm);
void destroy_context(mm_struct* mm);
// A zeroed PTE table (kernel or user), or null; its release.
unsigned long* pte_fragment_alloc(mm_struct* mm, int kernel);
void pte_fragment_free(unsigned long* table, int kernel);
// The protection of user pages for an area's flags (read 1, write 2, exec 4,
// shared 8): the board's table.
pte_t vm_get_page_prot(unsigned long vm_flags);
// Drops the translations of an address space, of one of its pages, or of the
// address space a gather works on.
void local_flush_tlb_mm(mm_struct* mm);
void local_flush_tlb_page(vm_area_struct* vma, unsigned long vmaddr);
void tlb_flush(mmu_gather* tlb);
// Copies (zeroes) a page for a user mapping at vaddr.
void copy_user_page(void* vto, void* vfrom, unsigned long vaddr, page* pg);
void clear_user_page(void* addr, unsigned long vaddr, page* pg);
// The simulated board fetches no instructions: nothing to make coherent.
inline void flush_icache_user_page(vm_area_struct*, page*, unsigned long, int) {}
// Stores nr entries from ptep, each one frame above the one before.
void set_ptes(mm_struct* mm, unsigned long addr, pte_t* ptep, pte_t pte, unsigned int nr);
// Adds the access bits of entry to the PTE: 1 when it changed (its
// translation is then flushed), else 0.
int ptep_set_access_flags(vm_area_struct* vma, unsigned long address, pte_t* ptep, pte_t entry, int dirty);
ORVEK_C_END

inline void flush_tlb_mm(mm_struct* mm) { local_flush_tlb_mm(mm); }
inline void flush_tlb_page(vm_area_struct* vma, unsigned long vmaddr) { local_flush_tlb_page(vma, vmaddr); }

}  // namespace orvek
