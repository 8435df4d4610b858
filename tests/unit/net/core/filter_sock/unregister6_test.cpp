// A test NIC with IPv6 state, as address configuration and the IPv6 layer
// build it up, unregisters: every reference its state took on the device
// (the per-device record, addresses, duplicate detection and solicitation
// work, multicast and anycast memberships, routes and the routes sockets
// keep, path-MTU exceptions, neighbour entries and the packets they queue,
// what a router's advertisement configures, packets through the IPv6
// netfilter points) is dropped, so that the unregistration's wait for the last
// reference ends. The wait runs in a task of its own and is bounded in
// virtual time: a reference never dropped fails the case with the count
// left, instead of hanging the program.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include <orvek/addrconf.h>
#include <orvek/delay.h>
#include <orvek/dst.h>
#include <orvek/etherdevice.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6_sock.h>
#include <orvek/mld.h>
#include <orvek/neighbour.h>
#include <orvek/ndisc.h>
#include <orvek/netfilter.h>
#include <orvek/nsproxy.h>
#include <orvek/sched.h>
#include <orvek/workqueue.h>

#include "../../testnic/test_nic.h"
#include "net_namespace_internal.h"
#include "sock_support.h"

namespace unregister6_test {
namespace {

using namespace socktests;

in6_addr v6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// How far the case builds the device's IPv6 state before the
// unregistration, each step on top of the ones before.
enum class state {
    registered,   // the per-device record alone
    up,           // up with carrier: the link-local address in duplicate detection
    addressed,    // a global address, duplicate detection and solicitations done
    with_sockets,  // UDP sockets connected through it, one in a group and an anycast address
    routed,        // a gateway route, its neighbour reachable, a path-MTU exception
    advertised     // a router's advertisement: its default route, a prefix, public and temporary addresses
};

// A router advertisement from fe80::1 (MAC 02:00:00:00:00:01) to all
// nodes: router lifetime 1800 s, its link-layer address, and the on-link,
// autonomous prefix 2001:db8:5::/64.
bytes router_advertisement()
{
    bytes icmp = {134, 0, 0, 0, 64, 0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0,
                  1, 1, 0x02, 0, 0, 0, 0, 0x01,
                  3, 4, 64, 0xc0, 0, 0x01, 0x51, 0x80, 0, 0, 0x38, 0x40, 0, 0, 0, 0};
    const in6_addr prefix = v6("2001:db8:5::");
    icmp.insert(icmp.end(), prefix.s6_addr, prefix.s6_addr + 16);
    bytes pkt(40, 0);
    pkt[0] = 0x60;
    pkt[4] = u8(icmp.size() >> 8);
    pkt[5] = u8(icmp.size());
    pkt[6] = 58;
    pkt[7] = 255;
    const in6_addr from = v6("fe80::1"), to = v6("ff02::1");
    std::memcpy(&pkt[8], from.s6_addr, 16);
    std::memcpy(&pkt[24], to.s6_addr, 16);
    u32 ps = sum16(&pkt[8], 32) + 58 + u32(icmp.size());
    u16 sum = fold(sum16(icmp.data(), icmp.size(), ps));
    icmp[2] = u8(sum >> 8);
    icmp[3] = u8(sum);
    pkt.insert(pkt.end(), icmp.begin(), icmp.end());
    return pkt;
}

// Packets through the IPv6 netfilter points, counted and accepted.
int nf_seen;
unsigned int count_and_accept(void*, sk_buff*, const nf_hook_state*)
{
    nf_seen++;
    return NF_ACCEPT;
}

class Unregister6 : public ::testing::Test {
protected:
    struct net* ns = nullptr;
    struct net* saved_ns = nullptr;
    net_device* dev = nullptr;
    std::vector<socket*> socks;
    nf_hook_ops hooks[2] = {};
    bool stuck = false;  // an unregistration that did not end

