// Socket memberships and the merged interface filter: random joins, leaves,
// source changes and whole filters by several sockets on two devices
// against a model of RFC 3810 interface state and RFC 3678 socket filters,
// and the edges of the socket calls.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fault_inject.h"
#include "mld_support.h"

namespace {

using namespace mldtest;

// A whole filter as the socket option passes it.
struct filter_req {
    std::vector<u8> buf;
    mc_group_filter* gf() { return reinterpret_cast<mc_group_filter*>(buf.data()); }
    filter_req(int ifindex, const in6_addr& group, unsigned mode, const std::vector<in6_addr>& srcs)
        : buf(sizeof(mc_group_filter) + srcs.size() * sizeof(mc_sockaddr_storage))
    {
        gf()->gf_interface = u32(ifindex);
        reinterpret_cast<sockaddr_in6*>(&gf()->gf_group)->sin6_family = AF_INET6;
        reinterpret_cast<sockaddr_in6*>(&gf()->gf_group)->sin6_addr = group;
        gf()->gf_fmode = mode;
        gf()->gf_numsrc = unsigned(srcs.size());
        for (size_t i = 0; i < srcs.size(); i++) {
            auto* s = reinterpret_cast<sockaddr_in6*>(&gf()->gf_slist_flex[i]);
            s->sin6_family = AF_INET6;
            s->sin6_addr = srcs[i];
        }
    }
};

// ---- The model ----

struct memb {
    int ifindex;
    int group;  // index into the pools
    unsigned mode;
    std::vector<int> srcs;  // in the order added; empty: no list
};
struct sock_model {
    std::vector<memb> list;  // newest first
};

struct model {
    std::vector<sock_model> socks;

    memb* find(int s, int ifindex, int g)
    {
        for (auto& m : socks[s].list)
            if ((ifindex == 0 || m.ifindex == ifindex) && m.group == g)
                return &m;
        return nullptr;
    }
    int join(int s, int ifindex, int g)
    {
        if (find(s, ifindex, g))
            return -EADDRINUSE;
        socks[s].list.insert(socks[s].list.begin(), memb{ifindex, g, MCAST_EXCLUDE, {}});
        return 0;
    }
    int drop(int s, int ifindex, int g)
    {
        auto& l = socks[s].list;
        for (auto it = l.begin(); it != l.end(); ++it)
            if ((ifindex == 0 || it->ifindex == ifindex) && it->group == g) {
                l.erase(it);
                return 0;
            }
        return -EADDRNOTAVAIL;
    }
    int source(int s, bool add, unsigned mode, int ifindex, int g, int src)
    {
        memb* m = find(s, ifindex, g);
        if (!m)
            return -EINVAL;
        if (!m->srcs.empty() && m->mode != mode)
            return -EINVAL;
        m->mode = mode;
        auto it = std::find(m->srcs.begin(), m->srcs.end(), src);
        if (!add) {
            if (it == m->srcs.end())
                return -EADDRNOTAVAIL;
            if (m->srcs.size() == 1 && mode == MCAST_INCLUDE)
                return drop(s, ifindex, g);
            m->srcs.erase(it);
            return 0;
        }
        if (it != m->srcs.end())
            return -EADDRNOTAVAIL;
        m->srcs.push_back(src);
        return 0;
    }
    int msfilter(int s, int ifindex, int g, unsigned mode, const std::vector<int>& srcs)
    {
        if (mode == MCAST_INCLUDE && srcs.empty())
            return drop(s, ifindex, g);
        for (auto& m : socks[s].list)
            if (m.ifindex == ifindex && m.group == g) {
                m.mode = mode;
                m.srcs = srcs;
                return 0;
            }
        return -EINVAL;
    }
    // RFC 3810 section 4.2: the interface state of the device's group.
    bool dev_accepts(int ifindex, int g, int src)
    {
        bool joined = false, any_exclude = false, blocked_by_all = true, included = false;
        for (auto& sm : socks)
            for (auto& m : sm.list) {
                if (m.ifindex != ifindex || m.group != g)
                    continue;
                joined = true;
                bool listed = std::find(m.srcs.begin(), m.srcs.end(), src) != m.srcs.end();
                if (m.mode == MCAST_EXCLUDE) {
                    any_exclude = true;
                    blocked_by_all &= listed;
                } else {
                    included |= listed;
                }
            }
        if (!joined)
            return false;
        if (any_exclude)
            return !(blocked_by_all && !included);
        return included;
    }
    bool sock_accepts(int s, int g, int src)
    {
        for (auto& m : socks[s].list)
            if (m.group == g) {
                bool listed = std::find(m.srcs.begin(), m.srcs.end(), src) != m.srcs.end();
                return m.mode == MCAST_INCLUDE ? listed : !listed;
            }
        return false;
    }
};

// The pools of the random runs and one random call by a random socket,
// made on the kernel and on the model alike.
const in6_addr pool_groups[] = {a6("ff05::1"), a6("ff05::2"), a6("ff0e::3")};
const in6_addr pool_srcs[] = {a6("2001:db8::1"), a6("2001:db8::2"), a6("2001:db8::3"), a6("2001:db8::4"),
                              a6("2001:db8::9")};  // the last is never listed
constexpr int NS = 3, NG = 3, NSRC = 4;

struct random_calls {
    std::vector<int> ifx;  // the devices' indexes
    test_sock socks[NS];
    model mdl;
    std::mt19937 rng{20270101};
    int pick(int n) { return int(rng() % unsigned(n)); }
    random_calls() { mdl.socks.resize(NS); }

