// User devices: one Ethernet device per user port. Frames sent on one are
// tagged for its port and queued on the conduit; frames the receive hook
// untags are delivered on it. This file holds the device's creation and
// destruction, open and stop, transmit, address and MTU changes, the
// interface ioctl, statistics, netpoll and path discovery.
#include <orvek/export.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/errqueue.h>
#include <orvek/etherdevice.h>
#include <orvek/if.h>
#include <orvek/irqflags.h>
#include <orvek/mdio.h>
#include <orvek/netlink.h>
#include <orvek/netpoll.h>
#include <orvek/phy.h>
#include <orvek/phylink.h>
#include <orvek/pkt_sched.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "dsa_priv.h"

namespace orvek {

namespace {

constexpr unsigned int DSA_ETH_ZLEN = 60;  // shortest Ethernet frame without its check sequence

// Every user device points its dev.type here in dsa_slave_create, so the device model reports them
// all under the one type name.
const device_type dsa_type = {.name = "dsa"};

// phylink passes back only the config it was given. That config is embedded in the port as
// pl_config, so container_of recovers the port, and through it the switch driver.
// dsa_slave_phy_setup installs this callback only when the driver has the hook, so the hook is not
// tested here.
void dsa_slave_phylink_fixed_state(phylink_config* config, phylink_link_state* state)
{
    dsa_port* dp = container_of(config, dsa_port, pl_config);
    dsa_switch* ds = dp->ds;
    ds->ops->phylink_fixed_state(ds, int(dp->index), state);
}

// ---- Open, stop, address ------------------------------------------------------------------------

int dsa_slave_open(net_device* dev)
{
    // Bring-up goes from the outside in: conduit, host address in the switch, address on the
    // conduit, then the port itself. The labels below undo the steps in reverse, except that the
    // conduit stays open.
    net_device* master = dsa_slave_to_master(dev);
    dsa_port* dp = dsa_slave_to_port(dev);
    dsa_switch* ds = dp->ds;

    int err = dev_open(master, nullptr);
    if (err < 0) {
        netdev_err(dev, "failed to open master %s\n", master->name);
        return err;
    }
    bool uc_filtering = dsa_switch_supports_uc_filtering(ds);
    if (uc_filtering) {
        err = dsa_port_standalone_host_fdb_add(dp, dev->dev_addr, 0);
        if (err)
            return err;
    }
    // The conduit already accepts its own address, so only a differing one needs a filter entry
    // there. dsa_slave_close and dsa_slave_set_mac_address apply the same test, which keeps adds
    // and deletes paired.
    bool on_master = !ether_addr_equal(dev->dev_addr, master->dev_addr);
    if (on_master) {
        err = dev_uc_add(master, dev->dev_addr);
        if (err < 0)
            goto del_host_addr;
    }
    // The port is enabled last, once frames for the device's address can get through both the
    // switch and the conduit.
    err = dsa_port_enable_rt(dp, static_cast<phy_device*>(dev->phydev));
    if (err)
        goto del_unicast;
    return 0;

del_unicast:
    if (on_master)
        dev_uc_del(master, dev->dev_addr);
del_host_addr:
    if (uc_filtering)
        dsa_port_standalone_host_fdb_del(dp, dev->dev_addr, 0);
    return err;
}

int dsa_slave_close(net_device* dev)
{
    // Mirrors dsa_slave_open backwards, testing the current addresses again rather than
    // remembering what was installed. The conduit is left up, since other user ports may be using
    // it.
    net_device* master = dsa_slave_to_master(dev);
    dsa_port* dp = dsa_slave_to_port(dev);
    dsa_port_disable_rt(dp);
    if (!ether_addr_equal(dev->dev_addr, master->dev_addr))
        dev_uc_del(master, dev->dev_addr);
    if (dsa_switch_supports_uc_filtering(dp->ds))
        dsa_port_standalone_host_fdb_del(dp, dev->dev_addr, 0);
    return 0;
}

int dsa_slave_set_mac_address(net_device* dev, void* a)
{
    // While the device is up, the new address is installed in full before the old one is removed.
    // A failure therefore returns with the old address still working and dev_addr unchanged.
    auto* addr = static_cast<sockaddr*>(a);
    const u8* new_addr = reinterpret_cast<const u8*>(addr->sa_data);
    // A multicast or all-zero address is refused before any state is touched.
    if (!is_valid_ether_addr(new_addr))
        return -EADDRNOTAVAIL;
    // Nothing of a device that is down is installed anywhere.
    if (!(dev->flags & IFF_UP)) {
        // Recording the address is enough here: the next dsa_slave_open installs whatever dev_addr
        // holds.
        eth_hw_addr_set(dev, new_addr);
        return 0;
    }
    net_device* master = dsa_slave_to_master(dev);
    dsa_port* dp = dsa_slave_to_port(dev);
    bool uc_filtering = dsa_switch_supports_uc_filtering(dp->ds);
    if (uc_filtering)
        if (int err = dsa_port_standalone_host_fdb_add(dp, new_addr, 0))
            return err;
    if (!ether_addr_equal(new_addr, master->dev_addr)) {
        int err = dev_uc_add(master, new_addr);
        if (err < 0) {
            // Only the switch entry for the new address exists at this point, so it is the only
            // thing to take back.
            if (uc_filtering)
                dsa_port_standalone_host_fdb_del(dp, new_addr, 0);
            return err;
        }
    }
    // The old address has a filter entry on the conduit only if it differed from the conduit's
    // own, as in dsa_slave_open.
    if (!ether_addr_equal(dev->dev_addr, master->dev_addr))
        dev_uc_del(master, dev->dev_addr);
    if (uc_filtering)
        dsa_port_standalone_host_fdb_del(dp, dev->dev_addr, 0);
    // dev_addr changes last because the removals above still need the old address.
    eth_hw_addr_set(dev, new_addr);
    return 0;
}

// ---- Transmit -----------------------------------------------------------------------------------

// One reallocation at most: the head and tail room the tag and the
// conduit need, and when the tag has a tail, room to pad short frames.
int dsa_realloc_skb(sk_buff* skb, const net_device* dev)
{
    // Works out how much room is missing. With needed_tailroom 4 and a 42-byte frame, 18 bytes of
    // padding are added and 22 are asked for; if the frame has 10 spare, the buffer grows by 12.
    int needed_headroom = dev->needed_headroom;
    int needed_tailroom = dev->needed_tailroom;
    if (needed_tailroom && skb->len < DSA_ETH_ZLEN)
        needed_tailroom += int(DSA_ETH_ZLEN - skb->len);
    // The cast to int matters: 16 needed with 40 available gives -24, which is clamped to 0, where
    // unsigned arithmetic would wrap to a huge request.
    needed_headroom = max(needed_headroom - int(skb_headroom(skb)), 0);
    needed_tailroom = max(needed_tailroom - skb_tailroom(skb), 0);
    // A cloned frame shares its data with another holder, so it is copied even when there is room
    // enough; writing a tag into it would otherwise alter the other holder's frame.
    if (likely(!needed_headroom && !needed_tailroom && !skb_cloned(skb)))
        return 0;
    return pskb_expand_head(skb, needed_headroom, needed_tailroom, GFP_ATOMIC);
}

int dsa_slave_xmit(sk_buff* skb, net_device* dev)
{
    // Path of a frame: count it, clear its control block, let the driver note a timestamp request,
    // make room, pad, tag, then hand it to dsa_enqueue_skb. The return value is NETDEV_TX_OK even
    // on a drop, because the frame has been consumed and the stack must not send it again.
    dsa_slave_priv* p = dsa_slave_priv_of(dev);
    dsa_port* dp = p->dp;
    dsa_switch* ds = dp->ds;

    auto* st = static_cast<pcpu_sw_netstats*>(dev->pcpu_stats);
    // The sequence count lets a reader detect an update in progress and retry, so it never pairs a
    // new packet count with an old byte count. Counting comes before padding and tagging: a
    // 42-byte frame adds 42 bytes, and a frame dropped further down is still counted.
    write_seqcount_begin(&st->syncp);
    st->tx_packets++;
    st->tx_bytes += skb->len;
    write_seqcount_end(&st->syncp);

    // The control block may hold leftovers from upper layers. It is cleared before the timestamp
    // hook runs, so that anything the hook stores there survives until the tagger.
    memset(skb->cb, 0, sizeof(skb->cb));
    if ((skb_shinfo(skb)->tx_flags & SKBTX_HW_TSTAMP) && ds->ops->port_txtstamp)
        ds->ops->port_txtstamp(ds, int(dp->index), skb);

    if (dsa_realloc_skb(skb, dev)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return NETDEV_TX_OK;
    }
    // The room is there: padding allocates nothing. Should it fail all the
    // same, the frame is gone already.
    if (dev->needed_tailroom && skb->len < DSA_ETH_ZLEN) {
        // A 42-byte frame gets 18 bytes here. Padding must come before a tail tag is added, or the
        // padding would end up behind the tag.
        unsigned int pad = DSA_ETH_ZLEN - skb->len;
        if (__skb_pad(skb, int(pad), true))
            return NETDEV_TX_OK;
        // __skb_pad only zeroes the bytes past the end; this call makes them part of the frame.
        skb_put(skb, pad);
    }
    // The tagger chosen by dsa_slave_setup_tagger returns the frame to send, which need not be the
    // one passed in. On null the original still belongs to this function, which frees it.
    sk_buff* nskb = p->xmit(skb, dev);
    if (!nskb) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return NETDEV_TX_OK;
    }
    return dsa_enqueue_skb(nskb, dev);
}

// ---- MTU ----------------------------------------------------------------------------------------

struct dsa_hw_port {
    net_device* dev;
    // MTU at the time the list was built, which is the value a rollback returns to.
    unsigned int old_mtu;
};

int dsa_hw_port_list_set_mtu(dsa_hw_port* list, int n, unsigned int mtu)
{
    // All or nothing, as far as the devices allow. Devices already at the wanted MTU are skipped,
    // and the first refusal stops the loop and starts the rollback.
    int i = 0;
    int err = 0;
    for (; i < n; i++) {
        if (list[i].dev->mtu == mtu)
            continue;
        err = dev_set_mtu(list[i].dev, int(mtu));
        if (err)
            break;
    }
    if (!err)
        return 0;
    // Put back what was changed, last first.
    for (i--; i >= 0; i--) {
        if (list[i].dev->mtu == list[i].old_mtu)
            continue;
        if (dev_set_mtu(list[i].dev, int(list[i].old_mtu)))
            netdev_err(list[i].dev, "Failed to restore MTU\n");
    }
    // The caller gets the error of the refusal; a failed restore is only logged.
    return err;
}

bool dsa_port_same_bridge(const dsa_port* a, const dsa_port* b)
{
    // The bridge devices are compared, not the bridge objects, so ports with separate objects for
    // one bridge still match. Two ports outside any bridge do not match.
    return a->bridge && b->bridge && a->bridge->dev == b->bridge->dev;
}

// The ports of a bridge whose switches enforce the MTU on ingress must
// all take one MTU: this device's, else the smallest of theirs.
//
// The MTU changes it makes come back here through the members' own MTU
// operation; those nested calls do nothing, as the outer call already
// handles every member. Without that, a member that refuses the MTU makes
// the nested calls set and put back MTUs without end. RTNL serialises MTU
// changes, so one flag is enough.
bool dsa_mtu_normalization_running;

}  // namespace

