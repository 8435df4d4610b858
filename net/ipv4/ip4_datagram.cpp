// Datagram connect: fixing the peer of a UDP, UDP-Lite, raw or ping socket
// with its output route, and replacing a stale cached route when the socket
// lock is released.
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/in6.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/random.h>
#include <orvek/route.h>
#include <orvek/sock_reuseport.h>

#include "af_inet_internal.h"

namespace orvek {

int __ip4_datagram_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    auto* usin = reinterpret_cast<sockaddr_in*>(uaddr);
    inet_sock* inet = inet_sk(sk);
    if (addr_len < int(sizeof(*usin)))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;
    sk_dst_reset(sk);

    int oif = sk->sk_bound_dev_if;
    be32 saddr = inet->inet_saddr;
    if (ipv4_is_multicast(usin->sin_addr.s_addr)) {
        if (!oif || netif_index_is_l3_master(sock_net(sk), oif))
            oif = inet->mc_index;
        if (saddr == be32{})
            saddr = inet->mc_addr;
    } else if (!oif) {
        oif = inet->uc_index;
    }

    ipv4_flow* fl4 = &inet->cork.fl;
    *fl4 = {};
    fl4->flowi4_oif = oif;
    fl4->flowi4_mark = sk->sk_mark;
    fl4->flowi4_uid = sk->sk_uid;
    fl4->flowi4_tos = u8(inet->tos & IPTOS_RT_MASK);
    fl4->flowi4_scope = sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    fl4->flowi4_proto = u8(sk->sk_protocol);
    fl4->flowi4_flags = inet_test_bit(INET_FLAGS_TRANSPARENT, sk) ? FLOWI_FLAG_ANYSRC : 0;
    fl4->daddr = usin->sin_addr.s_addr;
    fl4->saddr = saddr;
    fl4->fl4_dport = usin->sin_port;
    fl4->fl4_sport = inet->inet_sport;

    net* net = sock_net(sk);
    rtable* rt;
    if (fl4->daddr == be32{} || fl4->saddr == be32{}) {
        // A first look-up chooses the missing source or destination.
        rt = ip_route_output_key_hash(net, fl4, nullptr);
        if (IS_ERR(rt))
            return int(PTR_ERR(rt));
        ip_rt_put(rt);
        fl4->flowi4_oif = oif;
    }
    rt = ip_route_output_flow(net, fl4, sk);
    if (IS_ERR(rt))
        return int(PTR_ERR(rt));
    if (rt->rt_type == RTN_BROADCAST && !sock_flag(sk, SOCK_BROADCAST)) {
        ip_rt_put(rt);
        return -EACCES;
    }
    if (inet->inet_saddr == be32{})
        inet->inet_saddr = fl4->saddr;
    if (sk->sk_rcv_saddr == be32{}) {
        sk->sk_rcv_saddr = fl4->saddr;
        if (sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
    sk->sk_daddr = fl4->daddr;
    sk->sk_dport = usin->sin_port;
    reuseport_has_conns_set(sk);
    sk->sk_state = TCP_ESTABLISHED;
    u32 txhash = get_random_u32();
    sk->sk_txhash = txhash ? txhash : 1;
    atomic_set(&inet->inet_id, int(get_random_u32() & 0xffff));
    sk_setup_caps(sk, &rt->dst);
    return 0;
}

int ip4_datagram_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    sock_owner_guard g(sk);
    int res = __ip4_datagram_connect(sk, uaddr, addr_len);
    return res;
}

void ip4_datagram_release_cb(struct sock* sk)
{
    auto* dst = static_cast<dst_entry*>(sk->sk_dst_cache);
    if (!dst || !dst->validity || dst->family_ops->check(dst, 0))
        return;
    rcu_read_guard g;
    // With a source route the packets go to its first hop.
    be32 daddr = sk->sk_daddr;
    ip_opts_rcu* inet_opt = rcu_dereference(inet_sk(sk)->inet_opt);
    if (inet_opt && inet_opt->opt.srr_off)
        daddr = inet_opt->opt.first_hop;
    ipv4_flow fl4;
    inet_sk_flow_init(sk, &fl4, daddr);
    rtable* rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
    if (IS_ERR(rt))
        sk_dst_reset(sk);
    else
        sk_setup_caps(sk, &rt->dst);
}

}  // namespace orvek
