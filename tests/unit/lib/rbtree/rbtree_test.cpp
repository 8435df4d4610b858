// Red-black trees against a std::multiset model, with the colour rules and
// parent links checked after every step.
#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/rbtree.h>

namespace {

using orvek::rb_node;
using orvek::rb_root;

// Drives the intrusive red-black tree through inserts, erases and walks in both directions, and
// checks its shape from outside. The tests own the things; the tree links the nodes embedded in
// them, so a thing must stay in place while it is linked. Insertion finds the slot by key and
// leaves rebalancing to the library. check_tree then verifies the structure recursively, while
// in_order and height give results to compare with a model or a bound.
struct thing {
    int key;
    rb_node node;
};

thing* of(rb_node* n) { return orvek::owner_of<&thing::node>(n); }

// Equal keys go to the right, after the ones already present.
void insert(rb_root* root, thing* t)
{
    // link is the address of the pointer to fill, beginning with the root's own. An empty tree
    // therefore needs no special case: the loop is skipped and parent stays null.
    rb_node** link = &root->rb_node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        link = t->key < of(parent)->key ? &parent->left : &parent->right;
    }
    orvek::rb_link_node(&t->node, parent, link);
    orvek::rb_insert_color(&t->node, root);
}

// Checks the subtree and returns its black height; counts nodes into `count`.
int check_subtree(rb_node* n, rb_node* parent, size_t& count)
{
    // An empty subtree has height 1, so the two sides of a leaf agree and a lone black root
    // returns 2.
    if (!n)
        return 1;
    ++count;
    EXPECT_EQ(orvek::rb_parent(n), parent);
    EXPECT_EQ(n->parent_colour & 2, 0u);
    if (orvek::rb_is_red(n)) {
        EXPECT_TRUE(!n->left || orvek::rb_is_black(n->left)) << "red node with red child";
        EXPECT_TRUE(!n->right || orvek::rb_is_black(n->right)) << "red node with red child";
    }
    if (n->left) {
        // Equality is allowed on the left too, because a rotation can move an older equal key to
        // the left of a newer one.
        EXPECT_LE(of(n->left)->key, of(n)->key);
    }
    if (n->right) {
        EXPECT_GE(of(n->right)->key, of(n)->key);
    }
    int lh = check_subtree(n->left, n, count);
    int rh = check_subtree(n->right, n, count);
    EXPECT_EQ(lh, rh) << "black heights differ";
    return lh + (orvek::rb_is_black(n) ? 1 : 0);
}

void check_tree(rb_root* root, size_t expected)
{
    if (root->rb_node) {
        EXPECT_TRUE(orvek::rb_is_black(root->rb_node)) << "red root";
    }
    size_t count = 0;
    check_subtree(root->rb_node, nullptr, count);
    EXPECT_EQ(count, expected);
}

std::vector<int> in_order(rb_root* root)
{
    std::vector<int> out;
    for (thing& t : orvek::rb_entries<&thing::node>(root))
        out.push_back(t.key);
    return out;
}

int height(rb_node* n) { return n ? 1 + std::max(height(n->left), height(n->right)) : 0; }

TEST(RbTree, RandomInsertEraseAgainstModel)
{
    std::mt19937 rng(7);
    constexpr int N = 400;
    std::vector<thing> things(N);
    std::vector<bool> in_tree(N);
    rb_root root = RB_ROOT;
    std::multiset<int> model;
    for (int i = 0; i < N; ++i) {
        things[i].key = static_cast<int>(rng() % 100);
        orvek::RB_CLEAR_NODE(&things[i].node);
    }
    for (int step = 0; step < 6000; ++step) {
        int i = static_cast<int>(rng() % N);
        if (!in_tree[i]) {
            insert(&root, &things[i]);
            model.insert(things[i].key);
        } else {
            orvek::rb_erase(&things[i].node, &root);
            orvek::RB_CLEAR_NODE(&things[i].node);
            // Erasing by iterator removes one copy. Erasing by key would drop every equal key, and
            // 400 things with keys 0 to 99 always include duplicates.
            model.erase(model.find(things[i].key));
        }
        in_tree[i] = !in_tree[i];
        check_tree(&root, model.size());
        // EXPECT failures inside the helpers do not stop the test, so this ends it at the first
        // bad step.
        if (::testing::Test::HasFailure())
            FAIL() << "at step " << step;
        if (step % 50 == 0) {
            ASSERT_EQ(in_order(&root), std::vector<int>(model.begin(), model.end()));
        }
    }
}

TEST(RbTree, AscendingInsertStaysBalancedAndSteps)
{
    std::vector<thing> things(1000);
    rb_root root = RB_ROOT;
    for (int i = 0; i < 1000; ++i) {
        things[i].key = i + 1;
        insert(&root, &things[i]);
    }
    check_tree(&root, 1000);
    // The limit is about 20.9, so up to 20 levels pass, while ascending inserts without
    // rebalancing would give 1000.
    EXPECT_LE(height(root.rb_node), 2 * std::log2(1000.0) + 1);
    int expect = 1;
    for (rb_node* n = orvek::rb_first(&root); n; n = orvek::rb_next(n))
        EXPECT_EQ(of(n)->key, expect++);
    // One past the last key: a walk that stops early is caught here, and the backward walk
    // decrements before comparing, from 1001 down to 1.
    EXPECT_EQ(expect, 1001);
    for (rb_node* n = orvek::rb_last(&root); n; n = orvek::rb_prev(n))
        EXPECT_EQ(of(n)->key, --expect);
    EXPECT_EQ(expect, 1);
    EXPECT_EQ(orvek::rb_next(orvek::rb_last(&root)), nullptr);
    EXPECT_EQ(orvek::rb_prev(orvek::rb_first(&root)), nullptr);
}

TEST(RbTree, EraseRootAndClearedNodes)
{
    thing a{1, {}};
    rb_root root = RB_ROOT;
    EXPECT_EQ(orvek::rb_first(&root), nullptr);
    EXPECT_EQ(orvek::rb_last(&root), nullptr);
    insert(&root, &a);
    EXPECT_EQ(root.rb_node, &a.node);
    EXPECT_EQ(a.node.parent_colour, 1u) << "a lone root is black without parent";
    orvek::rb_erase(&a.node, &root);
    EXPECT_TRUE(orvek::RB_EMPTY_ROOT(&root));
    orvek::RB_CLEAR_NODE(&a.node);
    EXPECT_TRUE(orvek::RB_EMPTY_NODE(&a.node));
    EXPECT_EQ(orvek::rb_next(&a.node), nullptr);
    EXPECT_EQ(orvek::rb_prev(&a.node), nullptr);
}

TEST(RbTree, EraseDuringIteration)
{
    std::vector<thing> things(50);
    rb_root root = RB_ROOT;
    for (int i = 0; i < 50; ++i) {
        things[i].key = i;
        insert(&root, &things[i]);
    }
    // The body unlinks the node the loop stands on, so the range must be able to move on from an
    // erased node.
    for (thing& t : orvek::rb_entries<&thing::node>(&root))
        if (t.key % 3)
            orvek::rb_erase(&t.node, &root);
    std::vector<int> expect;
    for (int i = 0; i < 50; i += 3)
        expect.push_back(i);
    EXPECT_EQ(in_order(&root), expect);
    check_tree(&root, expect.size());
}

}  // namespace
