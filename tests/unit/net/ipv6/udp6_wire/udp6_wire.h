// The kernel's UDPv6 and ICMPv6 ping sockets against lwIP on the impaired
// wire: the TCP wire tests' fixture over IPv6 (an eTSEC controller model on
// end 0 with fd00:0:a4d:N::1, an lwIP host of the first copy on end 1 with
// ::2 of the same /64), kernel datagram sockets driven without blocking, and
// readers of the capture's IPv6 frames.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <orvek/dst.h>
#include <orvek/errqueue_abi.h>
#include <orvek/flow.h>
#include <orvek/icmpv6.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6_sockopt_abi.h>
#include <orvek/route_abi.h>
#include <orvek/scm.h>
#include <orvek/seqlock.h>

#include "net/ipv4/tcp_wire/tcp_wire.h"

namespace udp6wire {

using namespace orvek;
using namespace testsupport;
using tcpwire::bytes;
using tcpwire::pattern;
using tcpwire::run_ms;
using tcpwire::run_until;

inline in6_addr a6(const std::string& text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text.c_str(), -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

inline sockaddr_in6 sin6_of(const in6_addr& a, u16 port)
{
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = cpu_to_be16(port);
    s.sin6_addr = a;
    return s;
}

// What one receive of a kernel socket returned.
struct received {
    long result = 0;
    bytes data;
    sockaddr_in6 from{};
    unsigned flags = 0;
    bytes control;
    // The first control message of the level and type: its data, or empty.
    bytes cmsg(int level, int type) const
    {
        size_t off = 0;
        while (off + sizeof(cmsghdr) <= control.size()) {
            cmsghdr h;
            std::memcpy(&h, &control[off], sizeof h);
            if (h.cmsg_len < sizeof h || off + h.cmsg_len > control.size())
                break;
            if (h.cmsg_level == level && h.cmsg_type == type)
                return bytes(control.begin() + long(off + sizeof h), control.begin() + long(off + h.cmsg_len));
            off += CMSG_ALIGN(h.cmsg_len);
        }
        return {};
    }
};

// A datagram socket of the kernel's stack (UDP, or ICMPv6 for a ping
// socket), made as a user's socket is, every call made without waiting.
struct kdgram {
    socket* s = nullptr;
    explicit kdgram(int protocol = IPPROTO_UDP) { EXPECT_EQ(sock_create(AF_INET6, SOCK_DGRAM, protocol, &s), 0); }
    ~kdgram()
    {
        if (s)
            sock_release(s);
    }
    kdgram(const kdgram&) = delete;
    kdgram& operator=(const kdgram&) = delete;

    struct sock* sk() const { return s->sk; }
    int setint(int level, int name, int v)
    {
        return do_sock_setsockopt(s, false, level, name, KERNEL_SOCKPTR(&v), sizeof v);
    }
    int bind(const in6_addr& a, u16 port)
    {
        sockaddr_in6 x = sin6_of(a, port);
        return kernel_bind(s, reinterpret_cast<sockaddr*>(&x), sizeof x);
    }
    int connect(const in6_addr& a, u16 port)
    {
        sockaddr_in6 x = sin6_of(a, port);
        return kernel_connect(s, reinterpret_cast<sockaddr*>(&x), sizeof x, 0);
    }
    // A datagram to a (the connected peer when null).
    long send(const bytes& d, const in6_addr* to = nullptr, u16 port = 0)
    {
        sockaddr_in6 x{};
        msghdr m{};
        if (to) {
            x = sin6_of(*to, port);
            m.msg_name = &x;
            m.msg_namelen = sizeof x;
        }
        m.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
        kvec v = {const_cast<u8*>(d.data()), d.size()};
        return kernel_sendmsg(s, &m, &v, 1, d.size());
    }
    received recv(size_t cap = 65536, int flags = 0, size_t controllen = 0)
    {
        received r;
        r.data.assign(cap, 0);
        r.control.assign(controllen, 0);
        kvec v = {r.data.data(), cap};
        msghdr m{};
        m.msg_name = &r.from;
        m.msg_namelen = sizeof r.from;
        if (controllen) {
            m.msg_control = r.control.data();
            m.msg_controllen = controllen;
        }
        r.result = kernel_recvmsg(s, &m, &v, 1, cap, MSG_DONTWAIT | flags);
        r.data.resize(r.result > 0 ? std::min(size_t(r.result), cap) : 0);
        r.flags = m.msg_flags;
        r.control.resize(controllen - m.msg_controllen);
        return r;
    }
    // Runs the board until a datagram (or an error other than -EAGAIN)
    // arrives, or limit_ms of virtual time have passed.
    received wait(unsigned limit_ms = 2000, size_t cap = 65536)
    {
        received r;
        r.result = -EAGAIN;
        run_until(
            [&] {
                r = recv(cap);
                return r.result != -EAGAIN;
            },
            limit_ms);
        return r;
    }
};

// An IPv6 frame of a capture, read where the tests look.
struct ip6_frame {
    bool from_kernel = false;
    size_t len = 0;         // the frame's length, Ethernet header included
    u8 next = 0;            // the IPv6 header's next header
    bool fragment = false;  // a fragment header follows the IPv6 header
    u8 icmp_type = 0;       // for ICMPv6 (not fragmented)
    in6_addr src{}, dst{};
};

// The route this host's output takes to d: its MTU, and whether it is a
// clone of an exception (a route cache entry).
struct route_view {
    int error = 0;
    unsigned mtu = 0;
    bool exception = false;
};

inline route_view route_to(const in6_addr& d)
{
    flowi6 fl6{};
    fl6.daddr = d;
    dst_entry* dst = ip6_route_output(&init_net, nullptr, &fl6);
    route_view v;
    v.error = dst->route_error;
    if (!v.error) {
        v.mtu = dst_mtu(dst);
        v.exception = (dst_rt6_info(dst)->flags & RTF_CACHE) != 0;
    }
    dst_release(dst);
    return v;
}

class Udp6Wire : public tcpwire::TcpWire {
protected:
    int saved_ping_range[2] = {0, 0};

    void SetUp() override
    {
        tcpwire::TcpWire::SetUp();
        if (HasFatalFailure())
            return;
        // The tests run as root (group 0): its group may open ping sockets.
        write_seqlock(&init_net.ipv4.ping_group_range_lock);
        saved_ping_range[0] = int(init_net.ipv4.ping_group_range[0]);
        saved_ping_range[1] = int(init_net.ipv4.ping_group_range[1]);
        init_net.ipv4.ping_group_range[0] = 0;
        init_net.ipv4.ping_group_range[1] = 0;
        write_sequnlock(&init_net.ipv4.ping_group_range_lock);
    }
    void TearDown() override
    {
        write_seqlock(&init_net.ipv4.ping_group_range_lock);
        init_net.ipv4.ping_group_range[0] = saved_ping_range[0];
        init_net.ipv4.ping_group_range[1] = saved_ping_range[1];
        write_sequnlock(&init_net.ipv4.ping_group_range_lock);
        tcpwire::TcpWire::TearDown();
    }

    in6_addr kaddr() const { return tcpwire::v6_of(tcpwire::kernel_ip()); }
    in6_addr paddr() const { return tcpwire::v6_of(tcpwire::peer_ip()); }

    // The IPv6 frames of a wire's capture, oldest first; from_kernel by the
    // source MAC address.
    std::vector<ip6_frame> ip6_frames(impaired_wire& w)
    {
        w.flush();
        std::vector<ip6_frame> out;
        for (const captured_frame& f : read_capture(w.capture_path())) {
            const std::vector<u8>& d = f.data;
            if (d.size() < 54 || d[12] != 0x86 || d[13] != 0xdd)
                continue;
            ip6_frame x;
            x.from_kernel = std::memcmp(&d[6], nic->r.ndev->dev_addr, 6) == 0;
            x.len = d.size();
            x.next = d[20];
            x.fragment = x.next == 44;
            if (x.next == 58)
                x.icmp_type = d[54];
            std::memcpy(x.src.s6_addr, &d[22], 16);
            std::memcpy(x.dst.s6_addr, &d[38], 16);
            out.push_back(x);
        }
        return out;
    }
    // Every checksum and form of a wire's capture as the analyser reads it.
    void expect_clean(impaired_wire& w)
    {
        wire_check_options o;
        o.sequence_checks = false;
        wire_check_result r = wire_check(w, o);
        EXPECT_GT(r.frames, 0u);
        EXPECT_TRUE(r.ok()) << "seed " << w.seed() << "\n" << r.report();
    }
};

// The error-queue record of a receive: the extended error and the
// offender's address that follows it.
struct queued_error {
    bool present = false;
    sock_extended_err ee{};
    sockaddr_in6 offender{};
};

inline queued_error error_record(const received& r)
{
    queued_error q;
    bytes c = r.cmsg(SOL_IPV6, IPV6_RECVERR);
    if (c.size() < sizeof(sock_extended_err) + sizeof(sockaddr_in6))
        return q;
    q.present = true;
    std::memcpy(&q.ee, c.data(), sizeof q.ee);
    std::memcpy(&q.offender, c.data() + sizeof q.ee, sizeof q.offender);
    return q;
}

}  // namespace udp6wire
