// Write scheduling: how much of the write queue may leave now and in which
// pieces. The order of the tests is fixed: pacing, the congestion window's
// quota, the peer's window, Nagle and cork (or, for several segments,
// segmentation deferral), the split point, the small-queue limit, and the
// transmission. Beside it: splitting and trimming queued buffers, their
// segment counts, the size of a segmentation burst, path-MTU probing, the
// window restart after idle and the chronographs of busy and limited time.
//
// Everything runs under the socket lock of the connection (process context
// or softirq context while no process owns it).
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/hrtimer.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/skbuff.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// A segment of this socket's send buffer may overshoot sk_wmem_queued by
// about one full 64 KB buffer; splitting in the retransmit queue is refused
// beyond twice that.
constexpr long TCP_FRAGMENT_SLACK = 2 * long(SKB_TRUESIZE(65536));

bool tcp_urg_mode(const tcp_sock* tp) { return tp->snd_una != tp->snd_up; }

bool tcp_has_tx_tstamp(const sk_buff* skb)
{
    return TCP_SKB_CB(skb)->txstamp_ack || (skb_shinfo(skb)->tx_flags & SKBTX_ANY_TSTAMP);
}

void tcp_skb_fragment_eor(sk_buff* skb, sk_buff* skb2)
{
    TCP_SKB_CB(skb2)->eor = TCP_SKB_CB(skb)->eor;
    TCP_SKB_CB(skb)->eor = 0;
}

void tcp_insert_write_queue_after(sk_buff* skb, sk_buff* buff, struct sock* sk, tcp_queue queue)
{
    if (queue == TCP_FRAG_IN_WRITE_QUEUE)
        __skb_queue_after(&sk->sk_write_queue, skb, buff);
    else
        tcp_rbtree_insert(&tcp_sk(sk)->tcp_rtx_queue, buff);
}

// The buffer's data made private, its true size kept.
int tcp_skb_unclone(sk_buff* skb, gfp_t gfp) { return skb_cloned(skb) ? __skb_unclone_keeptruesize(skb, gfp) : 0; }

// A new write-queue buffer for the part of skb after len: charged to the
// socket, taking the true size of what it takes.
sk_buff* tcp_split_alloc(struct sock* sk, sk_buff* skb, u32 len, gfp_t gfp)
{
    sk_buff* buff = tcp_stream_alloc_skb(sk, gfp, true);
    if (!buff)
        return nullptr;
    sk_wmem_queued_add(sk, int(buff->truesize));
    sk_mem_charge(sk, int(buff->truesize));
    u32 nlen = skb->len - len;
    buff->truesize += nlen;
    skb->truesize -= nlen;
    tcp_skb_cb* old_cb = TCP_SKB_CB(skb);
    tcp_skb_cb* new_cb = TCP_SKB_CB(buff);
    new_cb->seq = old_cb->seq + len;
    new_cb->end_seq = old_cb->end_seq;
    old_cb->end_seq = new_cb->seq;
    // PSH and FIN belong to the last byte.
    u8 flags = old_cb->tcp_flags;
    old_cb->tcp_flags = u8(flags & ~(TCPHDR_FIN | TCPHDR_PSH));
    new_cb->tcp_flags = flags;
    return buff;
}

// The write-queue split of the send loop at len.
int tso_fragment(struct sock* sk, sk_buff* skb, u32 len, unsigned int mss_now, gfp_t gfp)
{
    sk_buff* buff = tcp_split_alloc(sk, skb, len, gfp);
    if (!buff)
        return -ENOMEM;
    tcp_skb_fragment_eor(skb, buff);
    skb_split(skb, buff, len);
    tcp_fragment_tstamp(skb, buff);
    tcp_set_skb_tso_segs(skb, mss_now);
    tcp_set_skb_tso_segs(buff, mss_now);
    skb_header_release(buff);
    tcp_insert_write_queue_after(skb, buff, sk, TCP_FRAG_IN_WRITE_QUEUE);
    return 0;
}

// Drops len bytes from the front of the buffer's data (its head first,
// then its page fragments); returns len.
u32 __pskb_trim_head(sk_buff* skb, u32 len)
{
    u32 eat = len;
    u32 head = skb_headlen(skb);
    if (head) {
        u32 n = head < eat ? head : eat;
        skb->data += n;
        skb->len -= n;
        eat -= n;
    }
    const u32 paged = eat;
    skb_shared_info* shinfo = skb_shinfo(skb);
    int k = 0;
    for (int i = 0; i < shinfo->nr_frags; i++) {
        skb_frag* frag = &shinfo->frags[i];
        if (frag->len <= eat) {
            eat -= frag->len;
            if (!skb_zcopy_managed(skb))
                put_page(skb_frag_page(frag));
            continue;
        }
        shinfo->frags[k] = *frag;
        shinfo->frags[k].offset += eat;
        shinfo->frags[k].len -= eat;
        eat = 0;
        k++;
    }
    shinfo->nr_frags = u8(k);
    skb->data_len -= paged;
    skb->len -= paged;
    return len;
}

