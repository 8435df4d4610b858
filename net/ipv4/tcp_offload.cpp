// TCP segmentation offload and receive aggregation.
//
// A large TCP buffer (one header, many MSS of payload) is cut into wire
// segments as late as possible: by the device when it can, else here. Each
// segment gets the large buffer's header with its own sequence number;
// FIN and PSH stay on the last, CWR on the first, and each checksum is
// moved from the large buffer's pseudo-header length to its own. When the
// buffer is charged to its socket through the small-queue release, the
// charge moves to the segments, so that the socket's write memory stays
// exact without a callback per segment.
//
// On receive, consecutive segments of one flow are merged while nothing
// but their payload, sequence number and the CWR/FIN/PSH flags differs,
// and the merged packet is completed to look like a segmentation-offload
// buffer for the layers above. Forwarded flows may instead be kept as a
// list of the original packets (fraglist aggregation), which is cut back
// along the list on the way out.
//
// The steps both families take around the merge and the cut are written
// once (orvek/tcp_offload.h); this file holds IPv4's parts of them.
#include <orvek/checksum.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/gro.h>
#include <orvek/inet.h>
#include <orvek/inet_hashtables.h>
#include <orvek/ip.h>
#include <orvek/l3mdev.h>
#include <orvek/netdevice.h>
#include <orvek/route.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/tcp_offload.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// Segments one fraglist aggregate may hold.
constexpr u16 TCP_GRO_FLIST_MAX = 64;
constexpr unsigned TCP_CHECK_OFFSET = offsetof(tcphdr, check);

// The checksum field as the one's-complement helpers work on it (the
// 16-bit value the header holds), and back.
u16 check_of(const tcphdr* th) { return be16_to_cpu(th->check); }
void set_check(tcphdr* th, u16 v) { th->check = cpu_to_be16(v); }

// Gives one segment its checksum: left to the device (checksum start and
// the software base reset) when partial, else computed over the segment.
void finish_segment_check(sk_buff* seg, tcphdr* th)
{
    if (seg->ip_summed == CHECKSUM_PARTIAL)
        gso_reset_checksum(seg, ~__wsum(check_of(th)));
    else
        set_check(th, gso_make_checksum(seg, ~__wsum(check_of(th))));
}

// ---- IPv4's parts of the family steps (orvek/tcp_offload.h) ----

struct tcp_v4_offload_family {
    using hdr = iphdr;
    static constexpr u32 GSO_TYPE = SKB_GSO_TCPV4;
    static iphdr* net_hdr(const sk_buff* skb) { return ip_hdr(skb); }
    static bool addr_equal(be32 a, be32 b) { return a == b; }

    // Keeps the TCP checksum (pseudo-header and port) and the IPv4
    // header's right.
    static void rewrite(sk_buff* seg, be32* oldip, be32 newip, be16* oldport, be16 newport)
    {
        tcphdr* th = tcp_hdr(seg);
        inet_proto_csum_replace4(&th->check, seg, *oldip, newip, true);
        inet_proto_csum_replace2(&th->check, seg, *oldport, newport, false);
        *oldport = newport;
        csum_replace4(&ip_hdr(seg)->check, *oldip, newip);
        *oldip = newip;
    }

    static int gro_iif(const sk_buff* skb)
    {
        int iif = inet_iif(skb);
        if (iif)
            return iif;
        return skb->iif ? skb->iif : skb->dev->ifindex;
    }

    static struct sock* lookup_established(net* n, const iphdr* iph, const tcphdr* th, int iif, int sdif)
    {
        return __inet_lookup_established(n, n->ipv4.tcp_death_row.hashinfo, iph->saddr, th->source, iph->daddr,
                                         be16_to_cpu(th->dest), iif, sdif);
    }

