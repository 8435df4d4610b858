// Receive of a synchronised connection: header prediction for the two common
// cases (a pure ACK of our data, in-order data), the slow path with segment
// validation (PAWS, the sequence window, the reset and SYN rules against
// blind injection), the rate limits of replies to invalid segments
// (duplicate ACKs, challenge ACKs with the namespace's budget), and the
// reactions to an accepted reset, a FIN and urgent data.
//
// Runs in the receive softirq, or in process context when the backlog is
// flushed, always with the socket owned. The namespace's challenge budget
// is read and written without a lock; a racing update only blurs it.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fasync.h>
#include <orvek/kernel.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/skbuff.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// The receiver's RTT from an echoed timestamp, once per new echo and only
// from full-sized segments (smaller ones may have waited for more data).
void tcp_rcv_rtt_measure_ts(struct sock* sk, const sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->rx_opt.rcv_tsecr == tp->rcv_rtt_last_tsecr)
        return;
    tp->rcv_rtt_last_tsecr = tp->rx_opt.rcv_tsecr;
    if (TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq >= inet_csk(sk)->ack.rcv_mss) {
        long delta = tcp_rtt_tsopt_us(tp);
        if (delta >= 0)
            tcp_rcv_rtt_update(tp, u32(delta), false);
    }
}

// An ACK that fails PAWS only because it was overtaken by a later segment
// of the peer: it carries nothing, changes nothing, and its timestamp is
// within one RTO (ms) of the recent one.
bool tcp_disordered_ack(const struct sock* sk, const sk_buff* skb)
{
    const tcp_sock* tp = tcp_sk(sk);
    const tcphdr* th = tcp_hdr(skb);
    const tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    u32 nwin = u32(be16_to_cpu(th->window)) << tp->rx_opt.snd_wscale;
    return (th->flags & TCPHDR_ACK) && tcb->seq == tcb->end_seq && tcb->seq == tp->rcv_nxt &&
           tcb->ack_seq == tp->snd_una && !tcp_may_update_window(tp, tcb->ack_seq, tcb->seq, nwin) &&
           tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval <= inet_csk(sk)->rto * 1024 / HZ;
}

bool tcp_paws_discard(const struct sock* sk, const sk_buff* skb)
{
    return !tcp_paws_check(&tcp_sk(sk)->rx_opt, TCP_PAWS_WINDOW) && !tcp_disordered_ack(sk, skb);
}

// The sequence test of RFC 793: nothing of the segment lies before the
// window's left edge of our last ACK, nor does it start past the right edge.
skb_drop_reason tcp_sequence(const tcp_sock* tp, u32 seq, u32 end_seq)
{
    if (before(end_seq, tp->rcv_wup))
        return SKB_DROP_REASON_TCP_OLD_SEQUENCE;
    if (after(seq, tp->rcv_nxt + tcp_receive_window(tp)))
        return SKB_DROP_REASON_TCP_INVALID_SEQUENCE;
    return SKB_NOT_DROPPED_YET;
}

// A reset one before rcv_nxt is valid once the peer's FIN is in: it may
// not have seen our ACK of it.
bool tcp_reset_check(const struct sock* sk, const sk_buff* skb)
{
    const tcp_sock* tp = tcp_sk(sk);
    return TCP_SKB_CB(skb)->seq == tp->rcv_nxt - 1 &&
           ((1u << sk->sk_state) & (TCPF_CLOSE_WAIT | TCPF_LAST_ACK | TCPF_CLOSING));
}

// The right edge of the highest SACK block we sent (ties keep the first).
u32 tcp_highest_sack_edge(const tcp_sock* tp)
{
    u32 max_sack = tp->selective_acks[0].end_seq;
    for (int i = 1; i < tp->rx_opt.num_sacks; ++i)
        if (after(tp->selective_acks[i].end_seq, max_sack))
            max_sack = tp->selective_acks[i].end_seq;
    return max_sack;
}

bool __tcp_oow_rate_limited(const net* net, u32* last_oow_ack_time)
{
    if (*last_oow_ack_time) {
        s32 elapsed = s32(tcp_jiffies32() - *last_oow_ack_time);
        if (elapsed >= 0 && elapsed < READ_ONCE(net->ipv4.sysctl_tcp_invalid_ratelimit))
            return true;
    }
    *last_oow_ack_time = tcp_jiffies32();
    return false;
}

