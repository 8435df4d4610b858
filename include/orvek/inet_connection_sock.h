// The connection socket: the part of a TCP socket that the listening,
// binding and timer machinery shares with every connection-oriented inet
// transport. It holds the listener's request and accept queue, the bind
// buckets the socket is bound through, the retransmission, delayed-ACK and
// keepalive timers (the keepalive timer is the sock's own sk_timer), the
// congestion-control and upper-layer-protocol attachments and the delayed-ACK
// and MTU-probing state; and the address-family operations through which
// TCP reaches IPv4 or IPv6.
//
// Locking: every field is owned by the holder of the socket lock (process
// context through lock_sock, or softirq context while no process owns the
// socket). Timer handlers that find the socket owned defer their work to
// tcp_release_cb. Fields that other code reads without the lock
// (syn_retries, user_timeout) are written with single stores.
#pragma once

#include <orvek/compiler.h>
#include <orvek/flow.h>
#include <orvek/inet_sock.h>
#include <orvek/net_namespace.h>
#include <orvek/request_sock.h>
#include <orvek/sock.h>
#include <orvek/sockptr.h>
#include <orvek/string.h>
#include <orvek/timer.h>
#include <orvek/types.h>

namespace orvek {

struct dst_entry;
struct inet_bind_bucket;
struct inet_bind2_bucket;
struct tcp_congestion_ops;
struct tcp_ulp_ops;

// The operations of an address family beneath a connection socket
// (ipv4_specific for IPv4, ipv6_specific and ipv6_mapped for IPv6).
struct inet_connection_sock_af_ops {
    // Sends a built segment through the network layer: 0 or an error.
    int (*queue_xmit)(struct sock* sk, sk_buff* skb, flowi_any* fl);
    // Prepares the segment's checksum for offload.
    void (*send_check)(struct sock* sk, sk_buff* skb);
    // Revalidates or renews the socket's cached route: 0 or an error.
    int (*rebuild_header)(struct sock* sk);
    // Caches the input route of a received segment in the socket.
    void (*sk_rx_dst_set)(struct sock* sk, const sk_buff* skb);
    // Handles a SYN to a listener: always 0 (the caller frees the SYN).
    int (*conn_request)(struct sock* sk, sk_buff* skb);
    // Creates the child of a completed passive open, or null. The optional
    // callback initialises the child (child, listener) once it has its
    // route's capabilities, before congestion control and the MSS.
    struct sock* (*syn_recv_sock)(const struct sock* sk, sk_buff* skb, request_sock* req, dst_entry* dst,
                                  request_sock* req_unhash, bool* own_req,
                                  void (*opt_child_init)(struct sock* newsk, const struct sock* sk));
    u16 net_header_len;
    u16 net_frag_header_len;
    u16 sockaddr_len;
    int (*setsockopt)(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen);
    int (*getsockopt)(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen);
    // Writes the peer's address for getpeername-like callers.
    void (*addr2sockaddr)(struct sock* sk, sockaddr* uaddr);
    // Applies an MTU learnt while the socket was owned.
    void (*mtu_reduced)(struct sock* sk);
};

// Events of the retransmission timer (`pending`); 2 is the delayed-ACK
// timer's and lives in ack.pending only.
enum : u8 {
    ICSK_TIME_RETRANS = 1,
    ICSK_TIME_DACK = 2,
    ICSK_TIME_PROBE0 = 3,
    ICSK_TIME_LOSS_PROBE = 5,
    ICSK_TIME_REO_TIMEOUT = 6,
};

// Bits of ack.pending.
enum : u8 {
    ICSK_ACK_SCHED = 1,
    ICSK_ACK_TIMER = 2,
    ICSK_ACK_PUSHED = 4,
    ICSK_ACK_PUSHED2 = 8,
    ICSK_ACK_NOW = 16,
    ICSK_ACK_NOMEM = 32,
};

// The size of the congestion control's private area.
constexpr unsigned ICSK_CA_PRIV_SIZE = 104;

struct inet_connection_sock {
    inet_sock icsk_inet;
    // A listener's request and accept queue; cleared in a clone.
    request_sock_queue accept_queue;
    inet_bind_bucket* bind_bucket;
    inet_bind2_bucket* bind2_bucket;
    // Expiry (jiffies) of the event pending on retransmit_timer.
    unsigned long timeout;
    timer retransmit_timer;
    timer delack_timer;
    u32 rto;         // jiffies
    u32 rto_min;     // jiffies
    u32 delack_max;  // jiffies
    u32 pmtu_cookie;
    const tcp_congestion_ops* ca_ops;
    const inet_connection_sock_af_ops* af_ops;
    const tcp_ulp_ops* ulp_ops;
    void* ulp_data;
    void (*clean_acked)(struct sock* sk, u32 acked_seq);
    unsigned int (*sync_mss)(struct sock* sk, u32 pmtu);
    u8 ca_state : 5;
    u8 ca_initialized : 1;
    u8 ca_setsockopt : 1;
    u8 ca_dst_locked : 1;
    u8 retransmits;
    u8 pending;
    u8 backoff;
    u8 syn_retries;  // 0: the namespace's default
    u8 probes_out;
    u16 ext_hdr_len;
    struct {
        u8 pending;  // ICSK_ACK_*
        u8 quick;
        u8 pingpong;
        u8 retry;
        u32 ato;      // jiffies
        unsigned long timeout;
        u32 lrcvtime;
        u16 last_seg_size;
        u16 rcv_mss;
    } ack;
    struct {
        int search_high;
        int search_low;
        u32 probe_size : 31;
        u32 enabled : 1;
        u32 probe_timestamp;
    } mtup;
    u32 probes_tstamp;
    u32 user_timeout;  // ms
    alignas(8) u64 ca_priv[ICSK_CA_PRIV_SIZE / sizeof(u64)];
};
static_assert(sizeof(inet_connection_sock::ca_priv) == ICSK_CA_PRIV_SIZE);

inline inet_connection_sock* inet_csk(const struct sock* sk)
{
    return const_cast<inet_connection_sock*>(reinterpret_cast<const inet_connection_sock*>(sk));
}

// The congestion control's private area, as its own record type.
template <typename T>
inline T* inet_csk_ca(const struct sock* sk)
{
    static_assert(sizeof(T) <= ICSK_CA_PRIV_SIZE);
    return reinterpret_cast<T*>(inet_csk(sk)->ca_priv);
}

// Interactive mode: enough pingpong exchanges for the namespace's threshold.
inline bool inet_csk_in_pingpong_mode(const struct sock* sk)
{
    return inet_csk(sk)->ack.pingpong >= READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh);
}
inline void inet_csk_schedule_ack(struct sock* sk) { inet_csk(sk)->ack.pending |= ICSK_ACK_SCHED; }
inline bool inet_csk_ack_scheduled(const struct sock* sk) { return inet_csk(sk)->ack.pending & ICSK_ACK_SCHED; }
inline void inet_csk_delack_init(struct sock* sk) { memset(&inet_csk(sk)->ack, 0, sizeof(inet_csk(sk)->ack)); }
inline bool inet_csk_has_ulp(const struct sock* sk) { return inet_test_bit(INET_FLAGS_IS_ICSK, sk) && inet_csk(sk)->ulp_ops; }
inline u32 inet_csk_reqsk_queue_len(const struct sock* sk) { return u32(atomic_read(&inet_csk(sk)->accept_queue.qlen)); }
inline u32 inet_csk_reqsk_queue_young(const struct sock* sk)
{
    return u32(atomic_read(&inet_csk(sk)->accept_queue.young));
}

