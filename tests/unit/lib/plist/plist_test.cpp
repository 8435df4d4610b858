// Priority lists against a stable-sorted model, with the priority circle
// checked after every step.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/plist.h>

#include "../container_support.h"

namespace {

using orvek::plist_head;
using orvek::plist_node;

// The node is embedded in the waiter, and the list walk gets from pn back to the waiter, so a
// waiter must keep its address while it is linked.
struct waiter {
    int id;
    plist_node pn;
};

// Returns the ids in list order, which is what the tests compare with their expectation.
std::vector<int> order(plist_head* head)
{
    std::vector<int> out;
    waiter* w;
    plist_for_each_entry(w, head, pn) out.push_back(w->id);
    return out;
}

// The priority circle holds exactly the first node of each distinct
// priority, in ascending order; every other node's priority link is empty.
// (With one distinct priority the circle is the first node alone, which
// looks empty too.)
void check_circle(plist_head* head)
{
    std::vector<plist_node*> nodes, firsts;
    // Walks the raw order links rather than the iteration macro, because the links themselves are
    // under test.
    for (orvek::list_head* p = head->order_link.next; p != &head->order_link; p = p->next)
        nodes.push_back(container_of(p, plist_node, order_link));
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (i) {
            ASSERT_LE(nodes[i - 1]->priority, nodes[i]->priority);
        }
        // The list is sorted, so a node whose priority differs from its predecessor's is the first
        // of its run. For priorities 1, 3, 5, 5 these are nodes 0, 1 and 2.
        if (i == 0 || nodes[i - 1]->priority != nodes[i]->priority)
            firsts.push_back(nodes[i]);
    }
    for (plist_node* n : nodes) {
        bool first = std::find(firsts.begin(), firsts.end(), n) != firsts.end();
        ASSERT_EQ(!orvek::list_empty(&n->priority_link), first && firsts.size() > 1) << "priority " << n->priority;
    }
    for (size_t i = 0; firsts.size() > 1 && i < firsts.size(); ++i) {
        plist_node* next = container_of(firsts[i]->priority_link.next, plist_node, priority_link);
        // The modulo closes the circle: the last first-node links back to the lowest one, and the
        // list head is not part of it.
        ASSERT_EQ(next, firsts[(i + 1) % firsts.size()]);
    }
}

TEST(Plist, AddOrderAndPriorityCircle)
{
    waiter w[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    // Lower numbers come first and equal ones keep their order of insertion, so 5, 3, 5, 1 gives
    // the ids 3, 1, 0, 2.
    int prios[4] = {5, 3, 5, 1};
    PLIST_HEAD(head);
    for (int i = 0; i < 4; ++i) {
        orvek::plist_node_init(&w[i].pn, prios[i]);
        orvek::plist_add(&w[i].pn, &head);
    }
    EXPECT_EQ(order(&head), (std::vector<int>{3, 1, 0, 2}));
    EXPECT_FALSE(orvek::list_empty(&w[0].pn.priority_link)) << "the first 5 is on the circle";
    EXPECT_TRUE(orvek::list_empty(&w[2].pn.priority_link)) << "the second 5 is not";
    check_circle(&head);

    // Removing the first node of a priority has to hand its place on the circle to the next node
    // of the same priority, or the 5s would vanish from the circle.
    orvek::plist_del(&w[0].pn, &head);
    EXPECT_FALSE(orvek::list_empty(&w[2].pn.priority_link)) << "the second 5 takes its place";
    EXPECT_EQ(order(&head), (std::vector<int>{3, 1, 2}));
    check_circle(&head);
}

TEST(Plist, RequeueRoundRobin)
{
    waiter w[5];
    int prios[5] = {2, 2, 2, 7, 9};
    PLIST_HEAD(head);
    for (int i = 0; i < 5; ++i) {
        w[i].id = i;
        orvek::plist_node_init(&w[i].pn, prios[i]);
        orvek::plist_add(&w[i].pn, &head);
    }
    // Node 0 moves behind the other nodes of priority 2 but stays ahead of 7. It was the first of
    // its run, so node 1 has to take over its place on the circle.
    orvek::plist_requeue(&w[0].pn, &head);
    EXPECT_EQ(order(&head), (std::vector<int>{1, 2, 0, 3, 4}));
    check_circle(&head);
    orvek::plist_requeue(&w[3].pn, &head);
    EXPECT_EQ(order(&head), (std::vector<int>{1, 2, 0, 3, 4})) << "only node of its priority";
    orvek::plist_requeue(&w[4].pn, &head);
    EXPECT_EQ(order(&head), (std::vector<int>{1, 2, 0, 3, 4})) << "last node";
    check_circle(&head);
}

TEST(Plist, AddingALinkedNodeIsRefused)
{
    support::console_capture con;
    waiter a{0, {}};
    PLIST_HEAD(head);
    orvek::plist_node_init(&a.pn, 1);
    orvek::plist_add(&a.pn, &head);
    // The node is still linked. Linking it twice would corrupt the list, so the call must warn and
    // leave the order as it was.
    orvek::plist_add(&a.pn, &head);
    EXPECT_NE(con.text().find("WARNING"), std::string::npos);
    EXPECT_EQ(order(&head), std::vector<int>{0});
}

TEST(Plist, RandomAgainstStableModel)
{
    std::mt19937 rng(4);
    // Sized once and never grown, because the list holds pointers into these elements.
    std::vector<waiter> w(60);
    std::vector<bool> on(60);
    std::vector<std::pair<int, int>> model;  // (priority, id) in list order
    PLIST_HEAD(head);
    for (int i = 0; i < 60; ++i) {
        w[i].id = i;
        orvek::plist_node_init(&w[i].pn, 0);
    }
    for (int step = 0; step < 4000; ++step) {
        int i = static_cast<int>(rng() % 60);
        if (!on[i]) {
            // Priorities range from -4 to 4, so sixty nodes produce long runs of equals. The field
            // is written directly, which is permissible only while the node is off the list.
            w[i].pn.priority = static_cast<int>(rng() % 9) - 4;
            orvek::plist_add(&w[i].pn, &head);
            // The comparison looks at the priority alone, so the 1000 has no effect. upper_bound
            // then yields the place behind all equals, matching plist_add.
            auto at = std::upper_bound(model.begin(), model.end(), std::make_pair(w[i].pn.priority, 1000),
                                       [](auto& a, auto& b) { return a.first < b.first; });
            model.insert(at, {w[i].pn.priority, i});
        } else if (rng() % 3) {
            orvek::plist_del(&w[i].pn, &head);
            model.erase(std::find(model.begin(), model.end(), std::make_pair(w[i].pn.priority, i)));
        } else {
            orvek::plist_requeue(&w[i].pn, &head);
            auto it = std::find(model.begin(), model.end(), std::make_pair(w[i].pn.priority, i));
            // Finds the end of the run of equal priority; the rotation moves the node behind it.
            // With ids 7, 3, 9 at one priority, requeueing 7 gives 3, 9, 7.
            auto end = it;
            while (end != model.end() && end->first == it->first)
                ++end;
            std::rotate(it, it + 1, end);
            // A requeued node stays on the list, so this flip cancels the one that follows for all
            // three branches.
            on[i] = !on[i];
        }
        on[i] = !on[i];
        std::vector<int> expect;
        for (auto& [p, id] : model)
            expect.push_back(id);
        ASSERT_EQ(order(&head), expect) << "step " << step;
        check_circle(&head);
        // A failed ASSERT inside check_circle returns from that function alone, so the loop has to
        // stop itself here.
        if (HasFailure())
            FAIL() << "step " << step;
    }
}

}  // namespace
