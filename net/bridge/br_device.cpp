// The bridge device: its set-up defaults, device and ethtool operations,
// local transmit, the boolean options, the notifier that follows the port
// devices and the start-up of the bridge.
#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/netlink.h>
#include <orvek/netpoll.h>
#include <orvek/notifier.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/rtnetlink.h>
#include <orvek/seqlock.h>
#include <orvek/slab.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/switchdev.h>

#include <orvek/ipv6_stubs.h>
#include <orvek/ndisc.h>

#include "br_private.h"

namespace orvek {

// Uses the atomic bit operations, so two callers changing different options at once do not lose
// each other's update. It changes the stored bit and does nothing more; options with further work
// to do, such as VLAN snooping and MST, go through their own functions in br_boolopt_toggle.
void br_opt_toggle(net_bridge* br, unsigned opt, bool on)
{
    if (on)
        set_bit(opt, &br->options);
    else
        clear_bit(opt, &br->options);
}

namespace {

// The 802.1D spanning-tree group address. br_dev_setup copies it into the new bridge as the
// starting value of group_addr.
constexpr u8 br_group_address[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
// Option numbers run from 0 to BR_BOOLOPT_MAX - 1, here 0 to 2. A new option needs a higher limit
// here and a case in both br_boolopt_get and br_boolopt_toggle; a number below the limit without a
// case would reach their WARN_ON.
constexpr int BR_BOOLOPT_MAX = 3;

pcpu_sw_netstats* br_stats(net_device* dev) { return static_cast<pcpu_sw_netstats*>(dev->pcpu_stats); }

// Builds the bridge's state in four steps: FDB table, MDB table, VLANs, multicast counters. When a
// step fails, its branch undoes the earlier ones in reverse order before returning the error. A
// new step needs its undo in the branches after it and in br_dev_uninit.
int br_dev_init(net_device* dev)
{
    // The per-CPU counters (pcpu_stat_type) are allocated by the core right
    // after this.
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    int err = br_fdb_hash_init(br);
    if (err)
        return err;
    err = br_mdb_hash_init(br);
    if (err) {
        br_fdb_hash_fini(br);
        return err;
    }
    err = br_vlan_init(br);
    if (err) {
        br_mdb_hash_fini(br);
        br_fdb_hash_fini(br);
        return err;
    }
    err = br_multicast_init_stats(br);
    if (err) {
        br_vlan_flush(br);
        br_mdb_hash_fini(br);
        br_fdb_hash_fini(br);
        return err;
    }
    return 0;
}

// Takes down what br_dev_init built. The two hash tables go last, so the multicast and VLAN
// teardown before them still work on valid tables.
void br_dev_uninit(net_device* dev)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    br_multicast_dev_del(br);
    br_multicast_uninit_stats(br);
    br_vlan_flush(br);
    br_mdb_hash_fini(br);
    br_fdb_hash_fini(br);
}

// Recomputes the features and opens the queue before spanning tree and multicast start. The
// snooper groups are joined if snooping is on, and br_dev_stop makes the same test before leaving
// them, so code that flips the option on a running bridge has to join or leave by itself.
int br_dev_open(net_device* dev)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    netdev_update_features(dev);
    netif_tx_start_queue(netdev_get_tx_queue(dev, 0));
    br_stp_enable_bridge(br);
    br_multicast_open(br);
    if (br_opt_get(br, BROPT_MULTICAST_ENABLED))
        br_multicast_join_snoopers(br);
    return 0;
}

int br_dev_stop(net_device* dev)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    br_stp_disable_bridge(br);
    br_multicast_stop(br);
    if (br_opt_get(br, BROPT_MULTICAST_ENABLED))
        br_multicast_leave_snoopers(br);
    netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
    return 0;
}

void br_dev_change_rx_flags(net_device* dev, int change)
{
    // The argument holds the flags that changed, not the new flags. A change of promiscuity can
    // alter what the ports have to receive, so their mode is worked out again.
    if (change & IFF_PROMISC)
        br_manage_promisc(static_cast<net_bridge*>(netdev_priv(dev)));
}

void br_dev_set_multicast_list(net_device*) {}

// Checks the address before the device state, so an invalid one gives -EADDRNOTAVAIL even during
// unregistration. The address is not written here but handed to br_stp_change_bridge_id under
// br->lock, because the bridge ID contains it. Setting the current address again returns 0 and
// leaves the bridge ID alone.
int br_set_mac_address(net_device* dev, void* p)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    const u8* a = static_cast<const u8*>(p) + 2;  // sa_data follows sa_family
    if (!is_valid_ether_addr(a))
        return -EADDRNOTAVAIL;
    // A master may change the address while the device is being unregistered.
    if (dev->reg_state != NETREG_REGISTERED)
        return -EBUSY;
    spin_bh_guard guard(&br->lock);
    if (!ether_addr_equal(dev->dev_addr, a))
        br_stp_change_bridge_id(br, a);
    return 0;
}

