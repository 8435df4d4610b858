// The one-time route state of the route-message tests (the FIB6 layer, its policy rules, the
// special entries), and the address services they answer: address types by prefix, and the
// addresses of this host from the tests' list.
#include "route_msg_fixture.h"

#include "support/ipv6_addr_type.h"

namespace rt6msg {

std::vector<local_addr>& local_addrs()
{
    static std::vector<local_addr> v;
    return v;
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
    // The null entry leaves through the loopback device, as the namespace set-up makes it.
    fib6_info* fib_null = fib6_info_alloc(GFP_KERNEL, true);
    ASSERT_NE(fib_null, nullptr);
    fib_null->type = RTN_UNREACHABLE;
    fib_null->metric = ~0u;
    fib_null->protocol = RTPROT_KERNEL;
    fib_null->flags = RTF_REJECT | RTF_NONEXTHOP;
    fib_null->fib6_nh[0].nh_common.nhc_dev = init_net.loopback_dev;
    init_net.ipv6.fib6_null_entry = fib_null;
    init_net.ipv6.ip6_rt_gc_interval = 30 * HZ;
    init_net.ipv6.ip6_rt_gc_timeout = 60 * HZ;
    init_net.ipv6.ip6_rt_gc_elasticity = 9;
    init_net.ipv6.ip6_rt_gc_min_interval = HZ / 2;
    atomic_set(&init_net.ipv6.fib6_sernum, 1);
    ASSERT_EQ(fib6_init(), 0);
    ASSERT_EQ(fib6_rules_init(), 0);
    static inet6_dev lo_idev{};
    lo_idev.dev = init_net.loopback_dev;
    INIT_LIST_HEAD(&lo_idev.addresses);
    INIT_LIST_HEAD(&lo_idev.temp_addrs);
    rwlock_init(&lo_idev.lock);
    refcount_set(&lo_idev.refcnt, 1);
    lo_idev.conf.mtu = 65536;
    WRITE_ONCE(init_net.loopback_dev->ip6_ptr, &lo_idev);
    if (!(init_net.loopback_dev->flags & IFF_UP)) {
        rtnl_lock();
        EXPECT_EQ(dev_open(init_net.loopback_dev, nullptr), 0);
        rtnl_unlock();
    }
    rt6_info* null = ip6_dst_alloc(&init_net, init_net.loopback_dev, DST_FLAG_NOCOUNT);
    ASSERT_NE(null, nullptr);
    null->flags = RTF_REJECT | RTF_NONEXTHOP;
    null->dst.route_error = -ENETUNREACH;
    null->dst.input_fn = ip6_pkt_discard;
    null->dst.output_fn = ip6_pkt_discard_out;
    init_net.ipv6.ip6_null_entry = null;
    // The three route messages of family 10 (the dump handler is the FIB6 layer's).
    ASSERT_EQ(rtnl_register_module(nullptr, AF_INET6, RTM_NEWROUTE, inet6_rtm_newroute, nullptr, 0), 0);
    ASSERT_EQ(rtnl_register_module(nullptr, AF_INET6, RTM_DELROUTE, inet6_rtm_delroute, nullptr, 0), 0);
    ASSERT_EQ(rtnl_register_module(nullptr, AF_INET6, RTM_GETROUTE, inet6_rtm_getroute, nullptr,
                                   RTNL_HANDLER_UNLOCKED),
              0);
}

}  // namespace rt6msg

using namespace orvek;

extern "C" unsigned int __wrap__ZN5orvek16__ipv6_addr_typeEPKNS_8in6_addrE(const in6_addr* a)
{
    return testsupport::ipv6_addr_type_by_prefix(a);
}

extern "C" bool __wrap__ZN5orvek23ipv6_chk_addr_and_flagsEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEbij(
    struct net*, const in6_addr* addr, const net_device* dev, bool skip_dev_check, int, u32)
{
    for (const auto& l : rt6msg::local_addrs()) {
        if (!ipv6_addr_equal(&l.addr, addr))
            continue;
        if (skip_dev_check || !dev || !l.dev || l.dev == dev)
            return true;
    }
    return false;
}

extern "C" bool __wrap__ZN5orvek13ipv6_chk_addrEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEi(struct net* net,
                                                                                        const in6_addr* addr,
                                                                                        const net_device* dev, int)
{
    return __wrap__ZN5orvek23ipv6_chk_addr_and_flagsEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEbij(net, addr, dev,
                                                                                                 !dev, 0, 0);
}
