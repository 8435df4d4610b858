// One structural change of VMAs under the change protocol: the anon_vma
// tree follows the new bounds, an inserted VMA joins the tree and a removed
// one is released.
#include "vma_internal.h"
#include "vma_support.h"

namespace {

using orvek::vm_area_struct;

class VmaChange : public vma_test::MmTest {};

TEST_F(VmaChange, ShrinkingAndInsertingKeepsTheReverseMapTrue)
{
    vm_area_struct* vma = add_vma(0x10000000, 0x10004000);
    fault_anon(vma, 0x10000000, 1);
    orvek::anon_vma* av = vma->anon_vma;
    // The upper half becomes a VMA of its own, as a split makes it.
    vm_area_struct* upper = orvek::vm_area_dup(vma);
    upper->vm_start = 0x10002000;
    upper->vm_pgoff = vma->vm_pgoff + 2;
    ASSERT_EQ(orvek::anon_vma_clone(upper, vma), 0);
    VMA_ITERATOR(vmi, mm, vma->vm_start);
    vma_iter_config(&vmi, upper->vm_start, upper->vm_end - 1);
    ASSERT_EQ(orvek::vma_iter_prealloc(&vmi, upper), 0);
    orvek::vma_change vp = {};
    vp.target = vma;
    vp.anon_vma = av;
    vp.insert = upper;
    orvek::vma_change_prepare(&vp);
    vma->vm_end = 0x10002000;
    orvek::vma_complete(&vp, &vmi, mm);
    orvek::vma_iter_free(&vmi);
    EXPECT_EQ(mm->vma_count, 2);
    EXPECT_EQ(orvek::vma_lookup(mm, 0x10000000), vma);
    EXPECT_EQ(orvek::vma_lookup(mm, 0x10003000), upper);
    // Page offset 0x10003 now lies in upper only, 0x10000 in vma only.
    unsigned long hi = 0x10003;
    auto* c = orvek::anon_vma_interval_tree_iter_first(&av->tree, hi, hi);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->vma, upper);
    EXPECT_EQ(orvek::anon_vma_interval_tree_iter_next(c, hi, hi), nullptr);
    c = orvek::anon_vma_interval_tree_iter_first(&av->tree, 0x10000, 0x10000);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->vma, vma);
    EXPECT_EQ(orvek::anon_vma_interval_tree_iter_next(c, 0x10000, 0x10000), nullptr);
}

TEST_F(VmaChange, ARemovedVmaIsReleased)
{
    vm_area_struct* low = add_vma(0x10000000, 0x10002000);
    vm_area_struct* high = add_vma(0x10002000, 0x10004000);
    ASSERT_EQ(orvek::__anon_vma_prepare(low), 0);
    ASSERT_EQ(orvek::__anon_vma_prepare(high), 0);
    ASSERT_EQ(low->anon_vma, high->anon_vma);
    orvek::anon_vma* av = low->anon_vma;
    // low grows over high, which goes, as a merge does.
    VMA_ITERATOR(vmi, mm, low->vm_start);
    vma_iter_config(&vmi, low->vm_start, high->vm_end - 1);
    ASSERT_EQ(orvek::vma_iter_prealloc(&vmi, low), 0);
    orvek::vma_change vp = {};
    vp.target = low;
    vp.anon_vma = av;
    vp.remove = high;
    orvek::vma_change_prepare(&vp);
    low->vm_end = 0x10004000;
    orvek::vma_iter_store(&vmi, low);
    orvek::vma_complete(&vp, &vmi, mm);
    orvek::vma_iter_free(&vmi);
    EXPECT_EQ(mm->vma_count, 1);
    EXPECT_EQ(orvek::vma_lookup(mm, 0x10003000), low);
    EXPECT_EQ(av->active_vma_count, 1u);
    auto* c = orvek::anon_vma_interval_tree_iter_first(&av->tree, 0x10003, 0x10003);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->vma, low);
}

}  // namespace
