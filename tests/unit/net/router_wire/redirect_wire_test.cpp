// Redirects on the wire, both ways round.
//
// As a host (not forwarding), the kernel's first controller (02:00:00:00:00:02,
// 2001:db8:1::10, default route through fe80::1) receives redirects built by
// scapy from the wire's other end, and after each one sends a datagram to the
// redirect's destination: the protocol analyser reads the first hop (the
// destination MAC address) of every datagram in the capture. Only a valid
// redirect moves it: from the router in use, with or without the redirected
// header, on-link; not one from another router, one received while
// forwarding or with accept_redirects 0, one for a multicast destination, one
// with a global target or a link-layer option of the wrong size.
//
// As a router, the kernel forwards a datagram between two lwIP hosts of one
// link (A, fd00:11::2, whose default router it is, and B, fd00:12::2, on the
// same controller) and redirects A to B, which lwIP takes: A's next datagrams
// go straight to B. The redirects A's source is sent are limited to a burst of
// six, then one a second.
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <orvek/addrconf.h>
#include <orvek/in6.h>
#include <orvek/inet.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/socket_abi.h>

#include "router_wire.h"
#include "support/tshark.h"

namespace routerwire {
namespace {

using namespace orvek;
using namespace testsupport;
using bytes = std::vector<u8>;

const char* const HOST_NODE = "ethernet@81000";
const char* const HOST_MAC = "02:00:00:00:00:02";
const char* const ROUTER_MAC = "02:00:00:00:01:01";

const std::map<std::string, bytes>& redirect_frames()
{
    static const auto f = load_hex_frames(ORVEK_REDIRECT_WIRE_FRAMES);
    return f;
}

const std::map<std::string, bytes>& router_frames()
{
    static const auto f = load_hex_frames(ORVEK_ROUTER_WIRE_FRAMES);
    return f;
}

// The analyser's fields of every frame of a capture, one row per frame.
std::vector<std::vector<std::string>> analyse(const std::vector<captured_frame>& frames,
                                              const std::vector<std::string>& fields)
{
    std::vector<frame_bytes> data;
    for (const captured_frame& f : frames)
        data.push_back(f.data);
    auto rows = tshark_fields(LINK_ETHERNET, data, {}, fields);
    EXPECT_EQ(rows.size(), frames.size()) << "the analyser read every frame";
    return rows;
}

// One controller of the kernel on end 0 of a wire, up, with its link-local
// address past duplicate detection, and the proc file system for settings.
class RedirectWire : public ::testing::Test {
protected:
    std::unique_ptr<impaired_wire> wire;
    std::unique_ptr<etsec_wire_end> nic;
    net_device* dev = nullptr;
    proc_settings proc;

    void SetUp() override
    {
        std::string name = test_name();
        wire = std::make_unique<impaired_wire>(name, wire_seed(name));
        wire->impair(0).delay_ns = wire->impair(1).delay_ns = 200000;
        nic = std::make_unique<etsec_wire_end>();
        nic->start(HOST_NODE, *wire, 0, false);
        dev = nic->r.ndev;
        run_ms(3000);
        ASSERT_TRUE(netif_carrier_ok(dev));
        ASSERT_TRUE(proc.mount());
    }
    void TearDown() override
    {
        if (HasFailure() && wire)
            std::fprintf(stderr, "redirect wire %s: capture %s\n", test_name().c_str(), wire->capture_path().c_str());
        if (wire)
            wire->attach(1, nullptr, nullptr);
        nic.reset();
        flush_workqueue(addrconf_wq);
        wire.reset();
    }
    std::string conf(const char* name) const { return std::string("net/ipv6/conf/") + dev->name + "/" + name; }
    std::vector<captured_frame> capture()
    {
        wire->flush();
        return read_capture(wire->capture_path());
    }
};

// ---- The kernel as a host -----------------------------------------------

class HostRedirects : public RedirectWire {
protected:
    socket* udp = nullptr;
    socket* bound = nullptr;

