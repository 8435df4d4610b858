// The kernel as a router between two independent stacks on impaired wires.
// Two eTSEC controllers (ethernet@81000, 02:00:00:00:00:02, and
// ethernet@88000, 02:00:00:00:00:08) are on end 0 of their wires; lwIP's
// copy A is on the first wire's other end, copy B on the second's. The
// kernel holds .1 of 192.168.11.0/24 and 192.168.12.0/24 and ::1 of
// fd00:11::/64 and fd00:12::/64, and forwards for both families; the hosts
// reach each other through it: over IPv4 by their gateway, over IPv6 by
// the router advertisement the kernel's controllers send them (made by
// scapy, as a router daemon would send it). Each test runs over IPv4 and
// over IPv6:
//   - TCP both ways between the hosts, the data compared byte for byte,
//     the TTL or hop limit one lower on the second wire;
//   - the same through loss, reordering and duplication on both wires;
//   - a second wire whose MTU is 1280: IPv4 packets are fragmented by the
//     kernel, IPv6 ones are answered by "packet too big" with the MTU, and
//     lwIP learns the path MTU and fragments what it sends from then on;
//   - over IPv6, the kernel's neighbour entry of a host that goes silent
//     failing its unreachability detection.
// Every frame of both wires is read back by the protocol analyser, each
// flag held against the impairments both wires logged.
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <orvek/addrconf.h>
#include <orvek/if.h>
#include <orvek/in6.h>
#include <orvek/inet.h>
#include <orvek/inetdevice.h>
#include <orvek/ipv6.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/rtnetlink.h>
#include <orvek/socket_abi.h>
#include <orvek/workqueue.h>

#include "router_wire.h"

namespace routerwire {
namespace {

using namespace orvek;
using namespace testsupport;
using bytes = std::vector<u8>;

const unsigned char LWIP_HOST_MAC[2][6] = {{2, 0, 0, 0x79, 0, 1}, {2, 0, 0, 0x79, 0, 2}};
const unsigned char KERNEL_MAC[2][6] = {{2, 0, 0, 0, 0, 2}, {2, 0, 0, 0, 0, 8}};
const char* const NODE[2] = {"ethernet@81000", "ethernet@88000"};
const char* const KERNEL_IP4[2] = {"192.168.11.1", "192.168.12.1"};
const char* const HOST_IP4[2] = {"192.168.11.2", "192.168.12.2"};
const char* const KERNEL_IP6[2] = {"fd00:11::1", "fd00:12::1"};
const char* const HOST_IP6[2] = {"fd00:11::2", "fd00:12::2"};
const char* const RA[2] = {"ra0", "ra1"};

const std::map<std::string, bytes>& frames()
{
    static const auto f = load_hex_frames(ORVEK_ROUTER_WIRE_FRAMES);
    return f;
}

u16 get16(const u8* p) { return u16(p[0] << 8 | p[1]); }

// What the tests read of a captured frame: its IP version, TTL or hop
// limit, whether it is a fragment, its TCP flags and ports (fragments after
// the first have none), and for ICMPv6 the type and the first word of the
// body.
struct frame_view {
    int version = 0;
    unsigned hops = 0;
    bool fragment = false;
    bool tcp = false;
    u8 flags = 0;
    u16 sport = 0, dport = 0;
    int icmp6_type = -1;
    u32 icmp6_word = 0;
    size_t size = 0;
};

frame_view view(const bytes& d)
{
    frame_view v;
    v.size = d.size();
    if (d.size() < 34)
        return v;
    u16 type = get16(&d[12]);
    size_t l4 = 0;
    u8 proto = 0;
    if (type == 0x0800) {
        v.version = 4;
        v.hops = d[14 + 8];
        proto = d[14 + 9];
        u16 frag = get16(&d[14 + 6]);
        v.fragment = (frag & 0x3fff) != 0;
        if ((frag & 0x1fff) == 0)
            l4 = 14 + size_t(d[14] & 15) * 4;
    } else if (type == 0x86dd && d.size() >= 54) {
        v.version = 6;
        v.hops = d[14 + 7];
        proto = d[14 + 6];
        l4 = 54;
        if (proto == 44 && d.size() >= 62) {
            v.fragment = true;
            proto = d[54];
            l4 = (get16(&d[56]) & 0xfff8) == 0 ? 62 : 0;
        }
    }
    if (!l4 || d.size() < l4 + 8)
        return v;
    if (proto == 6 && d.size() >= l4 + 20) {
        v.tcp = true;
        v.sport = get16(&d[l4]);
        v.dport = get16(&d[l4 + 2]);
        v.flags = d[l4 + 13];
    } else if (proto == 58) {
        v.icmp6_type = d[l4];
        v.icmp6_word = u32(get16(&d[l4 + 4])) << 16 | get16(&d[l4 + 6]);
    }
    return v;
}

// The bytes of a transfer: a pattern no two offsets of a short run share.
bytes pattern(size_t n, u32 salt)
{
    bytes b(n);
    u32 x = salt * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b[i] = u8(x);
    }
    return b;
}

// One connection from one host to a listener on the other, the client
// sending n bytes that the server reads.
struct transfer {
    lwip_end& from;
    lwip_end& to;
    lwpeer_tcp* listener = nullptr;
    lwpeer_tcp* client = nullptr;
    lwpeer_tcp* server = nullptr;
    bytes data, got;
    size_t written = 0;

