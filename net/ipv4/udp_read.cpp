// UDP reading: the reader queue that readers take datagrams from (the
// receive queue is moved onto it in one splice when it runs empty), the
// lazy return of receive memory through the forward deficit, recvmsg, the
// queue-length ioctls, poll, the socket-map reader and the destructor.
//
// Readers serialise on the reader queue's lock (bottom halves disabled)
// and take the receive queue's lock only to splice; peek offsets move
// under the fast socket lock.
#include <orvek/atomic.h>
#include <orvek/bottom_half.h>
#include <orvek/busy_poll.h>
#include <orvek/datagram.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/in6.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/ip_options.h>
#include <orvek/net.h>
#include <orvek/page_alloc.h>
#include <orvek/poll.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/scm.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/termios.h>
#include <orvek/udp.h>
#include <orvek/uio.h>

#include "udp_internal.h"

namespace orvek {

namespace {

constexpr int UDP_GRO_CMSG = 104;

}  // namespace

void udp_rmem_release(struct sock* sk, int size, int partial, bool rx_queue_lock_held)
{
    udp_sock* up = udp_sk(sk);
    if (partial) {
        up->forward_deficit += size;
        size = up->forward_deficit;
        if (size < READ_ONCE(up->forward_threshold) && !skb_queue_empty(&up->reader_queue))
            return;
    } else {
        size += up->forward_deficit;
    }
    up->forward_deficit = 0;
    sk_buff_head* sk_queue = &sk->sk_receive_queue;
    if (!rx_queue_lock_held)
        spin_lock(&sk_queue->lock);
    sk->sk_forward_alloc += size;
    int amt = (sk->sk_forward_alloc - partial) & ~(int(SOCK_PAGE_SIZE) - 1);
    sk->sk_forward_alloc -= amt;
    if (amt)
        __sk_mem_reduce_allocated(sk, amt / int(SOCK_PAGE_SIZE));
    atomic_sub(size, &sk->sk_backlog.rmem_alloc);
    // The next reader finds the receive queue's buffers without locking it.
    skb_queue_splice_tail_init(sk_queue, &up->reader_queue);
    if (!rx_queue_lock_held)
        spin_unlock(&sk_queue->lock);
}

void udp_skb_destructor(struct sock* sk, sk_buff* skb) { udp_rmem_release(sk, int(skb->truesize), 1, false); }

namespace {

// The same with the receive queue's lock held.
void udp_skb_dtor_locked(struct sock* sk, sk_buff* skb) { udp_rmem_release(sk, int(skb->truesize), 1, true); }

}  // namespace

sk_buff* __skb_recv_udp(struct sock* sk, unsigned int flags, int* off, int* err)
{
    sk_buff_head* sk_queue = &sk->sk_receive_queue;
    sk_buff_head* queue = &udp_sk(sk)->reader_queue;
    long timeo = (flags & MSG_DONTWAIT) ? 0 : sk->sk_rcvtimeo;
    sk_buff* last;
    do {
        int error = sock_error(sk);
        if (error) {
            *err = error;
            return nullptr;
        }
        do {
            sk_buff* skb;
            error = 0;
            local_bh_disable();
            spin_lock(&queue->lock);
            skb = __skb_try_recv_from_queue(sk, queue, flags, off, &error, &last);
            if (skb) {
                if (!(flags & MSG_PEEK))
                    udp_skb_destructor(sk, skb);
                spin_unlock(&queue->lock);
                local_bh_enable();
                return skb;
            }
            if (skb_queue_empty_lockless(sk_queue)) {
                spin_unlock(&queue->lock);
                local_bh_enable();
                goto busy_check;
            }
            // The receive queue's lock nests inside the reader queue's.
            {
                spin_guard g(&sk_queue->lock);
                skb_queue_splice_tail_init(sk_queue, queue);
                skb = __skb_try_recv_from_queue(sk, queue, flags, off, &error, &last);
                if (skb && !(flags & MSG_PEEK))
                    udp_skb_dtor_locked(sk, skb);
            }
            spin_unlock(&queue->lock);
            local_bh_enable();
            if (error) {
                *err = error;
                return nullptr;
            }
            if (skb)
                return skb;
        busy_check:
            if (!sk_can_busy_loop(sk))
                break;
            sk_busy_loop(sk, flags & MSG_DONTWAIT);
        } while (!skb_queue_empty_lockless(sk_queue));
        // The receive queue is empty (the reader queue may hold peeked
        // datagrams): wait until something is queued on it.
    } while (timeo && !__skb_wait_for_more_packets(sk, sk_queue, err, &timeo, reinterpret_cast<sk_buff*>(sk_queue)));
    if (!*err)
        *err = -EAGAIN;
    return nullptr;
}

void skb_consume_udp(struct sock* sk, sk_buff* skb, int len)
{
    if (unlikely(READ_ONCE(sk->sk_peek_off) >= 0)) {
        bool slow = __lock_sock_fast(sk);
        sk_peek_offset_bwd(sk, len);
        if (slow)
            release_sock(sk);
        else
            local_bh_enable();
    }
    if (!refcount_dec_and_test(&skb->users))
        return;
    // A buffer that still holds state (an IPsec path) releases it first.
    skb_ext_put(skb);
    skb->active_extensions = 0;
    __kfree_skb(skb);
}

namespace {

// The first datagram with a good checksum; bad ones are dropped on the way.
// -1 when none is queued.
sk_buff* __first_packet_length(struct sock* sk, sk_buff_head* rcvq, int* total)
{
    sk_buff* skb;
    while ((skb = skb_peek(rcvq)) != nullptr) {
        if (udp_lib_checksum_complete(skb)) {
            atomic_inc(&sk->sk_drops);
            __skb_unlink(skb, rcvq);
            *total += int(skb->truesize);
            kfree_skb_reason(skb, SKB_DROP_REASON_UDP_CSUM);
        } else {
            // The payload checksum proved good: mark it so.
            skb->csum_valid = 1;
            break;
        }
    }
    return skb;
}

int first_packet_length(struct sock* sk)
{
    sk_buff_head* rcvq = &udp_sk(sk)->reader_queue;
    sk_buff_head* sk_queue = &sk->sk_receive_queue;
    int total = 0;
    int res;
    spin_bh_guard g(&rcvq->lock);
    sk_buff* skb = __first_packet_length(sk, rcvq, &total);
    if (!skb && !skb_queue_empty_lockless(sk_queue)) {
        {
            spin_guard guard(&sk_queue->lock);
            skb_queue_splice_tail_init(sk_queue, rcvq);
        }
        skb = __first_packet_length(sk, rcvq, &total);
    }
    res = skb ? int(skb->len) : -1;
    if (total)
        udp_rmem_release(sk, total, 1, false);
    return res;
}

}  // namespace

int udp_ioctl(struct sock* sk, int cmd, int* karg)
{
    switch (cmd) {
    case TIOCOUTQ:
        *karg = sk_wmem_alloc_get(sk);
        return 0;
    case FIONREAD:
        *karg = first_packet_length(sk);
        if (*karg < 0)
            *karg = 0;
        return 0;
    default:
        return -ENOIOCTLCMD;
    }
}

sk_buff* udp_recv_copy(struct sock* sk, msghdr* msg, size_t len, int flags, bool cov_matters, int* off, int* copied,
                       int* ulen, int* err)
{
    for (;;) {
        *off = sk_peek_offset(sk, flags);
        *err = 0;
        sk_buff* skb = __skb_recv_udp(sk, unsigned(flags), off, err);
        if (!skb)
            return nullptr;
        *ulen = int(skb->len);
        *copied = int(len);
        if (*copied > *ulen - *off)
            *copied = *ulen - *off;
        // Truncation is about the datagram, not the part after a peek
        // offset: a buffer shorter than the datagram is told so even when
        // the rest from the offset fits.
        if (len < size_t(*ulen))
            msg->msg_flags |= MSG_TRUNC;
        bool checksum_valid = false;
        bool peeking = flags & MSG_PEEK;
        bool bad = false;
        if (*copied < *ulen || peeking || (cov_matters && UDP_SKB_CB(skb)->partial_cov)) {
            checksum_valid = udp_csum_unnecessary(skb) || !__udp_lib_checksum_complete(skb);
            if (!checksum_valid)
                bad = true;
        }
        if (!bad) {
            if (checksum_valid || udp_csum_unnecessary(skb)) {
                if (!skb->data_len && !skb_has_frag_list(skb)) {
                    if (copy_to_iter(skb->data + *off, size_t(*copied), &msg->msg_iter) != size_t(*copied))
                        *err = -EFAULT;
                } else {
                    *err = skb_copy_datagram_msg(skb, *off, msg, *copied);
                }
            } else {
                *err = skb_copy_and_csum_datagram_msg(skb, *off, msg);
                if (*err == -EINVAL)
                    bad = true;
            }
        }
        if (bad) {
            // A bad checksum: the datagram goes and the next one is read.
            __sk_queue_drop_skb(sk, &udp_sk(sk)->reader_queue, skb, unsigned(flags), udp_skb_destructor);
            kfree_skb_reason(skb, SKB_DROP_REASON_UDP_CSUM);
            cond_resched();
            msg->msg_flags &= ~MSG_TRUNC;
            continue;
        }
        if (unlikely(*err)) {
            if (!peeking)
                atomic_inc(&sk->sk_drops);
            kfree_skb(skb);
            return nullptr;
        }
        return skb;
    }
}

void udp_recv_gro_cmsg(struct sock* sk, msghdr* msg, const sk_buff* skb)
{
    if (udp_test_bit(UDP_FLAGS_GRO_ENABLED, sk) && skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4)) {
        int gso_size = skb_shinfo(skb)->gso_size;
        put_cmsg(msg, SOL_UDP, UDP_GRO_CMSG, int(sizeof(gso_size)), &gso_size);
    }
}

