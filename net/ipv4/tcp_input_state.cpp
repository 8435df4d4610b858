// Segments in every state but ESTABLISHED and TIME_WAIT: a listener's SYN,
// the SYN-ACK of an active open and simultaneous open, the completion of a
// passive open, the closing states and the Fast Open result; and the start
// of a connection's transfer (window, congestion control, buffers, receive
// MSS).
//
// Runs with the socket owned. A return of 1 asks the caller to answer the
// segment with a reset; the buffer is then still the caller's.
#include <orvek/bottom_half.h>
#include <orvek/dst.h>
#include <orvek/export.h>
#include <orvek/fasync.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/skbuff.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// The smallest receive MSS we assume.
constexpr u32 TCP_MIN_RCV_MSS = 88;

void tcp_fast_path_on(tcp_sock* tp, u32 snd_wnd)
{
    tp->pred_flags = cpu_to_be32(u32(tp->tcp_header_len) << 26 | TCP_FLAG_ACK | snd_wnd);
}

// What a refused SYN-ACK negotiated is forgotten.
void tcp_undo_syn_options(tcp_sock* tp, u16 saved_clamp)
{
    tp->rx_opt.tstamp_ok = 0;
    tp->rx_opt.sack_ok = 0;
    tp->rx_opt.wscale_ok = 0;
    tp->rx_opt.snd_wscale = 0;
    if (saved_clamp)
        tp->rx_opt.mss_clamp = saved_clamp;
}

// A SYN or SYN-ACK timeout proved needless by the echo of the first
// transmission's timestamp.
void tcp_try_undo_spurious_syn(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tp->undo_marker || !tp->retrans_stamp)
        return;
    if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr == tp->retrans_stamp)
        tp->undo_marker = 0;
}

// An ECN setup answer that is not exactly ECE (SYN-ACK) or ECE with CWR
// (SYN) turns ECN off.
void tcp_ecn_rcv_synack(tcp_sock* tp, const tcphdr* th)
{
    if ((tp->ecn_flags & TCP_ECN_OK) && (!(th->flags & TCPHDR_ECE) || (th->flags & TCPHDR_CWR)))
        tp->ecn_flags &= u8(~TCP_ECN_OK);
}

void tcp_ecn_rcv_syn(tcp_sock* tp, const tcphdr* th)
{
    if ((tp->ecn_flags & TCP_ECN_OK) && (!(th->flags & TCPHDR_ECE) || !(th->flags & TCPHDR_CWR)))
        tp->ecn_flags &= u8(~TCP_ECN_OK);
}

// The Fast Open result of a SYN-ACK: the cookie is cached, and SYN data it
// does not acknowledge is sent again. True when the data must be resent.
bool tcp_rcv_fastopen_synack(struct sock* sk, sk_buff* synack, tcp_fastopen_cookie* cookie)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* data = tp->syn_data ? tcp_rtx_queue_head(sk) : nullptr;
    u16 mss = tp->rx_opt.mss_clamp;
    u16 try_exp = 0;
    bool syn_drop = false;

    if (mss == tp->rx_opt.user_mss) {
        // The peer's own MSS, without our limit; none announced leaves the
        // cached one as it is (our own limit is no news about the peer).
        mss = tcp_parse_mss_option(tcp_hdr(synack), 0);
    }
    if (!tp->syn_fastopen) {
        // A cookie we did not ask for is ignored.
        cookie->len = -1;
    } else if (tp->total_retrans) {
        // The SYN may have been dropped for its data or its option.
        syn_drop = cookie->len <= 0 && data;
    } else if (cookie->len <= 0 && !tp->syn_data) {
        // No cookie for a bare SYN: try the other option form next time.
        try_exp = tp->syn_fastopen_exp ? 2 : 1;
    }
    tcp_fastopen_cache_set(sk, mss, cookie, syn_drop, try_exp);

    if (data) {
        // The SYN-ACK left the data unacknowledged.
        sk_buff* skb = data;
        for (; skb; skb = skb_rb_next(skb))
            tcp_mark_skb_lost(sk, skb);
        tp->fastopen_client_fail = tp->total_retrans ? TFO_SYN_RETRANSMITTED : TFO_DATA_NOT_ACKED;
        tcp_non_congestion_loss_retransmit(sk);
        return true;
    }
    tp->syn_data_acked = tp->syn_data;
    if (tp->syn_data_acked && tp->delivered > 1)
        tp->delivered--;  // the SYN and its data were counted twice
    tcp_fastopen_add_skb(sk, synack);
    return false;
}

