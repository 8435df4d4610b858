// UDPv6 segmentation, receive offload and checksums: the offload record
// of next header 17 (GSO segmentation, with legacy fragmentation offload
// turning one datagram into IPv6 fragments, and GRO of UDPv6 flows), the
// receive-side checksum set-up of UDP and UDP-Lite datagrams (zero
// checksums left to the socket) and the transmit-side checksum of tunnel
// senders.
#include <orvek/checksum.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gro.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>
#include <orvek/udp.h>
#include <orvek/udp6.h>

#include "../udp_steps.h"
#include "udp6_internal.h"

namespace orvek {

// ---- Checksums ----

static_assert(udp_csum_family<udp_v6_csum>);

int udp6_csum_init(sk_buff* skb, udphdr* uh, int proto)
{
    return udp_csum_init_with(skb, uh, proto, udp_v6_csum{skb, ipv6_hdr(skb)});
}

void udp6_set_csum(bool nocheck, sk_buff* skb, const in6_addr* saddr, const in6_addr* daddr, int len)
{
    if (nocheck)
        udp_hdr(skb)->check = 0;
    else
        udp_set_csum_with(skb, len, udp_v6_tx_csum{saddr, daddr});
}


// ---- Segmentation ----

namespace {

constexpr u8 NEXTHDR_FRAGMENT_NUM = 44;

// The bytes of tunnel headers between the outer link-layer header and the
// inner one.
unsigned tnl_header_len(const sk_buff* skb)
{
    return skb->encapsulation ? unsigned(skb->inner_mac_header - skb->mac_header) : 0;
}

}  // namespace

sk_buff* udp6_ufo_fragment(sk_buff* skb, netdev_features_t features)
{
    udp_ufo_step first = udp_ufo_prologue(skb, features, true);
    if (first.done)
        return first.segs;

    // The fragments cannot be checksummed one by one: the sum of the whole
    // datagram is completed here.
    udphdr* uh = udp_hdr(skb);
    const ipv6hdr* ip6h = ipv6_hdr(skb);
    uh->check = 0;
    __wsum csum = skb_checksum(skb, 0, int(skb->len), 0);
    u16 check = csum_fold(csum_ipv6_nofold(&ip6h->saddr, &ip6h->daddr, skb->len, IPPROTO_UDP, csum));
    uh->check = u16(cpu_to_be16(check ? check : u16(0xffff)));
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    if (!skb->encap_hdr_csum)
        features |= NETIF_F_HW_CSUM;

    // Room for the fragment header in front of the fragmentable part.
    unsigned tnl_hlen = tnl_header_len(skb);
    unsigned frag_hdr_sz = sizeof(frag_hdr);
    if (skb->mac_header < tnl_hlen + frag_hdr_sz) {
        int extra = int(tnl_hlen + frag_hdr_sz);
        if (pskb_expand_head(skb, extra, 0, GFP_ATOMIC))
            return ERR_PTR<sk_buff>(-EINVAL);
        SKB_GSO_CB(skb)->mac_offset += extra;
    }
    u8* prevhdr;
    int err = ip6_find_1stfragopt(skb, &prevhdr);
    if (err < 0)
        return ERR_PTR<sk_buff>(err);
    unsigned unfrag_ip6hlen = unsigned(err);
    u8 nexthdr = *prevhdr;
    *prevhdr = NEXTHDR_FRAGMENT_NUM;
    unsigned unfrag_len = unsigned(skb_network_header(skb) - skb_mac_header(skb)) + unfrag_ip6hlen + tnl_hlen;
    u8* packet_start = skb->head + SKB_GSO_CB(skb)->mac_offset;
    memmove(packet_start - frag_hdr_sz, packet_start, unfrag_len);
    SKB_GSO_CB(skb)->mac_offset -= int(frag_hdr_sz);
    skb->mac_header = u16(skb->mac_header - frag_hdr_sz);
    skb->network_header = u16(skb->network_header - frag_hdr_sz);
    auto* fptr = reinterpret_cast<frag_hdr*>(skb_network_header(skb) + unfrag_ip6hlen);
    fptr->nexthdr = nexthdr;
    fptr->reserved = 0;
    fptr->identification = ipv6_proxy_select_ident(dev_net(skb->dev), skb);
    // The IPv6 layer completes each fragment's headers.
    return skb_segment(skb, features);
}

// ---- Receive coalescing ----

namespace {

// IPv6's side of aggregating one packet (udp_gro_family).
struct udp_v6_gro {
    static constexpr bool is_ipv6 = true;
    sk_buff* skb;

    static bool encap_on() { return static_key_enabled(&udpv6_encap_needed_key); }
    // The network header is read once the UDP header is pulled, which
    // may move it.
    const ipv6hdr* ip6h() const { return static_cast<const ipv6hdr*>(skb_gro_network_header(skb)); }
    __wsum pseudo() const { return csum_ipv6_nofold(&ip6h()->saddr, &ip6h()->daddr, skb_gro_len(skb), IPPROTO_UDP, 0); }
    struct sock* lookup(const udphdr* uh, int iif, int sdif) const
    {
        struct net* n = dev_net(skb->dev);
        const ipv6hdr* ip = ip6h();
        return __udp6_lib_lookup(n, &ip->saddr, uh->source, &ip->daddr, uh->dest, iif, sdif, n->ipv4.udp_table,
                                 nullptr);
    }
};
static_assert(udp_gro_family<udp_v6_gro>);

// IPv6's side of completing one merged datagram (udp_gro_complete_family).
struct udp_v6_gro_end {
    const ipv6hdr* ip6h;

    static struct sock* lookup_at(const sk_buff* skb, int, be16 sport, be16 dport)
    {
        return udp6_lib_lookup_skb(skb, sport, dport);
    }
    u16 field(unsigned len) const
    {
        return u16(cpu_to_be16(csum_fold16(csum_ipv6_nofold(&ip6h->saddr, &ip6h->daddr, len, IPPROTO_UDP, 0))));
    }
};
static_assert(udp_gro_complete_family<udp_v6_gro_end>);

}  // namespace

sk_buff* udp6_gro_receive(list_head* head, sk_buff* skb) { return udp_gro_receive_with(head, skb, udp_v6_gro{skb}); }

int udp6_gro_complete(sk_buff* skb, int nhoff)
{
    return udp_gro_complete_with(skb, nhoff, udp_v6_gro_end{ipv6_hdr(skb)});
}

namespace {

const net_offload udpv6_offload = {
    .callbacks = {.gso_segment = udp6_ufo_fragment, .gro_receive = udp6_gro_receive,
                  .gro_complete = udp6_gro_complete},
};

}  // namespace

int udpv6_offload_init() { return inet6_add_offload(&udpv6_offload, IPPROTO_UDP); }

int udpv6_offload_exit() { return inet6_del_offload(&udpv6_offload, IPPROTO_UDP); }

EXPORT_SYMBOL(udp6_set_csum);

}  // namespace orvek
