// The sock: the protocol-independent state of one endpoint, the transport
// protocol table (proto) with its memory accounting, the socket lock with
// its backlog, the receive and send buffer charges, the SOL_SOCKET options,
// receive time stamps and the send cookie of control messages.
//
// Locking: a sock has one lock with two faces. Process context owns it
// (lock_sock .. release_sock, may sleep) for a whole call; the receive path
// in softirq context takes the spin face, which on this single-CPU build is
// a bottom-half disabled section. A packet arriving while the sock is owned
// goes to the backlog, which release_sock processes. The fields of
// sock_common and sock below say which face, queue lock or discipline guards
// them. sk_rmem_alloc, sk_wmem_alloc, sk_omem_alloc, sk_drops and the
// protocol's memory_allocated change atomically. The callback section
// (sk_socket, sk_wq, flag SOCK_DEAD) is a bottom-half disabled section.
//
// Lifetime: sk_refcnt counts users of the object; sk_wmem_alloc starts at 1
// and counts write memory in flight. sk_free drops that 1; the sock is
// destroyed when both have reached zero.
#pragma once

#include <orvek/atomic.h>
#include <orvek/atomic64.h>
#include <orvek/bitops.h>
#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/inet.h>
#include <orvek/jump_label.h>
#include <orvek/list.h>
#include <orvek/net.h>
#include <orvek/page_alloc.h>
#include <orvek/page_frag.h>
#include <orvek/random.h>
#include <orvek/refcount.h>
#include <orvek/seqlock.h>
#include <orvek/skbuff.h>
#include <orvek/timer.h>
#include <orvek/types.h>
#include <orvek/uidgid.h>
#include <orvek/wait.h>

