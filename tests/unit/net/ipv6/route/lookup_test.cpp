// Route lookup: nexthop scores with ND entries in each state, round robin, link state and strict
// interfaces, multipath selection and its hash, per-CPU clones, the output lookup's flags and the
// path MTU of a result.
#include "route_fixture.h"

#include <map>
#include <random>

#include <orvek/bottom_half.h>
#include <orvek/flow_dissector.h>
#include <orvek/lwtunnel.h>
#include <orvek/ndisc.h>
#include <orvek/rcupdate.h>

using namespace orvek;
using namespace rt6test;

namespace {

TEST_F(Rt6TableTest, GatewaysScoreByTheirNeighbourState)
{
    // Router A is first in the list; router B is reachable. Which one a host uses, by A's state.
    struct {
        int state;  // -1: no entry
        bool a_wins;
    } cases[] = {
        {-1, false}, {0x01, false}, {0x02, true}, {0x04, true}, {0x08, true},
        {0x10, true}, {0x20, false}, {0x40, true}, {0x80, true},
    };
    fib6_info* a_rt = add("::", 0, a.dev, "fe80::a", RTF_ADDRCONF | RTF_DEFAULT);
    fib6_info* b_rt = add("::", 0, a.dev, "fe80::b", RTF_ADDRCONF | RTF_DEFAULT);
    set_nd("fe80::b", 0x02);
    for (const auto& c : cases) {
        nd().erase(addr6("fe80::a"));
        if (c.state >= 0)
            set_nd("fe80::a", u8(c.state));
        fib6_node* fn = a_rt->node;
        rcu_assign_pointer(fn->rr_ptr, static_cast<fib6_info*>(nullptr));
        fib6_result res = lookup("2001:db8::1", 0, RT6_LOOKUP_F_REACHABLE);
        EXPECT_EQ(res.f6i, c.a_wins ? a_rt : b_rt) << "state " << c.state;
        // Without the reachability requirement the first route is used whatever its state.
        EXPECT_EQ(lookup("2001:db8::1", 0, 0).f6i, a_rt) << "state " << c.state;
    }
}

TEST_F(Rt6TableTest, UnreachableRoutersTakeTurns)
{
    fib6_info* r1 = add("::", 0, a.dev, "fe80::1", RTF_ADDRCONF | RTF_DEFAULT);
    fib6_info* r2 = add("::", 0, a.dev, "fe80::2", RTF_ADDRCONF | RTF_DEFAULT);
    fib6_node* fn = r1->node;
    EXPECT_EQ(lookup("2001:db8::1", 0, RT6_LOOKUP_F_REACHABLE).f6i, r1);
    EXPECT_EQ(fn->rr_ptr, r2);
    EXPECT_EQ(lookup("2001:db8::1", 0, RT6_LOOKUP_F_REACHABLE).f6i, r2);
    EXPECT_EQ(fn->rr_ptr, r1);
    // A failed router is skipped; when it is the only one the lookup repeats without the requirement.
    set_nd("fe80::1", 0x20);
    set_nd("fe80::2", 0x20);
    EXPECT_EQ(lookup("2001:db8::1", 0, RT6_LOOKUP_F_REACHABLE).f6i, r1);
}

TEST_F(Rt6TableTest, LinkDownAndStrictInterfaces)
{
    fib6_info* rt = add("2001:db8:1::", 48, a.dev);
    rt->fib6_nh[0].nh_common.nhc_flags |= RTNH_F_LINKDOWN;
    a.idev->conf.ignore_routes_with_linkdown = 1;
    EXPECT_EQ(lookup("2001:db8:1::5", 0, 0).f6i, net->ipv6.fib6_null_entry);
    EXPECT_EQ(lookup("2001:db8:1::5", 0, RT6_LOOKUP_F_IGNORE_LINKSTATE).f6i, rt);
    a.idev->conf.ignore_routes_with_linkdown = 0;
    EXPECT_EQ(lookup("2001:db8:1::5", 0, 0).f6i, rt);
    rt->fib6_nh[0].nh_common.nhc_flags &= ~RTNH_F_LINKDOWN;
    // Another interface: accepted with a lower score, refused when the interface is strict.
    EXPECT_EQ(lookup("2001:db8:1::5", b.dev->ifindex, 0).f6i, rt);
    EXPECT_EQ(lookup("2001:db8:1::5", b.dev->ifindex, RT6_LOOKUP_F_IFACE).f6i, net->ipv6.fib6_null_entry);
    EXPECT_EQ(lookup("2001:db8:1::5", a.dev->ifindex, RT6_LOOKUP_F_IFACE).f6i, rt);
    // A dead nexthop is never used.
    rt->fib6_nh[0].nh_common.nhc_flags |= RTNH_F_DEAD;
    EXPECT_EQ(lookup("2001:db8:1::5", 0, 0).f6i, net->ipv6.fib6_null_entry);
    rt->fib6_nh[0].nh_common.nhc_flags &= ~RTNH_F_DEAD;
}

TEST_F(Rt6TableTest, FlowsSpreadOverSiblingsByWeight)
{
    fib6_info* m[3] = {add("2001:db8:2::", 48, a.dev, "fe80::21"), add("2001:db8:2::", 48, a.dev, "fe80::22"),
                       add("2001:db8:2::", 48, a.dev, "fe80::23")};
    ASSERT_EQ(m[0]->sibling_count, 2u);
    // Weights 1, 2, 1 as upper bounds over the 31-bit hash space.
    const double w[3] = {0.25, 0.5, 0.25};
    double acc = 0;
    for (int i = 0; i < 3; i++) {
        acc += w[i];
        atomic_set(&m[i]->fib6_nh->nh_common.nhc_upper_bound, i == 2 ? 0x7fffffff : int(acc * 0x80000000u) - 1);
    }
    std::mt19937 rng(7);
    const int flows = 100000;
    int hits[3] = {};
    fib6_result base = lookup("2001:db8:2::1", 0, 0);
    ASSERT_EQ(base.f6i, m[0]);
    for (int i = 0; i < flows; i++) {
        flowi6 fl6{};
        fl6.daddr = addr6("2001:db8:2::1");
        for (int k = 0; k < 4; k++)
            fl6.saddr.s6_addr32[k] = be32(rng());
        fl6.flowi6_proto = 17;
        fib6_result res = base;
        rcu_read_lock();
        fib6_select_path(net, &res, &fl6, 0, false, nullptr, 0);
        rcu_read_unlock();
        for (int k = 0; k < 3; k++)
            hits[k] += res.f6i == m[k];
    }
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(double(hits[k]) / flows, w[k], 0.01) << k;
}

TEST_F(Rt6TableTest, FieldsOutsideThePolicyNeverMoveAFlow)
{
    std::mt19937 rng(3);
    struct {
        int policy;
        u32 fields;
        bool vary_ports, vary_label;
    } cases[] = {
        {0, 0, true, false},      // layer 3: ports do not count
        {1, 0, false, true},      // layer 4: the flow label does not count
        {3, 0x03, true, true},    // addresses only
        {3, 0x33, false, true},   // addresses and ports
    };
    for (const auto& c : cases) {
        net->ipv6.sysctl_multipath_hash_policy = u8(c.policy);
        net->ipv6.sysctl_multipath_hash_fields = c.fields ? c.fields : 0x7;
        for (int i = 0; i < 200; i++) {
            flowi6 fl6{};
            for (int k = 0; k < 4; k++) {
                fl6.saddr.s6_addr32[k] = be32(rng());
                fl6.daddr.s6_addr32[k] = be32(rng());
            }
            fl6.flowi6_proto = 6;
            fl6.fl6_sport = be16(u16(rng()));
            fl6.fl6_dport = be16(u16(rng()));
            fl6.flowlabel = cpu_to_be32(rng() & 0xfffff);
            u32 h = rt6_multipath_hash(net, &fl6, nullptr, nullptr);
            EXPECT_LE(h, 0x7fffffffu);
            flowi6 moved = fl6;
            if (c.vary_ports) {
                moved.fl6_sport = be16(u16(rng()));
                moved.fl6_dport = be16(u16(rng()));
            }
            if (c.vary_label)
                moved.flowlabel = cpu_to_be32(rng() & 0xfffff);
            ASSERT_EQ(rt6_multipath_hash(net, &moved, nullptr, nullptr), h) << "policy " << c.policy;
        }
    }
    // The fields inside the policy do move flows.
    net->ipv6.sysctl_multipath_hash_policy = 1;
    flowi6 f1{}, f2{};
    f1.daddr = f2.daddr = addr6("2001:db8::1");
    f1.fl6_sport = cpu_to_be16(1000);
    f2.fl6_sport = cpu_to_be16(1001);
    EXPECT_NE(rt6_multipath_hash(net, &f1, nullptr, nullptr), rt6_multipath_hash(net, &f2, nullptr, nullptr));
    net->ipv6.sysctl_multipath_hash_policy = 9;
    EXPECT_EQ(rt6_multipath_hash(net, &f1, nullptr, nullptr), 0u);
}

TEST_F(Rt6TableTest, PacketHashes)
{
    // Policy 1 with a layer-4 hash on the packet: that hash, shifted.
    net->ipv6.sysctl_multipath_hash_policy = 1;
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 32);
    auto* h = reinterpret_cast<ipv6hdr*>(skb_put(skb, 40 + 8 + 40));
    std::memset(h, 0, 88);
    h->version_prio = 0x60;
    h->nexthdr = 58;
    h->saddr = addr6("2001:db8:9::1");
    h->daddr = addr6("2001:db8:1::2");
    u8* icmp = reinterpret_cast<u8*>(h + 1);
    icmp[0] = 1;  // destination unreachable
    auto* inner = reinterpret_cast<ipv6hdr*>(icmp + 8);
    inner->version_prio = 0x60;
    inner->flow_lbl[2] = 0x42;
    inner->nexthdr = 17;
    inner->saddr = addr6("2001:db8:1::2");
    inner->daddr = addr6("2001:db8:7::7");
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(0x86DD);
    skb->l4_hash = 1;
    skb->hash = 0x12345679;
    EXPECT_EQ(rt6_multipath_hash(net, nullptr, skb, nullptr), 0x12345679u >> 1);
    skb->l4_hash = 0;

