// The ND tests' fixture and the calls they answer themselves: ICMPv6 and
// ND started once (their kernel sockets through the tests' raw switch
// entry), the IPv6 route-entry operations of the namespace, one test NIC
// with IPv6 device state and ND parameters, the device's addresses, and
// the recorded address-configuration and route services.
#include <orvek/bottom_half.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/netlink.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>

#include "nd_support.h"

namespace ndtest {

// The one record shared by the fixture, the tests and the replaced functions below: tests set the
// answers in it and read back what was logged. SetUp resets it, so nothing carries over between
// tests.
state& st()
{
    static state s;
    return s;
}

// Has tshark decode the frames and returns one reading per frame, in order. The values are
// tshark's text, which is why tests compare with "1" or "135".
std::vector<nd_reading> analyse(const std::vector<bytes>& frames)
{
    std::vector<testsupport::frame_bytes> f(frames.begin(), frames.end());
    auto rows = testsupport::tshark_fields(
        testsupport::LINK_ETHERNET, f, {},
        {"eth.dst", "ipv6.src", "ipv6.dst", "ipv6.hlim", "icmpv6.type", "icmpv6.checksum.status",
         "icmpv6.nd.na.flag.r", "icmpv6.nd.na.flag.s", "icmpv6.nd.na.flag.o", "icmpv6.nd.ns.target_address",
         "icmpv6.opt.linkaddr", "icmpv6.opt.nonce"});
    std::vector<nd_reading> out;
    // Filled by position: the field names above and the members of nd_reading must stay in the
    // same order, or values land silently in the wrong member.
    for (auto& r : rows)
        out.push_back({r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11]});
    EXPECT_EQ(out.size(), frames.size()) << "the analyser read every frame";
    return out;
}

namespace {

// Checks once per process that ND is up. started is set last, so after a failed check the next
// test checks again.
void start_nd()
{
    static bool started = false;
    if (started)
        return;
    // Boot started ICMPv6, neighbour discovery and the route set-up whose entry operations the
    // ND messages' host routes come from.
    ASSERT_NE(init_net.ipv6.ip6_dst_ops, nullptr);
    ASSERT_NE(init_net.ipv6.nd_control_socket, nullptr);
    started = true;
}

}  // namespace

// Brings the NIC up first and attaches the IPv6 state afterwards. The state is built completely
// before ip6_ptr makes it visible, because other code may follow that pointer as soon as it is
// set.
void NdTest::SetUp()
{
    start_nd();
    st() = {};
    test_nic::options o;
    o.name = "wnd%d";
    o.data = true;
    dev = test_nic::alloc(o);
    dev->header_ops = &eth_header_ops;
    std::memcpy(dev->broadcast, "\xff\xff\xff\xff\xff\xff", 6);
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x0a};
    // Registering and opening a device both require the RTNL lock.
    rtnl_lock();
    eth_hw_addr_set(dev, mac);
    ASSERT_EQ(register_netdevice(dev), 0);
    ASSERT_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    test_nic::set_carrier(dev, true);

    idev = new inet6_dev{};
    idev->dev = dev;
    // This one reference belongs to the fixture, and TearDown deletes the object directly instead
    // of dropping it.
    refcount_set(&idev->refcnt, 1);
    rwlock_init(&idev->lock);
    INIT_LIST_HEAD(&idev->addresses);
    idev->conf.hop_limit = 64;
    idev->conf.mtu = 1500;
    idev->conf.accept_ra = 1;
    idev->conf.accept_ra_defrtr = 1;
    idev->conf.accept_ra_pinfo = 1;
    idev->conf.accept_ra_mtu = 1;
    idev->conf.accept_ra_min_hop_limit = 1;
    idev->conf.accept_ra_from_local = 0;
    idev->conf.ndisc_evict_nocarrier = 1;
    // Must exist before ip6_ptr is set, since new ND entries on this device take their parameters
    // from here.
    idev->nd_params = neigh_parms_alloc(dev, &nd_tbl);
    ASSERT_NE(idev->nd_params, nullptr);
    WRITE_ONCE(dev->ip6_ptr, idev);
    // The counters belong to the table and run on across tests, so a test can only judge the
    // difference from this snapshot.
    if (nd_tbl.counters)
        stats_before = *nd_tbl.counters;
    (void)sent();
    // Switched on last, after the frames from bringing the device up were thrown away, so that the
    // drops logged are the test's own.
    st().recording = true;
}

