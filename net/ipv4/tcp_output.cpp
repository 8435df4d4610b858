// Segment transmission: every segment of a full socket leaves through
// __tcp_transmit_skb, which clones the queued buffer (the original stays on
// the retransmit queue), writes the header, the options and the offered
// window, applies the ECN marks, charges the clone to the socket's write
// memory with the small-queue destructor, stamps its departure time for
// pacing and hands it to the address family. TCP Small Queues (TSQ) limit
// how much of one flow waits below TCP: a throttled socket is queued for
// the TSQ tasklet by the completion of its segments. Work that finds the
// socket owned by the user is left in deferred bits for tcp_release_cb.
//
// Ordering: the transmit path runs with the socket owned by its caller (a
// process holding the lock, or softirq context while no process does).
// tcp_wfree runs when a device frees a clone and touches only the atomic
// write-memory count, the flag word (atomic bit operations) and the TSQ
// list (interrupts disabled). Each deferred bit but the ACK bit holds a
// socket reference; a socket on the TSQ list holds one unit of write
// memory, which keeps it alive until the tasklet.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/hrtimer.h>
#include <orvek/inet_ecn.h>
#include <orvek/interrupt.h>
#include <orvek/irqflags.h>
#include <orvek/math64.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/timekeeping.h>

#include "tcp_internal.h"

