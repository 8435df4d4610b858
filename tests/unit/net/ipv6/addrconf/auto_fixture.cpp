// The autoconfiguration tests' device, option and message helpers.
#include <cstring>

#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/etherdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/rcupdate.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/skbuff.h>
#include <orvek/timer.h>
#include <orvek/workqueue.h>

#include "auto_fixture.h"

using namespace orvek;

namespace actest {

namespace {
// Its EUI-64 identifier is 0211:22ff:fe33:4455 (the first byte goes from 00 to 02, ff:fe goes in
// the middle), which the tests' expected addresses spell out. The expected stable identifiers
// depend on this address too.
const u8 test_mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
}

std::vector<prefix_msg>& prefixes()
{
    static std::vector<prefix_msg> v;
    return v;
}

fake_route& fake()
{
    static fake_route f;
    return f;
}

// Writes the route into the one static table and node, so an earlier route has to be dropped
// first. While fake().rt is set, the two lookup wrappers at the end of the file lead address
// configuration to it.
fib6_info* make_fake_route(net_device* dev, const char* prefix, int plen, u32 flags)
{
    fake_route& f = fake();
    f.table = {};
    f.table.id = 254;
    INIT_HLIST_HEAD(&f.table.gc_list);
    spin_lock_init(&f.table.lock);
    f.node = {};
    // The nexthop sits behind the route in the same block, hence the summed size. Zeroed memory
    // means no expiry and no gateway to begin with.
    auto* rt = static_cast<fib6_info*>(kzalloc(sizeof(fib6_info) + sizeof(fib6_nh), GFP_KERNEL));
    // This single reference is the table's. drop_fake_route() gives it back unless the route has
    // been deleted by then.
    refcount_set(&rt->refcnt, 1);
    rt->table = &f.table;
    rt->node = &f.node;
    rt->flags = flags;
    rt->metric = 256;
    INIT_HLIST_NODE(&rt->gc_link);
    INIT_LIST_HEAD(&rt->siblings);
    rt->fib6_nh[0].nh_common.nhc_dev = dev;
    f.node.leaf = rt;
    f.rt = rt;
    f.prefix = a6(prefix);
    f.plen = plen;
    wld().live_routes++;
    return rt;
}

void drop_fake_route()
{
    fake_route& f = fake();
    if (!f.rt)
        return;
    // Off the GC list before the release, as the list head lives in the static table that the next
    // make_fake_route() initialises anew.
    hlist_del_init(&f.rt->gc_link);
    f.node.leaf = nullptr;
    // A deleted route has a null node and its table reference is already gone, so a release here
    // would be one too many.
    if (f.rt->node)
        fib6_info_release(f.rt);
    f.rt = nullptr;
    rcu_barrier();
}

// The defaults have to be set before ipv6_add_dev(), which copies them into the device's state; a
// later change to dflt does not reach idev->conf.
void AutoconfTest::SetUp()
{
    AddrconfTest::SetUp();
    dflt.autoconf = 1;
    dflt.max_addresses = 16;
    dflt.temp_valid_lft = 604800;
    dflt.temp_prefered_lft = 86400;
    dflt.regen_max_retry = 3;
    dflt.max_desync_factor = 600;
    prefixes().clear();
    nic = std::make_unique<nic6>();
    std::memcpy(saved_mac, nic->dev->dev_addr, MAX_ADDR_LEN);
    eth_hw_addr_set(nic->dev, test_mac);
    std::memcpy(nic->dev->perm_addr, test_mac, 6);
    rtnl_lock();
    idev = ipv6_add_dev(nic->dev);
    rtnl_unlock();
    ASSERT_FALSE(IS_ERR_OR_NULL(idev));
    neigh_var_set(idev->nd_params, NEIGH_VAR_RETRANS_TIME, HZ);
    wld().calls.clear();
}

void AutoconfTest::TearDown()
{
    // A pending timer holds a reference to idev. Once stopped it cannot give that back itself, and
    // the count below would come out as 2.
    if (timer_delete_sync(&idev->rs_timer))
        in6_dev_put(idev);
    remove_all();
    cancel_delayed_work_sync(&init_net.ipv6.addr_chk_work);
    flush_workqueue(addrconf_wq);
    rcu_barrier();
    // Queued work and RCU callbacks have been waited for by now, so a count above 1 means that
    // somebody kept a reference.
    EXPECT_EQ(refcount_read(&idev->refcnt), 1u);
    drop_fake_route();
    restore_ether();
    dev_addr_mod(nic->dev, 0, saved_mac, MAX_ADDR_LEN);
    nic.reset();
    AddrconfTest::TearDown();
}

// len is what the receiver is told, so 31 stands for a cut option; it must not exceed the 32 bytes
// of the buffer. The final flush lets work queued by the option run before the test looks at the
// result.
void AutoconfTest::prefix_rcv(const char* prefix, int plen, u8 flags, u32 valid, u32 preferred, int len)
{
    prefix_info pi = {};
    pi.type = 3;
    // Counted in units of 8 bytes: 4 * 8 = 32.
    pi.length = 4;
    pi.prefix_len = u8(plen);
    pi.flags = flags;
    pi.valid = cpu_to_be32(valid);
    pi.prefered = cpu_to_be32(preferred);
    pi.prefix = a6(prefix);
    u8 buf[sizeof(pi)];
    std::memcpy(buf, &pi, sizeof(pi));
    // Router discovery hands options in from its receive path.
    local_bh_disable();
    rcu_read_lock();
    addrconf_prefix_rcv(nic->dev, buf, len, false);
    rcu_read_unlock();
    local_bh_enable();
    flush_workqueue(addrconf_wq);
}

// Compares parsed addresses, so the text may be shortened with "::". No reference is taken: the
// pointer is good until the address is deleted.
inet6_ifaddr* AutoconfTest::find(const char* text)
{
    in6_addr a = a6(text);
    inet6_ifaddr* ifp;
    list_for_each_entry(ifp, &idev->addresses, dev_node)
    {
        if (ipv6_addr_equal(&ifp->addr, &a))
            return ifp;
    }
    return nullptr;
}

std::vector<std::string> AutoconfTest::addresses()
{
    std::vector<std::string> v;
    inet6_ifaddr* ifp;
    list_for_each_entry(ifp, &idev->addresses, dev_node) v.push_back(addr_str(ifp->addr));
    return v;
}

void AutoconfTest::remove_all()
{
    rtnl_lock();
    while (!list_empty(&idev->addresses)) {
        inet6_ifaddr* ifp = owner_of<&inet6_ifaddr::dev_node>(idev->addresses.next);
        // ipv6_del_addr() uses up a reference of its caller, so one is taken for it. Deleting
        // unlinks the address, which moves the loop on.
        in6_ifa_hold(ifp);
        ipv6_del_addr(ifp);
    }
    rtnl_unlock();
    // Outside RTNL, because a queued work item that needs that lock could not finish while the
    // flush waited under it.
    flush_workqueue(addrconf_wq);
    rcu_barrier();
}

void AutoconfTest::remove_temps()
{
    rtnl_lock();
    while (!list_empty(&idev->temp_addrs)) {
        inet6_ifaddr* ifp = owner_of<&inet6_ifaddr::temp_node>(idev->temp_addrs.next);
        in6_ifa_hold(ifp);
        ipv6_del_addr(ifp);
    }
    rtnl_unlock();
}

void AutoconfTest::set_secret(inet6_dev* idev)
{
    for (int i = 0; i < 16; i++)
        idev->conf.stable_secret.secret.s6_addr[i] = u8(0x10 + i);
    idev->conf.stable_secret.initialized = true;
}

void AutoconfTest::restore_ether()
{
    net_device* dev = nic->dev;
    dev->type = ARPHRD_ETHER;
    dev->addr_len = 6;
    eth_hw_addr_set(dev, test_mac);
}

}  // namespace actest

