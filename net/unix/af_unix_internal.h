// The records shared by the AF_UNIX files: the socket record, the name
// record, the control block of every message buffer, the per-namespace
// tables, and the functions one file offers the others.
//
// Locking: iolock serialises receivers (and peek-offset changes), bindlock
// binders. The state and table locks of the family take nothing on this
// single-processor, non-preemptive system: the steps they guard run without
// sleeping. A receive queue's own lock guards its walks.
#pragma once

#include <orvek/af_unix.h>
#include <orvek/mutex.h>
#include <orvek/net.h>
#include <orvek/path.h>
#include <orvek/scm.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/sysctl.h>
#include <orvek/wait.h>

namespace orvek {

struct pid;

// A bound name, shared by reference (accepted sockets share their
// listener's). len bytes of address, family included.
struct unix_name_rec {
    refcount_t refcnt;
    int len;
    sockaddr_un name[];
};

struct unix_sock {
    struct sock sk;
    unix_name_rec* addr;  // published with release ordering
    path fs_path;         // bindlock: the socket file of a file-system name
    mutex iolock;         // receivers, one at a time, and peek-offset changes
    mutex bindlock;       // binders: addr and fs_path are set once under it
    struct sock* peer;      // one reference held
    struct sock* listener;  // an embryo's listener
    void* gc_vertex;
    socket_wq peer_wq;  // peer_wq.wait: writers waiting for room here
    wait_entry peer_wake;  // hung on a peer's peer_wait; task names that peer
    atomic_t scm_fds;
    int scm_unix_fds;
    sk_buff* oob_buffer;
};

inline unix_sock* unix_sk(const struct sock* sk) { return reinterpret_cast<unix_sock*>(const_cast<struct sock*>(sk)); }
inline waitqueue_head* unix_peer_wait(struct sock* sk) { return &unix_sk(sk)->peer_wq.wait; }
inline struct sock* unix_peer(const struct sock* sk) { return unix_sk(sk)->peer; }

// The control block in skb->cb.
struct unix_cb {
    struct pid* cb_pid;
    kuid_t cb_uid;
    kgid_t cb_gid;
    scm_file_list* cb_files;
    u32 cb_consumed;
};
static_assert(sizeof(unix_cb) <= sizeof(sk_buff::cb));
inline unix_cb* UNIXCB(const sk_buff* skb) { return reinterpret_cast<unix_cb*>(const_cast<char*>(skb->cb)); }
inline unsigned unix_skb_len(const sk_buff* skb) { return skb->len - UNIXCB(skb)->cb_consumed; }

// Sets a fresh send buffer's lengths: size bytes, data_len of them in the
// page fragments the allocation attached.
inline void unix_skb_set_lengths(sk_buff* skb, size_t size, size_t data_len)
{
    skb->len = 0;
    skb->data_len = 0;
    skb_put(skb, unsigned(size - data_len));
    skb->data_len = unsigned(data_len);
    skb->len = unsigned(size);
}

// The per-namespace state: the sock table and the datagram queue limit.
constexpr unsigned UNIX_HASH_MOD = 255;
constexpr unsigned UNIX_HASH_SIZE = 512;
constexpr unsigned UNIX_HASH_BITS = 8;
struct unix_table {
    hlist_head buckets[UNIX_HASH_SIZE];
};
struct unix_net {
    unix_table table;
    int max_dgram_qlen;
    ctl_table_header* ctl;  // the namespace's "net/unix" registration
};
unix_net* unix_pernet(const net* net);

// The receive queue is full past the accept-backlog limit.
inline bool unix_recvq_full(const struct sock* sk)
{
    return skb_queue_len(&sk->sk_receive_queue) > READ_ONCE(sk->sk_max_ack_backlog);
}
inline bool unix_recvq_full_lockless(const struct sock* sk) { return unix_recvq_full(sk); }
inline bool unix_writable(const struct sock* sk, u8 state)
{
    return state != TCP_LISTEN && (refcount_read(&sk->sk_wmem_alloc) << 2) <= unsigned(READ_ONCE(sk->sk_sndbuf));
}
// The hang-up band of asynchronous notifications.
constexpr int POLL_HUP_BAND = 6;

inline bool unix_passcred(const socket* sock)
{
    return test_bit(SOCK_PASSCRED, &sock->flags) || test_bit(SOCK_PASSPIDFD, &sock->flags);
}

ORVEK_C_BEGIN

extern proto unix_dgram_proto;
extern proto unix_stream_proto;
extern const proto_ops unix_stream_ops;
extern const proto_ops unix_dgram_ops;
extern const proto_ops unix_seqpacket_ops;

// ---- Records and lifecycle (af_unix.cpp) ----
struct sock* unix_create1(net* net, socket* sock, int kern, int type);
void unix_release_sock(struct sock* sk, int embrion);
int unix_release(socket* sock);
struct sock* unix_peer_get(struct sock* s);
int unix_getname(socket* sock, sockaddr* uaddr, int peer);
void unix_copy_addr(msghdr* msg, struct sock* sk);
int unix_set_peek_off(struct sock* sk, int val);
long unix_inq_len(struct sock* sk);
long unix_outq_len(struct sock* sk);
int unix_ioctl(socket* sock, unsigned int cmd, unsigned long arg);
int unix_scm_to_skb(scm_cookie* scm, sk_buff* skb, bool send_fds);
void unix_wfree(sk_buff* skb);
void maybe_add_creds(sk_buff* skb, const socket* sock, const struct sock* other);
// Files of a received buffer moved into (or, peeking, duplicated into) the
// reply cookie, with the receiver's count of queued files kept.
// Hands the buffer's files to scm; `uncount` takes them off the socket's
// queued-file count (a datagram reader does that when it dequeues).
void unix_detach_fds(struct sock* sk, scm_cookie* scm, sk_buff* skb, bool uncount = true);
int unix_peek_fds(scm_cookie* scm, sk_buff* skb);
void unix_account_fds(struct sock* other, sk_buff* skb);
bool unix_skb_scm_eq(const sk_buff* skb, const scm_cookie* scm);

// ---- Names (unix_addr.cpp) ----
void unix_table_init(unix_table* t);
void unix_insert_unbound_socket(net* net, struct sock* sk);
void unix_remove_socket(net* net, struct sock* sk);
unix_name_rec* unix_create_addr(const sockaddr_un* sunaddr, int addr_len);
void unix_release_addr(unix_name_rec* addr);
int unix_validate_addr(const sockaddr_un* sunaddr, int addr_len);
int unix_bind(socket* sock, sockaddr* uaddr, int addr_len);
int unix_autobind(struct sock* sk);
// Autobinds a socket with SO_PASSCRED or SO_PASSPIDFD that has no name.
int unix_maybe_autobind(socket* sock);
struct sock* unix_find_other(net* net, sockaddr_un* sunaddr, int addr_len, int type);

// ---- Connections (unix_conn.cpp) ----
int unix_listen(socket* sock, int backlog);
int unix_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags);
int unix_accept(socket* sock, socket* newsock, int flags, bool kern);
int unix_socketpair(socket* a, socket* b);
int unix_dgram_connect(socket* sock, sockaddr* addr, int alen, int flags);
void unix_dgram_disconnected(struct sock* sk, struct sock* other);
int unix_shutdown(socket* sock, int mode);
long unix_wait_for_peer(struct sock* other, long timeo);
void init_peercred(struct sock* sk);

