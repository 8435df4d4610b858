// TCP: the connection record (tcp_sock) with the state numbers and their
// masks, the per-segment control block of queued buffers, the header and
// option formats, the congestion-control and upper-layer-protocol operation
// records with the delivery-rate sample, the Fast Open cookie, the IPv4
// operation tables, and the TCP calls that other subsystems (the socket
// family, IPv6, the socket core, BPF) make. Which source holds which area is
// listed at the top of net/ipv4/tcp_internal.h.
//
// Locking: a tcp_sock is owned by the holder of its socket lock (process
// context through lock_sock, or softirq context while no process owns it).
// Single-word fields that other code reads without the lock (rcv_nxt,
// copied_seq, snd_nxt, snd_una, write_seq, urg_data, urg_seq,
// notsent_lowat, keepalive_time, keepalive_intvl, keepalive_probes,
// linger2, tsoffset, window_clamp, and the connection sock's syn_retries
// and user_timeout) are written with single stores, so a lockless reader
// sees either the old or the new value.
//
// Sequence numbers are 32-bit and compared modulo 2^32 (before, after,
// between below).
#pragma once

#include <orvek/compiler.h>
#include <orvek/hrtimer.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inet_timewait_sock.h>
#include <orvek/ip.h>
#include <orvek/jiffies.h>
#include <orvek/list.h>
#include <orvek/netdev_features.h>
#include <orvek/poll.h>
#include <orvek/rbtree.h>
#include <orvek/request_sock.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/tcp_abi.h>
#include <orvek/types.h>
#include <orvek/win_minmax.h>

#include <cstddef>