    void SetUp() override
    {
        RedirectWire::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(add6(dev, "2001:db8:1::10", 64), 0);
        // A configured default route (not one learned from advertisements,
        // which turning forwarding on would take away).
        fib6_config cfg{};
        cfg.fc_table = RT_TABLE_MAIN;
        cfg.fc_metric = 1024;
        cfg.fc_ifindex = dev->ifindex;
        cfg.fc_flags = RTF_UP | RTF_GATEWAY;
        cfg.fc_protocol = RTPROT_BOOT;
        cfg.fc_type = RTN_UNICAST;
        cfg.fc_gateway = a6("fe80::1");
        cfg.fc_nlinfo.nl_net = &init_net;
        rtnl_lock();
        int err = ip6_route_add(&cfg, GFP_KERNEL, nullptr);
        rtnl_unlock();
        ASSERT_EQ(err, 0);
        // The router's advertisement (lifetime 0) gives its link-layer
        // address.
        inject("ra");
        ASSERT_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &udp), 0);
        // The socket a quoted datagram names: its redirect reaches the
        // route through the socket's error handler, on its bound device.
        ASSERT_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &bound), 0);
        ASSERT_EQ(sock_bindtoindex(bound->sk, dev->ifindex, true), 0);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_port = cpu_to_be16(4000);
        ASSERT_EQ(kernel_bind(bound, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    }
    void TearDown() override
    {
        if (udp)
            sock_release(udp);
        if (bound)
            sock_release(bound);
        if (proc.mounted()) {
            proc.write(conf("forwarding"), "0");
            proc.write(conf("accept_redirects"), "1");
        }
        RedirectWire::TearDown();
    }
    // A frame from the wire's other end, and the time to take it in.
    void inject(const std::string& name)
    {
        const bytes& f = redirect_frames().at(name);
        wire->send(1, f.data(), f.size());
        run_ms(20);
    }
    // A datagram from the host to [dest]:port.
    void send_to(const char* dest, u16 port)
    {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = cpu_to_be16(port);
        to.sin6_addr = a6(dest);
        msghdr m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
        m.msg_flags = MSG_DONTWAIT;
        char text[16] = "first hop?";
        kvec v = {text, sizeof text};
        EXPECT_EQ(kernel_sendmsg(udp, &m, &v, 1, sizeof text), int(sizeof text)) << dest;
        run_ms(20);
    }
    bool has_entry(const char* addr)
    {
        in6_addr a = a6(addr);
        neighbour* n = neigh_lookup(&nd_tbl, &a, dev);
        if (n)
            neigh_release(n);
        return n != nullptr;
    }
};

TEST_F(HostRedirects, OnlyValidRedirectsMoveTheFirstHopOnTheWire)
{
    struct step {
        const char* what;
        const char* frame;  // null: no redirect before the datagram
        const char* dest;
        const char* target;
        const char* setting;  // set to its other value while the redirect arrives
        bool taken;
        const char* first_hop;
    } steps[] = {
        {"before any redirect", nullptr, "2001:db8:77::1", nullptr, nullptr, false, ROUTER_MAC},
        {"from the router in use", "plain", "2001:db8:77::1", "fe80::2", nullptr, true, "02:00:00:00:00:22"},
        {"from the new first hop, again", "again", "2001:db8:77::1", "fe80::3", nullptr, true, "02:00:00:00:00:23"},
        {"with the redirected header", "quoted", "2001:db8:77::2", "fe80::2", nullptr, true, "02:00:00:00:00:22"},
        {"quoting a datagram of a socket bound to the controller", "socket", "2001:db8:77::11", "fe80::2", nullptr,
         true, "02:00:00:00:00:22"},
        {"on-link", "onlink", "2001:db8:77::3", "2001:db8:77::3", nullptr, true, "02:00:00:00:00:33"},
        {"without the target's link-layer address", "nolladdr", "2001:db8:77::4", "fe80::4", nullptr, true,
         "02:00:00:00:00:24"},
        {"from another router", "other", "2001:db8:77::5", "fe80::5", nullptr, false, ROUTER_MAC},
        {"while forwarding", "forwarding", "2001:db8:77::6", "fe80::6", "forwarding", false, ROUTER_MAC},
        {"with accept_redirects 0", "noaccept", "2001:db8:77::7", "fe80::7", "accept_redirects", false, ROUTER_MAC},
        {"for a multicast destination", "multicast", "ff0e::5", "fe80::8", nullptr, false, "33:33:00:00:00:05"},
        {"to a global target", "global", "2001:db8:77::9", "2001:db8:1::2", nullptr, false, ROUTER_MAC},
        {"with a link-layer option of the wrong size", "short", "2001:db8:77::10", "fe80::a", nullptr, false,
         ROUTER_MAC},
    };
    std::map<std::string, const step*> by_port;
    u16 port = 1000;
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.frame) {
            if (s.setting) {
                ASSERT_EQ(proc.write(conf(s.setting), std::strcmp(s.setting, "forwarding") ? "0" : "1"), 1);
            }
            inject(s.frame);
            if (s.setting) {
                ASSERT_EQ(proc.write(conf(s.setting), std::strcmp(s.setting, "forwarding") ? "1" : "0"), 1);
            }
        }
        if (s.target && !s.taken) {
            EXPECT_FALSE(has_entry(s.target)) << "an ignored redirect leaves the neighbour cache alone";
        }
        send_to(s.dest, port);
        // The target without its address is solicited; its answer releases
        // the datagram.
        if (s.frame && !std::strcmp(s.frame, "nolladdr"))
            inject("na4");
        by_port[std::to_string(port++)] = &s;
    }

    std::vector<captured_frame> frames = capture();
    auto rows = analyse(frames, {"eth.src", "eth.dst", "ipv6.dst", "udp.dstport", "icmpv6.type",
                                 "icmpv6.nd.ns.target_address"});
    std::map<std::string, std::vector<std::string>> seen;  // port: first hops
    bool solicited = false;
    for (const auto& r : rows) {
        if (r.size() < 6 || r[0] != HOST_MAC)
            continue;
        if (r[4] == "135" && r[5] == "fe80::4")
            solicited = true;
        if (r[4].empty() && !r[3].empty())
            seen[r[3]].push_back(r[1]);
    }
    EXPECT_TRUE(solicited) << "the host solicited the target that came without its address";
    for (const auto& [p, s] : by_port) {
        ASSERT_EQ(seen[p].size(), 1u) << s->what << ": one datagram to " << s->dest;
        EXPECT_EQ(seen[p][0], s->first_hop) << s->what << ": the first hop to " << s->dest;
    }
    wire_check_result check = wire_check(*wire);
    EXPECT_TRUE(check.ok()) << check.report();
}

