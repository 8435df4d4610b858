// AF_INET6 sockets: the IPv6 part of every socket (`ipv6_sock_info`), the
// family's socket calls and its protocol switch, the options of level
// SOL_IPV6 with their request records, the router-alert chain, the flow
// label manager and the anycast memberships of sockets and devices.
//
// Locking: the IPv6 part is written under the socket lock, except the four
// options that run without it (unicast and multicast hops, multicast loop,
// IPV6_MTU), written and read as single stores and loads. sticky_opts is
// replaced by exchange and read by senders under RCU. The protocol switch is
// changed under a bottom-half-disabling lock and read under RCU. Anycast and
// the multicast options run under RTNL.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/igmp.h>
#include <orvek/in6.h>
#include <orvek/inet_sock.h>
#include <orvek/ipv6.h>
#include <orvek/ip_sockopt_abi.h>
#include <orvek/ipv6_sockopt_abi.h>
#include <orvek/jump_label.h>
#include <orvek/list.h>
#include <orvek/net_namespace.h>
#include <orvek/rcupdate.h>
#include <orvek/sockptr.h>
#include <orvek/types.h>
#include <orvek/uidgid.h>

namespace orvek {

struct fib6_info;
struct inet6_dev;
struct ip6_flowlabel;
struct ipv6_mc_membership;
struct msghdr;
struct net;
struct net_device;
struct pid;
struct proto_ops;
struct sk_buff;
struct socket;

// ---- The IPv6 part of a socket ----

struct anycast_sock_entry;
struct flowlabel_link;

// Bits of ipv6_sock_info::rx_wanted: what the application asked to receive.
constexpr u16 IPV6_RXOPT_RXRTHDR = 0x8000, IPV6_RXOPT_OSRCRT = 0x4000, IPV6_RXOPT_RXINFO = 0x2000,
              IPV6_RXOPT_RXOINFO = 0x1000, IPV6_RXOPT_RXHLIM = 0x0800, IPV6_RXOPT_RXOHLIM = 0x0400,
              IPV6_RXOPT_HOPOPTS = 0x0200, IPV6_RXOPT_OHOPOPTS = 0x0100, IPV6_RXOPT_DSTOPTS = 0x0080,
              IPV6_RXOPT_ODSTOPTS = 0x0040, IPV6_RXOPT_RXFLOW = 0x0020, IPV6_RXOPT_RXTCLASS = 0x0010,
              IPV6_RXOPT_RXPMTU = 0x0008, IPV6_RXOPT_RXORIGDSTADDR = 0x0004, IPV6_RXOPT_RECVFRAGSIZE = 0x0002;

// Bits and fields of ipv6_sock_info::opt_flags.
constexpr u16 IPV6_OPT_WANT_ERRORS = 0x8000, IPV6_OPT_SEND_FLOWINFO = 0x4000, IPV6_OPT_REFLECT_FLOWLABEL = 0x2000,
              IPV6_OPT_PMTU_MODE_MASK = 0x1c00, IPV6_OPT_SRC_PREFS_MASK = 0x01c0, IPV6_OPT_NO_FRAG = 0x0020,
              IPV6_OPT_AUTO_LABEL = 0x0010, IPV6_OPT_AUTO_LABEL_CHOSEN = 0x0008, IPV6_OPT_ALL_MC = 0x0004,
              IPV6_OPT_ERRORS_RFC4884 = 0x0002, IPV6_OPT_RA_ISOLATE = 0x0001;
constexpr unsigned IPV6_OPT_PMTU_MODE_SHIFT = 10, IPV6_OPT_SRC_PREFS_SHIFT = 6;
// Source preference bits of src_prefs.
constexpr unsigned IPV6_SRC_PREF_TMP = 0x1, IPV6_SRC_PREF_PUBLIC = 0x2, IPV6_SRC_PREF_COA = 0x4;

// The sticky source address and outgoing interface of IPV6_PKTINFO.
struct ipv6_sticky_info {
    in6_addr addr;
    int ifindex;
};

// The IPv6 part of an AF_INET6 socket, inside the protocol's own socket
// record at proto::inet6_info_offset; inet_sock::pinet6 points at it. Only
// full sockets have one (see inet6_sk).
struct ipv6_sock_info {
    in6_addr src_addr;            // source for sending, set by bind to a unicast address
    ipv6_sticky_info sticky_info;
    const in6_addr* cached_daddr;  // the destination the cached route is valid for, or null
    const in6_addr* cached_saddr;  // the source it is valid for, or null
    be32 tx_flowlabel;            // label (with traffic-class bits) sent
    u32 frag_limit;               // IPV6_MTU; 0: the path MTU
    s16 uc_hops;                  // -1: from the route
    u8 mc_hops;
    int uc_ifindex;
    int mc_ifindex;
    u16 rx_wanted;  // IPV6_RXOPT_*
    u16 opt_flags;  // IPV6_OPT_*
    u8 min_hops;
    u8 tx_tclass;
    be32 last_rx_flowinfo;  // of the last packet received by a stream socket
    u32 route_cookie;
    ipv6_mc_membership* mc_memberships;
    anycast_sock_entry* ac_memberships;
    flowlabel_link* flowlabel_list;
    ipv6_txoptions* sticky_opts;  // RCU
    sk_buff* latched_rx_opts;
    sk_buff* pending_pmtu;
    inet6_cork cork_state;
};

// The IPv6 part of a full socket, or null for mini sockets (TIME_WAIT,
// NEW_SYN_RECV) and sockets of other families.
inline ipv6_sock_info* inet6_sk(const struct sock* sk)
{
    return (sk->sk_state == 6 || sk->sk_state == 12) ? nullptr : inet_sk(sk)->pinet6;
}
inline ipv6_sock_info* inet6_sk_part(const struct sock* sk) { return inet_sk(sk)->pinet6; }

// Forgets a socket's source and bound addresses: the IPv4 ones and, for an
// AF_INET6 socket, the IPv6 ones too.
inline void inet_reset_saddr(struct sock* sk)
{
    inet_sk(sk)->inet_saddr = sk->sk_rcv_saddr = be32{};
    if (sk->sk_family == AF_INET6) {
        ipv6_sock_info* np = inet6_sk_part(sk);
        if (np)
            np->src_addr = in6_addr{};
        for (auto& b : sk->sk_v6_rcv_saddr)
            b = 0;
    }
}

inline unsigned ipv6_pmtu_mode(const ipv6_sock_info* np)
{
    return (READ_ONCE(np->opt_flags) & IPV6_OPT_PMTU_MODE_MASK) >> IPV6_OPT_PMTU_MODE_SHIFT;
}
inline unsigned ipv6_src_prefs(const ipv6_sock_info* np)
{
    return (READ_ONCE(np->opt_flags) & IPV6_OPT_SRC_PREFS_MASK) >> IPV6_OPT_SRC_PREFS_SHIFT;
}
inline bool ipv6_opt_test(const ipv6_sock_info* np, u16 bit) { return READ_ONCE(np->opt_flags) & bit; }
inline void ipv6_opt_assign(ipv6_sock_info* np, u16 bit, bool on)
{
    WRITE_ONCE(np->opt_flags, u16(on ? (np->opt_flags | bit) : (np->opt_flags & ~bit)));
}
// Whether the socket takes IPv6 only (the IPv6-only bit of the sock).
inline bool ipv6_only_sock(const struct sock* sk) { return sk->sk_ipv6only; }

// Whether the socket may use an address the host does not have.
inline bool ipv6_can_nonlocal_bind(struct net* net, const struct sock* sk)
{
    return READ_ONCE(net->ipv6.sysctl_ip_nonlocal_bind) || inet_test_bit(INET_FLAGS_FREEBIND, sk) ||
           inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
}

// The shortest socket address bind and connect accept (the RFC 2133 form,
// without the scope id).
constexpr int SIN6_LEN_RFC2133 = 24;

// The head of an MCAST_MSFILTER request, before its sources.
constexpr unsigned GROUP_FILTER_HEAD_SIZE = sizeof(mc_group_filter);

// ---- Kernel forms of the option records (this 32-bit ABI) ----

struct ipv6_mreq {
    in6_addr ipv6mr_multiaddr;
    int ipv6mr_ifindex;
};
static_assert(sizeof(ipv6_mreq) == 20);

struct in6_pktinfo {
    in6_addr ipi6_addr;
    int ipi6_ifindex;
};
static_assert(sizeof(in6_pktinfo) == 20);

struct ip6_mtuinfo {
    sockaddr_in6 ip6m_addr;
    u32 ip6m_mtu;
};
static_assert(sizeof(ip6_mtuinfo) == 32);

struct group_req {
    u32 gr_interface;
    mc_sockaddr_storage gr_group;
};
static_assert(sizeof(group_req) == 132);

struct group_source_req {
    u32 gsr_interface;
    mc_sockaddr_storage gsr_group;
    mc_sockaddr_storage gsr_source;
};
static_assert(sizeof(group_source_req) == 260);

// ---- The router-alert chain ----

// One socket on the chain (in joining order, under ip6_ra_lock with bottom
// halves disabled, read under it by forwarding); holds a socket reference.
struct ip6_ra_chain {
    ip6_ra_chain* next;
    struct sock* sk;
    int sel;
};

// ---- Flow labels ----

// One label of the system-wide table (64 bytes, zeroed). fl_users counts
// socket links and temporary holders; at 0 the label ages out.
struct ip6_flowlabel {
    struct ip6_flowlabel* fl_next;
    be32 fl_label;
    atomic_t fl_users;
    in6_addr fl_dst;
    ipv6_txoptions* fl_opts;
    unsigned long fl_linger;  // ticks
    rcu_head fl_rcu;
    u8 fl_share;  // IPV6_FL_S_*
    union {
        struct pid* pid;  // IPV6_FL_S_PROCESS
        kuid_t uid;       // IPV6_FL_S_USER
    } fl_owner;
    unsigned long fl_lastuse;
    unsigned long fl_expires;
    struct net* fl_netns;
};
static_assert(sizeof(void*) != 4 || sizeof(struct ip6_flowlabel) == 64);

// One socket's use of a label (16 bytes); the socket's list is newest first.
struct flowlabel_link {
    flowlabel_link* link_next;
    struct ip6_flowlabel* link_label;
    rcu_head link_rcu;
};
static_assert(sizeof(void*) != 4 || sizeof(flowlabel_link) == 16);

// ---- Anycast ----

// One join by a socket (24 bytes, charged to its option memory).
struct anycast_sock_entry {
    in6_addr sac_addr;
    int sac_ifindex;
    anycast_sock_entry* sac_next;
};
static_assert(sizeof(void*) != 4 || sizeof(anycast_sock_entry) == 24);

// One anycast address of one device (56 bytes, zeroed): on the device's
// list under its IPv6 lock and in the system-wide hash; ac_users counts
// joins, ac_refs its lifetime; freed after a grace period.
struct anycast_entry {
    in6_addr ac_addr;
    fib6_info* ac_route;  // the local route of the address, one reference
    anycast_entry* ac_next;
    hlist_node ac_hash_node;
    int ac_users;
    refcount_t ac_refs;
    unsigned long ac_created;
    unsigned long ac_updated;
    rcu_head ac_rcu;
};
static_assert(sizeof(void*) != 4 || sizeof(anycast_entry) == 56);

ORVEK_C_BEGIN
// ---- The family ----
extern const proto_ops inet6_stream_sockops;
extern const proto_ops inet6_dgram_sockops;
extern const net_proto_family inet6_family_record;
// 0, -EINVAL (type out of range) or -EPERM (overrides a permanent entry).
int inet6_register_protosw(inet_protosw* p);
void inet6_unregister_protosw(inet_protosw* p);
int inet6_create(struct net* net, socket* sock, int protocol, int kern);
int inet6_bind(socket* sock, sockaddr* uaddr, int addr_len);
// flags: BIND_FORCE_ADDRESS_NO_PORT, BIND_WITH_LOCK, BIND_NO_CAP_NET_BIND_SERVICE.
int __inet6_bind(struct sock* sk, sockaddr* uaddr, int addr_len, u32 flags);
// 28, or -ENOTCONN for a peer that is not there.
int inet6_getname(socket* sock, sockaddr* uaddr, int peer);
int inet6_ioctl(socket* sock, unsigned int cmd, unsigned long arg);
int inet6_release(socket* sock);
// Frees the options, latched packets and flow labels of the IPv6 part.
void inet6_cleanup_sock(struct sock* sk);
void inet6_sock_destruct(struct sock* sk);
int inet6_sendmsg(socket* sock, msghdr* msg, size_t size);
int inet6_recvmsg(socket* sock, msghdr* msg, size_t size, int flags);
// Revalidates or looks up again a connected socket's route.
int inet6_sk_rebuild_header(struct sock* sk);
// Whether the packet carried something the socket asked to receive.
bool ipv6_opt_accepted(const struct sock* sk, const sk_buff* skb, const inet6_skb_parm* opt);

// ---- Options of level SOL_IPV6 ----
int ipv6_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int ipv6_getsockopt(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen);
// Level 41 only, with user or kernel pointers.
int do_ipv6_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int do_ipv6_getsockopt(struct sock* sk, int level, int optname, sockptr_t optval, sockptr_t optlen);
// Joins (sel >= 0) or leaves (sel < 0) the router-alert chain.
int ip6_ra_control(struct sock* sk, int sel);
// Installs new sticky headers; the previous set is returned to be released.
ipv6_txoptions* ipv6_update_options(struct sock* sk, ipv6_txoptions* opt);
int ipv6_mcast_join_leave(struct sock* sk, int optname, sockptr_t optval, unsigned int optlen);
int do_ipv6_mcast_group_source(struct sock* sk, int optname, sockptr_t optval, unsigned int optlen);
int ipv6_get_msfilter(struct sock* sk, sockptr_t optval, sockptr_t optlen, int len);
// The router-alert chain and its lock.
extern ip6_ra_chain* ip6_ra_chain_head;
extern rwlock_t ip6_ra_lock;
// Switched on for good by the first non-zero IPV6_MINHOPCOUNT.
extern static_key ip6_min_hopcount;

// ---- Flow labels ----
// Non-zero while labels exist that are owned or carry options; senders
// look a socket's label up only then.
extern static_key ipv6_flowlabel_exclusive;
int ipv6_flowlabel_opt(struct sock* sk, sockptr_t optval, int optlen);
// Fills a get request (its flags kept): 0 or -ENOENT.
int ipv6_flowlabel_opt_get(struct sock* sk, struct in6_flowlabel_req* freq, int flags);
// The socket's label with a user reference, or null.
struct ip6_flowlabel* __fl6_sock_lookup(struct sock* sk, be32 label);
// The options to send with: the label's merged with a packet's own.
ipv6_txoptions* fl6_merge_options(ipv6_txoptions* opt_space, struct ip6_flowlabel* fl, ipv6_txoptions* fopt);
void fl6_free_socklist(struct sock* sk);
// Drops one user of a label.
void fl_release(struct ip6_flowlabel* fl);
int ip6_flowlabel_init();
void ip6_flowlabel_cleanup();

// ---- Anycast ----
// Socket joins and leaves (RTNL held): 0 or a negative error.
int ipv6_sock_ac_join(struct sock* sk, int ifindex, const in6_addr* addr);
int ipv6_sock_ac_drop(struct sock* sk, int ifindex, const in6_addr* addr);
void __ipv6_sock_ac_close(struct sock* sk);
void ipv6_sock_ac_close(struct sock* sk);
// Device joins and leaves (RTNL held).
int __ipv6_dev_ac_inc(inet6_dev* idev, const in6_addr* addr);
int __ipv6_dev_ac_dec(inet6_dev* idev, const in6_addr* addr);
void ipv6_ac_destroy_dev(inet6_dev* idev);
// Whether the address is one of the host's anycast addresses (on dev, or
// on any device of the namespace when dev is null).
bool ipv6_chk_acast_addr(struct net* net, net_device* dev, const in6_addr* addr);
bool ipv6_chk_acast_addr_src(struct net* net, net_device* dev, const in6_addr* addr);
int ac6_proc_init(struct net* net);
void ac6_proc_exit(struct net* net);
int ipv6_anycast_init();
void ipv6_anycast_cleanup();
ORVEK_C_END

// The label of a socket's flow, when labels may be owned at all.
inline struct ip6_flowlabel* fl6_sock_lookup(struct sock* sk, be32 label)
{
    if (static_key_enabled(&ipv6_flowlabel_exclusive) && READ_ONCE(sock_net(sk)->ipv6.has_exclusive_labels))
        return __fl6_sock_lookup(sk, label);
    return nullptr;
}
inline void fl6_sock_release(struct ip6_flowlabel* fl)
{
    if (fl)
        fl_release(fl);
}

}  // namespace orvek
