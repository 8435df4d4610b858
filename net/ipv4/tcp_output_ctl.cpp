// Control segments: pure ACKs (at once, retried when no buffer can be had,
// and delayed), FIN, RST, window probes and the zero-window probe step, the
// SYN-ACK of a simultaneous open and the resent SYN-ACK of a request.
//
// TODO(interim): the active open (tcp_connect, with Fast Open data) and the
// construction of a request's SYN-ACK (tcp_make_synack) are not built yet:
// they fail safe (-EHOSTUNREACH, no buffer) until the connection side's
// initialisation they use lands.
#include <orvek/errno.h>
#include <orvek/inet_ecn.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/request_sock.h>
#include <orvek/skbuff.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// A fresh control segment: no payload, one segment, checksum left to the
// device or the family; SYN and FIN take a sequence number.
void tcp_init_nondata_skb(sk_buff* skb, u32 seq, u8 flags)
{
    skb->ip_summed = CHECKSUM_PARTIAL;
    TCP_SKB_CB(skb)->tcp_flags = flags;
    tcp_skb_pcount_set(skb, 1);
    TCP_SKB_CB(skb)->seq = seq;
    if (flags & (TCPHDR_SYN | TCPHDR_FIN))
        seq++;
    TCP_SKB_CB(skb)->end_seq = seq;
}

// The sequence number of a segment without data: snd_nxt, unless the
// peer's window ends before it (a window that shrank); with scaling, a
// snd_nxt less than one scale unit past the end stays.
u32 tcp_acceptable_seq(const struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (!before(tcp_wnd_end(tp), tp->snd_nxt) ||
        (tp->rx_opt.wscale_ok && ((tp->snd_nxt - tcp_wnd_end(tp)) < (1u << tp->rx_opt.rcv_wscale))))
        return tp->snd_nxt;
    return tcp_wnd_end(tp);
}

// A buffer for a control segment with room for every header.
sk_buff* tcp_ctl_alloc(struct sock* sk, gfp_t gfp)
{
    sk_buff* skb = alloc_skb(MAX_TCP_HEADER, gfp);
    if (skb)
        skb_reserve(skb, MAX_TCP_HEADER);
    return skb;
}

// A segment the peer must answer with an ACK: out of window by one
// (snd_una - 1), or at snd_una when urgent.
int tcp_xmit_probe_skb(struct sock* sk, bool urgent)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb = tcp_ctl_alloc(sk, sk_gfp_mask(sk, gfp_t(GFP_ATOMIC | __GFP_NOWARN)));
    if (!skb)
        return -1;
    tcp_init_nondata_skb(skb, tp->snd_una - (urgent ? 0 : 1), TCPHDR_ACK);
    return __tcp_transmit_skb(sk, skb, 0, GFP_ATOMIC, tp->rcv_nxt);
}

}  // namespace

int tcp_connect(struct sock* sk)
{
    return -EHOSTUNREACH;
}

sk_buff* tcp_make_synack(const struct sock* sk, dst_entry* dst, request_sock* req, tcp_fastopen_cookie* foc,
                         tcp_synack_type synack_type, sk_buff* syn_skb)
{
    dst_release(dst);
    return nullptr;
}

int tcp_rtx_synack(const struct sock* sk, request_sock* req)
{
    const tcp_request_sock_ops* af_ops = tcp_rsk(req)->af_specific;
    // A new path for the retry, where the listener allows one.
    if (sk->sk_txrehash == 1) {
        u32 hash;
        do
            hash = get_random_u32();
        while (!hash);
        WRITE_ONCE(tcp_rsk(req)->txhash, hash);
    }
    int res = af_ops->send_synack(sk, nullptr, nullptr, req, nullptr, TCP_SYNACK_NORMAL, nullptr);
    if (!res && sk->sk_state == TCP_SYN_RECV && READ_ONCE(tcp_sk(sk)->fastopen_rsk))
        tcp_sk(const_cast<struct sock*>(sk))->total_retrans++;
    return res;
}

void __tcp_send_ack(struct sock* sk, u32 rcv_nxt, u16 flags)
{
    if (sk->sk_state == TCP_CLOSE)
        return;
    inet_connection_sock* icsk = inet_csk(sk);
    sk_buff* buff = tcp_ctl_alloc(sk, sk_gfp_mask(sk, gfp_t(GFP_ATOMIC | __GFP_NOWARN)));
    if (!buff) {
        // No buffer now: the delayed-ACK timer tries again, backing off.
        unsigned long delay = TCP_DELACK_MAX << icsk->ack.retry;
        if (delay < TCP_RTO_MAX)
            icsk->ack.retry++;
        inet_csk_schedule_ack(sk);
        icsk->ack.ato = TCP_ATO_MIN;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, delay, TCP_RTO_MAX);
        return;
    }
    tcp_init_nondata_skb(buff, tcp_acceptable_seq(sk), u8(TCPHDR_ACK | flags));
    // A pure ACK is charged nothing but its own accounting mark.
    skb_set_tcp_pure_ack(buff);
    __tcp_transmit_skb(sk, buff, 0, GFP_ATOMIC, rcv_nxt);
}

