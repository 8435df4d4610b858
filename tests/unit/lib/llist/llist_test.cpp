// Lock-less lists: batch adds, single removal, taking and reversing.
#include <vector>

#include <gtest/gtest.h>

#include <orvek/llist.h>

namespace {

using orvek::llist_head;
using orvek::llist_node;

// Each test links jobs owned by its stack or vector into a list head through their embedded node,
// then reads the ids back to check the order. Pushes go to the front, so a plain walk gives the
// newest job first until the chain is reversed.
struct job {
    int id;
    llist_node node;
};

std::vector<int> ids(llist_node* first)
{
    std::vector<int> out;
    for (job& j : orvek::llist_entries<&job::node>(first))
        out.push_back(j.id);
    return out;
}

TEST(Llist, AddReportsEmptyBefore)
{
    job a{1, {}}, b{2, {}}, c{3, {}};
    LLIST_HEAD(head);
    EXPECT_EQ(orvek::llist_del_first(&head), nullptr);
    EXPECT_TRUE(orvek::llist_add(&a.node, &head));
    EXPECT_FALSE(orvek::llist_add(&b.node, &head));
    // A prepared chain c -> (nothing): pushed in one go.
    c.node.next = nullptr;
    // The batch call takes the first and last node of a chain, here the same one. It returns false
    // because b and a are already listed.
    EXPECT_FALSE(orvek::llist_add_batch(&c.node, &c.node, &head));
    EXPECT_EQ(ids(head.first), (std::vector<int>{3, 2, 1}));

    EXPECT_EQ(orvek::llist_del_first(&head), &c.node);
    llist_node* taken = orvek::llist_del_all(&head);
    EXPECT_TRUE(orvek::llist_empty(&head));
    EXPECT_EQ(ids(taken), (std::vector<int>{2, 1}));
    EXPECT_EQ(ids(orvek::llist_reverse_order(taken)), (std::vector<int>{1, 2})) << "arrival order";
    EXPECT_EQ(orvek::llist_reverse_order(nullptr), nullptr);
}

TEST(Llist, BatchOfManyAndSafeWalk)
{
    std::vector<job> jobs(100);
    for (int i = 0; i < 100; ++i) {
        jobs[i].id = i;
        jobs[i].node.next = i + 1 < 100 ? &jobs[i + 1].node : nullptr;
    }
    LLIST_HEAD(head);
    // The chain keeps its own order when pushed, so 0 leads and 99 ends it. The later single add
    // goes ahead of it, giving 100, 0, 1 up to 99.
    EXPECT_TRUE(orvek::llist_add_batch(&jobs[0].node, &jobs[99].node, &head));
    job extra{100, {}};
    orvek::llist_add(&extra.node, &head);
    std::vector<int> seen;
    llist_node *pos, *n;
    llist_for_each_safe(pos, n, orvek::llist_del_all(&head))
    {
        seen.push_back(llist_entry(pos, job, node)->id);
        pos->next = nullptr;  // the walk has already read it
    }
    ASSERT_EQ(seen.size(), 101u);
    EXPECT_EQ(seen[0], 100);
    EXPECT_EQ(seen[1], 0);
    EXPECT_EQ(seen[100], 99);
}

}  // namespace
