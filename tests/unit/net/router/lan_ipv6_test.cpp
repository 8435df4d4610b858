// The router's LAN and WAN over IPv6: br-lan and the WAN port get their
// addresses over routing netlink, forwarding is switched on through
// /proc/sys, and a router advertisement on each side (what the board's
// advertisement daemon sends, through the device's transmit path as a
// packet socket hands it over) makes the router each host's default router.
// Every LAN host's echo requests reach the upstream host with the hop limit
// lowered by one, the answers come back the same way, and a TCP transfer
// between a LAN host and upstream arrives byte for byte in both directions.
#include "lan_rig.h"

#include <orvek/in6.h>
#include <orvek/inet.h>


namespace routertest {
namespace {

// The IPv6 packet of an Ethernet frame, or null.
struct ipv6_view {
    const u8* h = nullptr;
    size_t len = 0;  // header and payload
    u8 next() const { return h[6]; }
    u8 hop_limit() const { return h[7]; }
    const u8* src() const { return h + 8; }
    const u8* dst() const { return h + 24; }
};
bool as_ipv6(const bytes& f, ipv6_view* v)
{
    if (f.size() < 54 || f[12] != 0x86 || f[13] != 0xdd || (f[14] >> 4) != 6)
        return false;
    v->h = &f[14];
    v->len = 40 + get16(&f[18]);
    return v->len <= f.size() - 14;
}

in6_addr a6(const std::string& text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text.c_str(), -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// The packets of a capture between two addresses, of one next header.
std::vector<ipv6_view> ipv6_between(const std::vector<bytes>& capture, const std::string& src,
                                    const std::string& dst, u8 next)
{
    in6_addr s = a6(src), d = a6(dst);
    std::vector<ipv6_view> out;
    for (const bytes& f : capture) {
        ipv6_view v;
        if (as_ipv6(f, &v) && v.next() == next && std::memcmp(v.src(), s.s6_addr, 16) == 0 &&
            std::memcmp(v.dst(), d.s6_addr, 16) == 0)
            out.push_back(v);
    }
    return out;
}

// The link-local address the kernel gives a device of this MAC address.
in6_addr link_local(const u8* mac)
{
    in6_addr a{};
    a.s6_addr[0] = 0xfe;
    a.s6_addr[1] = 0x80;
    a.s6_addr[8] = u8(mac[0] ^ 2);
    a.s6_addr[9] = mac[1];
    a.s6_addr[10] = mac[2];
    a.s6_addr[11] = 0xff;
    a.s6_addr[12] = 0xfe;
    a.s6_addr[13] = mac[3];
    a.s6_addr[14] = mac[4];
    a.s6_addr[15] = mac[5];
    return a;
}

// A router advertisement from the device to all nodes: the device's
// link-layer address and one on-link /64 prefix.
bytes router_advertisement(const u8* mac, const std::string& prefix)
{
    bytes icmp = {134, 0, 0, 0, 64, 0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0};
    bytes sll = {1, 1, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]};
    icmp.insert(icmp.end(), sll.begin(), sll.end());
    bytes pi = {3, 4, 64, 0x80, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
    in6_addr p = a6(prefix);
    pi.insert(pi.end(), p.s6_addr, p.s6_addr + 16);
    icmp.insert(icmp.end(), pi.begin(), pi.end());
    in6_addr src = link_local(mac), dst = a6("ff02::1");
    u32 sum = 0;
    for (int i = 0; i < 16; i += 2)
        sum += get16(src.s6_addr + i) + get16(dst.s6_addr + i);
    sum += u32(icmp.size()) + 58;
    put16(&icmp[2], csum(icmp.data(), icmp.size(), sum));
    bytes f = {0x33, 0x33, 0, 0, 0, 1, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], 0x86, 0xdd};
    bytes ip(40);
    ip[0] = 0x60;
    put16(&ip[4], u16(icmp.size()));
    ip[6] = 58;
    ip[7] = 255;
    std::memcpy(&ip[8], src.s6_addr, 16);
    std::memcpy(&ip[24], dst.s6_addr, 16);
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), icmp.begin(), icmp.end());
    return f;
}