// RTM_NEWPREFIX is read back and dropped; every other message goes on.
extern "C" void __real__ZN5orvek11rtnl_notifyEPNS_7sk_buffEPNS_3netEjjPKNS_8nlmsghdrENS_5gfp_tE(
    sk_buff* skb, struct net* net, u32 pid, u32 group, const nlmsghdr* nlh, gfp_t flags);
// The linker's --wrap option sends calls of rtnl_notify() here, and the __real_ name reaches the
// function itself. The skb is consumed on both paths: passed on, or freed after its contents are
// recorded.
extern "C" void __wrap__ZN5orvek11rtnl_notifyEPNS_7sk_buffEPNS_3netEjjPKNS_8nlmsghdrENS_5gfp_tE(
    sk_buff* skb, struct net* net, u32 pid, u32 group, const nlmsghdr* nlh, gfp_t flags)
{
    if (group != RTNLGRP_IPV6_PREFIX) {
        __real__ZN5orvek11rtnl_notifyEPNS_7sk_buffEPNS_3netEjjPKNS_8nlmsghdrENS_5gfp_tE(skb, net, pid, group, nlh,
                                                                                      flags);
        return;
    }
    auto* h = reinterpret_cast<nlmsghdr*>(skb->data);
    EXPECT_EQ(h->nlmsg_type, RTM_NEWPREFIX);
    EXPECT_EQ(h->nlmsg_len, skb->len);
    auto* pm = static_cast<prefixmsg*>(nlmsg_data(h));
    actest::prefix_msg m = {pm->prefix_family, pm->prefix_ifindex, pm->prefix_type, pm->prefix_len,
                            pm->prefix_flags, {}, 0, 0};
    // Bit 1 marks the address, bit 2 the cache info; 3 at the end means both were there.
    int seen = 0;
    const u8* p = reinterpret_cast<const u8*>(h) + NLMSG_ALIGN(sizeof(nlmsghdr)) + NLMSG_ALIGN(sizeof(prefixmsg));
    const u8* end = reinterpret_cast<const u8*>(h) + h->nlmsg_len;
    while (p + 4 <= end) {
        const nlattr* a = reinterpret_cast<const nlattr*>(p);
        if (a->nla_type == PREFIX_ADDRESS && a->nla_len == 4 + 16) {
            std::memcpy(&m.prefix, p + 4, 16);
            seen |= 1;
        } else if (a->nla_type == PREFIX_CACHEINFO && a->nla_len == 4 + 8) {
            prefix_cacheinfo ci;
            std::memcpy(&ci, p + 4, 8);
            m.preferred = ci.preferred_time;
            m.valid = ci.valid_time;
            seen |= 2;
        }
        p += NLA_ALIGN(a->nla_len);
    }
    EXPECT_EQ(seen, 3);
    actest::prefixes().push_back(m);
    kfree_skb(skb);
}

