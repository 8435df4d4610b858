// The raw tests' surroundings: one route out of a test NIC for every flow
// (its source 2001:db8::1 when the flow has none), which keeps the packets
// sent; the host's addresses are 2001:db8::1 on any device and fe80::1;
// drops are recorded with their reasons.
#include "raw6_support.h"

#include <orvek/etherdevice.h>
#include <orvek/ip6_fib.h>
#include <orvek/rtnetlink.h>

#include "test_nic.h"

namespace raw6test {

// Built on first use, so a wrapper below may run before any fixture has touched it.
route_world& rw()
{
    static route_world w;
    return w;
}

namespace {

dst_ops route_ops{};
rt6_info route{};
metrics_block route_metrics{};

// Sets the size limit the send tests meet: a header-included packet of 1501 bytes gets -EMSGSIZE.
unsigned int route_mtu(const dst_entry*) { return 1500; }

void count_confirm(const dst_entry*, const void*) { rw().confirms++; }

// Stands at the end of the output path, so it owns the skb and must free it. The bytes are copied
// out first, and 0 tells the sender that the packet left.
int record_output(struct net*, struct sock*, sk_buff* skb)
{
    bytes b(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), int(b.size())), 0);
    rw().sent.push_back(b);
    kfree_skb(skb);
    return 0;
}

}  // namespace

// Both the fixture and the lookup wrapper call this; a device already set in rw() makes later
// calls return at once.
void route_setup()
{
    if (rw().dev)
        return;
    test_nic::options o;
    o.name = "r6t%d";
    net_device* dev = test_nic::alloc(o);
    dev->header_ops = &eth_header_ops;
    const u8 mac[6] = {0x02, 0, 0, 0, 0x66, 0x01};
    // Registering and opening a device both need the rtnl lock held.
    rtnl_lock();
    eth_hw_addr_set(dev, mac);
    EXPECT_EQ(register_netdevice(dev), 0);
    EXPECT_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    rw().dev = dev;
    route_ops.family = 10;
    route_ops.mtu = route_mtu;
    route_ops.confirm_neigh = count_confirm;
    refcount_set(&route_metrics.refcnt, 1);
    // Metrics are stored from index 0 while RTAX_ numbers start at 1, hence the - 1. The echo test
    // reads this 64 back as the hop limit.
    route_metrics.metrics[RTAX_HOPLIMIT - 1] = 64;
    dst_init(&route.dst, &route_ops, dev, 1 << 30, DST_VALID, DST_FLAG_NOCOUNT);
    // Metrics and output function go in after dst_init, which would overwrite them with its
    // defaults.
    route.dst.metrics_word = reinterpret_cast<unsigned long>(&route_metrics);
    route.dst.output_fn = record_output;
}

}  // namespace raw6test

using namespace orvek;
using namespace raw6test;

extern "C" dst_entry* __wrap__ZN5orvek19ip6_dst_lookup_flowEPNS_3netEPKNS_4sockEPNS_6flowi6EPKNS_8in6_addrE(
    struct net*, const struct sock*, flowi6* fl6, const in6_addr*)
{
    route_setup();
    // Recorded before the error check, so a lookup that fails still adds an entry.
    rw().flow_daddr.push_back(fl6->daddr);
    if (rw().lookup_error)
        return ERR_PTR<dst_entry>(rw().lookup_error);
    if (ipv6_addr_any(&fl6->saddr))
        fl6->saddr = a6("2001:db8::1");
    // The caller gets a reference of its own to release; the route itself is static and shared by
    // every flow.
    dst_hold(&route.dst);
    return &route.dst;
}

extern "C" void __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff* skb,
                                                                                  skb_drop_reason reason);

// Drops are recorded with their reasons, then freed.
extern "C" void __wrap__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff* skb,
                                                                                  skb_drop_reason reason)
{
    // A null skb is not recorded but still handed on.
    if (skb && reason != SKB_CONSUMED)
        rw().drops.push_back(int(reason));
    __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(skb, reason);
}

// Device and flags are ignored, so binding to 2001:db8::9 fails on the address alone.
extern "C" bool __wrap__ZN5orvek13ipv6_chk_addrEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEi(struct net*,
                                                                                        const in6_addr* addr,
                                                                                        const net_device*, int)
{
    in6_addr global = a6("2001:db8::1"), ll = a6("fe80::1");
    return ipv6_addr_equal(addr, &global) || ipv6_addr_equal(addr, &ll);
}
