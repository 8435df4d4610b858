// anon_vma families across forks: the root and parent a grandchild gets,
// the references a root holds for its descendants, the reuse of an orphaned
// anon_vma after a child exited, and clean release (under ASan).
#include "vma_support.h"

namespace {

using orvek::vm_area_struct;

class AnonVma : public vma_test::MmTest {
protected:
    // A fork child of vma in a VMA of its own mm-less copy.
    vm_area_struct* fork_vma(vm_area_struct* parent)
    {
        vm_area_struct* child = orvek::vm_area_dup(parent);
        EXPECT_NE(child, nullptr);
        EXPECT_EQ(orvek::anon_vma_fork(child, parent), 0);
        return child;
    }
    void exit_vma(vm_area_struct* vma)
    {
        orvek::unlink_anon_vmas(vma);
        orvek::vm_area_free(vma);
    }
};

TEST_F(AnonVma, GrandchildHasTheFirstAsRootAndTheChildAsParent)
{
    vm_area_struct* vma = add_vma(0x10000000, 0x10004000);
    ASSERT_EQ(orvek::__anon_vma_prepare(vma), 0);
    orvek::anon_vma* root = vma->anon_vma;
    EXPECT_EQ(root->root, root);
    EXPECT_EQ(root->child_count, 1u);  // the self-link
    EXPECT_EQ(root->active_vma_count, 1u);
    vm_area_struct* child = fork_vma(vma);
    ASSERT_NE(child->anon_vma, root);
    EXPECT_EQ(child->anon_vma->root, root);
    EXPECT_EQ(child->anon_vma->parent, root);
    vm_area_struct* grandchild = fork_vma(child);
    orvek::anon_vma* gav = grandchild->anon_vma;
    ASSERT_NE(gav, child->anon_vma);
    EXPECT_EQ(gav->root, root);
    EXPECT_EQ(gav->parent, child->anon_vma);
    // The root's own reference and one per descendant.
    EXPECT_EQ(orvek::atomic_read(&root->refcount), 3);
    EXPECT_EQ(child->anon_vma->child_count, 1u);
    // The grandchild links into all three families.
    EXPECT_EQ(orvek::list_count_nodes(&grandchild->anon_vma_chain), 3u);
    exit_vma(grandchild);
    EXPECT_EQ(orvek::atomic_read(&root->refcount), 2);
    exit_vma(child);
    EXPECT_EQ(orvek::atomic_read(&root->refcount), 1);
}

TEST_F(AnonVma, ASecondForkReusesTheOrphanOfAnExitedChild)
{
    vm_area_struct* vma = add_vma(0x10000000, 0x10004000);
    ASSERT_EQ(orvek::__anon_vma_prepare(vma), 0);
    vm_area_struct* first = fork_vma(vma);
    vm_area_struct* grandchild = fork_vma(first);
    orvek::anon_vma* orphan = first->anon_vma;
    // The child exits; its anon_vma lives on for the grandchild's pages.
    exit_vma(first);
    EXPECT_EQ(orphan->active_vma_count, 0u);
    EXPECT_LE(orphan->child_count, 1u);
    // A fork of the grandchild takes it instead of allocating: no VMA uses
    // it as its own and it has one child.
    vm_area_struct* second = fork_vma(grandchild);
    EXPECT_EQ(second->anon_vma, orphan);
    EXPECT_EQ(orphan->active_vma_count, 1u);
    exit_vma(second);
    exit_vma(grandchild);
}

TEST_F(AnonVma, ForkOfAParentWithoutPagesLinksNothing)
{
    vm_area_struct* vma = add_vma(0x10000000, 0x10004000);
    vm_area_struct* child = orvek::vm_area_dup(vma);
    EXPECT_EQ(orvek::anon_vma_fork(child, vma), 0);
    EXPECT_EQ(child->anon_vma, nullptr);
    EXPECT_TRUE(orvek::list_empty(&child->anon_vma_chain));
    // A clone from a source without chain records raises only the
    // destination's own anon_vma.
    ASSERT_EQ(orvek::__anon_vma_prepare(child), 0);
    unsigned long before = child->anon_vma->active_vma_count;
    EXPECT_EQ(orvek::anon_vma_clone(child, vma), 0);
    EXPECT_EQ(child->anon_vma->active_vma_count, before + 1);
    child->anon_vma->active_vma_count--;
    exit_vma(child);
}

TEST_F(AnonVma, PrepareSharesACompatibleNeighboursAnonVma)
{
    vm_area_struct* low = add_vma(0x10000000, 0x10002000);
    vm_area_struct* high = add_vma(0x10002000, 0x10004000);
    ASSERT_EQ(orvek::__anon_vma_prepare(low), 0);
    ASSERT_EQ(orvek::__anon_vma_prepare(high), 0);
    EXPECT_EQ(high->anon_vma, low->anon_vma);
    EXPECT_EQ(low->anon_vma->active_vma_count, 2u);
}

TEST_F(AnonVma, MapCountsAndTheAnonymousMapping)
{
    vm_area_struct* vma = add_vma(0x10000000, 0x10004000);
    orvek::page* pg = fault_anon(vma, 0x10001000, 7);
    orvek::folio* f = orvek::page_folio(pg);
    EXPECT_EQ(orvek::folio_anon_vma(f), vma->anon_vma);
    EXPECT_EQ(pg->index, 0x10001u);
    EXPECT_EQ(orvek::page_mapcount(pg), 1);
    EXPECT_TRUE(orvek::PageAnonExclusive(pg));
    orvek::page_add_anon_rmap(pg, vma, 0x10001000, 0);
    EXPECT_EQ(orvek::folio_total_mapcount(f), 2);
    orvek::page_remove_rmap(pg, vma, false);
    EXPECT_FALSE(orvek::folio_not_mapped(f));
    orvek::anon_vma* got = orvek::folio_get_anon_vma(f);
    EXPECT_EQ(got, vma->anon_vma);
    orvek::put_anon_vma(got);
}

}  // namespace
