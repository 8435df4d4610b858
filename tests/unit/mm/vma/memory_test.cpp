// The user page tables below the VMAs: which tables free_pgd_range frees,
// zaps that keep private copies, and the bad-page-map reports.
#include <random>
#include <set>

#include <orvek/jiffies.h>

#include "lib/test_support.h"
#include "vma_support.h"
#include "vma_internal.h"

namespace {

using orvek::vm_area_struct;

constexpr unsigned long SLOT = 1ul << 22;

class PageTables : public vma_test::MmTest {};

TEST_F(PageTables, FreePgdRangeFreesOnlySlotsInsideFloorAndCeiling)
{
    std::mt19937 rng(9122);
    for (int round = 0; round < 300; ++round) {
        // Tables in slots 0x40 .. 0x4f.
        for (unsigned s = 0x40; s < 0x50; ++s) {
            if (!mm->pgd[s]) {
                ASSERT_EQ(orvek::__pte_alloc(mm, &mm->pgd[s]), 0);
            }
        }
        unsigned long floor = (0x3f + rng() % 8) * SLOT + (rng() % 4 ? 0 : rng() % SLOT);
        unsigned long addr = floor + rng() % (4 * SLOT);
        unsigned long end = addr + 1 + rng() % (6 * SLOT);
        unsigned long ceiling = rng() % 5 == 0 ? 0 : end + rng() % (3 * SLOT);
        orvek::mmu_gather tlb;
        orvek::tlb_gather_mmu(&tlb, mm);
        orvek::free_pgd_range(&tlb, addr, end, floor, ceiling);
        orvek::tlb_finish_mmu(&tlb);
        unsigned long long top = ceiling ? ceiling : 1ull << 32;
        int tables = 0;
        for (unsigned s = 0x40; s < 0x50; ++s) {
            unsigned long long start = s * SLOT, stop = start + SLOT;
            bool in_range = start < end && stop > addr;
            bool freed = in_range && start >= floor && stop <= top;
            EXPECT_EQ(mm->pgd[s] == 0, freed) << std::hex << "slot " << s << " addr " << addr << " end " << end
                                             << " floor " << floor << " ceiling " << ceiling;
            tables += mm->pgd[s] != 0;
        }
        EXPECT_EQ(orvek::atomic_read(&mm->pgtables_bytes), tables * 4096);
    }
}

TEST_F(PageTables, AZapWithoutEvenCowsKeepsThePrivateCopies)
{
    vm_area_struct* vma = add_vma(0x10000000, 0x10002000);
    fault_anon(vma, 0x10000000, 1);
    orvek::zap_details keep = {nullptr, false};
    orvek::zap_page_range_single(vma, 0x10000000, 0x2000, &keep);
    EXPECT_NE(*pte_of(mm, 0x10000000), 0u);
    EXPECT_EQ(get_mm_counter(mm, orvek::MM_ANONPAGES), 1u);
    orvek::zap_page_range_single(vma, 0x10000000, 0x2000, nullptr);
    EXPECT_EQ(*pte_of(mm, 0x10000000), 0u);
    EXPECT_EQ(get_mm_counter(mm, orvek::MM_ANONPAGES), 0u);
}

TEST_F(PageTables, AStraySpecialPteIsABadPageMap)
{
    vm_area_struct* vma = add_vma(0x10000000, 0x10002000);
    orvek::bad_pte_state = {};
    libtest::log_capture log;
    orvek::pte_t special = orvek::pfn_pte(0x123, orvek::_PAGE_PRESENT | orvek::_PAGE_SPECIAL);
    EXPECT_EQ(orvek::vm_normal_page(vma, 0x10000000, special), nullptr);
    EXPECT_NE(log.text().find("BUG: Bad page map in process"), std::string::npos);
    EXPECT_NE(log.text().find("pte:00123801"), std::string::npos) << log.text();
    // The zero page and raw-frame VMAs are not reported.
    log.clear();
    EXPECT_EQ(orvek::vm_normal_page(vma, 0x10000000,
                                    orvek::pfn_pte(orvek::zero_pfn, orvek::_PAGE_PRESENT | orvek::_PAGE_SPECIAL)),
              nullptr);
    vma->vm_flags |= orvek::VM_PFNMAP;
    EXPECT_EQ(orvek::vm_normal_page(vma, 0x10000000, special), nullptr);
    EXPECT_EQ(log.text(), "");
    vma->vm_flags &= ~orvek::VM_PFNMAP;
    orvek::bad_pte_state = {};
}

TEST_F(PageTables, BadPageMapReportsAreLimitedToSixtyAMinute)
{
    vm_area_struct* vma = add_vma(0x10000000, 0x10002000);
    orvek::bad_pte_state = {};
    orvek::pte_t special = orvek::pfn_pte(0x123, orvek::_PAGE_PRESENT | orvek::_PAGE_SPECIAL);
    libtest::log_capture log;
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t p = log.text().find(what); p != std::string::npos; p = log.text().find(what, p + 1))
            ++n;
        return n;
    };
    for (int i = 0; i < 61; ++i)
        orvek::print_bad_pte(vma, 0x10000000, special, nullptr);
    EXPECT_EQ(count("BUG: Bad page map in process"), 60u);
    EXPECT_EQ(orvek::bad_pte_state.nr_unshown, 1u);
    // A minute after the burst began the count is reported and a new burst
    // starts.
    orvek::bad_pte_state.resume = orvek::jiffies - 1;
    orvek::print_bad_pte(vma, 0x10000000, special, nullptr);
    EXPECT_NE(log.text().find("BUG: Bad page map: 1 messages suppressed"), std::string::npos);
    EXPECT_EQ(count("BUG: Bad page map in process"), 61u);
    orvek::bad_pte_state = {};
}

}  // namespace
