// The end of TCP connections from the user's side (close, shutdown,
// disconnect, administrative abort) and from the protocol's (tcp_done), what
// happens to data still queued, when a reset replaces the FIN, the life of
// an orphan, and the global limits on orphans and TCP memory.
//
// Close runs with the socket lock held and finishes with bottom halves
// disabled, so input for this socket cannot run between orphaning it and
// the final decisions. tcp_orphan_count changes with bottom halves
// disabled; tcp_orphan_cache is a plain word its timer refreshes;
// tcp_memory_pressure changes only by compare-and-exchange and exchange and
// may be read anywhere without a lock.
#include <orvek/bottom_half.h>
#include <orvek/bpf.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/inet.h>
#include <orvek/inet_sock.h>
#include <orvek/jiffies.h>
#include <orvek/mm.h>
#include <orvek/net_namespace.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock_stream.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/timer.h>

#include "tcp_internal.h"

namespace orvek {

constinit unsigned int tcp_orphan_count = 0;
constinit int tcp_orphan_cache = 0;
constinit unsigned long tcp_memory_pressure = 0;
constinit atomic_t tcp_memory_allocated = {};
constinit int tcp_memory_per_cpu_fw_alloc = 0;
constinit s64 tcp_sockets_allocated = 0;
constinit timer tcp_orphan_timer = {};

namespace {

// How the orphan count is refreshed for the limit test.
constexpr unsigned long TCP_ORPHAN_TIMER_PERIOD = 10;  // jiffies

// The next state of a close, by the current one; TCP_ACTION_FIN asks for a
// FIN.
constexpr u8 TCP_STATE_MASK = 0xf, TCP_ACTION_FIN = 0x80;
constexpr u8 new_state[16] = {
    /* (none)       */ TCP_CLOSE,
    /* ESTABLISHED  */ TCP_FIN_WAIT1 | TCP_ACTION_FIN,
    /* SYN_SENT     */ TCP_CLOSE,
    /* SYN_RECV     */ TCP_FIN_WAIT1 | TCP_ACTION_FIN,
    /* FIN_WAIT1    */ TCP_FIN_WAIT1,
    /* FIN_WAIT2    */ TCP_FIN_WAIT2,
    /* TIME_WAIT    */ TCP_CLOSE,
    /* CLOSE        */ TCP_CLOSE,
    /* CLOSE_WAIT   */ TCP_LAST_ACK | TCP_ACTION_FIN,
    /* LAST_ACK     */ TCP_LAST_ACK,
    /* LISTEN       */ TCP_CLOSE,
    /* CLOSING      */ TCP_CLOSING,
    /* NEW_SYN_RECV */ TCP_CLOSE,
};

// Moves to the table's next state: whether a FIN must be sent.
bool tcp_close_state(struct sock* sk)
{
    u8 next = new_state[sk->sk_state & TCP_STATE_MASK];
    tcp_set_state(sk, next & TCP_STATE_MASK);
    return next & TCP_ACTION_FIN;
}

bool tcp_need_reset(int state) { return (1u << state) & TCPF_NEED_RESET; }

bool tcp_too_many_orphans(int shift)
{
    return (READ_ONCE(tcp_orphan_cache) << shift) > READ_ONCE(sysctl_tcp_max_orphans);
}

bool tcp_out_of_memory(const struct sock* sk)
{
    return sk->sk_wmem_queued > TCP_MIN_SNDBUF && sk_memory_allocated(sk) > READ_ONCE(sk->sk_prot->sysctl_mem[2]);
}

// Whether the socket's namespace is being dismantled.
bool tcp_net_dying(const struct sock* sk) { return refcount_read(&sock_net(sk)->ns.count) == 0; }

void tcp_rtx_queue_purge(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    tp->highest_sack = nullptr;
    sk_buff* skb = tcp_rtx_queue_head(sk);
    while (skb) {
        sk_buff* next = skb_rb_next(skb);
        // The whole time-sorted list goes with the queue.
        rb_erase(&skb->rbnode, &tp->tcp_rtx_queue);
        tcp_wmem_free_skb(sk, skb);
        skb = next;
    }
}

// The allocation a reset may use where it is sent from.
gfp_t tcp_gfp_any() { return in_softirq() ? GFP_ATOMIC : GFP_KERNEL; }

}  // namespace

// ---- Limits and the orphan timer ----

bool tcp_check_oom(struct sock* sk, int shift)
{
    bool too_many_orphans = tcp_too_many_orphans(shift);
    bool out_of_memory = tcp_out_of_memory(sk);
    if (too_many_orphans && net_ratelimit())
        pr_info("TCP: too many orphaned sockets\n");
    if (out_of_memory && net_ratelimit())
        pr_info("TCP: out of memory -- consider tuning tcp_mem\n");
    return too_many_orphans || out_of_memory;
}

void tcp_orphan_update(timer* t)
{
    int count = int(READ_ONCE(tcp_orphan_count));
    WRITE_ONCE(tcp_orphan_cache, count < 0 ? 0 : count);
    mod_timer(t, jiffies + TCP_ORPHAN_TIMER_PERIOD);
}

void tcp_enter_memory_pressure(struct sock* sk)
{
    if (READ_ONCE(tcp_memory_pressure))
        return;
    // 0 means no pressure, so a start at jiffies 0 is recorded as all ones.
    unsigned long val = jiffies;
    if (!val)
        val--;
    cmpxchg(&tcp_memory_pressure, 0ul, val);
}

void tcp_leave_memory_pressure(struct sock* sk)
{
    if (!READ_ONCE(tcp_memory_pressure))
        return;
    xchg(&tcp_memory_pressure, 0ul);
}

// ---- Queues ----

void tcp_write_queue_purge(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_chrono_stop(sk, TCP_CHRONO_BUSY);
    sk_buff* skb;
    while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr)
        tcp_wmem_free_skb(sk, skb);
    tcp_rtx_queue_purge(sk);
    INIT_LIST_HEAD(&tp->tsorted_sent_queue);
    tp->retransmit_skb_hint = nullptr;
    tp->lost_skb_hint = nullptr;
    tp->packets_out = 0;
    inet_csk(sk)->backoff = 0;
}