    transfer(lwip_end& from, lwip_end& to, const char* dst, size_t n, unsigned port)
        : from(from), to(to), data(pattern(n, port))
    {
        listener = to.copy.tcp_listen(to.peer, port, 4);
        EXPECT_NE(listener, nullptr);
        client = from.copy.tcp_connect(from.peer, 40000 + port % 1000, dst, port);
        EXPECT_NE(client, nullptr);
    }
    void work()
    {
        if (!server && listener)
            server = to.copy.tcp_accept(listener);
        if (client && written < data.size()) {
            long n = from.copy.tcp_write(client, data.data() + written, data.size() - written);
            if (n > 0)
                written += size_t(n);
        }
        if (server) {
            u8 buf[16384];
            long n;
            while ((n = to.copy.tcp_read(server, buf, sizeof buf)) > 0)
                got.insert(got.end(), buf, buf + n);
        }
    }
    lwpeer_tcp_status client_status() const
    {
        lwpeer_tcp_status s{};
        from.copy.tcp_info(client, &s);
        return s;
    }
    bool delivered() const { return got.size() == data.size() && client_status().acked == data.size(); }
    // Closes both ends in order and waits until both have let go.
    bool close(unsigned limit_ms = 5000)
    {
        if (from.copy.tcp_close(client) != 0)
            return false;
        bool server_closed = false;
        return run_until(
            [&] {
                work();
                lwpeer_tcp_status ss{};
                if (server)
                    to.copy.tcp_info(server, &ss);
                if (server && !server_closed && ss.eof) {
                    server_closed = true;
                    to.copy.tcp_close(server);
                    to.copy.tcp_info(server, &ss);
                }
                int c = client_status().state;
                return (c == LWPEER_TCP_TIME_WAIT || c == LWPEER_TCP_CLOSED) && server_closed &&
                       ss.state == LWPEER_TCP_CLOSED;
            },
            limit_ms);
    }
};

// Moves every transfer until all have delivered or limit_ms have passed.
bool run_transfers(std::initializer_list<transfer*> ts, unsigned limit_ms)
{
    return run_until(
        [&] {
            bool all = true;
            for (transfer* t : ts) {
                t->work();
                all = all && t->delivered();
            }
            return all;
        },
        limit_ms);
}

class RouterWire : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<impaired_wire> wire[2];
    std::unique_ptr<etsec_wire_end> nic[2];
    std::unique_ptr<lwip_end> host[2];
    net_device* dev[2] = {};
    proc_settings proc;

    bool v6() const { return GetParam(); }
    const char* host_addr(int i) const { return v6() ? HOST_IP6[i] : HOST_IP4[i]; }

