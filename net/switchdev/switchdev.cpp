// switchdev: the two notifier chains, the deferred queue and the
// bridge-port announcements.
//
// Locking: the blocking chain is walked and changed only under RTNL. The
// deferred queue (deferred_list) is guarded by deferred_lock, taken with
// bottom halves disabled because bridge timers defer attributes from
// softirq context; its items run in queue order from one work item on the
// system workqueue, which takes RTNL.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/netdevice.h>
#include <orvek/notifier.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>
#include <orvek/switchdev.h>
#include <orvek/workqueue.h>

namespace orvek {

namespace {

ATOMIC_NOTIFIER_HEAD(switchdev_notif_chain);
BLOCKING_NOTIFIER_HEAD(switchdev_blocking_notif_chain);

using switchdev_deferred_func_t = void (*)(net_device* dev, const void* data);

// One queued operation: the device (a reference held) and a copy of the
// attribute or object.
struct switchdev_deferred_item {
    list_head list;
    net_device* dev;
    switchdev_deferred_func_t func;
    alignas(8) unsigned char data[];
};

constinit spinlock_t deferred_lock = {};
LIST_HEAD(deferred_list);

void switchdev_deferred_process_work(work_struct*)
{
    rtnl_lock();
    switchdev_deferred_process();
    rtnl_unlock();
}

DECLARE_WORK(deferred_process_work, switchdev_deferred_process_work);

switchdev_deferred_item* switchdev_deferred_dequeue()
{
    spin_bh_guard guard(&deferred_lock);
    if (list_empty(&deferred_list))
        return nullptr;
    auto* item = list_first_entry(&deferred_list, switchdev_deferred_item, list);
    list_del(&item->list);
    return item;
}

int switchdev_deferred_enqueue(net_device* dev, const void* data, size_t data_len, switchdev_deferred_func_t func)
{
    auto* item = static_cast<switchdev_deferred_item*>(kmalloc(sizeof(switchdev_deferred_item) + data_len, GFP_ATOMIC));
    if (!item)
        return -ENOMEM;
    INIT_LIST_HEAD(&item->list);
    item->dev = dev;
    item->func = func;
    memcpy(item->data, data, data_len);
    dev_hold(dev);
    {
        spin_bh_guard guard(&deferred_lock);
        list_add_tail(&item->list, &deferred_list);
    }
    queue_work(system_wq, &deferred_process_work);
    return 0;
}

// The chain's answer as an error: the stop bit removed, 1 or less is
// success.
int switchdev_chain_errno(int rc) { return notifier_to_errno(rc); }

// A listener that fails must have taken the operation: failing one it does
// not handle hides the operation from the others.
int switchdev_handled_result(int err, bool handled)
{
    if (err) {
        WARN_ON(!handled);
        return err;
    }
    return handled ? 0 : -EOPNOTSUPP;
}

int switchdev_port_attr_notify(net_device* dev, const switchdev_attr* attr, netlink_ext_ack* extack)
{
    switchdev_notifier_port_attr_info attr_info = {.info = {}, .attr = attr, .handled = false};
    int rc = call_switchdev_blocking_notifiers(SWITCHDEV_PORT_ATTR_SET, dev, &attr_info.info, extack);
    return switchdev_handled_result(switchdev_chain_errno(rc), attr_info.handled);
}

int switchdev_port_attr_set_now(net_device* dev, const switchdev_attr* attr, netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    return switchdev_port_attr_notify(dev, attr, extack);
}

void switchdev_port_attr_set_deferred(net_device* dev, const void* data)
{
    auto* attr = static_cast<const switchdev_attr*>(data);
    int err = switchdev_port_attr_set_now(dev, attr, nullptr);
    if (err && err != -EOPNOTSUPP)
        netdev_err(dev, "failed (err=%d) to set attribute (id=%d)\n", err, int(attr->id));
    if (attr->complete)
        attr->complete(dev, err, attr->complete_priv);
}

int switchdev_port_obj_notify(unsigned long nt, net_device* dev, const switchdev_obj* obj, netlink_ext_ack* extack)
{
    switchdev_notifier_port_obj_info obj_info = {.info = {}, .obj = obj, .handled = false};
    int rc = call_switchdev_blocking_notifiers(nt, dev, &obj_info.info, extack);
    return switchdev_handled_result(switchdev_chain_errno(rc), obj_info.handled);
}

// Size of an object of a kind that can be deferred; 0 for the others.
size_t switchdev_obj_size(const switchdev_obj* obj)
{
    switch (obj->id) {
    case SWITCHDEV_OBJ_ID_PORT_VLAN:
        return sizeof(switchdev_obj_port_vlan);
    case SWITCHDEV_OBJ_ID_PORT_MDB:
    case SWITCHDEV_OBJ_ID_HOST_MDB:
        return sizeof(switchdev_obj_port_mdb);
    default:
        return 0;
    }
}

void switchdev_port_obj_add_deferred(net_device* dev, const void* data)
{
    auto* obj = static_cast<const switchdev_obj*>(data);
    ASSERT_RTNL();
    int err = switchdev_port_obj_notify(SWITCHDEV_PORT_OBJ_ADD, dev, obj, nullptr);
    if (err && err != -EOPNOTSUPP)
        netdev_err(dev, "failed (err=%d) to add object (id=%d)\n", err, int(obj->id));
    if (obj->complete)
        obj->complete(dev, err, obj->complete_priv);
}

void switchdev_port_obj_del_deferred(net_device* dev, const void* data)
{
    auto* obj = static_cast<const switchdev_obj*>(data);
    int err = switchdev_port_obj_notify(SWITCHDEV_PORT_OBJ_DEL, dev, obj, nullptr);
    if (err && err != -EOPNOTSUPP)
        netdev_err(dev, "failed (err=%d) to del object (id=%d)\n", err, int(obj->id));
    if (obj->complete)
        obj->complete(dev, err, obj->complete_priv);
}

int switchdev_port_obj_defer(net_device* dev, const switchdev_obj* obj, switchdev_deferred_func_t func)
{
    size_t size = switchdev_obj_size(obj);
    // Only VLANs and MDB entries are ever deferred; anything else has no
    // known size to copy.
    if (WARN_ON(!size))
        return -EINVAL;
    return switchdev_deferred_enqueue(dev, obj, size, func);
}

bool switchdev_obj_eq(const switchdev_obj* a, const switchdev_obj* b)
{
    if (a->id != b->id || a->orig_dev != b->orig_dev)
        return false;
    switch (a->id) {
    case SWITCHDEV_OBJ_ID_PORT_VLAN: {
        auto* va = SWITCHDEV_OBJ_PORT_VLAN(a);
        auto* vb = SWITCHDEV_OBJ_PORT_VLAN(b);
        return va->flags == vb->flags && va->vid == vb->vid && va->changed == vb->changed;
    }
    case SWITCHDEV_OBJ_ID_PORT_MDB:
    case SWITCHDEV_OBJ_ID_HOST_MDB: {
        auto* ma = SWITCHDEV_OBJ_PORT_MDB(a);
        auto* mb = SWITCHDEV_OBJ_PORT_MDB(b);
        return ma->vid == mb->vid && memcmp(ma->addr, mb->addr, sizeof(ma->addr)) == 0;
    }
    default:
        return false;
    }
}

// ---- Lower-device search of the dispatch helpers -------------------------------------------------

struct lower_find_ctx {
    switchdev_check_cb_t check_cb;
    switchdev_foreign_check_cb_t foreign_dev_check_cb;
    const net_device* foreign_dev;
    net_device* found;
};

int switchdev_lower_dev_walk(net_device* lower_dev, void* data)
{
    auto* ctx = static_cast<lower_find_ctx*>(data);
    // The foreign check is the driver's and takes only its own devices.
    if (!ctx->check_cb(lower_dev))
        return 0;
    if (!ctx->foreign_dev_check_cb || !ctx->foreign_dev_check_cb(lower_dev, ctx->foreign_dev)) {
        ctx->found = lower_dev;
        return 1;
    }
    return 0;
}

// A device below dev that is one of the driver's and for which dev is not
// foreign. RCU held.
net_device* switchdev_lower_dev_find_rcu(net_device* dev, switchdev_check_cb_t check_cb,
                                         switchdev_foreign_check_cb_t foreign_dev_check_cb)
{
    lower_find_ctx ctx = {check_cb, foreign_dev_check_cb, dev, nullptr};
    netdev_walk_all_lower_dev_rcu(dev, switchdev_lower_dev_walk, &ctx);
    return ctx.found;
}

net_device* switchdev_lower_dev_find(net_device* dev, switchdev_check_cb_t check_cb,
                                     switchdev_foreign_check_cb_t foreign_dev_check_cb)
{
    rcu_read_guard guard;
    return switchdev_lower_dev_find_rcu(dev, check_cb, foreign_dev_check_cb);
}

// The bridge dev is a port of, when the driver has a port in it for which
// dev is foreign: objects on a foreign port reach the driver's ports of
// the same bridge through the bridge itself.
net_device* switchdev_foreign_bridge(net_device* dev, net_device* br, switchdev_check_cb_t check_cb,
                                     switchdev_foreign_check_cb_t foreign_dev_check_cb, bool rcu)
{
    if (!br || !netif_is_bridge_master(br))
        return nullptr;
    net_device* sw = rcu ? switchdev_lower_dev_find_rcu(br, check_cb, foreign_dev_check_cb)
                         : switchdev_lower_dev_find(br, check_cb, foreign_dev_check_cb);
    if (!sw || !foreign_dev_check_cb(sw, dev))
        return nullptr;
    return br;
}

// ---- Dispatch recursion --------------------------------------------------------------------------

int __switchdev_handle_port_attr_set(net_device* dev, switchdev_notifier_port_attr_info* info,
                                     switchdev_check_cb_t check_cb, switchdev_attr_set_cb_t set_cb)
{
    int err = -EOPNOTSUPP;
    if (check_cb(dev)) {
        err = set_cb(dev, info->info.ctx, info->attr, info->info.extack);
        if (err != -EOPNOTSUPP)
            info->handled = true;
        return err;
    }
    list_head* iter = dev->adj_lower.next;
    while (net_device* lower = netdev_lower_get_next(dev, &iter)) {
        if (netif_is_bridge_master(lower))
            continue;
        err = __switchdev_handle_port_attr_set(lower, info, check_cb, set_cb);
        if (err && err != -EOPNOTSUPP)
            return err;
    }
    return err;
}

// Object add and delete share one walk; exactly one of add_cb and del_cb
// is set.
struct obj_dispatch {
    switchdev_check_cb_t check_cb;
    switchdev_foreign_check_cb_t foreign_dev_check_cb;
    switchdev_obj_add_cb_t add_cb;
    switchdev_obj_del_cb_t del_cb;
};

int __switchdev_handle_port_obj(net_device* dev, switchdev_notifier_port_obj_info* info, const obj_dispatch& d)
{
    int err = -EOPNOTSUPP;
    if (d.check_cb(dev)) {
        err = d.add_cb ? d.add_cb(dev, info->info.ctx, info->obj, info->info.extack)
                       : d.del_cb(dev, info->info.ctx, info->obj);
        if (err != -EOPNOTSUPP)
            info->handled = true;
        return err;
    }
    // Ports may sit below a LAG: unsupported lowers are left to other
    // drivers, hard errors go back to the caller.
    list_head* iter = dev->adj_lower.next;
    while (net_device* lower = netdev_lower_get_next(dev, &iter)) {
        if (netif_is_bridge_master(lower))
            continue;
        if (d.foreign_dev_check_cb && !d.check_cb(lower) &&
            !switchdev_lower_dev_find(lower, d.check_cb, d.foreign_dev_check_cb))
            continue;
        err = __switchdev_handle_port_obj(lower, info, d);
        if (err && err != -EOPNOTSUPP)
            return err;
    }
    if (!d.foreign_dev_check_cb)
        return err;
    net_device* br = switchdev_foreign_bridge(dev, netdev_master_upper_dev_get(dev), d.check_cb,
                                              d.foreign_dev_check_cb, false);
    if (!br)
        return err;
    return __switchdev_handle_port_obj(br, info, d);
}

int switchdev_handle_port_obj(net_device* dev, switchdev_notifier_port_obj_info* info, const obj_dispatch& d)
{
    int err = __switchdev_handle_port_obj(dev, info, d);
    return err == -EOPNOTSUPP ? 0 : err;
}

struct fdb_dispatch {
    switchdev_check_cb_t check_cb;
    switchdev_foreign_check_cb_t foreign_dev_check_cb;
    switchdev_fdb_mod_cb_t mod_cb;
};

int __switchdev_handle_fdb_event_to_device(net_device* dev, net_device* orig_dev, unsigned long event,
                                           const switchdev_notifier_fdb_info* fdb_info, const fdb_dispatch& d)
{
    if (d.check_cb(dev))
        return d.mod_cb(dev, orig_dev, event, fdb_info->info.ctx, fdb_info);
    // The entry may point at a LAG above the driver's ports.
    int err = 0;
    list_head* iter = &dev->adj_lower;
    while (net_device* lower = netdev_next_lower_dev_rcu(dev, &iter)) {
        if (netif_is_bridge_master(lower))
            continue;
        if (!d.check_cb(lower) && !switchdev_lower_dev_find_rcu(lower, d.check_cb, d.foreign_dev_check_cb))
            continue;
        err = __switchdev_handle_fdb_event_to_device(lower, orig_dev, event, fdb_info, d);
        if (err && err != -EOPNOTSUPP)
            return err;
    }
    // Neither a LAG nor the bridge: a foreign port in a bridge with the
    // driver's ports.
    net_device* br = netdev_master_upper_dev_get_rcu(dev);
    if (!br || !netif_is_bridge_master(br))
        return 0;
    net_device* sw = switchdev_lower_dev_find_rcu(br, d.check_cb, d.foreign_dev_check_cb);
    if (!sw)
        return 0;
    if (!d.foreign_dev_check_cb || !d.foreign_dev_check_cb(sw, dev))
        return err;
    return __switchdev_handle_fdb_event_to_device(br, orig_dev, event, fdb_info, d);
}

}  // namespace

// ---- Chains --------------------------------------------------------------------------------------

int register_switchdev_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_register(&switchdev_notif_chain, nb);
}

