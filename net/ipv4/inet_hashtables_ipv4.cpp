// The IPv4 forms of the address and port rules shared by connection and
// datagram sockets: bound-address collisions, ephemeral port ranges, the
// reserved-port map and the reuse-port step of a receive lookup.
#include <orvek/bitops.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/inet6_hashtables.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inet_sock.h>
#include <orvek/ipv6.h>
#include <orvek/jump_label.h>
#include <orvek/net_namespace.h>
#include <orvek/netns_bpf.h>
#include <orvek/seqlock.h>
#include <orvek/sock_reuseport.h>

namespace orvek {

bool ipv4_rcv_saddr_equal(be32 saddr, be32 saddr2, bool sk2_ipv6only, bool match_wildcard)
{
    if (sk2_ipv6only)
        return false;
    if (saddr == saddr2)
        return true;
    return match_wildcard && (saddr == be32{} || saddr2 == be32{});
}

bool inet_rcv_saddr_equal(const struct sock* sk, const struct sock* sk2, bool match_wildcard)
{
    // An IPv6 socket is judged by its IPv6 address: the IPv4 word of one
    // bound to a native IPv6 address is only a placeholder.
    if (sk->sk_family == AF_INET6)
        return ipv6_rcv_saddr_equal(sk, sk2, match_wildcard);
    return ipv4_rcv_saddr_equal(sk->sk_rcv_saddr, sk2->sk_rcv_saddr, sk2->sk_ipv6only, match_wildcard);
}

bool inet_rcv_saddr_any(const struct sock* sk)
{
    if (sk->sk_family == AF_INET6)
        return ipv6_addr_any(reinterpret_cast<const in6_addr*>(sk->sk_v6_rcv_saddr));
    return sk->sk_rcv_saddr == be32{};
}

void inet_get_local_port_range(const net* net, int* low, int* high)
{
    unsigned int seq;
    u32 range;
    do {
        seq = read_seqbegin(&net->ipv4.ip_local_ports_lock);
        range = READ_ONCE(net->ipv4.ip_local_ports_range);
    } while (read_seqretry(&net->ipv4.ip_local_ports_lock, seq));
    *low = int(range & 0xffff);
    *high = int(range >> 16);
}

void inet_sk_get_local_port_range(const struct sock* sk, int* low, int* high)
{
    inet_get_local_port_range(sock_net(sk), low, high);
    const inet_sock* inet = inet_sk(sk);
    int lo = READ_ONCE(inet->local_port_range.lo);
    int hi = READ_ONCE(inet->local_port_range.hi);
    // A socket's bound only narrows the namespace's range; 0 lies outside.
    if (*low <= lo && lo <= *high)
        *low = lo;
    if (*low <= hi && hi <= *high)
        *high = hi;
}

bool inet_is_local_reserved_port(const net* net, unsigned short port)
{
    const unsigned long* map = READ_ONCE(net->ipv4.sysctl_local_reserved_ports);
    return map && test_bit(port, map);
}

struct sock* inet_lookup_reuseport(const net* net, struct sock* sk, sk_buff* skb, int doff, be32 saddr, be16 sport,
                                   be32 daddr, unsigned short hnum, inet_ehashfn_t* ehashfn)
{
    if (!sk->sk_reuseport)
        return nullptr;
    u32 hash = ehashfn(net, daddr, hnum, saddr, sport);
    return reuseport_select_sock(sk, hash, skb, doff);
}

bool bpf_sk_lookup_run_v4(const net* net, int protocol, be32 saddr, be16 sport, be32 daddr, u16 dport, int ifindex,
                          struct sock** psk)
{
    bpf_sk_lookup_kern ctx = bpf_sk_lookup_ctx(AF_INET, protocol, sport, dport, ifindex);
    ctx.v4.saddr = saddr;
    ctx.v4.daddr = daddr;
    return bpf_sk_lookup_run(net, &ctx, psk);
}

struct sock* inet_lookup_run_sk_lookup(const net* net, int protocol, sk_buff* skb, int doff, be32 saddr, be16 sport,
                                       be32 daddr, u16 hnum, int dif, inet_ehashfn_t* ehashfn)
{
    return inet_sk_lookup_choice(
        [&](struct sock** psk) { return bpf_sk_lookup_run_v4(net, protocol, saddr, sport, daddr, hnum, dif, psk); },
        [&](struct sock* sk) { return inet_lookup_reuseport(net, sk, skb, doff, saddr, sport, daddr, hnum, ehashfn); });
}

}  // namespace orvek
