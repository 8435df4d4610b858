// tag_8021q's VID encoding and its transmit and receive steps.
#include <orvek/export.h>
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/netdevice.h>
#include <orvek/slab.h>
#include <orvek/checksum.h>
#include <orvek/dsa.h>
#include <orvek/dsa_8021q.h>
#include <orvek/etherdevice.h>
#include <orvek/if_vlan.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>

#include "dsa_priv.h"

namespace orvek {

namespace {

constexpr unsigned DSA_8021Q_SWITCH_ID_SHIFT = 6;
constexpr u16 DSA_8021Q_SWITCH_ID_MASK = 0x1C0;
constexpr u16 DSA_8021Q_PORT_MASK = 0x00F;
// The bridge number: its bit 2 at VID bit 9, bits 1-0 at VID bits 5-4.
constexpr u16 DSA_8021Q_VBID_HI_MASK = 0x200;
constexpr u16 DSA_8021Q_VBID_LO_MASK = 0x030;

// Back in front of the data, with a complete checksum extended over it.
void dsa_8021q_push_rcsum(sk_buff* skb, unsigned int len)
{
    skb_push(skb, len);
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_add(skb->csum, csum_partial(skb->data, int(len), 0));
}

}  // namespace

u16 dsa_tag_8021q_bridge_vid(unsigned int bridge_num)
{
    return u16(DSA_8021Q_RSV | ((bridge_num << 7) & DSA_8021Q_VBID_HI_MASK) | ((bridge_num & 3) << 4));
}
EXPORT_SYMBOL(dsa_tag_8021q_bridge_vid);

u16 dsa_tag_8021q_standalone_vid(const dsa_port* dp)
{
    return u16(DSA_8021Q_RSV | ((dp->ds->index << DSA_8021Q_SWITCH_ID_SHIFT) & DSA_8021Q_SWITCH_ID_MASK) |
               (dp->index & DSA_8021Q_PORT_MASK));
}
EXPORT_SYMBOL(dsa_tag_8021q_standalone_vid);

int dsa_8021q_rx_switch_id(u16 vid) { return (vid & DSA_8021Q_SWITCH_ID_MASK) >> DSA_8021Q_SWITCH_ID_SHIFT; }
EXPORT_SYMBOL(dsa_8021q_rx_switch_id);

int dsa_8021q_rx_source_port(u16 vid) { return vid & DSA_8021Q_PORT_MASK; }
EXPORT_SYMBOL(dsa_8021q_rx_source_port);

bool vid_is_dsa_8021q(u16 vid) { return (vid & DSA_8021Q_RSV) == DSA_8021Q_RSV; }
EXPORT_SYMBOL(vid_is_dsa_8021q);

namespace {

int dsa_tag_8021q_rx_vbid(u16 vid)
{
    return ((vid & DSA_8021Q_VBID_HI_MASK) >> 7) | ((vid & DSA_8021Q_VBID_LO_MASK) >> 4);
}

}  // namespace

net_device* dsa_tag_8021q_find_port_by_vbid(net_device* master, int vbid)
{
    if (WARN_ON(!vbid))
        return nullptr;
    auto* cpu_dp = static_cast<dsa_port*>(master->dsa_ptr);
    for (auto& dp : list_entries<&dsa_port::list>(&cpu_dp->dst->ports)) {
        if (dp.type != DSA_PORT_TYPE_USER || !dp.bridge || dp.cpu_dp != cpu_dp)
            continue;
        if (dp.stp_state != 2 && dp.stp_state != 3)  // learning, forwarding
            continue;
        if (int(dp.bridge->num) == vbid)
            return dp.netdev;
    }
    return nullptr;
}
EXPORT_SYMBOL(dsa_tag_8021q_find_port_by_vbid);

// Null when no room could be made: the frame is still the caller's, and
// the user device's transmit frees the frame its tagger could not tag.
sk_buff* dsa_8021q_xmit(sk_buff* skb, net_device*, u16 tpid, u16 tci)
{
    if (skb_cow(skb, VLAN_HLEN))
        return nullptr;
    skb_push(skb, VLAN_HLEN);
    memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
    if (skb_mac_header_was_set(skb))
        skb->mac_header = u16(skb->mac_header - VLAN_HLEN);
    put_unaligned_be16(tpid, skb->data + 2 * ETH_ALEN);
    put_unaligned_be16(tci, skb->data + 2 * ETH_ALEN + 2);
    return skb;
}
EXPORT_SYMBOL(dsa_8021q_xmit);

void dsa_8021q_rcv(sk_buff* skb, int* source_port, int* switch_id, int* vbid)
{
    u16 tci = 0;
    if (skb_vlan_tag_present(skb)) {
        tci = skb->vlan_tci;
        skb->vlan_all = 0;
    } else {
        dsa_8021q_push_rcsum(skb, ETH_HLEN);
        __skb_vlan_pop(skb, &tci);
        skb_pull_rcsum(skb, ETH_HLEN);
    }
    u16 vid = tci & VLAN_VID_MASK;
    *source_port = dsa_8021q_rx_source_port(vid);
    *switch_id = dsa_8021q_rx_switch_id(vid);
    if (vbid)
        *vbid = dsa_tag_8021q_rx_vbid(vid);
    skb->priority = (tci & 0xE000) >> VLAN_PRIO_SHIFT;
}
EXPORT_SYMBOL(dsa_8021q_rcv);

// ---- VIDs on the switches -----------------------------------------------------------------------

namespace {

dsa_tag_8021q_vlan* dsa_tag_8021q_vlan_find(dsa_tag_8021q_ctx* ctx, unsigned int port, u16 vid)
{
    for (auto& v : list_entries<&dsa_tag_8021q_vlan::list>(&ctx->vlans))
        if (v.port == port && v.vid == vid)
            return &v;
    return nullptr;
}

// The VID on a port: a user port gets it as its untagged PVID; a shared
// port carries it tagged for every user port behind it, counted.
int dsa_port_do_tag_8021q_vlan_add(dsa_port* dp, u16 vid, u16 flags)
{
    dsa_switch* ds = dp->ds;
    dsa_tag_8021q_ctx* ctx = ds->tag_8021q_ctx;
    if (!dsa_port_is_cpu(dp) && !dsa_port_is_dsa(dp))
        return ds->ops->tag_8021q_vlan_add(ds, int(dp->index), vid, flags);
    if (dsa_tag_8021q_vlan* v = dsa_tag_8021q_vlan_find(ctx, dp->index, vid)) {
        refcount_inc(&v->refcount);
        return 0;
    }
    auto* v = static_cast<dsa_tag_8021q_vlan*>(kzalloc(sizeof(dsa_tag_8021q_vlan), GFP_KERNEL));
    if (!v)
        return -ENOMEM;
    if (int err = ds->ops->tag_8021q_vlan_add(ds, int(dp->index), vid, flags)) {
        kfree(v);
        return err;
    }
    v->port = dp->index;
    v->vid = vid;
    refcount_set(&v->refcount, 1);
    list_add_tail(&v->list, &ctx->vlans);
    return 0;
}

int dsa_port_do_tag_8021q_vlan_del(dsa_port* dp, u16 vid)
{
    dsa_switch* ds = dp->ds;
    dsa_tag_8021q_ctx* ctx = ds->tag_8021q_ctx;
    if (!dsa_port_is_cpu(dp) && !dsa_port_is_dsa(dp))
        return ds->ops->tag_8021q_vlan_del(ds, int(dp->index), vid);
    dsa_tag_8021q_vlan* v = dsa_tag_8021q_vlan_find(ctx, dp->index, vid);
    if (!v)
        return -ENOENT;
    if (!refcount_dec_and_test(&v->refcount))
        return 0;
    if (int err = ds->ops->tag_8021q_vlan_del(ds, int(dp->index), vid)) {
        refcount_set(&v->refcount, 1);
        return err;
    }
    list_del(&v->list);
    kfree(v);
    return 0;
}

// The ports of ds an event for target concerns: the shared ones and the
// target itself.
template <typename Fn> int dsa_tag_8021q_for_each_port(dsa_switch* ds, const dsa_port* target, Fn fn)
{
    for (auto& dp : list_entries<&dsa_port::list>(&ds->dst->ports)) {
        if (dp.ds != ds || !(dsa_port_is_dsa(&dp) || dsa_port_is_cpu(&dp) || &dp == target))
            continue;
        if (int err = fn(&dp))
            return err;
    }
    return 0;
}

// Event 24 or 25 with (port, VID), to the port's tree or to every tree.
int dsa_port_tag_8021q_vlan_notify(dsa_port* dp, u16 vid, bool broadcast, unsigned long event)
{
    dsa_tag_8021q_event_info info = {.dp = dp, .vid = vid};
    return broadcast ? dsa_broadcast(event, &info) : dsa_tree_notify(dp->ds->dst, event, &info);
}

constexpr u16 BRIDGE_VLAN_INFO_PVID_UNTAGGED = 6;  // PVID (2) and egress untagged (4)

void dsa_tag_8021q_free_vlans(dsa_tag_8021q_ctx* ctx)
{
    for (auto& v : list_entries<&dsa_tag_8021q_vlan::list>(&ctx->vlans)) {
        list_del(&v.list);
        kfree(&v);
    }
}

}  // namespace

int dsa_switch_tag_8021q_vlan_add(dsa_switch* ds, dsa_tag_8021q_event_info* info)
{
    // Switches of other trees may not use tag_8021q at all.
    if (!ds->ops->tag_8021q_vlan_add || !ds->tag_8021q_ctx)
        return 0;
    return dsa_tag_8021q_for_each_port(ds, info->dp, [&](dsa_port* dp) {
        u16 flags = dp == info->dp ? BRIDGE_VLAN_INFO_PVID_UNTAGGED : 0;
        return dsa_port_do_tag_8021q_vlan_add(dp, info->vid, flags);
    });
}
EXPORT_SYMBOL(dsa_switch_tag_8021q_vlan_add);

int dsa_switch_tag_8021q_vlan_del(dsa_switch* ds, dsa_tag_8021q_event_info* info)
{
    if (!ds->ops->tag_8021q_vlan_del || !ds->tag_8021q_ctx)
        return 0;
    return dsa_tag_8021q_for_each_port(ds, info->dp,
                                       [&](dsa_port* dp) { return dsa_port_do_tag_8021q_vlan_del(dp, info->vid); });
}
EXPORT_SYMBOL(dsa_switch_tag_8021q_vlan_del);

int dsa_tag_8021q_register(dsa_switch* ds, be16 proto)
{
    auto* ctx = static_cast<dsa_tag_8021q_ctx*>(kzalloc(sizeof(dsa_tag_8021q_ctx), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    ctx->ds = ds;
    ctx->proto = proto;
    INIT_LIST_HEAD(&ctx->vlans);
    ds->tag_8021q_ctx = ctx;
    ASSERT_RTNL();
    for (auto& dp : list_entries<&dsa_port::list>(&ds->dst->ports)) {
        if (dp.ds != ds || !dsa_port_is_user(&dp))
            continue;
        u16 vid = dsa_tag_8021q_standalone_vid(&dp);
        int err = dsa_port_tag_8021q_vlan_notify(&dp, vid, false, DSA_NOTIFIER_TAG_8021Q_VLAN_ADD);
        if (err) {
            dev_err(ds->dev, "Failed to apply standalone VID %d to port %d: %pe\n", vid, dp.index,
                    ERR_PTR<void>(err));
            dev_err(ds->dev, "Failed to setup VLAN tagging for port %d: %pe\n", dp.index, ERR_PTR<void>(err));
            // The counted VIDs of the ports before this one go with the
            // context rather than being lost.
            dsa_tag_8021q_free_vlans(ctx);
            ds->tag_8021q_ctx = nullptr;
            kfree(ctx);
            return err;
        }
        vlan_vid_add(dsa_port_to_master(&dp), proto, vid);
    }
    return 0;
}
EXPORT_SYMBOL(dsa_tag_8021q_register);

void dsa_tag_8021q_unregister(dsa_switch* ds)
{
    dsa_tag_8021q_ctx* ctx = ds->tag_8021q_ctx;
    ASSERT_RTNL();
    for (auto& dp : list_entries<&dsa_port::list>(&ds->dst->ports)) {
        if (dp.ds != ds || !dsa_port_is_user(&dp))
            continue;
        u16 vid = dsa_tag_8021q_standalone_vid(&dp);
        dsa_port_tag_8021q_vlan_notify(&dp, vid, false, DSA_NOTIFIER_TAG_8021Q_VLAN_DEL);
        vlan_vid_del(dsa_port_to_master(&dp), ctx->proto, vid);
    }
    dsa_tag_8021q_free_vlans(ctx);
    ds->tag_8021q_ctx = nullptr;
    kfree(ctx);
}
EXPORT_SYMBOL(dsa_tag_8021q_unregister);

int dsa_tag_8021q_bridge_join(dsa_switch* ds, int port, dsa_bridge bridge)
{
    dsa_port* dp = dsa_to_port(ds, unsigned(port));
    u16 bridge_vid = dsa_tag_8021q_bridge_vid(bridge.num);
    if (int err = dsa_port_tag_8021q_vlan_notify(dp, bridge_vid, true, DSA_NOTIFIER_TAG_8021Q_VLAN_ADD))
        return err;
    dsa_port_tag_8021q_vlan_notify(dp, dsa_tag_8021q_standalone_vid(dp), false, DSA_NOTIFIER_TAG_8021Q_VLAN_DEL);
    return 0;
}
EXPORT_SYMBOL(dsa_tag_8021q_bridge_join);

void dsa_tag_8021q_bridge_leave(dsa_switch* ds, int port, dsa_bridge bridge)
{
    dsa_port* dp = dsa_to_port(ds, unsigned(port));
    u16 standalone_vid = dsa_tag_8021q_standalone_vid(dp);
    int err = dsa_port_tag_8021q_vlan_notify(dp, standalone_vid, false, DSA_NOTIFIER_TAG_8021Q_VLAN_ADD);
    if (err)
        dev_err(ds->dev, "Failed to restore standalone VID %d for port %d: %pe\n", standalone_vid, port,
                ERR_PTR<void>(err));
    dsa_port_tag_8021q_vlan_notify(dp, dsa_tag_8021q_bridge_vid(bridge.num), true, DSA_NOTIFIER_TAG_8021Q_VLAN_DEL);
}
EXPORT_SYMBOL(dsa_tag_8021q_bridge_leave);

}  // namespace orvek
