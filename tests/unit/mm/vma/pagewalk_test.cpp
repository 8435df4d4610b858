// The generic page-table walk (holes, skipped raw-frame VMAs, repeated
// entries) and the search for the PTEs that map a run of frames.
#include <string>
#include <vector>

#include <orvek/pagewalk.h>

#include "vma_support.h"

namespace {

using orvek::mm_walk;
using orvek::vm_area_struct;

// Builds small page tables, walks them and compares what was visited, in order, with an exact
// list. The recording callbacks are plain functions without access to a test's locals, so they
// append text through this pointer, which Walk::SetUp aims at the fixture's own vector. They may
// therefore run only while a Walk test is active. The mapped-walk test works differently: it calls
// page_vma_mapped_walk repeatedly on one state structure, each call resuming where the last one
// stopped.
std::vector<std::string>* events;

std::string hex(unsigned long v)
{
    char b[16];
    snprintf(b, sizeof b, "%lx", v);
    return b;
}

// Records the range and the depth the walker reports: -1 where no VMA is walked, 0 where a VMA has
// no page table. Returning 0 lets the walk go on.
int record_hole(unsigned long addr, unsigned long next, int depth, mm_walk*)
{
    events->push_back("hole " + hex(addr) + "-" + hex(next) + " " + std::to_string(depth));
    return 0;
}
int record_pte(orvek::pte_t* pte, unsigned long addr, unsigned long, mm_walk*)
{
    // The walker calls this for each slot of a table it enters, so empty entries are dropped to
    // keep the expected lists short.
    if (*pte)
        events->push_back("pte " + hex(addr));
    return 0;
}

class Walk : public vma_test::MmTest {
protected:
    std::vector<std::string> seen;
    void SetUp() override
    {
        MmTest::SetUp();
        events = &seen;
    }
};

TEST_F(Walk, HolesAroundAndInsideAVma)
{
    // The VMA spans two 4 MiB directory slots. The fault creates a table for the first one only,
    // so the second shows up as a hole of depth 0 inside the VMA.
    vm_area_struct* vma = add_vma(0x10400000, 0x10c00000);
    fault_anon(vma, 0x10401000, 1);
    static constexpr orvek::mm_walk_ops ops = {.pte_entry = record_pte, .pte_hole = record_hole};
    EXPECT_EQ(orvek::walk_page_range(mm, 0x10000000, 0x11000000, &ops, nullptr), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"hole 10000000-10400000 -1", "pte 10401000",
                                              "hole 10800000-10c00000 0", "hole 10c00000-11000000 -1"}));
    // An empty range is an error, not a walk that finds nothing.
    EXPECT_EQ(orvek::walk_page_range(mm, 0x10000000, 0x10000000, &ops, nullptr), -EINVAL);
}

TEST_F(Walk, RawFrameVmasAreReportedAsHolesOrSkipped)
{
    // Such a VMA is never descended into. With a hole callback its whole range is reported at
    // depth -1; without one the walk passes over it and still returns 0.
    add_vma(0x10000000, 0x10002000, orvek::VM_READ | orvek::VM_PFNMAP);
    static constexpr orvek::mm_walk_ops with_hole = {.pte_entry = record_pte, .pte_hole = record_hole};
    EXPECT_EQ(orvek::walk_page_range(mm, 0x10000000, 0x10002000, &with_hole, nullptr), 0);
    EXPECT_EQ(seen, std::vector<std::string>{"hole 10000000-10002000 -1"});
    seen.clear();
    static constexpr orvek::mm_walk_ops without_hole = {.pte_entry = record_pte};
    EXPECT_EQ(orvek::walk_page_range(mm, 0x10000000, 0x10002000, &without_hole, nullptr), 0);
    EXPECT_TRUE(seen.empty());
}

TEST_F(Walk, ActionAgainRepeatsTheEntry)
{
    vm_area_struct* vma = add_vma(0x10000000, 0x10002000);
    fault_anon(vma, 0x10000000, 1);
    // Static because a lambda without captures, which is what converts to a function pointer, can
    // still use it. It is zeroed in the body since it would keep its value if the test were
    // repeated.
    static int calls;
    calls = 0;
    static constexpr orvek::mm_walk_ops ops = {
        .pmd_entry = [](orvek::pgd_t*, unsigned long, unsigned long, mm_walk* walk) {
            // Asking once for a repeat makes the walker call this again for the same entry before
            // it goes down, hence two calls but only one recorded PTE.
            if (++calls == 1)
                walk->action = orvek::ACTION_AGAIN;
            return 0;
        },
        .pte_entry = record_pte,
    };
    EXPECT_EQ(orvek::walk_page_range(mm, 0x10000000, 0x10002000, &ops, nullptr), 0);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seen, std::vector<std::string>{"pte 10000000"});
    // A callback's error ends the walk with it.
    static constexpr orvek::mm_walk_ops failing = {
        .pte_entry = [](orvek::pte_t*, unsigned long, unsigned long, mm_walk*) { return -EIO; },
    };
    EXPECT_EQ(orvek::walk_page_range(mm, 0x10000000, 0x10002000, &failing, nullptr), -EIO);
}

