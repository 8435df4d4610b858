// Shared pieces of the tunnel packet tests: an independent packet builder
// (Ethernet, IPv4, IPv6, GRE, UDP, ICMP with their checksums), a route
// whose output records what it is given and answers as told, and buffers
// made from built bytes.
#pragma once

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/dst.h>
#include <orvek/etherdevice.h>
#include <orvek/netdevice.h>
#include <orvek/route.h>
#include <orvek/skbuff.h>

namespace tuntest {

using namespace orvek;
using bytes = std::vector<u8>;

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
inline void put32(u8* p, u32 v)
{
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
}
inline unsigned get16(const u8* p) { return unsigned(p[0] << 8 | p[1]); }

inline bytes pattern(size_t n, unsigned seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = u8(i * 7 + seed);
    return b;
}
inline bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A UDP datagram; the checksum is the full one over the IPv4 pseudo-header
// unless pseudo_only (the uncomplemented pseudo-header sum a sender leaves
// for the segmenter).
inline bytes udp4(u32 saddr, u32 daddr, const bytes& payload, bool pseudo_only = false)
{
    unsigned ulen = 8 + unsigned(payload.size());
    bytes d(ulen);
    put16(&d[0], 5000);
    put16(&d[2], 6000);
    put16(&d[4], ulen);
    std::copy(payload.begin(), payload.end(), d.begin() + 8);
    u8 addrs[8];
    put32(addrs, saddr);
    put32(addrs + 4, daddr);
    unsigned long pseudo = sum16(addrs, 8) + 17 + ulen;
    unsigned c = pseudo_only ? fold(pseudo) : (~fold(sum16(d.data(), ulen, pseudo)) & 0xffff);
    put16(&d[6], c ? c : 0xffff);
    return d;
}

// An IPv4 header (options none) over the payload.
inline bytes ip4(u32 saddr, u32 daddr, u8 proto, const bytes& payload, u16 frag_off = 0x4000, u8 ttl = 64,
                 u16 id = 0)
{
    bytes d(20);
    d[0] = 0x45;
    put16(&d[2], unsigned(20 + payload.size()));
    put16(&d[4], id);
    put16(&d[6], frag_off);
    d[8] = ttl;
    d[9] = proto;
    put32(&d[12], saddr);
    put32(&d[16], daddr);
    put16(&d[10], ~fold(sum16(d.data(), 20)) & 0xffff);
    return cat(d, payload);
}

// An IPv6 header (no extension headers unless the payload starts with
// them) over the payload.
inline bytes ip6(const u8 (&saddr)[16], const u8 (&daddr)[16], u8 nexthdr, const bytes& payload, u8 hops = 64)
{
    bytes d(40);
    d[0] = 0x60;
    put16(&d[4], unsigned(payload.size()));
    d[6] = nexthdr;
    d[7] = hops;
    std::memcpy(&d[8], saddr, 16);
    std::memcpy(&d[24], daddr, 16);
    return cat(d, payload);
}

// A GRE header: optional checksum (over the header and payload) and key.
inline bytes gre(u16 proto, const bytes& payload, bool csum, bool key, u32 key_value = 0, u16 extra_flags = 0)
{
    u16 flags = u16((csum ? 0x8000 : 0) | (key ? 0x2000 : 0) | extra_flags);
    bytes d(4);
    put16(&d[0], flags);
    put16(&d[2], proto);
    if (csum)
        d.resize(d.size() + 4, 0);
    if (key) {
        d.resize(d.size() + 4);
        put32(&d[d.size() - 4], key_value);
    }
    if (extra_flags & 0x1000)  // sequence number
        d.resize(d.size() + 4, 0);
    d = cat(d, payload);
    if (csum)
        put16(&d[4], ~fold(sum16(d.data(), d.size())) & 0xffff);
    return d;
}

inline const u8 MAC_A[6] = {0x02, 0, 0, 0, 0, 0x0a};
inline const u8 MAC_B[6] = {0x02, 0, 0, 0, 0, 0x0b};

inline bytes eth(u16 type, const bytes& payload, const u8 (&dst)[6] = MAC_B, const u8 (&src)[6] = MAC_A)
{
    bytes d(14);
    std::memcpy(&d[0], dst, 6);
    std::memcpy(&d[6], src, 6);
    put16(&d[12], type);
    return cat(d, payload);
}

// A linear buffer holding the bytes, its mac header at the start and its
// network header net_off bytes in (4-byte aligned, as a receive buffer's).
inline sk_buff* buffer_of(const bytes& b, unsigned net_off, u16 proto, unsigned headroom = 64)
{
    headroom += (4 - net_off % 4) % 4;
    sk_buff* skb = alloc_skb(unsigned(b.size()) + headroom + 64, GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    skb_reserve(skb, int(headroom));
    std::memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, int(net_off));
    skb->mac_len = u16(net_off);
    skb->protocol = cpu_to_be16(proto);
    return skb;
}

inline bytes data_of(const sk_buff* skb, int from = 0)
{
    bytes b(skb->len - unsigned(from));
    EXPECT_EQ(skb_copy_bits(skb, from, b.data(), int(b.size())), 0);
    return b;
}

// A route of its own: its output keeps a copy of each packet and answers
// with the chosen result; its MTU is chosen; PMTU updates are recorded.
struct test_route {
    static inline std::vector<bytes> sent;
    static inline int answer = NET_XMIT_SUCCESS;
    static inline unsigned mtu_value = 1500;
    static inline std::vector<u32> pmtu_updates;

    static int output(struct net*, struct sock*, sk_buff* skb)
    {
        sent.push_back(data_of(skb));
        kfree_skb(skb);
        return answer;
    }
    static unsigned mtu(const dst_entry*) { return mtu_value; }
    static void update_pmtu(dst_entry*, struct sock*, sk_buff*, u32 mtu, bool) { pmtu_updates.push_back(mtu); }

    dst_ops ops{};
    rtable rt{};

    explicit test_route(net_device* dev)
    {
        ops.family = 2;
        ops.mtu = mtu;
        ops.update_pmtu = update_pmtu;
        // The base reference is never dropped: the route outlives its uses.
        dst_init(&rt.dst, &ops, dev, 1, DST_VALID, DST_FLAG_NOCOUNT);
        rt.dst.output_fn = output;
    }
    // A reference for a buffer to own.
    dst_entry* take()
    {
        dst_hold(&rt.dst);
        return &rt.dst;
    }
    static void reset()
    {
        sent.clear();
        pmtu_updates.clear();
        answer = NET_XMIT_SUCCESS;
        mtu_value = 1500;
    }
};

}  // namespace tuntest