namespace orvek {

struct dst_entry;
struct kmem_cache;
struct pid;
struct cred;
struct request_sock_ops;
struct timewait_sock_ops;
struct sk_filter;
struct bpf_local_storage;
struct sock_reuseport;
struct user_namespace;

constexpr unsigned SOCK_PAGE_SIZE = 4096;
constexpr unsigned PROTO_INUSE_NR = 64;
constexpr long MAX_SCHEDULE_TIMEOUT_TICKS = 2147483647L;
constexpr unsigned SOCK_MIN_SNDBUF = 4480;  // 2 * (2048 + SKB_DATA_ALIGN(sizeof(sk_buff)))
constexpr unsigned SOCK_MIN_RCVBUF = 2240;  // 2048 + SKB_DATA_ALIGN(sizeof(sk_buff))
constexpr int SOCK_SKB_OVERHEAD = 448;       // sock_omalloc's fixed allowance
constexpr s64 SK_STAMP_NONE = -1000000000LL;
constexpr u16 NO_QUEUE_MAPPING = 0xffff;

// sk_state values (the TCP numbering).
enum : u8 {
    TCP_ESTABLISHED = 1,
    TCP_SYN_SENT = 2,
    TCP_SYN_RECV = 3,
    TCP_FIN_WAIT1 = 4,
    TCP_FIN_WAIT2 = 5,
    TCP_TIME_WAIT = 6,
    TCP_CLOSE = 7,
    TCP_CLOSE_WAIT = 8,
    TCP_LAST_ACK = 9,
    TCP_LISTEN = 10,
    TCP_CLOSING = 11,
    TCP_NEW_SYN_RECV = 12,
};

// sk_shutdown bits.
constexpr u8 RCV_SHUTDOWN = 1, SEND_SHUTDOWN = 2, SHUTDOWN_MASK = 3;

// sk_flags bits.
enum sock_flags : unsigned {
    SOCK_DEAD = 0,
    SOCK_DONE = 1,
    SOCK_URGINLINE = 2,
    SOCK_KEEPOPEN = 3,
    SOCK_LINGER = 4,
    SOCK_DESTROY = 5,
    SOCK_BROADCAST = 6,
    SOCK_TIMESTAMP = 7,
    SOCK_ZAPPED = 8,
    SOCK_USE_WRITE_QUEUE = 9,
    SOCK_DBG = 10,
    SOCK_RCVTSTAMP = 11,
    SOCK_RCVTSTAMPNS = 12,
    SOCK_LOCALROUTE = 13,
    SOCK_MEMALLOC = 14,
    SOCK_TIMESTAMPING_RX_SOFTWARE = 15,
    SOCK_FASYNC = 16,
    SOCK_RXQ_OVFL = 17,
    SOCK_ZEROCOPY = 18,
    SOCK_WIFI_STATUS = 19,
    SOCK_NOFCS = 20,
    SOCK_FILTER_LOCKED = 21,
    SOCK_SELECT_ERR_QUEUE = 22,
    SOCK_RCU_FREE = 23,
    SOCK_TXTIME = 24,
    SOCK_XDP = 25,
    SOCK_TSTAMP_NEW = 26,
    SOCK_RCVMARK = 27,
};

// sk_pacing_status: whether a flow's pacing rate is enforced, and by whom
// (the transport itself, or a fair-queueing discipline below it).
enum sk_pacing : u32 {
    SK_PACING_NONE = 0,
    SK_PACING_NEEDED = 1,
    SK_PACING_FQ = 2,
};

// Memory charge kinds.
constexpr int SK_MEM_SEND = 0, SK_MEM_RECV = 1;

struct proto;
struct sock;

// The owner lock: the owned flag and the tasks waiting for ownership.
struct socket_lock_t {
    int owned;
    waitqueue_head wq;
};

// Backlog and receive memory.
struct sk_backlog_t {
    atomic_t rmem_alloc;
    int len;
    sk_buff* head;
    sk_buff* tail;
};

// The header that socks, request socks and time-wait socks share. From
// sk_node to sk_refcnt is the group a clone does not copy.
struct sock_common {
    // Addresses, ports, state and binding: set by the owner (bind, connect,
    // close, set-up); lookups read them under the protocol's table lock or
    // RCU.
    be32 sk_daddr;
    be32 sk_rcv_saddr;
    u32 sk_hash;
    be16 sk_dport;
    u16 sk_num;
    u16 sk_family;
    u8 sk_state;
    u8 sk_reuse : 4;
    u8 sk_reuseport : 1;
    u8 sk_ipv6only : 1;
    u8 sk_net_refcnt : 1;
    int sk_bound_dev_if;
    hlist_node sk_bind_node;  // the protocol's bind table lock
    proto* sk_prot;
    net* sk_net;
    u8 sk_v6_daddr[16];
    u8 sk_v6_rcv_saddr[16];
    atomic64_t sk_cookie;
    union {
        // SOCK_* bits: non-atomic, changed by the owner or with the callback
        // section (SOCK_DEAD).
        unsigned long sk_flags;
        struct sock* rsk_listener;  // request socks: the listener
    };
    // ---- not copied on clone ----
    hlist_node sk_node;  // the protocol's hash table lock; RCU lookups
    u16 sk_tx_queue_mapping;
    u16 sk_rx_queue_mapping;
    int sk_incoming_cpu;
    refcount_t sk_refcnt;  // atomic
    // ---- end of the group ----
    union {
        u32 sk_rxhash;
        u32 skc_window_clamp;
    };
};

// Unmarked fields are set at creation or changed by the owner. An "option"
// is written by the owner with WRITE_ONCE and read anywhere with READ_ONCE.
struct sock : sock_common {
    // The receive path's cached input route: the spin face.
    void* sk_rx_dst;
    int sk_rx_dst_ifindex;
    u32 sk_rx_dst_cookie;
    socket_lock_t sk_lock;  // the owner face (owned, wq)
    atomic_t sk_drops;
    int sk_rcvlowat;  // option
    // Each queue under its own lock.
    sk_buff_head sk_error_queue;
    sk_buff_head sk_receive_queue;
    sk_backlog_t sk_backlog;  // the spin face; rmem_alloc atomic
    // The owner; UDP keeps it under sk_receive_queue's lock instead.
    int sk_forward_alloc;
    u32 sk_reserved_mem;
    u32 sk_ll_usec;  // option
    u32 sk_napi_id;
    int sk_rcvbuf;  // option
    int sk_disconnects;
    struct sk_filter* sk_filter;  // RCU, replaced by the owner
    socket_wq* sk_wq;             // the callback section
    void* sk_policy[2];
    void* sk_dst_cache;  // RCU; replaced by the owner or by exchange
    atomic_t sk_omem_alloc;
    int sk_sndbuf;       // option
    int sk_wmem_queued;  // the owner
    refcount_t sk_wmem_alloc;
    unsigned long sk_tsq_flags;
    void* sk_send_head;
    sk_buff_head sk_write_queue;  // the owner, besides the queue's own lock
    s32 sk_peek_off;
    int sk_write_pending;
    u32 sk_dst_pending_confirm;
    u32 sk_pacing_status;
    long sk_sndtimeo;  // option
    timer sk_timer;
    u32 sk_priority;  // option
    u32 sk_mark;      // option
    unsigned long sk_pacing_rate;
    unsigned long sk_max_pacing_rate;  // option
    sock_page_frag sk_frag;
    u64 sk_route_caps;
    int sk_gso_type;
    u32 sk_gso_max_size;
    gfp_t sk_allocation;
    u32 sk_txhash;
    u8 sk_gso_disabled : 1;
    u8 sk_kern_sock : 1;
    u8 sk_no_check_tx : 1;
    u8 sk_no_check_rx : 1;
    u8 sk_userlocks : 4;
    u8 sk_pacing_shift;
    u16 sk_type;
    u16 sk_protocol;
    u16 sk_gso_max_segs;
    unsigned long sk_lingertime;  // option
    proto* sk_prot_creator;
    // Errors: set from either face or an ICMP report (WRITE_ONCE), taken by
    // exchange (sock_error).
    int sk_err;
    int sk_err_soft;
    u32 sk_ack_backlog;
    u32 sk_max_ack_backlog;
    kuid_t sk_uid;
    u8 sk_txrehash;           // option
    u8 sk_prefer_busy_poll;   // option
    u16 sk_busy_poll_budget;  // option
    int sk_bind_phc;          // option
    // The peer's identity: set by the owner; read with bottom halves off.
    struct pid* sk_peer_pid;
    const cred* sk_peer_cred;
    long sk_rcvtimeo;  // option
    s64 sk_stamp;      // under sk_stamp_seq
    seqcount_t sk_stamp_seq;
    atomic_t sk_tskey;
    atomic_t sk_zckey;
    u32 sk_tsflags;  // option
    u8 sk_shutdown;  // the owner (WRITE_ONCE); read locklessly
    u8 sk_clockid;
    u8 sk_txtime_deadline_mode : 1;
    u8 sk_txtime_report_errors : 1;
    bool sk_use_task_frag;
    socket* sk_socket;   // the callback section
    void* sk_user_data;  // its user's (a socket map's psock: WRITE_ONCE, low bit set)
    void* sk_memcg;
    // Callbacks: set at creation or by the owner; changed under the callback
    // section while the sock is live.
    void (*sk_state_change)(struct sock* sk);
    void (*sk_data_ready)(struct sock* sk);
    void (*sk_write_space)(struct sock* sk);
    void (*sk_error_report)(struct sock* sk);
    int (*sk_backlog_rcv)(struct sock* sk, sk_buff* skb);
    sk_buff* (*sk_validate_xmit_skb)(struct sock* sk, void* dev, sk_buff* skb);
    void (*sk_destruct)(struct sock* sk);
    sock_reuseport* sk_reuseport_cb;  // RCU; replaced under the reuseport lock
    bpf_local_storage* sk_bpf_storage;  // BPF socket storage (RCU), or none
    rcu_head sk_rcu;
    hlist_node sk_bind2_node;
};

// The transport protocol table. Null slots are operations not offered.
struct proto {
    void (*close)(struct sock* sk, long timeout);
    int (*pre_connect)(struct sock* sk, sockaddr* uaddr, int addr_len);
    int (*connect)(struct sock* sk, sockaddr* uaddr, int addr_len);
    int (*disconnect)(struct sock* sk, int flags);
    struct sock* (*accept)(struct sock* sk, int flags, int* err, bool kern);
    int (*ioctl)(struct sock* sk, int cmd, int* karg);
    int (*init)(struct sock* sk);
    void (*destroy)(struct sock* sk);
    void (*shutdown)(struct sock* sk, int how);
    int (*setsockopt)(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen);
    int (*getsockopt)(struct sock* sk, int level, int optname, char __user* optval, int __user* option);
    void (*keepalive)(struct sock* sk, int valbool);
    int (*sendmsg)(struct sock* sk, msghdr* m, size_t len);
    int (*recvmsg)(struct sock* sk, msghdr* m, size_t len, int flags, int* addr_len);
    void (*splice_eof)(socket* sock);
    int (*bind)(struct sock* sk, sockaddr* addr, int addr_len);
    int (*bind_add)(struct sock* sk, sockaddr* addr, int addr_len);
    int (*backlog_rcv)(struct sock* sk, sk_buff* skb);
    bool (*bpf_bypass_getsockopt)(int level, int optname);
    void (*release_cb)(struct sock* sk);
    int (*hash)(struct sock* sk);
    void (*unhash)(struct sock* sk);
    void (*rehash)(struct sock* sk);
    int (*get_port)(struct sock* sk, unsigned short snum);
    void (*put_port)(struct sock* sk);
    int (*psock_update_sk_prot)(struct sock* sk, void* psock, bool restore);
    unsigned int inuse_idx;
    bool (*stream_memory_free)(const struct sock* sk, int wake);
    bool (*sock_is_readable)(struct sock* sk);
    // Whether received data waits in a queue of the protocol's own beside
    // sk_receive_queue (a busy poll ends on it); null: no such queue.
    bool (*rx_queue_ready)(const struct sock* sk);
    void (*enter_memory_pressure)(struct sock* sk);
    void (*leave_memory_pressure)(struct sock* sk);
    atomic_t* memory_allocated;  // pages
    int* per_cpu_fw_alloc;
    s64* sockets_allocated;
    unsigned long* memory_pressure;
    long* sysctl_mem;
    int* sysctl_wmem;
    int* sysctl_rmem;
    u32 sysctl_wmem_offset;
    u32 sysctl_rmem_offset;
    int max_header;
    bool no_autobind;
    kmem_cache* slab;
    unsigned int obj_size;
    unsigned int inet6_info_offset;
    unsigned int slab_flags;
    unsigned int useroffset;
    unsigned int usersize;
    unsigned int* orphan_count;
    request_sock_ops* rsk_prot;
    timewait_sock_ops* twsk_prot;
    void* h;
    module* owner;
    char name[32];
    list_head node;
    int (*diag_destroy)(struct sock* sk, int err);
};

// The operations of a protocol's time-wait socks: their cache, whether a
// connecting sock may take over a time-wait sock's 4-tuple (1) and the
// protocol's part of freeing one.
struct timewait_sock_ops {
    kmem_cache* twsk_slab;
    char* twsk_slab_name;
    unsigned int twsk_obj_size;
    int (*twsk_unique)(struct sock* sk, struct sock* sktw, void* twp);
    void (*twsk_destructor)(struct sock* sk);
};

// What the SOL_SOCKET control messages of a send set.
struct sockcm_cookie {
    u64 transmit_time;
    u32 mark;
    u32 tsflags;
};

// The nine values of SO_MEMINFO, in order.
enum {
    SK_MEMINFO_RMEM_ALLOC,
    SK_MEMINFO_RCVBUF,
    SK_MEMINFO_WMEM_ALLOC,
    SK_MEMINFO_SNDBUF,
    SK_MEMINFO_FWD_ALLOC,
    SK_MEMINFO_WMEM_QUEUED,
    SK_MEMINFO_OPTMEM,
    SK_MEMINFO_BACKLOG,
    SK_MEMINFO_DROPS,
    SK_MEMINFO_VARS,
};

// The net.core values this layer reads (their defaults until they get
// sysctl files).
struct net_core_settings {
    int wmem_max;
    int rmem_max;
    int wmem_default;
    int rmem_default;
    int optmem_max;
    int mem_pcpu_rsv;
    static_key high_order_alloc_disable;  // on: socket pages come in single pages
    unsigned int busy_read;
    int max_skb_frags;
    int tstamp_allow_data;
    int skb_defer_max;  // buffers a processor may keep for deferred freeing
};

// ---- Small accessors -----------------------------------------------------------------

inline bool sock_flag(const struct sock* sk, sock_flags f) { return test_bit(f, &sk->sk_flags); }
inline void sock_set_flag(struct sock* sk, sock_flags f) { __set_bit(f, &sk->sk_flags); }
inline void sock_reset_flag(struct sock* sk, sock_flags f) { __clear_bit(f, &sk->sk_flags); }
inline void sock_valbool_flag(struct sock* sk, sock_flags f, int valbool)
{
    if (valbool)
        sock_set_flag(sk, f);
    else
        sock_reset_flag(sk, f);
}
inline net* sock_net(const struct sock* sk) { return sk->sk_net; }
inline int sk_rmem_alloc_get(const struct sock* sk) { return atomic_read(&sk->sk_backlog.rmem_alloc); }
inline int sk_wmem_alloc_get(const struct sock* sk) { return int(refcount_read(&sk->sk_wmem_alloc)) - 1; }
inline bool sock_owned_by_user(const struct sock* sk) { return sk->sk_lock.owned != 0; }
inline bool sk_fullsock(const struct sock* sk) { return sk->sk_state != TCP_TIME_WAIT && sk->sk_state != TCP_NEW_SYN_RECV; }
// A request socket's listener, else the socket itself (or null).
inline struct sock* sk_to_full_sk(struct sock* sk)
{
    return sk && sk->sk_state == TCP_NEW_SYN_RECV ? sk->rsk_listener : sk;
}
inline const struct sock* sk_const_to_full_sk(const struct sock* sk)
{
    return sk && sk->sk_state == TCP_NEW_SYN_RECV ? sk->rsk_listener : sk;
}
inline bool sk_has_account(const struct sock* sk) { return sk->sk_prot->memory_allocated != nullptr; }
inline void sock_hold(struct sock* sk) { refcount_inc(&sk->sk_refcnt); }
inline void __sock_put(struct sock* sk) { refcount_dec(&sk->sk_refcnt); }
inline bool sk_unhashed(const struct sock* sk) { return sk->sk_node.pprev == nullptr; }
// The socket a protocol's hash chain entry (sk_node) belongs to.
inline struct sock* sk_of_node(hlist_node* n)
{
    return reinterpret_cast<struct sock*>(owner_of<&sock_common::sk_node>(n));
}
inline bool sk_rcvqueues_full(const struct sock* sk, unsigned int limit)
{
    unsigned int qsize = unsigned(sk->sk_backlog.len) + unsigned(atomic_read(&sk->sk_backlog.rmem_alloc));
    return qsize > limit;
}
// The drop count recorded with a queued buffer (SO_RXQ_OVFL).
inline u32* sock_skb_dropcount(sk_buff* skb) { return reinterpret_cast<u32*>(skb->cb + 44); }
inline void sk_drops_add(struct sock* sk) { atomic_inc(&sk->sk_drops); }
// A TCP socket of either inet family.
inline bool sk_is_tcp(const struct sock* sk)
{
    return (sk->sk_family == AF_INET || sk->sk_family == AF_INET6) && sk->sk_type == SOCK_STREAM &&
           sk->sk_protocol == 6;
}
// A UDP socket of either inet family.
inline bool sk_is_udp(const struct sock* sk)
{
    return (sk->sk_family == AF_INET || sk->sk_family == AF_INET6) && sk->sk_type == SOCK_DGRAM &&
           sk->sk_protocol == 17;
}
// Every socket kind but a full socket freed after a grace period holds
// the reference a lookup took (sockets freed by RCU are read under it).
inline bool sk_is_refcounted(const struct sock* sk) { return !sk_fullsock(sk) || !sock_flag(sk, SOCK_RCU_FREE); }
inline bool sk_stream_is_writeable_sock(const struct sock* sk) { return sk->sk_type == SOCK_STREAM; }
inline bool sock_writeable(const struct sock* sk)
{
    return refcount_read(&sk->sk_wmem_alloc) < unsigned(sk->sk_sndbuf >> 1);
}
inline long sock_rcvtimeo(const struct sock* sk, bool noblock) { return noblock ? 0 : sk->sk_rcvtimeo; }
inline long sock_sndtimeo(const struct sock* sk, bool noblock) { return noblock ? 0 : sk->sk_sndtimeo; }
// The error of a sleep that a signal ended: restartable only for a wait
// without a time limit.
inline int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT_TICKS ? -ERESTARTSYS : -EINTR; }
inline int sock_error(struct sock* sk)
{
    if (!READ_ONCE(sk->sk_err))
        return 0;
    return -arch_xchg(&sk->sk_err, 0);
}
inline void sk_tx_queue_clear(struct sock* sk) { sk->sk_tx_queue_mapping = NO_QUEUE_MAPPING; }
inline socket_wq* sk_sleep_wq(struct sock* sk) { return sk->sk_wq; }
inline bool skwq_has_sleeper(socket_wq* wq) { return wq && waitqueue_active(&wq->wait); }
inline bool sk_wake_async_wanted(const struct sock* sk) { return sock_flag(sk, SOCK_FASYNC); }
// A random transmit hash; 0 means none, so it is never 0.
inline u32 net_tx_rndhash()
{
    u32 v = get_random_u32();
    return v ? v : 1;
}
inline void sk_set_txhash(struct sock* sk) { WRITE_ONCE(sk->sk_txhash, net_tx_rndhash()); }
// A socket whose path seems bad takes a new transmit hash (and so perhaps
// another path) when it has one and its rehash setting allows it.
inline bool sk_rethink_txhash(struct sock* sk)
{
    if (sk->sk_txhash && sk->sk_txrehash == 1) {
        sk_set_txhash(sk);
        return true;
    }
    return false;
}
// An allocation mode that may also dip into the emergency reserve when the
// socket's own mode may (a socket that serves memory reclaim).
inline gfp_t sk_gfp_mask(const struct sock* sk, gfp_t gfp_mask) { return gfp_mask | (sk->sk_allocation & __GFP_MEMALLOC); }

