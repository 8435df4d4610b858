// Merging a changed range with its neighbours (the eight cases), the rules
// that forbid a merge, splitting, and growing or shrinking in place.
#include "mmap_support.h"

namespace {

using namespace orvek;
using vma_test::PG;

constexpr unsigned long B = 0x10000000;  // page n of a case is at B + n * PG
// RO lacks VM_WRITE and is otherwise equal to RW, so that single bit is what keeps a read-only VMA
// apart from a read-write one.
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long RO = VM_READ | VM_MAYREAD | VM_MAYWRITE;

class VmaMerge : public vma_test::MmapTest {
protected:
    // Rewrites the layout in pages relative to B, so that it compares directly with a case's
    // table: a VMA from B + 3 * PG to B + 6 * PG becomes {3, 6}. The subtraction is unsigned, so a
    // VMA below B would wrap to a huge page number and fail the comparison.
    std::vector<vma_test::span> pages() const
    {
        std::vector<vma_test::span> out;
        for (auto& s : layout())
            out.push_back({(s.start - B) / PG, (s.end - B) / PG, s.flags});
        return out;
    }
};

struct merge_case {
    const char* name;
    // Existing VMAs (start page, end page, flags), the range and its flags.
    std::vector<vma_test::span> before;
    int prev;  // index of prev in before, or -1
    // Half-open and in pages from B, like the spans: 3, 6 means pages 3, 4 and 5.
    unsigned long addr, end, flags;
    std::vector<vma_test::span> after;
    int result;  // index in before of the VMA returned
};

TEST_F(VmaMerge, EightCases)
{
    // Case 4 read as an example: pages 4 and 5 of a read-only VMA turn read-write, so prev is cut
    // to end at 4, next moves its start from 6 down to 4, and next, index 1, is returned. In the 2
    // GiB row of case 5 the border moves by 0x80000 pages, which is 0x80000000 bytes, one more
    // than a signed 32-bit value holds.
    const merge_case cases[] = {
        {"1: prev and next join over a hole", {{0, 3, RW}, {6, 9, RW}}, 0, 3, 6, RW, {{0, 9, RW}}, 0},
        {"2: prev grows over a hole", {{0, 3, RW}}, 0, 3, 6, RW, {{0, 6, RW}}, 0},
        {"3: next grows down over a hole", {{6, 9, RW}}, -1, 3, 6, RW, {{3, 9, RW}}, 0},
        {"4: next takes prev's tail", {{0, 6, RO}, {6, 9, RW}}, 0, 4, 6, RW, {{0, 4, RO}, {4, 9, RW}}, 1},
        {"5: prev takes curr's head", {{0, 3, RW}, {3, 7, RO}}, 0, 3, 5, RW, {{0, 5, RW}, {5, 7, RO}}, 0},
        {"6: prev absorbs curr and next", {{0, 3, RW}, {3, 6, RO}, {6, 9, RW}}, 0, 3, 6, RW, {{0, 9, RW}}, 0},
        {"7: prev absorbs curr", {{0, 3, RW}, {3, 6, RO}}, 0, 3, 6, RW, {{0, 6, RW}}, 0},
        {"8: next absorbs curr", {{3, 6, RO}, {6, 9, RW}}, -1, 3, 6, RW, {{3, 9, RW}}, 1},
        // Moves of 2 GiB and more, which a 32-bit signed byte count cannot hold.
        {"5 with a 2 GiB head", {{0, 1, RW}, {1, 0x90001, RO}}, 0, 1, 0x80001, RW,
         {{0, 0x80001, RW}, {0x80001, 0x90001, RO}}, 0},
        {"4 with a tail above 2 GiB", {{0, 0x90000, RO}, {0x90000, 0x90001, RW}}, 0, 0x8000, 0x90000, RW,
         {{0, 0x8000, RO}, {0x8000, 0x90001, RW}}, 1},
    };
    for (const merge_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh address space per case.
        mmput(mm);
        mm = mm_alloc();
        ASSERT_NE(mm, nullptr);
        current->mm = mm;
        // Runs parallel to c.before, so that the indices prev and result select VMAs by identity.
        // A merge may free some of these VMAs, so afterwards the pointers are only compared.
        std::vector<vm_area_struct*> made;
        for (auto& s : c.before)
            made.push_back(add_vma(B + s.start * PG, B + s.end * PG, s.flags));
        VMA_ITERATOR(vmi, mm, B + c.addr * PG);
        // The offset passed is the page number of the address, as for the VMAs already there. In
        // case 1 it is 0x10003, which continues prev (0x10000 plus 3 pages) and, 3 pages on, meets
        // next at 0x10006.
        vm_area_struct* got = vma_merge(&vmi, mm, c.prev >= 0 ? made[c.prev] : nullptr, B + c.addr * PG,
                                        B + c.end * PG, c.flags, nullptr, nullptr, (B >> 12) + c.addr);
        // Pointer identity shows which VMA survived; an equal layout alone would not tell prev
        // growing from next growing.
        ASSERT_EQ(got, made[c.result]);
        EXPECT_EQ(pages(), c.after);
        EXPECT_EQ(mm->vma_count, int(c.after.size()));
        // Anonymous page offsets stay those of the addresses.
        VMA_ITERATOR(check, mm, 0);
        vm_area_struct* vma;
        // A VMA whose start moves must move its offset by as many pages: in case 3 next goes from
        // page 6 to 3 and its offset from 0x10006 to 0x10003.
        for_each_vma(check, vma) EXPECT_EQ(vma->vm_pgoff, vma->vm_start >> 12);
    }
}

TEST_F(VmaMerge, NothingMergesWithSpecialFlagsOrUnequalNeighbours)
{
    // The layout of case 1, which merges with RW and offset 0x10003. Each call below changes one
    // argument of that request, and a refusal leaves the layout as it was for the next call.
    vm_area_struct* prev = add_vma(B, B + 3 * PG, RW);
    add_vma(B + 6 * PG, B + 9 * PG, RW);
    VMA_ITERATOR(vmi, mm, B + 3 * PG);
    EXPECT_EQ(vma_merge(&vmi, mm, prev, B + 3 * PG, B + 6 * PG, RW | VM_IO, nullptr, nullptr, (B >> 12) + 3), nullptr);
    EXPECT_EQ(vma_merge(&vmi, mm, prev, B + 3 * PG, B + 6 * PG, RO, nullptr, nullptr, (B >> 12) + 3), nullptr);
    // A page offset that does not continue prev's or precede next's.
    EXPECT_EQ(vma_merge(&vmi, mm, prev, B + 3 * PG, B + 6 * PG, RW, nullptr, nullptr, 7), nullptr);
    EXPECT_EQ(mm->vma_count, 2);
}

TEST_F(VmaMerge, ANextWithCloseIsNeverAbsorbedButAPrevWithCloseGrows)
{
    // Static because the VMAs still point to it when the fixture drops the address space, after
    // the test body has returned.
    static const vm_operations_struct with_close = {.open = nullptr, .close = [](vm_area_struct*) {}};
    vm_area_struct* prev = add_vma(B, B + 3 * PG, RW);
    vm_area_struct* next = add_vma(B + 6 * PG, B + 9 * PG, RW);
    prev->vm_ops = &with_close;
    next->vm_ops = &with_close;
    VMA_ITERATOR(vmi, mm, B + 3 * PG);
    EXPECT_EQ(vma_merge(&vmi, mm, prev, B + 3 * PG, B + 6 * PG, RW, nullptr, nullptr, (B >> 12) + 3), prev);
    // Without close this would be case 1 and give one VMA of pages 0 to 9. Here the hole is filled
    // from prev alone, and two VMAs with equal flags meet at page 6.
    EXPECT_EQ(pages(), (std::vector<vma_test::span>{{0, 6, RW}, {6, 9, RW}}));
}

TEST_F(VmaMerge, DifferentAnonVmasMergeWithOneSideOnly)
{
    vm_area_struct* prev = add_vma(B, B + 3 * PG, RW);
    vm_area_struct* next = add_vma(B + 6 * PG, B + 9 * PG, RW);
    fault_anon(prev, B, 1);
    fault_anon(next, B + 6 * PG, 2);
    // The hole between the two keeps the second fault from sharing the first one's anon_vma.
    // Without this precondition the merge below would prove nothing.
    ASSERT_NE(prev->anon_vma, next->anon_vma);
    VMA_ITERATOR(vmi, mm, B + 3 * PG);
    // The range brings no anon_vma, so it suits either side, but a single VMA cannot take over
    // both. The join stops at prev.
    vm_area_struct* got = vma_merge(&vmi, mm, prev, B + 3 * PG, B + 6 * PG, RW, nullptr, nullptr, (B >> 12) + 3);
    EXPECT_EQ(got, prev);
    EXPECT_EQ(pages(), (std::vector<vma_test::span>{{0, 6, RW}, {6, 9, RW}}));
}

TEST_F(VmaMerge, SplitBelowMovesTheUpperOffsetAndCountsTheNewVma)
{
    vm_area_struct* vma = add_vma(B, B + 4 * PG, RW);
    fault_anon(vma, B + 3 * PG, 7);
    VMA_ITERATOR(vmi, mm, B);
    // With 1 as the last argument the new VMA becomes the lower part and the caller's pointer
    // keeps the upper one, so the start and offset of vma itself move up by one page.
    ASSERT_EQ(split_vma(&vmi, vma, B + PG, 1), 0);
    EXPECT_EQ(mm->vma_count, 2);
    EXPECT_EQ(vma->vm_start, B + PG);
    EXPECT_EQ(vma->vm_pgoff, (B >> 12) + 1);
    vm_area_struct* lower = vma_lookup(mm, B);
    ASSERT_NE(lower, vma);
    EXPECT_EQ(lower->vm_end, B + PG);
    EXPECT_EQ(lower->anon_vma, vma->anon_vma);
    // Both halves stay in the anon_vma's tree under their own offsets.
    auto* c = anon_vma_interval_tree_iter_first(&vma->anon_vma->tree, (B >> 12) + 3, (B >> 12) + 3);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->vma, vma);
    // Offset 0x10000 belongs to the lower page alone. Had vma kept its old interval in the tree,
    // it would still cover this offset as well.
    c = anon_vma_interval_tree_iter_first(&vma->anon_vma->tree, B >> 12, B >> 12);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->vma, lower);
}

