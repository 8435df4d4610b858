// Maple tree behaviour at the edges: root entries, NULL merging, stepping
// limits, node lists, destruction, splits, erase and free-range search, and
// the visit of every entry straight from the nodes.
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "mt_check.h"

namespace {

using namespace mt_test;
using orvek::ma_state;
using orvek::maple_tree;

// Runs tree calls on small, hand-worked layouts and compares results, state fields and node
// contents with exact numbers. Each test gets a fresh tree with flags 0; one that needs other
// flags calls init, which frees nothing, so a tree with entries has to go through mtree_destroy
// first. The fill helpers lay out ranges ten apart, and ranges and validate read the tree back
// through tree_check. Tests that set the global allocation hook must clear it before anything that
// has to allocate, and those that look at retired nodes must do so before rcu_barrier.
class MapleTree : public ::testing::Test {
protected:
    maple_tree mt;
    void SetUp() override
    {
        ensure_init();
        orvek::mt_init_flags(&mt, 0);
    }
    void TearDown() override
    {
        // Runs after tests that emptied or destroyed the tree themselves too, so destroying an
        // empty tree has to work.
        orvek::mtree_destroy(&mt);
        orvek::rcu_barrier();
    }
    void init(unsigned flags) { orvek::mt_init_flags(&mt, flags); }
    // The list covers 0 to MAX with the NULL ranges included. It uses EXPECT because a fatal
    // ASSERT cannot be used in a function that returns a value.
    std::vector<range> ranges()
    {
        tree_check c{&mt};
        EXPECT_TRUE(c.run()) << c.err;
        return c.ranges;
    }
    // With occupancy false the flag handed to tree_check is off. A failure leaves only this
    // helper, so the calling test carries on.
    void validate(bool occupancy = true)
    {
        tree_check c{&mt, occupancy};
        ASSERT_TRUE(c.run()) << c.err << "\n" << dump(c.ranges);
    }
    // Entries k*10 .. k*10+5 for k < n.
    void fill(unsigned long n)
    {
        // Indexes k*10+6 to k*10+9 stay NULL, so n entries make 2n ranges counting the tail up to
        // MAX.
        for (unsigned long k = 0; k < n; k++)
            ASSERT_EQ(orvek::mtree_store_range(&mt, k * 10, k * 10 + 5, val(k), orvek::GFP_KERNEL), 0);
    }
    // The number of entries depends on when nodes split, so tests that need it count the entries
    // afterwards.
    void fill_to_height(unsigned h)
    {
        unsigned long k = 0;
        while (orvek::mt_height(&mt) < h) {
            ASSERT_EQ(orvek::mtree_store_range(&mt, k * 10, k * 10 + 5, val(k), orvek::GFP_KERNEL), 0);
            k++;
        }
    }
};

TEST_F(MapleTree, EmptyTree)
{
    EXPECT_EQ(orvek::mtree_load(&mt, 0), nullptr);
    EXPECT_EQ(orvek::mtree_load(&mt, MAX), nullptr);
    // In an empty tree the walk widens the state from 77 to the whole index range, since that is
    // the extent of the NULL found.
    MA_STATE(mas, &mt, 77, 77);
    EXPECT_EQ(orvek::mas_walk(&mas), nullptr);
    EXPECT_EQ(mas.index, 0u);
    EXPECT_EQ(mas.last, MAX);
    EXPECT_TRUE(orvek::mas_is_none(&mas));
}

TEST_F(MapleTree, RootEntry)
{
    ASSERT_EQ(orvek::mtree_store(&mt, 0, val(1), orvek::GFP_KERNEL), 0);
    // A lone entry at index 0 is kept in the root pointer itself with no node, which is why the
    // height is 0.
    EXPECT_EQ(mt.root, val(1));
    EXPECT_EQ(orvek::mt_height(&mt), 0u);
    MA_STATE(mas, &mt, 0, 0);
    EXPECT_EQ(orvek::mas_walk(&mas), val(1));
    EXPECT_EQ(mas.last, 0u);
    EXPECT_TRUE(orvek::mas_is_ptr(&mas));
    // mas_set sends the state back to the start; the walk then reports everything beyond the root
    // entry, 1 to MAX, as one NULL range.
    orvek::mas_set(&mas, 5);
    EXPECT_EQ(orvek::mas_walk(&mas), nullptr);
    EXPECT_EQ(mas.index, 1u);
    EXPECT_EQ(mas.last, MAX);
    EXPECT_TRUE(orvek::mas_is_none(&mas));
}

// mas_next and mas_next_range after a walk that lands on a root entry: from
// none at index 0 the state keeps the root entry's range [0, 0] (status
// root); from any other state nothing follows.
TEST_F(MapleTree, NextOverARootEntry)
{
    ASSERT_EQ(orvek::mtree_store(&mt, 0, val(1), orvek::GFP_KERNEL), 0);
    for (bool range : {false, true}) {
        auto next = [&](ma_state* m) { return range ? orvek::mas_next_range(m, 10) : orvek::mas_next(m, 10); };
        MA_STATE(mas, &mt, 0, 5);
        // The status is set by hand to reach the none case with index still 0; mas_set_range
        // further down gives the start case instead.
        mas.node = orvek::MAS_NONE;
        EXPECT_EQ(next(&mas), nullptr);
        EXPECT_TRUE(orvek::mas_is_ptr(&mas)) << range;
        EXPECT_EQ(mas.index, 0u);
        EXPECT_EQ(mas.last, 0u);
        EXPECT_EQ(next(&mas), nullptr);  // from root: nothing follows
        EXPECT_TRUE(orvek::mas_is_none(&mas)) << range;
        EXPECT_EQ(mas.index, 1u);
        EXPECT_EQ(mas.last, MAX);

        orvek::mas_set_range(&mas, 0, 5);  // from start
        EXPECT_EQ(next(&mas), nullptr);
        EXPECT_TRUE(orvek::mas_is_none(&mas)) << range;
        EXPECT_EQ(mas.index, 1u);
        EXPECT_EQ(mas.last, MAX);
    }
}

TEST_F(MapleTree, RootStoresBuildLeaves)
{
    // Each store turns an empty tree or a root entry into a single leaf. With a root entry,
    // storing 5 to 9 gives [0, 0], NULL [1, 4], [5, 9] and the NULL tail; storing 0 to 4 covers
    // index 0, so the old entry disappears.
    struct {
        bool root_entry;
        unsigned long lo, hi;
        std::vector<range> want;
    } cases[] = {
        {false, 0, 1, {{0, 1, val(2)}, {2, MAX, nullptr}}},
        {true, 5, 9, {{0, 0, val(1)}, {1, 4, nullptr}, {5, 9, val(2)}, {10, MAX, nullptr}}},
        {true, 1, 3, {{0, 0, val(1)}, {1, 3, val(2)}, {4, MAX, nullptr}}},
        {false, 7, MAX, {{0, 6, nullptr}, {7, MAX, val(2)}}},
        {true, 0, 4, {{0, 4, val(2)}, {5, MAX, nullptr}}},
    };
    for (auto& c : cases) {
        orvek::mtree_destroy(&mt);
        init(0);
        if (c.root_entry) {
            ASSERT_EQ(orvek::mtree_store(&mt, 0, val(1), orvek::GFP_KERNEL), 0);
        }
        ASSERT_EQ(orvek::mtree_store_range(&mt, c.lo, c.hi, val(2), orvek::GFP_KERNEL), 0);
        EXPECT_EQ(ranges(), c.want) << c.lo << "-" << c.hi;
        EXPECT_EQ(orvek::mt_height(&mt), 1u);
    }
}

TEST_F(MapleTree, InternalLookingEntryAtZeroBuildsLeaf)
{
    void* odd = reinterpret_cast<void*>(0x12346ul);  // (v & 3) == 2, above 4096
    MA_STATE(mas, &mt, 0, 0);
    ASSERT_EQ(orvek::mas_store_gfp(&mas, odd, orvek::GFP_KERNEL), 0);
    // An entry with these low bits would be taken for a node if it stood in the root, so it has to
    // go into a leaf even though it covers index 0 alone.
    EXPECT_TRUE(orvek::xa_is_node(mt.root));
    EXPECT_EQ(orvek::mtree_load(&mt, 0), odd);
    EXPECT_EQ(orvek::mtree_load(&mt, 1), nullptr);
}

TEST_F(MapleTree, NullStoreMergesNeighbours)
{
    ASSERT_EQ(orvek::mtree_store_range(&mt, 3, 4, val(1), orvek::GFP_KERNEL), 0);
    ASSERT_EQ(orvek::mtree_store_range(&mt, 8, 9, val(2), orvek::GFP_KERNEL), 0);
    // Before this store NULL lies at 0-2 and 5-7. Clearing 3-4 joins them into a single range 0-7,
    // as two NULL ranges never stay side by side.
    ASSERT_EQ(orvek::mtree_store_range(&mt, 3, 4, nullptr, orvek::GFP_KERNEL), 0);
    EXPECT_EQ(ranges(), (std::vector<range>{{0, 7, nullptr}, {8, 9, val(2)}, {10, MAX, nullptr}}));
}

TEST_F(MapleTree, WholeRangeStores)
{
    fill(100);
    // A root entry can stand for index 0 only, so an entry over the whole range needs a leaf and
    // the height is 1. The NULL store below needs no node and brings the height to 0.
    ASSERT_EQ(orvek::mtree_store_range(&mt, 0, MAX, val(9), orvek::GFP_KERNEL), 0);
    EXPECT_EQ(ranges(), (std::vector<range>{{0, MAX, val(9)}}));
    EXPECT_EQ(orvek::mt_height(&mt), 1u);
    fill(100);
    ASSERT_EQ(orvek::mtree_store_range(&mt, 0, MAX, nullptr, orvek::GFP_KERNEL), 0);
    EXPECT_EQ(mt.root, nullptr);
    EXPECT_EQ(orvek::mt_height(&mt), 0u);
}

TEST_F(MapleTree, ArgumentChecks)
{
    ASSERT_EQ(orvek::mtree_store_range(&mt, 10, 20, val(1), orvek::GFP_KERNEL), 0);
    EXPECT_EQ(orvek::mtree_insert(&mt, 15, val(2), orvek::GFP_KERNEL), -EEXIST);
    // The ranges share index 10 only, and that is enough for -EEXIST; the next insert starts at
    // 21, right after the occupied range, and fits.
    EXPECT_EQ(orvek::mtree_insert_range(&mt, 5, 10, val(2), orvek::GFP_KERNEL), -EEXIST);
    EXPECT_EQ(orvek::mtree_insert_range(&mt, 21, 30, val(2), orvek::GFP_KERNEL), 0);
    EXPECT_EQ(orvek::mtree_store_range(&mt, 9, 8, val(2), orvek::GFP_KERNEL), -EINVAL);
    // 1026 and 1030 both have binary 10 as their low bits, yet only 1026 is refused, so the low
    // bits alone do not decide.
    EXPECT_EQ(orvek::mtree_store(&mt, 40, reinterpret_cast<void*>(1026ul), orvek::GFP_KERNEL), -EINVAL);
    EXPECT_EQ(orvek::mtree_insert(&mt, 40, reinterpret_cast<void*>(1026ul), orvek::GFP_KERNEL), -EINVAL);
    EXPECT_EQ(orvek::mtree_store(&mt, 40, reinterpret_cast<void*>(1030ul), orvek::GFP_KERNEL), 0);
    // Also shows that the refused calls changed nothing: index 40 holds the one accepted entry and
    // 10 to 20 keeps val(1).
    EXPECT_EQ(ranges(), (std::vector<range>{{0, 9, nullptr},
                                            {10, 20, val(1)},
                                            {21, 30, val(2)},
                                            {31, 39, nullptr},
                                            {40, 40, reinterpret_cast<void*>(1030ul)},
                                            {41, MAX, nullptr}}));

    orvek::mtree_destroy(&mt);
    init(0);
    ASSERT_EQ(orvek::mtree_store(&mt, 0, val(1), orvek::GFP_KERNEL), 0);
    // The occupied check has to cover a root entry too, where there is no leaf to look in.
    EXPECT_EQ(orvek::mtree_insert(&mt, 0, val(2), orvek::GFP_KERNEL), -EEXIST);
    EXPECT_EQ(mt.root, val(1));
}

TEST_F(MapleTree, ZeroEntryReadsAsNull)
{
    ASSERT_EQ(orvek::mtree_store_range(&mt, 10, 20, orvek::XA_ZERO_ENTRY, orvek::GFP_KERNEL), 0);
    ASSERT_EQ(orvek::mtree_store_range(&mt, 30, 40, val(1), orvek::GFP_KERNEL), 0);
    // The zero entry occupies its range but reads as NULL: the load returns nullptr and mt_find
    // passes over it, while the insert at 15 below still meets -EEXIST.
    EXPECT_EQ(orvek::mtree_load(&mt, 15), nullptr);
    unsigned long index = 0;
    EXPECT_EQ(orvek::mt_find(&mt, &index, MAX), val(1));
    // mt_find leaves index one past the range it found, 40 + 1, ready for the next call.
    EXPECT_EQ(index, 41u);
    EXPECT_EQ(orvek::mtree_insert(&mt, 15, val(2), orvek::GFP_KERNEL), -EEXIST);

    // The mas_ calls hand entries over unchecked: a store over the whole
    // range returns the zero entry that was at index 0.
    ASSERT_EQ(orvek::mtree_store_range(&mt, 0, 5, orvek::XA_ZERO_ENTRY, orvek::GFP_KERNEL), 0);
    MA_STATE(mas, &mt, 0, MAX);
    EXPECT_EQ(orvek::mas_store(&mas, val(3)), orvek::XA_ZERO_ENTRY);
    orvek::mas_destroy(&mas);
    EXPECT_EQ(ranges(), (std::vector<range>{{0, MAX, val(3)}}));
}

TEST_F(MapleTree, FindAtTheTopWraps)
{
    ASSERT_EQ(orvek::mtree_store_range(&mt, 100, MAX, val(1), orvek::GFP_KERNEL), 0);
    unsigned long index = 50;
    EXPECT_EQ(orvek::mt_find(&mt, &index, MAX), val(1));
    // One past MAX wraps to 0. mt_find_after takes that 0 as the end of the search, otherwise a
    // loop over the tree would begin again from the bottom.
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(orvek::mt_find_after(&mt, &index, MAX), nullptr);
    index = 60;
    // The start 60 is already above the limit 59, so nothing is found and index stays as it was.
    EXPECT_EQ(orvek::mt_find(&mt, &index, 59), nullptr);
    EXPECT_EQ(index, 60u);
}

TEST_F(MapleTree, FindStopsAtMaxAndContinues)
{
    fill(200);
    MA_STATE(mas, &mt, 0, 0);
    void* e;
    unsigned long n = 0;
    // The ranges start at k*10, so the last one within 995 is [990, 995], entry 99, which makes
    // 100 entries.
    while ((e = orvek::mas_find(&mas, 995)))
        EXPECT_EQ(e, val(n++));
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(orvek::mas_find(&mas, 995), nullptr);
    // Reaching the limit does not finish the state: with the limit raised to 1015 it goes on to
    // [1000, 1005] and then [1010, 1015], skipping none.
    EXPECT_EQ(orvek::mas_find(&mas, 1015), val(100));
    EXPECT_EQ(orvek::mas_find(&mas, 1015), val(101));
}

TEST_F(MapleTree, NextRangeAndPause)
{
    fill(3);  // [0,5] [10,15] [20,25]
    MA_STATE(mas, &mt, 0, 0);
    EXPECT_EQ(orvek::mas_walk(&mas), val(0));
    // mas_next_range stops at the NULL range [6, 9] as well, so a null result here does not mean
    // the end; index and last tell where the state is.
    EXPECT_EQ(orvek::mas_next_range(&mas, MAX), nullptr);
    EXPECT_EQ(mas.index, 6u);
    EXPECT_EQ(mas.last, 9u);
    EXPECT_EQ(orvek::mas_next(&mas, MAX), val(1));
    EXPECT_EQ(orvek::mas_next(&mas, MAX), val(2));
    // The limit equals the end of the current range [20, 25], so the step is refused as overflow,
    // not as the end of the tree.
    EXPECT_EQ(orvek::mas_next(&mas, 25), nullptr);
    EXPECT_TRUE(orvek::mas_is_overflow(&mas));

    orvek::mas_set(&mas, 12);
    EXPECT_EQ(orvek::mas_find(&mas, MAX), val(1));
    // A paused state goes on from the edge of the range it had: after [10, 15] a forward find
    // yields [20, 25], and further down a reverse find yields [0, 5].
    orvek::mas_pause(&mas);
    EXPECT_EQ(orvek::mas_find(&mas, MAX), val(2));
    orvek::mas_set(&mas, 12);
    EXPECT_EQ(orvek::mas_find(&mas, MAX), val(1));
    orvek::mas_pause(&mas);
    EXPECT_EQ(orvek::mas_find_rev(&mas, 0), val(0));
    EXPECT_EQ(orvek::mas_prev(&mas, 0), nullptr);
    EXPECT_TRUE(orvek::mas_is_underflow(&mas));

    EXPECT_EQ(orvek::mt_next(&mt, 3, MAX), val(1));
    EXPECT_EQ(orvek::mt_prev(&mt, 22, 0), val(1));
    // The previous range is [10, 15], which lies wholly below the minimum of 16.
    EXPECT_EQ(orvek::mt_prev(&mt, 22, 16), nullptr);
}

TEST_F(MapleTree, IterationCrossesLeavesUnderDifferentParents)
{
    // At height 3 leaves hang under more than one parent, so the iteration has to climb above the
    // parent to reach the next leaf.
    fill_to_height(3);
    std::vector<range> want;
    for (const range& r : ranges())
        if (r.entry)
            want.push_back(r);
    std::vector<range> got;
    MA_STATE(mas, &mt, 0, 0);
    for (void* e = orvek::mas_find(&mas, MAX); e; e = orvek::mas_find(&mas, MAX))
        got.push_back({mas.index, mas.last, e});
    EXPECT_EQ(got, want);
    got.clear();
    // MAX lies in the NULL tail, so the first step back lands on the last entry and none is
    // missed. The results come highest first, hence the reversed want.
    MA_STATE(rev, &mt, MAX, MAX);
    for (void* e = orvek::mas_prev(&rev, 0); e; e = orvek::mas_prev(&rev, 0))
        got.push_back({rev.index, rev.last, e});
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// The leaf-local neighbours agree with a step each way wherever they are
// given, are given inside a leaf, and are refused where a step would leave
// the leaf, in an empty tree and at a root entry.
TEST_F(MapleTree, LeafNeighboursMatchTheSteps)
{
    fill_to_height(2);
    const std::vector<range> all = ranges();
    // The last range is the NULL tail, so the one before it is the last entry; 20 more indexes
    // test positions with nothing after them.
    const unsigned long top = all[all.size() - 2].hi + 20;  // past the last entry
    unsigned given = 0, refused = 0;
    for (unsigned long index = 0; index <= top; index++) {
        for (int want = 0; want < 3; want++) {  // both, before only, after only
            MA_STATE(mas, &mt, index, index);
            orvek::mas_walk(&mas);
            // The marker shows whether the call wrote its outputs: a refusal must leave both at
            // val(999).
            void* before = val(999);
            void* after = val(999);
            bool ok = orvek::mas_leaf_neighbours(&mas, want != 2 ? &before : nullptr, want != 1 ? &after : nullptr);
            // Each step runs on its own copy, because moving the state one way would change where
            // the other step starts.
            ma_state back = mas, fwd = mas;
            void* prev = orvek::mas_prev(&back, 0);
            void* next = orvek::mas_next(&fwd, MAX);
            // A refusal is a valid answer that sends the caller to a full step, so only the
            // untouched outputs are checked.
            if (!ok) {
                EXPECT_EQ(before, val(999));
                EXPECT_EQ(after, val(999));
                refused++;
                continue;
            }
            given++;
            if (want != 2) {
                EXPECT_EQ(before, prev) << index;
                EXPECT_NE(before, nullptr);
            }
            if (want != 1) {
                EXPECT_EQ(after, next) << index;
                EXPECT_NE(after, nullptr);
            }
        }
    }
    // Without this the loop would also pass if the call refused nearly everywhere.
    EXPECT_GT(given, refused);
    EXPECT_GT(refused, 0u);  // index 0 has nothing before it

    maple_tree empty;
    orvek::mt_init_flags(&empty, 0);
    void* p = nullptr;
    void* n = nullptr;
    MA_STATE(none, &empty, 5, 5);
    orvek::mas_walk(&none);
    EXPECT_FALSE(orvek::mas_leaf_neighbours(&none, &p, &n));
    ASSERT_EQ(orvek::mtree_store(&empty, 0, val(1), orvek::GFP_KERNEL), 0);
    MA_STATE(root, &empty, 0, 0);
    orvek::mas_walk(&root);
    EXPECT_FALSE(orvek::mas_leaf_neighbours(&root, &p, &n));
    // This tree is local to the test, so TearDown does not free it.
    orvek::mtree_destroy(&empty);
}

TEST_F(MapleTree, AllocationListOfSeventyNodes)
{
    MA_STATE(mas, &mt, 0, 0);
    orvek::mas_node_count_gfp(&mas, 70, orvek::GFP_KERNEL);
    ASSERT_FALSE(orvek::mas_is_err(&mas));
    // The nodes that hold the list count towards the total, so the pops below must hand out those
    // as well.
    EXPECT_EQ(mas.alloc->total, 70u);
    EXPECT_EQ(mas.alloc->node_count, orvek::MAPLE_ALLOC_SLOTS);
    EXPECT_EQ(mas.alloc->slot[0]->node_count, 8u);
    std::set<void*> seen;
    for (int i = 0; i < 70; i++) {
        orvek::maple_node* n = orvek::mas_pop_node(&mas);
        ASSERT_NE(n, nullptr);
        // A failed insert into the set would mean the same node was handed out twice.
        EXPECT_TRUE(seen.insert(n).second);
        const unsigned char* b = reinterpret_cast<const unsigned char*>(n);
        // Nodes have to arrive zeroed, including those that held the list and so contained
        // pointers and counts until they were popped.
        EXPECT_EQ(std::count(b, b + 256, 0), 256);
        // The low eight bits have to be clear because encoded node pointers keep the type and
        // flags there.
        EXPECT_EQ(reinterpret_cast<unsigned long>(n) & 0xff, 0u);
    }
    EXPECT_EQ(orvek::mas_allocated(&mas), 0u);
    // Popped nodes belong to the caller; the state no longer knows them and cannot free them.
    for (void* n : seen)
        orvek::kmem_cache_free(orvek::maple_node_cache, n);
}

TEST_F(MapleTree, PreallocationCounts)
{
    fill_to_height(3);
    validate();
    std::vector<range> leafs;
    // Exact overwrite of an existing range.
    {
        MA_STATE(mas, &mt, 10, 15);
        ASSERT_EQ(orvek::mas_preallocate(&mas, val(7), orvek::GFP_KERNEL), 0);
        // Replacing the entry of an existing range changes one slot, so no node is needed. The
        // flag is still set, and the store must then work with nothing in reserve.
        EXPECT_EQ(orvek::mas_allocated(&mas), 0u);
        EXPECT_TRUE(mas.flags & orvek::MA_STATE_PREALLOC);
        orvek::mas_store_prealloc(&mas, val(7));
        EXPECT_EQ(orvek::mtree_load(&mt, 12), val(7));
    }
    // A spanning store.
    {
        MA_STATE(mas, &mt, 3, 900);
        ASSERT_EQ(orvek::mas_preallocate(&mas, val(8), orvek::GFP_KERNEL), 0);
        EXPECT_EQ(orvek::mas_allocated(&mas), 10u);
        // Gives the ten nodes back without storing; a preallocation has not touched the tree and
        // may be dropped.
        orvek::mas_destroy(&mas);
        EXPECT_EQ(mas.alloc, nullptr);
    }
    // A store into a full leaf: fill the first leaf's free space first.
    orvek::mtree_destroy(&mt);
    init(0);
    fill_to_height(3);
    for (unsigned long i = 0;; i++) {
        // Index 7 cuts the gap [6, 9] into [6, 6], [7, 7] and [8, 9], so each pass adds two ranges
        // to the leaf until it has no room left.
        MA_STATE(mas, &mt, i * 10 + 7, i * 10 + 7);
        ASSERT_EQ(orvek::mas_preallocate(&mas, val(5000 + i), orvek::GFP_KERNEL), 0);
        unsigned long held = orvek::mas_allocated(&mas);
        // A count of 7 in place of 1 marks the first store that does not fit in its leaf; the
        // store is then carried out and the tree checked.
        if (held == 7) {
            orvek::mas_store_prealloc(&mas, val(5000 + i));
            validate();
            break;
        }
        // A new range inside a NULL range rewrites one leaf.
        ASSERT_EQ(held, 1u);
        orvek::mas_store_prealloc(&mas, val(5000 + i));
        ASSERT_LT(i, 40u);
    }
}

// Refuses all requests, retries included, until the hook is cleared.
bool fail_all(size_t) { return true; }

TEST_F(MapleTree, PreallocateFailure)
{
    fill_to_height(2);
    orvek::maple_alloc_fail_hook = fail_all;
    MA_STATE(mas, &mt, 3, 300);
    EXPECT_EQ(orvek::mas_preallocate(&mas, val(1), orvek::GFP_KERNEL), -ENOMEM);
    orvek::maple_alloc_fail_hook = nullptr;
    EXPECT_EQ(mas.alloc, nullptr);
    EXPECT_TRUE(orvek::mas_is_start(&mas));
}

TEST_F(MapleTree, NomemIgnoresOtherErrors)
{
    MA_STATE(mas, &mt, 0, 0);
    orvek::mas_node_count_gfp(&mas, 3, orvek::GFP_KERNEL);
    // Builds an error state by hand, with the error number shifted left by two and binary 10 as
    // the low bits: -17 * 4 = -68, and setting bit 1 gives -66.
    mas.node = reinterpret_cast<orvek::maple_enode*>((-EEXIST << 2) | 2);
    EXPECT_EQ(reinterpret_cast<long>(mas.node), -66);
    // Only -ENOMEM asks for a retry. For another error the call returns false and frees the three
    // nodes held, but leaves the error for the caller to read.
    EXPECT_FALSE(orvek::mas_nomem(&mas, orvek::GFP_KERNEL));
    EXPECT_EQ(mas.alloc, nullptr);
    EXPECT_TRUE(orvek::mas_is_err(&mas));
}

TEST_F(MapleTree, DestroyInRcuModeKeepsDeadNodesReadable)
{
    init(orvek::MT_FLAGS_ALLOC_RANGE | orvek::MT_FLAGS_USE_RCU);
    fill_to_height(3);
    MA_STATE(mas, &mt, 500, 500);
    orvek::mas_walk(&mas);
    // Taken before the destroy, as the tree offers no way to reach the leaf afterwards.
    orvek::maple_node* leaf = orvek::mte_to_node(mas.node);
    orvek::__mt_destroy(&mt);
    EXPECT_EQ(mt.root, nullptr);
    EXPECT_EQ(mt.flags, 0u);
    EXPECT_TRUE(orvek::ma_dead_node(leaf));  // readable until the grace period ends
    // The state still points at a dead leaf, so it must walk again from the root, which is now
    // empty.
    EXPECT_EQ(orvek::mas_find(&mas, MAX), nullptr);
    // Has to stay last: once the barrier returns, leaf may no longer be read.
    orvek::rcu_barrier();
}

TEST_F(MapleTree, SpanningStoreReplacesLeaves)
{
    fill_to_height(3);
    // The store cuts into two entries: val(0) over [0, 5] keeps 0 to 4, and val(100) over [1000,
    // 1005] keeps 1001 to 1005. All entries between them go, across several leaves.
    ASSERT_EQ(orvek::mtree_store_range(&mt, 5, 1000, val(999), orvek::GFP_KERNEL), 0);
    validate();
    MA_STATE(mas, &mt, 700, 700);
    EXPECT_EQ(orvek::mas_walk(&mas), val(999));
    EXPECT_EQ(mas.index, 5u);
    EXPECT_EQ(mas.last, 1000u);
    EXPECT_EQ(orvek::mtree_load(&mt, 4), val(0));
    EXPECT_EQ(orvek::mtree_load(&mt, 1001), val(100));
    EXPECT_EQ(orvek::mtree_load(&mt, 1006), nullptr);
    EXPECT_EQ(orvek::mtree_load(&mt, 1010), val(101));
}

TEST_F(MapleTree, NullStoreAtLeafEndMergesIntoNextLeaf)
{
    fill_to_height(2);
    // Find a leaf boundary: the first leaf's max.
    MA_STATE(mas, &mt, 0, 0);
    orvek::mas_walk(&mas);
    // mas.max is the highest index the leaf covers, not the end of the range found.
    unsigned long leaf_max = mas.max;
    // Make the next leaf start with NULL, then free up to the boundary.
    ASSERT_EQ(orvek::mtree_store_range(&mt, leaf_max + 1, leaf_max + 1, nullptr, orvek::GFP_KERNEL), 0);
    ASSERT_EQ(orvek::mtree_store_range(&mt, leaf_max - 3, leaf_max, nullptr, orvek::GFP_KERNEL), 0);
    validate();
    orvek::mas_set(&mas, leaf_max);
    EXPECT_EQ(orvek::mas_walk(&mas), nullptr);
    // The NULL range found now runs past the old boundary, so the two NULL ranges were joined
    // across the leaves and not left touching at the edge.
    EXPECT_GT(mas.last, leaf_max);
}

TEST_F(MapleTree, EraseShrinksToEmpty)
{
    init(orvek::MT_FLAGS_ALLOC_RANGE);
    fill_to_height(3);
    unsigned long n = 0;
    // Counts the entries by loading their starts; the first NULL start is one past the last.
    while (orvek::mtree_load(&mt, n * 10))
        n++;
    for (unsigned long k = 0; k < n; k++) {
        // Index k*10+3 is inside the range, and the whole range goes, not only that index.
        ASSERT_EQ(orvek::mtree_erase(&mt, k * 10 + 3), val(k));
        validate();
        // Here a single entry is left, and the tree must have shrunk to one leaf; the last erase
        // then empties the root.
        if (k == n - 2) {
            EXPECT_EQ(orvek::mt_height(&mt), 1u);
        }
    }
    EXPECT_EQ(mt.root, nullptr);
    EXPECT_EQ(orvek::mtree_erase(&mt, 5), nullptr);

    ASSERT_EQ(orvek::mtree_store(&mt, 0, val(1), orvek::GFP_KERNEL), 0);
    EXPECT_EQ(orvek::mtree_erase(&mt, 1), nullptr);
    EXPECT_EQ(orvek::mtree_erase(&mt, 0), val(1));
    EXPECT_EQ(mt.root, nullptr);
}

TEST_F(MapleTree, EraseWhileIterating)
{
    for (unsigned flags : {0u, unsigned(orvek::MT_FLAGS_USE_RCU | orvek::MT_FLAGS_ALLOC_RANGE)}) {
        orvek::mtree_destroy(&mt);
        init(flags);
        fill_to_height(3);
        MA_STATE(mas, &mt, 0, 0);
        unsigned long n = 0;
        for (void* e = orvek::mas_find(&mas, MAX); e; e = orvek::mas_find(&mas, MAX)) {
            ASSERT_EQ(e, val(n));
            // Erases through the state that drives the loop. Merged or replaced leaves must not
            // make the next mas_find skip or repeat an entry, which the running n checks.
            ASSERT_EQ(orvek::mas_erase(&mas), val(n));
            n++;
        }
        EXPECT_GT(n, 300u);
        EXPECT_EQ(mt.root, nullptr);
        orvek::rcu_barrier();
    }
}

TEST_F(MapleTree, EraseFromTheRightPullsFromTheLeft)
{
    fill_to_height(2);
    unsigned long n = 0;
    while (orvek::mtree_load(&mt, n * 10))
        n++;
    // The comparison uses k before it is lowered: with n = 20 this erases 19 down to 10. The last
    // leaf runs low first and has a neighbour on its left only.
    for (unsigned long k = n; k-- > n / 2;) {
        ASSERT_EQ(orvek::mtree_erase(&mt, k * 10), val(k));
        validate();
    }
}

TEST_F(MapleTree, SplitOfAFullRootLeaf)
{
    init(orvek::MT_FLAGS_ALLOC_RANGE);
    for (unsigned long k = 0;; k++) {
        // Index 0 begins as a root entry; after that each store at k*2 leaves a NULL index before
        // it and adds two ranges.
        ASSERT_EQ(orvek::mtree_store(&mt, k * 2, val(k), orvek::GFP_KERNEL), 0);
        if (orvek::mt_height(&mt) == 2)
            break;
        ASSERT_LT(k, 40u);
    }
    validate();
    orvek::maple_enode* root = orvek::mte_safe_root(mt.root);
    EXPECT_EQ(orvek::mte_node_type(root), orvek::maple_arange_64);
    // meta.end is the position of the last slot in use, so 1 means the root has two children.
    EXPECT_EQ(orvek::mte_to_node(root)->ma64.meta.end, 1u);
}

TEST_F(MapleTree, OverflowPushesIntoSiblingWithRoom)
{
    fill_to_height(2);
    auto root_children = [&] {
        orvek::maple_node* r = orvek::mte_to_node(orvek::mte_safe_root(mt.root));
        // The node type is fixed here because the fixture's flags of 0 give range nodes; with
        // MT_FLAGS_ALLOC_RANGE the root would be maple_arange_64.
        return orvek::ma_data_end(r, orvek::maple_range_64, r->mr64.pivot, MAX) + 1u;
    };
    auto first_leaf_count = [&] {
        MA_STATE(mas, &mt, 0, 0);
        orvek::mas_walk(&mas);
        orvek::maple_node* n = orvek::mte_to_node(mas.node);
        return orvek::ma_data_end(n, orvek::maple_leaf_64, n->mr64.pivot, mas.max) + 1u;
    };
    ASSERT_EQ(root_children(), 2u);
    unsigned before = first_leaf_count();
    ASSERT_LT(before, 32u);
    // Appends at the far right, which fills the second leaf. When that leaf overflows, ranges move
    // left into the first one, so its count changes while the root keeps two children.
    for (unsigned long k = 1000;; k++) {
        ASSERT_EQ(orvek::mtree_store_range(&mt, k * 10, k * 10 + 5, val(k), orvek::GFP_KERNEL), 0);
        validate();
        if (first_leaf_count() != before)
            break;
        ASSERT_LT(k, 1100u);
    }
    EXPECT_GT(first_leaf_count(), before);
    EXPECT_EQ(root_children(), 2u);
}

TEST_F(MapleTree, RcuStoreReplacesLeafAndReaderRestarts)
{
    init(orvek::MT_FLAGS_USE_RCU);
    fill(20);
    MA_STATE(reader, &mt, 50, 50);
    ASSERT_EQ(orvek::mas_walk(&reader), val(5));
    orvek::maple_node* old = orvek::mte_to_node(reader.node);
    // An append-like store: in RCU mode a new leaf replaces the old one.
    ASSERT_EQ(orvek::mtree_store(&mt, 57, val(100), orvek::GFP_KERNEL), 0);
    EXPECT_TRUE(orvek::ma_dead_node(old));
    EXPECT_NE(orvek::mte_to_node(orvek::mte_safe_root(mt.root)), old);
    // The reader's next step finds its node dead and walks again.
    EXPECT_EQ(orvek::mas_next(&reader, MAX), val(100));
    EXPECT_EQ(reader.index, 57u);
    orvek::rcu_barrier();
}

// Which in-leaf stores change the leaf in place: outside RCU mode all of
// them; in RCU mode only an exact fit and a store that moves one boundary
// between two neighbouring ranges, the rest build a replacement leaf.
TEST_F(MapleTree, InLeafStoresInPlaceOrReplaced)
{
    struct store_case {
        const char* what;
        unsigned long lo, hi;
        bool in_place_rcu;
    };
    // The leaf starts as [0, 5], [6, 9], [10, 15], [16, 19], [20, 25] and so on, with NULL at 6
    // and 16. Storing 10-17 only moves the boundary 15 to 17. Storing 3-12 keeps three ranges but
    // moves two boundaries, which a reader could see half done, and storing 20-20 splits a range
    // in two.
    const store_case cases[] = {
        {"exact fit", 10, 15, true},
        {"slot store over two ranges", 10, 17, true},
        {"slot store inside three ranges", 3, 12, false},
        {"append", 50, 60, false},
        {"node store", 20, 20, false},
    };
    for (bool rcu : {false, true}) {
        for (const store_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (rcu ? " in RCU mode" : ""));
            orvek::mtree_destroy(&mt);
            orvek::rcu_barrier();
            init(orvek::MT_FLAGS_ALLOC_RANGE | (rcu ? orvek::MT_FLAGS_USE_RCU : 0));
            fill(5);
            // Five entries fit in one leaf, so the root is that leaf and comparing roots shows
            // whether it was replaced.
            orvek::maple_node* leaf = orvek::mte_to_node(orvek::mte_safe_root(mt.root));
            ASSERT_EQ(orvek::mtree_store_range(&mt, c.lo, c.hi, val(99), orvek::GFP_KERNEL), 0);
            validate();
            orvek::maple_node* now = orvek::mte_to_node(orvek::mte_safe_root(mt.root));
            if (!rcu || c.in_place_rcu) {
                EXPECT_EQ(now, leaf);
                EXPECT_FALSE(orvek::ma_dead_node(leaf));
            } else {
                EXPECT_NE(now, leaf);
                EXPECT_TRUE(orvek::ma_dead_node(leaf));
            }
            for (unsigned long i = 0; i < 70; i++) {
                // Inside the store val(99) is expected, elsewhere the original fill: after 3-12,
                // index 13 still reads val(1) and index 18 reads NULL.
                void* expect = i >= c.lo && i <= c.hi ? val(99) : (i % 10 <= 5 && i < 50 ? val(i / 10) : nullptr);
                ASSERT_EQ(orvek::mtree_load(&mt, i), expect) << "index " << i;
            }
            // The old leaf was read above to see whether it is dead, so its release must wait
            // until here.
            orvek::rcu_barrier();
        }
    }
}

// In RCU mode a split builds new nodes: the old leaf is dead (its parent
// word names itself), and a reader that held it walks again and goes on.
TEST_F(MapleTree, RcuSplitKillsTheOldLeaf)
{
    init(orvek::MT_FLAGS_USE_RCU | orvek::MT_FLAGS_ALLOC_RANGE);
    for (unsigned long k = 1;; k++) {
        ASSERT_LT(k, 40u);
        // Remembers the leaf while it is the root. On the first pass the tree is empty and there
        // is no node to take.
        orvek::maple_node* leaf = orvek::mt_height(&mt) == 1 ? orvek::mte_to_node(orvek::mte_safe_root(mt.root))
                                                             : nullptr;
        // A new reader is placed before each store, so on the pass that splits it holds the leaf
        // about to be replaced.
        MA_STATE(reader, &mt, 2, 2);
        void* seen = orvek::mas_walk(&reader);
        ASSERT_EQ(orvek::mtree_store(&mt, k * 2, val(k), orvek::GFP_KERNEL), 0);
        if (orvek::mt_height(&mt) < 2)
            continue;
        validate();
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(seen, val(1));
        EXPECT_TRUE(orvek::ma_dead_node(leaf));
        EXPECT_EQ(reinterpret_cast<orvek::maple_node*>(leaf->parent), leaf);
        EXPECT_EQ(orvek::mas_next(&reader, MAX), val(2));
        EXPECT_EQ(reader.index, 4u);
        for (unsigned long j = 1; j <= k; j++)
            ASSERT_EQ(orvek::mtree_load(&mt, j * 2), val(j));
        break;
    }
    orvek::rcu_barrier();
}

TEST_F(MapleTree, EmptyAreaCases)
{
    init(orvek::MT_FLAGS_ALLOC_RANGE);
    MA_STATE(mas, &mt, 0, 0);
    ASSERT_EQ(orvek::mas_empty_area(&mas, 10, 100, 5), 0);
    EXPECT_EQ(mas.index, 10u);
    EXPECT_EQ(mas.last, 14u);
    // The window 10-13 holds four indexes and can never fit five, so the arguments are wrong,
    // whatever the tree contains.
    EXPECT_EQ(orvek::mas_empty_area(&mas, 10, 13, 5), -EINVAL);
    EXPECT_EQ(orvek::mas_empty_area(&mas, 10, 100, 0), -EINVAL);
    EXPECT_EQ(orvek::mas_empty_area(&mas, 11, 10, 1), -EINVAL);

    ASSERT_EQ(orvek::mtree_store(&mt, 0, val(1), orvek::GFP_KERNEL), 0);
    ASSERT_EQ(orvek::mas_empty_area(&mas, 0, 100, 5), 0);
    EXPECT_EQ(mas.index, 1u);
    EXPECT_EQ(mas.last, 5u);
    // The window 0-4 is wide enough, but index 0 is taken and only four indexes remain, which
    // gives -EBUSY and not -EINVAL.
    EXPECT_EQ(orvek::mas_empty_area(&mas, 0, 4, 5), -EBUSY);

    ASSERT_EQ(orvek::mtree_store_range(&mt, 0, 99, val(1), orvek::GFP_KERNEL), 0);
    ASSERT_EQ(orvek::mtree_store_range(&mt, 200, 299, val(2), orvek::GFP_KERNEL), 0);
    // The state still carries the position or error of the last search, so it is put back to the
    // start before the changed tree is searched.
    mas.node = orvek::MAS_START;
    ASSERT_EQ(orvek::mas_empty_area(&mas, 0, 1000, 50), 0);
    EXPECT_EQ(mas.index, 100u);
    EXPECT_EQ(mas.last, 149u);
    mas.node = orvek::MAS_START;
    ASSERT_EQ(orvek::mas_empty_area_rev(&mas, 0, 1000, 50), 0);
    // The reverse search takes the highest fit: 50 indexes ending at the limit 1000 start at 951.
    EXPECT_EQ(mas.index, 951u);
    EXPECT_EQ(mas.last, 1000u);
    mas.node = orvek::MAS_START;
    // The free range 100-199 is 100 wide, one too few, and the free space from 300 on lies above
    // the limit.
    EXPECT_EQ(orvek::mas_empty_area(&mas, 0, 299, 101), -EBUSY);
    mas.node = orvek::MAS_START;
    ASSERT_EQ(orvek::mas_empty_area(&mas, 120, 1000, 10), 0);
    // The free range begins at 100, but the result may not start below the minimum asked for.
    EXPECT_EQ(mas.index, 120u);
}

TEST_F(MapleTree, AllocRange)
{
    unsigned long start = 0;
    // Without MT_FLAGS_ALLOC_RANGE the call is refused, even though the tree is empty and has
    // room.
    EXPECT_EQ(orvek::mtree_alloc_range(&mt, &start, val(1), 4, 0, 100, orvek::GFP_KERNEL), -EINVAL);
    init(orvek::MT_FLAGS_ALLOC_RANGE);
    ASSERT_EQ(orvek::mtree_store_range(&mt, 0, 9, val(1), orvek::GFP_KERNEL), 0);
    ASSERT_EQ(orvek::mtree_alloc_range(&mt, &start, val(2), 4, 0, 100, orvek::GFP_KERNEL), 0);
    EXPECT_EQ(start, 10u);
    EXPECT_EQ(orvek::mtree_load(&mt, start), val(2));
    ASSERT_EQ(orvek::mtree_alloc_rrange(&mt, &start, val(3), 4, 0, 100, orvek::GFP_KERNEL), 0);
    // The highest four indexes up to 100 are 97 to 100.
    EXPECT_EQ(start, 97u);
    EXPECT_EQ(orvek::mtree_alloc_range(&mt, &start, reinterpret_cast<void*>(4094ul), 4, 0, 100,
                                       orvek::GFP_KERNEL),
              -EINVAL);
    EXPECT_EQ(orvek::mtree_alloc_range(&mt, &start, val(4), 200, 0, 100, orvek::GFP_KERNEL), -EINVAL);
    // Indexes 14 to 96 are free, 83 in all, so 90 do not fit. The 200 asked for above exceeds the
    // whole window of 101 and is an argument error instead.
    EXPECT_EQ(orvek::mtree_alloc_range(&mt, &start, val(4), 90, 0, 100, orvek::GFP_KERNEL), -EBUSY);
}

TEST_F(MapleTree, BulkLoadLeavesNoSmallLeaf)
{
    for (unsigned flags : {0u, unsigned(orvek::MT_FLAGS_ALLOC_RANGE)}) {
        for (unsigned long count : {40ul, 41ul, 300ul, 1000ul}) {
            orvek::mtree_destroy(&mt);
            init(flags);
            MA_STATE(mas, &mt, 0, 0);
            // Reserves nodes for the announced count, so the stores below must all go through this
            // same state.
            ASSERT_EQ(orvek::mas_expected_entries(&mas, count), 0);
            for (unsigned long k = 0; k < count; k++) {
                orvek::mas_set_range(&mas, k * 10, k * 10 + 4);
                orvek::mas_store(&mas, val(k));
                ASSERT_FALSE(orvek::mas_is_err(&mas));
            }
            // Ends the bulk load and returns unused nodes; the leaf sizes are checked only after
            // it.
            orvek::mas_destroy(&mas);
            tree_check c{&mt, false};
            ASSERT_TRUE(c.run()) << c.err;
            for (unsigned long k = 0; k < count; k++)
                ASSERT_EQ(orvek::mtree_load(&mt, k * 10 + 2), val(k));
            // Every leaf but the root holds at least its type's minimum.
            std::vector<std::pair<unsigned long, unsigned>> leaves;
            MA_STATE(w, &mt, 0, 0);
            orvek::mas_walk(&w);
            for (;;) {
                orvek::maple_node* n = orvek::mte_to_node(w.node);
                unsigned end = orvek::ma_data_end(n, orvek::maple_leaf_64, n->mr64.pivot, w.max);
                if (orvek::mt_height(&mt) > 1) {
                    EXPECT_GE(end + 1, 14u) << "leaf at " << w.min << " of " << count;
                }
                // Tested before the step, because max + 1 would wrap to 0 and the walk would start
                // again at the first leaf.
                if (w.max == MAX)
                    break;
                orvek::mas_set(&w, w.max + 1);
                orvek::mas_walk(&w);
            }
        }
    }
}

TEST_F(MapleTree, EraseThatCannotAllocateKeepsTheEntry)
{
    fill_to_height(2);
    MA_STATE(mas, &mt, 0, 0);
    orvek::mas_walk(&mas);
    // Erasing the leaf's last entry spans into the next leaf and needs nodes.
    unsigned long last_in_leaf = 0;
    // Moves on while another entry starts within this leaf, and ends at the last start the leaf
    // covers.
    while (orvek::mtree_load(&mt, last_in_leaf + 10) && last_in_leaf + 10 <= mas.max)
        last_in_leaf += 10;
    orvek::maple_alloc_fail_hook = fail_all;
    MA_STATE(er, &mt, last_in_leaf, last_in_leaf);
    // A null return also means that nothing was there, so the error in the state is what tells the
    // two apart.
    EXPECT_EQ(orvek::mas_erase(&er), nullptr);
    EXPECT_TRUE(orvek::mas_is_err(&er));
    // Cleared before the second erase, which has to be able to allocate.
    orvek::maple_alloc_fail_hook = nullptr;
    EXPECT_NE(orvek::mtree_load(&mt, last_in_leaf), nullptr);
    validate();
    EXPECT_NE(orvek::mtree_erase(&mt, last_in_leaf), nullptr);
    EXPECT_EQ(orvek::mtree_load(&mt, last_in_leaf), nullptr);
    validate();
}

TEST_F(MapleTree, EveryEntryIsVisitedInOrder)
{
    struct visit_case {
        unsigned flags;
        unsigned long count;  // ranges stored; 0 with at_zero: only a root entry
        bool at_zero;
    };
    const visit_case cases[] = {{0, 0, false},         {0, 0, true},     {0, 5, false},
                                {orvek::MT_FLAGS_ALLOC_RANGE, 40, true}, {0, 900, false},
                                {orvek::MT_FLAGS_ALLOC_RANGE, 2500, false}};
    for (const visit_case& c : cases) {
        orvek::mtree_destroy(&mt);
        init(c.flags);
        if (c.at_zero) {
            ASSERT_EQ(orvek::mtree_store(&mt, 0, val(0), orvek::GFP_KERNEL), 0);
        }
        // The ranges are 1 to 5 indexes long and start 8 apart, so at least three NULL indexes
        // separate two neighbours.
        for (unsigned long n = 1; n <= c.count; n++)
            ASSERT_EQ(orvek::mtree_store_range(&mt, n * 8, n * 8 + n % 5, val(n), orvek::GFP_KERNEL), 0);
        // Erasing some leaves NULL ranges and merged nodes behind.
        for (unsigned long n = 3; n <= c.count; n += 7)
            orvek::mtree_erase(&mt, n * 8);
        std::vector<void*> want;
        // The expected list comes from the checker's own walk, and the NULL ranges are dropped
        // because the visit must not report them.
        for (const range& r : ranges())
            if (r.entry)
                want.push_back(r.entry);
        std::vector<void*> seen;
        // The callback captures nothing; the vector reaches it through the data pointer, which is
        // passed along with each entry.
        orvek::mt_visit_entries(
            &mt, [](void* entry, void* data) { static_cast<std::vector<void*>*>(data)->push_back(entry); }, &seen);
        EXPECT_EQ(seen, want) << c.count << " ranges";
    }
}

}  // namespace