ORVEK_C_BEGIN

extern net_core_settings net_core;
extern unsigned long memalloc_socks;

// ---- Protocol registry ----
int proto_register(proto* prot, int alloc_slab);
void proto_unregister(proto* prot);
int sock_prot_inuse_get(net* net, proto* prot);
int sock_inuse_get(net* net);
void sock_prot_inuse_add(const net* net, const proto* prot, int val);

// ---- Allocation and lifecycle ----
struct sock* sk_alloc(net* net, int family, gfp_t priority, proto* prot, int kern);
void sock_init_data(socket* sock, struct sock* sk);
void sock_init_data_uid(socket* sock, struct sock* sk, kuid_t uid);
struct sock* sk_clone_lock(const struct sock* sk, gfp_t priority);
void sk_free_unlock_clone(struct sock* sk);
void sk_free(struct sock* sk);
void __sk_free(struct sock* sk);
void sk_destruct(struct sock* sk);
void sk_common_release(struct sock* sk);
void sk_net_refcnt_upgrade(struct sock* sk);
void sock_put(struct sock* sk);
void sock_orphan(struct sock* sk);
void sock_graft(struct sock* sk, socket* parent);
void sk_error_report(struct sock* sk);
void sk_send_sigurg(struct sock* sk);
u64 __sock_gen_cookie(struct sock* sk);
kuid_t sock_i_uid(struct sock* sk);
unsigned long sock_i_ino(struct sock* sk);
unsigned long __sock_i_ino(struct sock* sk);
bool sk_ns_capable(const struct sock* sk, user_namespace* user_ns, int cap);
bool sk_capable(const struct sock* sk, int cap);
bool sk_net_capable(const struct sock* sk, int cap);
bool sockopt_ns_capable(user_namespace* ns, int cap);
bool sockopt_capable(int cap);
void sk_reset_timer(struct sock* sk, timer* t, unsigned long expires);
void sk_stop_timer(struct sock* sk, timer* t);
void sk_stop_timer_sync(struct sock* sk, timer* t);
bool sk_mc_loop(const struct sock* sk);
int sock_bind_add(struct sock* sk, sockaddr* addr, int addr_len);
int sock_load_diag_module(int family, int protocol);
void sk_set_peek_off(struct sock* sk, int val);
int sk_set_peek_off_op(struct sock* sk, int val);
void sock_def_wakeup(struct sock* sk);
void sock_def_readable(struct sock* sk);
void sock_def_write_space(struct sock* sk);
void sock_def_error_report(struct sock* sk);
void sock_def_destruct(struct sock* sk);
void __sk_dst_reset(struct sock* sk);
void sk_dst_reset(struct sock* sk);
// Installs dst as the cached output route (its reference passes to the sock;
// null empties the cache) and releases the route it replaces.
void sk_dst_set(struct sock* sk, dst_entry* dst);
// The cached output route, or null. A route whose family no longer accepts
// it for the cookie is dropped from the cache and null returned.
// __sk_dst_check takes no reference (the caller holds the socket lock);
// sk_dst_check returns the route with a reference the caller drops.
dst_entry* __sk_dst_check(struct sock* sk, u32 cookie);
dst_entry* sk_dst_check(struct sock* sk, u32 cookie);
// Installs dst (its reference passes to the sock) as the cached route and
// derives sk_route_caps, sk_gso_max_size and sk_gso_max_segs from its
// device.
void sk_setup_caps(struct sock* sk, dst_entry* dst);
int sock_common_getsockopt(socket* sock, int level, int optname, char __user* optval, int __user* optlen);
int sock_common_setsockopt(socket* sock, int level, int optname, sockptr_t optval, unsigned int optlen);
int sock_common_recvmsg(socket* sock, msghdr* m, size_t size, int flags);