int unregister_switchdev_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_unregister(&switchdev_notif_chain, nb);
}

int register_switchdev_blocking_notifier(notifier_block* nb)
{
    rtnl_lock();
    int err = blocking_notifier_chain_register(&switchdev_blocking_notif_chain, nb);
    rtnl_unlock();
    return err;
}

int unregister_switchdev_blocking_notifier(notifier_block* nb)
{
    rtnl_lock();
    int err = blocking_notifier_chain_unregister(&switchdev_blocking_notif_chain, nb);
    rtnl_unlock();
    return err;
}

int call_switchdev_notifiers(unsigned long val, net_device* dev, switchdev_notifier_info* info,
                             netlink_ext_ack* extack)
{
    info->dev = dev;
    info->extack = extack;
    return atomic_notifier_call_chain(&switchdev_notif_chain, val, info);
}

int call_switchdev_blocking_notifiers(unsigned long val, net_device* dev, switchdev_notifier_info* info,
                                      netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    info->dev = dev;
    info->extack = extack;
    return blocking_notifier_call_chain(&switchdev_blocking_notif_chain, val, info);
}

// ---- Attributes and objects ----------------------------------------------------------------------

int switchdev_port_attr_set(net_device* dev, const switchdev_attr* attr, netlink_ext_ack* extack)
{
    if (attr->flags & SWITCHDEV_F_DEFER)
        return switchdev_deferred_enqueue(dev, attr, sizeof(*attr), switchdev_port_attr_set_deferred);
    return switchdev_port_attr_set_now(dev, attr, extack);
}

