// Removal of a security association's mode encapsulation from a received
// packet, after its transform ran: transport mode moves the IP header up to
// the payload, tunnel mode drops the outer header (carrying DSCP and ECN
// inward), BEET mode rebuilds a full header from the association and the
// outer header's fields kept in the control block.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/etherdevice.h>
#include <orvek/in_abi.h>
#include <orvek/inet_ecn.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/xfrm.h>

#include "xfrm_mode.h"

namespace orvek {

namespace {

// Moves the link-layer header so that it ends right before the network
// header, and marks it there.
void move_mac_header(sk_buff* skb)
{
    // A packet with no link-layer header recorded has nothing to move, and its mark must stay
    // unset.
    if (!skb_mac_header_was_set(skb))
        return;
    const unsigned maclen = skb->mac_len;
    // With the network header at offset 100 and a mac_len of 14, the bytes land at offsets 86 to
    // 99. The old and new places overlap when the headers being removed are shorter than mac_len,
    // hence memmove.
    unsigned char* to = skb_network_header(skb) - maclen;
    memmove(to, skb_mac_header(skb), maclen);
    skb->mac_header = u16(skb->network_header - maclen);
}

// The network header is the data start from here on; the link-layer header
// follows it, and names the new protocol when there is one.
void reset_network_and_mac(sk_buff* skb, bool write_ethertype)
{
    // The network header must be reset first, because move_mac_header measures its destination
    // from it.
    skb_reset_network_header(skb);
    move_mac_header(skb);
    if (write_ethertype && skb->mac_len && skb_mac_header_was_set(skb)) {
        // Offset 12 is where an Ethernet header keeps its type, after two 6-byte addresses.
        // skb->protocol is already in network order, so its bytes go in unchanged; the caller must
        // have set it to the inner protocol beforehand.
        be16 proto = skb->protocol;
        memcpy(skb_mac_header(skb) + 12, &proto, 2);
    }
}

// Expects the transport header mark where the moved IP header is to start and the data pointer at
// the payload. The distance between them is taken as the length of the IP header, with its options
// or extension headers.
int transport_input(xfrm_state* x, sk_buff* skb, bool v6)
{
    const int ihl = int(skb->data - skb_transport_header(skb));
    if (skb->transport_header != skb->network_header) {
        memmove(skb_transport_header(skb), skb_network_header(skb), size_t(ihl));
        // The link header's length has to be recorded before network_header changes; afterwards
        // the difference would be too large by the distance the IP header moved.
        if (xfrm_offload_rec* xo = xfrm_offload(skb))
            xo->link_header_len = skb_mac_header_was_set(skb) ? u32(skb->network_header - skb->mac_header) : 0;
        skb->network_header = skb->transport_header;
    }
    // skb->len counts from the payload, so the header's ihl bytes are added back. IPv6 leaves its
    // fixed 40 bytes out of the length but counts extension headers: 100 payload bytes behind a
    // 48-byte header chain give 108.
    if (v6)
        reinterpret_cast<ipv6hdr*>(skb_network_header(skb))->payload_len = cpu_to_be16(u16(skb->len + ihl - 40));
    else
        reinterpret_cast<iphdr*>(skb_network_header(skb))->tot_len = cpu_to_be16(u16(skb->len + ihl));
    skb_reset_transport_header(skb);
    (void)x;
    return 0;
}

int tunnel4_input(xfrm_state* x, sk_buff* skb)
{
    skb->protocol = cpu_to_be16(ETH_P_IP);
    if (!pskb_may_pull(skb, sizeof(iphdr)))
        return -EINVAL;
    if (skb_unclone(skb, GFP_ATOMIC))
        return -ENOMEM;
    // Taken only after both calls above, since either may reallocate the head and leave an earlier
    // pointer stale.
    auto* inner = reinterpret_cast<iphdr*>(skb->data);
    const u8 outer = XFRM_MODE_SKB_CB(skb)->tos;
    if (x->props.flags & XFRM_STATE_DECAP_DSCP) {
        // DSCP comes from the outer header while the ECN bits stay the inner packet's own: outer
        // 0xb8 with inner 0x02 gives 0xba.
        const u8 tos = u8((outer & ~INET_ECN_MASK) | (inner->tos & INET_ECN_MASK));
        xfrm_ipv4_set_tos(inner, tos);
    }
    // Congestion marked on the outer path is carried inward only when the inner packet is
    // ECN-capable. A not-ECT packet keeps its bits and is still accepted.
    if (!(x->props.flags & XFRM_STATE_NOECN) && INET_ECN_is_ce(outer) && !INET_ECN_is_not_ect(inner->tos) &&
        !INET_ECN_is_ce(inner->tos))
        xfrm_ipv4_set_tos(inner, u8(inner->tos | INET_ECN_CE));
    reset_network_and_mac(skb, true);
    return 0;
}

int tunnel6_input(xfrm_state* x, sk_buff* skb)
{
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    if (!pskb_may_pull(skb, sizeof(ipv6hdr)))
        return -EINVAL;
    if (skb_unclone(skb, GFP_ATOMIC))
        return -ENOMEM;
    auto* inner = reinterpret_cast<ipv6hdr*>(skb->data);
    const u8 outer = XFRM_MODE_SKB_CB(skb)->tos;
    if (x->props.flags & XFRM_STATE_DECAP_DSCP) {
        const u8 tc = xfrm_ipv6_tclass(inner);
        xfrm_ipv6_set_tclass(inner, u8((outer & ~INET_ECN_MASK) | (tc & INET_ECN_MASK)));
    }
    if (!(x->props.flags & XFRM_STATE_NOECN) && INET_ECN_is_ce(outer)) {
        const u8 tc = xfrm_ipv6_tclass(inner);
        if (!INET_ECN_is_not_ect(tc)) {
            u32 before;
            memcpy(&before, inner, 4);
            xfrm_ipv6_set_tclass(inner, u8(tc | INET_ECN_CE));
            u32 after;
            memcpy(&after, inner, 4);
            // With CHECKSUM_COMPLETE, skb->csum covers the header bytes too. Taking out the old
            // first word and adding the new one keeps the sum valid for this mark without summing
            // the packet again.
            if (skb->ip_summed == CHECKSUM_COMPLETE)
                skb->csum = csum_add(csum_sub(skb->csum, __wsum(before)), __wsum(after));
        }
    }
    reset_network_and_mac(skb, true);
    return 0;
}

int beet4_input(xfrm_state* x, sk_buff* skb)
{
    xfrm_mode_view* cb = XFRM_MODE_SKB_CB(skb);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    int o = 0;
    if (cb->protocol == IPPROTO_BEETPH) {
        if (!pskb_may_pull(skb, 4))
            return -EINVAL;
        const u8* ph = skb->data;
        const int p = 4 + ph[2];
        // ph[1] counts 8-byte units beyond the first, and p is the pseudo-header with its padding,
        // so the rest is options. ph[1] = 1 and ph[2] = 4 give p = 8 and o = 16 - 8 = 8; both zero
        // give o = 8 - 4 = 4.
        o = (ph[1] + 1) * 8 - p;
        // The rebuilt header's length field has four bits: at most 40
        // option bytes fit beside the 20-byte header.
        if (o < 0 || o > XFRM_BEET_MAX_OPTIONS || o % 4)
            return -EINVAL;
        // ph is read for the last time here, because the next pull may reallocate the head. The
        // value read is the real payload protocol, which replaces IPPROTO_BEETPH in the rebuilt
        // header.
        cb->protocol = ph[0];
        if (!pskb_may_pull(skb, unsigned(p)))
            return -EINVAL;
        // The options stay at the data start, so the 20 bytes pushed next sit right in front of
        // them.
        skb_pull(skb, unsigned(p));
    }
    skb_push(skb, sizeof(iphdr));
    skb_reset_network_header(skb);
    move_mac_header(skb);
    auto* iph = reinterpret_cast<iphdr*>(skb->data);
    iph->version_ihl = u8(0x40 | (5 + o / 4));
    iph->protocol = cb->protocol;
    iph->tos = cb->tos;
    iph->id = cb->id;
    iph->frag_off = cb->frag_off;
    iph->ttl = cb->ttl;
    iph->tot_len = cpu_to_be16(u16(skb->len));
    iph->daddr = x->selector.dst_addr.a4;
    iph->saddr = x->selector.src_addr.a4;
    // The checksum covers the options and all the fields set above, so it comes last, computed
    // with its own field at zero.
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph_ihl(iph));
    return 0;
}

int beet6_input(xfrm_state* x, sk_buff* skb)
{
    xfrm_mode_view* cb = XFRM_MODE_SKB_CB(skb);
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    const unsigned need = sizeof(ipv6hdr) + skb->mac_len;
    if (skb_headroom(skb) < need || skb_header_cloned(skb)) {
        // The shortfall is rounded up to a multiple of 64: 10 missing bytes ask for 64. A cloned
        // head that has room enough asks for 0, which only gives this packet a private copy to
        // write to.
        const int delta = int(need) - int(skb_headroom(skb));
        if (pskb_expand_head(skb, delta > 0 ? (delta + 63) & ~63 : 0, 0, GFP_ATOMIC))
            return -ENOMEM;
    }
    skb_push(skb, sizeof(ipv6hdr));
    skb_reset_network_header(skb);
    move_mac_header(skb);
    auto* ip6 = reinterpret_cast<ipv6hdr*>(skb->data);
    ip6->version_prio = 0x60;
    // The label goes in before the traffic class: the top four bits of flow_lbl[0] hold the low
    // half of the class, and a later copy would overwrite them.
    memcpy(ip6->flow_lbl, cb->flow_label, 3);
    ip6->nexthdr = cb->protocol;
    xfrm_ipv6_set_tclass(ip6, cb->tos);
    ip6->hop_limit = cb->ttl;
    ip6->payload_len = cpu_to_be16(u16(skb->len - sizeof(ipv6hdr)));
    memcpy(&ip6->daddr, &x->selector.dst_addr, sizeof(in6_addr));
    memcpy(&ip6->saddr, &x->selector.src_addr, sizeof(in6_addr));
    return 0;
}

}  // namespace

