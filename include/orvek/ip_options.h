// IPv4 header options, IPv4 socket options and IPv4 control messages.
//
// Options are parsed once into an ip_opts record: on receive from the
// header (the record then lives in the packet's IPv4 control block, fixed
// part only, the bytes staying in the header), on setsockopt and control
// messages from user data (standalone: the option bytes follow the fixed
// part). Offsets count from the start of the IPv4 header in both forms, so
// the first option byte is at offset 20.
#pragma once

#include <orvek/compiler.h>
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

struct ip_opts {
    be32 first_hop;  // first hop of a user-supplied source route
    be32 next_hop;   // next hop found by receive-side source routing
    u8 opt_len;      // option bytes, a multiple of 4, at most 40
    u8 srr_off;      // offsets from the header start; 0 = none
    u8 rr_off;
    u8 ts_off;
    u8 strict_route : 1;
    u8 srr_hit : 1;
    u8 changed : 1;
    u8 rr_need_addr : 1;
    u8 ts_need_time : 1;
    u8 ts_need_addr : 1;
    u8 ra_off;
    u8 cipso_off;
    u8 pad;
    u8 data[];  // standalone form only
};
static_assert(sizeof(ip_opts) == 16);

// The form a socket holds: replaced as a whole, freed after a grace period.
struct ip_opts_rcu {
    rcu_callback rcu;
    ip_opts opt;
};

constexpr unsigned int IP_OPTS_MAX = 40;

// Room for a standalone record with the largest option area (echo and
// reply buffers on the stack).
struct ip_opts_buf {
    alignas(ip_opts) u8 bytes[sizeof(ip_opts) + IP_OPTS_MAX];
    ip_opts* opt() { return reinterpret_cast<ip_opts*>(bytes); }
};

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
void ip_cmsg_recv_offset(msghdr* msg, struct sock* sk, sk_buff* skb, int tlen, int offset);
void ipv4_pktinfo_prepare(const struct sock* sk, sk_buff* skb, bool drop_dst);
void ip_icmp_error(struct sock* sk, sk_buff* skb, int err, be16 port, u32 info, u8* payload);
void ip_local_error(struct sock* sk, int err, be32 daddr, be16 dport, u32 info);
int ip_recv_error(struct sock* sk, msghdr* msg, int len, int* addr_len);
ORVEK_C_END

inline u8 rt_tos2priority(u8 tos) { return ip_tos2prio[(tos >> 1) & 0x0f]; }

}  // namespace orvek