// ---- Lock and backlog ----
void lock_sock_nested(struct sock* sk, int subclass);
void release_sock(struct sock* sk);
bool __lock_sock_fast(struct sock* sk);
void __sk_flush_backlog(struct sock* sk);
void sockopt_lock_sock(struct sock* sk);
void sockopt_release_sock(struct sock* sk);
int sk_wait_data(struct sock* sk, long* timeo, const sk_buff* skb);
int sk_backlog_rcv(struct sock* sk, sk_buff* skb);
int __sk_backlog_rcv(struct sock* sk, sk_buff* skb);
// Appends to the backlog of an owned sock: 0, -ENOBUFS or -ENOMEM. The
// __ form appends without the limit and reserve checks.
int sk_add_backlog(struct sock* sk, sk_buff* skb, unsigned int limit);
void __sk_add_backlog(struct sock* sk, sk_buff* skb);
int __sk_receive_skb(struct sock* sk, sk_buff* skb, int nested, unsigned int trim_cap, bool refcounted);

// ---- Receive queueing ----
int __sock_queue_rcv_skb(struct sock* sk, sk_buff* skb);
int sock_queue_rcv_skb_reason(struct sock* sk, sk_buff* skb, skb_drop_reason* reason);
int sock_queue_rcv_skb(struct sock* sk, sk_buff* skb);

