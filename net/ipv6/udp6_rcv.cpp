// UDPv6 receive: the length and checksum checks (zero checksums decided per
// socket), delivery to the socket the lookup or early demultiplexing found
// or to every socket a multicast datagram matches, segmentation of GSO
// packets a socket does not take whole, the encapsulation hooks, UDP-Lite
// coverage, the port-unreachable answer, and ICMPv6 errors turned into
// socket errors.
//
// Receive runs in bottom-half context under RCU and never takes the
// socket lock.
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/icmpv6.h>
#include <orvek/inet6_hashtables.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jump_label.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rculist.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/transp_v6.h>
#include <orvek/udp.h>
#include <orvek/udp6.h>
#include <orvek/xfrm.h>

#include "../udp_steps.h"
#include "udp6_internal.h"

namespace orvek {

namespace {


bool udpv6_encap_on() { return static_key_enabled(&udpv6_encap_needed_key); }

// IPv6's side of receiving one datagram (udp_rcv_family).
struct udp_v6_rcv : udp_v6_csum {
    static constexpr skb_drop_reason policy_reason = SKB_DROP_REASON_XFRM_POLICY;
    const udphdr* uh;
    struct net* net;

    static bool takes_prefetched(struct sock* s) { return s->sk_state == TCP_CLOSE; }
    struct sock* reuseport(struct sock* s) const
    {
        return inet6_lookup_reuseport(net, s, skb, int(sizeof(udphdr)), &iph->saddr, uh->source, &iph->daddr,
                                      be16_to_cpu(uh->dest), udp6_ehashfn);
    }
    bool policy_ok() const { return xfrm6_policy_check_in(net, skb); }
    void unreach() const { icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0); }
    static bool sk_policy_ok(struct sock* sk, sk_buff* skb)
    {
        return __xfrm_policy_check2(sk, XFRM_POLICY_IN, skb, AF_INET6, false);
    }
    static bool encap_on() { return udpv6_encap_on(); }
};
static_assert(udp_rcv_family<udp_v6_rcv>);

// 0 queued, above 0 the next header to resubmit to, -1 dropped.
int udpv6_queue_rcv_one_skb(struct sock* sk, sk_buff* skb)
{
    udp_rcv_step step = udp_queue_prologue<udp_v6_rcv>(sk, skb);
    if (step.done)
        return step.result;
    skb_dst_drop(skb);
    if (sk->sk_state == TCP_ESTABLISHED) {
        WRITE_ONCE(sk->sk_rxhash, skb->hash);
        WRITE_ONCE(sk->sk_incoming_cpu, 0);
    }
    if (__udp_enqueue_schedule_skb(sk, skb) < 0) {
        kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_RCVBUFF);
        return -1;
    }
    return 0;
}

// A positive result: the next header to resubmit the packet to.
int udpv6_queue_rcv_skb(struct sock* sk, sk_buff* skb)
{
    if (likely(!udp_unexpected_gso(sk, skb, udpv6_encap_on())))
        return udpv6_queue_rcv_one_skb(sk, skb);
    return udp_queue_rcv_gso(sk, skb, udpv6_queue_rcv_one_skb, [](sk_buff* s, int protocol) {
        ip6_protocol_deliver_rcu(dev_net(s->dev), s, protocol, true);
    });
}

int udp6_unicast_rcv_skb(struct sock* sk, sk_buff* skb, const udp_v6_rcv& family)
{
    udp_csum_convert(sk, skb, family.uh, family);
    int ret = udpv6_queue_rcv_skb(sk, skb);
    return ret > 0 ? ret : 0;
}

// A zero checksum is taken only by a socket that enabled it.
bool udp6_zero_csum_refused(struct sock* sk, const udphdr* uh)
{
    return uh->check == 0 && !udp_test_bit(UDP_FLAGS_NO_CHECK6_RX, sk);
}

// IPv6's side of delivering one multicast datagram (udp_mcast_family).
struct udp_v6_mcast {
    struct net* net;
    struct udp_table* table;
    unsigned short hnum;
    const udphdr* uh;
    const in6_addr* saddr;
    const in6_addr* daddr;
    int dif;
    int sdif;

