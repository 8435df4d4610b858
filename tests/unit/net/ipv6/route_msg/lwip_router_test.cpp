// An lwIP host as this host's IPv6 router. Wire 1 joins a test NIC
// (2001:db8:1::1, accepting router advertisements) to one interface of the
// first lwIP copy (2001:db8:1::2), which forwards to its second interface
// (2001:db8:2::1) on wire 2, where the second lwIP copy sits at
// 2001:db8:2::2. The router's advertisement gives this host a default route
// through the router's link-local address (heard as RTM_NEWROUTE on the
// route group); a datagram to the network behind it takes that route,
// resolves the router by neighbour discovery and reaches the far host; an
// advertisement with lifetime 0 takes the route away again, and so does the
// end of a (renewed) lifetime. A UDP socket of this host sends datagrams of
// every size at link MTUs from 1280 to 1500 to the router, without or with
// sticky extension headers (destination options, a routing header, or
// both), and the router puts the fragments together to the bytes sent, as
// it does with a raw socket's 65000 bytes; to ff02::1 a datagram is looped
// back and sent, to ff01::1 only looped back. Every frame of wire 1 goes
// through the protocol analyser.
#include <orvek/checksum.h>
#include <orvek/icmpv6.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6_sockopt_abi.h>
#include <orvek/jiffies.h>
#include <orvek/mld.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net.h>
#include <orvek/timer.h>
#include <orvek/uio.h>

#include <random>

#include "lwip_wire.h"
#include "support/tshark.h"

namespace rt6msg {
namespace {

using testsupport::lwip_copy_a;
using testsupport::lwip_copy_b;

const u8 HOST_MAC[6] = {0x02, 0, 0, 0, 0x61, 0x0a};
const u8 ROUTER_MAC1[6] = {0x02, 0, 0, 0, 0x61, 0x1a};
const u8 ROUTER_MAC2[6] = {0x02, 0, 0, 0, 0x61, 0x1b};
const u8 FAR_MAC[6] = {0x02, 0, 0, 0, 0x61, 0x2b};

struct sticky_headers;

// The IPv6 header chain of an Ethernet frame: the extension headers
// walked (hop-by-hop, destination options, routing), each by the type the
// header before it names and its offset from the IPv6 header, and where
// the walk stops: at a fragment header (44) or an upper layer.
struct header_walk {
    bool ok = false;  // an IPv6 frame whose walked headers lie inside it
    std::vector<u8> types;
    std::vector<size_t> offsets;
    u8 last = 0;     // the type the last walked header names
    size_t end = 0;  // the offset of that header
};

header_walk walk_headers(const bytes& f)
{
    header_walk w;
    if (f.size() < 14 + 40 || f[12] != 0x86 || f[13] != 0xdd)
        return w;
    const u8* ip = &f[14];
    size_t len = f.size() - 14;
    u8 next = ip[6];
    size_t off = 40;
    while (next == 0 || next == 60 || next == 43) {
        if (off + 8 > len)
            return w;
        w.types.push_back(next);
        w.offsets.push_back(off);
        next = ip[off];
        off += 8 * (size_t(ip[off + 1]) + 1);
    }
    if (off > len)
        return w;
    w.ok = true;
    w.last = next;
    w.end = off;
    return w;
}

class Rt6LwipRouterTest : public Rt6MsgTest {
protected:
    wired_nic nic;
    net_device* dev = nullptr;
    inet6_dev* idev = nullptr;
    lwpeer* router1 = nullptr;  // copy A, wire 1
    lwpeer* router2 = nullptr;  // copy A, wire 2
    lwpeer* far = nullptr;      // copy B, wire 2
    std::vector<bytes> from_router1, from_router2, from_far;
    std::vector<bytes> wire1;  // every frame of wire 1, in order
    std::string router_ll;     // the router's link-local address on wire 1
    // While set, this host's fragments are recorded on wire 1 but kept from
    // the router.
    bool hold_fragments = false;

    void SetUp() override
    {
        Rt6MsgTest::SetUp();
        nic.up("rlw%d", HOST_MAC, 1500);
        if (HasFatalFailure())
            return;
        dev = nic.dev;
        idev = nic.idev;
        idev->conf.accept_ra = 1;
        idev->conf.accept_ra_defrtr = 1;
        idev->conf.accept_ra_min_hop_limit = 1;
        local_addrs().push_back({addr6("2001:db8:1::1"), dev});

        router1 =
            lwip_copy_a().make(ROUTER_MAC1, "10.61.1.2", "255.255.255.0", nullptr, 1500, queue_frame, &from_router1);
        router2 =
            lwip_copy_a().make(ROUTER_MAC2, "10.61.2.1", "255.255.255.0", nullptr, 1500, queue_frame, &from_router2);
        far = lwip_copy_b().make(FAR_MAC, "10.61.2.2", "255.255.255.0", nullptr, 1500, queue_frame, &from_far);
        ASSERT_TRUE(router1 && router2 && far);
        for (lwpeer* p : {router1, router2})
            ASSERT_EQ(lwip_copy_a().ip6_enable(p, 0), 0);
        ASSERT_EQ(lwip_copy_b().ip6_enable(far, 0), 0);
        ASSERT_GE(lwip_copy_a().ip6_add(router1, "2001:db8:1::2"), 1);
        ASSERT_GE(lwip_copy_a().ip6_add(router2, "2001:db8:2::1"), 1);
        ASSERT_GE(lwip_copy_b().ip6_add(far, "2001:db8:2::2"), 1);
        run_ms(3000);  // past the hosts' duplicate detection
        lwpeer_ip6_addr a[8];
        ASSERT_GE(lwip_copy_a().ip6_addrs(router1, a, 8), 1);
        ASSERT_EQ(a[0].origin, LWPEER_IP6_LINK_LOCAL);
        router_ll = a[0].text;
        heard();
    }
    void TearDown() override
    {
        flush();
        if (router1)
            lwip_copy_a().release(router1);
        if (router2)
            lwip_copy_a().release(router2);
        if (far)
            lwip_copy_b().release(far);
        nic.down();
        Rt6MsgTest::TearDown();
    }