// ---- Memory accounting ----
int __sk_mem_raise_allocated(struct sock* sk, int size, int amt, int kind);
int __sk_mem_schedule(struct sock* sk, int size, int kind);
void __sk_mem_reduce_allocated(struct sock* sk, int amount);
void __sk_mem_reclaim(struct sock* sk, int amount);
void sk_mem_reclaim(struct sock* sk);
long sk_memory_allocated(const struct sock* sk);
void sk_stream_moderate_sndbuf(struct sock* sk);
void sk_set_memalloc(struct sock* sk);
void sk_clear_memalloc(struct sock* sk);
// The page fragment a send through sk copies into: the running task's when
// the sock may use it (sk_use_task_frag, true unless the sock sends from
// bottom-half context), else the sock's own. Process context, sock owned.
sock_page_frag* sk_page_frag(struct sock* sk);
bool sk_page_frag_refill(struct sock* sk, sock_page_frag* pfrag);
bool skb_page_frag_refill(unsigned int sz, sock_page_frag* pfrag, gfp_t gfp);
void sk_get_meminfo(const struct sock* sk, u32* meminfo);
// The part of the reserved memory (SO_RESERVE_MEM) not yet used by queued
// or received data.
int sk_unused_reserved_mem(const struct sock* sk);

// ---- Buffer ownership ----
void skb_set_owner_w(sk_buff* skb, struct sock* sk);
void skb_set_owner_r(sk_buff* skb, struct sock* sk);
// The buffer's destructor run and its owner cleared; a buffer with an owner
// but no destructor is a programming error. In line: every transmitted and
// received packet passes here.
inline void skb_orphan(sk_buff* skb)
{
    if (skb->destructor) {
        skb->destructor(skb);
        skb->destructor = nullptr;
        skb->sk = nullptr;
    } else {
        BUG_ON(skb->sk);
    }
}
void sock_wfree(sk_buff* skb);
void __sock_wfree(sk_buff* skb);
// Whether the buffer is charged to its socket as write memory.
bool is_skb_wmem(const sk_buff* skb);
void sock_rfree(sk_buff* skb);
void sock_efree(sk_buff* skb);
void sock_pfree(sk_buff* skb);
void sock_ofree(sk_buff* skb);
sk_buff* sock_wmalloc(struct sock* sk, unsigned long size, int force, gfp_t priority);
sk_buff* sock_omalloc(struct sock* sk, unsigned long size, gfp_t priority);
sk_buff* sock_alloc_send_pskb(struct sock* sk, unsigned long header_len, unsigned long data_len, int noblock,
                              int* errcode, int max_page_order);
