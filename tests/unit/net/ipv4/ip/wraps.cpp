// The calls the IPv4 layer tests answer themselves: the input route lookup
// (by destination: the host, the subnet broadcast, or forwarding out of
// wire B), the packet drop call (the reason recorded while a test records,
// then the real free), and the raw-socket offer. Also the fixture's set-up.
#include <orvek/bottom_half.h>
#include <orvek/rcupdate.h>

#include "ip_support.h"

namespace iptest {

state& st()
{
    static state s;
    return s;
}

routes& rts()
{
    static routes r;
    return r;
}

IpTest*& current_test()
{
    static IpTest* t;
    return t;
}

namespace {

unsigned int test_dst_mtu(const dst_entry* dst) { return dst->device->mtu; }

}  // namespace

void IpTest::SetUp()
{
    current_test() = this;
    st() = {};
    rts().ops = {};
    rts().ops.family = AF_INET;
    rts().ops.mtu = test_dst_mtu;
    init_route(rts().local, a.dev, RTN_LOCAL, ip_local_deliver, ip_output, nullptr);
    init_route(rts().bcast, a.dev, RTN_BROADCAST, ip_local_deliver, ip_output, nullptr);
    rts().fwd_metrics = {};
    refcount_set(&rts().fwd_metrics.refcnt, 1);
    init_route(rts().fwd, b.dev, RTN_UNICAST, ip_forward, ip_output, &rts().fwd_metrics);
    rts().local.rt_flags = ROUTE_LOCAL;
    rts().bcast.rt_flags = ROUTE_LOCAL | ROUTE_BROADCAST;
    add_ifa(a.dev, ip4(10, 0, 0, 1), 24);
    add_ifa(b.dev, ip4(10, 1, 0, 1), 24);
    static_neigh(b.dev, ip4(10, 1, 0, 5), 0x05);
    static_neigh(a.dev, ip4(10, 0, 0, 2), 0x02);
    // The tests count every error the layer asks for: no ICMP type is
    // rate limited here.
    init_net.ipv4.sysctl_icmp_ratemask = 0;
    (void)icmp();
    st().recording = true;
}

void IpTest::TearDown()
{
    st().recording = false;
    rcu_barrier();
    // The routes' device references (their entries are the tests' own).
    for (rtable* rt : {&rts().local, &rts().bcast, &rts().fwd})
        dev_put(rt->dst.device);
    current_test() = nullptr;
}

int IpTest::receive(const bytes& pkt, net_device* dev, u8 pkt_type)
{
    sk_buff* skb = rx_skb(pkt, dev, pkt_type);
    local_bh_disable();
    rcu_read_lock();
    int r = ip_rcv(skb, dev, nullptr, dev);
    rcu_read_unlock();
    local_bh_enable();
    return r;
}

}  // namespace iptest

using namespace orvek;
using namespace iptest;

extern "C" int __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff*, skb_drop_reason);
extern "C" void __wrap__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff* skb,
                                                                                        skb_drop_reason reason)
{
    if (st().recording && skb && reason != SKB_CONSUMED)
        st().drops.push_back(int(reason));
    __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(skb, reason);
}

extern "C" int __wrap__ZN5orvek20ip_route_input_norefEPNS_7sk_buffENS_4be32ES2_hPNS_10net_deviceE(
    sk_buff* skb, be32 daddr, be32, u8, net_device*)
{
    st().lookups++;
    if (st().events)
        st().events->push_back("route");
    if (st().route_err)
        return st().route_err;
    rtable* rt = &rts().fwd;
    if (daddr == ip4(10, 0, 0, 1))
        rt = &rts().local;
    else if (daddr == ip4(10, 0, 0, 255))
        rt = &rts().bcast;
    else if (st().doredirect)
        IPCB(skb)->cb_flags |= IP4CB_DOREDIRECT;
    if (st().nopolicy)
        IPCB(skb)->cb_flags |= IP4CB_NOPOLICY;
    skb_dst_set_noref(skb, &rt->dst);
    return 0;
}

extern "C" int __wrap__ZN5orvek17raw_local_deliverEPNS_7sk_buffEi(sk_buff*, int protocol)
{
    st().raw_seen.push_back(protocol);
    return protocol == st().raw_protocol ? 1 : 0;
}

// A hint is answered with the hint's own route, as routing does for a
// packet of the same destination and TOS.
extern "C" int __wrap__ZN5orvek17ip_route_use_hintEPNS_7sk_buffENS_4be32ES2_hPNS_10net_deviceEPKS0_(
    sk_buff* skb, be32, be32, u8, net_device*, const sk_buff* hint)
{
    st().hints++;
    if (st().events)
        st().events->push_back("hint");
    skb_dst_set_noref(skb, skb_dst(hint));
    return 0;
}

extern "C" int __wrap__ZN5orvek7raw_rcvEPNS_4sockEPNS_7sk_buffE(struct sock* sk, sk_buff* skb)
{
    st().raw_queued.push_back(sk);
    consume_skb(skb);
    return 0;
}

extern "C" void __wrap__ZN5orvek19ip_rt_send_redirectEPNS_7sk_buffE(sk_buff*) { st().redirects++; }
