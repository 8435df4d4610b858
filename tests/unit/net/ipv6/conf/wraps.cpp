// The route layer's calls address configuration makes, answered and
// recorded for the device-event tests (the route code is not built here):
// host routes are records that stand in a tree no test builds; the
// neighbour-discovery messages DAD and solicitations send are recorded.
#include <cstring>
#include <string>

#include <orvek/addrconf.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/ndisc.h>
#include <orvek/slab.h>

#include "conf_support.h"

using namespace orvek;

namespace conf6test {

// Replaces functions of the kernel code at link time: with the linker's wrap option a call to a
// symbol lands in its __wrap_ twin, and __real_ names the original. The wrappers share the one
// route_world returned here, built on first use and kept for the whole process; nothing here
// clears it. Some only count, some append a line of text to calls, so tests can check order as
// well as number. Three pass the call on to the real function after recording it, and two do
// nothing at all. Route records are really allocated and reference counted, so a leaked one shows
// in live.
route_world& routes()
{
    static route_world w;
    return w;
}

}  // namespace conf6test

using conf6test::routes;

extern "C" fib6_info* __wrap__ZN5orvek18addrconf_f6i_allocEPNS_3netEPNS_9inet6_devEPKNS_8in6_addrEbNS_5gfp_tEPNS_15netlink_ext_ackE(
    struct net*, inet6_dev*, const in6_addr*, bool, gfp_t, netlink_ext_ack*)
{
    // Counted before the allocation is tried, so f6i_allocs includes failures while live counts
    // records that exist.
    routes().f6i_allocs++;
    auto* f6i = static_cast<fib6_info*>(kzalloc(sizeof(fib6_info), GFP_ATOMIC));
    if (!f6i)
        return ERR_PTR<fib6_info>(-ENOMEM);
    // This one reference belongs to the caller. Insertion below takes none of its own, and
    // deletion drops one.
    refcount_set(&f6i->refcnt, 1);
    routes().live++;
    return f6i;
}

extern "C" void __wrap__ZN5orvek21fib6_info_destroy_rcuEPNS_12rcu_callbackE(rcu_head* head)
{
    // live falls when this callback runs, not when the last reference is dropped, so a count read
    // in between still includes the record.
    routes().live--;
    kfree(owner_of<&fib6_info::rcu>(head));
}

extern "C" int __wrap__ZN5orvek10ip6_ins_rtEPNS_3netEPNS_9fib6_infoE(struct net*, fib6_info* rt)
{
    // One static node serves every inserted record. It only makes rt->node non-null; it links no
    // records and cannot be searched for them.
    static fib6_node placeholder;
    routes().inserted++;
    rt->node = &placeholder;
    return 0;
}

extern "C" int __wrap__ZN5orvek10ip6_del_rtEPNS_3netEPNS_9fib6_infoEb(struct net*, fib6_info* rt, bool)
{
    routes().deleted++;
    // Cleared before the release, which may drop the last reference; after that rt must not be
    // touched.
    rt->node = nullptr;
    fib6_info_release(rt);
    return 0;
}

extern "C" void __wrap__ZN5orvek21addrconf_prefix_routeEPKNS_8in6_addrEijPNS_10net_deviceEmjNS_5gfp_tE(
    const in6_addr*, int plen, u32, net_device* dev, unsigned long, u32, gfp_t)
{
    // A /64 on a device named eth0 reads "prefix eth0 /64". The address, flags and expiry are not
    // recorded.
    routes().calls.push_back(std::string("prefix ") + dev->name + " /" + std::to_string(plen));
}

extern "C" void __wrap__ZN5orvek11rt6_sync_upEPNS_10net_deviceEh(net_device* dev, unsigned char flags)
{
    routes().calls.push_back(std::string("sync_up ") + dev->name + " " + std::to_string(flags));
}

extern "C" void __real__ZN5orvek14rt6_disable_ipEPNS_10net_deviceEm(net_device* dev, unsigned long event);
extern "C" void __wrap__ZN5orvek14rt6_disable_ipEPNS_10net_deviceEm(net_device* dev, unsigned long event)
{
    // Recorded before the real function runs, so entries from wrapped calls made inside it come
    // later in the list.
    routes().calls.push_back(std::string("disable_ip ") + dev->name + " " + std::to_string(event));
    // The route state start-up made still lets go of the device: the
    // routes MLD and ND messages left on it are released.
    __real__ZN5orvek14rt6_disable_ipEPNS_10net_deviceEm(dev, event);
}

extern "C" void __wrap__ZN5orvek14rt6_mtu_changeEPNS_10net_deviceEj(net_device* dev, unsigned int mtu)
{
    routes().calls.push_back(std::string("mtu ") + dev->name + " " + std::to_string(mtu));
}

extern "C" void __wrap__ZN5orvek17rt6_sync_down_devEPNS_10net_deviceEm(net_device* dev, unsigned long event)
{
    routes().calls.push_back(std::string("sync_down ") + dev->name + " " + std::to_string(event));
}

extern "C" void __wrap__ZN5orvek13ndisc_send_nsEPNS_10net_deviceEPKNS_8in6_addrES4_S4_y(
    net_device* dev, const in6_addr*, const in6_addr*, const in6_addr*, u64)
{
    routes().ns_sent++;
}

extern "C" void __wrap__ZN5orvek13ndisc_send_rsEPNS_10net_deviceEPKNS_8in6_addrES4_(net_device*, const in6_addr*,
                                                                                 const in6_addr*)
{
}

extern "C" void __real__ZN5orvek10ipv6_mc_upEPNS_9inet6_devE(inet6_dev* idev);
extern "C" void __wrap__ZN5orvek10ipv6_mc_upEPNS_9inet6_devE(inet6_dev* idev)
{
    routes().mc_up++;
    __real__ZN5orvek10ipv6_mc_upEPNS_9inet6_devE(idev);
}

extern "C" void __wrap__ZN5orvek13ndisc_send_naEPNS_10net_deviceEPKNS_8in6_addrES4_bbbb(
    net_device*, const in6_addr*, const in6_addr*, bool, bool, bool, bool)
{
}

// The reports DAD's end would send go nowhere without routes.
extern "C" void __wrap__ZN5orvek20ipv6_mc_dad_completeEPNS_9inet6_devE(inet6_dev*) {}

extern "C" void __real__ZN5orvek16addrconf_dad_runEPNS_9inet6_devEb(inet6_dev* idev, bool restart);
extern "C" void __wrap__ZN5orvek16addrconf_dad_runEPNS_9inet6_devEb(inet6_dev* idev, bool restart)
{
    // A restart on eth0 reads "dad_run eth0 restart"; a first run has no suffix.
    routes().calls.push_back(std::string("dad_run ") + idev->dev->name + (restart ? " restart" : ""));
    __real__ZN5orvek16addrconf_dad_runEPNS_9inet6_devEb(idev, restart);
}

extern "C" void __wrap__ZN5orvek22rt6_purge_dflt_routersEPNS_3netE(struct net*)
{
    routes().calls.push_back("purge_dflt_routers");
}
