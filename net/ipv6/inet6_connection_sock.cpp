// Connection-socket routing and transmit over IPv6: the route of a request
// sock's SYN-ACK or child, a connected socket's route (kept while its
// cookie stays valid), segment transmit, the path-MTU update after a
// Packet Too Big, and the peer's address as a sockaddr_in6.
//
// A routing-header transmit option makes the route lead to its first hop,
// while the packet still carries the final destination.
#include <orvek/addrconf.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/inet_ecn.h>
#include <orvek/inet_sock.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/rcupdate.h>
#include <orvek/request_sock.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/tcp6.h>

#include "af_inet6_internal.h"

namespace orvek {

namespace {

// The ECT(0) code point of the traffic class, in the flow label word.
constexpr u32 IPV6_TCLASS_ECT0_FLOW = 0x00200000;

// The socket's own flow, with the transmit options applied: the final
// destination when a routing header changed the flow's.
in6_addr* inet6_csk_socket_flow(struct sock* sk, flowi6* fl6, in6_addr* final_dst)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    *fl6 = {};
    fl6->flowi6_proto = u8(sk->sk_protocol);
    fl6->daddr = *sk_daddr6(sk);
    fl6->saddr = np->src_addr;
    u32 label = be32_to_cpu(np->tx_flowlabel);
    // ECN-capable traffic (the ECT(0) bit set: ECT(0) or CE) routes with
    // the ECT(0) code point.
    if (np->tx_tclass & INET_ECN_ECT_0)
        label |= IPV6_TCLASS_ECT0_FLOW;
    fl6->flowlabel = cpu_to_be32(label);
    fl6->flowi6_oif = sk->sk_bound_dev_if;
    fl6->flowi6_mark = sk->sk_mark;
    fl6->fl6_sport = inet_sk(sk)->inet_sport;
    fl6->fl6_dport = sk->sk_dport;
    fl6->flowi6_uid = u32(sk->sk_uid);
    rcu_read_guard g;
    return fl6_update_dst(fl6, rcu_dereference(np->sticky_opts), final_dst);
}

// The socket's route: the cached one while its cookie is valid, else a
// new lookup stored in the socket; an error value when none is found.
dst_entry* inet6_csk_route_socket(struct sock* sk, flowi6* fl6)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    in6_addr final_dst;
    in6_addr* final_p = inet6_csk_socket_flow(sk, fl6, &final_dst);
    dst_entry* dst = __sk_dst_check(sk, np->route_cookie);
    if (dst)
        return dst;
    dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_p);
    if (IS_ERR(dst))
        return dst;
    ip6_sk_dst_store_flow(sk, dst, fl6);
    np->cached_daddr = nullptr;
    np->cached_saddr = nullptr;
    return dst;
}

}  // namespace

dst_entry* inet6_csk_route_req(const struct sock* sk, flowi6* fl6, const request_sock* req, u8 proto)
{
    const ipv6_sock_info* np = inet6_sk_part(sk);
    *fl6 = {};
    fl6->flowi6_proto = proto;
    memcpy(&fl6->daddr, req->sk_v6_daddr, 16);
    in6_addr final_dst;
    in6_addr* final_p;
    {
        rcu_read_guard g;
        final_p = fl6_update_dst(fl6, rcu_dereference(np->sticky_opts), &final_dst);
    }
    memcpy(&fl6->saddr, req->sk_v6_rcv_saddr, 16);
    fl6->flowi6_oif = req->sk_bound_dev_if;
    fl6->flowi6_mark = tcp_rsk(req)->req_mark;
    fl6->fl6_dport = req->sk_dport;
    fl6->fl6_sport = cpu_to_be16(req->sk_num);
    fl6->flowi6_uid = u32(sk->sk_uid);
    dst_entry* dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_p);
    return IS_ERR(dst) ? nullptr : dst;
}

int inet6_csk_xmit(struct sock* sk, sk_buff* skb, flowi_any* fl_unused)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    flowi6 fl6;
    dst_entry* dst = inet6_csk_route_socket(sk, &fl6);
    if (IS_ERR(dst)) {
        int err = int(PTR_ERR(dst));
        WRITE_ONCE(sk->sk_err_soft, -err);
        sk->sk_route_caps = 0;
        kfree_skb(skb);
        return err;
    }
    rcu_read_guard g;
    skb_dst_set_noref(skb, dst);
    // Routed towards the first hop of a routing header; sent to the peer.
    fl6.daddr = *sk_daddr6(sk);
    return ip6_xmit(sk, skb, &fl6, sk->sk_mark, rcu_dereference(np->sticky_opts), np->tx_tclass,
                    READ_ONCE(sk->sk_priority));
}

dst_entry* inet6_csk_update_pmtu(struct sock* sk, u32 mtu)
{
    flowi6 fl6;
    dst_entry* dst = inet6_csk_route_socket(sk, &fl6);
    if (IS_ERR(dst))
        return nullptr;
    if (dst->family_ops->update_pmtu)
        dst->family_ops->update_pmtu(dst, sk, nullptr, mtu, true);
    // The update may have replaced the route.
    dst = inet6_csk_route_socket(sk, &fl6);
    return IS_ERR(dst) ? nullptr : dst;
}

void inet6_csk_addr2sockaddr(struct sock* sk, sockaddr* uaddr)
{
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(uaddr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = *sk_daddr6(sk);
    sin6->sin6_port = sk->sk_dport;
    // Received flow labels are not kept for connection sockets.
    sin6->sin6_flowinfo = be32{};
    sin6->sin6_scope_id = ipv6_addr_needs_scope_id(ipv6_addr_type(&sin6->sin6_addr)) ? u32(sk->sk_bound_dev_if) : 0;
}

EXPORT_SYMBOL(inet6_csk_route_req);

}  // namespace orvek