int switchdev_port_obj_add(net_device* dev, const switchdev_obj* obj, netlink_ext_ack* extack)
{
    if (obj->flags & SWITCHDEV_F_DEFER)
        return switchdev_port_obj_defer(dev, obj, switchdev_port_obj_add_deferred);
    ASSERT_RTNL();
    return switchdev_port_obj_notify(SWITCHDEV_PORT_OBJ_ADD, dev, obj, extack);
}

int switchdev_port_obj_del(net_device* dev, const switchdev_obj* obj)
{
    if (obj->flags & SWITCHDEV_F_DEFER)
        return switchdev_port_obj_defer(dev, obj, switchdev_port_obj_del_deferred);
    ASSERT_RTNL();
    return switchdev_port_obj_notify(SWITCHDEV_PORT_OBJ_DEL, dev, obj, nullptr);
}

// ---- Deferred queue ------------------------------------------------------------------------------

void switchdev_deferred_process()
{
    ASSERT_RTNL();
    while (switchdev_deferred_item* item = switchdev_deferred_dequeue()) {
        item->func(item->dev, item->data);
        dev_put(item->dev);
        kfree(item);
    }
}

bool switchdev_port_obj_act_is_deferred(net_device* dev, unsigned long nt, const switchdev_obj* obj)
{
    ASSERT_RTNL();
    switchdev_deferred_func_t func;
    if (nt == SWITCHDEV_PORT_OBJ_ADD)
        func = switchdev_port_obj_add_deferred;
    else if (nt == SWITCHDEV_PORT_OBJ_DEL)
        func = switchdev_port_obj_del_deferred;
    else
        return false;
    spin_bh_guard guard(&deferred_lock);
    for (auto& item : list_entries<&switchdev_deferred_item::list>(&deferred_list)) {
        if (item.dev != dev || item.func != func)
            continue;
        if (switchdev_obj_eq(reinterpret_cast<const switchdev_obj*>(item.data), obj))
            return true;
    }
    return false;
}