void xfrm_ipv4_set_tos(iphdr* iph, u8 tos)
{
    // The type of service shares its 16-bit checksum word with the version and header length, so
    // the whole word is read before and after.
    u16 before;
    memcpy(&before, iph, 2);
    iph->tos = tos;
    u16 after;
    memcpy(&after, iph, 2);
    // RFC 1624: HC' = ~(~HC + ~m + m'), in the header's own word order.
    u32 sum = u16(~iph->check) + u32(u16(~before)) + after;
    sum = (sum & 0xffff) + (sum >> 16);
    // One fold can leave a carry: 0x1ffff becomes 0x10000 first, and only the second fold brings
    // it down to 1.
    sum = (sum & 0xffff) + (sum >> 16);
    iph->check = u16(~sum);
}

// Serves both directions: it reads the outer header on receive and the inner one on output.
// cb->protocol is left alone, so it has to be set separately.
void xfrm4_extract_header(sk_buff* skb)
{
    const auto* iph = reinterpret_cast<const iphdr*>(skb_network_header(skb));
    xfrm_mode_view* cb = XFRM_MODE_SKB_CB(skb);
    cb->header_len = sizeof(iphdr);
    cb->id = iph->id;
    cb->frag_off = iph->frag_off;
    cb->tos = iph->tos;
    cb->ttl = iph->ttl;
    cb->option_len = u8(iph_ihl(iph) * 4 - sizeof(iphdr));
    memset(cb->flow_label, 0, sizeof(cb->flow_label));
}

