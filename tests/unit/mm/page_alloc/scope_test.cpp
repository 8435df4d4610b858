// Allocation scopes of the running task: what they remove from a request's
// mask, how they nest, and that allocations inside them still succeed.
#include <gtest/gtest.h>

#include <orvek/gfp.h>
#include <orvek/page_alloc.h>
#include <orvek/sched/mm.h>
#include <orvek/slab.h>

namespace {

unsigned int task_flags() { return orvek::current->flags; }

TEST(AllocScope, MasksOutsideAnyScopeAreKept)
{
    for (orvek::gfp_t g : {orvek::GFP_KERNEL, orvek::GFP_NOFS, orvek::GFP_ATOMIC, orvek::GFP_HIGHUSER_MOVABLE})
        EXPECT_EQ(orvek::current_gfp_context(g), g);
}

TEST(AllocScope, EachScopeRemovesItsBits)
{
    unsigned int noio = orvek::memalloc_noio_save();
    EXPECT_EQ(orvek::current_gfp_context(orvek::GFP_KERNEL), orvek::GFP_NOIO);
    EXPECT_EQ(orvek::current_gfp_context(orvek::GFP_HIGHUSER_MOVABLE),
              orvek::GFP_HIGHUSER_MOVABLE & ~(orvek::__GFP_IO | orvek::__GFP_FS));
    orvek::memalloc_noio_restore(noio);

    unsigned int nofs = orvek::memalloc_nofs_save();
    EXPECT_EQ(orvek::current_gfp_context(orvek::GFP_KERNEL), orvek::GFP_NOFS);
    EXPECT_EQ(orvek::current_gfp_context(orvek::GFP_ATOMIC), orvek::GFP_ATOMIC);
    orvek::memalloc_nofs_restore(nofs);

    orvek::current->flags |= orvek::PF_MEMALLOC_PIN;
    EXPECT_EQ(orvek::current_gfp_context(orvek::GFP_HIGHUSER_MOVABLE),
              orvek::GFP_HIGHUSER_MOVABLE & ~orvek::__GFP_MOVABLE);
    orvek::current->flags &= ~orvek::PF_MEMALLOC_PIN;
    EXPECT_EQ(orvek::current_gfp_context(orvek::GFP_KERNEL), orvek::GFP_KERNEL);
}

TEST(AllocScope, NestedScopesRestoreTheOuterState)
{
    unsigned int before = task_flags();
    unsigned int outer = orvek::memalloc_nofs_save();
    unsigned int inner_noio = orvek::memalloc_noio_save();
    unsigned int inner_nofs = orvek::memalloc_nofs_save();  // already inside one
    EXPECT_EQ(orvek::current_gfp_context(orvek::GFP_KERNEL), orvek::GFP_NOIO);
    orvek::memalloc_nofs_restore(inner_nofs);
    EXPECT_TRUE(task_flags() & orvek::PF_MEMALLOC_NOFS) << "the inner restore keeps the outer scope";
    orvek::memalloc_noio_restore(inner_noio);
    EXPECT_EQ(orvek::current_gfp_context(orvek::GFP_KERNEL), orvek::GFP_NOFS);
    orvek::memalloc_nofs_restore(outer);
    EXPECT_EQ(task_flags(), before);
}

TEST(AllocScope, AllocationsInsideAScopeSucceed)
{
    unsigned int noio = orvek::memalloc_noio_save();
    orvek::page* p = orvek::alloc_pages(orvek::GFP_KERNEL, 1);
    ASSERT_NE(p, nullptr);
    orvek::__free_pages(p, 1);
    void* k = orvek::kmalloc(3000, orvek::GFP_KERNEL);
    ASSERT_NE(k, nullptr);
    orvek::kfree(k);
    // The cache's now empty slab goes back, so that the page counts of the
    // other cases find the memory as the boot left it.
    orvek::kmem_cache_shrink(orvek::kmalloc_slab(3000, orvek::GFP_KERNEL, 0));
    orvek::memalloc_noio_restore(noio);
    EXPECT_FALSE(task_flags() & orvek::PF_MEMALLOC_NOIO);
}

}  // namespace