// ---- Bridge-port announcements -------------------------------------------------------------------

int switchdev_bridge_port_offload(net_device* brport_dev, net_device* dev, const void* ctx,
                                  notifier_block* atomic_nb, notifier_block* blocking_nb, bool tx_fwd_offload,
                                  netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    switchdev_notifier_brport_info brport_info = {
        .info = {}, .brport = {.dev = dev, .ctx = ctx, .atomic_nb = atomic_nb, .blocking_nb = blocking_nb,
                               .tx_fwd_offload = tx_fwd_offload}};
    int rc = call_switchdev_blocking_notifiers(SWITCHDEV_BRPORT_OFFLOADED, brport_dev, &brport_info.info, extack);
    return notifier_to_errno(rc);
}

void switchdev_bridge_port_unoffload(net_device* brport_dev, const void* ctx, notifier_block* atomic_nb,
                                     notifier_block* blocking_nb)
{
    ASSERT_RTNL();
    switchdev_notifier_brport_info brport_info = {
        .info = {}, .brport = {.dev = nullptr, .ctx = ctx, .atomic_nb = atomic_nb, .blocking_nb = blocking_nb,
                               .tx_fwd_offload = false}};
    call_switchdev_blocking_notifiers(SWITCHDEV_BRPORT_UNOFFLOADED, brport_dev, &brport_info.info, nullptr);
}

