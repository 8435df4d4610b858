// The TCP connection record: its constructor, the one state setter, the
// setters kernel users call, and the write queue's buffers: allocation,
// appending, trimming, the size goal and the push at the end of a write.
//
// Everything here runs with the socket lock held, except the lockless
// setters, which store single words that lockless readers tolerate. The
// deferred-work flag word is shared with the transmit-completion path and
// changes only by atomic bit operations.
#include <orvek/bitops.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/inet_sock.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock_stream.h>
#include <orvek/socket_abi.h>
#include <orvek/tcp.h>
#include <orvek/win_minmax.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

constexpr u8 TCP_DEFAULT_SCALING_RATIO = 128;  // half of the buffer becomes window
// The smallest segment the size goal is cut to, header included.
constexpr int TCP_MIN_GOAL_SEGMENT = 68;

}  // namespace

// ---- The record ----

void tcp_init_sock(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    const net* net = sock_net(sk);

    tp->out_of_order_queue = RB_ROOT;
    tp->tcp_rtx_queue = RB_ROOT;
    tcp_init_xmit_timers(sk);
    INIT_LIST_HEAD(&tp->tsq_node);
    INIT_LIST_HEAD(&tp->tsorted_sent_queue);

    icsk->rto = TCP_TIMEOUT_INIT;
    icsk->rto_min = TCP_RTO_MIN;
    icsk->delack_max = TCP_DELACK_MAX;
    tp->mdev_us = jiffies_to_usecs(TCP_TIMEOUT_INIT);
    minmax_reset(&tp->rtt_min, tcp_jiffies32(), ~0u);

    // The initial window before anything is known of the path (RFC 6928).
    tcp_snd_cwnd_set(tp, TCP_INIT_CWND);
    // No delivery-rate sample may claim to be application limited before
    // anything was sent.
    tp->app_limited = ~0u;
    tp->rate_app_limited = 1;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tp->snd_cwnd_clamp = ~0u;
    tp->mss_cache = TCP_MSS_DEFAULT;
    tp->reordering = u32(READ_ONCE(net->ipv4.sysctl_tcp_reordering));
    tcp_assign_congestion_control(sk);

    tp->tsoffset = 0;
    tp->rack.reo_wnd_steps = 1;

    sk->sk_write_space = sk_stream_write_space;
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
    icsk->sync_mss = tcp_sync_mss;

    WRITE_ONCE(sk->sk_sndbuf, READ_ONCE(net->ipv4.sysctl_tcp_wmem[1]));
    WRITE_ONCE(sk->sk_rcvbuf, READ_ONCE(net->ipv4.sysctl_tcp_rmem[1]));
    tp->scaling_ratio = TCP_DEFAULT_SCALING_RATIO;

    if (sk->sk_socket)
        set_bit(SOCK_SUPPORT_ZC, &sk->sk_socket->flags);
    if (sk->sk_prot->sockets_allocated) {
        irq_save_guard g;
        ++*sk->sk_prot->sockets_allocated;
    }
}

void tcp_set_state(struct sock* sk, int state)
{
    // No socket-ops program can ask for state-change callbacks here, so
    // the flag is read and has no effect.
    (void)READ_ONCE(tcp_sk(sk)->bpf_sock_ops_cb_flags);
    if (state == TCP_CLOSE) {
        // A closed socket never stays in a lookup table, and its port is
        // free again unless the user locked it.
        sk->sk_prot->unhash(sk);
        if (inet_csk(sk)->bind_bucket && !(sk->sk_userlocks & SOCK_BINDPORT_LOCK))
            inet_put_port(sk);
    }
    inet_sk_state_store(sk, state);
}

int tcp_sock_set_syncnt(struct sock* sk, int val)
{
    if (val < 1 || val > int(MAX_TCP_SYNCNT))
        return -EINVAL;
    WRITE_ONCE(inet_csk(sk)->syn_retries, u8(val));
    return 0;
}