    // Policy 0: an ICMPv6 error is hashed on the packet it quotes.
    net->ipv6.sysctl_multipath_hash_policy = 0;
    flowi6 quoted{};
    quoted.saddr = inner->saddr;
    quoted.daddr = inner->daddr;
    quoted.flowlabel = cpu_to_be32(0x42);
    quoted.flowi6_proto = 17;
    EXPECT_EQ(rt6_multipath_hash(net, nullptr, skb, nullptr), rt6_multipath_hash(net, &quoted, nullptr, nullptr));
    icmp[0] = 128;  // an echo request is hashed on its own header
    flowi6 own{};
    own.saddr = h->saddr;
    own.daddr = h->daddr;
    own.flowi6_proto = 58;
    EXPECT_EQ(rt6_multipath_hash(net, nullptr, skb, nullptr), rt6_multipath_hash(net, &own, nullptr, nullptr));
    kfree_skb(skb);
}

// Policy 3 with inner fields only: an encapsulated packet is hashed on its inner header, though
// no outer field asks for the outer dissection that would have found the encapsulation.
TEST_F(Rt6TableTest, CustomHashWithInnerFieldsOnly)
{
    net->ipv6.sysctl_multipath_hash_policy = 3;
    net->ipv6.sysctl_multipath_hash_fields = 0x40 | 0x80;
    auto hash_of = [&](const char* inner_src, const char* inner_dst) {
        sk_buff* skb = alloc_skb(256, GFP_KERNEL);
        skb_reserve(skb, 32);
        auto* h = reinterpret_cast<ipv6hdr*>(skb_put(skb, 40 + 40 + 8));
        std::memset(h, 0, 88);
        h->version_prio = 0x60;
        h->payload_len = cpu_to_be16(48);
        h->nexthdr = 41;  // IPv6 in IPv6
        h->hop_limit = 64;
        h->saddr = addr6("2001:db8:9::1");
        h->daddr = addr6("2001:db8:1::2");
        auto* inner = h + 1;
        inner->version_prio = 0x60;
        inner->payload_len = cpu_to_be16(8);
        inner->nexthdr = 17;
        inner->hop_limit = 64;
        inner->saddr = addr6(inner_src);
        inner->daddr = addr6(inner_dst);
        skb_reset_network_header(skb);
        skb->protocol = cpu_to_be16(0x86DD);
        u32 v = rt6_multipath_hash(net, nullptr, skb, nullptr);
        kfree_skb(skb);
        return v;
    };
    u32 h1 = hash_of("2001:db8:a::1", "2001:db8:b::1");
    u32 h2 = hash_of("2001:db8:a::2", "2001:db8:b::1");
    u32 h3 = hash_of("2001:db8:a::1", "2001:db8:b::2");
    EXPECT_NE(h1, h2);
    EXPECT_NE(h1, h3);
    EXPECT_EQ(hash_of("2001:db8:a::1", "2001:db8:b::1"), h1);
}

