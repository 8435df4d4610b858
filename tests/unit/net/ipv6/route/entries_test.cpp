// Route entries: entries made from routes, their checks, MTU and MSS, the reject handlers,
// blackhole copies and the ICMPv6 host routes.
#include "route_fixture.h"

#include <orvek/jiffies.h>
#include <orvek/rcupdate.h>

using namespace orvek;
using namespace rt6test;

namespace {

// A packet with an IPv6 header for daddr, received on dev.
sk_buff* packet(net_device* dev, const char* daddr)
{
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 64);
    auto* h = reinterpret_cast<ipv6hdr*>(skb_put(skb, sizeof(ipv6hdr)));
    std::memset(h, 0, sizeof(*h));
    h->version_prio = 0x60;
    h->hop_limit = 64;
    h->saddr = addr6("2001:db8:1::2");
    h->daddr = addr6(daddr);
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(0x86DD);
    skb->dev = dev;
    return skb;
}

}  // namespace

TEST_F(Rt6Test, HandlersAndErrorsFollowTheRouteType)
{
    struct {
        const char* dst;
        u8 type;
        u32 flags;
        int (*input)(sk_buff*);
        int (*output)(struct net*, struct sock*, sk_buff*);
        int error;
    } cases[] = {
        {"2001:db8::", RTN_UNICAST, 0, ip6_forward, ip6_output, 0},
        {"2001:db8::1", RTN_LOCAL, 0, ip6_input, ip6_output, 0},
        {"2001:db8::", RTN_ANYCAST, 0, ip6_input, ip6_output, 0},
        {"ff02::", RTN_MULTICAST, 0, ip6_mc_input, ip6_output, 0},
        {"2001:db8::", RTN_BLACKHOLE, RTF_REJECT, dst_discard, dst_discard_out, -EINVAL},
        {"2001:db8::", RTN_UNREACHABLE, RTF_REJECT, ip6_pkt_discard, ip6_pkt_discard_out, -EHOSTUNREACH},
        {"2001:db8::", RTN_PROHIBIT, RTF_REJECT, ip6_pkt_prohibit, ip6_pkt_prohibit_out, -EACCES},
        {"2001:db8::", RTN_THROW, RTF_REJECT, ip6_pkt_discard, ip6_pkt_discard_out, -EAGAIN},
        {"2001:db8::", RTN_POLICY_FAILED, RTF_REJECT, ip6_pkt_policy_failed, ip6_pkt_policy_failed_out, -EACCES},
    };
    for (const auto& c : cases) {
        fib6_info* f6i = route(c.dst, 64, a.dev, nullptr, c.type, c.flags);
        fib6_result res = result(f6i);
        rcu_read_lock();
        rt6_info* rt = ip6_create_rt_rcu(&res);
        rcu_read_unlock();
        ASSERT_NE(rt, init_net.ipv6.ip6_null_entry);
        EXPECT_EQ(rt->dst.input_fn, c.input) << int(c.type);
        EXPECT_EQ(rt->dst.output_fn, c.output) << int(c.type);
        EXPECT_EQ(rt->dst.route_error, c.error) << int(c.type);
        EXPECT_EQ(rt->dst.validity, DST_OBSOLETE_FORCE_CHK);
        EXPECT_EQ(rt->from, f6i);
        EXPECT_EQ(rt->idev, a.idev);
        EXPECT_EQ(refcount_read(&f6i->refcnt), 2u);
        dst_release(&rt->dst);
    }
    rcu_barrier();
    for (fib6_info* f6i : routes)
        EXPECT_EQ(refcount_read(&f6i->refcnt), 1u) << "the entry's origin reference was given back";
    EXPECT_EQ(ip6_rt_type_to_error(RTN_NAT), -EINVAL);
    EXPECT_EQ(ip6_rt_type_to_error(RTN_XRESOLVE), -EINVAL);
    EXPECT_EQ(ip6_rt_type_to_error(RTN_BROADCAST), 0);
}

