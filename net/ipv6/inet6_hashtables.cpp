// IPv6 socket lookup in the established and listener hashes, reuse-port and BPF socket lookup, and the
// connect-time check.
//
// TODO(interim): not built yet; until it is, no socket is found and connecting is refused
// (-EADDRNOTAVAIL).
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/inet6_hashtables.h>
#include <orvek/skbuff.h>

namespace orvek {

u32 inet6_ehashfn(const struct net* net, const in6_addr* laddr, u16 lport, const in6_addr* faddr, be16 fport)
{
    return 0;
}

struct sock* __inet6_lookup_established(struct net* net, inet_hashinfo* hashinfo, const in6_addr* saddr, be16 sport, const in6_addr* daddr, u16 hnum, int dif, int sdif)
{
    return nullptr;
}

struct sock* inet6_lookup_listener(struct net* net, inet_hashinfo* hashinfo, sk_buff* skb, int doff, const in6_addr* saddr, be16 sport, const in6_addr* daddr, unsigned short hnum, int dif, int sdif)
{
    return nullptr;
}

struct sock* inet6_lookup_reuseport(struct net* net, struct sock* sk, sk_buff* skb, int doff, const in6_addr* saddr, be16 sport, const in6_addr* daddr, unsigned short hnum, inet6_ehashfn_t ehashfn)
{
    return nullptr;
}

bool bpf_sk_lookup_run_v6(struct net* net, int protocol, const in6_addr* saddr, be16 sport, const in6_addr* daddr, u16 dport, int ifindex, struct sock** psk)
{
    *psk = nullptr;
    return false;
}

struct sock* inet6_lookup_run_sk_lookup(struct net* net, int protocol, sk_buff* skb, int doff, const in6_addr* saddr, be16 sport, const in6_addr* daddr, u16 hnum, int dif, inet6_ehashfn_t ehashfn)
{
    return nullptr;
}

struct sock* inet6_lookup(struct net* net, inet_hashinfo* hashinfo, sk_buff* skb, int doff, const in6_addr* saddr, be16 sport, const in6_addr* daddr, be16 dport, int dif)
{
    return nullptr;
}

int __inet6_check_established(inet_timewait_death_row* death_row, struct sock* sk, u16 lport, inet_timewait_sock** twp)
{
    return -EADDRNOTAVAIL;
}

int inet6_hash_connect(inet_timewait_death_row* death_row, struct sock* sk)
{
    return -EADDRNOTAVAIL;
}

int inet6_hash(struct sock* sk)
{
    return -EAFNOSUPPORT;
}

}  // namespace orvek