    std::vector<bytes> sent() { return nic.sent(); }
    // A frame of wire 1 into this host. Of the router's traffic the
    // host's ICMPv6 receive takes neighbour discovery (its router
    // solicitations and group reports are for routers and listeners).
    void receive(const bytes& f)
    {
        if (f.size() < 14 + 40 + 4 || f[12] != 0x86 || f[13] != 0xdd || f[14 + 6] != 58)
            return;
        u8 type = f[14 + 40];
        if (type < 134 || type > 136)
            return;
        sk_buff* skb = alloc_skb(unsigned(f.size()) + 128, GFP_KERNEL);
        skb_reserve(skb, 64 + 2);
        std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
        skb_reset_mac_header(skb);
        skb_pull(skb, 14);
        skb_reset_network_header(skb);
        skb->protocol = cpu_to_be16(0x86DD);
        skb->dev = dev;
        skb->iif = dev->ifindex;
        skb->pkt_type = (f[0] & 1) ? PACKET_MULTICAST : PACKET_HOST;
        IP6CB(skb)->iif = dev->ifindex;
        skb_pull(skb, sizeof(ipv6hdr));
        skb_reset_transport_header(skb);
        local_bh_disable();
        rcu_read_lock();
        icmpv6_rcv(skb);
        rcu_read_unlock();
        local_bh_enable();
    }
    // Moves the frames of both wires until they are quiet.
    void pump()
    {
        for (int round = 0; round < 50; round++) {
            bool moved = false;
            for (bytes& f : sent()) {
                wire1.push_back(f);
                moved = true;
                if (hold_fragments) {
                    header_walk w = walk_headers(f);
                    if (w.ok && w.last == 44)
                        continue;
                }
                lwip_copy_a().input(router1, f.data(), f.size());
            }
            std::vector<bytes> in;
            in.swap(from_router1);
            for (const bytes& f : in) {
                wire1.push_back(f);
                receive(f);
                moved = true;
            }
            in.clear();
            in.swap(from_router2);
            for (const bytes& f : in) {
                lwip_copy_b().input(far, f.data(), f.size());
                moved = true;
            }
            in.clear();
            in.swap(from_far);
            for (const bytes& f : in) {
                lwip_copy_a().input(router2, f.data(), f.size());
                moved = true;
            }
            if (!moved)
                return;
        }
    }
    void run_ms(unsigned ms)
    {
        run_wires_ms(ms, [this] { pump(); });
    }

