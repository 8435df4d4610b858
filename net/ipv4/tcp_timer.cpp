// TCP timers: the retransmission timer's events (retransmission with its
// backoff and give-up rules, zero-window probe, loss probe, reordering
// timeout), the delayed ACK, keepalive and the orphaned FIN_WAIT2 state,
// and the compressed-ACK timer.
//
// The callbacks run in softirq context, where the disabled bottom half is
// the socket's spin face: a socket the user owns gets a deferred bit
// instead, and tcp_release_cb runs the handler at release.
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/hrtimer.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/request_sock.h>
#include <orvek/skbuff.h>
#include <orvek/tcp.h>
#include <orvek/time.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// Retries of an RTO-driven episode kept at a linear RTO for thin streams.
constexpr u8 TCP_THIN_LINEAR_RETRIES = 6;
// The statistics index of a keepalive probe (no per-index counter exists).
constexpr int TCP_MIB_KEEPALIVE = 0;
// Keepalive's retry while the user owns the socket.
constexpr unsigned long TCP_KEEPALIVE_BUSY_RETRY = HZ / 20;

// The error a give-up reports: the soft error (from ICMP) or ETIMEDOUT.
void tcp_write_err(struct sock* sk)
{
    tcp_done_with_error(sk, READ_ONCE(sk->sk_err_soft) ? READ_ONCE(sk->sk_err_soft) : ETIMEDOUT);
}

// How many RTO retries an orphan gets.
int tcp_orphan_retries(struct sock* sk, bool alive)
{
    int retries = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_orphan_retries);
    // An ICMP error on a dying connection: no more.
    if (READ_ONCE(sk->sk_err_soft) && !alive)
        retries = 0;
    // 0 means the default: 8 retries (about 100 s to 16 min with backoff).
    if (!retries && alive)
        retries = 8;
    return retries;
}

// Repeated timeouts may mean a black hole for large segments: start path-MTU
// probing, or halve the MSS the search may use.
void tcp_mtu_probing(inet_connection_sock* icsk, struct sock* sk)
{
    const net* net = sock_net(sk);
    if (!READ_ONCE(net->ipv4.sysctl_tcp_mtu_probing))
        return;
    if (!icsk->mtup.enabled) {
        icsk->mtup.enabled = 1;
        icsk->mtup.probe_timestamp = tcp_jiffies32();
    } else {
        int mss = tcp_mtu_to_mss(sk, icsk->mtup.search_low) >> 1;
        int base = READ_ONCE(net->ipv4.sysctl_tcp_base_mss);
        if (mss > base)
            mss = base;
        int floor = READ_ONCE(net->ipv4.sysctl_tcp_mtu_probe_floor);
        if (mss < floor)
            mss = floor;
        int min_snd = READ_ONCE(net->ipv4.sysctl_tcp_min_snd_mss);
        if (mss < min_snd)
            mss = min_snd;
        icsk->mtup.search_low = tcp_mss_to_mtu(sk, mss);
    }
    tcp_sync_mss(sk, icsk->pmtu_cookie);
}

// The route may be at fault: forget its transmit queue choice, its pending
// confirmation and the cached route.
void tcp_reset_route(struct sock* sk)
{
    sk->sk_tx_queue_mapping = u16(~0u);
    sk->sk_dst_pending_confirm = 0;
    __sk_dst_reset(sk);
}

