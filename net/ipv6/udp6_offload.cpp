// UDPv6 segmentation, receive offload and checksums: the offload record
// of next header 17 (GSO segmentation, with legacy fragmentation offload
// turning one datagram into IPv6 fragments, and GRO of UDPv6 flows), the
// receive-side checksum set-up of UDP and UDP-Lite datagrams (zero
// checksums left to the socket) and the transmit-side checksum of tunnel
// senders.
#include <orvek/checksum.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gro.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>
#include <orvek/udp.h>
#include <orvek/udp6.h>
#include <orvek/udp_cb.h>

#include "udp6_internal.h"

namespace orvek {

// ---- Checksums ----

namespace {

// Buffers up to this length have their checksum verified on arrival.
constexpr unsigned UDP_CSUM_EARLY_MAX = 76;

// The field holding the uncomplemented pseudo-header sum (the sums are of
// big-endian words).
u16 pseudo_field(const in6_addr* saddr, const in6_addr* daddr, unsigned len, u8 proto)
{
    return u16(cpu_to_be16(csum_fold16(csum_ipv6_nofold(saddr, daddr, len, proto, 0))));
}

}  // namespace

int udp6_csum_init(sk_buff* skb, udphdr* uh, int proto)
{
    const ipv6hdr* iph = ipv6_hdr(skb);
    UDP_SKB_CB(skb)->partial_cov = 0;
    UDP_SKB_CB(skb)->cscov = u16(skb->len);
    if (proto == IPPROTO_UDPLITE) {
        if (udplite_checksum_init(skb, uh))
            return 1;
        if (UDP_SKB_CB(skb)->partial_cov) {
            // Verified once the socket is known.
            skb->csum = csum_ipv6_nofold(&iph->saddr, &iph->daddr, skb->len, u8(proto), 0);
            return 0;
        }
    }
    // A zero checksum passes here: the socket decides (RFC 6936).
    if (skb_csum_unnecessary_mark(skb) || uh->check == 0) {
        skb->csum_valid = 1;
        udp_decr_csum_unnecessary(skb);
    } else {
        __wsum pseudo = csum_ipv6_nofold(&iph->saddr, &iph->daddr, skb->len, u8(proto), 0);
        if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(skb->csum, pseudo))) {
            skb->csum_valid = 1;
        } else {
            skb->csum_valid = 0;
            skb->csum = pseudo;
            if (skb->len <= UDP_CSUM_EARLY_MAX && __skb_checksum_complete(skb))
                return 1;
        }
    }
    if (skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_valid) {
        if (skb->csum_complete_sw)
            return 1;
        // A device sum that did not validate is checked again in software.
        skb->ip_summed = CHECKSUM_NONE;
    }
    return 0;
}

void udp6_set_csum(bool nocheck, sk_buff* skb, const in6_addr* saddr, const in6_addr* daddr, int len)
{
    udphdr* uh = udp_hdr(skb);
    if (nocheck) {
        uh->check = 0;
    } else if (skb_is_gso(skb)) {
        uh->check = pseudo_field(saddr, daddr, unsigned(len), IPPROTO_UDP);
    } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
        // Local checksum offload: the outer sum follows from the inner
        // pseudo-sum the device completes.
        uh->check = 0;
        int start = skb_checksum_start_offset(skb);
        __wsum inner = ~csum_partial(skb->data + start + skb->csum_offset, 2, 0);
        __wsum csum = csum_partial(skb_transport_header(skb), int(skb->data + start - skb_transport_header(skb)),
                                   inner);
        u16 v = csum_fold(csum_ipv6_nofold(saddr, daddr, unsigned(len), IPPROTO_UDP, csum));
        uh->check = u16(cpu_to_be16(v ? v : u16(0xffff)));
    } else {
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = u16(skb_transport_header(skb) - skb->head);
        skb->csum_offset = 6;
        uh->check = pseudo_field(saddr, daddr, unsigned(len), IPPROTO_UDP);
    }
}


// ---- Segmentation ----

namespace {

constexpr unsigned UDP_HLEN = sizeof(udphdr);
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
    sk_buff* segs;
    if (udp_ufo_prologue(skb, features, true, &segs))
        return segs;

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

sk_buff* udp6_gro_receive(list_head* head, sk_buff* skb)
{
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    unsigned off = skb_gro_offset(skb);
    auto* uh = static_cast<udphdr*>(skb_gro_header(skb, off + UDP_HLEN, off));
    struct sock* sk = nullptr;
    if (!uh)
        goto flush;
    if (!cb->flush) {
        const auto* ip6h = static_cast<const ipv6hdr*>(skb_gro_network_header(skb));
        __wsum pseudo = csum_ipv6_nofold(&ip6h->saddr, &ip6h->daddr, skb_gro_len(skb), IPPROTO_UDP, 0);
        // A zero checksum field means none was sent.
        if (skb_gro_checksum_validate(skb, uh->check != 0, pseudo))
            goto flush;
        // A good non-zero sum becomes a complete one for the levels below.
        skb_gro_checksum_try_convert(skb, uh->check != 0, pseudo);
    }
    cb->is_ipv6 = 1;
    cb->network_offsets[cb->encap_mark] = u16(skb->network_header - (skb->data - skb->head));
    if (static_key_enabled(&udpv6_encap_needed_key)) {
        const auto* ip6h = static_cast<const ipv6hdr*>(skb_gro_network_header(skb));
        struct net* n = dev_net(skb->dev);
        int iif, sdif;
        udp_gro_iif_sdif(skb, &iif, &sdif);
        sk = __udp6_lib_lookup(n, &ip6h->saddr, uh->source, &ip6h->daddr, uh->dest, iif, sdif,
                               n->ipv4.udp_table, nullptr);
    }
    return udp_gro_receive(head, skb, uh, sk);
flush:
    cb->flush = 1;
    return nullptr;
}

namespace {

struct sock* udp6_lookup_at(const sk_buff* skb, int, be16 sport, be16 dport)
{
    return udp6_lib_lookup_skb(skb, sport, dport);
}

}  // namespace

int udp6_gro_complete(sk_buff* skb, int nhoff)
{
    const ipv6hdr* ip6h = ipv6_hdr(skb);
    auto* uh = reinterpret_cast<udphdr*>(skb->data + nhoff);
    unsigned len = skb->len - unsigned(nhoff);
    // A fragment list is completed here unless it still has a tunnel level.
    if (NAPI_GRO_CB(skb)->is_flist && !NAPI_GRO_CB(skb)->encap_mark) {
        uh->len = cpu_to_be16(u16(len));
        skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_UDP_L4;
        skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
        udp_gro_chain_csum(skb);
        return 0;
    }
    if (uh->check)
        uh->check = u16(cpu_to_be16(csum_fold16(csum_ipv6_nofold(&ip6h->saddr, &ip6h->daddr, len, IPPROTO_UDP, 0))));
    return udp_gro_complete(skb, nhoff, udp6_lookup_at);
}

namespace {

const net_offload udpv6_offload = {
    .callbacks = {.gso_segment = udp6_ufo_fragment, .gro_receive = udp6_gro_receive,
                  .gro_complete = udp6_gro_complete},
};

}  // namespace

int udpv6_offload_init() { return inet6_add_offload(&udpv6_offload, IPPROTO_UDP); }

int udpv6_offload_exit() { return inet6_del_offload(&udpv6_offload, IPPROTO_UDP); }

}  // namespace orvek