void tcp_send_ack(struct sock* sk) { __tcp_send_ack(sk, tcp_sk(sk)->rcv_nxt, 0); }

void tcp_send_fin(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* tskb = tcp_write_queue_tail(sk);
    // The FIN rides on the last unsent buffer when there is one; under
    // memory pressure even on the last sent one (a retransmission carries
    // it).
    if (!tskb && tcp_under_memory_pressure(sk))
        tskb = skb_rb_last(&tp->tcp_rtx_queue);
    if (tskb) {
        TCP_SKB_CB(tskb)->tcp_flags |= TCPHDR_FIN;
        TCP_SKB_CB(tskb)->end_seq++;
        tp->write_seq++;
        if (!tcp_write_queue_tail(sk)) {
            // In the retransmission tree: as if the FIN had been sent.
            WRITE_ONCE(tp->snd_nxt, tp->snd_nxt + 1);
            return;
        }
    } else {
        sk_buff* skb = tcp_stream_alloc_skb(sk, sk_gfp_mask(sk, gfp_t(GFP_ATOMIC | __GFP_NOWARN)), true);
        if (!skb)
            return;
        tcp_init_nondata_skb(skb, tp->write_seq, TCPHDR_ACK | TCPHDR_FIN);
        skb_header_release(skb);
        WRITE_ONCE(tp->write_seq, TCP_SKB_CB(skb)->end_seq);
        __skb_queue_tail(&sk->sk_write_queue, skb);
        if (sk->sk_write_queue.next == skb)
            tcp_chrono_start(sk, TCP_CHRONO_BUSY);
        sk_wmem_queued_add(sk, int(skb->truesize));
        sk_mem_charge(sk, int(skb->truesize));
    }
    __tcp_push_pending_frames(sk, tcp_current_mss(sk), TCP_NAGLE_OFF);
}

void tcp_send_active_reset(struct sock* sk, gfp_t priority)
{
    sk_buff* skb = tcp_ctl_alloc(sk, priority);
    if (!skb)
        return;
    tcp_init_nondata_skb(skb, tcp_acceptable_seq(sk), TCPHDR_ACK | TCPHDR_RST);
    tcp_mstamp_refresh(tcp_sk(sk));
    // Never retransmitted: sent once, without a copy kept.
    __tcp_transmit_skb(sk, skb, 0, priority, tcp_sk(sk)->rcv_nxt);
}

void tcp_send_window_probe(struct sock* sk)
{
    if (sk->sk_state != TCP_ESTABLISHED)
        return;
    tcp_sock* tp = tcp_sk(sk);
    // Any window in the answer is taken.
    tp->snd_wl1 = tp->rcv_nxt - 1;
    tcp_mstamp_refresh(tp);
    tcp_xmit_probe_skb(sk, false);
}

int tcp_send_synack(struct sock* sk)
{
    sk_buff* skb = tcp_rtx_queue_head(sk);
    if (!skb || !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
        pr_err("TCP: %s: wrong queue state\n", "tcp_send_synack");
        return -EFAULT;
    }
    tcp_sock* tp = tcp_sk(sk);
    if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ACK)) {
        if (skb_cloned(skb)) {
            // The clone may still be queued: set the ACK on a copy.
            list_head saved = skb->tsorted_anchor;
            tcp_skb_tsorted_anchor_cleanup(skb);
            sk_buff* nskb = skb_copy(skb, GFP_ATOMIC);
            skb->tsorted_anchor = saved;
            if (!nskb)
                return -ENOMEM;
            INIT_LIST_HEAD(&nskb->tsorted_anchor);
            tcp_highest_sack_replace(sk, skb, nskb);
            if (tp->retransmit_skb_hint == skb)
                tp->retransmit_skb_hint = nskb;
            tcp_rtx_queue_unlink_and_free(skb, sk);
            skb_header_release(nskb);
            tcp_rbtree_insert(&tp->tcp_rtx_queue, nskb);
            sk_wmem_queued_add(sk, int(nskb->truesize));
            sk_mem_charge(sk, int(nskb->truesize));
            skb = nskb;
        }
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ACK;
        // The SYN-ACK answers ECN only when the peer's SYN asked for it.
        TCP_SKB_CB(skb)->tcp_flags &= u8(~TCPHDR_CWR);
        if (!(tp->ecn_flags & TCP_ECN_OK))
            TCP_SKB_CB(skb)->tcp_flags &= u8(~TCPHDR_ECE);
        else if (tcp_ca_needs_ecn(sk))
            INET_ECN_xmit(sk);
    }
    return __tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC, tp->rcv_nxt);
}