TEST_F(VmaMerge, SplitAtTheMapCountLimitIsRefused)
{
    vm_area_struct* vma = add_vma(B, B + 4 * PG, RW);
    add_vma(B + 8 * PG, B + 9 * PG, RW);
    sysctl_max_map_count = 2;
    VMA_ITERATOR(vmi, mm, B);
    EXPECT_EQ(split_vma(&vmi, vma, B + PG, 0), -ENOMEM);
    EXPECT_EQ(mm->vma_count, 2);
    // Two VMAs are below a limit of three, so the split may bring the count up to the limit
    // itself.
    sysctl_max_map_count = 3;
    EXPECT_EQ(split_vma(&vmi, vma, B + PG, 0), 0);
    EXPECT_EQ(pages(), (std::vector<vma_test::span>{{0, 1, RW}, {1, 4, RW}, {8, 9, RW}}));
    EXPECT_EQ(vma_lookup(mm, B + 2 * PG)->vm_pgoff, (B >> 12) + 1);
}

TEST_F(VmaMerge, ExpandAbsorbsANextEndingAtTheNewEndAndShrinkGivesBack)
{
    vm_area_struct* vma = add_vma(B + 2 * PG, B + 4 * PG, RW);
    vm_area_struct* next = add_vma(B + 5 * PG, B + 8 * PG, RW);
    VMA_ITERATOR(vmi, mm, B);
    // The new range takes in the holes at pages 0 to 2 and 4 to 5 as well as all of next, which
    // therefore has to leave the tree and the count.
    ASSERT_EQ(vma_expand(&vmi, vma, B, B + 8 * PG, B >> 12, next), 0);
    EXPECT_EQ(pages(), (std::vector<vma_test::span>{{0, 8, RW}}));
    EXPECT_EQ(mm->vma_count, 1);
    // Cutting at the front moves the start by a page, so the offset passed goes up by one too. The
    // later cut at the tail leaves both unchanged.
    ASSERT_EQ(vma_shrink(&vmi, vma, B + PG, B + 8 * PG, (B >> 12) + 1), 0);
    EXPECT_EQ(pages(), (std::vector<vma_test::span>{{1, 8, RW}}));
    // find_vma returns the first VMA ending above the address, even if it starts later; vma_lookup
    // wants the address inside.
    EXPECT_EQ(find_vma(mm, B), vma);
    EXPECT_EQ(vma_lookup(mm, B), nullptr);
    ASSERT_EQ(vma_shrink(&vmi, vma, B + PG, B + 3 * PG, (B >> 12) + 1), 0);
    EXPECT_EQ(pages(), (std::vector<vma_test::span>{{1, 3, RW}}));
    EXPECT_EQ(vma_lookup(mm, B + 5 * PG), nullptr);
}

