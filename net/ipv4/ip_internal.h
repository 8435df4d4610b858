// The IPv4 layer's private calls and helpers, shared by its receive,
// output, fragmentation, corking and forwarding files, and the steps the
// UDP, raw and ping sends share.
//
// Where each area of net/ipv4 lives; TCP's areas, with the connection
// sockets and hash tables it shares with other transports, are mapped in
// tcp_internal.h:
//
// | area                                           | source                                                      |
// |------------------------------------------------|-------------------------------------------------------------|
// | the AF_INET family, its socket calls, start-up | af_inet.cpp, af_inet_init.cpp                               |
// | the protocol and offload tables                | protocol.cpp                                                |
// | receive and local delivery                     | ip_input.cpp                                                |
// | header options                                 | ip_options.cpp                                              |
// | forwarding                                     | ip_forward.cpp                                              |
// | output, its hook points and fragmentation      | ip_output.cpp                                               |
// | datagram assembly (corking)                    | ip_cork.cpp                                                 |
// | reassembly and the fragment queue engine       | ip_fragment.cpp, inet_fragment.cpp                          |
// | inet peers                                     | inetpeer.cpp                                                |
// | socket options, control messages, error queue  | ip_sockglue.cpp                                             |
// | datagram connect                               | ip4_datagram.cpp                                            |
// | bound addresses and ports of all IPv4 sockets  | inet_hashtables_ipv4.cpp                                    |
// | routing again after netfilter                  | ip4_netfilter.cpp                                           |
// | segmentation and receive offload               | af_inet_offload.cpp, gre_offload.cpp, udp_offload.cpp       |
// | tunnel encapsulations and packet helpers       | ip_tunnel_core.cpp, ip_tunnel_pkt.cpp                       |
// | device state and addresses                     | devinet.cpp                                                 |
// | per-device configuration and its sysctls       | devinet_conf.cpp                                            |
// | address messages and ioctls                    | devinet_msg.cpp                                             |
// | ARP, its ioctls and /proc file                 | arp.cpp, arp_ioctl.cpp                                      |
// | ICMP                                           | icmp.cpp                                                    |
// | ping sockets                                   | ping.cpp                                                    |
// | raw sockets                                    | raw.cpp                                                     |
// | device multicast groups and their filters      | igmp.cpp                                                    |
// | IGMP receive and sending                       | igmp_rcv.cpp, igmp_report.cpp                               |
// | sockets' memberships and source filters        | igmp_sock.cpp                                               |
// | IGMP's /proc files and start-up                | igmp_proc.cpp                                               |
// | the FIB front end and its tries                | fib_frontend.cpp, fib_trie.cpp                              |
// | shared route attributes and path selection     | fib_semantics.cpp, fib_nexthop_select.cpp                   |
// | routes from addresses, device events           | fib_addr.cpp                                                |
// | route requests, messages and /proc/net/route   | fib_netlink.cpp, fib_ioctl.cpp, fib_rtmsg.cpp, fib_proc.cpp |
// | reverse-path validation                        | fib_validate.cpp                                            |
// | policy-routing rules and the FIB notifier      | fib4_rules.cpp, fib4_notifier.cpp                           |
// | route metrics                                  | metrics.cpp                                                 |
// | nexthop objects and resilient groups           | nexthop.cpp, nexthop_netlink.cpp, nexthop_res.cpp           |
// | route entries and their caches                 | route.cpp                                                   |
// | the input and output route lookups             | route_input.cpp, route_output.cpp                           |
// | next-hop exceptions: path MTU and redirects    | route_exception.cpp                                         |
// | route queries, sysctls and attribute policy    | route_netlink.cpp, route_policy.cpp                         |
// | UDP port tables, transport record, start-up    | udp.cpp, udp_prot.cpp, udp_init.cpp                         |
// | UDP receive, reading and sending               | udp_rcv.cpp, udp_read.cpp, udp_send.cpp                     |
// | UDP in socket maps, /proc files, UDP-Lite      | udp_bpf.cpp, udp_proc.cpp, udplite.cpp                      |
// | the UDP steps both families share              | ../udp_steps.h                                              |
// | IPsec: the IPv4 records and handler chains     | xfrm4_policy.cpp, xfrm4_protocol.cpp                        |
// | IPsec: decapsulation's end and bundle output   | xfrm4_input.cpp, xfrm4_output.cpp                           |
// | congestion controls written as BPF programs    | bpf_tcp_ca.cpp                                              |
// | the net/ipv4 sysctl tables                     | sysctl_net_ipv4.cpp                                         |
//
// The calls an area shares with the rest are declared in its own private
// header (af_inet_internal.h, arp_internal.h, devinet_internal.h,
// fib_lookup.h, fib_rules_v4.h, igmp_internal.h, nexthop_internal.h,
// route_internal.h, udp_internal.h); this one holds those of the IP layer.
#pragma once