namespace orvek {

struct file;
struct sk_msg;
struct genl_family;
struct module;
struct net;
struct pipe_info;
struct read_descriptor_t;
struct seq_file;
struct sock;
struct vm_area_struct;

constexpr unsigned TCP_CA_NAME_MAX = 16;
constexpr u32 TCP_CA_UNSPEC = 0;
constexpr unsigned TCP_ULP_NAME_MAX = 16;
// The room of a list of algorithm or protocol names.
constexpr size_t TCP_CA_BUF_MAX = 2048;
constexpr size_t TCP_ULP_BUF_MAX = 2048;
// One Fast Open key.
constexpr size_t TCP_FASTOPEN_KEY_LENGTH = 16;
constexpr unsigned TCP_FASTOPEN_KEY_MAX = 2;
constexpr unsigned TCP_FASTOPEN_COOKIE_MIN = 4, TCP_FASTOPEN_COOKIE_MAX = 16, TCP_FASTOPEN_COOKIE_SIZE = 8;

// ---- Sequence arithmetic ----

inline bool before(u32 seq1, u32 seq2) { return s32(seq1 - seq2) < 0; }
inline bool after(u32 seq2, u32 seq1) { return before(seq1, seq2); }
// seq2 <= seq1 <= seq3, modulo 2^32.
inline bool between(u32 seq1, u32 seq2, u32 seq3) { return seq3 - seq2 >= seq1 - seq2; }

// ---- States ----

// Bit n of a mask stands for state n.
constexpr u32 TCPF_ESTABLISHED = 1u << TCP_ESTABLISHED, TCPF_SYN_SENT = 1u << TCP_SYN_SENT,
              TCPF_SYN_RECV = 1u << TCP_SYN_RECV, TCPF_FIN_WAIT1 = 1u << TCP_FIN_WAIT1,
              TCPF_FIN_WAIT2 = 1u << TCP_FIN_WAIT2, TCPF_TIME_WAIT = 1u << TCP_TIME_WAIT,
              TCPF_CLOSE = 1u << TCP_CLOSE, TCPF_CLOSE_WAIT = 1u << TCP_CLOSE_WAIT,
              TCPF_LAST_ACK = 1u << TCP_LAST_ACK, TCPF_LISTEN = 1u << TCP_LISTEN,
              TCPF_CLOSING = 1u << TCP_CLOSING, TCPF_NEW_SYN_RECV = 1u << TCP_NEW_SYN_RECV;
// The states an abort answers with a reset.
constexpr u32 TCPF_NEED_RESET = TCPF_ESTABLISHED | TCPF_SYN_RECV | TCPF_FIN_WAIT1 | TCPF_FIN_WAIT2 | TCPF_CLOSE_WAIT;
static_assert(TCPF_NEED_RESET == 0x13a);
// The states in which a send shutdown still acts.
constexpr u32 TCPF_SEND_SHUTDOWN_STATES = TCPF_ESTABLISHED | TCPF_SYN_SENT | TCPF_CLOSE_WAIT;
static_assert(TCPF_SEND_SHUTDOWN_STATES == 0x106);

// ---- Header and options ----

// The TCP header; doff_res holds the data offset (header words) in its high
// nibble, flags the flag byte.
struct tcphdr {
    be16 source;
    be16 dest;
    be32 seq;
    be32 ack_seq;
    u8 doff_res;
    u8 flags;
    be16 window;
    be16 check;
    be16 urg_ptr;
};
static_assert(sizeof(tcphdr) == 20 && offsetof(tcphdr, flags) == 13 && offsetof(tcphdr, window) == 14);

// The flag byte.
constexpr u8 TCPHDR_FIN = 0x01, TCPHDR_SYN = 0x02, TCPHDR_RST = 0x04, TCPHDR_PSH = 0x08, TCPHDR_ACK = 0x10,
             TCPHDR_URG = 0x20, TCPHDR_ECE = 0x40, TCPHDR_CWR = 0x80;
constexpr u8 TCPHDR_SYN_ECN = TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR;
// The flags receive-MSS estimation treats as remnants.
constexpr u8 TCP_REMNANT = TCPHDR_FIN | TCPHDR_URG | TCPHDR_SYN | TCPHDR_PSH;

// The flag word: header bytes 12..15 read big-endian (data offset, reserved
// bits, flag byte, window).
constexpr u32 TCP_FLAG_CWR = 0x00800000, TCP_FLAG_ECE = 0x00400000, TCP_FLAG_URG = 0x00200000,
              TCP_FLAG_ACK = 0x00100000, TCP_FLAG_PSH = 0x00080000, TCP_FLAG_RST = 0x00040000,
              TCP_FLAG_SYN = 0x00020000, TCP_FLAG_FIN = 0x00010000, TCP_RESERVED_BITS = 0x0F000000,
              TCP_DATA_OFFSET = 0xF0000000;
// Header prediction compares the word under this mask.
constexpr u32 TCP_HP_BITS = ~(TCP_RESERVED_BITS | TCP_FLAG_PSH);
static_assert(TCP_HP_BITS == 0xF0F7FFFF);

// Both read the header as bytes: a header behind an Ethernet header without
// the IP alignment pad lies at two bytes past a word, which the core reads.
inline unsigned tcp_hdr_doff(const tcphdr* th) { return reinterpret_cast<const u8*>(th)[12] >> 4; }
inline unsigned __tcp_hdrlen(const tcphdr* th) { return tcp_hdr_doff(th) * 4; }
// A 32-bit word of the header or of its options. The header is 32-bit
// aligned (its sequence fields are loaded as words), and so is every option
// word that starts a multiple of four bytes into it.
using tcp_hdr_word = record_word;
inline u32 tcp_flag_word(const tcphdr* th)
{
    return be32_to_cpu(be32(reinterpret_cast<const tcp_hdr_word*>(th)[3]));
}
inline tcphdr* tcp_hdr(const sk_buff* skb) { return reinterpret_cast<tcphdr*>(skb_transport_header(skb)); }
inline unsigned tcp_hdrlen(const sk_buff* skb) { return __tcp_hdrlen(tcp_hdr(skb)); }
inline unsigned tcp_optlen(const sk_buff* skb) { return __tcp_hdrlen(tcp_hdr(skb)) - sizeof(tcphdr); }
// The header's two ports as one 32-bit word, in the order they stand.
inline u32 tcp_port_pair(const tcphdr* th)
{
    u32 v;
    memcpy(&v, &th->source, sizeof(v));
    return v;
}

// Option kinds and lengths.
constexpr u8 TCPOPT_EOL = 0, TCPOPT_NOP = 1, TCPOPT_MSS = 2, TCPOPT_WINDOW = 3, TCPOPT_SACK_PERM = 4,
             TCPOPT_SACK = 5, TCPOPT_TIMESTAMP = 8, TCPOPT_FASTOPEN = 34, TCPOPT_EXP = 254;
constexpr u16 TCPOPT_FASTOPEN_MAGIC = 0xF989;
constexpr u8 TCPOLEN_MSS = 4, TCPOLEN_WINDOW = 3, TCPOLEN_SACK_PERM = 2, TCPOLEN_TIMESTAMP = 10,
             TCPOLEN_EXP_FASTOPEN_BASE = 4, TCPOLEN_FASTOPEN_BASE = 2, TCPOLEN_SACK_BASE = 2,
             TCPOLEN_SACK_PERBLOCK = 8;
// The aligned forms the option writer emits (32-bit words).
constexpr u8 TCPOLEN_TSTAMP_ALIGNED = 12, TCPOLEN_WSCALE_ALIGNED = 4, TCPOLEN_SACKPERM_ALIGNED = 4,
             TCPOLEN_SACK_BASE_ALIGNED = 4, TCPOLEN_MSS_ALIGNED = 4;
constexpr u32 TCPOPT_TSTAMP_ALIGNED_WORD = 0x0101080A;  // NOP, NOP, kind 8, length 10
constexpr unsigned TCP_MAX_WSCALE = 14;
constexpr unsigned TCP_NUM_SACKS = 4;
constexpr int TCP_PAWS_WINDOW = 1;
constexpr int TCP_PAWS_24DAYS = 2073600;  // seconds

// ---- Constants ----

constexpr unsigned MAX_TCP_HEADER = 320;  // headroom of every TCP buffer
constexpr unsigned TCP_MSS_DEFAULT = 536, TCP_MIN_MSS = 88, TCP_BASE_MSS = 1024;
constexpr unsigned MAX_TCP_WINDOW = 32767;
constexpr u32 TCP_INIT_CWND = 10;
constexpr u32 TCP_INFINITE_SSTHRESH = 0x7fffffff;
// Timer values in jiffies (HZ 100).
constexpr u32 TCP_RTO_MAX = 12000, TCP_RTO_MIN = 20, TCP_TIMEOUT_INIT = 100, TCP_TIMEOUT_MIN = 2,
              TCP_DELACK_MAX = 20, TCP_DELACK_MIN = 4, TCP_ATO_MIN = 4, TCP_RESOURCE_PROBE_INTERVAL = 50,
              TCP_KEEPALIVE_INTVL = 7500, TCP_KEEPALIVE_TIME = 720000, TCP_TIMEWAIT_LEN = 6000,
              TCP_FIN_TIMEOUT = 6000, TCP_FIN_TIMEOUT_MAX = 12000, TCP_SYNQ_INTERVAL = 20;
// Backoffs past which every timeout is the largest one (any timeout of at
// least one tick shifted this far exceeds TCP_RTO_MAX).
constexpr unsigned RTO_BACKOFF_SATURATED = 32;
// The RTO of a connection whose handshake gave no RTT sample (3 s).
constexpr u32 TCP_TIMEOUT_FALLBACK = 300;
constexpr unsigned TCP_MAX_KEEPIDLE = 32767, TCP_MAX_KEEPINTVL = 32767, TCP_MAX_KEEPCNT = 127,
                   TCP_MAX_SYNCNT = 127, MAX_TCP_SYNCNT = 127;
// The smallest send buffer: twice 2048 plus the aligned buffer record.
constexpr int TCP_MIN_SNDBUF = int(SOCK_MIN_SNDBUF);

// Bits of nonagle.
constexpr u8 TCP_NAGLE_OFF = 1, TCP_NAGLE_CORK = 2, TCP_NAGLE_PUSH = 4;
// Bits of ecn_flags.
constexpr u8 TCP_ECN_OK = 1, TCP_ECN_QUEUE_CWR = 2, TCP_ECN_DEMAND_CWR = 4, TCP_ECN_SEEN = 8;
// urg_data.
constexpr u16 TCP_URG_VALID = 0x0100, TCP_URG_NOTYET = 0x0200, TCP_URG_READ = 0x0400;
// Chronograph types.
enum tcp_chrono : u8 {
    TCP_CHRONO_UNSPEC = 0,
    TCP_CHRONO_BUSY = 1,
    TCP_CHRONO_RWND_LIMITED = 2,
    TCP_CHRONO_SNDBUF_LIMITED = 3,
    __TCP_CHRONO_MAX = 4,
};
// Bits of the socket's deferred-work flag word (sk_tsq_flags).
enum tsq_flags : unsigned {
    TSQ_THROTTLED = 0,
    TSQ_QUEUED = 1,
    TCP_TSQ_DEFERRED = 2,
    TCP_WRITE_TIMER_DEFERRED = 3,
    TCP_DELACK_TIMER_DEFERRED = 4,
    TCP_MTU_REDUCED_DEFERRED = 5,
    TCP_ACK_DEFERRED = 6,
};
// Kinds of SYN-ACK.
enum tcp_synack_type {
    TCP_SYNACK_NORMAL = 0,
    TCP_SYNACK_FASTOPEN = 1,
    TCP_SYNACK_COOKIE = 2,
};

// ---- Received options ----

struct tcp_sack_block {
    u32 start_seq;
    u32 end_seq;
};

struct tcp_options_received {
    s32 ts_recent_stamp;  // seconds when ts_recent was stored
    u32 ts_recent;
    u32 rcv_tsval;
    u32 rcv_tsecr;
    u16 saw_tstamp : 1;
    u16 tstamp_ok : 1;
    u16 dsack : 1;
    u16 wscale_ok : 1;
    u16 sack_ok : 3;  // 1 SACK seen, 2 FACK ever used, 4 D-SACK seen
    u16 smc_ok : 1;
    u16 snd_wscale : 4;
    u16 rcv_wscale : 4;
    u8 saw_unknown : 1;
    u8 num_sacks;
    u16 user_mss;   // TCP_MAXSEG; 0 = none
    u16 mss_clamp;  // largest MSS negotiated at setup
};

// A Fast Open cookie: len 0 is the empty cookie, -1 none or malformed; exp
// marks the experimental option 254.
struct tcp_fastopen_cookie {
    u8 val[TCP_FASTOPEN_COOKIE_MAX];
    s8 len;
    bool exp;
};

// A client Fast Open send pending on a connection.
struct tcp_fastopen_request {
    tcp_fastopen_cookie cookie;
    msghdr* data;
    size_t size;  // bytes the user offered
    int copied;   // bytes that went out with the SYN
    ubuf_info* uarg;
};

// A saved SYN (TCP_SAVE_SYN): the three header lengths, then the bytes.
struct saved_syn {
    u32 mac_hdrlen;
    u32 network_hdrlen;
    u32 tcp_hdrlen;
    u8 data[];
};

// ---- The connection record ----

struct tcp_sock {
    inet_connection_sock inet_conn;
    u16 tcp_header_len;  // 20, or 32 with timestamps
    u16 gso_segs;        // size goal of a send buffer in segments
    be32 pred_flags;     // header-prediction word; 0 = fast path off
    u64 bytes_received;
    u32 segs_in;
    u32 data_segs_in;
    u32 rcv_nxt;
    u32 copied_seq;
    u32 rcv_wup;
    u32 snd_nxt;
    u32 segs_out;
    u32 data_segs_out;
    u64 bytes_sent;
    u64 bytes_acked;
    u32 dsack_dups;
    u32 snd_una;
    u32 snd_sml;
    u32 rcv_tstamp;  // jiffies of the last ACK received
    u32 lsndtime;    // jiffies data was last sent
    u32 last_oow_ack_time;
    u32 compressed_ack_rcv_nxt;
    u32 tsoffset;
    list_head tsq_node;
    list_head tsorted_sent_queue;
    u32 snd_wl1;
    u32 snd_wnd;
    u32 max_window;
    u32 mss_cache;
    u32 window_clamp;
    u32 rcv_ssthresh;
    u8 scaling_ratio;  // 1/256 of buffer space that becomes window
    struct {
        u64 mstamp;
        u32 rtt_us;
        u32 end_seq;
        u32 last_delivered;
        u8 reo_wnd_steps;
        u8 reo_wnd_persist : 5;
        u8 dsack_seen : 1;
        u8 advanced : 1;
    } rack;
    u16 advmss;
    u8 compressed_ack;
    u8 dup_ack_counter : 2;
    u8 tlp_retrans : 1;
    u32 chrono_start;
    u32 chrono_stat[3];
    u8 chrono_type : 2;
    u8 rate_app_limited : 1;
    u8 fastopen_connect : 1;
    u8 fastopen_no_cookie : 1;
    u8 is_sack_reneg : 1;
    u8 fastopen_client_fail : 2;
    u8 nonagle : 4;
    u8 thin_lto : 1;
    u8 recvmsg_inq : 1;
    u8 repair : 1;
    u8 frto : 1;
    u8 repair_queue;
    u8 save_syn : 2;
    u8 syn_data : 1;
    u8 syn_fastopen : 1;
    u8 syn_fastopen_exp : 1;
    u8 syn_fastopen_ch : 1;
    u8 syn_data_acked : 1;
    u8 is_cwnd_limited : 1;
    u32 tlp_high_seq;
    u32 tcp_tx_delay;  // µs
    u64 tcp_wstamp_ns;
    u64 tcp_clock_cache;
    u64 tcp_mstamp;
    u32 srtt_us;  // scaled by 8
    u32 mdev_us;  // scaled by 4
    u32 mdev_max_us;
    u32 rttvar_us;
    u32 rtt_seq;
    minmax rtt_min;
    u32 packets_out;
    u32 retrans_out;
    u32 max_packets_out;
    u32 cwnd_usage_seq;
    u16 urg_data;
    u8 ecn_flags;
    u8 keepalive_probes;  // 0 = the namespace's default
    u32 reordering;
    u32 reord_seen;
    u32 snd_up;
    tcp_options_received rx_opt;
    u32 snd_ssthresh;
    u32 snd_cwnd;
    u32 snd_cwnd_cnt;
    u32 snd_cwnd_clamp;
    u32 snd_cwnd_used;
    u32 snd_cwnd_stamp;
    u32 prior_cwnd;
    u32 prr_delivered;
    u32 prr_out;
    u32 delivered;
    u32 delivered_ce;
    u32 lost;
    u32 app_limited;
    u64 first_tx_mstamp;
    u64 delivered_mstamp;
    u32 rate_delivered;
    u32 rate_interval_us;
    u32 rcv_wnd;
    u32 write_seq;
    u32 notsent_lowat;  // 0 = the namespace's setting
    u32 pushed_seq;
    u32 lost_out;
    u32 sacked_out;
    hrtimer pacing_timer;          // holds a socket reference while queued
    hrtimer compressed_ack_timer;  // likewise
    sk_buff* lost_skb_hint;
    sk_buff* retransmit_skb_hint;
    rb_root out_of_order_queue;
    sk_buff* ooo_last_skb;
    tcp_sack_block duplicate_sack[1];
    tcp_sack_block selective_acks[4];
    tcp_sack_block recv_sack_cache[4];
    sk_buff* highest_sack;
    s32 lost_cnt_hint;
    u32 prior_ssthresh;
    u32 high_seq;
    u32 retrans_stamp;  // ms
    u32 undo_marker;
    s32 undo_retrans;
    u64 bytes_retrans;
    u32 total_retrans;
    u32 rto_stamp;  // ms
    u16 total_rto;
    u16 total_rto_recoveries;
    u32 total_rto_time;  // ms
    u32 urg_seq;
    u32 keepalive_time;   // jiffies; 0 = the namespace's setting
    u32 keepalive_intvl;  // jiffies; 0 = the namespace's setting
    s32 linger2;          // jiffies; 0 = tcp_fin_timeout, negative = at once
    u8 bpf_sock_ops_cb_flags;
    u8 bpf_chg_cc_inprogress : 1;
    u16 timeout_rehash;
    u32 rcv_ooopack;
    u32 rcv_rtt_last_tsecr;
    struct {
        u32 rtt_us;  // scaled by 8
        u32 seq;
        u64 time;
    } rcv_rtt_est;
    struct {
        u32 space;
        u32 seq;
        u64 time;
    } rcvq_space;
    struct {
        u32 probe_seq_start;
        u32 probe_seq_end;
    } mtu_probe;
    u32 plb_rehash;
    u32 mtu_info;
    tcp_fastopen_request* fastopen_req;  // owned
    request_sock* fastopen_rsk;          // of a server child in SYN_RECV
    struct saved_syn* saved_syn;         // owned, freed by kfree
    // The socket's retransmit queue: sent segments by sequence.
    rb_root tcp_rtx_queue;
};

inline tcp_sock* tcp_sk(const struct sock* sk) { return const_cast<tcp_sock*>(reinterpret_cast<const tcp_sock*>(sk)); }
// The oldest sequence an ICMP error may quote: the first SYN-ACK's of a
// Fast Open child that still has its request, else snd_una.
inline u32 tcp_err_una(const tcp_sock* tp)
{
    const request_sock* fastopen = tp->fastopen_rsk;
    return fastopen ? tcp_rsk(fastopen)->snt_isn : tp->snd_una;
}
inline struct sock* tcp_to_sk(tcp_sock* tp) { return reinterpret_cast<struct sock*>(tp); }

inline u32 tcp_snd_cwnd(const tcp_sock* tp) { return tp->snd_cwnd; }
inline void tcp_snd_cwnd_set(tcp_sock* tp, u32 val)
{
    WARN_ON_ONCE(s32(val) <= 0);
    tp->snd_cwnd = val;
}

// ---- The control block of queued buffers ----

// Scoreboard bits of tcp_skb_cb::sacked.
constexpr u8 TCPCB_SACKED_ACKED = 0x01, TCPCB_SACKED_RETRANS = 0x02, TCPCB_LOST = 0x04, TCPCB_TAGBITS = 0x07,
             TCPCB_REPAIRED = 0x10, TCPCB_EVER_RETRANS = 0x80;
constexpr u8 TCPCB_RETRANS = TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS | TCPCB_REPAIRED;
static_assert(TCPCB_RETRANS == 0x92);

// TCP's part of skb->cb.
struct tcp_skb_cb {
    u32 seq;
    u32 end_seq;  // seq + length, + 1 for SYN, + 1 for FIN
    union {
        // Received SYN: the ISN a TIME_WAIT minisocket passes on.
        u32 tcp_tw_isn;
        struct {
            u16 tcp_gso_segs;
            u16 tcp_gso_size;
        };
    };
    u8 tcp_flags;
    u8 sacked;  // scoreboard bits; on receive the SACK option's offset
    u8 ip_dsfield;
    u8 txstamp_ack : 1;
    u8 eor : 1;
    u8 has_rxtstamp : 1;
    u8 unused : 5;
    u32 ack_seq;
    union {
        struct {
            u32 is_app_limited : 1;
            u32 delivered_ce : 20;
            u32 unused : 11;
            u32 delivered;
            u64 first_tx_mstamp;
            u64 delivered_mstamp;
        } tx;
        // The network layer's control data, moved here on receive.
        union {
            ip4_skb_cb h4;
            u8 h6[24];
        } header;
    };
};
static_assert(sizeof(tcp_skb_cb) == sizeof(sk_buff::cb));
static_assert(offsetof(tcp_skb_cb, ack_seq) == 16 && offsetof(tcp_skb_cb, tx) == 24);

inline tcp_skb_cb* TCP_SKB_CB(const sk_buff* skb)
{
    return reinterpret_cast<tcp_skb_cb*>(const_cast<char*>(skb->cb));
}
inline unsigned tcp_skb_pcount(const sk_buff* skb) { return TCP_SKB_CB(skb)->tcp_gso_segs; }
inline void tcp_skb_pcount_set(sk_buff* skb, int segs) { TCP_SKB_CB(skb)->tcp_gso_segs = u16(segs); }
inline void tcp_skb_pcount_add(sk_buff* skb, int segs) { TCP_SKB_CB(skb)->tcp_gso_segs += u16(segs); }
inline unsigned tcp_skb_mss(const sk_buff* skb) { return TCP_SKB_CB(skb)->tcp_gso_size; }
inline bool tcp_skb_can_collapse_to(const sk_buff* skb) { return !TCP_SKB_CB(skb)->eor; }

// ---- Queues ----
//
// Written, unsent buffers wait on the socket's write queue (its first buffer
// is the send head); sent ones move to the retransmit queue, a tree by
// sequence. write_seq - snd_nxt is the unsent amount, so the write queue is
// empty exactly when the two are equal.

inline u32 tcp_jiffies32() { return u32(jiffies); }
inline sk_buff* tcp_send_head(const struct sock* sk) { return skb_peek(&sk->sk_write_queue); }
inline sk_buff* tcp_write_queue_tail(const struct sock* sk) { return skb_peek_tail(&sk->sk_write_queue); }
inline bool tcp_write_queue_empty(const struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    return tp->write_seq == tp->snd_nxt;
}
inline bool tcp_rtx_queue_empty(const struct sock* sk) { return RB_EMPTY_ROOT(&tcp_sk(sk)->tcp_rtx_queue); }
inline bool tcp_rtx_and_write_queues_empty(const struct sock* sk)
{
    return tcp_rtx_queue_empty(sk) && tcp_write_queue_empty(sk);
}
inline sk_buff* tcp_rtx_queue_head(const struct sock* sk) { return skb_rb_first(&tcp_sk(sk)->tcp_rtx_queue); }
inline sk_buff* tcp_rtx_queue_tail(const struct sock* sk) { return skb_rb_last(&tcp_sk(sk)->tcp_rtx_queue); }
inline void tcp_unlink_write_queue(sk_buff* skb, struct sock* sk) { __skb_unlink(skb, &sk->sk_write_queue); }
// The time-sorted link shares its words with the route and destructor;
// clears them before the buffer is freed or handed on.
inline void tcp_skb_tsorted_anchor_cleanup(sk_buff* skb)
{
    skb->dst_ref = 0;
    skb->destructor = nullptr;
}
// Whether the buffer's pages were never charged (pure zerocopy).
inline bool skb_zcopy_pure(const sk_buff* skb) { return skb_shinfo(skb)->flags & SKBFL_PURE_ZEROCOPY; }
// Uncharges and frees a buffer of the write or retransmit queue (already
// unlinked from both queues and the time-sorted list).
inline void tcp_wmem_free_skb(struct sock* sk, sk_buff* skb)
{
    tcp_skb_tsorted_anchor_cleanup(skb);
    sk_wmem_queued_add(sk, -int(skb->truesize));
    if (!skb_zcopy_pure(skb))
        sk_mem_uncharge(sk, int(skb->truesize));
    else
        sk_mem_uncharge(sk, int(SKB_TRUESIZE(skb_end_offset(skb))));
    __kfree_skb(skb);
}

// ---- Congestion control ----

// Congestion states (ca_state).
enum tcp_ca_state : u8 {
    TCP_CA_Open = 0,
    TCP_CA_Disorder = 1,
    TCP_CA_CWR = 2,
    TCP_CA_Recovery = 3,
    TCP_CA_Loss = 4,
};
constexpr u32 TCPF_CA_Open = 1u << TCP_CA_Open, TCPF_CA_Disorder = 1u << TCP_CA_Disorder,
              TCPF_CA_CWR = 1u << TCP_CA_CWR, TCPF_CA_Recovery = 1u << TCP_CA_Recovery,
              TCPF_CA_Loss = 1u << TCP_CA_Loss;

// Events raised to cwnd_event.
enum tcp_ca_event {
    CA_EVENT_TX_START = 0,
    CA_EVENT_CWND_RESTART = 1,
    CA_EVENT_COMPLETE_CWR = 2,
    CA_EVENT_LOSS = 3,
    CA_EVENT_ECN_NO_CE = 4,
    CA_EVENT_ECN_IS_CE = 5,
};

// Bits handed to in_ack_event.
enum tcp_ca_ack_event_flags {
    CA_ACK_SLOWPATH = 1 << 0,
    CA_ACK_WIN_UPDATE = 1 << 1,
    CA_ACK_ECE = 1 << 2,
};

// Flags of tcp_congestion_ops.
constexpr u32 TCP_CONG_NON_RESTRICTED = 0x1, TCP_CONG_NEEDS_ECN = 0x2;
constexpr u32 TCP_CONG_MASK = TCP_CONG_NON_RESTRICTED | TCP_CONG_NEEDS_ECN;

// One ACK's sample for pkts_acked.
struct ack_sample {
    u32 pkts_acked;
    s32 rtt_us;  // negative: no sample
    u32 in_flight;
};

// One ACK's delivery-rate sample.
struct rate_sample {
    u64 prior_mstamp;
    u32 prior_delivered;
    u32 prior_delivered_ce;
    s32 delivered;  // -1: invalid
    s32 delivered_ce;
    long interval_us;  // -1: invalid
    u32 snd_interval_us;
    u32 rcv_interval_us;
    long rtt_us;
    int losses;
    u32 acked_sacked;
    u32 prior_in_flight;
    u32 last_end_seq;
    bool is_app_limited;
    bool is_retrans;
    bool is_ack_delayed;
};

// The record TCP_CC_INFO copies out (no built-in algorithm has one).
union tcp_cc_info {
    u8 bytes[20];
    u32 words[5];
};

// One congestion-control algorithm; statically allocated by its provider,
// linked (never copied) by the registry. The hook slots are in a fixed
// order.
struct tcp_congestion_ops {
    u32 (*ssthresh)(struct sock* sk);
    void (*cong_avoid)(struct sock* sk, u32 ack, u32 acked);
    void (*set_state)(struct sock* sk, u8 new_state);
    void (*cwnd_event)(struct sock* sk, tcp_ca_event ev);
    void (*in_ack_event)(struct sock* sk, u32 flags);
    void (*pkts_acked)(struct sock* sk, const ack_sample* sample);
    u32 (*min_tso_segs)(struct sock* sk);
    void (*cong_control)(struct sock* sk, const rate_sample* rs);
    u32 (*undo_cwnd)(struct sock* sk);
    u32 (*sndbuf_expand)(struct sock* sk);
    size_t (*get_info)(struct sock* sk, u32 ext, int* attr, tcp_cc_info* info);
    char name[TCP_CA_NAME_MAX];
    module* owner;
    list_head list;
    u32 key;
    u32 flags;
    void (*init)(struct sock* sk);
    void (*release)(struct sock* sk);
};

// ---- Upper-layer protocols ----

struct tcp_ulp_ops {
    list_head list;
    int (*init)(struct sock* sk);
    void (*update)(struct sock* sk, proto* p, void (*write_space)(struct sock* sk));
    void (*release)(struct sock* sk);
    int (*get_info)(struct sock* sk, sk_buff* skb);
    size_t (*get_info_size)(const struct sock* sk);
    void (*clone)(const request_sock* req, struct sock* newsk, gfp_t priority);
    char name[TCP_ULP_NAME_MAX];
    module* owner;
};

// ---- Protective load balancing ----

// A congestion control's PLB state.
struct tcp_plb_state {
    u8 consec_cong_rounds : 5;
    u8 unused : 3;
    u32 pause_until;  // jiffies; 0 = no pause
};

// ---- Small rules several areas share ----

// Bits of the namespace's tcp_fastopen setting.
constexpr int TFO_CLIENT_ENABLE = 1, TFO_SERVER_ENABLE = 2, TFO_CLIENT_NO_COOKIE = 4,
              TFO_SERVER_COOKIE_NOT_REQD = 0x200, TFO_WO_SOCKOPT1 = 0x400;

// The window a receive buffer of space bytes offers, and back.
inline int tcp_win_from_space(const struct sock* sk, int space)
{
    s64 scaled = s64(space) * tcp_sk(sk)->scaling_ratio;
    return int(scaled >> 8);
}
// The window the whole receive buffer would offer.
inline int tcp_full_space(const struct sock* sk) { return tcp_win_from_space(sk, READ_ONCE(sk->sk_rcvbuf)); }
inline int tcp_space_from_win(const struct sock* sk, int win)
{
    u64 val = u64(u32(win)) << 8;
    u8 ratio = tcp_sk(sk)->scaling_ratio;
    return ratio ? int(val / ratio) : win;
}

// The keepalive settings of a connection, its own or the namespace's.
inline u32 keepalive_intvl_when(const tcp_sock* tp)
{
    u32 val = READ_ONCE(tp->keepalive_intvl);
    return val ? val : u32(READ_ONCE(sock_net(reinterpret_cast<const struct sock*>(tp))->ipv4.sysctl_tcp_keepalive_intvl));
}
inline u32 keepalive_time_when(const tcp_sock* tp)
{
    u32 val = READ_ONCE(tp->keepalive_time);
    return val ? val : u32(READ_ONCE(sock_net(reinterpret_cast<const struct sock*>(tp))->ipv4.sysctl_tcp_keepalive_time));
}
inline u32 keepalive_probes(const tcp_sock* tp)
{
    u8 val = READ_ONCE(tp->keepalive_probes);
    return val ? val : READ_ONCE(sock_net(reinterpret_cast<const struct sock*>(tp))->ipv4.sysctl_tcp_keepalive_probes);
}
// Jiffies since the connection last heard from its peer.
inline u32 keepalive_time_elapsed(const tcp_sock* tp)
{
    const inet_connection_sock* icsk = &tp->inet_conn;
    u32 a = tcp_jiffies32() - icsk->ack.lrcvtime, b = tcp_jiffies32() - tp->rcv_tstamp;
    return a < b ? a : b;
}
// How long an orphan stays in FIN_WAIT2: its own linger2 or the
// namespace's tcp_fin_timeout, at least 3.5 RTOs.
inline int tcp_fin_time(const struct sock* sk)
{
    int fin_timeout = tcp_sk(sk)->linger2 ? tcp_sk(sk)->linger2 : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fin_timeout);
    const int rto = int(inet_csk(sk)->rto);
    if (fin_timeout < (rto << 2) - (rto >> 1))
        fin_timeout = (rto << 2) - (rto >> 1);
    return fin_timeout;
}
inline u32 tcp_min_rtt(const tcp_sock* tp) { return minmax_get(&tp->rtt_min); }
inline void inet_csk_enter_pingpong_mode(struct sock* sk)
{
    inet_csk(sk)->ack.pingpong = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh);
}
inline void inet_csk_exit_pingpong_mode(struct sock* sk) { inet_csk(sk)->ack.pingpong = 0; }
inline u32 tcp_saved_syn_len(const saved_syn* s) { return s->mac_hdrlen + s->network_hdrlen + s->tcp_hdrlen; }