    void SetUp() override
    {
        std::string name = test_name();
        for (int i = 0; i < 2; i++) {
            wire[i] = std::make_unique<impaired_wire>(name + (i ? "-b" : "-a"), wire_seed(name) + u64(i));
            wire[i]->impair(0).delay_ns = wire[i]->impair(1).delay_ns = 200000;
            nic[i] = std::make_unique<etsec_wire_end>();
            nic[i]->start(NODE[i], *wire[i], 0, false);
            dev[i] = nic[i]->r.ndev;
            ASSERT_EQ(std::memcmp(dev[i]->dev_addr, KERNEL_MAC[i], 6), 0);
        }
        run_ms(3000);  // the fixed links come up; the link-local addresses pass detection
        ASSERT_TRUE(proc.mount());
        for (int i = 0; i < 2; i++) {
            ASSERT_TRUE(netif_carrier_ok(dev[i])) << NODE[i];
            add4(dev[i], KERNEL_IP4[i]);
            ASSERT_EQ(add6(dev[i], KERNEL_IP6[i]), 0);
        }
        ASSERT_EQ(sysctl("net/ipv4/ip_forward", "1"), 1);
        ASSERT_EQ(sysctl("net/ipv6/conf/all/forwarding", "1"), 1);
        for (int i = 0; i < 2; i++) {
            host[i] = std::make_unique<lwip_end>(*wire[i], 1, i ? lwip_copy_b() : lwip_copy_a(), LWIP_HOST_MAC[i],
                                                 HOST_IP4[i], "255.255.255.0", 1500, KERNEL_IP4[i]);
            ASSERT_NE(host[i]->peer, nullptr);
        }
        if (v6()) {
            for (int i = 0; i < 2; i++) {
                ASSERT_EQ(host[i]->copy.ip6_enable(host[i]->peer, 0), 0);
                ASSERT_GE(host[i]->copy.ip6_add(host[i]->peer, HOST_IP6[i]), 1);
            }
            ASSERT_TRUE(run_until([this] { return preferred(0) && preferred(1); }, 5000))
                << "the hosts' addresses passed detection";
            // What a router daemon would send: the kernel is the hosts'
            // default router.
            for (int i = 0; i < 2; i++)
                wire_send_raw(dev[i], frames().at(RA[i]));
            run_ms(50);
        }
    }
    void TearDown() override
    {
        if (HasFailure())
            for (auto& w : wire)
                if (w)
                    std::fprintf(stderr, "router wire %s: seed %llu, capture %s\n", test_name().c_str(),
                                 static_cast<unsigned long long>(w->seed()), w->capture_path().c_str());
        if (proc.mounted()) {
            sysctl("net/ipv4/ip_forward", "0");
            sysctl("net/ipv6/conf/all/forwarding", "0");
        }
        for (int i = 0; i < 2; i++) {
            host[i].reset();
            if (wire[i])
                wire[i]->attach(1, nullptr, nullptr);
            nic[i].reset();
        }
        flush_workqueue(addrconf_wq);
        for (auto& w : wire)
            w.reset();
    }

    long sysctl(const std::string& name, const std::string& text) { return proc.write(name, text); }
    // An IPv4 address with its class's netmask (a /24 here).
    static void add4(net_device* d, const char* text)
    {
        ifreq r{};
        std::strncpy(r.ifr_name, d->name, IFNAMSIZ - 1);
        auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
        sin->sin_family = AF_INET;
        ASSERT_EQ(in4_pton(text, -1, reinterpret_cast<u8*>(&sin->sin_addr.s_addr), -1, nullptr), 1);
        ASSERT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &r), 0);
    }
    static int add6(net_device* d, const char* text) { return routerwire::add6(d, text, 64); }
    bool preferred(int i)
    {
        lwpeer_ip6_addr a[8];
        int n = host[i]->copy.ip6_addrs(host[i]->peer, a, 8);
        for (int k = 0; k < n; k++)
            if (a[k].state != LWPEER_IP6_PREFERRED)
                return false;
        return n > 1;
    }
    void set_mtu(int i, int mtu)
    {
        rtnl_lock();
        int err = dev_set_mtu(dev[i], mtu);
        rtnl_unlock();
        ASSERT_EQ(err, 0);
    }
    std::vector<captured_frame> capture(int i)
    {
        wire[i]->flush();
        return read_capture(wire[i]->capture_path());
    }
    // Both wires through the analyser, each flag held against what either
    // wire did to the frames (a segment lost on one wire is missing on the
    // other too); without the sequence checks where the kernel drops or
    // fragments segments on the way.
    void expect_clean_captures(bool sequence_checks = true)
    {
        wire_check_options options;
        options.sequence_checks = sequence_checks;
        std::vector<wire_event> log = wire[0]->log();
        log.insert(log.end(), wire[1]->log().begin(), wire[1]->log().end());
        for (int i = 0; i < 2; i++) {
            wire[i]->flush();
            wire_check_result r = wire_check(wire[i]->capture_path(), log, options);
            EXPECT_TRUE(r.ok()) << "wire " << i << ":\n" << r.report();
        }
    }
    void impair_both(double loss, double reorder, double duplicate)
    {
        for (auto& w : wire)
            for (int from = 0; from < 2; from++) {
                w->impair(from).loss = loss;
                w->impair(from).reorder = reorder;
                w->impair(from).reorder_ns = 300000;
                w->impair(from).duplicate = duplicate;
            }
    }
};

