// Loss recovery: the sender's congestion states (Open, Disorder, CWR,
// Recovery, Loss), fast recovery with proportional rate reduction, the
// timeout's Loss state with F-RTO, undoing reductions that prove needless
// (D-SACK, timestamps, F-RTO), window reduction for ECN and local
// congestion, and retransmission after a path-MTU drop.
//
// Runs with the socket owned, from ACK processing or the timers.
#include <orvek/export.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/skbuff.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

// Whether anything of this episode was retransmitted.
bool tcp_any_retrans_done(const struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (tp->retrans_out)
        return true;
    const sk_buff* skb = tcp_rtx_queue_head(sk);
    return skb && (TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS);
}

void tcp_retrans_stamp_cleanup(struct sock* sk)
{
    if (!tcp_any_retrans_done(sk))
        tcp_sk(sk)->retrans_stamp = 0;
}

namespace {

constexpr u8 TCP_RACK_REO_WND_PERSIST_MAX = 16;

// Bit 0 of the namespace's tcp_recovery: RACK finds the losses.
bool tcp_rack_loss_detection(const struct sock* sk) { return READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_recovery) & 0x1; }

// The echo shows the peer got the original before our first retransmission.
bool tcp_tsopt_ecr_before(const tcp_sock* tp, u32 when)
{
    return tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && before(tp->rx_opt.rcv_tsecr, when);
}

bool tcp_packet_delayed(const struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (tp->retrans_stamp && tcp_tsopt_ecr_before(tp, tp->retrans_stamp))
        return true;
    // Nothing retransmitted yet: the reduction alone can go.
    return !tp->retrans_stamp && (tcp_is_sack(tp) || before(tp->snd_una, tp->high_seq)) &&
           sk->sk_state != TCP_SYN_SENT;
}

bool tcp_may_undo(const struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    return tp->undo_marker && (!tp->undo_retrans || tcp_packet_delayed(sk));
}

void tcp_init_undo(tcp_sock* tp)
{
    tp->undo_marker = tp->snd_una;
    s32 undo = s32(tp->retrans_out);
    // A retransmitted loss probe still out counts as one more.
    if (tp->tlp_high_seq && tp->tlp_retrans)
        undo++;
    tp->undo_retrans = undo ? undo : -1;
}

// Without SACK the state is held after recovery until data above high_seq
// is acknowledged: a duplicate of the retransmission would otherwise start
// a false fast retransmit. True while it holds.
bool tcp_reno_reopen_guard(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->snd_una == tp->high_seq && tcp_is_reno(tp)) {
        tcp_retrans_stamp_cleanup(sk);
        return true;
    }
    return false;
}

// The D-SACKs proved every retransmission of the episode needless.
void tcp_try_undo_dsack(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->undo_marker && !tp->undo_retrans) {
        u8 persist = u8(tp->rack.reo_wnd_persist + 1);
        tp->rack.reo_wnd_persist = persist < TCP_RACK_REO_WND_PERSIST_MAX ? persist : TCP_RACK_REO_WND_PERSIST_MAX;
        tcp_undo_cwnd_reduction(sk, false);
    }
}

// The loss timeout undone: by F-RTO or because undo became possible.
bool tcp_try_undo_loss(struct sock* sk, bool frto_undo)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!frto_undo && !tcp_may_undo(sk))
        return false;
    tcp_undo_cwnd_reduction(sk, true);
    inet_csk(sk)->retransmits = 0;
    if (tp->snd_una == tp->high_seq && tcp_is_reno(tp)) {
        tcp_retrans_stamp_cleanup(sk);
        return true;
    }
    if (frto_undo || tcp_is_sack(tp)) {
        tcp_set_ca_state(sk, TCP_CA_Open);
        tp->is_sack_reneg = 0;
    }
    return true;
}

bool tcp_force_fast_retransmit(const struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    return after(tcp_highest_sack_seq(tp), tp->snd_una + tp->reordering * tp->mss_cache);
}

// A partial ACK in Recovery whose hole a delayed original filled; any
// other partial ACK forces the fast retransmit test into do_lost.
bool tcp_try_undo_partial(struct sock* sk, u32 prior_snd_una, bool* do_lost)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tp->undo_marker || !tcp_packet_delayed(sk)) {
        *do_lost = tcp_force_fast_retransmit(sk);
        return false;
    }
    tcp_check_sack_reordering(sk, prior_snd_una, 1);
    // Retransmissions still out: no more marking or sending until they
    // are accounted for.
    if (tp->retrans_out)
        return true;
    tcp_retrans_stamp_cleanup(sk);
    tcp_undo_cwnd_reduction(sk, true);
    tcp_try_keep_open(sk);
    return false;
}

