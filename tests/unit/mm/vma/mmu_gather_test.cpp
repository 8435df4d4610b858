// The TLB gather: how many flushes a zap makes and when, and what happens
// without a page for a batch.
#include <orvek/host/platform.h>

#include "vma_support.h"

// The board's RAM holds the program's own image at its start, so the RAM
// left to the kernel shrinks as the kernel library grows; the ten thousand
// pages of a full gather (40 MB) come beside whatever the image takes.
ORVEK_HOST_RAM_BEYOND_IMAGE(128u << 20)

namespace orvek {
unsigned long __real__ZN5orvek16__get_free_pagesENS_5gfp_tEj(gfp_t gfp, unsigned int order)
    __asm__("__real__ZN5orvek16__get_free_pagesENS_5gfp_tEj");
}

namespace gather_test {

// Requests that cannot wait fail while this is set.
bool refuse_nowait;
// Every flush of an address space's translations: the pages queued then.
std::vector<unsigned> flushes;

unsigned queued(orvek::mmu_gather* tlb)
{
    unsigned n = 0;
    for (orvek::mmu_gather_batch* b = &tlb->local; b; b = b->next)
        n += b->nr;
    return n;
}

}  // namespace gather_test

bool (*vma_test::refuse_page)();

extern "C" unsigned long __wrap__ZN5orvek16__get_free_pagesENS_5gfp_tEj(orvek::gfp_t gfp, unsigned int order)
{
    if (vma_test::refuse_page && vma_test::refuse_page())
        return 0;
    if (gather_test::refuse_nowait && !(gfp & orvek::__GFP_DIRECT_RECLAIM))
        return 0;
    return orvek::__real__ZN5orvek16__get_free_pagesENS_5gfp_tEj(gfp, order);
}

namespace orvek {

// Replaces the simulated board's flush to count it.
void tlb_flush(mmu_gather* tlb)
{
    gather_test::flushes.push_back(gather_test::queued(tlb));
    local_flush_tlb_mm(tlb->mm);
}

}  // namespace orvek

namespace {

using orvek::vm_area_struct;

class Gather : public vma_test::MmTest {
protected:
    void SetUp() override
    {
        MmTest::SetUp();
        gather_test::flushes.clear();
        gather_test::refuse_nowait = false;
    }
    void TearDown() override
    {
        gather_test::refuse_nowait = false;
        MmTest::TearDown();
    }
};

TEST_F(Gather, TenThousandPagesFlushOnceWhenTheBatchesAreFull)
{
    constexpr unsigned long N = 10000;
    vm_area_struct* vma = add_vma(0x10000000, 0x10000000 + N * 4096);
    for (unsigned long i = 0; i < N; ++i)
        fault_anon(vma, 0x10000000 + i * 4096, 0);
    orvek::zap_page_range_single(vma, vma->vm_start, N * 4096, nullptr);
    // The zap stopped once with every batch full, then the end of the
    // gather flushed the rest.
    EXPECT_EQ(gather_test::flushes, (std::vector<unsigned>{9197, unsigned(N - 9197)}));
    EXPECT_EQ(get_mm_counter(mm, orvek::MM_ANONPAGES), 0u);
    for (unsigned long i = 0; i < N; i += 997)
        EXPECT_EQ(*pte_of(mm, 0x10000000 + i * 4096), 0u);
}

TEST_F(Gather, NothingClearedNothingFlushed)
{
    orvek::mmu_gather tlb;
    orvek::tlb_gather_mmu(&tlb, mm);
    orvek::tlb_finish_mmu(&tlb);
    EXPECT_TRUE(gather_test::flushes.empty());
    // A zap over a range without pages flushes nothing either.
    vm_area_struct* vma = add_vma(0x10000000, 0x10004000);
    orvek::zap_page_range_single(vma, vma->vm_start, 0x4000, nullptr);
    EXPECT_TRUE(gather_test::flushes.empty());
    EXPECT_EQ(orvek::atomic_read(&mm->flush_pending), 0);
}

TEST_F(Gather, TwoGathersOpenAtOnceFlushTheWholeSpace)
{
    orvek::mmu_gather a, b;
    orvek::tlb_gather_mmu(&a, mm);
    orvek::tlb_gather_mmu(&b, mm);
    EXPECT_EQ(orvek::atomic_read(&mm->flush_pending), 2);
    orvek::tlb_finish_mmu(&b);  // cleared nothing itself
    EXPECT_EQ(gather_test::flushes.size(), 1u);
    EXPECT_TRUE(b.fullmm);
    orvek::tlb_finish_mmu(&a);
    EXPECT_EQ(gather_test::flushes.size(), 1u);
    EXPECT_EQ(orvek::atomic_read(&mm->flush_pending), 0);
}

TEST_F(Gather, WithoutAPageForATableBatchTheTableIsFreedAtOnce)
{
    vm_area_struct* vma = add_vma(0x10000000, 0x10800000);
    fault_anon(vma, 0x10000000, 1);
    fault_anon(vma, 0x10400000, 2);
    EXPECT_EQ(orvek::atomic_read(&mm->pgtables_bytes), 8192);
    gather_test::refuse_nowait = true;
    orvek::mmu_gather tlb;
    orvek::tlb_gather_mmu(&tlb, mm);
    orvek::unmap_page_range(&tlb, vma, vma->vm_start, vma->vm_end, nullptr);
    orvek::free_pgd_range(&tlb, vma->vm_start, vma->vm_end, 0, 0);
    EXPECT_EQ(tlb.batch, nullptr);
    orvek::tlb_finish_mmu(&tlb);
    EXPECT_EQ(orvek::atomic_read(&mm->pgtables_bytes), 0);
    EXPECT_EQ(mm->pgd[orvek::pgd_index(0x10000000)], 0u);
    EXPECT_EQ(mm->pgd[orvek::pgd_index(0x10400000)], 0u);
    EXPECT_EQ(gather_test::flushes.size(), 1u);
}

}  // namespace