// ---- Tables and global state ----

ORVEK_C_BEGIN
extern proto tcp_prot;
extern const inet_connection_sock_af_ops ipv4_specific;
// The IPv4 TCP request operations, their address-family part, and the
// IPv4 TCP minisocket operations.
extern request_sock_ops tcp_v4_request_sock_ops;
extern const tcp_request_sock_ops tcp_request_sock_ipv4_ops;
extern timewait_sock_ops tcp_v4_timewait_sock_ops;
extern struct tcp_congestion_ops tcp_reno;

// The system-wide TCP limits: the most orphaned sockets, the memory limits
// in pages, and the low-latency switch.
extern int sysctl_tcp_max_orphans;
extern long sysctl_tcp_mem[3];
extern int sysctl_tcp_low_latency;
// Orphaned sockets, and the copy the limit is tested against.
extern unsigned int tcp_orphan_count;
extern int tcp_orphan_cache;
// 0, or the jiffies when memory pressure began.
extern unsigned long tcp_memory_pressure;
extern atomic_t tcp_memory_allocated;  // pages
extern int tcp_memory_per_cpu_fw_alloc;
extern s64 tcp_sockets_allocated;

// ---- Record, states and setters (tcp.cpp) ----
void tcp_init_sock(struct sock* sk);
// The one writer of a TCP socket's state; TCP_CLOSE unhashes the socket
// and releases its port unless the user locked it.
void tcp_set_state(struct sock* sk, int state);
// Setters for kernel users: 0 or -EINVAL; they take no lock.
int tcp_sock_set_syncnt(struct sock* sk, int val);
int tcp_sock_set_user_timeout(struct sock* sk, int val);
int tcp_sock_set_keepintvl(struct sock* sk, int val);
int tcp_sock_set_keepcnt(struct sock* sk, int val);
void tcp_free_fastopen_req(tcp_sock* tp);