namespace orvek {

constinit static_key tcp_tx_delay_enabled = {};

namespace {

// The sockets throttled by TSQ whose segments completed, and the tasklet
// that sends for them.
struct tsq_tasklet {
    struct tasklet tasklet;
    list_head head;
};
tsq_tasklet tsq;

constexpr unsigned TCPF_TSQ_WRITE_STATES =
    TCPF_ESTABLISHED | TCPF_FIN_WAIT1 | TCPF_CLOSING | TCPF_CLOSE_WAIT | TCPF_LAST_ACK;
constexpr unsigned long TCP_DEFERRED_ALL = (1ul << TCP_TSQ_DEFERRED) | (1ul << TCP_WRITE_TIMER_DEFERRED) |
                                           (1ul << TCP_DELACK_TIMER_DEFERRED) |
                                           (1ul << TCP_MTU_REDUCED_DEFERRED) | (1ul << TCP_ACK_DEFERRED);

// ---- Options ----

// The MSS a SYN offers: advmss, lowered to the route's when that is less.
u16 tcp_advertise_mss(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    const dst_entry* dst = __sk_dst_get(sk);
    u32 mss = tp->advmss;
    if (dst) {
        u32 metric = dst_metric_advmss(dst);
        if (metric < mss) {
            mss = metric;
            tp->advmss = u16(mss);
        }
    }
    return u16(mss);
}

// The options of a SYN; returns their size.
unsigned tcp_syn_options(struct sock* sk, const sk_buff* skb, tcp_out_options* opts)
{
    tcp_sock* tp = tcp_sk(sk);
    const net* net = sock_net(sk);
    unsigned remaining = MAX_TCP_OPTION_SPACE;
    tcp_fastopen_request* fastopen = tp->fastopen_req;

    opts->mss = tcp_advertise_mss(sk);
    remaining -= TCPOLEN_MSS_ALIGNED;
    if (READ_ONCE(net->ipv4.sysctl_tcp_timestamps)) {
        opts->options |= OPTION_TS;
        opts->tsval = tcp_skb_timestamp_ms(skb) + tp->tsoffset;
        opts->tsecr = tp->rx_opt.ts_recent;
        remaining -= TCPOLEN_TSTAMP_ALIGNED;
    }
    if (READ_ONCE(net->ipv4.sysctl_tcp_window_scaling)) {
        opts->ws = tp->rx_opt.rcv_wscale;
        opts->options |= OPTION_WSCALE;
        remaining -= TCPOLEN_WSCALE_ALIGNED;
    }
    if (READ_ONCE(net->ipv4.sysctl_tcp_sack)) {
        opts->options |= OPTION_SACK_ADVERTISE;
        // Beside timestamps it takes their two padding bytes.
        if (!(opts->options & OPTION_TS))
            remaining -= TCPOLEN_SACKPERM_ALIGNED;
    }
    if (fastopen && fastopen->cookie.len >= 0) {
        unsigned need = unsigned(fastopen->cookie.len) +
                        (fastopen->cookie.exp ? TCPOLEN_EXP_FASTOPEN_BASE : TCPOLEN_FASTOPEN_BASE);
        need = (need + 3) & ~3u;
        if (remaining >= need) {
            opts->options |= OPTION_FAST_OPEN_COOKIE;
            opts->fastopen_cookie = &fastopen->cookie;
            remaining -= need;
            tp->syn_fastopen = 1;
            tp->syn_fastopen_exp = fastopen->cookie.exp ? 1 : 0;
        }
    }
    return MAX_TCP_OPTION_SPACE - remaining;
}

// ---- Header fields ----

// The window field of a non-SYN segment: never shrinking the offered
// window, then scaled.
u16 tcp_select_window(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    const net* net = sock_net(sk);
    if (inet_csk(sk)->ack.pending & ICSK_ACK_NOMEM) {
        // Out of memory for received data: offer nothing for now.
        tp->pred_flags = be32{};
        tp->rcv_wnd = 0;
        tp->rcv_wup = tp->rcv_nxt;
        return 0;
    }
    u32 cur_win = tcp_receive_window(tp);
    u32 new_win = __tcp_select_window(sk);
    u8 wscale = tp->rx_opt.rcv_wscale;
    if (new_win < cur_win) {
        // A peer may already have sent up to the edge it was offered.
        if (!READ_ONCE(net->ipv4.sysctl_tcp_shrink_window) || !wscale)
            new_win = ALIGN(cur_win, 1u << wscale);
    }
    tp->rcv_wnd = new_win;
    tp->rcv_wup = tp->rcv_nxt;
    u32 limit = (!wscale && READ_ONCE(net->ipv4.sysctl_tcp_workaround_signed_windows)) ? MAX_TCP_WINDOW
                                                                                       : 65535u << wscale;
    if (new_win > limit)
        new_win = limit;
    new_win >>= wscale;
    // A zero window turns header prediction off.
    if (!new_win)
        tp->pred_flags = be32{};
    return u16(new_win);
}

// The ECN marks of a non-SYN segment.
void tcp_ecn_send(struct sock* sk, sk_buff* skb, tcphdr* th, unsigned header_len)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!(tp->ecn_flags & TCP_ECN_OK))
        return;
    if (skb->len != header_len && !before(TCP_SKB_CB(skb)->seq, tp->snd_nxt)) {
        // New data is ECN-capable and carries a queued CWR.
        INET_ECN_xmit(sk);
        if (tp->ecn_flags & TCP_ECN_QUEUE_CWR) {
            tp->ecn_flags &= u8(~TCP_ECN_QUEUE_CWR);
            th->flags |= TCPHDR_CWR;
            skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
        }
    } else if (!tcp_ca_needs_ecn(sk)) {
        // ACKs and retransmissions are not ECN-capable.
        INET_ECN_dontxmit(sk);
    }
    if (tp->ecn_flags & TCP_ECN_DEMAND_CWR)
        th->flags |= TCPHDR_ECE;
}

// Leaving quick-ACK mode deflates the ACK timeout to its minimum.
void tcp_dec_quickack_mode(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    if (!icsk->ack.quick)
        return;
    unsigned pkts = inet_csk_ack_scheduled(sk) ? 1 : 0;
    if (pkts >= icsk->ack.quick) {
        icsk->ack.quick = 0;
        icsk->ack.ato = TCP_ATO_MIN;
    } else {
        icsk->ack.quick = u8(icsk->ack.quick - pkts);
    }
}

