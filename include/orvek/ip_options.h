// IPv4 header options, IPv4 socket options and IPv4 control messages.
//
// Options are parsed once into an ip_opts record (<orvek/ip.h>): on
// receive from the header, on setsockopt and control messages from user
// data; the record then drives the options of outgoing headers, of
// fragments and of replies.
#pragma once

#include <orvek/compiler.h>
#include <orvek/ip.h>
#include <orvek/ip_sockopt_abi.h>
#include <orvek/skbuff.h>
#include <orvek/sockptr.h>
#include <orvek/types.h>

namespace orvek {

struct net;
struct sock;
struct sk_buff;
struct net_device;
struct rtable;
struct msghdr;
struct ip_send_params;
struct sock_extended_err;
struct static_key;

constexpr unsigned int IP_OPTS_MAX = IP_OPTS_MAX_BYTES;

// Option types.
constexpr u8 IPOPT_COPY = 0x80;
constexpr u8 IPOPT_END = 0;
constexpr u8 IPOPT_NOOP = 1;
constexpr u8 IPOPT_RR = 7;
constexpr u8 IPOPT_TIMESTAMP = 68;
constexpr u8 IPOPT_SEC = 130;
constexpr u8 IPOPT_LSRR = 131;
constexpr u8 IPOPT_CIPSO = 134;
constexpr u8 IPOPT_SID = 136;
constexpr u8 IPOPT_SSRR = 137;
constexpr u8 IPOPT_RA = 148;

// Packet information of a control message (and of a received packet's
// control area, where ipi_ifindex is the input interface).
struct in_pktinfo {
    int ipi_ifindex;
    be32 ipi_spec_dst;
    be32 ipi_addr;
};
static_assert(sizeof(in_pktinfo) == 12);

inline in_pktinfo* PKTINFO_SKB_CB(sk_buff* skb) { return reinterpret_cast<in_pktinfo*>(skb->cb); }

// Timestamp flags.
constexpr u8 IPOPT_TS_TSONLY = 0;
constexpr u8 IPOPT_TS_TSANDADDR = 1;
constexpr u8 IPOPT_TS_PRESPEC = 3;

ORVEK_C_BEGIN
int __ip_options_compile(struct net* net, ip_opts* opt, sk_buff* skb, u32* info);
int ip_options_compile(struct net* net, ip_opts* opt, sk_buff* skb);
// Parses optlen user (or kernel) bytes into a new record that replaces the
// one in *optp.
int ip_options_get(struct net* net, ip_opts_rcu** optp, sockptr_t data, int optlen);
void ip_options_build(sk_buff* skb, ip_opts* opt, be32 daddr, rtable* rt);
int __ip_options_echo(struct net* net, ip_opts* dopt, sk_buff* skb, const ip_opts* sopt);
void ip_options_fragment(sk_buff* skb);
void ip_options_undo(ip_opts* opt);
int ip_options_rcv_srr(sk_buff* skb, net_device* dev);

// Socket options (level 0).
int ip_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int ip_getsockopt(struct sock* sk, int level, int optname, char* optval, int* optlen);
int do_ip_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int do_ip_getsockopt(struct sock* sk, int level, int optname, sockptr_t optval, sockptr_t optlen);
extern const u8 ip_tos2prio[16];
void __ip_sock_set_tos(struct sock* sk, int val);
void ip_sock_set_tos(struct sock* sk, int val);
void ip_sock_set_freebind(struct sock* sk);
void ip_sock_set_recverr(struct sock* sk);
void ip_sock_set_pktinfo(struct sock* sk);
int ip_sock_set_mtu_discover(struct sock* sk, int val);

// Control messages and the error queue.
int ip_cmsg_send(struct sock* sk, msghdr* msg, ip_send_params* ipc, bool allow_ipv6);

// ---- The steps of a datagram send (UDP, raw, ping) ----
// The address a datagram to daddr leaves for (*faddr): the source route's
// first hop when the send has one (1 returned), else daddr (0); -EINVAL for
// a source route without a destination.
int ip_send_first_hop(const ip_send_params* ipc, be32 daddr, be32* faddr);
// The route scope of a send: the link when the socket routes locally, the
// message asks not to be routed or the source route is strict; else the
// universe.
u8 ip_send_scope(const struct sock* sk, const msghdr* msg, const ip_send_params* ipc);
// The interface of a send to daddr without one of its own (or with an L3
// master, for multicast): the socket's multicast interface, and its
// multicast source when *saddr is none, for a multicast destination (true
// returned), else its unicast one; with lbcast_by_device, a limited
// broadcast through the L3 master of the socket's unicast device leaves by
// that device.
bool ip_send_oif(struct sock* sk, struct net* net, be32 daddr, ip_send_params* ipc, be32* saddr,
                 bool lbcast_by_device);
// The route of a send by fl4: 0 with *rtp set, the lookup's error with
// *rtp null, or -EACCES with *rtp set (the caller releases it) for a
// broadcast route on a socket not allowed to broadcast.
int ip_send_route(struct net* net, ipv4_flow* fl4, struct sock* sk, rtable** rtp);
void ip_cmsg_recv_offset(msghdr* msg, struct sock* sk, sk_buff* skb, int tlen, int offset);
void ipv4_pktinfo_prepare(const struct sock* sk, sk_buff* skb, bool drop_dst);
void ip_icmp_error(struct sock* sk, sk_buff* skb, int err, be16 port, u32 info, u8* payload);
void ip_local_error(struct sock* sk, int err, be32 daddr, be16 dport, u32 info);
int ip_recv_error(struct sock* sk, msghdr* msg, int len, int* addr_len);
// Set by the first socket that asks for a minimum TTL; the receive path
// checks the TTL only once it is on.
extern static_key ip4_min_ttl;

ORVEK_C_END

inline u8 rt_tos2priority(u8 tos) { return ip_tos2prio[(tos >> 1) & 0x0f]; }

}  // namespace orvek
