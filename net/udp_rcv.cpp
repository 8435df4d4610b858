// The receive core both families' UDP share: the checksum check over a
// datagram's coverage, the steps before a socket queues a datagram (the
// encapsulation handler, UDP-Lite's coverage, the socket filter), queueing
// with the receive-memory charge, and the segmentation of GSO datagrams a
// socket does not take whole.
//
// Receive runs in bottom-half context under RCU and never takes the
// socket lock: queueing uses the atomic receive-memory count and the
// receive queue's lock.
#include <orvek/atomic.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/netdev_features.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/udp.h>

#include "udp_steps.h"

namespace orvek {

u16 __udp_lib_checksum_complete(sk_buff* skb)
{
    if (UDP_SKB_CB(skb)->partial_cov)
        return __skb_checksum_complete_head(skb, UDP_SKB_CB(skb)->cscov);
    return __skb_checksum_complete(skb);
}

namespace {

// A datagram the socket's receive memory cannot take: counted as the
// socket's drop. err.
int udp_rmem_refuse(struct sock* sk, int err)
{
    atomic_inc(&sk->sk_drops);
    return err;
}

// Queues a datagram of size bytes (charged already) under the queue's
// lock, the charge taken from the socket's forward allocation, which grows
// by what it lacks: 0, or -ENOBUFS when the protocol's memory cannot.
int udp_rmem_queue(struct sock* sk, sk_buff* skb, int size)
{
    sk_buff_head* list = &sk->sk_receive_queue;
    spin_bh_guard g(&list->lock);
    if (size > sk->sk_forward_alloc && !__sk_mem_schedule(sk, size - sk->sk_forward_alloc, SK_MEM_RECV))
        return -ENOBUFS;
    sk->sk_forward_alloc -= size;
    *sock_skb_dropcount(skb) = sock_flag(sk, SOCK_RXQ_OVFL) ? u32(atomic_read(&sk->sk_drops)) : 0;
    __skb_queue_tail(list, skb);
    return 0;
}

}  // namespace

int __udp_enqueue_schedule_skb(struct sock* sk, sk_buff* skb)
{
    int rmem = atomic_read(&sk->sk_backlog.rmem_alloc);
    int rcvbuf = READ_ONCE(sk->sk_rcvbuf);
    if (rmem > rcvbuf)
        return udp_rmem_refuse(sk, -ENOMEM);
    // Under pressure, page data moves into the linear area when it fits.
    if (rmem > (rcvbuf >> 1))
        skb_condense(skb);
    // The true size is read back from the buffer when the reader returns
    // the memory; extensions without an IPsec path go now.
    int size = int(skb->truesize);
    if (skb->active_extensions && !skb_ext_exist(skb, SKB_EXT_SEC_PATH))
        skb_ext_put(skb), skb->active_extensions = 0;
    rmem = atomic_add_return(size, &sk->sk_backlog.rmem_alloc);
    int err = u32(rmem) > u32(size) + u32(rcvbuf) ? -ENOMEM : udp_rmem_queue(sk, skb, size);
    if (err) {
        atomic_sub(size, &sk->sk_backlog.rmem_alloc);
        return udp_rmem_refuse(sk, err);
    }
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk);
    return 0;
}

namespace {

// Why a UDP-Lite socket's coverage or the socket's filter refuses a
// datagram, or SKB_NOT_DROPPED_YET. The filter sees the datagram with a
// verified checksum and may not trim its header.
skb_drop_reason udp_rcv_refusal(struct sock* sk, sk_buff* skb)
{
    if (udp_test_bit(UDP_FLAGS_UDPLITE_RECV_CC, sk) && UDP_SKB_CB(skb)->partial_cov) {
        u16 pcrlen = READ_ONCE(udp_sk(sk)->pcrlen);
        if (pcrlen == 0 || UDP_SKB_CB(skb)->cscov < pcrlen)
            return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    if (!READ_ONCE(sk->sk_filter))
        return SKB_NOT_DROPPED_YET;
    if (udp_lib_checksum_complete(skb))
        return SKB_DROP_REASON_UDP_CSUM;
    if (sk_filter_trim_cap(sk, skb, sizeof(udphdr)))
        return SKB_DROP_REASON_SOCKET_FILTER;
    return SKB_NOT_DROPPED_YET;
}

udp_rcv_step udp_rcv_drop(struct sock* sk, sk_buff* skb, skb_drop_reason reason)
{
    udp_drop(sk, skb, reason);
    return udp_rcv_step::dropped();
}

}  // namespace

udp_rcv_step udp_rcv_prequeue(struct sock* sk, sk_buff* skb, bool encap_on)
{
    udp_sock* up = udp_sk(sk);
    int (*encap_rcv)(struct sock*, sk_buff*) =
        encap_on && READ_ONCE(up->encap_type) ? READ_ONCE(up->encap_rcv) : nullptr;
    if (encap_rcv) {
        if (udp_lib_checksum_complete(skb))
            return udp_rcv_drop(sk, skb, SKB_DROP_REASON_UDP_CSUM);
        // Above 0 the datagram is still the socket's to queue.
        int r = encap_rcv(sk, skb);
        if (r <= 0)
            return udp_rcv_step::handled(-r);
    }
    skb_drop_reason reason = udp_rcv_refusal(sk, skb);
    if (reason != SKB_NOT_DROPPED_YET)
        return udp_rcv_drop(sk, skb, reason);
    udp_csum_pull_header(skb);
    return udp_rcv_step::queue();
}

int udp_queue_rcv_gso(struct sock* sk, sk_buff* skb, int (*queue_one)(struct sock* sk, sk_buff* skb),
                      void (*resubmit)(sk_buff* skb, int protocol))
{
    if (skb_shinfo(skb)->gso_type & SKB_GSO_UDP) {
        udp_drop(sk, skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return 0;
    }
    netdev_features_t features = NETIF_F_SG;
    if (!inet_sk(sk)->convert_csum)
        features |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
    // A looped-back packet carries no checksum status the segmenter trusts.
    if (skb->pkt_type == PACKET_LOOPBACK)
        skb->ip_summed = CHECKSUM_PARTIAL;
    // The segmenter starts from the link-layer header, as on transmit: the
    // data goes back to it from the UDP header (each segment is moved to
    // its transport header again below).
    if (skb_mac_header_was_set(skb) && skb_mac_header(skb) <= skb->data)
        skb_push(skb, unsigned(skb->data - skb_mac_header(skb)));
    sk_buff* segs = __skb_gso_segment(skb, features, false);
    if (IS_ERR_OR_NULL(segs)) {
        int segs_nr = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
        atomic_add(segs_nr, &sk->sk_drops);
        kfree_skb(skb);
        return 0;
    }
    consume_skb(skb);
    for (sk_buff* next; segs; segs = next) {
        next = segs->next;
        segs->next = nullptr;
        skb_pull(segs, unsigned(skb_transport_offset(segs)));
        UDP_SKB_CB(segs)->cscov = u16(segs->len);
        UDP_SKB_CB(segs)->partial_cov = 0;
        if (segs->ip_summed == CHECKSUM_NONE)
            segs->csum_valid = 1;
        int ret = queue_one(sk, segs);
        if (ret > 0)
            resubmit(segs, ret);
    }
    return 0;
}

}  // namespace orvek
