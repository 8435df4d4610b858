// UDPv6 segmentation, receive offload and checksums: the receive-side
// checksum set-up of UDP and UDP-Lite datagrams (zero checksums left to the
// socket) and the transmit-side checksum of tunnel senders.
//
// TODO(interim): segmentation and receive offload are not built yet; until
// they are, nothing is segmented or merged and no offload is registered.
#include <orvek/checksum.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>
#include <orvek/udp.h>
#include <orvek/udp6.h>
#include <orvek/udp_cb.h>

namespace orvek {

sk_buff* udp6_ufo_fragment(sk_buff* skb, netdev_features_t features)
{
    return ERR_PTR<sk_buff>(-EINVAL);
}

sk_buff* udp6_gro_receive(list_head* head, sk_buff* skb)
{
    return nullptr;
}

int udp6_gro_complete(sk_buff* skb, int nhoff)
{
    return -ENOSYS;
}

int udpv6_offload_init()
{
    return -1;
}

int udpv6_offload_exit()
{
    return -1;
}

// ---- Checksums ----

namespace {

// Buffers up to this length have their checksum verified on arrival.
constexpr unsigned UDP_CSUM_EARLY_MAX = 76;

bool csum_unnecessary_mark(const sk_buff* skb)
{
    return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid ||
           (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0);
}

// One level of the checksum-unnecessary mark is used up.
void decr_csum_unnecessary(sk_buff* skb)
{
    if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
        if (skb->csum_level == 0)
            skb->ip_summed = CHECKSUM_NONE;
        else
            skb->csum_level--;
    }
}

// UDP-Lite's coverage field. 0, or 1 for a checksum or coverage error.
int udplite6_checksum_init(sk_buff* skb, const udphdr* uh)
{
    // UDP-Lite always carries a checksum.
    if (uh->check == 0)
        return 1;
    u16 cscov = be16_to_cpu(uh->len);
    if (cscov == 0) {
        // Full coverage.
    } else if (cscov < 8 || cscov > skb->len) {
        return 1;
    } else if (cscov < skb->len) {
        UDP_SKB_CB(skb)->partial_cov = 1;
        UDP_SKB_CB(skb)->cscov = cscov;
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->ip_summed = CHECKSUM_NONE;
        skb->csum_valid = 0;
    }
    return 0;
}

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
        if (udplite6_checksum_init(skb, uh))
            return 1;
        if (UDP_SKB_CB(skb)->partial_cov) {
            // Verified once the socket is known.
            skb->csum = csum_ipv6_nofold(&iph->saddr, &iph->daddr, skb->len, u8(proto), 0);
            return 0;
        }
    }
    // A zero checksum passes here: the socket decides (RFC 6936).
    if (csum_unnecessary_mark(skb) || uh->check == 0) {
        skb->csum_valid = 1;
        decr_csum_unnecessary(skb);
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

}  // namespace orvek
