// The bridge's side of switch offload: the hardware domains of offloaded
// ports and the frame marks that keep a frame the switch forwarded from
// being forwarded again to its ports, the replay of the bridge's VLANs, multicast groups and FDB to a
// switch driver when it starts or stops offloading a port, the FDB and MDB
// changes told to switch drivers, port flags offered to them, and VLAN
// objects offered to and withdrawn from the switch driver of a port (or of
// the bridge device for the bridge's own VLANs).
#include <orvek/bug.h>
#include <orvek/etherdevice.h>
#include <orvek/find.h>
#include <orvek/netlink.h>
#include <orvek/notifier.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/switchdev.h>

#include "br_private.h"

namespace orvek {

namespace {

// The port flags a switch driver may offload.
// Hardware domains 1 to 31; 0 is "not offloaded".
constexpr unsigned long BR_HWDOM_MAX = 32;

constexpr unsigned long BR_PORT_FLAGS_HW_OFFLOAD = BR_LEARNING | BR_FLOOD | BR_MCAST_FLOOD | BR_BCAST_FLOOD |
                                                    BR_PORT_LOCKED | BR_HAIRPIN_MODE | BR_ISOLATED |
                                                    BR_MULTICAST_TO_UNICAST | BR_PORT_MAB;

// Ports that forward bridged frames through their switch; the frame marks
// do nothing while there are none.
atomic_t br_switchdev_tx_fwd_offload_count;

bool same_ppid(const netdev_phys_item_id* a, const netdev_phys_item_id* b)
{
    return a->id_len == b->id_len && !memcmp(a->id, b->id, a->id_len);
}

void br_switchdev_fdb_populate(net_bridge* br, switchdev_notifier_fdb_info* item, const net_bridge_fdb_entry* fdb,
                               const void* ctx)
{
    const net_bridge_port* p = READ_ONCE(fdb->dst);
    item->addr = fdb->key.addr;
    item->vid = fdb->key.vlan_id;
    item->added_by_user = test_bit(BR_FDB_ADDED_BY_USER, &fdb->flags);
    item->offloaded = test_bit(BR_FDB_OFFLOADED, &fdb->flags);
    item->is_local = test_bit(BR_FDB_LOCAL, &fdb->flags);
    item->locked = false;
    item->info.dev = (!p || item->is_local) ? br->dev : p->dev;
    item->info.ctx = ctx;
}

// The hardware domain for a port of the switch ppid: the one of a port of
// the same switch, else the lowest free one.
int nbp_switchdev_hwdom_set(net_bridge_port* joining)
{
    net_bridge* br = joining->br;
    net_bridge_port* p;
    br_for_each_port(p, br) {
        if (p != joining && p->offload_count && same_ppid(&p->ppid, &joining->ppid)) {
            joining->hwdom = p->hwdom;
            return 0;
        }
    }
    unsigned long hwdom = find_next_zero_bit(&br->busy_hwdoms, BR_HWDOM_MAX, 1);
    if (hwdom >= BR_HWDOM_MAX)
        return -EBUSY;
    set_bit(hwdom, &br->busy_hwdoms);
    joining->hwdom = int(hwdom);
    return 0;
}

void nbp_switchdev_hwdom_put(net_bridge_port* leaving)
{
    net_bridge* br = leaving->br;
    if (!leaving->hwdom)
        return;
    net_bridge_port* p;
    br_for_each_port(p, br) {
        if (p != leaving && p->hwdom == leaving->hwdom)
            goto out;
    }
    clear_bit(unsigned(leaving->hwdom), &br->busy_hwdoms);
out:
    leaving->hwdom = 0;
}

int nbp_switchdev_add(net_bridge_port* p, const netdev_phys_item_id* ppid, bool tx_fwd_offload,
                      netlink_ext_ack* extack)
{
    if (p->offload_count) {
        if (!same_ppid(&p->ppid, ppid)) {
            nl_set_err_msg(extack, "bridge: Same bridge port cannot be offloaded by two physical switches");
            return -EBUSY;
        }
        p->offload_count++;
        return 0;
    }
    p->ppid = *ppid;
    p->offload_count = 1;
    if (int err = nbp_switchdev_hwdom_set(p)) {
        // No domain is left: the port is not offloaded after all.
        p->offload_count = 0;
        p->ppid = {};
        return err;
    }
    if (tx_fwd_offload) {
        p->flags |= BR_TX_FWD_OFFLOAD;
        atomic_inc(&br_switchdev_tx_fwd_offload_count);
    }
    return 0;
}

void nbp_switchdev_del(net_bridge_port* p)
{
    if (WARN_ON(!p->offload_count))
        return;
    if (--p->offload_count)
        return;
    nbp_switchdev_hwdom_put(p);
    if (p->flags & BR_TX_FWD_OFFLOAD) {
        p->flags &= ~BR_TX_FWD_OFFLOAD;
        atomic_dec(&br_switchdev_tx_fwd_offload_count);
    }
}

int br_switchdev_vlan_attr_replay(net_device* br_dev, const void* ctx, notifier_block* nb, netlink_ext_ack* extack)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(br_dev));
    net_bridge_vlan_group* vg = br_vlan_group(br);
    if (!vg)
        return 0;
    switchdev_attr attr{};
    attr.orig_dev = br_dev;
    attr.id = SWITCHDEV_ATTR_ID_VLAN_MSTI;
    switchdev_notifier_port_attr_info attr_info{};
    attr_info.info.dev = br_dev;
    attr_info.info.extack = extack;
    attr_info.info.ctx = ctx;
    attr_info.attr = &attr;
    net_bridge_vlan* v;
    list_for_each_entry(v, &vg->vlan_list, vlist) {
        if (!v->msti)
            continue;
        attr.u.vlan_msti.vid = v->vid;
        attr.u.vlan_msti.msti = v->msti;
        attr_info.handled = false;
        int err = notifier_to_errno(nb->notifier_call(nb, SWITCHDEV_PORT_ATTR_SET, &attr_info));
        if (err)
            return err;
    }
    return 0;
}