TEST_F(Rt6Test, EntriesShareTheRouteMetricsAndCopyTheGateway)
{
    fib6_info* f6i = route("2001:db8:5::", 48, a.dev, "fe80::1", RTN_UNICAST, RTF_EXPIRES);
    f6i->expires = jiffies + 100 * HZ;
    fib6_metric_set(f6i, RTAX_MTU, 1400);
    ASSERT_NE(f6i->metrics, &default_metrics);
    fib6_result res = result(f6i);
    rcu_read_lock();
    rt6_info* rt = ip6_create_rt_rcu(&res);
    rcu_read_unlock();
    EXPECT_TRUE(rt->flags & RTF_GATEWAY);
    EXPECT_FALSE(rt->flags & RTF_EXPIRES);
    EXPECT_TRUE(ipv6_addr_equal(&rt->gateway, &f6i->fib6_nh[0].nh_common.nhc_gw.ipv6));
    EXPECT_EQ(rt->dst_key.plen, 48);
    EXPECT_TRUE(dst_metrics_read_only(&rt->dst));
    EXPECT_EQ(dst_mtu(&rt->dst), 1400u);
    EXPECT_EQ(refcount_read(&f6i->metrics->refcnt), 2u);
    // A write copies: the route's own record is untouched.
    u32* m = dst_metrics_write_ptr(&rt->dst);
    ASSERT_NE(m, nullptr);
    m[RTAX_MTU - 1] = 1300;
    EXPECT_EQ(f6i->metrics->metrics[RTAX_MTU - 1], 1400u);
    EXPECT_EQ(refcount_read(&f6i->metrics->refcnt), 1u);
    EXPECT_EQ(dst_mtu(&rt->dst), 1300u);
    dst_release(&rt->dst);
    rcu_barrier();
    EXPECT_EQ(refcount_read(&f6i->refcnt), 1u);
}

TEST_F(Rt6Test, ADyingRouteGivesTheNullEntry)
{
    fib6_info* f6i = route("2001:db8::", 64, a.dev);
    refcount_set(&f6i->refcnt, 0);
    fib6_result res = result(f6i);
    rt6_info* null = init_net.ipv6.ip6_null_entry;
    rcu_read_lock();
    rt6_info* rt = ip6_create_rt_rcu(&res);
    rt6_info* clone = ip6_rt_cache_alloc(&res, &f6i->dst.addr, nullptr);
    rcu_read_unlock();
    EXPECT_EQ(rt, null);
    EXPECT_EQ(clone, nullptr);
    dst_release(&rt->dst);
    refcount_set(&f6i->refcnt, 1);
}

TEST_F(Rt6Test, CacheClonesAreHostEntries)
{
    fib6_info* onlink = route("2001:db8:7::", 64, a.dev);
    onlink->src.addr = addr6("2001:db8:99::");
    onlink->src.plen = 48;
    fib6_info* via = route("2001:db8:8::", 64, a.dev, "fe80::9");
    fib6_info* local = route("2001:db8:9::1", 128, a.dev, nullptr, RTN_LOCAL, RTF_LOCAL);
    in6_addr d = addr6("2001:db8:7::"), s = addr6("2001:db8:99::5");
    fib6_result r1 = result(onlink), r2 = result(via), r3 = result(local);
    rcu_read_lock();
    rt6_info* c1 = ip6_rt_cache_alloc(&r1, &d, &s);
    in6_addr d2 = addr6("2001:db8:8::");
    rt6_info* c2 = ip6_rt_cache_alloc(&r2, &d2, &s);
    in6_addr d3 = addr6("2001:db8:9::1");
    rt6_info* c3 = ip6_rt_cache_alloc(&r3, &d3, nullptr);
    rcu_read_unlock();
    ASSERT_TRUE(c1 && c2 && c3);
    // The subnet-router anycast address of an on-link prefix; the source-specific key is the flow's.
    EXPECT_EQ(c1->flags & (RTF_CACHE | RTF_ANYCAST), RTF_CACHE | RTF_ANYCAST);
    EXPECT_EQ(c1->dst_key.plen, 128);
    EXPECT_EQ(c1->src_key.plen, 128);
    EXPECT_TRUE(ipv6_addr_equal(&c1->src_key.addr, &s));
    // Through a gateway: neither.
    EXPECT_EQ(c2->flags & (RTF_CACHE | RTF_ANYCAST | RTF_GATEWAY), RTF_CACHE | RTF_GATEWAY);
    EXPECT_EQ(c2->src_key.plen, 0);
    // A local destination is received on loopback.
    EXPECT_EQ(c3->dst.device, init_net.loopback_dev);
    EXPECT_EQ(c3->dst.input_fn, ip6_input);
    for (rt6_info* c : {c1, c2, c3})
        dst_release(&c->dst);
}