void dsa_bridge_mtu_normalization(dsa_port* dp)
{
    if (!dp->ds->mtu_enforcement_ingress || !dp->bridge || dsa_mtu_normalization_running)
        return;
    int n = 0;
    // One filter serves both the counting and the filling pass, so the second pass stores exactly
    // as many entries as were allocated. It walks every tree, because a bridge can span several.
    auto each_member = [&](auto fn) {
        for (auto& dst : list_entries<&dsa_switch_tree::list>(&dsa_tree_list))
            for (auto& other : list_entries<&dsa_port::list>(&dst.ports)) {
                if (!dsa_port_is_user(&other) || !other.netdev || !dsa_port_same_bridge(&other, dp) ||
                    !other.ds->mtu_enforcement_ingress)
                    continue;
                fn(other);
            }
    };
    each_member([&](dsa_port&) { n++; });
    if (!n)
        return;
    auto* list = static_cast<dsa_hw_port*>(kcalloc(size_t(n), sizeof(dsa_hw_port), GFP_KERNEL));
    if (!list)
        return;
    unsigned int min_mtu = 65535;
    int i = 0;
    each_member([&](dsa_port& other) {
        list[i++] = {other.netdev, other.netdev->mtu};
        min_mtu = min(min_mtu, other.netdev->mtu);
    });
    dsa_mtu_normalization_running = true;
    // First try this device's MTU on all members. If one refuses, the smallest recorded MTU is
    // applied instead: with members at 9000 and 1500 and 9000 refused, all of them go to 1500.
    if (dsa_hw_port_list_set_mtu(list, n, dp->netdev->mtu))
        dsa_hw_port_list_set_mtu(list, n, min_mtu);
    dsa_mtu_normalization_running = false;
    kfree(list);
}

