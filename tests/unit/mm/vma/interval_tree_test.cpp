// The i_mmap and anon_vma interval trees against a brute-force search.
#include <algorithm>
#include <random>
#include <vector>

#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/rbtree.h>
#include <orvek/rmap.h>

#include <gtest/gtest.h>

namespace {

using orvek::vm_area_struct;

// Runs range queries on both interval trees and compares the results with linear scans over the
// same nodes; fixed cases add the edges of a query and the place of a copied node beside its
// source. set_key gives a VMA its interval, the tree orders nodes by it, and query gathers an
// iterator walk into a vector that can be compared. A key has to be set before its node is
// inserted and must stay unchanged until the node is removed, because the search and the removal
// both rely on it.
struct vma_tree_ops {
    static void insert(vm_area_struct* v, orvek::rb_root_cached* r) { orvek::vma_interval_tree_insert(v, r); }
    static void remove(vm_area_struct* v, orvek::rb_root_cached* r) { orvek::vma_interval_tree_remove(v, r); }
};

// A VMA whose key interval is [first, last].
void set_key(vm_area_struct& v, unsigned long first, unsigned long last)
{
    // The key is counted in pages from vm_pgoff, so the fixed vm_start has no part in it and only
    // the length matters. For [10, 19] the VMA is 10 pages long, and its last key comes back as 10
    // + 10 - 1 = 19.
    v.vm_pgoff = first;
    v.vm_start = 0x10000000;
    v.vm_end = v.vm_start + ((last - first + 1) << 12);
}

// Both bounds are inclusive, and each step must be given the same pair as the first. Results keep
// the tree's order; no match gives an empty vector.
std::vector<vm_area_struct*> query(orvek::rb_root_cached* root, unsigned long first, unsigned long last)
{
    std::vector<vm_area_struct*> out;
    for (vm_area_struct* v = orvek::vma_interval_tree_iter_first(root, first, last); v;
         v = orvek::vma_interval_tree_iter_next(v, first, last))
        out.push_back(v);
    return out;
}

TEST(VmaIntervalTree, QueriesMatchBruteForceUnderRandomChanges)
{
    std::mt19937 rng(9102);
    std::vector<vm_area_struct> nodes(300);
    // Membership is tracked here because a node may be inserted only while it is out of the tree
    // and removed only while it is in.
    std::vector<bool> in(nodes.size());
    orvek::rb_root_cached root = RB_ROOT_CACHED;
    for (int round = 0; round < 4000; ++round) {
        size_t i = rng() % nodes.size();
        if (in[i]) {
            orvek::vma_interval_tree_remove(&nodes[i], &root);
            in[i] = false;
        } else {
            unsigned long first = rng() % 1000;
            set_key(nodes[i], first, first + rng() % 40);
            orvek::vma_interval_tree_insert(&nodes[i], &root);
            in[i] = true;
        }
        // Keys end at 999 + 39 = 1038 at the latest while queries start as high as 1049, so some
        // lie past every key.
        unsigned long qf = rng() % 1050, ql = qf + rng() % 30;
        std::vector<vm_area_struct*> want;
        for (size_t j = 0; j < nodes.size(); ++j) {
            if (!in[j])
                continue;
            unsigned long f = nodes[j].vm_pgoff, l = f + orvek::vma_pages(&nodes[j]) - 1;
            // Closed intervals overlap when each starts no later than the other ends.
            if (f <= ql && l >= qf)
                want.push_back(&nodes[j]);
        }
        std::vector<vm_area_struct*> got = query(&root, qf, ql);
        // In start order.
        for (size_t k = 1; k < got.size(); ++k)
            ASSERT_LE(got[k - 1]->vm_pgoff, got[k]->vm_pgoff);
        // Nodes with equal starts may come in either order, so the sets are compared by address,
        // after the order check above.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        ASSERT_EQ(got, want) << "round " << round;
    }
}

TEST(VmaIntervalTree, EdgesOfAQuery)
{
    vm_area_struct a{}, b{};
    set_key(a, 10, 19);
    set_key(b, 30, 39);
    orvek::rb_root_cached root = RB_ROOT_CACHED;
    orvek::vma_interval_tree_insert(&a, &root);
    orvek::vma_interval_tree_insert(&b, &root);
    EXPECT_TRUE(query(&root, 5, 9).empty());         // last below every start
    EXPECT_EQ(query(&root, 19, 25), std::vector<vm_area_struct*>{&a});  // a's key ends exactly at first
    EXPECT_TRUE(query(&root, 40, 50).empty());
    EXPECT_EQ(query(&root, 0, 100), (std::vector<vm_area_struct*>{&a, &b}));
}

TEST(VmaIntervalTree, InsertAfterPlacesTheChildNextToItsParent)
{
    std::vector<vm_area_struct> nodes(40);
    orvek::rb_root_cached root = RB_ROOT_CACHED;
    for (size_t i = 0; i < 20; ++i) {
        set_key(nodes[i], i * 5, i * 5 + 3);
        orvek::vma_interval_tree_insert(&nodes[i], &root);
    }
    // Each fork child has its parent's interval and follows it in order.
    for (size_t i = 0; i < 20; ++i) {
        // This copies the parent's tree links along with its key, so the insertion has to give the
        // child links of its own.
        nodes[20 + i] = nodes[i];
        orvek::vma_interval_tree_insert_after(&nodes[20 + i], &nodes[i], &root);
    }
    std::vector<vm_area_struct*> all = query(&root, 0, 1000);
    ASSERT_EQ(all.size(), 40u);
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(all[2 * i], &nodes[i]);
        EXPECT_EQ(all[2 * i + 1], &nodes[20 + i]);
    }
    // The keys are [5i, 5i + 3], which leaves 4, 9, 14 and so on uncovered; 6 falls in [5, 8],
    // held by node 1 and its copy 21.
    EXPECT_EQ(query(&root, 9, 9), std::vector<vm_area_struct*>{});
    EXPECT_EQ(query(&root, 6, 6), (std::vector<vm_area_struct*>{&nodes[1], &nodes[21]}));
}

TEST(AnonVmaIntervalTree, QueriesMatchBruteForce)
{
    std::mt19937 rng(9106);
    std::vector<vm_area_struct> vmas(100);
    std::vector<orvek::anon_vma_chain> chains(100);
    orvek::rb_root_cached root = RB_ROOT_CACHED;
    for (size_t i = 0; i < chains.size(); ++i) {
        unsigned long f = rng() % 500;
        set_key(vmas[i], f, f + rng() % 20);
        // The chain has no interval of its own: the tree reads it through this pointer, which must
        // be set before insertion.
        chains[i].vma = &vmas[i];
        orvek::anon_vma_interval_tree_insert(&chains[i], &root);
    }
    for (int q = 0; q < 500; ++q) {
        unsigned long qf = rng() % 520, ql = qf + rng() % 10;
        size_t got = 0, want = 0;
        for (auto* c = orvek::anon_vma_interval_tree_iter_first(&root, qf, ql); c;
             c = orvek::anon_vma_interval_tree_iter_next(c, qf, ql))
            ++got;
        for (auto& v : vmas)
            if (v.vm_pgoff <= ql && v.vm_pgoff + orvek::vma_pages(&v) - 1 >= qf)
                ++want;
        ASSERT_EQ(got, want);
    }
    for (auto& c : chains)
        orvek::anon_vma_interval_tree_remove(&c, &root);
    EXPECT_TRUE(orvek::RB_EMPTY_ROOT(&root.rb_root));
}

}  // namespace