int switchdev_bridge_port_replay(net_device* brport_dev, net_device* dev, const void* ctx,
                                 notifier_block* atomic_nb, notifier_block* blocking_nb, netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    switchdev_notifier_brport_info brport_info = {
        .info = {}, .brport = {.dev = dev, .ctx = ctx, .atomic_nb = atomic_nb, .blocking_nb = blocking_nb,
                               .tx_fwd_offload = false}};
    int rc = call_switchdev_blocking_notifiers(SWITCHDEV_BRPORT_REPLAY, brport_dev, &brport_info.info, extack);
    return notifier_to_errno(rc);
}

// ---- Driver dispatch -----------------------------------------------------------------------------

int switchdev_handle_port_attr_set(net_device* dev, switchdev_notifier_port_attr_info* port_attr_info,
                                   switchdev_check_cb_t check_cb, switchdev_attr_set_cb_t set_cb)
{
    int err = __switchdev_handle_port_attr_set(dev, port_attr_info, check_cb, set_cb);
    return err == -EOPNOTSUPP ? 0 : err;
}

int switchdev_handle_port_obj_add(net_device* dev, switchdev_notifier_port_obj_info* port_obj_info,
                                  switchdev_check_cb_t check_cb, switchdev_obj_add_cb_t add_cb)
{
    return switchdev_handle_port_obj(dev, port_obj_info, {check_cb, nullptr, add_cb, nullptr});
}

int switchdev_handle_port_obj_add_foreign(net_device* dev, switchdev_notifier_port_obj_info* port_obj_info,
                                          switchdev_check_cb_t check_cb,
                                          switchdev_foreign_check_cb_t foreign_dev_check_cb,
                                          switchdev_obj_add_cb_t add_cb)
{
    return switchdev_handle_port_obj(dev, port_obj_info, {check_cb, foreign_dev_check_cb, add_cb, nullptr});
}

int switchdev_handle_port_obj_del(net_device* dev, switchdev_notifier_port_obj_info* port_obj_info,
                                  switchdev_check_cb_t check_cb, switchdev_obj_del_cb_t del_cb)
{
    return switchdev_handle_port_obj(dev, port_obj_info, {check_cb, nullptr, nullptr, del_cb});
}

int switchdev_handle_port_obj_del_foreign(net_device* dev, switchdev_notifier_port_obj_info* port_obj_info,
                                          switchdev_check_cb_t check_cb,
                                          switchdev_foreign_check_cb_t foreign_dev_check_cb,
                                          switchdev_obj_del_cb_t del_cb)
{
    return switchdev_handle_port_obj(dev, port_obj_info, {check_cb, foreign_dev_check_cb, nullptr, del_cb});
}

int switchdev_handle_fdb_event_to_device(net_device* dev, unsigned long event,
                                         const switchdev_notifier_fdb_info* fdb_info, switchdev_check_cb_t check_cb,
                                         switchdev_foreign_check_cb_t foreign_dev_check_cb,
                                         switchdev_fdb_mod_cb_t mod_cb)
{
    int err = __switchdev_handle_fdb_event_to_device(dev, dev, event, fdb_info,
                                                     {check_cb, foreign_dev_check_cb, mod_cb});
    return err == -EOPNOTSUPP ? 0 : err;
}

}  // namespace orvek
