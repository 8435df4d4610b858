// The services address configuration calls in other layers, answered and
// recorded for the tests.
#include <cstdio>

#include <orvek/addrconf.h>
#include <orvek/ip6_fib.h>
#include <orvek/mld.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/percpu_alloc.h>
#include <orvek/rcupdate.h>
#include <orvek/snmp6.h>

#include "addrconf_fixture.h"

using namespace orvek;

namespace actest {

world& wld()
{
    static world w;
    return w;
}

std::string addr_str(const in6_addr& a)
{
    char buf[64];
    std::string s;
    for (int i = 0; i < 16; i += 2) {
        std::snprintf(buf, sizeof(buf), "%s%x", i ? ":" : "", unsigned(a.s6_addr[i] << 8 | a.s6_addr[i + 1]));
        s += buf;
    }
    return s;
}

nic6::nic6(bool up, const char* name) : dev(test_nic::alloc({.name = name}))
{
    EXPECT_NE(dev, nullptr);
    EXPECT_EQ(register_netdev(dev), 0);
    if (up) {
        rtnl_lock();
        EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
        rtnl_unlock();
    }
}

nic6::~nic6()
{
    if (__in6_dev_get(dev))
        release_idev(dev);
    unregister_netdev(dev);
    free_netdev(dev);
}

void release_idev(net_device* dev)
{
    inet6_dev* idev = __in6_dev_get(dev);
    ASSERT_NE(idev, nullptr);
    WRITE_ONCE(dev->ip6_ptr, nullptr);
    idev->dead = 1;
    neigh_parms_release(&nd_tbl, idev->nd_params);
    in6_dev_put(idev);
    rcu_barrier();
}

void AddrconfTest::SetUp()
{
    wld() = world{};
    // The ND table's parameter list, as its start-up would leave it.
    if (!nd_tbl.defaults.table_link.next) {
        INIT_LIST_HEAD(&nd_tbl.defaults.table_link);
        rwlock_init(&nd_tbl.table_lock);
    }
    dflt = ipv6_devconf{};
    dflt.hop_limit = 64;
    dflt.accept_ra = 1;
    dflt.accept_dad = 1;
    dflt.dad_transmits = 1;
    dflt.router_solicitations = -1;
    dflt.use_tempaddr = 0;
    dflt.addr_gen_mode = IN6_ADDR_GEN_MODE_EUI64;
    saved_dflt = init_net.ipv6.devconf_dflt;
    init_net.ipv6.devconf_dflt = &dflt;
}

void AddrconfTest::TearDown() { init_net.ipv6.devconf_dflt = saved_dflt; }

}  // namespace actest

using actest::wld;

extern "C" int __wrap__ZN5orvek15ipv6_dev_mc_incEPNS_10net_deviceEPKNS_8in6_addrE(net_device* dev,
                                                                                 const in6_addr* addr)
{
    wld().calls.push_back("join " + actest::addr_str(*addr) + " " + dev->name);
    return 0;
}

extern "C" void __wrap__ZN5orvek16ipv6_mc_init_devEPNS_9inet6_devE(inet6_dev* idev)
{
    wld().calls.push_back(std::string("mc_init ") + idev->dev->name);
}

extern "C" void __wrap__ZN5orvek19ipv6_mc_destroy_devEPNS_9inet6_devE(inet6_dev* idev)
{
    wld().calls.push_back(std::string("mc_destroy ") + idev->dev->name);
}

extern "C" void __wrap__ZN5orvek10ipv6_mc_upEPNS_9inet6_devE(inet6_dev* idev)
{
    wld().calls.push_back(std::string("mc_up ") + idev->dev->name);
}

// The directory cannot be made for the names the "all" and "default"
// records hold.
extern "C" int __wrap__ZN5orvek24addrconf_sysctl_registerEPNS_9inet6_devE(inet6_dev* idev)
{
    std::string name = idev->dev->name;
    wld().calls.push_back("sysctl " + name);
    if (name == "all" || name == "default")
        return -EINVAL;
    return wld().sysctl_err;
}

extern "C" int __wrap__ZN5orvek18snmp6_register_devEPNS_9inet6_devE(inet6_dev* idev)
{
    wld().calls.push_back(std::string("snmp ") + idev->dev->name);
    return wld().snmp_err;
}

extern "C" int __wrap__ZN5orvek20snmp6_unregister_devEPNS_9inet6_devE(inet6_dev* idev)
{
    wld().calls.push_back(std::string("snmp_del ") + idev->dev->name);
    return 0;
}

extern "C" int __wrap__ZN5orvek13ip6_route_addEPNS_11fib6_configENS_5gfp_tEPNS_15netlink_ext_ackE(
    fib6_config* cfg, gfp_t, netlink_ext_ack*)
{
    char buf[160];
    std::snprintf(buf, sizeof(buf), "route %s/%d table %u metric %u if %d flags %#x type %u proto %u",
                  actest::addr_str(cfg->fc_dst).c_str(), cfg->fc_dst_len, cfg->fc_table, cfg->fc_metric,
                  cfg->fc_ifindex, cfg->fc_flags, unsigned(cfg->fc_type), cfg->fc_protocol);
    wld().calls.push_back(buf);
    return 0;
}

extern "C" void* __real__ZN5orvek14__alloc_percpuEjj(size_t size, size_t align);
extern "C" void* __wrap__ZN5orvek14__alloc_percpuEjj(size_t size, size_t align)
{
    if (wld().percpu_fails)
        return nullptr;
    return __real__ZN5orvek14__alloc_percpuEjj(size, align);
}