int br_switchdev_vlan_replay_one(notifier_block* nb, net_device* dev, switchdev_obj_port_vlan* vlan,
                                 const void* ctx, unsigned long action, netlink_ext_ack* extack)
{
    switchdev_notifier_port_obj_info obj_info{};
    obj_info.info.dev = dev;
    obj_info.info.extack = extack;
    obj_info.info.ctx = ctx;
    obj_info.obj = &vlan->obj;
    return notifier_to_errno(nb->notifier_call(nb, action, &obj_info));
}

int br_switchdev_vlan_replay_group(notifier_block* nb, net_device* dev, net_bridge_vlan_group* vg, const void* ctx,
                                   unsigned long action, netlink_ext_ack* extack)
{
    if (!vg)
        return 0;
    const u16 pvid = vg->pvid;
    net_bridge_vlan* v;
    list_for_each_entry(v, &vg->vlan_list, vlist) {
        if (!br_vlan_should_use(v))
            continue;
        switchdev_obj_port_vlan vlan{};
        vlan.obj.orig_dev = dev;
        vlan.obj.id = SWITCHDEV_OBJ_ID_PORT_VLAN;
        vlan.flags = u16(v->flags | (v->vid == pvid ? BRIDGE_VLAN_INFO_PVID : 0));
        vlan.vid = v->vid;
        if (int err = br_switchdev_vlan_replay_one(nb, dev, &vlan, ctx, action, extack))
            return err;
    }
    return 0;
}

// The MAC address frames of a multicast group are sent to.
void br_switchdev_mdb_mac(const br_ip* ip, u8* mac)
{
    if (ip->proto == cpu_to_be16(ETH_P_IP)) {
        const u32 addr = be32_to_cpu(ip->dst.ip4);
        const u8 m[6] = {0x01, 0x00, 0x5e, u8((addr >> 16) & 0x7f), u8(addr >> 8), u8(addr)};
        memcpy(mac, m, 6);
    } else if (ip->proto == cpu_to_be16(ETH_P_IPV6)) {
        const u8* a = ip->dst.ip6.s6_addr;
        const u8 m[6] = {0x33, 0x33, a[12], a[13], a[14], a[15]};
        memcpy(mac, m, 6);
    } else {
        memcpy(mac, ip->dst.mac_addr, 6);
    }
}