TEST_F(Rt6Test, ChecksFollowSerialNumbersAndExpiry)
{
    fib6_node fn{};
    fn.sernum = 5;
    fib6_info* f6i = route("2001:db8::", 64, a.dev);
    f6i->node = &fn;
    fib6_result res = result(f6i);
    rcu_read_lock();
    rt6_info* pcpu = ip6_create_rt_rcu(&res);
    rt6_info* nhobj = ip6_create_rt_rcu(&res);
    rt6_info* exc = ip6_rt_cache_alloc(&res, &f6i->dst.addr, nullptr);
    rcu_read_unlock();
    pcpu->flags |= RTF_PCPU;

    EXPECT_EQ(ip6_dst_check(&pcpu->dst, 5), &pcpu->dst);
    EXPECT_EQ(ip6_dst_check(&pcpu->dst, 6), nullptr);
    EXPECT_EQ(ip6_dst_check(&exc->dst, 5), &exc->dst);
    EXPECT_EQ(ip6_dst_check(&exc->dst, 4), nullptr);

    // The origin gains an expiry: in the future it still passes, in the past neither passes.
    f6i->flags |= RTF_EXPIRES;
    f6i->expires = jiffies + HZ;
    EXPECT_EQ(ip6_dst_check(&pcpu->dst, 5), &pcpu->dst);
    EXPECT_EQ(ip6_dst_check(&exc->dst, 5), &exc->dst);
    f6i->expires = jiffies - 1;
    EXPECT_EQ(ip6_dst_check(&pcpu->dst, 5), nullptr);
    EXPECT_EQ(ip6_dst_check(&exc->dst, 5), nullptr);
    f6i->flags &= ~RTF_EXPIRES;

    // An exception clone's own expiry decides for it.
    exc->flags |= RTF_EXPIRES;
    exc->dst.expiry = jiffies - 1;
    EXPECT_EQ(ip6_dst_check(&exc->dst, 5), nullptr);
    exc->dst.expiry = jiffies + HZ;
    EXPECT_EQ(ip6_dst_check(&exc->dst, 5), &exc->dst);

    // An entry of a nexthop-object route lives while the namespace counter keeps its value.
    int now = atomic_read(&init_net.ipv6.fib6_sernum);
    nhobj->sernum = now;
    for (u32 cookie : {0u, 5u, u32(now)})
        EXPECT_EQ(ip6_dst_check(&nhobj->dst, cookie), &nhobj->dst);
    atomic_set(&init_net.ipv6.fib6_sernum, now + 1);
    for (u32 cookie : {0u, 5u, u32(now), u32(now + 1)})
        EXPECT_EQ(ip6_dst_check(&nhobj->dst, cookie), nullptr);
    atomic_set(&init_net.ipv6.fib6_sernum, now);

    // A route out of the tree fails every cookie.
    f6i->node = nullptr;
    EXPECT_EQ(ip6_dst_check(&pcpu->dst, 5), nullptr);
    for (rt6_info* rt : {pcpu, nhobj, exc})
        dst_release(&rt->dst);
}