// The accept queue's length (sk_ack_backlog) against the listen() backlog.
inline void sk_acceptq_added(struct sock* sk) { WRITE_ONCE(sk->sk_ack_backlog, sk->sk_ack_backlog + 1); }
inline void sk_acceptq_removed(struct sock* sk) { WRITE_ONCE(sk->sk_ack_backlog, sk->sk_ack_backlog - 1); }
inline bool sk_acceptq_is_full(const struct sock* sk)
{
    return READ_ONCE(sk->sk_ack_backlog) > READ_ONCE(sk->sk_max_ack_backlog);
}

// Arms the retransmission timer for the event what (or the delayed-ACK
// timer for ICSK_TIME_DACK) when jiffies from now, at most max_when.
inline void inet_csk_reset_xmit_timer(struct sock* sk, int what, unsigned long when, unsigned long max_when)
{
    inet_connection_sock* icsk = inet_csk(sk);
    if (when > max_when)
        when = max_when;
    if (what == ICSK_TIME_DACK) {
        icsk->ack.pending |= ICSK_ACK_TIMER;
        icsk->ack.timeout = jiffies + when;
        sk_reset_timer(sk, &icsk->delack_timer, icsk->ack.timeout);
        return;
    }
    icsk->pending = u8(what);
    icsk->timeout = jiffies + when;
    sk_reset_timer(sk, &icsk->retransmit_timer, icsk->timeout);
}
// Cancels the event what: the retransmission timer's pending event, or the
// delayed ACK. Only the state is cleared: a timer still queued finds no
// event when it runs (its handler does nothing then) and is usually pushed
// on by the next arming first, which costs less than a stop and a fresh
// start on every ACK. Teardown stops the timers (inet_csk_clear_xmit_timers).
inline void inet_csk_clear_xmit_timer(struct sock* sk, int what)
{
    inet_connection_sock* icsk = inet_csk(sk);
    if (what == ICSK_TIME_DACK) {
        icsk->ack.pending = 0;
        icsk->ack.retry = 0;
        return;
    }
    icsk->pending = 0;
}

