// Request socks: connection requests a listener keeps until they become full
// socks, the listener's request queue with its accept queue and the
// fast-open queue with its list of requests that ended in a reset, and the
// TCP request sock with the address-family operations that build its
// replies.
//
// A request sock begins with the common header every sock has (state
// TCP_NEW_SYN_RECV), so one established lookup finds it; its reference count
// is the header's sk_refcnt, its listener the header's rsk_listener (one
// reference held, none for a SYN-cookie request), the interface the SYN
// came in on the header's bound-device index.
//
// References: a request hashed by inet_csk_reqsk_queue_hash_add starts with
// 3 (the established chain, its timer, its creator); one on the accept queue
// queued by a migration or a SYN cookie has 1. The last reference frees it.
//
// Locking: both queue locks are bottom-half disabled sections on this
// single-CPU build; the fast-open queue changes with bottom halves disabled.
#pragma once

#include <orvek/atomic.h>
#include <orvek/flow.h>
#include <orvek/sock.h>
#include <orvek/timer.h>

namespace orvek {

struct dst_entry;
struct ip_opts_rcu;
struct request_sock;
struct tcp_fastopen_cookie;
struct tcp_fastopen_context;

// The request-sock operations of a protocol; proto_register fills slab and
// slab_name.
struct request_sock_ops {
    int family;
    unsigned int obj_size;
    kmem_cache* slab;
    char* slab_name;
    // Resends the SYN-ACK: 0 or an error.
    int (*rtx_syn_ack)(const struct sock* sk, request_sock* req);
    void (*send_ack)(const struct sock* sk, sk_buff* skb, request_sock* req);
    void (*send_reset)(const struct sock* sk, sk_buff* skb);
    void (*destructor)(request_sock* req);
    void (*syn_ack_timeout)(const request_sock* req);
};

struct request_sock : sock_common {
    u32 rsk_rcv_wnd;  // window offered in the SYN-ACK; 0 until chosen
    u32 rsk_window_clamp;
    request_sock* dl_next;  // accept queue or the fast-open reset list
    u16 mss;
    u8 num_retrans;  // SYN-ACKs retransmitted
    u8 syncookie : 1;
    u8 num_timeout : 7;  // firings of the request timer
    u32 ts_recent;
    timer rsk_timer;  // pinned
    const request_sock_ops* rsk_ops;
    struct sock* child;  // once created
    void* saved_syn;     // the SYN's headers (TCP_SAVE_SYN), or null
    u32 secid;
    u32 peer_secid;
    u32 req_timeout;  // base retransmission timeout, jiffies
};

// The fast-open state of a listener's queue.
struct fastopen_queue {
    request_sock* rskq_rst_head;  // requests kept after a reset
    request_sock* rskq_rst_tail;
    int fastopen_qlen;
    int fastopen_max_qlen;  // 0: Fast Open off for this listener
    // The listener's own key context (takes precedence over the
    // namespace's), RCU-managed, or null.
    tcp_fastopen_context* fastopen_ctx;
};

// A listener's request and accept queue (`accept_queue` of the connection
// sock).
struct request_sock_queue {
    u8 rskq_defer_accept;  // TCP_DEFER_ACCEPT in SYN-ACK retransmissions; 0 off
    u32 synflood_warned;
    atomic_t qlen;   // pending requests
    atomic_t young;  // pending requests whose timer has not fired
    // Requests whose child is established and waits for accept().
    request_sock* rskq_accept_head;
    request_sock* rskq_accept_tail;
    fastopen_queue fastopenq;
};

constexpr unsigned long TCP_FASTOPEN_RST_PARK_TICKS = 6000;  // 60 s

inline struct sock* req_to_sk(request_sock* req) { return reinterpret_cast<sock*>(static_cast<sock_common*>(req)); }
inline request_sock* inet_reqsk(const struct sock* sk)
{
    return const_cast<request_sock*>(static_cast<const request_sock*>(static_cast<const sock_common*>(sk)));
}

// ---- The TCP request sock ----

struct tcp_request_sock_ops;

// The request of a TCP passive open. Addresses and ports are the common
// header's: remote address sk_daddr, local address sk_rcv_saddr, remote
// port sk_dport (network order), local port sk_num (host order), and for
// IPv6 sk_v6_daddr and sk_v6_rcv_saddr.
struct tcp_request_sock : request_sock {
    u64 req_cookie;  // the socket cookie handed to the child; 0 at allocation
    u16 snd_wscale : 4;
    u16 rcv_wscale : 4;
    u16 tstamp_ok : 1;
    u16 sack_ok : 1;
    u16 wscale_ok : 1;
    u16 ecn_ok : 1;
    u16 acked : 1;  // a bare ACK was received and dropped
    u16 no_srccheck : 1;
    u16 smc_ok : 1;
    u32 req_mark;
    ip_opts_rcu* ip_opt;  // options of the SYN echoed in replies
    const tcp_request_sock_ops* af_specific;
    u64 snt_synack;  // µs of the first SYN-ACK; 0 when not recorded
    bool tfo_listener;  // the request belongs to a Fast Open child
    u32 txhash;         // random, never 0
    u32 rcv_isn;
    u32 snt_isn;
    u32 ts_off;
    u32 last_oow_ack_time;
    u32 rcv_nxt;  // rcv_isn + 1
    u8 syn_tos;
    // IPv6: the SYN kept for its options, and the options to echo.
    sk_buff* pktopts;
    void* ipv6_opt;
};

inline tcp_request_sock* tcp_rsk(const request_sock* req)
{
    return const_cast<tcp_request_sock*>(static_cast<const tcp_request_sock*>(req));
}

// The address-family operations of a TCP request (tcp_request_sock_ipv4_ops
// for IPv4).
struct tcp_request_sock_ops {
    u16 mss_clamp;
    // The SYN-cookie ISN for a SYN, *mss lowered to a table value.
    u32 (*cookie_init_seq)(const sk_buff* skb, u16* mss);
    // The SYN-ACK route (fl filled), or null.
    dst_entry* (*route_req)(const struct sock* sk, sk_buff* skb, flowi_any* fl, request_sock* req, u32 tw_isn);
    u32 (*init_seq)(const sk_buff* skb);
    u32 (*init_ts_off)(const net* net, const sk_buff* skb);
    // 0, or a negative error.
    int (*send_synack)(const struct sock* sk, dst_entry* dst, flowi_any* fl, request_sock* req,
                       tcp_fastopen_cookie* foc, int synack_type, sk_buff* syn_skb);
};

ORVEK_C_BEGIN
// Clears the accept-queue head, the fast-open reset list and count.
void reqsk_queue_alloc(request_sock_queue* queue);
// The request's child no longer needs it: parks it when it ended in a reset
// on a live listener, else drops it (unless a child is still unaccepted).
// The listener's request queue is found through listener_queue.
void reqsk_fastopen_remove(struct sock* child, request_sock* req, bool reset, request_sock_queue* queue,
                           request_sock** child_fastopen_rsk);
void __reqsk_free(request_sock* req);
ORVEK_C_END

inline void reqsk_free(request_sock* req)
{
    WARN_ON_ONCE(refcount_read(&req->sk_refcnt) != 0);
    __reqsk_free(req);
}

inline void reqsk_put(request_sock* req)
{
    if (refcount_dec_and_test(&req->sk_refcnt))
        reqsk_free(req);
}

}  // namespace orvek
