// Sending a frame out of the bridge: to one port, or flooded to every
// eligible port. The last destination takes the caller's buffer, so a flood
// to n ports costs n - 1 clones (n when the host receives it too).
// Runs under RCU in the receive or transmit path and takes no lock.
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/if_vlan.h>
#include <orvek/netfilter.h>

#include <orvek/netpoll.h>

#include "br_private.h"

namespace orvek {

namespace {

bool should_deliver(const net_bridge_port* p, const sk_buff* skb)
{
    return ((p->flags & BR_HAIRPIN_MODE) || skb->dev != p->dev) &&
           (br_mst_is_enabled_port(p) || p->state == BR_STATE_FORWARDING) &&
           br_allowed_egress(nbp_vlan_group_rcu(p), skb) && nbp_switchdev_allowed_egress(p, skb) &&
           !(BR_INPUT_SKB_CB(const_cast<sk_buff*>(skb))->src_port_isolated && (p->flags & BR_ISOLATED));
}

void br_tx_dropped(sk_buff* skb)
{
    net_device* brdev = BR_INPUT_SKB_CB(skb)->brdev;
    if (netdev_core_stats* st = netdev_core_stats_alloc(brdev))
        st->tx_dropped++;
}

void __br_forward(const net_bridge_port* to, sk_buff* skb, bool local_orig)
{
    // First, so that the VLAN step knows whether the switch sends it.
    nbp_switchdev_frame_mark_tx_fwd_offload(to, skb);
    skb = br_handle_vlan(to->br, to, nbp_vlan_group_rcu(to), skb);
    if (!skb)
        return;
    net_device* indev = skb->dev;
    skb->dev = to->dev;
    unsigned hook = NF_BR_LOCAL_OUT;
    if (!local_orig) {
        if (skb_warn_if_lro(skb)) {
            kfree_skb(skb);
            return;
        }
        // Forwarded frames may be changed on their way.
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->ip_summed = CHECKSUM_NONE;
        hook = NF_BR_FORWARD;
    } else {
        if (unlikely(irqs_disabled())) {
            // Netpoll's transmit: straight to the port's own instance.
            skb_push(skb, ETH_HLEN);
            if (is_skb_forwardable(skb->dev, skb))
                netpoll_send_skb(to->np, skb);
            else
                kfree_skb(skb);
            return;
        }
        indev = nullptr;
    }
    NF_HOOK(NFPROTO_BRIDGE, hook, dev_net(to->dev), nullptr, skb, indev, skb->dev, br_forward_finish);
}

void deliver_clone(const net_bridge_port* prev, sk_buff* skb, bool local_orig)
{
    sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone) {
        br_tx_dropped(skb);
        return;
    }
    __br_forward(prev, clone, local_orig);
}

// Delivers to prev one step late, so the last eligible port gets the
// caller's buffer. An error pointer ends the walk.
net_bridge_port* maybe_deliver(net_bridge_port* prev, net_bridge_port* p, sk_buff* skb, bool local_orig)
{
    if (!should_deliver(p, skb))
        return prev;
    nbp_switchdev_frame_mark_tx_fwd_to_hwdom(p, skb);
    if (prev) {
        sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
        if (!clone) {
            br_tx_dropped(skb);
            return ERR_PTR<net_bridge_port>(-ENOMEM);
        }
        __br_forward(prev, clone, local_orig);
    }
    br_multicast_count(p->br, p, skb, BR_INPUT_SKB_CB(skb)->igmp, BR_MCAST_DIR_TX);
    return p;
}

// The end of a walk: the last eligible port gets the buffer (a copy when
// the host keeps it too); with none, a buffer the host does not keep goes.
void deliver_last(net_bridge_port* prev, sk_buff* skb, bool local_rcv, bool local_orig)
{
    if (!prev) {
        if (!local_rcv)
            kfree_skb(skb);
    } else if (local_rcv) {
        deliver_clone(prev, skb, local_orig);
    } else {
        __br_forward(prev, skb, local_orig);
    }
}

// Multicast to unicast: a private copy addressed to the member behind p.
void maybe_deliver_addr(const net_bridge_port* p, sk_buff* skb, const u8* addr, bool local_orig)
{
    net_device* dev = BR_INPUT_SKB_CB(skb)->brdev;
    const u8* src = br_eth_hdr(skb)->h_source;
    if (!should_deliver(p, skb))
        return;
    // Never echo a frame to the member that sent it.
    if (skb->dev == p->dev && ether_addr_equal(src, addr))
        return;
    sk_buff* copy = skb_copy(skb, GFP_ATOMIC);
    if (!copy) {
        if (netdev_core_stats* st = netdev_core_stats_alloc(dev))
            st->tx_dropped++;
        return;
    }
    if (!is_broadcast_ether_addr(addr))
        memcpy(reinterpret_cast<ethhdr*>(skb_mac_header(copy))->h_dest, addr, ETH_ALEN);
    __br_forward(p, copy, local_orig);
}

}  // namespace