void tcp_event_ack_sent(struct sock* sk, u32 rcv_nxt)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->compressed_ack) {
        tp->compressed_ack = 0;
        if (hrtimer_try_to_cancel(&tp->compressed_ack_timer) == 1)
            __sock_put(sk);
    }
    // An ACK for another sequence (an ECN echo, say) leaves the delayed ACK.
    if (rcv_nxt != tp->rcv_nxt)
        return;
    tcp_dec_quickack_mode(sk);
    inet_csk_clear_xmit_timer(sk, ICSK_TIME_DACK);
}

void tcp_event_data_sent(tcp_sock* tp, struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    const u32 now = tcp_jiffies32();
    if (tcp_packets_in_flight(tp) == 0)
        tcp_ca_event(sk, CA_EVENT_TX_START);
    tp->lsndtime = now;
    // Data sent within ato of the last received segment answers it: the
    // exchange looks interactive.
    if (now - icsk->ack.lrcvtime < icsk->ack.ato && icsk->ack.pingpong < 255)
        icsk->ack.pingpong++;
}

void tcp_write_header(struct sock* sk, sk_buff* skb, unsigned header_size, u32 rcv_nxt)
{
    tcp_sock* tp = tcp_sk(sk);
    const tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    auto* th = reinterpret_cast<tcphdr*>(skb->data);
    th->source = inet_sk(sk)->inet_sport;
    th->dest = sk->sk_dport;
    th->seq = cpu_to_be32(tcb->seq);
    th->ack_seq = cpu_to_be32(rcv_nxt);
    th->doff_res = u8((header_size >> 2) << 4);
    th->flags = tcb->tcp_flags;
    th->check = be16{};
    th->urg_ptr = be16{};
    // In urgent mode, segments before the urgent byte point at it (or as
    // far as the field reaches, when more data follows).
    if (tp->snd_up != tp->snd_una && before(tcb->seq, tp->snd_up)) {
        if (before(tp->snd_up, tcb->seq + 0x10000)) {
            th->urg_ptr = cpu_to_be16(u16(tp->snd_up - tcb->seq));
            th->flags |= TCPHDR_URG;
        } else if (after(tcb->seq + 0xFFFF, tp->snd_nxt)) {
            th->urg_ptr = cpu_to_be16(0xFFFF);
            th->flags |= TCPHDR_URG;
        }
    }
}

}  // namespace

// ---- Options shared with the MSS computation ----

unsigned tcp_established_options(struct sock* sk, const sk_buff* skb, tcp_out_options* opts)
{
    tcp_sock* tp = tcp_sk(sk);
    unsigned size = 0;
    opts->options = 0;
    if (tp->rx_opt.tstamp_ok) {
        opts->options |= OPTION_TS;
        opts->tsval = skb ? tcp_skb_timestamp_ms(skb) + tp->tsoffset : 0;
        opts->tsecr = tp->rx_opt.ts_recent;
        size += TCPOLEN_TSTAMP_ALIGNED;
    }
    unsigned eff_sacks = tp->rx_opt.num_sacks + tp->rx_opt.dsack;
    if (eff_sacks) {
        const unsigned remaining = MAX_TCP_OPTION_SPACE - size;
        if (remaining < TCPOLEN_SACK_BASE_ALIGNED + TCPOLEN_SACK_PERBLOCK)
            return size;
        unsigned room = (remaining - TCPOLEN_SACK_BASE_ALIGNED) / TCPOLEN_SACK_PERBLOCK;
        opts->num_sack_blocks = u8(eff_sacks < room ? eff_sacks : room);
        size += TCPOLEN_SACK_BASE_ALIGNED + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK;
    }
    return size;
}

