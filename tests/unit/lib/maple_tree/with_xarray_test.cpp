// The maple tree's header and the XArray's header in one file: the maple
// tree takes its internal entries (the zero entry, error entries) from the
// XArray, so an entry means the same in both.
#include <cerrno>

#include <gtest/gtest.h>

#include <orvek/maple_tree.h>
#include <orvek/radix-tree.h>
#include <orvek/xarray.h>

#include "mt_check.h"

namespace {

TEST(MapleTreeWithXArray, BothReadTheSameZeroAndErrorEntries)
{
    mt_test::ensure_init();
    orvek::radix_tree_init();  // the XArray's node cache

    // A zero entry reserves a range in the tree and an index in the array;
    // both read it as empty.
    orvek::maple_tree mt;
    orvek::mt_init_flags(&mt, 0);
    ASSERT_EQ(orvek::mtree_store_range(&mt, 10, 20, orvek::XA_ZERO_ENTRY, orvek::GFP_KERNEL), 0);
    EXPECT_EQ(orvek::mtree_load(&mt, 15), nullptr);
    EXPECT_EQ(orvek::mtree_insert(&mt, 15, orvek::xa_mk_value(1), orvek::GFP_KERNEL), -EEXIST);

    DEFINE_XARRAY(xa);
    ASSERT_EQ(orvek::xa_reserve(&xa, 15, orvek::GFP_KERNEL), 0);
    EXPECT_EQ(orvek::xa_load(&xa, 15), nullptr);
    EXPECT_EQ(orvek::xa_insert(&xa, 15, orvek::xa_mk_value(1), orvek::GFP_KERNEL), -EBUSY);

    // An error left in a maple state is an XArray error entry: no gap of
    // five indices lies inside the reserved range.
    MA_STATE(mas, &mt, 0, 0);
    EXPECT_EQ(orvek::mas_empty_area(&mas, 10, 20, 5), -EBUSY);
    EXPECT_TRUE(orvek::xa_is_err(mas.node));
    EXPECT_EQ(orvek::xa_err(mas.node), -EBUSY);

    orvek::xa_destroy(&xa);
    orvek::mtree_destroy(&mt);
    orvek::rcu_barrier();
}

}  // namespace
