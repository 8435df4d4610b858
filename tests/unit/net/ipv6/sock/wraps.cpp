// What the socket layer asks of its neighbours, answered from the tests'
// tables: module requests recorded, address types by the published
// classification, the host's addresses and prefixes, the local routes of
// anycast addresses (with their insertions, deletions and solicited-node
// joins recorded), and the control-message parser filling an options set
// of a scripted size.
#include <cstdarg>
#include <cstdio>

#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/slab.h>
#include <orvek/transp_v6.h>

#include "ipv6_fixture.h"
#include "support/ipv6_addr_type.h"
#include "test_nic.h"

using namespace orvek;
using ip6test::wld;

extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...)
{
    char name[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    socktest::module_requests().push_back(name);
    return -2;
}

// The classification of addresses by their prefixes (type bits only).
extern "C" unsigned int __wrap__ZN5orvek16__ipv6_addr_typeEPKNS_8in6_addrE(const in6_addr* a)
{
    return testsupport::ipv6_addr_type_by_prefix(a);
}

namespace {

bool host_has(const in6_addr* addr, const net_device* dev, bool skip_dev_check, u32 banned)
{
    for (const ip6test::local_addr& l : wld().addrs)
        if (ipv6_addr_equal(&l.addr, addr) && !(l.flags & banned) &&
            (skip_dev_check || !dev || l.ifindex == 0 || l.ifindex == dev->ifindex))
            return true;
    return false;
}

}  // namespace

extern "C" bool __wrap__ZN5orvek13ipv6_chk_addrEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEi(
    struct net*, const in6_addr* addr, const net_device* dev, int)
{
    return host_has(addr, dev, !dev, IFA_F_TENTATIVE);
}

extern "C" bool __wrap__ZN5orvek23ipv6_chk_addr_and_flagsEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEbij(
    struct net*, const in6_addr* addr, const net_device* dev, bool skip_dev_check, int, u32 banned)
{
    return host_has(addr, dev, skip_dev_check, banned);
}

extern "C" bool __wrap__ZN5orvek15ipv6_chk_prefixEPKNS_8in6_addrEPNS_10net_deviceE(const in6_addr* addr,
                                                                                   net_device* dev)
{
    for (const auto& p : wld().prefixes[dev->ifindex])
        if (ipv6_prefix_equal(addr, &p.first, unsigned(p.second)))
            return true;
    return false;
}

// A local route of its own making: one reference for the caller, freed by
// the destroy hook below.
extern "C" fib6_info* __wrap__ZN5orvek18addrconf_f6i_allocEPNS_3netEPNS_9inet6_devEPKNS_8in6_addrEbNS_5gfp_tEPNS_15netlink_ext_ackE(
    struct net*, inet6_dev* idev, const in6_addr* addr, bool anycast, gfp_t, netlink_ext_ack*)
{
    if (wld().f6i_alloc_error)
        return ERR_PTR<fib6_info>(wld().f6i_alloc_error);
    auto* f6i = static_cast<fib6_info*>(kzalloc(sizeof(fib6_info) + sizeof(fib6_nh), GFP_ATOMIC));
    refcount_set(&f6i->refcnt, 1);
    f6i->dst.addr = *addr;
    f6i->dst.plen = 128;
    f6i->type = anycast ? RTN_ANYCAST : RTN_LOCAL;
    f6i->fib6_nh[0].nh_common.nhc_dev = idev->dev;
    wld().routes.calls.push_back("alloc");
    return f6i;
}

extern "C" int __wrap__ZN5orvek10ip6_ins_rtEPNS_3netEPNS_9fib6_infoE(struct net*, fib6_info*)
{
    wld().routes.calls.push_back("ins");
    return 0;
}

extern "C" int __wrap__ZN5orvek10ip6_del_rtEPNS_3netEPNS_9fib6_infoEb(struct net*, fib6_info* rt, bool)
{
    wld().routes.calls.push_back("del");
    fib6_info_release(rt);
    return 0;
}

extern "C" void __wrap__ZN5orvek21fib6_info_destroy_rcuEPNS_12rcu_callbackE(rcu_head* head)
{
    wld().routes.calls.push_back("free");
    kfree(owner_of<&fib6_info::rcu>(head));
}

extern "C" void __wrap__ZN5orvek20addrconf_join_solictEPNS_10net_deviceEPKNS_8in6_addrE(net_device*,
                                                                                      const in6_addr*)
{
    wld().routes.calls.push_back("join");
}

extern "C" void __wrap__ZN5orvek21addrconf_leave_solictEPNS_9inet6_devEPKNS_8in6_addrE(inet6_dev*,
                                                                                      const in6_addr*)
{
    wld().routes.calls.push_back("leave");
}

// Fills the options set with the scripted lengths (no header pointers).
extern "C" int __wrap__ZN5orvek21ip6_datagram_send_ctlEPNS_3netEPNS_4sockEPNS_6msghdrEPNS_6flowi6EPNS_16ipv6_send_cookieE(
    struct net*, struct sock*, msghdr*, flowi6*, ipv6_send_cookie* ipc6)
{
    wld().send_ctl_calls++;
    if (wld().send_ctl_error)
        return wld().send_ctl_error;
    ipc6->opt->opt_nflen = wld().send_ctl_nflen;
    ipc6->opt->opt_flen = wld().send_ctl_flen;
    return 0;
}

namespace ip6test {

link6::link6() : dev(test_nic::alloc({}))
{
    EXPECT_NE(dev, nullptr);
    EXPECT_EQ(register_netdev(dev), 0);
    rtnl_lock();
    EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
    rtnl_unlock();
}

link6::~link6()
{
    if (idev) {
        WRITE_ONCE(dev->ip6_ptr, nullptr);
        kfree(idev);
    }
    unregister_netdev(dev);
    free_netdev(dev);
}

inet6_dev* link6::give_idev(bool forwarding)
{
    idev = static_cast<inet6_dev*>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
    idev->dev = dev;
    rwlock_init(&idev->lock);
    refcount_set(&idev->refcnt, 1);
    idev->conf.forwarding = forwarding;
    WRITE_ONCE(dev->ip6_ptr, idev);
    return idev;
}

}  // namespace ip6test

// Allocations fail on the tests' request.
namespace {

bool alloc_fails()
{
    int& n = ip6test::alloc_fail_in();
    if (n < 0)
        return false;
    return n-- == 0;
}

}  // namespace

extern "C" void* __real__ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE(kmem_cache* c, gfp_t f);
extern "C" void* __wrap__ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE(kmem_cache* c, gfp_t f)
{
    return alloc_fails() ? nullptr : __real__ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE(c, f);
}

extern "C" void* __real__ZN5orvek9__kmallocEjNS_5gfp_tE(size_t size, gfp_t f);
extern "C" void* __wrap__ZN5orvek9__kmallocEjNS_5gfp_tE(size_t size, gfp_t f)
{
    return alloc_fails() ? nullptr : __real__ZN5orvek9__kmallocEjNS_5gfp_tE(size, f);
}

extern "C" void* __real__ZN5orvek13kmalloc_traceEPNS_10kmem_cacheENS_5gfp_tEj(kmem_cache* c, gfp_t f, size_t size);
extern "C" void* __wrap__ZN5orvek13kmalloc_traceEPNS_10kmem_cacheENS_5gfp_tEj(kmem_cache* c, gfp_t f, size_t size)
{
    return alloc_fails() ? nullptr : __real__ZN5orvek13kmalloc_traceEPNS_10kmem_cacheENS_5gfp_tEj(c, f, size);
}

// The real TCP, UDP and UDP-Lite transports are not registered: the tests'
// own stream and datagram transports take their place in the switch.
extern "C" int __wrap__ZN5orvek10udpv6_initEv() { return 0; }
extern "C" int __wrap__ZN5orvek14udplitev6_initEv() { return 0; }
extern "C" int __wrap__ZN5orvek11pingv6_initEv() { return 0; }
extern "C" int __wrap__ZN5orvek10tcpv6_initEv() { return 0; }