bool tcp_time_to_recover(const struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (tp->lost_out)
        return true;
    return !tcp_rack_loss_detection(sk) && tp->sacked_out + 1 > tp->reordering;
}

void tcp_end_rto_time(tcp_sock* tp)
{
    if (tp->rto_stamp) {
        tp->total_rto_time += tcp_time_stamp(tp) - tp->rto_stamp;
        tp->rto_stamp = 0;
    }
}

// An ACK in the Loss state.
void tcp_process_loss(struct sock* sk, int flag, int num_dupack, int* rexmit)
{
    tcp_sock* tp = tcp_sk(sk);
    bool recovered = !before(tp->snd_una, tp->high_seq);

    if (((flag & ACKF_SND_UNA_ADVANCED) || READ_ONCE(tp->fastopen_rsk)) && tcp_try_undo_loss(sk, false))
        return;
    if (tp->frto) {
        // F-RTO: data sent once and now (S)ACKed proves the timeout
        // spurious.
        if ((flag & ACKF_ORIG_SACK_ACKED) && tcp_try_undo_loss(sk, true))
            return;
        if (after(tp->snd_nxt, tp->high_seq)) {
            if ((flag & ACKF_DATA_SACKED) || num_dupack)
                tp->frto = 0;  // the loss was real
        } else if ((flag & ACKF_SND_UNA_ADVANCED) && !recovered) {
            tp->high_seq = tp->snd_nxt;
            // Step 2.b: send new data, if the window lets us.
            if (tcp_send_head(sk) && after(tcp_wnd_end(tp), tp->snd_nxt)) {
                *rexmit = REXMIT_NEW;
                return;
            }
            tp->frto = 0;
        }
    }
    if (recovered) {
        tcp_try_undo_recovery(sk);
        return;
    }
    if (tcp_is_reno(tp)) {
        if (after(tp->snd_nxt, tp->high_seq) && num_dupack)
            tcp_add_reno_sack(sk, num_dupack, flag & ACKF_ECE);
        else if (flag & ACKF_SND_UNA_ADVANCED)
            tp->sacked_out = 0;
    }
    *rexmit = REXMIT_LOST;
}

// The length of one segment of a queued buffer.
unsigned tcp_segment_len(const sk_buff* skb) { return tcp_skb_pcount(skb) == 1 ? skb->len : tcp_skb_mss(skb); }

void tcp_verify_left_out(const tcp_sock* tp) { WARN_ON_ONCE(tcp_left_out(tp) > tp->packets_out); }

}  // namespace

void tcp_init_cwnd_reduction(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    tp->high_seq = tp->snd_nxt;
    tp->tlp_high_seq = 0;
    tp->snd_cwnd_cnt = 0;
    tp->prior_cwnd = tcp_snd_cwnd(tp);
    tp->prr_delivered = 0;
    tp->prr_out = 0;
    tp->snd_ssthresh = inet_csk(sk)->ca_ops->ssthresh(sk);
    if (tp->ecn_flags & TCP_ECN_OK)
        tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
}

void tcp_end_cwnd_reduction(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (inet_csk(sk)->ca_ops->cong_control)
        return;
    if (tp->snd_ssthresh < TCP_INFINITE_SSTHRESH &&
        (inet_csk(sk)->ca_state == TCP_CA_CWR || tp->undo_marker)) {
        tcp_snd_cwnd_set(tp, tp->snd_ssthresh);
        tp->snd_cwnd_stamp = tcp_jiffies32();
    }
    tcp_ca_event(sk, CA_EVENT_COMPLETE_CWR);
}

