// What TCP's own sources share and nobody else uses: the ACK-processing
// flag word, the SACK-tagging state, the option set of an outgoing segment
// and the calls between TCP's areas. The records and the calls other
// subsystems make are in <orvek/tcp.h>, <orvek/inet_connection_sock.h>,
// <orvek/inet_hashtables.h>, <orvek/inet_timewait_sock.h> and
// <orvek/request_sock.h>.
//
// Where each area lives:
//
// | area                                            | source                     |
// |-------------------------------------------------|----------------------------|
// | connection hash tables and lookups              | inet_hashtables.cpp        |
// | port binding and bind buckets                   | inet_csk_bind.cpp          |
// | connect-time port selection                     | inet_hash_connect.cpp      |
// | the connection socket: timers, clone, routes    | inet_connection_sock.cpp   |
// | listening, request sockets, accept              | inet_csk_listen.cpp        |
// | passive open: the SYN to a listener             | tcp_conn_request.cpp       |
// | passive open children, TIME_WAIT processing     | tcp_minisocks.cpp          |
// | TIME_WAIT minisockets                           | inet_timewait_sock.cpp     |
// | SYN cookies                                     | syncookies.cpp             |
// | the record, states, setters, write queue        | tcp.cpp                    |
// | send path                                       | tcp_send.cpp               |
// | receive path                                    | tcp_recv.cpp               |
// | zerocopy receive                                | tcp_zerocopy.cpp           |
// | close, shutdown, abort, orphans and memory      | tcp_close.cpp              |
// | socket options, TCP_INFO, timestamp statistics  | tcp_sockopt.cpp            |
// | poll and ioctl                                  | tcp_poll.cpp               |
// | upper-layer protocol registry                   | tcp_ulp.cpp                |
// | socket-map operations                           | tcp_bpf.cpp                |
// | start-up and global sizing                      | tcp_init.cpp               |
// | header options and their parsing                | tcp_input_options.cpp      |
// | established receive and segment validation      | tcp_input.cpp              |
// | ACK processing and RTT estimation               | tcp_input_ack.cpp          |
// | SACK scoreboard and loss marking                | tcp_input_sack.cpp         |
// | loss recovery, window reduction and undo        | tcp_input_loss.cpp         |
// | data reception and the out-of-order queue       | tcp_input_data.cpp         |
// | ACK decisions: quick, delayed, compressed       | tcp_input_delack.cpp       |
// | the other states: handshakes and closing        | tcp_input_state.cpp        |
// | segment transmission and small queues           | tcp_output.cpp             |
// | write scheduling, segmentation, MTU probing     | tcp_output_write.cpp       |
// | receive window and MSS                          | tcp_output_mss.cpp         |
// | retransmission and tail loss probes             | tcp_output_retrans.cpp     |
// | connection setup, ACKs and control segments     | tcp_output_ctl.cpp         |
// | timers                                          | tcp_timer.cpp              |
// | congestion-control framework and Reno           | tcp_cong.cpp               |
// | CUBIC                                           | tcp_cubic.cpp              |
// | delivery-rate sampling                          | tcp_rate.cpp               |
// | RACK and NewReno loss marking                   | tcp_recovery.cpp           |
// | protective load balancing                       | tcp_plb.cpp                |
// | IPv4 receive, operation tables, connect         | tcp_ipv4.cpp               |
// | a segment's receive, written for both families  | ../tcp_rcv.h               |
// | IPv4 resets, stateless ACKs, ICMP errors        | tcp_ipv4_err.cpp           |
// | /proc/net/tcp                                   | tcp_ipv4_proc.cpp          |
// | per-namespace state and IPv4 start-up           | tcp_ipv4_net.cpp           |
// | metrics cache                                   | tcp_metrics.cpp            |
// | Fast Open                                       | tcp_fastopen.cpp           |
// | segmentation offload and receive aggregation    | tcp_offload.cpp            |
#pragma once

#include <orvek/dst.h>
#include <orvek/hrtimer.h>
#include <orvek/inet_ecn.h>
#include <orvek/interrupt.h>
#include <orvek/math64.h>
#include <orvek/scm.h>
#include <orvek/tcp.h>

namespace orvek {

// The socket option level of TCP's own options and control messages.
constexpr int SOL_TCP = IPPROTO_TCP;

// The most option bytes a TCP header holds.
constexpr unsigned MAX_TCP_OPTION_SPACE = 40;

// sk_reuse when SO_REUSEADDR is forced on a socket.
constexpr u8 SK_FORCE_REUSE = 2;

// Why a Fast Open client's SYN data failed (TCP_INFO reports it).
constexpr u8 TFO_COOKIE_UNAVAILABLE = 1, TFO_DATA_NOT_ACKED = 2, TFO_SYN_RETRANSMITTED = 3;
// The socket-operations events of a connection's start.
constexpr int TCP_SOCK_OPS_ACTIVE_ESTABLISHED = 4, TCP_SOCK_OPS_PASSIVE_ESTABLISHED = 5;

// ---- ACK processing ----

// The flag word passed through tcp_ack, recovery, the SACK tagger and the
// congestion hooks.
enum : int {
    ACKF_DATA = 0x1,
    ACKF_WIN_UPDATE = 0x2,
    ACKF_DATA_ACKED = 0x4,
    ACKF_RETRANS_DATA_ACKED = 0x8,
    ACKF_SYN_ACKED = 0x10,
    ACKF_DATA_SACKED = 0x20,
    ACKF_ECE = 0x40,
    ACKF_LOST_RETRANS = 0x80,
    ACKF_SLOWPATH = 0x100,
    ACKF_ORIG_SACK_ACKED = 0x200,
    ACKF_SND_UNA_ADVANCED = 0x400,
    ACKF_DSACKING = 0x800,
    ACKF_SET_XMIT_TIMER = 0x1000,
    ACKF_SACK_RENEGING = 0x2000,
    ACKF_UPDATE_TS_RECENT = 0x4000,
    ACKF_NO_CHALLENGE = 0x8000,
    ACKF_MAYBE_DELAYED = 0x10000,
    ACKF_DSACK_TLP = 0x20000,

