// FIB6 tables, walkers, cleaning passes and garbage collection.
#include <orvek/timer.h>

#include "fib6_fixture.h"

namespace fib6test {
namespace {

class Fib6TablesTest : public Fib6Test {
protected:
    void TearDown() override
    {
        Fib6Test::TearDown();
        // GarbageCollection ends with this timer armed by fib6_force_start_gc, so it is stopped
        // here before it can fire into a later test.
        timer_delete_sync(&net->ipv6.ip6_fib_timer);
    }

    // Uses EXPECT_EQ because ASSERT_EQ needs a void function. After a failed add the test runs on,
    // and the route returned is then not the one asked for.
    fib6_info* add_ok(const route_desc& s)
    {
        EXPECT_EQ(add(s), 0);
        return live.back();
    }
};

TEST_F(Fib6TablesTest, TablesById)
{
    // Id 0 stands for the main table, in lookup and, below, in creation.
    EXPECT_EQ(fib6_get_table(net, 0), net->ipv6.fib6_main_tbl);
    EXPECT_EQ(fib6_get_table(net, RT_TABLE_LOCAL), net->ipv6.fib6_local_tbl);
    // 254 + 256k share the main table's bucket and are told apart by id.
    fib6_table* a = fib6_new_table(net, 254 + 256 * 100001);
    // The two ids are 25600510 and 25600766, both 254 modulo 256.
    fib6_table* b = fib6_new_table(net, 254 + 256 * 100002);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(fib6_get_table(net, 254 + 256 * 100001), a);
    EXPECT_EQ(fib6_get_table(net, 254 + 256 * 100002), b);
    EXPECT_EQ(fib6_new_table(net, 254 + 256 * 100001), a);
    EXPECT_EQ(fib6_get_table(net, 254 + 256 * 100003), nullptr);
    EXPECT_EQ(a->root.leaf, null_entry());
    EXPECT_EQ(a->root.flags, 0x7);
    EXPECT_EQ(fib6_new_table(net, 0), net->ipv6.fib6_main_tbl);
}

// A walker that hands out one route per step and suspends after each (the null route of an
// empty table's root is passed over).
struct stepper {
    fib6_walker w{};
    std::vector<fib6_info*> seen;
    // Returns 0 to let the walk go on and 1 to suspend it. A null leaf tells the walk that this
    // node is finished.
    static int visit(fib6_walker* w)
    {
        auto* s = container_of(w, stepper, w);
        if (w->leaf == init_net.ipv6.fib6_null_entry) {
            w->leaf = nullptr;
            return 0;
        }
        s->seen.push_back(w->leaf);
        // Moved on before suspending, so a resumed walk starts at the next route; otherwise the
        // same route would be handed out again. At the end of the list it becomes null and the
        // node is done.
        w->leaf = w->leaf->next;
        return 1;
    }
};

TEST_F(Fib6TablesTest, SuspendedWalkerFollowsDeletions)
{
    // One prefix, so all three share a node and stand in its list by metric: a, b, c.
    fib6_info* a = add_ok({.dst = addr("2001:db8::"), .dlen = 32, .metric = 1});
    fib6_info* b = add_ok({.dst = addr("2001:db8::"), .dlen = 32, .metric = 2});
    fib6_info* c = add_ok({.dst = addr("2001:db8::"), .dlen = 32, .metric = 3});
    stepper st;
    st.w.root = &tb->root;
    st.w.func = stepper::visit;
    // The lock covers the step alone; the deletions below happen while the walk is suspended and
    // the lock is free.
    spin_lock_bh(&tb->lock);
    ASSERT_EQ(fib6_walk(net, &st.w), 1);
    spin_unlock_bh(&tb->lock);
    ASSERT_EQ(st.seen, std::vector<fib6_info*>{a});
    EXPECT_EQ(st.w.leaf, b);
    // Deleting the route the walker stands on must move it on, from b to c; a walker left on b
    // would resume on a removed route.
    ASSERT_EQ(del(b), 0);
    EXPECT_EQ(st.w.leaf, c);
    // c was the last route in the list, so the walker is done with this node and is set to climb.
    ASSERT_EQ(del(c), 0);
    EXPECT_EQ(st.w.state, FWS_U);
    spin_lock_bh(&tb->lock);
    EXPECT_EQ(fib6_walk_continue(&st.w), 0);
    spin_unlock_bh(&tb->lock);
    // The walker lives on this stack frame, so it must be off the net's walker list before st goes
    // away.
    fib6_walker_unlink(net, &st.w);
    EXPECT_EQ(st.seen, std::vector<fib6_info*>{a});
}

// Routes change between the steps of a suspended walk: every route that was there at the start and
// is still there at the end is handed out exactly once.
TEST_F(Fib6TablesTest, WalkSurvivesRandomChanges)
{
    std::mt19937 rng(5);
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < 60; i++) {
            route_desc s;
            s.dst = addr("2001:db8::");
            for (int b = 4; b < 8; b++)
                s.dst.s6_addr[b] = u8(rng() % 4);
            s.dlen = 32 + int(rng() % 33);
            s.metric = 1 + rng() % 3;
            if (rng() % 5 == 0) {
                s.src = addr("2001:db8:5000::");
                s.src.s6_addr[7] = u8(rng() % 3);
                s.slen = 64;
            }
            add(s);
        }
        // Starts as the routes present and loses each victim. Routes added during the walk stay
        // out of it, since they may be handed out or missed. One that reuses a victim's address
        // does no harm, as that pointer has been erased.
        std::set<fib6_info*> untouched(live.begin(), live.end());
        stepper st;
        st.w.root = &tb->root;
        st.w.func = stepper::visit;
        spin_lock_bh(&tb->lock);
        int res = fib6_walk(net, &st.w);
        spin_unlock_bh(&tb->lock);
        while (res > 0) {
            if (rng() % 2 && !live.empty()) {
                fib6_info* victim = live[rng() % live.size()];
                untouched.erase(victim);
                ASSERT_EQ(del(victim), 0);
            } else {
                route_desc s;
                s.dst = addr("2001:db8::");
                for (int b = 4; b < 8; b++)
                    s.dst.s6_addr[b] = u8(rng() % 4);
                s.dlen = 32 + int(rng() % 33);
                s.metric = 1 + rng() % 3;
                add(s);
            }
            spin_lock_bh(&tb->lock);
            res = fib6_walk_continue(&st.w);
            spin_unlock_bh(&tb->lock);
        }
        fib6_walker_unlink(net, &st.w);
        std::map<fib6_info*, int> times;
        for (fib6_info* rt : st.seen)
            times[rt]++;
        // times[rt] creates a 0 for a route that was not seen, so a missed route fails as well as
        // a repeated one.
        for (fib6_info* rt : untouched)
            EXPECT_EQ(times[rt], 1) << "round " << round;
        check_tree();
        while (!live.empty())
            ASSERT_EQ(del(live.back()), 0);
    }
}

