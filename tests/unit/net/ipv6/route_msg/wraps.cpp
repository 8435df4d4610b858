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

std::vector<inet6_ifaddr*>& test_ifaddrs()
{
    static std::vector<inet6_ifaddr*> v;
    return v;
}

void start_once()
{
    static bool started;
    if (started)
        return;
    started = true;
    // Boot made the namespace's route state and registered the route messages; the loopback
    // device gets the IPv6 state address configuration would give it, and the special entries
    // take it.
    ASSERT_NE(init_net.ipv6.ip6_dst_ops, nullptr);
    ASSERT_NE(init_net.ipv6.ip6_null_entry, nullptr);
    static inet6_dev lo_idev{};
    lo_idev.dev = init_net.loopback_dev;
    INIT_LIST_HEAD(&lo_idev.addresses);
    INIT_LIST_HEAD(&lo_idev.temp_addrs);
    rwlock_init(&lo_idev.lock);
    refcount_set(&lo_idev.refcnt, 1);
    lo_idev.conf.mtu = 65536;
    WRITE_ONCE(init_net.loopback_dev->ip6_ptr, &lo_idev);
    rtnl_lock();
    if (!(init_net.loopback_dev->flags & IFF_UP)) {
        EXPECT_EQ(dev_open(init_net.loopback_dev, nullptr), 0);
    }
    ip6_route_init_special_entries();
    rtnl_unlock();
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

extern "C" inet6_ifaddr* __real__ZN5orvek15ipv6_get_ifaddrEPNS_3netEPKNS_8in6_addrEPNS_10net_deviceEi(
    struct net* net, const in6_addr* addr, net_device* dev, int strict);

extern "C" inet6_ifaddr* __wrap__ZN5orvek15ipv6_get_ifaddrEPNS_3netEPKNS_8in6_addrEPNS_10net_deviceEi(
    struct net* net, const in6_addr* addr, net_device* dev, int strict)
{
    for (inet6_ifaddr* ifp : rt6msg::test_ifaddrs()) {
        if (ipv6_addr_equal(&ifp->addr, addr) && (!dev || ifp->idev->dev == dev || !strict)) {
            in6_ifa_hold(ifp);
            return ifp;
        }
    }
    return __real__ZN5orvek15ipv6_get_ifaddrEPNS_3netEPKNS_8in6_addrEPNS_10net_deviceEi(net, addr, dev, strict);
}