TEST_F(VmaMerge, CopyOfAnUnfaultedVmaNextToItselfMergesWithIt)
{
    vm_area_struct* vma = add_vma(B, B + 2 * PG, RW);
    vm_area_struct* src = vma;
    bool need_rmap_locks = true;
    // The offset argument 0 is not used for an unfaulted anonymous VMA: the copy takes the page
    // number of its new address. Here that is 0x10002, which continues vma, so the copy merges
    // into it.
    vm_area_struct* got = copy_vma(&src, B + 2 * PG, 2 * PG, 0, &need_rmap_locks);
    ASSERT_EQ(got, vma);
    EXPECT_EQ(src, vma);
    EXPECT_EQ(pages(), (std::vector<vma_test::span>{{0, 4, RW}}));
    // Somewhere apart it becomes a VMA of its own with the new offset.
    got = copy_vma(&src, B + 10 * PG, PG, 0, &need_rmap_locks);
    ASSERT_NE(got, nullptr);
    EXPECT_FALSE(need_rmap_locks);
    EXPECT_EQ(got->vm_pgoff, (B >> 12) + 10);
    EXPECT_EQ(mm->vma_count, 2);
    // An occupied target is refused.
    EXPECT_EQ(copy_vma(&src, B + PG, PG, 0, &need_rmap_locks), nullptr);
}

}  // namespace