// ---- The kernel as a router ---------------------------------------------

// Two lwIP hosts on one hub at end 1 of the wire: what either sends goes
// onto the wire (to the kernel's controller) and to the other host, each
// host taking the frames for its own address or a group. The hub hands a
// host's frame to the other host through an event a microsecond later, so
// that no copy of lwIP is entered from its own output.
class lwip_hub {
public:
    struct host {
        lwip_hub* hub = nullptr;
        int index = 0;
        const lwip_copy* copy = nullptr;
        lwpeer* peer = nullptr;
        std::unique_ptr<lwip_clock> clock;
        u8 mac[6] = {};
    };
    host hosts[2];

    lwip_hub(impaired_wire& wire, const unsigned char mac_a[6], const char* addr_a, const unsigned char mac_b[6],
             const char* addr_b)
        : wire_(wire)
    {
        ev_.ev = {};
        ev_.ev.fn = fire;
        ev_.hub = this;
        const lwip_copy* copies[2] = {&lwip_copy_a(), &lwip_copy_b()};
        const unsigned char* macs[2] = {mac_a, mac_b};
        const char* addrs[2] = {addr_a, addr_b};
        for (int i = 0; i < 2; i++) {
            host& h = hosts[i];
            h.hub = this;
            h.index = i;
            h.copy = copies[i];
            std::memcpy(h.mac, macs[i], 6);
            h.clock = std::make_unique<lwip_clock>(*h.copy);
            h.peer = h.copy->make(macs[i], addrs[i], "255.255.255.0", nullptr, 1500, tx, &h);
        }
        wire_.attach(1, rx, this);
    }
    ~lwip_hub()
    {
        wire_.attach(1, nullptr, nullptr);
        if (ev_.ev.queued)
            host_event_cancel(&ev_.ev);
        for (host& h : hosts)
            if (h.peer)
                h.copy->release(h.peer);
    }
    lwip_hub(const lwip_hub&) = delete;
    lwip_hub& operator=(const lwip_hub&) = delete;

private:
    struct event {
        host_event ev;
        lwip_hub* hub;
    };
    static bool takes(const host& h, const u8* f, size_t len)
    {
        return len >= 14 && ((f[0] & 1) || std::memcmp(f, h.mac, 6) == 0);
    }
    void deliver(host& h, const u8* f, size_t len)
    {
        if (!h.peer || !takes(h, f, len))
            return;
        h.clock->sync();
        h.copy->input(h.peer, f, len);
    }
    static void tx(void* ctx, const void* frame, size_t len)
    {
        auto* h = static_cast<host*>(ctx);
        lwip_hub* hub = h->hub;
        const auto* f = static_cast<const u8*>(frame);
        hub->wire_.send(1, f, len);
        hub->queue_.push_back({1 - h->index, bytes(f, f + len)});
        if (!hub->ev_.ev.queued)
            host_event_schedule(&hub->ev_.ev, wire_ticks(wire_now_ns() + 1000));
    }
    static void rx(void* ctx, const u8* frame, size_t len)
    {
        auto* hub = static_cast<lwip_hub*>(ctx);
        for (host& h : hub->hosts)
            hub->deliver(h, frame, len);
    }
    static void fire(host_event* ev)
    {
        lwip_hub* hub = reinterpret_cast<event*>(ev)->hub;
        std::deque<std::pair<int, bytes>> due;
        due.swap(hub->queue_);
        for (auto& [to, f] : due)
            hub->deliver(hub->hosts[to], f.data(), f.size());
    }

