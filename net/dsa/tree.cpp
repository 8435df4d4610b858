// The switch trees: the list of trees and their references, routing
// between switches, bridge numbers, the LAG table and the look-ups over
// every port of a tree.
//
// Locking: the list of trees and every tree's port list change under the
// registration mutex (dsa2_mutex); the look-ups here run under it or under
// RTNL, which the registration also takes before it changes a port's
// bridge or LAG. The bridge-number bitmap changes with atomic bit
// operations.
#include <orvek/export.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/dsa.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/etherdevice.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/slab.h>
#include <orvek/switchdev.h>

#include "dsa_priv.h"

namespace orvek {

LIST_HEAD(dsa_tree_list);
DEFINE_MUTEX(dsa2_mutex);

namespace {

// Bit n: bridge number n in use; bit 0 is never used.
unsigned long dsa_fwd_offloading_bridges;

}  // namespace

// ---- Trees --------------------------------------------------------------------------------------

dsa_switch_tree* dsa_tree_find(unsigned int index)
{
    for (auto& dst : list_entries<&dsa_switch_tree::list>(&dsa_tree_list))
        if (dst.index == index)
            return &dst;
    return nullptr;
}

dsa_switch_tree* dsa_tree_touch(unsigned int index)
{
    if (dsa_switch_tree* dst = dsa_tree_find(index)) {
        refcount_inc(&dst->refcount);
        return dst;
    }
    auto* dst = static_cast<dsa_switch_tree*>(kzalloc(sizeof(dsa_switch_tree), GFP_KERNEL));
    if (!dst)
        return nullptr;
    dst->index = index;
    INIT_LIST_HEAD(&dst->rtable);
    INIT_LIST_HEAD(&dst->ports);
    dst->nh.head = nullptr;
    INIT_LIST_HEAD(&dst->list);
    list_add_tail(&dst->list, &dsa_tree_list);
    refcount_set(&dst->refcount, 1);
    return dst;
}

void dsa_tree_get(dsa_switch_tree* dst) { refcount_inc(&dst->refcount); }

void dsa_tree_put(dsa_switch_tree* dst)
{
    if (!refcount_dec_and_test(&dst->refcount))
        return;
    if (dst->tag_ops)
        dsa_tag_driver_put(dst->tag_ops);
    list_del(&dst->list);
    kfree(dst);
}

dsa_switch* dsa_switch_find(int tree_index, int sw_index)
{
    for (auto& dst : list_entries<&dsa_switch_tree::list>(&dsa_tree_list)) {
        if (int(dst.index) != tree_index)
            continue;
        for (auto& dp : list_entries<&dsa_port::list>(&dst.ports))
            if (int(dp.ds->index) == sw_index)
                return dp.ds;
    }
    return nullptr;
}
EXPORT_SYMBOL(dsa_switch_find);

// ---- Routing ------------------------------------------------------------------------------------

unsigned int dsa_routing_port(dsa_switch* ds, unsigned int device)
{
    for (auto& dl : list_entries<&dsa_link::list>(&ds->dst->rtable))
        if (dl.dp->ds == ds && dl.link_dp->ds->index == device)
            return dl.dp->index;
    return ds->num_ports;
}

unsigned int dsa_towards_port(dsa_switch* ds, unsigned int device, unsigned int port)
{
    return device == ds->index ? port : dsa_routing_port(ds, device);
}

unsigned int dsa_upstream_port(dsa_switch* ds, unsigned int port)
{
    dsa_port* dp = dsa_to_port(ds, port);
    dsa_port* cpu_dp = dp->cpu_dp;
    if (!cpu_dp)
        return port;
    return dsa_towards_port(ds, cpu_dp->ds->index, cpu_dp->index);
}

// ---- Bridges and LAGs ---------------------------------------------------------------------------

namespace {

// The number a bridge device already has on some port of some tree, or 0.
unsigned int dsa_bridge_num_find(const net_device* bridge_dev)
{
    for (auto& dst : list_entries<&dsa_switch_tree::list>(&dsa_tree_list))
        for (auto& dp : list_entries<&dsa_port::list>(&dst.ports))
            if (dp.bridge && dp.bridge->dev == bridge_dev && dp.bridge->num)
                return dp.bridge->num;
    return 0;
}

}  // namespace

unsigned int dsa_bridge_num_get(const net_device* bridge_dev, int max)
{
    if (!max)
        return 0;
    if (unsigned int num = dsa_bridge_num_find(bridge_dev))
        return num;
    // Numbers run from 1 up to the switch's highest (and the bitmap's).
    unsigned int limit = unsigned(max) < BITS_PER_LONG - 1 ? unsigned(max) : BITS_PER_LONG - 1;
    for (unsigned int num = 1; num <= limit; num++)
        if (!test_and_set_bit(num, &dsa_fwd_offloading_bridges))
            return num;
    return 0;
}

void dsa_bridge_num_put(const net_device* bridge_dev, unsigned int bridge_num)
{
    clear_bit(bridge_num, &dsa_fwd_offloading_bridges);
}

dsa_bridge* dsa_tree_bridge_find(dsa_switch_tree* dst, const net_device* br)
{
    for (auto& dp : list_entries<&dsa_port::list>(&dst->ports))
        if (dp.bridge && dp.bridge->dev == br)
            return dp.bridge;
    return nullptr;
}

void dsa_lag_map(dsa_switch_tree* dst, dsa_lag* lag)
{
    for (unsigned int id = 1; id <= dst->lags_len; id++) {
        if (!dst->lags[id - 1]) {
            dst->lags[id - 1] = lag;
            lag->id = id;
            return;
        }
    }
    // Every id is taken: the LAG stays in software (id 0); nothing fails.
}

void dsa_lag_unmap(dsa_switch_tree* dst, dsa_lag* lag)
{
    for (unsigned int id = 1; id <= dst->lags_len; id++) {
        if (dst->lags[id - 1] == lag) {
            dst->lags[id - 1] = nullptr;
            lag->id = 0;
            return;
        }
    }
}

dsa_lag* dsa_tree_lag_find(dsa_switch_tree* dst, const net_device* lag_dev)
{
    for (auto& dp : list_entries<&dsa_port::list>(&dst->ports))
        if (dp.lag && dp.lag->dev == lag_dev)
            return dp.lag;
    return nullptr;
}

// ---- Databases ----------------------------------------------------------------------------------

bool dsa_db_equal(const dsa_db* a, const dsa_db* b)
{
    if (a->type != b->type)
        return false;
    switch (a->type) {
    case DSA_DB_PORT:
        return a->dp == b->dp;
    case DSA_DB_LAG:
        return a->lag.dev == b->lag.dev;
    case DSA_DB_BRIDGE:
        return a->bridge.num == b->bridge.num;
    default:
        WARN_ON(1);
        return false;
    }
}

namespace {

bool dsa_addr_present_in_other_db(dsa_port* dp, mutex* lock, list_head* list, const unsigned char* addr, u16 vid,
                                  const dsa_db& db)
{
    mutex_guard guard(lock);
    for (auto& a : list_entries<&dsa_mac_addr::list>(list))
        if (ether_addr_equal(a.addr, addr) && a.vid == vid && a.db.type == db.type && !dsa_db_equal(&a.db, &db))
            return true;
    return false;
}

}  // namespace

bool dsa_fdb_present_in_other_db(dsa_switch* ds, int port, const unsigned char* addr, u16 vid, dsa_db db)
{
    dsa_port* dp = dsa_to_port(ds, unsigned(port));
    return dsa_addr_present_in_other_db(dp, &dp->addr_lists_lock, &dp->fdbs, addr, vid, db);
}
EXPORT_SYMBOL(dsa_fdb_present_in_other_db);

bool dsa_mdb_present_in_other_db(dsa_switch* ds, int port, const switchdev_obj_port_mdb* mdb, dsa_db db)
{
    dsa_port* dp = dsa_to_port(ds, unsigned(port));
    return dsa_addr_present_in_other_db(dp, &dp->addr_lists_lock, &dp->mdbs, mdb->addr, mdb->vid, db);
}
EXPORT_SYMBOL(dsa_mdb_present_in_other_db);

// The conduit named by the "ethernet" phandle of the tree's first CPU
// port, with a reference the caller drops; null when there is none.
net_device* dsa_tree_find_first_master(dsa_switch_tree* dst)
{
    for (auto& dp : list_entries<&dsa_port::list>(&dst->ports)) {
        if (!dsa_port_is_cpu(&dp))
            continue;
        device_node* ethernet = dp.dn ? of_parse_phandle(dp.dn, "ethernet", 0) : nullptr;
        if (!ethernet)
            return nullptr;
        net_device* master = of_find_net_device_by_node(ethernet);
        of_node_put(ethernet);
        if (!master)
            return nullptr;
        // One device reference for the caller, not the look-up's object
        // reference as well.
        dev_hold(master);
        put_device(&master->dev);
        return master;
    }
    return nullptr;
}

// ---- Conduit state ------------------------------------------------------------------------------

bool dsa_port_master_is_operational(const dsa_port* dp)
{
    return dsa_port_is_cpu(dp) && dp->conduit_admin_up && dp->conduit_oper_up;
}

namespace {

// Records one of the conduit's two states; the switches hear when the
// conduit's usability changed. A LAG conduit is not tracked.
template <typename Set>
void dsa_tree_master_state_set(dsa_switch_tree* dst, net_device* master, Set set)
{
    if (dsa_master_is_lag(master))
        return;
    auto* cpu_dp = static_cast<dsa_port*>(master->dsa_ptr);
    bool was = dsa_port_master_is_operational(cpu_dp);
    set(cpu_dp);
    bool now = dsa_port_master_is_operational(cpu_dp);
    if (was == now)
        return;
    dsa_conduit_state_event_info info = {.master = master, .operational = now};
    dsa_tree_notify(dst, DSA_NOTIFIER_CONDUIT_STATE_CHANGE, &info);
}

}  // namespace

void dsa_tree_master_admin_state_change(dsa_switch_tree* dst, net_device* master, bool up)
{
    dsa_tree_master_state_set(dst, master, [up](dsa_port* dp) { dp->conduit_admin_up = up; });
}

void dsa_tree_master_oper_state_change(dsa_switch_tree* dst, net_device* master, bool up)
{
    dsa_tree_master_state_set(dst, master, [up](dsa_port* dp) { dp->conduit_oper_up = up; });
}

// ---- User devices -------------------------------------------------------------------------------

dsa_port* dsa_port_from_netdev(net_device* netdev)
{
    if (!netdev || !dsa_slave_dev_check(netdev))
        return ERR_PTR<dsa_port>(-ENODEV);
    return dsa_slave_to_port(netdev);
}
EXPORT_SYMBOL(dsa_port_from_netdev);

}  // namespace orvek
