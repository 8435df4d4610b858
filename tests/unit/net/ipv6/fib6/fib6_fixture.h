// The FIB6 tests' base: the FIB6 layer started once in the initial namespace (with a null route
// of the tests' own), a fresh table per test, routes made by hand, a model of the routes the test
// put in, and a checker that walks the whole tree against it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink_abi.h>
#include <orvek/rcupdate.h>
#include <orvek/route_abi.h>
#include <orvek/slab.h>

#include "ip6_fib_internal.h"

namespace fib6test {

using namespace orvek;

extern int fail_node_percent;
extern std::mt19937 fail_rng;
extern int nodes_refused;

// The IPv6 rules of the initial namespace started once (rules_test.cpp): the FIB notifier replay
// goes through them.
void start_rules_once();

inline in6_addr addr(const char* s)
{
    in6_addr a{};
    // Hex groups separated by ':', with one '::'.
    std::vector<unsigned> head, tail;
    bool gap = false;
    const char* p = s;
    while (*p) {
        if (p[0] == ':' && p[1] == ':') {
            gap = true;
            p += 2;
            continue;
        }
        if (*p == ':') {
            p++;
            continue;
        }
        unsigned v = unsigned(strtoul(p, const_cast<char**>(&p), 16));
        (gap ? tail : head).push_back(v);
    }
    std::vector<unsigned> g(head);
    g.resize(8 - tail.size(), 0);
    g.insert(g.end(), tail.begin(), tail.end());
    for (int i = 0; i < 8; i++) {
        a.s6_addr[2 * i] = u8(g[i] >> 8);
        a.s6_addr[2 * i + 1] = u8(g[i]);
    }
    return a;
}

inline in6_addr masked(const in6_addr& a, int plen)
{
    in6_addr p;
    ipv6_addr_prefix(&p, &a, plen);
    return p;
}

inline bool prefix_match(const in6_addr& a, const in6_addr& pfx, int plen) { return ipv6_prefix_equal(&a, &pfx, plen); }

inline net_device* fake_dev(int n) { return reinterpret_cast<net_device*>((unsigned long)(0x10000 + 0x100 * n)); }

// One route as the test asked for it.
struct route_desc {
    in6_addr dst{};
    int dlen = 0;
    in6_addr src{};
    int slen = 0;
    u32 metric = 1024;
    int gw = 0;   // 0: none, else gateway fe80::gw
    int dev = 1;  // 0: none
    u32 flags = 0;
    unsigned long expires = 0;
};

inline fib6_info* make_route(fib6_table* tb, const route_desc& s)
{
    fib6_info* rt = fib6_info_alloc(GFP_KERNEL, true);
    if (!rt)
        return nullptr;
    rt->table = tb;
    rt->dst.addr = masked(s.dst, s.dlen);
    rt->dst.plen = s.dlen;
    rt->src.addr = masked(s.src, s.slen);
    rt->src.plen = s.slen;
    rt->metric = s.metric;
    rt->flags = s.flags | RTF_UP;
    rt->type = RTN_UNICAST;
    rt->protocol = RTPROT_BOOT;
    rt->expires = s.expires;
    fib_nh_common& nhc = rt->fib6_nh[0].nh_common;
    nhc.nhc_family = AF_INET6;
    nhc.nhc_dev = s.dev ? fake_dev(s.dev) : nullptr;
    if (s.gw) {
        nhc.nhc_gw_family = AF_INET6;
        nhc.nhc_gw.ipv6 = addr("fe80::");
        nhc.nhc_gw.ipv6.s6_addr[14] = u8(s.gw >> 8);
        nhc.nhc_gw.ipv6.s6_addr[15] = u8(s.gw);
        rt->flags |= RTF_GATEWAY;
    }
    return rt;
}

// The test's reference on a route it no longer uses; the fake device is dropped first.
inline void put_route(fib6_info* rt)
{
    if (!rt->node)
        rt->fib6_nh[0].nh_common.nhc_dev = nullptr;
    fib6_info_release(rt);
}

inline bool qualifies_ecmp(const fib6_info* rt)
{
    return !(rt->flags & RTF_ADDRCONF) && !rt->nh && rt->fib6_nh[0].nh_common.nhc_gw_family;
}

class Fib6Test : public ::testing::Test {
public:
    // The FIB6 layer started in the initial namespace, once per program.
    static void start_once();

protected:
    struct net* net = &init_net;
    fib6_table* tb = nullptr;
    rt6_statistics base{};
    // Routes linked in the tree, in the test's own order.
    std::vector<fib6_info*> live;