namespace {

// ---- Ioctl, statistics, netpoll, paths -----------------------------------------------------------

int dsa_slave_ioctl(net_device* dev, ifreq* ifr, int cmd)
{
    // Timestamp requests go to the switch driver if it has the hook. Without one they fall through
    // to phylink like any other command, so the PHY side can answer them.
    dsa_port* dp = dsa_slave_to_port(dev);
    dsa_switch* ds = dp->ds;
    if (unsigned(cmd) == SIOCGHWTSTAMP && ds->ops->port_hwtstamp_get)
        return ds->ops->port_hwtstamp_get(ds, int(dp->index), ifr);
    if (unsigned(cmd) == SIOCSHWTSTAMP && ds->ops->port_hwtstamp_set)
        return ds->ops->port_hwtstamp_set(ds, int(dp->index), ifr);
    return phylink_mii_ioctl(dp->pl, reinterpret_cast<mii_ioctl_data*>(&ifr->ifr_addr), cmd);
}

void dsa_slave_get_stats64(net_device* dev, rtnl_link_stats64* s)
{
    // Driver counters replace the software ones entirely; they are not added together. Only the
    // fallback reports what dsa_slave_xmit counted.
    dsa_port* dp = dsa_slave_to_port(dev);
    dsa_switch* ds = dp->ds;
    if (ds->ops->get_stats64)
        ds->ops->get_stats64(ds, int(dp->index), s);
    else
        dev_get_tstats64(dev, s);
}

// Has nothing to poll: netpoll traffic is sent through the instance that dsa_slave_netpoll_setup
// attaches to the conduit.
void dsa_slave_poll_controller(net_device*) {}

int dsa_slave_netpoll_setup(net_device* dev, void*)
{
    dsa_slave_priv* p = dsa_slave_priv_of(dev);
    auto* np = static_cast<netpoll*>(kzalloc(sizeof(netpoll), GFP_KERNEL));
    if (!np)
        return -ENOMEM;
    // Netpoll is set up on the conduit, as that is the device that really transmits. The instance
    // is stored in p->netpoll only on success, because dsa_enqueue_skb takes a non-null pointer as
    // ready for use.
    int err = __netpoll_setup(np, dsa_slave_to_master(dev));
    if (err) {
        kfree(np);
        return err;
    }
    p->netpoll = np;
    return 0;
}

void dsa_slave_netpoll_cleanup(net_device* dev)
{
    dsa_slave_priv* p = dsa_slave_priv_of(dev);
    netpoll* np = p->netpoll;
    if (!np)
        return;
    // The pointer is cleared before the release, so that dsa_enqueue_skb stops picking up the
    // instance first. A second call finds null and does nothing.
    p->netpoll = nullptr;
    __netpoll_free(np);
}

int dsa_slave_get_iflink(const net_device* dev) { return dsa_slave_to_master(dev)->ifindex; }

int dsa_slave_fill_forward_path(net_device_path_ctx* ctx, net_device_path* path)
{
    // Describes one hop, then moves ctx->dev to the conduit so that the path walk goes on from
    // there.
    dsa_port* dp = dsa_slave_to_port(ctx->dev);
    int proto = int(dp->cpu_dp->tag_ops->proto);
    int port = int(dp->index);
    path->type = DEV_PATH_DSA;
    path->dev = ctx->dev;
    // The data area holds two native ints back to back, the tag protocol first and the port index
    // after it; a reader has to unpack them in that order.
    memcpy(path->data, &proto, sizeof proto);
    memcpy(path->data + sizeof proto, &port, sizeof port);
    ctx->dev = dsa_port_to_master(dp);
    return 0;
}

// ---- PHY set-up ---------------------------------------------------------------------------------

// The PHY named by the port's node, else the one at the port's address on
// the user MII bus.
int dsa_slave_phy_connect(net_device* slave_dev, int addr, u32 flags)
{
    dsa_port* dp = dsa_slave_to_port(slave_dev);
    dsa_switch* ds = dp->ds;
    phy_device* phy = mdiobus_get_phy(ds->slave_mii_bus, unsigned(addr));
    if (!phy) {
        netdev_err(slave_dev, "no phy at %d\n", addr);
        return -ENODEV;
    }
    // The flags are merged in before phylink attaches the PHY, so they are already there when it
    // is brought up.
    phy->dev_flags |= flags;
    slave_dev->phydev = phy;
    return phylink_connect_phy(dp->pl, phy);
}

int dsa_slave_phy_setup(net_device* slave_dev)
{
    dsa_port* dp = dsa_slave_to_port(slave_dev);
    dsa_switch* ds = dp->ds;
    // The config is filled in before dsa_port_phylink_create runs, so the phylink instance is
    // created with the device, type and fixed-state callback in place.
    dp->pl_config.dev = &slave_dev->dev;
    dp->pl_config.type = PHYLINK_NETDEV;
    if (ds->ops->phylink_fixed_state) {
        dp->pl_config.get_fixed_state = dsa_slave_phylink_fixed_state;
        dp->pl_config.poll_fixed_state = true;
    }
    int ret = dsa_port_phylink_create(dp);
    if (ret)
        return ret;
    u32 phy_flags = ds->ops->get_phy_flags ? ds->ops->get_phy_flags(ds, int(dp->index)) : 0;
    ret = phylink_of_phy_connect(dp->pl, dp->dn, phy_flags);
    // Only -ENODEV, meaning the port's node names no PHY, leads to the switch's own bus. Any other
    // error is a real failure and is returned.
    if (ret == -ENODEV && ds->slave_mii_bus)
        ret = dsa_slave_phy_connect(slave_dev, int(dp->index), phy_flags);
    if (ret) {
        netdev_err(slave_dev, "failed to connect to PHY: %pe\n", ERR_PTR<void>(ret));
        // Undoes the phylink creation here, so dsa_slave_create can skip its PHY clean-up when
        // this function fails.
        dsa_port_phylink_destroy(dp);
    }
    return ret;
}

}  // namespace