bool tcp_minshall_check(const tcp_sock* tp)
{
    return after(tp->snd_sml, tp->snd_una) && !after(tp->snd_sml, tp->snd_nxt);
}

// Whether Nagle or cork holds a partial segment back: cork always, Nagle
// while a small segment is unacknowledged.
bool tcp_nagle_check(bool partial, const tcp_sock* tp, int nonagle)
{
    return partial && ((nonagle & TCP_NAGLE_CORK) || (!nonagle && tp->packets_out && tcp_minshall_check(tp)));
}

bool tcp_nagle_test(const tcp_sock* tp, const sk_buff* skb, unsigned int cur_mss, int nonagle)
{
    if (nonagle & TCP_NAGLE_PUSH)
        return true;
    if (tcp_urg_mode(tp) || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
        return true;
    return !tcp_nagle_check(skb->len < cur_mss, tp, nonagle);
}

// The segments the congestion window lets this buffer send: at most half
// the window at once, so that at least two bursts are in flight.
u32 tcp_cwnd_test(const tcp_sock* tp, const sk_buff* skb)
{
    // The final FIN goes out whatever the window.
    if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1)
        return 1;
    u32 in_flight = tcp_packets_in_flight(tp);
    u32 cwnd = tcp_snd_cwnd(tp);
    if (in_flight >= cwnd)
        return 0;
    u32 halfcwnd = cwnd >> 1 ? cwnd >> 1 : 1;
    return halfcwnd < cwnd - in_flight ? halfcwnd : cwnd - in_flight;
}

// Whether the buffer's first segment fits the peer's window.
bool tcp_snd_wnd_test(const tcp_sock* tp, const sk_buff* skb, unsigned int cur_mss)
{
    u32 end_seq = TCP_SKB_CB(skb)->end_seq;
    if (skb->len > cur_mss)
        end_seq = TCP_SKB_CB(skb)->seq + cur_mss;
    return !after(end_seq, tcp_wnd_end(tp));
}

void tcp_minshall_update(tcp_sock* tp, unsigned int mss_now, const sk_buff* skb)
{
    if (skb->len < tcp_skb_pcount(skb) * mss_now)
        tp->snd_sml = TCP_SKB_CB(skb)->end_seq;
}

// Where a buffer of several segments is cut: a whole burst, or as much as
// the window takes, without a short last segment that Nagle would hold.
u32 tcp_mss_split_point(const struct sock* sk, const sk_buff* skb, unsigned int mss_now, u32 max_segs, int nonagle)
{
    const tcp_sock* tp = tcp_sk(sk);
    u32 window = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
    u32 max_len = mss_now * max_segs;
    if (max_len <= window && skb != tcp_write_queue_tail(sk))
        return max_len;
    u32 needed = skb->len < window ? skb->len : window;
    if (max_len <= needed)
        return max_len;
    u32 partial = needed % mss_now;
    if (tcp_nagle_check(partial != 0, tp, nonagle))
        return needed - partial;
    return needed;
}