    unsigned dest_hash() const { return ipv6_portaddr_hash(net, daddr, hnum); }
    unsigned wildcard_hash() const { return ipv6_portaddr_hash(net, &in6addr_any, hnum); }
    // A zero checksum only reaches sockets that take it.
    bool match(struct sock* sk) const
    {
        return udp6_mcast_match(net, sk, hnum, uh->dest, daddr, uh->source, saddr, dif, sdif) &&
               !udp6_zero_csum_refused(sk, uh);
    }
    static int queue(struct sock* sk, sk_buff* skb) { return udpv6_queue_rcv_skb(sk, skb); }
};
static_assert(udp_mcast_family<udp_v6_mcast>);

void __udp6_lib_mcast_deliver(struct net* net, sk_buff* skb, const in6_addr* saddr, const in6_addr* daddr,
                              struct udp_table* table, int proto)
{
    const udphdr* uh = udp_hdr(skb);
    if (!udp_mcast_deliver(skb, udp_v6_mcast{net, table, be16_to_cpu(uh->dest), uh, saddr, daddr, udp6_iif(skb),
                                             udp6_sdif(skb)}))
        consume_skb(skb);
}

// No socket takes the datagram.
int udp6_no_socket(sk_buff* skb, const udp_v6_rcv& family)
{
    if (family.uh->check == 0) {
        kfree_skb_reason(skb, SKB_DROP_REASON_UDP_CSUM);
        return 0;
    }
    return udp_no_socket_with(skb, family);
}

}  // namespace

int __udp6_lib_rcv(sk_buff* skb, struct udp_table* udptable, int proto)
{
    struct net* net = dev_net(skb->dev);
    // A length of 0 is a jumbogram's: the packet's.
    const udphdr* uh = udp_rcv_header<udp_v6_rcv>(skb, proto);
    if (!uh)
        return 0;
    const udp_v6_rcv family{{skb, ipv6_hdr(skb)}, uh, net};
    if (udp6_csum_init(skb, const_cast<udphdr*>(uh), proto)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_UDP_CSUM);
        return 0;
    }
    const ipv6hdr* iph = ipv6_hdr(skb);
    const in6_addr* saddr = &iph->saddr;
    const in6_addr* daddr = &iph->daddr;

    // A socket chosen ahead of routing.
    if (skb->sk) {
        // The packet holds a reference on the socket, dropped below.
        struct sock* sk = udp_steal_prefetched(skb, family);
        if (IS_ERR(sk))
            return udp6_no_socket(skb, family);
        if (udp_sk_rx_dst_refresh(sk, skb))
            sk->sk_rx_dst_cookie = rt6_get_cookie(dst_rt6_info(skb_dst(skb)));
        int ret;
        if (udp6_zero_csum_refused(sk, uh)) {
            udp_drop(nullptr, skb, SKB_DROP_REASON_UDP_CSUM);
            ret = 0;
        } else {
            ret = udp6_unicast_rcv_skb(sk, skb, family);
        }
        sock_put(sk);
        return ret;
    }

    if (ipv6_addr_is_multicast(daddr)) {
        __udp6_lib_mcast_deliver(net, skb, saddr, daddr, udptable, proto);
        return 0;
    }
    struct sock* sk = __udp6_lib_lookup(net, saddr, uh->source, daddr, uh->dest, udp6_iif(skb), udp6_sdif(skb),
                                        udptable, skb);
    if (sk) {
        if (udp6_zero_csum_refused(sk, uh)) {
            kfree_skb_reason(skb, SKB_DROP_REASON_UDP_CSUM);
            return 0;
        }
        return udp6_unicast_rcv_skb(sk, skb, family);
    }
    return udp6_no_socket(skb, family);
}

int udpv6_rcv(sk_buff* skb) { return __udp6_lib_rcv(skb, dev_net(skb->dev)->ipv4.udp_table, IPPROTO_UDP); }

int udplitev6_rcv(sk_buff* skb) { return __udp6_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE); }

// ---- ICMPv6 errors ----