// ---- The in-flight collector (garbage.cpp) ----
extern unsigned int unix_inflight_total;
unix_sock* unix_get_socket(file* filp);
int unix_prepare_fpl(scm_file_list* fpl);
void unix_add_edges(scm_file_list* fpl, unix_sock* receiver);
void unix_del_edges(scm_file_list* fpl);
void unix_update_edges(unix_sock* receiver);
void unix_destroy_fpl(scm_file_list* fpl);
void unix_peek_fpl(scm_file_list* fpl);
void wait_for_unix_gc(scm_file_list* fpl);

// ---- /proc and fdinfo (unix_proc.cpp) ----
int unix_proc_init(net* net);
// Registers the BPF iterator target "unix" (from the family's start-up).
void unix_bpf_iter_register();
void unix_proc_exit(net* net);
// The namespace's "net/unix" table (max_dgram_qlen): 0 or -ENOMEM.
int unix_sysctl_register(net* net);
void unix_sysctl_unregister(net* net);
void unix_show_fdinfo(seq_file* m, socket* sock);

// ---- Stream transfer (unix_stream.cpp) ----
int unix_stream_sendmsg(socket* sock, msghdr* msg, size_t len);
int unix_stream_recvmsg(socket* sock, msghdr* msg, size_t size, int flags);
ssize_t unix_stream_splice_read(socket* sock, loff_t* ppos, pipe_info* pipe, size_t size, unsigned int flags);
__poll_t unix_poll(file* file, socket* sock, poll_table* wait);

// ---- Datagram transfer (unix_dgram.cpp) ----
int unix_dgram_sendmsg(socket* sock, msghdr* msg, size_t len);
int unix_dgram_recvmsg(socket* sock, msghdr* msg, size_t size, int flags);
int unix_seqpacket_sendmsg(socket* sock, msghdr* msg, size_t len);
int unix_seqpacket_recvmsg(socket* sock, msghdr* msg, size_t size, int flags);
__poll_t unix_dgram_poll(file* file, socket* sock, poll_table* wait);
void unix_write_space(struct sock* sk);
int unix_dgram_peer_wake_relay(wait_entry* q, unsigned mode, int flags, void* key);
int unix_dgram_peer_wake_me(struct sock* sk, struct sock* other);
void unix_dgram_peer_wake_disconnect(struct sock* sk, struct sock* other);
void unix_dgram_peer_wake_disconnect_wakeup(struct sock* sk, struct sock* other);
int __unix_dgram_recvmsg(struct sock* sk, msghdr* msg, size_t size, int flags);
int __unix_stream_recvmsg(struct sock* sk, msghdr* msg, size_t size, int flags);

// ---- Socket maps (unix_bpf.cpp) ----
int unix_read_skb(struct sock* sk, int (*recv_actor)(struct sock*, sk_buff*));
int unix_stream_read_skb(struct sock* sk, int (*recv_actor)(struct sock*, sk_buff*));
int unix_bpf_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len);
int unix_dgram_bpf_update_proto(struct sock* sk, void* psock, bool restore);
int unix_stream_bpf_update_proto(struct sock* sk, void* psock, bool restore);
void unix_bpf_build_proto();

ORVEK_C_END

// The protocol's extra readability test (the socket-map records have one:
// data waiting in the psock).
inline bool unix_sock_is_readable(struct sock* sk)
{
    const proto* prot = READ_ONCE(sk->sk_prot);
    return prot->sock_is_readable && prot->sock_is_readable(sk);
}

}  // namespace orvek
