// The small socks of TCP: segments for a request sock (validation and the
// child a completed handshake creates, with its TCP state), and TIME_WAIT:
// the hand-over of a closing connection to a minisocket and the segments
// that reach one.
//
// All of it runs in the receive softirq. tcp_check_req may run for one
// request from several segments; ownership of the request is decided by
// the established-hash replacement in the child creation and reported
// back (the request-stolen flag).
#include <orvek/bottom_half.h>
#include <orvek/dst.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_sock.h>
#include <orvek/inet_timewait_sock.h>
#include <orvek/ipv6_sock.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/timekeeping.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// Whether a segment [seq, end_seq) overlaps the window [s_win, e_win]: it
// starts at the left edge, or reaches into the window, or is an empty
// segment at the right edge.
bool tcp_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
    if (seq == s_win)
        return true;
    if (after(end_seq, s_win) && before(seq, e_win))
        return true;
    return seq == e_win && seq == end_seq;
}

// The options of a segment to a minisocket or request, with the peer's
// last timestamp for PAWS.
struct received_options {
    tcp_options_received opt;
    bool paws_reject = false;
};

// Parses the options when the header has any and rates the timestamp
// against ts_recent (of age recent_stamp seconds) as PAWS does.
void tcp_minisock_paws(const net* net, const sk_buff* skb, const tcphdr* th, u32 ts_recent, s32 recent_stamp,
                       u32 ts_off, received_options* ro)
{
    memset(&ro->opt, 0, sizeof(ro->opt));
    ro->paws_reject = false;
    if (tcp_hdr_doff(th) <= sizeof(tcphdr) / 4)
        return;
    tcp_parse_options(net, skb, &ro->opt, 0, nullptr);
    if (!ro->opt.saw_tstamp)
        return;
    if (ro->opt.rcv_tsecr)
        ro->opt.rcv_tsecr -= ts_off;
    ro->opt.ts_recent = ts_recent;
    ro->opt.ts_recent_stamp = recent_stamp;
    ro->paws_reject = tcp_paws_reject(&ro->opt, th->flags & TCPHDR_RST);
}

tcp_tw_status tcp_timewait_check_oow_rate_limit(inet_timewait_sock* tw, const sk_buff* skb)
{
    tcp_timewait_sock* tcptw = tcp_twsk(tw_to_sk(tw));
    if (!tcp_oow_rate_limited(tw->sk_net, skb, 0, &tcptw->tw_last_oow_ack_time))
        return TCP_TW_ACK;  // the caller sends it and drops the reference
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;
}

// FIN_WAIT2 minisocket: the checks of the state machine once more.
tcp_tw_status tcp_tw_fin_wait2(inet_timewait_sock* tw, sk_buff* skb, const tcphdr* th, const received_options& ro)
{
    tcp_timewait_sock* tcptw = tcp_twsk(tw_to_sk(tw));
    const tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    if (ro.paws_reject || !tcp_in_window(tcb->seq, tcb->end_seq, tcptw->tw_rcv_nxt,
                                         tcptw->tw_rcv_nxt + tcptw->tw_rcv_wnd))
        return tcp_timewait_check_oow_rate_limit(tw, skb);
    if (th->flags & TCPHDR_RST) {
        inet_twsk_deschedule_put(tw);
        return TCP_TW_SUCCESS;
    }
    if ((th->flags & TCPHDR_SYN) && !before(tcb->seq, tcptw->tw_rcv_nxt))
        return TCP_TW_RST;
    // A duplicate ACK.
    if (!(th->flags & TCPHDR_ACK) || !after(tcb->end_seq, tcptw->tw_rcv_nxt) || tcb->end_seq == tcb->seq) {
        inet_twsk_put(tw);
        return TCP_TW_SUCCESS;
    }
    // New data after the close is answered with a reset.
    if (!(th->flags & TCPHDR_FIN) || tcb->end_seq != tcptw->tw_rcv_nxt + 1)
        return TCP_TW_RST;
    // The peer's FIN: the real TIME_WAIT begins.
    tw->tw_substate = TCP_TIME_WAIT;
    tcptw->tw_rcv_nxt = tcb->end_seq;
    if (ro.opt.saw_tstamp) {
        tcptw->tw_ts_recent_stamp = s32(ktime_get_seconds());
        tcptw->tw_ts_recent = ro.opt.rcv_tsval;
    }
    inet_twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
    return TCP_TW_ACK;
}