    // One call; a failure when the kernel and the model answer it differently.
    void step(int n)
    {
        int s = pick(NS), dv = pick(int(ifx.size())), g = pick(NG);
        int op = pick(6);
        int got, want;
        std::string what;
        rtnl_lock();
        switch (op) {
        case 0:
        case 1:
            what = "join";
            got = ipv6_sock_mc_join(socks[s].sk(), ifx[dv], &pool_groups[g]);
            want = mdl.join(s, ifx[dv], g);
            break;
        case 2:
            what = "drop";
            got = ipv6_sock_mc_drop(socks[s].sk(), ifx[dv], &pool_groups[g]);
            want = mdl.drop(s, ifx[dv], g);
            break;
        case 3:
        case 4: {
            bool add = pick(3) != 0;
            unsigned mode = pick(2) ? MCAST_INCLUDE : MCAST_EXCLUDE;
            int src = pick(NSRC);
            what = std::string("source ") + (add ? "add" : "del") + (mode == MCAST_INCLUDE ? " include" : " exclude");
            group_source_req r = gsr(ifx[dv], pool_groups[g], pool_srcs[src]);
            got = ip6_mc_source(add, int(mode), socks[s].sk(), &r);
            want = mdl.source(s, add, mode, ifx[dv], g, src);
            break;
        }
        default: {
            unsigned mode = pick(2) ? MCAST_INCLUDE : MCAST_EXCLUDE;
            std::vector<int> list;
            std::vector<in6_addr> addrs;
            for (int i = 0; i < NSRC; i++)
                if (pick(2)) {
                    list.push_back(i);
                    addrs.push_back(pool_srcs[i]);
                }
            what = "msfilter";
            filter_req f(ifx[dv], pool_groups[g], mode, addrs);
            got = ip6_mc_msfilter(socks[s].sk(), f.gf(), f.gf()->gf_slist_flex);
            want = mdl.msfilter(s, ifx[dv], g, mode, list);
            break;
        }
        }
        rtnl_unlock();
        EXPECT_EQ(got, want) << "step " << n << ": " << what << " by socket " << s;
    }
    void close_all()
    {
        rtnl_lock();
        for (auto& t : socks)
            __ipv6_sock_mc_close(t.sk());
        rtnl_unlock();
        rcu_barrier();
    }
};

TEST(MldMembership, RandomFiltersMatchTheInterfaceStateModel)
{
    mld_dev d0("mlm%d"), d1("mlm%d");
    net_device* devs[2] = {d0.dev, d1.dev};
    random_calls rc;
    rc.ifx = {d0.dev->ifindex, d1.dev->ifindex};
    for (int step = 0; step < 600 && !HasFailure(); step++) {
        rc.step(step);
        for (int dd = 0; dd < 2; dd++)
            for (int gg = 0; gg < NG; gg++)
                for (int ss = 0; ss <= NSRC; ss++)
                    ASSERT_EQ(ipv6_chk_mcast_addr(devs[dd], &pool_groups[gg], &pool_srcs[ss]),
                              rc.mdl.dev_accepts(rc.ifx[dd], gg, ss))
                        << "step " << step << " device " << dd << " group " << gg << " source " << ss;
        for (int k = 0; k < NS; k++)
            for (int gg = 0; gg < NG; gg++)
                for (int ss = 0; ss <= NSRC; ss++)
                    ASSERT_EQ(inet6_mc_check(rc.socks[k].sk(), &pool_groups[gg], &pool_srcs[ss]),
                              rc.mdl.sock_accepts(k, gg, ss))
                        << "step " << step << " socket " << k << " group " << gg << " source " << ss;
        if (step % 50 == 0)
            run_ticks(rc.pick(3 * HZ));
    }
    rc.close_all();
    for (int k = 0; k < NS; k++) {
        EXPECT_EQ(rc.socks[k].omem(), 0) << "socket " << k;
        EXPECT_EQ(rc.socks[k].np.mc_memberships, nullptr);
    }
    for (int gg = 0; gg < NG; gg++)
        for (net_device* dev : devs)
            EXPECT_FALSE(ipv6_chk_mcast_addr(dev, &pool_groups[gg], nullptr));
}

// What a router learns from this host's reports (RFC 3810 section 6.4): a
// mode and a source set per group, INCLUDE of nothing for a group never
// heard of.
struct listener_view {
    unsigned mode = MCAST_INCLUDE;
    std::set<std::string> srcs;
    void apply(const grec& r)
    {
        std::set<std::string> b(r.sources.begin(), r.sources.end());
        switch (r.type) {
        case MLD2_CHANGE_TO_EXCLUDE:
        case MLD2_MODE_IS_EXCLUDE:
            mode = MCAST_EXCLUDE;
            srcs = b;
            break;
        case MLD2_CHANGE_TO_INCLUDE:
        case MLD2_MODE_IS_INCLUDE:
            mode = MCAST_INCLUDE;
            srcs = b;
            break;
        case MLD2_ALLOW_NEW_SOURCES:
            for (const auto& x : b)
                if (mode == MCAST_INCLUDE)
                    srcs.insert(x);
                else
                    srcs.erase(x);
            break;
        case MLD2_BLOCK_OLD_SOURCES:
            for (const auto& x : b)
                if (mode == MCAST_INCLUDE)
                    srcs.erase(x);
                else
                    srcs.insert(x);
            break;
        }
    }
};

// Random changes by several sockets, each burst of state-change reports
// sent out whole before the next or overlapping it: once the reports are
// all out, a router that heard them holds each group's interface state.
TEST(MldMembership, StateChangeReportsLeaveTheRouterWithTheInterfaceState)
{
    mld_dev d("mlr%d");
    random_calls rc;
    rc.ifx = {d.dev->ifindex};
    std::map<std::string, listener_view> router;
    auto hear = [&](const std::vector<sent_msg>& msgs) {
        for (const auto& m : msgs)
            for (const auto& r : v2_records(m.data))
                router[r.group].apply(r);
    };
    for (int step = 0; step < 150 && !HasFailure(); step++) {
        rc.step(step);
        // Half the time the next change comes before the repetitions end.
        hear(d.collect(rc.pick(2) ? 3 * HZ : rc.pick(HZ)));
        if (step % 5 != 4)
            continue;
        hear(d.collect(3 * HZ));
        for (int gg = 0; gg < NG; gg++) {
            // The interface state of the group, over the pool's sources.
            unsigned mode = MCAST_INCLUDE;
            std::set<std::string> want;
            bool exclude = false;
            for (auto& sm : rc.mdl.socks)
                for (auto& m : sm.list)
                    exclude |= m.group == gg && m.mode == MCAST_EXCLUDE;
            if (exclude)
                mode = MCAST_EXCLUDE;
            for (int ss = 0; ss < NSRC; ss++) {
                bool accepted = rc.mdl.dev_accepts(rc.ifx[0], gg, ss);
                if (exclude ? !accepted : accepted)
                    want.insert(addr_text(pool_srcs[ss].s6_addr));
            }
            const listener_view& v = router[addr_text(pool_groups[gg].s6_addr)];
            EXPECT_EQ(v.mode, mode) << "step " << step << " group " << gg;
            EXPECT_EQ(v.srcs, want) << "step " << step << " group " << gg;
        }
    }
    rc.close_all();
    hear(d.collect(3 * HZ));
    for (int gg = 0; gg < NG; gg++) {
        const listener_view& v = router[addr_text(pool_groups[gg].s6_addr)];
        EXPECT_EQ(v.mode, MCAST_INCLUDE) << gg;
        EXPECT_TRUE(v.srcs.empty()) << gg;
    }
}

// Dropping one source of an EXCLUDE join changes only its sources: the join
// still counts, so the other sources pass and the remaining one is blocked.
TEST(MldMembership, UnblockingOneSourceKeepsTheExcludeJoin)
{
    mld_dev d("mlm%d");
    test_sock t;
    in6_addr g = a6("ff05::7"), s1 = a6("2001:db8::1"), s2 = a6("2001:db8::2"), other = a6("2001:db8::3");
    rtnl_lock();
    ASSERT_EQ(ipv6_sock_mc_join(t.sk(), d.dev->ifindex, &g), 0);
    group_source_req r1 = gsr(d.dev->ifindex, g, s1), r2 = gsr(d.dev->ifindex, g, s2);
    EXPECT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, t.sk(), &r1), 0);
    EXPECT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, t.sk(), &r2), 0);
    EXPECT_EQ(ip6_mc_source(0, MCAST_EXCLUDE, t.sk(), &r1), 0);
    ipv6_mc_group* mc = d.group("ff05::7");
    ASSERT_NE(mc, nullptr);
    EXPECT_EQ(mc->filter_count[MCAST_EXCLUDE], 1u);
    EXPECT_EQ(mc->filter_mode, MCAST_EXCLUDE);
    EXPECT_TRUE(ipv6_chk_mcast_addr(d.dev, &g, &other));
    EXPECT_TRUE(ipv6_chk_mcast_addr(d.dev, &g, &s1));
    EXPECT_FALSE(ipv6_chk_mcast_addr(d.dev, &g, &s2));
    // Removing the last excluded source leaves an any-source join.
    EXPECT_EQ(ip6_mc_source(0, MCAST_EXCLUDE, t.sk(), &r2), 0);
    EXPECT_EQ(t.np.mc_memberships->sources, nullptr);
    EXPECT_TRUE(ipv6_chk_mcast_addr(d.dev, &g, &s2));
    EXPECT_EQ(mc->filter_count[MCAST_EXCLUDE], 1u);
    __ipv6_sock_mc_close(t.sk());
    rtnl_unlock();
    rcu_barrier();
    EXPECT_EQ(t.omem(), 0);
}