    void SetUp() override
    {
        ns = enter_new_net(&saved_ns);
        ASSERT_NE(ns, nullptr);
        const unsigned hooknums[] = {NF_INET_LOCAL_OUT, NF_INET_POST_ROUTING};
        for (int i = 0; i < 2; i++) {
            hooks[i].hook = count_and_accept;
            hooks[i].pf = NFPROTO_IPV6;
            hooks[i].hooknum = hooknums[i];
        }
        ASSERT_EQ(nf_register_net_hooks(ns, hooks, 2), 0);
        nf_seen = 0;
    }
    void TearDown() override
    {
        release_sockets();
        current->nsproxy->net_ns = saved_ns;
        // The namespace's dismantling would wait for a stuck device as
        // well: it is left as it is.
        if (!ns || stuck)
            return;
        nf_unregister_net_hooks(ns, hooks, 2);
        put_net(ns);
        flush_workqueue(netns_workqueue);
    }
    void release_sockets()
    {
        for (socket* so : socks)
            sock_release(so);
        socks.clear();
    }
    // Runs step in a task of its own and waits for it at most the limit of
    // virtual time: whether it ended. One that does not end is left
    // waiting, and the case ends as stuck.
    bool within_limit(std::function<void()> step, const char* what)
    {
        // The core warns of a reference still held after 10 s: twice that.
        constexpr unsigned long LIMIT_MS = 20000;
        auto done = std::make_shared<bool>(false);
        wq_boot::spawn([step, done] {
            step();
            *done = true;
        });
        unsigned long waited = 0;
        for (; !*done && waited < LIMIT_MS; waited += 10)
            msleep(10);
        stuck = !*done;
        EXPECT_FALSE(stuck) << what << " has not ended after " << waited << " ms: " << dev->name
                            << " still has the usage count " << netdev_refcnt_read(dev);
        return !stuck;
    }