// ---- The protocol's end ----

void tcp_done(struct sock* sk)
{
    request_sock* req = tcp_sk(sk)->fastopen_rsk;
    tcp_set_state(sk, TCP_CLOSE);
    tcp_clear_xmit_timers(sk);
    if (req)
        tcp_reqsk_fastopen_remove(sk, req, false);
    WRITE_ONCE(sk->sk_shutdown, SHUTDOWN_MASK);
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_state_change(sk);
    else
        inet_csk_destroy_sock(sk);
}

// ---- close ----

void __tcp_close(struct sock* sk, long timeout)
{
    tcp_sock* tp = tcp_sk(sk);
    WRITE_ONCE(sk->sk_shutdown, SHUTDOWN_MASK);

    if (sk->sk_state == TCP_LISTEN) {
        tcp_set_state(sk, TCP_CLOSE);
        inet_csk_listen_stop(sk);
    } else {
        // Data the user never read is lost to it; the peer must learn that
        // (RFC 2525, 2.17) rather than see an orderly close.
        bool data_was_unread = false;
        sk_buff* skb;
        while ((skb = __skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
            u32 end = TCP_SKB_CB(skb)->end_seq;
            if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
                end--;
            if (after(end, tp->copied_seq))
                data_was_unread = true;
            __kfree_skb(skb);
        }
        // Already reset (by input, for instance): nothing more to say.
        if (sk->sk_state != TCP_CLOSE) {
            if (tp->repair) {
                sk->sk_prot->disconnect(sk, 0);
            } else if (data_was_unread) {
                tcp_set_state(sk, TCP_CLOSE);
                tcp_send_active_reset(sk, sk->sk_allocation);
            } else if (sock_flag(sk, SOCK_LINGER) && !sk->sk_lingertime) {
                // A zero linger aborts: disconnect resets a connection.
                sk->sk_prot->disconnect(sk, 0);
            } else if (tcp_close_state(sk)) {
                tcp_send_fin(sk);
            }
            sk_stream_wait_close(sk, timeout);
        }
    }

    // The socket lives on as an orphan until the protocol finishes it.
    int state = sk->sk_state;
    sock_hold(sk);
    sock_orphan(sk);
    local_bh_disable();
    __sk_flush_backlog(sk);
    tcp_orphan_count++;

    // Destroyed meanwhile by a reset the backlog held?
    if (state != TCP_CLOSE && sk->sk_state == TCP_CLOSE) {
        local_bh_enable();
        return;
    }
    if (sk->sk_state == TCP_FIN_WAIT2) {
        if (READ_ONCE(tp->linger2) < 0) {
            tcp_set_state(sk, TCP_CLOSE);
            tcp_send_active_reset(sk, GFP_ATOMIC);
        } else {
            const int tmo = tcp_fin_time(sk);
            if (tmo > int(TCP_TIMEWAIT_LEN)) {
                // The keepalive timer turns the excess into the FIN_WAIT2
                // timeout, the minisocket takes the rest.
                inet_csk_reset_keepalive_timer(sk, unsigned(tmo) - TCP_TIMEWAIT_LEN);
            } else {
                tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                local_bh_enable();
                return;
            }
        }
    }
    if (sk->sk_state != TCP_CLOSE) {
        if (tcp_check_oom(sk, 0)) {
            tcp_set_state(sk, TCP_CLOSE);
            tcp_send_active_reset(sk, GFP_ATOMIC);
        } else if (tcp_net_dying(sk)) {
            tcp_set_state(sk, TCP_CLOSE);
        }
    }
    if (sk->sk_state == TCP_CLOSE) {
        if (request_sock* req = tp->fastopen_rsk)
            tcp_reqsk_fastopen_remove(sk, req, false);
        inet_csk_destroy_sock(sk);
    }
    local_bh_enable();
}

void tcp_close(struct sock* sk, long timeout)
{
    {
        sock_owner_guard g(sk);
        __tcp_close(sk, timeout);
    }
    // A kernel socket holds no namespace reference: its timers must not
    // outlive the namespace.
    if (!sk->sk_net_refcnt)
        inet_csk_clear_xmit_timers_sync(sk);
    sock_put(sk);
}

void tcp_shutdown(struct sock* sk, int how)
{
    if (!(how & SEND_SHUTDOWN))
        return;
    // A passive Fast Open child in SYN_RECV keeps sending until the
    // handshake completes.
    if ((1u << sk->sk_state) & TCPF_SEND_SHUTDOWN_STATES) {
        if (tcp_close_state(sk))
            tcp_send_fin(sk);
    }
}

// ---- disconnect and abort ----

int tcp_disconnect(struct sock* sk, int flags)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    int old_state = sk->sk_state;

    if (old_state != TCP_CLOSE)
        tcp_set_state(sk, TCP_CLOSE);
    if (old_state == TCP_LISTEN) {
        inet_csk_listen_stop(sk);
    } else if (tp->repair) {
        WRITE_ONCE(sk->sk_err, ECONNABORTED);
    } else if (tcp_need_reset(old_state) ||
               (tp->snd_nxt != tp->write_seq && ((1u << old_state) & (TCPF_CLOSING | TCPF_LAST_ACK)))) {
        tcp_send_active_reset(sk, tcp_gfp_any());
        WRITE_ONCE(sk->sk_err, ECONNRESET);
    } else if (old_state == TCP_SYN_SENT) {
        WRITE_ONCE(sk->sk_err, ECONNRESET);
    }

    tcp_clear_xmit_timers(sk);
    skb_queue_purge_reason(&sk->sk_receive_queue, SKB_DROP_REASON_NOT_SPECIFIED);
    WRITE_ONCE(tp->copied_seq, tp->rcv_nxt);
    WRITE_ONCE(tp->urg_data, 0);
    tcp_write_queue_purge(sk);
    tcp_fastopen_active_disable_ofo_check(sk);
    skb_rbtree_purge(&tp->out_of_order_queue);

    sk->sk_dport = be16{};
    inet_bhash2_reset_saddr(sk);
    WRITE_ONCE(sk->sk_shutdown, 0);
    sock_reset_flag(sk, SOCK_DONE);
    tp->srtt_us = 0;
    tp->mdev_us = jiffies_to_usecs(TCP_TIMEOUT_INIT);
    tp->rcv_rtt_last_tsecr = 0;
    // A reused socket never starts inside the old sequence space.
    u32 seq = tp->write_seq + tp->max_window + 2;
    if (!seq)
        seq = 1;
    WRITE_ONCE(tp->write_seq, seq);
    icsk->backoff = 0;
    icsk->probes_out = 0;
    icsk->probes_tstamp = 0;
    icsk->rto = TCP_TIMEOUT_INIT;
    icsk->rto_min = TCP_RTO_MIN;
    icsk->delack_max = TCP_DELACK_MAX;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tcp_snd_cwnd_set(tp, TCP_INIT_CWND);
    tp->snd_cwnd_cnt = 0;
    tp->is_cwnd_limited = 0;
    tp->max_packets_out = 0;
    tp->window_clamp = 0;
    tp->delivered = 0;
    tp->delivered_ce = 0;
    if (icsk->ca_ops && icsk->ca_ops->release)
        icsk->ca_ops->release(sk);
    memset(icsk->ca_priv, 0, sizeof(icsk->ca_priv));
    icsk->ca_initialized = 0;
    tcp_set_ca_state(sk, TCP_CA_Open);
    tp->is_sack_reneg = 0;
    tcp_clear_retrans(tp);
    tp->total_retrans = 0;
    inet_csk_delack_init(sk);
    // Later window arithmetic divides by it.
    icsk->ack.rcv_mss = TCP_MIN_MSS;
    memset(&tp->rx_opt, 0, sizeof(tp->rx_opt));
    __sk_dst_reset(sk);
    dst_release(static_cast<dst_entry*>(xchg(&sk->sk_rx_dst, static_cast<void*>(nullptr))));
    kfree(tp->saved_syn);
    tp->saved_syn = nullptr;
    tp->compressed_ack = 0;
    tp->segs_in = 0;
    tp->segs_out = 0;
    tp->bytes_sent = 0;
    tp->bytes_acked = 0;
    tp->bytes_received = 0;
    tp->bytes_retrans = 0;
    tp->data_segs_in = 0;
    tp->data_segs_out = 0;
    tp->duplicate_sack[0].start_seq = 0;
    tp->duplicate_sack[0].end_seq = 0;
    tp->dsack_dups = 0;
    tp->reord_seen = 0;
    tp->retrans_out = 0;
    tp->sacked_out = 0;
    tp->tlp_high_seq = 0;
    tp->last_oow_ack_time = 0;
    tp->plb_rehash = 0;
    // A bubble in the pipe until the first ACK.
    tp->app_limited = ~0u;
    tp->rate_app_limited = 1;
    tp->rack.mstamp = 0;
    tp->rack.advanced = 0;
    tp->rack.reo_wnd_steps = 1;
    tp->rack.last_delivered = 0;
    tp->rack.reo_wnd_persist = 0;
    tp->rack.dsack_seen = 0;
    tp->syn_data_acked = 0;
    tp->rx_opt.saw_tstamp = 0;
    tp->rx_opt.dsack = 0;
    tp->rx_opt.num_sacks = 0;
    tp->rcv_ooopack = 0;

    if (request_sock* req = tp->fastopen_rsk)
        tcp_reqsk_fastopen_remove(sk, req, false);
    tcp_free_fastopen_req(tp);
    inet_clear_bit(INET_FLAGS_DEFER_CONNECT, sk);
    tp->fastopen_client_fail = 0;

    WARN_ON(sk->sk_num && !icsk->bind_bucket);
    if (sk->sk_frag.page) {
        put_page(sk->sk_frag.page);
        sk->sk_frag.page = nullptr;
        sk->sk_frag.offset = 0;
    }
    sk_error_report(sk);
    return 0;
}