// ---- Exported -----------------------------------------------------------------------------------

int dsa_enqueue_skb(sk_buff* skb, net_device* dev)
{
    dsa_slave_priv* p = dsa_slave_priv_of(dev);
    // With hard interrupts off, as when a console message is sent, the normal queueing path must
    // not be entered; netpoll has its own. Both ways take ownership of the frame, hence the
    // constant result.
    if (unlikely(irqs_disabled()) && p->netpoll) {
        netpoll_send_skb(p->netpoll, skb);
        return NETDEV_TX_OK;
    }
    skb->dev = dsa_slave_to_master(dev);
    __dev_queue_xmit(skb, nullptr);
    return NETDEV_TX_OK;
}
EXPORT_SYMBOL(dsa_enqueue_skb);

bool dsa_switch_supports_uc_filtering(const dsa_switch* ds)
{
    // Add and delete hooks are both needed, since each address installed must be removable later.
    // Open, close and address changes each ask again, so the answer must stay the same while a
    // port is up or their adds and deletes no longer match.
    return ds->ops->port_fdb_add && ds->ops->port_fdb_del && ds->fdb_isolation && !ds->vlan_filtering_is_global &&
           !ds->needs_standalone_vlan_filtering;
}

bool dsa_switch_supports_mc_filtering(const dsa_switch* ds)
{
    // The same conditions as for unicast, with the multicast database hooks in place of the
    // forwarding database ones.
    return ds->ops->port_mdb_add && ds->ops->port_mdb_del && ds->fdb_isolation && !ds->vlan_filtering_is_global &&
           !ds->needs_standalone_vlan_filtering;
}