auto family_name = [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "IPv6" : "IPv4"; };
INSTANTIATE_TEST_SUITE_P(Families, RouterWire, ::testing::Values(false, true), family_name);

// The cases of neighbour discovery, over IPv6 alone.
class RouterWireIpv6 : public RouterWire {};
INSTANTIATE_TEST_SUITE_P(Family, RouterWireIpv6, ::testing::Values(true), family_name);

TEST_P(RouterWire, TcpCrossesBothWaysWithTheHopCountLowered)
{
    transfer ab(*host[0], *host[1], host_addr(1), 2 << 20, 5001);
    transfer ba(*host[1], *host[0], host_addr(0), 2 << 20, 5002);
    ASSERT_TRUE(run_transfers({&ab, &ba}, 30000))
        << "A to B " << ab.got.size() << " bytes, B to A " << ba.got.size();
    EXPECT_TRUE(ab.got == ab.data) << "A to B: the data changed on the way";
    EXPECT_TRUE(ba.got == ba.data) << "B to A: the data changed on the way";
    EXPECT_TRUE(ab.close());
    EXPECT_TRUE(ba.close());

    // A's SYN leaves A with the hop count A chose and reaches B one lower.
    int sent = -1, arrived = -1;
    for (int i = 0; i < 2; i++)
        for (const captured_frame& f : capture(i)) {
            frame_view v = view(f.data);
            if (v.tcp && v.flags == 0x02 && v.dport == 5001 && v.version == (v6() ? 6 : 4)) {
                (i ? arrived : sent) = int(v.hops);
                break;
            }
        }
    ASSERT_GT(sent, 1) << "A's SYN on the first wire";
    EXPECT_EQ(arrived, sent - 1) << "the SYN forwarded onto the second wire";
    EXPECT_EQ(wire[0]->dropped(0) + wire[0]->dropped(1) + wire[1]->dropped(0) + wire[1]->dropped(1), 0u);
    expect_clean_captures();
}

TEST_P(RouterWire, ImpairedWiresKeepTheDataIntact)
{
    impair_both(0.01, 0.05, 0.01);
    transfer ab(*host[0], *host[1], host_addr(1), 1 << 20, 5003);
    transfer ba(*host[1], *host[0], host_addr(0), 1 << 20, 5004);
    ASSERT_TRUE(run_transfers({&ab, &ba}, 120000))
        << "A to B " << ab.got.size() << " bytes, B to A " << ba.got.size();
    EXPECT_TRUE(ab.got == ab.data);
    EXPECT_TRUE(ba.got == ba.data);
    unsigned long dropped = 0;
    for (auto& w : wire)
        dropped += w->dropped(0) + w->dropped(1);
    EXPECT_GT(dropped, 0u) << "the wires lost frames";
    impair_both(0, 0, 0);
    EXPECT_TRUE(ab.close(20000));
    EXPECT_TRUE(ba.close(20000));
    expect_clean_captures();
}