void tcp_enter_loss(struct sock* sk)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    const net* net = sock_net(sk);
    bool new_recovery = icsk->ca_state < TCP_CA_Recovery;

    // Everything out is taken as lost, except what RACK still waits for.
    sk_buff* head = tcp_rtx_queue_head(sk);
    bool is_reneg = head && (TCP_SKB_CB(head)->sacked & TCPCB_SACKED_ACKED);
    if (is_reneg) {
        tp->sacked_out = 0;
        tp->is_sack_reneg = 1;
    } else if (tcp_is_reno(tp)) {
        tp->sacked_out = 0;
    }
    for (sk_buff* skb = head; skb; skb = skb_rb_next(skb)) {
        if (is_reneg)
            TCP_SKB_CB(skb)->sacked &= u8(~TCPCB_SACKED_ACKED);
        else if (tcp_rack_loss_detection(sk) && skb != head && tcp_rack_skb_timeout(tp, skb, 0) > 0)
            continue;
        tcp_mark_skb_lost(sk, skb);
    }
    tcp_verify_left_out(tp);
    tcp_clear_all_retrans_hints(tp);

    if (icsk->ca_state <= TCP_CA_Disorder || !after(tp->high_seq, tp->snd_una) ||
        (icsk->ca_state == TCP_CA_Loss && !icsk->retransmits)) {
        tp->prior_ssthresh = tcp_current_ssthresh(sk);
        tp->prior_cwnd = tcp_snd_cwnd(tp);
        tp->snd_ssthresh = icsk->ca_ops->ssthresh(sk);
        tcp_ca_event(sk, CA_EVENT_LOSS);
        tcp_init_undo(tp);
    }
    u32 cwnd = tcp_packets_in_flight(tp) + 1;
    WARN_ON_ONCE(!cwnd);
    tcp_snd_cwnd_set(tp, cwnd);
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd_stamp = tcp_jiffies32();

    // The reordering estimate was too high if this many SACKs did not
    // prevent the timeout.
    int reordering = READ_ONCE(net->ipv4.sysctl_tcp_reordering);
    if (icsk->ca_state <= TCP_CA_Disorder && tp->sacked_out >= u32(reordering) && tp->reordering > u32(reordering))
        tp->reordering = u32(reordering);

    tcp_set_ca_state(sk, TCP_CA_Loss);
    tp->high_seq = tp->snd_nxt;
    tp->tlp_high_seq = 0;
    if (tp->ecn_flags & TCP_ECN_OK)
        tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
    tp->frto = READ_ONCE(net->ipv4.sysctl_tcp_frto) && (new_recovery || icsk->retransmits) &&
               !inet_csk(sk)->mtup.probe_size;
}

void tcp_enter_cwr(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    tp->prior_ssthresh = 0;
    if (inet_csk(sk)->ca_state < TCP_CA_CWR) {
        tp->undo_marker = 0;
        tcp_init_cwnd_reduction(sk);
        tcp_set_ca_state(sk, TCP_CA_CWR);
    }
}

void tcp_simple_retransmit(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    // Every segment of a Fast Open SYN counts as too large.
    int mss = (tp->syn_data && sk->sk_state == TCP_SYN_SENT) ? -1 : int(tcp_current_mss(sk));
    for (sk_buff* skb = tcp_rtx_queue_head(sk); skb; skb = skb_rb_next(skb)) {
        if (int(tcp_segment_len(skb)) > mss)
            tcp_mark_skb_lost(sk, skb);
    }
    tcp_clear_retrans_hints_partial(tp);
    if (!tp->lost_out)
        return;
    if (tcp_is_reno(tp))
        tcp_limit_reno_sacked(tp);
    tcp_verify_left_out(tp);
    // A path change, not congestion: the window stays.
    tcp_non_congestion_loss_retransmit(sk);
}