// SYN-SENT: 0 consumed, 1 answer with a reset, -1 go on (urgent data,
// free the buffer, push).
int tcp_rcv_synsent_state_process(struct sock* sk, sk_buff* skb, const tcphdr* th)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    tcp_fastopen_cookie foc = {.len = -1};
    u16 saved_clamp = tp->rx_opt.mss_clamp;
    skb_drop_reason reason;

    tcp_parse_options(sock_net(sk), skb, &tp->rx_opt, 0, &foc);
    if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
        tp->rx_opt.rcv_tsecr -= tp->tsoffset;

    if (th->flags & TCPHDR_ACK) {
        u32 ack = TCP_SKB_CB(skb)->ack_seq;
        if (!after(ack, tp->snd_una) || after(ack, tp->snd_nxt)) {
            // A FIN or RST with ACK of ours may have been lost: try the
            // SYN again soon.
            if (icsk->retransmits == 0)
                inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, TCP_TIMEOUT_MIN, TCP_TIMEOUT_INIT);
            goto reset_and_undo;
        }
        // The echo must lie within the SYN's lifetime.
        if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
            tp->rx_opt.rcv_tsecr - tp->retrans_stamp > tcp_time_stamp(tp) - tp->retrans_stamp)
            goto reset_and_undo;

        if (th->flags & TCPHDR_RST) {
            tcp_reset(sk, skb);
            __kfree_skb(skb);
            return 0;
        }
        if (!(th->flags & TCPHDR_SYN)) {
            reason = SKB_DROP_REASON_TCP_FLAGS;
            goto discard_and_undo;
        }

        // A SYN-ACK.
        tcp_ecn_rcv_synack(tp, th);
        tcp_init_wl(tp, TCP_SKB_CB(skb)->seq);
        tcp_try_undo_spurious_syn(sk);
        tcp_ack(sk, skb, ACKF_SLOWPATH);

        WRITE_ONCE(tp->rcv_nxt, TCP_SKB_CB(skb)->seq + 1);
        tp->rcv_wup = TCP_SKB_CB(skb)->seq + 1;
        // The window of a SYN is never scaled.
        tp->snd_wnd = be16_to_cpu(th->window);
        if (!tp->rx_opt.wscale_ok) {
            tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
            if (tp->window_clamp > 65535)
                WRITE_ONCE(tp->window_clamp, 65535u);
        }
        if (tp->rx_opt.saw_tstamp) {
            tp->rx_opt.tstamp_ok = 1;
            tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
            tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
            tcp_store_ts_recent(tp);
        } else {
            tp->tcp_header_len = sizeof(tcphdr);
        }
        tcp_sync_mss(sk, icsk->pmtu_cookie);
        tcp_initialize_rcv_mss(sk);
        // Poll reads copied_seq without the lock: set before the state.
        WRITE_ONCE(tp->copied_seq, tp->rcv_nxt);
        smp_mb();
        tcp_finish_connect(sk, skb);

        bool fastopen_fail = (tp->syn_fastopen || tp->syn_data) && tcp_rcv_fastopen_synack(sk, skb, &foc);
        if (!sock_flag(sk, SOCK_DEAD)) {
            sk->sk_state_change(sk);
            sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
        }
        if (fastopen_fail)
            return -1;
        if (sk->sk_write_pending || icsk->accept_queue.rskq_defer_accept || inet_csk_in_pingpong_mode(sk)) {
            // The ACK of the SYN-ACK rides on the first data.
            inet_csk_schedule_ack(sk);
            tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
            __kfree_skb(skb);
            return 0;
        }
        tcp_send_ack(sk);
        return -1;
    }

    // No ACK.
    if (th->flags & TCPHDR_RST) {
        reason = SKB_DROP_REASON_TCP_RESET;
        goto discard_and_undo;
    }
    if (tp->rx_opt.ts_recent_stamp && tp->rx_opt.saw_tstamp && tcp_paws_reject(&tp->rx_opt, 0)) {
        reason = SKB_DROP_REASON_TCP_RFC7323_PAWS;
        goto discard_and_undo;
    }
    if (th->flags & TCPHDR_SYN) {
        // Simultaneous open: our SYN crossed the peer's.
        tcp_set_state(sk, TCP_SYN_RECV);
        if (tp->rx_opt.saw_tstamp) {
            tp->rx_opt.tstamp_ok = 1;
            tcp_store_ts_recent(tp);
            tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
        } else {
            tp->tcp_header_len = sizeof(tcphdr);
        }
        WRITE_ONCE(tp->rcv_nxt, TCP_SKB_CB(skb)->seq + 1);
        WRITE_ONCE(tp->copied_seq, tp->rcv_nxt);
        tp->rcv_wup = TCP_SKB_CB(skb)->seq + 1;
        tp->snd_wnd = be16_to_cpu(th->window);
        tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
        tp->max_window = tp->snd_wnd;
        tcp_ecn_rcv_syn(tp, th);
        tcp_mtup_init(sk);
        tcp_sync_mss(sk, icsk->pmtu_cookie);
        tcp_initialize_rcv_mss(sk);
        tcp_send_synack(sk);
        // Data in a SYN is not taken here; the peer sends it again.
        __kfree_skb(skb);
        return 0;
    }
    reason = SKB_DROP_REASON_NOT_SPECIFIED;