void skb_orphan_partial(sk_buff* skb);
void* sock_kmalloc(struct sock* sk, int size, gfp_t priority);
void sock_kfree_s(struct sock* sk, void* mem, int size);
void sock_kzfree_s(struct sock* sk, void* mem, int size);

// ---- SOL_SOCKET options ----
int sk_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int sk_getsockopt(struct sock* sk, int level, int optname, sockptr_t optval, sockptr_t optlen);
// A getsockopt answer of size bytes at val: the user's length (-EINVAL when
// negative) cut to size, written back, then that many bytes copied out. 0
// or -EFAULT.
int sockopt_copy_out(char __user* optval, int __user* optlen, const void* val, int size);
int sock_setsockopt(socket* sock, int level, int optname, sockptr_t optval, unsigned int optlen);
void sock_set_reuseaddr(struct sock* sk);
void sock_set_reuseport(struct sock* sk);
void sock_no_linger(struct sock* sk);
void sock_set_priority(struct sock* sk, u32 priority);
void sock_set_sndtimeo(struct sock* sk, s64 secs);
void sock_set_keepalive(struct sock* sk);
void sock_set_rcvbuf(struct sock* sk, int val);
void sock_set_mark(struct sock* sk, u32 val);
int sock_bindtoindex(struct sock* sk, int ifindex, bool lock_sk);
int sock_get_timeout(long timeo, void* optval, bool old_timeval);
int sock_copy_user_timeval(void* tv, sockptr_t optval, int optlen, bool old_timeval);

