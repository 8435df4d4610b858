// The FIB lookup helpers in a namespace of their own: test NICs with IPv4
// and IPv6 addresses and forwarding, gateway, direct, reject and
// second-table routes of both families, and neighbour entries made
// reachable by the test. The edge list of both helpers on both families,
// and random destinations compared with what the routing layer's own
// input and output lookups decide.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <orvek/addrconf.h>
#include <orvek/arp.h>
#include <orvek/dst.h>
#include <orvek/etherdevice.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/ip_fib.h>
#include <orvek/ndisc.h>
#include <orvek/netlink_abi.h>
#include <orvek/neighbour.h>
#include <orvek/nsproxy.h>
#include <orvek/route.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/sched.h>
#include <orvek/workqueue.h>
#include <orvek/xdp.h>

#include "../../testnic/test_nic.h"
#include "net_namespace_internal.h"
#include "prog_support.h"
#include "sock_support.h"

namespace {

using namespace socktests;

// Runs the XDP and packet FIB helpers against a small routed topology and checks both the returned
// code and the record, which carries the query in and the answer out. SetUp builds the namespace,
// NICs and routes for each test; rec4 and rec6 fill a query, and xdp() and skb() pass it to one
// helper each. A lookup may overwrite destination, index and family, so the record is rebuilt
// after a lookup that got as far as a route. Neighbour entries stay for the rest of a test, so a
// check for a missing neighbour has to come before neigh_reachable.
be32 v4(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }
in6_addr v6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// Holds the same two gateway destinations as the main table, but routed out of nic1 instead of
// nic2, so the egress index tells which table answered.
constexpr u32 TABLE2 = 100;
const u8 GW_MAC[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};

class Fib : public ::testing::Test {
protected:
    struct net* ns = nullptr;
    struct net* saved_ns = nullptr;
    net_device* nic1 = nullptr;  // 10.1.0.2/24, 2001:db8:1::2/64
    net_device* nic2 = nullptr;  // 10.2.0.2/24, 2001:db8:2::2/64
    net_device* nic3 = nullptr;  // 10.3.0.2/24, forwarding off
    std::vector<net_device*> nics;

    net_device* add_nic(be32 addr, const char* addr6, bool forwarding)
    {
        test_nic::options o;
        o.name = "fib%d";
        o.data = true;  // address configuration sends on it
        net_device* d = test_nic::alloc(o);
        EXPECT_NE(d, nullptr);
        // Has to precede register_netdev, which enters the device in the lists of its namespace
        // and picks the number for fib%d there.
        dev_net_set(d, ns);
        EXPECT_EQ(register_netdev(d), 0);
        nics.push_back(d);
        rtnl_lock();
        // With the device already up, inserting an address also installs the connected route for
        // its prefix. The gateway routes in SetUp depend on those.
        EXPECT_EQ(dev_change_flags(d, d->flags | IFF_UP, nullptr), 0);
        in_device* in_dev = __in_dev_get_rtnl(d);
        EXPECT_NE(in_dev, nullptr);
        in_ifaddr* ifa = inet_alloc_ifa();
        // The address keeps a pointer to in_dev, so it takes its own reference, dropped when the
        // address is freed.
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
        ifa->ifa_local = ifa->ifa_address = addr;
        ifa->ifa_prefixlen = 24;
        ifa->ifa_mask = inet_make_mask(24);
        ifa->ifa_flags |= IFA_F_PERMANENT;
        ifa->ifa_valid_lft = ifa->ifa_preferred_lft = INFINITY_LIFE_TIME;
        std::memcpy(ifa->ifa_label, d->name, IFNAMSIZ);
        EXPECT_EQ(inet_insert_ifa(ifa), 0);
        // Forwarding is set per device and per family, IPv4 here and IPv6 below. On nic3 both are
        // off, which is what gives BPF_FIB_LKUP_RET_FWD_DISABLED.
        IN_DEV_CONF_SET(in_dev, FORWARDING, forwarding ? 1 : 0);
        inet6_dev* idev = __in6_dev_get(d);
        EXPECT_NE(idev, nullptr);
        if (idev) {
            idev->conf.forwarding = forwarding ? 1 : 0;
            in6_addr a = v6(addr6);
            ifa6_config cfg{};
            cfg.pfx = &a;
            cfg.plen = 64;
            // IFA_F_NODAD skips duplicate address detection, so the address is usable at once; a
            // tentative one could not yet be chosen as a source.
            cfg.ifa_flags = IFA_F_PERMANENT | IFA_F_NODAD;
            cfg.preferred_lft = cfg.valid_lft = INFINITY_LIFE_TIME;
            EXPECT_EQ(inet6_addr_add(ns, d->ifindex, &cfg, nullptr), 0);
        }
        rtnl_unlock();
        test_nic::set_carrier(d, true);
        return d;
    }

