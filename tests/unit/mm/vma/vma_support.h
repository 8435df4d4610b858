// Address spaces built by hand for the mapping layer's tests: the caches,
// a fresh mm_struct, VMAs linked into it, and anonymous pages entered into
// its page tables as a first fault would enter them.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include <orvek/arch/mmu_context.h>
#include <orvek/maple_tree.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/rmap.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/tlb.h>

namespace vma_test {

inline void make_caches()
{
    static bool maple_ready;
    if (!maple_ready) {
        orvek::maple_tree_init();
        maple_ready = true;
    }
    orvek::proc_caches_init();
    orvek::anon_vma_init();
    orvek::init_zero_pfn();
}

// When set, every page request asks it first and fails when it returns
// true (the requests are wrapped at link time).
extern bool (*refuse_page)();

class MmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_caches();
        mm = orvek::mm_alloc();
        ASSERT_NE(mm, nullptr);
    }
    void TearDown() override
    {
        if (mm)
            orvek::mmput(mm);
    }

    // An anonymous private VMA over [start, end) with flags, linked into m.
    orvek::vm_area_struct* add_vma(orvek::mm_struct* m, unsigned long start, unsigned long end,
                                   unsigned long flags = orvek::VM_READ | orvek::VM_WRITE | orvek::VM_MAYREAD |
                                                         orvek::VM_MAYWRITE)
    {
        orvek::vm_area_struct* vma = orvek::vm_area_alloc(m);
        EXPECT_NE(vma, nullptr);
        vma->vm_start = start;
        vma->vm_end = end;
        vma->vm_flags = flags;
        vma->vm_ops = nullptr;
        vma->vm_page_prot = orvek::vm_get_page_prot(flags);
        EXPECT_EQ(orvek::insert_vm_struct(m, vma), 0);
        orvek::vm_stat_account(m, flags, long(orvek::vma_pages(vma)));
        return vma;
    }
    orvek::vm_area_struct* add_vma(unsigned long start, unsigned long end,
                                   unsigned long flags = orvek::VM_READ | orvek::VM_WRITE | orvek::VM_MAYREAD |
                                                         orvek::VM_MAYWRITE)
    {
        return add_vma(mm, start, end, flags);
    }

    // The PTE of addr in m, or null without a table.
    static orvek::pte_t* pte_of(orvek::mm_struct* m, unsigned long addr)
    {
        orvek::pgd_t e = m->pgd[orvek::pgd_index(addr)];
        if (!e)
            return nullptr;
        return reinterpret_cast<orvek::pte_t*>(std::uintptr_t(e)) + orvek::pte_index(addr);
    }

    // Enters a new anonymous page at addr as a write fault would: written,
    // accessed, exclusive to the VMA; returns it. Its first byte is fill.
    static orvek::page* fault_anon(orvek::vm_area_struct* vma, unsigned long addr, unsigned char fill)
    {
        orvek::mm_struct* m = vma->vm_mm;
        EXPECT_EQ(orvek::__anon_vma_prepare(vma), 0);
        orvek::pgd_t* pmd = &m->pgd[orvek::pgd_index(addr)];
        if (!*pmd) {
            EXPECT_EQ(orvek::__pte_alloc(m, pmd), 0);
        }
        orvek::page* pg = orvek::alloc_page(orvek::GFP_HIGHUSER_MOVABLE | orvek::__GFP_ZERO);
        EXPECT_NE(pg, nullptr);
        static_cast<unsigned char*>(orvek::page_address(pg))[0] = fill;
        orvek::folio_add_new_anon_rmap(orvek::page_folio(pg), vma, addr);
        orvek::inc_mm_counter(m, orvek::MM_ANONPAGES);
        *pte_of(m, addr) = orvek::pfn_pte(orvek::page_to_pfn(pg), vma->vm_page_prot | orvek::_PAGE_RW |
                                                                       orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED);
        return pg;
    }

    orvek::mm_struct* mm = nullptr;
};

}  // namespace vma_test