// The urgent pointer of a header: its byte becomes the one urgent byte
// still to arrive, unless it was read, lies behind rcv_nxt or is older than
// the one we know.
void tcp_check_urg(struct sock* sk, const tcphdr* th)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 ptr = be16_to_cpu(th->urg_ptr);
    // Without the standard's reading the pointer names the byte after.
    if (ptr && !READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_stdurg))
        ptr--;
    ptr += be32_to_cpu(th->seq);

    if (after(tp->copied_seq, ptr) || before(ptr, tp->rcv_nxt))
        return;
    if (tp->urg_data && !after(ptr, tp->urg_seq))
        return;
    sk_send_sigurg(sk);
    // A new urgent byte replaces an unread old one that the reader is
    // about to reach: step over the old one so it is not read in line.
    if (tp->urg_seq == tp->copied_seq && tp->urg_data && !sock_flag(sk, SOCK_URGINLINE) &&
        tp->copied_seq != tp->rcv_nxt) {
        sk_buff* skb = skb_peek(&sk->sk_receive_queue);
        WRITE_ONCE(tp->copied_seq, tp->copied_seq + 1);
        if (skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq)) {
            __skb_unlink(skb, &sk->sk_receive_queue);
            __kfree_skb(skb);
        }
    }
    WRITE_ONCE(tp->urg_data, TCP_URG_NOTYET);
    WRITE_ONCE(tp->urg_seq, ptr);
    tp->pred_flags = be32(0);
}

}  // namespace

void tcp_data_snd_check(struct sock* sk)
{
    tcp_push_pending_frames(sk);
    tcp_check_space(sk);
}

void tcp_ack_snd_check(struct sock* sk)
{
    if (!inet_csk_ack_scheduled(sk))
        return;
    __tcp_ack_snd_check(sk, 1);
}

void tcp_drop_reason(struct sock* sk, sk_buff* skb, skb_drop_reason reason)
{
    u16 segs = skb_shinfo(skb)->gso_segs;
    atomic_add(segs ? segs : 1, &sk->sk_drops);
    kfree_skb_reason(skb, reason);
}

void tcp_rcv_established(struct sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    const tcphdr* th = reinterpret_cast<const tcphdr*>(skb->data);
    const tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    const unsigned int len = skb->len;
    skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    int r;

    tcp_mstamp_refresh(tp);
    if (!READ_ONCE(sk->sk_rx_dst))
        inet_csk(sk)->af_ops->sk_rx_dst_set(sk, skb);
    tp->rx_opt.saw_tstamp = 0;

    if ((tcp_flag_word(th) & TCP_HP_BITS) == be32_to_cpu(tp->pred_flags) && tcb->seq == tp->rcv_nxt &&
        tcb->ack_seq - tp->snd_una <= tp->snd_nxt - tp->snd_una) {
        const unsigned int tcp_header_len = tp->tcp_header_len;
        if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
            if (!tcp_parse_aligned_timestamp(tp, th))
                goto slow_path;
            // An old timestamp needs the full PAWS test.
            if (s32(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) < 0)
                goto slow_path;
        }
        if (len == tcp_header_len) {
            // A pure ACK of our data.
            if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED && tp->rcv_nxt == tp->rcv_wup)
                tcp_store_ts_recent(tp);
            tcp_ack(sk, skb, 0);
            __kfree_skb(skb);
            tcp_data_snd_check(sk);
            tp->rcv_rtt_last_tsecr = tp->rx_opt.rcv_tsecr;
            return;
        }
        if (len < tcp_header_len) {
            reason = SKB_DROP_REASON_PKT_TOO_SMALL;
            goto discard;
        }
        // In-order data, in window by construction.
        if (tcp_checksum_complete(skb))
            goto csum_error;
        if (int(skb->truesize) > sk->sk_forward_alloc)
            goto step5;
        if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED && tp->rcv_nxt == tp->rcv_wup)
            tcp_store_ts_recent(tp);
        tcp_rcv_rtt_measure_ts(sk, skb);
        skb_dst_drop(skb);
        skb_ext_del(skb, SKB_EXT_SEC_PATH);
        skb_pull(skb, tcp_header_len);
        bool fragstolen = false;
        int eaten = tcp_queue_rcv(sk, skb, &fragstolen);
        tcp_event_data_recv(sk, skb);
        if (tcb->ack_seq != tp->snd_una) {
            tcp_ack(sk, skb, ACKF_DATA);
            tcp_data_snd_check(sk);
            if (inet_csk_ack_scheduled(sk))
                __tcp_ack_snd_check(sk, 0);
        } else {
            tp->snd_wl1 = tcb->seq;
            __tcp_ack_snd_check(sk, 0);
        }
        if (eaten)
            kfree_skb_partial(skb, fragstolen);
        tcp_data_ready(sk);
        return;
    }

slow_path:
    if (len < __tcp_hdrlen(th) || tcp_checksum_complete(skb))
        goto csum_error;
    if (!(th->flags & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN))) {
        reason = SKB_DROP_REASON_TCP_FLAGS;
        goto discard;
    }
    if (!tcp_validate_incoming(sk, skb, th, 1))
        return;

