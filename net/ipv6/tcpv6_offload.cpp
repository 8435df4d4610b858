// TCP over IPv6 receive aggregation and segmentation: the IPv6 side of the
// TCP offload record (next header 6).
//
// The protocol-independent merge and cut are TCP's (net/ipv4/tcp_offload.cpp);
// here the checksums are taken against the IPv6 pseudo-header, forwarded
// flows are told from local ones by the established table, and frag-list
// aggregates are cut back along their list with every packet given the
// first one's addresses and ports when they were rewritten on the way.
#include <orvek/checksum.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gro.h>
#include <orvek/inet.h>
#include <orvek/inet6_hashtables.h>
#include <orvek/inet_hashtables.h>
#include <orvek/ipv6.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/tcp6.h>

namespace orvek {

namespace {

// The pseudo-header sum a partial checksum starts from (folded, not
// complemented: the device or the segmenter adds the data and complements).
u16 tcp6_pseudo(const in6_addr* saddr, const in6_addr* daddr, u32 len)
{
    return csum_fold16(csum_ipv6_nofold(saddr, daddr, len, IPPROTO_TCP, 0));
}

// Rewrites one address and port of a segment to the first segment's,
// keeping the TCP checksum right (IPv6 has no header checksum).
void tcp6_rewrite(sk_buff* seg, in6_addr* oldip, const in6_addr* newip, be16* oldport, be16 newport)
{
    tcphdr* th = tcp_hdr(seg);
    inet_proto_csum_replace16(&th->check, seg, oldip->s6_addr32, newip->s6_addr32, true);
    inet_proto_csum_replace2(&th->check, seg, *oldport, newport, false);
    *oldport = newport;
    *oldip = *newip;
}

sk_buff* tcp6_gso_segment_list_csum(sk_buff* segs)
{
    sk_buff* seg = segs;
    if (!seg->next)
        return segs;
    const tcphdr* th = tcp_hdr(seg);
    const ipv6hdr* iph = ipv6_hdr(seg);
    const tcphdr* th2 = tcp_hdr(seg->next);
    const ipv6hdr* iph2 = ipv6_hdr(seg->next);
    if (tcp_port_pair(th) == tcp_port_pair(th2) && ipv6_addr_equal(&iph->saddr, &iph2->saddr) &&
        ipv6_addr_equal(&iph->daddr, &iph2->daddr))
        return segs;
    while ((seg = seg->next)) {
        tcphdr* t2 = tcp_hdr(seg);
        ipv6hdr* i2 = ipv6_hdr(seg);
        tcp6_rewrite(seg, &i2->saddr, &iph->saddr, &t2->source, th->source);
        tcp6_rewrite(seg, &i2->daddr, &iph->daddr, &t2->dest, th->dest);
    }
    return segs;
}

sk_buff* __tcp6_gso_segment_list(sk_buff* skb, netdev_features_t features)
{
    skb = skb_segment_list(skb, features, unsigned(skb->network_header - skb->mac_header));
    if (IS_ERR(skb))
        return skb;
    return tcp6_gso_segment_list_csum(skb);
}

// Whether a local established socket would take the received segment's
// flow (the reference a lookup takes is dropped at once).
bool tcp6_has_local_socket(const sk_buff* skb, const ipv6hdr* hdr, const tcphdr* th)
{
    net* n = dev_net(skb->dev);
    int iif = skb->dev->ifindex;
    int sdif = 0;
    if (netif_is_l3_slave(skb->dev)) {
        sdif = iif;
        iif = l3mdev_master_ifindex_by_index(n, iif);
    }
    struct sock* sk = __inet6_lookup_established(n, n->ipv4.tcp_death_row.hashinfo, &hdr->saddr, th->source,
                                                 &hdr->daddr, be16_to_cpu(th->dest), iif, sdif);
    if (!sk)
        return false;
    sock_gen_put(sk);
    return true;
}

// Frag-list aggregation is for forwarded flows: a held packet of the flow
// passes its choice on; the first packet of a flow takes it only when no
// local socket would take the flow.
void tcp6_check_fraglist_gro(list_head* head, sk_buff* skb, tcphdr* th)
{
    if (!(skb->dev->features & NETIF_F_GRO_FRAGLIST))
        return;
    if (sk_buff* p = tcp_gro_lookup(head, th)) {
        NAPI_GRO_CB(skb)->is_flist = NAPI_GRO_CB(p)->is_flist;
        return;
    }
    const auto* hdr = static_cast<const ipv6hdr*>(skb_gro_network_header(skb, sizeof(ipv6hdr)));
    NAPI_GRO_CB(skb)->is_flist = !tcp6_has_local_socket(skb, hdr, th);
}

}  // namespace

sk_buff* tcp6_gro_receive(list_head* head, sk_buff* skb)
{
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    if (!cb->flush) {
        const auto* hdr = static_cast<const ipv6hdr*>(skb_gro_network_header(skb, sizeof(ipv6hdr)));
        __wsum pseudo = csum_ipv6_nofold(&hdr->saddr, &hdr->daddr, skb_gro_len(skb), IPPROTO_TCP, 0);
        if (skb_gro_checksum_validate(skb, true, pseudo)) {
            cb->flush = 1;
            return nullptr;
        }
    }
    tcphdr* th = tcp_gro_pull_header(skb);
    if (!th) {
        cb->flush = 1;
        return nullptr;
    }
    tcp6_check_fraglist_gro(head, skb, th);
    return tcp_gro_receive(head, skb, th);
}

int tcp6_gro_complete(sk_buff* skb, int thoff)
{
    if (NAPI_GRO_CB(skb)->is_flist) {
        skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_TCPV6;
        skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
        skb_incr_checksum_unnecessary(skb);
        return 0;
    }
    const ipv6hdr* iph = ipv6_hdr(skb);
    auto* th = reinterpret_cast<tcphdr*>(skb->data + thoff);
    th->check = cpu_to_be16(tcp6_pseudo(&iph->saddr, &iph->daddr, skb->len - unsigned(thoff)));
    skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV6;
    return tcp_gro_complete(skb);
}

sk_buff* tcp6_gso_segment(sk_buff* skb, netdev_features_t features)
{
    if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV6))
        return ERR_PTR<sk_buff>(-EINVAL);
    if (!pskb_may_pull(skb, sizeof(tcphdr)))
        return ERR_PTR<sk_buff>(-EINVAL);

    if (skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST) {
        // A list of whole segments as received: cut along the list when
        // the head holds exactly one and the source is trusted.
        const tcphdr* th = tcp_hdr(skb);
        if (skb_pagelen(skb) - __tcp_hdrlen(th) == skb_shinfo(skb)->gso_size &&
            !(skb_shinfo(skb)->gso_type & SKB_GSO_DODGY))
            return __tcp6_gso_segment_list(skb, features);
        skb->ip_summed = CHECKSUM_NONE;
    }

    if (unlikely(skb->ip_summed != CHECKSUM_PARTIAL)) {
        const ipv6hdr* iph = ipv6_hdr(skb);
        tcphdr* th = tcp_hdr(skb);
        // Only the pseudo-header goes in now; the segments are summed
        // from there.
        th->check = be16{};
        skb->ip_summed = CHECKSUM_PARTIAL;
        th->check = cpu_to_be16(tcp6_pseudo(&iph->saddr, &iph->daddr, skb->len));
        skb->csum_start = u16(skb_transport_header(skb) - skb->head);
        skb->csum_offset = offsetof(tcphdr, check);
    }
    return tcp_gso_segment(skb, features);
}

namespace {

const net_offload tcpv6_offload = {
    .callbacks = {.gso_segment = tcp6_gso_segment, .gro_receive = tcp6_gro_receive, .gro_complete = tcp6_gro_complete},
};

}  // namespace

int tcpv6_offload_init() { return inet6_add_offload(&tcpv6_offload, IPPROTO_TCP); }

}  // namespace orvek