// Undoes SetUp from the entries outwards: entries first, then the parameters and the IPv6 state
// they refer to, and the device last. Recording stops at once so that packets freed here are not
// logged as drops.
void NdTest::TearDown()
{
    st().recording = false;
    neigh_ifdown(&nd_tbl, dev);
    // Waits for pending RCU callbacks, so that entries just removed are finished with before their
    // parameters are released.
    rcu_barrier();
    WRITE_ONCE(dev->ip6_ptr, nullptr);
    // Readers that fetched ip6_ptr before it was cleared may still be using idev; this waits for
    // them before it is deleted below.
    synchronize_net();
    neigh_parms_release(&nd_tbl, idev->nd_params);
    rcu_barrier();
    for (inet6_ifaddr* a : st().addrs)
        delete a;
    st().addrs.clear();
    delete idev;
    unregister_netdev(dev);
    free_netdev(dev);
}

// Puts the address on two lists: the device's own, which ND code walks, and st().addrs, which the
// replaced lookups search and TearDown deletes from.
inet6_ifaddr* NdTest::add_addr(const char* text, u32 flags, u64 nonce)
{
    auto* a = new inet6_ifaddr{};
    a->addr = addr6(text);
    a->flags = flags;
    a->dad_nonce = nonce;
    a->idev = idev;
    // High enough that puts during a test never reach zero, as TearDown is what frees the address.
    refcount_set(&a->refcnt, 1000);
    spin_lock_init(&a->lock);
    list_add_tail(&a->dev_node, &idev->addresses);
    st().addrs.push_back(a);
    return a;
}

// Hands a whole Ethernet frame straight to icmpv6_rcv, skipping IPv6 input. The frame needs at
// least 54 bytes (14 Ethernet, 40 IPv6), and ICMPv6 must follow the fixed header directly, as
// extension headers are not stepped over.
void NdTest::receive(const bytes& f, u8 pkt_type)
{
    sk_buff* skb = alloc_skb(unsigned(f.size()) + 128, GFP_KERNEL);
    skb_reserve(skb, 64 + 2);  // the IPv6 header aligned behind the Ethernet header
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    // Set before the pull, so that the Ethernet header can still be found once data has moved past
    // it.
    skb_reset_mac_header(skb);
    skb_pull(skb, 14);
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(0x86DD);
    skb->dev = dev;
    skb->iif = dev->ifindex;
    // 0xff means derive the type from the destination address: the lowest bit of its first byte
    // marks a group, so 33:33:... is multicast and 02:... is for this host.
    if (pkt_type == 0xff)
        pkt_type = (f[0] & 1) ? PACKET_MULTICAST : PACKET_HOST;
    skb->pkt_type = pkt_type;
    IP6CB(skb)->iif = dev->ifindex;
    skb_pull(skb, sizeof(ipv6hdr));
    skb_reset_transport_header(skb);
    local_bh_disable();
    rcu_read_lock();
    icmpv6_rcv(skb);
    rcu_read_unlock();
    local_bh_enable();
}

std::vector<bytes> NdTest::sent()
{
    // Completing frames can let queued ones go out, so this repeats until a pass completes
    // nothing.
    while (test_nic::complete_tx(dev, 0) > 0)
        test_nic::run_pending();
    std::vector<bytes> out;
    // The swap empties the NIC's log, so each call returns just the frames sent since the previous
    // one.
    out.swap(test_nic::data(dev).wire);
    return out;
}