void br_switchdev_mdb_populate(switchdev_obj_port_mdb* mdb, const net_bridge_mdb_entry* mp)
{
    mdb->vid = mp->addr.vid;
    br_switchdev_mdb_mac(&mp->addr, mdb->addr);
}

// Queues a copy of an MDB object for the replay; called under the
// multicast lock.
int br_switchdev_mdb_queue_one(list_head* mdb_list, net_device* dev, unsigned long action,
                               switchdev_obj_id id, const net_bridge_mdb_entry* mp, net_device* orig_dev)
{
    switchdev_obj_port_mdb mdb{};
    mdb.obj.orig_dev = orig_dev;
    mdb.obj.id = id;
    br_switchdev_mdb_populate(&mdb, mp);
    if (action == SWITCHDEV_PORT_OBJ_ADD && switchdev_port_obj_act_is_deferred(dev, action, &mdb.obj))
        return 0;
    auto* copy = static_cast<switchdev_obj_port_mdb*>(kmalloc(sizeof(mdb), GFP_ATOMIC));
    if (!copy)
        return -ENOMEM;
    *copy = mdb;
    list_add_tail(&copy->obj.list, mdb_list);
    return 0;
}

struct br_switchdev_mdb_complete_info {
    net_bridge_port* port;
    br_ip ip;
};
static_assert(sizeof(br_switchdev_mdb_complete_info) == 40);

void br_switchdev_mdb_complete(net_device*, int err, void* priv)
{
    auto* data = static_cast<br_switchdev_mdb_complete_info*>(priv);
    if (!err) {
        net_bridge_port* port = data->port;
        net_bridge* br = port->br;
        spin_bh_guard guard(&br->multicast_lock);
        if (net_bridge_mdb_entry* mp = br_mdb_ip_get(br, &data->ip)) {
            for (net_bridge_port_group* p = mp->ports; p; p = p->next) {
                if (p->key.port == port)
                    p->flags |= MDB_PG_FLAGS_OFFLOAD;
            }
        }
    }
    kfree(priv);
}

void br_switchdev_host_mdb_one(net_device* dev, net_device* lower_dev, net_bridge_mdb_entry* mp, int type)
{
    switchdev_obj_port_mdb mdb{};
    mdb.obj.id = SWITCHDEV_OBJ_ID_HOST_MDB;
    mdb.obj.flags = SWITCHDEV_F_DEFER;
    mdb.obj.orig_dev = dev;
    br_switchdev_mdb_populate(&mdb, mp);
    switch (type) {
    case RTM_NEWMDB:
        (void)switchdev_port_obj_add(lower_dev, &mdb.obj, nullptr);
        break;
    case RTM_DELMDB:
        (void)switchdev_port_obj_del(lower_dev, &mdb.obj);
        break;
    default:
        break;
    }
}

int br_switchdev_replay(net_bridge_port* p, const void* ctx, bool adding, notifier_block* atomic_nb,
                        notifier_block* blocking_nb, netlink_ext_ack* extack)
{
    net_device* br_dev = p->br->dev;
    int err = br_switchdev_vlan_replay(br_dev, ctx, adding, blocking_nb, extack);
    if (err && err != -EOPNOTSUPP)
        return err;
    err = br_switchdev_mdb_replay(br_dev, p->dev, ctx, adding, blocking_nb, extack);
    if (err)
        return err;
    err = br_switchdev_fdb_replay(br_dev, ctx, adding, atomic_nb);
    if (err && err != -EOPNOTSUPP)
        return err;
    return 0;
}

}  // namespace

namespace {

// A port may send the frame for its switch to forward: a switch that can
// takes it, it is no IGMP or MLD message the bridge snooped, and it did
// not come from that switch.
bool nbp_switchdev_can_offload_tx_fwd(const net_bridge_port* p, const sk_buff* skb)
{
    if (!atomic_read(&br_switchdev_tx_fwd_offload_count))
        return false;
    br_input_skb_cb* cb = BR_INPUT_SKB_CB(const_cast<sk_buff*>(skb));
    return !cb->igmp && (p->flags & BR_TX_FWD_OFFLOAD) && p->hwdom != cb->src_hwdom;
}

}  // namespace