int br_change_mtu(net_device* dev, int new_mtu)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    dev->mtu = unsigned(new_mtu);
    // Marks the MTU as chosen by hand, to tell it from one derived from the ports.
    br_opt_toggle(br, BROPT_MTU_SET_BY_USER, true);
    // The RTAX numbers start at 1 and the metrics array at 0, hence the minus one.
    br->metrics[RTAX_MTU - 1] = unsigned(new_mtu);
    return 0;
}

void br_poll_controller(net_device*) {}

// Gives one port its own netpoll instance. p->np is set after the setup has succeeded, so a failed
// attempt leaves it as it was. The port must not have an instance yet, as the old pointer would be
// overwritten.
int __br_netpoll_enable(net_bridge_port* p)
{
    auto* np = static_cast<netpoll*>(kzalloc(sizeof(netpoll), GFP_KERNEL));
    if (!np)
        return -ENOMEM;
    int err = __netpoll_setup(np, p->dev);
    if (err) {
        kfree(np);
        return err;
    }
    p->np = np;
    return 0;
}

}  // namespace

// Enables the ports one after another. When one fails, the cleanup walks the whole list: ports not
// reached yet have a null np and are skipped there, so no record of the progress is needed.
int br_netpoll_setup(net_device* dev, void*)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    net_bridge_port* p;
    list_for_each_entry(p, &br->port_list, list)
    {
        if (!p->dev)
            continue;
        int err = __br_netpoll_enable(p);
        if (err) {
            br_netpoll_cleanup(dev);
            return err;
        }
    }
    return 0;
}

void br_netpoll_cleanup(net_device* dev)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    net_bridge_port* p;
    list_for_each_entry(p, &br->port_list, list)
        br_netpoll_disable(p);
}

// For a single port. It reports success without doing anything unless netpoll is active on the
// bridge device, which a non-null npinfo shows. RTNL must be held for that read.
int br_netpoll_enable(net_bridge_port* p)
{
    if (!rcu_dereference_protected(p->br->dev->npinfo, rtnl_is_locked()))
        return 0;
    return __br_netpoll_enable(p);
}

void br_netpoll_disable(net_bridge_port* p)
{
    netpoll* np = p->np;
    if (!np)
        return;
    // Cleared before the release, so p->np does not point at an instance being freed and a second
    // call returns early.
    p->np = nullptr;
    __netpoll_free(np);
}

namespace {

int br_add_slave(net_device* dev, net_device* slave_dev, netlink_ext_ack* extack)
{
    return br_add_if(static_cast<net_bridge*>(netdev_priv(dev)), slave_dev, extack);
}

int br_del_slave(net_device* dev, net_device* slave_dev)
{
    return br_del_if(static_cast<net_bridge*>(netdev_priv(dev)), slave_dev);
}

netdev_features_t br_fix_features(net_device* dev, netdev_features_t features)
{
    return br_features_recompute(static_cast<net_bridge*>(netdev_priv(dev)), features);
}

void br_getinfo(net_device*, ethtool_drvinfo* info)
{
    strscpy(info->driver, "bridge", sizeof info->driver);
    strscpy(info->version, "2.3", sizeof info->version);
    strscpy(info->fw_version, "N/A", sizeof info->fw_version);
    strscpy(info->bus_info, "N/A", sizeof info->bus_info);
}

// The bridge reports the speed of its fastest usable port.
int br_get_link_ksettings(net_device* dev, ethtool_link_ksettings* cmd)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    cmd->base.duplex = DUPLEX_UNKNOWN;
    cmd->base.port = PORT_OTHER;
    cmd->base.speed = SPEED_UNKNOWN;
    net_bridge_port* p;
    br_for_each_port(p, br) {
        // Ports that are down, fail the query or report no speed are left out, so one of them does
        // not spoil the result for the others. If none is left the speed stays unknown, and the
        // call still returns 0.
        if (!netif_running(p->dev) || !netif_oper_up(p->dev))
            continue;
        ethtool_link_ksettings ecmd{};
        if (__ethtool_get_link_ksettings(p->dev, &ecmd))
            continue;
        if (ecmd.base.speed == SPEED_UNKNOWN)
            continue;
        // SPEED_UNKNOWN is a marker and not a speed, so it is tested by itself before the
        // comparison. Ports at 1000 and 10000 give 10000 in either order.
        if (cmd->base.speed == SPEED_UNKNOWN || cmd->base.speed < ecmd.base.speed)
            cmd->base.speed = ecmd.base.speed;
    }
    return 0;
}

