// Frames arriving on a bridge port: dropped, handed back to the port
// device, delivered to the host through the bridge device, forwarded or
// flooded. Runs in the receive softirq under RCU and takes no lock.
#include <orvek/etherdevice.h>
#include <orvek/dsa.h>
#include <orvek/export.h>
#include <orvek/netfilter.h>
#include <orvek/netfilter_queue.h>
#include <orvek/seqlock.h>

#include <orvek/ipv6_stubs.h>
#include <orvek/ndisc.h>

#include "br_private.h"

namespace orvek {

namespace {

bool br_is_link_local(const u8* dest)
{
    return dest[0] == 0x01 && dest[1] == 0x80 && dest[2] == 0xc2 && dest[3] == 0 && dest[4] == 0 &&
           (dest[5] & 0xf0) == 0;
}

// Learning from frames delivered to the port device only.
void __br_handle_local_finish(sk_buff* skb)
{
    net_bridge_port* p = br_port_get_rcu(skb->dev);
    u16 vid = 0;
    // Learning follows the frame's VLAN; br_should_learn also checks it.
    if ((p->flags & BR_LEARNING) && (p->state == BR_STATE_LEARNING || p->state == BR_STATE_FORWARDING) &&
        !br_opt_get(p->br, BROPT_NO_LL_LEARN) && br_should_learn(p, skb, &vid))
        br_fdb_update(p->br, p, br_eth_hdr(skb)->h_source, vid, 0);
}

// The continuation of the hooks for frames that stay with the port device:
// 1 tells the hook's caller that it ran.
int br_handle_local_finish(struct net*, sock*, sk_buff* skb)
{
    net_bridge_port* p = br_port_get_rcu(skb->dev);
    if (p->state != BR_STATE_DISABLED)
        __br_handle_local_finish(skb);
    return 1;
}

// Runs the hook point with br_handle_local_finish: pass when the frame came
// through (it goes on to the port device's handlers), consumed when a hook
// kept or dropped it.
rx_handler_result br_local_hook(unsigned hook, sk_buff* skb)
{
    struct net* net = dev_net(skb->dev);
    if (nf_hook(NFPROTO_BRIDGE, hook, net, nullptr, skb, skb->dev, nullptr, br_handle_local_finish) != 1)
        return RX_HANDLER_CONSUMED;
    br_handle_local_finish(net, nullptr, skb);
    return RX_HANDLER_PASS;
}

int br_netif_receive_skb(struct net*, sock*, sk_buff* skb)
{
    br_drop_fake_rtable(skb);
    return netif_receive_skb(skb);
}

// The bridge's pre-routing hooks, one by one, then the bridging decision.
// A hook that accepts the frame after marking it for routing (the
// bridge-route decision) hands it back to the port device's own handlers
// instead.
rx_handler_result br_pre_routing(sk_buff* skb)
{
    struct net* net = dev_net(skb->dev);
    if (const nf_hook_entries* e = nf_hook_entries_head_rcu(net, NFPROTO_BRIDGE, NF_BR_PRE_ROUTING)) {
        nf_hook_state state;
        nf_hook_state_init(&state, NF_BR_PRE_ROUTING, NFPROTO_BRIDGE, skb->dev, nullptr, nullptr, net,
                           br_handle_frame_finish);
        for (unsigned i = 0; i < e->num_hook_entries; i++) {
            const unsigned verdict = unsigned(nf_hook_entry_hookfn(&e->hooks[i], skb, &state));
            switch (verdict & NF_VERDICT_MASK) {
            case NF_ACCEPT:
                if (BR_INPUT_SKB_CB(skb)->br_netfilter_broute)
                    return RX_HANDLER_PASS;
                break;
            case NF_DROP:
                kfree_skb_reason(skb, SKB_DROP_REASON_NETFILTER_DROP);
                return RX_HANDLER_CONSUMED;
            case NF_QUEUE:
                if (nf_queue(skb, &state, i, verdict) == 1)
                    continue;
                return RX_HANDLER_CONSUMED;
            default:
                // Stolen: the hook has the frame.
                return RX_HANDLER_CONSUMED;
            }
        }
    }
    br_handle_frame_finish(net, nullptr, skb);
    return RX_HANDLER_CONSUMED;
}

rx_handler_result br_handle_frame_dummy(sk_buff**) { return RX_HANDLER_PASS; }

rx_handler_result br_handle_frame(sk_buff** pskb)
{
    sk_buff* skb = *pskb;
    if (unlikely(skb->pkt_type == PACKET_LOOPBACK))
        return RX_HANDLER_PASS;
    const u8* src = br_eth_hdr(skb)->h_source;
    if (!is_valid_ether_addr(src)) {
        kfree_skb(skb);
        return RX_HANDLER_CONSUMED;
    }
    if (skb_shared(skb)) {
        sk_buff* nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb)
            return RX_HANDLER_CONSUMED;
        skb = nskb;
    }
    *pskb = skb;
    memset(skb->cb, 0, sizeof(br_input_skb_cb));
    net_bridge_port* p = br_port_get_rcu(skb->dev);
    if (p->flags & BR_VLAN_TUNNEL)
        br_handle_ingress_vlan_tunnel(skb, p, nbp_vlan_group_rcu(p));
    const u8* dest = br_eth_hdr(skb)->h_dest;