ORVEK_C_BEGIN
// ---- Timers ----
// Sets up the three timers with the handlers; pending and ack.pending 0.
void inet_csk_init_xmit_timers(struct sock* sk, void (*retransmit_handler)(timer*), void (*delack_handler)(timer*),
                               void (*keepalive_handler)(timer*));
// Clears pending and ack.pending and stops the three timers (each stop
// drops the reference its timer held); the _sync form waits for a running
// handler.
void inet_csk_clear_xmit_timers(struct sock* sk);
void inet_csk_clear_xmit_timers_sync(struct sock* sk);
void inet_csk_delete_keepalive_timer(struct sock* sk);
// Arms the keepalive timer at now + len jiffies.
void inet_csk_reset_keepalive_timer(struct sock* sk, unsigned long len);

// ---- Children, destruction and routes ----
// The child of a completed request: a locked copy of the listener, or null.
struct sock* inet_csk_clone_lock(const struct sock* sk, const request_sock* req, gfp_t priority);
// Final destruction of a closed, dead, unhashed socket.
void inet_csk_destroy_sock(struct sock* sk);
void inet_csk_prepare_for_destroy_sock(struct sock* sk);
void inet_csk_prepare_forced_close(struct sock* sk);
// The route of a request's SYN-ACK (fl4 filled) or of its child, or null.
dst_entry* inet_csk_route_req(const struct sock* sk, ipv4_flow* fl4, const request_sock* req);
dst_entry* inet_csk_route_child_sock(const struct sock* sk, struct sock* newsk, const request_sock* req);
// The socket's route after an MTU decrease, or null.
dst_entry* inet_csk_update_pmtu(struct sock* sk, u32 mtu);
void inet_csk_addr2sockaddr(struct sock* sk, sockaddr* uaddr);
// Resends a request's SYN-ACK: 0 or an error; a success counts a
// retransmission.
int inet_rtx_syn_ack(const struct sock* parent, request_sock* req);

// ---- Port binding ----
// 0, or -EADDRINUSE for a conflict, an exhausted range or a failed
// allocation; snum 0 chooses a port.
int inet_csk_get_port(struct sock* sk, unsigned short snum);
void inet_put_port(struct sock* sk);
// 0, -ENOENT when the listener is not bound, -ENOMEM.
int __inet_inherit_port(const struct sock* sk, struct sock* child);
int inet_bhash2_update_saddr(struct sock* sk, void* saddr, int family);
int inet_bhash2_reset_saddr(struct sock* sk);

// ---- Listening, requests and accept ----
request_sock* inet_reqsk_alloc(const request_sock_ops* ops, struct sock* sk_listener, bool attach_listener);
request_sock* inet_reqsk_clone(request_sock* req, struct sock* sk);
bool inet_csk_reqsk_queue_hash_add(struct sock* sk, request_sock* req, unsigned long timeout);
bool inet_csk_reqsk_queue_drop(struct sock* sk, request_sock* req);
void inet_csk_reqsk_queue_drop_and_put(struct sock* sk, request_sock* req);
int inet_csk_listen_start(struct sock* sk);
void inet_csk_listen_stop(struct sock* sk);
struct sock* inet_csk_reqsk_queue_add(struct sock* sk, request_sock* req, struct sock* child);
struct sock* inet_csk_complete_hashdance(struct sock* sk, struct sock* child, request_sock* req, bool own_req);
struct sock* inet_csk_accept(struct sock* sk, int flags, int* err, bool kern);
ORVEK_C_END

}  // namespace orvek