int tcp_sock_set_user_timeout(struct sock* sk, int val)
{
    if (val < 0)
        return -EINVAL;
    WRITE_ONCE(inet_csk(sk)->user_timeout, u32(val));
    return 0;
}

int tcp_sock_set_keepintvl(struct sock* sk, int val)
{
    if (val < 1 || val > int(TCP_MAX_KEEPINTVL))
        return -EINVAL;
    WRITE_ONCE(tcp_sk(sk)->keepalive_intvl, u32(val) * HZ);
    return 0;
}

int tcp_sock_set_keepcnt(struct sock* sk, int val)
{
    if (val < 1 || val > int(TCP_MAX_KEEPCNT))
        return -EINVAL;
    WRITE_ONCE(tcp_sk(sk)->keepalive_probes, u8(val));
    return 0;
}

void tcp_free_fastopen_req(tcp_sock* tp)
{
    if (tp->fastopen_req) {
        kfree(tp->fastopen_req);
        tp->fastopen_req = nullptr;
    }
}

// ---- Segment buffers ----

sk_buff* tcp_stream_alloc_skb(struct sock* sk, gfp_t gfp, bool force_schedule)
{
    sk_buff* skb = alloc_skb_fclone(MAX_TCP_HEADER, gfp);
    if (!skb) {
        sk->sk_prot->enter_memory_pressure(sk);
        sk_stream_moderate_sndbuf(sk);
        return nullptr;
    }
    skb->truesize = SKB_TRUESIZE(skb_end_offset(skb));
    bool scheduled = true;
    if (force_schedule)
        sk_forced_mem_schedule(sk, int(skb->truesize));
    else
        scheduled = sk_wmem_schedule(sk, int(skb->truesize));
    if (!scheduled) {
        __kfree_skb(skb);
        return nullptr;
    }
    skb_reserve(skb, MAX_TCP_HEADER);
    skb->ip_summed = CHECKSUM_PARTIAL;
    INIT_LIST_HEAD(&skb->tsorted_anchor);
    return skb;
}

// After an idle period longer than the RTO the window learnt before it no
// longer describes the path; the restart itself shrinks the window.
void tcp_slow_start_after_idle_check(struct sock* sk)
{
    const tcp_congestion_ops* ca_ops = inet_csk(sk)->ca_ops;
    tcp_sock* tp = tcp_sk(sk);
    if (!READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_slow_start_after_idle) || tp->packets_out ||
        (ca_ops && ca_ops->cong_control))
        return;
    s32 delta = s32(tcp_jiffies32() - tp->lsndtime);
    if (delta > s32(inet_csk(sk)->rto))
        tcp_cwnd_restart(sk, delta);
}

void tcp_skb_entail(struct sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_skb_cb* tcb = TCP_SKB_CB(skb);

    tcb->seq = tcb->end_seq = tp->write_seq;
    tcb->tcp_flags = TCPHDR_ACK;
    skb_header_release(skb);
    __skb_queue_tail(&sk->sk_write_queue, skb);
    if (sk->sk_write_queue.next == skb)
        tcp_chrono_start(sk, TCP_CHRONO_BUSY);
    sk_wmem_queued_add(sk, int(skb->truesize));
    sk_mem_charge(sk, int(skb->truesize));
    if (tp->nonagle & TCP_NAGLE_PUSH)
        tp->nonagle &= u8(~TCP_NAGLE_PUSH);
    tcp_slow_start_after_idle_check(sk);
}

void tcp_remove_empty_skb(struct sock* sk)
{
    sk_buff* skb = tcp_write_queue_tail(sk);
    if (!skb || TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq)
        return;
    tcp_unlink_write_queue(skb, sk);
    if (tcp_write_queue_empty(sk))
        tcp_chrono_stop(sk, TCP_CHRONO_BUSY);
    tcp_wmem_free_skb(sk, skb);
    sk_mem_reclaim(sk);
}