// Whether to give up: 1 after an abort, 0 to go on retransmitting.
int tcp_write_timeout(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    const net* net = sock_net(sk);
    bool expired = false, do_reset;
    int retry_until;
    if ((1u << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
        if (icsk->retransmits)
            dst_negative_advice(sk);
        retry_until = icsk->syn_retries ? icsk->syn_retries : READ_ONCE(net->ipv4.sysctl_tcp_syn_retries);
        int max_retransmits = retry_until;
        if (sk->sk_state == TCP_SYN_SENT)
            max_retransmits += READ_ONCE(net->ipv4.sysctl_tcp_syn_linear_timeouts);
        expired = icsk->retransmits >= max_retransmits;
    } else {
        if (retransmits_timed_out(sk, READ_ONCE(net->ipv4.sysctl_tcp_retries1), 0)) {
            tcp_mtu_probing(icsk, sk);
            dst_negative_advice(sk);
        }
        retry_until = READ_ONCE(net->ipv4.sysctl_tcp_retries2);
        if (sock_flag(sk, SOCK_DEAD)) {
            const bool alive = icsk->rto < TCP_RTO_MAX;
            retry_until = tcp_orphan_retries(sk, alive);
            do_reset = alive || !retransmits_timed_out(sk, unsigned(retry_until), 0);
            if (tcp_out_of_resources(sk, do_reset))
                return 1;
        }
    }
    if (!expired)
        expired = retransmits_timed_out(sk, unsigned(retry_until), READ_ONCE(icsk->user_timeout));
    tcp_fastopen_active_detect_blackhole(sk, expired);
    if (expired) {
        tcp_write_err(sk);
        return 1;
    }
    if (sk_rethink_txhash(sk))
        tp->timeout_rehash++;
    return 0;
}

// The retransmission timeout of a Fast Open child whose SYN-ACK is not yet
// acknowledged: only the SYN-ACK is resent.
void tcp_fastopen_synack_timer(struct sock* sk, request_sock* req)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    req->rsk_ops->syn_ack_timeout(req);
    int max_retries = icsk->syn_retries ? icsk->syn_retries
                                        : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_synack_retries) + 1;
    if (req->num_timeout >= max_retries) {
        tcp_write_err(sk);
        return;
    }
    // The first timeout ends the hope that the data was received.
    if (icsk->retransmits == 1)
        tcp_enter_loss(sk);
    inet_rtx_syn_ack(sk, req);
    req->num_timeout++;
    if (!icsk->retransmits) {
        tp->total_rto_recoveries++;
        tp->rto_stamp = tcp_time_stamp(tp);
    }
    icsk->retransmits++;
    tp->total_rto++;
    if (!tp->retrans_stamp)
        tp->retrans_stamp = tcp_time_stamp(tp);
    // The base doubled per timeout, saturating at the maximum RTO.
    tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, reqsk_timeout(req, TCP_RTO_MAX), TCP_RTO_MAX);
}

// Whether a zero-window episode has lasted past its limits.
bool tcp_rtx_probe0_timed_out(const struct sock* sk, const sk_buff* skb, u32 rtx_delta)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    const tcp_sock* tp = tcp_sk(sk);
    const u32 user_timeout = READ_ONCE(icsk->user_timeout);
    if (user_timeout) {
        // Fail however recently the peer answered.
        if (rtx_delta > msecs_to_jiffies(user_timeout))
            return true;
    }
    u32 timeout = 2 * TCP_RTO_MAX;
    if (user_timeout && msecs_to_jiffies(user_timeout) < timeout)
        timeout = u32(msecs_to_jiffies(user_timeout));
    // Nothing heard for longer than the limit.
    const s32 rcv_delta = s32(icsk->timeout - tp->rcv_tstamp);
    if (rcv_delta <= s32(timeout))
        return false;
    return rtx_delta > timeout;
}

// The RTO for the next retransmission, no later than the user timeout.
u32 tcp_clamp_rto_to_user_timeout(const struct sock* sk)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    const u32 user_timeout = READ_ONCE(icsk->user_timeout);
    const u32 rto = icsk->rto;
    if (!user_timeout)
        return rto;
    const tcp_sock* tp = tcp_sk(sk);
    const s32 remaining = s32(tp->retrans_stamp + user_timeout - tcp_time_stamp(tp));
    if (remaining <= 0)
        return 1;
    const u32 remaining_jiffies = u32(msecs_to_jiffies(u32(remaining)));
    return remaining_jiffies < rto ? remaining_jiffies : rto;
}

// The zero-window probe event.
void tcp_probe_timer(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    const sk_buff* skb = tcp_send_head(sk);
    if (tp->packets_out || !skb) {
        icsk->probes_out = 0;
        icsk->probes_tstamp = 0;
        return;
    }
    // The peer's zero window may last for ever; only an explicit user
    // timeout ends the probing by time.
    if (!icsk->probes_tstamp) {
        icsk->probes_tstamp = tcp_jiffies32();
    } else {
        const u32 user_timeout = READ_ONCE(icsk->user_timeout);
        if (user_timeout && s32(tcp_jiffies32() - icsk->probes_tstamp) >= s32(msecs_to_jiffies(user_timeout))) {
            tcp_write_err(sk);
            return;
        }
    }
    int max_probes = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_retries2);
    if (sock_flag(sk, SOCK_DEAD)) {
        // Backed off 32 times or more, any timeout is past the largest (and
        // a shift by 64 or more would be no number at all).
        const bool alive = icsk->backoff < RTO_BACKOFF_SATURATED && (u64(icsk->rto) << icsk->backoff) < TCP_RTO_MAX;
        max_probes = tcp_orphan_retries(sk, alive);
        if (!alive && icsk->backoff >= max_probes) {
            tcp_write_err(sk);
            return;
        }
        if (tcp_out_of_resources(sk, true))
            return;
    }
    if (icsk->probes_out >= max_probes)
        tcp_write_err(sk);
    else
        tcp_send_probe0(sk);
}

}  // namespace

