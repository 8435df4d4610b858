// Unmapping and the heap through their system calls: argument checks, cuts
// at the map-count limit, the vDSO base, the data limit, and brk's growth,
// shrinking and its refusals.
#include "mmap_support.h"

namespace {

using namespace orvek;
using vma_test::PG;

// Drives munmap, brk, mmap and vm_brk_flags on a fixture mm and checks each return value together
// with the counters the call must move or leave alone. Most mappings are placed with MAP_FIXED, so
// the resulting layout is known page by page. Munmap tests build from this address, while Brk
// tests start from an empty heap at their own HEAP. Writable private pages count as data and as
// committed memory and read-only ones do not, which is why the expected page totals differ from
// counter to counter.
constexpr unsigned long A = 0x20000000;

class Munmap : public vma_test::MmapTest {};

// The four-page mapping is a witness that no row overlaps. The fourth row starts inside the user
// range but ends at 0xc0001000, one page past its top at 0xc0000000.
TEST_F(Munmap, ArgumentTable)
{
    ASSERT_EQ(mmap(A, 4 * PG, vma_test::ANON_RW_PROT, vma_test::ANON_PRIV | MAP_FIXED), long(A));
    struct {
        unsigned long addr, len;
        long result;
    } cases[] = {
        {A + 1, PG, -EINVAL},            // unaligned start
        {A, 0, -EINVAL},                 // nothing to unmap
        {0xc0001000, PG, -EINVAL},       // above the user range
        {0xbffff000, 0x2000, -EINVAL},   // running past it
        {0x30000000, PG, 0},             // no mapping there
    };
    for (auto& c : cases)
        EXPECT_EQ(munmap(c.addr, c.len), c.result) << std::hex << c.addr << " " << c.len;
    // Neither the refused rows nor the successful call over empty space may touch the witness.
    EXPECT_EQ(mm->vma_count, 1);
    EXPECT_EQ(mm->total_vm, 4u);
}

TEST_F(Munmap, MiddleCutAtTheMapCountLimitChangesNothing)
{
    ASSERT_EQ(mmap(A, 4 * PG, vma_test::ANON_RW_PROT, vma_test::ANON_PRIV | MAP_FIXED), long(A));
    ASSERT_EQ(mmap(A + 8 * PG, PG, PROT_READ, vma_test::ANON_PRIV | MAP_FIXED), long(A + 8 * PG));
    sysctl_max_map_count = 2;
    auto before = layout();
    // Cutting page 1 out of pages 0-3 would leave page 0 and pages 2-3, making three VMAs where
    // the limit is two. The refusal has to come before anything is changed.
    EXPECT_EQ(munmap(A + PG, PG), -ENOMEM);
    EXPECT_EQ(layout(), before);
    EXPECT_EQ(mm->total_vm, 5u);
    // Cutting an end adds no VMA.
    EXPECT_EQ(munmap(A, PG), 0);
    EXPECT_EQ(mm->vma_count, 2);

    sysctl_max_map_count = 3;
    // The first mapping now holds pages 1-3, so removing page 2 splits it. The count of two is
    // below the new limit of three, which leaves room for the extra VMA.
    ASSERT_EQ(munmap(A + 2 * PG, PG), 0);
    auto l = layout();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].start, A + PG);
    EXPECT_EQ(l[0].end, A + 2 * PG);
    EXPECT_EQ(l[1].start, A + 3 * PG);
    EXPECT_EQ(l[1].end, A + 4 * PG);
    EXPECT_EQ(mm->total_vm, 3u);
    // Of the three pages left, the read-only one at A + 8 * PG is not data.
    EXPECT_EQ(mm->data_vm, 2u);
}