// The lambda allows assignment by name; operations it does not set stay null through the value
// initialisation.
const ethtool_ops br_ethtool_ops = [] {
    ethtool_ops o{};
    o.get_drvinfo = br_getinfo;
    o.get_link = ethtool_op_get_link;
    o.get_link_ksettings = br_get_link_ksettings;
    return o;
}();

}  // namespace

// Connects the handlers to the core. br_dev_init and br_dev_uninit are the pair that owns the
// tables, while open and stop switch the traffic on and off in between.
const net_device_ops br_netdev_ops = [] {
    net_device_ops o{};
    o.ndo_init = br_dev_init;
    o.ndo_uninit = br_dev_uninit;
    o.ndo_open = br_dev_open;
    o.ndo_stop = br_dev_stop;
    o.ndo_start_xmit = br_dev_xmit;
    o.ndo_features_check = passthru_features_check;
    o.ndo_change_rx_flags = br_dev_change_rx_flags;
    o.ndo_set_rx_mode = br_dev_set_multicast_list;
    o.ndo_set_mac_address = br_set_mac_address;
    o.ndo_siocdevprivate = br_dev_siocdevprivate;
    o.ndo_change_mtu = br_change_mtu;
    o.ndo_get_stats64 = dev_get_tstats64;
    o.ndo_poll_controller = br_poll_controller;
    o.ndo_netpoll_setup = br_netpoll_setup;
    o.ndo_netpoll_cleanup = br_netpoll_cleanup;
    o.ndo_add_slave = br_add_slave;
    o.ndo_del_slave = br_del_slave;
    o.ndo_fix_features = br_fix_features;
    o.ndo_fdb_add = br_fdb_add;
    o.ndo_fdb_del = br_fdb_delete;
    o.ndo_fdb_del_bulk = br_fdb_delete_bulk;
    o.ndo_fdb_dump = br_fdb_dump;
    o.ndo_fdb_get = br_fdb_get;
    o.ndo_mdb_add = br_mdb_add;
    o.ndo_mdb_del = br_mdb_del;
    o.ndo_mdb_dump = br_mdb_dump;
    o.ndo_bridge_getlink = br_getlink;
    o.ndo_bridge_setlink = br_setlink;
    o.ndo_bridge_dellink = br_dellink;
    o.ndo_fill_forward_path = br_fill_forward_path;
    return o;
}();

// One bridge hop of a flow-offload path: the port behind the destination
// in the path's VLAN, and what happens to the VLAN tag on the way.
int br_fill_forward_path(net_device_path_ctx* ctx, net_device_path* path)
{
    if (netif_is_bridge_port(ctx->dev))
        return -1;
    const net_bridge* br = static_cast<const net_bridge*>(netdev_priv(ctx->dev));
    dev_path_bridge bp{};
    // The VLAN has to be known first, because the FDB key is the address plus the VLAN.
    br_vlan_fill_forward_path_pvid(br, ctx, &bp);
    const net_bridge_fdb_entry* dst =
        br_fdb_find_rcu(const_cast<net_bridge*>(br), ctx->daddr, bp.vlan_id);
    // An unknown destination would be flooded, and an entry without a port belongs to the bridge
    // itself. Neither gives a single port to go on to.
    if (!dst || !dst->dst)
        return -1;
    if (br_vlan_fill_forward_path_mode(br, dst->dst, &bp))
        return -1;
    path->type = DEV_PATH_BRIDGE;
    path->dev = br->dev;
    // Layout of path->data: the mode in byte 0, the VLAN ID in bytes 2 and 3, the protocol in
    // bytes 4 and 5. Byte 1 is not written. Whoever reads a DEV_PATH_BRIDGE entry must use the
    // same offsets.
    memcpy(path->data, &bp.vlan_mode, 1);
    memcpy(path->data + 2, &bp.vlan_id, 2);
    memcpy(path->data + 4, &bp.vlan_proto, 2);
    ctx->dev = dst->dst->dev;
    switch (bp.vlan_mode) {
    case DEV_PATH_BR_VLAN_TAG:
        // An added tag is pushed onto the stack of VLANs in the context, and a full stack gives
        // -ENOSPC instead of a write past the array. By then *path and ctx->dev have been changed,
        // so the caller must discard them on error.
        if (ctx->num_vlans >= int(sizeof ctx->vlan / sizeof ctx->vlan[0]))
            return -ENOSPC;
        ctx->vlan[ctx->num_vlans].id = bp.vlan_id;
        ctx->vlan[ctx->num_vlans].proto = bp.vlan_proto;
        ctx->num_vlans++;
        break;
    case DEV_PATH_BR_VLAN_UNTAG_HW:
    case DEV_PATH_BR_VLAN_UNTAG:
        // The tag comes off at this port, so the newest one on the stack is dropped. This relies
        // on a tag having been pushed earlier.
        ctx->num_vlans--;
        break;
    default:
        break;
    }
    return 0;
}