void tcp_options_write(tcphdr* th, tcp_sock* tp, tcp_out_options* opts)
{
    u8* p = reinterpret_cast<u8*>(th + 1);
    u16 options = opts->options;
    // Every word below starts a multiple of four bytes into the header.
    auto word = [&p](u32 v) {
        *reinterpret_cast<tcp_hdr_word*>(p) = u32(cpu_to_be32(v));
        p += 4;
    };
    if (opts->mss)
        word(u32(TCPOPT_MSS) << 24 | u32(TCPOLEN_MSS) << 16 | opts->mss);
    if (options & OPTION_TS) {
        if (options & OPTION_SACK_ADVERTISE) {
            word(u32(TCPOPT_SACK_PERM) << 24 | u32(TCPOLEN_SACK_PERM) << 16 | u32(TCPOPT_TIMESTAMP) << 8 |
                 TCPOLEN_TIMESTAMP);
            options &= u16(~OPTION_SACK_ADVERTISE);
        } else {
            word(TCPOPT_TSTAMP_ALIGNED_WORD);
        }
        word(opts->tsval);
        word(opts->tsecr);
    }
    if (options & OPTION_SACK_ADVERTISE)
        word(u32(TCPOPT_NOP) << 24 | u32(TCPOPT_NOP) << 16 | u32(TCPOPT_SACK_PERM) << 8 | TCPOLEN_SACK_PERM);
    if (options & OPTION_WSCALE)
        word(u32(TCPOPT_NOP) << 24 | u32(TCPOPT_WINDOW) << 16 | u32(TCPOLEN_WINDOW) << 8 | opts->ws);
    if (opts->num_sack_blocks) {
        word(u32(TCPOPT_NOP) << 24 | u32(TCPOPT_NOP) << 16 | u32(TCPOPT_SACK) << 8 |
             (TCPOLEN_SACK_BASE + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK));
        // A D-SACK block goes first, once.
        bool dsack = tp->rx_opt.dsack;
        for (unsigned i = 0; i < opts->num_sack_blocks; i++) {
            const tcp_sack_block& b = dsack ? (i == 0 ? tp->duplicate_sack[0] : tp->selective_acks[i - 1])
                                            : tp->selective_acks[i];
            word(b.start_seq);
            word(b.end_seq);
        }
        tp->rx_opt.dsack = 0;
    }
    if (options & OPTION_FAST_OPEN_COOKIE) {
        const tcp_fastopen_cookie* foc = opts->fastopen_cookie;
        unsigned cookie_len = unsigned(foc->len);
        unsigned len;
        if (foc->exp) {
            len = TCPOLEN_EXP_FASTOPEN_BASE + cookie_len;
            word(u32(TCPOPT_EXP) << 24 | len << 16 | TCPOPT_FASTOPEN_MAGIC);
        } else {
            len = TCPOLEN_FASTOPEN_BASE + cookie_len;
            *p++ = TCPOPT_FASTOPEN;
            *p++ = u8(len);
        }
        memcpy(p, foc->val, cookie_len);
        p += cookie_len;
        if ((len & 3) == 2) {
            *p++ = TCPOPT_NOP;
            *p++ = TCPOPT_NOP;
        }
    }
}

// ---- Transmission ----

void tcp_mstamp_refresh(tcp_sock* tp)
{
    u64 now = ktime_get_ns();
    tp->tcp_clock_cache = now;
    tp->tcp_mstamp = div_u64_1000(now);
}

