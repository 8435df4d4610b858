// Traffic-control offload of user devices: DSA binds one block callback per
// user device and hook, turns matchall mirror and police rules into the
// switch driver's mirror and policer calls, hands flower rules to the driver
// unchanged, gives flow tables to the conduit and every other request to
// the driver's generic hook. Called by the packet scheduler under RTNL or
// its block lock; the lists here are changed only there.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/flow_offload.h>
#include <orvek/netlink.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

#include "dsa_priv.h"

namespace orvek {

namespace {

// The block callbacks DSA has bound, for the busy test at bind time.
LIST_HEAD(dsa_slave_block_cb_list);

// The cookie is what ties a destroy request to the entry made when the rule was added; the result
// is null if this device has no such rule.
dsa_mall_tc_entry* dsa_slave_mall_tc_entry_find(net_device* dev, unsigned long cookie)
{
    for (auto& entry : list_entries<&dsa_mall_tc_entry::list>(&dsa_slave_priv_of(dev)->mall_tc_list))
        if (entry.cookie == cookie)
            return &entry;
    return nullptr;
}

// Drivers report statistics of the default kind only: immediate or delayed
// as they choose.
bool flow_action_basic_hw_stats_check(const flow_action_entry& act, netlink_ext_ack* extack)
{
    // Zero means the caller never chose a kind: it warns once, then fails the test below as well.
    if (act.hw_stats == 0)
        WARN_ON_ONCE(true);
    // Both bits must be set. A rule that asks for immediate statistics alone, or delayed alone, is
    // refused, because that choice is the driver's.
    if ((act.hw_stats & (FLOW_ACTION_HW_STATS_IMMEDIATE | FLOW_ACTION_HW_STATS_DELAYED)) !=
        (FLOW_ACTION_HW_STATS_IMMEDIATE | FLOW_ACTION_HW_STATS_DELAYED)) {
        nl_set_err_msg(extack, "dsa_core: Driver supports only default HW stats type \"any\"");
        return false;
    }
    return true;
}

// The entry is filled first, as the driver gets a pointer to its mirror part, and joins
// mall_tc_list only after the driver accepts it. A refused rule therefore leaves nothing behind
// for a later destroy to find.
int dsa_slave_add_cls_matchall_mirred(net_device* dev, tc_cls_matchall_offload* cls, bool ingress)
{
    netlink_ext_ack* extack = cls->common.extack;
    dsa_port* dp = dsa_slave_to_port(dev);
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_mirror_add)
        return -EOPNOTSUPP;
    // Entry 0 is the whole action list, as dsa_slave_add_cls_matchall lets through rules with
    // exactly one action.
    const flow_action_entry& act = cls->rule->action.entries[0];
    if (!flow_action_basic_hw_stats_check(act, extack))
        return -EOPNOTSUPP;
    if (!act.dev)
        return -EINVAL;
    // The target's port index is read below from its DSA private data, which only a user device
    // has.
    if (!dsa_slave_dev_check(act.dev))
        return -EOPNOTSUPP;

    auto* entry = static_cast<dsa_mall_tc_entry*>(kzalloc(sizeof(dsa_mall_tc_entry), GFP_KERNEL));
    if (!entry)
        return -ENOMEM;
    entry->cookie = cls->cookie;
    entry->type = DSA_PORT_MALL_MIRROR;
    entry->mirror.to_local_port = u8(dsa_slave_to_port(act.dev)->index);
    entry->mirror.ingress = ingress;
    int err = ds->ops->port_mirror_add(ds, int(dp->index), &entry->mirror, ingress, extack);
    if (err) {
        kfree(entry);
        return err;
    }
    list_add_tail(&entry->list, &dsa_slave_priv_of(dev)->mall_tc_list);
    return 0;
}

// Follows the same steps as the mirror case, but for ingress only and with one policer per port.
int dsa_slave_add_cls_matchall_police(net_device* dev, tc_cls_matchall_offload* cls, bool ingress)
{
    netlink_ext_ack* extack = cls->common.extack;
    dsa_port* dp = dsa_slave_to_port(dev);
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_policer_add) {
        nl_set_err_msg(extack, "dsa_core: Policing offload not implemented");
        return -EOPNOTSUPP;
    }
    if (!ingress) {
        nl_set_err_msg(extack, "dsa_core: Only supported on ingress qdisc");
        return -EOPNOTSUPP;
    }
    const flow_action_entry& act = cls->rule->action.entries[0];
    if (!flow_action_basic_hw_stats_check(act, extack))
        return -EOPNOTSUPP;
    // The delete hook gets nothing but the port number, so two policers on a port could not be
    // told apart. The cookie is not compared: the old police rule must be destroyed before another
    // is added.
    for (auto& other : list_entries<&dsa_mall_tc_entry::list>(&dsa_slave_priv_of(dev)->mall_tc_list))
        if (other.type == DSA_PORT_MALL_POLICER) {
            nl_set_err_msg(extack, "dsa_core: Only one port policer allowed");
            return -EEXIST;
        }