    if (unlikely(br_is_link_local(dest))) {
        u16 fwd_mask = p->br->group_fwd_mask_required | p->group_fwd_mask;
        switch (dest[5]) {
        case 0x00:  // bridge group address: BPDUs
            if (p->flags & BR_BPDU_FILTER) {
                kfree_skb(skb);
                return RX_HANDLER_CONSUMED;
            }
            if (p->br->stp_enabled == BR_NO_STP || (fwd_mask & 1u))
                goto forward;
            __br_handle_local_finish(skb);
            return RX_HANDLER_PASS;
        case 0x01:  // MAC control: pause frames are never bridged
            kfree_skb(skb);
            return RX_HANDLER_CONSUMED;
        case 0x0e:  // LLDP
            fwd_mask |= p->br->group_fwd_mask;
            if (fwd_mask & (1u << dest[5]))
                goto forward;
            __br_handle_local_finish(skb);
            return RX_HANDLER_PASS;
        default:
            fwd_mask |= p->br->group_fwd_mask;
            if (fwd_mask & (1u << dest[5]))
                goto forward;
            BR_INPUT_SKB_CB(skb)->promisc = 0;
            return br_local_hook(NF_BR_LOCAL_IN, skb);
        }
    }

forward:
    // With per-MSTI states the VLAN rules judge the frame.
    if (br_mst_is_enabled_port(p))
        goto defer_stp_filtering;
    switch (p->state) {
    case BR_STATE_DISABLED:
        if (ether_addr_equal(p->br->dev->dev_addr, dest))
            skb->pkt_type = PACKET_HOST;
        return br_local_hook(NF_BR_PRE_ROUTING, skb);
    case BR_STATE_FORWARDING:
    case BR_STATE_LEARNING:
    defer_stp_filtering:
        if (ether_addr_equal(p->br->dev->dev_addr, dest))
            skb->pkt_type = PACKET_HOST;
        return br_pre_routing(skb);
    default:
        kfree_skb(skb);
        return RX_HANDLER_CONSUMED;
    }
}

}  // namespace

rx_handler_func_t br_get_rx_handler(const net_device* dev)
{
    return netdev_uses_dsa(dev) ? br_handle_frame_dummy : br_handle_frame;
}

int br_pass_frame_up(sk_buff* skb, bool promisc)
{
    net_device* brdev = BR_INPUT_SKB_CB(skb)->brdev;
    net_device* indev = skb->dev;
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(brdev));
    pcpu_sw_netstats* st = static_cast<pcpu_sw_netstats*>(brdev->pcpu_stats);
    write_seqcount_begin(&st->syncp);
    st->rx_packets++;
    st->rx_bytes += skb->len;
    write_seqcount_end(&st->syncp);
    skb->offload_fwd_mark = 0;
    skb->offload_l3_fwd_mark = 0;
    net_bridge_vlan_group* vg = br_vlan_group_rcu(br);
    // The host sees only its own VLANs, unless the bridge is promiscuous.
    if (!(brdev->flags & IFF_PROMISC) && !br_allowed_egress(vg, skb)) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    skb->dev = brdev;
    skb = br_handle_vlan(br, nullptr, vg, skb);
    if (!skb)
        return NET_RX_DROP;
    // What the bridge hands to the host it sends, as far as its own
    // IGMP/MLD counters go.
    br_multicast_count(br, nullptr, skb, BR_INPUT_SKB_CB(skb)->igmp, BR_MCAST_DIR_TX);
    BR_INPUT_SKB_CB(skb)->promisc = promisc;
    return NF_HOOK(NFPROTO_BRIDGE, NF_BR_LOCAL_IN, dev_net(indev), nullptr, skb, indev, nullptr,
                   br_netif_receive_skb);
}