void dsa_slave_setup_tagger(net_device* slave)
{
    dsa_port* dp = dsa_slave_to_port(slave);
    net_device* master = dsa_port_to_master(dp);
    dsa_slave_priv* p = dsa_slave_priv_of(slave);
    const dsa_port* cpu_dp = dp->cpu_dp;
    const dsa_device_ops* tag_ops = cpu_dp->tag_ops;
    // Room for the tag plus whatever the conduit itself wants: a tagger needing 8 bytes on a
    // conduit needing 16 gives 24. dsa_realloc_skb works from these sums, so they hold only for
    // this conduit and tagger.
    slave->needed_headroom = u16(tag_ops->needed_headroom + master->needed_headroom);
    slave->needed_tailroom = u16(tag_ops->needed_tailroom + master->needed_tailroom);
    p->xmit = tag_ops->xmit;
    // This assignment discards earlier feature bits, so the adjustments below have to follow it.
    // NETIF_F_LLTX means the stack takes no transmit lock around dsa_slave_xmit.
    slave->features = master->vlan_features | NETIF_F_HW_TC | NETIF_F_LLTX;
    // Tail room is usable only when the frame is linear, so the stack is told not to hand over
    // frames with fragments.
    if (slave->needed_tailroom)
        slave->features &= ~(NETIF_F_SG | NETIF_F_FRAGLIST);
    if (dp->ds->needs_standalone_vlan_filtering)
        slave->features |= NETIF_F_HW_VLAN_CTAG_FILTER;
    slave->hw_features |= NETIF_F_HW_TC;
}

