// Writes that rebuild several nodes: a small leaf taking in its right or
// left neighbour, spanning stores across subtrees, the tree's height
// shrinking to nothing, and the number of nodes preallocated for each kind
// of store.
#include <cerrno>
#include <string>
#include <vector>

#include "mt_check.h"
#include "support/console_capture.h"

namespace {

using namespace mt_test;
using orvek::maple_tree;

// Counts node allocations without refusing any.
int counted_allocs;
bool count_alloc(size_t)
{
    counted_allocs++;
    return false;
}

struct leaf_info {
    orvek::maple_node* node;
    unsigned long min, max;
    unsigned count;
};

class MapleRebuild : public ::testing::Test {
protected:
    maple_tree mt;
    model ref;

    void SetUp() override
    {
        ensure_init();
        orvek::mt_init_flags(&mt, 0);
    }
    void TearDown() override
    {
        orvek::maple_alloc_fail_hook = nullptr;
        orvek::mtree_destroy(&mt);
        orvek::rcu_barrier();
    }
    void init(unsigned flags)
    {
        orvek::mtree_destroy(&mt);
        orvek::rcu_barrier();
        orvek::mt_init_flags(&mt, flags);
        ref.m.clear();
    }
    void store(unsigned long lo, unsigned long hi, void* e)
    {
        ASSERT_EQ(orvek::mtree_store_range(&mt, lo, hi, e, orvek::GFP_KERNEL), 0);
        ref.store(lo, hi, e);
    }
    void erase(unsigned long index)
    {
        const range* r = ref.find(index);
        ASSERT_NE(r, nullptr);
        void* want = r->entry;
        unsigned long lo = r->lo, hi = r->hi;
        ASSERT_EQ(orvek::mtree_erase(&mt, index), want);
        ref.store(lo, hi, nullptr);
    }
    // Entries [k*10, k*10+5] until the tree has height h.
    void fill_to_height(unsigned h)
    {
        for (unsigned long k = 0; orvek::mt_height(&mt) < h; k++)
            store(k * 10, k * 10 + 5, val(k));
    }
    void check()
    {
        tree_check c{&mt};
        ASSERT_TRUE(c.run()) << c.err << "\n" << dump(c.ranges);
        ASSERT_EQ(c.entries(), ref.entries()) << "tree  " << dump(c.entries()) << "\nmodel " << dump(ref.entries());
    }
    leaf_info leaf(unsigned long index)
    {
        MA_STATE(mas, &mt, index, index);
        orvek::mas_walk(&mas);
        orvek::maple_node* n = orvek::mte_to_node(mas.node);
        unsigned end = orvek::ma_data_end(n, orvek::maple_leaf_64, n->mr64.pivot, mas.max);
        return {n, mas.min, mas.max, end + 1};
    }
    // Erases entries inside the leaf holding index, never its last one (so
    // that no erase spans into the next leaf), until the leaf is rebuilt.
    void shrink_leaf_until_rebuilt(unsigned long index, leaf_info* before, leaf_info* after)
    {
        *before = leaf(index);
        for (int n = 0; n < 40; n++) {
            leaf_info now = leaf(index);
            if (now.min != before->min || now.max != before->max) {
                *after = now;
                return;
            }
            // The second entry of the leaf: index itself stays in it.
            auto it = ref.m.upper_bound(index);
            ASSERT_NE(it, ref.m.end());
            ASSERT_LT(it->second.hi, now.max);
            erase(it->first);
            check();
            if (::testing::Test::HasFatalFailure())
                return;
        }
        FAIL() << "the leaf was never rebuilt";
    }
};

// A leaf with a right sibling under the same parent takes that sibling in:
// the rebuilt leaf holding its first index reaches further right, and
// starts where it did.
TEST_F(MapleRebuild, SmallLeafTakesInItsRightSibling)
{
    for (unsigned flags : {0u, unsigned(orvek::MT_FLAGS_ALLOC_RANGE | orvek::MT_FLAGS_USE_RCU)}) {
        SCOPED_TRACE(flags);
        init(flags);
        fill_to_height(2);
        leaf_info before, after;
        shrink_leaf_until_rebuilt(0, &before, &after);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(after.min, before.min);
        EXPECT_GT(after.max, before.max);
        EXPECT_GE(after.count, 14u);
    }
}

// The last leaf has no right sibling and takes in its left one: the leaf
// holding the top of the index space now starts further left.
TEST_F(MapleRebuild, LastLeafTakesInItsLeftSibling)
{
    for (unsigned flags : {0u, unsigned(orvek::MT_FLAGS_ALLOC_RANGE | orvek::MT_FLAGS_USE_RCU)}) {
        SCOPED_TRACE(flags);
        init(flags);
        fill_to_height(2);
        const leaf_info top = leaf(MAX);
        ASSERT_EQ(top.max, MAX);
        // Erase from the top down, inside the last leaf.
        for (int n = 0; n < 40; n++) {
            leaf_info now = leaf(MAX);
            if (now.min != top.min) {
                EXPECT_LT(now.min, top.min);
                EXPECT_GE(now.count, 14u);
                break;
            }
            auto it = ref.m.end();
            --it;
            ASSERT_GE(it->first, top.min);
            erase(it->first);
            check();
            if (HasFatalFailure())
                return;
            ASSERT_LT(n, 39);
        }
    }
}

// A leaf between two siblings prefers the right one.
TEST_F(MapleRebuild, MiddleLeafPrefersItsRightSibling)
{
    for (unsigned long k = 0; k < 100; k++)
        store(k * 10, k * 10 + 5, val(k));
    const leaf_info first = leaf(0);
    const unsigned long mid = first.max + 1;
    leaf_info before, after;
    shrink_leaf_until_rebuilt(mid + 1, &before, &after);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(before.min, mid);
    EXPECT_EQ(after.min, mid);
    EXPECT_GT(after.max, before.max);
}

// Stores that cross from the root's first subtree into its second in trees
// of height three and four (so that every level takes part) leave one
// range, drop everything inside it and keep everything outside.
TEST_F(MapleRebuild, SpanningStoresAcrossSubtrees)
{
    struct span_case {
        unsigned height;
        long lo_off, hi_off;  // relative to the end of the root's first subtree
        bool from_zero, null_entry;
    };
    const span_case cases[] = {
        {3, -3, 3, false, false},  {3, 0, 25, true, false}, {3, -40, 100, false, true},
        {4, -3, 3, false, false},  {4, 0, 900, true, true}, {4, -500, 1, false, false},
    };
    for (unsigned flags : {0u, unsigned(orvek::MT_FLAGS_ALLOC_RANGE), unsigned(orvek::MT_FLAGS_USE_RCU)}) {
        for (const span_case& c : cases) {
            SCOPED_TRACE("height " + std::to_string(c.height) + " " + std::to_string(c.lo_off) + ".." +
                         std::to_string(c.hi_off) + " flags " + std::to_string(flags));
            init(flags);
            fill_to_height(c.height);
            check();
            orvek::maple_node* root = orvek::mte_to_node(orvek::mte_safe_root(mt.root));
            const unsigned long first_end = orvek::ma_pivots(root, orvek::mt_internal_type(&mt))[0];
            const unsigned long lo = c.from_zero ? 5 : first_end + c.lo_off;
            const unsigned long hi = first_end + c.hi_off;
            ASSERT_LT(hi, ref.m.rbegin()->second.hi);
            store(lo, hi, c.null_entry ? nullptr : val(777777));
            check();
            if (HasFatalFailure())
                return;
            MA_STATE(mas, &mt, lo, lo);
            void* e = orvek::mas_walk(&mas);
            if (c.null_entry) {
                EXPECT_EQ(e, nullptr);
                EXPECT_LE(mas.index, lo);
                EXPECT_GE(mas.last, hi);
            } else {
                EXPECT_EQ(e, val(777777));
                EXPECT_EQ(mas.index, lo);
                EXPECT_EQ(mas.last, hi);
            }
        }
    }
}

// Erasing every entry from a tree of height three passes through every
// lower height, each root covering the whole index space, down to an
// empty tree.
TEST_F(MapleRebuild, HeightShrinksLevelByLevel)
{
    for (unsigned flags : {0u, unsigned(orvek::MT_FLAGS_ALLOC_RANGE | orvek::MT_FLAGS_USE_RCU)}) {
        SCOPED_TRACE(flags);
        init(flags);
        fill_to_height(3);
        std::vector<unsigned> heights{3};
        while (!ref.m.empty()) {
            // Alternate between the two ends so that both sides collapse.
            auto it = ref.m.size() % 2 ? ref.m.begin() : std::prev(ref.m.end());
            erase(it->first);
            check();
            if (HasFatalFailure())
                return;
            unsigned h = orvek::mt_height(&mt);
            ASSERT_LE(h, heights.back());
            if (h != heights.back())
                heights.push_back(h);
        }
        EXPECT_EQ(mt.root, nullptr);
        EXPECT_EQ(heights, (std::vector<unsigned>{3, 2, 1, 0}));
    }
}

// A NULL store whose widening reaches both ends of the index space empties
// a tree of any height.
TEST_F(MapleRebuild, NullSpanningStoreOverEverythingEmptiesTheTree)
{
    for (unsigned flags : {0u, unsigned(orvek::MT_FLAGS_ALLOC_RANGE | orvek::MT_FLAGS_USE_RCU)}) {
        init(flags);
        fill_to_height(3);
        ASSERT_EQ(orvek::mtree_store_range(&mt, 0, ref.m.rbegin()->second.hi, nullptr, orvek::GFP_KERNEL), 0);
        EXPECT_EQ(mt.root, nullptr);
        EXPECT_EQ(orvek::mt_height(&mt), 0u);
        EXPECT_EQ(orvek::mtree_load(&mt, 5), nullptr);
        orvek::rcu_barrier();
    }
}

// The nodes preallocated for each kind of store, and the store that
// follows takes no further node.
TEST_F(MapleRebuild, PreallocationTable)
{
    struct prealloc_case {
        const char* what;
        unsigned flags;
        unsigned height;  // 0: empty tree, with a root entry when lo is 5
        unsigned long lo, hi;
        bool null_entry;
        unsigned long want;
    };
    constexpr unsigned R = orvek::MT_FLAGS_USE_RCU;
    const prealloc_case cases[] = {
        {"whole range", 0, 2, 0, MAX, false, 1},
        {"whole range of NULL", 0, 2, 0, MAX, true, 1},
        {"empty tree", 0, 0, 0, 3, false, 1},
        {"over a root entry", 0, 0, 5, 9, false, 1},
        {"spanning, height 3", 0, 3, 3, 900, false, 10},
        {"exact fit", R, 3, 10, 15, false, 0},
        {"two ranges, outside RCU", 0, 3, 10, 17, false, 0},
        {"three ranges, outside RCU", 0, 3, 3, 12, false, 0},
        {"boundary move in RCU mode", R, 3, 10, 17, false, 0},
        {"append outside RCU", 0, 1, 57, 57, false, 1},
        {"new range inside a NULL range", 0, 3, 16, 17, false, 1},
        {"leaf is the root, RCU", R, 1, 16, 16, false, 1},
    };
    for (const prealloc_case& c : cases) {
        SCOPED_TRACE(c.what);
        init(c.flags | orvek::MT_FLAGS_ALLOC_RANGE);
        if (c.height)
            fill_to_height(c.height);
        else if (c.lo == 5)
            store(0, 0, val(1));
        if (c.height == 1)
            for (unsigned long k = 1; k < 6; k++)
                store(k * 10, k * 10 + 5, val(k));
        void* e = c.null_entry ? nullptr : val(4242);
        MA_STATE(mas, &mt, c.lo, c.hi);
        ASSERT_EQ(orvek::mas_preallocate(&mas, e, orvek::GFP_KERNEL), 0);
        EXPECT_EQ(orvek::mas_allocated(&mas), c.want);
        EXPECT_TRUE(mas.flags & orvek::MA_STATE_PREALLOC);
        counted_allocs = 0;
        orvek::maple_alloc_fail_hook = count_alloc;
        orvek::mas_store_prealloc(&mas, e);
        orvek::maple_alloc_fail_hook = nullptr;
        EXPECT_EQ(counted_allocs, 0);
        ref.store(c.lo, c.hi, e);
        check();
    }
}

// The worst cases: a split of a full leaf and a rebalance of a small one
// in a tree of height three.
TEST_F(MapleRebuild, PreallocationForSplitAndRebalance)
{
    fill_to_height(3);
    // Fill the first leaf's NULL ranges with one-index entries until a
    // store would overflow it.
    for (unsigned long k = 0;; k++) {
        ASSERT_LT(k, 40u);
        const unsigned long i = k * 10 + 7;
        MA_STATE(mas, &mt, i, i);
        ASSERT_EQ(orvek::mas_preallocate(&mas, val(5000 + k), orvek::GFP_KERNEL), 0);
        const unsigned long held = orvek::mas_allocated(&mas);
        // Two more slots: a split once the leaf would reach 32 entries.
        const bool split = leaf(i).count + 2 > 32;
        EXPECT_EQ(held, split ? 7u : 1u) << "at " << i << " with " << leaf(i).count;
        counted_allocs = 0;
        orvek::maple_alloc_fail_hook = count_alloc;
        orvek::mas_store_prealloc(&mas, val(5000 + k));
        orvek::maple_alloc_fail_hook = nullptr;
        EXPECT_EQ(counted_allocs, 0);
        ref.store(i, i, val(5000 + k));
        check();
        if (split || HasFailure())
            break;
    }
    // Shrink a leaf to its minimum, then erase one more: a rebalance.
    const unsigned long index = 1000;
    ASSERT_NE(ref.find(index), nullptr);
    bool rebalanced = false;
    for (int n = 0; n < 40 && !rebalanced; n++) {
        leaf_info now = leaf(index);
        auto it = ref.m.upper_bound(index);
        ASSERT_LT(it->second.hi, now.max);
        // Erasing an entry between two NULL ranges frees two slots.
        MA_STATE(mas, &mt, it->second.lo, it->second.hi);
        ASSERT_EQ(orvek::mas_preallocate(&mas, nullptr, orvek::GFP_KERNEL), 0);
        // The new end is two below the old one; at or below the minimum plus
        // one the store may rebalance.
        const bool rebalance = now.count - 1 - 2 - 1 <= 14;
        EXPECT_EQ(orvek::mas_allocated(&mas), rebalance ? 5u : 1u) << "with " << now.count;
        orvek::mas_store_prealloc(&mas, nullptr);
        ref.store(it->second.lo, it->second.hi, nullptr);
        check();
        if (HasFailure())
            return;
        rebalanced = rebalance;
    }
    EXPECT_TRUE(rebalanced);
}

}  // namespace