    impaired_wire& wire_;
    event ev_;
    std::deque<std::pair<int, bytes>> queue_;
};

const unsigned char A_MAC[6] = {2, 0, 0, 0x79, 0, 1};
const unsigned char B_MAC[6] = {2, 0, 0, 0x79, 0, 2};
const char* const A_MAC_TEXT = "02:00:00:79:00:01";
const char* const B_MAC_TEXT = "02:00:00:79:00:02";

class RouterRedirects : public RedirectWire {
protected:
    std::unique_ptr<lwip_hub> hub;
    lwip_hub::host* a = nullptr;
    lwip_hub::host* b = nullptr;

    void SetUp() override
    {
        RedirectWire::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(add6(dev, "fd00:11::1", 64), 0);
        ASSERT_EQ(add6(dev, "fd00:12::1", 64), 0);
        ASSERT_EQ(proc.write("net/ipv6/conf/all/forwarding", "1"), 1);
        hub = std::make_unique<lwip_hub>(*wire, A_MAC, "192.168.11.2", B_MAC, "192.168.11.3");
        a = &hub->hosts[0];
        b = &hub->hosts[1];
        ASSERT_NE(a->peer, nullptr);
        ASSERT_NE(b->peer, nullptr);
        const char* addrs[2] = {"fd00:11::2", "fd00:12::2"};
        for (int i = 0; i < 2; i++) {
            lwip_hub::host& h = hub->hosts[i];
            ASSERT_EQ(h.copy->ip6_enable(h.peer, 0), 0);
            ASSERT_GE(h.copy->ip6_add(h.peer, addrs[i]), 1);
        }
        ASSERT_TRUE(run_until([this] { return preferred(*a) && preferred(*b); }, 5000));
        // What a router daemon would send: the kernel is the link's default
        // router, fd00:11::/64 on-link. For A, fd00:12::/64 is not.
        wire_send_raw(dev, router_frames().at("ra0"));
        run_ms(50);
    }
    void TearDown() override
    {
        if (proc.mounted())
            proc.write("net/ipv6/conf/all/forwarding", "0");
        hub.reset();
        RedirectWire::TearDown();
    }
    static bool preferred(lwip_hub::host& h)
    {
        lwpeer_ip6_addr x[8];
        int n = h.copy->ip6_addrs(h.peer, x, 8);
        for (int k = 0; k < n; k++)
            if (x[k].state != LWPEER_IP6_PREFERRED)
                return false;
        return n > 1;
    }
    // A datagram from A to [dest]:7000.
    void a_sends(const char* dest, const bytes& payload)
    {
        EXPECT_EQ(a->copy->udp_send(a->peer, 6000, dest, 7000, payload.data(), payload.size()), 0) << dest;
    }
    long b_receives(bytes* got)
    {
        got->assign(256, 0);
        char src[LWPEER_ADDRSTRLEN] = {};
        unsigned sport = 0, dport = 0;
        long n = b->copy->udp_recvfrom(b->peer, got->data(), got->size(), src, &sport, &dport);
        got->resize(n > 0 ? size_t(n) : 0);
        return n;
    }
};