void tcp_set_keepalive(struct sock* sk, int val)
{
    if ((1u << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))
        return;
    if (val && !sock_flag(sk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tcp_sk(sk)));
    else if (!val)
        inet_csk_delete_keepalive_timer(sk);
}

void tcp_syn_ack_timeout(const request_sock* req) {}

u32 tcp_clamp_probe0_to_user_timeout(const struct sock* sk, u32 when)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    const u32 user_timeout = READ_ONCE(icsk->user_timeout);
    if (!user_timeout || !icsk->probes_tstamp)
        return when;
    s32 elapsed = s32(tcp_jiffies32() - icsk->probes_tstamp);
    if (elapsed < 0)
        elapsed = 0;
    // Signed: once the user timeout has passed (lowered meanwhile, or a
    // late re-arm) the next probe comes at once rather than after the whole
    // backoff.
    s64 remaining = s64(msecs_to_jiffies(user_timeout)) - elapsed;
    if (remaining < TCP_TIMEOUT_MIN)
        remaining = TCP_TIMEOUT_MIN;
    return u64(remaining) < when ? u32(remaining) : when;
}
EXPORT_SYMBOL(tcp_clamp_probe0_to_user_timeout);

void tcp_init_xmit_timers(struct sock* sk)
{
    inet_csk_init_xmit_timers(sk, tcp_write_timer, tcp_delack_timer, tcp_keepalive_timer);
    tcp_sock* tp = tcp_sk(sk);
    hrtimer_init(&tp->pacing_timer, CLOCK_MONOTONIC, hrtimer_mode(HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_SOFT));
    tp->pacing_timer.callback = tcp_pace_kick;
    hrtimer_init(&tp->compressed_ack_timer, CLOCK_MONOTONIC,
                 hrtimer_mode(HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_SOFT));
    tp->compressed_ack_timer.callback = tcp_compressed_ack_kick;
}

void tcp_write_timer(timer* t)
{
    inet_connection_sock* icsk = owner_of<&inet_connection_sock::retransmit_timer>(t);
    struct sock* sk = &icsk->icsk_inet.sk;
    if (!sock_owned_by_user(sk))
        tcp_write_timer_handler(sk);
    else if (!test_and_set_bit(TCP_WRITE_TIMER_DEFERRED, &sk->sk_tsq_flags))
        sock_hold(sk);
    // The reference the armed timer held.
    sock_put(sk);
}

void tcp_delack_timer(timer* t)
{
    inet_connection_sock* icsk = owner_of<&inet_connection_sock::delack_timer>(t);
    struct sock* sk = &icsk->icsk_inet.sk;
    if (!sock_owned_by_user(sk))
        tcp_delack_timer_handler(sk);
    else if (!test_and_set_bit(TCP_DELACK_TIMER_DEFERRED, &sk->sk_tsq_flags))
        sock_hold(sk);
    sock_put(sk);
}

void tcp_write_timer_handler(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    if (((1u << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)) || !icsk->pending)
        return;
    if (time_after(icsk->timeout, jiffies)) {
        sk_reset_timer(sk, &icsk->retransmit_timer, icsk->timeout);
        return;
    }
    tcp_mstamp_refresh(tcp_sk(sk));
    switch (icsk->pending) {
    case ICSK_TIME_REO_TIMEOUT:
        tcp_rack_reo_timeout(sk);
        break;
    case ICSK_TIME_LOSS_PROBE:
        tcp_send_loss_probe(sk);
        break;
    case ICSK_TIME_RETRANS:
        icsk->pending = 0;
        tcp_retransmit_timer(sk);
        break;
    case ICSK_TIME_PROBE0:
        icsk->pending = 0;
        tcp_probe_timer(sk);
        break;
    }
}