int tcp_wmem_schedule(struct sock* sk, int copy)
{
    if (sk_wmem_schedule(sk, copy))
        return copy;
    // Below the namespace's guaranteed minimum a socket may always queue:
    // a connection is never starved to nothing by others' memory.
    int left = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_wmem[0]) - sk->sk_wmem_queued;
    if (left > 0)
        sk_forced_mem_schedule(sk, min(left, copy));
    return min(copy, sk->sk_forward_alloc);
}

int tcp_downgrade_zcopy_pure(struct sock* sk, sk_buff* skb)
{
    if (!skb_zcopy_pure(skb))
        return 0;
    int extra = int(skb->truesize) - int(SKB_TRUESIZE(skb_end_offset(skb)));
    if (!sk_wmem_schedule(sk, extra))
        return -ENOMEM;
    sk_mem_charge(sk, extra);
    skb_shinfo(skb)->flags &= u8(~SKBFL_PURE_ZEROCOPY);
    return 0;
}

namespace {

// Buffers larger than half the peer's largest window would keep the
// sender from filling the pipe with more than one segment in flight.
int tcp_bound_to_half_wnd(const tcp_sock* tp, int pktsize)
{
    unsigned cutoff = tp->max_window > TCP_MSS_DEFAULT ? tp->max_window >> 1 : tp->max_window;
    if (cutoff && unsigned(pktsize) > cutoff)
        return max(int(cutoff), TCP_MIN_GOAL_SEGMENT - int(tp->tcp_header_len));
    return pktsize;
}

unsigned tcp_xmit_size_goal(struct sock* sk, u32 mss_now, bool large_allowed)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!large_allowed || !mss_now)
        return mss_now;
    u32 new_size_goal = u32(tcp_bound_to_half_wnd(tp, int(sk->sk_gso_max_size)));
    u32 size_goal = tp->gso_segs * mss_now;
    if (new_size_goal < size_goal || new_size_goal >= size_goal + mss_now) {
        tp->gso_segs = u16(min(new_size_goal / mss_now, u32(sk->sk_gso_max_segs)));
        size_goal = tp->gso_segs * mss_now;
    }
    return max(size_goal, mss_now);
}

// While earlier data waits for its transmit completion, a short write
// waits too: the completion pushes it, grown by what came meanwhile.
bool tcp_should_autocork(struct sock* sk, const sk_buff* skb, int size_goal)
{
    return int(skb->len) < size_goal && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_autocorking) &&
           !tcp_rtx_queue_empty(sk) && refcount_read(&sk->sk_wmem_alloc) > skb->truesize &&
           tcp_skb_can_collapse_to(skb);
}

}  // namespace

int tcp_send_mss(struct sock* sk, int* size_goal, int flags)
{
    int mss_now = int(tcp_current_mss(sk));
    *size_goal = int(tcp_xmit_size_goal(sk, u32(mss_now), !(flags & MSG_OOB)));
    return mss_now;
}

void tcp_push(struct sock* sk, int flags, int mss_now, int nonagle, int size_goal)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb = tcp_write_queue_tail(sk);
    if (!skb)
        return;
    if (!(flags & MSG_MORE) || forced_push(tp))
        tcp_mark_push(tp, skb);
    if (flags & MSG_OOB)
        tp->snd_up = tp->write_seq;
    if (tcp_should_autocork(sk, skb, size_goal)) {
        if (!test_bit(TSQ_THROTTLED, &sk->sk_tsq_flags))
            set_bit(TSQ_THROTTLED, &sk->sk_tsq_flags);
        // The completion may have come between the test and the flag.
        if (refcount_read(&sk->sk_wmem_alloc) > skb->truesize)
            return;
    }
    if (flags & MSG_MORE)
        nonagle = TCP_NAGLE_CORK;
    __tcp_push_pending_frames(sk, unsigned(mss_now), nonagle);
}

EXPORT_SYMBOL(tcp_sock_set_keepcnt);
EXPORT_SYMBOL(tcp_sock_set_keepintvl);
EXPORT_SYMBOL(tcp_sock_set_syncnt);
EXPORT_SYMBOL(tcp_sock_set_user_timeout);

}  // namespace orvek