int tcp_abort(struct sock* sk, int err)
{
    int state = inet_sk_state_load(sk);
    if (state == TCP_NEW_SYN_RECV) {
        request_sock* req = inet_reqsk(sk);
        local_bh_disable();
        inet_csk_reqsk_queue_drop(req->rsk_listener, req);
        local_bh_enable();
        return 0;
    }
    if (state == TCP_TIME_WAIT) {
        inet_timewait_sock* tw = inet_twsk(sk);
        refcount_inc(&tw->sk_refcnt);
        local_bh_disable();
        inet_twsk_deschedule_put(tw);
        local_bh_enable();
        return 0;
    }

    // A BPF program that aborts a socket holds it already.
    bool locked_by_caller = has_current_bpf_ctx();
    if (!locked_by_caller)
        lock_sock(sk);
    // A socket is never closed twice.
    if (sk->sk_state == TCP_CLOSE) {
        if (!locked_by_caller)
            release_sock(sk);
        return -ENOENT;
    }
    if (sk->sk_state == TCP_LISTEN) {
        tcp_set_state(sk, TCP_CLOSE);
        inet_csk_listen_stop(sk);
    }
    local_bh_disable();
    if (tcp_need_reset(sk->sk_state))
        tcp_send_active_reset(sk, GFP_ATOMIC);
    tcp_done_with_error(sk, err);
    local_bh_enable();
    if (!locked_by_caller)
        release_sock(sk);
    return 0;
}

}  // namespace orvek
