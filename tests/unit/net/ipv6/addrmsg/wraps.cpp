// The services around the address messages, answered and recorded for the
// tests: address classification, the host routes of addresses (made and
// freed, never in a tree), the prefix routes asked for, the per-device
// sysctl directories and the router solicitations sent.
#include <cstdio>

#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/slab.h>

#include "addrmsg_fixture.h"

using namespace orvek;

namespace amtest {

calls_log& log()
{
    static calls_log l;
    return l;
}

}  // namespace amtest

using amtest::log;

// Classification by the leading bits, with the scope in the high half.
extern "C" unsigned int __wrap__ZN5orvek16__ipv6_addr_typeEPKNS_8in6_addrE(const in6_addr* a)
{
    const u8* b = a->s6_addr;
    if (ipv6_addr_any(a))
        return ADDR_TYPE_ANY;
    if (ipv6_addr_loopback(a))
        return ADDR_TYPE_LOOPBACK | ADDR_TYPE_UNICAST | (IPV6_ADDR_SCOPE_NODELOCAL << 16);
    if (b[0] == 0xff) {
        unsigned t = ADDR_TYPE_MULTICAST;
        switch (b[1] & 0x0f) {
        case 1: t |= ADDR_TYPE_LOOPBACK; break;
        case 2: t |= ADDR_TYPE_LINKLOCAL; break;
        case 5: t |= ADDR_TYPE_SITELOCAL; break;
        }
        return t | (unsigned(b[1] & 0x0f) << 16);
    }
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
        return ADDR_TYPE_LINKLOCAL | ADDR_TYPE_UNICAST | (IPV6_ADDR_SCOPE_LINKLOCAL << 16);
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)
        return ADDR_TYPE_SITELOCAL | ADDR_TYPE_UNICAST | (IPV6_ADDR_SCOPE_SITELOCAL << 16);
    if (!u32(a->s6_addr32[0]) && !u32(a->s6_addr32[1]) && !u32(a->s6_addr32[2]))
        return ADDR_TYPE_COMPATv4 | ADDR_TYPE_UNICAST | (IPV6_ADDR_SCOPE_GLOBAL << 16);
    return ADDR_TYPE_UNICAST | (IPV6_ADDR_SCOPE_GLOBAL << 16);
}

extern "C" fib6_info* __wrap__ZN5orvek18addrconf_f6i_allocEPNS_3netEPNS_9inet6_devEPKNS_8in6_addrEbNS_5gfp_tEPNS_15netlink_ext_ackE(
    struct net*, inet6_dev* idev, const in6_addr*, bool, gfp_t, netlink_ext_ack*)
{
    // With its one nexthop on the device (no reference: the route is never
    // in a tree).
    auto* f6i = static_cast<fib6_info*>(kzalloc(sizeof(fib6_info) + sizeof(fib6_nh), GFP_ATOMIC));
    refcount_set(&f6i->refcnt, 1);
    f6i->fib6_nh[0].nh_common.nhc_dev = idev->dev;
    log().live_routes++;
    return f6i;
}

extern "C" void __wrap__ZN5orvek21fib6_info_destroy_rcuEPNS_12rcu_callbackE(rcu_head* head)
{
    log().live_routes--;
    kfree(owner_of<&fib6_info::rcu>(head));
}

extern "C" int __wrap__ZN5orvek10ip6_ins_rtEPNS_3netEPNS_9fib6_infoE(struct net*, fib6_info* rt)
{
    static fib6_node placeholder;
    rt->node = &placeholder;
    return 0;
}

extern "C" int __wrap__ZN5orvek10ip6_del_rtEPNS_3netEPNS_9fib6_infoEb(struct net*, fib6_info* rt, bool)
{
    rt->node = nullptr;
    fib6_info_release(rt);
    return 0;
}

extern "C" int __wrap__ZN5orvek13ip6_route_addEPNS_11fib6_configENS_5gfp_tEPNS_15netlink_ext_ackE(fib6_config*,
                                                                                               gfp_t,
                                                                                               netlink_ext_ack*)
{
    return 0;
}

extern "C" void __wrap__ZN5orvek21addrconf_prefix_routeEPKNS_8in6_addrEijPNS_10net_deviceEmjNS_5gfp_tE(
    const in6_addr* pfx, int plen, u32 metric, net_device*, unsigned long expires, u32 flags, gfp_t)
{
    char buf[160];
    std::snprintf(buf, sizeof(buf), "prefix %s/%d metric %u%s", amtest::addr_str(*pfx).c_str(), plen, metric,
                  (flags & RTF_EXPIRES) ? (" expires " + std::to_string(expires)).c_str() : "");
    log().calls.push_back(buf);
}

extern "C" fib6_info* __wrap__ZN5orvek25addrconf_get_prefix_routeEPKNS_8in6_addrEiPKNS_10net_deviceEjjb(
    const in6_addr*, int, const net_device*, u32, u32, bool)
{
    return nullptr;
}

extern "C" int __wrap__ZN5orvek24addrconf_sysctl_registerEPNS_9inet6_devE(inet6_dev*) { return 0; }

extern "C" void __wrap__ZN5orvek26addrconf_sysctl_unregisterEPNS_9inet6_devE(inet6_dev*) {}

extern "C" void __wrap__ZN5orvek13ndisc_send_rsEPNS_10net_deviceEPKNS_8in6_addrES4_(net_device*,
                                                                                 const in6_addr* saddr,
                                                                                 const in6_addr* daddr)
{
    log().calls.push_back("rs " + amtest::addr_str(*saddr) + " > " + amtest::addr_str(*daddr));
}

extern "C" void __wrap__ZN5orvek20ipv6_mc_dad_completeEPNS_9inet6_devE(inet6_dev* idev)
{
    log().calls.push_back(std::string("mld_dad_complete ") + idev->dev->name);
}