step5:
    r = tcp_ack(sk, skb, ACKF_SLOWPATH | ACKF_UPDATE_TS_RECENT);
    if (r < 0) {
        reason = skb_drop_reason(-r);
        goto discard;
    }
    tcp_rcv_rtt_measure_ts(sk, skb);
    tcp_urg(sk, skb, th);
    tcp_data_queue(sk, skb);
    tcp_data_snd_check(sk);
    tcp_ack_snd_check(sk);
    return;

csum_error:
    reason = SKB_DROP_REASON_TCP_CSUM;
discard:
    tcp_drop_reason(sk, skb, reason);
}

bool tcp_validate_incoming(struct sock* sk, sk_buff* skb, const tcphdr* th, int syn_inerr)
{
    tcp_sock* tp = tcp_sk(sk);
    const tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    net* net = sock_net(sk);
    const bool rst = th->flags & TCPHDR_RST, syn = th->flags & TCPHDR_SYN;
    skb_drop_reason reason;
    (void)syn_inerr;

    // RFC 7323 PAWS. A reset is let on even when it fails: the sequence
    // tests below still apply to it.
    if (tcp_fast_parse_options(net, skb, th, tp) && tp->rx_opt.saw_tstamp && tcp_paws_discard(sk, skb) && !rst) {
        if (syn)
            goto syn_challenge;
        if (!tcp_oow_rate_limited(net, skb, 0, &tp->last_oow_ack_time))
            tcp_send_dupack(sk, skb);
        reason = SKB_DROP_REASON_TCP_RFC7323_PAWS;
        goto discard;
    }

    reason = tcp_sequence(tp, tcb->seq, tcb->end_seq);
    if (reason) {
        if (!rst) {
            if (syn)
                goto syn_challenge;
            if (!tcp_oow_rate_limited(net, skb, 0, &tp->last_oow_ack_time))
                tcp_send_dupack(sk, skb);
        } else if (tcp_reset_check(sk, skb)) {
            goto reset;
        }
        goto discard;
    }

    // RFC 5961 3.2: only a reset at exactly the expected sequence (or the
    // right edge of the highest SACK block, where a peer may place it) is
    // believed; any other in the window gets a challenge ACK.
    if (rst) {
        if (tcb->seq == tp->rcv_nxt || tcp_reset_check(sk, skb))
            goto reset;
        if (tcp_is_sack(tp) && tp->rx_opt.num_sacks > 0 && tcb->seq == tcp_highest_sack_edge(tp))
            goto reset;
        // A Fast Open connection reset out of order before any data came
        // back: a middlebox may be eating our SYN data.
        if (tp->syn_fastopen && !tp->data_segs_in && sk->sk_state == TCP_ESTABLISHED)
            tcp_fastopen_active_disable(sk);
        tcp_send_challenge_ack(sk);
        reason = SKB_DROP_REASON_TCP_RESET;
        goto discard;
    }

    // RFC 5961 4.2: a SYN in the window is challenged, except, on a
    // user's socket in SYN_RECV, the peer's SYN-ACK of a simultaneous open:
    // it repeats the SYN we took and acknowledges ours.
    if (syn) {
        if (sk->sk_state == TCP_SYN_RECV && sk->sk_socket && (th->flags & TCPHDR_ACK) &&
            tcb->seq + 1 == tcb->end_seq && tcb->seq + 1 == tp->rcv_nxt && tcb->ack_seq == tp->snd_nxt)
            return true;
syn_challenge:
        tcp_send_challenge_ack(sk);
        reason = SKB_DROP_REASON_TCP_INVALID_SYN;
        goto discard;
    }
    return true;

discard:
    tcp_drop_reason(sk, skb, reason);
    return false;
reset:
    tcp_reset(sk, skb);
    __kfree_skb(skb);
    return false;
}

bool tcp_oow_rate_limited(net* net, const sk_buff* skb, int mib_idx, u32* last_oow_ack_time)
{
    (void)mib_idx;
    // A data segment is answered every time: the sender may be probing a
    // zero window or retransmitting after our ACK was lost.
    const tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    if (tcb->seq != tcb->end_seq && !(tcp_hdr(skb)->flags & TCPHDR_SYN))
        return false;
    return __tcp_oow_rate_limited(net, last_oow_ack_time);
}

