// The error queue and transmit timestamps (see <orvek/errqueue.h>): buffers
// queued to the sender with an extended error in their control block,
// taken off in order with the pending error kept up to date, and the
// timestamp and transmit-status reports that drivers and the transmit path
// hand back. The queue is changed under its lock with interrupts off.
#include <orvek/datagram.h>
#include <orvek/dst.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/net.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/timekeeping.h>
#include <orvek/user_namespace.h>

#include "skbuff_internal.h"

namespace orvek {

namespace {

// Puts transmit timestamps, wifi transmit status and other extended errors on a socket's error
// queue as buffers, and takes them off again for the reader. The functions that make reports fill
// the control block and hand the buffer to sock_queue_err_skb, which charges it to the socket's
// receive memory. When queueing fails the buffer still belongs to the caller, which frees it.
// sock_dequeue_err_skb unlinks the oldest entry, and sock_recv_err_copy copies its data to the
// reader. The destructor that gives the charge back is also the mark by which skb_is_err_queue
// recognises a queued buffer.
void sock_rmem_free(sk_buff* skb) { atomic_sub(int(skb->truesize), &skb->sk->sk_backlog.rmem_alloc); }

// Separates ICMP errors, which sock_dequeue_err_skb copies into sk_err, from timestamp and status
// reports, which must not look like a failure of the socket.
bool is_icmp_err(const sk_buff* skb)
{
    u8 origin = reinterpret_cast<const skb_errqueue_cb*>(skb->cb)->ee.ext_origin;
    return origin == SO_EE_ORIGIN_ICMP || origin == SO_EE_ORIGIN_ICMP6;
}

// Reports with the packet's data need the setting or CAP_NET_RAW.
bool skb_may_tx_timestamp(struct sock* sk, bool tsonly)
{
    // skb_complete_tx_timestamp passes skb->sk unchecked, so a buffer without a socket is refused
    // here and freed there.
    if (!sk)
        return false;
    if (tsonly || READ_ONCE(net_core.tstamp_allow_data))
        return true;
    socket* s = sk->sk_socket;
    return s && s->file && file_ns_capable(s->file, &init_user_ns, CAP_NET_RAW);
}

// Takes over skb, which ends up queued or freed, so a caller must not use it afterwards.
void __skb_complete_tx_timestamp(sk_buff* skb, struct sock* sk, int tstype, bool opt_stats)
{
    // The control block may still hold another layer's values. Zeroing it leaves a field not set
    // below, such as ext_data without OPT_ID, at 0.
    memset(skb->cb, 0, sizeof(skb->cb));
    skb_errqueue_cb* serr = SKB_EXT_ERR(skb);
    serr->ee.ext_errno = ENOMSG;
    serr->ee.ext_origin = SO_EE_ORIGIN_TIMESTAMPING;
    serr->ee.ext_info = u32(tstype);
    serr->opt_stats = opt_stats;
    // The IPv4 input interface word.
    u32 iif = skb->dev ? u32(skb->dev->ifindex) : 0;
    memcpy(serr->header, &iif, sizeof(iif));
    if (READ_ONCE(sk->sk_tsflags) & SOF_TIMESTAMPING_OPT_ID) {
        // A TCP key is reported relative to sk_tskey: a ts_key of 5999 with sk_tskey 5000 gives
        // 999. Unsigned 32-bit subtraction stays right across a wrap.
        serr->ee.ext_data = skb_shinfo(skb)->ts_key;
        if (sk_is_tcp(sk))
            serr->ee.ext_data -= u32(atomic_read(&sk->sk_tskey));
    }
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

}  // namespace

bool skb_is_err_queue(const sk_buff* skb)
{
    // Only the error queue's own charging marks an outgoing packet.
    return skb->pkt_type == PACKET_OUTGOING && skb->destructor == sock_rmem_free;
}

// Returns 0 once the queue owns skb, or -ENOMEM with skb unchanged and still the caller's to free.
int sock_queue_err_skb(struct sock* sk, sk_buff* skb)
{
    // The sum must stay below the limit: with 9000 charged and sk_rcvbuf 10000, a truesize of 1000
    // is refused.
    if (atomic_read(&sk->sk_backlog.rmem_alloc) + int(skb->truesize) >= READ_ONCE(sk->sk_rcvbuf))
        return -ENOMEM;
    // Runs the previous owner's destructor before sk and destructor are overwritten, or its charge
    // would never be given back.
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_rmem_free;
    atomic_add(int(skb->truesize), &sk->sk_backlog.rmem_alloc);
    skb->pkt_type = PACKET_OUTGOING;
    // A route that now holds a reference must be dropped when GRO frees
    // the head.
    if (skb_dst_is_noref(skb) && skb_dst_force(skb))
        skb->gro_slow_path = 1;
    // From here a reader may dequeue and free the buffer, so its fields are set above and skb is
    // not touched below.
    skb_queue_tail(&sk->sk_error_queue, skb);
    if (!sock_flag(sk, SOCK_DEAD))
        sk_error_report(sk);
    return 0;
}

sk_buff* sock_dequeue_err_skb(struct sock* sk)
{
    sk_buff_head* q = &sk->sk_error_queue;
    unsigned long flags = spin_lock_irqsave(&q->lock);
    sk_buff* skb = __skb_dequeue(q);
    sk_buff* skb_next = nullptr;
    if (skb && (skb_next = skb_peek(q))) {
        // The new front entry supplies the pending error, read while the lock keeps it on the
        // queue.
        if (is_icmp_err(skb_next))
            sk->sk_err = int(reinterpret_cast<skb_errqueue_cb*>(skb_next->cb)->ee.ext_errno);
    }
    spin_unlock_irqrestore(&q->lock, flags);
    if (skb && is_icmp_err(skb) && !(skb_next && is_icmp_err(skb_next)))
        sk->sk_err = 0;
    if (skb_next)
        sk_error_report(sk);
    return skb;
}

void skb_errqueue_purge(sk_buff_head* list)
{
    // Unlinked buffers collect here and are freed after the unlock, so no destructor runs with the
    // queue locked and interrupts off.
    sk_buff_head kill;
    __skb_queue_head_init(&kill);
    unsigned long flags = spin_lock_irqsave(&list->lock);
    sk_buff* skb = skb_peek(list);
    while (skb) {
        // The list is circular, so a next pointer equal to the head means the end. It is read
        // before unlinking changes skb's links.
        sk_buff* next = skb->next == reinterpret_cast<sk_buff*>(list) ? nullptr : skb->next;
        u8 origin = SKB_EXT_ERR(skb)->ee.ext_origin;
        // Timestamp and zerocopy reports stay for the reader.
        if (origin != SO_EE_ORIGIN_TIMESTAMPING && origin != SO_EE_ORIGIN_ZEROCOPY) {
            __skb_unlink(skb, list);
            __skb_queue_tail(&kill, skb);
        }
        skb = next;
    }
    spin_unlock_irqrestore(&list->lock, flags);
    while (sk_buff* dead = __skb_dequeue(&kill))
        kfree_skb_reason(dead, SKB_DROP_REASON_QUEUE_PURGE);
}

// orig_skb stays with the caller. The report is a buffer of its own, and a failure on the way just
// means no report.
void __skb_tstamp_tx(sk_buff* orig_skb, const sk_buff* ack_skb, const skb_shared_hwtstamps* hwtstamps,
                     struct sock* sk, int tstype)
{
    if (!sk)
        return;
    u32 tsflags = READ_ONCE(sk->sk_tsflags);
    // The device's report will come.
    if (!hwtstamps && !(tsflags & SOF_TIMESTAMPING_OPT_TX_SWHW) &&
        (skb_shinfo(orig_skb)->tx_flags & SKBTX_IN_PROGRESS))
        return;
    bool tsonly = tsflags & SOF_TIMESTAMPING_OPT_TSONLY;
    if (!skb_may_tx_timestamp(sk, tsonly))
        return;
    sk_buff* skb;
    bool opt_stats = false;
    if (tsonly) {
        // A TCP report without the packet may carry the connection's
        // statistics instead.
        if ((tsflags & SOF_TIMESTAMPING_OPT_STATS) && sk_is_tcp(sk)) {
            skb = tcp_get_timestamping_opt_stats(sk, orig_skb, ack_skb);
            opt_stats = true;
        } else {
            skb = alloc_skb(0, GFP_ATOMIC);
        }
        if (!skb)
            return;
        // A new buffer knows nothing of the packet, and ts_key is needed later for OPT_ID. A clone
        // shares these fields already.
        skb_shinfo(skb)->tx_flags |= skb_shinfo(orig_skb)->tx_flags & SKBTX_ANY_TSTAMP;
        skb_shinfo(skb)->ts_key = skb_shinfo(orig_skb)->ts_key;
    } else {
        skb = skb_clone(orig_skb, GFP_ATOMIC);
        if (!skb)
            return;
        if (skb_orphan_frags_rx(skb, GFP_ATOMIC)) {
            kfree_skb(skb);
            return;
        }
    }
    if (hwtstamps) {
        skb_shinfo(skb)->hw_tstamp = hwtstamps->hwtstamp;
    } else {
        skb->tstamp = ktime_get_real();
        skb->mono_tstamp = 0;
    }
    __skb_complete_tx_timestamp(skb, sk, tstype, opt_stats);
}

void skb_tstamp_tx(sk_buff* orig_skb, const skb_shared_hwtstamps* hwtstamps)
{
    __skb_tstamp_tx(orig_skb, nullptr, hwtstamps, orig_skb->sk, SCM_TSTAMP_SND);
}

void skb_complete_tx_timestamp(sk_buff* skb, const skb_shared_hwtstamps* hwtstamps)
{
    struct sock* sk = skb->sk;
    // Queueing orphans skb, which may drop the last hold on the socket, so a reference is kept
    // across it. A count already at zero means the socket is going away.
    if (skb_may_tx_timestamp(sk, false) && refcount_inc_not_zero(&sk->sk_refcnt)) {
        skb_shinfo(skb)->hw_tstamp = hwtstamps->hwtstamp;
        __skb_complete_tx_timestamp(skb, sk, SCM_TSTAMP_SND, false);
        sock_put(sk);
        return;
    }
    kfree_skb(skb);
}

void skb_complete_wifi_ack(sk_buff* skb, bool acked)
{
    struct sock* sk = skb->sk;
    // Starts as a failure, so a buffer without a live socket is freed below like one the queue
    // refused.
    int err = 1;
    skb->wifi_acked_valid = 1;
    skb->wifi_acked = acked;
    memset(skb->cb, 0, sizeof(skb->cb));
    skb_errqueue_cb* serr = SKB_EXT_ERR(skb);
    serr->ee.ext_errno = ENOMSG;
    serr->ee.ext_origin = SO_EE_ORIGIN_TXSTATUS;
    if (sk && refcount_inc_not_zero(&sk->sk_refcnt)) {
        err = sock_queue_err_skb(sk, skb);
        sock_put(sk);
    }
    if (err)
        kfree_skb(skb);
}

EXPORT_SYMBOL(sock_queue_err_skb);
EXPORT_SYMBOL(sock_dequeue_err_skb);
EXPORT_SYMBOL(__skb_tstamp_tx);
EXPORT_SYMBOL_GPL(skb_tstamp_tx);
EXPORT_SYMBOL_GPL(skb_complete_tx_timestamp);
EXPORT_SYMBOL_GPL(skb_complete_wifi_ack);

// On success the caller owns the returned buffer and must free it. On null, *err holds -EAGAIN for
// an empty queue or the copy's error.
sk_buff* sock_recv_err_copy(struct sock* sk, msghdr* msg, int len, int* copied, int* err)
{
    sk_buff* skb = sock_dequeue_err_skb(sk);
    if (!skb) {
        *err = -EAGAIN;
        return nullptr;
    }
    *copied = int(skb->len);
    if (*copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        *copied = len;
    }
    *err = skb_copy_datagram_msg(skb, 0, msg, *copied);
    if (unlikely(*err)) {
        // The entry has already left the queue and is not put back.
        kfree_skb(skb);
        return nullptr;
    }
    sock_recv_err_timestamps(msg, sk, skb);
    return skb;
}

}  // namespace orvek
