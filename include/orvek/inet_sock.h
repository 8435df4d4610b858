// AF_INET sockets: the inet_sock that every TCP, UDP, UDP-Lite, raw and ping
// socket is, its flag word, the protocol switch through which socket()
// finds a transport for a (type, protocol) pair, and the family's socket
// calls.
//
// Locking: the flag word changes with atomic bit operations so that socket
// options and the receive path may test bits without the socket lock; the
// other fields are written under the socket lock. The switch is changed
// under inetsw_lock (bottom halves disabled) and read under RCU.
#pragma once

#include <orvek/arch/barrier.h>
#include <orvek/atomic.h>
#include <orvek/bitops.h>
#include <orvek/compiler.h>
#include <orvek/flow.h>
#include <orvek/in6.h>
#include <orvek/list.h>
#include <orvek/net.h>
#include <orvek/rcupdate.h>
#include <orvek/sock.h>
#include <orvek/types.h>

namespace orvek {

struct ip_mc_membership;
struct ip_opts_rcu;
struct ipv6_sock_info;

// State of a corked datagram and the flow key of the socket's last route.
struct ipv4_cork {
    unsigned int flags;
    be32 addr;
    ip_opts_rcu* opt;
    unsigned int fragsize;
    int length;
    void* dst;
    u8 tx_flags;
    u8 ttl;
    s16 tos;
    u32 priority;
    u16 gso_size;
    u64 transmit_time;
    u32 mark;
};

struct inet_cork_full {
    ipv4_cork base;
    // The flow key of the socket's last route lookup (IPv6 sockets keep
    // theirs in fl6).
    union {
        ipv4_flow fl;
        flowi6 fl6;
        flowi_any fl_any;  // either, as the transport's family hooks take it
    };
};

// Bits of inet_sock::flags (bit 0 is the least significant).
enum inet_flags : unsigned {
    INET_FLAGS_PKTINFO = 0,
    INET_FLAGS_TTL = 1,
    INET_FLAGS_TOS = 2,
    INET_FLAGS_RECVOPTS = 3,
    INET_FLAGS_RETOPTS = 4,
    INET_FLAGS_PASSSEC = 5,
    INET_FLAGS_ORIGDSTADDR = 6,
    INET_FLAGS_CHECKSUM = 7,
    INET_FLAGS_RECVFRAGSIZE = 8,
    INET_FLAGS_RECVERR = 9,
    INET_FLAGS_RECVERR_RFC4884 = 10,
    INET_FLAGS_FREEBIND = 11,
    INET_FLAGS_HDRINCL = 12,
    INET_FLAGS_MC_LOOP = 13,
    INET_FLAGS_MC_ALL = 14,
    INET_FLAGS_TRANSPARENT = 15,
    INET_FLAGS_IS_ICSK = 16,
    INET_FLAGS_NODEFRAG = 17,
    INET_FLAGS_BIND_ADDRESS_NO_PORT = 18,
    INET_FLAGS_DEFER_CONNECT = 19,
    INET_FLAGS_MC6_LOOP = 20,  // IPv6 multicast loop-back of an AF_INET6 socket
};
// The nine receive ancillary-data requests, tested together.
constexpr unsigned long IP_CMSG_ALL = 0x1ff;

// One AF_INET socket. The sock's common head holds the peer address
// (sk_daddr), the bound address (sk_rcv_saddr), the peer port (sk_dport)
// and the local port in host order (sk_num; for raw sockets the IP
// protocol).
struct inet_sock {
    struct sock sk;
    ipv6_sock_info* pinet6;  // AF_INET6 sockets only: the IPv6 part inside the protocol's record
    unsigned long inet_flags;
    be32 inet_saddr;  // output source; 0 until bound or connected
    s16 uc_ttl;       // -1: the route's default
    be16 inet_sport;  // sk_num on the wire
    ip_opts_rcu* inet_opt;  // RCU-managed
    atomic_t inet_id;
    u8 tos;
    u8 min_ttl;
    u8 mc_ttl;
    u8 pmtudisc;
    u8 rcv_tos;
    u8 convert_csum;
    int uc_index;
    int mc_index;
    be32 mc_addr;
    struct {
        u16 lo;
        u16 hi;
    } local_port_range;  // 0, 0: the namespace's range
    ip_mc_membership* mc_list;  // multicast memberships, newest first (igmp.h)
    inet_cork_full cork;
};

inline inet_sock* inet_sk(const struct sock* sk) { return const_cast<inet_sock*>(reinterpret_cast<const inet_sock*>(sk)); }

// The state as a lockless reader sees it; pairs with inet_sk_state_store.
inline int inet_sk_state_load(const struct sock* sk) { return smp_load_acquire(&sk->sk_state); }

inline bool inet_test_bit(inet_flags bit, const struct sock* sk) { return test_bit(bit, &inet_sk(sk)->inet_flags); }
inline void inet_set_bit(inet_flags bit, struct sock* sk) { set_bit(bit, &inet_sk(sk)->inet_flags); }
inline void inet_clear_bit(inet_flags bit, struct sock* sk) { clear_bit(bit, &inet_sk(sk)->inet_flags); }
inline void inet_assign_bit(inet_flags bit, struct sock* sk, bool val)
{
    if (val)
        inet_set_bit(bit, sk);
    else
        inet_clear_bit(bit, sk);
}

// The routing TOS bits of a socket's TOS byte.
constexpr u8 IPTOS_RT_MASK = 0x1e;
constexpr u8 RTO_ONLINK = 0x01;

// Flags of inet_protosw.
constexpr u8 INET_PROTOSW_REUSE = 0x01;
constexpr u8 INET_PROTOSW_PERMANENT = 0x02;
constexpr u8 INET_PROTOSW_ICSK = 0x04;

// One entry of the protocol switch: the transport a (type, protocol) pair
// gets. Protocol 0 is the wildcard entry of its type.
struct inet_protosw {
    list_head list;
    u16 type;
    u16 protocol;
    proto* prot;
    const proto_ops* ops;
    u8 flags;
};

// Socket types 0 to 10 each have a list.
constexpr unsigned INETSW_TYPES = 11;

// The largest IP protocol number socket() accepts.
constexpr int IPPROTO_MAX_VALID = 262;

// Bind flags of __inet_bind.
constexpr u32 BIND_FORCE_ADDRESS_NO_PORT = 1u << 0;
constexpr u32 BIND_WITH_LOCK = 1u << 1;
constexpr u32 BIND_FROM_BPF = 1u << 2;
constexpr u32 BIND_NO_CAP_NET_BIND_SERVICE = 1u << 3;

// What socket creation takes from an inet family (IPv4, IPv6): its
// protocol switch (a list per type), the family, the set-up of a new
// socket from the chosen entry, and the error of a failed allocation.
struct inet_family_create {
    list_head* protosw;
    int family;
    void (*sk_init)(struct sock* sk, socket* sock, const inet_protosw* answer, int protocol);
    int alloc_error;
};

ORVEK_C_BEGIN
extern const proto_ops inet_stream_ops;
extern const proto_ops inet_dgram_ops;
extern const proto_ops inet_sockraw_ops;
extern const net_proto_family inet_family_ops;

// ---- The protocol switch ----
// Adds an entry behind the leading permanent entries of its type; an
// invalid type or an override of a permanent protocol is logged and refused.
void inet_register_protosw(inet_protosw* p);
// Unlinks a non-permanent entry and waits for readers to finish.
void inet_unregister_protosw(inet_protosw* p);
// The same for a family's switch table (a list per type) under its lock,
// messages naming the family (family_name, "IPv4" or "IPv6"): 0, -EINVAL
// for an invalid type, -EPERM for an override of a permanent protocol.
int inet_protosw_add(list_head* table, spinlock_t* lock, inet_protosw* p, const char* family_name);
void inet_protosw_del(spinlock_t* lock, inet_protosw* p, const char* family_name);

// ---- Creation and end of life ----
int inet_create(net* net, socket* sock, int protocol, int kern);
// The entry of the type's list (head) that fits *protocol: a specific
// request takes its own entry or the wildcard one, a request for 0 the
// first specific entry (whose protocol it takes). 0, -ESOCKTNOSUPPORT (the
// type has no entries) or -EPROTONOSUPPORT. The caller holds the RCU read
// lock.
int inet_protosw_lookup(list_head* head, int* protocol, inet_protosw** found);
// The family's part of socket(): the switch entry (after asking for a
// module twice), the raw-socket permission, the new socket and its hash
// and protocol set-up; 0 or an error, sock->sk cleared on failure.
int inet_family_create_sock(const inet_family_create* fam, net* net, socket* sock, int protocol, int kern);
int inet_release(socket* sock);
void inet_sock_destruct(struct sock* sk);
void inet_sk_set_state(struct sock* sk, int state);
void inet_sk_state_store(struct sock* sk, int newstate);

// ---- Socket calls ----
int inet_bind(socket* sock, sockaddr* uaddr, int addr_len);
int __inet_bind(struct sock* sk, sockaddr* uaddr, int addr_len, u32 flags);
int inet_dgram_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags);
int inet_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags);
// Called with the socket lock held; is_sendmsg is 1 from a Fast Open send.
int __inet_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags, int is_sendmsg);
int inet_listen(socket* sock, int backlog);
int __inet_listen_sk(struct sock* sk, int backlog);
int inet_accept(socket* sock, socket* newsock, int flags, bool kern);
void __inet_accept(socket* sock, socket* newsock, struct sock* newsk);
int inet_getname(socket* sock, sockaddr* uaddr, int peer);
int inet_shutdown(socket* sock, int how);
int inet_sendmsg(socket* sock, msghdr* msg, size_t size);
int inet_send_prepare(struct sock* sk);
void inet_splice_eof(socket* sock);
int inet_recvmsg(socket* sock, msghdr* msg, size_t size, int flags);
int inet_recv_error(struct sock* sk, msghdr* msg, int len, int* addr_len);
// Chooses a local port for an unbound socket: 0 or -EAGAIN.
int inet_autobind(struct sock* sk);
int inet_ioctl(socket* sock, unsigned int cmd, unsigned long arg);
int inet_sk_rebuild_header(struct sock* sk);

// ---- Datagram connect ----
int ip4_datagram_connect(struct sock* sk, sockaddr* uaddr, int addr_len);
int __ip4_datagram_connect(struct sock* sk, sockaddr* uaddr, int addr_len);
void ip4_datagram_release_cb(struct sock* sk);

// ---- Start-up and shared services ----
int inet_ctl_sock_create(struct sock** sk, unsigned short family, unsigned short type, unsigned char protocol,
                         net* net);
// Milliseconds since midnight UT, network order.
be32 inet_current_timestamp();
// Counter offt of a 32-bit counter block, summed over processors.
u32 snmp_fold_field(const void* mib, int offt);
// 64-bit counter offt of a block whose sequence counter lies at syncp_offset,
// read consistently.
u64 snmp_get_cpu_field64(const void* mib, int cpu, int offt, size_t syncp_offset);
u64 snmp_fold_field64(const void* mib, int offt, size_t syncp_offset);
ORVEK_C_END

}  // namespace orvek
