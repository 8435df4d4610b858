// The cross-chip notifier: every set-up switch of a tree has one entry on
// the tree's chain, and each event is programmed by each switch on its
// own ports: the port's own switch on the port, the others on the shared
// (CPU and DSA-link) ports that lead towards it.
//
// Shared ports keep reference-counted lists of the addresses and VLANs
// programmed on them, so that an entry several user ports or switches need
// is programmed once and removed with its last user. The lists are guarded
// by their own mutexes (addr_lists_lock, vlans_lock, a LAG's fdb_lock):
// FDB events also come from the deferred work on "dsa_ordered", without
// RTNL.
#include <orvek/device.h>
#include <orvek/dsa.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/netdevice.h>
#include <orvek/notifier.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/switchdev.h>

#include "dsa_priv.h"

namespace orvek {

namespace {

bool dsa_port_is_shared(const dsa_port* dp) { return dsa_port_is_cpu(dp) || dsa_port_is_dsa(dp); }

template <typename Fn> int dsa_switch_for_each_port(dsa_switch* ds, Fn fn)
{
    for (auto& dp : list_entries<&dsa_port::list>(&ds->dst->ports)) {
        if (dp.ds != ds)
            continue;
        if (int err = fn(&dp))
            return err;
    }
    return 0;
}

// This switch's port towards the target port, or null when it has none.
dsa_port* dsa_port_towards(dsa_switch* ds, const dsa_port* target)
{
    unsigned int port = dsa_towards_port(ds, target->ds->index, target->index);
    return port < ds->num_ports ? dsa_to_port(ds, port) : nullptr;
}

// Whether port is the one through which ds reaches its CPU port.
bool dsa_is_upstream_port(dsa_switch* ds, unsigned int port)
{
    dsa_port* dp = port < ds->num_ports ? dsa_to_port(ds, port) : nullptr;
    if (!dp || dsa_port_is_unused(dp))
        return false;
    return port == dsa_upstream_port(ds, port);
}

bool dsa_switch_is_upstream_of(dsa_switch* upstream_ds, dsa_switch* downstream_ds)
{
    if (upstream_ds == downstream_ds)
        return true;
    return dsa_is_upstream_port(downstream_ds, dsa_routing_port(downstream_ds, upstream_ds->index));
}

// Host addresses go on the port of this switch towards the target's CPU
// port, on switches between the target and its CPU port.
bool dsa_port_host_address_match(dsa_port* dp, const dsa_port* target)
{
    const dsa_port* cpu_dp = target->cpu_dp;
    if (!cpu_dp || !dsa_switch_is_upstream_of(dp->ds, target->ds))
        return false;
    return dp->index == dsa_towards_port(dp->ds, cpu_dp->ds->index, cpu_dp->index);
}

bool dsa_port_host_vlan_match(dsa_port* dp, const dsa_port* target)
{
    const dsa_port* cpu_dp = target->cpu_dp;
    if (!cpu_dp || !dsa_switch_is_upstream_of(dp->ds, target->ds))
        return false;
    return dsa_port_is_dsa(dp) || dp == cpu_dp;
}

dsa_mac_addr* dsa_mac_addr_find(list_head* addr_list, const unsigned char* addr, u16 vid, const dsa_db& db)
{
    for (auto& a : list_entries<&dsa_mac_addr::list>(addr_list))
        if (ether_addr_equal(a.addr, addr) && a.vid == vid && dsa_db_equal(&a.db, &db))
            return &a;
    return nullptr;
}

// The counted add and delete of an address on a list; program calls the
// driver.
template <typename Program>
int dsa_mac_addr_add(mutex* lock, list_head* addr_list, const unsigned char* addr, u16 vid, const dsa_db& db,
                     Program program)
{
    mutex_guard guard(lock);
    if (dsa_mac_addr* a = dsa_mac_addr_find(addr_list, addr, vid, db)) {
        refcount_inc(&a->refcount);
        return 0;
    }
    auto* a = static_cast<dsa_mac_addr*>(kzalloc(sizeof(dsa_mac_addr), GFP_KERNEL));
    if (!a)
        return -ENOMEM;
    if (int err = program()) {
        kfree(a);
        return err;
    }
    memcpy(a->addr, addr, ETH_ALEN);
    a->vid = vid;
    a->db = db;
    refcount_set(&a->refcount, 1);
    list_add_tail(&a->list, addr_list);
    return 0;
}

template <typename Program>
int dsa_mac_addr_del(mutex* lock, list_head* addr_list, const unsigned char* addr, u16 vid, const dsa_db& db,
                     Program program)
{
    mutex_guard guard(lock);
    dsa_mac_addr* a = dsa_mac_addr_find(addr_list, addr, vid, db);
    if (!a)
        return -ENOENT;
    if (!refcount_dec_and_test(&a->refcount))
        return 0;
    if (int err = program()) {
        // The hardware still has it: so does the list.
        refcount_set(&a->refcount, 1);
        return err;
    }
    list_del(&a->list);
    kfree(a);
    return 0;
}

int dsa_port_do_fdb_add(dsa_port* dp, const unsigned char* addr, u16 vid, const dsa_db& db)
{
    dsa_switch* ds = dp->ds;
    int port = int(dp->index);
    auto program = [&] { return ds->ops->port_fdb_add(ds, port, addr, vid, db); };
    if (!dsa_port_is_shared(dp))
        return program();
    return dsa_mac_addr_add(&dp->addr_lists_lock, &dp->fdbs, addr, vid, db, program);
}

int dsa_port_do_fdb_del(dsa_port* dp, const unsigned char* addr, u16 vid, const dsa_db& db)
{
    dsa_switch* ds = dp->ds;
    int port = int(dp->index);
    auto program = [&] { return ds->ops->port_fdb_del(ds, port, addr, vid, db); };
    if (!dsa_port_is_shared(dp))
        return program();
    return dsa_mac_addr_del(&dp->addr_lists_lock, &dp->fdbs, addr, vid, db, program);
}

int dsa_port_do_mdb_add(dsa_port* dp, const switchdev_obj_port_mdb* mdb, const dsa_db& db)
{
    dsa_switch* ds = dp->ds;
    int port = int(dp->index);
    auto program = [&] { return ds->ops->port_mdb_add(ds, port, mdb, db); };
    if (!dsa_port_is_shared(dp))
        return program();
    return dsa_mac_addr_add(&dp->addr_lists_lock, &dp->mdbs, mdb->addr, mdb->vid, db, program);
}

int dsa_port_do_mdb_del(dsa_port* dp, const switchdev_obj_port_mdb* mdb, const dsa_db& db)
{
    dsa_switch* ds = dp->ds;
    int port = int(dp->index);
    auto program = [&] { return ds->ops->port_mdb_del(ds, port, mdb, db); };
    if (!dsa_port_is_shared(dp))
        return program();
    return dsa_mac_addr_del(&dp->addr_lists_lock, &dp->mdbs, mdb->addr, mdb->vid, db, program);
}

int dsa_switch_do_lag_fdb_add(dsa_switch* ds, dsa_lag* lag, const unsigned char* addr, u16 vid, const dsa_db& db)
{
    return dsa_mac_addr_add(&lag->fdb_lock, &lag->fdbs, addr, vid, db,
                            [&] { return ds->ops->lag_fdb_add(ds, *lag, addr, vid, db); });
}

int dsa_switch_do_lag_fdb_del(dsa_switch* ds, dsa_lag* lag, const unsigned char* addr, u16 vid, const dsa_db& db)
{
    return dsa_mac_addr_del(&lag->fdb_lock, &lag->fdbs, addr, vid, db,
                            [&] { return ds->ops->lag_fdb_del(ds, *lag, addr, vid, db); });
}

int dsa_port_do_vlan_add(dsa_port* dp, const switchdev_obj_port_vlan* vlan, netlink_ext_ack* extack)
{
    dsa_switch* ds = dp->ds;
    int port = int(dp->index);
    if (!dsa_port_is_shared(dp))
        return ds->ops->port_vlan_add(ds, port, vlan, extack);
    // Only the flags changed: the VLAN is there already, count unchanged.
    if (vlan->changed)
        return 0;
    mutex_guard guard(&dp->vlans_lock);
    if (dsa_vlan* v = dsa_vlan_find(&dp->vlans, vlan)) {
        refcount_inc(&v->refcount);
        return 0;
    }
    auto* v = static_cast<dsa_vlan*>(kzalloc(sizeof(dsa_vlan), GFP_KERNEL));
    if (!v)
        return -ENOMEM;
    if (int err = ds->ops->port_vlan_add(ds, port, vlan, extack)) {
        kfree(v);
        return err;
    }
    v->vid = vlan->vid;
    refcount_set(&v->refcount, 1);
    list_add_tail(&v->list, &dp->vlans);
    return 0;
}

int dsa_port_do_vlan_del(dsa_port* dp, const switchdev_obj_port_vlan* vlan)
{
    dsa_switch* ds = dp->ds;
    int port = int(dp->index);
    if (!dsa_port_is_shared(dp))
        return ds->ops->port_vlan_del(ds, port, vlan);
    mutex_guard guard(&dp->vlans_lock);
    dsa_vlan* v = dsa_vlan_find(&dp->vlans, vlan);
    if (!v)
        return -ENOENT;
    if (!refcount_dec_and_test(&v->refcount))
        return 0;
    if (int err = ds->ops->port_vlan_del(ds, port, vlan)) {
        refcount_set(&v->refcount, 1);
        return err;
    }
    list_del(&v->list);
    kfree(v);
    return 0;
}

// ---- Handlers -----------------------------------------------------------------------------------

int dsa_switch_ageing_time(dsa_switch* ds, dsa_ageing_time_event_info* info)
{
    unsigned int ageing_time = info->ageing_time;
    if (ds->ageing_time_min && ageing_time < ds->ageing_time_min)
        return -ERANGE;
    if (ds->ageing_time_max && ageing_time > ds->ageing_time_max)
        return -ERANGE;
    // Several bridges on one switch: the fastest ageing wins.
    dsa_switch_for_each_port(ds, [&](dsa_port* dp) {
        if (dp->ageing_time && dp->ageing_time < ageing_time)
            ageing_time = dp->ageing_time;
        return 0;
    });
    return ds->ops->set_ageing_time ? ds->ops->set_ageing_time(ds, ageing_time) : 0;
}

int dsa_switch_bridge_join(dsa_switch* ds, dsa_bridge_event_info* info)
{
    const dsa_port* dp = info->dp;
    if (dp->ds == ds) {
        if (!ds->ops->port_bridge_join)
            return -EOPNOTSUPP;
        return ds->ops->port_bridge_join(ds, int(dp->index), info->bridge, &info->tx_fwd_offload, info->extack);
    }
    if (ds->ops->crosschip_bridge_join)
        return ds->ops->crosschip_bridge_join(ds, int(dp->ds->dst->index), int(dp->ds->index), int(dp->index),
                                              info->bridge, info->extack);
    return 0;
}

int dsa_switch_bridge_leave(dsa_switch* ds, dsa_bridge_event_info* info)
{
    const dsa_port* dp = info->dp;
    if (dp->ds == ds && ds->ops->port_bridge_leave)
        ds->ops->port_bridge_leave(ds, int(dp->index), info->bridge);
    if (dp->ds != ds && ds->ops->crosschip_bridge_leave)
        ds->ops->crosschip_bridge_leave(ds, int(dp->ds->dst->index), int(dp->ds->index), int(dp->index),
                                        info->bridge);
    return 0;
}

int dsa_switch_fdb(dsa_switch* ds, dsa_fdb_event_info* info, bool add)
{
    if (add ? !ds->ops->port_fdb_add : !ds->ops->port_fdb_del)
        return -EOPNOTSUPP;
    dsa_port* dp = dsa_port_towards(ds, info->dp);
    if (!dp)
        return 0;
    return add ? dsa_port_do_fdb_add(dp, info->addr, info->vid, info->db)
               : dsa_port_do_fdb_del(dp, info->addr, info->vid, info->db);
}

int dsa_switch_host_fdb(dsa_switch* ds, dsa_fdb_event_info* info, bool add)
{
    if (add ? !ds->ops->port_fdb_add : !ds->ops->port_fdb_del)
        return -EOPNOTSUPP;
    return dsa_switch_for_each_port(ds, [&](dsa_port* dp) {
        if (!dsa_port_host_address_match(dp, info->dp))
            return 0;
        // A CPU port in a LAG: the address goes on the LAG.
        if (dsa_port_is_cpu(dp) && info->dp->cpu_port_in_lag)
            return add ? dsa_switch_do_lag_fdb_add(ds, dp->lag, info->addr, info->vid, info->db)
                       : dsa_switch_do_lag_fdb_del(ds, dp->lag, info->addr, info->vid, info->db);
        return add ? dsa_port_do_fdb_add(dp, info->addr, info->vid, info->db)
                   : dsa_port_do_fdb_del(dp, info->addr, info->vid, info->db);
    });
}

int dsa_switch_lag_fdb(dsa_switch* ds, dsa_lag_fdb_event_info* info, bool add)
{
    if (add ? !ds->ops->lag_fdb_add : !ds->ops->lag_fdb_del)
        return -EOPNOTSUPP;
    bool offloads = false;
    dsa_switch_for_each_port(ds, [&](dsa_port* dp) {
        offloads |= dp->lag && dp->lag->dev == info->lag->dev;
        return 0;
    });
    if (!offloads)
        return 0;
    return add ? dsa_switch_do_lag_fdb_add(ds, info->lag, info->addr, info->vid, info->db)
               : dsa_switch_do_lag_fdb_del(ds, info->lag, info->addr, info->vid, info->db);
}

int dsa_switch_lag_change(dsa_switch* ds, dsa_lag_event_info* info)
{
    const dsa_port* dp = info->dp;
    if (dp->ds == ds)
        return ds->ops->port_lag_change ? ds->ops->port_lag_change(ds, int(dp->index)) : 0;
    return ds->ops->crosschip_lag_change ? ds->ops->crosschip_lag_change(ds, int(dp->ds->index), int(dp->index))
                                         : 0;
}

int dsa_switch_lag_join(dsa_switch* ds, dsa_lag_event_info* info)
{
    const dsa_port* dp = info->dp;
    if (dp->ds == ds) {
        if (!ds->ops->port_lag_join)
            return -EOPNOTSUPP;
        return ds->ops->port_lag_join(ds, int(dp->index), info->lag, info->info, info->extack);
    }
    if (!ds->ops->crosschip_lag_join)
        return -EOPNOTSUPP;
    return ds->ops->crosschip_lag_join(ds, int(dp->ds->index), int(dp->index), info->lag, info->info, info->extack);
}

int dsa_switch_lag_leave(dsa_switch* ds, dsa_lag_event_info* info)
{
    const dsa_port* dp = info->dp;
    if (dp->ds == ds) {
        if (!ds->ops->port_lag_leave)
            return -EOPNOTSUPP;
        return ds->ops->port_lag_leave(ds, int(dp->index), info->lag);
    }
    if (!ds->ops->crosschip_lag_leave)
        return -EOPNOTSUPP;
    return ds->ops->crosschip_lag_leave(ds, int(dp->ds->index), int(dp->index), info->lag);
}

int dsa_switch_mdb(dsa_switch* ds, dsa_mdb_event_info* info, bool add)
{
    if (add ? !ds->ops->port_mdb_add : !ds->ops->port_mdb_del)
        return -EOPNOTSUPP;
    dsa_port* dp = dsa_port_towards(ds, info->dp);
    if (!dp)
        return 0;
    return add ? dsa_port_do_mdb_add(dp, info->mdb, info->db) : dsa_port_do_mdb_del(dp, info->mdb, info->db);
}

int dsa_switch_host_mdb(dsa_switch* ds, dsa_mdb_event_info* info, bool add)
{
    if (add ? !ds->ops->port_mdb_add : !ds->ops->port_mdb_del)
        return -EOPNOTSUPP;
    return dsa_switch_for_each_port(ds, [&](dsa_port* dp) {
        if (!dsa_port_host_address_match(dp, info->dp))
            return 0;
        return add ? dsa_port_do_mdb_add(dp, info->mdb, info->db) : dsa_port_do_mdb_del(dp, info->mdb, info->db);
    });
}

// VLANs go on the target and on every DSA link of a switch (user VLANs),
// or on the ports towards the CPU port (host VLANs).
int dsa_switch_vlan(dsa_switch* ds, dsa_vlan_event_info* info, bool add, bool host)
{
    if (add ? !ds->ops->port_vlan_add : !ds->ops->port_vlan_del)
        return -EOPNOTSUPP;
    return dsa_switch_for_each_port(ds, [&](dsa_port* dp) {
        bool match = host ? dsa_port_host_vlan_match(dp, info->dp) : dsa_port_is_dsa(dp) || dp == info->dp;
        if (!match)
            return 0;
        return add ? dsa_port_do_vlan_add(dp, info->vlan, info->extack) : dsa_port_do_vlan_del(dp, info->vlan);
    });
}

int dsa_switch_mtu(dsa_switch* ds, dsa_mtu_event_info* info)
{
    if (!ds->ops->port_change_mtu)
        return -EOPNOTSUPP;
    return dsa_switch_for_each_port(ds, [&](dsa_port* dp) {
        if (dp != info->dp && !dsa_port_is_shared(dp))
            return 0;
        return ds->ops->port_change_mtu(ds, int(dp->index), info->mtu);
    });
}

int dsa_switch_change_tag_proto(dsa_switch* ds, dsa_tag_proto_event_info* info)
{
    const dsa_device_ops* tag_ops = info->tag_ops;
    if (!ds->ops->change_tag_protocol)
        return -EOPNOTSUPP;
    ASSERT_RTNL();
    if (int err = ds->ops->change_tag_protocol(ds, tag_ops->proto))
        return err;
    dsa_switch_for_each_port(ds, [&](dsa_port* dp) {
        if (dsa_port_is_cpu(dp))
            dsa_port_set_tag_protocol(dp, tag_ops);
        return 0;
    });
    // The user devices' head room and MTU follow the new tag.
    dsa_switch_for_each_port(ds, [&](dsa_port* dp) {
        if (dsa_port_is_user(dp) && dp->netdev) {
            dsa_slave_setup_tagger(dp->netdev);
            dsa_slave_change_mtu(dp->netdev, int(dp->netdev->mtu));
        }
        return 0;
    });
    return 0;
}

int dsa_switch_connect_tag_proto(dsa_switch* ds, dsa_tag_proto_event_info* info)
{
    const dsa_device_ops* tag_ops = info->tag_ops;
    if (tag_ops->connect)
        if (int err = tag_ops->connect(ds))
            return err;
    if (!ds->ops->connect_tag_protocol)
        return -EOPNOTSUPP;
    int err = ds->ops->connect_tag_protocol(ds, tag_ops->proto);
    if (err && tag_ops->disconnect)
        tag_ops->disconnect(ds);
    return err;
}

int dsa_switch_disconnect_tag_proto(dsa_switch* ds, dsa_tag_proto_event_info* info)
{
    const dsa_device_ops* tag_ops = info->tag_ops;
    // Nothing to undo when the tagger never connected to this switch.
    if (ds->tagger_data && tag_ops->disconnect)
        tag_ops->disconnect(ds);
    return 0;
}

int dsa_switch_master_state_change(dsa_switch* ds, dsa_conduit_state_event_info* info)
{
    if (ds->ops->master_state_change)
        ds->ops->master_state_change(ds, info->master, info->operational);
    return 0;
}

int dsa_switch_event_dispatch(dsa_switch* ds, unsigned long event, void* info)
{
    switch (event) {
    case DSA_NOTIFIER_AGEING_TIME:
        return dsa_switch_ageing_time(ds, static_cast<dsa_ageing_time_event_info*>(info));
    case DSA_NOTIFIER_BRIDGE_JOIN:
        return dsa_switch_bridge_join(ds, static_cast<dsa_bridge_event_info*>(info));
    case DSA_NOTIFIER_BRIDGE_LEAVE:
        return dsa_switch_bridge_leave(ds, static_cast<dsa_bridge_event_info*>(info));
    case DSA_NOTIFIER_FDB_ADD:
    case DSA_NOTIFIER_FDB_DEL:
        return dsa_switch_fdb(ds, static_cast<dsa_fdb_event_info*>(info), event == DSA_NOTIFIER_FDB_ADD);
    case DSA_NOTIFIER_HOST_FDB_ADD:
    case DSA_NOTIFIER_HOST_FDB_DEL:
        return dsa_switch_host_fdb(ds, static_cast<dsa_fdb_event_info*>(info), event == DSA_NOTIFIER_HOST_FDB_ADD);
    case DSA_NOTIFIER_LAG_FDB_ADD:
    case DSA_NOTIFIER_LAG_FDB_DEL:
        return dsa_switch_lag_fdb(ds, static_cast<dsa_lag_fdb_event_info*>(info), event == DSA_NOTIFIER_LAG_FDB_ADD);
    case DSA_NOTIFIER_LAG_CHANGE:
        return dsa_switch_lag_change(ds, static_cast<dsa_lag_event_info*>(info));
    case DSA_NOTIFIER_LAG_JOIN:
        return dsa_switch_lag_join(ds, static_cast<dsa_lag_event_info*>(info));
    case DSA_NOTIFIER_LAG_LEAVE:
        return dsa_switch_lag_leave(ds, static_cast<dsa_lag_event_info*>(info));
    case DSA_NOTIFIER_MDB_ADD:
    case DSA_NOTIFIER_MDB_DEL:
        return dsa_switch_mdb(ds, static_cast<dsa_mdb_event_info*>(info), event == DSA_NOTIFIER_MDB_ADD);
    case DSA_NOTIFIER_HOST_MDB_ADD:
    case DSA_NOTIFIER_HOST_MDB_DEL:
        return dsa_switch_host_mdb(ds, static_cast<dsa_mdb_event_info*>(info), event == DSA_NOTIFIER_HOST_MDB_ADD);
    case DSA_NOTIFIER_VLAN_ADD:
    case DSA_NOTIFIER_VLAN_DEL:
        return dsa_switch_vlan(ds, static_cast<dsa_vlan_event_info*>(info), event == DSA_NOTIFIER_VLAN_ADD, false);
    case DSA_NOTIFIER_HOST_VLAN_ADD:
    case DSA_NOTIFIER_HOST_VLAN_DEL:
        return dsa_switch_vlan(ds, static_cast<dsa_vlan_event_info*>(info), event == DSA_NOTIFIER_HOST_VLAN_ADD,
                               true);
    case DSA_NOTIFIER_MTU:
        return dsa_switch_mtu(ds, static_cast<dsa_mtu_event_info*>(info));
    case DSA_NOTIFIER_TAG_PROTO:
        return dsa_switch_change_tag_proto(ds, static_cast<dsa_tag_proto_event_info*>(info));
    case DSA_NOTIFIER_TAG_PROTO_CONNECT:
        return dsa_switch_connect_tag_proto(ds, static_cast<dsa_tag_proto_event_info*>(info));
    case DSA_NOTIFIER_TAG_PROTO_DISCONNECT:
        return dsa_switch_disconnect_tag_proto(ds, static_cast<dsa_tag_proto_event_info*>(info));
    case DSA_NOTIFIER_TAG_8021Q_VLAN_ADD:
        return dsa_switch_tag_8021q_vlan_add(ds, static_cast<dsa_tag_8021q_event_info*>(info));
    case DSA_NOTIFIER_TAG_8021Q_VLAN_DEL:
        return dsa_switch_tag_8021q_vlan_del(ds, static_cast<dsa_tag_8021q_event_info*>(info));
    case DSA_NOTIFIER_CONDUIT_STATE_CHANGE:
        return dsa_switch_master_state_change(ds, static_cast<dsa_conduit_state_event_info*>(info));
    default:
        return -EOPNOTSUPP;
    }
}

}  // namespace

dsa_vlan* dsa_vlan_find(list_head* vlan_list, const switchdev_obj_port_vlan* vlan)
{
    for (auto& v : list_entries<&dsa_vlan::list>(vlan_list))
        if (v.vid == vlan->vid)
            return &v;
    return nullptr;
}

int dsa_switch_event(notifier_block* nb, unsigned long event, void* info)
{
    dsa_switch* ds = container_of(nb, dsa_switch, nb);
    return notifier_from_errno(dsa_switch_event_dispatch(ds, event, info));
}

int dsa_tree_notify(dsa_switch_tree* dst, unsigned long e, void* v)
{
    return notifier_to_errno(raw_notifier_call_chain(&dst->nh, e, v));
}

int dsa_broadcast(unsigned long e, void* v)
{
    for (auto& dst : list_entries<&dsa_switch_tree::list>(&dsa_tree_list))
        if (int err = dsa_tree_notify(&dst, e, v))
            return err;
    return 0;
}

int dsa_switch_register_notifier(dsa_switch* ds)
{
    ds->nb.notifier_call = dsa_switch_event;
    return raw_notifier_chain_register(&ds->dst->nh, &ds->nb);
}

void dsa_switch_unregister_notifier(dsa_switch* ds)
{
    int err = raw_notifier_chain_unregister(&ds->dst->nh, &ds->nb);
    if (err)
        dev_err(ds->dev, "failed to unregister notifier (%d)\n", err);
}

}  // namespace orvek