// Null while no filter is installed. br_dev_xmit reads it under RCU, so whoever clears it must
// wait for a grace period before the table and its code go away.
constinit const nf_br_ops_table* nf_br_ops = nullptr;

// Frames the host sends through the bridge device; always reports them sent.
int br_dev_xmit(sk_buff* skb, net_device* dev)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    // Without a complete 14-byte Ethernet header there is no destination to look up. The frame is
    // still reported as sent because it has been consumed; a busy return would make the core try
    // to send it again.
    if (skb->len < ETH_HLEN) {
        kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_SMALL);
        return NETDEV_TX_OK;
    }
    // The header must lie in the linear part of the buffer, since it is read directly below. The
    // pull can allocate, hence the out-of-memory reason.
    if (!pskb_may_pull(skb, ETH_HLEN)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOMEM);
        return NETDEV_TX_OK;
    }
    // cb is scratch space that may hold another layer's data, which would be read as bridge state
    // such as mrouters_only.
    memset(skb->cb, 0, sizeof(br_input_skb_cb));
    // Held to the end of the function, because the hook table, the VLAN group and the FDB and MDB
    // entries used below are read under it.
    rcu_read_guard rcu;
    // A non-zero return means the hook has taken the frame over, so it is neither counted nor
    // freed here.
    if (const nf_br_ops_table* nf_ops = rcu_dereference(nf_br_ops);
        nf_ops && nf_ops->br_dev_xmit_hook && nf_ops->br_dev_xmit_hook(skb))
        return NETDEV_TX_OK;
    pcpu_sw_netstats* st = br_stats(dev);
    write_seqcount_begin(&st->syncp);
    st->tx_packets++;
    st->tx_bytes += skb->len;
    write_seqcount_end(&st->syncp);
    skb->offload_fwd_mark = 0;
    skb->offload_l3_fwd_mark = 0;
    BR_INPUT_SKB_CB(skb)->brdev = dev;
    BR_INPUT_SKB_CB(skb)->frag_max_size = 0;
    // The order matters: the position of the MAC header is recorded while data still points at it,
    // and then the pull moves data on to the payload.
    skb_reset_mac_header(skb);
    const ethhdr* eth = br_eth_hdr(skb);
    skb_pull(skb, ETH_HLEN);
    u16 vid = 0;
    u8 state = BR_STATE_FORWARDING;
    net_bridge_vlan* vlan;
    // Sets vid, which the FDB, MDB and flood calls below use, and vlan for the multicast code.
    // After a refusal the frame is not touched again.
    if (!br_allowed_ingress(br, br_vlan_group_rcu(br), skb, &vid, &state, &vlan))
        return NETDEV_TX_OK;
    if (br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED)) {
        // The checks read the ARP or IPv6 header where the frame's data
        // now starts, whatever the sender left in the network header.
        skb_reset_network_header(skb);
        // Neighbour suppression does not end the transmit: after these calls the frame goes on to
        // the choice of receivers below.
        if (skb->protocol == cpu_to_be16(ETH_P_ARP) || skb->protocol == cpu_to_be16(ETH_P_RARP)) {
            br_do_proxy_suppress_arp(skb, br, vid, nullptr);
        } else if (ipv6_mod_enabled() && skb->protocol == cpu_to_be16(ETH_P_IPV6) &&
                   pskb_may_pull(skb, sizeof(ipv6hdr) + sizeof(nd_msg)) &&
                   skb_network_header(skb)[offsetof(ipv6hdr, nexthdr)] == NEXTHDR_ICMP) {
            nd_msg buf;
            if (const nd_msg* msg = br_is_nd_neigh_msg(skb, &buf))
                br_do_suppress_nd(skb, br, vid, nullptr, msg);
        }
    }
    // Read again because pskb_may_pull can move the header into a new buffer, which would leave
    // the earlier pointer dangling.
    eth = br_eth_hdr(skb);
    const u8* dest = eth->h_dest;
    if (is_broadcast_ether_addr(dest)) {
        br_flood(br, skb, BR_PKT_BROADCAST, false, true, vid);
    } else if (is_multicast_ether_addr(dest)) {
        // With interrupts off, snooping is bypassed and the frame is flooded.
        if (unlikely(irqs_disabled())) {
            br_flood(br, skb, BR_PKT_MULTICAST, false, true, vid);
            return NETDEV_TX_OK;
        }
        net_bridge_mcast_ctx* brmctx = &br->multicast_ctx;
        net_bridge_mcast_port_ctx* pmctx = nullptr;
        // Snooping sees the frame before the MDB lookup and can replace brmctx, so the lookup must
        // follow it and use the same pointer. A non-zero result means the frame is dropped, and it
        // is freed here.
        if (br_multicast_rcv(&brmctx, &pmctx, vlan, skb, vid)) {
            kfree_skb(skb);
            return NETDEV_TX_OK;
        }
        net_bridge_mdb_entry* mdst = br_mdb_get(brmctx, skb, vid);
        // Selective delivery also needs a querier. Without one, hosts are not asked to repeat
        // their membership reports, so the list of receivers may be incomplete and flooding is
        // used instead.
        if ((mdst || BR_INPUT_SKB_CB(skb)->mrouters_only) && br_multicast_querier_exists(brmctx, eth, mdst))
            br_multicast_flood(mdst, skb, brmctx, false, true);
        else
            br_flood(br, skb, BR_PKT_MULTICAST, false, true, vid);
    } else {
        net_bridge_fdb_entry* dst = br_fdb_find_rcu(br, dest, vid);
        if (dst)
            br_forward(dst->dst, skb, false, true);
        else
            br_flood(br, skb, BR_PKT_UNICAST, false, true, vid);
    }
    return NETDEV_TX_OK;
}

