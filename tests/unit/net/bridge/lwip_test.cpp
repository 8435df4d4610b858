// Two lwIP hosts, each a copy of an independent stack, on different ports
// of a bridge with a third, idle port: ARP and UDP between them work both
// ways, and once their addresses are learned the idle port sees none of
// their unicast. Two bridges joined by a VLAN trunk keep their hosts apart
// by VLAN.
#include <cstring>

#include "bridge_support.h"
#include "lwip_host.h"
#include "support/lwip/lwip_copy.h"
#include "support/tshark.h"

namespace brtest {
namespace {

struct lwip_rig {
    bridge b;
    port_nic p1{1}, p2{2}, p3{3};
    const unsigned char mac_a[6] = {0x02, 0x00, 0x00, 0x77, 0x00, 0x01};
    const unsigned char mac_b[6] = {0x02, 0x00, 0x00, 0x77, 0x00, 0x02};
    lwip_host a{testsupport::lwip_copy_a(), p1, mac_a, "10.9.0.1"};
    lwip_host hb{testsupport::lwip_copy_b(), p2, mac_b, "10.9.0.2"};
    std::vector<bytes> idle;  // what the idle port sent
    lwip_rig()
    {
        EXPECT_EQ(b.add(p1), 0);
        EXPECT_EQ(b.add(p2), 0);
        EXPECT_EQ(b.add(p3), 0);
        p1.take();
        p2.take();
        p3.take();
    }
    // Moves frames between the hosts and their ports until all is quiet.
    void pump()
    {
        for (int round = 0; round < 50; round++) {
            bool any = false;
            for (lwip_host* h : {&a, &hb}) {
                std::vector<bytes> out;
                out.swap(h->out);
                for (auto& f : out) {
                    any = true;
                    h->nic.receive(f);
                }
                for (auto& f : h->nic.take()) {
                    any = true;
                    h->copy.input(h->peer, f.data(), f.size());
                }
            }
            for (auto& f : p3.take())
                idle.push_back(f);
            a.copy.advance(1);
            hb.copy.advance(1);
            if (!any)
                return;
        }
    }
    std::string recv(lwip_host& h)
    {
        char buf[256], src[16];
        unsigned sport = 0, dport = 0;
        long n = h.copy.udp_recv(h.peer, buf, sizeof buf, src, &sport, &dport);
        return n < 0 ? std::string("(none)") : std::string(buf, size_t(n));
    }
};

TEST(bridge_lwip, arp_and_udp_cross_the_bridge_and_learned_unicast_stays_off_other_ports)
{
    lwip_rig r;
    ASSERT_EQ(r.a.copy.udp_open(r.a.peer, 5000), 0);
    ASSERT_EQ(r.hb.copy.udp_open(r.hb.peer, 6000), 0);
    ASSERT_EQ(r.a.copy.udp_send(r.a.peer, 5000, "10.9.0.2", 6000, "hello", 5), 0);
    r.pump();
    EXPECT_EQ(r.recv(r.hb), "hello");
    ASSERT_EQ(r.hb.copy.udp_send(r.hb.peer, 6000, "10.9.0.1", 5000, "world", 5), 0);
    r.pump();
    EXPECT_EQ(r.recv(r.a), "world");
    // The idle port saw the ARP request (broadcast) and nothing sent to
    // either host.
    bool broadcast_seen = false;
    for (auto& f : r.idle) {
        EXPECT_TRUE(f[0] & 0x01) << "only group frames reach the idle port";
        broadcast_seen |= bytes(f.begin(), f.begin() + 6) == broadcast_mac;
    }
    EXPECT_TRUE(broadcast_seen);
    r.idle.clear();
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(r.a.copy.udp_send(r.a.peer, 5000, "10.9.0.2", 6000, "again", 5), 0);
        r.pump();
        EXPECT_EQ(r.recv(r.hb), "again");
    }
    EXPECT_TRUE(r.idle.empty()) << "learned unicast goes to its port only";
}

// With the bridge as querier, an lwIP host joins a group with IGMPv2: a
// group datagram from the other host reaches its port and not the idle
// port, and the host's answers to the bridge's general queries keep the
// membership past the membership interval.
TEST(bridge_lwip, an_igmp_member_gets_group_traffic_and_keeps_it_by_answering_queries)
{
    lwip_rig r;
    ASSERT_EQ(br_multicast_set_querier(&r.b.br->multicast_ctx, 1), 0);
    auto run = [&](unsigned long seconds) {
        for (unsigned long i = 0; i < seconds * 10; i++) {
            sleep_ticks(HZ / 10);
            r.pump();
            r.a.copy.advance(100);
            r.hb.copy.advance(100);
        }
    };
    run(11);  // past the query-delay window
    ASSERT_EQ(r.a.copy.igmp_join(r.a.peer, "239.5.5.5"), 0);
    ASSERT_EQ(r.a.copy.udp_open(r.a.peer, 5000), 0);
    ASSERT_EQ(r.hb.copy.udp_open(r.hb.peer, 6000), 0);
    r.pump();
    br_ip k{};
    k.proto = cpu_to_be16(ETH_P_IP);
    k.dst.ip4 = cpu_to_be32(0xef050505u);
    auto member = [&] {
        spin_bh_guard g(&r.b.br->multicast_lock);
        net_bridge_mdb_entry* mp = br_mdb_ip_get(r.b.br, &k);
        return mp && mp->ports && mp->ports->key.port == r.b.port(r.p1);
    };
    ASSERT_TRUE(member());
    auto is_group = [](const bytes& f) {
        return f[0] == 0x01 && f[1] == 0x00 && f[2] == 0x5e && f[3] == 0x05 && f[4] == 0x05 && f[5] == 0x05;
    };
    // Host b's datagram to the group, moved by hand: where does it go?
    auto send_group = [&](const char* text) {
        r.pump();
        r.p1.take();
        r.p3.take();
        EXPECT_EQ(r.hb.copy.udp_send(r.hb.peer, 6000, "239.5.5.5", 5000, text, 5), 0);
        std::vector<bytes> out;
        out.swap(r.hb.out);
        EXPECT_EQ(out.size(), 1u);
        for (auto& f : out)
            r.p2.receive(f);
        size_t to_a = 0;
        for (auto& f : r.p1.take()) {
            to_a += is_group(f);
            r.a.copy.input(r.a.peer, f.data(), f.size());
        }
        size_t to_idle = 0;
        for (auto& f : r.p3.take())
            to_idle += is_group(f);
        return std::pair{to_a, to_idle};
    };
    EXPECT_EQ(send_group("group"), (std::pair<size_t, size_t>{1, 0}));
    // 300 s of queries and answers: still a member.
    run(300);
    EXPECT_TRUE(member());
    EXPECT_EQ(send_group("later"), (std::pair<size_t, size_t>{1, 0}));
}

}  // namespace
}  // namespace brtest

