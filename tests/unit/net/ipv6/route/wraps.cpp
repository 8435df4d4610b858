// The recorded calls and the one-time set-up of the route tests.
#include "route_fixture.h"

namespace rt6test {

std::map<in6_addr, nd_entry, addr_less>& nd()
{
    static std::map<in6_addr, nd_entry, addr_less> m;
    return m;
}

state& st()
{
    static state s;
    return s;
}

void start_once()
{
    static bool started;
    if (started)
        return;
    started = true;
    static dst_ops ops = ip6_dst_ops_template;
    ops.cache = kmem_cache_create("ip6_dst_cache", sizeof(rt6_info), 0, SLAB_HWCACHE_ALIGN, nullptr);
    ASSERT_NE(ops.cache, nullptr);
    ip6_dst_blackhole_ops.cache = ops.cache;
    init_net.ipv6.ip6_dst_ops = &ops;
    init_net.ipv6.ip6_rt_min_advmss = IPV6_MIN_MTU - 20 - 40;
    fib6_info* fib_null = fib6_info_alloc(GFP_KERNEL, true);
    ASSERT_NE(fib_null, nullptr);
    fib_null->type = RTN_UNREACHABLE;
    fib_null->metric = ~0u;
    fib_null->flags = RTF_REJECT | RTF_NONEXTHOP;
    init_net.ipv6.fib6_null_entry = fib_null;
    init_net.ipv6.ip6_rt_gc_interval = 30 * HZ;
    init_net.ipv6.ip6_rt_gc_timeout = 60 * HZ;
    init_net.ipv6.ip6_rt_gc_elasticity = 9;
    init_net.ipv6.ip6_rt_gc_min_interval = HZ / 2;
    atomic_set(&init_net.ipv6.fib6_sernum, 1);
    ASSERT_EQ(fib6_init(), 0);
    static inet6_dev lo_idev{};
    lo_idev.dev = init_net.loopback_dev;
    refcount_set(&lo_idev.refcnt, 1);
    lo_idev.conf.mtu = 65536;
    WRITE_ONCE(init_net.loopback_dev->ip6_ptr, &lo_idev);
    rt6_info* null = ip6_dst_alloc(&init_net, init_net.loopback_dev, DST_FLAG_NOCOUNT);
    ASSERT_NE(null, nullptr);
    null->flags = RTF_REJECT | RTF_NONEXTHOP;
    null->dst.route_error = -EHOSTUNREACH;
    null->dst.input_fn = ip6_pkt_discard;
    null->dst.output_fn = ip6_pkt_discard_out;
    init_net.ipv6.ip6_null_entry = null;
}

}  // namespace rt6test

using namespace orvek;
using namespace rt6test;

extern "C" void __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff*, skb_drop_reason);
extern "C" void __wrap__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff* skb,
                                                                                        skb_drop_reason reason)
{
    if (st().recording && skb && reason != SKB_CONSUMED)
        st().drops.push_back(int(reason));
    __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(skb, reason);
}

extern "C" void __wrap__ZN5orvek10icmp6_sendEPNS_7sk_buffEhhjPKNS_8in6_addrEPKNS_14inet6_skb_parmE(
    sk_buff*, u8 type, u8 code, u32, const in6_addr*, const inet6_skb_parm*)
{
    if (st().recording)
        st().icmp.push_back({type, code});
}

extern "C" neighbour* __real__ZN5orvek12neigh_lookupEPNS_11neigh_tableEPKvPNS_10net_deviceE(neigh_table*, const void*,
                                                                                          net_device*);
extern "C" neighbour* __wrap__ZN5orvek12neigh_lookupEPNS_11neigh_tableEPKvPNS_10net_deviceE(neigh_table* tbl,
                                                                                          const void* key,
                                                                                          net_device* dev)
{
    static neighbour answer;
    if (tbl != &nd_tbl)
        return __real__ZN5orvek12neigh_lookupEPNS_11neigh_tableEPKvPNS_10net_deviceE(tbl, key, dev);
    in6_addr a;
    std::memcpy(&a, key, 16);
    auto it = nd().find(a);
    if (it == nd().end())
        return nullptr;
    answer.state = it->second.state;
    answer.ntf_flags = it->second.ntf_flags;
    refcount_set(&answer.refs, 1000);
    return &answer;
}