// ---- Segment buffers and the write queue (tcp.cpp) ----
sk_buff* tcp_stream_alloc_skb(struct sock* sk, gfp_t gfp, bool force_schedule);
int tcp_send_mss(struct sock* sk, int* size_goal, int flags);
void tcp_push(struct sock* sk, int flags, int mss_now, int nonagle, int size_goal);
void tcp_remove_empty_skb(struct sock* sk);
int tcp_wmem_schedule(struct sock* sk, int copy);

// ---- Send path (tcp_send.cpp) ----
int tcp_sendmsg(struct sock* sk, msghdr* msg, size_t size);
int tcp_sendmsg_locked(struct sock* sk, msghdr* msg, size_t size);
void tcp_splice_eof(socket* sock);

// ---- Receive path (tcp_recv.cpp) ----
int tcp_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len);
int tcp_read_sock(struct sock* sk, read_descriptor_t* desc,
                  int (*recv_actor)(read_descriptor_t*, sk_buff*, unsigned int, size_t));
int tcp_read_skb(struct sock* sk, int (*recv_actor)(struct sock*, sk_buff*));
void tcp_read_done(struct sock* sk, size_t len);
ssize_t tcp_splice_read(socket* sock, loff_t* ppos, pipe_info* pipe, size_t len, unsigned int flags);
int tcp_peek_len(socket* sock);
int tcp_set_rcvlowat(struct sock* sk, int val);
// Acknowledges consumed data and opens the window when worthwhile.
void tcp_cleanup_rbuf(struct sock* sk, int copied);

