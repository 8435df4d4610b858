// Tag protocols: the registry of taggers with its look-ups by name and by
// protocol number, and the receive hook every frame of a conduit passes.
//
// Locking: dsa_tag_drivers_lock guards dsa_tag_drivers_list and is taken
// in process context only. The receive hook runs in softirq context under
// RCU and reads the conduit's DSA pointer, which the conduit set-up
// publishes after a write barrier.
#include <orvek/export.h>
#include <orvek/dsa.h>
#include <orvek/dst_metadata.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/if_bridge.h>
#include <orvek/if_vlan.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/ptp_classify.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched/signal.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>

#include "dsa_priv.h"

namespace orvek {

namespace {

constexpr const char DSA_TAG_DRIVER_ALIAS[] = "dsa_tag:";

LIST_HEAD(dsa_tag_drivers_list);
DEFINE_MUTEX(dsa_tag_drivers_lock);

// The entry whose tagger matches, with a reference on its module; a tagger
// whose module is going away is not found.
template <typename Match> const dsa_device_ops* dsa_tag_driver_find(Match match)
{
    mutex_guard guard(&dsa_tag_drivers_lock);
    for (auto& drv : list_entries<&dsa_tag_driver::list>(&dsa_tag_drivers_list)) {
        if (!match(drv.ops))
            continue;
        if (!try_module_get(drv.owner))
            break;
        return drv.ops;
    }
    return ERR_PTR<const dsa_device_ops>(-ENOPROTOOPT);
}

}  // namespace

bool netdev_uses_dsa(const net_device* dev)
{
    auto* cpu_dp = static_cast<const dsa_port*>(READ_ONCE(dev->dsa_ptr));
    return cpu_dp && cpu_dp->rcv;
}
EXPORT_SYMBOL(netdev_uses_dsa);

void dsa_tag_drivers_register(dsa_tag_driver* drivers[], unsigned int count, module* owner)
{
    mutex_guard guard(&dsa_tag_drivers_lock);
    for (unsigned int i = 0; i < count; i++) {
        drivers[i]->owner = owner;
        list_add_tail(&drivers[i]->list, &dsa_tag_drivers_list);
    }
}
EXPORT_SYMBOL(dsa_tag_drivers_register);

void dsa_tag_drivers_unregister(dsa_tag_driver* drivers[], unsigned int count)
{
    mutex_guard guard(&dsa_tag_drivers_lock);
    for (unsigned int i = 0; i < count; i++)
        list_del(&drivers[i]->list);
}
EXPORT_SYMBOL(dsa_tag_drivers_unregister);

const dsa_device_ops* dsa_tag_driver_get_by_name(const char* name)
{
    // A tagger of a module not loaded yet may be there after the request.
    request_module("%s%s", DSA_TAG_DRIVER_ALIAS, name);
    return dsa_tag_driver_find([name](const dsa_device_ops* ops) { return strcmp(ops->name, name) == 0; });
}

const dsa_device_ops* dsa_tag_driver_get_by_id(int tag_protocol)
{
    request_module("%sid-%d", DSA_TAG_DRIVER_ALIAS, tag_protocol);
    return dsa_tag_driver_find([tag_protocol](const dsa_device_ops* ops) { return int(ops->proto) == tag_protocol; });
}

void dsa_tag_driver_put(const dsa_device_ops* ops)
{
    mutex_guard guard(&dsa_tag_drivers_lock);
    for (auto& drv : list_entries<&dsa_tag_driver::list>(&dsa_tag_drivers_list)) {
        if (drv.ops == ops) {
            module_put(drv.owner);
            break;
        }
    }
}

const char* dsa_tag_protocol_to_str(const dsa_device_ops* ops) { return ops->name; }

void dsa_tag_generic_flow_dissect(const sk_buff* skb, be16* proto, int* offset)
{
    auto* cpu_dp = static_cast<const dsa_port*>(skb->dev->dsa_ptr);
    int tag_len = int(cpu_dp->tag_ops->needed_headroom);
    *offset = tag_len;
    memcpy(proto, skb->data + tag_len - 2, sizeof(*proto));
}
EXPORT_SYMBOL(dsa_tag_generic_flow_dissect);
EXPORT_SYMBOL(dsa_tag_protocol_to_str);

// ---- Changing a tree's protocol -----------------------------------------------------------------

namespace {

int dsa_tree_notify_tag(dsa_switch_tree* dst, unsigned long e, const dsa_device_ops* tag_ops)
{
    dsa_tag_proto_event_info info = {.tag_ops = tag_ops};
    return dsa_tree_notify(dst, e, &info);
}

// The tree takes the new tagger and the switches connect to it; a switch
// without a connect hook is fine.
int dsa_tree_bind_tag_proto(dsa_switch_tree* dst, const dsa_device_ops* tag_ops)
{
    const dsa_device_ops* old_tag_ops = dst->tag_ops;
    dst->tag_ops = tag_ops;
    int err = dsa_tree_notify_tag(dst, DSA_NOTIFIER_TAG_PROTO_CONNECT, tag_ops);
    if (err && err != -EOPNOTSUPP) {
        dsa_tree_notify_tag(dst, DSA_NOTIFIER_TAG_PROTO_DISCONNECT, tag_ops);
        dst->tag_ops = old_tag_ops;
        return err;
    }
    dsa_tree_notify_tag(dst, DSA_NOTIFIER_TAG_PROTO_DISCONNECT, old_tag_ops);
    return 0;
}

// Traffic must not flow while the tag changes.
bool dsa_tree_ports_up(dsa_switch_tree* dst)
{
    for (auto& dp : list_entries<&dsa_port::list>(&dst->ports)) {
        if (!dsa_port_is_user(&dp))
            continue;
        if ((dsa_port_to_master(&dp)->flags & IFF_UP) || (dp.netdev && (dp.netdev->flags & IFF_UP)))
            return true;
    }
    return false;
}

}  // namespace

int dsa_tree_change_tag_proto(dsa_switch_tree* dst, const dsa_device_ops* tag_ops,
                              const dsa_device_ops* old_tag_ops)
{
    // The writer of "tagging" may hold what an RTNL holder waits for:
    // restart the write rather than wait.
    if (!rtnl_trylock())
        return restart_syscall();
    int err = -EBUSY;
    if (dsa_tree_ports_up(dst))
        goto out_unlock;
    err = dsa_tree_notify_tag(dst, DSA_NOTIFIER_TAG_PROTO, tag_ops);
    if (err)
        goto out_unwind_tagger;
    err = dsa_tree_bind_tag_proto(dst, tag_ops);
    if (err)
        goto out_unwind_tagger;
    rtnl_unlock();
    return 0;

out_unwind_tagger:
    dsa_tree_notify_tag(dst, DSA_NOTIFIER_TAG_PROTO, old_tag_ops);
out_unlock:
    rtnl_unlock();
    return err;
}

// ---- Receive ------------------------------------------------------------------------------------

namespace {

// A private copy of a frame shared with a clone; the shared frame is
// released either way. Null when the copy failed.
sk_buff* dsa_rcv_unshare(sk_buff* skb)
{
    if (!skb_cloned(skb))
        return skb;
    sk_buff* copy = skb_copy(skb, GFP_ATOMIC);
    kfree_skb(skb);
    return copy;
}

// Hardware receive time stamps: true when the driver took the frame.
bool dsa_skb_defer_rx_timestamp(dsa_slave_priv* p, sk_buff* skb)
{
    dsa_switch* ds = p->dp->ds;
    if (!ds->ops->port_rxtstamp || skb_headroom(skb) < ETH_HLEN)
        return false;
    skb_push(skb, ETH_HLEN);
    unsigned int type = ptp_classify_raw(skb);
    skb_pull(skb, ETH_HLEN);
    if (type == PTP_CLASS_NONE)
        return false;
    return ds->ops->port_rxtstamp(ds, int(p->dp->index), skb, type);
}

// A frame whose conduit named its source port beside it (port-multiplexer
// metadata) instead of in a tag: the metadata goes and the frame belongs to
// that user port of switch 0. Null when the port has no user device.
sk_buff* dsa_rcv_port_mux(sk_buff* skb, net_device* dev, u32 port)
{
    skb_dst_drop(skb);
    if (!skb_has_extensions(skb))
        skb->gro_slow_path = 0;
    skb->dev = dsa_master_find_slave(dev, 0, port);
    if (unlikely(!skb->dev))
        return nullptr;
    skb->offload_fwd_mark = dsa_slave_to_port(skb->dev)->bridge != nullptr;
    return skb;
}

// A switch that leaves the bridge PVID tag on frames of a VLAN-unaware
// bridge: the tag goes unless a VLAN device of the bridge wants it. Null
// when the frame was dropped.
sk_buff* dsa_untag_bridge_pvid(sk_buff* skb, dsa_port* dp)
{
    net_device* br = dsa_port_bridge_dev_get(dp);
    u16 proto;
    if (!br || br_vlan_enabled(br) || br_vlan_get_proto(br, &proto))
        return skb;
    if (!skb_vlan_tag_present(skb) && skb->protocol == cpu_to_be16(proto)) {
        skb = skb_vlan_untag(skb);
        if (!skb)
            return nullptr;
    }
    if (!skb_vlan_tag_present(skb))
        return skb;
    u16 vid = skb->vlan_tci & VLAN_VID_MASK;
    u16 pvid;
    if (br_vlan_get_pvid_rcu(dsa_port_to_bridge_port(dp), &pvid) || vid != pvid)
        return skb;
    if (!__vlan_find_dev_deep_rcu(br, cpu_to_be16(proto), vid))
        skb->vlan_all = 0;
    return skb;
}

}  // namespace

int dsa_switch_rcv(sk_buff* skb, net_device* dev, packet_type*, net_device*)
{
    auto* cpu_dp = static_cast<dsa_port*>(READ_ONCE(dev->dsa_ptr));
    if (unlikely(!cpu_dp)) {
        kfree_skb(skb);
        return 0;
    }
    skb = dsa_rcv_unshare(skb);
    if (!skb)
        return 0;
    metadata_dst* md_dst = skb_metadata_dst(skb);
    sk_buff* nskb = md_dst && md_dst->md_type == METADATA_HW_PORT_MUX
                        ? dsa_rcv_port_mux(skb, dev, md_dst->u.port_info.port_id)
                        : cpu_dp->rcv(skb, dev);
    if (!nskb) {
        kfree_skb(skb);
        return 0;
    }
    skb = nskb;
    skb_push(skb, ETH_HLEN);
    skb->pkt_type = PACKET_HOST;
    skb->protocol = eth_type_trans(skb, skb->dev);

    // The tagger delivered to an upper device (a LAG): the generic queue.
    if (unlikely(!dsa_slave_dev_check(skb->dev))) {
        netif_rx(skb);
        return 0;
    }
    dsa_slave_priv* p = dsa_slave_priv_of(skb->dev);
    if (unlikely(p->dp->ds->untag_bridge_pvid)) {
        skb = dsa_untag_bridge_pvid(skb, p->dp);
        if (!skb)
            return 0;
    }
    dev_sw_netstats_rx_add(skb->dev, skb->len + ETH_HLEN);
    if (dsa_skb_defer_rx_timestamp(p, skb))
        return 0;
    gro_cells_receive(&p->gcells, skb);
    return 0;
}

}  // namespace orvek
