// Connection setup and control segments: the active open (with Fast Open
// data in the SYN), pure ACKs (at once, retried when no buffer can be had,
// and delayed), FIN, RST, window probes and the zero-window probe step, the
// SYN-ACKs of requests and of a simultaneous open.
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/mm.h>
#include <orvek/module.h>
#include <orvek/inet_ecn.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/request_sock.h>
#include <orvek/skbuff.h>
#include <orvek/tcp.h>
#include <orvek/timekeeping.h>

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

namespace {

// A route that names a congestion control fixes it for the connection.
void tcp_ca_dst_init(struct sock* sk, const dst_entry* dst)
{
    if (!dst)
        return;
    const u32 key = dst_metric(dst, RTAX_CC_ALGO);
    if (key == TCP_CA_UNSPEC)
        return;
    inet_connection_sock* icsk = inet_csk(sk);
    const tcp_congestion_ops* ca = tcp_ca_find_key(key);
    if (ca && tcp_ca_get(ca)) {
        tcp_ca_put(icsk->ca_ops);
        icsk->ca_dst_locked = dst_metric_locked(dst, RTAX_CC_ALGO);
        icsk->ca_ops = ca;
    }
}

// The connection's sizes and sequence state before its SYN.
void tcp_connect_init(struct sock* sk)
{
    const dst_entry* dst = __sk_dst_get(sk);
    tcp_sock* tp = tcp_sk(sk);
    const net* net = sock_net(sk);
    tp->tcp_header_len = u16(sizeof(tcphdr) + (READ_ONCE(net->ipv4.sysctl_tcp_timestamps) ? TCPOLEN_TSTAMP_ALIGNED : 0));
    if (tp->rx_opt.user_mss)
        tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
    tp->max_window = 0;
    tcp_mtup_init(sk);
    tcp_sync_mss(sk, dst ? dst_mtu(dst) : inet_csk(sk)->pmtu_cookie);
    tcp_ca_dst_init(sk, dst);
    if (!tp->window_clamp && dst)
        tp->window_clamp = dst_metric(dst, RTAX_WINDOW);
    tp->advmss = u16(dst ? dst_metric_advmss(dst) : tp->advmss);
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->advmss)
        tp->advmss = tp->rx_opt.user_mss;
    tcp_initialize_rcv_mss(sk);
    // A locked receive buffer bounds the window.
    if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
        (tp->window_clamp > u32(tcp_full_space(sk)) || tp->window_clamp == 0))
        tp->window_clamp = u32(tcp_full_space(sk));
    u8 rcv_wscale;
    u32 mss = tp->advmss;
    if (tp->rx_opt.ts_recent_stamp)
        mss -= tp->tcp_header_len - sizeof(tcphdr);
    tcp_select_initial_window(sk, tcp_full_space(sk), mss, &tp->rcv_wnd, &tp->window_clamp,
                              READ_ONCE(net->ipv4.sysctl_tcp_window_scaling), &rcv_wscale,
                              dst ? dst_metric(dst, RTAX_INITRWND) : 0);
    tp->rx_opt.rcv_wscale = rcv_wscale;
    tp->rcv_ssthresh = tp->rcv_wnd;

    WRITE_ONCE(sk->sk_err, 0);
    sock_reset_flag(sk, SOCK_DONE);
    tp->snd_wnd = 0;
    tp->snd_wl1 = 0;
    tcp_write_queue_purge(sk);
    tp->snd_una = tp->write_seq;
    tp->snd_sml = tp->write_seq;
    tp->snd_up = tp->write_seq;
    WRITE_ONCE(tp->snd_nxt, tp->write_seq);
    if (!tp->repair)
        WRITE_ONCE(tp->rcv_nxt, 0);
    else
        tp->rcv_tstamp = tcp_jiffies32();
    tp->rcv_wup = tp->rcv_nxt;
    WRITE_ONCE(tp->copied_seq, tp->rcv_nxt);
    inet_csk(sk)->rto = TCP_TIMEOUT_INIT;
    inet_csk(sk)->retransmits = 0;
    tcp_clear_retrans(tp);
}

