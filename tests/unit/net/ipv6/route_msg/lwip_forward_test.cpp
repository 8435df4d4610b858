// This host as the IPv6 router between two lwIP hosts: wire A joins a test
// NIC (2001:db8:1::1 and fe80::a) to the first lwIP copy at 2001:db8:1::2,
// wire B (a 1280-byte link) joins a second test NIC (2001:db8:2::1 and
// fe80::b) to the second copy at 2001:db8:2::2. Each host learns this host
// as its default router from an advertisement the test writes; this host
// answers their solicitations for its addresses and resolves them in turn.
// Frames from the wires go through the device receive core, so the whole
// receive path, the input route, forwarding and output run. A datagram
// from A reaches B with its hop limit lowered; hop limit 1 comes back as
// time exceeded; a datagram too big for wire B comes back as packet too
// big with MTU 1280, after which lwIP sends it again in fragments that
// reach B whole. A datagram that leaves by the link it came in on is
// forwarded and its sender redirected to the better first hop, which lwIP
// then uses. Every frame of both wires goes through the protocol analyser.
#include <orvek/ip6_route.h>

#include "lwip_wire.h"
#include "support/tshark.h"

namespace rt6msg {
namespace {

using testsupport::lwip_copy;
using testsupport::lwip_copy_a;
using testsupport::lwip_copy_b;

u16 ones(const u8* p, size_t n, u32 s)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        s += u32(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += u32(p[n - 1]) << 8;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return u16(s);
}

// An IPv6 packet (src, dst, next header, hop limit) with its upper-layer
// payload, whose checksum field at csum_at (unless negative) is filled.
bytes ip6_packet(const in6_addr& src, const in6_addr& dst, u8 nh, u8 hlim, bytes payload, int csum_at)
{
    bytes p(40);
    p[0] = 0x60;
    p[4] = u8(payload.size() >> 8), p[5] = u8(payload.size());
    p[6] = nh;
    p[7] = hlim;
    std::memcpy(&p[8], src.s6_addr, 16);
    std::memcpy(&p[24], dst.s6_addr, 16);
    if (csum_at >= 0) {
        payload[size_t(csum_at)] = payload[size_t(csum_at) + 1] = 0;
        u32 s = nh + u32(payload.size());
        s = ones(&p[8], 32, s);
        u16 c = u16(~ones(payload.data(), payload.size(), s));
        if (nh == 17 && !c)
            c = 0xffff;
        payload[size_t(csum_at)] = u8(c >> 8), payload[size_t(csum_at) + 1] = u8(c);
    }
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// One wire: the test NIC with its IPv6 state and addresses, the lwIP host
// at the other end, and every frame that crossed.
struct wire {
    const char* name;
    u8 nic_mac[6];
    u8 peer_mac[6];
    const char* global;  // this host's address on the wire (/64)
    const char* ll;      // and its link-local one
    const char* peer_addr;
    unsigned mtu;
    const lwip_copy* lw;
    wired_nic nic;
    net_device* dev = nullptr;
    inet6_dev* idev = nullptr;
    inet6_ifaddr ifa[2]{};
    lwpeer* peer = nullptr;
    std::vector<bytes> from_peer;
    std::vector<bytes> capture;
};

class Rt6LwipForwardTest : public Rt6MsgTest {
protected:
    wire a{"rfa%d",
           {2, 0, 0, 0, 0x62, 0x0a},
           {2, 0, 0, 0, 0x62, 0x1a},
           "2001:db8:1::1",
           "fe80::a",
           "2001:db8:1::2",
           1500,
           &lwip_copy_a()};
    wire b{"rfb%d",
           {2, 0, 0, 0, 0x62, 0x0b},
           {2, 0, 0, 0, 0x62, 0x1b},
           "2001:db8:2::1",
           "fe80::b",
           "2001:db8:2::2",
           1280,
           &lwip_copy_b()};

    void nic_up(wire& w)
    {
        w.nic.up(w.name, w.nic_mac, w.mtu);
        if (::testing::Test::HasFatalFailure())
            return;
        w.dev = w.nic.dev;
        w.idev = w.nic.idev;
        inet6_dev* idev = w.idev;
        idev->conf.forwarding = 1;
        // The addresses: records neighbour discovery and source selection
        // find, their solicited-node groups joined, their local routes.
        const char* texts[2] = {w.global, w.ll};
        for (int i = 0; i < 2; i++) {
            inet6_ifaddr* ifa = &w.ifa[i];
            ifa->addr = addr6(texts[i]);
            ifa->prefix_len = 64;
            ifa->valid_lft = ifa->prefered_lft = INFINITY_LIFE_TIME;
            ifa->flags = IFA_F_PERMANENT;
            ifa->scope = i ? ADDR_TYPE_LINKLOCAL : 0;
            ifa->idev = idev;
            refcount_set(&ifa->refcnt, 1);
            spin_lock_init(&ifa->lock);
            write_lock_bh(&idev->lock);
            // By descending scope: the link-local one first.
            if (i)
                list_add(&ifa->dev_node, &idev->addresses);
            else
                list_add_tail(&ifa->dev_node, &idev->addresses);
            write_unlock_bh(&idev->lock);
            test_ifaddrs().push_back(ifa);
            local_addrs().push_back({ifa->addr, w.dev});
            in6_addr sol;
            addrconf_addr_solict_mult(&ifa->addr, &sol);
            rtnl_lock();
            EXPECT_EQ(ipv6_dev_mc_inc(w.dev, &sol), 0);
            rtnl_unlock();
            fib6_info* f6i = addrconf_f6i_alloc(net, idev, &ifa->addr, false, GFP_KERNEL, nullptr);
            ASSERT_FALSE(IS_ERR_OR_NULL(f6i));
            EXPECT_EQ(ip6_ins_rt(net, f6i), 0);
            fib6_info_release(f6i);
        }
        std::string prefix = std::string(w.global).substr(0, std::string(w.global).size() - 1);
        ASSERT_EQ(add(prefix.c_str(), 64, nullptr, w.dev->ifindex).error, 0);
        // Link-local routes on both devices, each its own metric.
        auto ll = route_req(RTM_NEWROUTE, "fe80::", 64, nullptr, w.dev->ifindex);
        ll.u32a(RTA_PRIORITY, u32(256 + w.dev->ifindex));
        ASSERT_EQ(ask(fd, ll).error, 0);
    }
    void nic_down(wire& w)
    {
        if (!w.dev)
            return;
        rtnl_lock();
        for (inet6_ifaddr& ifa : w.ifa) {
            in6_addr sol;
            addrconf_addr_solict_mult(&ifa.addr, &sol);
            ipv6_dev_mc_dec(w.dev, &sol);
        }
        rtnl_unlock();
        w.nic.down();
        w.idev = nullptr;
        w.dev = nullptr;
    }

    void SetUp() override
    {
        Rt6MsgTest::SetUp();
        all.forwarding = 1;
        all.hop_limit = 64;
        test_ifaddrs().clear();
        for (wire* w : {&a, &b}) {
            nic_up(*w);
            if (HasFatalFailure())
                return;
            w->peer =
                w->lw->make(w->peer_mac, "10.62.0.2", "255.255.255.0", nullptr, w->mtu, queue_frame, &w->from_peer);
            ASSERT_NE(w->peer, nullptr);
            ASSERT_EQ(w->lw->ip6_enable(w->peer, 0), 0);
            ASSERT_GE(w->lw->ip6_add(w->peer, w->peer_addr), 1);
        }
        run_ms(3000);  // past the hosts' duplicate detection
        for (wire* w : {&a, &b})
            advertise(*w);
        run_ms(100);
        heard();
    }
    void TearDown() override
    {
        flush();
        for (wire* w : {&a, &b}) {
            if (w->peer)
                w->lw->release(w->peer);
        }
        for (wire* w : {&a, &b})
            nic_down(*w);
        test_ifaddrs().clear();
        Rt6MsgTest::TearDown();
    }

    static std::vector<bytes> sent(wire& w) { return w.nic.sent(); }
    void pump()
    {
        for (int round = 0; round < 100; round++) {
            bool moved = false;
            for (wire* w : {&a, &b}) {
                for (bytes& f : sent(*w)) {
                    w->capture.push_back(f);
                    w->lw->input(w->peer, f.data(), f.size());
                    moved = true;
                }
                std::vector<bytes> in;
                in.swap(w->from_peer);
                for (bytes& f : in) {
                    w->capture.push_back(f);
                    EXPECT_TRUE(test_nic::receive(w->dev, 0, f));
                    moved = true;
                }
                test_nic::run_pending();
            }
            if (!moved)
                return;
        }
    }
    void run_ms(unsigned ms)
    {
        run_wires_ms(ms, [this] { pump(); });
    }
    // This host's router advertisement to the wire's host, as a router
    // daemon would send it: lifetime 1800 s, its link-layer address.
    void advertise(wire& w)
    {
        bytes ra = {134, 0, 0, 0, 64, 0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
        ra.insert(ra.end(), w.nic_mac, w.nic_mac + 6);
        bytes f = {0x33, 0x33, 0, 0, 0, 1};
        f.insert(f.end(), w.nic_mac, w.nic_mac + 6);
        f.push_back(0x86), f.push_back(0xdd);
        bytes ip = ip6_packet(addr6(w.ll), addr6("ff02::1"), 58, 255, ra, 2);
        f.insert(f.end(), ip.begin(), ip.end());
        w.capture.push_back(f);
        w.lw->input(w.peer, f.data(), f.size());
    }

    // The IPv6 packets of a capture since index from: (next header, hop
    // limit, packet length, ICMPv6 type or 0, ICMPv6 MTU field).
    struct pkt {
        u8 nh, hlim;
        size_t len;
        u8 icmp_type;
        u32 mtu;
        bool from_host;
    };
    static std::vector<pkt> packets(const wire& w, size_t from)
    {
        std::vector<pkt> out;
        for (size_t i = from; i < w.capture.size(); i++) {
            const bytes& f = w.capture[i];
            if (f.size() < 14 + 40 || f[12] != 0x86 || f[13] != 0xdd)
                continue;
            const u8* ip = &f[14];
            pkt p{ip[6], ip[7], size_t(40 + (ip[4] << 8 | ip[5])),
                  0,     0,     std::equal(f.begin() + 6, f.begin() + 12, w.nic_mac)};
            if (p.nh == 58 && f.size() >= 14 + 48) {
                p.icmp_type = ip[40];
                p.mtu = u32(ip[44]) << 24 | u32(ip[45]) << 16 | u32(ip[46]) << 8 | ip[47];
            }
            out.push_back(p);
        }
        return out;
    }

    // Every frame of the wire through the analyser: nothing malformed,
    // every ICMPv6 and UDP checksum good, except the UDP one of a datagram
    // an ICMPv6 error quotes cut short.
    void check_capture(const wire& w)
    {
        auto rows = testsupport::tshark_fields(
            testsupport::LINK_ETHERNET, w.capture, {"udp.check_checksum:TRUE"},
            {"_ws.malformed", "icmpv6.checksum.status", "udp.checksum.status", "icmpv6.type"},
            {"udp.port==5000,data", "udp.port==4000,data"});
        ASSERT_EQ(rows.size(), w.capture.size());
        for (size_t i = 0; i < rows.size(); i++) {
            SCOPED_TRACE(std::string(w.name) + " frame " + std::to_string(i + 1));
            EXPECT_EQ(rows[i][0], "");
            EXPECT_TRUE(rows[i][1] == "" || rows[i][1] == "1") << rows[i][1];
            bool quoted = rows[i][3] == "1" || rows[i][3] == "2" || rows[i][3] == "3" || rows[i][3] == "4";
            if (!quoted) {
                EXPECT_TRUE(rows[i][2] == "" || rows[i][2] == "1") << rows[i][2];
            }
        }
    }
};

bytes pattern(size_t n, u8 seed)
{
    bytes d(n);
    for (size_t i = 0; i < n; i++)
        d[i] = u8(i * 31 + seed);
    return d;
}

TEST_F(Rt6LwipForwardTest, DatagramsCrossWithTheHopLimitLoweredAndErrorsComeBack)
{
    ASSERT_EQ(b.lw->udp_open(b.peer, 5000), 0);
    ASSERT_EQ(a.lw->udp_open(a.peer, 4000), 0);

    // A to B through this host.
    size_t mark_a = a.capture.size(), mark_b = b.capture.size();
    bytes small = pattern(300, 1);
    ASSERT_EQ(a.lw->udp_send(a.peer, 4000, b.peer_addr, 5000, small.data(), small.size()), 0);
    run_ms(200);
    bytes got(70000);
    char src[LWPEER_ADDRSTRLEN] = {};
    unsigned sport = 0, dport = 0;
    long n = b.lw->udp_recvfrom(b.peer, got.data(), got.size(), src, &sport, &dport);
    ASSERT_EQ(n, long(small.size()));
    EXPECT_TRUE(std::equal(small.begin(), small.end(), got.begin()));
    EXPECT_STREQ(src, a.peer_addr);
    u8 sent_hlim = 0, fwd_hlim = 0;
    for (const pkt& p : packets(a, mark_a))
        if (p.nh == 17 && !p.from_host)
            sent_hlim = p.hlim;
    for (const pkt& p : packets(b, mark_b))
        if (p.nh == 17 && p.from_host)
            fwd_hlim = p.hlim;
    ASSERT_NE(sent_hlim, 0);
    EXPECT_EQ(fwd_hlim, sent_hlim - 1) << "the hop limit is lowered by one";

    // Hop limit 1 (from A's link-local address, which the hop-limit check
    // comes before): time exceeded in transit, from this host.
    mark_a = a.capture.size(), mark_b = b.capture.size();
    bytes udp = {0x0f, 0xa0, 0x13, 0x88, 0, 8 + 4, 0, 0, 1, 2, 3, 4};
    ASSERT_EQ(a.lw->ip6_send(a.peer, b.peer_addr, 17, 1, udp.data(), udp.size()), 0);
    run_ms(100);
    bool exceeded = false;
    for (const pkt& p : packets(a, mark_a))
        exceeded |= p.from_host && p.icmp_type == 3;
    EXPECT_TRUE(exceeded) << "time exceeded back to A";
    for (const pkt& p : packets(b, mark_b))
        EXPECT_NE(p.nh, 17) << "nothing of it crossed";

    // 1400 bytes into the 1280-byte wire: packet too big with MTU 1280;
    // lwIP learns the path MTU and sends the next one in fragments.
    mark_a = a.capture.size();
    bytes big = pattern(1400 - 48, 7);
    ASSERT_EQ(a.lw->udp_send(a.peer, 4000, b.peer_addr, 5000, big.data(), big.size()), 0);
    run_ms(100);
    bool too_big = false;
    for (const pkt& p : packets(a, mark_a))
        if (p.from_host && p.icmp_type == 2) {
            too_big = true;
            EXPECT_EQ(p.mtu, 1280u);
            EXPECT_LE(p.len, 1280u);
        }
    EXPECT_TRUE(too_big);
    EXPECT_EQ(b.lw->udp_recvfrom(b.peer, got.data(), got.size(), src, &sport, &dport), -1);
    mark_a = a.capture.size();
    ASSERT_EQ(a.lw->udp_send(a.peer, 4000, b.peer_addr, 5000, big.data(), big.size()), 0);
    run_ms(200);
    size_t frags = 0;
    for (const pkt& p : packets(a, mark_a))
        if (!p.from_host && p.nh == 44) {
            frags++;
            EXPECT_LE(p.len, 1280u);
        }
    EXPECT_GE(frags, 2u) << "the second one came in fragments";
    n = b.lw->udp_recvfrom(b.peer, got.data(), got.size(), src, &sport, &dport);
    ASSERT_EQ(n, long(big.size()));
    EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin()));

    check_capture(a);
    check_capture(b);
}

// A packet that leaves by the link it came in on: forwarded, and the
// sender told by a redirect (with the target's link-layer address) of the
// better first hop on its link, which lwIP takes: its next packet to that
// destination goes straight to the target.
TEST_F(Rt6LwipForwardTest, APacketSentBackOutOfItsLinkIsForwardedAndRedirected)
{
    const u8 target_mac[6] = {2, 0, 0, 0, 0x62, 0x33};
    in6_addr target = addr6("fe80::3");
    neighbour* nb = __neigh_create(&nd_tbl, &target, a.dev, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(nb));
    neigh_update(nb, target_mac, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
    neigh_release(nb);
    ASSERT_EQ(add("2001:db8:3::", 64, "fe80::3", a.dev->ifindex).error, 0);

    // The UDP datagrams of wire A to a link-layer address, since from.
    auto frames_to = [&](size_t from, const u8* mac) {
        std::vector<const bytes*> out;
        for (size_t i = from; i < a.capture.size(); i++) {
            const bytes& f = a.capture[i];
            if (f.size() >= 14 + 40 && std::equal(mac, mac + 6, f.begin()) && f[12] == 0x86 && f[14 + 6] == 17)
                out.push_back(&f);
        }
        return out;
    };
    auto redirects = [&](size_t from) {
        size_t n = 0;
        for (const pkt& p : packets(a, from))
            n += p.from_host && p.icmp_type == 137;
        return n;
    };
    bytes data = pattern(200, 3);
    size_t mark = a.capture.size();
    ASSERT_EQ(a.lw->udp_send(a.peer, 4000, "2001:db8:3::5", 5000, data.data(), data.size()), 0);
    run_ms(100);
    auto fwd = frames_to(mark, target_mac);
    ASSERT_EQ(fwd.size(), 1u) << "forwarded back out to the first hop";
    EXPECT_TRUE(std::equal(a.nic_mac, a.nic_mac + 6, fwd[0]->begin() + 6)) << "by this host";
    EXPECT_EQ(redirects(mark), 1u);
    for (const pkt& p : packets(a, mark))
        if (p.icmp_type == 137) {
            EXPECT_EQ(p.hlim, 255);
        }

    // lwIP took the redirect: the next datagram goes to the target itself.
    mark = a.capture.size();
    ASSERT_EQ(a.lw->udp_send(a.peer, 4000, "2001:db8:3::5", 5000, data.data(), data.size()), 0);
    run_ms(100);
    fwd = frames_to(mark, target_mac);
    ASSERT_EQ(fwd.size(), 1u);
    EXPECT_TRUE(std::equal(a.peer_mac, a.peer_mac + 6, fwd[0]->begin() + 6)) << "straight from the host";
    EXPECT_EQ(redirects(mark), 0u);
    EXPECT_TRUE(frames_to(mark, a.nic_mac).empty()) << "nothing for this host to forward";
    check_capture(a);
}

}  // namespace
}  // namespace rt6msg
