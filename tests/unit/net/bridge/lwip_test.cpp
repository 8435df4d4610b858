// Two lwIP hosts, each a copy of an independent stack, on different ports
// of a bridge with a third, idle port: ARP and UDP between them work both
// ways, and once their addresses are learned the idle port sees none of
// their unicast.
#include <cstring>

#include "bridge_support.h"
#include "support/lwip/lwip_copy.h"

namespace brtest {
namespace {

using testsupport::lwip_copy;

// An lwIP host on one bridge port's wire.
struct lwip_host {
    const lwip_copy& copy;
    port_nic& nic;
    lwpeer* peer = nullptr;
    std::vector<bytes> out;  // frames the host sent, not yet on the wire
    lwip_host(const lwip_copy& c, port_nic& n, const unsigned char mac[6], const char* ip) : copy(c), nic(n)
    {
        peer = copy.make(mac, ip, "255.255.255.0", "0.0.0.0", 1500, &lwip_host::tx, this);
        EXPECT_NE(peer, nullptr);
    }
    ~lwip_host() { copy.release(peer); }
    static void tx(void* ctx, const void* frame, size_t len)
    {
        auto* h = static_cast<lwip_host*>(ctx);
        const auto* b = static_cast<const uint8_t*>(frame);
        h->out.emplace_back(b, b + len);
    }
};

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

}  // namespace
}  // namespace brtest