// ---- Zerocopy receive (tcp_zerocopy.cpp) ----
int tcp_mmap(file* f, socket* sock, vm_area_struct* vma);

// ---- Close, shutdown, abort (tcp_close.cpp) ----
void tcp_close(struct sock* sk, long timeout);
void __tcp_close(struct sock* sk, long timeout);
void tcp_shutdown(struct sock* sk, int how);
int tcp_disconnect(struct sock* sk, int flags);
int tcp_abort(struct sock* sk, int err);
void tcp_done(struct sock* sk);
void tcp_write_queue_purge(struct sock* sk);
bool tcp_check_oom(struct sock* sk, int shift);
void tcp_enter_memory_pressure(struct sock* sk);
void tcp_leave_memory_pressure(struct sock* sk);

// ---- Options and TCP_INFO (tcp_sockopt.cpp) ----
int tcp_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int tcp_getsockopt(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen);
int do_tcp_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int do_tcp_getsockopt(struct sock* sk, int level, int optname, sockptr_t optval, sockptr_t optlen);
void tcp_get_info(struct sock* sk, tcp_info* info);
// The statistics record of a transmit-timestamp report, or null.
sk_buff* tcp_get_timestamping_opt_stats(const struct sock* sk, const sk_buff* orig_skb, const sk_buff* ack_skb);
bool tcp_bpf_bypass_getsockopt(int level, int optname);
// The timestamp clock: milliseconds of the monotonic clock.
u32 tcp_time_stamp_raw();
void tcp_sock_set_nodelay(struct sock* sk);
void tcp_sock_set_cork(struct sock* sk, bool on);
void tcp_sock_set_quickack(struct sock* sk, int val);
int tcp_sock_set_keepidle(struct sock* sk, int val);
int tcp_sock_set_keepidle_locked(struct sock* sk, int val);
int tcp_set_window_clamp(struct sock* sk, int val);

// ---- Poll and ioctl (tcp_poll.cpp) ----
__poll_t tcp_poll(file* f, socket* sock, poll_table* wait);
int tcp_ioctl(struct sock* sk, int cmd, int* karg);

// ---- Upper-layer protocols (tcp_ulp.cpp) ----
int tcp_register_ulp(tcp_ulp_ops* ulp);
void tcp_unregister_ulp(tcp_ulp_ops* ulp);
int tcp_set_ulp(struct sock* sk, const char* name);
void tcp_update_ulp(struct sock* sk, proto* p, void (*write_space)(struct sock* sk));
void tcp_cleanup_ulp(struct sock* sk);
// The names of the registered upper-layer protocols, separated by single
// blanks, in at most maxlen bytes.
void tcp_get_available_ulp(char* buf, size_t maxlen);

// ---- Socket maps (tcp_bpf.cpp) ----
int tcp_bpf_update_proto(struct sock* sk, void* psock, bool restore);
void tcp_bpf_clone(const struct sock* sk, struct sock* newsk);
void tcp_eat_skb(struct sock* sk, sk_buff* skb);
// Sends bytes of a message on the target socket of a redirect: queued on
// its ingress list (ingress) or pushed out through it.
int tcp_bpf_sendmsg_redir(struct sock* sk, bool ingress, sk_msg* msg, u32 bytes, int flags);
// The socket-map table of an inet family (0 IPv4, 1 IPv6) and
// configuration (0 base, 1 message program, 2 verdict program, 3 both).
const proto* tcp_bpf_variant(int family_index, int config);

// ---- Start-up (tcp_init.cpp) ----
void tcp_init();

// ---- Header and options (tcp_input_options.cpp) ----
void tcp_parse_options(const net* net, const sk_buff* skb, tcp_options_received* opt_rx, int estab,
                       tcp_fastopen_cookie* foc);
u16 tcp_parse_mss_option(const tcphdr* th, u16 user_mss);

// ---- Established receive and validation (tcp_input.cpp) ----
void tcp_rcv_established(struct sock* sk, sk_buff* skb);
bool tcp_oow_rate_limited(net* net, const sk_buff* skb, int mib_idx, u32* last_oow_ack_time);
void tcp_reset(struct sock* sk, sk_buff* skb);
void tcp_done_with_error(struct sock* sk, int err);
void tcp_fin(struct sock* sk);

// ---- ACK processing (tcp_input_ack.cpp) ----
void tcp_synack_rtt_meas(struct sock* sk, request_sock* req);
void tcp_rearm_rto(struct sock* sk);
void tcp_check_space(struct sock* sk);
void tcp_sndbuf_expand(struct sock* sk);
void clean_acked_data_enable(inet_connection_sock* icsk, void (*cad)(struct sock* sk, u32 ack_seq));
void clean_acked_data_disable(inet_connection_sock* icsk);
void clean_acked_data_flush();

// ---- SACK scoreboard (tcp_input_sack.cpp) ----
void tcp_mark_skb_lost(struct sock* sk, sk_buff* skb);

// ---- Loss recovery (tcp_input_loss.cpp) ----
void tcp_enter_loss(struct sock* sk);
void tcp_enter_cwr(struct sock* sk);
void tcp_simple_retransmit(struct sock* sk);

