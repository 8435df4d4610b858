// The datagram support tests' base: AF_INET6 sockets of a test transport
// laid out as a UDP socket with its IPv6 part behind, IPv6 packets built
// in socket buffers, control buffers to send and to parse, and the tables
// the wraps answer the address checks and route lookups from.
#pragma once

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/addrconf.h>
#include <orvek/dst.h>
#include <orvek/flow.h>
#include <orvek/in6.h>
#include <orvek/inet.h>
#include <orvek/inet_sock.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/scm.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/transp_v6.h>
#include <orvek/udp.h>

namespace dgram6test {

using namespace orvek;
using bytes = std::vector<u8>;

inline in6_addr a6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

inline bytes int_bytes(int v)
{
    bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// A route whose family check accepts it while `valid` holds; the test keeps
// one reference, so it is never freed.
struct test_route {
    static inline bool valid = true;
    static dst_entry* check(dst_entry* dst, u32) { return valid ? dst : nullptr; }
    dst_ops ops = {};
    dst_entry dst = {};
    test_route()
    {
        ops.family = 10;
        ops.check = check;
        dst_init(&dst, &ops, init_net.loopback_dev, 1, DST_OBSOLETE_FORCE_CHK, DST_FLAG_NOCOUNT);
    }
    ~test_route() { dev_put(dst.device); }
};

// What the wraps answer and what they saw.
struct world {
    struct local_addr {
        in6_addr addr;
        int ifindex;  // 0: any device
    };
    std::vector<local_addr> addrs;
    std::vector<local_addr> anycast;
    int lookup_error = 0;  // the route lookup's answer: 0 gives the test route
    in6_addr chosen_saddr{};  // the source the lookup picks when the flow has none
    int lookups = 0;
    int stores = 0;
    flowi6 last_flow{};
    test_route* route = nullptr;
};
world& wld();

// A datagram socket as UDP lays it out, with the IPv6 part behind.
struct t6_sock {
    udp_sock udp;
    ipv6_sock_info inet6;
};
extern proto t6_proto;
extern int t6_rehashes;

// A fresh AF_INET6 UDP socket of the test transport, unbound.
inline struct sock* new_sock()
{
    struct sock* sk = sk_alloc(&init_net, AF_INET6, GFP_KERNEL, &t6_proto, 1);
    EXPECT_NE(sk, nullptr);
    sock_init_data(nullptr, sk);
    sk->sk_type = SOCK_DGRAM;
    sk->sk_protocol = IPPROTO_UDP;
    auto* t = reinterpret_cast<t6_sock*>(sk);
    inet_sk(sk)->pinet6 = &t->inet6;
    t->inet6.uc_hops = -1;
    t->inet6.mc_hops = 1;
    return sk;
}

inline void free_sock(struct sock* sk)
{
    sk_dst_reset(sk);
    sk_common_release(sk);
}

// ---- Control buffers ----

struct ControlBuffer {
    std::vector<u8> buf;
    void add(int level, int type, const bytes& data, int len_override = -1)
    {
        size_t at = buf.size();
        buf.resize(at + CMSG_SPACE(data.size()));
        cmsghdr h{u32(len_override >= 0 ? len_override : int(CMSG_LEN(data.size()))), level, type};
        std::memcpy(buf.data() + at, &h, sizeof(h));
        if (!data.empty())
            std::memcpy(buf.data() + at + sizeof(h), data.data(), data.size());
    }
};

struct ParsedCmsg {
    int level;
    int type;
    bytes data;
};

inline std::vector<ParsedCmsg> parse(const u8* p, size_t len)
{
    std::vector<ParsedCmsg> out;
    size_t off = 0;
    while (off + sizeof(cmsghdr) <= len) {
        cmsghdr h;
        std::memcpy(&h, p + off, sizeof(h));
        if (h.cmsg_len < sizeof(h) || off + h.cmsg_len > len)
            break;
        out.push_back({h.cmsg_level, h.cmsg_type, bytes(p + off + sizeof(h), p + off + h.cmsg_len)});
        off += CMSG_ALIGN(h.cmsg_len);
    }
    return out;
}

inline std::vector<int> types_of(const std::vector<ParsedCmsg>& v)
{
    std::vector<int> t;
    for (const ParsedCmsg& c : v)
        t.push_back(c.type);
    return t;
}

// ---- Packets ----

// An IPv6 packet in a socket buffer: the network header at the start, the
// transport header at `transport` bytes, the data pulled to `data_at`.
inline sk_buff* ipv6_packet(const bytes& packet, unsigned transport, unsigned data_at)
{
    sk_buff* skb = alloc_skb(unsigned(packet.size()) + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(packet.size())), packet.data(), packet.size());
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, int(transport));
    skb_pull(skb, data_at);
    skb->protocol = cpu_to_be16(0x86DD);
    return skb;
}

inline void put_ipv6_header(bytes& b, u32 first_word, u8 nexthdr, u8 hops, const in6_addr& src, const in6_addr& dst,
                            unsigned payload_len)
{
    b.resize(40);
    b[0] = u8(first_word >> 24);
    b[1] = u8(first_word >> 16);
    b[2] = u8(first_word >> 8);
    b[3] = u8(first_word);
    b[4] = u8(payload_len >> 8);
    b[5] = u8(payload_len);
    b[6] = nexthdr;
    b[7] = hops;
    std::memcpy(&b[8], src.s6_addr, 16);
    std::memcpy(&b[24], dst.s6_addr, 16);
}

}  // namespace dgram6test