// Queues a SYN or SYN-with-data buffer as sent-to-be.
void tcp_connect_queue_skb(struct sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    tcb->end_seq += skb->len;
    skb_header_release(skb);
    sk_wmem_queued_add(sk, int(skb->truesize));
    sk_mem_charge(sk, int(skb->truesize));
    WRITE_ONCE(tp->write_seq, tcb->end_seq);
    tp->packets_out += tcp_skb_pcount(skb);
}

// Asks for ECN in the SYN when the setting, the congestion control or the
// route wants it.
void tcp_ecn_send_syn(struct sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    const dst_entry* dst = __sk_dst_get(sk);
    const bool needs_ecn = tcp_ca_needs_ecn(sk);
    const bool use_ecn = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_ecn) == 1 || needs_ecn ||
                         (dst && dst_feature(dst, RTAX_FEATURE_ECN));
    tp->ecn_flags = 0;
    if (use_ecn) {
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ECE | TCPHDR_CWR;
        tp->ecn_flags = TCP_ECN_OK;
        if (needs_ecn)
            INET_ECN_xmit(sk);
    }
}

// A SYN with data when a Fast Open cookie is known: the data goes in a
// second buffer sent as the SYN; without a cookie the plain SYN asks for
// one.
int tcp_send_syn_data(struct sock* sk, sk_buff* syn)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_fastopen_request* fo = tp->fastopen_req;
    sk_buff* syn_data = nullptr;
    int space, err = 0;
    tp->rx_opt.mss_clamp = tp->advmss;
    if (!tcp_fastopen_cookie_check(sk, &tp->rx_opt.mss_clamp, &fo->cookie))
        goto fallback;
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->rx_opt.mss_clamp)
        tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
    tcp_sync_mss(sk, inet_csk(sk)->pmtu_cookie);
    // Room for the largest set of SYN options.
    space = __tcp_mtu_to_mss(sk, int(inet_csk(sk)->pmtu_cookie)) - 40;
    if (size_t(space) > fo->size)
        space = int(fo->size);
    if (space > 0) {
        // Room in the socket's page fragment (the task's, when the socket
        // uses it) for the data, up to a page of it: a fragment nearly used
        // up is replaced rather than cutting the SYN's data to what it has
        // left.
        sock_page_frag* pfrag = sk_page_frag(sk);
        if (!skb_page_frag_refill(space < int(PAGE_SIZE) ? unsigned(space) : unsigned(PAGE_SIZE), pfrag,
                                  sk->sk_allocation))
            goto fallback;
        syn_data = tcp_stream_alloc_skb(sk, sk->sk_allocation, false);
        if (!syn_data)
            goto fallback;
        memcpy(syn_data->cb, syn->cb, sizeof(syn->cb));
        int room = int(pfrag->size) - int(pfrag->offset);
        if (space > room)
            space = room;
        space = tcp_wmem_schedule(sk, space);
        size_t copied = space > 0 ? copy_from_iter(static_cast<u8*>(page_address(pfrag->page)) + pfrag->offset,
                                                   size_t(space), &fo->data->msg_iter)
                                  : 0;
        if (!copied) {
            tcp_skb_tsorted_anchor_cleanup(syn_data);
            kfree_skb(syn_data);
            syn_data = nullptr;
            goto fallback;
        }
        space = int(copied);
        skb_fill_page_desc(syn_data, 0, pfrag->page, pfrag->offset, unsigned(space));
        get_page(pfrag->page);
        pfrag->offset = u16(pfrag->offset + space);
        syn_data->len += unsigned(space);
        syn_data->data_len += unsigned(space);
        syn_data->truesize += unsigned(space);
    } else {
        syn_data = tcp_stream_alloc_skb(sk, sk->sk_allocation, false);
        if (!syn_data)
            goto fallback;
        memcpy(syn_data->cb, syn->cb, sizeof(syn->cb));
        space = 0;
    }
    // Everything was sent with the SYN: nothing more for the request.
    if (size_t(space) == fo->size)
        fo->data = nullptr;
    fo->copied = space;
    tcp_connect_queue_skb(sk, syn_data);
    if (syn_data->len)
        tcp_chrono_start(sk, TCP_CHRONO_BUSY);
    err = __tcp_transmit_skb(sk, syn_data, 1, sk->sk_allocation, tp->rcv_nxt);
    // The plain SYN stays for retransmission, dated like the one sent.
    syn->tstamp = syn_data->tstamp;
    syn->mono_tstamp = syn_data->mono_tstamp;
    // The data buffer, no longer a SYN, waits behind it.
    TCP_SKB_CB(syn_data)->seq++;
    TCP_SKB_CB(syn_data)->tcp_flags = TCPHDR_ACK | TCPHDR_PSH;
    if (!err) {
        tp->syn_data = space > 0;
        tcp_rbtree_insert(&tp->tcp_rtx_queue, syn_data);
        goto done;
    }
    // Not sent: the data is ordinary unsent data now.
    __skb_queue_tail(&sk->sk_write_queue, syn_data);
    tp->packets_out -= tcp_skb_pcount(syn_data);

