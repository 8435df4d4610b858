// The socket and FIB lookup helpers of the network program types: their
// prototypes, which the helper sets hand to the verifier, and the lookups
// and option code behind them. The socket-option helpers other families
// hand out are public, in <orvek/filter.h>.
#pragma once

#include <orvek/bpf.h>
#include <orvek/bpf_abi.h>
#include <orvek/filter.h>
#include <orvek/types.h>

namespace orvek {

// The IPv4 and IPv6 address family numbers of the BPF context records.
constexpr int AF_INET_ = 2;
constexpr int AF_INET6_ = 10;

struct net;
struct sock;

// ---- Socket lookups, releases and casts ----
extern const bpf_func_proto bpf_sk_lookup_tcp_proto;
extern const bpf_func_proto bpf_sk_lookup_udp_proto;
extern const bpf_func_proto bpf_skc_lookup_tcp_proto;
extern const bpf_func_proto bpf_tc_sk_lookup_tcp_proto;
extern const bpf_func_proto bpf_tc_sk_lookup_udp_proto;
extern const bpf_func_proto bpf_tc_skc_lookup_tcp_proto;
extern const bpf_func_proto bpf_xdp_sk_lookup_tcp_proto;
extern const bpf_func_proto bpf_xdp_sk_lookup_udp_proto;
extern const bpf_func_proto bpf_xdp_skc_lookup_tcp_proto;
extern const bpf_func_proto bpf_sk_release_proto;
extern const bpf_func_proto bpf_sk_fullsock_proto;
extern const bpf_func_proto bpf_tcp_sock_proto;
extern const bpf_func_proto bpf_get_listener_sock_proto;
extern const bpf_func_proto bpf_skc_to_tcp6_sock_proto;
extern const bpf_func_proto bpf_skc_to_tcp_sock_proto;
extern const bpf_func_proto bpf_skc_to_tcp_timewait_sock_proto;
extern const bpf_func_proto bpf_skc_to_tcp_request_sock_proto;
extern const bpf_func_proto bpf_skc_to_udp6_sock_proto;
extern const bpf_func_proto bpf_skc_to_unix_sock_proto;
extern const bpf_func_proto bpf_skc_to_mptcp_sock_proto;

// ---- Assignment, cookies and owners ----
extern const bpf_func_proto bpf_sk_assign_proto;
extern const bpf_func_proto bpf_sk_lookup_assign_proto;
extern const bpf_func_proto bpf_get_socket_cookie_proto;
extern const bpf_func_proto bpf_get_socket_cookie_sock_ops_proto;
extern const bpf_func_proto bpf_get_socket_ptr_cookie_proto;
extern const bpf_func_proto bpf_get_socket_uid_proto;
extern const bpf_func_proto bpf_get_netns_cookie_sock_ops_proto;
extern const bpf_func_proto bpf_get_netns_cookie_sk_msg_proto;

// ---- Socket options, callback flags and TCP header options ----
extern const bpf_func_proto bpf_sock_ops_setsockopt_proto;
extern const bpf_func_proto bpf_sock_ops_getsockopt_proto;
extern const bpf_func_proto bpf_sock_ops_cb_flags_set_proto;
extern const bpf_func_proto bpf_sock_ops_load_hdr_opt_proto;
extern const bpf_func_proto bpf_sock_ops_store_hdr_opt_proto;
extern const bpf_func_proto bpf_sock_ops_reserve_hdr_opt_proto;

// ---- SYN cookies ----
extern const bpf_func_proto bpf_tcp_check_syncookie_proto;
extern const bpf_func_proto bpf_tcp_gen_syncookie_proto;
extern const bpf_func_proto bpf_tcp_raw_gen_syncookie_ipv4_proto;
extern const bpf_func_proto bpf_tcp_raw_gen_syncookie_ipv6_proto;
extern const bpf_func_proto bpf_tcp_raw_check_syncookie_ipv4_proto;
extern const bpf_func_proto bpf_tcp_raw_check_syncookie_ipv6_proto;

// ---- FIB lookups ----
extern const bpf_func_proto bpf_skb_fib_lookup_proto;
extern const bpf_func_proto bpf_xdp_fib_lookup_proto;

// The socket options of a full socket from BPF, with the value in kernel
// memory: 0 or an error. The get form zeroes the buffer beyond what it
// wrote (all of it on an error).
int __bpf_setsockopt(struct sock* sk, int level, int optname, char* optval, int optlen);
int __bpf_getsockopt(struct sock* sk, int level, int optname, char* optval, int optlen);

// The first option of the kind (and magic, when magic_len is not 0)
// between op and opend, or an error pointer: -ENOMSG when none is there
// (*eol set when the list ended with kind 0), -EFAULT for a malformed one.
const u8* bpf_search_tcp_opt(const u8* op, const u8* opend, u8 search_kind, const u8* magic, u8 magic_len,
                             bool* eol);

// The route lookups behind bpf_fib_lookup: a result code (0 to 9) or
// -ENODEV for an unknown interface index. Under RCU.
int bpf_ipv4_fib_lookup(struct net* net, bpf_fib_lookup* params, u32 flags, bool check_mtu);
int bpf_ipv6_fib_lookup(struct net* net, bpf_fib_lookup* params, u32 flags, bool check_mtu);

}  // namespace orvek