void tcp_fastretrans_alert(struct sock* sk, u32 prior_snd_una, int num_dupack, int* ack_flag, int* rexmit)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    bool ece_ack = *ack_flag & ACKF_ECE;
    bool do_lost = num_dupack || ((*ack_flag & ACKF_DATA_SACKED) && tcp_force_fast_retransmit(sk));
    int fast_rexmit = 0;

    if (!tp->packets_out && tp->sacked_out)
        tp->sacked_out = 0;
    // A reduction for ECN is never undone.
    if (ece_ack)
        tp->prior_ssthresh = 0;

    // A peer that reneged on its SACKs gets half an RTT to repair before
    // the timeout takes over.
    if ((*ack_flag & (ACKF_SACK_RENEGING | ACKF_SND_UNA_ADVANCED)) == (ACKF_SACK_RENEGING | ACKF_SND_UNA_ADVANCED)) {
        unsigned long delay = usecs_to_jiffies(tp->srtt_us >> 4);
        if (delay < 1)
            delay = 1;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, delay, TCP_RTO_MAX);
        *ack_flag &= ~ACKF_SET_XMIT_TIMER;
        return;
    }
    tcp_verify_left_out(tp);

    // Leaving the episode.
    if (icsk->ca_state == TCP_CA_Open) {
        WARN_ON_ONCE(tp->retrans_out != 0 && !tp->syn_data);
        tp->retrans_stamp = 0;
    } else if (!before(tp->snd_una, tp->high_seq)) {
        switch (icsk->ca_state) {
        case TCP_CA_CWR:
            // Data above high_seq is acknowledged: the peer has seen CWR.
            if (tp->snd_una != tp->high_seq) {
                tcp_end_cwnd_reduction(sk);
                tcp_set_ca_state(sk, TCP_CA_Open);
            }
            break;
        case TCP_CA_Recovery:
            if (tcp_is_reno(tp))
                tp->sacked_out = 0;
            if (tcp_try_undo_recovery(sk))
                return;
            tcp_end_cwnd_reduction(sk);
            break;
        }
    }

    switch (icsk->ca_state) {
    case TCP_CA_Recovery:
        if (!(*ack_flag & ACKF_SND_UNA_ADVANCED)) {
            if (tcp_is_reno(tp))
                tcp_add_reno_sack(sk, num_dupack, ece_ack);
        } else {
            if (tcp_try_undo_partial(sk, prior_snd_una, &do_lost))
                return;
        }
        if (tp->undo_marker && !tp->undo_retrans) {
            tcp_try_undo_dsack(sk);
            tcp_try_to_open(sk, *ack_flag);
        }
        tcp_identify_packet_loss(sk, ack_flag);
        if (icsk->ca_state != TCP_CA_Recovery) {
            if (!tcp_time_to_recover(sk))
                return;
            tcp_enter_recovery(sk, ece_ack);
        }
        break;
    case TCP_CA_Loss:
        tcp_process_loss(sk, *ack_flag, num_dupack, rexmit);
        if (icsk->ca_state != TCP_CA_Loss)
            tcp_end_rto_time(tp);
        tcp_identify_packet_loss(sk, ack_flag);
        if (!(icsk->ca_state == TCP_CA_Open || (*ack_flag & ACKF_LOST_RETRANS)))
            return;
        [[fallthrough]];
    default:
        if (tcp_is_reno(tp)) {
            if (*ack_flag & ACKF_SND_UNA_ADVANCED)
                tp->sacked_out = 0;
            tcp_add_reno_sack(sk, num_dupack, ece_ack);
        }
        if (icsk->ca_state <= TCP_CA_Disorder)
            tcp_try_undo_dsack(sk);
        tcp_identify_packet_loss(sk, ack_flag);
        if (!tcp_time_to_recover(sk)) {
            tcp_try_to_open(sk, *ack_flag);
            return;
        }
        // A path-MTU probe lost: the path takes no larger segments.
        if (icsk->ca_state < TCP_CA_CWR && icsk->mtup.probe_size && tp->snd_una == tp->mtu_probe.probe_seq_start) {
            icsk->mtup.search_high = int(icsk->mtup.probe_size) - 1;
            icsk->mtup.probe_size = 0;
            // Undo the reduction made when the probe went out.
            tcp_snd_cwnd_set(tp, tcp_snd_cwnd(tp) + 1);
            tcp_simple_retransmit(sk);
            return;
        }
        tcp_enter_recovery(sk, ece_ack);
        fast_rexmit = 1;
    }

    if (!tcp_rack_loss_detection(sk) && do_lost && tcp_is_sack(tp)) {
        int sacked_upto = int(tp->sacked_out) - int(tp->reordering);
        if (sacked_upto >= 0)
            tcp_mark_head_lost(sk, sacked_upto, 0);
        else if (fast_rexmit)
            tcp_mark_head_lost(sk, 1, 1);
    }
    *rexmit = REXMIT_LOST;
}

void tcp_enter_recovery(struct sock* sk, bool ece_ack)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_retrans_stamp_cleanup(sk);
    tp->prior_ssthresh = 0;
    tcp_init_undo(tp);
    if (!tcp_in_cwnd_reduction(sk)) {
        if (!ece_ack)
            tp->prior_ssthresh = tcp_current_ssthresh(sk);
        tcp_init_cwnd_reduction(sk);
    }
    tcp_set_ca_state(sk, TCP_CA_Recovery);
}

void tcp_cwnd_reduction(struct sock* sk, int newly_acked_sacked, int newly_lost, int flag)
{
    tcp_sock* tp = tcp_sk(sk);
    if (newly_acked_sacked <= 0 || WARN_ON_ONCE(!tp->prior_cwnd))
        return;
    tp->prr_delivered += u32(newly_acked_sacked);
    int delta = int(tp->snd_ssthresh) - int(tcp_packets_in_flight(tp));
    int sndcnt;
    if (delta < 0) {
        // Proportional: as much as ssthresh is to the window before.
        u64 dividend = u64(tp->snd_ssthresh) * tp->prr_delivered + tp->prior_cwnd - 1;
        sndcnt = int(dividend / tp->prior_cwnd) - int(tp->prr_out);
    } else {
        // Slow start back up to ssthresh.
        sndcnt = int(tp->prr_delivered) - int(tp->prr_out);
        if (sndcnt < newly_acked_sacked)
            sndcnt = newly_acked_sacked;
        if ((flag & ACKF_SND_UNA_ADVANCED) && !newly_lost)
            sndcnt++;
        if (sndcnt > delta)
            sndcnt = delta;
    }
    // The first fast retransmit always goes.
    int floor = tp->prr_out ? 0 : 1;
    if (sndcnt < floor)
        sndcnt = floor;
    tcp_snd_cwnd_set(tp, tcp_packets_in_flight(tp) + u32(sndcnt));
}