fallback:
    // Ask for a cookie instead.
    if (fo->cookie.len > 0)
        fo->cookie.len = 0;
    err = __tcp_transmit_skb(sk, syn, 1, sk->sk_allocation, tp->rcv_nxt);
    if (err)
        tp->syn_fastopen = 0;
done:
    // No Fast Open option on retransmitted SYNs.
    fo->cookie.len = -1;
    return err;
}

}  // namespace

int tcp_connect(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (inet_csk(sk)->af_ops->rebuild_header(sk))
        return -EHOSTUNREACH;
    tcp_connect_init(sk);
    if (tp->repair) {
        tcp_finish_connect(sk, nullptr);
        return 0;
    }
    sk_buff* buff = tcp_stream_alloc_skb(sk, sk->sk_allocation, true);
    if (!buff)
        return -ENOBUFS;
    tcp_init_nondata_skb(buff, tp->write_seq, TCPHDR_SYN);
    tcp_mstamp_refresh(tp);
    tp->retrans_stamp = tcp_time_stamp(tp);
    tcp_connect_queue_skb(sk, buff);
    tcp_ecn_send_syn(sk, buff);
    tcp_rbtree_insert(&tp->tcp_rtx_queue, buff);
    int err = tp->fastopen_req ? tcp_send_syn_data(sk, buff)
                               : __tcp_transmit_skb(sk, buff, 1, sk->sk_allocation, tp->rcv_nxt);
    if (err == -ECONNREFUSED)
        return err;
    // Data that did not go with the SYN follows it.
    WRITE_ONCE(tp->snd_nxt, tp->write_seq);
    tp->pushed_seq = tp->write_seq;
    if (sk_buff* head = tcp_send_head(sk)) {
        WRITE_ONCE(tp->snd_nxt, TCP_SKB_CB(head)->seq);
        tp->pushed_seq = TCP_SKB_CB(head)->seq;
    }
    tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->rto, TCP_RTO_MAX);
    return 0;
}

namespace {

// The options of a request's SYN-ACK; returns their size.
unsigned tcp_synack_options(const request_sock* req, unsigned mss, u64 departure_ns, tcp_out_options* opts,
                            tcp_fastopen_cookie* foc)
{
    const tcp_request_sock* treq = tcp_rsk(req);
    unsigned remaining = 40;
    opts->mss = u16(mss);
    remaining -= TCPOLEN_MSS_ALIGNED;
    if (treq->wscale_ok) {
        opts->ws = u8(treq->rcv_wscale);
        opts->options |= OPTION_WSCALE;
        remaining -= TCPOLEN_WSCALE_ALIGNED;
    }
    if (treq->tstamp_ok) {
        opts->options |= OPTION_TS;
        opts->tsval = u32(departure_ns / NSEC_PER_MSEC) + treq->ts_off;
        opts->tsecr = req->ts_recent;
        remaining -= TCPOLEN_TSTAMP_ALIGNED;
    }
    if (treq->sack_ok) {
        opts->options |= OPTION_SACK_ADVERTISE;
        // Beside timestamps it takes their two padding bytes.
        if (!treq->tstamp_ok)
            remaining -= TCPOLEN_SACKPERM_ALIGNED;
    }
    if (foc && foc->len >= 0) {
        unsigned need = unsigned(foc->len) + (foc->exp ? TCPOLEN_EXP_FASTOPEN_BASE : TCPOLEN_FASTOPEN_BASE);
        need = (need + 3) & ~3u;
        if (remaining >= need) {
            opts->options |= OPTION_FAST_OPEN_COOKIE;
            opts->fastopen_cookie = foc;
            remaining -= need;
        }
    }
    return 40 - remaining;
}

}  // namespace

