// UDP segmentation and receive offload both families share: one large UDP
// buffer split into wire datagrams (UDP segmentation and the segments of a
// UDP tunnel with its outer header rebuilt; the first steps of the older
// UDP fragmentation, whose last each family takes), and received datagrams
// of one flow merged into one buffer, by appending payloads or chaining
// whole packets, or handed to a tunnel socket's GRO hooks.
//
// Everything runs in softirq context on one buffer at a time; socket
// lookups are made under RCU and take no reference. The only shared state
// written is a sending socket's write allocation (atomic).
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/export.h>
#include <orvek/gro.h>
#include <orvek/inet.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/refcount.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/udp.h>

#include "udp_steps.h"

namespace orvek {

namespace {

constexpr unsigned UDP_CHECK_OFFSET = 6;
// Packets one receive aggregate may hold.
constexpr u16 UDP_GRO_CNT_MAX = 64;
constexpr unsigned IPV6_SADDR_OFFSET = 8, IPV6_DADDR_OFFSET = 24;

// Sets the length and checksum field of one segment's UDP header (check,
// as stored, holds the pseudo-header sum for that length), then completes
// the checksum in software or leaves it to the device.
void udp_seg_finish(sk_buff* seg, udphdr* uh, be16 newlen, u16 check)
{
    uh->len = newlen;
    uh->check = check;
    __wsum res = u16(~udp_field_host(check));
    if (seg->ip_summed == CHECKSUM_PARTIAL) {
        // Remote checksum offload keeps the state the tunnel set up.
        if (!seg->remote_csum_offload)
            gso_reset_checksum(seg, res);
        return;
    }
    u16 sum = gso_make_checksum(seg, res);
    uh->check = udp_field(sum ? sum : CSUM_MANGLED_0);
}

// ---- Fragment lists -----------------------------------------------------------

// Every later packet of a split fragment list gets the first packet's
// addresses and ports (they may have been rewritten one by one on the way).
sk_buff* udpv4_segment_list_csum(sk_buff* segs)
{
    sk_buff* seg = segs;
    udphdr* uh = udp_hdr(seg);
    iphdr* iph = ip_hdr(seg);
    // A list of one packet has nothing to make consistent.
    if (!seg->next)
        return segs;
    if (uh->dest == udp_hdr(seg->next)->dest && uh->source == udp_hdr(seg->next)->source &&
        iph->daddr == ip_hdr(seg->next)->daddr && iph->saddr == ip_hdr(seg->next)->saddr)
        return segs;
    while ((seg = seg->next)) {
        udphdr* uh2 = udp_hdr(seg);
        iphdr* iph2 = ip_hdr(seg);
        __udpv4_gso_segment_csum(seg, &iph2->saddr, &iph->saddr, &uh2->source, &uh->source);
        __udpv4_gso_segment_csum(seg, &iph2->daddr, &iph->daddr, &uh2->dest, &uh->dest);
    }
    return segs;
}

be32* ipv6_addr_at(const sk_buff* skb, unsigned offset)
{
    return reinterpret_cast<be32*>(skb_network_header(skb) + offset);
}

sk_buff* udpv6_segment_list_csum(sk_buff* segs)
{
    sk_buff* seg = segs;
    udphdr* uh = udp_hdr(seg);
    if (!seg->next)
        return segs;
    be32* saddr = ipv6_addr_at(seg, IPV6_SADDR_OFFSET);
    be32* daddr = ipv6_addr_at(seg, IPV6_DADDR_OFFSET);
    if (uh->dest == udp_hdr(seg->next)->dest && uh->source == udp_hdr(seg->next)->source &&
        !memcmp(daddr, ipv6_addr_at(seg->next, IPV6_DADDR_OFFSET), 16) &&
        !memcmp(saddr, ipv6_addr_at(seg->next, IPV6_SADDR_OFFSET), 16))
        return segs;
    while ((seg = seg->next)) {
        udphdr* uh2 = udp_hdr(seg);
        __udpv6_gso_segment_csum(seg, ipv6_addr_at(seg, IPV6_SADDR_OFFSET), saddr, &uh2->source, &uh->source);
        __udpv6_gso_segment_csum(seg, ipv6_addr_at(seg, IPV6_DADDR_OFFSET), daddr, &uh2->dest, &uh->dest);
    }
    return segs;
}

sk_buff* udp_gso_segment_list(sk_buff* skb, netdev_features_t features, bool is_ipv6)
{
    unsigned mss = skb_shinfo(skb)->gso_size;
    skb = skb_segment_list(skb, features, unsigned(skb->network_header - skb->mac_header));
    if (IS_ERR(skb))
        return skb;
    udp_hdr(skb)->len = cpu_to_be16(u16(UDP_HLEN + mss));
    return is_ipv6 ? udpv6_segment_list_csum(skb) : udpv4_segment_list_csum(skb);
}

// A fragment list whose geometry changed is cut as one buffer: linear, with
// a partial checksum over the UDP header and the pseudo-header sum in it.
int udp_gso_flatten_list(sk_buff* gso_skb, bool is_ipv6)
{
    int err = skb_linearize(gso_skb);
    if (err)
        return err;
    gso_skb->csum_start = u16(skb_transport_header(gso_skb) - gso_skb->head);
    gso_skb->csum_offset = u16(UDP_CHECK_OFFSET);
    gso_skb->ip_summed = CHECKSUM_PARTIAL;
    udphdr* uh = udp_hdr(gso_skb);
    __wsum pseudo;
    if (is_ipv6) {
        u8 ph[40] = {};
        memcpy(ph, ipv6_addr_at(gso_skb, IPV6_SADDR_OFFSET), 32);
        u32 len = gso_skb->len;
        ph[32] = u8(len >> 24), ph[33] = u8(len >> 16), ph[34] = u8(len >> 8), ph[35] = u8(len);
        ph[39] = IPPROTO_UDP;
        pseudo = csum_partial(ph, 40, 0);
    } else {
        const iphdr* iph = ip_hdr(gso_skb);
        pseudo = csum_tcpudp_nofold(iph->saddr, iph->daddr, gso_skb->len, IPPROTO_UDP, 0);
    }
    uh->check = udp_field(csum_fold16(pseudo));
    return 0;
}

// ---- Write-memory charge of the segments ----------------------------------------

void udp_gso_recharge(struct sock* sk, unsigned sum_truesize, unsigned old_truesize)
{
    int delta = int(sum_truesize) - int(old_truesize);
    if (likely(delta >= 0))
        refcount_add(delta, &sk->sk_wmem_alloc);
    else
        WARN_ON_ONCE(refcount_sub_and_test(-delta, &sk->sk_wmem_alloc));
}

}  // namespace

// ---- Helpers of every segmenter ----

u16 gso_make_checksum(sk_buff* skb, __wsum res)
{
    unsigned char* csum_start = skb_transport_header(skb);
    int plen = int(skb->head + SKB_GSO_CB(skb)->csum_start - csum_start);
    __wsum partial = SKB_GSO_CB(skb)->csum;
    SKB_GSO_CB(skb)->csum = res;
    SKB_GSO_CB(skb)->csum_start = u16(csum_start - skb->head);
    return csum_fold(csum_partial(csum_start, plen, partial));
}

void __udpv4_gso_segment_csum(sk_buff* seg, be32* oldip, const be32* newip, be16* oldport, const be16* newport)
{
    if (*oldip == *newip && *oldport == *newport)
        return;
    udphdr* uh = udp_hdr(seg);
    iphdr* iph = ip_hdr(seg);
    if (uh->check) {
        auto* check = reinterpret_cast<be16*>(&uh->check);
        inet_proto_csum_replace4(check, seg, *oldip, *newip, true);
        inet_proto_csum_replace2(check, seg, *oldport, *newport, false);
        if (!uh->check)
            uh->check = udp_field(CSUM_MANGLED_0);
    }
    *oldport = *newport;
    csum_replace4(&iph->check, *oldip, *newip);
    *oldip = *newip;
}

void __udpv6_gso_segment_csum(sk_buff* seg, be32* oldip, const be32* newip, be16* oldport, const be16* newport)
{
    if (!memcmp(oldip, newip, 16) && *oldport == *newport)
        return;
    udphdr* uh = udp_hdr(seg);
    if (uh->check) {
        auto* check = reinterpret_cast<be16*>(&uh->check);
        inet_proto_csum_replace16(check, seg, oldip, newip, true);
        inet_proto_csum_replace2(check, seg, *oldport, *newport, false);
        if (!uh->check)
            uh->check = udp_field(CSUM_MANGLED_0);
    }
    *oldport = *newport;
    memcpy(oldip, newip, 16);
}

sk_buff* __udp_gso_segment(sk_buff* gso_skb, netdev_features_t features, bool is_ipv6)
{
    struct sock* sk = gso_skb->sk;
    unsigned mss = skb_shinfo(gso_skb)->gso_size;
    if (gso_skb->len <= UDP_HLEN + mss)
        return ERR_PTR<sk_buff>(-EINVAL);
    if (unlikely(gso_skb->head + gso_skb->csum_start != skb_transport_header(gso_skb) &&
                 !(skb_shinfo(gso_skb)->gso_type & SKB_GSO_FRAGLIST)))
        return ERR_PTR<sk_buff>(-EINVAL);
    // Without a partial checksum the device cannot be trusted to finish
    // one: everything is done in software.
    if (gso_skb->ip_summed != CHECKSUM_PARTIAL)
        features &= ~(NETIF_F_GSO_UDP_L4 | NETIF_F_CSUM_MASK);
    if (skb_gso_ok(gso_skb, features | NETIF_F_GSO_ROBUST)) {
        // The count may come from an untrusted source: recompute it.
        skb_shinfo(gso_skb)->gso_segs = u16((gso_skb->len - UDP_HLEN + mss - 1) / mss);
        return nullptr;
    }
    if (skb_shinfo(gso_skb)->gso_type & SKB_GSO_FRAGLIST) {
        if (skb_pagelen(gso_skb) - UDP_HLEN == mss && !(skb_shinfo(gso_skb)->gso_type & SKB_GSO_DODGY))
            return udp_gso_segment_list(gso_skb, features, is_ipv6);
        int err = udp_gso_flatten_list(gso_skb, is_ipv6);
        if (err)
            return ERR_PTR<sk_buff>(err);
    }

    skb_pull(gso_skb, UDP_HLEN);
    // The socket's charge is handed out to the segments below, not to the
    // last one alone.
    bool copy_dtor = gso_skb->destructor == sock_wfree;
    if (copy_dtor) {
        gso_skb->destructor = nullptr;
        gso_skb->sk = nullptr;
    }
    sk_buff* segs = skb_segment(gso_skb, features);
    if (IS_ERR_OR_NULL(segs)) {
        if (copy_dtor) {
            gso_skb->destructor = sock_wfree;
            gso_skb->sk = sk;
        }
        return segs;
    }
    // Partial and frag-list segmentation leave GSO buffers of whole MSS
    // multiples.
    if (skb_is_gso(segs))
        mss *= skb_shinfo(segs)->gso_segs;

    sk_buff* seg = segs;
    udphdr* uh = udp_hdr(seg);
    skb_shinfo(seg)->ts_key = skb_shinfo(gso_skb)->ts_key;
    skb_shinfo(seg)->tx_flags |= u8(skb_shinfo(gso_skb)->tx_flags & SKBTX_ANY_TSTAMP);

    be16 newlen = cpu_to_be16(u16(UDP_HLEN + mss));
    u16 check = csum16_add(csum16_sub(uh->check, u16(uh->len)), u16(newlen));
    unsigned sum_truesize = 0;
    for (;;) {
        if (copy_dtor) {
            seg->destructor = sock_wfree;
            seg->sk = sk;
            sum_truesize += seg->truesize;
        }
        if (!seg->next)
            break;
        udp_seg_finish(seg, uh, newlen, check);
        seg = seg->next;
        uh = udp_hdr(seg);
    }
    // The last segment may be shorter.
    newlen = cpu_to_be16(u16(skb_tail_pointer(seg) - skb_transport_header(seg) + seg->data_len));
    check = csum16_add(csum16_sub(uh->check, u16(uh->len)), u16(newlen));
    udp_seg_finish(seg, uh, newlen, check);

    // The GSO layer's offload check accepts software checksums only on a
    // buffer marked as needing none.
    if (gso_skb->ip_summed == CHECKSUM_NONE)
        gso_skb->ip_summed = CHECKSUM_UNNECESSARY;
    if (copy_dtor)
        udp_gso_recharge(sk, sum_truesize, gso_skb->truesize);
    return segs;
}

namespace {

// Puts the outer headers back after the inner segmenter failed.
void udp_tunnel_unwind(sk_buff* skb, be16 protocol, unsigned pulled, u16 mac_offset, u16 mac_len)
{
    skb->protocol = protocol;
    skb->encapsulation = 1;
    skb_push(skb, pulled);
    skb_reset_transport_header(skb);
    skb->mac_header = mac_offset;
    skb->network_header = u16(skb->mac_header + mac_len);
    skb->mac_len = mac_len;
}

using gso_segment_fn = sk_buff* (*)(sk_buff* skb, netdev_features_t features);

struct udp_tunnel_state {
    be16 protocol;
    u16 mac_len;
    bool need_csum, remcsum, offload_csum;
    __wsum partial;
};

// Rebuilds the outer headers of one inner segment.
void udp_tunnel_fix_segment(sk_buff* skb, const udp_tunnel_state& t, unsigned outer_hlen, unsigned udp_offset,
                            bool gso_partial)
{
    if (t.remcsum)
        skb->ip_summed = CHECKSUM_NONE;
    skb_gso_restore_outer(skb, t.mac_len, t.protocol, outer_hlen, udp_offset);
    unsigned len = skb->len - udp_offset;
    udphdr* uh = udp_hdr(skb);
    if (gso_partial && skb_is_gso(skb))
        uh->len = cpu_to_be16(u16(skb_shinfo(skb)->gso_size + unsigned(SKB_GSO_CB(skb)->data_offset) +
                                  unsigned(skb->head - reinterpret_cast<unsigned char*>(uh))));
    else
        uh->len = cpu_to_be16(u16(len));
    if (!t.need_csum)
        return;
    uh->check = udp_field(csum_fold16(csum_add(t.partial, len)));
    if (skb->encapsulation || !t.offload_csum) {
        u16 sum = gso_make_checksum(skb, u16(~udp_field_host(uh->check)));
        uh->check = udp_field(sum ? sum : CSUM_MANGLED_0);
    } else {
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = u16(skb_transport_header(skb) - skb->head);
        skb->csum_offset = u16(UDP_CHECK_OFFSET);
    }
}

sk_buff* udp_tunnel_segment(sk_buff* skb, netdev_features_t features, gso_segment_fn inner_segment,
                            be16 new_protocol, bool is_ipv6)
{
    int tnl_hlen = int(skb->head + skb->inner_mac_header - skb_transport_header(skb));
    if (tnl_hlen < int(UDP_HLEN) || unlikely(!pskb_may_pull(skb, unsigned(tnl_hlen))))
        return ERR_PTR<sk_buff>(-EINVAL);
    udphdr* uh = udp_hdr(skb);
    u16 mac_offset = skb->mac_header;
    udp_tunnel_state t{.protocol = skb->protocol, .mac_len = skb->mac_len};
    // The old length comes out of the pseudo-header sum; the buffer's length
    // is used, as the header's field may not hold it.
    u32 old_len = (skb_shinfo(skb)->gso_type & SKB_GSO_PARTIAL) ? be16_to_cpu(uh->len) : skb->len;
    t.partial = csum_sub(be16_to_cpu(be16(uh->check)), old_len);

    skb->encapsulation = 0;
    SKB_GSO_CB(skb)->encap_level = 0;
    skb_pull(skb, unsigned(tnl_hlen));
    skb_reset_mac_header(skb);
    int inner_nhoff = int(skb->head + skb->inner_network_header - skb->data);
    skb_set_network_header(skb, inner_nhoff);
    skb->transport_header = skb->inner_transport_header;
    skb->mac_len = u16(inner_nhoff);
    skb->protocol = new_protocol;

    t.need_csum = (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_TUNNEL_CSUM) != 0;
    skb->encap_hdr_csum = t.need_csum;
    t.remcsum = (skb_shinfo(skb)->gso_type & SKB_GSO_TUNNEL_REMCSUM) != 0;
    skb->remote_csum_offload = t.remcsum;
    // No route carries an IPsec transform; a secure path marks a buffer
    // that needs one.
    bool need_ipsec = skb_ext_exist(skb, SKB_EXT_SEC_PATH);
    netdev_features_t dev_features = skb->dev ? skb->dev->features : 0;
    netdev_features_t outer_csum = NETIF_F_HW_CSUM | (is_ipv6 ? NETIF_F_IPV6_CSUM : NETIF_F_IP_CSUM);
    t.offload_csum = t.need_csum && !need_ipsec && (dev_features & outer_csum);

    features &= skb->dev ? skb->dev->hw_enc_features : 0;
    if (!t.need_csum)
        features &= ~NETIF_F_SCTP_CRC;
    // Only the outer checksum is offloaded from here on.
    if (t.remcsum) {
        features &= ~NETIF_F_CSUM_MASK;
        if (!t.need_csum || t.offload_csum)
            features |= NETIF_F_HW_CSUM;
    }

    sk_buff* segs = inner_segment(skb, features);
    if (IS_ERR_OR_NULL(segs)) {
        udp_tunnel_unwind(skb, t.protocol, unsigned(tnl_hlen), mac_offset, t.mac_len);
        return segs;
    }
    bool gso_partial = (skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL) != 0;
    unsigned outer_hlen = unsigned(int(skb->mac_header) - SKB_GSO_CB(skb)->mac_offset);
    unsigned udp_offset = outer_hlen - unsigned(tnl_hlen);
    for (sk_buff* s = segs; s; s = s->next)
        udp_tunnel_fix_segment(s, t, outer_hlen, udp_offset, gso_partial);
    return segs;
}

}  // namespace

sk_buff* skb_udp_tunnel_segment(sk_buff* skb, netdev_features_t features, bool is_ipv6)
{
    rcu_read_guard rcu;
    if (!skb->inner_proto_is_ipproto)
        return udp_tunnel_segment(skb, features, skb_mac_gso_segment, skb->inner_protocol, is_ipv6);
    const net_offload* ops =
        rcu_dereference(is_ipv6 ? inet6_offloads[skb->inner_ipproto] : inet_offloads[skb->inner_ipproto]);
    if (!ops || !ops->callbacks.gso_segment)
        return ERR_PTR<sk_buff>(-EINVAL);
    return udp_tunnel_segment(skb, features, ops->callbacks.gso_segment, skb->protocol, is_ipv6);
}

udp_ufo_step udp_ufo_prologue(sk_buff* skb, netdev_features_t features, bool is_ipv6)
{
    u32 gso_type = skb_shinfo(skb)->gso_type;
    if (skb->encapsulation && (gso_type & UDP_GSO_TUNNEL_TYPES))
        return udp_ufo_step::result(skb_udp_tunnel_segment(skb, features, is_ipv6));
    if (!(gso_type & (SKB_GSO_UDP | SKB_GSO_UDP_L4)) || !pskb_may_pull(skb, UDP_HLEN))
        return udp_ufo_step::result(ERR_PTR<sk_buff>(-EINVAL));
    if (gso_type & SKB_GSO_UDP_L4)
        return udp_ufo_step::result(__udp_gso_segment(skb, features, is_ipv6));
    if (unlikely(skb->len <= skb_shinfo(skb)->gso_size))
        return udp_ufo_step::result(ERR_PTR<sk_buff>(-EINVAL));
    return udp_ufo_step::fragment();
}

// ---- Receive coalescing -------------------------------------------------------------

namespace {

bool udp_ports_equal(const udphdr* a, const udphdr* b) { return a->source == b->source && a->dest == b->dest; }

sk_buff* udp_gro_receive_segment(list_head* head, sk_buff* skb)
{
    unsigned off = skb_gro_offset(skb);
    auto* uh = static_cast<udphdr*>(skb_gro_header(skb, off + UDP_HLEN, off));
    // Only checksummed datagrams merge, as segmentation always makes one.
    if (!uh || !uh->check) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    // Padded or inconsistent datagrams are not merged.
    unsigned ulen = be16_to_cpu(uh->len);
    if (ulen <= UDP_HLEN || ulen != skb_gro_len(skb)) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    skb_gro_pull(skb, UDP_HLEN);

    for (sk_buff& held : list_entries<&sk_buff::list>(head)) {
        sk_buff* p = &held;
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        const udphdr* uh2 = udp_hdr(p);
        if (!udp_ports_equal(uh, uh2)) {
            NAPI_GRO_CB(p)->same_flow = 0;
            continue;
        }
        if (NAPI_GRO_CB(skb)->is_flist != NAPI_GRO_CB(p)->is_flist) {
            NAPI_GRO_CB(skb)->flush = 1;
            return p;
        }
        int flush = gro_network_flush(p);
        unsigned held_len = be16_to_cpu(uh2->len);
        int ret = 0;
        // A longer datagram, or a flush, completes the aggregate; the first
        // shorter one still joins it and then closes it.
        if (ulen > held_len || flush)
            return p;
        if (NAPI_GRO_CB(skb)->is_flist) {
            if (!pskb_may_pull(skb, skb_gro_offset(skb)) || skb->ip_summed != p->ip_summed ||
                skb->csum_level != p->csum_level) {
                NAPI_GRO_CB(skb)->flush = 1;
                return nullptr;
            }
            ret = skb_gro_receive_list(p, skb);
        } else {
            skb_gro_postpull_rcsum(skb, uh, UDP_HLEN);
            ret = skb_gro_receive(p, skb);
        }
        if (ret || ulen != held_len || NAPI_GRO_CB(p)->count >= UDP_GRO_CNT_MAX)
            return p;
        return nullptr;
    }
    // The first of its flow: held, no flush needed.
    return nullptr;
}

}  // namespace

namespace {

// A packet the coalescing does not take: flushed.
sk_buff* udp_gro_flush(napi_gro_cb* cb)
{
    cb->flush |= 1;
    return nullptr;
}

// The coalescing of a datagram no tunnel socket decapsulates: merged with
// its flow's (udp_gro_receive_segment) when its socket aggregates, when it
// is forwarded by a device that aggregates forwarded datagrams, or as a
// fragment list where the device chains whole packets and the socket does
// not aggregate; else flushed.
sk_buff* udp_gro_receive_plain(list_head* head, sk_buff* skb, struct sock* sk)
{
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    // A packet encapsulated in a tunnel nobody here decapsulates would
    // corrupt the inner stream.
    if (skb->encapsulation)
        return udp_gro_flush(cb);
    if (skb->dev->features & NETIF_F_GRO_FRAGLIST)
        cb->is_flist = sk ? !udp_test_bit(UDP_FLAGS_GRO_ENABLED, sk) : 1;
    bool merges = (!sk && (skb->dev->features & NETIF_F_GRO_UDP_FWD)) ||
                  (sk && udp_test_bit(UDP_FLAGS_GRO_ENABLED, sk)) || cb->is_flist;
    if (!merges || ++cb->recursion_counter == GRO_RECURSION_LIMIT)
        return udp_gro_flush(cb);
    return udp_gro_receive_segment(head, skb);
}

// The coalescing of a datagram to the tunnel socket sk: held packets of
// other ports, or with a checksum where it has none or the other way
// round, leave its flow, its UDP header is pulled and the socket's GRO
// hook takes the inner packet. The packet passes a tunnel's GRO once.
sk_buff* udp_gro_receive_tunnel(list_head* head, sk_buff* skb, udphdr* uh, struct sock* sk)
{
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    cb->encap_mark = 1;
    for (sk_buff& held : list_entries<&sk_buff::list>(head)) {
        sk_buff* p = &held;
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        const auto* uh2 = reinterpret_cast<const udphdr*>(p->data + skb_gro_offset(skb));
        if (!udp_ports_equal(uh, uh2) || (!uh->check != !uh2->check))
            NAPI_GRO_CB(p)->same_flow = 0;
    }
    skb_gro_pull(skb, UDP_HLEN);
    skb_gro_postpull_rcsum(skb, uh, UDP_HLEN);
    if (++cb->recursion_counter == GRO_RECURSION_LIMIT)
        return udp_gro_flush(cb);
    return udp_sk(sk)->gro_receive(sk, head, skb);
}

}  // namespace

sk_buff* udp_gro_receive(list_head* head, sk_buff* skb, udphdr* uh, struct sock* sk)
{
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    cb->is_flist = 0;
    if (!sk || !udp_sk(sk)->gro_receive)
        return udp_gro_receive_plain(head, skb, sk);
    // A tunnel's GRO takes a packet once, and one whose checksum is known
    // good or absent.
    if (cb->encap_mark || (uh->check && skb->ip_summed != CHECKSUM_PARTIAL && cb->csum_cnt == 0 && !cb->csum_valid))
        return udp_gro_flush(cb);
    return udp_gro_receive_tunnel(head, skb, uh, sk);
}

void udp_gro_iif_sdif(const sk_buff* skb, int* iif, int* sdif) { udp_demux_ifindexes(skb->dev, iif, sdif); }

namespace {

int udp_gro_complete_segment(sk_buff* skb, int nhoff)
{
    skb->csum_start = u16(skb->data + nhoff - skb->head);
    skb->csum_offset = u16(UDP_CHECK_OFFSET);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
    skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_L4;
    if (skb->encapsulation)
        skb->inner_transport_header = u16(skb->data + nhoff - skb->head);
    return 0;
}

}  // namespace

int udp_gro_complete(sk_buff* skb, int nhoff, udp_lookup_t lookup)
{
    auto* uh = reinterpret_cast<udphdr*>(skb->data + nhoff);
    uh->len = cpu_to_be16(u16(skb->len - unsigned(nhoff)));
    int err;
    struct sock* sk;
    {
        rcu_read_guard rcu;
        sk = lookup(skb, nhoff, uh->source, uh->dest);
        if (sk && udp_sk(sk)->gro_complete) {
            skb_shinfo(skb)->gso_type = uh->check ? SKB_GSO_UDP_TUNNEL_CSUM : SKB_GSO_UDP_TUNNEL;
            // The inner level may complete a fragment list of its own.
            NAPI_GRO_CB(skb)->encap_mark = 0;
            skb->encapsulation = 1;
            err = udp_sk(sk)->gro_complete(sk, skb, nhoff + int(UDP_HLEN));
        } else {
            err = udp_gro_complete_segment(skb, nhoff);
        }
    }
    if (skb->remote_csum_offload)
        skb_shinfo(skb)->gso_type |= SKB_GSO_TUNNEL_REMCSUM;
    return err;
}

void udp_gro_chain_csum(sk_buff* skb)
{
    // Any state but verified (a complete sum covered the first packet
    // only) counts as none, which one more good level makes verified.
    if (skb->ip_summed != CHECKSUM_UNNECESSARY)
        skb->ip_summed = CHECKSUM_NONE;
    skb_incr_checksum_unnecessary(skb);
}

EXPORT_SYMBOL(skb_udp_tunnel_segment);
EXPORT_SYMBOL(udp_gro_complete);
EXPORT_SYMBOL(udp_gro_receive);
EXPORT_SYMBOL(__udp_gso_segment);

}  // namespace orvek
