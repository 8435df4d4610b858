// The kernel's TCP against lwIP on the impaired wire: an eTSEC controller
// model on end 0 with the kernel's address, an lwIP host of either copy on
// end 1, kernel TCP sockets driven without blocking, and the loops that let
// the board's virtual time run while both sides write and read.
//
// Every test names its wire after itself; the seed is printed when the wire
// is made and again with any failure (ORVEK_TCP_WIRE_SEED repeats a run,
// ORVEK_TCP_WIRE_BYTES makes the transfers longer).
//
// Built with ORVEK_TCP_WIRE_V6 set, the same scenarios run over IPv6: the
// kernel's sockets are AF_INET6, each test's subnet is the /64 of the IPv6
// form of its IPv4 subnet (v6_of), the kernel's address on the controller
// needs no duplicate detection, and lwIP takes its address of the subnet
// and finishes detecting duplicates before the test starts.
#pragma once

#ifndef ORVEK_TCP_WIRE_V6
#define ORVEK_TCP_WIRE_V6 0
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <orvek/addrconf.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/if.h>
#include <orvek/in_abi.h>
#include <orvek/arp.h>
#include <orvek/inet.h>
#include <orvek/inetdevice.h>
#include <orvek/ipv6.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/socket_abi.h>
#include <orvek/sockptr.h>
#include <orvek/tcp.h>
#include <orvek/tcp_abi.h>
#include <orvek/uio.h>

#include "support/wire/etsec_wire_end.h"
#include "support/wire/wire_check.h"

namespace tcpwire {

using namespace orvek;
using namespace testsupport;
using bytes = std::vector<u8>;

inline const unsigned char PEER_MAC[6] = {2, 0, 0, 0x77, 0, 2};
// Each test has a subnet of its own, 10.77.1.0/24 first, then 10.77.2.0/24
// and on, so that what an earlier test left running (an orphan resending
// its FIN) has no route onto this test's wire. The kernel is host 1 of
// it, lwIP host 2.
inline u32& test_subnet()
{
    static u32 s = 0;
    return s;
}
inline void next_test_subnet()
{
    static unsigned n = 0;
    test_subnet() = 0x0a000000u | (77u + n / 254) << 16 | (1u + n % 254) << 8;
    n++;
}
inline u32 host_ip(unsigned host) { return test_subnet() | host; }
inline u32 kernel_ip() { return host_ip(1); }
inline u32 peer_ip() { return host_ip(2); }
inline std::string ip_text(u32 a)
{
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
           std::to_string(a & 255);
}
// The family the scenarios run over, and the sizes that follow from it.
inline constexpr int FAMILY = ORVEK_TCP_WIRE_V6 ? AF_INET6 : AF_INET;
inline constexpr unsigned NET_HDR = ORVEK_TCP_WIRE_V6 ? 40 : 20;
// The MSS of a 1500-byte link, less the timestamps.
inline constexpr unsigned MSS_TS = 1500 - NET_HDR - 20 - 12;

// The IPv6 form of a test address a.b.c.d: fd00:0:a.b:c::d, so that a
// test's hosts share the /64 of its subnet.
inline in6_addr v6_of(u32 a)
{
    in6_addr r{};
    r.s6_addr[0] = 0xfd;
    r.s6_addr[4] = u8(a >> 24), r.s6_addr[5] = u8(a >> 16);
    r.s6_addr[7] = u8(a >> 8);
    r.s6_addr[15] = u8(a);
    return r;
}
inline std::string addr_text(u32 a)
{
    if (!ORVEK_TCP_WIRE_V6)
        return ip_text(a);
    char buf[48];
    std::snprintf(buf, sizeof buf, "fd00:0:%x:%x::%x", unsigned(a >> 16), unsigned(a >> 8 & 255), unsigned(a & 255));
    return buf;
}
inline std::string kernel_addr() { return addr_text(kernel_ip()); }
inline std::string peer_addr() { return addr_text(peer_ip()); }

inline std::string test_name()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string n = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : n)
        if (c == '/')
            c = '_';
    return n;
}

// Lets the board run for ms of virtual time: interrupts, softirqs, TCP's
// timers, the wire's deliveries and lwIP's clock. (A high-resolution
// sleep: msleep rounds up to whole ticks and one more.)
inline void run_ms(unsigned ms) { usleep_range(ms * 1000ul, ms * 1000ul); }

