// The IPv4 header as it is on the wire.
//
// TODO(interim): the header record, its checksum and the transport offload
// table; the IPv4 layer adds its helpers and owns the table.
#pragma once

#include <orvek/compiler.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/types.h>

namespace orvek {

struct iphdr {
    u8 version_ihl;  // version in the high nibble, header length in words in the low one
    u8 tos;
    be16 tot_len;
    be16 id;
    be16 frag_off;  // IP_DF, IP_MF, offset in 8-byte units
    u8 ttl;
    u8 protocol;
    u16 check;  // ones-complement sum, stored as computed
    be32 saddr;
    be32 daddr;
};
static_assert(sizeof(iphdr) == 20);

constexpr u16 IP_CE = 0x8000, IP_DF = 0x4000, IP_MF = 0x2000, IP_OFFSET = 0x1fff;

inline unsigned iph_ihl(const iphdr* iph) { return iph->version_ihl & 0xf; }
inline unsigned iph_version(const iphdr* iph) { return iph->version_ihl >> 4; }
inline iphdr* ip_hdr(const sk_buff* skb) { return reinterpret_cast<iphdr*>(skb_network_header(skb)); }

// The header checksum over ihl 32-bit words: the ones-complement of their
// 16-bit ones-complement sum, in the header's byte order.
inline u16 ip_fast_csum(const void* iph, unsigned int ihl)
{
    const auto* w = static_cast<const u16*>(iph);
    u32 sum = 0;
    for (unsigned int i = 0; i < ihl * 2; i++)
        sum += w[i];
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return u16(~sum);
}

inline void ip_send_check(iphdr* iph)
{
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph_ihl(iph));
}

// The segmentation and receive-coalescing callbacks of one transport.
struct net_offload {
    offload_callbacks callbacks;
    unsigned int flags;
};

ORVEK_C_BEGIN
// By IP protocol number; read under RCU.
extern const net_offload* inet_offloads[256];
// 0, or -1 when the slot is taken (or not this entry's, for removal).
int inet_add_offload(const net_offload* prot, unsigned char protocol);
int inet_del_offload(const net_offload* prot, unsigned char protocol);

sk_buff* inet_gso_segment(sk_buff* skb, netdev_features_t features);
sk_buff* inet_gro_receive(list_head* head, sk_buff* skb);
int inet_gro_complete(sk_buff* skb, int nhoff);
sk_buff* ipip_gso_segment(sk_buff* skb, netdev_features_t features);
sk_buff* ipip_gro_receive(list_head* head, sk_buff* skb);
int ipip_gro_complete(sk_buff* skb, int nhoff);
// Registers the IPv4 and IP-in-IP offloads with the device layer.
int ipv4_offload_init();
ORVEK_C_END

}  // namespace orvek