void br_dev_setup(net_device* dev)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    u8 addr[ETH_ALEN];
    get_random_bytes(addr, ETH_ALEN);
    // For example, a random 0x35 becomes 0x34 here and 0x36 on the next line.
    addr[0] &= 0xfe;  // unicast
    addr[0] |= 0x02;  // locally administered
    // Fills in the general Ethernet defaults, so it has to come before the bridge's own values,
    // some of which replace them.
    ether_setup(dev);
    eth_hw_addr_set(dev, addr);
    // As long as the type is not NET_ADDR_SET, br_device_event treats the bridge's address as one
    // that may follow its ports.
    dev->addr_assign_type = NET_ADDR_RANDOM;

    dev->netdev_ops = &br_netdev_ops;
    dev->needs_free_netdev = true;
    dev->ethtool_ops = &br_ethtool_ops;
    // An assignment and not an OR, so flags left by ether_setup are dropped.
    dev->priv_flags = IFF_EBRIDGE | IFF_NO_QUEUE;
    dev->max_mtu = 65535;
    dev->pcpu_stat_type = NETDEV_PCPU_STAT_TSTATS;

    constexpr netdev_features_t common = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST |
                                         NETIF_F_GSO_MASK;
    // NETIF_F_LLTX means the core takes no transmit lock around br_dev_xmit. It and
    // NETIF_F_NETNS_LOCAL are left out of hw_features, so users cannot switch them.
    dev->features = common | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX | NETIF_F_LLTX |
                    NETIF_F_NETNS_LOCAL;
    dev->hw_features = common | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX;
    dev->vlan_features = common;

    spin_lock_init(&br->lock);
    spin_lock_init(&br->hash_lock);
    br->dev = dev;
    INIT_LIST_HEAD(&br->port_list);
    INIT_HLIST_HEAD(&br->fdb_list);
    // Priority 0x8000, or 32768, the 802.1D default, stored high byte first.
    br->bridge_id_.prio[0] = 0x80;
    br->bridge_id_.prio[1] = 0x00;
    br_addr_copy(br->bridge_id_.addr, dev->dev_addr);
    // The new bridge regards itself as the root. This must follow the lines that fill in
    // bridge_id_.
    br->designated_root = br->bridge_id_;
    br_addr_copy(br->group_addr, br_group_address);
    br->stp_enabled = BR_NO_STP;
    br->group_fwd_mask = 0;
    br->group_fwd_mask_required = 0;
    // The 802.1D default times, in jiffies. They keep the standard's rules: 2 * (15 - 1) = 28 s is
    // not below the maximum age of 20 s, which is not below 2 * (2 + 1) = 6 s.
    br->bridge_max_age = br->max_age = 20 * HZ;
    br->bridge_hello_time = br->hello_time = 2 * HZ;
    br->bridge_forward_delay = br->forward_delay = 15 * HZ;
    br->bridge_ageing_time = br->ageing_time = 300 * HZ;
    br_netfilter_rtable_init(br);
    br_stp_timer_init(br);
    br_multicast_init(br);
    INIT_DELAYED_WORK(&br->gc_work, br_fdb_cleanup);
}