TEST_F(Munmap, ARangeOverSeveralMappingsGoesAtOnce)
{
    s64 committed = vm_committed_pages();
    ASSERT_EQ(mmap(A, 2 * PG, vma_test::ANON_RW_PROT, vma_test::ANON_PRIV | MAP_FIXED), long(A));
    ASSERT_EQ(mmap(A + 3 * PG, 2 * PG, PROT_READ, vma_test::ANON_PRIV | MAP_FIXED), long(A + 3 * PG));
    ASSERT_EQ(mmap(A + 6 * PG, 2 * PG, vma_test::ANON_RW_PROT, vma_test::ANON_PRIV | MAP_FIXED), long(A + 6 * PG));
    // The faulted page lies in the part that is about to go, so the anonymous counter must fall
    // from 1 to 0 with the unmap.
    fault_anon(vma_lookup(mm, A), A + PG, 3);
    EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 1u);
    // The range covers pages 1-6: the tail of the first mapping, the whole of the second and the
    // head of the third. Pages 0 and 7 remain.
    ASSERT_EQ(munmap(A + PG, 6 * PG), 0);
    auto l = layout();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].end, A + PG);
    EXPECT_EQ(l[1].start, A + 7 * PG);
    EXPECT_EQ(mm->total_vm, 2u);
    EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0u);
    // Four writable pages were charged and two of them are gone. The read-only pages never were
    // charged.
    EXPECT_EQ(vm_committed_pages(), committed + 2);
}

int munmap_alloc_calls;
int munmap_fail_at;
// Returns true to refuse an allocation. It refuses the kth request and all later ones, so a retry
// within the same call cannot succeed, and k = 1 refuses everything. The counter must be zeroed
// before each run.
bool munmap_fail_from_kth(size_t) { return ++munmap_alloc_calls >= munmap_fail_at; }

// A range of several whole mappings, with the tree-node allocations on its
// way refused from each one in turn on: every refusal returns -ENOMEM with the mappings and
// their counts as they were, and the first run with no refusal unmaps them.
TEST_F(Munmap, SeveralMappingsSurviveEachRefusedAllocation)
{
    ASSERT_EQ(mmap(A, 2 * PG, vma_test::ANON_RW_PROT, vma_test::ANON_PRIV | MAP_FIXED), long(A));
    ASSERT_EQ(mmap(A + 3 * PG, PG, PROT_READ, vma_test::ANON_PRIV | MAP_FIXED), long(A + 3 * PG));
    ASSERT_EQ(mmap(A + 5 * PG, 2 * PG, vma_test::ANON_RW_PROT, vma_test::ANON_PRIV | MAP_FIXED), long(A + 5 * PG));
    const auto before = layout();
    const unsigned long total = mm->total_vm;
    const int count = mm->vma_count;
    const s64 committed = vm_committed_pages();
    // Starting from -ENOMEM lets the loop run at least once, and the bound of 64 turns an endless
    // series of refusals into a failed assertion.
    long ret = -ENOMEM;
    int k = 1;
    for (; ret == -ENOMEM && k < 64; k++) {
        munmap_alloc_calls = 0;
        munmap_fail_at = k;
        // The hook is global, so it is set just around the call. Left in place, it could also
        // refuse allocations made by the checks that follow.
        maple_alloc_fail_hook = munmap_fail_from_kth;
        ret = munmap(A, 7 * PG);
        maple_alloc_fail_hook = nullptr;
        if (ret == -ENOMEM) {
            EXPECT_EQ(layout(), before) << "refusal " << k;
            EXPECT_EQ(mm->total_vm, total);
            EXPECT_EQ(mm->vma_count, count);
            EXPECT_EQ(vm_committed_pages(), committed);
        }
    }
    // The loop increments k once more after the run that succeeded, so k - 1 is the number of that
    // run. For the same reason k would be 2 if the very first run had met no refusal.
    ASSERT_EQ(ret, 0) << "refusal " << k - 1;
    EXPECT_GT(k, 2);  // the detached list needed a node
    EXPECT_TRUE(layout().empty());
    EXPECT_EQ(mm->total_vm, total - 5);
    EXPECT_EQ(mm->vma_count, count - 3);
    // Five pages go but four charges come back, two from each writable mapping.
    EXPECT_EQ(vm_committed_pages(), committed - 4);
}

