// ACK decisions after a received segment: at once, delayed by the
// delayed-ACK timer, or (while out-of-order data keeps arriving on a SACK
// connection) compressed into one ACK sent from a high-resolution timer;
// quick-ACK mode, the duplicate ACK for an unacceptable segment and the
// receiver's D-SACK block.
//
// Everything here runs with the socket owned. The compression timer holds a
// socket reference while it is queued; whoever cancels it drops that
// reference.
#include <orvek/dst.h>
#include <orvek/hrtimer.h>
#include <orvek/ktime.h>
#include <orvek/net_namespace.h>
#include <orvek/skbuff.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// Immediate duplicate ACKs for one hole before compression starts: enough
// for the sender's fast retransmit.
constexpr u8 TCP_FASTRETRANS_THRESH = 3;

bool tcp_in_quickack_mode(struct sock* sk)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    const dst_entry* dst = __sk_dst_get(sk);
    return (dst && dst_metric(dst, RTAX_QUICKACK)) || (icsk->ack.quick && !inet_csk_in_pingpong_mode(sk));
}

// Whether more than one full segment waits for an ACK and the reader either
// lags behind its low-water mark or the window we would offer now moves the
// right edge.
bool tcp_ack_window_due(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->rcv_nxt - tp->rcv_wup <= inet_csk(sk)->ack.rcv_mss)
        return false;
    return int(tp->rcv_nxt - tp->copied_seq) < READ_ONCE(sk->sk_rcvlowat) || __tcp_select_window(sk) >= tp->rcv_wnd;
}

void tcp_ack_now(struct sock* sk)
{
    if (sock_owned_by_user(sk) && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_backlog_ack_defer)) {
        // The segment came from the backlog: the user's release sends it.
        set_bit(TCP_ACK_DEFERRED, &sk->sk_tsq_flags);
        return;
    }
    tcp_send_ack(sk);
}

// Holds one more ACK back and arms the compression timer for 5 % of the
// RTT, at most the namespace's delay.
void tcp_compress_ack(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    const net* net = sock_net(sk);

    tp->compressed_ack++;
    if (hrtimer_is_queued(&tp->compressed_ack_timer))
        return;
    u64 rtt = tp->rcv_rtt_est.rtt_us;
    if (tp->srtt_us && tp->srtt_us < rtt)
        rtt = tp->srtt_us;
    // Both are µs scaled by 8: rtt / 8 × 1000 ns × 5 %.
    u64 delay = rtt * 125 / 20;
    u64 max_delay = READ_ONCE(net->ipv4.sysctl_tcp_comp_sack_delay_ns);
    if (delay > max_delay)
        delay = max_delay;
    sock_hold(sk);
    hrtimer_start_range_ns(&tp->compressed_ack_timer, ns_to_ktime(delay),
                           READ_ONCE(net->ipv4.sysctl_tcp_comp_sack_slack_ns), hrtimer_mode(HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_SOFT));
}

}  // namespace

void __tcp_ack_snd_check(struct sock* sk, int ofo_possible)
{
    tcp_sock* tp = tcp_sk(sk);

    if (tcp_ack_window_due(sk) || tcp_in_quickack_mode(sk) || (inet_csk(sk)->ack.pending & ICSK_ACK_NOW)) {
        tcp_ack_now(sk);
        return;
    }
    if (!ofo_possible || RB_EMPTY_ROOT(&tp->out_of_order_queue)) {
        tcp_send_delayed_ack(sk);
        return;
    }
    if (!tcp_is_sack(tp) || tp->compressed_ack >= READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_comp_sack_nr)) {
        tcp_send_ack(sk);
        return;
    }
    if (tp->compressed_ack_rcv_nxt != tp->rcv_nxt) {
        tp->compressed_ack_rcv_nxt = tp->rcv_nxt;
        tp->dup_ack_counter = 0;
    }
    // The first duplicate ACKs for a hole go out at once so that the sender
    // can retransmit fast.
    if (tp->dup_ack_counter < TCP_FASTRETRANS_THRESH) {
        tp->dup_ack_counter++;
        tcp_send_ack(sk);
        return;
    }
    tcp_compress_ack(sk);
}

void tcp_sack_compress_send_ack(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tp->compressed_ack)
        return;
    if (hrtimer_try_to_cancel(&tp->compressed_ack_timer) == 1)
        __sock_put(sk);
    tp->compressed_ack = 0;
    tcp_send_ack(sk);
}

void tcp_incr_quickack(struct sock* sk, unsigned int max_quickacks)
{
    inet_connection_sock* icsk = inet_csk(sk);
    unsigned int quickacks = icsk->ack.rcv_mss ? tcp_sk(sk)->rcv_wnd / (2 * icsk->ack.rcv_mss) : 0;
    if (quickacks == 0)
        quickacks = 2;
    if (quickacks > max_quickacks)
        quickacks = max_quickacks;
    if (quickacks > icsk->ack.quick)
        icsk->ack.quick = u8(quickacks);
}

void tcp_enter_quickack_mode(struct sock* sk, unsigned int max_quickacks)
{
    tcp_incr_quickack(sk, max_quickacks);
    inet_csk_exit_pingpong_mode(sk);
    inet_csk(sk)->ack.ato = TCP_ATO_MIN;
}

void tcp_dsack_set(struct sock* sk, u32 seq, u32 end_seq)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tcp_is_sack(tp) && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_dsack)) {
        tp->rx_opt.dsack = 1;
        tp->duplicate_sack[0].start_seq = seq;
        tp->duplicate_sack[0].end_seq = end_seq;
    }
}

void tcp_rcv_spurious_retrans(struct sock* sk, const sk_buff* skb)
{
    // The same data again from the start of the last duplicate: our ACKs
    // seem not to reach the peer, so their path may be broken.
    if (TCP_SKB_CB(skb)->seq == tcp_sk(sk)->duplicate_sack[0].start_seq)
        sk_rethink_txhash(sk);
}

void tcp_send_dupack(struct sock* sk, const sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    const tcp_skb_cb* tcb = TCP_SKB_CB(skb);

    if (tcb->end_seq != tcb->seq && before(tcb->seq, tp->rcv_nxt)) {
        // A retransmission of what we have: our ACK was lost.
        tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
        if (tcp_is_sack(tp) && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_dsack)) {
            u32 end_seq = after(tcb->end_seq, tp->rcv_nxt) ? tp->rcv_nxt : tcb->end_seq;
            tcp_rcv_spurious_retrans(sk, skb);
            tcp_dsack_set(sk, tcb->seq, end_seq);
        }
    }
    tcp_send_ack(sk);
}

}  // namespace orvek
