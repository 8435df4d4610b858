// Per-VLAN multicast snooping on a filtering bridge: each VLAN's contexts
// learn their own groups and router ports, query in their VLAN (tagged,
// the PVID untagged, as tshark reads them), follow their VLAN's STP state,
// and the bridge's own contexts stand still meanwhile. Also the all-snoopers
// membership of the bridge device and the defaults of a new bridge.
#include <set>

#include "bridge_support.h"
#include "support/tshark.h"
#include "vlan_port_support.h"

#include <orvek/igmp.h>
#include <orvek/inetdevice.h>
#include <orvek/mld.h>
#include <orvek/netlink.h>
#include <orvek/slab.h>
#include <orvek/switchdev.h>

namespace brtest {
namespace {

using std::set;

// Three ports in VLAN 10 (tagged) and the default PVID 1 (untagged), the
// bridge in both; filtering on.
struct vrig {
    bridge b;
    port_nic p1{1}, p2{2}, p3{3};
    std::map<std::string, bytes> f = load_frames();
    explicit vrig(bool vlan_snooping = true, bool with_vlans = true)
    {
        for (port_nic* p : ports())
            EXPECT_EQ(b.add(*p), 0);
        {
            rtnl lock;
            EXPECT_EQ(br_vlan_filter_toggle(b.br, 1, nullptr), 0);
        }
        if (with_vlans)
            add_vlan10();
        if (vlan_snooping) {
            rtnl lock;
            EXPECT_EQ(br_multicast_toggle_vlan_snooping(b.br, true, nullptr), 0);
        }
        take();
    }
    void add_vlan10()
    {
        {
            bool c;
            rtnl lock;
            EXPECT_EQ(br_vlan_add(b.br, 10, BRIDGE_VLAN_INFO_BRENTRY, &c, nullptr), 0);
        }
        for (port_nic* p : ports())
            EXPECT_EQ(port_add(b.port(*p), 10, 0), 0);
    }
    std::vector<port_nic*> ports() { return {&p1, &p2, &p3}; }
    void take()
    {
        for (port_nic* p : ports())
            p->take();
    }
    net_bridge_vlan* master(u16 vid) { return br_vlan_find(b.br->vlgrp, vid); }
    net_bridge_vlan* entry(port_nic& p, u16 vid) { return br_vlan_find(b.port(p)->vlgrp, vid); }
    net_bridge_mcast_ctx* vctx(u16 vid) { return &master(vid)->br_mcast_ctx; }
    net_bridge_mcast_port_ctx* pvctx(port_nic& p, u16 vid) { return &entry(p, vid)->port_mcast_ctx; }
    // The ports a frame received on port `in` leaves by.
    set<int> forward(port_nic& in, const std::string& name)
    {
        take();
        in.receive(f.at(name));
        set<int> s;
        int n = 1;
        for (port_nic* p : ports()) {
            for (auto& w : p->take()) {
                // The frame leaves as it came (tagged in VLAN 10, untagged
                // in the PVID).
                if (w == f.at(name))
                    s.insert(n);
            }
            n++;
        }
        return s;
    }
    net_bridge_mdb_entry* group(const char* addr, u16 vid)
    {
        br_ip k{};
        k.proto = cpu_to_be16(ETH_P_IP);
        unsigned a, bb, c, d;
        EXPECT_EQ(sscanf(addr, "%u.%u.%u.%u", &a, &bb, &c, &d), 4);
        k.dst.ip4 = cpu_to_be32((a << 24) | (bb << 16) | (c << 8) | d);
        k.vid = vid;
        spin_bh_guard g(&b.br->multicast_lock);
        return br_mdb_ip_get(b.br, &k);
    }
    bool has_ports(const char* addr, u16 vid)
    {
        net_bridge_mdb_entry* mp = group(addr, vid);
        return mp && mp->ports;
    }
    void querier(net_bridge_mcast_ctx* c)
    {
        EXPECT_EQ(br_multicast_set_querier(c, 1), 0);
        sleep_ticks(11 * HZ);  // past the query-delay window
        take();
    }
};

bool own_queries_pending(const net_bridge_mcast_ctx* c)
{
    return timer_pending(&c->ip4_own_query.tmr) || timer_pending(&c->ip6_own_query.tmr);
}
bool own_queries_pending(const net_bridge_mcast_port_ctx* c)
{
    return timer_pending(&c->ip4_own_query.tmr) || timer_pending(&c->ip6_own_query.tmr);
}

TEST(bridge_vlan_mcast, vlan_snooping_needs_filtering_and_moves_the_contexts)
{
    vrig r(false, false);
    {
        rtnl lock;
        EXPECT_EQ(br_vlan_filter_toggle(r.b.br, 0, nullptr), 0);
        netlink_ext_ack ext{};
        EXPECT_EQ(br_multicast_toggle_vlan_snooping(r.b.br, true, &ext), -EINVAL);
        ASSERT_NE(ext._msg, nullptr);
        EXPECT_STREQ(ext._msg, "bridge: Cannot enable multicast vlan snooping with vlan filtering disabled");
        EXPECT_FALSE(br_opt_get(r.b.br, BROPT_MCAST_VLAN_SNOOPING_ENABLED));
        EXPECT_EQ(br_vlan_filter_toggle(r.b.br, 1, nullptr), 0);
    }
    r.add_vlan10();
    // Off: VLAN entries have contexts, but none runs.
    EXPECT_TRUE(br_multicast_ctx_is_vlan(r.vctx(10)));
    EXPECT_TRUE(br_multicast_ctx_vlan_disabled(r.vctx(10)));
    EXPECT_TRUE(br_multicast_ctx_vlan_global_disabled(r.vctx(10)));
    EXPECT_TRUE(br_multicast_port_ctx_vlan_disabled(r.pvctx(r.p1, 10)));
    EXPECT_EQ(br_multicast_set_querier(&r.b.br->multicast_ctx, 1), 0);
    EXPECT_TRUE(own_queries_pending(&r.b.br->multicast_ctx));
    EXPECT_TRUE(own_queries_pending(&r.b.port(r.p1)->multicast_ctx));
    {
        rtnl lock;
        EXPECT_EQ(br_boolopt_toggle(r.b.br, 1, true, nullptr), 0);
    }
    EXPECT_TRUE(br_opt_get(r.b.br, BROPT_MCAST_VLAN_SNOOPING_ENABLED));
    // The bridge's and ports' own contexts stop; every VLAN's start.
    EXPECT_FALSE(own_queries_pending(&r.b.br->multicast_ctx));
    EXPECT_FALSE(own_queries_pending(&r.b.port(r.p1)->multicast_ctx));
    for (u16 vid : {1, 10}) {
        EXPECT_FALSE(br_multicast_ctx_vlan_disabled(r.vctx(vid))) << vid;
        EXPECT_TRUE(own_queries_pending(r.vctx(vid))) << vid;
        for (port_nic* p : r.ports()) {
            EXPECT_FALSE(br_multicast_port_ctx_vlan_disabled(r.pvctx(*p, vid))) << vid;
            EXPECT_TRUE(own_queries_pending(r.pvctx(*p, vid))) << vid;
        }
    }
    // The bridge's own querier is off again: no query leaves any port.
    r.take();
    sleep_ticks(40 * HZ);
    for (port_nic* p : r.ports())
        EXPECT_TRUE(p->take().empty());
    // Filtering off takes VLAN snooping with it; the own contexts run again.
    {
        rtnl lock;
        EXPECT_EQ(br_vlan_filter_toggle(r.b.br, 0, nullptr), 0);
    }
    EXPECT_FALSE(br_opt_get(r.b.br, BROPT_MCAST_VLAN_SNOOPING_ENABLED));
    EXPECT_TRUE(own_queries_pending(&r.b.br->multicast_ctx));
    EXPECT_TRUE(own_queries_pending(&r.b.port(r.p1)->multicast_ctx));
    EXPECT_TRUE(br_multicast_ctx_vlan_global_disabled(r.vctx(10)));
    EXPECT_TRUE(br_multicast_port_ctx_vlan_disabled(r.pvctx(r.p1, 10)));
}

// The IGMP queries among frames: (VLAN id or "", IP destination, IGMP
// group), read by tshark.
std::multiset<std::vector<std::string>> igmp_queries(const std::vector<bytes>& frames)
{
    std::multiset<std::vector<std::string>> out;
    if (frames.empty())
        return out;
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, frames, {},
                                           {"vlan.id", "ip.dst", "igmp.type", "igmp.maddr"});
    for (auto& r : rows)
        if (r.size() == 4 && r[2] == "0x11")
            out.insert({r[0], r[1], r[3]});
    return out;
}

TEST(bridge_vlan_mcast, each_vlan_querier_sends_its_own_queries_tagged_and_the_pvid_untagged)
{
    vrig r;
    EXPECT_EQ(br_multicast_set_querier(r.vctx(10), 1), 0);
    EXPECT_EQ(br_multicast_set_querier(r.vctx(1), 1), 0);
    sleep_ticks(2);
    using row = std::vector<std::string>;
    for (port_nic* p : r.ports())
        EXPECT_EQ(igmp_queries(p->take()), (std::multiset<row>{{"10", "224.0.0.1", "0.0.0.0"},
                                                               {"", "224.0.0.1", "0.0.0.0"}}));
    // VLAN 10 alone keeps querying once VLAN 1's querier is off.
    EXPECT_EQ(br_multicast_set_querier(r.vctx(1), 0), 0);
    sleep_ticks(35 * HZ);  // the next startup query
    for (port_nic* p : r.ports())
        EXPECT_EQ(igmp_queries(p->take()), (std::multiset<row>{{"10", "224.0.0.1", "0.0.0.0"}}));
    // A port whose VLAN 10 is untagged gets VLAN 10's queries untagged.
    ASSERT_EQ(port_add(r.b.port(r.p2), 10, BRIDGE_VLAN_INFO_UNTAGGED), 0);
    sleep_ticks(140 * HZ);  // the first query of the query interval
    EXPECT_EQ(igmp_queries(r.p1.take()), (std::multiset<row>{{"10", "224.0.0.1", "0.0.0.0"}}));
    EXPECT_EQ(igmp_queries(r.p2.take()), (std::multiset<row>{{"", "224.0.0.1", "0.0.0.0"}}));
    // Snooping of VLAN 10 off: its queries stop.
    {
        rtnl lock;
        EXPECT_TRUE(br_multicast_toggle_global_vlan(r.master(10), false));
        EXPECT_FALSE(br_multicast_toggle_global_vlan(r.master(10), false)) << "no change";
    }
    r.take();
    sleep_ticks(130 * HZ);
    for (port_nic* p : r.ports())
        EXPECT_TRUE(igmp_queries(p->take()).empty());
}

TEST(bridge_vlan_mcast, groups_and_router_ports_are_per_vlan)
{
    vrig r;
    r.querier(r.vctx(10));
    r.p1.receive(r.f.at("v10_igmp2_report_1"));
    net_bridge_mdb_entry* mp = r.group("239.1.2.3", 10);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(r.group("239.1.2.3", 1), nullptr);
    EXPECT_EQ(br_multicast_ngroups_get(r.pvctx(r.p1, 10)), 1u);
    EXPECT_EQ(br_multicast_ngroups_get(&r.b.port(r.p1)->multicast_ctx), 1u) << "the port counts it too";
    EXPECT_EQ(br_multicast_ngroups_get(r.pvctx(r.p1, 1)), 0u);
    // VLAN 10's data reaches the member; the PVID's (no querier there) is
    // flooded.
    EXPECT_EQ(r.forward(r.p3, "v10_mcast_data_3"), set<int>{1});
    EXPECT_EQ(r.forward(r.p3, "mcast_data_3"), (set<int>{1, 2}));
    // A PIM hello in VLAN 10 makes port 3 a router port of VLAN 10 only.
    r.p3.receive(r.f.at("v10_pim_hello_3"));
    EXPECT_FALSE(hlist_unhashed(&r.pvctx(r.p3, 10)->ip4_rlist));
    EXPECT_TRUE(hlist_unhashed(&r.b.port(r.p3)->multicast_ctx.ip4_rlist));
    EXPECT_TRUE(hlist_empty(&r.b.br->multicast_ctx.ip4_mc_router_list));
    EXPECT_EQ(r.forward(r.p2, "v10_mcast_data_3"), (set<int>{1, 3}));
    // A fixed router port per VLAN (mode 2) and an invalid mode.
    {
        rtnl lock;
        EXPECT_EQ(br_multicast_set_vlan_router(r.entry(r.p2, 10), MDB_RTR_TYPE_PERM), 0);
        EXPECT_EQ(br_multicast_set_vlan_router(r.entry(r.p2, 10), 7), -EINVAL);
        EXPECT_EQ(br_multicast_set_vlan_router(r.master(10), MDB_RTR_TYPE_DISABLED), 0);
    }
    EXPECT_FALSE(hlist_unhashed(&r.pvctx(r.p2, 10)->ip4_rlist));
    EXPECT_EQ(r.vctx(10)->multicast_router, MDB_RTR_TYPE_DISABLED);
    EXPECT_EQ(r.forward(r.p1, "v10_mcast_data_3"), (set<int>{2, 3}));
    // The per-VLAN group limit: the port VLAN's own count restores.
    br_multicast_ngroups_set_max(r.pvctx(r.p1, 10), 1);
    r.p1.receive(r.f.at("v10_igmp2_report_1b"));
    EXPECT_FALSE(r.has_ports("239.1.2.5", 10));
    EXPECT_EQ(br_multicast_ngroups_get(r.pvctx(r.p1, 10)), 1u);
    EXPECT_EQ(br_multicast_ngroups_get(&r.b.port(r.p1)->multicast_ctx), 1u);
    r.p1.receive(r.f.at("igmp2_report_1b"));
    EXPECT_NE(r.group("239.1.2.5", 1), nullptr) << "the PVID's context has no limit";
    EXPECT_EQ(br_multicast_ngroups_get(&r.b.port(r.p1)->multicast_ctx), 2u);
    // Snooping of VLAN 10 off: its learned groups and router ports go, the
    // PVID's stay; VLAN 10's data is flooded.
    {
        rtnl lock;
        EXPECT_TRUE(br_multicast_toggle_global_vlan(r.master(10), false));
    }
    EXPECT_FALSE(r.has_ports("239.1.2.3", 10));
    EXPECT_TRUE(r.has_ports("239.1.2.5", 1));
    EXPECT_TRUE(hlist_unhashed(&r.pvctx(r.p3, 10)->ip4_rlist));
    EXPECT_EQ(br_multicast_ngroups_get(&r.b.port(r.p1)->multicast_ctx), 1u);
    EXPECT_EQ(r.forward(r.p3, "v10_mcast_data_3"), (set<int>{1, 2}));
    // And on again: learning resumes in VLAN 10.
    {
        rtnl lock;
        EXPECT_TRUE(br_multicast_toggle_global_vlan(r.master(10), true));
    }
    r.p2.receive(r.f.at("v10_igmp2_report_2"));
    EXPECT_NE(r.group("239.1.2.3", 10), nullptr);
}

TEST(bridge_vlan_mcast, a_port_vlan_added_after_its_groups_counts_them_and_deleting_it_takes_them)
{
    // Groups of VLAN 10 learned while snooping is not per VLAN stay on the
    // port's own context; a VLAN entry made later counts them.
    vrig r(false);
    r.querier(&r.b.br->multicast_ctx);
    r.p1.receive(r.f.at("v10_igmp2_report_1"));
    ASSERT_NE(r.group("239.1.2.3", 10), nullptr);
    ASSERT_EQ(port_add(r.b.port(r.p1), 11, 0), 0);
    EXPECT_EQ(br_multicast_ngroups_get(&r.entry(r.p1, 11)->port_mcast_ctx), 0u);
    {
        rtnl lock;
        ASSERT_EQ(nbp_vlan_delete(r.b.port(r.p1), 10), 0);
    }
    EXPECT_NE(r.group("239.1.2.3", 10), nullptr) << "not a VLAN context's group";
    ASSERT_EQ(port_add(r.b.port(r.p1), 10, 0), 0);
    EXPECT_EQ(br_multicast_ngroups_get(r.pvctx(r.p1, 10)), 1u);
    // With per-VLAN snooping the entry's context owns its groups: deleting
    // the entry takes them.
    {
        rtnl lock;
        EXPECT_EQ(br_multicast_toggle_vlan_snooping(r.b.br, true, nullptr), 0);
    }
    r.querier(r.vctx(10));
    r.p2.receive(r.f.at("v10_igmp2_report_2"));
    net_bridge_mdb_entry* mp = r.group("239.1.2.3", 10);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(br_multicast_ngroups_get(r.pvctx(r.p2, 10)), 1u);
    {
        rtnl lock;
        ASSERT_EQ(nbp_vlan_delete(r.b.port(r.p2), 10), 0);
    }
    EXPECT_EQ(br_multicast_ngroups_get(&r.b.port(r.p2)->multicast_ctx), 0u);
    // The bridge's VLAN 10 entry and the other ports' keep running.
    EXPECT_FALSE(br_multicast_ctx_vlan_disabled(r.vctx(10)));
}

// A port group given up before it was linked (the MDB add's failure path)
// is uncounted on the port's VLAN context as well as on the port's own.
TEST(bridge_vlan_mcast, a_port_group_given_up_is_uncounted_on_both_contexts)
{
    vrig r;
    net_bridge_port* p = r.b.port(r.p1);
    br_ip k{};
    k.proto = cpu_to_be16(ETH_P_IP);
    k.dst.ip4 = cpu_to_be32(0xef010203);
    k.vid = 10;
    spin_bh_guard g(&r.b.br->multicast_lock);
    net_bridge_port_group* pg =
        br_multicast_new_port_group(p, &k, nullptr, 0, nullptr, BR_MCAST_EXCLUDE, RTPROT_STATIC, nullptr);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(br_multicast_ngroups_get(&p->multicast_ctx), 1u);
    EXPECT_EQ(br_multicast_ngroups_get(r.pvctx(r.p1, 10)), 1u);
    br_multicast_del_port_group(pg);
    EXPECT_EQ(br_multicast_ngroups_get(&p->multicast_ctx), 0u);
    EXPECT_EQ(br_multicast_ngroups_get(r.pvctx(r.p1, 10)), 0u);
}

TEST(bridge_vlan_mcast, an_msti_state_change_reaches_the_vlan_contexts)
{
    // MST mode is chosen before the ports have VLANs.
    bridge b;
    port_nic p1{1}, p2{2};
    std::map<std::string, bytes> f = load_frames();
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    {
        rtnl lock;
        for (port_nic* p : {&p1, &p2})
            ASSERT_EQ(nbp_vlan_delete(b.port(*p), 1), 0);
        ASSERT_EQ(br_mst_set_enabled(b.br, true, nullptr), 0);
        ASSERT_EQ(br_vlan_filter_toggle(b.br, 1, nullptr), 0);
    }
    for (port_nic* p : {&p1, &p2})
        ASSERT_EQ(port_add(b.port(*p), 10, 0), 0);
    net_bridge_vlan* v1 = br_vlan_find(b.port(p1)->vlgrp, 10);
    {
        rtnl lock;
        ASSERT_EQ(br_mst_vlan_set_msti(br_vlan_find(b.br->vlgrp, 10), 3), 0);
        ASSERT_EQ(br_mst_set_state(b.port(p1), 3, BR_STATE_BLOCKING, nullptr), 0);
        ASSERT_EQ(br_multicast_toggle_vlan_snooping(b.br, true, nullptr), 0);
    }
    net_bridge_mcast_port_ctx* c = &v1->port_mcast_ctx;
    EXPECT_FALSE(br_multicast_port_ctx_vlan_disabled(c));
    EXPECT_TRUE(br_multicast_port_ctx_state_stopped(c));
    // Its queries ran out (no querier); blocking does not start them.
    sleep_ticks(2);
    EXPECT_FALSE(own_queries_pending(c));
    {
        rtnl lock;
        ASSERT_EQ(br_mst_set_state(b.port(p1), 3, BR_STATE_DISABLED, nullptr), 0);
    }
    EXPECT_FALSE(own_queries_pending(c));
    EXPECT_TRUE(br_multicast_port_ctx_state_disabled(c));
    {
        rtnl lock;
        ASSERT_EQ(br_mst_set_state(b.port(p1), 3, BR_STATE_FORWARDING, nullptr), 0);
    }
    EXPECT_EQ(v1->state, BR_STATE_FORWARDING);
    EXPECT_TRUE(own_queries_pending(c)) << "forwarding enables the VLAN's context";
    EXPECT_FALSE(br_multicast_port_ctx_state_stopped(c));
    // Learning in the VLAN works from now on.
    EXPECT_EQ(br_multicast_set_querier(&br_vlan_find(b.br->vlgrp, 10)->br_mcast_ctx, 1), 0);
    p1.receive(f.at("v10_igmp2_report_1"));
    EXPECT_EQ(br_multicast_ngroups_get(c), 1u);
}

// ---- The all-snoopers groups, defaults, the adjacent group list ----

int snoopers4_users(net_device* dev)
{
    rtnl lock;
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return -1;
    for (ip_mc_list* im = in_dev->mc_list; im; im = im->next)
        if (im->group == cpu_to_be32(0xe000006au))
            return im->users;
    return 0;
}
unsigned snooper_reports(std::vector<bytes> frames)
{
    unsigned n = 0;
    for (auto& f : frames)
        n += is_all_snoopers_report(f);
    return n;
}

TEST(bridge_vlan_mcast, the_bridge_is_an_all_snooper_while_it_runs_with_snooping_on)
{
    bridge b;
    port_nic p1{1};
    ASSERT_EQ(b.add(p1), 0);
    EXPECT_EQ(snoopers4_users(b.dev), 1);
    sleep_ticks(3 * HZ);
    EXPECT_GE(snooper_reports(p1.take_all()), 1u) << "its membership reports go out of the ports";
    auto toggle = [&](bool on) {
        rtnl lock;
        EXPECT_EQ(br_multicast_toggle(b.br, on, nullptr), 0);
    };
    toggle(false);
    EXPECT_EQ(snoopers4_users(b.dev), 0);
    sleep_ticks(3 * HZ);
    EXPECT_GE(snooper_reports(p1.take_all()), 1u) << "the leaves";
    toggle(true);
    EXPECT_EQ(snoopers4_users(b.dev), 1);
    // Down, the device has left; a socket's own join of the group stays
    // through switching snooping off and on while down.
    {
        rtnl lock;
        dev_close(b.dev);
    }
    EXPECT_EQ(snoopers4_users(b.dev), 0);
    {
        rtnl lock;
        ip_mc_inc_group(__in_dev_get_rtnl(b.dev), cpu_to_be32(0xe000006au));
    }
    toggle(false);
    EXPECT_EQ(snoopers4_users(b.dev), 1) << "the socket's membership is left alone";
    toggle(true);
    EXPECT_EQ(snoopers4_users(b.dev), 1) << "switching on while down joins nothing";
    {
        rtnl lock;
        EXPECT_EQ(dev_open(b.dev, nullptr), 0);
    }
    EXPECT_EQ(snoopers4_users(b.dev), 2);
    {
        rtnl lock;
        ip_mc_dec_group(__in_dev_get_rtnl(b.dev), cpu_to_be32(0xe000006au));
    }
    EXPECT_EQ(snoopers4_users(b.dev), 1);
}

TEST(bridge_vlan_mcast, a_new_bridge_has_the_default_snooping_settings)
{
    bridge b;
    const net_bridge_mcast_ctx* c = &b.br->multicast_ctx;
    EXPECT_EQ(b.br->hash_max, 4096u);
    EXPECT_EQ(c->multicast_igmp_version, 2);
    EXPECT_EQ(c->multicast_mld_version, 1);
    EXPECT_EQ(c->multicast_querier, 0);
    EXPECT_EQ(c->multicast_router, MDB_RTR_TYPE_TEMP_QUERY);
    EXPECT_EQ(c->multicast_last_member_count, 2u);
    EXPECT_EQ(c->multicast_startup_query_count, 2u);
    EXPECT_EQ(c->multicast_query_interval, 12500u);
    EXPECT_EQ(c->multicast_startup_query_interval, 3125u);
    EXPECT_TRUE(br_multicast_enabled(b.dev));
    EXPECT_FALSE(br_opt_get(b.br, BROPT_MCAST_VLAN_SNOOPING_ENABLED));
    // A VLAN's context starts from the same defaults.
    {
        rtnl lock;
        EXPECT_EQ(br_vlan_filter_toggle(b.br, 1, nullptr), 0);
    }
    const net_bridge_mcast_ctx* v = &br_vlan_find(b.br->vlgrp, 1)->br_mcast_ctx;
    EXPECT_EQ(v->multicast_igmp_version, 2);
    EXPECT_EQ(v->multicast_querier_interval, 25500u);
    EXPECT_EQ(v->multicast_membership_interval, 26000u);
    EXPECT_EQ(v->vlan, br_vlan_find(b.br->vlgrp, 1));
    EXPECT_TRUE(br_vlan_find(b.br->vlgrp, 1)->priv_flags & BR_VLFLAG_GLOBAL_MCAST_ENABLED);
}

TEST(bridge_vlan_mcast, the_adjacent_group_list_holds_the_other_ports_groups)
{
    vrig r(false);
    r.querier(&r.b.br->multicast_ctx);
    r.p1.receive(r.f.at("igmp2_report_1"));
    r.p2.receive(r.f.at("v10_igmp2_report_2"));
    r.p2.receive(r.f.at("igmp2_report_1b"));
    list_head l;
    INIT_LIST_HEAD(&l);
    auto collect = [&](port_nic& p) {
        std::multiset<std::pair<std::string, u16>> got;
        const int n = br_multicast_list_adjacent(p.dev, &l);
        br_ip_list* e;
        br_ip_list* t;
        int seen = 0;
        list_for_each_entry_safe(e, t, &l, list) {
            char s[16];
            const u32 a = be32_to_cpu(e->addr.dst.ip4);
            snprintf(s, sizeof s, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
            got.insert({s, e->addr.vid});
            list_del(&e->list);
            kfree(e);
            seen++;
        }
        EXPECT_EQ(seen, n);
        return got;
    };
    using gs = std::multiset<std::pair<std::string, u16>>;
    EXPECT_EQ(collect(r.p3), (gs{{"239.1.2.3", 1}, {"239.1.2.3", 10}, {"239.1.2.5", 1}}));
    EXPECT_EQ(collect(r.p1), (gs{{"239.1.2.3", 10}, {"239.1.2.5", 1}})) << "not its own";
    EXPECT_EQ(br_multicast_list_adjacent(r.b.dev, &l), 0) << "not a port";
    EXPECT_EQ(br_multicast_list_adjacent(r.p1.dev, nullptr), 0);
    EXPECT_TRUE(list_empty(&l));
}

TEST(bridge_vlan_mcast, switch_drivers_hear_whether_snooping_is_off)
{
    static std::vector<std::pair<std::string, bool>> told;
    static notifier_block nb{};
    nb.notifier_call = [](notifier_block*, unsigned long event, void* ptr) {
        if (event != SWITCHDEV_PORT_ATTR_SET)
            return NOTIFY_DONE;
        auto* a = static_cast<switchdev_notifier_port_attr_info*>(ptr);
        if (a->attr->id == SWITCHDEV_ATTR_ID_BRIDGE_MC_DISABLED)
            told.emplace_back(a->info.dev->name, a->attr->u.mc_disabled);
        return NOTIFY_DONE;
    };
    told.clear();
    ASSERT_EQ(register_switchdev_blocking_notifier(&nb), 0);
    {
        bridge b;
        port_nic p1{1};
        ASSERT_EQ(b.add(p1), 0);
        auto toggle = [&](bool on) {
            rtnl lock;
            EXPECT_EQ(br_multicast_toggle(b.br, on, nullptr), 0);
            switchdev_deferred_process();
        };
        {
            rtnl lock;
            switchdev_deferred_process();
        }
        toggle(false);
        toggle(false);  // no change: nothing told
        toggle(true);
        using t = std::vector<std::pair<std::string, bool>>;
        EXPECT_EQ(told, (t{{"tp1", false}, {std::string(b.dev->name), true}, {std::string(b.dev->name), false}}));
    }
    EXPECT_EQ(unregister_switchdev_blocking_notifier(&nb), 0);
}

}  // namespace
}  // namespace brtest
