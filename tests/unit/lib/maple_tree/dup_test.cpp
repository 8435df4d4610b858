// Copying a whole tree: the copy's shape, ranges and entries, its
// independence from the source, allocation failure, and the in-place entry
// replacement and clearing that a copy being rewritten uses.
#include <random>

#include "mt_check.h"

namespace {

using namespace mt_test;
using orvek::maple_tree;

struct dup_case {
    unsigned flags;
    unsigned long ranges;  // ranges stored; 0 with root_entry: one entry at index 0
    bool root_entry;
};

class MapleDup : public ::testing::TestWithParam<dup_case> {
protected:
    maple_tree src{}, copy{};
    model ref;
    void SetUp() override
    {
        ensure_init();
        const dup_case& c = GetParam();
        orvek::mt_init_flags(&src, c.flags);
        orvek::mt_init_flags(&copy, c.flags);
        if (c.root_entry) {
            ASSERT_EQ(orvek::mtree_store(&src, 0, val(0), orvek::GFP_KERNEL), 0);
        }
        // Entries with holes between them, as VMAs lie in an address space.
        for (unsigned long n = 0; n < c.ranges; n++) {
            unsigned long lo = 0x1000 + n * 0x10, hi = lo + (n % 3 ? 0x7 : 0xf);
            ASSERT_EQ(orvek::mtree_store_range(&src, lo, hi, val(n), orvek::GFP_KERNEL), 0);
        }
        tree_check c_src{&src};
        ASSERT_TRUE(c_src.run()) << c_src.err;
        for (const range& r : c_src.entries())
            ref.store(r.lo, r.hi, r.entry);
    }
    void TearDown() override
    {
        orvek::mtree_destroy(&src);
        orvek::mtree_destroy(&copy);
        orvek::rcu_barrier();
    }
};

TEST_P(MapleDup, TheCopyHasTheSourcesShapeAndEntries)
{
    ASSERT_EQ(orvek::__mt_dup(&src, &copy, orvek::GFP_KERNEL), 0);
    tree_check a{&src}, b{&copy};
    ASSERT_TRUE(a.run()) << a.err;
    ASSERT_TRUE(b.run()) << b.err;
    EXPECT_EQ(b.height, a.height);
    EXPECT_EQ(b.nodes, a.nodes);
    EXPECT_EQ(b.ranges, a.ranges);
    if (orvek::xa_is_node(src.root)) {
        EXPECT_NE(copy.root, src.root);
    }
    // The copy owns its nodes: it reads the same after the source is gone,
    // and takes stores of its own.
    orvek::mtree_destroy(&src);
    orvek::rcu_barrier();
    ASSERT_TRUE(b.run()) << b.err;
    EXPECT_EQ(b.entries(), ref.entries());
    ASSERT_EQ(orvek::mtree_store_range(&copy, 0x10, 0x20, val(9999), orvek::GFP_KERNEL), 0);
    ref.store(0x10, 0x20, val(9999));
    ASSERT_TRUE(b.run()) << b.err;
    EXPECT_EQ(b.entries(), ref.entries());
}

// With every allocation failing, a tree of nodes is not copied and the copy
// stays empty; a tree without a node (none or a root entry alone) allocates
// nothing and is copied all the same.
TEST_P(MapleDup, AFailedAllocationLeavesTheCopyEmpty)
{
    const bool nodes = orvek::xa_is_node(src.root);
    orvek::maple_alloc_fail_hook = [](size_t) { return true; };
    int err = orvek::__mt_dup(&src, &copy, orvek::GFP_KERNEL);
    orvek::maple_alloc_fail_hook = nullptr;
    EXPECT_EQ(err, nodes ? -ENOMEM : 0);
    if (nodes) {
        EXPECT_TRUE(orvek::mtree_empty(&copy));
    } else {
        EXPECT_EQ(copy.root, src.root);
    }
    tree_check a{&src};
    ASSERT_TRUE(a.run()) << a.err;
    EXPECT_EQ(a.entries(), ref.entries());
}

TEST_P(MapleDup, EntriesAreReplacedInPlaceThenTheRestCleared)
{
    ASSERT_EQ(orvek::__mt_dup(&src, &copy, orvek::GFP_KERNEL), 0);
    std::vector<range> want = ref.entries();
    size_t half = want.size() / 2;
    MA_STATE(mas, &copy, 0, 0);
    size_t k = 0;
    unsigned long cut = 0;
    while (void* e = orvek::mas_find(&mas, MAX)) {
        ASSERT_LT(k, want.size());
        EXPECT_EQ(e, want[k].entry);
        if (k == half) {
            cut = mas.index;
            break;
        }
        orvek::mas_replace_entry(&mas, val(100000 + k));
        want[k].entry = val(100000 + k);
        k++;
    }
    if (want.empty())
        return;
    // Replacing keeps every range, so the tree is still well formed.
    tree_check b{&copy};
    ASSERT_TRUE(b.run()) << b.err;
    EXPECT_EQ(b.entries(), want);
    orvek::mt_clear_entries_from(&copy, cut);
    want.resize(half);
    std::vector<range> left;
    MA_STATE(again, &copy, 0, 0);
    while (void* e = orvek::mas_find(&again, MAX))
        left.push_back({again.index, again.last, e});
    EXPECT_EQ(left, want);
    // The source never saw any of it.
    tree_check a{&src};
    ASSERT_TRUE(a.run()) << a.err;
    EXPECT_EQ(a.entries(), ref.entries());
}

INSTANTIATE_TEST_SUITE_P(Trees, MapleDup,
                         ::testing::Values(dup_case{0, 0, false}, dup_case{0, 0, true},
                                           dup_case{orvek::MT_FLAGS_ALLOC_RANGE, 1, false},
                                           dup_case{0, 12, false}, dup_case{orvek::MT_FLAGS_ALLOC_RANGE, 40, false},
                                           dup_case{0, 700, false}, dup_case{orvek::MT_FLAGS_ALLOC_RANGE, 3000, true}));

}  // namespace
