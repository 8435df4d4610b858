// IPv6 socket lookup: the established and listener hashes' IPv6 side, with
// reuse-port selection, BPF socket lookup, and the connect-time uniqueness
// check of TCP over IPv6.
//
// Lookups run under RCU; chains end in nulls markers naming their bucket,
// so a walk that ends in another bucket restarts.
#pragma once

#include <orvek/compiler.h>
#include <orvek/in6.h>
#include <orvek/types.h>

namespace orvek {

struct inet_hashinfo;
struct inet_timewait_death_row;
struct inet_timewait_sock;
struct net;
struct sk_buff;
struct sock;

// The flow hash reuse-port selection uses (TCP: inet6_ehashfn).
using inet6_ehashfn_t = u32 (*)(const struct net* net, const in6_addr* laddr, u16 lport, const in6_addr* faddr,
                                be16 fport);

ORVEK_C_BEGIN
u32 inet6_ehashfn(const struct net* net, const in6_addr* laddr, u16 lport, const in6_addr* faddr, be16 fport);
// A full, TIME-WAIT or request socket with a reference, or null.
struct sock* __inet6_lookup_established(struct net* net, inet_hashinfo* hashinfo, const in6_addr* saddr,
                                        be16 sport, const in6_addr* daddr, u16 hnum, int dif, int sdif);
// A listener without a reference, or null.
struct sock* inet6_lookup_listener(struct net* net, inet_hashinfo* hashinfo, sk_buff* skb, int doff,
                                   const in6_addr* saddr, be16 sport, const in6_addr* daddr, unsigned short hnum,
                                   int dif, int sdif);
struct sock* inet6_lookup_reuseport(struct net* net, struct sock* sk, sk_buff* skb, int doff, const in6_addr* saddr,
                                    be16 sport, const in6_addr* daddr, unsigned short hnum, inet6_ehashfn_t ehashfn);
// The no-reuseport flag; *sk the selected socket, null, or ERR_PTR(-ECONNREFUSED).
bool bpf_sk_lookup_run_v6(struct net* net, int protocol, const in6_addr* saddr, be16 sport, const in6_addr* daddr,
                          u16 dport, int ifindex, struct sock** psk);
struct sock* inet6_lookup_run_sk_lookup(struct net* net, int protocol, sk_buff* skb, int doff,
                                        const in6_addr* saddr, be16 sport, const in6_addr* daddr, u16 hnum,
                                        int dif, inet6_ehashfn_t ehashfn);
struct sock* inet6_lookup(struct net* net, inet_hashinfo* hashinfo, sk_buff* skb, int doff, const in6_addr* saddr,
                          be16 sport, const in6_addr* daddr, be16 dport, int dif);
// 0 or -EADDRNOTAVAIL; the check handed to the connect-time port search.
int __inet6_check_established(inet_timewait_death_row* death_row, struct sock* sk, u16 lport,
                              inet_timewait_sock** twp);
int inet6_hash_connect(inet_timewait_death_row* death_row, struct sock* sk);
// Whether the bound address of the AF_INET6 socket sk collides with sk2's
// (an sk2 of another family counts as bound to the IPv4-mapped form of its
// address). With match_wildcard the IPv6 wildcard matches every address
// except, on an IPv6-only side, the IPv4-mapped ones.
bool ipv6_rcv_saddr_equal(const struct sock* sk, const struct sock* sk2, bool match_wildcard);
int inet6_hash(struct sock* sk);
ORVEK_C_END

}  // namespace orvek