void tcp_undo_cwnd_reduction(struct sock* sk, bool unmark_loss)
{
    tcp_sock* tp = tcp_sk(sk);
    if (unmark_loss) {
        for (sk_buff* skb = tcp_rtx_queue_head(sk); skb; skb = skb_rb_next(skb))
            TCP_SKB_CB(skb)->sacked &= u8(~TCPCB_LOST);
        tp->lost_out = 0;
        tcp_clear_all_retrans_hints(tp);
    }
    if (tp->prior_ssthresh) {
        const inet_connection_sock* icsk = inet_csk(sk);
        u32 cwnd = icsk->ca_ops->undo_cwnd ? icsk->ca_ops->undo_cwnd(sk) : tcp_snd_cwnd(tp);
        WARN_ON_ONCE(!cwnd);
        tcp_snd_cwnd_set(tp, cwnd);
        if (tp->prior_ssthresh > tp->snd_ssthresh) {
            tp->snd_ssthresh = tp->prior_ssthresh;
            tp->ecn_flags &= u8(~TCP_ECN_QUEUE_CWR);
        }
    }
    tp->snd_cwnd_stamp = tcp_jiffies32();
    tp->undo_marker = 0;
    tp->rack.advanced = 1;  // RACK looks at the losses again
}

bool tcp_try_undo_recovery(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tcp_may_undo(sk))
        tcp_undo_cwnd_reduction(sk, false);
    else if (tp->rack.reo_wnd_persist)
        tp->rack.reo_wnd_persist--;
    if (tcp_reno_reopen_guard(sk))
        return true;
    tcp_set_ca_state(sk, TCP_CA_Open);
    tp->is_sack_reneg = 0;
    return false;
}

void tcp_try_to_open(struct sock* sk, int flag)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_verify_left_out(tp);
    tcp_retrans_stamp_cleanup(sk);
    if (flag & ACKF_ECE)
        tcp_enter_cwr(sk);
    if (inet_csk(sk)->ca_state != TCP_CA_CWR)
        tcp_try_keep_open(sk);
}

void tcp_try_keep_open(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    u8 state = (tcp_left_out(tp) || tcp_any_retrans_done(sk)) ? TCP_CA_Disorder : TCP_CA_Open;
    if (inet_csk(sk)->ca_state != state) {
        tcp_set_ca_state(sk, state);
        tp->high_seq = tp->snd_nxt;
    }
}

void tcp_non_congestion_loss_retransmit(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (inet_csk(sk)->ca_state != TCP_CA_Loss) {
        tp->high_seq = tp->snd_nxt;
        tp->snd_ssthresh = tcp_current_ssthresh(sk);
        tp->prior_ssthresh = 0;
        tp->undo_marker = 0;
        tcp_set_ca_state(sk, TCP_CA_Loss);
    }
    tcp_xmit_retransmit_queue(sk);
}

void tcp_xmit_recovery(struct sock* sk, int rexmit)
{
    tcp_sock* tp = tcp_sk(sk);
    if (rexmit == REXMIT_NONE || sk->sk_state == TCP_SYN_SENT)
        return;
    if (rexmit == REXMIT_NEW) {
        __tcp_push_pending_frames(sk, tcp_current_mss(sk), TCP_NAGLE_OFF);
        if (after(tp->snd_nxt, tp->high_seq))
            return;
        tp->frto = 0;
    }
    tcp_xmit_retransmit_queue(sk);
}

void tcp_clear_retrans(tcp_sock* tp)
{
    tp->retrans_out = 0;
    tp->lost_out = 0;
    tp->undo_marker = 0;
    tp->undo_retrans = -1;
    tp->sacked_out = 0;
    tp->rto_stamp = 0;
    tp->total_rto = 0;
    tp->total_rto_recoveries = 0;
    tp->total_rto_time = 0;
}

EXPORT_SYMBOL(tcp_enter_cwr);
EXPORT_SYMBOL(tcp_enter_loss);
EXPORT_SYMBOL(tcp_simple_retransmit);

}  // namespace orvek
