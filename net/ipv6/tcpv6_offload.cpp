// TCP over IPv6 receive aggregation and segmentation: the IPv6 side of the
// TCP offload record (next header 6).
//
// The steps both families take are written once (orvek/tcp_offload.h);
// here are IPv6's parts: the checksums taken against the IPv6
// pseudo-header, forwarded flows told from local ones by the established
// table, and the address rewrite of a frag-list aggregate's packets.
#include <orvek/checksum.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gro.h>
#include <orvek/inet.h>
#include <orvek/inet6_hashtables.h>
#include <orvek/inet_hashtables.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/tcp6.h>
#include <orvek/tcp_offload.h>

namespace orvek {

namespace {

// The pseudo-header sum a partial checksum starts from (folded, not
// complemented: the device or the segmenter adds the data and complements).
u16 tcp6_pseudo(const in6_addr* saddr, const in6_addr* daddr, u32 len)
{
    return csum_fold16(csum_ipv6_nofold(saddr, daddr, len, IPPROTO_TCP, 0));
}

// IPv6's parts of the family steps (orvek/tcp_offload.h).
struct tcp_v6_offload_family {
    using hdr = ipv6hdr;
    static constexpr u32 GSO_TYPE = SKB_GSO_TCPV6;
    static ipv6hdr* net_hdr(const sk_buff* skb) { return ipv6_hdr(skb); }
    static bool addr_equal(const in6_addr& a, const in6_addr& b) { return ipv6_addr_equal(&a, &b); }

    // IPv6 has no header checksum: only TCP's is kept right.
    static void rewrite(sk_buff* seg, in6_addr* oldip, const in6_addr& newip, be16* oldport, be16 newport)
    {
        tcphdr* th = tcp_hdr(seg);
        inet_proto_csum_replace16(&th->check, seg, oldip->s6_addr32, newip.s6_addr32, true);
        inet_proto_csum_replace2(&th->check, seg, *oldport, newport, false);
        *oldport = newport;
        *oldip = newip;
    }

    static int gro_iif(const sk_buff* skb) { return skb->dev->ifindex; }

    static struct sock* lookup_established(net* n, const ipv6hdr* hdr, const tcphdr* th, int iif, int sdif)
    {
        return __inet6_lookup_established(n, n->ipv4.tcp_death_row.hashinfo, &hdr->saddr, th->source, &hdr->daddr,
                                          be16_to_cpu(th->dest), iif, sdif);
    }

    static bool gro_checksum_ok(sk_buff* skb)
    {
        const auto* hdr = static_cast<const ipv6hdr*>(skb_gro_network_header(skb, sizeof(ipv6hdr)));
        __wsum pseudo = csum_ipv6_nofold(&hdr->saddr, &hdr->daddr, skb_gro_len(skb), IPPROTO_TCP, 0);
        return !skb_gro_checksum_validate(skb, true, pseudo);
    }

    static u16 gro_pseudo(const sk_buff* skb, int, unsigned len)
    {
        return tcp6_pseudo(&ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr, len);
    }

    static u32 gro_gso_type(const sk_buff*) { return SKB_GSO_TCPV6; }

    static void send_check(sk_buff* skb)
    {
        const ipv6hdr* iph = ipv6_hdr(skb);
        tcp_hdr(skb)->check = cpu_to_be16(tcp6_pseudo(&iph->saddr, &iph->daddr, skb->len));
        skb->csum_start = u16(skb_transport_header(skb) - skb->head);
        skb->csum_offset = offsetof(tcphdr, check);
    }
};

}  // namespace

sk_buff* tcp6_gro_receive(list_head* head, sk_buff* skb)
{
    return tcp_family_gro_receive<tcp_v6_offload_family>(head, skb);
}

int tcp6_gro_complete(sk_buff* skb, int thoff) { return tcp_family_gro_complete<tcp_v6_offload_family>(skb, thoff); }

sk_buff* tcp6_gso_segment(sk_buff* skb, netdev_features_t features)
{
    return tcp_family_gso_segment<tcp_v6_offload_family>(skb, features);
}

namespace {

const net_offload tcpv6_offload = {
    .callbacks = {.gso_segment = tcp6_gso_segment, .gro_receive = tcp6_gro_receive, .gro_complete = tcp6_gro_complete},
};

}  // namespace

int tcpv6_offload_init() { return inet6_add_offload(&tcpv6_offload, IPPROTO_TCP); }

}  // namespace orvek