    void SetUp() override
    {
        start_once();
        static u32 next_id = 1000;
        tb = fib6_new_table(net, next_id++);
        ASSERT_NE(tb, nullptr);
        base = *net->ipv6.rt6_stats;
    }

    void TearDown() override
    {
        fail_node_percent = 0;
        while (!live.empty())
            ASSERT_EQ(del(live.back()), 0);
        EXPECT_EQ(tb->root.leaf, null_entry());
        EXPECT_EQ(tb->root.left, nullptr);
        EXPECT_EQ(tb->root.right, nullptr);
        EXPECT_EQ(tb->root.subtree, nullptr);
        EXPECT_EQ(net->ipv6.rt6_stats->fib_nodes, base.fib_nodes);
        EXPECT_EQ(net->ipv6.rt6_stats->fib_route_nodes, base.fib_route_nodes);
        EXPECT_EQ(net->ipv6.rt6_stats->fib_rt_entries, base.fib_rt_entries);
        rcu_barrier();
    }

    fib6_info* null_entry() { return net->ipv6.fib6_null_entry; }

    // fib6_add under the table lock; on success the route is live, on failure the test's
    // reference is dropped. nlflags 0 is a kernel-made route (no request header).
    int add(fib6_info* rt, u16 nlflags = 0)
    {
        nlmsghdr h{};
        h.nlmsg_flags = nlflags;
        nl_info info{};
        info.nlh = nlflags ? &h : nullptr;
        info.nl_net = net;
        spin_lock_bh(&tb->lock);
        int err = fib6_add(&tb->root, rt, &info, nullptr);
        spin_unlock_bh(&tb->lock);
        if (err) {
            put_route(rt);
            return err;
        }
        live.push_back(rt);
        // A replace may have taken routes out of the tree.
        for (size_t i = 0; i < live.size();) {
            if (!live[i]->node) {
                put_route(live[i]);
                live.erase(live.begin() + i);
            } else {
                i++;
            }
        }
        return 0;
    }
    int add(const route_desc& s, u16 nlflags = 0)
    {
        fib6_info* rt = make_route(tb, s);
        return rt ? add(rt, nlflags) : -ENOMEM;
    }

    int del(fib6_info* rt)
    {
        nl_info info{};
        info.nl_net = net;
        spin_lock_bh(&tb->lock);
        int err = fib6_del(rt, &info);
        spin_unlock_bh(&tb->lock);
        if (!err) {
            live.erase(std::find(live.begin(), live.end(), rt));
            put_route(rt);
        }
        return err;
    }

    fib6_node* lookup(const in6_addr& d, const in6_addr& s)
    {
        rcu_read_lock();
        fib6_node* fn = fib6_node_lookup(&tb->root, &d, &s);
        rcu_read_unlock();
        return fn;
    }

    // The routes of a node in list order.
    static std::vector<fib6_info*> routes_of(const fib6_node* fn)
    {
        std::vector<fib6_info*> v;
        for (fib6_info* rt = fn->leaf; rt; rt = rt->next)
            v.push_back(rt);
        return v;
    }

    // Walks the whole tree: links, bits, keys, borrowed-key references, RTINFO, metric order,
    // sibling rings, the GC list and the node counters.
    void check_tree()
    {
        std::set<fib6_info*> in_model(live.begin(), live.end());
        std::map<fib6_info*, int> refs;  // tree references counted from the nodes
        unsigned nodes = 0, route_nodes = 0, entries = 0;
        check_node(&tb->root, false, in_model, refs, nodes, route_nodes, entries);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(entries, live.size());
        EXPECT_EQ(net->ipv6.rt6_stats->fib_nodes - base.fib_nodes, nodes);
        EXPECT_EQ(net->ipv6.rt6_stats->fib_route_nodes - base.fib_route_nodes, route_nodes);
        EXPECT_EQ(net->ipv6.rt6_stats->fib_rt_entries - base.fib_rt_entries, entries);
        for (fib6_info* rt : live) {
            EXPECT_EQ(refcount_read(&rt->refcnt), 1 + refs[rt]) << "route references";
            bool on_gc = false;
            fib6_info* g;
            hlist_for_each_entry(g, &tb->gc_list, gc_link)
                on_gc |= g == rt;
            if (rt->flags & RTF_EXPIRES) {
                EXPECT_TRUE(on_gc);
            }
        }
    }