TEST_F(Munmap, UnmappingTheVdsoBaseClearsIt)
{
    ASSERT_EQ(mmap(A, 2 * PG, PROT_READ, vma_test::ANON_PRIV | MAP_FIXED), long(A));
    // The base is put on the second page. The first unmap ends exactly there, and since a range
    // excludes its end, it must leave the base alone.
    mm->arch_context.vdso = A + PG;
    ASSERT_EQ(munmap(A, PG), 0);
    EXPECT_EQ(mm->arch_context.vdso, A + PG);
    ASSERT_EQ(munmap(A + PG, PG), 0);
    EXPECT_EQ(mm->arch_context.vdso, 0u);
}

TEST_F(Munmap, DataLimitOfZeroWithRoomUnderTheMaximumIsNotEnforced)
{
    // The soft limit is zero and the hard limit four pages, so four data pages fit and a fifth is
    // refused.
    set_limit(2, 0, 4 * PG);
    EXPECT_GT(mmap(0, 4 * PG), 0);
    EXPECT_EQ(mmap(0, PG), -ENOMEM);
    // A soft limit other than zero is enforced: four data pages are in use already, above the two
    // allowed, whatever the maximum says.
    set_limit(2, 2 * PG, vma_test::INF);
    EXPECT_EQ(mmap(0, PG), -ENOMEM);
    // Read-only private mappings are not data.
    EXPECT_GT(mmap(0, PG, PROT_READ), 0);
    ignore_rlimit_data = true;
    EXPECT_GT(mmap(0, PG), 0);
    // The switch is global and is put back so that later tests meet the limit again.
    ignore_rlimit_data = false;
}

class Brk : public vma_test::MmapTest {
protected:
    void SetUp() override
    {
        // The base class sets up mm, so it has to run before the heap fields are written. Start
        // and end are equal, which makes the heap empty with no VMA behind it.
        MmapTest::SetUp();
        mm->brk_start = mm->brk = HEAP;
    }
    static constexpr unsigned long HEAP = 0x10000000;
};

TEST_F(Brk, GrowsInOneVmaAndShrinksByWholePages)
{
    // Zero lies below the heap's start, so nothing changes and the current end is returned. This
    // is how a caller asks for it.
    EXPECT_EQ(brk(0), long(HEAP));
    EXPECT_EQ(brk(HEAP + 100), long(HEAP + 100));
    // The end is kept to the byte while the mapping is rounded up: 3 pages and 5 bytes need 4
    // pages.
    EXPECT_EQ(brk(HEAP + 3 * PG + 5), long(HEAP + 3 * PG + 5));
    ASSERT_EQ(mm->vma_count, 1);
    vm_area_struct* heap = vma_lookup(mm, HEAP);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->vm_end, HEAP + 4 * PG);
    EXPECT_EQ(heap->vm_pgoff, HEAP >> 12);
    EXPECT_TRUE(heap->vm_flags & VM_ACCOUNT);
    EXPECT_EQ(mm->data_vm, 4u);
    // Within the same page only the end moves.
    EXPECT_EQ(brk(HEAP + 3 * PG + 1), long(HEAP + 3 * PG + 1));
    EXPECT_EQ(heap->vm_end, HEAP + 4 * PG);
    EXPECT_EQ(mm->brk, HEAP + 3 * PG + 1);

    // The rounded end drops from page 4 to page 1, so three pages are unmapped.
    EXPECT_EQ(brk(HEAP + PG), long(HEAP + PG));
    EXPECT_EQ(vma_lookup(mm, HEAP)->vm_end, HEAP + PG);
    EXPECT_EQ(mm->data_vm, 1u);
    EXPECT_EQ(brk(HEAP), long(HEAP));
    EXPECT_EQ(mm->vma_count, 0);
    EXPECT_EQ(mm->total_vm, 0u);
}