int __tcp_transmit_skb(struct sock* sk, sk_buff* skb, int clone_it, gfp_t gfp_mask, u32 rcv_nxt)
{
    BUG_ON(!skb || !tcp_skb_pcount(skb));
    const inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* oskb = nullptr;

    // The departure time never moves backwards.
    u64 prior_wstamp = tp->tcp_wstamp_ns;
    if (tp->tcp_clock_cache > tp->tcp_wstamp_ns)
        tp->tcp_wstamp_ns = tp->tcp_clock_cache;
    skb->tstamp = s64(tp->tcp_wstamp_ns);
    skb->mono_tstamp = tp->tcp_wstamp_ns != 0;
    if (clone_it) {
        oskb = skb;
        // The time-sorted link shares its words with the route and the
        // destructor: the copy must not take it for either.
        list_head saved = oskb->tsorted_anchor;
        oskb->dst_ref = 0;
        oskb->destructor = nullptr;
        skb = skb_cloned(oskb) ? pskb_copy(oskb, gfp_mask) : skb_clone(oskb, gfp_mask);
        oskb->tsorted_anchor = saved;
        if (!skb)
            return -ENOBUFS;
        // The copy's device word may hold a tree link of the original.
        skb->dev = nullptr;
    }

    tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    tcp_out_options opts;
    clear_record(&opts);
    unsigned options_size;
    if (tcb->tcp_flags & TCPHDR_SYN) {
        options_size = tcp_syn_options(sk, skb, &opts);
    } else {
        options_size = tcp_established_options(sk, skb, &opts);
        // A burst of several segments ends with PSH so that the receiver's
        // aggregation flushes it at once.
        if (tcp_skb_pcount(skb) > 1)
            tcb->tcp_flags |= TCPHDR_PSH;
    }
    unsigned header_size = options_size + sizeof(tcphdr);

    // With nothing queued below TCP the next segment may take another
    // transmit queue without reordering the flow.
    skb->queue_change_ok = sk_wmem_alloc_get(sk) < int(SKB_TRUESIZE(1)) || tcp_rtx_queue_empty(sk);
    skb->pfmemalloc = 0;
    skb_push(skb, header_size);
    skb_reset_transport_header(skb);

    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = skb_is_tcp_pure_ack(skb) ? __sock_wfree : tcp_wfree;
    refcount_add(int(skb->truesize), &sk->sk_wmem_alloc);
    skb->dst_confirm_pending = READ_ONCE(sk->sk_dst_pending_confirm) != 0;

    tcp_write_header(sk, skb, header_size, rcv_nxt);
    auto* th = reinterpret_cast<tcphdr*>(skb->data);
    skb_shinfo(skb)->gso_type = u32(sk->sk_gso_type);
    if (!(tcb->tcp_flags & TCPHDR_SYN)) {
        th->window = cpu_to_be16(tcp_select_window(sk));
        tcp_ecn_send(sk, skb, th, header_size);
    } else {
        // The window of a SYN is never scaled.
        th->window = cpu_to_be16(u16(tp->rcv_wnd < 65535u ? tp->rcv_wnd : 65535u));
    }
    tcp_options_write(th, tp, &opts);
    icsk->af_ops->send_check(sk, skb);

    if (tcb->tcp_flags & TCPHDR_ACK)
        tcp_event_ack_sent(sk, rcv_nxt);
    if (skb->len != header_size) {
        tcp_event_data_sent(tp, sk);
        tp->data_segs_out += tcp_skb_pcount(skb);
        tp->bytes_sent += skb->len - header_size;
    }
    tp->segs_out += tcp_skb_pcount(skb);
    if (sk->sk_txhash)
        skb_set_hash(skb, sk->sk_txhash, true);
    skb_shinfo(skb)->gso_segs = u16(tcp_skb_pcount(skb));
    skb_shinfo(skb)->gso_size = u16(tcp_skb_mss(skb));
    // The network layer's control block, its first 24 bytes, starts clean
    // (by words: a plain memset of it goes byte by byte).
    clear_record(reinterpret_cast<u32(*)[6]>(skb->cb));
    if (static_key_enabled(&tcp_tx_delay_enabled) && tp->tcp_tx_delay)
        skb->tstamp += s64(u64(tp->tcp_tx_delay) * NSEC_PER_USEC);

    int err = icsk->af_ops->queue_xmit(sk, skb, &inet_sk(sk)->cork.fl_any);
    if (err > 0) {
        // The device layer is congested: reduce, and count its
        // congestion-notified drop as sent.
        tcp_enter_cwr(sk);
        if (err == NET_XMIT_CN)
            err = 0;
    }
    if (!err && oskb) {
        tcp_update_skb_after_send(sk, oskb, prior_wstamp);
        tcp_rate_skb_sent(sk, oskb);
    }
    return err;
}