// Runs the board in steps of step_ms until done() holds or limit_ms of
// virtual time have passed: whether done() held.
inline bool run_until(const std::function<bool()>& done, unsigned limit_ms, unsigned step_ms = 1)
{
    const uint64_t end = wire_now_ns() + uint64_t(limit_ms) * 1000000;
    while (wire_now_ns() < end) {
        if (done())
            return true;
        run_ms(step_ms);
    }
    return done();
}

// The bytes of a transfer: a pattern no two nearby offsets share.
inline bytes pattern(size_t n, u32 salt)
{
    bytes b(n);
    u32 x = salt * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b[i] = u8(x);
    }
    return b;
}

// The first offset where two byte strings differ (the shorter's length when
// one is the other's start), for failure messages.
inline size_t first_difference(const bytes& a, const bytes& b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    return i;
}

inline sockaddr_in sin_of(u32 addr, u16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = cpu_to_be16(port);
    a.sin_addr.s_addr = cpu_to_be32(addr);
    return a;
}

// A test address and port as the scenarios' family writes them.
struct test_sockaddr {
    sockaddr_storage ss{};
    int len = 0;
    test_sockaddr(u32 addr, u16 port)
    {
        if (ORVEK_TCP_WIRE_V6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = cpu_to_be16(port);
            if (addr)
                a.sin6_addr = v6_of(addr);
            std::memcpy(&ss, &a, sizeof a);
            len = sizeof a;
        } else {
            sockaddr_in a = sin_of(addr, port);
            std::memcpy(&ss, &a, sizeof a);
            len = sizeof a;
        }
    }
    sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
};

// ---- Segments a test builds itself -------------------------------------

enum : u8 { F_FIN = 0x01, F_SYN = 0x02, F_RST = 0x04, F_PSH = 0x08, F_ACK = 0x10 };

inline void put16(u8* p, unsigned v) { p[0] = u8(v >> 8), p[1] = u8(v); }
inline void put32(u8* p, u32 v) { put16(p, v >> 16), put16(p + 2, v & 0xffff); }
inline unsigned get16(const u8* p) { return unsigned(p[0]) << 8 | p[1]; }
inline u32 get32(const u8* p) { return u32(get16(p)) << 16 | get16(p + 2); }