void br_multicast_flood(net_bridge_mdb_entry* mdst, sk_buff* skb, net_bridge_mcast_ctx* brmctx, bool local_rcv,
                        bool local_orig)
{
    net_bridge_port* prev = nullptr;
    const bool ip6 = skb->protocol == cpu_to_be16(ETH_P_IPV6);
    hlist_node* rp = rcu_dereference(ip6 ? brmctx->ip6_mc_router_list.first : brmctx->ip4_mc_router_list.first);
    const size_t rl_off = ip6 ? offsetof(net_bridge_mcast_port_ctx, ip6_rlist)
                              : offsetof(net_bridge_mcast_port_ctx, ip4_rlist);
    net_bridge_port_group* p = mdst ? rcu_dereference(mdst->ports) : nullptr;
    // Source-specific snooping forwards include-mode members by S,G entries.
    bool allow_mode_include = true;
    if (mdst && mdst->addr.proto == cpu_to_be16(ETH_P_IP) && brmctx->multicast_igmp_version == 3 &&
        mdst->addr.src.ip4 == be32{})
        allow_mode_include = false;
    if (mdst && mdst->addr.proto == cpu_to_be16(ETH_P_IPV6) && brmctx->multicast_mld_version == 2 &&
        ipv6_addr_any(&mdst->addr.src.ip6))
        allow_mode_include = false;
    while (p || rp) {
        net_bridge_port* lport = p ? p->key.port : nullptr;
        net_bridge_port* rport = nullptr;
        if (rp)
            rport = reinterpret_cast<net_bridge_mcast_port_ctx*>(reinterpret_cast<char*>(rp) - rl_off)->port;
        net_bridge_port* port;
        if (uintptr_t(lport) > uintptr_t(rport)) {
            port = lport;
            if (port->flags & BR_MULTICAST_TO_UNICAST) {
                maybe_deliver_addr(lport, skb, p->eth_addr, local_orig);
                goto delivered;
            }
            if ((!allow_mode_include && p->filter_mode == BR_MCAST_INCLUDE) || (p->flags & MDB_PG_FLAGS_BLOCKED))
                goto delivered;
        } else {
            port = rport;
        }
        prev = maybe_deliver(prev, port, skb, local_orig);
        if (IS_ERR(prev))
            goto out;
    delivered:
        if (uintptr_t(lport) >= uintptr_t(rport))
            p = rcu_dereference(p->next);
        if (uintptr_t(lport) <= uintptr_t(rport))
            rp = rcu_dereference(rp->next);
    }
    deliver_last(prev, skb, local_rcv, local_orig);
    return;
out:
    if (!local_rcv)
        kfree_skb(skb);
}