// ---- Data reception (tcp_input_data.cpp) ----
void tcp_rcv_space_adjust(struct sock* sk);
void tcp_data_ready(struct sock* sk);

// ---- Other states (tcp_input_state.cpp) ----
// 0: the buffer was consumed; 1: the caller answers with a reset.
int tcp_rcv_state_process(struct sock* sk, sk_buff* skb);
void tcp_finish_connect(struct sock* sk, sk_buff* skb);
void tcp_init_transfer(struct sock* sk, int bpf_op, sk_buff* skb);
void tcp_initialize_rcv_mss(struct sock* sk);
u32 tcp_init_cwnd(const tcp_sock* tp, const dst_entry* dst);

// ---- Transmission (tcp_output.cpp) ----
void tcp_release_cb(struct sock* sk);
void tcp_wfree(sk_buff* skb);
// The departure of every later segment is at least now plus the user's
// transmit delay once any socket asked for one.
extern static_key tcp_tx_delay_enabled;

// ---- Write scheduling (tcp_output_write.cpp) ----
void __tcp_push_pending_frames(struct sock* sk, unsigned int cur_mss, int nonagle);
void tcp_push_one(struct sock* sk, unsigned int mss_now);
void tcp_chrono_start(struct sock* sk, tcp_chrono type);
void tcp_chrono_stop(struct sock* sk, tcp_chrono type);

// ---- Windows and MSS (tcp_output_mss.cpp) ----
void tcp_select_initial_window(const struct sock* sk, int space, u32 mss, u32* rcv_wnd, u32* window_clamp,
                               int wscale_ok, u8* rcv_wscale, u32 init_rcv_wnd);
int tcp_mtu_to_mss(struct sock* sk, int pmtu);
int tcp_mss_to_mtu(struct sock* sk, int mss);
void tcp_mtup_init(struct sock* sk);
unsigned int tcp_sync_mss(struct sock* sk, u32 pmtu);
unsigned int tcp_current_mss(struct sock* sk);

// ---- Control segments (tcp_output_ctl.cpp) ----
int tcp_connect(struct sock* sk);
sk_buff* tcp_make_synack(const struct sock* sk, dst_entry* dst, request_sock* req, tcp_fastopen_cookie* foc,
                         tcp_synack_type synack_type, sk_buff* syn_skb);
int tcp_rtx_synack(const struct sock* sk, request_sock* req);
void __tcp_send_ack(struct sock* sk, u32 rcv_nxt, u16 flags);
void tcp_send_ack(struct sock* sk);
void tcp_send_fin(struct sock* sk);
void tcp_send_active_reset(struct sock* sk, gfp_t priority);
void tcp_send_window_probe(struct sock* sk);

// ---- Timers (tcp_timer.cpp) ----
void tcp_set_keepalive(struct sock* sk, int val);
void tcp_syn_ack_timeout(const request_sock* req);
u32 tcp_clamp_probe0_to_user_timeout(const struct sock* sk, u32 when);

// ---- Congestion control (tcp_cong.cpp) ----
int tcp_validate_congestion_control(tcp_congestion_ops* ca);
int tcp_register_congestion_control(tcp_congestion_ops* ca);
void tcp_unregister_congestion_control(tcp_congestion_ops* ca);
int tcp_update_congestion_control(tcp_congestion_ops* ca, tcp_congestion_ops* old_ca);
tcp_congestion_ops* tcp_ca_find_key(u32 key);
// The key of the registered algorithm of that name (*ecn_ca: whether it
// needs ECN), or TCP_CA_UNSPEC when none is registered under it.
u32 tcp_ca_get_key_by_name(struct net* net, const char* name, bool* ecn_ca);
char* tcp_ca_get_name_by_key(u32 key, char* buffer);
// The namespace's default algorithm's name (TCP_CA_NAME_MAX bytes of room);
// setting it: 0, -ENOENT for an unknown name, -EBUSY or -EPERM.
void tcp_get_default_congestion_control(struct net* net, char* name);
int tcp_set_default_congestion_control(struct net* net, const char* name);
// The names of all registered algorithms, or of those a user may choose,
// separated by single blanks, in at most maxlen bytes.
void tcp_get_available_congestion_control(char* buf, size_t maxlen);
void tcp_get_allowed_congestion_control(char* buf, size_t maxlen);
// Replaces the allowed list by the blank-separated names of val (which it
// may change): 0, -ENOENT for an unknown name, -ENOMEM.
int tcp_set_allowed_congestion_control(char* val);
void tcp_assign_congestion_control(struct sock* sk);
void tcp_init_congestion_control(struct sock* sk);
void tcp_cleanup_congestion_control(struct sock* sk);
int tcp_set_congestion_control(struct sock* sk, const char* name, bool load, bool cap_net_admin);
void tcp_set_ca_state(struct sock* sk, u8 ca_state);
u32 tcp_slow_start(tcp_sock* tp, u32 acked);
void tcp_cong_avoid_ai(tcp_sock* tp, u32 w, u32 acked);
u32 tcp_reno_ssthresh(struct sock* sk);
void tcp_reno_cong_avoid(struct sock* sk, u32 ack, u32 acked);
u32 tcp_reno_undo_cwnd(struct sock* sk);

// ---- Delivery rate (tcp_rate.cpp) ----
void tcp_rate_check_app_limited(struct sock* sk);

// ---- Protective load balancing (tcp_plb.cpp) ----
void tcp_plb_update_state(const struct sock* sk, tcp_plb_state* plb, int cong_ratio);
void tcp_plb_check_rehash(struct sock* sk, tcp_plb_state* plb);
void tcp_plb_update_state_upon_rto(struct sock* sk, tcp_plb_state* plb);

// ---- IPv4 receive (tcp_ipv4.cpp) ----
int tcp_v4_rcv(sk_buff* skb);
int tcp_v4_do_rcv(struct sock* sk, sk_buff* skb);
// True when the segment was dropped (*reason set), false when queued.
bool tcp_add_backlog(struct sock* sk, sk_buff* skb, skb_drop_reason* reason);
int tcp_v4_early_demux(sk_buff* skb);
void inet_sk_rx_dst_set(struct sock* sk, const sk_buff* skb);
int tcp_filter(struct sock* sk, sk_buff* skb);
// Verifies a received segment's checksum unless it is known good (the
// sum of its pseudo-header is in skb->csum): true when it is bad.
bool tcp_checksum_complete(sk_buff* skb);

// ---- IPv4 tables and connect (tcp_ipv4.cpp) ----
int tcp_v4_init_sock(struct sock* sk);
void tcp_v4_destroy_sock(struct sock* sk);
int tcp_v4_connect(struct sock* sk, sockaddr* uaddr, int addr_len);
void tcp_v4_send_check(struct sock* sk, sk_buff* skb);
void __tcp_v4_send_check(sk_buff* skb, be32 saddr, be32 daddr);
int tcp_v4_conn_request(struct sock* sk, sk_buff* skb);
struct sock* tcp_v4_syn_recv_sock(const struct sock* sk, sk_buff* skb, request_sock* req, dst_entry* dst,
                                  request_sock* req_unhash, bool* own_req,
                                  void (*opt_child_init)(struct sock* newsk, const struct sock* sk));
u16 tcp_v4_get_syncookie(struct sock* sk, iphdr* iph, tcphdr* th, u32* cookie);
bool tcp_stream_memory_free(const struct sock* sk, int wake);

// ---- IPv4 resets and ICMP errors (tcp_ipv4_err.cpp) ----
void tcp_v4_send_reset(const struct sock* sk, sk_buff* skb);
int tcp_v4_err(sk_buff* skb, u32 info);
void tcp_v4_mtu_reduced(struct sock* sk);
void tcp_ld_RTO_revert(struct sock* sk, u32 seq);
void tcp_req_err(struct sock* sk, u32 seq, bool abort);
int tcp_twsk_unique(struct sock* sk, struct sock* sktw, void* twp);

// ---- /proc/net/tcp (tcp_ipv4_proc.cpp) ----
// What a file over the TCP socket walk lists: its proc entry's data.
struct tcp_seq_afinfo {
    unsigned short family;
};
// The walk over the namespace's TCP sockets of the file's family, and room
// for its iterator state (the private size of the file).
constexpr unsigned TCP_SEQ_ITER_SIZE = 32;
void* tcp_seq_start(seq_file* seq, loff_t* pos);
void* tcp_seq_next(seq_file* seq, void* v, loff_t* pos);
void tcp_seq_stop(seq_file* seq, void* v);
// The line number of the entry being shown.
int tcp_seq_num(seq_file* seq);
// Clock ticks until expires, 0 once it has passed.
long tcp_seq_ticks_left(unsigned long expires);
// A full socket's line from its state on: the queues, the timer, the
// retransmissions, the owner, the inode, the timeouts, the window and the
// threshold (or, for a listener, its Fast Open queue limit).
void tcp_seq_show_sock_state(seq_file* f, struct sock* sk);
// The per-namespace /proc/net/tcp files (IPv4 start-up).
int tcp4_proc_init();
void tcp4_proc_exit();

