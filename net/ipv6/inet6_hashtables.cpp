// IPv6 socket lookup in the connection tables: the IPv6 hash functions, the
// established and listener lookups with their matching rules, reuse-port
// selection, BPF socket lookup, and the connect-time uniqueness check.
//
// The tables, bind buckets, port search and TIME_WAIT minisockets are the
// TCP engine's (net/ipv4/inet_hashtables.cpp, inet_hash_connect.cpp); this
// file supplies their IPv6 side. Lookups walk under RCU without locks: a
// reference is taken only on a non-zero count and the identity checked
// again afterwards, and a walk that ends on another chain's nulls marker
// starts over.
#include <orvek/addrconf.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/filter.h>
#include <orvek/inet6_hashtables.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inet_sock.h>
#include <orvek/inet_timewait_sock.h>
#include <orvek/ipv6.h>
#include <orvek/jhash.h>
#include <orvek/l3mdev.h>
#include <orvek/list_nulls.h>
#include <orvek/jump_label.h>
#include <orvek/net_namespace.h>
#include <orvek/netns_bpf.h>
#include <orvek/once.h>
#include <orvek/random.h>
#include <orvek/secure_seq.h>
#include <orvek/skbuff.h>
#include <orvek/sock_reuseport.h>
#include <orvek/tcp.h>
#include <orvek/udp6.h>

#include "af_inet6_internal.h"