void nbp_switchdev_frame_mark(const net_bridge_port* p, sk_buff* skb)
{
    if (p->hwdom)
        BR_INPUT_SKB_CB(skb)->src_hwdom = p->hwdom;
}

void nbp_switchdev_frame_mark_tx_fwd_offload(const net_bridge_port* p, sk_buff* skb)
{
    if (nbp_switchdev_can_offload_tx_fwd(p, skb))
        BR_INPUT_SKB_CB(skb)->tx_fwd_offload = true;
}

void nbp_switchdev_frame_mark_tx_fwd_to_hwdom(const net_bridge_port* p, sk_buff* skb)
{
    if (nbp_switchdev_can_offload_tx_fwd(p, skb))
        set_bit(unsigned(p->hwdom), &BR_INPUT_SKB_CB(skb)->fwd_hwdoms);
}

bool nbp_switchdev_allowed_egress(const net_bridge_port* p, const sk_buff* skb)
{
    br_input_skb_cb* cb = BR_INPUT_SKB_CB(const_cast<sk_buff*>(skb));
    return !test_bit(unsigned(p->hwdom), &cb->fwd_hwdoms) &&
           (!skb->offload_fwd_mark || !p->hwdom || cb->src_hwdom != p->hwdom);
}

bool br_switchdev_frame_uses_tx_fwd_offload(sk_buff* skb)
{
    if (!atomic_read(&br_switchdev_tx_fwd_offload_count))
        return false;
    return BR_INPUT_SKB_CB(skb)->tx_fwd_offload;
}

void br_switchdev_frame_set_offload_fwd_mark(sk_buff* skb)
{
    skb->offload_fwd_mark = br_switchdev_frame_uses_tx_fwd_offload(skb);
}

int br_switchdev_port_vlan_add(net_device* dev, u16 vid, u16 flags, bool changed, netlink_ext_ack* extack)
{
    switchdev_obj_port_vlan v{};
    v.obj.orig_dev = dev;
    v.obj.id = SWITCHDEV_OBJ_ID_PORT_VLAN;
    v.flags = flags;
    v.vid = vid;
    v.changed = changed;
    return switchdev_port_obj_add(dev, &v.obj, extack);
}

int br_switchdev_port_vlan_del(net_device* dev, u16 vid)
{
    switchdev_obj_port_vlan v{};
    v.obj.orig_dev = dev;
    v.obj.id = SWITCHDEV_OBJ_ID_PORT_VLAN;
    v.vid = vid;
    return switchdev_port_obj_del(dev, &v.obj);
}

int br_switchdev_vlan_replay(net_device* br_dev, const void* ctx, bool adding, notifier_block* nb,
                             netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    if (!nb)
        return 0;
    if (!netif_is_bridge_master(br_dev))
        return -EINVAL;
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(br_dev));
    const unsigned long action = adding ? SWITCHDEV_PORT_OBJ_ADD : SWITCHDEV_PORT_OBJ_DEL;
    int err = br_switchdev_vlan_replay_group(nb, br_dev, br_vlan_group(br), ctx, action, extack);
    if (err)
        return err;
    net_bridge_port* p;
    list_for_each_entry(p, &br->port_list, list) {
        err = br_switchdev_vlan_replay_group(nb, p->dev, nbp_vlan_group(p), ctx, action, extack);
        if (err)
            return err;
    }
    if (adding)
        err = br_switchdev_vlan_attr_replay(br_dev, ctx, nb, extack);
    return err;
}