TEST_F(Walk, MappedWalkCrossesTableBoundaries)
{
    // One run of frames mapped on both sides of a 4 MiB boundary.
    vm_area_struct* vma = add_vma(0x103fe000, 0x10402000);
    // Order 2 gives four consecutive frames. Two are mapped just below 0x10400000 and two from
    // there on, so the run needs two page tables.
    orvek::page* pages = orvek::alloc_pages(orvek::GFP_KERNEL | orvek::__GFP_ZERO, 2);
    ASSERT_NE(pages, nullptr);
    unsigned long pfn = orvek::page_to_pfn(pages);
    for (unsigned i = 0; i < 4; ++i) {
        unsigned long addr = 0x103fe000 + i * 0x1000;
        orvek::pgd_t* pmd = &mm->pgd[orvek::pgd_index(addr)];
        // True for the first and third page, the first to land in each directory slot.
        if (!*pmd) {
            ASSERT_EQ(orvek::__pte_alloc(mm, pmd), 0);
        }
        *pte_of(mm, addr) = orvek::pfn_pte(pfn + i, vma->vm_page_prot);
    }
    struct orvek::page_vma_mapped_walk pvmw{};
    pvmw.pfn = pfn;
    pvmw.nr_pages = 4;
    pvmw.pgoff = vma->vm_pgoff;
    pvmw.vma = vma;
    pvmw.address = vma->vm_start;
    std::vector<unsigned long> found;
    // Each hit returns with the table lock held and the address of the matching PTE. The call that
    // finds no more returns false with the lock pointer cleared.
    while (orvek::page_vma_mapped_walk(&pvmw)) {
        EXPECT_NE(pvmw.ptl, nullptr);
        found.push_back(pvmw.address);
    }
    EXPECT_EQ(found, (std::vector<unsigned long>{0x103fe000, 0x103ff000, 0x10400000, 0x10401000}));
    EXPECT_EQ(pvmw.ptl, nullptr);
    // One page: only the PTE at the address.
    struct orvek::page_vma_mapped_walk one{};
    // The second frame of the run is mapped at exactly this address, so the first call matches and
    // the next one ends the walk.
    one.pfn = pfn + 1;
    one.nr_pages = 1;
    one.vma = vma;
    one.address = 0x103ff000;
    EXPECT_TRUE(orvek::page_vma_mapped_walk(&one));
    EXPECT_FALSE(orvek::page_vma_mapped_walk(&one));
    // Migration entries only, never present PTEs.
    *pte_of(mm, 0x10400000) = orvek::swp_entry_pte(orvek::SWP_MIGRATION_READ, pfn + 2);
    struct orvek::page_vma_mapped_walk mig{};
    mig.pfn = pfn;
    mig.nr_pages = 4;
    mig.pgoff = vma->vm_pgoff;
    mig.vma = vma;
    mig.address = vma->vm_start;
    mig.flags = orvek::PVMW_MIGRATION;
    // The walk starts at the VMA's first page but has to pass over two present PTEs before it
    // reaches the migration entry.
    ASSERT_TRUE(orvek::page_vma_mapped_walk(&mig));
    EXPECT_EQ(mig.address, 0x10400000u);
    EXPECT_FALSE(orvek::page_vma_mapped_walk(&mig));
    // The entries were written by hand, so they are cleared by hand before the frames are freed.
    // Otherwise the tables would still point at freed pages when the mm is torn down.
    for (unsigned i = 0; i < 4; ++i)
        *pte_of(mm, 0x103fe000 + i * 0x1000) = 0;
    orvek::__free_pages(pages, 2);
}

TEST(PtepClearFlushYoung, OnlyAnAccessedEntryCounts)
{
    orvek::vm_area_struct vma{};
    orvek::pte_t pte = 0x1000 | orvek::_PAGE_PRESENT;
    EXPECT_EQ(orvek::ptep_clear_flush_young(&vma, 0x1000, &pte), 0);
    pte |= orvek::_PAGE_ACCESSED;
    EXPECT_EQ(orvek::ptep_clear_flush_young(&vma, 0x1000, &pte), 1);
    // Only the accessed bit is cleared; the frame and the present bit survive.
    EXPECT_EQ(pte, 0x1000u | orvek::_PAGE_PRESENT);
}

}  // namespace