// ---- Boolean options ----

int br_boolopt_get(const net_bridge* br, int opt)
{
    // The case numbers are also the bit positions in bridge_boolopt_multi, so they are part of the
    // interface to user space.
    switch (opt) {
    case 0:
        return br_opt_get(br, BROPT_NO_LL_LEARN);
    case 1:
        return br_opt_get(br, BROPT_MCAST_VLAN_SNOOPING_ENABLED);
    case 2:
        return br_opt_get(br, BROPT_MST_ENABLED);
    default:
        WARN_ON(1);
        return 0;
    }
}

// Options 1 and 2 go to functions that can refuse the change and explain it in extack. An unknown
// number warns and returns 0; br_boolopt_multi_toggle rejects such bits before they get here.
int br_boolopt_toggle(net_bridge* br, int opt, bool on, netlink_ext_ack* extack)
{
    switch (opt) {
    case 0:
        br_opt_toggle(br, BROPT_NO_LL_LEARN, on);
        return 0;
    case 1:
        return br_multicast_toggle_vlan_snooping(br, on, extack);
    case 2:
        return br_mst_set_enabled(br, on, extack);
    default:
        WARN_ON(1);
        return 0;
    }
}

// Option n goes into bit n. With options 0 and 2 on, optval is 1 | 4 = 5; optmask is (1 << 3) - 1
// = 7 and shows which bits have a meaning.
void br_boolopt_multi_get(const net_bridge* br, bridge_boolopt_multi* bm)
{
    u32 optval = 0;
    for (int opt = 0; opt < BR_BOOLOPT_MAX; opt++)
        optval |= u32(br_boolopt_get(br, opt)) << opt;
    bm->optval = optval;
    bm->optmask = (1u << BR_BOOLOPT_MAX) - 1;
}

int br_boolopt_multi_toggle(net_bridge* br, const bridge_boolopt_multi* bm, netlink_ext_ack* extack)
{
    // One unknown bit refuses the whole request before an option is changed. For optmask 0x18 the
    // unknown bits are 3 and 4, and the message names the lowest, 3.
    const u32 unknown = bm->optmask & ~((1u << BR_BOOLOPT_MAX) - 1);
    if (unknown) {
        if (extack) {
            // Formatted into the buffer inside extack, because the text has to outlive this call.
            snprintf(extack->_msg_buf, sizeof extack->_msg_buf, "bridge: Unknown boolean option %d",
                     __builtin_ctz(unknown));
            nl_set_err_msg(extack, extack->_msg_buf);
        }
        return -EINVAL;
    }
    for (int opt = 0; opt < BR_BOOLOPT_MAX; opt++) {
        if (!(bm->optmask & (1u << opt)))
            continue;
        // Options outside the mask keep their value. When one fails, those with lower numbers stay
        // changed, so an error does not mean that nothing happened.
        int err = br_boolopt_toggle(br, opt, bm->optval & (1u << opt), extack);
        if (err)
            return err;
    }
    return 0;
}

// ---- Following the port devices ----