TEST_F(Rt6Test, MtuAndAdvertisedMss)
{
    fib6_info* f6i = route("2001:db8::", 64, a.dev);
    fib6_info* other = route("2001:db8::", 64, b.dev);
    fib6_result ra = result(f6i), rb = result(other);
    rcu_read_lock();
    rt6_info* on_a = ip6_create_rt_rcu(&ra);
    rt6_info* on_b = ip6_create_rt_rcu(&rb);
    rcu_read_unlock();
    EXPECT_EQ(ip6_mtu(&on_a->dst), 1500u);
    EXPECT_EQ(ip6_mtu(&on_b->dst), 1280u) << "a device without IPv6 state";
    u32* m = dst_metrics_write_ptr(&on_b->dst);
    ASSERT_NE(m, nullptr);
    struct {
        u32 metric;
        unsigned mtu;
        unsigned advmss;
    } cases[] = {
        {1280, 1280, 1220},
        {1500, 1500, 1440},
        {65575, 65575, 65515},
        {70000, 65575, 65515},
    };
    for (const auto& c : cases) {
        m[RTAX_MTU - 1] = c.metric;
        EXPECT_EQ(ip6_mtu(&on_b->dst), c.mtu) << c.metric;
        EXPECT_EQ(ip6_default_advmss(&on_b->dst), c.advmss) << c.metric;
    }
    m[RTAX_MTU - 1] = 1280;
    init_net.ipv6.ip6_rt_min_advmss = 1300;
    EXPECT_EQ(ip6_default_advmss(&on_b->dst), 1300u);
    init_net.ipv6.ip6_rt_min_advmss = 1220;

    // The blackhole copy's MTU slot does not cap: 65600 gives 65534, not 65540.
    dst_entry* bh = ip6_blackhole_route(&init_net, &on_b->dst);
    ASSERT_FALSE(IS_ERR(bh));
    u32* bm = dst_metrics_write_ptr(bh);
    ASSERT_NE(bm, nullptr);
    bm[RTAX_MTU - 1] = 65600;
    EXPECT_EQ(ip6_default_advmss(bh), 65534u);
    dst_release(bh);
    dst_release(&on_a->dst);
}

TEST_F(Rt6Test, BlackholeCopiesTheEntry)
{
    fib6_info* f6i = route("2001:db8:4::", 64, a.dev, "fe80::4");
    f6i->src.addr = addr6("2001:db8:77::");
    f6i->src.plen = 56;
    fib6_metric_set(f6i, RTAX_HOPLIMIT, 9);
    fib6_result res = result(f6i);
    rcu_read_lock();
    rt6_info* rt = ip6_create_rt_rcu(&res);
    rcu_read_unlock();
    rt->flags |= RTF_PCPU;
    dst_hold(&rt->dst);
    dst_entry* bh = ip6_blackhole_route(&init_net, &rt->dst);
    ASSERT_FALSE(IS_ERR(bh));
    rt6_info* b6 = dst_rt6_info(bh);
    EXPECT_EQ(bh->family_ops, &ip6_dst_blackhole_ops);
    EXPECT_EQ(bh->device, init_net.loopback_dev);
    EXPECT_EQ(bh->validity, DST_OBSOLETE_DEAD);
    EXPECT_EQ(bh->input_fn, dst_discard);
    EXPECT_EQ(bh->output_fn, dst_discard_out);
    EXPECT_EQ(dst_metric(bh, RTAX_HOPLIMIT), 9u);
    EXPECT_EQ(b6->flags, (rt->flags & ~RTF_PCPU));
    EXPECT_EQ(b6->from, nullptr);
    EXPECT_TRUE(ipv6_addr_equal(&b6->gateway, &rt->gateway));
    EXPECT_EQ(b6->dst_key.plen, 64);
    EXPECT_EQ(b6->src_key.plen, 56);
    EXPECT_EQ(ip6_dst_check(bh, 0), nullptr) << "no origin";
    dst_release(bh);
    dst_release(&rt->dst);
    rcu_barrier();
    EXPECT_EQ(refcount_read(&f6i->refcnt), 1u) << "the given entry's reference was released";
}