discard_and_undo:
    tcp_undo_syn_options(tp, saved_clamp);
    tcp_drop_reason(sk, skb, reason);
    return 0;

reset_and_undo:
    tcp_undo_syn_options(tp, saved_clamp);
    return 1;
}

// Whether a segment carries data past what the receive side took: after a
// close, nobody will read it.
bool tcp_data_after_close(const tcp_sock* tp, const sk_buff* skb)
{
    const tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    if (tcb->end_seq == tcb->seq)
        return false;
    u32 end = tcb->end_seq - ((tcb->tcp_flags & TCPHDR_FIN) ? 1 : 0);
    return after(end, tp->rcv_nxt);
}

}  // namespace

int tcp_rcv_state_process(struct sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    const tcphdr* th = tcp_hdr(skb);
    skb_drop_reason reason;
    bool queued = false;
    int r;

    switch (sk->sk_state) {
    case TCP_CLOSE:
        reason = SKB_DROP_REASON_TCP_CLOSE;
        goto discard;

    case TCP_LISTEN:
        if (th->flags & TCPHDR_ACK)
            return 1;
        if (th->flags & TCPHDR_RST) {
            reason = SKB_DROP_REASON_TCP_RESET;
            goto discard;
        }
        if ((th->flags & TCPHDR_SYN) && !(th->flags & TCPHDR_FIN)) {
            // The SYN may come from the backlog in process context.
            local_bh_disable();
            int acceptable = icsk->af_ops->conn_request(sk, skb);
            local_bh_enable();
            if (acceptable < 0)
                return 1;
            kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
            return 0;
        }
        reason = SKB_DROP_REASON_TCP_FLAGS;
        goto discard;

    case TCP_SYN_SENT:
        tp->rx_opt.saw_tstamp = 0;
        tcp_mstamp_refresh(tp);
        r = tcp_rcv_synsent_state_process(sk, skb, th);
        if (r >= 0)
            return r;
        tcp_urg(sk, skb, th);
        __kfree_skb(skb);
        tcp_data_snd_check(sk);
        return 0;
    }

    tcp_mstamp_refresh(tp);
    tp->rx_opt.saw_tstamp = 0;

    request_sock* req;
    req = READ_ONCE(tp->fastopen_rsk);
    if (req) {
        WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
        bool lost_race = false;
        if (!tcp_check_req(sk, skb, req, true, &lost_race)) {
            reason = SKB_DROP_REASON_TCP_FASTOPEN;
            goto discard;
        }
    }

    if (!(th->flags & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN))) {
        reason = SKB_DROP_REASON_TCP_FLAGS;
        goto discard;
    }
    if (!tcp_validate_incoming(sk, skb, th, 0))
        return 0;

    r = tcp_ack(sk, skb, ACKF_SLOWPATH | ACKF_UPDATE_TS_RECENT | ACKF_NO_CHALLENGE);
    if (r <= 0) {
        if (sk->sk_state == TCP_SYN_RECV)
            return 1;  // one reset
        if (r < 0) {
            tcp_send_challenge_ack(sk);
            reason = skb_drop_reason(-r);
            goto discard;
        }
    }

    switch (sk->sk_state) {
    case TCP_SYN_RECV:
        tp->delivered++;  // the SYN-ACK, which tcp_ack does not count
        if (!tp->srtt_us)
            tcp_synack_rtt_meas(sk, req);
        if (tp->rx_opt.tstamp_ok)
            tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
        if (req) {
            tcp_rcv_synrecv_state_fastopen(sk);
        } else {
            tcp_try_undo_spurious_syn(sk);
            tp->retrans_stamp = 0;
            tcp_init_transfer(sk, TCP_SOCK_OPS_PASSIVE_ESTABLISHED, skb);
            WRITE_ONCE(tp->copied_seq, tp->rcv_nxt);
        }
        smp_mb();
        tcp_set_state(sk, TCP_ESTABLISHED);
        sk->sk_state_change(sk);
        // A connect on a socket that was sending waits for this.
        if (sk->sk_socket)
            sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
        tp->snd_una = TCP_SKB_CB(skb)->ack_seq;
        tp->snd_wnd = u32(be16_to_cpu(th->window)) << tp->rx_opt.snd_wscale;
        tcp_init_wl(tp, TCP_SKB_CB(skb)->seq);
        if (!icsk->ca_ops || !icsk->ca_ops->cong_control)
            tcp_update_pacing_rate(sk);
        // No window restart on the first data.
        tp->lsndtime = tcp_jiffies32();
        tcp_initialize_rcv_mss(sk);
        tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale);
        if (sk->sk_shutdown & SEND_SHUTDOWN)
            tcp_shutdown(sk, SEND_SHUTDOWN);
        break;

    case TCP_FIN_WAIT1: {
        if (req)
            tcp_rcv_synrecv_state_fastopen(sk);
        if (tp->snd_una != tp->write_seq)
            break;  // our FIN is not acknowledged yet
        tcp_set_state(sk, TCP_FIN_WAIT2);
        WRITE_ONCE(sk->sk_shutdown, u8(sk->sk_shutdown | SEND_SHUTDOWN));
        if (!READ_ONCE(sk->sk_dst_pending_confirm))
            WRITE_ONCE(sk->sk_dst_pending_confirm, 1);
        if (!sock_flag(sk, SOCK_DEAD)) {
            // Wakes a lingering close.
            sk->sk_state_change(sk);
            break;
        }
        if (READ_ONCE(tp->linger2) < 0) {
            tcp_done(sk);
            return 1;
        }
        if (tcp_data_after_close(tp, skb)) {
            // Data for an orphan: nobody reads it. A Fast Open peer that
            // does this may sit behind a broken middlebox.
            if (tp->syn_fastopen && (th->flags & TCPHDR_FIN))
                tcp_fastopen_active_disable(sk);
            tcp_done(sk);
            return 1;
        }
        int tmo = tcp_fin_time(sk);
        if (tmo > int(TCP_TIMEWAIT_LEN)) {
            inet_csk_reset_keepalive_timer(sk, unsigned(tmo) - TCP_TIMEWAIT_LEN);
        } else if ((th->flags & TCPHDR_FIN) || sock_owned_by_user(sk)) {
            // A FIN still to come, or one in this segment the data queue
            // handles: wait for it, not in time-wait yet.
            inet_csk_reset_keepalive_timer(sk, unsigned(tmo));
        } else {
            tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
            __kfree_skb(skb);
            return 0;
        }
        break;
    }

    case TCP_CLOSING:
        if (tp->snd_una == tp->write_seq) {
            tcp_time_wait(sk, TCP_TIME_WAIT, 0);
            __kfree_skb(skb);
            return 0;
        }
        break;

    case TCP_LAST_ACK:
        if (tp->snd_una == tp->write_seq) {
            tcp_update_metrics(sk);
            tcp_done(sk);
            __kfree_skb(skb);
            return 0;
        }
        break;
    }

    tcp_urg(sk, skb, th);

    switch (sk->sk_state) {
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        // New data after the peer's FIN is not taken.
        if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
            break;
        [[fallthrough]];
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
        // Data after our receive side shut is answered with a reset.
        if ((sk->sk_shutdown & RCV_SHUTDOWN) && tcp_data_after_close(tp, skb)) {
            tcp_reset(sk, skb);
            return 1;
        }
        [[fallthrough]];
    case TCP_ESTABLISHED:
        tcp_data_queue(sk, skb);
        queued = true;
        break;
    }

    if (sk->sk_state != TCP_CLOSE) {
        tcp_data_snd_check(sk);
        tcp_ack_snd_check(sk);
    }
    if (!queued) {
        reason = SKB_DROP_REASON_NOT_SPECIFIED;
        goto discard;
    }
    return 0;