    // The router advertises itself to all nodes with the given router
    // lifetime and its link-layer address.
    void advertise(u16 lifetime)
    {
        bytes ra = {134, 0, 0, 0, 64, 0, u8(lifetime >> 8), u8(lifetime), 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
        ra.insert(ra.end(), ROUTER_MAC1, ROUTER_MAC1 + 6);
        ASSERT_EQ(lwip_copy_a().ip6_send(router1, "ff02::1", 58, 255, ra.data(), ra.size()), 0);
        pump();
    }

    // A UDP datagram from 2001:db8:1::1 port 4000 to dst port 7000, routed
    // by the output lookup: 0 when it was handed to output, else the
    // lookup's error.
    int send_udp(const char* dst, const bytes& payload)
    {
        flowi6 fl{};
        fl.daddr = addr6(dst);
        fl.saddr = addr6("2001:db8:1::1");
        fl.flowi6_proto = 17;
        dst_entry* route = ip6_route_output(net, nullptr, &fl);
        int err = route->route_error;
        if (err) {
            dst_release(route);
            return err;
        }
        unsigned total = unsigned(40 + 8 + payload.size());
        sk_buff* skb = alloc_skb(total + 128, GFP_KERNEL);
        skb_reserve(skb, 96);
        u8* p = static_cast<u8*>(skb_put(skb, total));
        std::memset(p, 0, total);
        auto* h = reinterpret_cast<ipv6hdr*>(p);
        h->version_prio = 0x60;
        h->nexthdr = 17;
        h->hop_limit = 64;
        h->saddr = fl.saddr;
        h->daddr = fl.daddr;
        u8* u = p + 40;
        unsigned ulen = total - 40;
        u[0] = 4000 >> 8, u[1] = 4000 & 255, u[2] = 7000 >> 8, u[3] = 7000 & 255;
        u[4] = u8(ulen >> 8), u[5] = u8(ulen);
        std::copy(payload.begin(), payload.end(), u + 8);
        u16 c = csum_fold(csum_ipv6_nofold(&h->saddr, &h->daddr, ulen, 17, csum_partial(u, int(ulen), 0)));
        c = c ? c : 0xffff;
        u[6] = u8(c >> 8), u[7] = u8(c);
        skb_reset_network_header(skb);
        skb->protocol = cpu_to_be16(0x86DD);
        skb_dst_set(skb, route);
        skb->dev = route->device;
        local_bh_disable();
        rcu_read_lock();
        ip6_local_out(net, nullptr, skb);
        rcu_read_unlock();
        local_bh_enable();
        return 0;
    }
    // Every frame of wire 1 through the analyser: nothing malformed,
    // every ICMPv6 and UDP checksum it could check good (the datagrams'
    // random payloads read as plain data). The rows, with the ICMPv6 type
    // and the hop limit.
    std::vector<std::vector<std::string>> check_wire1()
    {
        auto rows = testsupport::tshark_fields(
            testsupport::LINK_ETHERNET, wire1, {"udp.check_checksum:TRUE"},
            {"_ws.malformed", "icmpv6.checksum.status", "udp.checksum.status", "icmpv6.type", "ipv6.hlim"},
            {"udp.port==4000,data", "udp.port==7000,data"});
        EXPECT_EQ(rows.size(), wire1.size());
        for (size_t i = 0; i < rows.size(); i++) {
            SCOPED_TRACE("frame " + std::to_string(i + 1));
            EXPECT_EQ(rows[i][0], "");
            EXPECT_TRUE(rows[i][1] == "" || rows[i][1] == "1") << rows[i][1];
            EXPECT_TRUE(rows[i][2] == "" || rows[i][2] == "1") << rows[i][2];
        }
        return rows;
    }

    // The link's MTU, as the device and its IPv6 state have it.
    void set_mtu(unsigned mtu)
    {
        rtnl_lock();
        EXPECT_EQ(dev_set_mtu(dev, int(mtu)), 0);
        rtnl_unlock();
        WRITE_ONCE(idev->conf.mtu, int(mtu));
    }

    void datagrams_of_every_size(const sticky_headers& sticky, u32 seed, int random_cases);
};

// A kernel IPv6 socket: UDP unless asked otherwise.
struct usock {
    socket* s = nullptr;
    usock(int type = SOCK_DGRAM, int proto = IPPROTO_UDP)
    {
        EXPECT_EQ(sock_create_kern(&init_net, AF_INET6, type, proto, &s), 0);
    }
    ~usock()
    {
        if (s)
            sock_release(s);
    }
    static sockaddr_in6 sin6(const char* addr, u16 port)
    {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = cpu_to_be16(port);
        a.sin6_addr = addr6(addr);
        return a;
    }
    int bind(const char* addr, u16 port)
    {
        sockaddr_in6 a = sin6(addr, port);
        return kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    long send(const char* addr, u16 port, const bytes& data, int scope_id = 0)
    {
        sockaddr_in6 a = sin6(addr, port);
        a.sin6_scope_id = u32(scope_id);
        msghdr m{};
        m.msg_name = &a;
        m.msg_namelen = sizeof a;
        kvec v = {const_cast<u8*>(data.data()), data.size()};
        return kernel_sendmsg(s, &m, &v, 1, data.size());
    }
    // The next queued datagram without waiting: its length, or the error.
    long recv(bytes* data)
    {
        data->resize(70000);
        msghdr m{};
        kvec v = {data->data(), data->size()};
        long n = kernel_recvmsg(s, &m, &v, 1, data->size(), MSG_DONTWAIT);
        data->resize(n > 0 ? size_t(n) : 0);
        return n;
    }
};

TEST_F(Rt6LwipRouterTest, TheRoutersAdvertisementGivesADefaultRouteThatReachesTheNetworkBehindIt)
{
    ASSERT_EQ(lwip_copy_b().udp_open(far, 7000), 0);
    EXPECT_EQ(send_udp("2001:db8:2::2", {1, 2, 3}), -ENETUNREACH) << "no route before the advertisement";

    advertise(1800);
    std::vector<route_msg> msgs = heard();
    ASSERT_EQ(msgs.size(), 1u);
    const route_msg& m = msgs[0];
    EXPECT_EQ(m.type, RTM_NEWROUTE);
    EXPECT_EQ(m.rtm.rtm_family, AF_INET6);
    EXPECT_EQ(m.rtm.rtm_dst_len, 0);
    EXPECT_EQ(m.rtm.rtm_protocol, RTPROT_RA);
    EXPECT_EQ(m.rtm.rtm_table, RT_TABLE_MAIN);
    ASSERT_NE(m.find(RTA_GATEWAY), nullptr);
    in6_addr gw;
    std::memcpy(&gw, m.find(RTA_GATEWAY)->data.data(), 16);
    in6_addr ll = addr6(router_ll.c_str());
    EXPECT_TRUE(ipv6_addr_equal(&gw, &ll)) << "through " << router_ll;
    ASSERT_NE(m.find(RTA_OIF), nullptr);
    u32 oif;
    std::memcpy(&oif, m.find(RTA_OIF)->data.data(), 4);
    EXPECT_EQ(oif, u32(dev->ifindex));
    auto dflt = routes_at("::", 0);
    ASSERT_EQ(dflt.size(), 1u);
    EXPECT_EQ(dflt[0]->flags & (RTF_ADDRCONF | RTF_DEFAULT | RTF_EXPIRES),
              u32(RTF_ADDRCONF | RTF_DEFAULT | RTF_EXPIRES));
    const fib_nh_common& nhc = dflt[0]->fib6_nh[0].nh_common;
    EXPECT_EQ(nhc.nhc_gw_family, AF_INET6);
    EXPECT_TRUE(ipv6_addr_equal(&nhc.nhc_gw.ipv6, &ll));
    EXPECT_EQ(nhc.nhc_dev, dev);
    long left = long(dflt[0]->expires - jiffies);
    EXPECT_GT(left, 1790L * HZ) << "the router's lifetime";
    EXPECT_LE(left, 1800L * HZ);

    // A datagram for the network behind the router: the host resolves the
    // router's link-local address, the router forwards.
    bytes payload(700);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = u8(i * 7 + 1);
    ASSERT_EQ(send_udp("2001:db8:2::2", payload), 0);
    run_ms(200);
    bytes got(2000);
    char src[LWPEER_ADDRSTRLEN] = {};
    unsigned sport = 0, dport = 0;
    long n = lwip_copy_b().udp_recvfrom(far, got.data(), got.size(), src, &sport, &dport);
    ASSERT_EQ(n, long(payload.size()));
    got.resize(size_t(n));
    EXPECT_EQ(got, payload);
    EXPECT_STREQ(src, "2001:db8:1::1");
    EXPECT_EQ(sport, 4000u);
    EXPECT_EQ(dport, 7000u);
    neighbour* nb = neigh_lookup(&nd_tbl, &ll, dev);
    ASSERT_NE(nb, nullptr) << "the router was resolved";
    EXPECT_EQ(bytes(nb->ha, nb->ha + 6), bytes(ROUTER_MAC1, ROUTER_MAC1 + 6));
    EXPECT_TRUE(nb->ntf_flags & NTF_IS_ROUTER);
    neigh_release(nb);

    // Lifetime 0: the router leaves, and so does its route.
    advertise(0);
    msgs = heard();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, RTM_DELROUTE);
    EXPECT_EQ(msgs[0].rtm.rtm_protocol, RTPROT_RA);
    EXPECT_TRUE(routes_at("::", 0).empty());
    EXPECT_EQ(send_udp("2001:db8:2::2", payload), -ENETUNREACH);