TEST_F(Rt6TableTest, FlowsReuseTheNexthopClone)
{
    all.forwarding = 1;
    fib6_info* rt = add("2001:db8:3::", 48, a.dev);
    flowi6 fl6{};
    fl6.daddr = addr6("2001:db8:3::9");
    fl6.flowi6_oif = 0;
    rt6_info* e1 = ip6_pol_route(net, tb, 0, &fl6, nullptr, 0);
    rt6_info* e2 = ip6_pol_route(net, tb, 0, &fl6, nullptr, 0);
    EXPECT_EQ(e1, e2);
    EXPECT_EQ(e1, *rt->fib6_nh[0].pcpu_routes);
    EXPECT_TRUE(e1->flags & RTF_PCPU);
    EXPECT_EQ(e1->from, rt);
    EXPECT_TRUE(e1->dst.dst_flags & DST_FLAG_NOCOUNT);
    EXPECT_EQ(ip6_dst_check(&e1->dst, u32(rt->node->sernum)), &e1->dst);
    dst_release(&e1->dst);
    dst_release(&e2->dst);

    // A caller resolving the neighbour itself gets a private host entry.
    fl6.flowi6_flags = FLOWI_FLAG_KNOWN_NH;
    rt6_info* own = ip6_pol_route(net, tb, 0, &fl6, nullptr, 0);
    EXPECT_NE(own, e1);
    EXPECT_TRUE(own->flags & RTF_CACHE);
    EXPECT_EQ(own->dst_key.plen, 128);
    EXPECT_NE(own->dst.uncached_owner, nullptr);
    dst_release(&own->dst);

    // Without memory for it the null entry answers, with a reference only when one is asked for.
    unsigned before = rcuref_read(&net->ipv6.ip6_null_entry->dst.refs);
    st().dst_alloc_failures = 1;
    rcu_read_lock();
    rt6_info* noref = ip6_pol_route(net, tb, 0, &fl6, nullptr, RT6_LOOKUP_F_DST_NOREF);
    rcu_read_unlock();
    EXPECT_EQ(noref, net->ipv6.ip6_null_entry);
    EXPECT_EQ(rcuref_read(&net->ipv6.ip6_null_entry->dst.refs), before);
    st().dst_alloc_failures = 1;
    rt6_info* held = ip6_pol_route(net, tb, 0, &fl6, nullptr, 0);
    EXPECT_EQ(held, net->ipv6.ip6_null_entry);
    EXPECT_EQ(rcuref_read(&net->ipv6.ip6_null_entry->dst.refs), before + 1);
    dst_release(&held->dst);

    // Nothing matches: the null entry.
    fl6 = {};
    fl6.daddr = addr6("2001:db8:4::1");
    rt6_info* none = ip6_pol_route(net, tb, 0, &fl6, nullptr, 0);
    EXPECT_EQ(none, net->ipv6.ip6_null_entry);
    dst_release(&none->dst);
}

