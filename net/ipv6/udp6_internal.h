// What the UDPv6 files share: the socket's addresses as IPv6 addresses,
// the arrival interfaces of a received datagram, the
// multicast match and the pending-frame flush.
#pragma once

#include <orvek/checksum.h>
#include <orvek/in6.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/udp.h>

namespace orvek {

inline in6_addr* udp6_rcv_saddr(const struct sock* sk)
{
    return reinterpret_cast<in6_addr*>(const_cast<u8*>(sk->sk_v6_rcv_saddr));
}
inline in6_addr* udp6_daddr(const struct sock* sk)
{
    return reinterpret_cast<in6_addr*>(const_cast<u8*>(sk->sk_v6_daddr));
}

// The interface a datagram arrived on (the L3 master's for a slave's) and
// the slave it came through, or 0.
inline int udp6_iif(const sk_buff* skb) { return inet6_iif(skb); }
inline int udp6_sdif(const sk_buff* skb) { return inet6_sdif(skb); }

// A packet still in receive coalescing has no IPv6 control block yet (the
// buffer's control block holds the coalescing state): its two come from
// the device, through udp_gro_iif_sdif.

// Whether a socket takes a multicast datagram rmt_addr:rmt_port ->
// loc_addr:loc_port (hnum the port in host order) arriving on dif / sdif.
bool udp6_mcast_match(const struct net* net, struct sock* sk, unsigned short hnum, be16 loc_port,
                      const in6_addr* loc_addr, be16 rmt_port, const in6_addr* rmt_addr, int dif, int sdif);

// IPv6's side of the first checks of a received datagram (udp_csum_family).
struct udp_v6_csum {
    static constexpr bool jumbograms = true;
    static constexpr skb_drop_reason short_reason = SKB_DROP_REASON_PKT_TOO_SMALL;
    sk_buff* skb;
    const ipv6hdr* iph;  // read once the UDP header is pulled

    // A zero checksum passes here: the socket decides (RFC 6936).
    static bool zero_csum_ok(int) { return true; }
    __wsum pseudo(u8 proto) const { return csum_ipv6_nofold(&iph->saddr, &iph->daddr, skb->len, proto, 0); }
};

// Drops corked data of either family.
void udp_v6_flush_pending_frames(struct sock* sk);

// The checksum field of a datagram whose data sum is sum (the sums are of
// big-endian words), 0 sent as 0xFFFF.
inline u16 udp6_final_csum(const in6_addr* saddr, const in6_addr* daddr, unsigned len, u8 proto, __wsum sum)
{
    u16 v = csum_fold(csum_ipv6_nofold(saddr, daddr, len, proto, sum));
    return u16(cpu_to_be16(v ? v : u16(0xffff)));
}

// The field holding the uncomplemented pseudo-header sum a device or
// segmenter completes.
inline u16 udp6_pseudo_field(const in6_addr* saddr, const in6_addr* daddr, unsigned len, u8 proto)
{
    return u16(cpu_to_be16(csum_fold16(csum_ipv6_nofold(saddr, daddr, len, proto, 0))));
}

// IPv6's checksum fields of a UDP datagram from saddr to daddr
// (udp_csum_fields).
struct udp_v6_tx_csum {
    const in6_addr* saddr;
    const in6_addr* daddr;

    u16 pseudo_field(unsigned len) const { return udp6_pseudo_field(saddr, daddr, len, IPPROTO_UDP); }
    u16 final_field(unsigned len, __wsum csum) const { return udp6_final_csum(saddr, daddr, len, IPPROTO_UDP, csum); }
};
static_assert(udp_csum_fields<udp_v6_tx_csum>);

}  // namespace orvek