extern "C" fib6_table* __real__ZN5orvek14fib6_get_tableEPNS_3netEj(struct net* net, u32 id);
// The root of the table returned here is what the fib6_locate() wrapper recognises, so the two
// work as a pair. Without a route set, both pass the call on.
extern "C" fib6_table* __wrap__ZN5orvek14fib6_get_tableEPNS_3netEj(struct net* net, u32 id)
{
    if (actest::fake().rt && id == 254)
        return &actest::fake().table;
    return __real__ZN5orvek14fib6_get_tableEPNS_3netEj(net, id);
}

extern "C" fib6_node* __real__ZN5orvek11fib6_locateEPNS_9fib6_nodeEPKNS_8in6_addrEiS4_ib(
    fib6_node* root, const in6_addr* daddr, int dst_len, const in6_addr* saddr, int src_len, bool exact);
extern "C" fib6_node* __wrap__ZN5orvek11fib6_locateEPNS_9fib6_nodeEPKNS_8in6_addrEiS4_ib(
    fib6_node* root, const in6_addr* daddr, int dst_len, const in6_addr* saddr, int src_len, bool exact)
{
    actest::fake_route& f = actest::fake();
    if (f.rt && root == &f.table.root) {
        EXPECT_TRUE(exact);
        return dst_len == f.plen && ipv6_prefix_equal(daddr, &f.prefix, dst_len) ? &f.node : nullptr;
    }
    return __real__ZN5orvek11fib6_locateEPNS_9fib6_nodeEPKNS_8in6_addrEiS4_ib(root, daddr, dst_len, saddr, src_len,
                                                                              exact);
}