// ---- Per-namespace state (tcp_ipv4_net.cpp) ----
void tcp_v4_init();
// The buckets of the established hash the namespace uses; *shared: it is
// the global one.
unsigned int tcp_ehash_buckets(const struct net* net, bool* shared);

// ---- Passive open (tcp_conn_request.cpp, tcp_minisocks.cpp) ----
int tcp_conn_request(request_sock_ops* rsk_ops, const tcp_request_sock_ops* af_ops, struct sock* sk, sk_buff* skb);
struct sock* tcp_check_req(struct sock* sk, sk_buff* skb, request_sock* req, bool fastopen, bool* lost_race);
struct sock* tcp_create_openreq_child(const struct sock* sk, request_sock* req, sk_buff* skb);
void tcp_openreq_init_rwin(request_sock* req, const struct sock* sk_listener, const dst_entry* dst);
void tcp_ca_openreq_child(struct sock* sk, const dst_entry* dst);
int tcp_child_process(struct sock* parent, struct sock* child, sk_buff* skb);

// ---- TIME_WAIT (tcp_minisocks.cpp) ----
void tcp_time_wait(struct sock* sk, int state, int timeo);
tcp_tw_status tcp_timewait_state_process(inet_timewait_sock* tw, sk_buff* skb, const tcphdr* th);
void tcp_twsk_destructor(struct sock* sk);
void tcp_twsk_purge(list_head* net_exit_list);

ORVEK_C_END

// ---- SYN cookies: the cookie of either family (its address type and keyed
// hash as parameters) ----
constexpr u32 TCP_COOKIEBITS = 24;
constexpr u32 TCP_COOKIEMASK = (1u << TCP_COOKIEBITS) - 1;
constexpr unsigned long TCP_SYNCOOKIE_PERIOD = 6000;  // one minute
// The cookie clock: minutes of jiffies.
inline u32 tcp_cookie_time() { return u32(get_jiffies_64() / TCP_SYNCOOKIE_PERIOD); }
// A family's keyed hash of the connection's addresses and ports with the
// cookie clock (count) under key c (0 or 1).
template <typename Addr>
using tcp_cookie_hash_fn = u32 (*)(Addr saddr, Addr daddr, be16 sport, be16 dport, u32 count, int c);
// The cookie for the SYN's sequence sseq carrying data (below 2^24).
template <typename Addr, tcp_cookie_hash_fn<Addr> hash>
u32 tcp_make_syn_cookie(Addr saddr, Addr daddr, be16 sport, be16 dport, u32 sseq, u32 data)
{
    u32 count = tcp_cookie_time();
    return hash(saddr, daddr, sport, dport, 0, 0) + sseq + (count << TCP_COOKIEBITS) +
           ((hash(saddr, daddr, sport, dport, count, 1) + data) & TCP_COOKIEMASK);
}
// The data of a cookie no older than the previous minute, or a value at
// or above 2^24 (u32(-1)) for a cookie that is older.
template <typename Addr, tcp_cookie_hash_fn<Addr> hash>
u32 tcp_check_syn_cookie(u32 cookie, Addr saddr, Addr daddr, be16 sport, be16 dport, u32 sseq)
{
    u32 count = tcp_cookie_time();
    cookie -= hash(saddr, daddr, sport, dport, 0, 0) + sseq;
    u32 diff = (count - (cookie >> TCP_COOKIEBITS)) & (u32(-1) >> TCP_COOKIEBITS);
    if (diff >= 2)
        return u32(-1);
    return (cookie - hash(saddr, daddr, sport, dport, count - diff, 1)) & TCP_COOKIEMASK;
}

ORVEK_C_BEGIN

// ---- SYN cookies (syncookies.cpp) ----
u32 __cookie_v4_init_sequence(const iphdr* iph, const tcphdr* th, u16* mssp);
u32 cookie_v4_init_sequence(const sk_buff* skb, u16* mss);
int __cookie_v4_check(const iphdr* iph, const tcphdr* th, u32 cookie);
u64 cookie_init_timestamp(request_sock* req, u64 now);
bool cookie_timestamp_decode(const net* net, tcp_options_received* tcp_opt);
bool cookie_ecn_ok(const tcp_options_received* opt, const net* net, const dst_entry* dst);
// The window of a request rebuilt from a cookie, chosen again as its
// SYN-ACK did (clamp, receive window and scale) for the route dst.
void cookie_select_window(const struct sock* sk, request_sock* req, const dst_entry* dst);
request_sock* cookie_tcp_reqsk_alloc(const request_sock_ops* ops, const tcp_request_sock_ops* af_ops,
                                     struct sock* sk, sk_buff* skb);
// A request made from a cookie's ACK (skb, to the listener sk), with what
// both families fill in alike: its sequence numbers and the cookie, the
// MSS, the ports, the mark and the options the ACK echoed (tcp_opt). Null
// without memory.
request_sock* cookie_tcp_req_make(const request_sock_ops* ops, const tcp_request_sock_ops* af_ops, struct sock* sk,
                                  sk_buff* skb, int mss, const tcp_options_received* tcp_opt);
// The interface a cookie's child is bound to: the listener's, else (with
// tcp_l3mdev_accept) the master of the one the ACK came in on.
int cookie_bound_dev_if(const struct sock* sk, const sk_buff* skb);
struct sock* tcp_get_cookie_sock(struct sock* sk, sk_buff* skb, request_sock* req, dst_entry* dst, u32 tsoff);
struct sock* cookie_v4_check(struct sock* sk, sk_buff* skb);
u16 tcp_get_syncookie_mss(request_sock_ops* rsk_ops, const tcp_request_sock_ops* af_ops, struct sock* sk,
                          tcphdr* th);
// Records that the listener's request queue overflowed now (in its
// reuse-port group when it has one), at most once a second.
void tcp_synq_overflow(const struct sock* sk);
// Whether the listener has had no overflow in the last two minutes (a
// second's slack before the stamp), so no cookie of it can be valid.
bool tcp_synq_no_recent_overflow(const struct sock* sk);

// ---- Fast Open (tcp_fastopen.cpp) ----
// Installs the primary and (when not null) the backup Fast Open key of the
// namespace (sk null) or of a listener: 0 or -ENOMEM.
int tcp_fastopen_reset_cipher(struct net* net, struct sock* sk, const void* primary_key, const void* backup_key);
// Copies the keys in use (TCP_FASTOPEN_KEY_LENGTH bytes each, primary
// first) into key; the number copied, 0 when none is installed.
int tcp_fastopen_get_cipher(struct net* net, struct sock* sk, u64* key);
void tcp_fastopen_init_key_once(struct net* net);
void tcp_fastopen_destroy_cipher(struct sock* sk);
void tcp_fastopen_ctx_destroy(struct net* net);
struct sock* tcp_try_fastopen(struct sock* sk, sk_buff* skb, request_sock* req, tcp_fastopen_cookie* foc,
                              const dst_entry* dst);
void tcp_fastopen_add_skb(struct sock* sk, sk_buff* skb);
bool tcp_fastopen_defer_connect(struct sock* sk, int* err);
bool tcp_fastopen_cookie_check(struct sock* sk, u16* mss, tcp_fastopen_cookie* cookie);
void tcp_fastopen_active_disable(struct sock* sk);
bool tcp_fastopen_active_should_disable(struct sock* sk);
void tcp_fastopen_active_disable_ofo_check(struct sock* sk);
void tcp_fastopen_active_detect_blackhole(struct sock* sk, bool expired);

// ---- Metrics cache (tcp_metrics.cpp) ----
void tcp_update_metrics(struct sock* sk);
void tcp_init_metrics(struct sock* sk);
bool tcp_peer_is_proven(request_sock* req, dst_entry* dst);
void tcp_fastopen_cache_get(struct sock* sk, u16* mss, tcp_fastopen_cookie* cookie);
void tcp_fastopen_cache_set(struct sock* sk, u16 mss, tcp_fastopen_cookie* cookie, bool syn_lost, u16 try_exp);
void tcp_metrics_init();
// The generic-netlink family "tcp_metrics" (registered by tcp_metrics_init).
extern genl_family tcp_metrics_nl_family;

