// The IPv6 receive path: header checks, the pre-routing hook, route input (with route hints on list
// receive) and local and multicast delivery through the protocol table.
//
// No IPv6 statistics are kept on receive; the only counter touched is the receiving device's core
// counter of frames dropped as addressed to another host.
#include <orvek/addrconf.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/icmpv6.h>
#include <orvek/ipv6.h>
#include <orvek/ip6_route.h>
#include <orvek/l3mdev.h>
#include <orvek/mld.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/tcp6.h>
#include <orvek/timekeeping.h>
#include <orvek/transp_v6.h>
#include <orvek/udp6.h>
#include <orvek/xfrm.h>

namespace orvek {

namespace {

// Takes a packet from the device layer to its protocol handler. ipv6_rcv and ipv6_list_rcv share
// the checks of ip6_rcv_core, then pass the pre-routing hook and find a route, whose input
// function continues the path. Local delivery goes through ip6_input and its hook to
// ip6_protocol_deliver_rcu, which walks the header chain; ip6_mc_input first checks group
// membership. The control block ties the stages together: iif and nhoff are set during the checks
// and read again at delivery.
constexpr u8 NEXTHDR_HOP_NUM = 0, NEXTHDR_TCP_NUM = 6, NEXTHDR_UDP_NUM = 17, NEXTHDR_ICMP_NUM = 58;
constexpr u16 NHOFF_FIXED = 6;  // the next-header byte of the fixed header

// The scope is the low half of the address's second byte: ff02::1 gives 2, ff01::1 gives 1.
unsigned mc_scope(const in6_addr* a) { return a->s6_addr[1] & 0x0f; }

// The header checks shared by both entries; null when the packet was
// dropped (and freed).
sk_buff* ip6_rcv_core(sk_buff* skb, net_device* dev, struct net* net)
{
    skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    if (skb->pkt_type == PACKET_OTHERHOST) {
        dev_core_stats_rx_otherhost_dropped_inc(skb->dev);
        kfree_skb_reason(skb, SKB_DROP_REASON_OTHERHOST);
        return nullptr;
    }

    inet6_dev* idev = __in6_dev_get(skb->dev);
    // The code below writes to the buffer, so a shared one is swapped for a private clone. The old
    // reference is given up even if cloning fails.
    if (skb_shared(skb)) {
        sk_buff* nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        skb = nskb;
        if (!skb)
            return nullptr;
    }
    if (!idev || READ_ONCE(idev->conf.disable_ipv6)) {
        if (idev)
            reason = SKB_DROP_REASON_IPV6DISABLED;
        goto drop;
    }

    // Clears what lower layers left in the control block. This must precede the iif and nhoff
    // writes below, and later code tests its flags.
    memset(IP6CB(skb), 0, sizeof(inet6_skb_parm));
    IP6CB(skb)->iif = skb_valid_dst(skb) ? dst_rt6_info(skb_dst(skb))->idev->dev->ifindex : dev->ifindex;

    // The default for the header checks that follow; branches with a more precise cause overwrite
    // it before jumping.
    reason = SKB_DROP_REASON_IP_INHDR;
    if (!pskb_may_pull(skb, sizeof(ipv6hdr)))
        goto drop;
    {
        const ipv6hdr* hdr = ipv6_hdr(skb);
        if ((hdr->version_prio >> 4) != 6) {
            reason = SKB_DROP_REASON_UNHANDLED_PROTO;
            goto drop;
        }
        // ::1 belongs to loopback devices (and layer-3 masters, which carry
        // their slaves' loopback traffic) only.
        if ((ipv6_addr_loopback(&hdr->saddr) || ipv6_addr_loopback(&hdr->daddr)) &&
            !(dev->flags & IFF_LOOPBACK) && !netif_is_l3_master(dev))
            goto drop;
        // Interface-local multicast never arrives from a wire.
        if (!(skb->pkt_type == PACKET_LOOPBACK || (dev->flags & IFF_LOOPBACK)) &&
            ipv6_addr_is_multicast(&hdr->daddr) && mc_scope(&hdr->daddr) == 1)
            goto drop;
        // An IP unicast packet inside a link-level broadcast or multicast frame is dropped where
        // the device is configured for that.
        if (!ipv6_addr_is_multicast(&hdr->daddr) &&
            (skb->pkt_type == PACKET_BROADCAST || skb->pkt_type == PACKET_MULTICAST) &&
            READ_ONCE(idev->conf.drop_unicast_in_l2_multicast)) {
            reason = SKB_DROP_REASON_UNICAST_IN_L2_MULTICAST;
            goto drop;
        }
        // Scope 0 is reserved.
        if (ipv6_addr_is_multicast(&hdr->daddr) && mc_scope(&hdr->daddr) == 0)
            goto drop;
        if (ipv6_addr_is_multicast(&hdr->saddr))
            goto drop;

        // transport_header and nhoff work as a pair: the first marks the next header to process,
        // the second the byte that names its type. Delivery reads both.
        skb->transport_header = u16(skb->network_header + sizeof(ipv6hdr));
        IP6CB(skb)->nhoff = NHOFF_FIXED;

        unsigned pkt_len = be16_to_cpu(hdr->payload_len);
        // A zero length with hop-by-hop options is left for the jumbo
        // payload option.
        if (pkt_len || hdr->nexthdr != NEXTHDR_HOP_NUM) {
            // payload_len leaves out the 40-byte fixed header. A value of 2 means 42 bytes, so a
            // packet padded to 46 loses 4 in the trim below, while one of 41 is dropped as too
            // small.
            if (pkt_len + sizeof(ipv6hdr) > skb->len) {
                reason = SKB_DROP_REASON_PKT_TOO_SMALL;
                goto drop;
            }
            if (pskb_trim_rcsum(skb, pkt_len + sizeof(ipv6hdr)))
                goto drop;
            // Trimming may reallocate the head, so the header pointer is fetched again.
            hdr = ipv6_hdr(skb);
        }
        if (hdr->nexthdr == NEXTHDR_HOP_NUM) {
            // No jump to drop here: on failure the option parser has already disposed of the
            // packet.
            if (ipv6_parse_hopopts(skb) < 0)
                return nullptr;
        }
    }
    // A socket an early lookup attached stays; any other owner lets go.
    if (skb->destructor != sock_pfree)
        skb_orphan(skb);
    return skb;

drop:
    kfree_skb_reason(skb, reason);
    return nullptr;
}

// Early demultiplexing and the input route. False when no route could be
// attached: the packet was dropped.
bool ip6_rcv_finish_core(struct net* net, sk_buff* skb)
{
    // Early lookup may find a socket and with it a cached route, saving the route lookup below. It
    // is pointless once a route or socket is attached.
    if (READ_ONCE(net->ipv4.sysctl_ip_early_demux) && !skb_dst(skb) && !skb->sk) {
        switch (ipv6_hdr(skb)->nexthdr) {
        case NEXTHDR_TCP_NUM:
            if (READ_ONCE(net->ipv4.sysctl_tcp_early_demux))
                tcp_v6_early_demux(skb);
            break;
        case NEXTHDR_UDP_NUM:
            if (READ_ONCE(net->ipv4.sysctl_udp_early_demux))
                udp_v6_early_demux(skb);
            break;
        }
    }
    if (!skb_valid_dst(skb))
        ip6_route_input(skb);
    if (!skb_dst(skb)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return false;
    }
    return true;
}

bool ip6_can_use_hint(const sk_buff* skb, const sk_buff* hint)
{
    // The hint is the earlier packet whose route may be reused. The destinations must match, and a
    // packet that already has a route keeps it.
    return hint && !skb_dst(skb) && ipv6_addr_equal(&ipv6_hdr(hint)->daddr, &ipv6_hdr(skb)->daddr);
}

// The next run's hint: none where the route may depend on more than the
// destination.
sk_buff* ip6_extract_route_hint(const struct net* net, sk_buff* skb)
{
    if (net->ipv6.fib6_routes_require_src || net->ipv6.fib6_has_custom_rules ||
        (IP6CB(skb)->flags & IP6SKB_MULTIPATH))
        return nullptr;
    return skb;
}

void ip6_list_rcv_finish(struct net* net, list_head* head)
{
    ip_list_rcv_finish_runs(
        head, AF_INET6,
        [&](sk_buff* skb, sk_buff* hint) {
            if (!ip6_can_use_hint(skb, hint))
                return ip6_rcv_finish_core(net, skb);
            // Takes over the hint's route, skipping both early demultiplexing and the route
            // lookup.
            skb_dst_copy(skb, hint);
            return true;
        },
        [&](sk_buff* skb) { return ip6_extract_route_hint(net, skb); });
}

void ip6_sublist_rcv(list_head* head, net_device* dev, struct net* net)
{
    // The hook may take packets off the list; those left on it are routed together afterwards.
    nf_hook_list_pre_routing(head, NFPROTO_IPV6, dev, net, ip6_rcv_finish);
    ip6_list_rcv_finish(net, head);
}

int ip6_input_finish(struct net* net, struct sock*, sk_buff* skb)
{
    // The stamp held a monotonic time, which receivers don't expect. It becomes wall-clock time if
    // anyone uses timestamps, otherwise zero.
    if (skb->mono_tstamp) {
        skb->mono_tstamp = 0;
        skb->tstamp = net_timestamp_users() ? ktime_get_real() : 0;
    }
    // The protocol table entry and the device looked up by index during delivery are valid only
    // under this lock.
    rcu_read_guard rcu;
    ip6_protocol_deliver_rcu(net, skb, 0, false);
    return 0;
}

// Whether an ICMPv6 packet at the transport header is an MLD message.
bool ipv6_is_mld(sk_buff* skb)
{
    // Expects data to stand at the ICMPv6 header, whose first byte is the type. A packet with
    // fewer than 8 bytes there does not count as MLD.
    if (!pskb_may_pull(skb, 8))
        return false;
    switch (skb->data[0]) {
    case ICMPV6_MGM_QUERY:
    case ICMPV6_MGM_REPORT:
    case ICMPV6_MGM_REDUCTION:
    case ICMPV6_MLD2_REPORT:
        return true;
    }
    return false;
}

// Removes the headers now behind the data from the packet's checksum state.
void ip6_postpull_rcsum(sk_buff* skb)
{
    const u8* nh = skb_network_header(skb);
    int pulled = int(skb->data - nh);
    // A complete checksum covered the headers too. With a 40-byte fixed header and an 8-byte
    // extension header, the sum of those 48 bytes is taken out, so the transport protocol sees its
    // own part.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_sub(skb->csum, csum_partial(nh, pulled, 0));
    else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
        skb->ip_summed = CHECKSUM_NONE;
}

}  // namespace

int ipv6_rcv(sk_buff* skb, net_device* dev, packet_type*, net_device*)
{
    struct net* net = dev_net(skb->dev);
    skb = ip6_rcv_core(skb, dev, net);
    if (!skb)
        return 1;
    return NF_HOOK(NFPROTO_IPV6, NF_INET_PRE_ROUTING, net, nullptr, skb, dev, nullptr, ip6_rcv_finish);
}

void ipv6_list_rcv(list_head* head, packet_type*, net_device*)
{
    ip_list_rcv_runs(head, ip6_rcv_core, ip6_sublist_rcv);
}

int ip6_rcv_finish(struct net* net, struct sock*, sk_buff* skb)
{
    // The layer-3 master's handler may keep the packet, in which case null comes back and nothing
    // is left to do.
    skb = l3mdev_l3_rcv(skb, AF_INET6);
    if (!skb)
        return 0;
    if (!ip6_rcv_finish_core(net, skb))
        return 1;
    // The route chooses what happens next, such as local input, multicast input or forwarding.
    return skb_dst(skb)->input_fn(skb);
}

int ip6_input(sk_buff* skb)
{
    return NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_IN, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
                   ip6_input_finish);
}