struct clean_arg {
    std::vector<fib6_info*> visited;
    net_device* kill_dev;
};

// The result steers the cleaning pass: -1 deletes the route, -2 keeps it and passes over the rest
// of its multipath group, 0 goes on. The device test comes first, so a group member on kill_dev
// asks for deletion, not for the skip.
int clean_visitor(fib6_info* rt, void* p)
{
    auto* a = static_cast<clean_arg*>(p);
    a->visited.push_back(rt);
    if (rt->fib6_nh[0].nh_common.nhc_dev == a->kill_dev)
        return -1;
    return rt->sibling_count ? -2 : 0;
}

TEST_F(Fib6TablesTest, CleaningDeletesAndSkipsSiblings)
{
    for (int gw = 1; gw <= 3; gw++)
        add_ok({.dst = addr("2001:db8::"), .dlen = 32, .gw = gw, .dev = 1});
    fib6_info* doomed1 = add_ok({.dst = addr("2001:db8:1::"), .dlen = 48, .dev = 2});
    fib6_info* doomed2 = add_ok({.dst = addr("2001:db8:1::"), .dlen = 48, .metric = 5, .dev = 2});
    fib6_info* keep = add_ok({.dst = addr("2001:db8:2::"), .dlen = 48, .dev = 1});
    fib6_info* first = live[0];
    // The extra references keep both routes readable after the pass has taken them out of the
    // tree.
    fib6_info_hold(doomed1);
    fib6_info_hold(doomed2);
    clean_arg arg{{}, fake_dev(2)};
    fib6_clean_all(net, clean_visitor, &arg);
    // The multipath group is seen through its first member only.
    std::multiset<fib6_info*> v(arg.visited.begin(), arg.visited.end());
    EXPECT_EQ(v.count(first), 1u);
    EXPECT_EQ(v.count(live[1]) + v.count(live[2]), 0u);
    EXPECT_EQ(v.count(doomed1), 1u);
    EXPECT_EQ(v.count(doomed2), 1u);
    EXPECT_EQ(v.count(keep), 1u);
    EXPECT_EQ(doomed1->node, nullptr);
    EXPECT_EQ(doomed2->node, nullptr);
    // The test's model: the cleaned routes are gone.
    for (fib6_info* d : {doomed1, doomed2}) {
        live.erase(std::find(live.begin(), live.end(), d));
        // One put returns the hold taken above, the other a reference that the test had before it.
        put_route(d);
        put_route(d);
    }
    check_tree();
}