int udp_recv_done(struct sock* sk, sk_buff* skb, int flags, int copied, int ulen)
{
    int err = copied;
    if (flags & MSG_TRUNC)
        err = ulen;
    skb_consume_udp(sk, skb, (flags & MSG_PEEK) ? -err : err);
    return err;
}

int udp_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len)
{
    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, int(len), addr_len);
    int off, copied, ulen, err;
    sk_buff* skb = udp_recv_copy(sk, msg, len, flags, true, &off, &copied, &ulen, &err);
    if (!skb)
        return err;
    sock_recv_cmsgs(msg, sk, skb);
    if (auto* sin = static_cast<sockaddr_in*>(msg->msg_name)) {
        const udphdr* uh = udp_hdr(skb);
        sin->sin_family = AF_INET;
        sin->sin_port = uh->source;
        sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
        memset(sin->pad, 0, sizeof(sin->pad));
        *addr_len = int(sizeof(*sin));
    }
    udp_recv_gro_cmsg(sk, msg, skb);
    if (READ_ONCE(inet_sk(sk)->inet_flags) & IP_CMSG_ALL)
        ip_cmsg_recv_offset(msg, sk, skb, int(sizeof(udphdr)), off);
    return udp_recv_done(sk, skb, flags, copied, ulen);
}