int ip6_mc_input(sk_buff* skb)
{
    net_device* dev = skb->dev;
    int sdif = 0;
    // For a packet received through a layer-3 slave, skb->dev may be the master, while group
    // membership is held by the slave. iif leads back to that device.
    if ((IP6CB(skb)->flags & IP6SKB_L3SLAVE) && IP6CB(skb)->iif) {
        sdif = IP6CB(skb)->iif;
        dev = dev_get_by_index_rcu(dev_net(skb->dev), sdif);
        if (!dev) {
            kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
            return -ENODEV;
        }
    }
    // No source is given, so only the group is checked here; source filters are applied in
    // ip6_protocol_deliver_rcu.
    if (ipv6_chk_mcast_addr(dev, &ipv6_hdr(skb)->daddr, nullptr))
        ip6_input(skb);
    else
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return 0;
}

// Runs handlers until one consumes the packet. The outer loop reads the next type from the packet
// after each extension header; the inner one repeats with a number returned by a final protocol.
// With have_final set, the caller's nexthdr is used and the packet is not read for it. The caller
// must hold the RCU read lock.
void ip6_protocol_deliver_rcu(struct net* net, sk_buff* skb, int nexthdr, bool have_final)
{
    skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    for (;;) {
        unsigned nhoff = IP6CB(skb)->nhoff;
        if (!have_final) {
            if (!pskb_pull(skb, unsigned(skb_transport_offset(skb))))
                goto discard;
            nexthdr = skb_network_header(skb)[nhoff];
        }
        for (;;) {  // the final resubmit point
            // Raw sockets see the packet before its handler. The result matters only if no handler
            // exists: a packet some raw socket took draws no ICMPv6 error.
            bool raw = raw6_local_deliver(skb, nexthdr);
            const inet6_protocol* ipprot = READ_ONCE(inet6_protos[u8(nexthdr)]);
            if (!ipprot) {
                if (raw)
                    goto discard;
                // Policy is consulted before answering, so a packet it rejects is dropped without
                // a reply. nhoff points the sender at the offending byte, 6 if that is in the
                // fixed header.
                if (xfrm6_policy_check_in(net, skb)) {
                    icmpv6_send(skb, ICMPV6_PARAMPROB, ICMPV6_UNK_NEXTHDR, nhoff);
                    reason = SKB_DROP_REASON_IP_NOPROTO;
                } else {
                    reason = SKB_DROP_REASON_XFRM_POLICY;
                }
                goto discard;
            }
            // Once a final protocol has run, it may hand over to another final protocol but not
            // back to an extension header.
            if (have_final && !(ipprot->flags & INET6_PROTO_FINAL))
                goto discard;
            // Runs once per packet, on reaching the first final protocol; setting have_final keeps
            // a resubmission from subtracting the headers from the checksum again.
            if (!have_final && (ipprot->flags & INET6_PROTO_FINAL)) {
                int sdif = (IP6CB(skb)->flags & IP6SKB_L3SLAVE) ? IP6CB(skb)->iif : 0;
                ip6_postpull_rcsum(skb);
                have_final = true;
                net_device* dev = skb->dev;
                if (sdif) {
                    dev = dev_get_by_index_rcu(net, sdif);
                    if (!dev)
                        goto discard;
                }
                const ipv6hdr* hdr = ipv6_hdr(skb);
                // This check includes the source address, so source filters apply. MLD messages
                // are let through even for groups that were not joined, as the multicast code must
                // see them.
                if (ipv6_addr_is_multicast(&hdr->daddr) && !ipv6_chk_mcast_addr(dev, &hdr->daddr, &hdr->saddr) &&
                    !(nexthdr == NEXTHDR_ICMP_NUM && ipv6_is_mld(skb))) {
                    reason = SKB_DROP_REASON_IP_INADDRERRORS;
                    goto discard;
                }
            }
            if (!(ipprot->flags & INET6_PROTO_NOPOLICY)) {
                if (!xfrm6_policy_check_in(net, skb)) {
                    reason = SKB_DROP_REASON_XFRM_POLICY;
                    goto discard;
                }
                // Connection tracking state is released before the handler, which may leave the
                // packet waiting on a socket queue.
                nf_reset_ct(skb);
            }
            int ret = ipprot->handler(skb);
            // Zero or less means the handler has taken the packet, so it must not be touched or
            // freed here.
            if (ret <= 0)
                return;
            if (ipprot->flags & INET6_PROTO_FINAL) {
                // A positive result from a final protocol is the next protocol number: a return of
                // 6 looks up TCP without rereading the packet.
                nexthdr = ret;
                continue;
            }
            break;  // the handler advanced the transport header and nhoff
        }
    }
discard:
    kfree_skb_reason(skb, reason);
}

}  // namespace orvek