// ---- Time stamps and control messages ----
void sock_enable_timestamp(struct sock* sk, sock_flags flag);
void sock_set_timestamp(struct sock* sk, int optname, bool valbool);
void sock_enable_timestamps(struct sock* sk);
int sock_set_timestamping(struct sock* sk, int optname, u32 flags, int phc_index);
void __sock_tx_timestamp(u32 tsflags, u8* tx_flags);
// What a send of sk with stamping flags tsflags asks of its buffer, added to
// *tx_flags: those stamps, and the wireless acknowledgement status when the
// socket asked for it.
void sock_tx_timestamp(const struct sock* sk, u32 tsflags, u8* tx_flags);
void __sock_recv_timestamp(msghdr* m, struct sock* sk, sk_buff* skb);
// Adds the socket's SO_TIMESTAMP or SO_TIMESTAMPNS message for a stamp of
// ns (in the socket's old or new layout).
void sock_put_cmsg_stamp(msghdr* m, const struct sock* sk, s64 ns);
void __sock_recv_wifi_status(msghdr* m, struct sock* sk, sk_buff* skb);
void __sock_recv_cmsgs(msghdr* m, struct sock* sk, sk_buff* skb);
// What a protocol's receive path runs for each packet: the control
// messages when any are wanted, else only the stamp record.
void sock_recv_cmsgs(msghdr* m, struct sock* sk, sk_buff* skb);
int sock_gettstamp(socket* sock, void __user* userstamp, bool timeval, bool time32);
int sock_recv_errqueue(struct sock* sk, msghdr* m, int len, int level, int type);
int sock_cmsg_send(struct sock* sk, msghdr* m, sockcm_cookie* sockc);
struct cmsghdr;
int __sock_cmsg_send(struct sock* sk, cmsghdr* cmsg, sockcm_cookie* sockc);
void sock_write_timestamp(struct sock* sk, s64 kt);
s64 sock_read_timestamp(struct sock* sk);
// The network time-stamp service's users (receive stamping is wanted while
// any exist).
void net_enable_timestamp();
void net_disable_timestamp();
// The count of users, read in line on every received frame.
extern atomic_t netstamp_needed;
inline int net_timestamp_users() { return atomic_read(&netstamp_needed); }