// Whether a buffer of several segments should wait for more room, so that
// it leaves as one large burst; cwnd_limited or rwnd_limited says which
// window held it.
bool tcp_tso_should_defer(struct sock* sk, sk_buff* skb, bool* is_cwnd_limited, bool* is_rwnd_limited, u32 max_segs)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    if (icsk->ca_state >= TCP_CA_Recovery)
        return false;
    // Defer only right after a send: an idle sender would only add delay.
    if (s64(tp->tcp_clock_cache - tp->tcp_wstamp_ns) > s64(NSEC_PER_MSEC))
        return false;
    u32 in_flight = tcp_packets_in_flight(tp);
    u32 send_win = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
    u32 cong_win = (tcp_snd_cwnd(tp) - in_flight) * tp->mss_cache;
    u32 limit = send_win < cong_win ? send_win : cong_win;
    if (limit >= max_segs * tp->mss_cache)
        return false;
    // A buffer in the middle of the queue gets no more data.
    if (skb != tcp_write_queue_tail(sk) && limit >= skb->len)
        return false;
    int win_divisor = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_tso_win_divisor);
    if (win_divisor) {
        u32 cwnd_bytes = tcp_snd_cwnd(tp) * tp->mss_cache;
        u32 chunk = (tp->snd_wnd < cwnd_bytes ? tp->snd_wnd : cwnd_bytes) / u32(win_divisor);
        if (limit >= chunk)
            return false;
    } else if (limit > 3 * tp->mss_cache) {
        // More than the three segments an ACK of two would free: do not
        // wait past one ACK.
        return false;
    }
    const sk_buff* head = tcp_rtx_queue_head(sk);
    if (!head)
        return false;
    // Waiting is worthwhile only while the next ACK is due soon.
    u64 srtt_ns = u64(tp->srtt_us >> 3) * NSEC_PER_USEC;
    u64 max_wait = srtt_ns / 2 < NSEC_PER_MSEC ? srtt_ns / 2 : NSEC_PER_MSEC;
    s64 ack_due = s64(u64(head->tstamp) + srtt_ns - tp->tcp_clock_cache);
    if (ack_due > s64(max_wait))
        return false;
    if (cong_win < send_win) {
        if (cong_win <= skb->len) {
            *is_cwnd_limited = true;
            return true;
        }
    } else if (send_win <= skb->len) {
        *is_rwnd_limited = true;
        return true;
    }
    // A buffer that will get no more data leaves now.
    if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) || TCP_SKB_CB(skb)->eor)
        return false;
    return true;
}

// An application-limited phase after idle: the window falls halfway to what
// was used (no lower than the initial window), so that a burst after the
// pause cannot exceed what the path last proved.
void tcp_cwnd_application_limited(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (inet_csk(sk)->ca_state == TCP_CA_Open && sk->sk_socket && !test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)) {
        u32 init_win = tcp_init_cwnd(tp, __sk_dst_get(sk));
        u32 win_used = tp->snd_cwnd_used > init_win ? tp->snd_cwnd_used : init_win;
        if (win_used < tcp_snd_cwnd(tp)) {
            tp->snd_ssthresh = tcp_current_ssthresh(sk);
            tcp_snd_cwnd_set(tp, (tcp_snd_cwnd(tp) + win_used) >> 1);
        }
        tp->snd_cwnd_used = 0;
    }
    tp->snd_cwnd_stamp = tcp_jiffies32();
}

// Window validation after sending: whether the window is in use decides
// whether it may grow, and an unused one shrinks after an idle RTO.
void tcp_cwnd_validate(struct sock* sk, bool is_cwnd_limited)
{
    const tcp_congestion_ops* ca_ops = inet_csk(sk)->ca_ops;
    tcp_sock* tp = tcp_sk(sk);
    // The strongest signal of the current window counts: cwnd-limited, or
    // the most segments out.
    if (!before(tp->snd_una, tp->cwnd_usage_seq) || is_cwnd_limited ||
        (!tp->is_cwnd_limited && tp->packets_out > tp->max_packets_out)) {
        tp->is_cwnd_limited = is_cwnd_limited;
        tp->max_packets_out = tp->packets_out;
        tp->cwnd_usage_seq = tp->snd_nxt;
    }
    if (tcp_is_cwnd_limited(sk)) {
        tp->snd_cwnd_used = 0;
        tp->snd_cwnd_stamp = tcp_jiffies32();
        return;
    }
    if (tp->packets_out > tp->snd_cwnd_used)
        tp->snd_cwnd_used = tp->packets_out;
    if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_slow_start_after_idle) &&
        s32(tcp_jiffies32() - tp->snd_cwnd_stamp) >= s32(inet_csk(sk)->rto) && !ca_ops->cong_control)
        tcp_cwnd_application_limited(sk);
    // Sent, not window-limited, nothing left and the writer waits for room:
    // the send buffer is the limit.
    if (tcp_write_queue_empty(sk) && sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags) &&
        ((1u << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)))
        tcp_chrono_start(sk, TCP_CHRONO_SNDBUF_LIMITED);
}

void tcp_chrono_set(tcp_sock* tp, tcp_chrono type)
{
    const u32 now = tcp_jiffies32();
    tcp_chrono old = tcp_chrono(tp->chrono_type);
    if (old > TCP_CHRONO_UNSPEC)
        tp->chrono_stat[old - 1] += now - tp->chrono_start;
    tp->chrono_start = now;
    tp->chrono_type = type;
}

// ---- Path-MTU probing ----