#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/in6.h>
#include <orvek/ip.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/route.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/xfrm.h>

namespace orvek {

// Header validation of a received packet: the packet ready for routing,
// or null (freed with the reason of the first failed check).
sk_buff* ip_rcv_core(sk_buff* skb, struct net* net);
// Early demux, the input route, realms, options and the L2-multicast rule:
// NET_RX_SUCCESS, or NET_RX_DROP with the packet freed.
int ip_rcv_finish_core(struct net* net, sk_buff* skb, net_device* dev, const sk_buff* hint);

// A private descriptor when the caller's is shared (the caller's reference
// is released either way); null when the clone fails.
inline sk_buff* ip_share_check(sk_buff* skb, gfp_t gfp)
{
    if (skb_shared(skb)) {
        sk_buff* nskb = skb_clone(skb, gfp);
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        skb = nskb;
    }
    return skb;
}


inline int ip_dst_input(sk_buff* skb) { return skb_dst(skb)->input_fn(skb); }

// A socket assigned ahead of routing, which must survive the orphaning.
inline bool ip_skb_sk_is_prefetched(const sk_buff* skb) { return skb->destructor == sock_pfree; }

// The inbound (forward = false) or forward IPsec policy check of a
// socketless packet.
inline bool ip_xfrm_policy_check(struct net*, sk_buff* skb, bool forward)
{
    return __xfrm_policy_check2(nullptr, forward ? XFRM_POLICY_FWD : XFRM_POLICY_IN, skb, AF_INET, false);
}

// The inbound IPsec policy check of a packet delivered to a socket, which
// may have a policy of its own.
inline bool ip_xfrm_sk_policy_check(struct sock* sk, sk_buff* skb)
{
    return __xfrm_policy_check2(sk, XFRM_POLICY_IN, skb, AF_INET, false);
}

inline unsigned int ip_network_header_len(const sk_buff* skb)
{
    return unsigned(skb->transport_header - skb->network_header);
}

// A route's MTU is locked by its flag or by the MTU bit of its lock metric.
inline bool ip_mtu_locked(const dst_entry* dst)
{
    return dst_rtable(dst)->rt_mtu_locked || (dst_metric_raw(dst, RTAX_LOCK) & (1u << RTAX_MTU));
}

// The route's MTU as its family computes it.
inline unsigned int ip_dst_mtu(const dst_entry* dst) { return dst->family_ops->mtu(dst); }

// The socket does not allow fragmentation on this route: mode "do", or
// "want" with an MTU that is not locked.
inline bool ip_dont_fragment(const struct sock* sk, const dst_entry* dst)
{
    u8 pmtudisc = READ_ONCE(inet_sk(sk)->pmtudisc);
    return pmtudisc == IP_PMTUDISC_DO || (pmtudisc == IP_PMTUDISC_WANT && !ip_mtu_locked(dst));
}

// The socket sends datagrams larger than the path (modes below "do", and "omit").
inline bool ip_sk_ignore_df(const struct sock* sk)
{
    u8 pmtudisc = READ_ONCE(inet_sk(sk)->pmtudisc);
    return pmtudisc < IP_PMTUDISC_DO || pmtudisc == IP_PMTUDISC_OMIT;
}

// The route's hop limit, or the namespace's default TTL.
inline u8 ip_dst_hoplimit(const dst_entry* dst)
{
    u32 hop = dst_metric_raw(dst, RTAX_HOPLIMIT);
    if (!hop)
        hop = READ_ONCE(dev_net(dst->device)->ipv4.sysctl_ip_default_ttl);
    return u8(hop);
}

// The socket's unicast TTL, or the route's when it has none.
inline u8 ip_select_ttl(const inet_sock* inet, const dst_entry* dst)
{
    int ttl = READ_ONCE(inet->uc_ttl);
    return ttl < 0 ? ip_dst_hoplimit(dst) : u8(ttl);
}

// Identification of a locally built packet that reserves segs values.
void ip_select_ident_segs(struct net* net, sk_buff* skb, struct sock* sk, int segs);

// ---- The shared steps of a datagram send (UDP, raw, ping) ----
// In the order a send takes them: ip_send_dest, ip_send_open, then the
// first hop, scope and interface (ip_options.h), ip_send_flow_init and the
// route (ip_send_route, ip_options.h).

// What an IPv4 datagram send holds until it returns: the options its
// control messages allocated, the copy of the socket's options it sends
// with when they gave none, and its route. The destructor releases the
// route and the allocated options however the send returns; the datagram
// builders that may keep the route take it through &rt (leaving it null
// when they do), and a step that always hands it on takes it out first
// (take_rt).
class ip_send_hold {
public:
    ip_send_hold() = default;
    ~ip_send_hold()
    {
        ip_rt_put(rt);
        kfree(opt_to_free);
    }
    ip_send_hold(const ip_send_hold&) = delete;
    ip_send_hold& operator=(const ip_send_hold&) = delete;