int br_switchdev_mdb_replay(net_device* br_dev, net_device* dev, const void* ctx, bool adding, notifier_block* nb,
                            netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    if (!nb)
        return 0;
    if (!netif_is_bridge_master(br_dev) || !netif_is_bridge_port(dev))
        return -EINVAL;
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(br_dev));
    if (!br_opt_get(br, BROPT_MULTICAST_ENABLED))
        return 0;
    const unsigned long action = adding ? SWITCHDEV_PORT_OBJ_ADD : SWITCHDEV_PORT_OBJ_DEL;
    LIST_HEAD(mdb_list);
    int err = 0;
    {
        spin_bh_guard guard(&br->multicast_lock);
        net_bridge_mdb_entry* mp;
        hlist_for_each_entry(mp, &br->mdb_list, mdb_node) {
            if (mp->host_joined) {
                err = br_switchdev_mdb_queue_one(&mdb_list, dev, action, SWITCHDEV_OBJ_ID_HOST_MDB, mp, br_dev);
                if (err)
                    break;
            }
            for (net_bridge_port_group* pg = mp->ports; pg; pg = pg->next) {
                if (pg->key.port->dev != dev)
                    continue;
                err = br_switchdev_mdb_queue_one(&mdb_list, dev, action, SWITCHDEV_OBJ_ID_PORT_MDB, mp, dev);
                if (err)
                    break;
            }
            if (err)
                break;
        }
    }
    if (!err) {
        switchdev_obj* obj;
        list_for_each_entry(obj, &mdb_list, list) {
            switchdev_notifier_port_obj_info obj_info{};
            obj_info.info.dev = dev;
            obj_info.info.extack = extack;
            obj_info.info.ctx = ctx;
            obj_info.obj = obj;
            err = notifier_to_errno(nb->notifier_call(nb, action, &obj_info));
            if (err == -EOPNOTSUPP)
                err = 0;
            if (err)
                break;
        }
    }
    switchdev_obj *obj, *tmp;
    list_for_each_entry_safe(obj, tmp, &mdb_list, list) {
        list_del(&obj->list);
        kfree(SWITCHDEV_OBJ_PORT_MDB(obj));
    }
    return err;
}

int br_switchdev_fdb_replay(const net_device* br_dev, const void* ctx, bool adding, notifier_block* nb)
{
    if (!nb)
        return 0;
    if (!netif_is_bridge_master(br_dev))
        return -EINVAL;
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(const_cast<net_device*>(br_dev)));
    const unsigned long action = adding ? SWITCHDEV_FDB_ADD_TO_DEVICE : SWITCHDEV_FDB_DEL_TO_DEVICE;
    rcu_read_guard guard;
    net_bridge_fdb_entry* fdb;
    hlist_for_each_entry_rcu(fdb, &br->fdb_list, fdb_node) {
        switchdev_notifier_fdb_info item{};
        br_switchdev_fdb_populate(br, &item, fdb, ctx);
        int err = notifier_to_errno(nb->notifier_call(nb, action, &item));
        if (err)
            return err;
    }
    return 0;
}

int br_switchdev_port_offload(net_bridge_port* p, net_device* dev, const void* ctx, notifier_block* atomic_nb,
                              notifier_block* blocking_nb, bool tx_fwd_offload, netlink_ext_ack* extack)
{
    netdev_phys_item_id ppid{};
    int err = dev_get_port_parent_id(dev, &ppid, false);
    if (err)
        return err;
    err = nbp_switchdev_add(p, &ppid, tx_fwd_offload, extack);
    if (err)
        return err;
    err = br_switchdev_replay(p, ctx, true, atomic_nb, blocking_nb, extack);
    if (err)
        nbp_switchdev_del(p);
    return err;
}

void br_switchdev_port_unoffload(net_bridge_port* p, const void* ctx, notifier_block* atomic_nb,
                                 notifier_block* blocking_nb)
{
    net_device* br_dev = p->br->dev;
    // Taken back in the opposite order of the offload; the driver decides
    // what it still holds, so the results do not matter.
    (void)br_switchdev_fdb_replay(br_dev, ctx, false, atomic_nb);
    (void)br_switchdev_mdb_replay(br_dev, p->dev, ctx, false, blocking_nb, nullptr);
    (void)br_switchdev_vlan_replay(br_dev, ctx, false, blocking_nb, nullptr);
    // The driver has seen every pending operation before the port goes.
    switchdev_deferred_process();
    nbp_switchdev_del(p);
}

int br_switchdev_port_replay(net_bridge_port* p, net_device*, const void* ctx, notifier_block* atomic_nb,
                             notifier_block* blocking_nb, netlink_ext_ack* extack)
{
    return br_switchdev_replay(p, ctx, true, atomic_nb, blocking_nb, extack);
}