// After the probe interval the search starts over from the current MSS.
void tcp_mtu_check_reprobe(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    u32 interval = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_probe_interval);
    s32 delta = s32(tcp_jiffies32() - icsk->mtup.probe_timestamp);
    if (s64(delta) >= s64(interval) * HZ) {
        int mss = int(tcp_current_mss(sk));
        icsk->mtup.probe_size = 0;
        icsk->mtup.search_high = tp->rx_opt.mss_clamp + int(sizeof(tcphdr)) + icsk->af_ops->net_header_len;
        icsk->mtup.search_low = tcp_mss_to_mtu(sk, mss);
        icsk->mtup.probe_timestamp = tcp_jiffies32();
    }
}

// Whether the first unsent buffers can be merged over len bytes.
bool tcp_can_coalesce_send_queue_head(struct sock* sk, int len)
{
    for (sk_buff* skb = tcp_send_head(sk); skb; skb = tcp_skb_is_last(sk, skb) ? nullptr : skb->next) {
        if (len <= int(skb->len))
            break;
        const sk_buff* next = tcp_skb_is_last(sk, skb) ? nullptr : skb->next;
        if (TCP_SKB_CB(skb)->eor || tcp_has_tx_tstamp(skb) || (next && skb_zcopy_pure(skb) != skb_zcopy_pure(next)))
            return false;
        len -= int(skb->len);
    }
    return true;
}

// Gives the probe references to the first probe_size bytes of the unsent
// buffers' pages: 0, or -EINVAL for a buffer with linear data, -E2BIG when
// the fragments do not fit.
int tcp_clone_payload(struct sock* sk, sk_buff* to, u32 probe_size)
{
    skb_frag* fragto = skb_shinfo(to)->frags;
    skb_frag* lastfrag = nullptr;
    int nr_frags = 0;
    u32 len = 0;
    for (sk_buff* skb = tcp_send_head(sk); skb && len < probe_size;
         skb = tcp_skb_is_last(sk, skb) ? nullptr : skb->next) {
        if (skb_headlen(skb))
            return -EINVAL;
        const skb_shared_info* shinfo = skb_shinfo(skb);
        for (int i = 0; i < shinfo->nr_frags && len < probe_size; i++) {
            const skb_frag* fragfrom = &shinfo->frags[i];
            u32 todo = fragfrom->len < probe_size - len ? fragfrom->len : probe_size - len;
            len += todo;
            if (lastfrag && fragfrom->page == lastfrag->page && fragfrom->offset == lastfrag->offset + lastfrag->len) {
                lastfrag->len += todo;
                continue;
            }
            if (nr_frags == int(MAX_SKB_FRAGS))
                return -E2BIG;
            skb_frag_fill_page_desc(fragto, fragfrom->page, fragfrom->offset, todo);
            nr_frags++;
            lastfrag = fragto++;
        }
    }
    if (WARN_ON_ONCE(len != probe_size))
        return -EINVAL;
    for (int i = 0; i < nr_frags; i++)
        get_page(skb_shinfo(to)->frags[i].page);
    skb_shinfo(to)->nr_frags = u8(nr_frags);
    to->truesize += probe_size;
    to->len += probe_size;
    to->data_len += probe_size;
    skb_header_release(to);
    return 0;
}

// A fully covered source gives the probe its flags, end of record and
// timestamp requests, and goes.
void tcp_eat_one_skb(struct sock* sk, sk_buff* dst, sk_buff* src)
{
    TCP_SKB_CB(dst)->tcp_flags |= TCP_SKB_CB(src)->tcp_flags;
    TCP_SKB_CB(dst)->eor |= TCP_SKB_CB(src)->eor;
    tcp_skb_collapse_tstamp(dst, src);
    tcp_unlink_write_queue(src, sk);
    tcp_wmem_free_skb(sk, src);
}