namespace orvek {

namespace {

// Drawn together on the first hash, never changed afterwards.
u32 inet6_ehash_secret;
u32 ipv6_hash_secret;

void inet6_ehash_secrets_init()
{
    get_random_bytes(&inet6_ehash_secret, sizeof(inet6_ehash_secret));
    get_random_bytes(&ipv6_hash_secret, sizeof(ipv6_hash_secret));
}

// Whether sk is the IPv6 entry of (remote saddr:sport, local daddr:hnum)
// in net for a segment from dif/sdif.
bool inet6_match(const net* net, const struct sock* sk, const in6_addr* saddr, const in6_addr* daddr, be16 sport,
                 u16 hnum, int dif, int sdif)
{
    return net_eq(sock_net(sk), net) && sk->sk_dport == sport && sk->sk_num == hnum && sk->sk_family == AF_INET6 &&
           ipv6_addr_equal(sk_daddr6(sk), saddr) && ipv6_addr_equal(sk_rcv_saddr6(sk), daddr) &&
           inet_sk_bound_dev_eq(net, sk->sk_bound_dev_if, dif, sdif);
}

// Score of a listener for a segment to (daddr, hnum): -1 does not take it;
// a device binding counts 2 (else 1), one last fed on this processor one
// more.
int compute_score(struct sock* sk, const net* net, u16 hnum, const in6_addr* daddr, int dif, int sdif)
{
    if (!net_eq(sock_net(sk), net) || sk->sk_num != hnum || sk->sk_family != AF_INET6)
        return -1;
    if (!ipv6_addr_equal(sk_rcv_saddr6(sk), daddr))
        return -1;
    if (!inet_sk_bound_dev_eq(net, sk->sk_bound_dev_if, dif, sdif))
        return -1;
    int score = sk->sk_bound_dev_if ? 2 : 1;
    if (READ_ONCE(sk->sk_incoming_cpu) == 0)
        score++;
    return score;
}

// The best listener of one bucket: only a strictly higher score replaces
// the best, so the earliest of equals wins; a reuse-port group may choose
// among its members as soon as one of them leads.
struct sock* inet6_lhash2_lookup(const net* net, inet_listen_hashbucket* ilb2, sk_buff* skb, int doff,
                                 const in6_addr* saddr, be16 sport, const in6_addr* daddr, u16 hnum, int dif, int sdif)
{
    return inet_lhash2_lookup_with(
        ilb2, [&](struct sock* sk) { return compute_score(sk, net, hnum, daddr, dif, sdif); },
        [&](struct sock* sk) {
            return inet6_lookup_reuseport(const_cast<struct net*>(net), sk, skb, doff, saddr, sport, daddr, hnum,
                                          inet6_ehashfn);
        });
}

inet_listen_hashbucket* lhash2_bucket(const inet_hashinfo* h, const net* net, const in6_addr* addr, u16 hnum)
{
    return &h->lhash2[ipv6_portaddr_hash(net, addr, hnum) & h->lhash2_mask];
}

}  // namespace

u32 ipv6_portaddr_hash(const struct net* net, const in6_addr* addr6, unsigned int port)
{
    u32 mix = net->hash_mix;
    u32 hash;
    if (ipv6_addr_any(addr6)) {
        const u32 zero = 0;
        hash = jhash2(&zero, 1, mix);
    } else if (ipv6_addr_v4mapped(addr6)) {
        const u32 w = u32(addr6->s6_addr32[3]);
        hash = jhash2(&w, 1, mix);
    } else {
        const u32 w[4] = {u32(addr6->s6_addr32[0]), u32(addr6->s6_addr32[1]), u32(addr6->s6_addr32[2]),
                          u32(addr6->s6_addr32[3])};
        hash = jhash2(w, 4, mix);
    }
    return hash ^ port;
}

bool ipv6_rcv_saddr_equal(const struct sock* sk, const struct sock* sk2, bool match_wildcard)
{
    const auto* addr = reinterpret_cast<const in6_addr*>(sk->sk_v6_rcv_saddr);
    const in6_addr* addr2 =
        sk2->sk_family == AF_INET6 ? reinterpret_cast<const in6_addr*>(sk2->sk_v6_rcv_saddr) : nullptr;
    const unsigned type = ipv6_addr_type(addr);
    const unsigned type2 = addr2 ? ipv6_addr_type(addr2) : ADDR_TYPE_MAPPED;
    // Two IPv4 bindings, whichever family holds them: the IPv4 rule.
    if (type == ADDR_TYPE_MAPPED && type2 == ADDR_TYPE_MAPPED)
        return ipv4_rcv_saddr_equal(sk->sk_rcv_saddr, sk2->sk_rcv_saddr, sk2->sk_ipv6only, match_wildcard);
    if (type == ADDR_TYPE_ANY && type2 == ADDR_TYPE_ANY)
        return true;
    // The IPv6 wildcard takes every address but the IPv4 ones when its
    // socket is IPv6-only: that is how one server listens on both
    // families with two sockets.
    if (match_wildcard && type2 == ADDR_TYPE_ANY && !(sk2->sk_ipv6only && type == ADDR_TYPE_MAPPED))
        return true;
    if (match_wildcard && type == ADDR_TYPE_ANY && !(sk->sk_ipv6only && type2 == ADDR_TYPE_MAPPED))
        return true;
    return addr2 && ipv6_addr_equal(addr, addr2);
}

u32 inet6_ehashfn(const struct net* net, const in6_addr* laddr, u16 lport, const in6_addr* faddr, be16 fport)
{
    DO_ONCE(inet6_ehash_secrets_init);
    const u32 fw[4] = {u32(faddr->s6_addr32[0]), u32(faddr->s6_addr32[1]), u32(faddr->s6_addr32[2]),
                       u32(faddr->s6_addr32[3])};
    u32 fhash = jhash2(fw, 4, ipv6_hash_secret);
    const u32 words[3] = {u32(laddr->s6_addr32[3]), fhash, (u32(lport) << 16) | be16_to_cpu(fport)};
    return jhash2(words, 3, inet6_ehash_secret + net->hash_mix);
}

struct sock* __inet6_lookup_established(struct net* net, inet_hashinfo* hashinfo, const in6_addr* saddr, be16 sport,
                                        const in6_addr* daddr, u16 hnum, int dif, int sdif)
{
    return inet_ehash_lookup_with(hashinfo, inet6_ehashfn(net, daddr, hnum, saddr, sport), [&](struct sock* sk) {
        return inet6_match(net, sk, saddr, daddr, sport, hnum, dif, sdif);
    });
}

struct sock* inet6_lookup_reuseport(struct net* net, struct sock* sk, sk_buff* skb, int doff, const in6_addr* saddr,
                                    be16 sport, const in6_addr* daddr, unsigned short hnum, inet6_ehashfn_t ehashfn)
{
    if (!sk->sk_reuseport)
        return nullptr;
    u32 hash = ehashfn(net, daddr, hnum, saddr, sport);
    return reuseport_select_sock(sk, hash, skb, doff);
}

bool bpf_sk_lookup_run_v6(struct net* net, int protocol, const in6_addr* saddr, be16 sport, const in6_addr* daddr,
                          u16 dport, int ifindex, struct sock** psk)
{
    bpf_sk_lookup_kern ctx = bpf_sk_lookup_ctx(AF_INET6, protocol, sport, dport, ifindex);
    ctx.v6.saddr = saddr;
    ctx.v6.daddr = daddr;
    return bpf_sk_lookup_run(net, &ctx, psk);
}

struct sock* inet6_lookup_run_sk_lookup(struct net* net, int protocol, sk_buff* skb, int doff, const in6_addr* saddr,
                                        be16 sport, const in6_addr* daddr, u16 hnum, int dif, inet6_ehashfn_t ehashfn)
{
    return inet_sk_lookup_choice(
        [&](struct sock** psk) { return bpf_sk_lookup_run_v6(net, protocol, saddr, sport, daddr, hnum, dif, psk); },
        [&](struct sock* sk) {
            return inet6_lookup_reuseport(net, sk, skb, doff, saddr, sport, daddr, hnum, ehashfn);
        });
}

struct sock* inet6_lookup_listener(struct net* net, inet_hashinfo* hashinfo, sk_buff* skb, int doff,
                                   const in6_addr* saddr, be16 sport, const in6_addr* daddr, unsigned short hnum,
                                   int dif, int sdif)
{
    struct sock* result;
    if (hashinfo == net->ipv4.tcp_death_row.hashinfo) {
        result = inet6_lookup_run_sk_lookup(net, IPPROTO_TCP, skb, doff, saddr, sport, daddr, hnum, dif, inet6_ehashfn);
        if (result)
            return IS_ERR(result) ? nullptr : result;
    }
    result = inet6_lhash2_lookup(net, lhash2_bucket(hashinfo, net, daddr, hnum), skb, doff, saddr, sport, daddr, hnum,
                                 dif, sdif);
    // A reuse-port group's failed choice (an error) is no listener.
    if (result)
        return IS_ERR(result) ? nullptr : result;
    result = inet6_lhash2_lookup(net, lhash2_bucket(hashinfo, net, &in6addr_any, hnum), skb, doff, saddr, sport,
                                 &in6addr_any, hnum, dif, sdif);
    return IS_ERR_OR_NULL(result) ? nullptr : result;
}

struct sock* inet6_lookup(struct net* net, inet_hashinfo* hashinfo, sk_buff* skb, int doff, const in6_addr* saddr,
                          be16 sport, const in6_addr* daddr, be16 dport, int dif)
{
    u16 hnum = be16_to_cpu(dport);
    struct sock* sk = __inet6_lookup_established(net, hashinfo, saddr, sport, daddr, hnum, dif, 0);
    if (sk)
        return sk;
    sk = inet6_lookup_listener(net, hashinfo, skb, doff, saddr, sport, daddr, hnum, dif, 0);
    if (sk && !refcount_inc_not_zero(&sk->sk_refcnt))
        sk = nullptr;
    return sk;
}

int __inet6_check_established(inet_timewait_death_row* death_row, struct sock* sk, u16 lport, inet_timewait_sock** twp)
{
    inet_hashinfo* hinfo = death_row->hashinfo;
    net* net = sock_net(sk);
    const in6_addr* daddr = sk_rcv_saddr6(sk);
    const in6_addr* saddr = sk_daddr6(sk);
    be16 dport = sk->sk_dport;
    int dif = sk->sk_bound_dev_if;
    int sdif = l3mdev_master_ifindex_by_index(net, dif);
    return inet_check_established_with(
        hinfo, sk, lport, inet6_ehashfn(net, daddr, lport, saddr, dport), twp,
        [&](struct sock* sk2) { return inet6_match(net, sk2, saddr, daddr, dport, lport, dif, sdif); });
}

int inet6_hash_connect(inet_timewait_death_row* death_row, struct sock* sk)
{
    u64 port_offset = 0;
    if (!sk->sk_num)
        port_offset = secure_ipv6_port_ephemeral(reinterpret_cast<const be32*>(sk->sk_v6_rcv_saddr),
                                                 reinterpret_cast<const be32*>(sk->sk_v6_daddr), sk->sk_dport);
    return __inet_hash_connect(death_row, sk, port_offset, __inet6_check_established);
}

int inet6_hash(struct sock* sk)
{
    if (sk->sk_state == TCP_CLOSE)
        return 0;
    return __inet_hash(sk, nullptr);
}

EXPORT_SYMBOL(inet6_lookup);

}  // namespace orvek
