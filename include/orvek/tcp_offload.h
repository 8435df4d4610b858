// TCP segmentation offload and receive aggregation over a network family,
// written once for both: the checks of a segmentation buffer, the cut along
// a frag list with the addresses and ports made the first packet's again,
// the choice of frag-list aggregation for forwarded flows, and the
// completion of a merged packet. The protocol-independent merge and cut are
// TCP's own (tcp_gro_receive, tcp_gso_segment in orvek/tcp.h).
//
// A family passes its parts as the static members of a record:
//   hdr                          its network header type
//   GSO_TYPE                     its segmentation type bit (SKB_GSO_TCPV4/6)
//   net_hdr(skb)                 the packet's network header
//   addr_equal(a, b)             whether two addresses are the same
//   rewrite(seg, &ip, newip, &port, newport)
//                                one address and port of a segment set to
//                                the given ones, every checksum kept right
//   gro_iif(skb)                 the interface a received segment came in on
//   lookup_established(net, hdr, th, iif, sdif)
//                                the established socket of a received
//                                segment's flow, counted, or null
//   gro_checksum_ok(skb)         the received segment's checksum is good, or
//                                need not be checked here
//   gro_pseudo(skb, thoff, len)  the pseudo-header sum (folded, not
//                                complemented) of a merged packet
//   gro_gso_type(skb)            the segmentation type bits a merged packet
//                                takes
//   send_check(skb)              a partial checksum set up from the
//                                pseudo-header of the whole buffer
//
// The steps are templates so that the receive path makes no indirect call.
#pragma once

#include <orvek/compiler.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gro.h>
#include <orvek/inet_hashtables.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/tcp.h>

namespace orvek {

// After cutting along the frag list: when the packets were rewritten on
// the way (NAT), every later segment takes the first's addresses and ports.
template <typename Family>
sk_buff* tcp_gso_segment_list_csum(sk_buff* segs)
{
    sk_buff* seg = segs;
    // A list of one segment has nothing to make consistent.
    if (!seg->next)
        return segs;
    const tcphdr* th = tcp_hdr(seg);
    const auto* iph = Family::net_hdr(seg);
    const tcphdr* th2 = tcp_hdr(seg->next);
    const auto* iph2 = Family::net_hdr(seg->next);
    if (tcp_port_pair(th) == tcp_port_pair(th2) && Family::addr_equal(iph->saddr, iph2->saddr) &&
        Family::addr_equal(iph->daddr, iph2->daddr))
        return segs;
    while ((seg = seg->next)) {
        tcphdr* t2 = tcp_hdr(seg);
        auto* i2 = Family::net_hdr(seg);
        Family::rewrite(seg, &i2->saddr, iph->saddr, &t2->source, th->source);
        Family::rewrite(seg, &i2->daddr, iph->daddr, &t2->dest, th->dest);
    }
    return segs;
}

// Whether a local established socket would take the received segment's
// flow, as input would find it (the reference the lookup takes is dropped
// at once).
template <typename Family>
bool tcp_gro_has_local_socket(const sk_buff* skb, const typename Family::hdr* iph, const tcphdr* th)
{
    net* n = dev_net(skb->dev);
    int iif = Family::gro_iif(skb);
    int sdif = 0;
    if (netif_is_l3_slave(skb->dev)) {
        sdif = iif;
        iif = l3mdev_master_ifindex_by_index(n, iif);
    }
    struct sock* sk = Family::lookup_established(n, iph, th, iif, sdif);
    if (!sk)
        return false;
    sock_gen_put(sk);
    return true;
}

// Frag-list aggregation is for forwarded flows: a held packet of the flow
// passes its choice on; the first packet of a flow takes it only when no
// local socket would take the flow.
template <typename Family>
void tcp_check_fraglist_gro(list_head* head, sk_buff* skb, tcphdr* th)
{
    if (!(skb->dev->features & NETIF_F_GRO_FRAGLIST))
        return;
    if (sk_buff* p = tcp_gro_lookup(head, th)) {
        NAPI_GRO_CB(skb)->is_flist = NAPI_GRO_CB(p)->is_flist;
        return;
    }
    using hdr = typename Family::hdr;
    const auto* iph = static_cast<const hdr*>(skb_gro_network_header(skb, sizeof(hdr)));
    NAPI_GRO_CB(skb)->is_flist = !tcp_gro_has_local_socket<Family>(skb, iph, th);
}

// Splits a segmentation buffer of the family: along its frag list when it
// holds whole received packets, else by TCP's cut from a partial checksum.
// The segments, null when the device takes the buffer, or an error pointer.
template <typename Family>
sk_buff* tcp_family_gso_segment(sk_buff* skb, netdev_features_t features)
{
    if (!(skb_shinfo(skb)->gso_type & Family::GSO_TYPE))
        return ERR_PTR<sk_buff>(-EINVAL);
    if (!pskb_may_pull(skb, sizeof(tcphdr)))
        return ERR_PTR<sk_buff>(-EINVAL);

    if (skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST) {
        // A list of whole segments as received: cut along the list when
        // the head holds exactly one and the source is trusted.
        const tcphdr* th = tcp_hdr(skb);
        if (skb_pagelen(skb) - __tcp_hdrlen(th) == skb_shinfo(skb)->gso_size &&
            !(skb_shinfo(skb)->gso_type & SKB_GSO_DODGY)) {
            skb = skb_segment_list(skb, features, unsigned(skb->network_header - skb->mac_header));
            if (IS_ERR(skb))
                return skb;
            return tcp_gso_segment_list_csum<Family>(skb);
        }
        skb->ip_summed = CHECKSUM_NONE;
    }

    if (unlikely(skb->ip_summed != CHECKSUM_PARTIAL)) {
        // Only the pseudo-header goes in now; the segments are summed
        // from there.
        tcp_hdr(skb)->check = be16{};
        skb->ip_summed = CHECKSUM_PARTIAL;
        Family::send_check(skb);
    }
    return tcp_gso_segment(skb, features);
}

// Takes a received segment of the family into aggregation: the held packet
// to pass up now, or null.
template <typename Family>
sk_buff* tcp_family_gro_receive(list_head* head, sk_buff* skb)
{
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    if (!cb->flush && !Family::gro_checksum_ok(skb)) {
        cb->flush = 1;
        return nullptr;
    }
    tcphdr* th = tcp_gro_pull_header(skb);
    if (!th) {
        cb->flush = 1;
        return nullptr;
    }
    tcp_check_fraglist_gro<Family>(head, skb, th);
    return tcp_gro_receive(head, skb, th);
}

// Makes a merged packet with its TCP header at thoff look like a
// segmentation buffer of the family to the layers above.
template <typename Family>
int tcp_family_gro_complete(sk_buff* skb, int thoff)
{
    if (NAPI_GRO_CB(skb)->is_flist) {
        skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | Family::GSO_TYPE;
        skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
        skb_incr_checksum_unnecessary(skb);
        return 0;
    }
    // The pseudo-header sum for the whole, as a partial checksum wants it.
    auto* th = reinterpret_cast<tcphdr*>(skb->data + thoff);
    th->check = cpu_to_be16(Family::gro_pseudo(skb, thoff, skb->len - unsigned(thoff)));
    skb_shinfo(skb)->gso_type |= Family::gro_gso_type(skb);
    return tcp_gro_complete(skb);
}

}  // namespace orvek