bool tcp_challenge_ack_allowed(net* net)
{
    int ack_limit = READ_ONCE(net->ipv4.sysctl_tcp_challenge_ack_limit);
    if (ack_limit == INT_MAX)
        return true;
    // No budget at all: the draw below would be from an empty range.
    if (ack_limit <= 0)
        return false;
    // A randomised budget per second, so that the count of answers tells
    // an off-path attacker nothing about the window.
    u32 now = u32(jiffies / HZ);
    if (now != READ_ONCE(net->ipv4.tcp_challenge_timestamp)) {
        u32 half = (u32(ack_limit) + 1) >> 1;
        WRITE_ONCE(net->ipv4.tcp_challenge_timestamp, now);
        WRITE_ONCE(net->ipv4.tcp_challenge_count, half + get_random_u32_below(u32(ack_limit)));
    }
    u32 count = READ_ONCE(net->ipv4.tcp_challenge_count);
    if (!count)
        return false;
    WRITE_ONCE(net->ipv4.tcp_challenge_count, count - 1);
    return true;
}

void tcp_send_challenge_ack(struct sock* sk)
{
    net* net = sock_net(sk);
    if (__tcp_oow_rate_limited(net, &tcp_sk(sk)->last_oow_ack_time))
        return;
    if (tcp_challenge_ack_allowed(net))
        tcp_send_ack(sk);
}

void tcp_reqsk_send_challenge_ack(struct sock* sk, sk_buff* skb, request_sock* req)
{
    net* net = sock_net(sk);
    if (__tcp_oow_rate_limited(net, &tcp_rsk(req)->last_oow_ack_time))
        return;
    if (tcp_challenge_ack_allowed(net))
        req->rsk_ops->send_ack(sk, skb, req);
}

void tcp_reset(struct sock* sk, sk_buff* skb)
{
    (void)skb;
    int err;
    switch (sk->sk_state) {
    case TCP_SYN_SENT:
        err = ECONNREFUSED;
        break;
    case TCP_CLOSE_WAIT:
        err = EPIPE;
        break;
    case TCP_CLOSE:
        return;
    default:
        err = ECONNRESET;
        break;
    }
    tcp_done_with_error(sk, err);
}

void tcp_done_with_error(struct sock* sk, int err)
{
    // Poll reads the error without the lock: it is set before the queues
    // go, so a woken reader finds it.
    WRITE_ONCE(sk->sk_err, err);
    smp_wmb();
    tcp_write_queue_purge(sk);
    tcp_done(sk);
    if (!sock_flag(sk, SOCK_DEAD))
        sk_error_report(sk);
}

void tcp_fin(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);

    inet_csk_schedule_ack(sk);
    WRITE_ONCE(sk->sk_shutdown, u8(sk->sk_shutdown | RCV_SHUTDOWN));
    sock_set_flag(sk, SOCK_DONE);

    switch (sk->sk_state) {
    case TCP_SYN_RECV:
    case TCP_ESTABLISHED:
        tcp_set_state(sk, TCP_CLOSE_WAIT);
        inet_csk_enter_pingpong_mode(sk);
        break;
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        // A retransmitted FIN.
        break;
    case TCP_FIN_WAIT1:
        // Simultaneous close: our FIN is not acknowledged yet.
        tcp_send_ack(sk);
        tcp_set_state(sk, TCP_CLOSING);
        break;
    case TCP_FIN_WAIT2:
        tcp_send_ack(sk);
        tcp_time_wait(sk, TCP_TIME_WAIT, 0);
        break;
    default:
        pr_err("TCP: %s: Impossible, sk->sk_state=%d\n", "tcp_fin", sk->sk_state);
        break;
    }

    // Nothing after the FIN is data.
    skb_rbtree_purge(&tp->out_of_order_queue);
    if (tcp_is_sack(tp)) {
        tp->rx_opt.dsack = 0;
        tp->rx_opt.num_sacks = 0;
    }
    if (!sock_flag(sk, SOCK_DEAD)) {
        sk->sk_state_change(sk);
        if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
            sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_HUP);
        else
            sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
    }
}

void tcp_urg(struct sock* sk, sk_buff* skb, const tcphdr* th)
{
    tcp_sock* tp = tcp_sk(sk);
    if (th->flags & TCPHDR_URG)
        tcp_check_urg(sk, th);
    if (tp->urg_data != TCP_URG_NOTYET)
        return;
    // The urgent byte may be in this segment: its offset from the header.
    u32 ptr = tp->urg_seq - be32_to_cpu(th->seq) + __tcp_hdrlen(th) - ((th->flags & TCPHDR_SYN) ? 1 : 0);
    if (ptr < skb->len) {
        u8 tmp;
        if (skb_copy_bits(skb, int(ptr), &tmp, 1))
            return;
        WRITE_ONCE(tp->urg_data, u16(TCP_URG_VALID | tmp));
        if (!sock_flag(sk, SOCK_DEAD))
            sk->sk_data_ready(sk);
    }
}

EXPORT_SYMBOL(tcp_done_with_error);
EXPORT_SYMBOL(tcp_oow_rate_limited);

}  // namespace orvek