    // Validates unless the checksum is partial from this header on (its
    // sum is still to be filled in, so there is nothing to check yet), a
    // remote checksum offload starts here, or the device verified this
    // level. A partial checksum of an earlier header leaves this one's
    // complete, and it is checked.
    static bool gro_checksum_ok(sk_buff* skb)
    {
        napi_gro_cb* cb = NAPI_GRO_CB(skb);
        const int thoff = int(skb_gro_offset(skb));
        bool partial_from_here = skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= thoff;
        bool remcsum_here = cb->gro_remcsum_start == thoff;
        bool needed = !partial_from_here && !remcsum_here && !cb->csum_cnt;
        __wsum pseudo = 0;
        if (needed) {
            const auto* iph = static_cast<const iphdr*>(skb_gro_network_header(skb));
            pseudo = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb_gro_len(skb), IPPROTO_TCP, 0);
        }
        return !__skb_gro_checksum_validate(skb, needed, pseudo);
    }

    static u16 gro_pseudo(const sk_buff* skb, int thoff, unsigned len)
    {
        // Aggregated IPv4 headers are always 20 bytes long.
        const auto* iph = reinterpret_cast<const iphdr*>(skb->data + thoff - int(sizeof(iphdr)));
        return csum_fold16(csum_tcpudp_nofold(iph->saddr, iph->daddr, len, IPPROTO_TCP, 0));
    }

    static u32 gro_gso_type(const sk_buff* skb)
    {
        return SKB_GSO_TCPV4 | (NAPI_GRO_CB(skb)->is_atomic ? SKB_GSO_TCP_FIXEDID : 0);
    }

    static void send_check(sk_buff* skb) { __tcp_v4_send_check(skb, ip_hdr(skb)->saddr, ip_hdr(skb)->daddr); }
};

}  // namespace

// ---- Segmentation ----

sk_buff* tcp_gso_segment(sk_buff* skb, netdev_features_t features)
{
    sk_buff* segs = ERR_PTR<sk_buff>(-EINVAL);
    if (!pskb_may_pull(skb, sizeof(tcphdr)))
        return segs;
    tcphdr* th = tcp_hdr(skb);
    unsigned thlen = __tcp_hdrlen(th);
    if (thlen < sizeof(tcphdr))
        return segs;
    if (skb->head + skb->csum_start != skb_transport_header(skb))
        return segs;
    if (!pskb_may_pull(skb, thlen))
        return segs;

    u32 oldlen = ~skb->len;
    skb_pull(skb, thlen);
    unsigned mss = skb_shinfo(skb)->gso_size;
    if (unlikely(skb->len <= mss))
        return segs;

    if (skb_gso_ok(skb, features | NETIF_F_GSO_ROBUST)) {
        // The device cuts it: only the segment count is needed.
        skb_shinfo(skb)->gso_segs = u16(DIV_ROUND_UP(skb->len, mss));
        return nullptr;
    }

    const bool copy_destructor = skb->destructor == tcp_wfree;
    const u8 queue_change_ok = skb->queue_change_ok;
    skb->queue_change_ok = 0;
    segs = skb_segment(skb, features);
    if (IS_ERR(segs))
        return segs;
    // Only the first segment may change transmit queue.
    segs->queue_change_ok = queue_change_ok;

    // Partial segmentation leaves segments of several MSS each.
    if (skb_is_gso(segs))
        mss *= skb_shinfo(segs)->gso_segs;

    // The pseudo-header length of the large buffer becomes a segment's.
    __wsum delta = oldlen + thlen + mss;
    sk_buff* gso_skb = skb;
    skb = segs;
    th = tcp_hdr(skb);
    u32 seq = be32_to_cpu(th->seq);
    const u16 newcheck = u16(~csum_fold(csum_add(check_of(th), delta)));
    unsigned sum_truesize = 0;

    // A timestamp request goes with the segment holding its byte.
    if (unlikely(skb_shinfo(gso_skb)->tx_flags & SKBTX_ANY_TSTAMP)) {
        u32 key = skb_shinfo(gso_skb)->ts_key;
        // The segments' sequence numbers are written below: count them here.
        u32 s_seq = seq;
        for (sk_buff* s = segs; s; s = s->next, s_seq += mss) {
            if (!before(key, s_seq) && before(key, s_seq + mss)) {
                skb_shinfo(s)->tx_flags |= skb_shinfo(gso_skb)->tx_flags & SKBTX_ANY_TSTAMP;
                skb_shinfo(s)->ts_key = key;
                break;
            }
        }
    }

    while (skb->next) {
        th->flags &= u8(~(TCPHDR_FIN | TCPHDR_PSH));
        set_check(th, newcheck);
        finish_segment_check(skb, th);
        if (copy_destructor) {
            skb->destructor = gso_skb->destructor;
            skb->sk = gso_skb->sk;
            sum_truesize += skb->truesize;
        }
        skb = skb->next;
        th = tcp_hdr(skb);
        seq += mss;
        th->seq = cpu_to_be32(seq);
        th->flags &= u8(~TCPHDR_CWR);
    }

    // The last segment takes over the large buffer's place in the
    // socket's write memory; the difference in true size is charged now.
    if (copy_destructor) {
        struct sock* sk = gso_skb->sk;
        void (*destructor)(sk_buff*) = gso_skb->destructor;
        gso_skb->sk = skb->sk;
        gso_skb->destructor = skb->destructor;
        skb->sk = sk;
        skb->destructor = destructor;
        sum_truesize += skb->truesize;
        int diff = int(sum_truesize) - int(gso_skb->truesize);
        if (likely(diff >= 0))
            refcount_add(diff, &sk->sk_wmem_alloc);
        else
            WARN_ON_ONCE(refcount_sub_and_test(-diff, &sk->sk_wmem_alloc));
    }

    delta = oldlen + unsigned(skb_tail_pointer(skb) - skb_transport_header(skb)) + skb->data_len;
    set_check(th, u16(~csum_fold(csum_add(check_of(th), delta))));
    finish_segment_check(skb, th);
    return segs;
}

