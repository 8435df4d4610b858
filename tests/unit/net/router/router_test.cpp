// The host network milestone: the kernel as a router between two wires.
// Two eTSEC controller models on the simulated board, each wire ending at
// its own lwIP host (two copies of lwIP, so two independent stacks) on its
// own subnet: 192.168.1.0/24 behind the first controller, 192.168.2.0/24
// (a 1280-byte MTU) behind the second; the kernel holds .1 on each and
// forwards. Nothing is configured by hand on the kernel's side beyond the
// addresses: it learns the hosts' addresses by ARP. The kernel answers and
// sends pings, echoes UDP from a socket, forwards between the hosts with
// the TTL lowered (and time-exceeded for TTL 1), refuses DF packets too big
// for the other wire with "fragmentation needed", and fragments and
// reassembles 8 KB datagrams every way. Every frame of both wires goes
// through the protocol analyser with IP, ICMP and UDP checksum validation.
// Everything runs in virtual time: each round of the wire lets the kernel
// and both lwIP clocks run for a millisecond.
#include <algorithm>
#include <random>
#include <string>

#include <orvek/arp.h>
#include <orvek/neighbour.h>

#include "router_support.h"

namespace routertest {
namespace {

class Router : public ::testing::Test {
protected:
    side a{"ethernet@81000", &lwip_copy_a(), {2, 0, 0, 0, 0x0a, 2}, ip4(192, 168, 1, 1), ip4(192, 168, 1, 2), 1500};
    side b{"ethernet@88000", &lwip_copy_b(), {2, 0, 0, 0, 0x0b, 2}, ip4(192, 168, 2, 1), ip4(192, 168, 2, 2), 1280};
    ksock* echo_sock = nullptr;  // echoes what it reads while the wires run
    bool checked = false;

    void SetUp() override
    {
        for (side* s : {&a, &b}) {
            s->r.start(s->node);
            ASSERT_NE(s->r.priv, nullptr) << s->r.log;
            rtnl_lock();
            ASSERT_EQ(dev_set_mtu(s->r.ndev, int(s->mtu)), 0);
            rtnl_unlock();
            ASSERT_EQ(s->r.open(), 0);
        }
        pump(1100);  // the fixed links come up, and link watch turns the queues on
        for (side* s : {&a, &b}) {
            ASSERT_TRUE(netif_carrier_ok(s->r.ndev)) << s->node;
            add_address(&init_net, s->r.ndev, s->kernel_ip);
            s->peer = s->lw->make(s->peer_mac, s->peer_addr().c_str(), "255.255.255.0", s->kernel_addr().c_str(),
                                  s->mtu, side::peer_tx, s);
            ASSERT_NE(s->peer, nullptr);
        }
        set_forwarding(1);
    }
    void TearDown() override
    {
        if (!checked && !HasFatalFailure())
            check_wires();
        set_forwarding(0);
        for (side* s : {&a, &b}) {
            if (s->peer)
                s->lw->release(s->peer);
            if (s->r.ndev)
                s->r.close();
        }
    }

    void set_forwarding(int on)
    {
        rtnl_lock();
        IPV4_DEVCONF_ALL(&init_net, FORWARDING) = on;
        for (side* s : {&a, &b})
            if (s->r.ndev)
                if (in_device* in_dev = __in_dev_get_rtnl(s->r.ndev))
                    IN_DEV_CONF_SET(in_dev, FORWARDING, on);
        rtnl_unlock();
    }

    // Runs both wires until nothing moves for a few rounds: frames the
    // controllers sent go to the hosts, frames the hosts sent go into the
    // controllers, the echo socket answers, and the clocks run.
    void run(unsigned max_rounds = 400)
    {
        unsigned quiet = 0;
        for (unsigned round = 0; round < max_rounds && quiet < 5; round++) {
            pump(1);
            a.lw->advance(1);
            b.lw->advance(1);
            bool moved = false;
            if (echo_sock) {
                bytes d;
                u32 from;
                u16 port;
                while (echo_sock->recv(&d, &from, &port) >= 0) {
                    EXPECT_EQ(echo_sock->send(from, port, d), long(d.size()));
                    moved = true;
                }
            }
            for (side* s : {&a, &b}) {
                std::vector<bytes> out;
                out.swap(s->r.wire);
                for (bytes& f : out) {
                    s->capture.push_back(f);
                    s->to_peer.push_back(f);
                    s->lw->input(s->peer, f.data(), f.size());
                    moved = true;
                }
                std::vector<bytes> in;
                in.swap(s->from_peer);
                for (bytes& f : in) {
                    s->capture.push_back(f);
                    host_etsec_receive(s->r.m.get(), f.data(), f.size());
                    moved = true;
                }
            }
            quiet = moved ? 0 : quiet + 1;
        }
        EXPECT_GE(quiet, 5u) << "the wires never went quiet";
    }
    void clear_sent()
    {
        a.to_peer.clear();
        b.to_peer.clear();
    }