// ---- Offloads (tcp_offload.cpp) ----
sk_buff* tcp_gso_segment(sk_buff* skb, netdev_features_t features);
sk_buff* tcp_gro_receive(list_head* head, sk_buff* skb, tcphdr* th);
int tcp_gro_complete(sk_buff* skb);
// The held packet of skb's flow (same ports, still a candidate), or null.
sk_buff* tcp_gro_lookup(list_head* head, tcphdr* th);
// The TCP header of a packet being merged, pulled into reach; null when
// it is short or malformed.
tcphdr* tcp_gro_pull_header(sk_buff* skb);
// Registers the IPv4 TCP offload (segmentation, aggregation) for protocol 6.
int tcpv4_offload_init();
ORVEK_C_END

// A family's table of the MSS values a cookie encodes, in rising order:
// the index of the largest value at most *mssp (the first at the least),
// *mssp lowered to it.
template <size_t N> u32 tcp_cookie_mss_index(const u16 (&msstab)[N], u16* mssp)
{
    u32 mssind = N - 1;
    for (; mssind; mssind--)
        if (*mssp >= msstab[mssind])
            break;
    *mssp = msstab[mssind];
    return mssind;
}

// The MSS of a decoded cookie's index, 0 for an index out of the table.
template <size_t N> int tcp_cookie_mss_of(const u16 (&msstab)[N], u32 mssind)
{
    return mssind < N ? msstab[mssind] : 0;
}

// The segment that may end a SYN cookie handshake on the listener sk,
// written once for both families: an ACK carrying a cookie the family's
// check(skb, cookie) accepts (the MSS it encodes, else 0), its options
// parsed and its timestamp echo corrected by the family's offset
// ts_off(net, skb); then the request rebuilt (its addresses, options and
// interface by fill(req, sk, skb)), routed by route(sk, skb, req, &fl)
// (a counted route, or null) and made a child, which adopt(child, fl)
// gives what it keeps of the flow. sk when the segment is no cookie's ACK
// (the listener takes it as it is), the child, or null when it is dropped.
template <typename Family> struct sock* cookie_check_with(struct sock* sk, sk_buff* skb)
{
    const tcphdr* th = tcp_hdr(skb);
    const struct net* net = sock_net(sk);
    if (!READ_ONCE(net->ipv4.sysctl_tcp_syncookies) || !(th->flags & TCPHDR_ACK) || (th->flags & TCPHDR_RST))
        return sk;
    if (tcp_synq_no_recent_overflow(sk))
        return sk;
    int mss = Family::check(skb, be32_to_cpu(th->ack_seq) - 1);
    if (!mss)
        return sk;
    tcp_options_received tcp_opt;
    memset(&tcp_opt, 0, sizeof(tcp_opt));
    tcp_parse_options(net, skb, &tcp_opt, 0, nullptr);
    u32 tsoff = 0;
    if (tcp_opt.saw_tstamp && tcp_opt.rcv_tsecr) {
        tsoff = Family::ts_off(net, skb);
        tcp_opt.rcv_tsecr -= tsoff;
    }
    if (!cookie_timestamp_decode(net, &tcp_opt))
        return sk;

    // The cookie is good: from here on a failure drops the segment.
    request_sock* req = cookie_tcp_req_make(Family::request_ops(), Family::af_ops(), sk, skb, mss, &tcp_opt);
    if (!req)
        return nullptr;
    Family::fill(req, sk, skb);
    typename Family::flow fl;
    dst_entry* dst = Family::route(sk, skb, req, &fl);
    if (!dst) {
        reqsk_free(req);
        return nullptr;
    }
    cookie_select_window(sk, req, dst);
    tcp_rsk(req)->ecn_ok = cookie_ecn_ok(&tcp_opt, net, dst);
    struct sock* child = tcp_get_cookie_sock(sk, skb, req, dst, tsoff);
    if (child)
        Family::adopt(child, fl);
    return child;
}

// A received segment counted on its connection: at least one segment, and
// data segments when it carries payload.
inline void tcp_segs_in(tcp_sock* tp, const sk_buff* skb)
{
    u16 segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
    tp->segs_in += segs;
    if (skb->len > tcp_hdrlen(skb))
        tp->data_segs_in += segs;
}
// A dropped segment counted on its socket: each segment of an aggregate.
inline void tcp_drops_add(struct sock* sk, const sk_buff* skb)
{
    u16 segs = skb_shinfo(skb)->gso_segs;
    atomic_add(segs ? segs : 1, &sk->sk_drops);
}

// ---- ICMP errors about a connection's segments (either family) ----

// Whether an error about sk's segment of sequence seq is passed over: the
// socket closed, the message came from farther than the socket takes
// (below_min_hops), or the segment is outside the unacknowledged window.
inline bool tcp_err_ignored(const struct sock* sk, u32 seq, bool below_min_hops)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (sk->sk_state == TCP_CLOSE || below_min_hops)
        return true;
    return sk->sk_state != TCP_LISTEN && !between(seq, tcp_err_una(tp), tp->snd_nxt);
}

// Whether the socket an ICMP error's quoted segment names (sk, the
// lookup's result) goes on to take it: no socket ends it with -ENOENT, a
// TIME_WAIT minisocket (released) with 0, in *ret.
inline bool tcp_err_sock_takes(struct sock* sk, int* ret)
{
    *ret = -ENOENT;
    if (!sk)
        return false;
    *ret = 0;
    if (sk->sk_state == TCP_TIME_WAIT) {
        inet_twsk_put(inet_twsk(sk));
        return false;
    }
    return true;
}

// The rest of an ICMP error about sk's segment of sequence seq (sk
// counted): under the socket's bottom-half lock, handle() acts on it
// unless it is passed over (tcp_err_ignored); then the reference goes. 0.
template <typename Handle> int tcp_err_on_sock(struct sock* sk, u32 seq, bool below_min_hops, Handle handle)
{
    bh_lock_sock(sk);
    if (!tcp_err_ignored(sk, seq, below_min_hops))
        handle();
    bh_unlock_sock(sk);
    sock_put(sk);
    return 0;
}

// A redirect for the connection: its cached route (cookie) learns it,
// unless a user owns the socket.
inline void tcp_err_redirect(struct sock* sk, sk_buff* skb, u32 cookie)
{
    if (sock_owned_by_user(sk))
        return;
    dst_entry* dst = __sk_dst_check(sk, cookie);
    if (dst && dst->family_ops->redirect)
        dst->family_ops->redirect(dst, sk, skb);
}

// A smaller path MTU for the connection: applied now by reduced(sk), or
// by the owner on release (with a reference for it).
inline void tcp_err_mtu(struct sock* sk, u32 mtu, void (*reduced)(struct sock* sk))
{
    WRITE_ONCE(tcp_sk(sk)->mtu_info, mtu);
    if (!sock_owned_by_user(sk))
        reduced(sk);
    else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &sk->sk_tsq_flags))
        sock_hold(sk);
}

// Delivers the error err to sk: a connecting socket (but a Fast Open child
// whose request still waits, handled as established) ends with it once
// queue_error() queued it for the error queue; any other reports it when
// it asks for errors (recverr), else keeps it soft.
template <typename QueueError> void tcp_err_deliver(struct sock* sk, int err, bool recverr, QueueError queue_error)
{
    const request_sock* fastopen = tcp_sk(sk)->fastopen_rsk;
    if ((sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV) && !(fastopen && !fastopen->child)) {
        queue_error();
        if (!sock_owned_by_user(sk))
            tcp_done_with_error(sk, err);
        else
            WRITE_ONCE(sk->sk_err_soft, err);
        return;
    }
    if (!sock_owned_by_user(sk) && recverr) {
        WRITE_ONCE(sk->sk_err, err);
        sk_error_report(sk);
    } else {
        WRITE_ONCE(sk->sk_err_soft, err);
    }
}

// Stops the pacing and compressed-ACK timers (each drops the reference it
// held when cancelled before firing) and the connection's timers.
inline void tcp_clear_xmit_timers(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (hrtimer_try_to_cancel(&tp->pacing_timer) == 1)
        __sock_put(sk);
    if (hrtimer_try_to_cancel(&tp->compressed_ack_timer) == 1)
        __sock_put(sk);
    inet_csk_clear_xmit_timers(sk);
}

// Ends the Fast Open request of a server child (reset: it ended in a reset).
inline void tcp_reqsk_fastopen_remove(struct sock* sk, request_sock* req, bool reset)
{
    struct sock* lsk = req->rsk_listener;
    reqsk_fastopen_remove(sk, req, reset, &inet_csk(lsk)->accept_queue, &tcp_sk(sk)->fastopen_rsk);
}

// Sends what the write queue holds, as far as the windows allow.
inline void tcp_push_pending_frames(struct sock* sk)
{
    if (tcp_send_head(sk))
        __tcp_push_pending_frames(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle);
}

}  // namespace orvek