namespace {

// A bulk load's small last leaf is repaired in RCU mode too: the leaf, its
// left sibling and their parent are replaced by new nodes, and a reader
// holding the old leaf finds it dead.
TEST_F(MapleRebuild, BulkLoadRepairInRcuMode)
{
    for (unsigned flags : {unsigned(orvek::MT_FLAGS_ALLOC_RANGE | orvek::MT_FLAGS_USE_RCU), unsigned(orvek::MT_FLAGS_USE_RCU)}) {
        SCOPED_TRACE(flags);
        const unsigned long splits = 1;
        init(flags);
        MA_STATE(mas, &mt, 0, 0);
        ASSERT_EQ(orvek::mas_expected_entries(&mas, 200), 0);
        // Load until a leaf split left the last leaf at its minimum, then
        // clear most of that leaf.
        unsigned long seen = 0;
        for (unsigned long k = 0; seen < splits; k++) {
            ASSERT_LT(k, 200u);
            const unsigned h = orvek::mt_height(&mt);
            const unsigned long before = h ? leaf(MAX).min : 0;
            orvek::mas_set_range(&mas, k * 10, k * 10 + 4);
            orvek::mas_store(&mas, val(k));
            ASSERT_FALSE(orvek::mas_is_err(&mas));
            ref.store(k * 10, k * 10 + 4, val(k));
            if (orvek::mt_height(&mt) > 1 && leaf(MAX).min != before)
                seen++;
        }
        ASSERT_TRUE(mas.flags & orvek::MA_STATE_REBALANCE);
        const unsigned long tail = leaf(MAX).min + 10;
        orvek::mas_set_range(&mas, tail, MAX);
        orvek::mas_store(&mas, nullptr);
        ASSERT_FALSE(orvek::mas_is_err(&mas));
        ref.store(tail, MAX, nullptr);
        const leaf_info last = leaf(MAX);
        ASSERT_LT(last.count + 1, 14u);
        MA_STATE(reader, &mt, MAX, MAX);
        orvek::mas_walk(&reader);
        orvek::mas_destroy(&mas);
        // The leaf takes the upper half of its sibling, which may still
        // leave it below the minimum after such a clearing.
        tree_check c{&mt, false};
        ASSERT_TRUE(c.run()) << c.err;
        ASSERT_EQ(c.entries(), ref.entries());
        const leaf_info now = leaf(MAX);
        EXPECT_GT(now.count, last.count);
        EXPECT_NE(now.node, last.node);
        EXPECT_TRUE(orvek::ma_dead_node(last.node));
        EXPECT_LT(now.min, last.min);
        // The reader's next step back walks again and finds the entries.
        const range& top = ref.m.rbegin()->second;
        EXPECT_EQ(orvek::mas_prev(&reader, 0), top.entry);
        orvek::rcu_barrier();
    }
}

}  // namespace