    auto* entry = static_cast<dsa_mall_tc_entry*>(kzalloc(sizeof(dsa_mall_tc_entry), GFP_KERNEL));
    if (!entry)
        return -ENOMEM;
    entry->cookie = cls->cookie;
    entry->type = DSA_PORT_MALL_POLICER;
    // Burst and rate are copied because the entry stays on the list after the request is over.
    entry->policer.burst = act.police.burst;
    entry->policer.rate_bytes_per_sec = act.police.rate_bytes_ps;
    int err = ds->ops->port_policer_add(ds, int(dp->index), &entry->policer);
    if (err) {
        kfree(entry);
        return err;
    }
    list_add_tail(&entry->list, &dsa_slave_priv_of(dev)->mall_tc_list);
    return 0;
}

// Chooses by the single action. A mirror rule must match all protocols, since the driver's mirror
// call has no argument for one; a mirror rule for IPv4 alone fits neither branch and gets
// -EOPNOTSUPP.
int dsa_slave_add_cls_matchall(net_device* dev, tc_cls_matchall_offload* cls, bool ingress)
{
    const flow_action& action = cls->rule->action;
    if (action.num_entries != 1)
        return -EOPNOTSUPP;
    if (cls->common.protocol == cpu_to_be16(ETH_P_ALL) && action.entries[0].id == FLOW_ACTION_MIRRED)
        return dsa_slave_add_cls_matchall_mirred(dev, cls, ingress);
    if (action.entries[0].id == FLOW_ACTION_POLICE)
        return dsa_slave_add_cls_matchall_police(dev, cls, ingress);
    return -EOPNOTSUPP;
}

// An unknown cookie is ignored, as a rule that failed to be added has no entry to undo. The entry
// is unlinked first but freed last, because the mirror hook still reads it in between.
void dsa_slave_del_cls_matchall(net_device* dev, tc_cls_matchall_offload* cls)
{
    dsa_mall_tc_entry* entry = dsa_slave_mall_tc_entry_find(dev, cls->cookie);
    if (!entry)
        return;
    dsa_port* dp = dsa_slave_to_port(dev);
    dsa_switch* ds = dp->ds;
    list_del(&entry->list);
    switch (entry->type) {
    case DSA_PORT_MALL_MIRROR:
        // The delete hooks are optional; the entry is dropped with or without one.
        if (ds->ops->port_mirror_del)
            ds->ops->port_mirror_del(ds, int(dp->index), &entry->mirror);
        break;
    case DSA_PORT_MALL_POLICER:
        if (ds->ops->port_policer_del)
            ds->ops->port_policer_del(ds, int(dp->index));
        break;
    default: WARN_ON(true);
    }
    kfree(entry);
}

// Only rules on chain 0 are taken. Destroy returns 0 even if no entry matched.
int dsa_slave_setup_tc_cls_matchall(net_device* dev, tc_cls_matchall_offload* cls, bool ingress)
{
    if (cls->common.chain_index)
        return -EOPNOTSUPP;
    switch (cls->command) {
    case TC_CLSMATCHALL_REPLACE: return dsa_slave_add_cls_matchall(dev, cls, ingress);
    case TC_CLSMATCHALL_DESTROY: dsa_slave_del_cls_matchall(dev, cls); return 0;
    default: return -EOPNOTSUPP;
    }
}