sk_buff* tcp4_gso_segment(sk_buff* skb, netdev_features_t features)
{
    return tcp_family_gso_segment<tcp_v4_offload_family>(skb, features);
}

// ---- Receive aggregation ----

sk_buff* tcp_gro_lookup(list_head* head, tcphdr* th)
{
    for (sk_buff& held : list_entries<&sk_buff::list>(head)) {
        sk_buff* p = &held;
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        if (tcp_port_pair(th) != tcp_port_pair(tcp_hdr(p))) {
            NAPI_GRO_CB(p)->same_flow = 0;
            continue;
        }
        return p;
    }
    return nullptr;
}

tcphdr* tcp_gro_pull_header(sk_buff* skb)
{
    unsigned off = skb_gro_offset(skb);
    auto* th = static_cast<tcphdr*>(skb_gro_header(skb, off + sizeof(tcphdr), off));
    if (!th)
        return nullptr;
    unsigned thlen = __tcp_hdrlen(th);
    if (thlen < sizeof(tcphdr))
        return nullptr;
    th = static_cast<tcphdr*>(skb_gro_header(skb, off + thlen, off));
    if (!th)
        return nullptr;
    skb_gro_pull(skb, thlen);
    return th;
}

sk_buff* tcp_gro_receive(list_head* head, sk_buff* skb, tcphdr* th)
{
    const unsigned thlen = __tcp_hdrlen(th);
    const unsigned len = skb_gro_len(skb);
    const u32 flags = tcp_flag_word(th);
    unsigned mss = 1;
    int flush = 1;

    sk_buff* p = tcp_gro_lookup(head, th);
    if (p) {
        const tcphdr* th2 = tcp_hdr(p);
        flush = (flags & TCP_FLAG_CWR) ? 1 : 0;
        // Everything of the flag word but CWR, FIN and PSH must match:
        // data offset, the other flags and the window.
        flush |= ((flags ^ tcp_flag_word(th2)) & ~(TCP_FLAG_CWR | TCP_FLAG_FIN | TCP_FLAG_PSH)) ? 1 : 0;
        flush |= th->ack_seq != th2->ack_seq;
        for (unsigned i = sizeof(tcphdr); i < thlen; i += 4) {
            u32 a, b;
            memcpy(&a, reinterpret_cast<const u8*>(th) + i, 4);
            memcpy(&b, reinterpret_cast<const u8*>(th2) + i, 4);
            flush |= a != b;
        }
        // The held packet's own flush, and its IP identification.
        flush |= gro_network_flush(p);

        mss = skb_shinfo(p)->gso_size;
        // A packet already segmented joins only with the same segment
        // size; a single one must fit in one.
        if (unlikely(skb_is_gso(skb)))
            flush |= mss != skb_shinfo(skb)->gso_size;
        else
            flush |= (len - 1) >= mss;
        // It must continue the held data exactly.
        flush |= be32_to_cpu(th2->seq) + skb_gro_len(p) != be32_to_cpu(th->seq);

        if (NAPI_GRO_CB(p)->is_flist) {
            flush |= flags != tcp_flag_word(th2);
            flush |= skb->ip_summed != p->ip_summed;
            flush |= skb->csum_level != p->csum_level;
            flush |= NAPI_GRO_CB(p)->count >= TCP_GRO_FLIST_MAX;
            // A list member keeps its own headers, which segmentation reads
            // again: they must lie in its linear part.
            if (!flush && !pskb_may_pull(skb, skb_gro_offset(skb)))
                flush = 1;
            if (flush || skb_gro_receive_list(p, skb))
                mss = 1;
        } else if (flush || skb_gro_receive(p, skb)) {
            mss = 1;
        } else {
            // FIN and PSH of the joining segment carry over.
            tcp_hdr(p)->flags |= th->flags & (TCPHDR_FIN | TCPHDR_PSH);
        }
    }

    // A segment shorter than the flow's size ends the flow; so do the
    // flags that must reach the socket at once.
    if (unlikely(skb_is_gso(skb)))
        flush = len != NAPI_GRO_CB(skb)->count * skb_shinfo(skb)->gso_size;
    else
        flush = len < mss;
    flush |= (flags & (TCP_FLAG_URG | TCP_FLAG_PSH | TCP_FLAG_RST | TCP_FLAG_SYN | TCP_FLAG_FIN)) ? 1 : 0;

    sk_buff* pp = nullptr;
    if (p && (!NAPI_GRO_CB(skb)->same_flow || flush))
        pp = p;
    NAPI_GRO_CB(skb)->flush |= u16(flush);
    return pp;
}

int tcp_gro_complete(sk_buff* skb)
{
    tcphdr* th = tcp_hdr(skb);
    if (skb->encapsulation)
        skb->inner_transport_header = skb->transport_header;
    skb->csum_start = u16(reinterpret_cast<unsigned char*>(th) - skb->head);
    skb->csum_offset = u16(TCP_CHECK_OFFSET);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
    if (th->flags & TCPHDR_CWR)
        skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
    return 0;
}

sk_buff* tcp4_gro_receive(list_head* head, sk_buff* skb)
{
    return tcp_family_gro_receive<tcp_v4_offload_family>(head, skb);
}

int tcp4_gro_complete(sk_buff* skb, int thoff) { return tcp_family_gro_complete<tcp_v4_offload_family>(skb, thoff); }

namespace {

const net_offload tcpv4_offload = {
    .callbacks = {.gso_segment = tcp4_gso_segment, .gro_receive = tcp4_gro_receive,
                  .gro_complete = tcp4_gro_complete},
};

}  // namespace

int tcpv4_offload_init() { return inet_add_offload(&tcpv4_offload, IPPROTO_TCP); }

}  // namespace orvek