namespace {

// A state left at a leaf by a search is reused by the store that follows:
// replacing every entry found while iterating, and erasing every other one,
// leaves the tree exactly as the reference says.
TEST_F(MapleRebuild, StoresReuseAPositionedState)
{
    for (unsigned flags : {0u, unsigned(orvek::MT_FLAGS_ALLOC_RANGE | orvek::MT_FLAGS_USE_RCU)}) {
        SCOPED_TRACE(flags);
        init(flags);
        fill_to_height(3);
        MA_STATE(mas, &mt, 0, 0);
        unsigned long n = 0;
        for (void* e = orvek::mas_find(&mas, MAX); e; e = orvek::mas_find(&mas, MAX), n++) {
            const unsigned long lo = mas.index, hi = mas.last;
            void* repl = n % 2 ? nullptr : val(100000 + n);
            ASSERT_EQ(orvek::mas_store_gfp(&mas, repl, orvek::GFP_KERNEL), 0);
            ref.store(lo, hi, repl);
            if (!repl) {
                // Continue after the range the NULL store widened to.
                orvek::mas_set(&mas, hi);
            }
        }
        check();
        EXPECT_GT(n, 100u);
        orvek::rcu_barrier();
    }
}

// Every entry gathered in a big node gets a pivot, so its copies stop at the
// 65-entry pivot array, not at the 66 slots: an overlong copy is reported
// and cut, and the word after the pivots (slot 0) is left alone.
TEST_F(MapleRebuild, BigNodeCopiesStopAtThePivotArray)
{
    fill_to_height(1);
    for (unsigned long k = 1; orvek::mt_height(&mt) == 1; k++) {
        leaf_info l = leaf(0);
        if (l.count == orvek::MAPLE_RANGE64_SLOTS)
            break;
        store(k * 10, k * 10 + 5, val(k));
    }
    ASSERT_EQ(leaf(0).count, orvek::MAPLE_RANGE64_SLOTS) << "a full root leaf";

    test_support::console_capture con;
    void* const mark = val(4242);
    orvek::ma_big_node b;
    orvek::mab_clear(&b);
    b.type = orvek::maple_leaf_64;
    b.slot[0] = mark;
    MA_STATE(mas, &mt, 0, 0);
    orvek::mas_walk(&mas);
    const unsigned pos = orvek::MAPLE_BIG_NODE_SLOTS - orvek::MAPLE_RANGE64_SLOTS;
    orvek::mas_mab_cp(&mas, 0, orvek::MAPLE_RANGE64_SLOTS - 1, &b, pos);
    EXPECT_EQ(b.slot[0], mark);
    EXPECT_EQ(b.end, orvek::MAPLE_BIG_NODE_SLOTS - 1);
    EXPECT_TRUE(con.has("memcpy: detected field-spanning write (size 264) of single ma_big_node.pivot "
                        "(lib/maple_tree_rebalance.cpp:"))
        << test_support::console_text;

    b.slot[0] = mark;
    b.end = 60;
    orvek::mab_shift_right(&b, 6);
    EXPECT_EQ(b.slot[0], mark) << "nothing moved";
    EXPECT_TRUE(con.has("memmove: detected field-spanning write (size 264) of single ma_big_node.pivot "
                        "(lib/maple_tree_rebalance.cpp:"))
        << test_support::console_text;
}

}  // namespace