// Sends a probe segment halfway between the MTU known to pass and the
// largest one tried; 1 sent, 0 wait for the window, -1 not now.
int tcp_mtu_probe(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    const net* net = sock_net(sk);
    // Not while probing, recovering, with a small window, or with SACK
    // blocks whose option room would change the segment size.
    if (!icsk->mtup.enabled || icsk->mtup.probe_size || icsk->ca_state != TCP_CA_Open || tcp_snd_cwnd(tp) < 11 ||
        tp->rx_opt.num_sacks || tp->rx_opt.dsack)
        return -1;
    int mss_now = int(tcp_current_mss(sk));
    int probe_size = tcp_mtu_to_mss(sk, (icsk->mtup.search_high + icsk->mtup.search_low) >> 1);
    u32 size_needed = u32(probe_size) + (tp->reordering + 1) * tp->mss_cache;
    int interval = icsk->mtup.search_high - icsk->mtup.search_low;
    if (probe_size > tcp_mtu_to_mss(sk, icsk->mtup.search_high) ||
        interval < READ_ONCE(net->ipv4.sysctl_tcp_probe_threshold)) {
        tcp_mtu_check_reprobe(sk);
        return -1;
    }
    if (tp->write_seq - tp->snd_nxt < size_needed || tp->snd_wnd < size_needed)
        return -1;
    if (after(tp->snd_nxt + size_needed, tcp_wnd_end(tp)))
        return 0;
    // Room for the probe and one more segment; with nothing in flight,
    // waiting would stall.
    if (tcp_packets_in_flight(tp) + 2 > tcp_snd_cwnd(tp))
        return tcp_packets_in_flight(tp) ? 0 : -1;
    if (!tcp_can_coalesce_send_queue_head(sk, probe_size))
        return -1;

    sk_buff* nskb = tcp_stream_alloc_skb(sk, GFP_ATOMIC, false);
    if (!nskb)
        return -1;
    if (tcp_clone_payload(sk, nskb, u32(probe_size))) {
        for (int i = 0; i < skb_shinfo(nskb)->nr_frags; i++)
            put_page(skb_shinfo(nskb)->frags[i].page);
        skb_shinfo(nskb)->nr_frags = 0;
        tcp_skb_tsorted_anchor_cleanup(nskb);
        consume_skb(nskb);
        return -1;
    }
    sk_wmem_queued_add(sk, int(nskb->truesize));
    sk_mem_charge(sk, int(nskb->truesize));

    sk_buff* skb = tcp_send_head(sk);
    TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(skb)->seq;
    TCP_SKB_CB(nskb)->end_seq = TCP_SKB_CB(skb)->seq + u32(probe_size);
    TCP_SKB_CB(nskb)->tcp_flags = TCPHDR_ACK;
    tcp_insert_write_queue_before(nskb, skb, sk);
    tcp_highest_sack_replace(sk, skb, nskb);

    int len = 0;
    while (skb && len < probe_size) {
        sk_buff* next = tcp_skb_is_last(sk, skb) ? nullptr : skb->next;
        int copy = int(skb->len) < probe_size - len ? int(skb->len) : probe_size - len;
        if (int(skb->len) <= copy) {
            tcp_eat_one_skb(sk, nskb, skb);
        } else {
            TCP_SKB_CB(nskb)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags & u8(~(TCPHDR_FIN | TCPHDR_PSH));
            __pskb_trim_head(skb, u32(copy));
            tcp_set_skb_tso_segs(skb, unsigned(mss_now));
            TCP_SKB_CB(skb)->seq += u32(copy);
        }
        len += copy;
        skb = next;
    }
    tcp_init_tso_segs(nskb, nskb->len);
    // On failure the probe's bytes go out later as ordinary segments.
    if (__tcp_transmit_skb(sk, nskb, 1, GFP_ATOMIC, tp->rcv_nxt))
        return -1;
    // The probe takes the room of two segments.
    tcp_snd_cwnd_set(tp, tcp_snd_cwnd(tp) - 1);
    tcp_event_new_data_sent(sk, nskb);
    icsk->mtup.probe_size = u32(tcp_mss_to_mtu(sk, int(nskb->len)));
    tp->mtu_probe.probe_seq_start = TCP_SKB_CB(nskb)->seq;
    tp->mtu_probe.probe_seq_end = TCP_SKB_CB(nskb)->end_seq;
    return 1;
}

u32 tcp_tso_autosize(const struct sock* sk, unsigned int mss_now, u32 min_tso_segs)
{
    // About a millisecond of data at the pacing rate, more on short paths.
    unsigned long bytes = READ_ONCE(sk->sk_pacing_rate) >> READ_ONCE(sk->sk_pacing_shift);
    u32 r = tcp_min_rtt(tcp_sk(sk)) >> READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_tso_rtt_log);
    if (r < 32)
        bytes += sk->sk_gso_max_size >> r;
    if (bytes > sk->sk_gso_max_size)
        bytes = sk->sk_gso_max_size;
    u32 segs = u32(bytes / mss_now);
    return segs > min_tso_segs ? segs : min_tso_segs;
}

}  // namespace

// ---- Segment counts ----

