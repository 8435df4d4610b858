// UDPv4 receive: header and checksum checks, delivery to the socket the
// lookup finds or to every socket a broadcast or multicast datagram
// matches, the encapsulation switch, the port-unreachable answer, and ICMP
// errors turned into socket errors. The steps before queueing, the queueing
// itself and the segmentation of GSO datagrams are both families' own
// (net/udp_rcv.cpp).
//
// Receive runs in bottom-half context under RCU and never takes the
// socket lock: queueing uses the atomic receive-memory count and the
// receive queue's lock.
#include <orvek/atomic.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/icmp.h>
#include <orvek/igmp.h>
#include <orvek/inet_hashtables.h>
#include <orvek/ip.h>
#include <orvek/ip_options.h>
#include <orvek/ip_tunnels.h>
#include <orvek/jump_label.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/route.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/udp.h>

#include "ip_internal.h"
#include "udp_internal.h"

namespace orvek {

static_key udp_encap_needed_key;

void udp_encap_enable()
{
    if (!static_key_initialized)
        pr_warn("udp: encapsulation switch used before jump labels are initialised\n");
    atomic_inc(&udp_encap_needed_key.enabled);
}

void udp_encap_disable() { atomic_dec(&udp_encap_needed_key.enabled); }

namespace {

constexpr int ICMP_SOURCE_QUENCH_TYPE = 4;
constexpr int ICMP_PARAMETERPROB_TYPE = 12;
constexpr int ICMP_PORT_UNREACH_CODE = 3;
constexpr int NR_ICMP_UNREACH_CODES = 15;

bool udp_encap_needed() { return static_key_enabled(&udp_encap_needed_key); }

int udp_inet_iif(const sk_buff* skb)
{
    rtable* rt = skb_dst(skb) ? skb_rtable(skb) : nullptr;
    if (rt && rt->rt_iif)
        return rt->rt_iif;
    return skb->iif;
}

// IPv4's side of receiving one datagram (udp_rcv_family).
struct udp_v4_rcv {
    static constexpr bool jumbograms = false;
    static constexpr skb_drop_reason short_reason = SKB_DROP_REASON_NOT_SPECIFIED;
    static constexpr skb_drop_reason policy_reason = SKB_DROP_REASON_NOT_SPECIFIED;
    sk_buff* skb;
    const iphdr* iph;  // read once the UDP header is pulled
    const udphdr* uh;
    struct net* net;

    // A zero checksum is UDP's "none"; UDP-Lite always has one.
    static bool zero_csum_ok(int proto) { return proto == IPPROTO_UDP; }
    __wsum pseudo(u8 proto) const { return csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, proto, 0); }
    static bool takes_prefetched(struct sock* s)
    {
        return s->sk_state == TCP_CLOSE || (s->sk_type == SOCK_STREAM && s->sk_state == TCP_LISTEN);
    }
    struct sock* reuseport(struct sock* s) const
    {
        return inet_lookup_reuseport(net, s, skb, int(sizeof(udphdr)), iph->saddr, uh->source, iph->daddr,
                                     be16_to_cpu(uh->dest), udp_ehashfn);
    }
    bool policy_ok() const { return ip_xfrm_policy_check(net, skb, false); }
    void unreach() const { __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH_CODE, be32{}, &IPCB(skb)->opt); }
    static bool sk_policy_ok(struct sock* sk, sk_buff* skb) { return ip_xfrm_sk_policy_check(sk, skb); }
    static bool encap_on() { return udp_encap_needed(); }
};
static_assert(udp_rcv_family<udp_v4_rcv>);

