// Walks over user page tables: the generic range walk with its callback
// table, and the search for the PTEs of a VMA that map a run of frames.
#pragma once

#include <orvek/compiler.h>
#include <orvek/pte.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

namespace orvek {

struct mm_struct;
struct vm_area_struct;
struct mm_walk;

// How a level callback asks the walk to go on below its entry.
enum page_walk_action { ACTION_SUBTREE = 0, ACTION_CONTINUE = 1, ACTION_AGAIN = 2 };
// How the caller holds mmap_lock (documentation only).
enum page_walk_lock { PGWALK_RDLOCK = 0, PGWALK_WRLOCK = 1, PGWALK_WRLOCK_VERIFY = 2 };

// Callbacks return 0 to go on; any other value ends the walk as its result.
// The four entry levels all see the one top-level entry.
struct mm_walk_ops {
    int (*pgd_entry)(pgd_t* pgd, unsigned long addr, unsigned long next, mm_walk* walk);
    int (*p4d_entry)(pgd_t* p4d, unsigned long addr, unsigned long next, mm_walk* walk);
    int (*pud_entry)(pgd_t* pud, unsigned long addr, unsigned long next, mm_walk* walk);
    int (*pmd_entry)(pgd_t* pmd, unsigned long addr, unsigned long next, mm_walk* walk);
    int (*pte_entry)(pte_t* pte, unsigned long addr, unsigned long next, mm_walk* walk);
    // depth 0: an empty top-level entry; -1: outside every VMA or a skipped VMA.
    int (*pte_hole)(unsigned long addr, unsigned long next, int depth, mm_walk* walk);
    int (*hugetlb_entry)(pte_t* pte, unsigned long hmask, unsigned long addr, unsigned long next, mm_walk* walk);
    // 0 walk the VMA, > 0 skip it, < 0 stop with that error.
    int (*test_walk)(unsigned long addr, unsigned long next, mm_walk* walk);
    int (*pre_vma)(unsigned long start, unsigned long end, mm_walk* walk);
    void (*post_vma)(mm_walk* walk);
    page_walk_lock walk_lock;
};

struct mm_walk {
    const mm_walk_ops* ops;
    mm_struct* mm;
    pgd_t* pgd;
    vm_area_struct* vma;
    page_walk_action action;
    bool no_vma;
    void* private_;
};

// The mapping-search record of page_vma_mapped_walk.
constexpr unsigned PVMW_SYNC = 0x1;
constexpr unsigned PVMW_MIGRATION = 0x2;
struct page_vma_mapped_walk {
    unsigned long pfn;
    unsigned long nr_pages;
    unsigned long pgoff;
    vm_area_struct* vma;
    unsigned long address;
    pgd_t* pmd;
    pte_t* pte;
    spinlock_t* ptl;
    unsigned int flags;
};

ORVEK_C_BEGIN
// Walks [start, end) of mm: 0, -EINVAL, or the first non-zero callback result.
int walk_page_range(mm_struct* mm, unsigned long start, unsigned long end, const mm_walk_ops* ops, void* private_);
// The next PTE of the VMA mapping one of the frames (true, with ptl held),
// or false with nothing held.
bool page_vma_mapped_walk(struct page_vma_mapped_walk* pvmw);
ORVEK_C_END

inline void page_vma_mapped_walk_done(struct page_vma_mapped_walk* pvmw)
{
    if (pvmw->ptl)
        spin_unlock(pvmw->ptl);
    pvmw->ptl = nullptr;
    pvmw->pte = nullptr;
}

}  // namespace orvek