namespace brtest {
namespace {

// Two bridges joined by a tagged trunk, each with an access port in VLAN 10
// and one in VLAN 20, an lwIP host on every access port, all in one IP
// subnet: a host reaches the host of its own VLAN across the trunk and no
// other, and every frame on the trunk carries its VLAN's tag.
TEST(bridge_lwip, hosts_reach_only_their_own_vlan_across_a_trunk)
{
    bridge bx("brx%d"), by("bry%d");
    port_nic x10(11), x20(12), xt(13), y10(21), y20(22), yt(23);
    for (auto [b, p] : {std::pair{&bx, &x10}, {&bx, &x20}, {&bx, &xt}, {&by, &y10}, {&by, &y20}, {&by, &yt}})
        ASSERT_EQ(b->add(*p), 0);
    auto add = [](net_bridge_port* p, u16 vid, u16 flags) {
        bool c;
        rtnl lock;
        return nbp_vlan_add(p, vid, flags, &c, nullptr);
    };
    for (bridge* b : {&bx, &by}) {
        rtnl lock;
        ASSERT_EQ(br_vlan_filter_toggle(b->br, 1, nullptr), 0);
    }
    for (auto [b, access10, access20, trunk] : {std::tuple{&bx, &x10, &x20, &xt}, {&by, &y10, &y20, &yt}}) {
        ASSERT_EQ(add(b->port(*access10), 10, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED), 0);
        ASSERT_EQ(add(b->port(*access20), 20, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED), 0);
        ASSERT_EQ(add(b->port(*trunk), 10, 0), 0);
        ASSERT_EQ(add(b->port(*trunk), 20, 0), 0);
        for (port_nic* p : {access10, access20, trunk}) {
            rtnl lock;
            ASSERT_EQ(nbp_vlan_delete(b->port(*p), 1), 0);
        }
    }
    const unsigned char m1[6] = {0x02, 0, 0, 0x78, 0, 1}, m2[6] = {0x02, 0, 0, 0x78, 0, 2},
                        m3[6] = {0x02, 0, 0, 0x78, 0, 3}, m4[6] = {0x02, 0, 0, 0x78, 0, 4};
    lwip_host a10{testsupport::lwip_copy_a(), x10, m1, "10.9.1.1"};
    lwip_host a20{testsupport::lwip_copy_a(), x20, m2, "10.9.1.2"};
    lwip_host b10{testsupport::lwip_copy_b(), y10, m3, "10.9.1.3"};
    lwip_host b20{testsupport::lwip_copy_b(), y20, m4, "10.9.1.4"};
    std::vector<lwip_host*> hosts{&a10, &a20, &b10, &b20};
    for (auto* n : {&x10, &x20, &xt, &y10, &y20, &yt})
        n->take();
    std::vector<bytes> trunk_frames;
    auto pump = [&] {
        for (int round = 0; round < 50; round++) {
            bool any = false;
            for (lwip_host* h : hosts) {
                std::vector<bytes> out;
                out.swap(h->out);
                for (auto& f : out) {
                    any = true;
                    h->nic.receive(f);
                }
                for (auto& f : h->nic.take()) {
                    any = true;
                    h->copy.input(h->peer, f.data(), f.size());
                }
            }
            for (auto [from, to] : {std::pair{&xt, &yt}, {&yt, &xt}}) {
                for (auto& f : from->take()) {
                    any = true;
                    trunk_frames.push_back(f);
                    to->receive(f);
                }
            }
            testsupport::lwip_copy_a().advance(1);
            testsupport::lwip_copy_b().advance(1);
            if (!any)
                return;
        }
    };
    auto recv = [](lwip_host& h) {
        char buf[64], src[16];
        unsigned sport = 0, dport = 0;
        long n = h.copy.udp_recv(h.peer, buf, sizeof buf, src, &sport, &dport);
        return n < 0 ? std::string("(none)") : std::string(buf, size_t(n));
    };
    for (auto* h : hosts)
        ASSERT_EQ(h->copy.udp_open(h->peer, 7000), 0);
    struct {
        lwip_host* from;
        lwip_host* to;
        const char* ip;
        bool reaches;
    } cases[] = {
        {&a10, &b10, "10.9.1.3", true},
        {&a20, &b20, "10.9.1.4", true},
        {&a10, &b20, "10.9.1.4", false},
        {&b20, &a10, "10.9.1.1", false},
        {&b10, &a20, "10.9.1.2", false},
        {&a10, &a20, "10.9.1.2", false},
    };
    for (auto& c : cases) {
        ASSERT_EQ(c.from->copy.udp_send(c.from->peer, 7000, c.ip, 7000, "ping", 4), 0);
        pump();
        EXPECT_EQ(recv(*c.to), c.reaches ? "ping" : "(none)") << "to " << c.ip;
        for (auto* h : hosts)
            EXPECT_EQ(recv(*h), "(none)") << "nobody else";
    }
    ASSERT_FALSE(trunk_frames.empty());
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, trunk_frames, {}, {"vlan.id", "eth.src"});
    ASSERT_EQ(rows.size(), trunk_frames.size());
    for (auto& r : rows) {
        const bool from10 = r[1] == "02:00:00:78:00:01" || r[1] == "02:00:00:78:00:03";
        EXPECT_EQ(r[0], from10 ? "10" : "20") << r[1];
    }
}

}  // namespace
}  // namespace brtest