int udp_queue_rcv_one_skb(struct sock* sk, sk_buff* skb)
{
    udp_rcv_step step = udp_queue_prologue<udp_v4_rcv>(sk, skb);
    if (step.done)
        return step.result;
    ipv4_pktinfo_prepare(sk, skb, true);
    if (sk->sk_state == TCP_ESTABLISHED) {
        WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
        WRITE_ONCE(sk->sk_rx_queue_mapping, skb->queue_mapping);
        WRITE_ONCE(sk->sk_incoming_cpu, 0);
    } else if (!READ_ONCE(sk->sk_napi_id)) {
        WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
    }
    {
        int rc = __udp_enqueue_schedule_skb(sk, skb);
        if (rc < 0) {
            kfree_skb_reason(skb, rc == -ENOMEM ? SKB_DROP_REASON_SOCKET_RCVBUFF : SKB_DROP_REASON_PROTO_MEM);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int udp_queue_rcv_skb(struct sock* sk, sk_buff* skb)
{
    if (likely(!udp_unexpected_gso(sk, skb, udp_encap_needed() || udpv6_encap_needed())))
        return udp_queue_rcv_one_skb(sk, skb);
    return udp_queue_rcv_gso(sk, skb, udp_queue_rcv_one_skb,
                             [](sk_buff* s, int protocol) { ip_protocol_deliver_rcu(dev_net(s->dev), s, protocol); });
}

namespace {

int udp_unicast_rcv_skb(struct sock* sk, const udp_v4_rcv& family)
{
    sk_buff* skb = family.skb;
    udp_csum_convert(sk, skb, family.uh, family);
    int ret = udp_queue_rcv_skb(sk, skb);
    return ret > 0 ? -ret : 0;
}

}  // namespace

bool udp_v4_mcast_match(const net* net, struct sock* sk, unsigned short hnum, be16 loc_port, be32 loc_addr,
                        be16 rmt_port, be32 rmt_addr, int dif, int sdif)
{
    if (!net_eq(sock_net(sk), net) || udp_sk(sk)->udp_port_hash != hnum)
        return false;
    if ((sk->sk_daddr != be32{} && sk->sk_daddr != rmt_addr) || (sk->sk_dport != be16{} && sk->sk_dport != rmt_port))
        return false;
    if (sk->sk_rcv_saddr != be32{} && sk->sk_rcv_saddr != loc_addr)
        return false;
    if (sk->sk_ipv6only)
        return false;
    int bound = sk->sk_bound_dev_if;
    bool dev_ok = bound ? (bound == dif || bound == sdif) : (!sdif || READ_ONCE(net->ipv4.sysctl_udp_l3mdev_accept));
    if (!dev_ok)
        return false;
    return ip_mc_sf_allow(sk, loc_addr, rmt_addr, dif, sdif) != 0;
}

namespace {

// IPv4's side of delivering one broadcast or multicast datagram
// (udp_mcast_family).
struct udp_v4_mcast {
    struct net* net;
    struct udp_table* table;
    unsigned short hnum;
    const udphdr* uh;
    be32 saddr;
    be32 daddr;
    int dif;
    int sdif;

    unsigned dest_hash() const { return ipv4_portaddr_hash(net, daddr, hnum); }
    unsigned wildcard_hash() const { return ipv4_portaddr_hash(net, be32{}, hnum); }
    bool match(struct sock* sk) const
    {
        return udp_v4_mcast_match(net, sk, hnum, uh->dest, daddr, uh->source, saddr, dif, sdif);
    }
    static int queue(struct sock* sk, sk_buff* skb) { return udp_queue_rcv_skb(sk, skb); }
};
static_assert(udp_mcast_family<udp_v4_mcast>);

void __udp4_lib_mcast_deliver(net* net, sk_buff* skb, const udphdr* uh, be32 saddr, be32 daddr,
                              struct udp_table* table, int proto)
{
    if (!udp_mcast_deliver(skb, udp_v4_mcast{net, table, be16_to_cpu(uh->dest), uh, saddr, daddr,
                                             skb->dev->ifindex, inet_sdif(skb)}))
        kfree_skb(skb);
}

}  // namespace

int __udp4_lib_rcv(sk_buff* skb, struct udp_table* table, int proto)
{
    net* net = dev_net(skb->dev);
    const udphdr* uh = udp_rcv_header<udp_v4_rcv>(skb, proto);
    if (!uh)
        return 0;
    const udp_v4_rcv family{.skb = skb, .iph = ip_hdr(skb), .uh = uh, .net = net};
    if (udp_csum_init_with(skb, uh, proto, family)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_UDP_CSUM);
        return 0;
    }
    const iphdr* iph = ip_hdr(skb);
    be32 saddr = iph->saddr, daddr = iph->daddr;

    // A socket chosen ahead of routing.
    if (skb->sk) {
        struct sock* sk = udp_steal_prefetched(skb, family);
        if (IS_ERR(sk))
            return udp_no_socket_with(skb, family);
        udp_sk_rx_dst_refresh(sk, skb);
        int ret = udp_unicast_rcv_skb(sk, family);
        sock_put(sk);
        return ret;
    }

    rtable* rt = skb_dst(skb) ? skb_rtable(skb) : nullptr;
    if (rt && (rt->rt_flags & (ROUTE_BROADCAST | ROUTE_MULTICAST))) {
        __udp4_lib_mcast_deliver(net, skb, uh, saddr, daddr, table, proto);
        return 0;
    }
    struct sock* sk = __udp4_lib_lookup(net, saddr, uh->source, daddr, uh->dest, udp_inet_iif(skb),
                                        inet_sdif(skb), table, skb);
    if (sk)
        return udp_unicast_rcv_skb(sk, family);
    return udp_no_socket_with(skb, family);
}

int udp_rcv(sk_buff* skb) { return __udp4_lib_rcv(skb, dev_net(skb->dev)->ipv4.udp_table, IPPROTO_UDP); }

// ---- ICMP errors ----

namespace {

// When no socket's hook claims an error about an encapsulated datagram,
// the registered IP tunnel encapsulations are asked in order: null when
// one takes it (the error is handled), else -ENOENT.
struct sock* __udp4_lib_err_encap_no_sk(sk_buff* skb, u32 info)
{
    for (unsigned i = 0; i < MAX_IPTUN_ENCAP_OPS; i++) {
        const ip_tunnel_encap_ops* ops = rcu_dereference(iptun_encaps[i]);
        if (ops && ops->err_handler && !ops->err_handler(skb, info))
            return nullptr;
    }
    return ERR_PTR<struct sock>(-ENOENT);
}

// IPv4's side of finding the socket of one ICMP error (udp_err_family).
struct udp_v4_err {
    const struct net* net;
    const iphdr* iph;  // the quoted datagram's
    udphdr* uh;
    struct udp_table* table;
    sk_buff* skb;
    u32 info;

    static bool encap_on() { return udp_encap_needed(); }
    struct sock* tunnel_lookup() const
    {
        return __udp4_lib_lookup(net, iph->daddr, uh->source, iph->saddr, uh->dest, skb->dev->ifindex, 0, table,
                                 nullptr);
    }
    // The owner's hook reads the quoted datagram's headers in place.
    struct sock* tunnel_owner(struct sock* sk) const
    {
        int network_offset = skb_network_offset(skb);
        int transport_offset = skb_transport_offset(skb);
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, int(reinterpret_cast<u8*>(uh) - skb->data));
        sk = udp_err_encap_owner(sk, skb, *this);
        if (!sk)
            sk = __udp4_lib_err_encap_no_sk(skb, info);
        skb_set_network_header(skb, network_offset);
        skb_set_transport_header(skb, transport_offset);
        return sk;
    }
};
static_assert(udp_err_family<udp_v4_err>);

}  // namespace

int __udp4_lib_err(sk_buff* skb, u32 info, struct udp_table* table)
{
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    udphdr* uh = reinterpret_cast<udphdr*>(skb->data + (iph->version_ihl & 0x0f) * 4);
    const u8* icmph = skb_transport_header(skb);
    int type = icmph[0];
    int code = icmph[1];
    net* net = dev_net(skb->dev);
    udp_err_target target = udp_err_sock(__udp4_lib_lookup(net, iph->daddr, uh->dest, iph->saddr, uh->source,
                                                           skb->dev->ifindex, inet_sdif(skb), table, nullptr),
                                         udp_v4_err{net, iph, uh, table, skb, info});
    struct sock* sk = target.sk;
    if (!sk)
        return target.err;
    bool harderr = false;
    int err;
    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH_TYPE:
        return 0;
    case ICMP_PARAMETERPROB_TYPE:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        if (code == ICMP_FRAG_NEEDED) {
            ipv4_sk_update_pmtu(skb, sk, info);
            if (inet_sk(sk)->pmtudisc != IP_PMTUDISC_DONT) {
                err = EMSGSIZE;
                harderr = true;
                break;
            }
            return 0;
        }
        err = EHOSTUNREACH;
        if (code <= NR_ICMP_UNREACH_CODES) {
            harderr = icmp_err_convert[code].fatal;
            err = icmp_err_convert[code].errno_;
        }
        break;
    case ICMP_REDIRECT:
        ipv4_sk_redirect(skb, sk);
        return 0;
    }
    if (target.tunnel) {
        void (*hook)(struct sock*, sk_buff*, int, be16, u32, u8*) = READ_ONCE(udp_sk(sk)->encap_err_rcv);
        if (hook)
            hook(sk, skb, err, uh->dest, info, reinterpret_cast<u8*>(uh + 1));
        return 0;
    }
    if (!inet_test_bit(INET_FLAGS_RECVERR, sk)) {
        if (!harderr || sk->sk_state != TCP_ESTABLISHED)
            return 0;
    } else {
        ip_icmp_error(sk, skb, err, uh->dest, info, reinterpret_cast<u8*>(uh + 1));
    }
    WRITE_ONCE(sk->sk_err, err);
    sk_error_report(sk);
    return 0;
}

int udp_err(sk_buff* skb, u32 info) { return __udp4_lib_err(skb, info, dev_net(skb->dev)->ipv4.udp_table); }

EXPORT_SYMBOL(udp_encap_needed_key);

}  // namespace orvek