int br_device_event(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    // Events about a bridge end in this block; the code after it deals with ports.
    if (netif_is_bridge_master(dev)) {
        net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
        // Gives the new bridge the local FDB entries for its own address.
        if (event == NETDEV_REGISTER)
            br_fdb_change_mac_address(br, dev->dev_addr);
        int err = br_vlan_bridge_event(dev, event, ptr);
        if (err)
            return notifier_from_errno(err);
        // A bridge without its sysfs files fails its registration.
        if (event == NETDEV_REGISTER) {
            err = br_sysfs_addbr(dev);
            if (err)
                return notifier_from_errno(err);
        }
        return NOTIFY_DONE;
    }
    net_bridge_port* p = br_port_get_rtnl(dev);
    if (!p)
        return NOTIFY_DONE;
    net_bridge* br = p->br;
    // Set by steps after which the RTM_NEWLINK message at the end is not needed.
    bool notified = false;
    bool changed_addr;
    int err;
    switch (event) {
    case NETDEV_UP:
        // The port starts if the bridge is running and the link is operational. A link that comes
        // up later is handled by NETDEV_CHANGE.
        if (netif_running(br->dev) && netif_oper_up(dev)) {
            spin_bh_guard guard(&br->lock);
            br_stp_enable_port(p);
            notified = true;
        }
        break;
    case NETDEV_DOWN:
        if (br->dev->flags & IFF_UP) {
            spin_bh_guard guard(&br->lock);
            br_stp_disable_port(p);
            notified = true;
        }
        break;
    case NETDEV_CHANGE:
        br_port_carrier_check(p, &notified);
        break;
    case NETDEV_UNREGISTER:
        br_del_if(br, dev);
        // Returns at once: br_del_if has taken the port off the bridge, so p must not reach the
        // calls after the switch.
        return NOTIFY_DONE;
    case NETDEV_CHANGEMTU:
        br_mtu_auto_adjust(br);
        break;
    case NETDEV_CHANGEADDR: {
        {
            spin_bh_guard guard(&br->lock);
            br_fdb_changeaddr(p, dev->dev_addr);
            changed_addr = br_stp_recalculate_bridge_id(br);
        }
        // Called after br->lock is released, because listeners may sleep or need the lock
        // themselves.
        if (changed_addr)
            call_netdevice_notifiers(NETDEV_CHANGEADDR, br->dev);
        break;
    }
    case NETDEV_PRE_CHANGEADDR:
        // An address set by the administrator does not follow the ports. Otherwise the bridge may
        // take over the port's new address, so its listeners are asked first and can refuse.
        if (br->dev->addr_assign_type == NET_ADDR_SET)
            break;
        err = dev_pre_changeaddr_notify(
            br->dev, reinterpret_cast<const char*>(
                         static_cast<netdev_notifier_pre_changeaddr_info*>(ptr)->dev_addr),
            static_cast<netdev_notifier_info*>(ptr)->extack);
        if (err)
            return notifier_from_errno(err);
        break;
    case NETDEV_CHANGENAME:
        err = br_sysfs_renameif(p);
        if (err)
            return notifier_from_errno(err);
        break;
    case NETDEV_FEAT_CHANGE:
        netdev_update_features(br->dev);
        break;
    case NETDEV_PRE_TYPE_CHANGE:
        // A port may not change its type.
        return NOTIFY_BAD;
    case NETDEV_RESEND_IGMP:
        // The host's group memberships are held on the bridge and not on the port, so the request
        // is passed up.
        call_netdevice_notifiers(event, br->dev);
        break;
    default:
        break;
    }
    br_vlan_port_event(p, event);
    if ((event == NETDEV_CHANGEADDR || event == NETDEV_UP || event == NETDEV_CHANGE || event == NETDEV_DOWN) &&
        !notified)
        br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
    return NOTIFY_DONE;
}