void tcp_send_delayed_ack(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    const tcp_sock* tp = tcp_sk(sk);
    u32 ato = icsk->ack.ato;
    if (ato > TCP_DELACK_MIN) {
        // Interactive flows and pushed data wait less; never longer than
        // one RTT.
        u32 max_ato = HZ / 2;
        if (inet_csk_in_pingpong_mode(sk) || (icsk->ack.pending & ICSK_ACK_PUSHED))
            max_ato = TCP_DELACK_MAX;
        if (tp->srtt_us) {
            u32 rtt = u32(usecs_to_jiffies(tp->srtt_us >> 3));
            if (rtt < TCP_DELACK_MIN)
                rtt = TCP_DELACK_MIN;
            if (rtt < max_ato)
                max_ato = rtt;
        }
        if (ato > max_ato)
            ato = max_ato;
    }
    const u32 delack_max = tcp_delack_max(sk);
    if (ato > delack_max)
        ato = delack_max;
    unsigned long timeout = jiffies + ato;
    if (icsk->ack.pending & ICSK_ACK_TIMER) {
        // Due within a quarter of the delay anyway: ACK now.
        if (!time_after(icsk->ack.timeout, jiffies + (ato >> 2))) {
            tcp_send_ack(sk);
            return;
        }
        if (!time_before(timeout, icsk->ack.timeout))
            timeout = icsk->ack.timeout;
    }
    icsk->ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
    icsk->ack.timeout = timeout;
    sk_reset_timer(sk, &icsk->delack_timer, timeout);
}

u32 tcp_delack_max(const struct sock* sk)
{
    u32 delack = READ_ONCE(inet_csk(sk)->delack_max);
    const dst_entry* dst = __sk_dst_get(sk);
    // A route that fixes the minimum RTO bounds the delay below it.
    if (dst && dst_metric_locked(dst, RTAX_RTO_MIN)) {
        long rto_min = long(dst_metric_rtt(dst, RTAX_RTO_MIN)) - 1;
        u32 bound = rto_min > 1 ? u32(rto_min) : 1;
        if (bound < delack)
            delack = bound;
    }
    return delack;
}

int tcp_write_wakeup(struct sock* sk, int mib)
{
    tcp_sock* tp = tcp_sk(sk);
    if (sk->sk_state == TCP_CLOSE)
        return -1;
    sk_buff* skb = tcp_send_head(sk);
    if (skb && before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp))) {
        // Whatever part of the first unsent buffer fits the window.
        const unsigned mss = tcp_current_mss(sk);
        u32 seg_size = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
        if (before(tp->pushed_seq, TCP_SKB_CB(skb)->end_seq))
            tp->pushed_seq = TCP_SKB_CB(skb)->end_seq;
        if (seg_size < TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq || skb->len > mss) {
            seg_size = seg_size < mss ? seg_size : mss;
            TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
            if (tcp_fragment(sk, TCP_FRAG_IN_WRITE_QUEUE, skb, seg_size, mss, GFP_ATOMIC))
                return -1;
        } else if (!tcp_skb_pcount(skb)) {
            tcp_set_skb_tso_segs(skb, mss);
        }
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
        int err = __tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC, tp->rcv_nxt);
        if (!err)
            tcp_event_new_data_sent(sk, skb);
        return err;
    }
    // Nothing fits: an urgent pointer within reach is probed first.
    if (between(tp->snd_up, tp->snd_una + 1, tp->snd_una + 0xFFFF))
        tcp_xmit_probe_skb(sk, true);
    return tcp_xmit_probe_skb(sk, false);
}

void tcp_send_probe0(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    const net* net = sock_net(sk);
    int err = tcp_write_wakeup(sk, 0);
    if (tp->packets_out || tcp_write_queue_empty(sk)) {
        // The window opened, or nothing waits: no more probes.
        icsk->probes_out = 0;
        icsk->backoff = 0;
        icsk->probes_tstamp = 0;
        return;
    }
    icsk->probes_out++;
    unsigned long timeout;
    if (err <= 0) {
        if (icsk->backoff < READ_ONCE(net->ipv4.sysctl_tcp_retries2))
            icsk->backoff++;
        timeout = tcp_probe0_when(sk, TCP_RTO_MAX);
    } else {
        // Refused below TCP: soon again, without backing off.
        timeout = TCP_RESOURCE_PROBE_INTERVAL;
    }
    timeout = tcp_clamp_probe0_to_user_timeout(sk, u32(timeout));
    tcp_reset_xmit_timer(sk, ICSK_TIME_PROBE0, timeout, TCP_RTO_MAX);
}

void sk_forced_mem_schedule(struct sock* sk, int size)
{
    int delta = size - sk->sk_forward_alloc;
    if (delta <= 0)
        return;
    const int pages = int(DIV_ROUND_UP(unsigned(delta), PAGE_SIZE));
    sk_forward_alloc_add(sk, pages << PAGE_SHIFT);
    if (sk_has_account(sk))
        atomic_add(pages, sk->sk_prot->memory_allocated);
}

}  // namespace orvek