__poll_t udp_poll(file* file, socket* sock, poll_table* wait)
{
    __poll_t mask = datagram_poll(file, sock, wait);
    struct sock* sk = sock->sk;
    if (!skb_queue_empty_lockless(&udp_sk(sk)->reader_queue))
        mask |= EPOLLIN | EPOLLRDNORM;
    // Bad datagrams alone do not make the socket readable.
    if ((mask & EPOLLRDNORM) && !(file->f_flags & O_NONBLOCK) && !(sk->sk_shutdown & RCV_SHUTDOWN) &&
        first_packet_length(sk) == -1)
        mask &= ~(EPOLLIN | EPOLLRDNORM);
    if (sk->sk_prot->sock_is_readable && sk->sk_prot->sock_is_readable(sk))
        mask |= EPOLLIN | EPOLLRDNORM;
    return mask;
}

int udp_read_skb(struct sock* sk, int (*recv_actor)(struct sock*, sk_buff*))
{
    for (;;) {
        int err = 0;
        int off = 0;
        sk_buff* skb = __skb_recv_udp(sk, MSG_DONTWAIT, &off, &err);
        if (!skb)
            return err;
        if (udp_lib_checksum_complete(skb)) {
            atomic_inc(&sk->sk_drops);
            kfree_skb_reason(skb, SKB_DROP_REASON_UDP_CSUM);
            continue;
        }
        if (!refcount_inc_not_zero(&sk->sk_refcnt))
            pr_warn("udp: reading a datagram of a socket being freed\n");
        skb->sk = sk;
        skb->destructor = sock_efree;
        return recv_actor(sk, skb);
    }
}

void udp_destruct_common(struct sock* sk)
{
    udp_sock* up = udp_sk(sk);
    skb_queue_splice_tail_init(&sk->sk_receive_queue, &up->reader_queue);
    unsigned int total = 0;
    sk_buff* skb;
    while ((skb = __skb_dequeue(&up->reader_queue)) != nullptr) {
        total += skb->truesize;
        kfree_skb(skb);
    }
    udp_rmem_release(sk, int(total), 0, true);
}

void udp_destruct_sock(struct sock* sk)
{
    udp_destruct_common(sk);
    inet_sock_destruct(sk);
}

}  // namespace orvek