TEST_F(Rt6Test, HostRoutesForNeighbourDiscovery)
{
    flowi6 fl6{};
    fl6.daddr = addr6("fe80::42");
    dst_entry* none = icmp6_dst_alloc(b.dev, &fl6);
    EXPECT_EQ(PTR_ERR(none), -ENODEV);
    dst_entry* dst = icmp6_dst_alloc(a.dev, &fl6);
    ASSERT_FALSE(IS_ERR(dst));
    rt6_info* rt = dst_rt6_info(dst);
    EXPECT_EQ(dst->device, a.dev);
    EXPECT_EQ(dst->input_fn, ip6_input);
    EXPECT_EQ(dst->output_fn, ip6_output);
    EXPECT_EQ(rt->idev, a.idev);
    EXPECT_TRUE(ipv6_addr_equal(&rt->gateway, &fl6.daddr));
    EXPECT_EQ(rt->dst_key.plen, 128);
    EXPECT_EQ(dst_metric(dst, RTAX_HOPLIMIT), 0u);
    EXPECT_NE(dst->uncached_owner, nullptr);
    EXPECT_EQ(ip6_dst_check(dst, 0), nullptr) << "no origin route";
    dst_release(dst);
    rcu_barrier();
    // (the wire's destructor checks that the device state's reference came back)
}

TEST_F(Rt6Test, RejectHandlersAnswerAndDrop)
{
    struct {
        u8 type;
        bool output;
        const char* daddr;
        int code;
        skb_drop_reason reason;
    } cases[] = {
        {RTN_UNREACHABLE, false, "2001:db8::5", 0, SKB_DROP_REASON_IP_INNOROUTES},
        {RTN_UNREACHABLE, true, "2001:db8::5", 0, SKB_DROP_REASON_IP_OUTNOROUTES},
        {RTN_PROHIBIT, false, "2001:db8::5", 1, SKB_DROP_REASON_IP_INNOROUTES},
        {RTN_PROHIBIT, false, "::", 1, SKB_DROP_REASON_IP_INADDRERRORS},
        {RTN_PROHIBIT, true, "2001:db8::5", 1, SKB_DROP_REASON_IP_OUTNOROUTES},
        {RTN_POLICY_FAILED, false, "2001:db8::5", 5, SKB_DROP_REASON_IP_INNOROUTES},
        {RTN_POLICY_FAILED, true, "2001:db8::5", 5, SKB_DROP_REASON_IP_OUTNOROUTES},
    };
    for (const auto& c : cases) {
        fib6_info* f6i = route("2001:db8::", 64, a.dev, nullptr, c.type, RTF_REJECT);
        fib6_result res = result(f6i);
        rcu_read_lock();
        rt6_info* rt = ip6_create_rt_rcu(&res);
        rcu_read_unlock();
        st().icmp.clear();
        st().drops.clear();
        sk_buff* skb = packet(b.dev, c.daddr);
        skb_dst_set(skb, &rt->dst);
        int r = c.output ? rt->dst.output_fn(&init_net, nullptr, skb) : rt->dst.input_fn(skb);
        EXPECT_EQ(r, 0);
        ASSERT_EQ(st().icmp.size(), 1u) << int(c.type);
        EXPECT_EQ(st().icmp[0].type, ICMPV6_DEST_UNREACH);
        EXPECT_EQ(st().icmp[0].code, c.code) << int(c.type) << c.output;
        ASSERT_EQ(st().drops.size(), 1u);
        EXPECT_EQ(st().drops[0], int(c.reason)) << int(c.type) << c.output << c.daddr;
    }
    rcu_barrier();
}

