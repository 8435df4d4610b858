// Free-range search on trees of several levels: the window's edges, the
// highest fit of the reverse search, the errors and the state each leaves.
#include <cerrno>
#include <vector>

#include "mt_check.h"

namespace {

using namespace mt_test;
using orvek::ma_state;
using orvek::maple_tree;

// Entries [k*10, k*10+5] for k < ENTRIES leave free ranges of 4 between
// them; erasing the entries at 300 and 700 leaves two free ranges of 14:
// [2996, 3009] and [6996, 7009].
constexpr unsigned long ENTRIES = 1000;
constexpr unsigned long LAST_ENTRY_END = (ENTRIES - 1) * 10 + 5;

class MapleEmptyArea : public ::testing::Test {
protected:
    maple_tree mt;
    void SetUp() override { ensure_init(); }
    void TearDown() override
    {
        orvek::mtree_destroy(&mt);
        orvek::rcu_barrier();
    }
    void build(unsigned flags)
    {
        orvek::mt_init_flags(&mt, flags);
        for (unsigned long k = 0; k < ENTRIES; k++)
            ASSERT_EQ(orvek::mtree_store_range(&mt, k * 10, k * 10 + 5, val(k), orvek::GFP_KERNEL), 0);
        ASSERT_NE(orvek::mtree_erase(&mt, 3000), nullptr);
        ASSERT_NE(orvek::mtree_erase(&mt, 7000), nullptr);
        ASSERT_GE(orvek::mt_height(&mt), 2u);
    }
    int search(ma_state* mas, bool rev, unsigned long min, unsigned long max, unsigned long size)
    {
        return rev ? orvek::mas_empty_area_rev(mas, min, max, size) : orvek::mas_empty_area(mas, min, max, size);
    }
};

struct window_case {
    bool rev;
    unsigned long min, max, size;
    int ret;
    unsigned long start;  // when ret is 0
};

TEST_F(MapleEmptyArea, WindowsOnATreeOfSeveralLevels)
{
    const window_case cases[] = {
        // The regular free ranges of 4, lowest and highest.
        {false, 0, MAX, 4, 0, 6},
        {true, 0, 25, 4, 0, 16},
        // The two large free ranges: the lowest and the highest fit.
        {false, 0, MAX, 14, 0, 2996},
        {true, 0, LAST_ENTRY_END, 14, 0, 6996},
        {false, 3000, MAX, 14, 0, 6996},
        {true, 0, 7008, 14, 0, 2996},
        // A window that is exactly the free range.
        {false, 2996, 3009, 14, 0, 2996},
        {true, 2996, 3009, 14, 0, 2996},
        // A free range exactly the size at the window's ends.
        {false, 2990, 3020, 14, 0, 2996},
        {true, 2990, 3020, 14, 0, 2996},
        // Window edges inside a free range clip it.
        {false, 3003, MAX, 5, 0, 3003},
        {true, 0, 3004, 5, 0, 3000},
        {true, 0, 3005, 5, 0, 3001},
        {false, 3006, MAX, 5, 0, 6996},
        {true, 0, 3000, 5, 0, 2996},
        {true, 0, 2999, 5, -EBUSY, 0},
        // One index short at either end.
        {false, 2997, 7008, 14, -EBUSY, 0},
        {true, 2997, 7008, 14, -EBUSY, 0},
        {false, 2997, 7009, 14, 0, 6996},
        {true, 2996, 7008, 14, 0, 2996},
        // Larger than any free range below the last entry.
        {false, 0, LAST_ENTRY_END, 15, -EBUSY, 0},
        {true, 0, LAST_ENTRY_END, 15, -EBUSY, 0},
        // The free range after the last entry runs to the top of the space.
        {false, 0, MAX, MAX - LAST_ENTRY_END, 0, LAST_ENTRY_END + 1},
        {true, 0, MAX, MAX - LAST_ENTRY_END, 0, LAST_ENTRY_END + 1},
        {false, 0, MAX, MAX - LAST_ENTRY_END + 1, -EBUSY, 0},
        {true, 0, MAX, MAX - LAST_ENTRY_END + 1, -EBUSY, 0},
        {true, 0, MAX, 15, 0, MAX - 14},
        {true, 0, MAX, 1, 0, MAX},
        // A window wholly inside one entry.
        {false, 1000, 1005, 1, -EBUSY, 0},
        {true, 1000, 1005, 1, -EBUSY, 0},
    };
    for (unsigned flags : {unsigned(orvek::MT_FLAGS_ALLOC_RANGE), 0u}) {
        build(flags);
        for (const window_case& c : cases) {
            MA_STATE(mas, &mt, 0, 0);
            int ret = search(&mas, c.rev, c.min, c.max, c.size);
            ASSERT_EQ(ret, c.ret) << "flags " << flags << (c.rev ? " rev " : " fwd ") << c.min << "-" << c.max
                                  << " size " << c.size;
            if (ret) {
                EXPECT_TRUE(orvek::mas_is_err(&mas));
                EXPECT_EQ(orvek::xa_err(mas.node), -EBUSY);
                continue;
            }
            EXPECT_EQ(mas.index, c.start) << (c.rev ? "rev " : "fwd ") << c.min << "-" << c.max;
            EXPECT_EQ(mas.last, c.start + c.size - 1);
        }
        orvek::mtree_destroy(&mt);
    }
}

// A found range leaves the state at the leaf and slot where it starts, with
// the leaf's bounds.
TEST_F(MapleEmptyArea, SuccessLeavesTheLeafAndSlot)
{
    build(orvek::MT_FLAGS_ALLOC_RANGE);
    for (bool rev : {false, true}) {
        for (unsigned long min : {0ul, 2000ul, 3003ul, 6000ul}) {
            MA_STATE(mas, &mt, 0, 0);
            ASSERT_EQ(search(&mas, rev, min, 7500, 5), 0);
            ASSERT_TRUE(orvek::mas_is_active(&mas));
            ASSERT_TRUE(orvek::mte_is_leaf(mas.node));
            MA_STATE(walk, &mt, mas.index, mas.index);
            EXPECT_EQ(orvek::mas_walk(&walk), nullptr);
            EXPECT_EQ(walk.node, mas.node) << min;
            EXPECT_EQ(walk.offset, mas.offset) << min;
            EXPECT_EQ(walk.min, mas.min);
            EXPECT_EQ(walk.max, mas.max);
            EXPECT_GE(walk.last, mas.last);
        }
    }
}

// Bad arguments are refused before anything is read: the state stays as it
// was, whatever the tree holds.
TEST_F(MapleEmptyArea, ArgumentErrorsLeaveTheState)
{
    struct args {
        unsigned long min, max, size;
    };
    const args bad[] = {
        {10, 100, 0},       // size 0
        {0, MAX, 0},        // size 0 over the whole space
        {10, 13, 5},        // window smaller than the size
        {0, 0, 2},          // window of one index
        {2, MAX, MAX},      // one index short of the size
        {11, 10, 1},        // min above max
        {MAX, 0, 1},
    };
    for (int shape = 0; shape < 3; shape++) {
        orvek::mt_init_flags(&mt, orvek::MT_FLAGS_ALLOC_RANGE);
        if (shape == 1) {
            ASSERT_EQ(orvek::mtree_store(&mt, 0, val(1), orvek::GFP_KERNEL), 0);
        } else if (shape == 2) {
            build(orvek::MT_FLAGS_ALLOC_RANGE);
        }
        for (const args& a : bad) {
            for (bool rev : {false, true}) {
                MA_STATE(mas, &mt, 123, 456);
                EXPECT_EQ(search(&mas, rev, a.min, a.max, a.size), -EINVAL)
                    << shape << (rev ? " rev " : " fwd ") << a.min << "-" << a.max << " size " << a.size;
                EXPECT_EQ(mas.node, orvek::MAS_START);
                EXPECT_EQ(mas.index, 123u);
                EXPECT_EQ(mas.last, 456u);
                EXPECT_EQ(mas.min, 0u);
                EXPECT_EQ(mas.max, MAX);
                EXPECT_EQ(mas.offset, 0);
            }
        }
        orvek::mtree_destroy(&mt);
    }
}

TEST_F(MapleEmptyArea, EmptyTreeAndRootEntry)
{
    orvek::mt_init_flags(&mt, orvek::MT_FLAGS_ALLOC_RANGE);
    MA_STATE(mas, &mt, 0, 0);
    ASSERT_EQ(orvek::mas_empty_area_rev(&mas, 10, 100, 5), 0);
    EXPECT_EQ(mas.index, 96u);
    EXPECT_EQ(mas.last, 100u);
    EXPECT_TRUE(orvek::mas_is_none(&mas));
    ASSERT_EQ(orvek::mas_empty_area(&mas, 0, MAX, MAX), 0);
    EXPECT_EQ(mas.index, 0u);
    EXPECT_EQ(mas.last, MAX - 1);

    // The root entry holds index 0: a window from 0 starts at 1.
    ASSERT_EQ(orvek::mtree_store(&mt, 0, val(1), orvek::GFP_KERNEL), 0);
    mas.node = orvek::MAS_START;
    ASSERT_EQ(orvek::mas_empty_area_rev(&mas, 0, 5, 5), 0);
    EXPECT_EQ(mas.index, 1u);
    EXPECT_EQ(mas.last, 5u);
    EXPECT_TRUE(orvek::mas_is_ptr(&mas));
    ASSERT_EQ(orvek::mas_empty_area(&mas, 3, 7, 5), 0);
    EXPECT_EQ(mas.index, 3u);
    ASSERT_EQ(orvek::mas_empty_area_rev(&mas, 3, 7, 5), 0);
    EXPECT_EQ(mas.index, 3u);
    // Refused at index 0; the state keeps its root status, not an error.
    for (bool rev : {false, true}) {
        mas.node = orvek::MAS_START;
        EXPECT_EQ(search(&mas, rev, 0, 4, 5), -EBUSY);
        EXPECT_TRUE(orvek::mas_is_ptr(&mas));
        mas.node = orvek::MAS_START;
        EXPECT_EQ(search(&mas, rev, 0, 0, 1), -EBUSY);
        EXPECT_TRUE(orvek::mas_is_ptr(&mas));
    }
}

// A state left at a leaf by a search continues two slots before its offset,
// so that a rejected candidate can be followed by the next one.
TEST_F(MapleEmptyArea, SearchingAgainFromTheSameState)
{
    build(orvek::MT_FLAGS_ALLOC_RANGE);
    MA_STATE(mas, &mt, 0, 0);
    ASSERT_EQ(orvek::mas_empty_area(&mas, 20, MAX, 4), 0);
    ASSERT_EQ(mas.index, 26u);
    ASSERT_GE(mas.offset, 2);
    ASSERT_EQ(orvek::mas_empty_area(&mas, 27, MAX, 4), 0);
    EXPECT_EQ(mas.index, 36u);
    // The free ranges before the two slots are not looked at again.
    ASSERT_EQ(orvek::mas_empty_area(&mas, 0, MAX, 4), 0);
    EXPECT_EQ(mas.index, 26u);
    // A candidate rejected for a larger size: the walk goes on upwards.
    ASSERT_EQ(orvek::mas_empty_area(&mas, 37, MAX, 14), 0);
    EXPECT_EQ(mas.index, 2996u);

    // A free range of 4 that a reverse search finds at slot 2 or later.
    unsigned long k = 500;
    for (;; k++) {
        mas.node = orvek::MAS_START;
        ASSERT_EQ(orvek::mas_empty_area_rev(&mas, 0, k * 10 + 9, 4), 0);
        ASSERT_EQ(mas.index, k * 10 + 6);
        if (mas.offset >= 2)
            break;
    }
    // The free ranges after the two slots are not looked at again.
    ASSERT_EQ(orvek::mas_empty_area_rev(&mas, 0, MAX, 4), 0);
    EXPECT_EQ(mas.index, k * 10 - 4);
    ASSERT_EQ(orvek::mas_empty_area_rev(&mas, 0, k * 10 - 5, 14), 0);
    EXPECT_EQ(mas.index, 2996u);
}

// With nothing left in its ancestors, a continued search is refused: the
// forward search leaves the error in the state, the reverse one does not.
TEST_F(MapleEmptyArea, ContinuingPastTheTreeEnds)
{
    build(orvek::MT_FLAGS_ALLOC_RANGE);
    MA_STATE(mas, &mt, 0, 0);
    ASSERT_EQ(orvek::mas_empty_area_rev(&mas, 0, 9, 4), 0);
    ASSERT_EQ(mas.index, 6u);
    ASSERT_EQ(mas.offset, 1);
    EXPECT_EQ(orvek::mas_empty_area_rev(&mas, 0, 9, 4), -EBUSY);
    EXPECT_FALSE(orvek::mas_is_err(&mas));
    EXPECT_EQ(orvek::mas_empty_area_rev(&mas, 0, 9, 4), -EBUSY);

    mas.node = orvek::MAS_START;
    ASSERT_EQ(orvek::mas_empty_area(&mas, LAST_ENTRY_END - 20, MAX, 10), 0);
    ASSERT_EQ(mas.index, LAST_ENTRY_END + 1);
    ma_state leaf = mas;
    leaf.offset = 1;
    // The last leaf's ancestors have no later slot.
    EXPECT_EQ(orvek::mas_empty_area(&leaf, 0, MAX, 1), -EBUSY);
    EXPECT_TRUE(orvek::mas_is_err(&leaf));
    EXPECT_EQ(orvek::xa_err(leaf.node), -EBUSY);
    // An error state searches again from the root.
    ASSERT_EQ(orvek::mas_empty_area(&leaf, 0, MAX, 1), 0);
    EXPECT_EQ(leaf.index, 6u);
}

// The walk visits only subtrees whose recorded gap can hold the size, so a
// search of a deep tree for its single large free range finds it directly.
TEST_F(MapleEmptyArea, OneLargeFreeRangeInADeepTree)
{
    orvek::mt_init_flags(&mt, orvek::MT_FLAGS_ALLOC_RANGE);
    constexpr unsigned long N = 40000;
    for (unsigned long k = 0; k < N; k++)
        ASSERT_EQ(orvek::mtree_store_range(&mt, k * 8, k * 8 + 7, val(k), orvek::GFP_KERNEL), 0);
    ASSERT_GE(orvek::mt_height(&mt), 3u);
    for (unsigned long k = 20000; k < 20004; k++)
        ASSERT_NE(orvek::mtree_erase(&mt, k * 8), nullptr);
    for (bool rev : {false, true}) {
        MA_STATE(mas, &mt, 0, 0);
        ASSERT_EQ(search(&mas, rev, 0, N * 8 - 1, 32), 0);
        EXPECT_EQ(mas.index, 160000u);
        EXPECT_EQ(mas.last, 160031u);
        mas.node = orvek::MAS_START;
        EXPECT_EQ(search(&mas, rev, 0, N * 8 - 1, 33), -EBUSY);
        mas.node = orvek::MAS_START;
        ASSERT_EQ(search(&mas, rev, 0, N * 8 - 1, 9), 0);
        EXPECT_EQ(mas.index, rev ? 160023u : 160000u);
    }
}

}  // namespace