namespace {

// The final destination of a quoted packet carrying a segment-routing
// header (its first segment entry), else the quoted destination.
const in6_addr* udp6_err_daddr(const sk_buff* skb, const ipv6hdr* hdr, const inet6_skb_parm* opt)
{
    if (opt->srhoff) {
        const u8* srh = skb->data + opt->srhoff;
        if (skb_tail_pointer(skb) >= srh + 8 + 16)
            return reinterpret_cast<const in6_addr*>(srh + 8);
    }
    return &hdr->daddr;
}

// IPv6's side of finding the socket of one ICMP error (udp_err_family).
struct udp_v6_err {
    struct net* net;
    const ipv6hdr* hdr;  // the quoted datagram's
    int offset;          // its UDP header's
    udphdr* uh;
    struct udp_table* udptable;
    sk_buff* skb;

    static bool encap_on() { return udpv6_encap_on(); }
    struct sock* tunnel_lookup() const
    {
        return __udp6_lib_lookup(net, &hdr->daddr, uh->source, &hdr->saddr, uh->dest, udp6_iif(skb), 0, udptable,
                                 nullptr);
    }
    // The owner's hook reads the quoted datagram's headers in place.
    struct sock* tunnel_owner(struct sock* sk) const
    {
        int network_offset = skb_network_offset(skb);
        int transport_offset = skb_transport_offset(skb);
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, offset);
        sk = udp_err_encap_owner(sk, skb, *this);
        // This build has no IPv6 tunnel encapsulation whose error handler
        // could claim an error that no socket owns.
        if (!sk)
            sk = ERR_PTR<struct sock>(-ENOENT);
        skb_set_network_header(skb, network_offset);
        skb_set_transport_header(skb, transport_offset);
        return sk;
    }
};
static_assert(udp_err_family<udp_v6_err>);

}  // namespace

int __udp6_lib_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info,
                   struct udp_table* udptable)
{
    const ipv6hdr* hdr = reinterpret_cast<const ipv6hdr*>(skb->data);
    const in6_addr* saddr = &hdr->saddr;
    const in6_addr* daddr = udp6_err_daddr(skb, hdr, opt);
    auto* uh = reinterpret_cast<udphdr*>(skb->data + offset);
    struct net* net = dev_net(skb->dev);
    udp_err_target target = udp_err_sock(
        __udp6_lib_lookup(net, daddr, uh->dest, saddr, uh->source, udp6_iif(skb), udp6_sdif(skb), udptable, nullptr),
        udp_v6_err{net, hdr, offset, uh, udptable, skb});
    struct sock* sk = target.sk;
    if (!sk)
        return target.err;
    bool tunnel = target.tunnel;
    int err;
    bool harderr = icmpv6_err_convert(type, code, &err);
    ipv6_sock_info* np = inet6_sk_part(sk);
    if (type == ICMPV6_PKT_TOOBIG) {
        unsigned mode = ipv6_pmtu_mode(np);
        if (mode == IPV6_PMTUDISC_INTERFACE || mode == IPV6_PMTUDISC_OMIT)
            return 0;
        ip6_sk_update_pmtu(skb, sk, info);
        if (mode != IPV6_PMTUDISC_DONT)
            harderr = true;
    }
    if (type == NDISC_REDIRECT) {
        if (tunnel)
            ip6_redirect(skb, sock_net(sk), udp6_iif(skb), sk->sk_mark, sk->sk_uid);
        else
            ip6_sk_redirect(skb, sk);
        return 0;
    }
    if (tunnel) {
        void (*hook)(struct sock*, sk_buff*, int, be16, u32, u8*) = READ_ONCE(udp_sk(sk)->encap_err_rcv);
        if (hook)
            hook(sk, skb, err, uh->dest, be32_to_cpu(info), reinterpret_cast<u8*>(uh + 1));
        return 0;
    }
    if (!ipv6_opt_test(np, IPV6_OPT_WANT_ERRORS)) {
        if (!harderr || sk->sk_state != TCP_ESTABLISHED)
            return 0;
    } else {
        ipv6_icmp_error(sk, skb, err, uh->dest, be32_to_cpu(info), reinterpret_cast<u8*>(uh + 1));
    }
    WRITE_ONCE(sk->sk_err, err);
    sk_error_report(sk);
    return 0;
}

int udpv6_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info)
{
    return __udp6_lib_err(skb, opt, type, code, offset, info, dev_net(skb->dev)->ipv4.udp_table);
}

int udplitev6_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info)
{
    return __udp6_lib_err(skb, opt, type, code, offset, info, &udplite_table);
}

}  // namespace orvek