    int add_route4(be32 dst, int plen, u8 type, net_device* dev, be32 gw = be32{}, u32 table = RT_TABLE_MAIN,
                   u32 prio = 0, const in6_addr* gw6 = nullptr)
    {
        fib_config cfg = {};
        cfg.fc_dst = dst;
        cfg.fc_dst_len = u8(plen);
        cfg.fc_type = type;
        cfg.fc_table = table;
        cfg.fc_protocol = RTPROT_STATIC;
        cfg.fc_priority = prio;
        bool via = gw != be32{} || gw6;
        cfg.fc_scope = via ? RT_SCOPE_UNIVERSE : (type == RTN_UNICAST ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
        cfg.fc_oif = dev ? dev->ifindex : 0;
        // gw6 wins if both gateways are given; with neither, the gateway family stays 0 and the
        // destination itself is the next hop.
        if (gw6) {
            cfg.fc_gw_family = 10;
            cfg.fc_gw6 = *gw6;
        } else if (gw != be32{}) {
            cfg.fc_gw_family = 2;
            cfg.fc_gw4 = gw;
        }
        cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
        cfg.fc_nlinfo.nl_net = ns;
        rtnl_lock();
        fib_table* tb = fib_new_table(ns, table);
        int err = tb ? fib_table_insert(ns, tb, &cfg, nullptr) : -ENOMEM;
        rtnl_unlock();
        return err;
    }

    int add_route6(const char* dst, int plen, u16 type, net_device* dev, const char* gw = nullptr,
                   u32 table = RT_TABLE_MAIN, u32 metric = 1024)
    {
        fib6_config cfg{};
        cfg.fc_table = table;
        cfg.fc_metric = metric;
        cfg.fc_dst = v6(dst);
        cfg.fc_dst_len = plen;
        cfg.fc_ifindex = dev ? dev->ifindex : ns->loopback_dev->ifindex;
        cfg.fc_flags = RTF_UP;
        cfg.fc_type = type;
        cfg.fc_protocol = RTPROT_STATIC;
        if (type != RTN_UNICAST)
            cfg.fc_flags |= RTF_REJECT;
        if (gw) {
            cfg.fc_gateway = v6(gw);
            cfg.fc_flags |= RTF_GATEWAY;
        }
        cfg.fc_nlinfo.nl_net = ns;
        rtnl_lock();
        int err = ip6_route_add(&cfg, GFP_KERNEL, nullptr);
        rtnl_unlock();
        return err;
    }

    void neigh_reachable(neigh_table* tbl, const void* key, net_device* dev)
    {
        // The last argument asks for a reference, which neigh_release returns; the entry itself
        // stays in the table. The key is a be32 for arp_tbl and an in6_addr for nd_tbl.
        neighbour* n = __neigh_create(tbl, key, dev, true);
        ASSERT_FALSE(IS_ERR(n));
        EXPECT_EQ(neigh_update(n, GW_MAC, NUD_CONFIRMED, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0), 0);
        neigh_release(n);
    }

    void SetUp() override
    {
        ns = enter_new_net(&saved_ns);
        ASSERT_NE(ns, nullptr);
        nic1 = add_nic(v4(10, 1, 0, 2), "2001:db8:1::2", true);
        nic2 = add_nic(v4(10, 2, 0, 2), "2001:db8:2::2", true);
        nic3 = add_nic(v4(10, 3, 0, 2), "2001:db8:3::2", false);
        ASSERT_EQ(add_route4(v4(192, 0, 2, 0), 24, RTN_UNICAST, nic2, v4(10, 2, 0, 1), RT_TABLE_MAIN, 5), 0);
        ASSERT_EQ(add_route4(v4(198, 51, 100, 0), 24, RTN_UNICAST, nic1), 0);
        ASSERT_EQ(add_route4(v4(203, 0, 113, 1), 32, RTN_BLACKHOLE, nullptr), 0);
        ASSERT_EQ(add_route4(v4(203, 0, 113, 2), 32, RTN_UNREACHABLE, nullptr), 0);
        ASSERT_EQ(add_route4(v4(203, 0, 113, 3), 32, RTN_PROHIBIT, nullptr), 0);
        ASSERT_EQ(add_route4(v4(192, 0, 2, 0), 24, RTN_UNICAST, nic1, v4(10, 1, 0, 1), TABLE2), 0);
        ASSERT_EQ(add_route6("2001:db8:100::", 48, RTN_UNICAST, nic2, "2001:db8:2::1", RT_TABLE_MAIN, 5), 0);
        ASSERT_EQ(add_route6("2001:db8:200::", 48, RTN_UNICAST, nic1), 0);
        ASSERT_EQ(add_route6("2001:db8:dead::1", 128, RTN_BLACKHOLE, nullptr), 0);
        ASSERT_EQ(add_route6("2001:db8:dead::2", 128, RTN_UNREACHABLE, nullptr), 0);
        ASSERT_EQ(add_route6("2001:db8:dead::3", 128, RTN_PROHIBIT, nullptr), 0);
        ASSERT_EQ(add_route6("2001:db8:100::", 48, RTN_UNICAST, nic1, "2001:db8:1::1", TABLE2), 0);
    }
    void TearDown() override
    {
        // The devices are all unregistered before the first is freed; free_netdev needs a device
        // that is fully unregistered.
        for (net_device* d : nics)
            unregister_netdev(d);
        for (net_device* d : nics)
            free_netdev(d);
        // The task goes back to its old namespace before the reference is dropped, or it would
        // keep pointing at one that may be freed.
        current->nsproxy->net_ns = saved_ns;
        put_net(ns);
        flush_workqueue(netns_workqueue);
    }

    static bpf_fib_lookup rec4(be32 src, be32 dst, net_device* in)
    {
        bpf_fib_lookup p;
        // Zeroing leaves tot_len at 0, meaning that no length is given, and the table field at 0;
        // tests set these when they need them.
        std::memset(&p, 0, sizeof(p));
        p.family = 2;
        p.l4_protocol = 17;
        p.ipv4_src = u32(src);
        p.ipv4_dst = u32(dst);
        p.ifindex = u32(in->ifindex);
        return p;
    }
    static bpf_fib_lookup rec6(const char* src, const char* dst, net_device* in)
    {
        bpf_fib_lookup p;
        std::memset(&p, 0, sizeof(p));
        p.family = 10;
        p.l4_protocol = 17;
        in6_addr s = v6(src), d = v6(dst);
        std::memcpy(p.ipv6_src, &s, 16);
        std::memcpy(p.ipv6_dst, &d, 16);
        p.ifindex = u32(in->ifindex);
        return p;
    }

    // Through the XDP helper, whose context is a buffer received on dev.
    long xdp(bpf_fib_lookup* p, u32 flags, u32 plen = sizeof(bpf_fib_lookup), net_device* dev = nullptr)
    {
        xdp_rxq_info rxq{};
        // The lookup goes by p->ifindex and not by this device: EntryChecks gets -ENODEV for index
        // 999 although nic1 is set here.
        rxq.dev = dev ? dev : nic1;
        xdp_buff x{};
        x.rxq = &rxq;
        return err_of(call(bpf_xdp_fib_lookup_proto, p2u(&x), p2u(p), plen, flags));
    }
    // Through the packet helper, with a packet of len bytes on nic1.
    long skb(bpf_fib_lookup* p, u32 flags, unsigned len = 100)
    {
        sk_buff* s = alloc_skb(len + 64, GFP_KERNEL);
        EXPECT_NE(s, nullptr);
        skb_put(s, len);
        s->dev = nic1;
        long r = err_of(call(bpf_skb_fib_lookup_proto, p2u(s), p2u(p), sizeof(*p), flags));
        kfree_skb(s);
        return r;
    }
};

TEST_F(Fib, EntryChecks)
{
    bpf_fib_lookup p = rec4(v4(10, 1, 0, 9), v4(192, 0, 2, 7), nic1);
    EXPECT_EQ(xdp(&p, 0, 63), -EINVAL);
    // 0x20 is the bit just above BPF_FIB_LOOKUP_SRC, 0x10, and outside the accepted flags.
    EXPECT_EQ(xdp(&p, 0x20), -EINVAL);
    EXPECT_EQ(skb(&p, 0x20), -EINVAL);
    p.family = 1;
    EXPECT_EQ(xdp(&p, 0), -EAFNOSUPPORT);
    EXPECT_EQ(skb(&p, 0), -EAFNOSUPPORT);
    for (u8 family : {u8(2), u8(10)}) {
        p = family == 2 ? rec4(v4(10, 1, 0, 9), v4(192, 0, 2, 7), nic1)
                        : rec6("2001:db8:1::9", "2001:db8:100::7", nic1);
        p.ifindex = 999;
        EXPECT_EQ(xdp(&p, 0), -ENODEV) << int(family);
        p.ifindex = u32(nic3->ifindex);
        // Refused arguments come back as negative errno values, while the outcome of a lookup is a
        // BPF_FIB_LKUP_RET code, 0 for success.
        EXPECT_EQ(xdp(&p, 0), BPF_FIB_LKUP_RET_FWD_DISABLED) << int(family);
    }
}

TEST_F(Fib, RouteKindsAndAddressesNotForwarded)
{
    struct row {
        const char* dst;
        long want;
    };
    const row rows4[] = {
        {"203.0.113.1", BPF_FIB_LKUP_RET_BLACKHOLE},
        {"203.0.113.2", BPF_FIB_LKUP_RET_UNREACHABLE},
        {"203.0.113.3", BPF_FIB_LKUP_RET_PROHIBIT},
        {"233.252.0.1", BPF_FIB_LKUP_RET_NOT_FWDED},  // no route: nothing covers it
        {"10.2.0.2", BPF_FIB_LKUP_RET_NOT_FWDED},     // a local address
    };
    for (const row& r : rows4) {
        u8 a[4];
        ASSERT_EQ(in4_pton(r.dst, -1, a, -1, nullptr), 1);
        be32 d;
        std::memcpy(&d, a, 4);
        // A direct lookup goes to a table without walking the policy rules; the verdict has to be
        // the same either way.
        for (u32 flags : {0u, u32(BPF_FIB_LOOKUP_DIRECT)}) {
            bpf_fib_lookup p = rec4(v4(10, 1, 0, 9), d, nic1);
            EXPECT_EQ(xdp(&p, flags), r.want) << r.dst << " flags " << flags;
        }
    }
    const row rows6[] = {
        {"2001:db8:dead::1", BPF_FIB_LKUP_RET_BLACKHOLE},
        {"2001:db8:dead::2", BPF_FIB_LKUP_RET_UNREACHABLE},
        {"2001:db8:dead::3", BPF_FIB_LKUP_RET_PROHIBIT},
        {"fe80::1", BPF_FIB_LKUP_RET_NOT_FWDED},
        {"ff02::1", BPF_FIB_LKUP_RET_NOT_FWDED},
        {"::1", BPF_FIB_LKUP_RET_NOT_FWDED},
        {"3fff::1", BPF_FIB_LKUP_RET_NOT_FWDED},
    };
    for (const row& r : rows6)
        for (u32 flags : {0u, u32(BPF_FIB_LOOKUP_DIRECT)}) {
            bpf_fib_lookup p = rec6("2001:db8:1::9", r.dst, nic1);
            EXPECT_EQ(xdp(&p, flags), r.want) << r.dst << " flags " << flags;
        }
    // A link-local source is not forwarded either.
    bpf_fib_lookup p = rec6("fe80::9", "2001:db8:100::7", nic1);
    // The destination is the one that is forwarded for source 2001:db8:1::9, so the refusal comes
    // from the source alone.
    EXPECT_EQ(xdp(&p, 0), BPF_FIB_LKUP_RET_NOT_FWDED);
}

TEST_F(Fib, AGatewayNeedsItsNeighbourThenFillsTheRecord)
{
    // The two families use separate neighbour tables, so the IPv6 round also begins without a
    // neighbour.
    for (bool six : {false, true}) {
        SCOPED_TRACE(six ? "IPv6" : "IPv4");
        auto fresh = [&] {
            bpf_fib_lookup p = six ? rec6("2001:db8:1::9", "2001:db8:100::7", nic1)
                                   : rec4(v4(10, 1, 0, 9), v4(192, 0, 2, 7), nic1);
            // The 0xee bytes are markers: finding them after a call shows that the helper did not
            // write the MAC fields.
            std::memset(p.smac, 0xee, ETH_ALEN);
            std::memset(p.dmac, 0xee, ETH_ALEN);
            p.tbid = 0xdeadbeef;  // the VLAN fields, cleared on success
            return p;
        };
        bpf_fib_lookup p = fresh();
        EXPECT_EQ(xdp(&p, 0), BPF_FIB_LKUP_RET_NO_NEIGH);
        // The record as far as the lookup got: egress, metric, next hop.
        EXPECT_EQ(p.ifindex, u32(nic2->ifindex));
        EXPECT_EQ(p.rt_metric, 5u);
        in6_addr gw6 = v6("2001:db8:2::1");
        if (six) {
            EXPECT_EQ(std::memcmp(p.ipv6_dst, &gw6, 16), 0);
        } else {
            EXPECT_EQ(p.ipv4_dst, u32(v4(10, 2, 0, 1)));
        }

        // Skipping the neighbour: success, the MAC fields untouched.
        p = fresh();
        EXPECT_EQ(xdp(&p, BPF_FIB_LOOKUP_SKIP_NEIGH), 0);
        EXPECT_EQ(p.smac[0], 0xee);
        EXPECT_EQ(p.dmac[5], 0xee);
        EXPECT_EQ(p.h_vlan_proto, 0);
        EXPECT_EQ(p.h_vlan_TCI, 0);
        EXPECT_EQ(p.mtu_result, 1500) << "XDP reports the path MTU";

        if (six) {
            neigh_reachable(&nd_tbl, &gw6, nic2);
        } else {
            be32 gw = v4(10, 2, 0, 1);
            neigh_reachable(&arp_tbl, &gw, nic2);
        }
        p = fresh();
        EXPECT_EQ(xdp(&p, 0), 0);
        EXPECT_EQ(std::memcmp(p.dmac, GW_MAC, ETH_ALEN), 0);
        EXPECT_EQ(std::memcmp(p.smac, nic2->dev_addr, ETH_ALEN), 0);
        EXPECT_EQ(p.ifindex, u32(nic2->ifindex));
        p = fresh();
        EXPECT_EQ(skb(&p, 0), 0);
        EXPECT_EQ(p.mtu_result, 1500);

        // The output direction: the index is the egress device.
        p = fresh();
        p.ifindex = u32(nic2->ifindex);
        EXPECT_EQ(xdp(&p, BPF_FIB_LOOKUP_OUTPUT), 0);
        EXPECT_EQ(p.ifindex, u32(nic2->ifindex));

        // The source to use, with flag 0x10: the egress device's address.
        p = fresh();
        EXPECT_EQ(xdp(&p, BPF_FIB_LOOKUP_SRC), 0);
        if (six) {
            in6_addr want = v6("2001:db8:2::2");
            EXPECT_EQ(std::memcmp(p.ipv6_src, &want, 16), 0);
        } else {
            EXPECT_EQ(p.ipv4_src, u32(v4(10, 2, 0, 2)));
        }
    }
}

TEST_F(Fib, TheMtuCheckOfEachHelper)
{
    for (bool six : {false, true}) {
        SCOPED_TRACE(six ? "IPv6" : "IPv4");
        // The destination is on nic1's direct route, so the limit is that device's MTU. A length
        // of 1501 is one byte over and 1500 just fits; the neighbour is skipped because none has
        // been created.
        auto fresh = [&](u16 tot_len) {
            bpf_fib_lookup p = six ? rec6("2001:db8:1::9", "2001:db8:200::7", nic1)
                                   : rec4(v4(10, 1, 0, 9), v4(198, 51, 100, 7), nic1);
            p.tot_len = tot_len;
            return p;
        };
        bpf_fib_lookup p = fresh(1501);
        EXPECT_EQ(xdp(&p, BPF_FIB_LOOKUP_SKIP_NEIGH), BPF_FIB_LKUP_RET_FRAG_NEEDED);
        EXPECT_EQ(p.mtu_result, 1500);
        p = fresh(1501);
        EXPECT_EQ(skb(&p, BPF_FIB_LOOKUP_SKIP_NEIGH), BPF_FIB_LKUP_RET_FRAG_NEEDED);
        EXPECT_EQ(p.mtu_result, 1500);
        p = fresh(1500);
        EXPECT_EQ(xdp(&p, BPF_FIB_LOOKUP_SKIP_NEIGH), 0);
        // The packet helper without a length measures the packet itself
        // against the egress device (no segmentation offload).
        p = fresh(0);
        EXPECT_EQ(skb(&p, BPF_FIB_LOOKUP_SKIP_NEIGH, 1600), BPF_FIB_LKUP_RET_FRAG_NEEDED);
        EXPECT_EQ(p.mtu_result, 1500);
        p = fresh(0);
        EXPECT_EQ(skb(&p, BPF_FIB_LOOKUP_SKIP_NEIGH, 1000), 0);
        EXPECT_EQ(p.mtu_result, 1500);
    }
}

TEST_F(Fib, DirectLookupsInATableOfTheirChoice)
{
    for (bool six : {false, true}) {
        SCOPED_TRACE(six ? "IPv6" : "IPv4");
        auto fresh = [&](u32 tbid) {
            bpf_fib_lookup p = six ? rec6("2001:db8:1::9", "2001:db8:100::7", nic1)
                                   : rec4(v4(10, 1, 0, 9), v4(192, 0, 2, 7), nic1);
            p.tbid = tbid;
            return p;
        };
        const u32 direct_tbid = BPF_FIB_LOOKUP_DIRECT | BPF_FIB_LOOKUP_TBID | BPF_FIB_LOOKUP_SKIP_NEIGH;
        // No table 4242 exists, which counts as no route and not as a bad argument.
        bpf_fib_lookup p = fresh(4242);
        EXPECT_EQ(xdp(&p, direct_tbid), BPF_FIB_LKUP_RET_NOT_FWDED);
        EXPECT_EQ(p.tbid, 0u) << "the table field is cleared";
        p = fresh(TABLE2);
        EXPECT_EQ(xdp(&p, direct_tbid), 0);
        EXPECT_EQ(p.ifindex, u32(nic1->ifindex)) << "the second table's route";
        // Without the table flag the direct lookup takes the main table.
        p = fresh(TABLE2);
        // tbid still names TABLE2 but is ignored without BPF_FIB_LOOKUP_TBID; egress on nic2 shows
        // that the main table answered.
        EXPECT_EQ(xdp(&p, BPF_FIB_LOOKUP_DIRECT | BPF_FIB_LOOKUP_SKIP_NEIGH), 0);
        EXPECT_EQ(p.ifindex, u32(nic2->ifindex));
    }
}

TEST_F(Fib, AnIpv4RouteWithAnIpv6Gateway)
{
    in6_addr gw6 = v6("fe80::77");
    int err = add_route4(v4(100, 64, 0, 0), 16, RTN_UNICAST, nic2, be32{}, RT_TABLE_MAIN, 0, &gw6);
    ASSERT_EQ(err, 0);
    bpf_fib_lookup p = rec4(v4(10, 1, 0, 9), v4(100, 64, 3, 4), nic1);
    EXPECT_EQ(xdp(&p, 0), BPF_FIB_LKUP_RET_NO_NEIGH);
    // The query went in with family 2. The answer changes it to 10 because the next hop is IPv6,
    // so a caller has to read the family again before using the destination field.
    EXPECT_EQ(p.family, 10);
    EXPECT_EQ(std::memcmp(p.ipv6_dst, &gw6, 16), 0);
    neigh_reachable(&nd_tbl, &gw6, nic2);
    p = rec4(v4(10, 1, 0, 9), v4(100, 64, 3, 4), nic1);
    EXPECT_EQ(xdp(&p, 0), 0);
    EXPECT_EQ(std::memcmp(p.dmac, GW_MAC, ETH_ALEN), 0);
}

TEST_F(Fib, RandomDestinationsAgreeWithTheRoutingLayer)
{
    std::mt19937 rng(20270102);
    const u32 prefixes4[] = {0xc0000200, 0xc6336400, 0x0a010000, 0x0a020000, 0xcb007100, 0xe9fc0000};
    int forwarded = 0;
    for (int i = 0; i < 300; i++) {
        u32 d = prefixes4[rng() % 6] | (rng() & 0xff);
        be32 dst = cpu_to_be32(d), src = v4(10, 1, 0, 9);
        bpf_fib_lookup p = rec4(src, dst, nic1);
        // Random hosts have no neighbour entries; without the skip flag a good route would end in
        // BPF_FIB_LKUP_RET_NO_NEIGH.
        long rc = xdp(&p, BPF_FIB_LOOKUP_SKIP_NEIGH);
        // The input route the stack itself would take for the packet.
        sk_buff* s = alloc_skb(64, GFP_KERNEL);
        ASSERT_NE(s, nullptr);
        s->dev = nic1;
        s->protocol = cpu_to_be16(0x0800);
        local_bh_disable();
        // The noref lookup attaches the route to s without a reference, so rt is valid just while
        // this read section lasts. It closes after the last use of rt.
        rcu_read_lock();
        int err = ip_route_input_noref(s, dst, src, 0, nic1);
        rtable* rt = err ? nullptr : dst_rtable(skb_dst(s));
        bool forwards = rt && rt->rt_type == RTN_UNICAST;
        if (forwards) {
            EXPECT_EQ(rc, 0) << std::hex << d;
            EXPECT_EQ(p.ifindex, u32(rt->dst.device->ifindex)) << std::hex << d;
            EXPECT_EQ(p.ipv4_dst, u32(rt_nexthop(rt, dst))) << std::hex << d;
            forwarded++;
        } else {
            EXPECT_NE(rc, 0) << std::hex << d;
        }
        rcu_read_unlock();
        local_bh_enable();
        kfree_skb(s);
    }
    // Guards against a hollow pass: if both sides refused nearly everything, the comparisons above
    // would still agree.
    EXPECT_GT(forwarded, 50);

    const char* prefixes6[] = {"2001:db8:100::", "2001:db8:200::", "2001:db8:1::", "2001:db8:2::", "2001:db8:300::"};
    forwarded = 0;
    for (int i = 0; i < 300; i++) {
        in6_addr d = v6(prefixes6[rng() % 5]);
        d.s6_addr[15] = u8(rng());
        d.s6_addr[14] = u8(rng());
        // With both low bytes 0 the address would be the prefix's subnet-router anycast address; a
        // last byte of 1 keeps it out.
        if (!d.s6_addr[15])
            d.s6_addr[15] = 1;
        bpf_fib_lookup p = rec6("2001:db8:1::9", "::", nic1);
        std::memcpy(p.ipv6_dst, &d, 16);
        long rc = xdp(&p, BPF_FIB_LOOKUP_SKIP_NEIGH);
        // The route the stack would send the packet by.
        flowi6 fl6{};
        fl6.daddr = d;
        fl6.saddr = v6("2001:db8:1::9");
        fl6.flowi6_proto = 17;
        fl6.flowi6_iif = LOOPBACK_IFINDEX;
        // Returns a counted entry, hence the dst_release at the end of the round. Failure is
        // reported in the entry's route_error and not by a null pointer.
        dst_entry* out = ip6_route_output(ns, nullptr, &fl6);
        ASSERT_NE(out, nullptr);
        rt6_info* rt = dst_rt6_info(out);
        // An entry on the loopback device stands for local delivery, which is not forwarding even
        // though the lookup itself succeeded.
        bool forwards = !out->route_error && out->device && out->device != ns->loopback_dev;
        if (forwards) {
            EXPECT_EQ(rc, 0) << i;
            EXPECT_EQ(p.ifindex, u32(out->device->ifindex)) << i;
            in6_addr want = (rt->flags & RTF_GATEWAY) ? rt->gateway : d;
            EXPECT_EQ(std::memcmp(p.ipv6_dst, &want, 16), 0) << i;
            forwarded++;
        } else {
            EXPECT_NE(rc, 0) << i;
        }
        dst_release(out);
    }
    EXPECT_GT(forwarded, 50);
}

// The clang program of progs/sock_progs.c through the verifier and the
// interpreter: an IPv4 frame received on nic1 is forwarded by the FIB once
// the gateway's neighbour is known, with the Ethernet header rewritten.
TEST_F(Fib, AnXdpProgramForwardsByTheFib)
{
    loaded prog(BPF_PROG_TYPE_XDP, insns_of("xdp_forward"));
    ASSERT_EQ(prog.err, 0) << prog.log;
    alignas(8) u8 buf[256] = {};
    auto frame = [&](be32 dst) {
        std::memset(buf, 0, sizeof(buf));
        // The frame starts after 64 bytes of headroom and the IP header follows 14 bytes of
        // Ethernet header, at offset 78. Filled in are version and header length, a total length
        // of 84, TTL 64, UDP, and the addresses at offsets 12 and 16.
        u8* ip = buf + 64 + 14;
        ip[0] = 0x45;
        ip[2] = 0;
        ip[3] = 84;
        ip[8] = 64;
        ip[9] = 17;
        be32 src = v4(10, 1, 0, 9);
        std::memcpy(ip + 12, &src, 4);
        std::memcpy(ip + 16, &dst, 4);
    };
    xdp_rxq_info rxq{};
    rxq.dev = nic1;
    xdp_buff x{};
    x.rxq = &rxq;
    x.data_hard_start = buf;
    x.data = x.data_meta = buf + 64;
    x.data_end = buf + 64 + 14 + 84;
    x.frame_sz = sizeof(buf);

    frame(v4(192, 0, 2, 7));
    EXPECT_EQ(prog.run(&x), 1u) << "dropped: no neighbour yet";
    // On a drop the program leaves the lookup code in byte 8 of the IP header, where the TTL was,
    // so the frame is built anew before each run.
    EXPECT_EQ(buf[64 + 14 + 8], BPF_FIB_LKUP_RET_NO_NEIGH);
    be32 gw = v4(10, 2, 0, 1);
    neigh_reachable(&arp_tbl, &gw, nic2);
    frame(v4(192, 0, 2, 7));
    EXPECT_EQ(prog.run(&x), 3u) << "sent on";
    EXPECT_EQ(std::memcmp(buf + 64, GW_MAC, ETH_ALEN), 0);
    EXPECT_EQ(std::memcmp(buf + 64 + 6, nic2->dev_addr, ETH_ALEN), 0);
    // Offset 90 is not a multiple of 4, so the index is copied out and not read through a u32
    // pointer. The program wrote it over the source address.
    u32 ifindex;
    std::memcpy(&ifindex, buf + 64 + 14 + 12, 4);
    EXPECT_EQ(ifindex, u32(nic2->ifindex));
    frame(v4(203, 0, 113, 2));
    EXPECT_EQ(prog.run(&x), 1u);
    EXPECT_EQ(buf[64 + 14 + 8], BPF_FIB_LKUP_RET_UNREACHABLE);
}

}  // namespace