// The second wire's MTU is 1280; B still offers the segment size of its
// own 1500-byte interface, so A's full segments do not fit the second wire.
TEST_P(RouterWire, ASmallerMtuOnTheWayIsFragmentedOrReportedAndLearned)
{
    set_mtu(1, 1280);
    transfer ab(*host[0], *host[1], host_addr(1), 256 << 10, 5005);
    ASSERT_TRUE(run_transfers({&ab}, 60000)) << ab.got.size() << " bytes arrived";
    EXPECT_TRUE(ab.got == ab.data);
    EXPECT_TRUE(ab.close());

    std::vector<captured_frame> first = capture(0), second = capture(1);
    for (const captured_frame& f : second)
        EXPECT_LE(f.data.size(), 1280u + 14) << "a frame on the second wire over its MTU";
    if (!v6()) {
        // IPv4 hosts send without DF: the kernel fragments for them.
        unsigned fragments = 0;
        for (const captured_frame& f : second)
            fragments += view(f.data).fragment && std::memcmp(&f.data[6], KERNEL_MAC[1], 6) == 0;
        EXPECT_GT(fragments, 0u) << "the kernel fragmented A's segments onto the second wire";
        unsigned reports = 0;
        for (const captured_frame& f : first)
            reports += f.data.size() > 34 && get16(&f.data[12]) == 0x0800 && f.data[14 + 9] == 1 && f.data[34] == 3;
        EXPECT_EQ(reports, 0u) << "no destination-unreachable report for packets without DF";
    } else {
        // The kernel reports the MTU from its address on A's wire; A then
        // sends fragments that fit.
        size_t report = first.size();
        for (size_t k = 0; k < first.size(); k++) {
            frame_view v = view(first[k].data);
            if (v.icmp6_type == 2 && std::memcmp(&first[k].data[6], KERNEL_MAC[0], 6) == 0) {
                EXPECT_EQ(v.icmp6_word, 1280u) << "the MTU of the packet-too-big message";
                in6_addr src;
                std::memcpy(src.s6_addr, &first[k].data[22], 16);
                const in6_addr own = a6(KERNEL_IP6[0]);
                EXPECT_TRUE(ipv6_addr_equal(&src, &own)) << "from the kernel's address on A's wire";
                report = k;
                break;
            }
        }
        ASSERT_LT(report, first.size()) << "a packet-too-big message on A's wire";
        unsigned fragments = 0, oversized = 0;
        for (size_t k = report + 1; k < first.size(); k++) {
            if (std::memcmp(&first[k].data[6], LWIP_HOST_MAC[0], 6) != 0)
                continue;
            frame_view v = view(first[k].data);
            fragments += v.fragment;
            oversized += v.size > 1280 + 14;
        }
        EXPECT_GT(fragments, 0u) << "A fragments what it sends after the report";
        EXPECT_EQ(oversized, 0u) << "A sends nothing larger than the path after the report";
    }
    // The segments the kernel refused come again, and fragments carry the
    // rest: the sequence checks would count both as faults.
    expect_clean_captures(false);
}

// B goes silent after a transfer: the kernel's neighbour entry of B, probed
// when A's next packets come, fails, and A's packets are not forwarded.
TEST_P(RouterWireIpv6, ASilentHostFailsUnreachabilityDetection)
{
    transfer ab(*host[0], *host[1], host_addr(1), 64 << 10, 5006);
    ASSERT_TRUE(run_transfers({&ab}, 10000));
    in6_addr b = a6(HOST_IP6[1]);
    auto state = [&]() -> int {
        neighbour* n = neigh_lookup(&nd_tbl, &b, dev[1]);
        if (!n)
            return -1;
        int s = n->state;
        neigh_release(n);
        return s;
    };
    ASSERT_GE(state(), 0) << "the kernel resolved B";
    wire[1]->attach(1, nullptr, nullptr);  // nothing reaches B any more
    // A keeps writing; the kernel's entry ages, probes B and fails.
    ab.data = pattern(128 << 10, 7);
    ab.written = 0;
    ab.got.clear();
    EXPECT_TRUE(run_until(
        [&] {
            ab.work();
            return state() == NUD_UNREACHABLE || state() == -1;
        },
        120000))
        << "state " << state();
    unsigned probes = 0;
    for (const captured_frame& f : capture(1)) {
        frame_view v = view(f.data);
        if (v.icmp6_type == 135 && std::memcmp(&f.data[6], KERNEL_MAC[1], 6) == 0)
            probes++;
    }
    EXPECT_GE(probes, 3u) << "the kernel solicited B before giving up";
    // A's next retransmission starts a new resolution, which fails too: the
    // packet waiting for it is answered as undeliverable (address
    // unreachable) from the kernel's address on A's wire.
    run_until(
        [&] {
            ab.work();
            return false;
        },
        30000);
    unsigned unreachable = 0;
    for (const captured_frame& f : capture(0)) {
        frame_view v = view(f.data);
        unreachable += v.icmp6_type == 1 && f.data[55] == 3 && std::memcmp(&f.data[6], KERNEL_MAC[0], 6) == 0;
    }
    EXPECT_GT(unreachable, 0u) << "A told that B is unreachable";
    EXPECT_TRUE(ab.got.empty()) << "nothing reached B after it went silent";
}

}  // namespace
}  // namespace routerwire