void tcp_event_new_data_sent(struct sock* sk, sk_buff* skb)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    u32 prior_packets = tp->packets_out;
    WRITE_ONCE(tp->snd_nxt, TCP_SKB_CB(skb)->end_seq);
    __skb_unlink(skb, &sk->sk_write_queue);
    tcp_rbtree_insert(&tp->tcp_rtx_queue, skb);
    if (!tp->highest_sack)
        tp->highest_sack = skb;
    tp->packets_out += tcp_skb_pcount(skb);
    if (!prior_packets || icsk->pending == ICSK_TIME_LOSS_PROBE)
        tcp_rearm_rto(sk);
    tcp_check_space(sk);
}

void tcp_update_skb_after_send(struct sock* sk, sk_buff* skb, u64 prior_wstamp)
{
    tcp_sock* tp = tcp_sk(sk);
    if (sk->sk_pacing_status != SK_PACING_NONE) {
        unsigned long rate = sk->sk_pacing_rate;
        // The first ten segments leave unpaced, as a fair-queueing
        // discipline would let them.
        if (rate != ~0ul && rate && tp->data_segs_out >= 10) {
            u64 len_ns = div64_u64(u64(skb->len) * NSEC_PER_SEC, rate);
            u64 credit = tp->tcp_wstamp_ns - prior_wstamp;
            // Time spent waiting for the departure pays for up to half.
            len_ns -= len_ns / 2 < credit ? len_ns / 2 : credit;
            tp->tcp_wstamp_ns += len_ns;
        }
    }
    list_move_tail(&skb->tsorted_anchor, &tp->tsorted_sent_queue);
}

// ---- TCP Small Queues ----

bool tcp_small_queue_check(struct sock* sk, const sk_buff* skb, unsigned int factor)
{
    unsigned long limit = sk->sk_pacing_rate >> READ_ONCE(sk->sk_pacing_shift);
    if (limit < 2ul * skb->truesize)
        limit = 2ul * skb->truesize;
    if (sk->sk_pacing_status == SK_PACING_NONE) {
        unsigned long lob = unsigned(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_limit_output_bytes));
        if (limit > lob)
            limit = lob;
    }
    limit <<= factor;
    if (static_key_enabled(&tcp_tx_delay_enabled) && tcp_sk(sk)->tcp_tx_delay) {
        // The segments held back by the delay count against the limit too.
        // The sum can pass what a 32-bit limit holds: it saturates.
        u64 extra = u64(sk->sk_pacing_rate) * tcp_sk(sk)->tcp_tx_delay;
        u64 sum = u64(limit) + (extra >> (20 - 1));
        limit = sum > ULONG_MAX ? ULONG_MAX : static_cast<unsigned long>(sum);
    }
    if (refcount_read(&sk->sk_wmem_alloc) > limit) {
        // With at most one segment out, no completion would wake the flow
        // soon enough: send anyway.
        sk_buff* head = tcp_rtx_queue_head(sk);
        if (!head || !skb_rb_next(head))
            return false;
        set_bit(TSQ_THROTTLED, &sk->sk_tsq_flags);
        // A completion may have come between the test and the bit.
        smp_mb();
        if (refcount_read(&sk->sk_wmem_alloc) > limit)
            return true;
    }
    return false;
}

void tcp_wfree(sk_buff* skb)
{
    struct sock* sk = skb->sk;
    tcp_sock* tp = tcp_sk(sk);
    // One unit stays: it keeps the socket until sk_free below or the
    // tasklet drops it.
    WARN_ON(refcount_sub_and_test(int(skb->truesize) - 1, &sk->sk_wmem_alloc));
    // When ksoftirqd does the completions the system is busy: wait until
    // the queues below have drained rather than refilling them.
    if (refcount_read(&sk->sk_wmem_alloc) >= SKB_TRUESIZE(1) && ksoftirqd && ksoftirqd == current) {
        sk_free(sk);
        return;
    }
    unsigned long oval = smp_load_acquire(&sk->sk_tsq_flags);
    unsigned long nval;
    do {
        if (!(oval & (1ul << TSQ_THROTTLED)) || (oval & (1ul << TSQ_QUEUED))) {
            sk_free(sk);
            return;
        }
        nval = (oval & ~(1ul << TSQ_THROTTLED)) | (1ul << TSQ_QUEUED);
    } while (!try_cmpxchg(&sk->sk_tsq_flags, &oval, nval));
    irq_save_guard g;
    bool empty = list_empty(&tsq.head);
    list_add(&tp->tsq_node, &tsq.head);
    if (empty)
        tasklet_schedule(&tsq.tasklet);
}