// The lookup's reference is given back at once. The result is good for a null check or a quick
// look, but is valid only as long as the table keeps the entry.
neighbour* NdTest::entry(const char* text)
{
    in6_addr a = addr6(text);
    neighbour* n = neigh_lookup(&nd_tbl, &a, dev);
    if (n)
        neigh_release(n);
    return n;
}

}  // namespace ndtest

using namespace orvek;
using namespace ndtest;

extern "C" {

// With the linker's --wrap option, calls to the mangled name reach __wrap_ and __real_ names the
// original. The signatures are matched by hand: a changed parameter changes the mangled name, and
// the names here must follow.
void __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff*, skb_drop_reason);
void __wrap__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff* skb, skb_drop_reason reason)
{
    // SKB_CONSUMED marks a normal end of life, not a drop. Whatever the reason, the packet still
    // goes to the real function to be freed.
    if (st().recording && skb && reason != SKB_CONSUMED)
        st().drops.push_back(int(reason));
    __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(skb, reason);
}

// Ignores the device and returns the match with a reference that the caller must put.
inet6_ifaddr* __wrap__ZN5orvek15ipv6_get_ifaddrEPNS_3netEPKNS_8in6_addrEPNS_10net_deviceEi(struct net*,
                                                                                          const in6_addr* addr,
                                                                                          net_device*, int)
{
    for (inet6_ifaddr* a : st().addrs)
        if (ipv6_addr_equal(&a->addr, addr)) {
            in6_ifa_hold(a);
            return a;
        }
    return nullptr;
}

int __wrap__ZN5orvek15ipv6_get_lladdrEPNS_10net_deviceEPNS_8in6_addrEj(net_device*, in6_addr* addr, u32)
{
    if (st().no_lladdr)
        return -EADDRNOTAVAIL;
    *addr = addr6("fe80::1");
    return 0;
}

// An address counts only if it has none of the banned flags: with IFA_F_TENTATIVE banned, a
// tentative match is passed over and the search goes on.
bool __wrap__ZN5orvek23ipv6_chk_addr_and_flagsEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEbij(
    struct net*, const in6_addr* addr, const net_device*, bool, int, u32 banned)
{
    for (inet6_ifaddr* a : st().addrs)
        if (ipv6_addr_equal(&a->addr, addr) && !(a->flags & banned))
            return true;
    return false;
}

// Takes over the caller's reference, hence the put.
void __wrap__ZN5orvek20addrconf_dad_failureEPNS_7sk_buffEPNS_12inet6_ifaddrE(sk_buff*, inet6_ifaddr* ifp)
{
    st().dad_failures.push_back(ifp->addr);
    in6_ifa_put(ifp);
}

int __wrap__ZN5orvek18ipv6_dev_get_saddrEPNS_3netEPKNS_10net_deviceEPKNS_8in6_addrEjPS5_(
    struct net*, const net_device*, const in6_addr*, unsigned int, in6_addr* saddr)
{
    *saddr = addr6("2001:db8::1");
    return 0;
}

bool __wrap__ZN5orvek19ipv6_chk_acast_addrEPNS_3netEPNS_10net_deviceEPKNS_8in6_addrE(struct net*, net_device*,
                                                                                    const in6_addr* addr)
{
    for (const in6_addr& a : st().anycast)
        if (ipv6_addr_equal(&a, addr))
            return true;
    return false;
}

bool __wrap__ZN5orvek15ipv6_chk_prefixEPKNS_8in6_addrEPNS_10net_deviceE(const in6_addr*, net_device*)
{
    return st().onlink;
}

// Joins and leaves share one list, told apart by the flag, so a test can check their order as
// well.
int __wrap__ZN5orvek15ipv6_dev_mc_incEPNS_10net_deviceEPKNS_8in6_addrE(net_device*, const in6_addr* addr)
{
    st().joins.push_back({true, *addr});
    return 0;
}