    // Every frame of wire 1 dissects cleanly, ICMPv6 and UDP checksums good.
    auto rows = check_wire1();
    bool saw_ra = false, saw_udp = false;
    for (size_t i = 0; i < rows.size(); i++) {
        if (rows[i][3] == "134") {
            saw_ra = true;
            EXPECT_EQ(rows[i][4], "255");
        }
        if (rows[i][2] == "1")
            saw_udp = true;
    }
    EXPECT_TRUE(saw_ra);
    EXPECT_TRUE(saw_udp);
}

TEST_F(Rt6LwipRouterTest, TheDefaultRouteGoesWhenTheRoutersLifetimeRunsOut)
{
    advertise(5);
    auto dflt = routes_at("::", 0);
    ASSERT_EQ(dflt.size(), 1u);
    unsigned long first_end = dflt[0]->expires;
    heard();
    // A second advertisement three seconds later renews the lifetime.
    run_ms(3000);
    advertise(5);
    dflt = routes_at("::", 0);
    ASSERT_EQ(dflt.size(), 1u);
    unsigned long end = dflt[0]->expires;
    EXPECT_GE(long(end - first_end), 290L) << "renewed from the second advertisement";
    EXPECT_TRUE(heard().empty()) << "a renewal sends no message";
    // The garbage collection takes it once the renewed lifetime is over,
    // not before.
    std::vector<route_msg> msgs;
    for (int i = 0; i < 100 && msgs.empty(); i++) {
        run_ms(500);
        msgs = heard();
        if (msgs.empty()) {
            EXPECT_EQ(routes_at("::", 0).size(), 1u);
        }
    }
    EXPECT_FALSE(time_before(jiffies, end)) << "gone before its lifetime ended";
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, RTM_DELROUTE);
    EXPECT_EQ(msgs[0].rtm.rtm_protocol, RTPROT_RA);
    EXPECT_TRUE(routes_at("::", 0).empty());
    EXPECT_EQ(send_udp("2001:db8:2::2", {1}), -ENETUNREACH);
}

// Multicast from a socket of this host: to ff02::1 it is looped back to the
// host's own listener and sent on the link, where the router takes it; to
// ff01::1 (interface-local) it is only looped back.
TEST_F(Rt6LwipRouterTest, AllNodesDatagramsAreLoopedAndSentInterfaceLocalOnesOnlyLooped)
{
    in6_addr all_nodes = addr6("ff02::1"), node_local = addr6("ff01::1");
    rtnl_lock();
    ASSERT_EQ(ipv6_dev_mc_inc(dev, &all_nodes), 0);
    ASSERT_EQ(ipv6_dev_mc_inc(dev, &node_local), 0);
    rtnl_unlock();
    ASSERT_EQ(add("ff00::", 8, nullptr, dev->ifindex).error, 0);
    ASSERT_EQ(lwip_copy_a().udp_open(router1, 7000), 0);
    usock tx, rx;
    ASSERT_EQ(tx.bind("2001:db8:1::1", 4000), 0);
    ASSERT_EQ(rx.bind("::", 7000), 0);

    struct sent_to {
        const char* group;
        bool on_wire;
    };
    for (const sent_to& c : {sent_to{"ff02::1", true}, sent_to{"ff01::1", false}}) {
        SCOPED_TRACE(c.group);
        bytes data = {u8(c.on_wire), 1, 2, 3, 4, 5, 6, 7};
        size_t mark = wire1.size();
        ASSERT_EQ(tx.send(c.group, 7000, data, dev->ifindex), long(data.size()));
        run_ms(50);
        bytes got;
        EXPECT_EQ(rx.recv(&got), long(data.size())) << "looped back";
        EXPECT_EQ(got, data);
        EXPECT_LT(rx.recv(&got), 0) << "once";
        size_t on_wire = 0;
        for (size_t i = mark; i < wire1.size(); i++)
            on_wire += wire1[i].size() > 14 + 40 && wire1[i][12] == 0x86 && wire1[i][14 + 6] == 17;
        EXPECT_EQ(on_wire, c.on_wire ? 1u : 0u);
        got.assign(100, 0);
        char src[LWPEER_ADDRSTRLEN] = {};
        unsigned sport = 0, dport = 0;
        long n = lwip_copy_a().udp_recvfrom(router1, got.data(), got.size(), src, &sport, &dport);
        if (c.on_wire) {
            ASSERT_EQ(n, long(data.size()));
            EXPECT_STREQ(src, "2001:db8:1::1");
        } else {
            EXPECT_EQ(n, -1);
        }
    }
    rtnl_lock();
    ipv6_dev_mc_dec(dev, &all_nodes);
    ipv6_dev_mc_dec(dev, &node_local);
    rtnl_unlock();
    check_wire1();
}

// The fragment packets among Ethernet frames, in order: identification,
// offset, more-fragments flag, packet length, and the part in front of the
// fragment header (the types of its headers and its length, the IPv6
// header's included) of each, and the type the fragment header names.
struct frag_seen {
    u32 id;
    unsigned offset;
    bool more;
    size_t len;  // the frame's IPv6 packet length
    std::vector<u8> unfrag_types;
    size_t unfrag_len;
    u8 next;
    // The bytes the fragment carries.
    size_t data_len() const { return len - unfrag_len - 8; }
};

std::vector<frag_seen> fragments_of(const std::vector<bytes>& frames)
{
    std::vector<frag_seen> out;
    for (const bytes& f : frames) {
        header_walk w = walk_headers(f);
        if (!w.ok || w.last != 44 || f.size() < 14 + w.end + 8)
            continue;
        const u8* fh = &f[14 + w.end];
        u16 off = u16(fh[2] << 8 | fh[3]);
        out.push_back({u32(fh[4]) << 24 | u32(fh[5]) << 16 | u32(fh[6]) << 8 | fh[7], unsigned(off & ~7u),
                       (off & 1) != 0, size_t(40 + (f[14 + 4] << 8 | f[14 + 5])), w.types, w.end, fh[0]});
    }
    return out;
}

// Extension headers a sending socket keeps (empty: none), set through its
// socket options.
struct sticky_headers {
    bytes hop, dst0, rthdr, dst1;  // IPV6_HOPOPTS, IPV6_RTHDRDSTOPTS, IPV6_RTHDR, IPV6_DSTOPTS