// A source the device cannot record fails the call and leaves the socket's
// list as it was.
TEST(MldMembership, ASourceTheDeviceCannotRecordFailsTheCall)
{
    mld_dev d("mlm%d");
    test_sock t;
    in6_addr g = a6("ff05::8"), s1 = a6("2001:db8::1"), s2 = a6("2001:db8::2");
    rtnl_lock();
    ASSERT_EQ(ipv6_sock_mc_join(t.sk(), d.dev->ifindex, &g), 0);
    group_source_req r1 = gsr(d.dev->ifindex, g, s1), r2 = gsr(d.dev->ifindex, g, s2);
    ASSERT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, t.sk(), &r1), 0);
    int omem = t.omem();
    {
        fault::scope f(1, 1);  // the socket's new list, then the device's source record
        EXPECT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, t.sk(), &r2), -ENOBUFS);
    }
    ASSERT_NE(t.np.mc_memberships->sources, nullptr);
    EXPECT_EQ(t.np.mc_memberships->sources->count, 1u);
    EXPECT_EQ(t.omem(), omem) << "the unused list is no longer charged";
    EXPECT_TRUE(ipv6_chk_mcast_addr(d.dev, &g, &s2));
    EXPECT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, t.sk(), &r2), 0) << "a later try succeeds";
    EXPECT_FALSE(ipv6_chk_mcast_addr(d.dev, &g, &s2));
    __ipv6_sock_mc_close(t.sk());
    rtnl_unlock();
    rcu_barrier();
    EXPECT_EQ(t.omem(), 0);
}