int __wrap__ZN5orvek15ipv6_dev_mc_decEPNS_10net_deviceEPKNS_8in6_addrE(net_device*, const in6_addr* addr)
{
    st().joins.push_back({false, *addr});
    return 0;
}

void __wrap__ZN5orvek19addrconf_prefix_rcvEPNS_10net_deviceEPhib(net_device*, u8* opt, int len, bool)
{
    // Copied, because the option lies in a packet that will be freed.
    st().prefixes.push_back(bytes(opt, opt + len));
}

void __wrap__ZN5orvek11rtnl_notifyEPNS_7sk_buffEPNS_3netEjjPKNS_8nlmsghdrENS_5gfp_tE(sk_buff* skb, struct net*,
                                                                                    u32, u32 group,
                                                                                    const nlmsghdr*, gfp_t)
{
    if (group == RTNLGRP_ND_USEROPT)
        st().useropts.push_back(bytes(skb->data, skb->data + skb->len));
    // The message is owned here whichever group it was for, and consuming it keeps it from
    // counting as a drop.
    consume_skb(skb);
}

void __wrap__ZN5orvek19inet6_ifinfo_notifyEiPNS_9inet6_devE(int, inet6_dev*) { st().ifinfo_notifies++; }

void __wrap__ZN5orvek22ip6_redirect_no_headerEPNS_7sk_buffEPNS_3netEi(sk_buff*, struct net*, int)
{
    st().no_header_redirects++;
}

fib6_info* __wrap__ZN5orvek19rt6_get_dflt_routerEPNS_3netEPKNS_8in6_addrEPNS_10net_deviceE(struct net*,
                                                                                          const in6_addr*,
                                                                                          net_device*)
{
    st().dflt_lookups++;
    // The caller gets its own reference, as from a real lookup. The call is counted even when
    // there is no route to return.
    if (st().dflt_route)
        fib6_info_hold(st().dflt_route);
    return st().dflt_route;
}

fib6_info* __wrap__ZN5orvek19rt6_add_dflt_routerEPNS_3netEPKNS_8in6_addrEPNS_10net_deviceEjj(struct net*,
                                                                                            const in6_addr*,
                                                                                            net_device*,
                                                                                            unsigned int, u32)
{
    st().dflt_adds++;
    if (st().dflt_route)
        fib6_info_hold(st().dflt_route);
    return st().dflt_route;
}

int __wrap__ZN5orvek10ip6_del_rtEPNS_3netEPNS_9fib6_infoEb(struct net*, fib6_info* rt, bool)
{
    st().dflt_deletes++;
    // Drops the reference the caller got from the lookup, so a lookup followed by a delete leaves
    // the test's route balanced.
    fib6_info_release(rt);
    return 0;
}

void __wrap__ZN5orvek14rt6_mtu_changeEPNS_10net_deviceEj(net_device*, unsigned int mtu)
{
    st().mtu_changes.push_back(mtu);
}

dst_entry* __wrap__ZN5orvek22ip6_route_output_flagsEPNS_3netEPKNS_4sockEPNS_6flowi6Ei(struct net*,
                                                                                      const struct sock*,
                                                                                      flowi6*, int)
{
    // Built once and never freed: its initial reference stays, so callers' holds and releases
    // cannot bring it to zero. A missing route is thus reported through route_error, not by a null
    // pointer.
    static dst_entry unreachable = [] {
        dst_entry d{};
        d.route_error = -ENETUNREACH;
        rcuref_init(&d.refs, 1);
        return d;
    }();
    dst_entry* d = st().out_route ? &st().out_route->dst : &unreachable;
    dst_hold(d);
    return d;
}

void __wrap__ZN5orvek11fib6_run_gcEmPNS_3netEb(unsigned long, struct net*, bool) { st().fib6_gc_runs++; }

}  // extern "C"