int dsa_slave_change_mtu(net_device* dev, int new_mtu)
{
    net_device* master = dsa_slave_to_master(dev);
    dsa_port* dp = dsa_slave_to_port(dev);
    dsa_port* cpu_dp = dp->cpu_dp;
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_change_mtu)
        return -EOPNOTSUPP;

    // The conduit carries every user port of the tree, so it must fit the largest MTU among them.
    // Lowering one port to 1500 while another stays at 9000 leaves the conduit as it is.
    int largest_mtu = 0;
    for (auto& other : list_entries<&dsa_port::list>(&ds->dst->ports)) {
        if (!dsa_port_is_user(&other) || !other.netdev)
            continue;
        // This port counts with the requested MTU, as dev->mtu still holds the old one.
        int mtu = &other == dp ? new_mtu : int(other.netdev->mtu);
        largest_mtu = max(largest_mtu, mtu);
    }
    int overhead = int(dsa_tag_protocol_overhead(cpu_dp->tag_ops));
    // Conduit and user limits are compared with the tag included. With 8 bytes of overhead, a
    // conduit maximum of 9000 and a device maximum of 2000, the limit is 2008. The check precedes
    // any change, so -ERANGE leaves everything untouched.
    int mtu_limit = min(int(master->max_mtu), int(dev->max_mtu) + overhead);
    int old_master_mtu = int(master->mtu);
    int new_master_mtu = largest_mtu + overhead;
    if (new_master_mtu > mtu_limit)
        return -ERANGE;

    bool master_changed = false;
    // The conduit is changed first, then the CPU port, then the user port. Each later failure puts
    // back the earlier steps.
    if (new_master_mtu != old_master_mtu) {
        int err = dev_set_mtu(master, new_master_mtu);
        if (err < 0)
            return err;
        master_changed = true;
        err = dsa_port_mtu_change(cpu_dp, largest_mtu);
        if (err) {
            dev_set_mtu(master, old_master_mtu);
            return err;
        }
    }
    int err = ds->ops->port_change_mtu(ds, int(dp->index), new_mtu);
    if (err) {
        if (master_changed) {
            // The CPU port takes an MTU without the tag, so the overhead is subtracted again: 1508
            // on the conduit with 8 bytes of tag restores 1500.
            dsa_port_mtu_change(cpu_dp, old_master_mtu - overhead);
            dev_set_mtu(master, old_master_mtu);
        }
        return err;
    }
    // Stored before the bridge is normalised, because dsa_bridge_mtu_normalization reads the
    // wanted MTU from the device.
    dev->mtu = unsigned(new_mtu);
    dsa_bridge_mtu_normalization(dp);
    return 0;
}

// The table's address also serves as the mark of a user device, which dsa_slave_dev_check
// compares. A device given a copy of this table would not be recognised.
constinit const net_device_ops dsa_slave_netdev_ops = {
    .ndo_open = dsa_slave_open,
    .ndo_stop = dsa_slave_close,
    .ndo_start_xmit = dsa_slave_xmit,
    .ndo_change_rx_flags = dsa_slave_change_rx_flags,
    .ndo_set_rx_mode = dsa_slave_set_rx_mode,
    .ndo_set_mac_address = dsa_slave_set_mac_address,
    .ndo_eth_ioctl = dsa_slave_ioctl,
    .ndo_change_mtu = dsa_slave_change_mtu,
    .ndo_get_stats64 = dsa_slave_get_stats64,
    .ndo_vlan_rx_add_vid = dsa_slave_vlan_rx_add_vid,
    .ndo_vlan_rx_kill_vid = dsa_slave_vlan_rx_kill_vid,
    .ndo_poll_controller = dsa_slave_poll_controller,
    .ndo_netpoll_setup = dsa_slave_netpoll_setup,
    .ndo_netpoll_cleanup = dsa_slave_netpoll_cleanup,
    .ndo_setup_tc = dsa_slave_setup_tc,
    .ndo_fdb_dump = dsa_slave_fdb_dump,
    .ndo_get_iflink = dsa_slave_get_iflink,
    .ndo_fill_forward_path = dsa_slave_fill_forward_path,
};

bool dsa_slave_dev_check(const net_device* dev) { return dev->netdev_ops == &dsa_slave_netdev_ops; }
EXPORT_SYMBOL(dsa_slave_dev_check);