TEST_F(RouterRedirects, ARedirectedHostGoesStraightToItsNeighbourAndRedirectsAreLimited)
{
    ASSERT_EQ(b->copy->udp_open(b->peer, 7000), 0);
    // B makes itself known to the kernel (its solicitation for the
    // kernel's address), so that the redirect can carry B's link-layer
    // address.
    ASSERT_EQ(b->copy->ping(b->peer, "fd00:12::1", 0x51, 1, 8), 0);
    ASSERT_TRUE(run_until([&] { return b->copy->ping_recv(b->peer, nullptr, nullptr, nullptr, nullptr) >= 0; }, 2000));

    // A's first datagram goes through the kernel, which forwards it back
    // out of the same controller and redirects A; A's next ones go to B.
    const bytes payload(32, 0x5a);
    bytes got;
    for (int i = 0; i < 5; i++) {
        a_sends("fd00:12::2", payload);
        ASSERT_TRUE(run_until([&] { return b_receives(&got) >= 0; }, 2000)) << "datagram " << i;
        EXPECT_EQ(got, payload);
        run_ms(50);
    }
    size_t direct_end = capture().size();

    // A's source is sent a burst of six redirects (one already went for B),
    // then one a second: datagrams to eight new destinations of the link in
    // a few milliseconds draw five redirects; a second later, two more
    // within the second draw one.
    for (int i = 0; i < 8; i++) {
        a_sends(("fd00:12::10" + std::to_string(i)).c_str(), payload);
        run_ms(2);
    }
    run_ms(100);
    size_t burst_end = capture().size();
    run_ms(1000);
    a_sends("fd00:12::108", payload);
    run_ms(5);
    a_sends("fd00:12::109", payload);
    run_ms(100);

    std::vector<captured_frame> frames = capture();
    auto rows = analyse(frames, {"eth.src", "eth.dst", "ipv6.src", "ipv6.dst", "udp.dstport", "icmpv6.type",
                                 "icmpv6.checksum.status", "icmpv6.nd.rd.target_address",
                                 "icmpv6.rd.na.destination_address", "icmpv6.opt.linkaddr", "frame.len"});
    std::vector<std::string> a_hops;  // the first hop of each datagram A sent to B
    unsigned forwarded = 0;
    std::vector<size_t> redirects;
    for (size_t k = 0; k < rows.size(); k++) {
        const auto& r = rows[k];
        if (r.size() < 11)
            continue;
        bool from_kernel = r[0] == HOST_MAC;
        if (r[5].empty() && r[4] == "7000" && r[3] == "fd00:12::2") {
            if (r[0] == A_MAC_TEXT)
                a_hops.push_back(r[1]);
            else if (from_kernel)
                forwarded++;
        }
        if (from_kernel && r[5] == "137")
            redirects.push_back(k);
    }
    ASSERT_EQ(a_hops.size(), 5u);
    EXPECT_EQ(a_hops[0], HOST_MAC) << "A's first datagram goes to its router";
    for (size_t i = 1; i < a_hops.size(); i++)
        EXPECT_EQ(a_hops[i], B_MAC_TEXT) << "datagram " << i << " goes straight to B";
    EXPECT_EQ(forwarded, 1u) << "the kernel forwards A's first datagram only";

    ASSERT_FALSE(redirects.empty());
    const auto& first = rows[redirects[0]];
    EXPECT_LT(redirects[0], direct_end);
    EXPECT_EQ(first[1], A_MAC_TEXT);
    EXPECT_EQ(first[2], "fe80::ff:fe00:2") << "from the kernel's link-local address";
    EXPECT_EQ(first[3], "fd00:11::2");
    EXPECT_EQ(first[6], "1") << "a good checksum";
    EXPECT_EQ(first[7], "fd00:12::2") << "B is on-link: the target is the destination";
    EXPECT_EQ(first[8], "fd00:12::2");
    EXPECT_EQ(first[9], B_MAC_TEXT) << "with B's link-layer address";
    // Redirect (40) after the IPv6 header, B's address (8), the quoted
    // datagram (40 + 8 + 32) with the option's 8 bytes.
    EXPECT_EQ(first[10], std::to_string(14 + 40 + 40 + 8 + 88));

    std::vector<std::string> burst, later;
    for (size_t k : redirects) {
        if (k < direct_end)
            continue;
        EXPECT_EQ(rows[k][1], A_MAC_TEXT);
        (k < burst_end ? burst : later).push_back(rows[k][8]);
    }
    EXPECT_EQ(std::count_if(redirects.begin(), redirects.end(), [&](size_t k) { return k < direct_end; }), 1)
        << "one redirect while A sent to B";
    EXPECT_EQ(burst.size(), 5u) << "the rest of the burst of six";
    for (size_t i = 0; i < burst.size(); i++)
        EXPECT_EQ(burst[i], "fd00:12::10" + std::to_string(i));
    ASSERT_EQ(later.size(), 1u) << "one redirect a second after the burst";
    EXPECT_EQ(later[0], "fd00:12::108");
    wire_check_result check = wire_check(*wire);
    EXPECT_TRUE(check.ok()) << check.report();
}

}  // namespace
}  // namespace routerwire