// Every node that holds routes (the nodes whose serial numbers cached routes check) gets the same
// new number.
// Passing over a multipath ring does not pass over a route that stands between its members.
TEST_F(Fib6TablesTest, CleaningSeesTheRouteBetweenSiblings)
{
    fib6_info* a = add_ok({.dst = addr("2001:db8::"), .dlen = 32, .gw = 1});
    fib6_info* n = add_ok({.dst = addr("2001:db8::"), .dlen = 32, .gw = 0});
    fib6_info* b = add_ok({.dst = addr("2001:db8::"), .dlen = 32, .gw = 2});
    ASSERT_EQ(a->next, n);
    // No route here asks for device 7, so nothing is deleted. a has one sibling, so the visitor
    // returns -2 there; the pass must then skip b but still visit n.
    clean_arg arg{{}, fake_dev(7)};
    fib6_clean_all(net, clean_visitor, &arg);
    std::multiset<fib6_info*> v(arg.visited.begin(), arg.visited.end());
    EXPECT_EQ(v.count(a), 1u);
    EXPECT_EQ(v.count(n), 1u);
    EXPECT_EQ(v.count(b), 0u);
}

TEST_F(Fib6TablesTest, FlushGivesEveryRouteNodeOneNewSerial)
{
    add_ok({.dst = addr("2001:db8::"), .dlen = 32});
    add_ok({.dst = addr("2001:db8:1::"), .dlen = 48});
    add_ok({.dst = addr("2001:db9::"), .dlen = 32, .src = addr("2001:db8:5000::"), .slen = 48});
    ASSERT_EQ(__fib6_flush_trees, fib6_flush_trees);
    __fib6_flush_trees(net);
    int sernum = atomic_read(&net->ipv6.fib6_sernum);
    std::vector<fib6_node*> stack{&tb->root};
    while (!stack.empty()) {
        fib6_node* fn = stack.back();
        stack.pop_back();
        if (fn->flags & FIB6_NODE_RTINFO) {
            EXPECT_EQ(fn->sernum, sernum);
        }
        // Source routes hang in a tree of their own under subtree, so following left and right
        // alone would miss them.
        for (fib6_node* c : {fn->left, fn->right, fn->subtree})
            if (c)
                stack.push_back(c);
    }
}

TEST_F(Fib6TablesTest, GarbageCollection)
{
    fib6_info* later = add_ok({.dst = addr("2001:db8::"), .dlen = 32, .flags = RTF_EXPIRES, .expires = jiffies + 50});
    fib6_info* soon = add_ok({.dst = addr("2001:db8:1::"), .dlen = 48, .flags = RTF_EXPIRES, .expires = jiffies + 5});
    EXPECT_TRUE(timer_pending(&net->ipv6.ip6_fib_timer));
    fib6_info_hold(soon);
    u32 discarded = net->ipv6.rt6_stats->fib_discarded_routes;
    // Ten ticks pass soon's expiry of 5 but not later's of 50.
    jiffies_64 += 10;
    unsigned long now = jiffies;
    // With 0 as the first argument the next run is due after ip6_rt_gc_interval, which the expiry
    // check below relies on.
    fib6_run_gc(0, net, true);
    // The expired route is gone; the other keeps the timer armed, at a whole second.
    EXPECT_EQ(soon->node, nullptr);
    EXPECT_EQ(net->ipv6.rt6_stats->fib_discarded_routes, discarded + 1);
    live.erase(std::find(live.begin(), live.end(), soon));
    put_route(soon);
    put_route(soon);
    EXPECT_NE(later->node, nullptr);
    ASSERT_TRUE(timer_pending(&net->ipv6.ip6_fib_timer));
    EXPECT_EQ(net->ipv6.ip6_fib_timer.expires, round_jiffies(now + net->ipv6.ip6_rt_gc_interval));
    EXPECT_EQ(net->ipv6.ip6_rt_last_gc, now);
    // A route without lifetime and nothing to age leaves the list; with nothing pending the
    // timer stops.
    fib6_info* plain = add_ok({.dst = addr("2001:db8:2::"), .dlen = 48});
    // plain has no expiry, so the test links it into the list by hand.
    hlist_add_head(&plain->gc_link, &tb->gc_list);
    ASSERT_EQ(del(later), 0);
    fib6_run_gc(0, net, true);
    EXPECT_TRUE(hlist_unhashed(&plain->gc_link));
    EXPECT_FALSE(timer_pending(&net->ipv6.ip6_fib_timer));
    fib6_force_start_gc(net);
    EXPECT_TRUE(timer_pending(&net->ipv6.ip6_fib_timer));
}

TEST_F(Fib6TablesTest, SequenceSumsTheTables)
{
    unsigned before = fib6_tables_seq_read(net);
    add_ok({.dst = addr("2001:db8::"), .dlen = 32});
    EXPECT_EQ(fib6_tables_seq_read(net), before + 1);
    add_ok({.dst = addr("2001:db8::"), .dlen = 32, .metric = 2000});
    // Not the node's first route: no notification, same sequence.
    EXPECT_EQ(fib6_tables_seq_read(net), before + 1);
    // Metric 9 sorts ahead of the earlier routes, so this one becomes first and the sequence goes
    // up again.
    add_ok({.dst = addr("2001:db8::"), .dlen = 32, .metric = 9});
    EXPECT_EQ(fib6_tables_seq_read(net), before + 2);
}

}  // namespace
}  // namespace fib6test