// A frame through the device's transmit path, as the advertisement
// daemon's packet socket hands it to the core: the IPv6 header on a
// four-byte boundary, as the receive paths place it.
void send_from(net_device* dev, const bytes& f)
{
    sk_buff* skb = alloc_skb(unsigned(f.size() + 64), GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb_reserve(skb, 34);
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb->dev = dev;
    skb->protocol = cpu_to_be16(u16(f[12] << 8 | f[13]));
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    EXPECT_EQ(dev_queue_xmit(skb), 0);
}

const char* const ROUTER_LAN6 = "fd00:1::1";
const char* const ROUTER_WAN6 = "fd00:2::1";
const char* const UPSTREAM6 = "fd00:2::2";

std::string host6(const lan_host& h) { return "fd00:1::" + std::to_string(10 + h.port); }

class LanIpv6 : public LanSwitch {
protected:
    void SetUp() override
    {
        LanSwitch::SetUp();
        if (!test_support::in_own_process() || HasFatalFailure())
            return;
        ASSERT_EQ(sysctl("net/ipv6/conf/all/forwarding", "1"), 1);
        ASSERT_EQ(ad.add_addr6(br, ROUTER_LAN6, 64), 0);
        ASSERT_EQ(ad.add_addr6(b.wan.ndev->ifindex, ROUTER_WAN6, 64), 0);
        for (lan_host& h : b.hosts) {
            ASSERT_EQ(h.lw->ip6_enable(h.peer, 0), 0);
            ASSERT_GE(h.lw->ip6_add(h.peer, host6(h).c_str()), 1);
        }
        ASSERT_EQ(b.upstream.lw->ip6_enable(b.upstream.peer, 0), 0);
        ASSERT_GE(b.upstream.lw->ip6_add(b.upstream.peer, UPSTREAM6), 1);
        // Duplicate detection, on the hosts and on the router.
        ASSERT_TRUE(b.run_until(
            [&] {
                for (lan_host& h : b.hosts)
                    if (!preferred(h))
                        return false;
                return preferred(b.upstream);
            },
            8000));
        for (int i = 0; i < 30; i++) {
            pump(100);
            b.run(5);
        }
        net_device* brdev = __dev_get_by_name(&init_net, "br-lan");
        ASSERT_NE(brdev, nullptr);
        send_from(brdev, router_advertisement(brdev->dev_addr, "fd00:1::"));
        send_from(b.wan.ndev, router_advertisement(b.wan.ndev->dev_addr, "fd00:2::"));
        b.run();
    }
    void TearDown() override
    {
        LanSwitch::TearDown();
        if (!test_support::in_own_process() || HasFatalFailure())
            return;
        for (lan_host& h : b.hosts) {
            SCOPED_TRACE(h.addr());
            check_capture6(h.capture);
        }
        SCOPED_TRACE("WAN");
        check_capture6(b.upstream.capture);
    }
    bool preferred(lan_host& h)
    {
        lwpeer_ip6_addr a[8];
        int n = h.lw->ip6_addrs(h.peer, a, 8);
        for (int k = 0; k < n; k++)
            if (a[k].state != LWPEER_IP6_PREFERRED)
                return false;
        return n > 1;
    }
    bool pings6(lan_host& from, const std::string& to, unsigned seq)
    {
        while (from.lw->ping_recv(from.peer, nullptr, nullptr, nullptr, nullptr) >= 0) {
        }
        EXPECT_EQ(from.lw->ping(from.peer, to.c_str(), 0x66, seq, 56), 0);
        in6_addr want = a6(to);
        bool ok = false;
        b.run_until([&] {
            char src[LWPEER_ADDRSTRLEN];
            unsigned id = 0, s = 0;
            int good = 0;
            while (from.lw->ping_recv(from.peer, src, &id, &s, &good) >= 0) {
                in6_addr got{};
                if (in6_pton(src, -1, got.s6_addr, -1, nullptr) == 1 && std::memcmp(&got, &want, 16) == 0 &&
                    id == 0x66 && s == seq && good)
                    ok = true;
            }
            return ok;
        });
        return ok;
    }
};

TEST_F(LanIpv6, LanHostsReachTheUpstreamHostWithTheHopLimitLowered)
{
    if (test_support::ran_in_own_process())
        return;
    unsigned seq = 1;
    // The router's own addresses first, from every port.
    for (lan_host& h : b.hosts)
        EXPECT_TRUE(pings6(h, ROUTER_LAN6, seq++)) << host6(h);
    EXPECT_TRUE(pings6(b.upstream, ROUTER_WAN6, seq++));
    for (lan_host& h : b.hosts) {
        SCOPED_TRACE(host6(h));
        EXPECT_TRUE(pings6(h, UPSTREAM6, seq++));
        auto sent = ipv6_between(h.capture, host6(h), UPSTREAM6, 58);
        auto routed = ipv6_between(b.upstream.capture, host6(h), UPSTREAM6, 58);
        ASSERT_FALSE(sent.empty());
        ASSERT_FALSE(routed.empty());
        EXPECT_EQ(routed.back().hop_limit(), sent.back().hop_limit() - 1);
        auto answered = ipv6_between(b.upstream.capture, UPSTREAM6, host6(h), 58);
        auto back = ipv6_between(h.capture, UPSTREAM6, host6(h), 58);
        ASSERT_FALSE(answered.empty());
        ASSERT_FALSE(back.empty());
        EXPECT_EQ(back.back().hop_limit(), answered.back().hop_limit() - 1);
    }
    for (lan_host& h : b.hosts)
        EXPECT_TRUE(pings6(b.upstream, host6(h), seq++)) << host6(h);
}

TEST_F(LanIpv6, TcpFromALanHostToUpstreamArrivesByteForByte)
{
    if (test_support::ran_in_own_process())
        return;
    lan_host& server = b.upstream;
    lan_host& client = b.hosts[1];
    lwpeer_tcp* l = server.lw->tcp_listen(server.peer, 8081, 2);
    ASSERT_NE(l, nullptr);
    lwpeer_tcp* c = client.lw->tcp_connect(client.peer, 0, UPSTREAM6, 8081);
    ASSERT_NE(c, nullptr);
    lwpeer_tcp* s = nullptr;
    ASSERT_TRUE(b.run_until([&] { return (s = server.lw->tcp_accept(l)) != nullptr; }));
    bytes up(120000), down(50000);
    for (size_t i = 0; i < up.size(); i++)
        up[i] = u8(i * 11 + (i >> 10));
    for (size_t i = 0; i < down.size(); i++)
        down[i] = u8(i * 17 + 3);
    bytes got_up, got_down;
    size_t sent_up = 0, sent_down = 0;
    auto pour = [&](lwpeer_tcp* from, const lwip_copy* lw, const bytes& data, size_t& sent) {
        if (sent < data.size()) {
            long n = lw->tcp_write(from, data.data() + sent, data.size() - sent);
            EXPECT_GE(n, 0);
            if (n > 0)
                sent += size_t(n);
        }
    };
    auto drain = [&](lwpeer_tcp* at, const lwip_copy* lw, bytes& got) {
        u8 buf[8192];
        long n;
        while ((n = lw->tcp_read(at, buf, sizeof buf)) > 0)
            got.insert(got.end(), buf, buf + n);
    };
    ASSERT_TRUE(b.run_until(
        [&] {
            pour(c, client.lw, up, sent_up);
            pour(s, server.lw, down, sent_down);
            drain(s, server.lw, got_up);
            drain(c, client.lw, got_down);
            return got_up.size() >= up.size() && got_down.size() >= down.size();
        },
        60000));
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
    auto lan_side = ipv6_between(client.capture, host6(client), UPSTREAM6, 6);
    auto wan_side = ipv6_between(server.capture, host6(client), UPSTREAM6, 6);
    ASSERT_FALSE(lan_side.empty());
    ASSERT_FALSE(wan_side.empty());
    for (const ipv6_view& v : wan_side)
        EXPECT_EQ(v.hop_limit(), lan_side[0].hop_limit() - 1);
    client.lw->tcp_close(c);
    server.lw->tcp_close(s);
    server.lw->tcp_close(l);
    b.run();
}

}  // namespace
}  // namespace routertest