TEST_F(Rt6TableTest, OutputLookupFlags)
{
    all.forwarding = 1;
    add("2001:db8:5::", 48, b.dev);
    flowi6 fl6{};
    fl6.daddr = addr6("2001:db8:5::1");
    dst_entry* dst = ip6_route_output(net, nullptr, &fl6);
    EXPECT_EQ(dst->device, b.dev);
    EXPECT_EQ(fl6.flowi6_iif, LOOPBACK_IFINDEX);
    dst_release(dst);
    // An output interface without a source is strict: the route on the other device does not do.
    fl6 = {};
    fl6.daddr = addr6("2001:db8:5::1");
    fl6.flowi6_oif = a.dev->ifindex;
    dst = ip6_route_output(net, nullptr, &fl6);
    EXPECT_EQ(dst_rt6_info(dst), net->ipv6.ip6_null_entry);
    dst_release(dst);
    // With a source it is not.
    fl6.saddr = addr6("2001:db8:5::77");
    dst = ip6_route_output(net, nullptr, &fl6);
    EXPECT_EQ(dst->device, b.dev);
    dst_release(dst);
    // rt6_lookup hands out entries only for routes without errors.
    in6_addr d = addr6("2001:db8:5::2");
    rt6_info* rt = rt6_lookup(net, &d, nullptr, 0, nullptr, 0);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->dst.device, b.dev);
    dst_release(&rt->dst);
    in6_addr none = addr6("2001:db8:6::2");
    EXPECT_EQ(rt6_lookup(net, &none, nullptr, 0, nullptr, 0), nullptr);
}