discard:
    tcp_drop_reason(sk, skb, reason);
    return 0;
}

void tcp_finish_connect(struct sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);

    tcp_set_state(sk, TCP_ESTABLISHED);
    icsk->ack.lrcvtime = tcp_jiffies32();
    if (skb) {
        icsk->af_ops->sk_rx_dst_set(sk, skb);
        WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
        WRITE_ONCE(sk->sk_rx_queue_mapping, u16(skb_get_rx_queue(skb)));
    }
    tcp_init_transfer(sk, TCP_SOCK_OPS_ACTIVE_ESTABLISHED, skb);
    // No window restart on the first data.
    tp->lsndtime = tcp_jiffies32();
    if (sock_flag(sk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tp));
    if (!tp->rx_opt.snd_wscale)
        tcp_fast_path_on(tp, tp->snd_wnd);
    else
        tp->pred_flags = be32(0);
}

void tcp_init_transfer(struct sock* sk, int bpf_op, sk_buff* skb)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    (void)bpf_op;
    (void)skb;

    tcp_mtup_init(sk);
    icsk->af_ops->rebuild_header(sk);
    tcp_init_metrics(sk);

    // More than one SYN or SYN-ACK lost: start from one segment.
    if (tp->total_retrans > 1 && tp->undo_marker)
        tcp_snd_cwnd_set(tp, 1);
    else
        tcp_snd_cwnd_set(tp, tcp_init_cwnd(tp, __sk_dst_get(sk)));
    tp->snd_cwnd_stamp = tcp_jiffies32();

    if (!icsk->ca_initialized)
        tcp_init_congestion_control(sk);

    // The buffers.
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK))
        tcp_sndbuf_expand(sk);
    tcp_mstamp_refresh(tp);
    tp->rcvq_space.time = tp->tcp_mstamp;
    tp->rcvq_space.seq = tp->copied_seq;

    int maxwin = tcp_full_space(sk);
    int app_win = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_app_win);
    if (tp->window_clamp >= u32(maxwin)) {
        WRITE_ONCE(tp->window_clamp, u32(maxwin));
        if (app_win && maxwin > 4 * int(tp->advmss)) {
            int keep = maxwin - (maxwin >> (app_win < 31 ? app_win : 31));
            WRITE_ONCE(tp->window_clamp, u32(keep > 4 * int(tp->advmss) ? keep : 4 * int(tp->advmss)));
        }
    }
    // One segment stays the application's.
    if (app_win && tp->window_clamp > 2 * tp->advmss && tp->window_clamp + tp->advmss > u32(maxwin)) {
        u32 keep = u32(maxwin) - tp->advmss;
        WRITE_ONCE(tp->window_clamp, keep > 2 * tp->advmss ? keep : 2 * tp->advmss);
    }
    if (tp->rcv_ssthresh > tp->window_clamp)
        tp->rcv_ssthresh = tp->window_clamp;
    tp->snd_cwnd_stamp = tcp_jiffies32();
    u32 space = tp->rcv_ssthresh < tp->rcv_wnd ? tp->rcv_ssthresh : tp->rcv_wnd;
    if (space > TCP_INIT_CWND * tp->advmss)
        space = TCP_INIT_CWND * tp->advmss;
    tp->rcvq_space.space = space;
}