int br_dev_queue_push_xmit(struct net*, sock*, sk_buff* skb)
{
    skb_push(skb, ETH_HLEN);
    if (!is_skb_forwardable(skb->dev, skb)) {
        kfree_skb(skb);
        return 0;
    }
    br_drop_fake_rtable(skb);
    // A partial checksum over tagged data starts past the tags: the
    // network header goes right after the last of at most eight.
    if (skb->ip_summed == CHECKSUM_PARTIAL && eth_type_vlan(skb->protocol)) {
        unsigned off = ETH_HLEN;
        be16 proto = skb->protocol;
        for (int depth = 0; eth_type_vlan(proto); depth++) {
            if (depth == 8 || !pskb_may_pull(skb, off + VLAN_HLEN)) {
                kfree_skb(skb);
                return 0;
            }
            proto = reinterpret_cast<const vlan_hdr*>(skb->data + off)->h_vlan_encapsulated_proto;
            off += VLAN_HLEN;
        }
        skb_set_network_header(skb, int(off));
    }
    br_switchdev_frame_set_offload_fwd_mark(skb);
    dev_queue_xmit(skb);
    return 0;
}

int br_forward_finish(struct net* net, sock* sk, sk_buff* skb)
{
    // A receive time must not pass for a departure time on the way out;
    // a delivery time stays.
    if (!skb->mono_tstamp)
        skb->tstamp = 0;
    return NF_HOOK(NFPROTO_BRIDGE, NF_BR_POST_ROUTING, net, sk, skb, nullptr, skb->dev, br_dev_queue_push_xmit);
}

void br_forward(const net_bridge_port* to, sk_buff* skb, bool local_rcv, bool local_orig)
{
    if (unlikely(!to))
        goto out;
    // The backup port carries the traffic of a port without carrier.
    if (READ_ONCE(to->backup_port) && (!netif_carrier_ok(to->dev) || !netif_running(to->dev))) {
        const net_bridge_port* backup = rcu_dereference(to->backup_port);
        if (unlikely(!backup))
            goto out;
        BR_INPUT_SKB_CB(skb)->backup_nhid = READ_ONCE(to->backup_nhid);
        to = backup;
    }
    if (should_deliver(to, skb)) {
        if (local_rcv)
            deliver_clone(to, skb, local_orig);
        else
            __br_forward(to, skb, local_orig);
        return;
    }
out:
    if (!local_rcv)
        kfree_skb(skb);
}

void br_flood(net_bridge* br, sk_buff* skb, br_pkt_type pkt_type, bool local_rcv, bool local_orig, u16 vid)
{
    static constexpr u8 bpdu_addr[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
    net_bridge_port* prev = nullptr;
    net_bridge_port* p;
    const bool from_bridge = skb->dev == br->dev;
    list_for_each_entry_rcu(p, &br->port_list, list) {
        switch (pkt_type) {
        case BR_PKT_UNICAST:
            if (!(p->flags & BR_FLOOD))
                continue;
            break;
        case BR_PKT_MULTICAST:
            if (!(p->flags & BR_MCAST_FLOOD) && !from_bridge)
                continue;
            break;
        case BR_PKT_BROADCAST:
            if (!(p->flags & BR_BCAST_FLOOD) && !from_bridge)
                continue;
            break;
        }
        if ((p->flags & BR_BPDU_FILTER) && ether_addr_equal(br_eth_hdr(skb)->h_dest, bpdu_addr))
            continue;
        if (p->flags & BR_PROXYARP)
            continue;
        if (BR_INPUT_SKB_CB(skb)->proxyarp_replied &&
            ((p->flags & BR_PROXYARP_WIFI) || br_is_neigh_suppress_enabled(p, vid)))
            continue;
        prev = maybe_deliver(prev, p, skb, local_orig);
        if (IS_ERR(prev))
            goto out;
    }
    deliver_last(prev, skb, local_rcv, local_orig);
    return;
out:
    if (!local_rcv)
        kfree_skb(skb);
}

// What loadable modules may bind to here (the declarations are this
// subsystem's own).
EXPORT_SYMBOL(br_dev_queue_push_xmit);
EXPORT_SYMBOL(br_forward);
EXPORT_SYMBOL(br_forward_finish);

}  // namespace orvek
