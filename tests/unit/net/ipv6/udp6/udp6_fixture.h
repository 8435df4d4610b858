// The UDPv6 tests' base: kernel sockets of the UDPv6 and UDP-Lite records
// that start-up registered, bound on this host, datagrams handed to the
// receive entry, and what the wraps recorded (sent packets, ICMPv6 errors,
// route lookups).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/dst.h>
#include <orvek/flow.h>
#include <orvek/icmpv6.h>
#include <orvek/in6.h>
#include <orvek/inet.h>
#include <orvek/inet_sock.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/transp_v6.h>
#include <orvek/udp.h>
#include <orvek/udp6.h>
#include <orvek/uio.h>

namespace udp6test {

using namespace orvek;
using bytes = std::vector<u8>;

inline in6_addr a6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// One's-complement helpers over big-endian 16-bit words, for building and
// checking datagrams.
inline unsigned fold(unsigned long s)
{
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return unsigned(s);
}
inline unsigned long sum16(const u8* p, size_t n, unsigned long s = 0)
{
    for (size_t i = 0; i < n; i += 2)
        s += unsigned(p[i] << 8 | (i + 1 < n ? p[i + 1] : 0));
    return s;
}
inline void put16(u8* p, unsigned v)
{
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}
inline unsigned get16(const u8* p) { return unsigned(p[0] << 8 | p[1]); }

struct icmp_error {
    u8 type;
    u8 code;
};

struct pushed_request {
    flowi6 fl6;
    icmp6hdr hdr;
    int len;
    u8 hop_limit;
    bool has_opt;
};

struct state {
    std::vector<bytes> sent;  // from the IPv6 header on, checksums completed
    std::vector<icmp_error> icmp;
    std::vector<pushed_request> pushed;
    std::vector<flowi6> lookups;
    int lookup_error = 0;
    bool mc_allowed = true;
};
state& st();

// The datagram scapy wrote under this name.
bytes frame(const char* name);

class Udp6Test : public ::testing::Test {
protected:
    std::vector<socket*> socks;
    void SetUp() override
    {
        st() = state{};
    }
    void TearDown() override
    {
        for (socket* s : socks)
            sock_release(s);
    }
    socket* udp6_socket(int protocol = IPPROTO_UDP)
    {
        socket* s = nullptr;
        EXPECT_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, protocol, &s), 0);
        if (s)
            socks.push_back(s);
        return s;
    }
    static sockaddr_in6 sin6(const char* addr, u16 port, u32 scope = 0)
    {
        sockaddr_in6 s{};
        s.sin6_family = AF_INET6;
        s.sin6_port = cpu_to_be16(port);
        s.sin6_addr = a6(addr);
        s.sin6_scope_id = scope;
        return s;
    }
    static int bind6(socket* s, const char* addr, u16 port)
    {
        sockaddr_in6 a = sin6(addr, port);
        return kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    static int setopt(socket* s, int level, int name, int value)
    {
        return do_sock_setsockopt(s, false, level, name, KERNEL_SOCKPTR(&value), sizeof(value));
    }
    // Hands an IPv6 packet to the receive entry of its next header as the
    // IPv6 input does: arrived on loopback, the data at the transport header.
    static int deliver(const bytes& packet, int proto = IPPROTO_UDP)
    {
        sk_buff* skb = alloc_skb(unsigned(packet.size()) + 128, GFP_KERNEL);
        skb_reserve(skb, 64);
        std::memcpy(skb_put(skb, unsigned(packet.size())), packet.data(), packet.size());
        skb_reset_network_header(skb);
        skb_pull(skb, 40);
        skb_reset_transport_header(skb);
        skb->protocol = cpu_to_be16(0x86DD);
        skb->dev = init_net.loopback_dev;
        skb->pkt_type = PACKET_HOST;
        IP6CB(skb)->iif = init_net.loopback_dev->ifindex;
        IP6CB(skb)->nhoff = 6;
        return proto == IPPROTO_UDP ? udpv6_rcv(skb) : udplitev6_rcv(skb);
    }
    struct received {
        int result;
        bytes data;
        sockaddr_in6 from{};
        unsigned flags = 0;
        std::vector<u8> control;
    };
    static received recv(socket* s, size_t len = 2048, int flags = MSG_DONTWAIT, size_t controllen = 0)
    {
        received r;
        r.data.assign(len, 0);
        r.control.assign(controllen, 0);
        kvec kv{r.data.data(), len};
        msghdr msg{};
        msg.msg_name = &r.from;
        msg.msg_namelen = sizeof(r.from);
        if (controllen) {
            msg.msg_control = r.control.data();
            msg.msg_controllen = controllen;
        }
        r.result = kernel_recvmsg(s, &msg, &kv, 1, len, flags);
        r.data.resize(r.result > 0 ? size_t(r.result) > len ? len : size_t(r.result) : 0);
        r.flags = msg.msg_flags;
        r.control.resize(controllen - msg.msg_controllen);
        return r;
    }
    static int send(socket* s, const bytes& data, const sockaddr_in6* to = nullptr, int flags = 0,
                    const std::vector<u8>* control = nullptr, int namelen = sizeof(sockaddr_in6))
    {
        kvec kv{const_cast<u8*>(data.data()), data.size()};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr_in6*>(to);
        msg.msg_namelen = to ? namelen : 0;
        msg.msg_flags = unsigned(flags);
        std::vector<u8> ctl;
        if (control) {
            ctl = *control;
            msg.msg_control = ctl.data();
            msg.msg_controllen = ctl.size();
        }
        return kernel_sendmsg(s, &msg, &kv, 1, data.size());
    }
};

}  // namespace udp6test
