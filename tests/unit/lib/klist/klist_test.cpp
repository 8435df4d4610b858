// Reference-counted lists: iteration across deletions, deferred release,
// starting at a node, both directions and the insert positions.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/klist.h>
#include <orvek/workqueue.h>

#include "../workqueue_boot.h"

namespace {

struct thing {
    char name;
    orvek::klist_node n;
};

std::vector<char> got, put;
void on_get(orvek::klist_node* n) { got.push_back(container_of(n, thing, n)->name); }
void on_put(orvek::klist_node* n) { put.push_back(container_of(n, thing, n)->name); }
char name_of(orvek::klist_node* n) { return n ? container_of(n, thing, n)->name : '-'; }

class Klist : public ::testing::Test {
protected:
    orvek::klist k;
    thing a{'a', {}}, b{'b', {}}, c{'c', {}}, d{'d', {}};
    void SetUp() override
    {
        got.clear();
        put.clear();
        orvek::klist_init(&k, on_get, on_put);
        orvek::klist_add_tail(&b.n, &k);
        orvek::klist_add_head(&a.n, &k);
        orvek::klist_add_tail(&d.n, &k);
        orvek::klist_add_before(&c.n, &d.n);
    }
    std::string walk(bool forward = true)
    {
        std::string s;
        orvek::klist_iter i;
        orvek::klist_iter_init(&k, &i);
        while (orvek::klist_node* n = forward ? orvek::klist_next(&i) : orvek::klist_prev(&i))
            s += name_of(n);
        orvek::klist_iter_exit(&i);
        return s;
    }
};

TEST_F(Klist, InsertPositionsAndBothDirections)
{
    EXPECT_EQ(walk(), "abcd");
    EXPECT_EQ(walk(false), "dcba");
    EXPECT_EQ(got, (std::vector<char>{'b', 'a', 'd', 'c'}));
    thing e{'e', {}};
    orvek::klist_add_behind(&e.n, &a.n);
    EXPECT_EQ(walk(), "aebcd");
    EXPECT_TRUE(orvek::klist_node_attached(&e.n));
    orvek::klist_del(&e.n);
    EXPECT_FALSE(orvek::klist_node_attached(&e.n));
    EXPECT_EQ(put, (std::vector<char>{'e'}));
    EXPECT_EQ(walk(), "abcd");
}

TEST_F(Klist, DeletingTheCurrentNodeDefersItsRelease)
{
    orvek::klist_iter i;
    orvek::klist_iter_init(&k, &i);
    ASSERT_EQ(name_of(orvek::klist_next(&i)), 'a');
    ASSERT_EQ(name_of(orvek::klist_next(&i)), 'b');
    orvek::klist_del(&b.n);
    EXPECT_TRUE(put.empty()) << "the iterator still holds b";
    EXPECT_TRUE(orvek::klist_node_attached(&b.n));
    orvek::klist_del(&c.n);  // not held: released at once, and skipped
    EXPECT_EQ(put, (std::vector<char>{'c'}));
    EXPECT_EQ(name_of(orvek::klist_next(&i)), 'd') << "the successor of the deleted node";
    EXPECT_EQ(put, (std::vector<char>{'c', 'b'})) << "b goes when the iterator moves on";
    EXPECT_FALSE(orvek::klist_node_attached(&b.n));
    EXPECT_EQ(orvek::klist_next(&i), nullptr);
    orvek::klist_iter_exit(&i);
    EXPECT_EQ(walk(), "ad");
}

TEST_F(Klist, DeadNodesAreSkippedByOtherIterators)
{
    orvek::klist_iter i;
    orvek::klist_iter_init(&k, &i);
    ASSERT_EQ(name_of(orvek::klist_next(&i)), 'a');
    ASSERT_EQ(name_of(orvek::klist_next(&i)), 'b');
    orvek::klist_del(&b.n);
    EXPECT_EQ(walk(), "acd") << "still linked, but dead";
    orvek::klist_iter_exit(&i);
    EXPECT_EQ(put, (std::vector<char>{'b'}));
}

TEST_F(Klist, StartingAtANode)
{
    orvek::klist_iter i;
    orvek::klist_iter_init_node(&k, &i, &b.n);
    EXPECT_EQ(name_of(orvek::klist_next(&i)), 'c') << "the walk continues after the start node";
    orvek::klist_iter_exit(&i);

    // A node whose count already reached 0 cannot be held: start at the head.
    thing z{'z', {}};
    orvek::refcount_set(&z.n.refs, 0);
    orvek::klist_iter_init_node(&k, &i, &z.n);
    EXPECT_EQ(i.cur, nullptr);
    EXPECT_EQ(name_of(orvek::klist_next(&i)), 'a');
    orvek::klist_iter_exit(&i);
}

TEST_F(Klist, RemoveOfAnUnheldNodeReturnsAtOnce)
{
    orvek::klist_remove(&c.n);
    EXPECT_FALSE(orvek::klist_node_attached(&c.n));
    EXPECT_EQ(put, (std::vector<char>{'c'}));
    EXPECT_EQ(walk(), "abd");
}

// The holder lets go from deferred work, which runs while the remover sleeps.
orvek::klist_iter held;
bool holder_moved_on;
void move_holder_on(orvek::work_struct*)
{
    orvek::klist_iter_exit(&held);
    holder_moved_on = true;
}

TEST_F(Klist, RemoveWaitsUntilTheHolderMovesOn)
{
    orvek::klist_iter_init(&k, &held);
    ASSERT_EQ(name_of(orvek::klist_next(&held)), 'a');
    ASSERT_EQ(name_of(orvek::klist_next(&held)), 'b');
    static orvek::work_struct w;
    orvek::INIT_WORK(&w, move_holder_on);
    holder_moved_on = false;
    // The remover sleeps until the worker's item lets go of the node.
    wq_boot::boot_to_workqueues();
    wq_boot::run_in_kernel([this] {
        orvek::schedule_work(&w);
        orvek::klist_remove(&b.n);
    });
    EXPECT_TRUE(holder_moved_on);
    EXPECT_FALSE(orvek::klist_node_attached(&b.n));
    EXPECT_EQ(put, (std::vector<char>{'b'}));
    EXPECT_EQ(walk(), "acd");
}

}  // namespace