    // Iterative: the tests run on a kernel stack.
    void check_node(fib6_node* top, bool top_src, const std::set<fib6_info*>& in_model, std::map<fib6_info*, int>& refs,
                    unsigned& nodes, unsigned& route_nodes, unsigned& entries)
    {
        std::vector<std::pair<fib6_node*, bool>> work{{top, top_src}};
        while (!work.empty()) {
            auto [fn, src] = work.back();
            work.pop_back();
            check_one(fn, src, in_model, refs, nodes, route_nodes, entries, work);
            if (HasFatalFailure())
                return;
        }
    }

    void check_one(fib6_node* fn, bool src, const std::set<fib6_info*>& in_model, std::map<fib6_info*, int>& refs,
                   unsigned& nodes, unsigned& route_nodes, unsigned& entries,
                   std::vector<std::pair<fib6_node*, bool>>& work)
    {
        bool table_root = fn == &tb->root;
        if (!table_root)
            nodes++;
        ASSERT_NE(fn->leaf, nullptr) << "node without key, bit " << fn->bit;
        const rt6key* key = src ? &fn->leaf->src : &fn->leaf->dst;
        if (fn->leaf != null_entry()) {
            ASSERT_TRUE(in_model.count(fn->leaf)) << "key is a route that left the tree";
        }
        ASSERT_GE(key->plen, fn->bit);
        bool rtinfo = fn->flags & FIB6_NODE_RTINFO;
        if (rtinfo && !(table_root && fn->leaf == null_entry())) {
            if (!table_root)
                route_nodes++;
            u32 last = 0;
            std::map<u32, std::set<fib6_info*>> ecmp;
            for (fib6_info* rt : routes_of(fn)) {
                ASSERT_TRUE(in_model.count(rt));
                EXPECT_EQ(rt->node, fn);
                const rt6key* k = src ? &rt->src : &rt->dst;
                EXPECT_EQ(k->plen, fn->bit);
                EXPECT_TRUE(ipv6_addr_equal(&k->addr, &key->addr));
                EXPECT_GE(rt->metric, last);
                last = rt->metric;
                refs[rt]++;
                entries++;
                if (qualifies_ecmp(rt))
                    ecmp[rt->metric].insert(rt);
            }
            // Every metric's multipath routes form one ring.
            for (auto& [metric, group] : ecmp) {
                for (fib6_info* rt : group) {
                    EXPECT_EQ(rt->sibling_count, group.size() - 1);
                    std::set<fib6_info*> ring{rt};
                    fib6_info* s;
                    list_for_each_entry(s, &rt->siblings, siblings)
                        ring.insert(s);
                    EXPECT_EQ(ring, group);
                }
            }
        } else {
            if (fn->leaf != null_entry() || !(fn->flags & FIB6_NODE_ROOT))
                refs[fn->leaf]++;
            if (!(fn->flags & FIB6_NODE_ROOT)) {
                EXPECT_TRUE((fn->left && fn->right) || fn->subtree) << "node kept for nothing, bit " << fn->bit;
            }
        }
        for (int side = 0; side < 2; side++) {
            fib6_node* c = side ? fn->right : fn->left;
            if (!c)
                continue;
            ASSERT_EQ(c->parent, fn);
            ASSERT_GT(c->bit, fn->bit);
            ASSERT_NE(c->leaf, nullptr);
            const in6_addr& ck = (src ? c->leaf->src : c->leaf->dst).addr;
            EXPECT_TRUE(ipv6_prefix_equal(&ck, &key->addr, fn->bit));
            EXPECT_EQ(int((ck.s6_addr[fn->bit >> 3] >> (7 - (fn->bit & 7))) & 1), side);
            work.push_back({c, src});
        }
        if (fn->subtree) {
            ASSERT_FALSE(src);
            EXPECT_EQ(fn->subtree->parent, fn);
            EXPECT_EQ(fn->subtree->flags & FIB6_NODE_ROOT, FIB6_NODE_ROOT);
            EXPECT_EQ(fn->subtree->bit, 0);
            EXPECT_TRUE(fn->subtree->left || fn->subtree->right || (fn->subtree->flags & FIB6_NODE_RTINFO))
                << "empty source tree";
            work.push_back({fn->subtree, true});
        }
    }
};

inline void Fib6Test::start_once()
{
    static bool started;
    if (started)
        return;
    started = true;
    // Boot started the FIB6 layer and gave the namespace its null entry.
    ASSERT_NE(init_net.ipv6.fib6_null_entry, nullptr);
    ASSERT_NE(init_net.ipv6.fib6_main_tbl, nullptr);
}

}  // namespace fib6test