void tcp_set_skb_tso_segs(sk_buff* skb, unsigned int mss_now)
{
    if (skb->len <= mss_now) {
        tcp_skb_pcount_set(skb, 1);
        TCP_SKB_CB(skb)->tcp_gso_size = 0;
    } else {
        tcp_skb_pcount_set(skb, int(DIV_ROUND_UP(skb->len, mss_now)));
        TCP_SKB_CB(skb)->tcp_gso_size = u16(mss_now);
    }
}

int tcp_init_tso_segs(sk_buff* skb, unsigned int mss_now)
{
    unsigned tso_segs = tcp_skb_pcount(skb);
    if (!tso_segs || (tso_segs > 1 && tcp_skb_mss(skb) != mss_now)) {
        tcp_set_skb_tso_segs(skb, mss_now);
        tso_segs = tcp_skb_pcount(skb);
    }
    return int(tso_segs);
}

void tcp_adjust_pcount(struct sock* sk, const sk_buff* skb, int decr)
{
    tcp_sock* tp = tcp_sk(sk);
    const u8 sacked = TCP_SKB_CB(skb)->sacked;
    tp->packets_out -= u32(decr);
    if (sacked & TCPCB_SACKED_ACKED)
        tp->sacked_out -= u32(decr);
    if (sacked & TCPCB_SACKED_RETRANS)
        tp->retrans_out -= u32(decr);
    if (sacked & TCPCB_LOST)
        tp->lost_out -= u32(decr);
    // Without SACK, sacked_out counts duplicate ACKs: it cannot exceed what
    // is out.
    if (tcp_is_reno(tp) && decr > 0)
        tp->sacked_out -= tp->sacked_out < u32(decr) ? tp->sacked_out : u32(decr);
    if (tp->lost_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->lost_skb_hint)->seq) &&
        (sacked & TCPCB_SACKED_ACKED))
        tp->lost_cnt_hint -= decr;
    WARN_ON_ONCE(tcp_left_out(tp) > tp->packets_out);
}

// ---- Timestamp requests ----

void tcp_fragment_tstamp(sk_buff* skb, sk_buff* buff)
{
    skb_shared_info* shinfo = skb_shinfo(skb);
    if (tcp_has_tx_tstamp(skb) && !before(shinfo->ts_key, TCP_SKB_CB(buff)->seq)) {
        skb_shared_info* shinfo2 = skb_shinfo(buff);
        u8 tsflags = shinfo->tx_flags & SKBTX_ANY_TSTAMP;
        shinfo->tx_flags &= u8(~tsflags);
        shinfo2->tx_flags |= tsflags;
        u32 key = shinfo->ts_key;
        shinfo->ts_key = shinfo2->ts_key;
        shinfo2->ts_key = key;
        TCP_SKB_CB(buff)->txstamp_ack = TCP_SKB_CB(skb)->txstamp_ack;
        TCP_SKB_CB(skb)->txstamp_ack = 0;
    }
}

void tcp_skb_collapse_tstamp(sk_buff* skb, const sk_buff* next_skb)
{
    if (!tcp_has_tx_tstamp(next_skb))
        return;
    const skb_shared_info* next_shinfo = skb_shinfo(next_skb);
    skb_shared_info* shinfo = skb_shinfo(skb);
    shinfo->tx_flags |= next_shinfo->tx_flags & SKBTX_ANY_TSTAMP;
    shinfo->ts_key = next_shinfo->ts_key;
    TCP_SKB_CB(skb)->txstamp_ack |= TCP_SKB_CB(next_skb)->txstamp_ack;
}

// ---- Splitting and trimming ----