    void build(state upto)
    {
        test_nic::options o;
        o.name = "unr6%d";
        o.data = true;  // address configuration sends on it
        dev = test_nic::alloc(o);
        ASSERT_NE(dev, nullptr);
        dev_net_set(dev, ns);
        ASSERT_EQ(register_netdev(dev), 0);
        ASSERT_NE(__in6_dev_get(dev), nullptr) << "registration gives the device its IPv6 state";
        if (upto == state::registered)
            return;
        rtnl_lock();
        EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
        rtnl_unlock();
        test_nic::set_carrier(dev, true);
        wq_boot::run_queued_work();
        if (upto == state::up)
            return;
        in6_addr a = v6("2001:db8:1::2");
        ifa6_config cfg{};
        cfg.pfx = &a;
        cfg.plen = 64;
        cfg.ifa_flags = IFA_F_PERMANENT;
        cfg.preferred_lft = cfg.valid_lft = INFINITY_LIFE_TIME;
        rtnl_lock();
        EXPECT_EQ(inet6_addr_add(ns, dev->ifindex, &cfg, nullptr), 0);
        rtnl_unlock();
        // Duplicate detection of both addresses, the solicitations and the
        // membership reports, in virtual time.
        msleep(10000);
        test_nic::complete_tx(dev, 0);
        if (upto == state::addressed)
            return;
        // One socket to a neighbour on the link (its entry made, the
        // datagram queued on it while it is resolved), one to the
        // all-nodes group that also joins a group and an anycast address
        // (with its route) on the device.
        socket* peer = sender("2001:db8:1::1");
        socket* group = sender("ff02::1");
        ASSERT_NE(peer, nullptr);
        ASSERT_NE(group, nullptr);
        in6_addr g = v6("ff02::1:3");
        in6_addr any = v6("2001:db8:1::99");
        rtnl_lock();
        lock_sock(group->sk);
        EXPECT_EQ(ipv6_sock_mc_join(group->sk, dev->ifindex, &g), 0);
        EXPECT_EQ(ipv6_sock_ac_join(group->sk, dev->ifindex, &any), 0);
        release_sock(group->sk);
        rtnl_unlock();
        test_nic::complete_tx(dev, 0);
        test_nic::run_pending();
        EXPECT_NE(__sk_dst_get(peer->sk), nullptr) << "the connected socket keeps its route";
        in6_addr n = v6("2001:db8:1::1");
        neighbour* entry = neigh_lookup(&nd_tbl, &n, dev);
        EXPECT_NE(entry, nullptr) << "the datagram made the neighbour's entry";
        if (entry)
            neigh_release(entry);
        EXPECT_GT(nf_seen, 0) << "the datagrams passed the netfilter points";
        if (upto == state::with_sockets)
            return;
        fib6_config rc{};
        rc.fc_table = RT_TABLE_MAIN;
        rc.fc_metric = 1024;
        rc.fc_dst = v6("2001:db8:100::");
        rc.fc_dst_len = 48;
        rc.fc_ifindex = dev->ifindex;
        rc.fc_flags = RTF_UP | RTF_GATEWAY;
        rc.fc_gateway = n;
        rc.fc_type = RTN_UNICAST;
        rc.fc_protocol = RTPROT_STATIC;
        rc.fc_nlinfo.nl_net = ns;
        rtnl_lock();
        EXPECT_EQ(ip6_route_add(&rc, GFP_KERNEL, nullptr), 0);
        rtnl_unlock();
        entry = __neigh_create(&nd_tbl, &n, dev, true);
        ASSERT_FALSE(IS_ERR(entry));
        const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x77};
        EXPECT_EQ(neigh_update(entry, mac, NUD_CONFIRMED, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0), 0);
        neigh_release(entry);
        ASSERT_NE(sender("2001:db8:100::5"), nullptr);
        // A packet-too-big report for that destination: an exception
        // route of the gateway route, with its own reference on the device.
        const in6_addr far = v6("2001:db8:100::5");
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        auto* ip6 = static_cast<ipv6hdr*>(skb_put(skb, sizeof(ipv6hdr)));
        std::memset(ip6, 0, sizeof(*ip6));
        ip6->saddr = a;
        ip6->daddr = far;
        ip6_update_pmtu(skb, ns, cpu_to_be32(1400), dev->ifindex, 0, current_uid());
        kfree_skb(skb);
        flowi6 fl6{};
        fl6.daddr = far;
        fl6.flowi6_oif = dev->ifindex;
        dst_entry* dst = ip6_route_output(ns, nullptr, &fl6);
        ASSERT_NE(dst, nullptr);
        EXPECT_EQ(dst->route_error, 0);
        EXPECT_EQ(dst_mtu(dst), 1400u) << "the exception holds the reported MTU";
        dst_release(dst);
        test_nic::complete_tx(dev, 0);
        test_nic::run_pending();
        if (upto == state::routed)
            return;
        __in6_dev_get(dev)->conf.use_tempaddr = 2;
        receive(router_advertisement());
        msleep(10000);
        test_nic::complete_tx(dev, 0);
        const in6_addr router = v6("fe80::1");
        fib6_info* dflt = rt6_get_dflt_router(ns, &router, dev);
        EXPECT_NE(dflt, nullptr) << "the advertisement made the default route";
        if (dflt)
            fib6_info_release(dflt);
        EXPECT_EQ(addresses_in(v6("2001:db8:5::")), 2) << "a public and a temporary address of the prefix";
    }
    // One frame of the link, received on the device.
    void receive(const bytes& ip6_packet)
    {
        sk_buff* skb = netdev_alloc_skb(dev, unsigned(14 + ip6_packet.size() + NET_IP_ALIGN));
        ASSERT_NE(skb, nullptr);
        skb_reserve(skb, NET_IP_ALIGN);
        u8* eth = static_cast<u8*>(skb_put(skb, 14));
        const u8 head[14] = {0x33, 0x33, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x01, 0x86, 0xdd};
        std::memcpy(eth, head, sizeof(head));
        std::memcpy(skb_put(skb, unsigned(ip6_packet.size())), ip6_packet.data(), ip6_packet.size());
        skb->protocol = eth_type_trans(skb, dev);
        local_bh_disable();
        netif_receive_skb(skb);
        local_bh_enable();
    }
    // The device's addresses in the /64 of prefix.
    int addresses_in(const in6_addr& prefix)
    {
        int n = 0;
        inet6_dev* idev = __in6_dev_get(dev);
        read_lock_bh(&idev->lock);
        inet6_ifaddr* ifa;
        list_for_each_entry(ifa, &idev->addresses, dev_node) n += !std::memcmp(ifa->addr.s6_addr, prefix.s6_addr, 8);
        read_unlock_bh(&idev->lock);
        return n;
    }
    // A UDP socket connected to to on the device, which has sent one
    // datagram; kept until the case ends.
    socket* sender(const char* to)
    {
        socket* so = new_socket(ns, AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
        if (!so)
            return nullptr;
        socks.push_back(so);
        int ifindex = dev->ifindex;
        EXPECT_EQ(sock_setsockopt(so, SOL_SOCKET, SO_BINDTOIFINDEX, KERNEL_SOCKPTR(&ifindex), sizeof(ifindex)), 0);
        sockaddr_storage ss;
        int len = endpoint::v6(to, 9).to_sockaddr(&ss);
        EXPECT_EQ(kernel_connect(so, reinterpret_cast<sockaddr*>(&ss), len, 0), 0);
        char payload[8] = "unreg6";
        kvec v{payload, sizeof(payload)};
        msghdr m{};
        EXPECT_EQ(kernel_sendmsg(so, &m, &v, 1, sizeof(payload)), int(sizeof(payload)));
        return so;
    }
};

TEST_F(Unregister6, ADeviceWithIPv6StateUnregistersWithinTheTimeLimit)
{
    const struct {
        const char* what;
        state upto;
    } cases[] = {
        {"registered", state::registered},
        {"up, the link-local address in duplicate detection", state::up},
        {"with a global address after duplicate detection", state::addressed},
        {"with connected sockets, a neighbour entry, a group and an anycast address", state::with_sockets},
        {"with a gateway route, its reachable neighbour and a path-MTU exception", state::routed},
        {"with a router's default route, its prefix and addresses, one temporary", state::advertised},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        build(c.upto);
        ASSERT_NE(dev, nullptr);
        net_device* d = dev;
        ASSERT_TRUE(within_limit([d] { unregister_netdev(d); }, "the unregistration"));
        EXPECT_EQ(dev->reg_state, NETREG_UNREGISTERED);
        EXPECT_EQ(dev->ip6_ptr, nullptr);
        // The routes the sockets keep no longer name the device.
        for (socket* so : socks) {
            dst_entry* dst = __sk_dst_get(so->sk);
            EXPECT_TRUE(!dst || dst->device != dev) << "a socket's route still names the device";
        }
        free_netdev(dev);
        dev = nullptr;
        release_sockets();
    }
}

// The namespace's end moves the device, with all of the state above, back
// to the initial namespace, where it gets IPv6 state anew; both the
// dismantling and the later unregistration end.
TEST_F(Unregister6, ADismantledNamespaceLetsGoOfItsDeviceWithinTheTimeLimit)
{
    build(state::advertised);
    ASSERT_NE(dev, nullptr);
    release_sockets();
    nf_unregister_net_hooks(ns, hooks, 2);
    struct net* gone = ns;
    ns = nullptr;
    ASSERT_TRUE(within_limit(
        [gone] {
            put_net(gone);
            flush_workqueue(netns_workqueue);
        },
        "the namespace's dismantling"));
    EXPECT_EQ(dev_net(dev), &init_net);
    EXPECT_NE(__in6_dev_get(dev), nullptr) << "the initial namespace gives it IPv6 state";
    net_device* d = dev;
    ASSERT_TRUE(within_limit([d] { unregister_netdev(d); }, "the unregistration"));
    EXPECT_EQ(dev->reg_state, NETREG_UNREGISTERED);
    free_netdev(dev);
    dev = nullptr;
}

}  // namespace
}  // namespace unregister6_test