void tcp_delack_timer_handler(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    if ((1u << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))
        return;
    // A compressed SACK ACK is due: it goes first and alone.
    if (tp->compressed_ack) {
        tcp_mstamp_refresh(tp);
        tcp_sack_compress_send_ack(sk);
        return;
    }
    if (!(icsk->ack.pending & ICSK_ACK_TIMER))
        return;
    if (time_after(icsk->ack.timeout, jiffies)) {
        sk_reset_timer(sk, &icsk->delack_timer, icsk->ack.timeout);
        return;
    }
    icsk->ack.pending &= u8(~ICSK_ACK_TIMER);
    if (inet_csk_ack_scheduled(sk)) {
        if (!inet_csk_in_pingpong_mode(sk)) {
            // The ACK came too late: wait longer next time, up to the RTO.
            u32 ato = icsk->ack.ato << 1;
            icsk->ack.ato = ato < icsk->rto ? ato : icsk->rto;
        } else {
            // Interactive no more: ACK quickly.
            inet_csk_exit_pingpong_mode(sk);
            icsk->ack.ato = TCP_ATO_MIN;
        }
        tcp_mstamp_refresh(tp);
        tcp_send_ack(sk);
    }
}

void tcp_retransmit_timer(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    const net* net = sock_net(sk);

    request_sock* req = READ_ONCE(tp->fastopen_rsk);
    if (req) {
        WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
        tcp_fastopen_synack_timer(sk, req);
        return;
    }
    if (!tp->packets_out)
        return;
    sk_buff* skb = tcp_rtx_queue_head(sk);
    if (WARN_ON_ONCE(!skb))
        return;

    if (!tp->snd_wnd && !sock_flag(sk, SOCK_DEAD) && !((1u << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))) {
        // The peer shut its window while data was in flight: the
        // retransmissions probe it, and it may answer for ever.
        const u32 since_ms = tp->retrans_stamp ? tcp_time_stamp(tp) - tp->retrans_stamp
                                               : tcp_time_stamp(tp) - tcp_skb_timestamp_ms(skb);
        const u32 rtx_delta = u32(msecs_to_jiffies(since_ms));
        if (tcp_rtx_probe0_timed_out(sk, skb, rtx_delta)) {
            tcp_write_err(sk);
            return;
        }
        tcp_enter_loss(sk);
        tcp_retransmit_skb(sk, skb, 1);
        tcp_reset_route(sk);
        goto out_reset_timer;
    }

    if (tcp_write_timeout(sk))
        return;

    tcp_enter_loss(sk);
    if (!icsk->retransmits) {
        tp->total_rto_recoveries++;
        tp->rto_stamp = tcp_time_stamp(tp);
    }
    icsk->retransmits++;
    tp->total_rto++;
    if (tcp_retransmit_skb(sk, tcp_rtx_queue_head(sk), 1) > 0) {
        // Congestion below TCP: try again soon, without backing off.
        tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, TCP_RESOURCE_PROBE_INTERVAL, TCP_RTO_MAX);
        return;
    }
    icsk->backoff++;

out_reset_timer:
    // A thin stream (too few segments for fast retransmit) keeps a linear
    // RTO for its first retries; SYNs may retry linearly too.
    if (sk->sk_state == TCP_ESTABLISHED &&
        (tp->thin_lto || READ_ONCE(net->ipv4.sysctl_tcp_thin_linear_timeouts)) && tp->packets_out < 4 &&
        !tcp_in_initial_slowstart(tp) && icsk->retransmits <= TCP_THIN_LINEAR_RETRIES) {
        icsk->backoff = 0;
        u32 rto = u32(usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us));
        const u32 rto_min = tcp_rto_min(sk);
        icsk->rto = rto < rto_min ? rto_min : rto > TCP_RTO_MAX ? TCP_RTO_MAX : rto;
    } else if (sk->sk_state != TCP_SYN_SENT ||
               icsk->backoff > READ_ONCE(net->ipv4.sysctl_tcp_syn_linear_timeouts)) {
        icsk->rto = icsk->rto << 1 < TCP_RTO_MAX ? icsk->rto << 1 : TCP_RTO_MAX;
    }
    tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, tcp_clamp_rto_to_user_timeout(sk), TCP_RTO_MAX);
    if (retransmits_timed_out(sk, READ_ONCE(net->ipv4.sysctl_tcp_retries1) + 1u, 0))
        tcp_reset_route(sk);
}

