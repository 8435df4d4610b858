// The router's LAN: the board of lan_switch.dts with its first eTSEC as the
// conduit of a QCA8337 switch model, whose front ports lan1..lan4 each end
// at an lwIP host of its own (four independent copies of lwIP) on
// 192.168.1.0/24. The kernel is set up only as a board's start-up scripts
// would, through routing netlink: the conduit up, the bridge "br-lan" with
// VLAN filtering over lan1..lan4, its address. Every host reaches every
// other (ping and TCP), the bridge's forwarding database (read back with a
// bridge-family neighbour dump) and the switch's own address table learn
// each host on its port, a frame to an unknown destination floods, and the
// frames between the switch and the conduit carry the switch's header with
// the right port (read by the rig's own decoder of the header). Every
// frame of every wire goes through the protocol analyser: none malformed,
// every checksum good.
#include "lan_rig.h"

namespace routertest {
namespace {

TEST_F(LanSwitch, EveryHostReachesEveryOtherAndEachIsLearntOnItsPort)
{
    if (test_support::ran_in_own_process())
        return;
    unsigned seq = 1;
    for (lan_host& from : b.hosts)
        for (lan_host& to : b.hosts)
            if (&from != &to) {
                EXPECT_TRUE(pings(from, to, seq++)) << from.addr() << " -> " << to.addr();
            }
    // The router's own address answers from every port.
    lan_host router{nullptr, 0, {}, ip4(192, 168, 1, 1)};
    for (lan_host& from : b.hosts)
        EXPECT_TRUE(pings(from, router, seq++)) << from.addr();

    // The bridge's database has each host on its port.
    auto fdb = ad.fdb_dump();
    for (lan_host& h : b.hosts) {
        SCOPED_TRACE(h.addr());
        char name[8];
        orvek::snprintf(name, sizeof name, "lan%d", h.port);
        auto it = std::find_if(fdb.begin(), fdb.end(),
                               [&](const auto& e) { return std::equal(e.first.begin(), e.first.end(), h.mac); });
        ASSERT_NE(it, fdb.end());
        EXPECT_EQ(it->second, ifindex_of(name));
        // The switch's own table: a learnt entry on the host's port only.
        const host_qca8k_fdb* hw = nullptr;
        for (const host_qca8k_fdb& e : b.sw.fdb)
            if (e.status && std::equal(e.mac, e.mac + 6, h.mac))
                hw = &e;
        ASSERT_NE(hw, nullptr);
        EXPECT_EQ(hw->ports, 1u << h.port);
        EXPECT_NE(hw->status, 15u) << "learnt, not static";
    }

    // Between the switch and the conduit: each host's frames to the CPU
    // come with its source port, each frame the CPU sends a host names
    // that host's port alone.
    unsigned up = 0, down = 0;
    for (size_t i = 0; i < b.conduit_capture.size(); i++) {
        const bytes& f = b.conduit_capture[i];
        qca_header q = read_qca_header(f, b.conduit_to_cpu[i]);
        EXPECT_EQ(q.version, 2u);
        for (lan_host& h : b.hosts) {
            if (b.conduit_to_cpu[i] && std::equal(f.begin() + 6, f.begin() + 12, h.mac)) {
                EXPECT_EQ(q.type, 0u);
                EXPECT_EQ(q.port, unsigned(h.port)) << h.addr();
                up++;
            }
            if (!b.conduit_to_cpu[i] && std::equal(f.begin(), f.begin() + 6, h.mac)) {
                EXPECT_TRUE(q.from_cpu);
                EXPECT_EQ(q.port_mask, 1u << h.port) << h.addr();
                down++;
            }
        }
    }
    EXPECT_GT(up, 0u);
    EXPECT_GT(down, 0u);
}

TEST_F(LanSwitch, TcpBetweenTwoLanHostsArrivesByteForByte)
{
    if (test_support::ran_in_own_process())
        return;
    lan_host& server = b.hosts[3];
    lan_host& client = b.hosts[0];
    lwpeer_tcp* l = server.lw->tcp_listen(server.peer, 5001, 2);
    ASSERT_NE(l, nullptr);
    lwpeer_tcp* c = client.lw->tcp_connect(client.peer, 0, server.addr().c_str(), 5001);
    ASSERT_NE(c, nullptr);
    lwpeer_tcp* s = nullptr;
    ASSERT_TRUE(b.run_until([&] { return (s = server.lw->tcp_accept(l)) != nullptr; }));
    bytes data(200000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = u8(i * 131 + (i >> 9));
    bytes got;
    size_t sent = 0;
    ASSERT_TRUE(b.run_until(
        [&] {
            if (sent < data.size()) {
                long n = client.lw->tcp_write(c, data.data() + sent, data.size() - sent);
                EXPECT_GE(n, 0);
                if (n > 0)
                    sent += size_t(n);
            }
            u8 buf[8192];
            long n;
            while ((n = server.lw->tcp_read(s, buf, sizeof buf)) > 0)
                got.insert(got.end(), buf, buf + n);
            return got.size() >= data.size();
        },
        60000));
    EXPECT_TRUE(got == data);
    client.lw->tcp_close(c);
    server.lw->tcp_close(s);
    b.run();
}

TEST_F(LanSwitch, AnUnknownDestinationFloodsToEveryOtherPort)
{
    if (test_support::ran_in_own_process())
        return;
    // A frame to an address no one has sent from: out of every other front
    // port, and once to the CPU with its source port.
    const u8 nobody[6] = {2, 0, 0, 0, 0x0e, 0x0e};
    lan_host& h = b.hosts[1];
    bytes payload(46);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = u8(i);
    b.run();  // what the hosts sent on coming up
    size_t before = b.conduit_capture.size();
    size_t seen[LAN_HOSTS];
    for (unsigned i = 0; i < LAN_HOSTS; i++)
        seen[i] = b.hosts[i].capture.size();
    ASSERT_GE(h.lw->eth_send(h.peer, nobody, 0x88b5, payload.data(), payload.size()), 0);
    ASSERT_EQ(h.from_host.size(), 1u);
    bytes sent = h.from_host[0];
    b.run();
    for (unsigned i = 0; i < LAN_HOSTS; i++) {
        lan_host& o = b.hosts[i];
        unsigned copies = unsigned(std::count(o.capture.begin() + long(seen[i]), o.capture.end(), sent));
        // The sender's own wire carries its frame once, as sent.
        EXPECT_EQ(copies, 1u) << "port " << o.port << ": one copy, the switch's";
    }
    unsigned to_cpu = 0;
    for (size_t i = before; i < b.conduit_capture.size(); i++)
        if (b.conduit_to_cpu[i] && untagged(b.conduit_capture[i]) == sent) {
            to_cpu++;
            EXPECT_EQ(read_qca_header(b.conduit_capture[i], true).port, unsigned(h.port));
        }
    EXPECT_EQ(to_cpu, 1u);
}

// The IPv4 packets of a capture between two addresses, of one protocol.
std::vector<ipv4_view> ipv4_between(const std::vector<bytes>& capture, u32 src, u32 dst, u8 proto)
{
    std::vector<ipv4_view> out;
    for (const bytes& f : capture) {
        ipv4_view v;
        if (as_ipv4(f, &v) && v.src() == src && v.dst() == dst && v.proto() == proto)
            out.push_back(v);
    }
    return out;
}

TEST_F(LanSwitch, LanHostsReachTheUpstreamHostThroughTheRouter)
{
    if (test_support::ran_in_own_process())
        return;
    unsigned seq = 1;
    for (lan_host& h : b.hosts) {
        SCOPED_TRACE(h.addr());
        EXPECT_TRUE(pings(h, b.upstream, seq++));
        // Each echo crossed the router with its TTL lowered by one, both ways.
        auto sent = ipv4_between(h.capture, h.ip, b.upstream.ip, 1);
        auto routed = ipv4_between(b.upstream.capture, h.ip, b.upstream.ip, 1);
        ASSERT_FALSE(sent.empty());
        ASSERT_FALSE(routed.empty());
        EXPECT_EQ(routed.back().ttl(), sent.back().ttl() - 1);
        auto answered = ipv4_between(b.upstream.capture, b.upstream.ip, h.ip, 1);
        auto back = ipv4_between(h.capture, b.upstream.ip, h.ip, 1);
        ASSERT_FALSE(answered.empty());
        ASSERT_FALSE(back.empty());
        EXPECT_EQ(back.back().ttl(), answered.back().ttl() - 1);
        // On the WAN wire the frames are the router's, not the host's.
        bool from_router = false;
        for (const bytes& f : b.upstream.capture) {
            ipv4_view v;
            if (as_ipv4(f, &v) && v.src() == h.ip)
                from_router = std::equal(f.begin() + 6, f.begin() + 12, b.wan.ndev->dev_addr);
        }
        EXPECT_TRUE(from_router);
    }
    // And the upstream host reaches each LAN host.
    for (lan_host& h : b.hosts)
        EXPECT_TRUE(pings(b.upstream, h, seq++)) << h.addr();
}

TEST_F(LanSwitch, TcpFromALanHostToUpstreamArrivesByteForByte)
{
    if (test_support::ran_in_own_process())
        return;
    lan_host& server = b.upstream;
    lan_host& client = b.hosts[2];
    lwpeer_tcp* l = server.lw->tcp_listen(server.peer, 8080, 2);
    ASSERT_NE(l, nullptr);
    lwpeer_tcp* c = client.lw->tcp_connect(client.peer, 0, server.addr().c_str(), 8080);
    ASSERT_NE(c, nullptr);
    lwpeer_tcp* s = nullptr;
    ASSERT_TRUE(b.run_until([&] { return (s = server.lw->tcp_accept(l)) != nullptr; }));
    // Both ways: an upload, and the server's answer.
    bytes up(150000), down(60000);
    for (size_t i = 0; i < up.size(); i++)
        up[i] = u8(i * 7 + (i >> 11));
    for (size_t i = 0; i < down.size(); i++)
        down[i] = u8(i * 13 + 5);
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
    // Every segment crossed with its TTL lowered.
    auto lan_side = ipv4_between(client.capture, client.ip, server.ip, 6);
    auto wan_side = ipv4_between(server.capture, client.ip, server.ip, 6);
    ASSERT_FALSE(lan_side.empty());
    ASSERT_FALSE(wan_side.empty());
    for (const ipv4_view& v : wan_side)
        EXPECT_EQ(v.ttl(), lan_side[0].ttl() - 1);
    client.lw->tcp_close(c);
    server.lw->tcp_close(s);
    server.lw->tcp_close(l);
    b.run();
}

TEST_F(LanSwitch, VlansKeepTheirHostsApartAndAVlanDeviceRoutesBetweenThem)
{
    if (test_support::ran_in_own_process())
        return;
    // lan3 and lan4 leave the default VLAN for VLAN 20 (untagged there);
    // the bridge device itself joins VLAN 20 tagged.
    for (const char* name : {"lan3", "lan4"}) {
        int lan = ifindex_of(name);
        ASSERT_EQ(ad.bridge_vlan(RTM_SETLINK, lan, 20, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED), 0);
        ASSERT_EQ(ad.bridge_vlan(RTM_DELLINK, lan, 1, 0), 0);
    }
    ASSERT_EQ(ad.bridge_vlan(RTM_SETLINK, br, 20, 0, true), 0);
    b.run();
    lan_host &h1 = b.hosts[0], &h2 = b.hosts[1], &h3 = b.hosts[2], &h4 = b.hosts[3];
    unsigned seq = 1;
    // Still one subnet, but two VLANs: each host reaches the one of its own
    // VLAN only, and nothing of one VLAN reaches the other's wires.
    size_t seen3 = h3.capture.size(), seen1 = h1.capture.size();
    EXPECT_TRUE(pings(h1, h2, seq++));
    EXPECT_TRUE(pings(h3, h4, seq++));
    EXPECT_FALSE(pings(h1, h3, seq++));
    EXPECT_FALSE(pings(h4, h2, seq++));
    auto from_mac = [](const std::vector<bytes>& cap, size_t since, const u8* mac) {
        return std::count_if(cap.begin() + long(since), cap.end(),
                             [&](const bytes& f) { return std::equal(f.begin() + 6, f.begin() + 12, mac); });
    };
    EXPECT_EQ(from_mac(h3.capture, seen3, h1.mac), 0);
    EXPECT_EQ(from_mac(h3.capture, seen3, h2.mac), 0);
    EXPECT_EQ(from_mac(h1.capture, seen1, h3.mac), 0);
    EXPECT_EQ(from_mac(h1.capture, seen1, h4.mac), 0);

    // A VLAN device on br-lan for VLAN 20 with a subnet of its own: the
    // hosts of VLAN 20 move to it and the router forwards between the two.
    ASSERT_EQ(ad.add_vlan_device("br-lan.20", br, 20), 0);
    int v20 = ifindex_of("br-lan.20");
    ASSERT_EQ(ad.set_up(v20), 0);
    ASSERT_EQ(ad.add_addr4(v20, ip4(192, 168, 20, 1), 24), 0);
    for (lan_host* h : {&h3, &h4}) {
        h->lw->release(h->peer);
        h->ip = ip4(192, 168, 20, u8(10 + h->port));
        h->peer = h->lw->make(h->mac, h->addr().c_str(), "255.255.255.0", "192.168.20.1", 1500, lan_host::tx, h);
        ASSERT_NE(h->peer, nullptr);
    }
    b.run();
    for (lan_host* from : {&h1, &h2})
        for (lan_host* to : {&h3, &h4}) {
            SCOPED_TRACE(from->addr() + " -> " + to->addr());
            EXPECT_TRUE(pings(*from, *to, seq++));
            auto sent = ipv4_between(from->capture, from->ip, to->ip, 1);
            auto routed = ipv4_between(to->capture, from->ip, to->ip, 1);
            ASSERT_FALSE(sent.empty());
            ASSERT_FALSE(routed.empty());
            EXPECT_EQ(routed.back().ttl(), sent.back().ttl() - 1);
        }
    // Still no frame of one VLAN on the other's wires: the router's own
    // frames carry them across.
    EXPECT_EQ(from_mac(h3.capture, seen3, h1.mac), 0);
    EXPECT_EQ(from_mac(h1.capture, seen1, h3.mac), 0);
}

}  // namespace
}  // namespace routertest
