// The services address configuration calls in other layers, answered and
// recorded for the tests.
#include <cstdio>
#include <cstring>

#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/if_addr_abi.h>
#include <orvek/inet.h>
#include <orvek/jiffies.h>
#include <orvek/workqueue.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/slab.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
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

in6_addr a6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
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
    // The namespace's address hash, as its set-up would leave it.
    if (!init_net.ipv6.inet6_addr_lst) {
        init_net.ipv6.inet6_addr_lst = static_cast<hlist_head*>(kcalloc(256, sizeof(hlist_head), GFP_KERNEL));
        spin_lock_init(&init_net.ipv6.addrconf_hash_lock);
    }
    if (!addrconf_wq)
        addrconf_wq = alloc_ordered_workqueue("ipv6_addrconf", 0);
    if (!init_net.ipv6.addr_chk_work.work.func)
        INIT_DELAYED_WORK(&init_net.ipv6.addr_chk_work, addrconf_verify_work);
    if (!init_net.ipv6.sysctl_idgen_retries) {
        init_net.ipv6.sysctl_idgen_retries = 3;
        init_net.ipv6.sysctl_idgen_delay = HZ;
    }
    dflt = ipv6_devconf{};
    dflt.router_solicitation_interval = 4 * HZ;
    dflt.router_solicitation_max_interval = 3600 * HZ;
    dflt.router_solicitation_delay = HZ;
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

void AddrconfTest::TearDown()
{
    // Finished DAD runs the lifetime pass, which queues its next run.
    cancel_delayed_work_sync(&init_net.ipv6.addr_chk_work);
    init_net.ipv6.devconf_dflt = saved_dflt;
}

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

// Classification by the address's leading bits.
extern "C" unsigned int __wrap__ZN5orvek16__ipv6_addr_typeEPKNS_8in6_addrE(const in6_addr* a)
{
    const u8* b = a->s6_addr;
    if (ipv6_addr_any(a))
        return ADDR_TYPE_ANY;
    if (ipv6_addr_loopback(a))
        return ADDR_TYPE_LOOPBACK | ADDR_TYPE_UNICAST | (IPV6_ADDR_SCOPE_NODELOCAL << 16);
    if (b[0] == 0xff)
        return ADDR_TYPE_MULTICAST | (unsigned(b[1] & 0x0f) << 16);
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
        return ADDR_TYPE_LINKLOCAL | ADDR_TYPE_UNICAST | (IPV6_ADDR_SCOPE_LINKLOCAL << 16);
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)
        return ADDR_TYPE_SITELOCAL | ADDR_TYPE_UNICAST | (IPV6_ADDR_SCOPE_SITELOCAL << 16);
    return ADDR_TYPE_UNICAST | (IPV6_ADDR_SCOPE_GLOBAL << 16);
}

extern "C" fib6_info* __wrap__ZN5orvek18addrconf_f6i_allocEPNS_3netEPNS_9inet6_devEPKNS_8in6_addrEbNS_5gfp_tEPNS_15netlink_ext_ackE(
    struct net*, inet6_dev*, const in6_addr*, bool, gfp_t, netlink_ext_ack*)
{
    if (wld().f6i_err)
        return ERR_PTR<fib6_info>(wld().f6i_err);
    auto* f6i = static_cast<fib6_info*>(kzalloc(sizeof(fib6_info), GFP_ATOMIC));
    refcount_set(&f6i->refcnt, 1);
    wld().live_routes++;
    return f6i;
}

extern "C" void __wrap__ZN5orvek21fib6_info_destroy_rcuEPNS_12rcu_callbackE(rcu_head* head)
{
    wld().live_routes--;
    kfree(owner_of<&fib6_info::rcu>(head));
}

// Inserted routes stand in a tree the tests do not build.
extern "C" int __wrap__ZN5orvek10ip6_ins_rtEPNS_3netEPNS_9fib6_infoE(struct net*, fib6_info* rt)
{
    static fib6_node tree_node_placeholder_owner;
    wld().calls.push_back("ins_rt");
    rt->node = &tree_node_placeholder_owner;
    return 0;
}

extern "C" int __wrap__ZN5orvek10ip6_del_rtEPNS_3netEPNS_9fib6_infoEb(struct net*, fib6_info* rt, bool)
{
    wld().calls.push_back("del_rt");
    rt->node = nullptr;
    fib6_info_release(rt);
    return 0;
}

extern "C" int __wrap__ZN5orvek17__ipv6_dev_ac_incEPNS_9inet6_devEPKNS_8in6_addrE(inet6_dev*, const in6_addr* a)
{
    wld().calls.push_back("ac_inc " + actest::addr_str(*a));
    return 0;
}

extern "C" int __wrap__ZN5orvek17__ipv6_dev_ac_decEPNS_9inet6_devEPKNS_8in6_addrE(inet6_dev*, const in6_addr* a)
{
    wld().calls.push_back("ac_dec " + actest::addr_str(*a));
    return 0;
}

extern "C" int __wrap__ZN5orvek17__ipv6_dev_mc_decEPNS_9inet6_devEPKNS_8in6_addrE(inet6_dev*, const in6_addr* a)
{
    wld().calls.push_back("leave " + actest::addr_str(*a));
    return 0;
}

extern "C" int __wrap__ZN5orvek17inet6_fill_ifaddrEPNS_7sk_buffEPKNS_12inet6_ifaddrEPNS_15inet6_fill_argsE(
    sk_buff*, const inet6_ifaddr* ifa, inet6_fill_args* args)
{
    wld().calls.push_back(std::string(args->event == RTM_NEWADDR ? "msg new " : "msg del ") +
                          actest::addr_str(ifa->addr));
    return 0;
}