void tcp_tsq_write(struct sock* sk)
{
    if (!((1u << sk->sk_state) & TCPF_TSQ_WRITE_STATES))
        return;
    tcp_sock* tp = tcp_sk(sk);
    if (tp->lost_out > tp->retrans_out && tcp_snd_cwnd(tp) > tcp_packets_in_flight(tp)) {
        tcp_mstamp_refresh(tp);
        tcp_xmit_retransmit_queue(sk);
    }
    tcp_write_xmit(sk, tcp_current_mss(sk), tp->nonagle, 0, GFP_ATOMIC);
}

void tcp_tsq_handler(struct sock* sk)
{
    // Softirq context: the socket's spin face is the disabled bottom half.
    if (!sock_owned_by_user(sk))
        tcp_tsq_write(sk);
    else if (!test_and_set_bit(TCP_TSQ_DEFERRED, &sk->sk_tsq_flags))
        sock_hold(sk);
}

void tcp_tasklet_func(tasklet* t)
{
    list_head list;
    INIT_LIST_HEAD(&list);
    {
        irq_save_guard g;
        list_splice_init(&tsq.head, &list);
    }
    list_head* q = list.next;
    while (q != &list) {
        list_head* n = q->next;
        tcp_sock* tp = owner_of<&tcp_sock::tsq_node>(q);
        struct sock* sk = tcp_to_sk(tp);
        list_del(&tp->tsq_node);
        clear_bit(TSQ_QUEUED, &sk->sk_tsq_flags);
        tcp_tsq_handler(sk);
        sk_free(sk);
        q = n;
    }
}

void tcp_tasklet_init()
{
    INIT_LIST_HEAD(&tsq.head);
    tasklet_setup(&tsq.tasklet, tcp_tasklet_func);
}

void tcp_release_cb(struct sock* sk)
{
    unsigned long flags = smp_load_acquire(&sk->sk_tsq_flags);
    unsigned long nflags;
    do {
        if (!(flags & TCP_DEFERRED_ALL))
            return;
        nflags = flags & ~TCP_DEFERRED_ALL;
    } while (!try_cmpxchg(&sk->sk_tsq_flags, &flags, nflags));

    if (flags & (1ul << TCP_TSQ_DEFERRED)) {
        tcp_tsq_write(sk);
        __sock_put(sk);
    }
    // The handlers below are those of softirq context: they run as if no
    // process owned the socket (release_sock still holds the bottom half).
    sk->sk_lock.owned = 0;
    if (flags & (1ul << TCP_WRITE_TIMER_DEFERRED)) {
        tcp_write_timer_handler(sk);
        __sock_put(sk);
    }
    if (flags & (1ul << TCP_DELACK_TIMER_DEFERRED)) {
        tcp_delack_timer_handler(sk);
        __sock_put(sk);
    }
    if (flags & (1ul << TCP_MTU_REDUCED_DEFERRED)) {
        inet_csk(sk)->af_ops->mtu_reduced(sk);
        __sock_put(sk);
    }
    if ((flags & (1ul << TCP_ACK_DEFERRED)) && inet_csk_ack_scheduled(sk))
        tcp_send_ack(sk);
}

hrtimer_restart tcp_pace_kick(hrtimer* t)
{
    tcp_sock* tp = owner_of<&tcp_sock::pacing_timer>(t);
    struct sock* sk = tcp_to_sk(tp);
    tcp_tsq_handler(sk);
    sock_put(sk);
    return HRTIMER_NORESTART;
}

}  // namespace orvek