    // Every frame of both wires through the protocol analyser.
    void check_wires()
    {
        checked = true;
        for (side* s : {&a, &b}) {
            SCOPED_TRACE(s->node);
            check_capture(s->capture);
        }
    }

    // The neighbour entry of addr on the side's device: its state and
    // address.
    static bool neighbour_of(const side& s, u32 addr, u8* mac, u16* state)
    {
        be32 key = cpu_to_be32(addr);
        neighbour* n = neigh_lookup(&arp_tbl, &key, s.r.ndev);
        if (!n)
            return false;
        std::memcpy(mac, n->ha, 6);
        *state = n->state;
        neigh_release(n);
        return true;
    }

    // The kernel pings dst from a raw ICMP socket: true when the matching
    // reply came back.
    bool kernel_pings(u32 dst, u16 id, u16 seq, size_t n)
    {
        ksock raw(SOCK_RAW, IPPROTO_ICMP);
        bytes req = echo(8, id, seq, n);
        EXPECT_EQ(raw.send(dst, 0, req), long(req.size()));
        run();
        bytes got;
        u32 from;
        while (raw.recv(&got, &from) >= 0) {
            // A raw socket reads the whole IPv4 packet.
            if (got.size() < 28 || from != dst)
                continue;
            const u8* icmp = &got[size_t(got[0] & 15) * 4];
            size_t len = got.size() - size_t(got[0] & 15) * 4;
            if (icmp[0] == 0 && get16(icmp + 4) == id && get16(icmp + 6) == seq && len == req.size() &&
                std::equal(req.begin() + 8, req.end(), icmp + 8))
                return true;
        }
        return false;
    }
};

bool is_arp(const bytes& f, u16 op) { return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && get16(&f[20]) == op; }

TEST_F(Router, TheKernelResolvesBothHostsByArpAndPingsThem)
{
    for (side* s : {&a, &b}) {
        SCOPED_TRACE(s->node);
        u8 mac[6];
        u16 state = 0;
        EXPECT_FALSE(neighbour_of(*s, s->peer_ip, mac, &state) && (state & NUD_USABLE));
        EXPECT_TRUE(kernel_pings(s->peer_ip, 0x1234, 1, 56));
        // The kernel asked who has the host's address, from its own.
        auto ask = std::find_if(s->capture.begin(), s->capture.end(), [&](const bytes& f) {
            return is_arp(f, 1) && std::equal(f.begin() + 6, f.begin() + 12, s->kernel_mac()) &&
                   get32(&f[28]) == s->kernel_ip && get32(&f[38]) == s->peer_ip;
        });
        EXPECT_NE(ask, s->capture.end());
        ASSERT_TRUE(neighbour_of(*s, s->peer_ip, mac, &state));
        EXPECT_TRUE(state & NUD_USABLE) << state;
        EXPECT_FALSE(state & NUD_PERMANENT);
        EXPECT_TRUE(std::equal(mac, mac + 6, s->peer_mac));
        // A second ping needs no new question.
        size_t arps = std::count_if(s->capture.begin(), s->capture.end(), [](const bytes& f) { return is_arp(f, 1); });
        EXPECT_TRUE(kernel_pings(s->peer_ip, 0x1234, 2, 1000));
        EXPECT_EQ(size_t(std::count_if(s->capture.begin(), s->capture.end(), [](const bytes& f) { return is_arp(f, 1); })),
                  arps);
    }
}

TEST_F(Router, TheKernelAnswersTheHostsPings)
{
    for (side* s : {&a, &b}) {
        SCOPED_TRACE(s->node);
        struct lwpeer_counts before{}, after{};
        s->lw->counts(&before);
        clear_sent();
        bytes req = echo(8, 0x77, 3, 200);
        ASSERT_EQ(s->lw->ip_send(s->peer, s->kernel_addr().c_str(), 1, req.data(), req.size()), 0);
        run();
        auto sent = s->sent_ipv4();
        ASSERT_EQ(sent.size(), 1u);
        const ipv4_view& v = sent[0];
        EXPECT_EQ(v.src(), s->kernel_ip);
        EXPECT_EQ(v.dst(), s->peer_ip);
        EXPECT_EQ(v.proto(), 1);
        ASSERT_EQ(v.l4len(), req.size());
        EXPECT_EQ(v.l4()[0], 0);  // echo reply
        EXPECT_TRUE(std::equal(req.begin() + 4, req.end(), v.l4() + 4));
        s->lw->counts(&after);
        EXPECT_EQ(after.icmp_recv, before.icmp_recv + 1);
        EXPECT_EQ(after.icmp_chkerr, before.icmp_chkerr);
        EXPECT_EQ(after.ip_chkerr, before.ip_chkerr);
    }
}

TEST_F(Router, AKernelSocketEchoesTheHostsDatagrams)
{
    ksock udp(SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_EQ(udp.bind(0, 7), 0);
    echo_sock = &udp;
    std::mt19937 rng(5);
    for (side* s : {&a, &b}) {
        SCOPED_TRACE(s->node);
        ASSERT_EQ(s->lw->udp_open(s->peer, 4000), 0);
        for (size_t len : {size_t(0), size_t(1), size_t(100), s->mtu - 28u}) {
            SCOPED_TRACE(len);
            bytes data(len);
            for (u8& x : data)
                x = u8(rng());
            ASSERT_EQ(s->lw->udp_send(s->peer, 4000, s->kernel_addr().c_str(), 7, data.data(), len), 0);
            run();
            bytes got(70000);
            char src[16] = {};
            unsigned sport = 0, dport = 0;
            ASSERT_EQ(s->lw->udp_recv(s->peer, got.data(), got.size(), src, &sport, &dport), long(len));
            got.resize(len);
            EXPECT_EQ(got, data);
            EXPECT_EQ(std::string(src), s->kernel_addr());
            EXPECT_EQ(sport, 7u);
            EXPECT_EQ(dport, 4000u);
        }
    }
    echo_sock = nullptr;
}

TEST_F(Router, PingsAndDatagramsAreForwardedWithTheTtlLowered)
{
    for (auto [from, to] : {std::pair<side*, side*>{&a, &b}, std::pair<side*, side*>{&b, &a}}) {
        SCOPED_TRACE(from->node);
        // A ping through the kernel: the request and the reply each cross it once.
        clear_sent();
        bytes req = echo(8, 0x99, 1, 300);
        ASSERT_EQ(from->lw->ip_send(from->peer, to->peer_addr().c_str(), 1, req.data(), req.size()), 0);
        run();
        auto there = to->sent_ipv4(), back = from->sent_ipv4();
        ASSERT_EQ(there.size(), 1u);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(there[0].src(), from->peer_ip);
        EXPECT_EQ(there[0].dst(), to->peer_ip);
        EXPECT_EQ(there[0].ttl(), 255 - 1);  // lwIP's raw sockets send with 255
        EXPECT_TRUE(there[0].header_ok());
        EXPECT_EQ(back[0].src(), to->peer_ip);
        EXPECT_EQ(back[0].l4()[0], 0);
        EXPECT_EQ(back[0].ttl(), 255 - 1);
        EXPECT_TRUE(back[0].header_ok());
        // A datagram.
        ASSERT_EQ(to->lw->udp_open(to->peer, 5000), 0);
        bytes data(900, 0x5a);
        clear_sent();
        ASSERT_EQ(from->lw->udp_send(from->peer, 4000, to->peer_addr().c_str(), 5000, data.data(), data.size()), 0);
        run();
        there = to->sent_ipv4();
        ASSERT_EQ(there.size(), 1u);
        EXPECT_EQ(there[0].ttl(), 255 - 1);
        EXPECT_TRUE(there[0].header_ok());
        bytes got(2000);
        char src[16] = {};
        unsigned sport = 0, dport = 0;
        ASSERT_EQ(to->lw->udp_recv(to->peer, got.data(), got.size(), src, &sport, &dport), long(data.size()));
        got.resize(data.size());
        EXPECT_EQ(got, data);
        EXPECT_EQ(std::string(src), from->peer_addr());
    }
}

TEST_F(Router, TtlOfOneIsAnsweredWithTimeExceeded)
{
    // Let the kernel and the host know each other's addresses first.
    ASSERT_TRUE(kernel_pings(a.peer_ip, 1, 1, 8));
    ASSERT_TRUE(kernel_pings(b.peer_ip, 1, 2, 8));
    ASSERT_EQ(b.lw->udp_open(b.peer, 5000), 0);
    bytes body(64, 0x11);
    struct {
        u8 ttl;
        bool forwarded;
    } const cases[] = {{1, false}, {2, true}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.ttl));
        bytes pkt = ip_packet(a.peer_ip, b.peer_ip, c.ttl, false, 17, body, u16(0x100 + c.ttl));
        clear_sent();
        ASSERT_EQ(a.lw->eth_send(a.peer, a.kernel_mac(), 0x0800, pkt.data(), pkt.size()), 0);
        run();
        auto there = b.sent_ipv4(), back = a.sent_ipv4();
        if (c.forwarded) {
            ASSERT_EQ(there.size(), 1u);
            EXPECT_EQ(there[0].ttl(), c.ttl - 1);
            EXPECT_TRUE(there[0].header_ok());
            EXPECT_TRUE(back.empty());
            continue;
        }
        EXPECT_TRUE(there.empty());
        ASSERT_EQ(back.size(), 1u);
        const ipv4_view& e = back[0];
        EXPECT_EQ(e.src(), a.kernel_ip);
        EXPECT_EQ(e.dst(), a.peer_ip);
        EXPECT_EQ(e.proto(), 1);
        ASSERT_GE(e.l4len(), 8u + 28u);
        EXPECT_EQ(e.l4()[0], 11);  // time exceeded
        EXPECT_EQ(e.l4()[1], 0);   // in transit
        // The quoted header is the packet's own, as it arrived.
        EXPECT_TRUE(std::equal(pkt.begin(), pkt.begin() + 28, e.l4() + 8));
    }
}

TEST_F(Router, DfPacketsTooBigForTheOtherWireGetFragmentationNeeded)
{
    ASSERT_TRUE(kernel_pings(a.peer_ip, 1, 1, 8));
    ASSERT_TRUE(kernel_pings(b.peer_ip, 1, 2, 8));
    ASSERT_EQ(b.lw->udp_open(b.peer, 5000), 0);
    bytes body(1400 - 28);
    for (size_t i = 0; i < body.size(); i++)
        body[i] = u8(i * 13);
    // With DF: refused, with the next hop's MTU.
    bytes pkt = ip_packet(a.peer_ip, b.peer_ip, 64, true, 17, body, 0x2222);
    clear_sent();
    ASSERT_EQ(a.lw->eth_send(a.peer, a.kernel_mac(), 0x0800, pkt.data(), pkt.size()), 0);
    run();
    EXPECT_TRUE(b.sent_ipv4().empty());
    auto back = a.sent_ipv4();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].src(), a.kernel_ip);
    EXPECT_EQ(back[0].proto(), 1);
    ASSERT_GE(back[0].l4len(), 8u + 28u);
    EXPECT_EQ(back[0].l4()[0], 3);
    EXPECT_EQ(back[0].l4()[1], 4);
    EXPECT_EQ(get16(back[0].l4() + 6), 1280);
    EXPECT_TRUE(std::equal(pkt.begin(), pkt.begin() + 28, back[0].l4() + 8));
    // A DF packet that fits goes through whole.
    bytes fits = ip_packet(a.peer_ip, b.peer_ip, 64, true, 17, bytes(1280 - 28, 7), 0x2223);
    clear_sent();
    ASSERT_EQ(a.lw->eth_send(a.peer, a.kernel_mac(), 0x0800, fits.data(), fits.size()), 0);
    run();
    ASSERT_EQ(b.sent_ipv4().size(), 1u);
    EXPECT_TRUE(a.sent_ipv4().empty());
    // Without DF: forwarded in fragments the host puts back together.
    bytes loose = ip_packet(a.peer_ip, b.peer_ip, 64, false, 17, body, 0x2224);
    clear_sent();
    ASSERT_EQ(a.lw->eth_send(a.peer, a.kernel_mac(), 0x0800, loose.data(), loose.size()), 0);
    run();
    auto frags = b.sent_ipv4();
    ASSERT_EQ(frags.size(), 2u);
    for (const ipv4_view& f : frags) {
        EXPECT_LE(f.len, 1280u);
        EXPECT_EQ(f.id(), 0x2224);
        EXPECT_EQ(f.ttl(), 63);
        EXPECT_TRUE(f.header_ok());
    }
    bytes got(4000);
    char src[16] = {};
    unsigned sport = 0, dport = 0;
    long n;
    // The DF packet that fitted first, then the reassembled one.
    ASSERT_EQ(b.lw->udp_recv(b.peer, got.data(), got.size(), src, &sport, &dport), long(1280 - 28));
    n = b.lw->udp_recv(b.peer, got.data(), got.size(), src, &sport, &dport);
    ASSERT_EQ(n, long(body.size()));
    got.resize(body.size());
    EXPECT_EQ(got, body);
}