namespace {

notifier_block br_device_notifier = {.notifier_call = br_device_event};

// FDB entries a switch learned or forgot, and its offload marks.
int br_switchdev_event(notifier_block*, unsigned long event, void* ptr)
{
    auto* info = static_cast<switchdev_notifier_info*>(ptr);
    net_device* dev = switchdev_notifier_info_to_dev(info);
    // Looked up under RCU because this chain can be called from atomic context; the blocking chain
    // below uses RTNL.
    net_bridge_port* p = br_port_get_check_rcu(dev);
    if (!p)
        return NOTIFY_DONE;
    net_bridge* br = p->br;
    // The cast relies on the common info being the first part of the FDB variant. It is made
    // before the event is known, so the fields may be read in the FDB cases alone.
    auto* fdb_info = reinterpret_cast<switchdev_notifier_fdb_info*>(info);
    int err = 0;
    switch (event) {
    case SWITCHDEV_FDB_ADD_TO_BRIDGE:
        // The final false keeps the news from going back to the switch drivers. The offload mark
        // is set afterwards, since br_fdb_offloaded_set must find the entry.
        err = br_fdb_external_learn_add(br, p, fdb_info->addr, fdb_info->vid, fdb_info->locked, false);
        if (err)
            return notifier_from_errno(err);
        br_fdb_offloaded_set(br, p, fdb_info->addr, fdb_info->vid, fdb_info->offloaded);
        break;
    case SWITCHDEV_FDB_DEL_TO_BRIDGE:
        err = br_fdb_external_learn_del(br, p, fdb_info->addr, fdb_info->vid, false);
        if (err)
            return notifier_from_errno(err);
        break;
    case SWITCHDEV_FDB_OFFLOADED:
        br_fdb_offloaded_set(br, p, fdb_info->addr, fdb_info->vid, fdb_info->offloaded);
        break;
    case SWITCHDEV_FDB_FLUSH_TO_BRIDGE:
        // With do_all 0, static entries stay, and so do externally learned ones without an offload
        // mark. A vid of 0 covers every VLAN.
        br_fdb_delete_by_port(br, p, fdb_info->vid, 0);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

// A switch driver starting, stopping or replaying the offload of a port.
int br_switchdev_blocking_event(notifier_block*, unsigned long event, void* ptr)
{
    auto* info = static_cast<switchdev_notifier_info*>(ptr);
    net_device* dev = switchdev_notifier_info_to_dev(info);
    net_bridge_port* p = br_port_get_rtnl(dev);
    if (!p)
        return NOTIFY_DONE;
    auto* brport_info = reinterpret_cast<switchdev_notifier_brport_info*>(info);
    const switchdev_brport& b = brport_info->brport;
    int err;
    switch (event) {
    case SWITCHDEV_BRPORT_OFFLOADED:
        err = br_switchdev_port_offload(p, b.dev, b.ctx, b.atomic_nb, b.blocking_nb, b.tx_fwd_offload,
                                        info->extack);
        // Carries the error back through the notifier chain to the driver that raised the event.
        return notifier_from_errno(err);
    case SWITCHDEV_BRPORT_UNOFFLOADED:
        br_switchdev_port_unoffload(p, b.ctx, b.atomic_nb, b.blocking_nb);
        return NOTIFY_DONE;
    case SWITCHDEV_BRPORT_REPLAY:
        err = br_switchdev_port_replay(p, b.dev, b.ctx, b.atomic_nb, b.blocking_nb, info->extack);
        return notifier_from_errno(err);
    default:
        return NOTIFY_DONE;
    }
}

notifier_block br_switchdev_notifier = {.notifier_call = br_switchdev_event};
notifier_block br_switchdev_blocking_notifier = {.notifier_call = br_switchdev_blocking_event};

// Bridges of dying namespaces leave with their ports taken out first, so no
// port points at a freed bridge.
void br_net_exit_batch(list_head* net_list, list_head* dev_kill_list)
{
    struct net* net;
    list_for_each_entry(net, net_list, exit_list) {
        for_each_netdev(net, dev) {
            if (netif_is_bridge_master(dev)) {
                br_dev_delete(dev, dev_kill_list);
            }
        }
    }
}

pernet_operations br_net_ops = {
    .list = {},
    .exit_batch_under_rtnl = br_net_exit_batch,
    .size = 0,
};

const stp_proto br_stp_proto = {.group_address = {}, .rcv = br_stp_rcv};

// A failed step jumps to the label that undoes the steps before it, and the labels fall through in
// reverse order. A new step needs a label at the matching place.
__init int br_init()
{
    int err = stp_proto_register(&br_stp_proto);
    if (err < 0) {
        pr_err("bridge: can't register sap for STP\n");
        return err;
    }
    err = br_fdb_init();
    if (err)
        goto err_out;
    err = register_pernet_subsys(&br_net_ops);
    if (err)
        goto err_out1;
    err = br_nf_core_init();
    if (err)
        goto err_out2;
    err = register_netdevice_notifier(&br_device_notifier);
    if (err)
        goto err_nf;
    err = register_switchdev_notifier(&br_switchdev_notifier);
    if (err)
        goto err_out3;
    err = register_switchdev_blocking_notifier(&br_switchdev_blocking_notifier);
    if (err)
        goto err_out4;
    brioctl_set(br_ioctl_stub);
    // Comes last, since netlink lets user space create bridges, which need the cache, the
    // notifiers and the rest to be in place.
    err = br_netlink_init();
    if (err)
        goto err_out5;
    pr_info("bridge: filtering via arp/ip/ip6tables is no longer available by default. Update your scripts to "
            "load br_netfilter if you need this.\n");
    return 0;
err_out5:
    brioctl_set(nullptr);
    unregister_switchdev_blocking_notifier(&br_switchdev_blocking_notifier);
err_out4:
    unregister_switchdev_notifier(&br_switchdev_notifier);
err_out3:
    unregister_netdevice_notifier(&br_device_notifier);
err_nf:
    br_nf_core_fini();
err_out2:
    unregister_pernet_subsys(&br_net_ops);
err_out1:
    br_fdb_fini();
err_out:
    stp_proto_unregister(&br_stp_proto);
    return err;
}
device_initcall(br_init);

}  // namespace

EXPORT_SYMBOL(nf_br_ops);

}  // namespace orvek