TEST_F(Rt6TableTest, PathMtuOfAResult)
{
    fib6_info* on_a = route("2001:db8::", 64, a.dev);
    fib6_info* on_b = route("2001:db8::", 64, b.dev);
    in6_addr d = addr6("2001:db8::1");
    fib6_result ra = result(on_a), rb = result(on_b);
    EXPECT_EQ(ip6_mtu_from_fib6(&ra, &d, nullptr), 1500u);
    EXPECT_EQ(ip6_mtu_from_fib6(&rb, &d, nullptr), 1280u) << "no IPv6 state";
    a.idev->conf.mtu = 70000;
    EXPECT_EQ(ip6_mtu_from_fib6(&ra, &d, nullptr), 65575u);
    a.idev->conf.mtu = 1500;
    // A locked MTU metric is taken as it is, uncapped.
    fib6_metric_set(on_b, RTAX_MTU, 70000);
    fib6_metric_set(on_b, RTAX_LOCK, 1u << RTAX_MTU);
    EXPECT_EQ(ip6_mtu_from_fib6(&rb, &d, nullptr), 70000u);
    // A tunnel on the nexthop takes its headroom off either kind of value.
    lwtunnel_state tun{};
    tun.redirect_flags = LWTUNNEL_STATE_OUTPUT_REDIRECT;
    tun.extra_headroom = 40;
    rb.nh->nh_common.nhc_lwtstate = &tun;
    EXPECT_EQ(ip6_mtu_from_fib6(&rb, &d, nullptr), 70000u - 40);
    fib6_metric_set(on_b, RTAX_LOCK, 0);
    EXPECT_EQ(ip6_mtu_from_fib6(&rb, &d, nullptr), 1280u - 40);
    rb.nh->nh_common.nhc_lwtstate = nullptr;
}

}  // namespace

namespace {

TEST_F(Rt6TableTest, InputRoutesAreBorrowedClones)
{
    all.forwarding = 1;
    fib6_info* rt = add("2001:db8:c::", 48, b.dev);
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 32);
    auto* h = reinterpret_cast<ipv6hdr*>(skb_put(skb, sizeof(ipv6hdr)));
    std::memset(h, 0, sizeof(*h));
    h->version_prio = 0x60;
    h->nexthdr = 17;
    h->saddr = addr6("2001:db8:1::9");
    h->daddr = addr6("2001:db8:c::1");
    skb_reset_network_header(skb);
    skb->dev = a.dev;
    skb->iif = a.dev->ifindex;
    rcu_read_lock();
    ip6_route_input(skb);
    dst_entry* dst = skb_dst(skb);
    ASSERT_NE(dst, nullptr);
    EXPECT_TRUE(skb_dst_is_noref(skb));
    EXPECT_EQ(dst, &(*rt->fib6_nh[0].pcpu_routes)->dst);
    EXPECT_EQ(dst->input_fn, ip6_forward);
    EXPECT_EQ(dst->device, b.dev);
    rcu_read_unlock();
    // A link-local destination must be on the receiving interface: the route on b does not do.
    h->daddr = addr6("fe80::1");
    add("fe80::", 64, b.dev);
    rcu_read_lock();
    ip6_route_input(skb);
    EXPECT_EQ(dst_rt6_info(skb_dst(skb)), net->ipv6.ip6_null_entry);
    rcu_read_unlock();
    // The receiving interface is the packet's device, also when a layer above handed the packet
    // on to another device after it arrived (its arrival index stays that of a).
    skb->dev = b.dev;
    rcu_read_lock();
    ip6_route_input(skb);
    ASSERT_NE(skb_dst(skb), nullptr);
    EXPECT_NE(dst_rt6_info(skb_dst(skb)), net->ipv6.ip6_null_entry);
    EXPECT_EQ(skb_dst(skb)->device, b.dev);
    rcu_read_unlock();
    kfree_skb(skb);
}

}  // namespace