int tcp_fragment(struct sock* sk, tcp_queue queue, sk_buff* skb, u32 len, unsigned int mss_now, gfp_t gfp)
{
    tcp_sock* tp = tcp_sk(sk);
    if (WARN_ON(len > skb->len))
        return -EINVAL;
    // A middle buffer of the retransmit queue is not split when the queue
    // is far over its budget; its first and last always may be.
    long limit = long(sk->sk_sndbuf) + TCP_FRAGMENT_SLACK;
    if ((sk->sk_wmem_queued >> 1) > limit && queue != TCP_FRAG_IN_WRITE_QUEUE && skb != tcp_rtx_queue_head(sk) &&
        skb != tcp_rtx_queue_tail(sk))
        return -ENOMEM;
    if (tcp_skb_unclone(skb, gfp))
        return -ENOMEM;
    sk_buff* buff = tcp_split_alloc(sk, skb, len, gfp);
    if (!buff)
        return -ENOMEM;
    TCP_SKB_CB(buff)->sacked = TCP_SKB_CB(skb)->sacked;
    tcp_skb_fragment_eor(skb, buff);
    skb_split(skb, buff, len);
    buff->tstamp = skb->tstamp;
    buff->mono_tstamp = skb->mono_tstamp;
    tcp_fragment_tstamp(skb, buff);
    int old_factor = int(tcp_skb_pcount(skb));
    tcp_set_skb_tso_segs(skb, mss_now);
    tcp_set_skb_tso_segs(buff, mss_now);
    TCP_SKB_CB(buff)->tx = TCP_SKB_CB(skb)->tx;
    // A sent buffer's counts were in packets_out: adjust them.
    if (!before(tp->snd_nxt, TCP_SKB_CB(buff)->end_seq)) {
        int diff = old_factor - int(tcp_skb_pcount(skb)) - int(tcp_skb_pcount(buff));
        if (diff)
            tcp_adjust_pcount(sk, skb, diff);
    }
    skb_header_release(buff);
    tcp_insert_write_queue_after(skb, buff, sk, queue);
    if (queue == TCP_FRAG_IN_RTX_QUEUE)
        list_add(&buff->tsorted_anchor, &skb->tsorted_anchor);
    return 0;
}

int tcp_trim_head(struct sock* sk, sk_buff* skb, u32 len)
{
    if (tcp_skb_unclone(skb, GFP_ATOMIC))
        return -ENOMEM;
    u32 delta_truesize = __pskb_trim_head(skb, len);
    TCP_SKB_CB(skb)->seq += len;
    skb->truesize -= delta_truesize;
    sk_wmem_queued_add(sk, -int(delta_truesize));
    if (!skb_zcopy_pure(skb)) {
        sk_mem_uncharge(sk, int(delta_truesize));
        // A long ACKed run frees whole pages: hand them back now rather
        // than holding them as this socket's forward allocation.
        sk_mem_reclaim(sk);
    }
    if (tcp_skb_pcount(skb) > 1)
        tcp_set_skb_tso_segs(skb, tcp_skb_mss(skb));
    return 0;
}

// ---- The send loop ----

bool tcp_pacing_check(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tcp_needs_internal_pacing(sk))
        return false;
    if (tp->tcp_wstamp_ns <= tp->tcp_clock_cache)
        return false;
    if (!hrtimer_is_queued(&tp->pacing_timer)) {
        hrtimer_start(&tp->pacing_timer, ktime_t(tp->tcp_wstamp_ns), hrtimer_mode(HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_SOFT));
        sock_hold(sk);
    }
    return true;
}

u32 tcp_tso_segs(struct sock* sk, unsigned int mss_now)
{
    const tcp_congestion_ops* ca_ops = inet_csk(sk)->ca_ops;
    u32 min_tso = ca_ops->min_tso_segs ? ca_ops->min_tso_segs(sk)
                                       : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_min_tso_segs);
    u32 tso_segs = tcp_tso_autosize(sk, mss_now, min_tso);
    return tso_segs < sk->sk_gso_max_segs ? tso_segs : sk->sk_gso_max_segs;
}