void xfrm6_extract_header(sk_buff* skb)
{
    const auto* ip6 = reinterpret_cast<const ipv6hdr*>(skb_network_header(skb));
    xfrm_mode_view* cb = XFRM_MODE_SKB_CB(skb);
    cb->header_len = sizeof(ipv6hdr);
    // The fixed IPv6 header has no identifier or fragment field. Recording IP_DF makes an IPv4
    // header built from these values forbid fragmentation, unless the state sets
    // XFRM_STATE_NOPMTUDISC in tunnel mode.
    cb->id = be16{};
    cb->frag_off = cpu_to_be16(IP_DF);
    cb->tos = xfrm_ipv6_tclass(ip6);
    cb->ttl = ip6->hop_limit;
    cb->option_len = 0;
    memcpy(cb->flow_label, ip6->flow_lbl, 3);
}
EXPORT_SYMBOL(xfrm6_extract_header);

int xfrm_inner_mode_input(xfrm_state* x, sk_buff* skb)
{
    switch (x->props.mode) {
    case XFRM_MODE_TRANSPORT:
        if (x->props.family == AF_INET)
            return transport_input(x, skb, false);
        if (x->props.family == AF_INET6)
            return transport_input(x, skb, true);
        return -EOPNOTSUPP;
    case XFRM_MODE_TUNNEL:
    case XFRM_MODE_BEET:
        // props.family describes the outer header and so picks the extractor. The inner family is
        // found separately: from cb->protocol in tunnel mode, from the selector in BEET mode.
        if (x->props.family == AF_INET)
            xfrm4_extract_header(skb);
        else if (x->props.family == AF_INET6)
            xfrm6_extract_header(skb);
        else {
            WARN_ON_ONCE(1);
            return -EAFNOSUPPORT;
        }
        if (x->props.mode == XFRM_MODE_TUNNEL) {
            switch (XFRM_MODE_SKB_CB(skb)->protocol) {
            case IPPROTO_IPIP:
                return tunnel4_input(x, skb);
            case IPPROTO_IPV6:
                return tunnel6_input(x, skb);
            default:
                return -EINVAL;
            }
        }
        switch (x->selector.family) {
        case AF_INET:
            return beet4_input(x, skb);
        case AF_INET6:
            return beet6_input(x, skb);
        default:
            WARN_ON_ONCE(1);
            return -EAFNOSUPPORT;
        }
    default:
        WARN_ON_ONCE(1);
        return -EOPNOTSUPP;
    }
}

}  // namespace orvek