int dsa_slave_create(dsa_port* port)
{
    // Builds the device in the order its parts depend on each other: allocation, tagger, PHY, MTU,
    // registration, link to the conduit. The two labels at the end undo this from wherever it
    // stopped.
    net_device* master = dsa_port_to_master(port);
    dsa_switch* ds = port->ds;
    const char* name = port->name;
    unsigned char name_assign_type = NET_NAME_PREDICTABLE;
    if (!name) {
        // The %d is a pattern; the core fills in a free number when it registers the name.
        name = "eth%d";
        name_assign_type = NET_NAME_ENUM;
    }
    if (!ds->num_tx_queues)
        ds->num_tx_queues = 1;

    net_device* slave_dev = alloc_netdev_mqs(int(sizeof(dsa_slave_priv)), name, name_assign_type, ether_setup,
                                             ds->num_tx_queues, 1);
    if (!slave_dev)
        return -ENOMEM;

    slave_dev->rtnl_link_ops = &dsa_link_ops;
    slave_dev->ethtool_ops = &dsa_slave_ethtool_ops;
    if (!is_zero_ether_addr(port->mac)) {
        eth_hw_addr_set(slave_dev, port->mac);
    } else {
        // Without an address of its own the port shares the conduit's, and dsa_slave_open then
        // needs no extra filter entry on the conduit.
        eth_hw_addr_set(slave_dev, master->dev_addr);
        slave_dev->addr_assign_type = master->addr_assign_type;
    }
    // Frames are queued on the conduit, so a second queue on this device would only add delay.
    slave_dev->priv_flags |= IFF_NO_QUEUE;
    if (dsa_switch_supports_uc_filtering(ds))
        slave_dev->priv_flags |= IFF_UNICAST_FLT;
    slave_dev->netdev_ops = &dsa_slave_netdev_ops;
    if (ds->ops->port_max_mtu)
        slave_dev->max_mtu = unsigned(ds->ops->port_max_mtu(ds, int(port->index)));
    slave_dev->dev.type = &dsa_type;
    slave_dev->dev.parent = ds->dev;
    slave_dev->devlink_port = &port->devlink_port;
    slave_dev->dev.of_node = port->dn;
    slave_dev->vlan_features = master->vlan_features;
    // The core allocates the per-CPU counters at registration.
    slave_dev->pcpu_stat_type = NETDEV_PCPU_STAT_TSTATS;

    dsa_slave_priv* p = dsa_slave_priv_of(slave_dev);
    int ret = gro_cells_init(&p->gcells, slave_dev);
    if (ret) {
        free_netdev(slave_dev);
        return ret;
    }
    // Set before registration makes the device reachable: dsa_slave_xmit follows this pointer
    // without testing it.
    p->dp = port;
    INIT_LIST_HEAD(&p->mall_tc_list);
    // Must precede the MTU call below, whose walk over the tree skips ports with no device and
    // would leave this one out.
    port->netdev = slave_dev;
    dsa_slave_setup_tagger(slave_dev);
    // The carrier stays off until phylink reports a link.
    netif_carrier_off(slave_dev);

    ret = dsa_slave_phy_setup(slave_dev);
    if (ret) {
        netdev_err(slave_dev, "error %d setting up PHY for tree %d, switch %d, port %d\n", ret, ds->dst->index,
                   ds->index, port->index);
        goto out_gcells;
    }

    // RTNL covers the MTU, the registration and the upper link together, so no other configuration
    // change can come between them.
    rtnl_lock();
    ret = dsa_slave_change_mtu(slave_dev, ETH_DATA_LEN);
    // A driver without the MTU hook is normal and stays silent. Other errors are only logged,
    // since the port can still work with its present MTU.
    if (ret && ret != -EOPNOTSUPP)
        dev_warn(ds->dev, "nonfatal error %d setting MTU to %d on port %d\n", ret, ETH_DATA_LEN, port->index);
    ret = register_netdevice(slave_dev);
    if (ret) {
        netdev_err(master, "error %d registering interface %s\n", ret, slave_dev->name);
        rtnl_unlock();
        goto out_phy;
    }
    ret = netdev_upper_dev_link(master, slave_dev, nullptr);
    rtnl_unlock();
    if (ret) {
        // unregister_netdev takes RTNL itself, which is why the lock was dropped before ret is
        // tested.
        unregister_netdev(slave_dev);
        goto out_phy;
    }
    return 0;

out_phy:
    // Disconnecting the PHY requires RTNL, while destroying the phylink instance is done after the
    // lock is released.
    rtnl_lock();
    phylink_disconnect_phy(port->pl);
    rtnl_unlock();
    dsa_port_phylink_destroy(port);
out_gcells:
    gro_cells_destroy(&p->gcells);
    free_netdev(slave_dev);
    // Walks over the tree's ports treat a null netdev as no device, so the freed one must not stay
    // here.
    port->netdev = nullptr;
    return ret;
}