bool tcp_write_xmit(struct sock* sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp)
{
    tcp_sock* tp = tcp_sk(sk);
    bool is_cwnd_limited = false, is_rwnd_limited = false;
    u32 sent_pkts = 0;
    tcp_mstamp_refresh(tp);
    if (!push_one) {
        int result = tcp_mtu_probe(sk);
        if (!result)
            return false;
        if (result > 0)
            sent_pkts = 1;
    }
    u32 max_segs = tcp_tso_segs(sk, mss_now);
    sk_buff* skb;
    while ((skb = tcp_send_head(sk)) != nullptr) {
        if (tp->repair && tp->repair_queue == TCP_SEND_QUEUE) {
            // A repaired queue is sent already: it only starts the timers.
            tp->tcp_wstamp_ns = tp->tcp_clock_cache;
            skb->tstamp = s64(tp->tcp_wstamp_ns);
            skb->mono_tstamp = 1;
            list_move_tail(&skb->tsorted_anchor, &tp->tsorted_sent_queue);
            tcp_init_tso_segs(skb, mss_now);
        } else {
            if (tcp_pacing_check(sk))
                break;
            u32 tso_segs = u32(tcp_init_tso_segs(skb, mss_now));
            BUG_ON(!tso_segs);
            u32 cwnd_quota = tcp_cwnd_test(tp, skb);
            if (!cwnd_quota) {
                // A loss probe goes out even with a full window.
                if (push_one != 2)
                    break;
                cwnd_quota = 1;
            }
            if (!tcp_snd_wnd_test(tp, skb, mss_now)) {
                is_rwnd_limited = true;
                break;
            }
            if (tso_segs == 1) {
                // Nagle applies only to the queue's last buffer: the others
                // get no more data.
                if (!tcp_nagle_test(tp, skb, mss_now, tcp_skb_is_last(sk, skb) ? nonagle : TCP_NAGLE_PUSH))
                    break;
            } else if (!push_one && tcp_tso_should_defer(sk, skb, &is_cwnd_limited, &is_rwnd_limited, max_segs)) {
                break;
            }
            u32 limit = mss_now;
            if (tso_segs > 1 && !tcp_urg_mode(tp))
                limit = tcp_mss_split_point(sk, skb, mss_now, cwnd_quota < max_segs ? cwnd_quota : max_segs,
                                            nonagle);
            if (skb->len > limit && tso_fragment(sk, skb, limit, mss_now, gfp))
                break;
            if (tcp_small_queue_check(sk, skb, 0))
                break;
            // An empty buffer waits for the writer that is filling it.
            if (TCP_SKB_CB(skb)->end_seq == TCP_SKB_CB(skb)->seq)
                break;
            if (__tcp_transmit_skb(sk, skb, 1, gfp, tp->rcv_nxt))
                break;
        }
        tcp_event_new_data_sent(sk, skb);
        tcp_minshall_update(tp, mss_now, skb);
        sent_pkts += tcp_skb_pcount(skb);
        if (push_one)
            break;
    }
    if (is_rwnd_limited)
        tcp_chrono_start(sk, TCP_CHRONO_RWND_LIMITED);
    else
        tcp_chrono_stop(sk, TCP_CHRONO_RWND_LIMITED);
    is_cwnd_limited |= tcp_packets_in_flight(tp) >= tcp_snd_cwnd(tp);
    if (sent_pkts || is_cwnd_limited)
        tcp_cwnd_validate(sk, is_cwnd_limited);
    if (sent_pkts) {
        if (tcp_in_cwnd_reduction(sk))
            tp->prr_out += sent_pkts;
        // One loss probe per tail-loss episode.
        if (push_one != 2)
            tcp_schedule_loss_probe(sk, false);
        return false;
    }
    return !tp->packets_out && !tcp_write_queue_empty(sk);
}

void __tcp_push_pending_frames(struct sock* sk, unsigned int cur_mss, int nonagle)
{
    // A closed socket keeps its bytes until the queue is purged.
    if (sk->sk_state == TCP_CLOSE)
        return;
    if (tcp_write_xmit(sk, cur_mss, nonagle, 0, sk_gfp_mask(sk, GFP_ATOMIC)))
        tcp_check_probe_timer(sk);
}

void tcp_push_one(struct sock* sk, unsigned int mss_now)
{
    sk_buff* skb = tcp_send_head(sk);
    BUG_ON(!skb || skb->len < mss_now);
    tcp_write_xmit(sk, mss_now, TCP_NAGLE_PUSH, 1, sk->sk_allocation);
}

// ---- Window restart and chronographs ----

void tcp_cwnd_restart(struct sock* sk, s32 delta)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 restart_cwnd = tcp_init_cwnd(tp, __sk_dst_get(sk));
    u32 cwnd = tcp_snd_cwnd(tp);
    tcp_ca_event(sk, CA_EVENT_CWND_RESTART);
    tp->snd_ssthresh = tcp_current_ssthresh(sk);
    if (restart_cwnd > cwnd)
        restart_cwnd = cwnd;
    // Halved for every RTO of idle time, no lower than the restart window.
    while ((delta -= s32(inet_csk(sk)->rto)) > 0 && cwnd > restart_cwnd)
        cwnd >>= 1;
    tcp_snd_cwnd_set(tp, cwnd > restart_cwnd ? cwnd : restart_cwnd);
    tp->snd_cwnd_stamp = tcp_jiffies32();
    tp->snd_cwnd_used = 0;
}

void tcp_chrono_start(struct sock* sk, tcp_chrono type)
{
    tcp_sock* tp = tcp_sk(sk);
    // The more interesting limit takes over from the current one.
    if (type > tp->chrono_type)
        tcp_chrono_set(tp, type);
}

void tcp_chrono_stop(struct sock* sk, tcp_chrono type)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tcp_rtx_and_write_queues_empty(sk))
        tcp_chrono_set(tp, TCP_CHRONO_UNSPEC);
    else if (type == tp->chrono_type)
        tcp_chrono_set(tp, TCP_CHRONO_BUSY);
}

}  // namespace orvek