sk_buff* tcp_make_synack(const struct sock* sk, dst_entry* dst, request_sock* req, tcp_fastopen_cookie* foc,
                         tcp_synack_type synack_type, sk_buff* syn_skb)
{
    tcp_request_sock* treq = tcp_rsk(req);
    const tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC);
    if (!skb) {
        dst_release(dst);
        return nullptr;
    }
    skb_reserve(skb, MAX_TCP_HEADER);
    switch (synack_type) {
    case TCP_SYNACK_NORMAL:
        skb_set_owner_w(skb, req_to_sk(req));
        break;
    case TCP_SYNACK_COOKIE:
        // Under a SYN flood nothing is shared: no owner.
        break;
    case TCP_SYNACK_FASTOPEN:
        skb_set_owner_w(skb, const_cast<struct sock*>(sk));
        break;
    }
    skb_dst_set(skb, dst);

    unsigned mss = dst ? dst_metric_advmss(dst) : tp->advmss;
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
        mss = tp->rx_opt.user_mss;

    // A cookie's timestamp carries its options; it also dates the segment.
    u64 now = ktime_get_ns();
    const bool cookie_ts = synack_type == TCP_SYNACK_COOKIE && treq->tstamp_ok;
    if (cookie_ts)
        now = cookie_init_timestamp(req, now);
    else if (!treq->snt_synack)
        treq->snt_synack = now / NSEC_PER_USEC;
    skb->tstamp = s64(now);
    skb->mono_tstamp = 1;

    skb_set_hash(skb, treq->txhash, true);
    tcp_out_options opts = {};
    const unsigned header_size = tcp_synack_options(req, mss, now, &opts, foc) + sizeof(tcphdr);
    skb_push(skb, header_size);
    skb_reset_transport_header(skb);
    auto* th = reinterpret_cast<tcphdr*>(skb->data);
    memset(th, 0, sizeof(tcphdr));
    th->flags = TCPHDR_SYN | TCPHDR_ACK | (treq->ecn_ok ? TCPHDR_ECE : 0);
    th->doff_res = u8((header_size >> 2) << 4);
    th->source = cpu_to_be16(req->sk_num);
    th->dest = req->sk_dport;
    skb->mark = treq->req_mark;
    th->seq = cpu_to_be32(treq->snt_isn);
    th->ack_seq = cpu_to_be32(treq->rcv_nxt);
    // The window of a SYN-ACK is never scaled.
    th->window = cpu_to_be16(u16(req->rsk_rcv_wnd < 65535u ? req->rsk_rcv_wnd : 65535u));
    tcp_options_write(th, nullptr, &opts);
    TCP_SKB_CB(skb)->tcp_flags = th->flags;
    TCP_SKB_CB(skb)->seq = treq->snt_isn;
    TCP_SKB_CB(skb)->end_seq = treq->snt_isn + 1;
    tcp_skb_pcount_set(skb, 1);
    skb->ip_summed = CHECKSUM_PARTIAL;
    // The departure time again, later by the listener's delay when used.
    u64 departure = now;
    if (static_key_enabled(&tcp_tx_delay_enabled) && tp->tcp_tx_delay)
        departure += u64(tp->tcp_tx_delay) * NSEC_PER_USEC;
    skb->tstamp = s64(departure);
    return skb;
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

EXPORT_SYMBOL(tcp_rtx_synack);
EXPORT_SYMBOL(__tcp_send_ack);
EXPORT_SYMBOL(tcp_send_ack);

}  // namespace orvek