int br_handle_frame_finish(struct net*, sock*, sk_buff* skb)
{
    net_bridge_port* p = br_port_get_rcu(skb->dev);
    if (!p) {
        kfree_skb(skb);
        return 0;
    }
    u8 state = br_mst_is_enabled_port(p) ? u8(BR_STATE_FORWARDING) : p->state;
    if (state == BR_STATE_DISABLED) {
        kfree_skb(skb);
        return 0;
    }
    net_bridge* br = p->br;
    u16 vid = 0;
    net_bridge_vlan* vlan;
    if (!br_allowed_ingress(br, nbp_vlan_group_rcu(p), skb, &vid, &state, &vlan))
        return 0;
    const u8* src = br_eth_hdr(skb)->h_source;
    const u8* dest = br_eth_hdr(skb)->h_dest;

    if (p->flags & BR_PORT_LOCKED) {
        net_bridge_fdb_entry* fdb_src = br_fdb_find_rcu(br, src, vid);
        if (!fdb_src) {
            // MAC authentication bypass: the source is learned as locked
            // for user space to authorise; the frame is still dropped.
            if (p->flags & BR_PORT_MAB)
                br_fdb_update(br, p, src, vid, 1ul << BR_FDB_LOCKED);
            goto drop;
        }
        if (READ_ONCE(fdb_src->dst) != p || test_bit(BR_FDB_LOCAL, &fdb_src->flags))
            goto drop;
        if (test_bit(BR_FDB_LOCKED, &fdb_src->flags)) {
            br_fdb_update(br, p, src, vid, 1ul << BR_FDB_LOCKED);
            goto drop;
        }
    }
    nbp_switchdev_frame_mark(p, skb);
    if (p->flags & BR_LEARNING)
        br_fdb_update(br, p, src, vid, 0);

    {
        const bool promisc = br->dev->flags & IFF_PROMISC;
        bool local_rcv = promisc;
        br_pkt_type pkt_type;
        // The snooping contexts of the frame: the VLAN's with per-VLAN
        // snooping (br_multicast_rcv picks them).
        net_bridge_mcast_ctx* brmctx = &br->multicast_ctx;
        net_bridge_mcast_port_ctx* pmctx = &p->multicast_ctx;
        if (is_broadcast_ether_addr(dest)) {
            pkt_type = BR_PKT_BROADCAST;
            local_rcv = true;
        } else if (is_multicast_ether_addr(dest)) {
            if (br_multicast_rcv(&brmctx, &pmctx, vlan, skb, vid))
                goto drop;
            pkt_type = BR_PKT_MULTICAST;
            if (br->dev->flags & IFF_ALLMULTI)
                local_rcv = true;
        } else {
            pkt_type = BR_PKT_UNICAST;
        }
        if (state == BR_STATE_LEARNING)
            goto drop;
        BR_INPUT_SKB_CB(skb)->brdev = br->dev;
        BR_INPUT_SKB_CB(skb)->src_port_isolated = !!(p->flags & BR_ISOLATED);

        // The bridge may answer ARP and neighbour solicitations itself.
        if (skb->protocol == cpu_to_be16(ETH_P_ARP) || skb->protocol == cpu_to_be16(ETH_P_RARP)) {
            br_do_proxy_suppress_arp(skb, br, vid, p);
        } else if (ipv6_mod_enabled() && br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED) &&
                   skb->protocol == cpu_to_be16(ETH_P_IPV6) &&
                   pskb_may_pull(skb, sizeof(ipv6hdr) + sizeof(nd_msg)) &&
                   skb_network_header(skb)[offsetof(ipv6hdr, nexthdr)] == NEXTHDR_ICMP) {
            nd_msg buf;
            if (const nd_msg* msg = br_is_nd_neigh_msg(skb, &buf))
                br_do_suppress_nd(skb, br, vid, p, msg);
        }

        switch (pkt_type) {
        case BR_PKT_MULTICAST: {
            net_bridge_mdb_entry* mdst = br_mdb_get(brmctx, skb, vid);
            if ((mdst || BR_INPUT_SKB_CB(skb)->mrouters_only) &&
                br_multicast_querier_exists(brmctx, br_eth_hdr(skb), mdst)) {
                if ((mdst && mdst->host_joined) || br_multicast_is_router(brmctx, skb)) {
                    local_rcv = true;
                    br->dev->stats.multicast++;
                }
                br_multicast_flood(mdst, skb, brmctx, local_rcv, false);
            } else {
                local_rcv = true;
                br->dev->stats.multicast++;
                br_flood(br, skb, BR_PKT_MULTICAST, local_rcv, false, vid);
            }
            break;
        }
        case BR_PKT_UNICAST: {
            net_bridge_fdb_entry* dst = br_fdb_find_rcu(br, dest, vid);
            if (dst && test_bit(BR_FDB_LOCAL, &dst->flags)) {
                br_multicast_wakeupcall_rcv(&br->multicast_ctx, &p->multicast_ctx, skb, vid);
                br_pass_frame_up(skb, false);
                return 0;
            }
            if (dst) {
                const unsigned long now = jiffies;
                if (now != dst->used)
                    dst->used = now;
                br_forward(dst->dst, skb, local_rcv, false);
            } else {
                br_flood(br, skb, BR_PKT_UNICAST, local_rcv, false, vid);
            }
            break;
        }
        case BR_PKT_BROADCAST:
            br_flood(br, skb, BR_PKT_BROADCAST, local_rcv, false, vid);
            break;
        }
        // The frame is consumed whatever the host's delivery made of it.
        if (local_rcv)
            br_pass_frame_up(skb, promisc);
        return 0;
    }
drop:
    kfree_skb(skb);
    return 0;
}

// What loadable modules may bind to here (the declarations are this
// subsystem's own).
EXPORT_SYMBOL(br_handle_frame_finish);

}  // namespace orvek