// Keeps no entry of its own for a flower rule. op stays null both for an unknown command and for a
// hook the driver lacks, so one test below covers both.
int dsa_slave_setup_tc_cls_flower(net_device* dev, flow_cls_offload* cls, bool ingress)
{
    dsa_port* dp = dsa_slave_to_port(dev);
    dsa_switch* ds = dp->ds;
    int port = int(dp->index);
    int (*op)(dsa_switch*, int, flow_cls_offload*, bool) = nullptr;
    switch (cls->command) {
    case FLOW_CLS_REPLACE: op = ds->ops->cls_flower_add; break;
    case FLOW_CLS_DESTROY: op = ds->ops->cls_flower_del; break;
    case FLOW_CLS_STATS: op = ds->ops->cls_flower_stats; break;
    }
    if (!op)
        return -EOPNOTSUPP;
    return op(ds, port, cls, ingress);
}

// Common body of the two bound callbacks; cb_priv is the user device given at bind time.
// NETIF_F_HW_TC is tested on each request, so a change of the feature takes effect without a new
// bind.
int dsa_slave_setup_tc_block_cb(int type, void* type_data, void* cb_priv, bool ingress)
{
    auto* dev = static_cast<net_device*>(cb_priv);
    if (!(dev->features & NETIF_F_HW_TC))
        return -EOPNOTSUPP;
    switch (type) {
    case TC_SETUP_CLSFLOWER:
        return dsa_slave_setup_tc_cls_flower(dev, static_cast<flow_cls_offload*>(type_data), ingress);
    case TC_SETUP_CLSMATCHALL:
        return dsa_slave_setup_tc_cls_matchall(dev, static_cast<tc_cls_matchall_offload*>(type_data), ingress);
    default: return -EOPNOTSUPP;
    }
}

int dsa_slave_setup_tc_block(net_device* dev, flow_block_offload* f)
{
    flow_setup_cb_t cb;
    // A bound callback is not told its direction, so the binder type is turned into a choice of
    // callback here.
    if (f->binder_type == FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS)
        cb = dsa_slave_setup_tc_block_cb_ig;
    else if (f->binder_type == FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS)
        cb = dsa_slave_setup_tc_block_cb_eg;
    else
        return -EOPNOTSUPP;

    // The device serves both as the identity in the busy test and as cb_priv. Since the callbacks
    // differ, ingress and egress of one device can be bound together; the final false allows binds
    // other than ingress.
    return flow_block_cb_setup_simple(f, &dsa_slave_block_cb_list, cb, dev, dev, false);
}

// Hands the request on with its type and data unchanged but with the conduit as the device, so the
// conduit's own driver answers it.
int dsa_slave_setup_ft(net_device* dev, int type, void* type_data)
{
    net_device* conduit = dsa_slave_to_master(dev);
    if (!conduit->netdev_ops->ndo_setup_tc)
        return -EOPNOTSUPP;
    return conduit->netdev_ops->ndo_setup_tc(conduit, type, type_data);
}

}  // namespace

// Bound for clsact ingress; supplies the direction that the callback signature lacks.
int dsa_slave_setup_tc_block_cb_ig(int type, void* type_data, void* cb_priv)
{
    return dsa_slave_setup_tc_block_cb(type, type_data, cb_priv, true);
}

// The egress twin, through which a police rule is refused and a mirror rule reaches the driver
// with ingress false.
int dsa_slave_setup_tc_block_cb_eg(int type, void* type_data, void* cb_priv)
{
    return dsa_slave_setup_tc_block_cb(type, type_data, cb_priv, false);
}

// Blocks and flow tables are settled in the switch, and their errors are returned without trying
// port_setup_tc. Other types go to that hook with the type and data untouched, so the driver
// decides which it knows.
int dsa_slave_setup_tc(net_device* dev, int type, void* type_data)
{
    switch (type) {
    case TC_SETUP_BLOCK: return dsa_slave_setup_tc_block(dev, static_cast<flow_block_offload*>(type_data));
    case TC_SETUP_FT: return dsa_slave_setup_ft(dev, type, type_data);
    default: break;
    }
    dsa_port* dp = dsa_slave_to_port(dev);
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_setup_tc)
        return -EOPNOTSUPP;
    return ds->ops->port_setup_tc(ds, int(dp->index), type, type_data);
}

}  // namespace orvek