void dsa_slave_destroy(net_device* slave_dev)
{
    net_device* master = dsa_slave_to_master(slave_dev);
    dsa_port* dp = dsa_slave_to_port(slave_dev);
    netif_carrier_off(slave_dev);
    rtnl_lock();
    netdev_upper_dev_unlink(master, slave_dev);
    // A null queue means unregister now. A device still up is closed on the way, through
    // dsa_slave_close, so the PHY is disconnected only afterwards.
    unregister_netdevice_queue(slave_dev, nullptr);
    phylink_disconnect_phy(dp->pl);
    // Dropping RTNL completes the pending unregistration, so the memory can be freed only after
    // this point.
    rtnl_unlock();
    dsa_port_phylink_destroy(dp);
    gro_cells_destroy(&dsa_slave_priv_of(slave_dev)->gcells);
    free_netdev(slave_dev);
}

}  // namespace orvek

namespace orvek {

int dsa_slave_change_master(net_device* dev, net_device* master, netlink_ext_ack* extack)
{
    // All checks come before the first change. After that the upper link moves, then the port, and
    // a failure in either puts the old link back.
    net_device* old_master = dsa_slave_to_master(dev);
    dsa_port* dp = dsa_slave_to_port(dev);
    dsa_switch* ds = dp->ds;
    if (master == old_master)
        return 0;
    if (!ds->ops->port_change_master) {
        nl_set_err_msg(extack, "dsa_core: Driver does not support changing DSA master");
        return -EOPNOTSUPP;
    }
    if (!netdev_uses_dsa(master)) {
        nl_set_err_msg(extack, "dsa_core: Interface not eligible as DSA master");
        return -EOPNOTSUPP;
    }
    bool unknown_upper = false;
    rcu_read_lock();
    // The loop only sets a flag, so the RCU section has a single exit and the error is reported
    // after it ends.
    list_head* iter = &master->adj_upper;
    // A LAG of conduits above it is known too: its members' ports go back
    // to them when the LAG cannot take them.
    while (net_device* upper = netdev_upper_get_next_dev_rcu(master, &iter))
        if (!dsa_slave_dev_check(upper) && !netif_is_bridge_master(upper) &&
            !(dsa_master_is_lag(upper) && netdev_uses_dsa(upper)))
            unknown_upper = true;
    rcu_read_unlock();
    if (unknown_upper) {
        nl_set_err_msg(extack, "dsa_core: Cannot join master with unknown uppers");
        return -EOPNOTSUPP;
    }
    // A user device that is up needs its new conduit up.
    if (netif_running(dev))
        if (int err = dev_open(master, extack))
            return err;
    // The old link goes before the new one is made, so the device is never an upper of both
    // conduits. Until dsa_port_change_master succeeds, the labels below can reverse this.
    netdev_upper_dev_unlink(old_master, dev);
    int err = netdev_upper_dev_link(master, dev, extack);
    if (err)
        goto out_revert_old_master_unlink;
    err = dsa_port_change_master(dp, master, extack);
    if (err)
        goto out_revert_master_link;
    // The MTU again, for the new conduit and its tag.
    err = dsa_slave_change_mtu(dev, int(dev->mtu));
    if (err && err != -EOPNOTSUPP)
        netdev_warn(dev, "nonfatal error updating MTU with new master: %pe\n", ERR_PTR<void>(err));
    // A port with no address of its own follows its conduit's, as it did at creation; a configured
    // address stays.
    if (is_zero_ether_addr(dp->mac)) {
        eth_hw_addr_set(dev, master->dev_addr);
        dev->addr_assign_type = master->addr_assign_type;
    }
    return 0;

out_revert_master_link:
    netdev_upper_dev_unlink(master, dev);
out_revert_old_master_unlink:
    // The result is not checked: err already holds the reason for the failure, and that is what
    // the caller should see.
    netdev_upper_dev_link(old_master, dev, nullptr);
    return err;
}

}  // namespace orvek