// ---- Protocol ioctls ----
int sk_ioctl(struct sock* sk, unsigned int cmd, void __user* arg);
int sock_ioctl_inout(struct sock* sk, unsigned int cmd, void __user* arg, void* karg, size_t size);

ORVEK_C_END

inline void lock_sock(struct sock* sk) { lock_sock_nested(sk, 0); }

// Owns the sock for a scope: lock_sock on entry, release_sock (which
// processes the backlog queued meanwhile) on every way out. For a lock that
// must outlive the scope, or be dropped and taken again inside it, use the
// named calls.
class sock_owner_guard {
public:
    explicit sock_owner_guard(struct sock* sk) : sk_(sk) { lock_sock(sk_); }
    ~sock_owner_guard() { release_sock(sk_); }
    sock_owner_guard(const sock_owner_guard&) = delete;
    sock_owner_guard& operator=(const sock_owner_guard&) = delete;

private:
    struct sock* sk_;
};
// The spin face of the socket lock, taken by softirq-context users (and by
// sk_clone_lock for the child it returns): a bottom-half disabled section.
inline void bh_lock_sock(struct sock*) { local_bh_disable(); }
inline void bh_unlock_sock(struct sock*) { local_bh_enable(); }

// ---- Forward allocation of stream sockets ----
// Charging takes bytes from the forward allocation a socket holds (of a
// protocol that accounts memory); scheduling tops it up from the protocol's
// pages first, and says whether it could.
inline void sk_wmem_queued_add(struct sock* sk, int val) { WRITE_ONCE(sk->sk_wmem_queued, sk->sk_wmem_queued + val); }
inline void sk_forward_alloc_add(struct sock* sk, int val)
{
    WRITE_ONCE(sk->sk_forward_alloc, sk->sk_forward_alloc + val);
}
inline void sk_mem_charge(struct sock* sk, int size)
{
    if (sk_has_account(sk))
        sk_forward_alloc_add(sk, -size);
}
inline void sk_mem_uncharge(struct sock* sk, int size)
{
    if (sk_has_account(sk))
        sk_forward_alloc_add(sk, size);
}
inline bool sk_wmem_schedule(struct sock* sk, int size)
{
    if (!sk_has_account(sk))
        return true;
    int delta = size - sk->sk_forward_alloc;
    return delta <= 0 || __sk_mem_schedule(sk, delta, SK_MEM_SEND);
}
inline bool sk_rmem_schedule(struct sock* sk, const sk_buff* skb, int size)
{
    if (!sk_has_account(sk))
        return true;
    int delta = size - sk->sk_forward_alloc;
    return delta <= 0 || __sk_mem_schedule(sk, delta, SK_MEM_RECV) || skb->pfmemalloc;
}
inline void sock_init_cookie(sockcm_cookie* sockc, const struct sock* sk)
{
    sockc->transmit_time = 0;
    sockc->mark = sk->sk_mark;
    sockc->tsflags = sk->sk_tsflags;
}
inline u64 sock_gen_cookie(struct sock* sk) { return __sock_gen_cookie(sk); }
inline void sk_wake_async(const struct sock* sk, int how, int band)
{
    if (sock_flag(sk, SOCK_FASYNC))
        sock_wake_async(sk->sk_wq, how, band);
}

}  // namespace orvek
