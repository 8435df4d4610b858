// The user page tables below the VMAs: which tables free_pgd_range frees,
// zaps that keep private copies, and the bad-page-map reports.
#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include <orvek/fs.h>
#include <orvek/jiffies.h>
#include <orvek/sprintf.h>

#include "lib/test_support.h"
#include "vma_support.h"
#include "vma_internal.h"

namespace {

using orvek::vm_area_struct;

// Sets up page table entries by hand, runs table freeing, zaps and bad-page reports on them, and
// compares the entries, counters, gather state and captured log with what is expected. The freeing
// test works out the fate of each slot by a rule of its own, while the zap tests place pages or
// markers first and read the entries back. The report tests share the global bad_pte_state, so
// each clears it before its first report and again at the end; otherwise reports from one would
// count against the limit in another. A log_capture has to be in place before the call whose text
// it should hold.
constexpr unsigned long SLOT = 1ul << 22;

class PageTables : public vma_test::MmTest {};

TEST_F(PageTables, FreePgdRangeFreesOnlySlotsInsideFloorAndCeiling)
{
    std::mt19937 rng(9122);
    for (int round = 0; round < 300; ++round) {
        // Tables in slots 0x40 .. 0x4f.
        for (unsigned s = 0x40; s < 0x50; ++s) {
            // Tables that survived the last round are reused, so every round starts with all 16
            // slots filled.
            if (!mm->pgd[s]) {
                ASSERT_EQ(orvek::__pte_alloc(mm, &mm->pgd[s]), 0);
            }
        }
        // The floor starts in slot 0x3f to 0x46 and is off a slot boundary in about one round of
        // four, which leaves a slot partly below it.
        unsigned long floor = (0x3f + rng() % 8) * SLOT + (rng() % 4 ? 0 : rng() % SLOT);
        unsigned long addr = floor + rng() % (4 * SLOT);
        unsigned long end = addr + 1 + rng() % (6 * SLOT);
        // A ceiling of 0 means no upper limit; about one round in five uses it.
        unsigned long ceiling = rng() % 5 == 0 ? 0 : end + rng() % (3 * SLOT);
        orvek::mmu_gather tlb;
        orvek::tlb_gather_mmu(&tlb, mm);
        orvek::free_pgd_range(&tlb, addr, end, floor, ceiling);
        orvek::tlb_finish_mmu(&tlb);
        // The top of the 32-bit address space needs a 64-bit type, since 1 << 32 does not fit in
        // 32 bits.
        unsigned long long top = ceiling ? ceiling : 1ull << 32;
        int tables = 0;
        for (unsigned s = 0x40; s < 0x50; ++s) {
            unsigned long long start = s * SLOT, stop = start + SLOT;
            bool in_range = start < end && stop > addr;
            // A table serves its whole slot, so it may go only if all of the slot lies between
            // floor and top. With floor and addr at 0x10100000, slot 0x40 is in range but starts
            // at 0x10000000, below the floor, and its table stays.
            bool freed = in_range && start >= floor && stop <= top;
            EXPECT_EQ(mm->pgd[s] == 0, freed) << std::hex << "slot " << s << " addr " << addr << " end " << end
                                             << " floor " << floor << " ceiling " << ceiling;
            tables += mm->pgd[s] != 0;
        }
        // Each table still in place accounts for one page of 4096 bytes.
        EXPECT_EQ(orvek::atomic_read(&mm->pgtables_bytes), tables * 4096);
    }
}

TEST_F(PageTables, AZapWithoutEvenCowsKeepsThePrivateCopies)
{
    vm_area_struct* vma = add_vma(0x10000000, 0x10002000);
    fault_anon(vma, 0x10000000, 1);
    // The false flag tells the zap to leave private anonymous pages alone. Passing null details,
    // as the second zap does, removes them too.
    orvek::zap_details keep = {nullptr, false};
    orvek::zap_page_range_single(vma, 0x10000000, 0x2000, &keep);
    EXPECT_NE(*pte_of(mm, 0x10000000), 0u);
    EXPECT_EQ(get_mm_counter(mm, orvek::MM_ANONPAGES), 1u);
    orvek::zap_page_range_single(vma, 0x10000000, 0x2000, nullptr);
    EXPECT_EQ(*pte_of(mm, 0x10000000), 0u);
    EXPECT_EQ(get_mm_counter(mm, orvek::MM_ANONPAGES), 0u);
}

// The gather's flush range after a zap is that of its cleared present
// entries, one page each: from the lowest to the end of the highest, within
// the zapped part; entries that are not present, or kept, do not count.
TEST_F(PageTables, AZapGrowsTheFlushRangeByItsClearedPresentEntries)
{
    constexpr unsigned long BASE = 0x10000000;
    struct Case {
        std::vector<unsigned> present;  // pages of the VMA with an anonymous page
        std::vector<unsigned> marker;   // pages with a poisoned marker entry
        unsigned from, to;              // the zapped pages [from, to)
        bool keep_anon;
        int first, last;  // the pages expected to bound the range; -1: none
    };
    // The narrower ranges show that entries outside the zapped part don't count: with pages 1, 5
    // and 12 present and [2, 10) zapped, only page 5 is cleared, so the flush range is 0x10005000
    // to 0x10006000.
    const Case cases[] = {
        {{0}, {}, 0, 16, false, 0, 0},
        {{15}, {}, 0, 16, false, 15, 15},
        {{3, 4, 9}, {}, 0, 16, false, 3, 9},
        {{0, 15}, {}, 0, 16, false, 0, 15},
        {{}, {}, 0, 16, false, -1, -1},
        {{}, {2, 7}, 0, 16, false, -1, -1},
        {{5}, {1, 12}, 0, 16, false, 5, 5},
        {{1, 5, 12}, {}, 2, 10, false, 5, 5},
        {{1, 5, 9, 12}, {}, 2, 13, false, 5, 12},
        {{3, 4, 9}, {}, 0, 16, true, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "case from " << c.from << " to " << c.to << " first " << c.first);
        vm_area_struct* vma = add_vma(BASE, BASE + 16 * 4096);
        for (unsigned p : c.present)
            fault_anon(vma, BASE + p * 4096, 1);
        for (unsigned p : c.marker) {
            // Markers are written straight into the table, and in a case without present pages no
            // fault has allocated one yet.
            if (!mm->pgd[orvek::pgd_index(BASE)]) {
                ASSERT_EQ(orvek::__pte_alloc(mm, &mm->pgd[orvek::pgd_index(BASE)]), 0);
            }
            *pte_of(mm, BASE + p * 4096) = orvek::swp_entry_pte(orvek::SWP_PTE_MARKER, orvek::PTE_MARKER_POISONED);
        }
        orvek::zap_details details = {nullptr, !c.keep_anon};
        orvek::mmu_gather tlb;
        orvek::tlb_gather_mmu(&tlb, mm);
        orvek::unmap_page_range(&tlb, vma, BASE + c.from * 4096, BASE + c.to * 4096, &details);
        if (c.first < 0) {
            EXPECT_EQ(tlb.cleared_ptes, 0u);
            // A start above the end is the empty range: nothing has lowered the one or raised the
            // other.
            EXPECT_EQ(tlb.start, 0xc0000000ul);
            EXPECT_EQ(tlb.end, 0ul);
        } else {
            // This is a flag and not a count: the case with pages 3, 4 and 9 clears three entries
            // and still expects 1.
            EXPECT_EQ(tlb.cleared_ptes, 1u);
            EXPECT_EQ(tlb.start, BASE + unsigned(c.first) * 4096);
            // The end is exclusive, one page past the last cleared entry.
            EXPECT_EQ(tlb.end, BASE + unsigned(c.last) * 4096 + 4096);
        }
        // Markers must be cleared as well, even with keep_anon and although they add nothing to
        // the flush range. A case with no entries may have no table, so a null pte is accepted.
        for (unsigned p = c.from; p < c.to; ++p) {
            bool kept = c.keep_anon && std::find(c.present.begin(), c.present.end(), p) != c.present.end();
            if (orvek::pte_t* pte = pte_of(mm, BASE + p * 4096)) {
                EXPECT_EQ(*pte != 0, kept) << "page " << p;
            }
        }
        orvek::tlb_finish_mmu(&tlb);
        // The rest goes with the VMA.
        orvek::zap_page_range_single(vma, BASE, 16 * 4096, nullptr);
        // The next case maps the same addresses, so the VMA has to go. The unmap runs under the
        // write lock and leaves it held, which is why it is released here.
        orvek::mmap_write_lock(mm);
        VMA_ITERATOR(vmi, mm, BASE);
        ASSERT_EQ(orvek::do_vmi_munmap(&vmi, mm, BASE, 16 * 4096, nullptr, false), 0);
        orvek::mmap_write_unlock(mm);
    }
}

TEST_F(PageTables, AStraySpecialPteIsABadPageMap)
{
    vm_area_struct* vma = add_vma(0x10000000, 0x10002000);
    orvek::bad_pte_state = {};
    libtest::log_capture log;
    orvek::pte_t special = orvek::pfn_pte(0x123, orvek::_PAGE_PRESENT | orvek::_PAGE_SPECIAL);
    EXPECT_EQ(orvek::vm_normal_page(vma, 0x10000000, special), nullptr);
    EXPECT_NE(log.text().find("BUG: Bad page map in process"), std::string::npos);
    // Frame 0x123 shifted by 12 bits gives 0x00123000, and the present and special bits add 0x801.
    EXPECT_NE(log.text().find("pte:00123801"), std::string::npos) << log.text();
    // The zero page and raw-frame VMAs are not reported.
    log.clear();
    EXPECT_EQ(orvek::vm_normal_page(vma, 0x10000000,
                                    orvek::pfn_pte(orvek::zero_pfn, orvek::_PAGE_PRESENT | orvek::_PAGE_SPECIAL)),
              nullptr);
    vma->vm_flags |= orvek::VM_PFNMAP;
    EXPECT_EQ(orvek::vm_normal_page(vma, 0x10000000, special), nullptr);
    EXPECT_EQ(log.text(), "");
    // The flag was set only for the check above; teardown should find the VMA as it was created.
    vma->vm_flags &= ~orvek::VM_PFNMAP;
    orvek::bad_pte_state = {};
}

// The test needs only the address of this function, whose symbol name the report prints.
int test_file_mmap(orvek::file*, vm_area_struct*) { return 0; }

// The report names the file's mmap operation.
TEST_F(PageTables, ABadPageMapReportNamesTheFilesMmapOperation)
{
    vm_area_struct* vma = add_vma(0x10000000, 0x10002000);
    orvek::file_operations fops = {};
    fops.mmap = test_file_mmap;
    orvek::file f;
    // With every other field zero, the report finds null instead of stack garbage in whatever else
    // it reads from the file.
    std::memset(static_cast<void*>(&f), 0, sizeof(f));
    f.f_op = &fops;
    vma->vm_file = &f;
    orvek::bad_pte_state = {};
    libtest::log_capture log;
    orvek::pte_t special = orvek::pfn_pte(0x123, orvek::_PAGE_PRESENT | orvek::_PAGE_SPECIAL);
    EXPECT_EQ(orvek::vm_normal_page(vma, 0x10000000, special), nullptr);
    // The VMA outlives f, which is on the stack, so the pointer has to be taken out before the
    // test returns and the fixture tears the address space down.
    vma->vm_file = nullptr;
    char expected[128];
    // The expected text goes through the same %ps conversion, so the test doesn't depend on how
    // the symbol is spelled.
    orvek::snprintf(expected, sizeof expected, " mmap:%ps ", reinterpret_cast<void*>(test_file_mmap));
    EXPECT_NE(log.text().find(expected), std::string::npos) << log.text();
    orvek::bad_pte_state = {};
}

// A page dump shows the mapping of a page-cache page and the compound
// line of a compound page's head.
TEST_F(PageTables, APageDumpShowsTheMappingAndTheCompoundHead)
{
    orvek::page* pg = orvek::alloc_page(orvek::GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    orvek::address_space mapping;
    std::memset(static_cast<void*>(&mapping), 0, sizeof(mapping));
    pg->mapping = &mapping;
    {
        libtest::log_capture log;
        orvek::dump_page(pg, "test");
        EXPECT_NE(log.text().find("aops:"), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("head:"), std::string::npos) << log.text();
    }
    // The mapping is a local object and a page must not go back to the allocator still pointing to
    // one, so it is detached first.
    pg->mapping = nullptr;
    orvek::__free_pages(pg, 0);

    // Order 1 gives two pages, the least that has a page 1 to hold the pin count.
    orvek::page* head = orvek::alloc_pages(orvek::GFP_KERNEL | orvek::__GFP_COMP, 1);
    ASSERT_NE(head, nullptr);
    {
        libtest::log_capture log;
        orvek::dump_page(head, nullptr);
        EXPECT_NE(log.text().find("order:1 "), std::string::npos) << log.text();
    }
    // A pin of a large folio is counted in the pin count slot (page 1's
    // private word), not in the mapped-pages slot, and the dump shows it.
    orvek::folio* f = orvek::page_folio(head);
    ASSERT_EQ(orvek::try_grab_folio(f, 1, orvek::FOLL_PIN), 0);
    EXPECT_EQ(head[1].private_, 1u);
    EXPECT_EQ(head[1].index, 0u);
    {
        libtest::log_capture log;
        orvek::dump_page(head, nullptr);
        EXPECT_NE(log.text().find("pincount:1\n"), std::string::npos) << log.text();
    }
    // The pin also holds references on the folio, so it is dropped before the free below gives up
    // the last one.
    orvek::unpin_user_page(head);
    EXPECT_EQ(head[1].private_, 0u);
    orvek::__free_pages(head, 1);
}

TEST_F(PageTables, BadPageMapReportsAreLimitedToSixtyAMinute)
{
    vm_area_struct* vma = add_vma(0x10000000, 0x10002000);
    orvek::bad_pte_state = {};
    orvek::pte_t special = orvek::pfn_pte(0x123, orvek::_PAGE_PRESENT | orvek::_PAGE_SPECIAL);
    libtest::log_capture log;
    // Counts matches in all the text captured so far, so later results include the earlier
    // reports.
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t p = log.text().find(what); p != std::string::npos; p = log.text().find(what, p + 1))
            ++n;
        return n;
    };
    // The first 60 reports are printed; the 61st only raises nr_unshown.
    for (int i = 0; i < 61; ++i)
        orvek::print_bad_pte(vma, 0x10000000, special, nullptr);
    EXPECT_EQ(count("BUG: Bad page map in process"), 60u);
    EXPECT_EQ(orvek::bad_pte_state.nr_unshown, 1u);
    // A minute after the burst began the count is reported and a new burst
    // starts.
    orvek::bad_pte_state.resume = orvek::jiffies - 1;
    // With resume already past, this call prints the suppressed count and then its own report,
    // which brings the total to 60 + 1 = 61.
    orvek::print_bad_pte(vma, 0x10000000, special, nullptr);
    EXPECT_NE(log.text().find("BUG: Bad page map: 1 messages suppressed"), std::string::npos);
    EXPECT_EQ(count("BUG: Bad page map in process"), 61u);
    orvek::bad_pte_state = {};
}

}  // namespace