// The first segment of a child is charged to it as tcp_v4_rcv charges a
// full socket's.
void sk_mark_napi_id_set(struct sock* sk, const sk_buff* skb)
{
    WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
    if (skb_rx_queue_recorded(skb))
        WRITE_ONCE(sk->sk_rx_queue_mapping, skb_get_rx_queue(skb));
}

}  // namespace

// ---- Requests and children ----

struct sock* tcp_check_req(struct sock* sk, sk_buff* skb, request_sock* req, bool fastopen, bool* req_stolen)
{
    const tcphdr* th = tcp_hdr(skb);
    tcp_request_sock* treq = tcp_rsk(req);
    const tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    u8 flg = th->flags & (TCPHDR_RST | TCPHDR_SYN | TCPHDR_ACK);
    // The peer's last timestamp is not stored with a request; its age is
    // estimated from the time the request has been waiting.
    s32 recent_stamp = s32(ktime_get_seconds() - s64(reqsk_timeout(req, TCP_RTO_MAX) / HZ));
    received_options ro;
    tcp_minisock_paws(sock_net(sk), skb, th, req->ts_recent, recent_stamp, treq->ts_off, &ro);

    // A retransmitted SYN: answer with the SYN-ACK again and restart the
    // timer, as fast retransmit would.
    if (tcb->seq == treq->rcv_isn && flg == TCPHDR_SYN && !ro.paws_reject) {
        if (!tcp_oow_rate_limited(sock_net(sk), skb, 0, &treq->last_oow_ack_time) && !inet_rtx_syn_ack(sk, req)) {
            unsigned long expires = jiffies + reqsk_timeout(req, TCP_RTO_MAX);
            if (!fastopen)
                mod_timer_pending(&req->rsk_timer, expires);
            else
                req->rsk_timer.expires = expires;
        }
        return nullptr;
    }
    // An ACK of something never sent: the listener answers with a reset.
    // A Fast Open child checks its ACKs against what it has sent itself.
    if ((flg & TCPHDR_ACK) && !(flg & TCPHDR_RST) && !fastopen && tcb->ack_seq != treq->snt_isn + 1)
        return sk;
    if (ro.paws_reject || !tcp_in_window(tcb->seq, tcb->end_seq, treq->rcv_nxt, treq->rcv_nxt + req->rsk_rcv_wnd)) {
        if (!(flg & TCPHDR_RST) && !tcp_oow_rate_limited(sock_net(sk), skb, 0, &treq->last_oow_ack_time))
            req->rsk_ops->send_ack(sk, skb, req);
        return nullptr;
    }
    // The SYN lies before the window.
    if (tcb->seq == treq->rcv_isn)
        flg &= u8(~TCPHDR_SYN);
    // A reset that is in the window but not exactly at its edge may be
    // forged: ask the peer to confirm.
    if ((flg & TCPHDR_RST) && tcb->seq != treq->rcv_nxt) {
        tcp_reqsk_send_challenge_ack(sk, skb, req);
        return nullptr;
    }
    if (flg & (TCPHDR_RST | TCPHDR_SYN))
        goto embryonic_reset;
    if (!(flg & TCPHDR_ACK))
        return nullptr;
    if (fastopen)
        return sk;
    // Deferred accept: a bare ACK is absorbed; data will create the child.
    if (req->num_timeout < READ_ONCE(inet_csk(sk)->accept_queue.rskq_defer_accept) && tcb->end_seq == treq->rcv_isn + 1) {
        treq->acked = 1;
        return nullptr;
    }
    {
        bool own_req = false;
        struct sock* child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr, req, &own_req, nullptr);
        if (!child) {
            // A full accept queue: by default the peer's retransmission
            // tries again later.
            if (!READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_abort_on_overflow)) {
                treq->acked = 1;
                return nullptr;
            }
            goto embryonic_reset;
        }
        if (own_req && ro.opt.saw_tstamp && !after(tcb->seq, treq->rcv_nxt))
            tcp_sk(child)->rx_opt.ts_recent = ro.opt.rcv_tsval;
        tcp_synack_rtt_meas(child, req);
        *req_stolen = !own_req;
        return inet_csk_complete_hashdance(sk, child, req, own_req);
    }

embryonic_reset:
    if (!(flg & TCPHDR_RST)) {
        req->rsk_ops->send_reset(sk, skb);
    } else if (fastopen) {
        // A valid reset of a Fast Open child's handshake.
        tcp_reqsk_fastopen_remove(sk, req, true);
        tcp_reset(sk, skb);
    }
    if (!fastopen) {
        bool unlinked = inet_csk_reqsk_queue_drop(sk, req);
        *req_stolen = !unlinked;
    }
    return nullptr;
}