// brk reports failure by returning the unchanged end, not an error code, so each refusal is
// recognised by comparing the result with the previous end.
TEST_F(Brk, RefusalsReturnTheOldEnd)
{
    ASSERT_EQ(brk(HEAP + PG), long(HEAP + PG));
    EXPECT_EQ(brk(HEAP - PG), long(HEAP + PG));
    // The heap keeps a free page before the next mapping.
    ASSERT_EQ(mmap(HEAP + 4 * PG, PG, PROT_READ, vma_test::ANON_PRIV | MAP_FIXED), long(HEAP + 4 * PG));
    // Ending at page 4 would touch the mapping there. Ending at page 3 leaves page 3 itself free
    // and is accepted.
    EXPECT_EQ(brk(HEAP + 4 * PG), long(HEAP + PG));
    EXPECT_EQ(brk(HEAP + 3 * PG), long(HEAP + 3 * PG));
    EXPECT_EQ(mm->brk, HEAP + 3 * PG);
    // The data limit counts the heap and the data segment.
    set_limit(2, 4 * PG, vma_test::INF);
    mm->data_start = 0x0f000000;
    mm->data_end = 0x0f000000 + 2 * PG;
    EXPECT_EQ(brk(HEAP + 3 * PG + 1), long(HEAP + 3 * PG));
}

TEST_F(Brk, AStackAboveKeepsItsGuardGapAndAPage)
{
    stack_guard_gap = 4 * PG;
    unsigned long stack = HEAP + 16 * PG;
    ASSERT_EQ(mmap(stack, 2 * PG, vma_test::ANON_RW_PROT, vma_test::ANON_PRIV | MAP_FIXED | MAP_GROWSDOWN),
              long(stack));
    // The stack starts at page 16 and its gap at page 12, so with one more free page the heap may
    // end at page 11 at most. Page 12 is refused, and so is page 11 plus one byte, which rounds up
    // to page 12.
    EXPECT_EQ(brk(stack - 4 * PG), long(HEAP));
    EXPECT_EQ(brk(stack - 5 * PG + 1), long(HEAP));
    EXPECT_EQ(brk(stack - 5 * PG), long(stack - 5 * PG));
}

TEST_F(Brk, ProgramLoaderBrkMapsAndMerges)
{
    // VM_EXEC is accepted as an extra flag further down, but VM_WRITE is not.
    EXPECT_EQ(vm_brk_flags(HEAP, PG, VM_WRITE), -EINVAL);
    EXPECT_EQ(vm_brk_flags(HEAP, 0, 0), 0);
    // Rounding this length up to a page wraps to zero in 32 bits. It must fail and not pass for
    // the empty request above, which succeeds without mapping anything.
    EXPECT_EQ(vm_brk_flags(HEAP, 0xfffff001, 0), -ENOMEM);
    EXPECT_EQ(vm_brk_flags(HEAP, PG, 0), 0);
    // Ten bytes round up to one page, which joins the VMA before it, so the count stays at one.
    EXPECT_EQ(vm_brk_flags(HEAP + PG, 10, 0), 0);
    ASSERT_EQ(mm->vma_count, 1);
    EXPECT_EQ(vma_lookup(mm, HEAP)->vm_end, HEAP + 2 * PG);
    // Over an existing mapping it replaces it.
    ASSERT_EQ(mmap(HEAP + 4 * PG, PG, PROT_READ, vma_test::ANON_PRIV | MAP_FIXED), long(HEAP + 4 * PG));
    EXPECT_EQ(vm_brk_flags(HEAP + 4 * PG, PG, VM_EXEC), 0);
    EXPECT_TRUE(vma_lookup(mm, HEAP + 4 * PG)->vm_flags & VM_EXEC);
    EXPECT_EQ(mm->total_vm, 3u);
}

}  // namespace