void tcp_initialize_rcv_mss(struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    u32 hint = tp->advmss < tp->mss_cache ? tp->advmss : tp->mss_cache;
    if (hint > tp->rcv_wnd / 2)
        hint = tp->rcv_wnd / 2;
    if (hint > TCP_MSS_DEFAULT)
        hint = TCP_MSS_DEFAULT;
    if (hint < TCP_MIN_RCV_MSS)
        hint = TCP_MIN_RCV_MSS;
    inet_csk(sk)->ack.rcv_mss = u16(hint);
}

u32 tcp_init_cwnd(const tcp_sock* tp, const dst_entry* dst)
{
    u32 cwnd = dst ? dst_metric(dst, RTAX_INITCWND) : 0;
    if (!cwnd)
        cwnd = TCP_INIT_CWND;
    return cwnd < tp->snd_cwnd_clamp ? cwnd : tp->snd_cwnd_clamp;
}

void tcp_rcv_synrecv_state_fastopen(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);

    // A timestamp echo may prove the SYN-ACK's timeout spurious.
    if (icsk->ca_state == TCP_CA_Loss && !tp->packets_out)
        tcp_try_undo_recovery(sk);
    if (tp->rto_stamp) {
        tp->total_rto_time += tcp_time_stamp(tp) - tp->rto_stamp;
        tp->rto_stamp = 0;
    }
    icsk->retransmits = 0;
    tcp_retrans_stamp_cleanup(sk);
    request_sock* req = READ_ONCE(tp->fastopen_rsk);
    if (req)
        tcp_reqsk_fastopen_remove(sk, req, false);
    if (!READ_ONCE(tp->fastopen_rsk))
        tcp_rearm_rto(sk);
}

EXPORT_SYMBOL(tcp_initialize_rcv_mss);
EXPORT_SYMBOL(tcp_rcv_state_process);

}  // namespace orvek