int br_switchdev_set_port_flag(net_bridge_port* p, unsigned long flags, unsigned long mask,
                               netlink_ext_ack* extack)
{
    mask &= BR_PORT_FLAGS_HW_OFFLOAD;
    if (!mask)
        return 0;
    switchdev_attr attr{};
    attr.orig_dev = p->dev;
    attr.id = SWITCHDEV_ATTR_ID_PORT_PRE_BRIDGE_FLAGS;
    attr.u.brport_flags.val = u32(flags);
    attr.u.brport_flags.mask = u32(mask);
    switchdev_notifier_port_attr_info info{};
    info.attr = &attr;
    int err = notifier_to_errno(call_switchdev_notifiers(SWITCHDEV_PORT_ATTR_SET, p->dev, &info.info, extack));
    if (err == -EOPNOTSUPP)
        return 0;
    if (err) {
        if (extack && !extack->_msg)
            nl_set_err_msg(extack, "bridge: bridge flag offload is not supported");
        return -EOPNOTSUPP;
    }
    attr.id = SWITCHDEV_ATTR_ID_PORT_BRIDGE_FLAGS;
    attr.flags = SWITCHDEV_F_DEFER;
    err = switchdev_port_attr_set(p->dev, &attr, extack);
    if (err) {
        if (extack && !extack->_msg)
            nl_set_err_msg(extack, "bridge: error setting offload flag on port");
        return err;
    }
    return 0;
}

void br_switchdev_fdb_notify(net_bridge* br, const net_bridge_fdb_entry* fdb, int type)
{
    // Locked entries are the bridge's own business, and dynamic entries
    // added by the user age out in software only.
    if (test_bit(BR_FDB_LOCKED, &fdb->flags))
        return;
    if (test_bit(BR_FDB_ADDED_BY_USER, &fdb->flags) && !test_bit(BR_FDB_STATIC, &fdb->flags) &&
        !test_bit(BR_FDB_ADDED_BY_EXT_LEARN, &fdb->flags))
        return;
    switchdev_notifier_fdb_info item{};
    br_switchdev_fdb_populate(br, &item, fdb, nullptr);
    switch (type) {
    case RTM_DELNEIGH:
        call_switchdev_notifiers(SWITCHDEV_FDB_DEL_TO_DEVICE, item.info.dev, &item.info, nullptr);
        break;
    case RTM_NEWNEIGH:
        call_switchdev_notifiers(SWITCHDEV_FDB_ADD_TO_DEVICE, item.info.dev, &item.info, nullptr);
        break;
    default:
        break;
    }
}

void br_switchdev_mdb_notify(net_device* dev, net_bridge_mdb_entry* mp, net_bridge_port_group* pg, int type)
{
    if (!pg) {
        // A group the host joined: every offloaded port's switch is told.
        rcu_read_guard guard;
        list_head* iter = &dev->adj_lower;
        while (net_device* lower_dev = netdev_next_lower_dev_rcu(dev, &iter)) {
            net_bridge_port* p = br_port_get_check_rcu(lower_dev);
            if (p && p->offload_count)
                br_switchdev_host_mdb_one(dev, lower_dev, mp, type);
        }
        return;
    }
    switchdev_obj_port_mdb mdb{};
    mdb.obj.id = SWITCHDEV_OBJ_ID_PORT_MDB;
    mdb.obj.flags = SWITCHDEV_F_DEFER;
    mdb.obj.orig_dev = pg->key.port->dev;
    br_switchdev_mdb_populate(&mdb, mp);
    switch (type) {
    case RTM_NEWMDB: {
        auto* complete_info =
            static_cast<br_switchdev_mdb_complete_info*>(kmalloc(sizeof(br_switchdev_mdb_complete_info), GFP_ATOMIC));
        if (!complete_info)
            break;
        complete_info->port = pg->key.port;
        complete_info->ip = mp->addr;
        mdb.obj.complete_priv = complete_info;
        mdb.obj.complete = br_switchdev_mdb_complete;
        if (switchdev_port_obj_add(pg->key.port->dev, &mdb.obj, nullptr))
            kfree(complete_info);
        break;
    }
    case RTM_DELMDB:
        (void)switchdev_port_obj_del(pg->key.port->dev, &mdb.obj);
        break;
    default:
        break;
    }
}

}  // namespace orvek
