// The TLB gather: while the entries of one address space are cleared, it
// collects the range to flush, the pages whose last mapping went and the
// page tables that were unhooked; it flushes once, then frees the pages, and
// frees the tables after an RCU grace period so that lock-free walkers never
// read a freed table. A gather lives on its caller's stack.
#pragma once

#include <orvek/compiler.h>
#include <orvek/rcupdate.h>
#include <orvek/types.h>

namespace orvek {

struct mm_struct;
struct page;
struct vm_area_struct;

// A batch of queued pages: the embedded one of a gather (8 slots), or one
// whole page (1021 slots).
// The page pointers follow the header.
struct mmu_gather_batch {
    mmu_gather_batch* next;
    unsigned int nr;
    unsigned int max;
    page** pages() { return reinterpret_cast<page**>(this + 1); }
};
constexpr unsigned MMU_GATHER_BUNDLE = 8;
constexpr unsigned MAX_GATHER_BATCH = (4096 - 3 * sizeof(void*)) / sizeof(void*);
constexpr unsigned MAX_GATHER_BATCH_COUNT = 9;
static_assert(MAX_GATHER_BATCH == 1021);

// A page of unhooked page tables, freed after a grace period.
struct mmu_table_batch {
    rcu_head rcu;
    unsigned int nr;
    void** tables() { return reinterpret_cast<void**>(this + 1); }
};
constexpr unsigned MAX_TABLE_BATCH = (4096 - sizeof(mmu_table_batch)) / sizeof(void*);
static_assert(MAX_TABLE_BATCH == 1021);

struct mmu_gather {
    mm_struct* mm;
    mmu_table_batch* batch;
    unsigned long start;  // the range to flush; empty: 0xc0000000 to 0
    unsigned long end;
    unsigned int fullmm : 1;
    unsigned int need_flush_all : 1;
    unsigned int freed_tables : 1;
    unsigned int delayed_rmap : 1;
    unsigned int cleared_ptes : 1;
    unsigned int cleared_pmds : 1;
    unsigned int cleared_puds : 1;
    unsigned int cleared_p4ds : 1;
    unsigned int vma_exec : 1;
    unsigned int vma_huge : 1;
    unsigned int vma_pfn : 1;
    unsigned int batch_count;
    mmu_gather_batch* active;
    mmu_gather_batch local;
    page* __pages[MMU_GATHER_BUNDLE];
    unsigned int page_size;
};

ORVEK_C_BEGIN
void tlb_gather_mmu(mmu_gather* tlb, mm_struct* mm);
void tlb_gather_mmu_fullmm(mmu_gather* tlb, mm_struct* mm);
// Flushes, frees everything queued and ends the gather.
void tlb_finish_mmu(mmu_gather* tlb);
// Queues a page whose last mapping was removed: true when the caller must
// flush now (the batches are full).
bool __tlb_remove_page_size(mmu_gather* tlb, page* pg, int page_size);
// Queues an unhooked page table (freed after a grace period).
void tlb_remove_table(mmu_gather* tlb, void* table);
// Flushes the TLB if needed and frees what is queued now.
void tlb_flush_mmu(mmu_gather* tlb);
// Flushes the translations of the gathered range (no page is freed).
void tlb_flush_mmu_tlbonly(mmu_gather* tlb);
// The traits of the VMA about to be zapped, and the flush a raw-frame VMA
// needs at its end (neither for a whole-address-space gather).
void tlb_start_vma(mmu_gather* tlb, vm_area_struct* vma);
void tlb_end_vma(mmu_gather* tlb, vm_area_struct* vma);
ORVEK_C_END

inline void __tlb_adjust_range(mmu_gather* tlb, unsigned long address, unsigned long range_size)
{
    if (address < tlb->start)
        tlb->start = address;
    if (address + range_size > tlb->end)
        tlb->end = address + range_size;
}
inline void tlb_remove_tlb_entry(mmu_gather* tlb, unsigned long address)
{
    __tlb_adjust_range(tlb, address, 4096);
    tlb->cleared_ptes = 1;
}
inline void pte_free_tlb(mmu_gather* tlb, unsigned long address)
{
    __tlb_adjust_range(tlb, address, 4096);
    tlb->freed_tables = 1;
    tlb->cleared_pmds = 1;
}
inline void tlb_change_page_size(mmu_gather* tlb, unsigned int page_size)
{
    if (tlb->page_size && tlb->page_size != page_size && !tlb->fullmm && !tlb->need_flush_all)
        tlb_flush_mmu(tlb);
    tlb->page_size = page_size;
}

}  // namespace orvek