// 8 KB datagrams between every pair of ends: each crossing a wire in
// fragments and put back together at the far end.
enum class end { kernel, host_a, host_b };
struct big_case {
    const char* name;
    end from, to;
};

TEST_F(Router, EightKilobyteDatagramsAreFragmentedAndReassembledEveryWay)
{
    const big_case cases[] = {
        {"host A to the kernel", end::host_a, end::kernel}, {"host B to the kernel", end::host_b, end::kernel},
        {"the kernel to host A", end::kernel, end::host_a}, {"the kernel to host B", end::kernel, end::host_b},
        {"host A to host B", end::host_a, end::host_b},     {"host B to host A", end::host_b, end::host_a},
    };
    // lwIP keeps only the last packet waiting for an ARP answer, so the
    // hosts learn the kernel's addresses (from its questions) before the
    // fragments flow.
    ASSERT_TRUE(kernel_pings(a.peer_ip, 1, 1, 8));
    ASSERT_TRUE(kernel_pings(b.peer_ip, 1, 2, 8));
    ksock udp(SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_EQ(udp.bind(0, 9), 0);
    for (side* s : {&a, &b})
        ASSERT_EQ(s->lw->udp_open(s->peer, 5000), 0);
    auto side_of = [&](end e) { return e == end::host_a ? &a : &b; };
    std::mt19937 rng(8192);
    for (const big_case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes data(8192);
        for (u8& x : data)
            x = u8(rng());
        clear_sent();
        side* src = c.from == end::kernel ? nullptr : side_of(c.from);
        side* dst = c.to == end::kernel ? nullptr : side_of(c.to);
        if (!src) {
            ASSERT_EQ(udp.send(dst->peer_ip, 5000, data), long(data.size()));
        } else {
            u32 to_ip = dst ? dst->peer_ip : src->kernel_ip;
            unsigned port = dst ? 5000 : 9;
            ASSERT_EQ(src->lw->udp_send(src->peer, 4000, ip_text(to_ip).c_str(), port, data.data(), data.size()), 0);
        }
        run();
        // Every frame the kernel put on the far wire fits its MTU; a
        // datagram of this size crosses it in several.
        if (dst) {
            auto frags = dst->sent_ipv4();
            EXPECT_GE(frags.size(), 8192u / (dst->mtu - 20) + 1);
            for (const ipv4_view& f : frags) {
                EXPECT_LE(f.len, dst->mtu);
                EXPECT_TRUE(f.header_ok());
            }
            bytes got(70000);
            char from_text[16] = {};
            unsigned sport = 0, dport = 0;
            ASSERT_EQ(dst->lw->udp_recv(dst->peer, got.data(), got.size(), from_text, &sport, &dport),
                      long(data.size()));
            got.resize(data.size());
            EXPECT_EQ(got, data);
            EXPECT_EQ(std::string(from_text), src ? src->peer_addr() : dst->kernel_addr());
            EXPECT_EQ(dport, 5000u);
        } else {
            bytes got;
            u32 from = 0;
            u16 from_port = 0;
            ASSERT_EQ(udp.recv(&got, &from, &from_port), long(data.size()));
            EXPECT_EQ(got, data);
            EXPECT_EQ(from, src->peer_ip);
            EXPECT_EQ(from_port, 4000);
        }
    }
    struct lwpeer_counts ca{}, cb{};
    a.lw->counts(&ca);
    b.lw->counts(&cb);
    for (const struct lwpeer_counts* c : {&ca, &cb}) {
        EXPECT_EQ(c->ip_chkerr, 0u);
        EXPECT_EQ(c->udp_chkerr, 0u);
        EXPECT_EQ(c->frag_drop, 0u);
    }
}

}  // namespace
}  // namespace routertest
