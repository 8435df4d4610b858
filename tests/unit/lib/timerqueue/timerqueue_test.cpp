// Timer queues against a std::multimap, and the augmented and cached trees
// they and others build on.
#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/rbtree_augmented.h>
#include <orvek/timerqueue.h>

#include "../container_support.h"

namespace {

using orvek::rb_node;
using orvek::timerqueue_head;
using orvek::timerqueue_node;

// Checks ordered trees by running them beside a simpler model or by examining their structure
// after changes. The timer queue is compared with a multimap and the interval tree with a multiset
// of start values, while the plain tree serves the walk, replacement and lookup cases. The records
// embed their tree nodes, and the code gets from a node back to its record by the member's
// position. Linked records must therefore stay at their address, and their ordering key must not
// change while they are in a tree.
struct timer {
    int id;
    timerqueue_node tq;
};

TEST(TimerQueue, EqualTimesQueueInOrder)
{
    timerqueue_head head;
    orvek::timerqueue_init_head(&head);
    timer a{1, {}}, b{2, {}}, c{3, {}};
    for (timer* t : {&a, &b, &c})
        orvek::timerqueue_init(&t->tq);
    a.tq.expires = b.tq.expires = 100;
    c.tq.expires = -5;
    // True means the new node is now the first to expire, so a node with the same time as the
    // first gets false.
    EXPECT_TRUE(orvek::timerqueue_add(&head, &a.tq));
    EXPECT_FALSE(orvek::timerqueue_add(&head, &b.tq)) << "same time goes after";
    EXPECT_EQ(orvek::timerqueue_iterate_next(&a.tq), &b.tq);
    EXPECT_TRUE(orvek::timerqueue_add(&head, &c.tq)) << "negative times sort first";
    EXPECT_EQ(orvek::timerqueue_getnext(&head), &c.tq);

    // The result of a delete tells whether anything is left in the queue, not whether the node was
    // first: it is true here and for a, and false once b goes.
    EXPECT_TRUE(orvek::timerqueue_del(&head, &c.tq));
    EXPECT_EQ(orvek::timerqueue_getnext(&head), &a.tq) << "leftmost moves to the next";
    EXPECT_TRUE(orvek::timerqueue_del(&head, &a.tq));
    EXPECT_FALSE(orvek::timerqueue_del(&head, &b.tq)) << "the queue is empty";
    EXPECT_EQ(orvek::timerqueue_getnext(&head), nullptr);
    EXPECT_FALSE(orvek::timerqueue_node_queued(&b.tq));
    EXPECT_EQ(orvek::timerqueue_iterate_next(nullptr), nullptr);
}

TEST(TimerQueue, DoubleAddAndDeleteOfUnqueuedAreRefused)
{
    support::console_capture con;
    timerqueue_head head;
    orvek::timerqueue_init_head(&head);
    timer a{1, {}}, b{2, {}};
    orvek::timerqueue_init(&a.tq);
    orvek::timerqueue_init(&b.tq);
    a.tq.expires = 1;
    EXPECT_TRUE(orvek::timerqueue_add(&head, &a.tq));
    EXPECT_FALSE(orvek::timerqueue_add(&head, &a.tq));
    EXPECT_TRUE(orvek::timerqueue_del(&head, &b.tq)) << "not queued: the queue keeps its node";
    EXPECT_NE(con.text().find("WARNING"), std::string::npos);
    EXPECT_EQ(orvek::timerqueue_getnext(&head), &a.tq);
    EXPECT_EQ(orvek::timerqueue_iterate_next(&a.tq), nullptr);
}

TEST(TimerQueue, RandomAgainstMultimap)
{
    // A fixed seed makes the sequence the same in each run, so a failing step can be repeated.
    std::mt19937 rng(8);
    timerqueue_head head;
    orvek::timerqueue_init_head(&head);
    // The vector gets its full size here and never grows, because the queue holds pointers into
    // it.
    std::vector<timer> timers(300);
    std::multimap<long long, int> model;
    for (int i = 0; i < 300; ++i) {
        timers[i].id = i;
        orvek::timerqueue_init(&timers[i].tq);
    }
    for (int step = 0; step < 5000; ++step) {
        timer& t = timers[rng() % 300];
        if (!orvek::timerqueue_node_queued(&t.tq)) {
            // Only 50 different times for 300 timers make equal times frequent, and a draw of 0
            // gives -3, which covers negative ones.
            t.tq.expires = static_cast<orvek::s64>(rng() % 50) * 1000000000ll - 3;
            // Worked out before the model is changed. The comparison is strict because a timer
            // equal to the current first queues behind it.
            bool first = model.empty() || t.tq.expires < model.begin()->first;
            ASSERT_EQ(orvek::timerqueue_add(&head, &t.tq), first);
            model.emplace(t.tq.expires, t.id);
        } else {
            // Several timers can share this time, so the id picks out the one entry to erase. The
            // model is updated before the delete so that its emptiness matches the expected
            // result.
            auto range = model.equal_range(t.tq.expires);
            model.erase(std::find_if(range.first, range.second, [&](auto& p) { return p.second == t.id; }));
            ASSERT_EQ(orvek::timerqueue_del(&head, &t.tq), !model.empty());
        }
        timerqueue_node* first = orvek::timerqueue_getnext(&head);
        if (model.empty()) {
            ASSERT_EQ(first, nullptr);
        } else {
            ASSERT_NE(first, nullptr);
            // Ids can be compared even among equal times, since a multimap keeps equal keys in
            // insertion order, just as the queue does.
            ASSERT_EQ(container_of(first, timer, tq)->id, model.begin()->second);
        }
        // The step above compares only the first node; a full walk checks the whole order but
        // costs more, so it is done every 100 steps.
        if (step % 100 == 0) {
            std::vector<int> seen;
            for (timerqueue_node* n = first; n; n = orvek::timerqueue_iterate_next(n))
                seen.push_back(container_of(n, timer, tq)->id);
            std::vector<int> expect;
            for (auto& [e, id] : model)
                expect.push_back(id);
            ASSERT_EQ(seen, expect);
        }
    }
}

// ---- augmented trees: an interval tree keeping each subtree's largest end ----

struct interval {
    // The tree is sorted by start alone. subtree_last is the largest last in the subtree under
    // this node, itself included, and has to be kept correct through each insert, erase and
    // rotation.
    unsigned start, last;
    unsigned subtree_last;
    rb_node rb;
};

// Combines the node's own end with the summaries of its direct children, so those must already be
// correct. A node ending at 7 with child summaries 5 and 12 gives 12.
unsigned compute_last(interval* n)
{
    unsigned max = n->last;
    for (rb_node* child : {n->rb.left, n->rb.right})
        if (child)
            max = std::max(max, orvek::owner_of<&interval::rb>(child)->subtree_last);
    return max;
}

using interval_augment = orvek::rb_augment_for<&interval::rb, &interval::subtree_last, compute_last>;

// Descends to the free slot and raises the summary of each node it passes, since the new interval
// will be in all their subtrees. Equal starts go right, so they keep insertion order.
void interval_insert(interval* n, orvek::rb_root_leftmost* root)
{
    rb_node** link = &root->rb_root.rb_node;
    rb_node* parent = nullptr;
    // Stays true only if the descent never turns right, in which case the new node is the smallest
    // and becomes the cached first.
    bool leftmost = true;
    while (*link) {
        parent = *link;
        interval* p = orvek::owner_of<&interval::rb>(parent);
        if (p->subtree_last < n->last)
            p->subtree_last = n->last;
        if (n->start < p->start) {
            link = &parent->left;
        } else {
            link = &parent->right;
            leftmost = false;
        }
    }
    // A new leaf has no children, so its summary is its own end. It must be set before the
    // rebalancing, whose rotations recompute summaries from those below.
    n->subtree_last = n->last;
    orvek::rb_link_node(&n->rb, parent, link);
    orvek::rb_insert_augmented_cached(&n->rb, root, leftmost, &interval_augment::callbacks);
}

// Checks every node's summary and the colour rules; returns the black height.
int check_interval(rb_node* rb, size_t& count)
{
    if (!rb)
        return 1;
    ++count;
    interval* n = orvek::owner_of<&interval::rb>(rb);
    EXPECT_EQ(n->subtree_last, compute_last(n)) << "stale summary at " << n->start;
    // A red node may not have a red child.
    if (orvek::rb_is_red(rb)) {
        EXPECT_TRUE(!rb->left || orvek::rb_is_black(rb->left));
        EXPECT_TRUE(!rb->right || orvek::rb_is_black(rb->right));
    }
    int l = check_interval(rb->left, count);
    int r = check_interval(rb->right, count);
    EXPECT_EQ(l, r);
    // Empty links count as 1 and each black node adds 1, so a lone black node gives 2. Both sides
    // must agree, or the tree is out of balance.
    return l + orvek::rb_is_black(rb);
}

TEST(AugmentedTree, IntervalSummariesSurviveRotations)
{
    std::mt19937 rng(13);
    std::vector<interval> nodes(300);
    std::vector<bool> in(300);
    orvek::rb_root_leftmost root = RB_ROOT_CACHED;
    std::multiset<unsigned> starts;
    for (int step = 0; step < 5000; ++step) {
        size_t i = rng() % nodes.size();
        // Each draw toggles one interval: it goes in if it is out and comes out if it is in. Its
        // ends are changed only while it is out of the tree.
        if (!in[i]) {
            nodes[i].start = rng() % 1000;
            nodes[i].last = nodes[i].start + rng() % 200;
            interval_insert(&nodes[i], &root);
            starts.insert(nodes[i].start);
        } else {
            orvek::rb_erase_augmented_cached(&nodes[i].rb, &root, &interval_augment::callbacks);
            // Erasing through find removes a single entry; erasing by value would drop all
            // intervals with this start and upset the count.
            starts.erase(starts.find(nodes[i].start));
        }
        in[i] = !in[i];
        size_t count = 0;
        check_interval(root.rb_root.rb_node, count);
        ASSERT_EQ(count, starts.size());
        if (starts.empty()) {
            ASSERT_EQ(root.leftmost, nullptr);
        } else {
            // The cached first node is compared both with the model's smallest start and with the
            // first node found by walking the tree.
            ASSERT_EQ(orvek::owner_of<&interval::rb>(root.leftmost)->start, *starts.begin());
            ASSERT_EQ(root.leftmost, orvek::rb_first(&root.rb_root));
        }
        // The checks inside check_interval record failures without stopping, so this ends the run
        // at the first bad step instead of repeating the error for thousands more.
        if (HasFailure())
            FAIL() << "step " << step;
    }
}

// ---- post-order walks and replacement ------------------------------------------

struct item {
    int key;
    rb_node rb;
};

void insert(orvek::rb_root* root, item* it)
{
    orvek::rb_add(&it->rb, root, [](rb_node* a, rb_node* b) {
        return orvek::owner_of<&item::rb>(a)->key < orvek::owner_of<&item::rb>(b)->key;
    });
}

TEST(RbTreeWalks, PostorderVisitsChildrenFirst)
{
    std::vector<item> items(7);
    orvek::rb_root root = RB_ROOT;
    for (int i = 0; i < 7; ++i) {
        items[i].key = i;
        insert(&root, &items[i]);
    }
    std::vector<rb_node*> visited;
    for (rb_node* n = orvek::rb_first_postorder(&root); n; n = orvek::rb_next_postorder(n)) {
        // A child must already be in the visited list when its parent comes up, which is what
        // allows a tree to be freed in this order.
        for (rb_node* child : {n->left, n->right}) {
            if (child) {
                EXPECT_NE(std::find(visited.begin(), visited.end(), child), visited.end()) << "child first";
            }
        }
        visited.push_back(n);
    }
    ASSERT_EQ(visited.size(), 7u);
    EXPECT_EQ(visited.back(), root.rb_node) << "root last";
    EXPECT_EQ(orvek::rb_next_postorder(nullptr), nullptr);

    // Freeing style: every record handed out once, safe against reuse.
    int seen = 0;
    item *pos, *n;
    rbtree_postorder_for_each_entry_safe(pos, n, &root, rb)
    {
        ++seen;
        // The loop has fetched the next record into n before the body runs, so the body may
        // overwrite or free pos.
        pos->key = -1;
    }
    EXPECT_EQ(seen, 7);
}

TEST(RbTreeWalks, ReplaceKeepsShapeAndFindFinds)
{
    std::vector<item> items(20);
    orvek::rb_root root = RB_ROOT;
    for (int i = 0; i < 20; ++i) {
        items[i].key = i * 10;
        insert(&root, &items[i]);
    }
    // The replacement takes over the old node's place without any comparison, so its key must fit
    // there: 50 equals items[5].key, 5 * 10.
    item fresh{50, {}};
    orvek::rb_replace_node_rcu(&items[5].rb, &fresh.rb, &root);
    // The sign steers the search: negative goes left, positive right, and 0 ends it. The
    // subtraction cannot overflow with keys this small.
    auto cmp = [](int key, const rb_node* n) { return key - orvek::owner_of<&item::rb>(const_cast<rb_node*>(n))->key; };
    EXPECT_EQ(orvek::rb_find(50, &root, cmp), &fresh.rb);
    EXPECT_EQ(orvek::rb_find(55, &root, cmp), nullptr);
    int expect = 0;
    for (item& it : orvek::rb_entries<&item::rb>(&root)) {
        EXPECT_EQ(it.key, expect);
        expect += 10;
    }
    // Twenty entries in steps of 10 end at 200, so the replacement is met once and the order is
    // unbroken.
    EXPECT_EQ(expect, 200);
}

}  // namespace