    ACKF_ACKED = ACKF_DATA_ACKED | ACKF_SYN_ACKED,
    ACKF_NOT_DUP = ACKF_DATA | ACKF_WIN_UPDATE | ACKF_ACKED,
    ACKF_CA_ALERT = ACKF_DATA_SACKED | ACKF_ECE | ACKF_DSACKING,
    ACKF_FORWARD_PROGRESS = ACKF_ACKED | ACKF_DATA_SACKED,
};

// What recovery asks the transmit side to send.
enum tcp_rexmit : int {
    REXMIT_NONE = 0,
    REXMIT_LOST = 1,
    REXMIT_NEW = 2,
};

// The SACK-tagging state of one ACK (on tcp_ack's stack).
struct tcp_sacktag_state {
    u64 first_sackt;  // µs; 0 = none
    u64 last_sackt;
    u32 reord;  // lowest sequence that shows reordering
    u32 sack_delivered;
    int flag;
    unsigned int mss_now;
    rate_sample* rate;
};

// ---- Outgoing segments ----

// Bits of tcp_out_options::options.
constexpr u16 OPTION_SACK_ADVERTISE = 1u << 0, OPTION_TS = 1u << 1, OPTION_WSCALE = 1u << 3,
              OPTION_FAST_OPEN_COOKIE = 1u << 8;

// The options one segment carries, built fresh for it.
struct tcp_out_options {
    u16 options;
    u16 mss;  // 0: no MSS option
    u8 ws;
    u8 num_sack_blocks;
    u32 tsval;
    u32 tsecr;
    tcp_fastopen_cookie* fastopen_cookie;
};

// Where a buffer being split is queued.
enum tcp_queue {
    TCP_FRAG_IN_WRITE_QUEUE = 0,
    TCP_FRAG_IN_RTX_QUEUE = 1,
};

// The timestamp clock of a connection: milliseconds of tcp_mstamp.
inline u32 tcp_time_stamp(const tcp_sock* tp) { return u32(tp->tcp_mstamp / 1000); }

// ---- Rules the engine's areas share ----

// Segments counted out of the network: SACKed or marked lost.
inline u32 tcp_left_out(const tcp_sock* tp) { return tp->sacked_out + tp->lost_out; }
// Segments believed in the network: sent and neither SACKed nor lost, plus
// retransmissions.
inline u32 tcp_packets_in_flight(const tcp_sock* tp) { return tp->packets_out - tcp_left_out(tp) + tp->retrans_out; }
inline bool tcp_in_slow_start(const tcp_sock* tp) { return tcp_snd_cwnd(tp) < tp->snd_ssthresh; }
inline bool tcp_in_initial_slowstart(const tcp_sock* tp) { return tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH; }
inline bool tcp_in_cwnd_reduction(const struct sock* sk)
{
    return (TCPF_CA_CWR | TCPF_CA_Recovery) & (1u << inet_csk(sk)->ca_state);
}
// The threshold a reduction keeps: the current one while reducing, else at
// least three quarters of the window.
inline u32 tcp_current_ssthresh(const struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (tcp_in_cwnd_reduction(sk))
        return tp->snd_ssthresh;
    u32 cwnd = tcp_snd_cwnd(tp);
    u32 three_quarters = (cwnd >> 1) + (cwnd >> 2);
    return tp->snd_ssthresh > three_quarters ? tp->snd_ssthresh : three_quarters;
}
// Whether the window limited the sender, so that growing it is earned: in
// slow start, twice the most segments recently out is enough.
inline bool tcp_is_cwnd_limited(const struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (tp->is_cwnd_limited)
        return true;
    if (tcp_in_slow_start(tp))
        return tcp_snd_cwnd(tp) < 2 * tp->max_packets_out;
    return false;
}
inline bool tcp_is_sack(const tcp_sock* tp) { return tp->rx_opt.sack_ok; }
inline bool tcp_is_reno(const tcp_sock* tp) { return !tcp_is_sack(tp); }
// The sequence just past the peer's window.
inline u32 tcp_wnd_end(const tcp_sock* tp) { return tp->snd_una + tp->snd_wnd; }
// A queued segment's last departure time, in µs and in ms.
inline u64 tcp_skb_timestamp_us(const sk_buff* skb) { return div_u64_1000(u64(skb->tstamp)); }
inline u32 tcp_skb_timestamp_ms(const sk_buff* skb) { return u32(div_u64_1000000(u64(skb->tstamp))); }
// Whether (t1, seq1) was sent after (t2, seq2): later, or at the same time
// and ending later.
inline bool tcp_skb_sent_after(u64 t1, u64 t2, u32 seq1, u32 seq2)
{
    return t1 > t2 || (t1 == t2 && after(seq1, seq2));
}

// The congestion control's event hook, when it has one.
inline void tcp_ca_event(struct sock* sk, enum tcp_ca_event event)
{
    const tcp_congestion_ops* ca_ops = inet_csk(sk)->ca_ops;
    if (ca_ops->cwnd_event)
        ca_ops->cwnd_event(sk, event);
}
inline bool tcp_ca_needs_ecn(const struct sock* sk) { return inet_csk(sk)->ca_ops->flags & TCP_CONG_NEEDS_ECN; }
// Whether a socket-operations BPF program asks for ECN on a request's
// SYN-ACK: no such program runs on connection requests here, so never.
inline bool tcp_bpf_ca_needs_ecn(const struct sock*) { return false; }

// The smallest RTO: the route's locked metric, else the socket's.
inline u32 tcp_rto_min(const struct sock* sk)
{
    const dst_entry* dst = __sk_dst_get(sk);
    u32 rto_min = inet_csk(sk)->rto_min;
    if (dst && dst_metric_locked(dst, RTAX_RTO_MIN))
        rto_min = u32(dst_metric_rtt(dst, RTAX_RTO_MIN));
    return rto_min;
}
inline u32 tcp_rto_min_us(const struct sock* sk) { return jiffies_to_usecs(tcp_rto_min(sk)); }

// Whether TCP paces the flow itself (no discipline below does it).
inline bool tcp_needs_internal_pacing(const struct sock* sk)
{
    return smp_load_acquire(&sk->sk_pacing_status) == SK_PACING_NEEDED;
}
// How long (jiffies) the next departure waits for pacing.
inline unsigned long tcp_pacing_delay(const struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    s64 delay = s64(tp->tcp_wstamp_ns - tp->tcp_clock_cache);
    return delay > 0 ? nsecs_to_jiffies(u64(delay)) : 0;
}
// Arms a retransmission-timer event, later by the pacing delay.
inline void tcp_reset_xmit_timer(struct sock* sk, int what, unsigned long when, unsigned long max_when)
{
    inet_csk_reset_xmit_timer(sk, what, when + tcp_pacing_delay(sk), max_when);
}
// The zero-window probe interval before backoff, and after it.
inline unsigned long tcp_probe0_base(const struct sock* sk)
{
    u32 rto = inet_csk(sk)->rto;
    return rto > TCP_RTO_MIN ? rto : TCP_RTO_MIN;
}
inline unsigned long tcp_probe0_when(const struct sock* sk, unsigned long max_when)
{
    u8 backoff = inet_csk(sk)->backoff;
    unsigned long when = tcp_probe0_base(sk) << (backoff < 10 ? backoff : 10);
    return when < max_when ? when : max_when;
}
// With nothing in flight and no event pending, unsent data waits for a
// window: the zero-window probe keeps asking.
inline void tcp_check_probe_timer(struct sock* sk)
{
    if (!tcp_sk(sk)->packets_out && !inet_csk(sk)->pending)
        tcp_reset_xmit_timer(sk, ICSK_TIME_PROBE0, tcp_probe0_base(sk), TCP_RTO_MAX);
}

// ---- Receive buffer space ----

// The window the receive buffer's free space would offer (its whole:
// tcp_full_space, below).
inline int tcp_space(const struct sock* sk)
{
    return tcp_win_from_space(sk, READ_ONCE(sk->sk_rcvbuf) - READ_ONCE(sk->sk_backlog.len) -
                                      atomic_read(&sk->sk_backlog.rmem_alloc));
}
inline bool tcp_under_memory_pressure(const struct sock*) { return READ_ONCE(tcp_memory_pressure) != 0; }
// Under memory pressure the offered window grows no further than four
// segments, or what the socket's reserved memory still holds.
inline void tcp_adjust_rcv_ssthresh(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    int unused_mem = sk_unused_reserved_mem(sk);
    if (tp->rcv_ssthresh > 4u * tp->advmss)
        tp->rcv_ssthresh = 4u * tp->advmss;
    if (unused_mem > 0) {
        u32 win = u32(tcp_win_from_space(sk, unused_mem));
        if (tp->rcv_ssthresh < win)
            tp->rcv_ssthresh = win;
    }
}

// Bits of the namespace's tcp_recovery setting.
constexpr u8 TCP_RACK_LOSS_DETECTION = 0x1, TCP_RACK_STATIC_REO_WND = 0x2, TCP_RACK_NO_DUPTHRESH = 0x4;

// A pure ACK is marked by a true size of 2: it is freed by the plain
// write-free, not the small-queue one.
inline bool skb_is_tcp_pure_ack(const sk_buff* skb) { return skb->truesize == 2; }
inline void skb_set_tcp_pure_ack(sk_buff* skb) { skb->truesize = 2; }

// ---- Queue helpers ----

inline bool tcp_skb_is_last(const struct sock* sk, const sk_buff* skb)
{
    return skb_queue_is_last(&sk->sk_write_queue, skb);
}
inline void tcp_rtx_queue_unlink(sk_buff* skb, struct sock* sk) { rb_erase(&skb->rbnode, &tcp_sk(sk)->tcp_rtx_queue); }
// Takes a buffer out of the retransmit queue and the time-sorted list and
// frees it with its charges.
inline void tcp_rtx_queue_unlink_and_free(sk_buff* skb, struct sock* sk)
{
    list_del(&skb->tsorted_anchor);
    tcp_rtx_queue_unlink(skb, sk);
    tcp_wmem_free_skb(sk, skb);
}
inline void tcp_highest_sack_replace(struct sock* sk, sk_buff* old, sk_buff* new_skb)
{
    if (old == tcp_sk(sk)->highest_sack)
        tcp_sk(sk)->highest_sack = new_skb;
}
inline void tcp_clear_retrans_hints_partial(tcp_sock* tp) { tp->lost_skb_hint = nullptr; }
inline void tcp_clear_all_retrans_hints(tcp_sock* tp)
{
    tcp_clear_retrans_hints_partial(tp);
    tp->retransmit_skb_hint = nullptr;
}
// Whether from's bytes may be appended to to: to ends no record, and both
// hold charged pages or both only user pages.
inline bool tcp_skb_can_collapse(const sk_buff* to, const sk_buff* from)
{
    return tcp_skb_can_collapse_to(to) && skb_zcopy_pure(to) == skb_zcopy_pure(from);
}
// Puts a new buffer on the write queue before skb.
inline void tcp_insert_write_queue_before(sk_buff* new_skb, sk_buff* skb, struct sock* sk)
{
    __skb_queue_before(&sk->sk_write_queue, skb, new_skb);
}

// ---- Small rules several areas share ----

// The part of the offered window still open to the peer, at least 0.
inline u32 tcp_receive_window(const tcp_sock* tp)
{
    s32 win = s32(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
    return win < 0 ? 0 : u32(win);
}
// An MSS lowered to the user's TCP_MAXSEG when that is set and smaller.
inline u16 tcp_mss_clamp(const tcp_sock* tp, u16 mss)
{
    u16 user_mss = READ_ONCE(tp->rx_opt.user_mss);
    return user_mss && user_mss < mss ? user_mss : mss;
}
// The sequence at which the send window was last updated.
inline void tcp_init_wl(tcp_sock* tp, u32 seq) { tp->snd_wl1 = seq; }
// Whether a segment (seq, window) would move the send window.
inline bool tcp_may_update_window(const tcp_sock* tp, u32 ack, u32 ack_seq, u32 nwin)
{
    return after(ack, tp->snd_una) || after(ack_seq, tp->snd_wl1) ||
           (ack_seq == tp->snd_wl1 && (nwin > tp->snd_wnd || !nwin));
}
// Whether unpushed data has grown past half the largest window the peer
// offered: the send path then marks a segment PSH.
inline bool forced_push(const tcp_sock* tp) { return after(tp->write_seq, tp->pushed_seq + (tp->max_window >> 1)); }
inline void tcp_mark_push(tcp_sock* tp, sk_buff* skb)
{
    TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
    tp->pushed_seq = tp->write_seq;
}
// The namespace's TCP connection tables.
inline inet_hashinfo* tcp_get_hashinfo(const struct sock* sk) { return sock_net(sk)->ipv4.tcp_death_row.hashinfo; }

// The time until a request's timer fires again: its base timeout doubled
// for each firing, at most max_timeout (the doubling saturates rather than
// overflow for large retry limits).
inline unsigned long reqsk_timeout(const request_sock* req, unsigned long max_timeout)
{
    if (req->num_timeout >= 32)
        return max_timeout;
    u64 timeout = u64(req->req_timeout) << req->num_timeout;
    return timeout < max_timeout ? unsigned(timeout) : max_timeout;
}

// The most firings a request's 7-bit count records.
constexpr u8 REQSK_MAX_TIMEOUTS = 127;

// The counters connect-time port selection starts its searches from
// (allocated with the listener table at boot, filled on first use).
constexpr unsigned int INET_TABLE_PERTURB_SIZE = 1u << 16;
extern u32* table_perturb;

// ---- CUBIC's connection state (tcp_cubic.cpp; its tests read it) ----

struct bictcp {
    u32 cnt;            // acknowledged segments per segment of growth
    u32 last_max_cwnd;  // W_max: the window before the last reduction
    u32 last_cwnd;      // window and jiffies of the last computation
    u32 last_time;
    u32 origin_point;  // the window at the curve's plateau
    u32 k_time;        // epoch start to plateau, 1/1024 s
    u32 delay_min;     // smallest RTT seen, µs
    u32 epoch_start;   // jiffies; 0: no epoch
    u32 ack_cnt;       // segments acknowledged in this epoch
    u32 tcp_cwnd;      // the Reno window over the same epoch
    u16 unused;
    u8 sample_cnt;
    u8 found;         // HyStart ended slow start
    u32 round_start;  // µs
    u32 end_seq;      // the sequence that ends this HyStart round
    u32 last_ack;     // µs of the train's last ACK
    u32 curr_rtt;     // smallest RTT of this round, µs
};
static_assert(sizeof(bictcp) <= ICSK_CA_PRIV_SIZE);

ORVEK_C_BEGIN
// Takes or drops a reference that pins a congestion-control record: its
// module's, or its BPF struct_ops map's.
bool tcp_ca_get(const tcp_congestion_ops* ca);
void tcp_ca_put(const tcp_congestion_ops* ca);
// ---- Port binding (inet_csk_bind.cpp) ----
// The layer-3 master index a sock's ports are scoped by: its bound device's
// master, 0 when unbound, masterless or when tcp_l3mdev_accept is on.
int inet_sk_bound_l3mdev(const struct sock* sk);
// The bhash chain of a port and the bhash2 chain of sk's bound address at
// a port; the bind bucket of (net, port, l3mdev) in a bhash chain, or null.
hlist_head* inet_bhash_head(const inet_hashinfo* h, const net* net, unsigned short port);
hlist_head* inet_bhash2_head(const inet_hashinfo* h, const struct sock* sk, const net* net, unsigned short port);
inet_bind_bucket* inet_bind_bucket_lookup(hlist_head* head, const net* net, unsigned short port, int l3mdev);

// ---- Record and write queue (tcp.cpp) ----
void tcp_skb_entail(struct sock* sk, sk_buff* skb);
int tcp_downgrade_zcopy_pure(struct sock* sk, sk_buff* skb);
// Restarts the window when the connection idled longer than an RTO.
void tcp_slow_start_after_idle_check(struct sock* sk);

// ---- Send path (tcp_send.cpp) ----
int tcp_sendmsg_fastopen(struct sock* sk, msghdr* msg, int* copied, size_t size, ubuf_info* uarg);

// ---- Receive path (tcp_recv.cpp) ----
int tcp_recvmsg_locked(struct sock* sk, msghdr* msg, size_t len, int flags, scm_timestamping_internal* tss,
                       int* cmsg_flags);
sk_buff* tcp_recv_skb(struct sock* sk, u32 seq, u32* off);
int __tcp_read_sock(struct sock* sk, read_descriptor_t* desc,
                    int (*recv_actor)(read_descriptor_t*, sk_buff*, unsigned int, size_t), bool noack,
                    u32* copied_seq);
int tcp_inq_hint(struct sock* sk);
void tcp_update_recv_tstamps(sk_buff* skb, scm_timestamping_internal* tss);
void tcp_recv_timestamp(msghdr* msg, const struct sock* sk, scm_timestamping_internal* tss);
void __tcp_cleanup_rbuf(struct sock* sk, int copied);
// Turns header prediction back on when the receive side is quiet.
void tcp_fast_path_check(struct sock* sk);

// ---- Zerocopy receive (tcp_zerocopy.cpp) ----
int tcp_zerocopy_receive(struct sock* sk, struct tcp_zerocopy_receive* zc, scm_timestamping_internal* tss);

// ---- Poll and ioctl (tcp_poll.cpp) ----
// The readable bytes as SIOCINQ reports them, or -EINVAL on a listener;
// single loads, no lock.
int tcp_inq(struct sock* sk);

// ---- Start-up (tcp_init.cpp) ----
// The limits start-up derives from the free buffer pages: tcp_mem (pages)
// and the initial namespace's tcp_wmem and tcp_rmem (bytes).
struct tcp_mem_sizes {
    long mem[3];
    int wmem[3];
    int rmem[3];
};
void tcp_mem_limits(unsigned long free_pages, tcp_mem_sizes* sizes);

// ---- Close (tcp_close.cpp) ----
// The deferrable timer that refreshes tcp_orphan_cache every 100 ms
// (start-up arms it with tcp_orphan_update).
extern timer tcp_orphan_timer;
void tcp_orphan_update(timer* t);

// ---- Options (tcp_input_options.cpp) ----
bool tcp_fast_parse_options(const net* net, const sk_buff* skb, const tcphdr* th, tcp_sock* tp);
bool tcp_parse_aligned_timestamp(tcp_sock* tp, const tcphdr* th);
void tcp_store_ts_recent(tcp_sock* tp);
bool tcp_paws_reject(const tcp_options_received* rx_opt, int rst);
// The PAWS test with window paws_win: true when the timestamp is acceptable.
bool tcp_paws_check(const tcp_options_received* rx_opt, int paws_win);
// Stores the segment's timestamp as the recent one when it is new and
// covers the window's left edge seq.
void tcp_replace_ts_recent(tcp_sock* tp, u32 seq);
// The RTT (µs) of the echoed timestamp, or -1 when there is none usable.
long tcp_rtt_tsopt_us(const tcp_sock* tp);

// ---- Established receive (tcp_input.cpp) ----
bool tcp_validate_incoming(struct sock* sk, sk_buff* skb, const tcphdr* th, int syn_inerr);
void tcp_send_challenge_ack(struct sock* sk);
void tcp_reqsk_send_challenge_ack(struct sock* sk, sk_buff* skb, request_sock* req);
void tcp_urg(struct sock* sk, sk_buff* skb, const tcphdr* th);
// Counts the drop on the socket and frees the buffer with reason.
void tcp_drop_reason(struct sock* sk, sk_buff* skb, skb_drop_reason reason);
// Pushes what the send queue holds and lets writers know of freed room.
void tcp_data_snd_check(struct sock* sk);
// Sends or schedules the ACK a processed segment asked for.
void tcp_ack_snd_check(struct sock* sk);

// ---- ACK processing (tcp_input_ack.cpp) ----
// 1 processed, 0 old but acceptable, or a negated drop reason.
int tcp_ack(struct sock* sk, const sk_buff* skb, int flag);
bool tcp_ack_update_rtt(struct sock* sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us,
                        rate_sample* rs);
void tcp_update_pacing_rate(struct sock* sk);
void tcp_in_ack_event(struct sock* sk, u32 flags);
void tcp_process_tlp_ack(struct sock* sk, u32 ack, int flag);

// ---- SACK scoreboard (tcp_input_sack.cpp) ----
int tcp_sacktag_write_queue(struct sock* sk, const sk_buff* ack_skb, u32 prior_snd_una, tcp_sacktag_state* state);
int tcp_skb_shift(sk_buff* to, sk_buff* from, int pcount, int shiftlen);
void tcp_dsack_extend(struct sock* sk, u32 seq, u32 end_seq);
// Widens *sp to cover [seq, end_seq) when the two touch or overlap.
inline bool tcp_sack_extend(tcp_sack_block* sp, u32 seq, u32 end_seq)
{
    if (!after(seq, sp->end_seq) && !after(sp->start_seq, end_seq)) {
        if (before(seq, sp->start_seq))
            sp->start_seq = seq;
        if (after(end_seq, sp->end_seq))
            sp->end_seq = end_seq;
        return true;
    }
    return false;
}
void tcp_check_sack_reordering(struct sock* sk, u32 low_seq, unsigned int ts);
void tcp_add_reno_sack(struct sock* sk, int num_dupack, bool ece_ack);
// Takes back the duplicate-ACK count of acked segments a cumulative ACK
// covered (peers without SACK).
void tcp_remove_reno_sacks(struct sock* sk, int acked, bool ece_ack);
// Clamps the duplicate-ACK count of a peer without SACK to the segments out
// less the holes; true when it had to.
bool tcp_limit_reno_sacked(tcp_sock* tp);
// The highest sequence the peer SACKed: snd_una with nothing SACKed, the
// start of the highest SACKed buffer, snd_nxt when that is gone.
inline u32 tcp_highest_sack_seq(const tcp_sock* tp)
{
    if (!tp->sacked_out)
        return tp->snd_una;
    if (!tp->highest_sack)
        return tp->snd_nxt;
    return TCP_SKB_CB(tp->highest_sack)->seq;
}
void tcp_mark_head_lost(struct sock* sk, int packets, int mark_head);
void tcp_identify_packet_loss(struct sock* sk, int* ack_flag);

// ---- Loss recovery (tcp_input_loss.cpp) ----
// Whether anything was retransmitted (a copy out, or the queue head ever
// resent); the cleanup forgets retrans_stamp when nothing was.
bool tcp_any_retrans_done(const struct sock* sk);
void tcp_retrans_stamp_cleanup(struct sock* sk);
void tcp_fastretrans_alert(struct sock* sk, u32 prior_snd_una, int num_dupack, int* ack_flag, int* rexmit);
void tcp_enter_recovery(struct sock* sk, bool ece_ack);
void tcp_cwnd_reduction(struct sock* sk, int newly_acked_sacked, int newly_lost, int flag);
void tcp_undo_cwnd_reduction(struct sock* sk, bool unmark_loss);
bool tcp_try_undo_recovery(struct sock* sk);
void tcp_try_to_open(struct sock* sk, int flag);
void tcp_try_keep_open(struct sock* sk);
void tcp_non_congestion_loss_retransmit(struct sock* sk);
void tcp_xmit_recovery(struct sock* sk, int rexmit);
void tcp_clear_retrans(tcp_sock* tp);
// A window reduction begins (high_seq, PRR state, the new ssthresh) and
// ends (the window set to ssthresh).
void tcp_init_cwnd_reduction(struct sock* sk);
void tcp_end_cwnd_reduction(struct sock* sk);

// ---- Data reception (tcp_input_data.cpp) ----
void tcp_data_queue(struct sock* sk, sk_buff* skb);
int tcp_queue_rcv(struct sock* sk, sk_buff* skb, bool* fragstolen);
bool tcp_try_coalesce(struct sock* sk, sk_buff* to, sk_buff* from, bool* fragstolen);
int tcp_try_rmem_schedule(struct sock* sk, const sk_buff* skb, unsigned int size);
bool tcp_prune_ofo_queue(struct sock* sk, const sk_buff* in_skb);
void tcp_event_data_recv(struct sock* sk, sk_buff* skb);
void tcp_measure_rcv_mss(struct sock* sk, const sk_buff* skb);
// Warns once per boot of a segment of len bytes longer than the receive MSS
// allows, unless it was below its device's MTU.
void tcp_gro_dev_warn(const struct sock* sk, const sk_buff* skb, unsigned int len);
void tcp_grow_window(struct sock* sk, const sk_buff* skb, bool adjust);
void __tcp_ecn_check_ce(struct sock* sk, const sk_buff* skb);
int tcp_send_rcvq(struct sock* sk, msghdr* msg, size_t size);
void tcp_rbtree_insert(rb_root* root, sk_buff* skb);
// Feeds one receiver RTT sample (µs); win_dep: a sample of one window's
// delivery, which only lowers the estimate.
void tcp_rcv_rtt_update(tcp_sock* tp, u32 sample, bool win_dep);

// ---- ACK decisions (tcp_input_delack.cpp) ----
// The most quick ACKs one increase grants.
constexpr unsigned int TCP_MAX_QUICKACKS = 16;
void __tcp_ack_snd_check(struct sock* sk, int ofo_possible);
void tcp_send_dupack(struct sock* sk, const sk_buff* skb);
void tcp_sack_compress_send_ack(struct sock* sk);
void tcp_enter_quickack_mode(struct sock* sk, unsigned int max_quickacks);
void tcp_dsack_set(struct sock* sk, u32 seq, u32 end_seq);
// Raises the count of quick ACKs to send, at most max_quickacks.
void tcp_incr_quickack(struct sock* sk, unsigned int max_quickacks);
// A retransmission of the last duplicate's start: our ACKs may take a bad
// path, so the transmit hash is drawn again.
void tcp_rcv_spurious_retrans(struct sock* sk, const sk_buff* skb);

// ---- Other states (tcp_input_state.cpp) ----
void tcp_rcv_synrecv_state_fastopen(struct sock* sk);

// ---- Transmission (tcp_output.cpp) ----
// The options of a non-SYN segment (skb null: the sizing of the next one);
// returns their size.
unsigned tcp_established_options(struct sock* sk, const sk_buff* skb, tcp_out_options* opts);
int __tcp_transmit_skb(struct sock* sk, sk_buff* skb, int clone_it, gfp_t gfp_mask, u32 rcv_nxt);
void tcp_options_write(tcphdr* th, tcp_sock* tp, tcp_out_options* opts);
void tcp_event_new_data_sent(struct sock* sk, sk_buff* skb);
void tcp_update_skb_after_send(struct sock* sk, sk_buff* skb, u64 prior_wstamp);
void tcp_mstamp_refresh(tcp_sock* tp);
bool tcp_small_queue_check(struct sock* sk, const sk_buff* skb, unsigned int factor);
void tcp_tasklet_func(tasklet* t);
void tcp_tasklet_init();
void tcp_tsq_handler(struct sock* sk);
void tcp_tsq_write(struct sock* sk);
hrtimer_restart tcp_pace_kick(hrtimer* t);

// ---- Write scheduling (tcp_output_write.cpp) ----
// A buffer's segment count for mss_now (1 and size 0 up to one MSS); the
// init form recounts only a count of 0 or one made for another MSS.
void tcp_set_skb_tso_segs(sk_buff* skb, unsigned int mss_now);
int tcp_init_tso_segs(sk_buff* skb, unsigned int mss_now);
// Whether pacing holds the next departure (the pacing timer is then armed).
bool tcp_pacing_check(struct sock* sk);
bool tcp_write_xmit(struct sock* sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp);
u32 tcp_tso_segs(struct sock* sk, unsigned int mss_now);
int tcp_fragment(struct sock* sk, tcp_queue tcp_queue, sk_buff* skb, u32 len, unsigned int mss_now, gfp_t gfp);
int tcp_trim_head(struct sock* sk, sk_buff* skb, u32 len);
void tcp_adjust_pcount(struct sock* sk, const sk_buff* skb, int decr);
void tcp_fragment_tstamp(sk_buff* skb, sk_buff* buff);
void tcp_skb_collapse_tstamp(sk_buff* skb, const sk_buff* next_skb);
void tcp_cwnd_restart(struct sock* sk, s32 delta);

// ---- Windows and MSS (tcp_output_mss.cpp) ----
u32 __tcp_select_window(struct sock* sk);
int __tcp_mtu_to_mss(struct sock* sk, int pmtu);

// ---- Retransmission (tcp_output_retrans.cpp) ----
// The slack (µs) a loss-probe or reordering timeout allows beyond its RTTs.
constexpr u32 TCP_TIMEOUT_MIN_US = 2000;
int __tcp_retransmit_skb(struct sock* sk, sk_buff* skb, int segs);
int tcp_retransmit_skb(struct sock* sk, sk_buff* skb, int segs);
void tcp_xmit_retransmit_queue(struct sock* sk);
bool tcp_schedule_loss_probe(struct sock* sk, bool advancing_rto);
void tcp_send_loss_probe(struct sock* sk);

// ---- Control segments (tcp_output_ctl.cpp) ----
int tcp_send_synack(struct sock* sk);
void tcp_send_delayed_ack(struct sock* sk);
u32 tcp_delack_max(const struct sock* sk);
int tcp_write_wakeup(struct sock* sk, int mib);
void tcp_send_probe0(struct sock* sk);
void sk_forced_mem_schedule(struct sock* sk, int size);

// ---- Timers (tcp_timer.cpp) ----
void tcp_init_xmit_timers(struct sock* sk);
void tcp_write_timer(timer* t);
void tcp_delack_timer(timer* t);
void tcp_write_timer_handler(struct sock* sk);
void tcp_delack_timer_handler(struct sock* sk);
void tcp_retransmit_timer(struct sock* sk);
void tcp_keepalive_timer(timer* t);
hrtimer_restart tcp_compressed_ack_kick(hrtimer* t);
int tcp_out_of_resources(struct sock* sk, bool do_reset);
bool retransmits_timed_out(struct sock* sk, unsigned int boundary, unsigned int timeout);

// ---- CUBIC (tcp_cubic.cpp) ----
u32 cubic_root(u64 a);
// Works out the constants of the curve from the parameters beta and
// bic_scale (at registration), refusing values that would divide by zero.
void cubictcp_set_constants();
// The window the curve reaches a minimum RTT after now.
u32 bictcp_target(const bictcp* ca, u32 now);

// ---- Delivery rate (tcp_rate.cpp) ----
void tcp_rate_skb_sent(struct sock* sk, sk_buff* skb);
void tcp_rate_skb_delivered(struct sock* sk, sk_buff* skb, rate_sample* rs);
void tcp_rate_gen(struct sock* sk, u32 delivered, u32 lost, bool is_sack_reneg, rate_sample* rs);

// ---- RACK and NewReno (tcp_recovery.cpp) ----
void tcp_rack_advance(tcp_sock* tp, u8 sacked, u32 end_seq, u64 xmit_time);
void tcp_rack_update_reo_wnd(struct sock* sk, rate_sample* rs);
bool tcp_rack_mark_lost(struct sock* sk);
void tcp_rack_detect_loss(struct sock* sk, u32* reo_timeout);
s32 tcp_rack_skb_timeout(tcp_sock* tp, sk_buff* skb, u32 reo_wnd);
void tcp_rack_reo_timeout(struct sock* sk);
void tcp_newreno_mark_lost(struct sock* sk, bool snd_una_advanced);

// ---- IPv4 (tcp_ipv4.cpp, tcp_ipv4_err.cpp, tcp_ipv4_proc.cpp) ----
// A bare ACK from the control socket (a TIME_WAIT minisocket, a request's
// listener or a Fast Open child answering for the segment).
void tcp_v4_send_ack(const struct sock* sk, sk_buff* skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
                     int reply_flags, u8 tos, u32 txhash);
void tcp_v4_fill_cb(sk_buff* skb, const iphdr* iph, const tcphdr* th);
void tcp_v4_restore_cb(sk_buff* skb);
int tcp_v4_pre_connect(struct sock* sk, sockaddr* uaddr, int addr_len);
u32 tcp_v4_init_seq(const sk_buff* skb);
u32 tcp_v4_init_ts_off(const net* net, const sk_buff* skb);
dst_entry* tcp_v4_route_req(const struct sock* sk, sk_buff* skb, flowi_any* fl, request_sock* req, u32 tw_isn);
void tcp_v4_reqsk_destructor(request_sock* req);
// A copy of a received segment's IP options as replies echo them, or null
// (no options, no memory, or options that cannot be echoed).
ip_opts_rcu* tcp_v4_save_options(net* net, sk_buff* skb);
int tcp_v4_send_synack(const struct sock* sk, dst_entry* dst, flowi_any* fl, request_sock* req,
                       tcp_fastopen_cookie* foc, int synack_type, sk_buff* syn_skb);
void tcp_v4_reqsk_send_ack(const struct sock* sk, sk_buff* skb, request_sock* req);
int tcp4_seq_show(seq_file* seq, void* v);
// The control socket resets and bare ACKs leave from: a raw IPv4 socket of
// the initial namespace, lent to the namespace of each reply in turn.
extern struct sock* ipv4_tcp_ctl_sk;

// ---- Per-namespace state (tcp_ipv4_net.cpp) ----
int tcp_sk_init(net* net);

// ---- Passive open (tcp_conn_request.cpp) ----
bool tcp_syn_flood_action(const struct sock* sk, const char* proto);

// ---- Metrics and Fast Open (tcp_metrics.cpp, tcp_fastopen.cpp) ----
void tcp_metrics_flush_all(net* net);

// The metrics kept per address pair: RTT, RTT variation, slow-start
// threshold, congestion window, reordering (TCP_METRIC_RTT ..).
constexpr int TCP_METRIC_MAX_KERNEL = TCP_METRIC_REORDERING;

// An address of the cache: 16 bytes (IPv4 in the first 4) and the family.
struct tcpm_addr {
    union {
        be32 a4;
        u8 a6[16];
        u32 words[4];
    };
    u16 family;
};

// One cache entry, keyed by (namespace, local address, remote address).
// The chain and the keys change under the table lock; the values and the
// stamp are single stores; the fo_ fields change under the Fast Open
// sequence lock.
struct tcp_metrics_block {
    tcp_metrics_block* chain_next;  // RCU
    net* owner_net;
    tcpm_addr local_addr;
    tcpm_addr remote_addr;
    unsigned long refresh_stamp;  // jiffies of the last refresh or write-back
    u32 lock_bits;                // bit i: metric i is the route's, never learned
    u32 values[TCP_METRIC_MAX_KERNEL + 1];
    u16 fo_mss;
    u16 fo_syn_loss : 10;  // consecutive Fast Open SYNs lost, modulo 1024
    u16 fo_try_exp : 2;    // 0 standard option, 1 try experimental, 2 both failed
    unsigned long fo_last_syn_loss;  // jiffies
    tcp_fastopen_cookie fo_cookie;
    rcu_head rcu;
};

struct tcpm_hash_bucket {
    tcp_metrics_block* chain;  // RCU
};

// The system-wide table: 2^tcp_metrics_hash_log chains, fixed at start-up.
extern tcpm_hash_bucket* tcp_metrics_hash;
extern unsigned int tcp_metrics_hash_log;
// The table's size in bits for "tcpmhash_entries=" (0: from the memory
// size in pages): at least 1; -1 when the table would not fit 32 bits.
int tcp_metrics_hash_log_for(unsigned long entries, unsigned long pages);
// Under RCU: the entry of a socket's address pair on the route's
// namespace, created when asked; none without a route, for other families
// or when creation fails.
tcp_metrics_block* tcp_get_metrics(struct sock* sk, dst_entry* dst, bool create);
bool tcp_fastopen_no_cookie(const struct sock* sk, const dst_entry* dst, int flag);

// ---- Offloads (tcp_offload.cpp) ----
sk_buff* tcp4_gso_segment(sk_buff* skb, netdev_features_t features);
sk_buff* tcp4_gro_receive(list_head* head, sk_buff* skb);
int tcp4_gro_complete(sk_buff* skb, int thoff);
ORVEK_C_END

// Registers the BPF iterator target "tcp" (tcp_ipv4_proc.cpp); a failure
// is logged and start-up goes on.
void bpf_iter_register_tcp();

}  // namespace orvek