// The Internet checksum of n bytes, starting from an unfolded sum.
inline u16 inet_sum(const u8* p, size_t n, u32 sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += get16(p + i);
    if (n & 1)
        sum += u32(p[n - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(~sum);
}

// A TCP segment with its checksum: a 20-byte header and the options
// given (whole words).
inline bytes tcp_segment(u32 src, u32 dst, u16 sport, u16 dport, u32 seq, u32 ack, u8 flags,
                         const bytes& payload = {}, u16 window = 8192, const bytes& options = {})
{
    bytes t(20);
    put16(&t[0], sport);
    put16(&t[2], dport);
    put32(&t[4], seq);
    put32(&t[8], ack);
    t.insert(t.end(), options.begin(), options.end());
    t[12] = u8((20 + options.size()) / 4 << 4);
    t[13] = flags;
    put16(&t[14], window);
    t.insert(t.end(), payload.begin(), payload.end());
    u32 sum = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + 6 + u32(t.size());
    put16(&t[16], inet_sum(t.data(), t.size(), sum));
    return t;
}

// An IPv4 packet around a payload, with its header checksum.
inline bytes ipv4_packet(u32 src, u32 dst, u8 proto, const bytes& payload, u8 ttl = 64)
{
    bytes p(20);
    p[0] = 0x45;
    put16(&p[2], unsigned(20 + payload.size()));
    put16(&p[4], 0x1234);
    put16(&p[6], 0x4000);  // don't fragment
    p[8] = ttl;
    p[9] = proto;
    put32(&p[12], src);
    put32(&p[16], dst);
    put16(&p[10], inet_sum(p.data(), 20));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// A TCP socket of the kernel's stack, made as a user's socket is (it holds
// its namespace, so that an orphan keeps its timers), every call made
// without waiting.
struct ktcp {
    socket* s = nullptr;
    ktcp() { EXPECT_EQ(sock_create(FAMILY, SOCK_STREAM, IPPROTO_TCP, &s), 0); }
    explicit ktcp(socket* accepted) : s(accepted) {}
    ~ktcp()
    {
        if (s)
            sock_release(s);
    }
    ktcp(const ktcp&) = delete;
    ktcp& operator=(const ktcp&) = delete;

    struct sock* sk() const { return s->sk; }
    int state() const { return sk()->sk_state; }
    int bind(u32 addr, u16 port)
    {
        test_sockaddr a(addr, port);
        return kernel_bind(s, a.sa(), a.len);
    }
    int listen(int backlog) { return kernel_listen(s, backlog); }
    // Starts a connection: -EINPROGRESS while the handshake runs.
    int connect(u32 addr, u16 port)
    {
        test_sockaddr a(addr, port);
        return kernel_connect(s, a.sa(), a.len, O_NONBLOCK);
    }
    // The next established connection, or null.
    std::unique_ptr<ktcp> accept()
    {
        socket* n = nullptr;
        if (kernel_accept(s, &n, O_NONBLOCK) != 0)
            return nullptr;
        return std::make_unique<ktcp>(n);
    }
    long send(const u8* p, size_t n, int flags = 0)
    {
        msghdr m{};
        m.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL | flags;
        kvec v = {const_cast<u8*>(p), n};
        return kernel_sendmsg(s, &m, &v, 1, n);
    }
    // Appends what waits (up to cap bytes) to *out: the bytes read, 0 at the
    // end of the stream, or the error (-EAGAIN when nothing waits).
    long recv(bytes* out, size_t cap = 65536, int flags = 0)
    {
        bytes buf(cap);
        msghdr m{};
        kvec v = {buf.data(), buf.size()};
        long n = kernel_recvmsg(s, &m, &v, 1, buf.size(), MSG_DONTWAIT | flags);
        if (n > 0)
            out->insert(out->end(), buf.begin(), buf.begin() + n);
        return n;
    }
    int shutdown(int how) { return kernel_sock_shutdown(s, how); }
    int setopt(int level, int name, const void* v, unsigned len)
    {
        return do_sock_setsockopt(s, false, level, name, KERNEL_SOCKPTR(const_cast<void*>(v)), int(len));
    }
    int setint(int level, int name, int v) { return setopt(level, name, &v, sizeof v); }
    // A TCP option read into v, as the kernel's own callers read one: 0
    // with *len its length, or the error.
    int getopt(int level, int name, void* v, int* len)
    {
        return do_tcp_getsockopt(sk(), level, name, KERNEL_SOCKPTR(v), KERNEL_SOCKPTR(len));
    }
    // An int TCP option, or the error as a negative number.
    int getint(int level, int name)
    {
        int v = 0, len = sizeof v;
        int r = getopt(level, name, &v, &len);
        return r ? r : v;
    }
    tcp_info info() const
    {
        tcp_info i{};
        tcp_get_info(sk(), &i);
        return i;
    }
    // lwIP holds a delayed ACK until its 250 ms timer, past TCP's 200 ms
    // minimum RTO: a lone last segment would time out (or be probed) while
    // its ACK waits. The minimum RTO a route to such a peer would lock
    // keeps those spurious timeouts off the clean runs, so that a
    // retransmission there means a fault. Set before the first RTT sample
    // (connect, listen): the estimator takes the minimum from there on.
    void slow_acker_rto_min() { inet_csk(sk())->rto_min = msecs_to_jiffies(400); }
    // The pending error, taken as SO_ERROR takes it.
    int error() const { return sock_error(sk()); }
};

// A port no earlier test of the program used, so that no TIME_WAIT of
// theirs stands in the way, on a number no analyser decodes as a protocol.
inline u16 fresh_port()
{
    static u16 next = 20000;
    return next++;
}

inline lwpeer_tcp_status lw_status(const lwip_copy& c, lwpeer_tcp* t)
{
    lwpeer_tcp_status s{};
    c.tcp_info(t, &s);
    return s;
}

// One impairment of a table, by name, for both directions.
struct impairment_case {
    const char* name;
    wire_impairment imp;
};

// The wire, the kernel's controller on end 0 with host 1 of the test's
// subnet, and an lwIP host of the test's copy on end 1 with host 2.
class TcpWire : public ::testing::Test {
protected:
    std::unique_ptr<impaired_wire> wire;
    std::unique_ptr<etsec_wire_end> nic;
    std::unique_ptr<lwip_end> host;
    u8 saved_mtu_probing = 0;
    int saved_fin_timeout = 0;

    virtual const lwip_copy& copy() const { return lwip_copy_a(); }

    void SetUp() override
    {
        next_test_subnet();
        std::string name = test_name();
        wire = std::make_unique<impaired_wire>(name, wire_seed(name));
        ::testing::Test::RecordProperty("wire_seed", std::to_string(wire->seed()));
        saved_mtu_probing = init_net.ipv4.sysctl_tcp_mtu_probing;
        saved_fin_timeout = init_net.ipv4.sysctl_tcp_fin_timeout;
        // A short wire: 100 us each way, so that round trips take time.
        wire->impair(0).delay_ns = wire->impair(1).delay_ns = 100000;
        nic = std::make_unique<etsec_wire_end>();
        nic->start("ethernet@81000", *wire, 0, false);
        run_ms(1100);  // the fixed link comes up
        ASSERT_TRUE(netif_carrier_ok(nic->r.ndev));
        ifreq r{};
        std::strncpy(r.ifr_name, nic->r.ndev->name, IFNAMSIZ - 1);
        auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = cpu_to_be32(kernel_ip());
        ASSERT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &r), 0);
        host = std::make_unique<lwip_end>(*wire, 1, copy(), PEER_MAC, ip_text(peer_ip()).c_str(), "255.255.255.0");
        ASSERT_NE(host->peer, nullptr);
        if (ORVEK_TCP_WIRE_V6)
            add_ipv6_addresses();
    }
    // The kernel's IPv6 address of the subnet, without duplicate detection
    // (the controller takes part in no address configuration of its own),
    // and lwIP's, detected before the test starts.
    void add_ipv6_addresses()
    {
        in6_addr a = v6_of(kernel_ip());
        ifa6_config cfg = {.pfx = &a,
                           .plen = 64,
                           .ifa_proto = 0,
                           .peer_pfx = nullptr,
                           .rt_priority = 0,
                           .ifa_flags = IFA_F_NODAD,
                           .preferred_lft = INFINITY_LIFE_TIME,
                           .valid_lft = INFINITY_LIFE_TIME,
                           .scope = 0};
        rtnl_lock();
        int err = inet6_addr_add(&init_net, nic->r.ndev->ifindex, &cfg, nullptr);
        rtnl_unlock();
        ASSERT_EQ(err, 0);
        ASSERT_EQ(lw().ip6_enable(host->peer, 0), 0);
        ASSERT_GE(lw().ip6_add(host->peer, peer_addr().c_str()), 1);
        run_ms(2500);
    }
    void TearDown() override
    {
        if (HasFailure() && wire)
            std::fprintf(stderr, "tcp wire %s: seed %llu, capture %s\n", test_name().c_str(),
                         static_cast<unsigned long long>(wire->seed()), wire->capture_path().c_str());
        host.reset();
        if (wire)
            wire->attach(1, nullptr, nullptr);
        nic.reset();
        init_net.ipv4.sysctl_tcp_mtu_probing = saved_mtu_probing;
        init_net.ipv4.sysctl_tcp_fin_timeout = saved_fin_timeout;
        wire.reset();
    }

    const lwip_copy& lw() const { return host->copy; }
    lwpeer_tcp_status status(lwpeer_tcp* t) const { return lw_status(lw(), t); }
    void impair_both(const wire_impairment& imp)
    {
        wire->impair(0) = imp;
        wire->impair(1) = imp;
    }
    // The analyser's reading of the capture so far: no protocol fault.
    void expect_clean_capture()
    {
        wire_check_result r = wire_check(*wire);
        EXPECT_TRUE(r.ok()) << "seed " << wire->seed() << "\n" << r.report();
    }
    wire_check_result check() { return wire_check(*wire); }
    // lwIP's address as a permanent ARP entry, as an administrator sets
    // one: frames to it leave even when the wire carries no ARP answer.
    void static_arp_entry()
    {
        be32 addr = cpu_to_be32(peer_ip());
        in6_addr addr6 = v6_of(peer_ip());
        neighbour* n = ORVEK_TCP_WIRE_V6 ? __neigh_create(&nd_tbl, &addr6, nic->r.ndev, true)
                                         : __neigh_create(&arp_tbl, &addr, nic->r.ndev, true);
        ASSERT_FALSE(IS_ERR_OR_NULL(n));
        EXPECT_EQ(neigh_update(n, PEER_MAC, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0), 0);
        neigh_release(n);
    }
    // How many frames the wire logged of a kind, from end `dir` (-1: both).
    unsigned logged(wire_event_kind kind, int dir = -1) const
    {
        unsigned n = 0;
        for (const wire_event& e : wire->log())
            if (e.kind == kind && (dir < 0 || e.dir == dir))
                n++;
        return n;
    }
    // The TCP segments of the capture that arrived at end `to` (1: sent by
    // the kernel), oldest first.
    std::vector<tcp_segment_view> segments_to(int to)
    {
        wire->flush();
        std::vector<tcp_segment_view> out;
        for (const captured_frame& f : read_capture(wire->capture_path())) {
            if (f.data.size() < 14)
                continue;
            bool from_kernel = std::memcmp(&f.data[6], nic->r.ndev->dev_addr, 6) == 0;
            if (from_kernel != (to == 1))
                continue;
            tcp_segment_view s = read_tcp_segment(f.data.data(), f.data.size());
            if (s.tcp)
                out.push_back(s);
        }
        return out;
    }
    // Of those, how many have all of the flags in `all` and none of `none`.
    unsigned count_to(int to, u8 all, u8 none = 0)
    {
        unsigned n = 0;
        for (const tcp_segment_view& s : segments_to(to))
            if ((s.flags & all) == all && !(s.flags & none))
                n++;
        return n;
    }
    // A frame from the lwIP host's address and MAC to the kernel's MAC (or
    // to dst_mac), carrying an IPv4 packet the test built.
    void inject_ipv4(const bytes& packet, const u8* dst_mac = nullptr)
    {
        ASSERT_EQ(lw().eth_send(host->peer, dst_mac ? dst_mac : nic->r.ndev->dev_addr, 0x0800, packet.data(),
                                packet.size()),
                  0);
    }
};

struct conn;

// A connection between a kernel socket and an lwIP handle, and transfers
// both ways: each step the kernel writes random-sized pieces of what is
// left, lwIP writes what its buffer takes, and both read what arrived.
struct conn {
    TcpWire* t;
    const lwip_copy& lw;
    std::unique_ptr<ktcp> k;
    lwpeer_tcp* l = nullptr;
    bytes k_out, l_out;  // what each side sends
    bytes k_in, l_in;    // what each side received
    size_t k_sent = 0, l_sent = 0;
    bool k_reading = true, l_reading = true;
    bool k_eof = false;
    int k_err = 0;  // the error a read or write of the kernel's socket returned
    u32 rng = 1;

    conn(TcpWire* t, const lwip_copy& lw) : t(t), lw(lw) {}

    u32 next()
    {
        rng ^= rng << 13, rng ^= rng >> 17, rng ^= rng << 5;
        return rng;
    }
    void work()
    {
        // Random-sized writes until the send buffer is full.
        while (k && k_sent < k_out.size()) {
            size_t left = k_out.size() - k_sent;
            size_t n = std::min(left, size_t(1 + next() % 9000));
            long r = k->send(k_out.data() + k_sent, n);
            if (r > 0)
                k_sent += size_t(r);
            else if (r < 0 && r != -EAGAIN)
                k_err = int(r);
            if (r < long(n))
                break;
        }
        if (l && l_sent < l_out.size()) {
            long r = lw.tcp_write(l, l_out.data() + l_sent, l_out.size() - l_sent);
            if (r > 0)
                l_sent += size_t(r);
        }
        if (k && k_reading) {
            long r;
            while ((r = k->recv(&k_in)) > 0) {
            }
            if (r == 0)
                k_eof = true;
            else if (r < 0 && r != -EAGAIN)
                k_err = int(r);
        }
        if (l && l_reading) {
            u8 buf[16384];
            long r;
            while ((r = lw.tcp_read(l, buf, sizeof buf)) > 0)
                l_in.insert(l_in.end(), buf, buf + r);
        }
    }
    lwpeer_tcp_status ls() const { return lw_status(lw, l); }
    bool delivered()
    {
        return l_in.size() == k_out.size() && k_in.size() == l_out.size() && ls().acked == l_out.size() &&
               tcp_sk(k->sk())->snd_una == tcp_sk(k->sk())->write_seq;
    }
    // Moves the data until all of it arrived and was acknowledged.
    bool run(unsigned limit_ms)
    {
        return run_until(
            [this] {
                work();
                return delivered();
            },
            limit_ms);
    }
    bool run_until(const std::function<bool()>& done, unsigned limit_ms, unsigned step_ms = 1)
    {
        return tcpwire::run_until(
            [&] {
                work();
                return done();
            },
            limit_ms, step_ms);
    }
    // Both directions arrived byte for byte.
    void expect_intact() const
    {
        EXPECT_TRUE(l_in == k_out) << "to lwIP: " << l_in.size() << " of " << k_out.size()
                                   << " bytes, first difference at " << first_difference(l_in, k_out);
        EXPECT_TRUE(k_in == l_out) << "to the kernel: " << k_in.size() << " of " << l_out.size()
                                   << " bytes, first difference at " << first_difference(k_in, l_out);
    }
};

// The kernel connects to a new listener of lwIP's: whether the handshake
// ended on both sides within limit_ms. The listener is closed again.
// before: options for the socket before it connects.
inline bool connect_to_lwip(conn& x, lwpeer* peer, unsigned limit_ms = 20000,
                            const std::function<void(ktcp&)>& before = nullptr)
{
    const lwip_copy& lw = x.lw;
    const u16 port = fresh_port();
    lwpeer_tcp* listener = lw.tcp_listen(peer, port, 8);
    if (!listener)
        return false;
    x.k = std::make_unique<ktcp>();
    x.k->slow_acker_rto_min();
    if (before)
        before(*x.k);
    if (x.k->connect(peer_ip(), port) != -EINPROGRESS)
        return false;
    bool ok = x.run_until(
        [&] {
            if (!x.l)
                x.l = lw.tcp_accept(listener);
            return x.l && x.k->state() == TCP_ESTABLISHED;
        },
        limit_ms);
    lw.tcp_close(listener);
    return ok;
}

// The analyser's reading of the capture: no fault but retransmission flags
// on segments without data that start at one of the given sequence
// numbers: a SYN sent again, or the SYN-ACK of a simultaneous open, whose
// sequence number repeats its side's SYN.
inline void expect_clean_but_repeated_syns(const wire_check_result& r, const std::vector<u32>& isns)
{
    EXPECT_LE(r.problems.size(), isns.size()) << r.report();
    for (const std::string& p : r.problems) {
        bool repeated_syn = false;
        for (u32 isn : isns)
            if (p.find(" seq " + std::to_string(isn) + " ") != std::string::npos &&
                p.find("payload 0): retransmission") != std::string::npos)
                repeated_syn = true;
        EXPECT_TRUE(repeated_syn) << p;
    }
}

// The test's own peer on end 1 in place of lwIP: it records what arrives
// and sends the frames the test builds.
struct scripted_peer {
    impaired_wire* wire;
    const u8* kernel_mac;
    std::vector<tcp_segment_view> got;
    std::vector<uint64_t> when;  // the virtual time each arrived, in ns

    static void rx(void* ctx, const u8* frame, size_t len)
    {
        auto* p = static_cast<scripted_peer*>(ctx);
        tcp_segment_view s = read_tcp_segment(frame, len);
        if (s.tcp) {
            p->got.push_back(s);
            p->when.push_back(wire_now_ns());
        }
    }
    void send(const bytes& packet)
    {
        bytes f(14);
        std::memcpy(&f[0], kernel_mac, 6);
        std::memcpy(&f[6], PEER_MAC, 6);
        put16(&f[12], 0x0800);
        f.insert(f.end(), packet.begin(), packet.end());
        wire->send(1, f.data(), f.size());
    }
    void segment(u16 sport, u16 dport, u32 seq, u32 ack, u8 flags, const bytes& payload = {}, u16 window = 8192,
                 const bytes& options = {})
    {
        send(ipv4_packet(peer_ip(), kernel_ip(), 6,
                         tcp_segment(peer_ip(), kernel_ip(), sport, dport, seq, ack, flags, payload, window, options)));
    }
    // The first segment that arrived with all of the flags in `all` and none
    // of `none`, or null.
    const tcp_segment_view* find(u8 all, u8 none = 0) const
    {
        for (const tcp_segment_view& s : got)
            if ((s.flags & all) == all && !(s.flags & none))
                return &s;
        return nullptr;
    }
};

// A wire impairment: loss, reordering and duplication probabilities, the one-way delay, and
// optionally a rate limit (0: none) with the frames that may queue for it.
inline wire_impairment imp(double loss, double reorder, double dup, uint64_t delay_ns, uint64_t rate_bps = 0,
                           unsigned queue = 64)
{
    wire_impairment w;
    w.loss = loss;
    w.reorder = reorder;
    w.duplicate = dup;
    w.delay_ns = delay_ns;
    w.rate_bps = rate_bps;
    w.queue_frames = queue;
    return w;
}

// Sequence number a comes before b (modulo 2^32).
inline bool seq_before(u32 a, u32 b) { return s32(a - b) < 0; }

}  // namespace tcpwire