    // The headers a fragment carries in front of its fragment header, as
    // the types that name them, and their length: the hop-by-hop options
    // first, the destination options for a routing header's hops (sent only with a routing header) and the
    // routing header. The destination options for the final destination
    // travel behind the fragment header, in the first fragment only, when a
    // routing header comes before them; without one they are taken as part
    // of the unfragmentable chain and repeated in every fragment.
    std::vector<u8> unfrag_types() const
    {
        std::vector<u8> t;
        if (!hop.empty())
            t.push_back(0);
        if (!rthdr.empty()) {
            if (!dst0.empty())
                t.push_back(60);
            t.push_back(43);
        } else if (!dst1.empty()) {
            t.push_back(60);
        }
        return t;
    }
    size_t unfrag_len() const { return hop.size() + (rthdr.empty() ? dst1.size() : dst0.size() + rthdr.size()); }
    // Those behind the fragment header, in the first fragment.
    size_t frag_len() const { return rthdr.empty() ? 0 : dst1.size(); }
    // All of them.
    size_t total_len() const { return unfrag_len() + frag_len(); }
    // The headers of a whole packet in order, as the frame carries them.
    std::vector<const bytes*> in_order() const
    {
        std::vector<const bytes*> v;
        if (!hop.empty())
            v.push_back(&hop);
        if (!rthdr.empty()) {
            if (!dst0.empty())
                v.push_back(&dst0);
            v.push_back(&rthdr);
        }
        if (!dst1.empty())
            v.push_back(&dst1);
        return v;
    }
};

// An options header: one option of type 0x1E (skipped by receivers, its
// two bytes of data tag), then PadN filling units 8-byte units.
bytes options_header(unsigned units, u8 tag)
{
    bytes b(units * 8, 0);
    b[1] = u8(units - 1);
    b[2] = 0x1E;
    b[3] = 2;
    b[4] = tag;
    b[5] = u8(~tag);
    b[6] = 1;  // PadN
    b[7] = u8(units * 8 - 8);
    return b;
}

// A segment routing header with segments left 0: the destination has been
// reached. Segment 0 is the destination (where the packet goes), segment 1
// the first one visited.
bytes reached_srh(const char* dst, const char* first)
{
    bytes b(8 + 32, 0);
    b[1] = 4;
    b[2] = 4;  // segment routing
    b[3] = 0;  // segments left
    b[4] = 1;  // the last entry
    in6_addr d = addr6(dst), s = addr6(first);
    std::memcpy(&b[8], &d, 16);
    std::memcpy(&b[24], &s, 16);
    return b;
}

// Random UDP datagrams (and the edges) from a socket with the sticky
// headers given at MTUs 1280-1500: each leaves whole or in fragments whose
// unfragmentable part repeats the headers in front of the fragment header,
// and lwIP puts them together to the bytes sent without a drop. Every frame
// of wire 1 goes through the analyser.
void Rt6LwipRouterTest::datagrams_of_every_size(const sticky_headers& sticky, u32 seed, int random_cases)
{
    ASSERT_EQ(add("2001:db8:1::", 64, nullptr, dev->ifindex).error, 0);
    heard();
    ASSERT_EQ(lwip_copy_a().udp_open(router1, 7000), 0);
    usock u;
    ASSERT_EQ(u.bind("2001:db8:1::1", 4000), 0);
    struct named {
        int name;
        const bytes* h;
    };
    for (named n : {named{IPV6_HOPOPTS, &sticky.hop}, named{IPV6_RTHDRDSTOPTS, &sticky.dst0},
                    named{IPV6_RTHDR, &sticky.rthdr}, named{IPV6_DSTOPTS, &sticky.dst1}})
        if (!n.h->empty()) {
            ASSERT_EQ(do_sock_setsockopt(u.s, false, SOL_IPV6, n.name, KERNEL_SOCKPTR(const_cast<u8*>(n.h->data())),
                                         int(n.h->size())),
                      0)
                << n.name;
        }
    const size_t nflen = sticky.unfrag_len(), flen = sticky.frag_len(), hdrs = sticky.total_len();
    const std::vector<u8> unfrag_types = sticky.unfrag_types();
    const u8 frag_next = flen ? 60 : 17;

    std::mt19937 rng(seed);
    struct sized {
        unsigned mtu;
        size_t len;
        size_t frames;  // 0: not checked
    };
    // The edges: at 1500 a payload of 1452 bytes less the extension
    // headers fills one packet and one byte more is cut in two; at 1280 the
    // same holds for 1232 less the headers, and the first fragment carries
    // a multiple of 8 bytes of the fragmentable part below the MTU less the
    // headers in front of it. The payload length has room for the UDP
    // header and the extension headers: 65527 bytes less these at most, and
    // less the destination options once more (the send path counts them
    // both with the data and with the headers). lwIP holds a packet with
    // its headers in one 16-bit length, so it takes datagrams of up to
    // 65487 bytes less the extension headers; the larger ones are checked
    // by the analyser, which puts them together and checks their UDP
    // checksum. With extension headers they are kept from lwIP, whose
    // reassembly would stop on an assertion. lwIP drops a reassembled
    // packet that carries hop-by-hop options (it meets them again as a later
    // header), so with those every fragmented datagram is kept from it and
    // left to the analyser.
    const bool peer_reassembles = sticky.hop.empty();
    const size_t UDP_MAX = 65535 - 8 - hdrs - sticky.dst1.size();
    const size_t PEER_MAX = 65535 - 40 - 8 - hdrs;
    const size_t one_1500 = 1500 - 48 - hdrs, one_1280 = 1280 - 48 - hdrs;
    const size_t first_1280 = (1280 - 48 - nflen) & ~size_t(7);  // fragmentable bytes of a first fragment
    std::vector<sized> cases = {{1500, one_1500, 1},     {1500, one_1500 + 1, 2}, {1280, one_1280, 1},
                                {1280, one_1280 + 1, 2}, {1280, 536, 1},          {1280, 1, 1},
                                {1500, UDP_MAX, 0},      {1280, UDP_MAX, 0},      {1500, PEER_MAX, 0},
                                {1280, PEER_MAX, 0}};
    for (int i = 0; i < random_cases; i++)
        cases.push_back({1280 + unsigned(rng() % 221), 1 + size_t(rng() % UDP_MAX), 0});
    struct lwpeer_counts before {};
    lwip_copy_a().counts(&before);
    for (const sized& c : cases) {
        SCOPED_TRACE("mtu " + std::to_string(c.mtu) + ", " + std::to_string(c.len) + " bytes");
        set_mtu(c.mtu);
        bytes data(c.len);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = u8(rng());
        size_t mark = wire1.size();
        hold_fragments = (c.len > PEER_MAX && hdrs) || !peer_reassembles;
        ASSERT_EQ(u.send("2001:db8:1::2", 7000, data), long(c.len));
        run_ms(30);
        hold_fragments = false;
        std::vector<bytes> frames(wire1.begin() + long(mark), wire1.end());
        // This host's packets of the datagram: walked to UDP or to a
        // fragment header.
        std::vector<const bytes*> datagram;
        for (const bytes& f : frames) {
            header_walk w = walk_headers(f);
            if (w.ok && std::equal(f.begin() + 6, f.begin() + 12, HOST_MAC) && (w.last == 17 || w.last == 44))
                datagram.push_back(&f);
        }
        size_t sent_frames = datagram.size();
        ASSERT_GE(sent_frames, 1u);
        auto frags = fragments_of(frames);
        for (const frag_seen& fs : frags) {
            EXPECT_NE(fs.id, 0u) << "identification 0";
            EXPECT_EQ(fs.id, frags[0].id) << "one datagram, one identification";
            EXPECT_LE(fs.len, c.mtu);
            EXPECT_EQ(fs.unfrag_types, unfrag_types) << "the unfragmentable headers in each fragment";
            EXPECT_EQ(fs.unfrag_len, 40 + nflen);
            EXPECT_EQ(fs.next, frag_next);
            if (fs.more) {
                EXPECT_EQ(fs.data_len() % 8, 0u) << "a middle fragment holds a multiple of 8 bytes";
            }
        }
        if (c.frames) {
            EXPECT_EQ(sent_frames, c.frames);
        }
        if (c.mtu == 1280 && c.len == one_1280 + 1) {
            ASSERT_EQ(frags.size(), 2u);
            EXPECT_EQ(frags[0].len, 40 + nflen + 8 + first_1280);
            EXPECT_EQ(frags[0].data_len(), first_1280);
            EXPECT_EQ(frags[1].offset, first_1280);
        }
        // Whole in one packet without a fragment header, or every packet a fragment.
        EXPECT_TRUE(sent_frames == 1 ? frags.empty() : frags.size() == sent_frames) << sent_frames;
        // The headers as set, in order, in front of the transport header of
        // a whole packet or of the first fragment (those in front of the
        // fragment header in every fragment).
        const bytes& first = *datagram[0];
        header_walk w = walk_headers(first);
        std::vector<const bytes*> expect = sticky.in_order();
        if (sent_frames > 1) {
            ASSERT_EQ(frags[0].offset, 0u);
            expect.resize(unfrag_types.size());
            if (flen) {
                ASSERT_GE(first.size(), 14 + w.end + 8 + flen);
                EXPECT_TRUE(
                    std::equal(sticky.dst1.begin() + 1, sticky.dst1.end(), first.begin() + long(14 + w.end + 9)))
                    << "the destination options behind the fragment header";
                EXPECT_EQ(first[14 + w.end + 8], 17);
            }
        } else {
            EXPECT_EQ(w.last, 17);
        }
        ASSERT_EQ(w.offsets.size(), expect.size());
        for (size_t i = 0; i < expect.size(); i++) {
            const bytes& h = *expect[i];
            ASSERT_GE(first.size(), 14 + w.offsets[i] + h.size());
            EXPECT_TRUE(std::equal(h.begin() + 1, h.end(), first.begin() + long(14 + w.offsets[i] + 1)))
                << "header " << i;
        }

        struct lwpeer_counts after {};
        lwip_copy_a().counts(&after);
        if (c.len <= PEER_MAX) {
            EXPECT_EQ(after.udp_chkerr, before.udp_chkerr);
            EXPECT_EQ(after.udp_drop, before.udp_drop);
            EXPECT_EQ(after.ip6_drop, before.ip6_drop);
            EXPECT_EQ(after.ip6_lenerr, before.ip6_lenerr);
            EXPECT_EQ(after.ip6_proterr, before.ip6_proterr);
        }
        EXPECT_EQ(after.frag6_drop, before.frag6_drop);
        before = after;
        bytes got(70000);
        char src[LWPEER_ADDRSTRLEN] = {};
        unsigned sport = 0, dport = 0;
        long n = lwip_copy_a().udp_recvfrom(router1, got.data(), got.size(), src, &sport, &dport);
        if (c.len > PEER_MAX || (!peer_reassembles && sent_frames > 1)) {
            EXPECT_EQ(frags.back().offset + frags.back().data_len(), flen + 8 + c.len) << "every byte went out";
            continue;
        }
        ASSERT_EQ(n, long(c.len));
        got.resize(size_t(n));
        EXPECT_TRUE(got == data) << "the bytes sent";
        EXPECT_STREQ(src, "2001:db8:1::1");
        EXPECT_EQ(sport, 4000u);
    }
    // One byte more than the payload length holds is refused whole.
    size_t mark = wire1.size();
    EXPECT_EQ(u.send("2001:db8:1::2", 7000, bytes(UDP_MAX + 1)), -EMSGSIZE);
    run_ms(10);
    for (size_t i = mark; i < wire1.size(); i++) {
        header_walk w = walk_headers(wire1[i]);
        EXPECT_FALSE(w.ok && (w.last == 17 || w.last == 44)) << "a packet of a refused datagram";
    }

    auto rows = check_wire1();
    size_t whole = 0;
    for (const auto& r : rows)
        whole += r[2] == "1";
    EXPECT_GE(whole, cases.size()) << "each datagram's UDP checksum was checked";
}

TEST_F(Rt6LwipRouterTest, DatagramsOfEverySizeArePutTogetherAgainByThePeer) { datagrams_of_every_size({}, 0x1b6f, 24); }

// Destination options without a routing header are repeated in front of
// the fragment header of every fragment.
TEST_F(Rt6LwipRouterTest, DatagramsWithStickyDestinationOptionsArePutTogetherAgainByThePeer)
{
    sticky_headers h;
    h.dst1 = options_header(2, 0x44);
    datagrams_of_every_size(h, 0x2c71, 8);
}

// Hop-by-hop options lead every packet and are repeated in front of the
// fragment header of every fragment; lwIP takes the whole packets, the
// analyser puts the fragmented ones together.
TEST_F(Rt6LwipRouterTest, DatagramsWithStickyHopByHopOptionsCarryThemInEveryFragment)
{
    sticky_headers h;
    h.hop = options_header(1, 0x66);
    datagrams_of_every_size(h, 0x5fa4, 8);
}

// A routing header is repeated in front of the fragment header of every
// fragment; lwIP passes one with segments left 0.
TEST_F(Rt6LwipRouterTest, DatagramsWithAStickyRoutingHeaderArePutTogetherAgainByThePeer)
{
    sticky_headers h;
    h.rthdr = reached_srh("2001:db8:1::2", "2001:db8:9::1");
    datagrams_of_every_size(h, 0x3d82, 8);
}

// Destination options on both sides of a routing header: those for its
// hops and the routing header in front of the fragment header of every
// fragment, those for the final destination behind it in the first.
TEST_F(Rt6LwipRouterTest, DatagramsWithDestinationOptionsAroundARoutingHeaderArePutTogetherAgainByThePeer)
{
    sticky_headers h;
    h.dst0 = options_header(1, 0x22);
    h.rthdr = reached_srh("2001:db8:1::2", "2001:db8:9::1");
    h.dst1 = options_header(3, 0x44);
    datagrams_of_every_size(h, 0x4e93, 8);
}

// A raw socket's 65000 bytes of an upper layer lwIP does not know leave in
// fragments that lwIP puts together: it then answers the unknown next
// header with a parameter problem (whose pointer lwIP computes from the
// reassembled buffer, so it is not checked).
TEST_F(Rt6LwipRouterTest, ARawSocketsLargePacketIsPutTogetherByThePeer)
{
    ASSERT_EQ(add("2001:db8:1::", 64, nullptr, dev->ifindex).error, 0);
    usock raw(SOCK_RAW, 253);
    ASSERT_EQ(raw.bind("2001:db8:1::1", 0), 0);
    struct lwpeer_counts before {
    }, after{};
    lwip_copy_a().counts(&before);
    bytes data(65000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = u8(i * 11 + 5);
    size_t mark = wire1.size();
    ASSERT_EQ(raw.send("2001:db8:1::2", 0, data), long(data.size()));
    run_ms(50);
    lwip_copy_a().counts(&after);
    size_t frags = 0;
    for (const frag_seen& f : fragments_of({wire1.begin() + long(mark), wire1.end()})) {
        frags++;
        EXPECT_LE(f.len, 1500u);
    }
    EXPECT_EQ(frags, (65000 + 1447) / 1448);
    EXPECT_EQ(after.frag6_drop, before.frag6_drop);
    EXPECT_EQ(after.ip6_proterr, before.ip6_proterr + 1) << "reassembled, then refused for its next header";
    bool problem = false;
    for (size_t i = mark; i < wire1.size(); i++) {
        const bytes& f = wire1[i];
        if (f.size() >= 14 + 48 && std::equal(ROUTER_MAC1, ROUTER_MAC1 + 6, f.begin() + 6) && f[14 + 6] == 58 &&
            f[14 + 40] == 4) {
            problem = true;
            EXPECT_EQ(f[14 + 41], 1) << "unrecognised next header";
        }
    }
    EXPECT_TRUE(problem);
    check_wire1();
}

}  // namespace
}  // namespace rt6msg