TEST_F(Rt6Test, DestroyGivesBackTheOriginAndState)
{
    fib6_info* f6i = route("2001:db8::", 64, a.dev);
    fib6_metric_set(f6i, RTAX_MTU, 1400);
    fib6_result res = result(f6i);
    rcu_read_lock();
    rt6_info* rt = ip6_create_rt_rcu(&res);
    rcu_read_unlock();
    EXPECT_EQ(refcount_read(&a.idev->refcnt), 2u);
    EXPECT_EQ(refcount_read(&f6i->metrics->refcnt), 2u);
    // Never linked: unlinking changes nothing.
    rt6_uncached_list_del(rt);
    rt6_uncached_list_add(rt);
    EXPECT_NE(rt->dst.uncached_owner, nullptr);
    dst_release(&rt->dst);
    rcu_barrier();
    EXPECT_EQ(refcount_read(&a.idev->refcnt), 1u);
    EXPECT_EQ(refcount_read(&f6i->metrics->refcnt), 1u);
    EXPECT_EQ(refcount_read(&f6i->refcnt), 1u);
}

TEST_F(Rt6Test, HoldSafeFallsBackToTheNullEntry)
{
    fib6_info* f6i = route("2001:db8::", 64, a.dev);
    fib6_result res = result(f6i);
    rcu_read_lock();
    rt6_info* rt = ip6_create_rt_rcu(&res);
    rcu_read_unlock();
    rt6_info* slot = rt;
    EXPECT_TRUE(ip6_hold_safe(&init_net, &slot));
    EXPECT_EQ(slot, rt);
    dst_release(&rt->dst);
    dst_release(&rt->dst);  // the last reference: the entry is dying now
    slot = rt;
    rcu_read_lock();
    EXPECT_FALSE(ip6_hold_safe(&init_net, &slot));
    EXPECT_EQ(slot, init_net.ipv6.ip6_null_entry);
    dst_release(&slot->dst);
    slot = rt;
    EXPECT_FALSE(ip6_hold_safe(nullptr, &slot));
    EXPECT_EQ(slot, nullptr);
    rcu_read_unlock();
    rcu_barrier();
}

TEST_F(Rt6Test, LinkFailureAnswersAndInvalidatesDefaultRoutes)
{
    fib6_node fn{};
    fn.sernum = 9;
    fib6_info* dflt = route("::", 0, a.dev, "fe80::1", RTN_UNICAST, RTF_DEFAULT | RTF_ADDRCONF);
    dflt->node = &fn;
    fib6_info* plain = route("2001:db8::", 64, a.dev);
    fib6_node pn{};
    pn.sernum = 4;
    plain->node = &pn;
    for (fib6_info* f6i : {plain, dflt}) {
        fib6_result res = result(f6i);
        rcu_read_lock();
        rt6_info* rt = ip6_create_rt_rcu(&res);
        rcu_read_unlock();
        st().icmp.clear();
        sk_buff* skb = packet(a.dev, "2001:db8::7");
        skb_dst_set(skb, &rt->dst);
        ip6_link_failure(skb);
        ASSERT_EQ(st().icmp.size(), 1u);
        EXPECT_EQ(st().icmp[0].type, ICMPV6_DEST_UNREACH);
        EXPECT_EQ(st().icmp[0].code, ICMPV6_ADDR_UNREACH);
        kfree_skb(skb);
    }
    EXPECT_EQ(pn.sernum, 4) << "a route without RTF_DEFAULT keeps its node's cookie";
    EXPECT_EQ(fn.sernum, -1) << "every user of the default route revalidates";
    rcu_barrier();
}