void tcp_keepalive_timer(timer* t)
{
    struct sock* sk = owner_of<&sock::sk_timer>(t);
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    if (sock_owned_by_user(sk)) {
        // Try again almost at once.
        inet_csk_reset_keepalive_timer(sk, TCP_KEEPALIVE_BUSY_RETRY);
        goto out;
    }
    if (sk->sk_state == TCP_LISTEN) {
        pr_err("Hmm... keepalive on a LISTEN ???\n");
        goto out;
    }
    tcp_mstamp_refresh(tp);
    if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
        if (READ_ONCE(tp->linger2) >= 0) {
            const s32 tmo = s32(tcp_fin_time(sk)) - s32(TCP_TIMEWAIT_LEN);
            if (tmo > 0) {
                tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                goto out;
            }
        }
        tcp_send_active_reset(sk, GFP_ATOMIC);
        goto death;
    }
    if (!sock_flag(sk, SOCK_KEEPOPEN) || ((1u << sk->sk_state) & (TCPF_CLOSE | TCPF_SYN_SENT)))
        goto out;
    {
        u32 elapsed = keepalive_time_when(tp);
        // Data in flight or waiting: the retransmission or probe timers
        // watch the connection.
        if (tp->packets_out || !tcp_write_queue_empty(sk))
            goto resched;
        elapsed = keepalive_time_elapsed(tp);
        if (elapsed >= keepalive_time_when(tp)) {
            const u32 user_timeout = READ_ONCE(icsk->user_timeout);
            if ((user_timeout && elapsed >= msecs_to_jiffies(user_timeout) && icsk->probes_out > 0) ||
                (!user_timeout && icsk->probes_out >= keepalive_probes(tp))) {
                tcp_send_active_reset(sk, GFP_ATOMIC);
                tcp_write_err(sk);
                goto out;
            }
            if (tcp_write_wakeup(sk, TCP_MIB_KEEPALIVE) <= 0) {
                icsk->probes_out++;
                elapsed = keepalive_intvl_when(tp);
            } else {
                // Congestion below TCP: soon again.
                elapsed = TCP_RESOURCE_PROBE_INTERVAL;
            }
        } else {
            // The connection was heard from: wait the rest of the time.
            elapsed = keepalive_time_when(tp) - elapsed;
        }
    resched:
        inet_csk_reset_keepalive_timer(sk, elapsed);
        goto out;
    }
death:
    tcp_done(sk);
out:
    sock_put(sk);
}

hrtimer_restart tcp_compressed_ack_kick(hrtimer* t)
{
    tcp_sock* tp = owner_of<&tcp_sock::compressed_ack_timer>(t);
    struct sock* sk = tcp_to_sk(tp);
    if (!sock_owned_by_user(sk)) {
        if (tp->compressed_ack) {
            // One ACK is counted as sent by this very timer.
            tp->compressed_ack--;
            tcp_send_ack(sk);
        }
    } else if (!test_and_set_bit(TCP_DELACK_TIMER_DEFERRED, &sk->sk_tsq_flags)) {
        sock_hold(sk);
    }
    sock_put(sk);
    return HRTIMER_NORESTART;
}

int tcp_out_of_resources(struct sock* sk, bool do_reset)
{
    tcp_sock* tp = tcp_sk(sk);
    int shift = 0;
    // Idle for long, or no reset wanted: the orphan counts double.
    if (s32(tcp_jiffies32() - tp->lsndtime) > s32(2 * TCP_RTO_MAX) || !do_reset)
        shift++;
    if (READ_ONCE(sk->sk_err_soft))
        shift++;
    if (tcp_check_oom(sk, shift)) {
        // A reset helps only a peer that may still hear it.
        if ((s32(tcp_jiffies32() - tp->lsndtime) <= s32(TCP_TIMEWAIT_LEN)) || (!tp->snd_wnd && !tp->packets_out))
            do_reset = true;
        if (do_reset)
            tcp_send_active_reset(sk, GFP_ATOMIC);
        tcp_done(sk);
        return 1;
    }
    if (!refcount_read(&sock_net(sk)->ns.count)) {
        // The namespace is going: nobody will read this socket again.
        tcp_done(sk);
        return 1;
    }
    return 0;
}

bool retransmits_timed_out(struct sock* sk, unsigned int boundary, unsigned int timeout)
{
    if (!inet_csk(sk)->retransmits)
        return false;
    const tcp_sock* tp = tcp_sk(sk);
    if (!timeout) {
        const u32 rto_base = (1u << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV) ? TCP_TIMEOUT_INIT : TCP_RTO_MIN;
        // The last doubling before the RTO reaches its maximum.
        const unsigned linear_backoff_thresh = unsigned(ilog2(TCP_RTO_MAX / rto_base));
        unsigned long t;
        if (boundary <= linear_backoff_thresh)
            t = ((2ul << boundary) - 1) * rto_base;
        else
            t = ((2ul << linear_backoff_thresh) - 1) * rto_base + (boundary - linear_backoff_thresh) * TCP_RTO_MAX;
        timeout = jiffies_to_msecs(t);
    }
    return s32(tcp_time_stamp(tp) - tp->retrans_stamp - timeout) >= 0;
}

}  // namespace orvek