struct sock* tcp_create_openreq_child(const struct sock* sk, request_sock* req, sk_buff* skb)
{
    struct sock* newsk = inet_csk_clone_lock(sk, req, GFP_ATOMIC);
    if (!newsk)
        return nullptr;
    const tcp_request_sock* treq = tcp_rsk(req);
    inet_connection_sock* newicsk = inet_csk(newsk);
    tcp_sock* newtp = tcp_sk(newsk);

    newtp->pred_flags = be32{};
    u32 seq = treq->rcv_isn + 1;
    newtp->rcv_wup = seq;
    WRITE_ONCE(newtp->copied_seq, seq);
    WRITE_ONCE(newtp->rcv_nxt, seq);
    newtp->segs_in = 1;
    seq = treq->snt_isn + 1;
    newtp->snd_sml = newtp->snd_una = seq;
    WRITE_ONCE(newtp->snd_nxt, seq);
    newtp->snd_up = seq;
    INIT_LIST_HEAD(&newtp->tsq_node);
    INIT_LIST_HEAD(&newtp->tsorted_sent_queue);
    tcp_init_wl(newtp, treq->rcv_isn);
    minmax_reset(&newtp->rtt_min, tcp_jiffies32(), ~0u);
    newicsk->ack.lrcvtime = tcp_jiffies32();
    newtp->lsndtime = tcp_jiffies32();
    newsk->sk_txhash = READ_ONCE(treq->txhash);
    newtp->total_retrans = req->num_retrans;
    tcp_init_xmit_timers(newsk);
    newtp->pushed_seq = treq->snt_isn + 1;
    WRITE_ONCE(newtp->write_seq, newtp->pushed_seq);
    if (sock_flag(newsk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(newsk, keepalive_time_when(newtp));

    newtp->rx_opt.tstamp_ok = treq->tstamp_ok;
    newtp->rx_opt.sack_ok = treq->sack_ok;
    newtp->window_clamp = req->rsk_window_clamp;
    newtp->rcv_ssthresh = req->rsk_rcv_wnd;
    newtp->rcv_wnd = req->rsk_rcv_wnd;
    newtp->rx_opt.wscale_ok = treq->wscale_ok;
    if (newtp->rx_opt.wscale_ok) {
        newtp->rx_opt.snd_wscale = treq->snd_wscale;
        newtp->rx_opt.rcv_wscale = treq->rcv_wscale;
    } else {
        newtp->rx_opt.snd_wscale = newtp->rx_opt.rcv_wscale = 0;
        if (newtp->window_clamp > 65535u)
            newtp->window_clamp = 65535u;
    }
    newtp->snd_wnd = u32(be16_to_cpu(tcp_hdr(skb)->window)) << newtp->rx_opt.snd_wscale;
    newtp->max_window = newtp->snd_wnd;
    if (newtp->rx_opt.tstamp_ok) {
        newtp->rx_opt.ts_recent = READ_ONCE(req->ts_recent);
        newtp->rx_opt.ts_recent_stamp = s32(ktime_get_seconds());
        newtp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
    } else {
        newtp->rx_opt.ts_recent_stamp = 0;
        newtp->tcp_header_len = sizeof(tcphdr);
    }
    // SYN-ACKs were retransmitted: the handshake counts as a recovered
    // timeout.
    if (req->num_timeout) {
        newtp->undo_marker = treq->snt_isn;
        newtp->retrans_stamp = u32(treq->snt_synack / 1000);
        newtp->total_rto = req->num_timeout;
        newtp->total_rto_recoveries = 1;
        newtp->total_rto_time = tcp_time_stamp_raw() - newtp->retrans_stamp;
    }
    newtp->tsoffset = treq->ts_off;
    if (skb->len >= TCP_MSS_DEFAULT + newtp->tcp_header_len)
        newicsk->ack.last_seg_size = u16(skb->len - newtp->tcp_header_len);
    newtp->rx_opt.mss_clamp = req->mss;
    newtp->ecn_flags = treq->ecn_ok ? TCP_ECN_OK : 0;
    newtp->fastopen_req = nullptr;
    newtp->fastopen_rsk = nullptr;
    newtp->bpf_chg_cc_inprogress = 0;
    tcp_bpf_clone(sk, newsk);
    return newsk;
}

void tcp_openreq_init_rwin(request_sock* req, const struct sock* sk_listener, const dst_entry* dst)
{
    tcp_request_sock* treq = tcp_rsk(req);
    const tcp_sock* tp = tcp_sk(sk_listener);
    int full_space = tcp_full_space(sk_listener);
    u32 mss = tcp_mss_clamp(tp, u16(dst_metric_advmss(dst)));
    u32 window_clamp = READ_ONCE(tp->window_clamp);
    req->rsk_window_clamp = window_clamp ? window_clamp : dst_metric(dst, RTAX_WINDOW);
    // A user-fixed receive buffer bounds the window.
    if ((sk_listener->sk_userlocks & SOCK_RCVBUF_LOCK) &&
        (req->rsk_window_clamp > u32(full_space) || req->rsk_window_clamp == 0))
        req->rsk_window_clamp = u32(full_space);
    u32 rcv_wnd = dst_metric(dst, RTAX_INITRWND);
    u8 rcv_wscale = 0;
    tcp_select_initial_window(sk_listener, full_space, mss - (treq->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0),
                              &req->rsk_rcv_wnd, &req->rsk_window_clamp, treq->wscale_ok, &rcv_wscale, rcv_wnd);
    treq->rcv_wscale = rcv_wscale;
}

void tcp_ca_openreq_child(struct sock* sk, const dst_entry* dst)
{
    inet_connection_sock* icsk = inet_csk(sk);
    u32 ca_key = dst_metric(dst, RTAX_CC_ALGO);
    bool ca_got_dst = false;
    if (ca_key != TCP_CA_UNSPEC) {
        rcu_read_guard g;
        const tcp_congestion_ops* ca = tcp_ca_find_key(ca_key);
        if (likely(ca && tcp_ca_get(ca))) {
            icsk->ca_dst_locked = dst_metric_locked(dst, RTAX_CC_ALGO);
            icsk->ca_ops = ca;
            ca_got_dst = true;
        }
    }
    // Otherwise the user's choice inherited from the listener, or the
    // namespace's default.
    if (!ca_got_dst && (!icsk->ca_setsockopt || !icsk->ca_ops || !tcp_ca_get(icsk->ca_ops)))
        tcp_assign_congestion_control(sk);
    tcp_set_ca_state(sk, TCP_CA_Open);
}

int tcp_child_process(struct sock* parent, struct sock* child, sk_buff* skb)
{
    int ret = 0;
    int state = child->sk_state;
    sk_mark_napi_id_set(child, skb);
    tcp_segs_in(tcp_sk(child), skb);
    if (!sock_owned_by_user(child)) {
        ret = tcp_rcv_state_process(child, skb);
        // The handshake is over: accept() can take the child.
        if (state == TCP_SYN_RECV && child->sk_state != state)
            parent->sk_data_ready(parent);
    } else {
        // A process owns the child already (it was found through the
        // established hash): it handles the segment at release.
        __sk_add_backlog(child, skb);
    }
    bh_unlock_sock(child);
    sock_put(child);
    return ret;
}

// ---- TIME_WAIT ----

void tcp_time_wait(struct sock* sk, int state, int timeo)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    net* net = sock_net(sk);
    inet_timewait_sock* tw = inet_twsk_alloc(sk, &net->ipv4.tcp_death_row, state);
    if (tw) {
        tcp_timewait_sock* tcptw = tcp_twsk(tw_to_sk(tw));
        const int rto = int((icsk->rto << 2) - (icsk->rto >> 1));
        tw->tw_transparent = inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
        tw->tw_mark = sk->sk_mark;
        tw->tw_priority = sk->sk_priority;
        tw->tw_rcv_wscale = tp->rx_opt.rcv_wscale;
        tcptw->tw_rcv_nxt = tp->rcv_nxt;
        tcptw->tw_snd_nxt = tp->snd_nxt;
        tcptw->tw_rcv_wnd = tcp_receive_window(tp);
        tcptw->tw_ts_recent = tp->rx_opt.ts_recent;
        tcptw->tw_ts_recent_stamp = tp->rx_opt.ts_recent_stamp;
        tcptw->tw_ts_offset = tp->tsoffset;
        tcptw->tw_last_oow_ack_time = 0;
        tcptw->tw_tx_delay = tp->tcp_tx_delay;
        tw->tw_txhash = sk->sk_txhash;
        if (tw->sk_family == AF_INET6) {
            // The IPv6 traffic class and flow label the socket sent with;
            // the replies of TIME_WAIT send with them too.
            const ipv6_sock_info* np = inet6_sk(sk);
            tw->sk_ipv6only = sk->sk_ipv6only;
            if (np) {
                tw->tw_tos = np->tx_tclass;
                tw->tw_flowlabel = be32_to_cpu(np->tx_flowlabel) & 0xFFFFF;
            }
        }
        if (timeo < rto)
            timeo = rto;
        if (state == TCP_TIME_WAIT)
            timeo = int(TCP_TIMEWAIT_LEN);
        // The timer is pinned: bottom halves stay disabled until the links
        // are in place, or it could fire first.
        local_bh_disable();
        inet_twsk_schedule(tw, timeo);
        inet_twsk_hashdance(tw, sk, net->ipv4.tcp_death_row.hashinfo);
        local_bh_enable();
    }
    // Without a minisocket the connection ends unprotected.
    tcp_update_metrics(sk);
    tcp_done(sk);
}

tcp_tw_status tcp_timewait_state_process(inet_timewait_sock* tw, sk_buff* skb, const tcphdr* th)
{
    tcp_timewait_sock* tcptw = tcp_twsk(tw_to_sk(tw));
    const tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    received_options ro;
    memset(&ro.opt, 0, sizeof(ro.opt));
    if (tcptw->tw_ts_recent_stamp)
        tcp_minisock_paws(tw->sk_net, skb, th, tcptw->tw_ts_recent, tcptw->tw_ts_recent_stamp,
                          tcptw->tw_ts_offset, &ro);

    if (tw->tw_substate == TCP_FIN_WAIT2)
        return tcp_tw_fin_wait2(tw, skb, th, ro);

    bool rst = th->flags & TCPHDR_RST;
    // In the window: only a reset or a bare ACK is possible.
    if (!ro.paws_reject && tcb->seq == tcptw->tw_rcv_nxt && (tcb->seq == tcb->end_seq || rst)) {
        if (rst) {
            // An in-window reset ends TIME_WAIT early unless the namespace
            // protects it (RFC 1337).
            if (!READ_ONCE(tw->sk_net->ipv4.sysctl_tcp_rfc1337)) {
                inet_twsk_deschedule_put(tw);
                return TCP_TW_SUCCESS;
            }
        } else {
            inet_twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
        }
        if (ro.opt.saw_tstamp) {
            tcptw->tw_ts_recent = ro.opt.rcv_tsval;
            tcptw->tw_ts_recent_stamp = s32(ktime_get_seconds());
        }
        inet_twsk_put(tw);
        return TCP_TW_SUCCESS;
    }
    // A new SYN past the old connection's data (or with a newer timestamp)
    // may open the pair again: its ISN starts beyond everything the old
    // connection could have sent.
    u8 flags = th->flags;
    if ((flags & TCPHDR_SYN) && !(flags & (TCPHDR_RST | TCPHDR_ACK)) && !ro.paws_reject &&
        (after(tcb->seq, tcptw->tw_rcv_nxt) ||
         (ro.opt.saw_tstamp && s32(tcptw->tw_ts_recent - ro.opt.rcv_tsval) < 0))) {
        u32 isn = tcptw->tw_snd_nxt + 65535 + 2;
        if (isn == 0)
            isn++;
        TCP_SKB_CB(skb)->tcp_tw_isn = isn;
        return TCP_TW_SYN;
    }
    if (!rst) {
        // A SYN below the old data without a newer timestamp may be an old
        // duplicate: it does not restart the timer.
        if (ro.paws_reject || (flags & TCPHDR_ACK))
            inet_twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
        return tcp_timewait_check_oow_rate_limit(tw, skb);
    }
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;
}

void tcp_twsk_destructor(struct sock* sk) {}

void tcp_twsk_purge(list_head* net_exit_list)
{
    bool purged_once = false;
    for (net& n : list_entries<&net::exit_list>(net_exit_list)) {
        inet_hashinfo* hinfo = n.ipv4.tcp_death_row.hashinfo;
        if (!hinfo)
            continue;
        if (hinfo->pernet) {
            // A private table holds the requests of kernel listeners too.
            inet_twsk_purge(hinfo);
        } else if (!purged_once) {
            inet_twsk_purge(&tcp_hashinfo);
            purged_once = true;
        }
    }
}

}  // namespace orvek