TEST(MldMembership, SocketCallEdges)
{
    mld_dev d("mlm%d");
    test_sock t;
    in6_addr g = a6("ff05::8"), uni = a6("2001:db8::8"), s = a6("2001:db8::1");
    rtnl_lock();
    EXPECT_EQ(ipv6_sock_mc_join(t.sk(), d.dev->ifindex, &uni), -EINVAL);
    EXPECT_EQ(ipv6_sock_mc_drop(t.sk(), d.dev->ifindex, &g), -EADDRNOTAVAIL);
    EXPECT_EQ(ipv6_sock_mc_join(t.sk(), 9999, &g), -ENODEV);
    ASSERT_EQ(ipv6_sock_mc_join(t.sk(), d.dev->ifindex, &g), 0);
    // A second join on any device finds the first.
    EXPECT_EQ(ipv6_sock_mc_join(t.sk(), 0, &g), -EADDRINUSE);
    EXPECT_EQ(ipv6_sock_mc_join(t.sk(), d.dev->ifindex, &g), -EADDRINUSE);
    // Sources need a join of the group.
    in6_addr g2 = a6("ff05::9");
    group_source_req none = gsr(d.dev->ifindex, g2, s);
    EXPECT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, t.sk(), &none), -EINVAL);
    // Up to the limit of sources, then ENOBUFS; a duplicate is refused.
    for (unsigned i = 0; i < 64; i++) {
        in6_addr src = a6("2001:db8:1::");
        src.s6_addr[15] = u8(i);
        group_source_req r = gsr(d.dev->ifindex, g, src);
        ASSERT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, t.sk(), &r), 0) << i;
    }
    in6_addr first = a6("2001:db8:1::");
    group_source_req dup = gsr(d.dev->ifindex, g, first);
    group_source_req more = gsr(d.dev->ifindex, g, s);
    EXPECT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, t.sk(), &more), -ENOBUFS);
    EXPECT_EQ(ip6_mc_source(0, MCAST_EXCLUDE, t.sk(), &dup), 0);
    EXPECT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, t.sk(), &more), 0);
    // At the limit the limit is checked first; below it a listed source is refused.
    EXPECT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, t.sk(), &more), -ENOBUFS);
    EXPECT_EQ(ip6_mc_source(0, MCAST_EXCLUDE, t.sk(), &more), 0);
    in6_addr second = a6("2001:db8:1::1");
    group_source_req listed = gsr(d.dev->ifindex, g, second);
    EXPECT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, t.sk(), &listed), -EADDRNOTAVAIL);
    // The mode of a join with sources cannot change through a source call.
    EXPECT_EQ(ip6_mc_source(1, MCAST_INCLUDE, t.sk(), &dup), -EINVAL);
    // The whole filter: read back, then INCLUDE of nothing leaves.
    filter_req bad_mode(d.dev->ifindex, g, 2, {});
    EXPECT_EQ(ip6_mc_msfilter(t.sk(), bad_mode.gf(), bad_mode.gf()->gf_slist_flex), -EINVAL);
    filter_req inc(d.dev->ifindex, g, MCAST_INCLUDE, {s});
    EXPECT_EQ(ip6_mc_msfilter(t.sk(), inc.gf(), inc.gf()->gf_slist_flex), 0);
    EXPECT_TRUE(ipv6_chk_mcast_addr(d.dev, &g, &s));
    EXPECT_FALSE(ipv6_chk_mcast_addr(d.dev, &g, &first));
    // The unspecified source passes whatever the filter.
    EXPECT_TRUE(ipv6_chk_mcast_addr(d.dev, &g, &in6addr_any));
    filter_req leave(d.dev->ifindex, g, MCAST_INCLUDE, {});
    EXPECT_EQ(ip6_mc_msfilter(t.sk(), leave.gf(), leave.gf()->gf_slist_flex), 0);
    EXPECT_EQ(t.np.mc_memberships, nullptr);
    EXPECT_EQ(d.group("ff05::8"), nullptr);
    // Removing the only source of an INCLUDE join leaves the group.
    ASSERT_EQ(ipv6_sock_mc_join_ssm(t.sk(), d.dev->ifindex, &g, MCAST_INCLUDE), 0);
    group_source_req one = gsr(d.dev->ifindex, g, s);
    EXPECT_EQ(ip6_mc_source(1, MCAST_INCLUDE, t.sk(), &one), 0);
    EXPECT_EQ(ip6_mc_source(0, MCAST_INCLUDE, t.sk(), &one), 0);
    EXPECT_EQ(t.np.mc_memberships, nullptr);
    rtnl_unlock();
    rcu_barrier();
    EXPECT_EQ(t.omem(), 0);
}

}  // namespace