extern "C" void __wrap__ZN5orvek18rt6_remove_prefsrcEPNS_12inet6_ifaddrE(inet6_ifaddr* ifp)
{
    wld().calls.push_back("prefsrc " + actest::addr_str(ifp->addr));
}

extern "C" void __wrap__ZN5orvek20cleanup_prefix_routeEPNS_12inet6_ifaddrEmbb(inet6_ifaddr*, unsigned long expires,
                                                                             bool del_rt, bool del_peer)
{
    wld().calls.push_back(del_rt ? std::string("prefix del") : "prefix expire " + std::to_string(expires));
}

extern "C" void __wrap__ZN5orvek21addrconf_prefix_routeEPKNS_8in6_addrEijPNS_10net_deviceEmjNS_5gfp_tE(
    const in6_addr* pfx, int plen, u32 metric, net_device*, unsigned long, u32, gfp_t)
{
    wld().calls.push_back("prefix add " + actest::addr_str(*pfx) + "/" + std::to_string(plen) + " metric " +
                          std::to_string(metric));
}

extern "C" fib6_info* __wrap__ZN5orvek25addrconf_get_prefix_routeEPKNS_8in6_addrEiPKNS_10net_deviceEjjb(
    const in6_addr* pfx, int plen, const net_device*, u32, u32, bool)
{
    wld().calls.push_back("prefix get " + actest::addr_str(*pfx) + "/" + std::to_string(plen));
    return nullptr;
}

extern "C" int __wrap__ZN5orvek39inet6addr_validator_notifier_call_chainEmPv(unsigned long, void*)
{
    return wld().validator_err ? notifier_from_errno(wld().validator_err) : NOTIFY_DONE;
}

extern "C" void __wrap__ZN5orvek13ndisc_send_nsEPNS_10net_deviceEPKNS_8in6_addrES4_S4_y(
    net_device*, const in6_addr* solicit, const in6_addr* daddr, const in6_addr* saddr, u64 nonce)
{
    in6_addr sol;
    addrconf_addr_solict_mult(solicit, &sol);
    EXPECT_TRUE(ipv6_addr_equal(daddr, &sol));
    EXPECT_TRUE(ipv6_addr_any(saddr));
    wld().nd.push_back({"ns " + actest::addr_str(*solicit) + (nonce ? " nonce" : ""), jiffies});
}

extern "C" void __wrap__ZN5orvek13ndisc_send_naEPNS_10net_deviceEPKNS_8in6_addrES4_bbbb(
    net_device*, const in6_addr* daddr, const in6_addr* target, bool router, bool solicited, bool override, bool)
{
    EXPECT_TRUE(ipv6_addr_equal(daddr, &in6addr_linklocal_allnodes));
    EXPECT_FALSE(solicited);
    EXPECT_TRUE(override);
    wld().nd.push_back({"na " + actest::addr_str(*target) + (router ? " router" : ""), jiffies});
}

extern "C" void __wrap__ZN5orvek13ndisc_send_rsEPNS_10net_deviceEPKNS_8in6_addrES4_(net_device*,
                                                                                 const in6_addr* saddr,
                                                                                 const in6_addr* daddr)
{
    EXPECT_TRUE(ipv6_addr_equal(daddr, &in6addr_linklocal_allrouters));
    wld().nd.push_back({"rs " + actest::addr_str(*saddr), jiffies});
}

extern "C" int __wrap__ZN5orvek15addrconf_ifdownEPNS_10net_deviceEb(net_device* dev, bool unregister)
{
    wld().calls.push_back(std::string("ifdown ") + dev->name);
    return 0;
}

// The modified EUI-64 of a 6-byte MAC address.
extern "C" int __wrap__ZN5orvek19ipv6_generate_eui64EPhPNS_10net_deviceE(u8* eui, net_device* dev)
{
    const u8* m = dev->dev_addr;
    const u8 id[8] = {u8(m[0] ^ 2), m[1], m[2], 0xff, 0xfe, m[3], m[4], m[5]};
    std::memcpy(eui, id, 8);
    return 0;
}

extern "C" void __wrap__ZN5orvek20ipv6_mc_dad_completeEPNS_9inet6_devE(inet6_dev* idev)
{
    wld().calls.push_back(std::string("mld_dad_complete ") + idev->dev->name);
}

// A new identifier per DAD counter: the counter in the last byte.
extern "C" int __wrap__ZN5orvek28ipv6_generate_stable_addressEPNS_8in6_addrEhPKNS_9inet6_devE(in6_addr* addr,
                                                                                          u8 dad_count,
                                                                                          const inet6_dev*)
{
    if (wld().stable_fails)
        return -1;
    addr->s6_addr[15] = u8(0x10 + dad_count);
    return 0;
}

// An 8-byte draw a test chose, else the real generator's.
extern "C" void __real__ZN5orvek16get_random_bytesEPvj(void* buf, size_t len);
extern "C" void __wrap__ZN5orvek16get_random_bytesEPvj(void* buf, size_t len)
{
    auto& chosen = wld().random8;
    if (len == 8 && !chosen.empty()) {
        std::memcpy(buf, chosen.front().data(), 8);
        chosen.erase(chosen.begin());
        return;
    }
    __real__ZN5orvek16get_random_bytesEPvj(buf, len);
}