    rtable* take_rt()
    {
        rtable* r = rt;
        rt = nullptr;
        return r;
    }

    ip_opts_rcu* opt_to_free = nullptr;
    ip_options_data opt_copy;
    rtable* rt = nullptr;
};

// The destination of a send in *daddr: with a name (of namelen bytes),
// the name's address, the name returned (its family and port are the
// caller's to check); without one (null) the connected peer, null
// returned. An error pointer for a name shorter than an IPv4 name
// (-EINVAL) or, without a name, a socket that is not connected
// (-EDESTADDRREQ).
inline const sockaddr_in* ip_send_dest(const struct sock* sk, const void* name, int namelen, be32* daddr)
{
    if (!name) {
        if (sk->sk_state != TCP_ESTABLISHED)
            return ERR_PTR<const sockaddr_in>(-EDESTADDRREQ);
        *daddr = sk->sk_daddr;
        return nullptr;
    }
    auto* usin = static_cast<const sockaddr_in*>(name);
    if (namelen < int(sizeof(*usin)))
        return ERR_PTR<const sockaddr_in>(-EINVAL);
    *daddr = usin->sin_addr.s_addr;
    return usin;
}

// The opening of a send to daddr. ipc comes zeroed but for what the
// protocol sets (its protocol number, its segment size); the rest is taken
// from the socket: mark, timestamp flags, the bound device, the bound
// source, TOS unset and the priority. A message with control data is read
// by cmsg, whose negative result is returned (the options they gave are the
// hold's either way); without options of the call the socket's are copied
// into the hold. Then the parameters' address is daddr, and *saddr the
// source the send asks for.
template <typename Cmsg>
[[nodiscard]] int ip_send_open(struct sock* sk, const msghdr* msg, be32 daddr, be32* saddr, ip_send_params* ipc,
                               ip_send_hold* hold, Cmsg cmsg)
{
    inet_sock* inet = inet_sk(sk);
    ipc->sockc.mark = READ_ONCE(sk->sk_mark);
    ipc->sockc.tsflags = READ_ONCE(sk->sk_tsflags);
    ipc->oif = sk->sk_bound_dev_if;
    ipc->addr = inet->inet_saddr;
    ipc->tos = -1;
    ipc->priority = char(READ_ONCE(sk->sk_priority));
    if (msg->msg_controllen) {
        int err = cmsg();
        hold->opt_to_free = ipc->opt;
        if (unlikely(err < 0))
            return err;
    }
    ip_options_snapshot(inet, ipc, &hold->opt_copy);
    *saddr = ipc->addr;
    ipc->addr = daddr;
    return 0;
}

// The flow of a send as its parameters and socket give it: the parameters'
// interface and mark, the loopback input interface, TOS (the parameters',
// else the socket's, cut to the routing bits), scope and protocol as
// given, the any-source flag for a transparent or header-including socket,
// and the socket's user. The addresses and ports are the caller's.
inline void ip_send_flow_init(ipv4_flow* fl4, const struct sock* sk, const ip_send_params* ipc, u8 scope, u8 proto,
                              bool hdrincl)
{
    clear_record(fl4);
    fl4->flowi4_oif = ipc->oif;
    fl4->flowi4_iif = LOOPBACK_IFINDEX;
    fl4->flowi4_mark = ipc->sockc.mark;
    fl4->flowi4_tos = u8((ipc->tos >= 0 ? u8(ipc->tos) : READ_ONCE(inet_sk(sk)->tos)) & IPTOS_RT_MASK);
    fl4->flowi4_scope = scope;
    fl4->flowi4_proto = proto;
    if (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || hdrincl)
        fl4->flowi4_flags |= FLOWI_FLAG_ANYSRC;
    fl4->flowi4_uid = sk->sk_uid;
}

}  // namespace orvek