TEST_F(Rt6Test, CollectionRunsAtMostOncePerMinimumInterval)
{
    dst_ops* ops = init_net.ipv6.ip6_dst_ops;
    const int timeout = init_net.ipv6.ip6_rt_gc_timeout, elasticity = init_net.ipv6.ip6_rt_gc_elasticity;
    // Long enough since the last run: the pass runs, few entries reset the value to half the timeout.
    init_net.ipv6.ip6_rt_last_gc = jiffies - HZ;
    atomic_set(&init_net.ipv6.ip6_rt_gc_expire, 1000);
    ip6_dst_gc(ops);
    int e = (timeout / 2) - ((timeout / 2) >> elasticity);
    EXPECT_EQ(atomic_read(&init_net.ipv6.ip6_rt_gc_expire), e);
    EXPECT_EQ(init_net.ipv6.ip6_rt_last_gc, jiffies);
    // Again at once: no pass, only the decay.
    atomic_set(&init_net.ipv6.ip6_rt_gc_expire, 5000);
    ip6_dst_gc(ops);
    EXPECT_EQ(atomic_read(&init_net.ipv6.ip6_rt_gc_expire), 5000 - (5000 >> elasticity));
    // Many live entries: the raised value is kept (less the decay).
    init_net.ipv6.ip6_rt_last_gc = jiffies - HZ;
    unsigned saved = ops->gc_thresh;
    ops->gc_thresh = 0;
    atomic_set(&init_net.ipv6.ip6_rt_gc_expire, 5000);
    fib6_info* f6i = route("2001:db8::", 64, a.dev);
    fib6_result res = result(f6i);
    rcu_read_lock();
    rt6_info* rt = ip6_create_rt_rcu(&res);
    rcu_read_unlock();
    ip6_dst_gc(ops);
    EXPECT_EQ(atomic_read(&init_net.ipv6.ip6_rt_gc_expire), 5001 - (5001 >> elasticity));
    ops->gc_thresh = saved;
    dst_release(&rt->dst);
}

TEST_F(Rt6Test, NeighboursOfAnEntry)
{
    fib6_info* via = route("2001:db8:d::", 48, a.dev, "fe80::d");
    fib6_info* onlink = route("2001:db8:e::", 48, a.dev);
    fib6_result rv = result(via), ro = result(onlink);
    rt6_info *gw_rt, *direct;
    {
        rcu_read_guard r;
        gw_rt = ip6_create_rt_rcu(&rv);
        direct = ip6_create_rt_rcu(&ro);
    }
    nd()[addr6("fe80::d")] = {0x02, 0};
    nd()[addr6("2001:db8:e::3")] = {0x02, 0};
    neighbour* gw_n = test_neighbour(addr6("fe80::d"));
    neighbour* dest_n = test_neighbour(addr6("2001:db8:e::3"));
    gw_n->confirmed_at = dest_n->confirmed_at = jiffies - 100;
    in6_addr far = addr6("2001:db8:d::3"), near = addr6("2001:db8:e::3");
    // Through a gateway the gateway is confirmed and looked up; on-link the destination.
    dst_confirm_neigh(&gw_rt->dst, &far);
    EXPECT_EQ(gw_n->confirmed_at, jiffies);
    dst_confirm_neigh(&direct->dst, &near);
    EXPECT_EQ(dest_n->confirmed_at, jiffies);
    EXPECT_EQ(gw_rt->dst.family_ops->neigh_lookup(&gw_rt->dst, nullptr, &far), gw_n);
    EXPECT_EQ(direct->dst.family_ops->neigh_lookup(&direct->dst, nullptr, &near), dest_n);
    // Multicast destinations are never confirmed.
    in6_addr group = addr6("ff02::1");
    nd()[group] = {0x02, 0};
    neighbour* group_n = test_neighbour(group);
    group_n->confirmed_at = jiffies - 100;
    dst_confirm_neigh(&direct->dst, &group);
    EXPECT_EQ(group_n->confirmed_at, jiffies - 100);
    dst_release(&gw_rt->dst);
    dst_release(&direct->dst);
}
