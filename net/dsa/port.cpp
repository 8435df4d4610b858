// Port operations of the port layer that the tree and the notifier use:
// the CPU port's tagger, STP state with fast ageing, enable and disable;
// addresses, VLANs and MRP objects of a port as cross-chip events or
// driver calls.
#include <orvek/dsa.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/if_vlan.h>
#include <orvek/jiffies.h>
#include <orvek/netlink.h>
#include <orvek/phylink.h>
#include <orvek/rtnetlink.h>
#include <orvek/switchdev.h>

#include "dsa_priv.h"

namespace orvek {

namespace {

// The bridge's learning flag among the bridge-port flags.
constexpr u32 DSA_BR_LEARNING = 1u << 5;

constexpr u8 BR_STATE_DISABLED = 0, BR_STATE_LISTENING = 1, BR_STATE_LEARNING = 2, BR_STATE_FORWARDING = 3,
             BR_STATE_BLOCKING = 4;

bool dsa_port_can_configure_learning(const dsa_port* dp)
{
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_bridge_flags || !ds->ops->port_pre_bridge_flags)
        return false;
    switchdev_brport_flags flags = {.val = 0, .mask = DSA_BR_LEARNING};
    return ds->ops->port_pre_bridge_flags(ds, int(dp->index), flags, nullptr) == 0;
}

// The device the port is a bridge port through: its LAG or its user
// device; none while standalone.
net_device* dsa_port_to_bridge_port(const dsa_port* dp)
{
    if (!dp->bridge)
        return nullptr;
    return dp->lag ? dp->lag->dev : dp->netdev;
}

void dsa_port_set_state_now(dsa_port* dp, u8 state, bool do_fast_age)
{
    int err = dsa_port_set_state(dp, state, do_fast_age);
    if (err && err != -EOPNOTSUPP)
        dev_err(dp->ds->dev, "port %d failed to set STP state %u: %pe\n", dp->index, state, ERR_PTR<void>(err));
}

}  // namespace

void dsa_port_set_tag_protocol(dsa_port* cpu_dp, const dsa_device_ops* tag_ops)
{
    cpu_dp->rcv = tag_ops->rcv;
    cpu_dp->tag_ops = tag_ops;
}

void dsa_port_fast_age(const dsa_port* dp)
{
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_fast_age)
        return;
    ds->ops->port_fast_age(ds, int(dp->index));
    net_device* brport_dev = dsa_port_to_bridge_port(dp);
    if (!brport_dev)
        return;
    switchdev_notifier_fdb_info info{};
    info.vid = 0;
    call_switchdev_notifiers(SWITCHDEV_FDB_FLUSH_TO_BRIDGE, brport_dev, &info.info, nullptr);
}

int dsa_port_set_state(dsa_port* dp, u8 state, bool do_fast_age)
{
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_stp_state_set)
        return -EOPNOTSUPP;
    ds->ops->port_stp_state_set(ds, int(dp->index), state);
    if (!dsa_port_can_configure_learning(dp) || (do_fast_age && dp->learning)) {
        // Addresses learned while forwarding go when the port stops.
        bool was_learning = dp->stp_state == BR_STATE_LEARNING || dp->stp_state == BR_STATE_FORWARDING;
        bool stops = state == BR_STATE_DISABLED || state == BR_STATE_LISTENING || state == BR_STATE_BLOCKING;
        if (was_learning && stops)
            dsa_port_fast_age(dp);
    }
    dp->stp_state = state;
    return 0;
}

int dsa_port_enable_rt(dsa_port* dp, phy_device* phy)
{
    dsa_switch* ds = dp->ds;
    if (ds->ops->port_enable)
        if (int err = ds->ops->port_enable(ds, int(dp->index), phy))
            return err;
    if (!dp->bridge)
        dsa_port_set_state_now(dp, BR_STATE_FORWARDING, false);
    if (dp->pl)
        phylink_start(dp->pl);
    return 0;
}

int dsa_port_enable(dsa_port* dp, phy_device* phy)
{
    rtnl_lock();
    int err = dsa_port_enable_rt(dp, phy);
    rtnl_unlock();
    return err;
}

void dsa_port_disable_rt(dsa_port* dp)
{
    dsa_switch* ds = dp->ds;
    if (dp->pl)
        phylink_stop(dp->pl);
    if (!dp->bridge)
        dsa_port_set_state_now(dp, BR_STATE_DISABLED, false);
    if (ds->ops->port_disable)
        ds->ops->port_disable(ds, int(dp->index));
}

void dsa_port_disable(dsa_port* dp)
{
    rtnl_lock();
    dsa_port_disable_rt(dp);
    rtnl_unlock();
}

}  // namespace orvek

// ---- Addresses, VLANs and MRP of a port -------------------------------------------------------

namespace orvek {

namespace {

// The database of a bridged port's entries: its bridge; without FDB
// isolation every bridge shares database 0, for reference counting.
dsa_db dsa_port_bridge_db(const dsa_port* dp)
{
    dsa_db db{};
    db.type = DSA_DB_BRIDGE;
    db.bridge = *dp->bridge;
    if (!dp->ds->fdb_isolation)
        db.bridge.num = 0;
    return db;
}

dsa_db dsa_port_own_db(const dsa_port* dp)
{
    dsa_db db{};
    db.type = DSA_DB_PORT;
    db.dp = dp;
    return db;
}

int dsa_port_fdb_notify(const dsa_port* dp, unsigned long e, const unsigned char* addr, u16 vid, const dsa_db& db)
{
    dsa_fdb_event_info info = {.dp = dp, .addr = addr, .vid = vid, .db = db};
    return dsa_tree_notify(dp->ds->dst, e, &info);
}

int dsa_port_mdb_notify(const dsa_port* dp, unsigned long e, const switchdev_obj_port_mdb* mdb, const dsa_db& db)
{
    dsa_mdb_event_info info = {.dp = dp, .mdb = mdb, .db = db};
    return dsa_tree_notify(dp->ds->dst, e, &info);
}

int dsa_port_vlan_notify(const dsa_port* dp, unsigned long e, const switchdev_obj_port_vlan* vlan,
                         netlink_ext_ack* extack)
{
    dsa_vlan_event_info info = {.dp = dp, .vlan = vlan, .extack = extack};
    return dsa_tree_notify(dp->ds->dst, e, &info);
}

int dsa_port_lag_fdb_notify(const dsa_port* dp, unsigned long e, const unsigned char* addr, u16 vid)
{
    dsa_lag_fdb_event_info info = {.lag = dp->lag, .addr = addr, .vid = vid, .db = dsa_port_bridge_db(dp)};
    return dsa_tree_notify(dp->ds->dst, e, &info);
}

}  // namespace

int dsa_port_fdb_add(dsa_port* dp, const unsigned char* addr, u16 vid)
{
    return dsa_port_fdb_notify(dp, DSA_NOTIFIER_FDB_ADD, addr, vid, dsa_port_bridge_db(dp));
}

int dsa_port_fdb_del(dsa_port* dp, const unsigned char* addr, u16 vid)
{
    return dsa_port_fdb_notify(dp, DSA_NOTIFIER_FDB_DEL, addr, vid, dsa_port_bridge_db(dp));
}

int dsa_port_standalone_host_fdb_add(dsa_port* dp, const unsigned char* addr, u16 vid)
{
    return dsa_port_fdb_notify(dp, DSA_NOTIFIER_HOST_FDB_ADD, addr, vid, dsa_port_own_db(dp));
}

int dsa_port_standalone_host_fdb_del(dsa_port* dp, const unsigned char* addr, u16 vid)
{
    return dsa_port_fdb_notify(dp, DSA_NOTIFIER_HOST_FDB_DEL, addr, vid, dsa_port_own_db(dp));
}

int dsa_port_bridge_host_fdb_add(dsa_port* dp, const unsigned char* addr, u16 vid)
{
    net_device* master = dsa_port_to_master(dp);
    if (master->priv_flags & IFF_UNICAST_FLT)
        if (int err = dev_uc_add(master, addr))
            return err;
    return dsa_port_fdb_notify(dp, DSA_NOTIFIER_HOST_FDB_ADD, addr, vid, dsa_port_bridge_db(dp));
}

int dsa_port_bridge_host_fdb_del(dsa_port* dp, const unsigned char* addr, u16 vid)
{
    net_device* master = dsa_port_to_master(dp);
    if (master->priv_flags & IFF_UNICAST_FLT)
        if (int err = dev_uc_del(master, addr))
            return err;
    return dsa_port_fdb_notify(dp, DSA_NOTIFIER_HOST_FDB_DEL, addr, vid, dsa_port_bridge_db(dp));
}

int dsa_port_lag_fdb_add(dsa_port* dp, const unsigned char* addr, u16 vid)
{
    return dsa_port_lag_fdb_notify(dp, DSA_NOTIFIER_LAG_FDB_ADD, addr, vid);
}

int dsa_port_lag_fdb_del(dsa_port* dp, const unsigned char* addr, u16 vid)
{
    return dsa_port_lag_fdb_notify(dp, DSA_NOTIFIER_LAG_FDB_DEL, addr, vid);
}

int dsa_port_mdb_add(const dsa_port* dp, const switchdev_obj_port_mdb* mdb)
{
    return dsa_port_mdb_notify(dp, DSA_NOTIFIER_MDB_ADD, mdb, dsa_port_bridge_db(dp));
}

int dsa_port_mdb_del(const dsa_port* dp, const switchdev_obj_port_mdb* mdb)
{
    return dsa_port_mdb_notify(dp, DSA_NOTIFIER_MDB_DEL, mdb, dsa_port_bridge_db(dp));
}

int dsa_port_standalone_host_mdb_add(const dsa_port* dp, const switchdev_obj_port_mdb* mdb)
{
    return dsa_port_mdb_notify(dp, DSA_NOTIFIER_HOST_MDB_ADD, mdb, dsa_port_own_db(dp));
}

int dsa_port_standalone_host_mdb_del(const dsa_port* dp, const switchdev_obj_port_mdb* mdb)
{
    return dsa_port_mdb_notify(dp, DSA_NOTIFIER_HOST_MDB_DEL, mdb, dsa_port_own_db(dp));
}

int dsa_port_bridge_host_mdb_add(const dsa_port* dp, const switchdev_obj_port_mdb* mdb)
{
    if (int err = dev_mc_add(dsa_port_to_master(dp), mdb->addr))
        return err;
    return dsa_port_mdb_notify(dp, DSA_NOTIFIER_HOST_MDB_ADD, mdb, dsa_port_bridge_db(dp));
}

int dsa_port_bridge_host_mdb_del(const dsa_port* dp, const switchdev_obj_port_mdb* mdb)
{
    if (int err = dev_mc_del(dsa_port_to_master(dp), mdb->addr))
        return err;
    return dsa_port_mdb_notify(dp, DSA_NOTIFIER_HOST_MDB_DEL, mdb, dsa_port_bridge_db(dp));
}

int dsa_port_vlan_add(dsa_port* dp, const switchdev_obj_port_vlan* vlan, netlink_ext_ack* extack)
{
    return dsa_port_vlan_notify(dp, DSA_NOTIFIER_VLAN_ADD, vlan, extack);
}

int dsa_port_vlan_del(dsa_port* dp, const switchdev_obj_port_vlan* vlan)
{
    return dsa_port_vlan_notify(dp, DSA_NOTIFIER_VLAN_DEL, vlan, nullptr);
}

// The conduit filters the VID whether the switches took it or leave it to
// software; the caller still learns which.
int dsa_port_host_vlan_add(dsa_port* dp, const switchdev_obj_port_vlan* vlan, netlink_ext_ack* extack)
{
    int err = dsa_port_vlan_notify(dp, DSA_NOTIFIER_HOST_VLAN_ADD, vlan, extack);
    if (err && err != -EOPNOTSUPP)
        return err;
    vlan_vid_add(dsa_port_to_master(dp), cpu_to_be16(ETH_P_8021Q), vlan->vid);
    return err;
}

int dsa_port_host_vlan_del(dsa_port* dp, const switchdev_obj_port_vlan* vlan)
{
    int err = dsa_port_vlan_notify(dp, DSA_NOTIFIER_HOST_VLAN_DEL, vlan, nullptr);
    if (err && err != -EOPNOTSUPP)
        return err;
    vlan_vid_del(dsa_port_to_master(dp), cpu_to_be16(ETH_P_8021Q), vlan->vid);
    return err;
}

int dsa_port_mtu_change(dsa_port* dp, int new_mtu)
{
    dsa_mtu_event_info info = {.dp = dp, .mtu = new_mtu};
    return dsa_tree_notify(dp->ds->dst, DSA_NOTIFIER_MTU, &info);
}

int dsa_port_tag_8021q_vlan_add(dsa_port* dp, u16 vid, bool broadcast)
{
    dsa_tag_8021q_event_info info = {.dp = dp, .vid = vid};
    if (broadcast)
        return dsa_broadcast(DSA_NOTIFIER_TAG_8021Q_VLAN_ADD, &info);
    return dsa_tree_notify(dp->ds->dst, DSA_NOTIFIER_TAG_8021Q_VLAN_ADD, &info);
}

void dsa_port_tag_8021q_vlan_del(dsa_port* dp, u16 vid, bool broadcast)
{
    dsa_tag_8021q_event_info info = {.dp = dp, .vid = vid};
    int err = broadcast ? dsa_broadcast(DSA_NOTIFIER_TAG_8021Q_VLAN_DEL, &info)
                        : dsa_tree_notify(dp->ds->dst, DSA_NOTIFIER_TAG_8021Q_VLAN_DEL, &info);
    if (err)
        dev_err(dp->ds->dev, "port %d failed to notify tag_8021q VLAN %d deletion: %pe\n", dp->index, vid,
                ERR_PTR<void>(err));
}

int dsa_port_fdb_dump(dsa_port* dp, dsa_fdb_dump_cb_t cb, void* data)
{
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_fdb_dump)
        return -EOPNOTSUPP;
    return ds->ops->port_fdb_dump(ds, int(dp->index), cb, data);
}

int dsa_port_mrp_add(const dsa_port* dp, const switchdev_obj_mrp* mrp)
{
    dsa_switch* ds = dp->ds;
    return ds->ops->port_mrp_add ? ds->ops->port_mrp_add(ds, int(dp->index), mrp) : -EOPNOTSUPP;
}

int dsa_port_mrp_del(const dsa_port* dp, const switchdev_obj_mrp* mrp)
{
    dsa_switch* ds = dp->ds;
    return ds->ops->port_mrp_del ? ds->ops->port_mrp_del(ds, int(dp->index), mrp) : -EOPNOTSUPP;
}

int dsa_port_mrp_add_ring_role(const dsa_port* dp, const switchdev_obj_ring_role_mrp* mrp)
{
    dsa_switch* ds = dp->ds;
    return ds->ops->port_mrp_add_ring_role ? ds->ops->port_mrp_add_ring_role(ds, int(dp->index), mrp)
                                           : -EOPNOTSUPP;
}

int dsa_port_mrp_del_ring_role(const dsa_port* dp, const switchdev_obj_ring_role_mrp* mrp)
{
    dsa_switch* ds = dp->ds;
    return ds->ops->port_mrp_del_ring_role ? ds->ops->port_mrp_del_ring_role(ds, int(dp->index), mrp)
                                           : -EOPNOTSUPP;
}

void dsa_port_set_host_flood(dsa_port* dp, bool uc, bool mc)
{
    dsa_switch* ds = dp->ds;
    if (ds->ops->port_set_host_flood)
        ds->ops->port_set_host_flood(ds, int(dp->index), uc, mc);
}

}  // namespace orvek

// ---- Bridge-port flags, ageing and MST of a port -----------------------------------------------

namespace orvek {

namespace {

bool dsa_port_supports_mst(const dsa_port* dp)
{
    const dsa_switch_ops* ops = dp->ds->ops;
    return ops->vlan_msti_set && ops->port_mst_state_set && ops->port_vlan_fast_age &&
           dsa_port_can_configure_learning(dp);
}

}  // namespace

int dsa_port_pre_bridge_flags(const dsa_port* dp, switchdev_brport_flags flags, netlink_ext_ack* extack)
{
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_pre_bridge_flags)
        return -EINVAL;
    return ds->ops->port_pre_bridge_flags(ds, int(dp->index), flags, extack);
}

int dsa_port_bridge_flags(dsa_port* dp, switchdev_brport_flags flags, netlink_ext_ack* extack)
{
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_bridge_flags)
        return -EOPNOTSUPP;
    if (int err = ds->ops->port_bridge_flags(ds, int(dp->index), flags, extack))
        return err;
    if (flags.mask & DSA_BR_LEARNING) {
        bool learning = flags.val & DSA_BR_LEARNING;
        if (learning == bool(dp->learning))
            return 0;
        // Addresses learned so far go when learning stops on a port that
        // learns.
        if (!learning && (dp->stp_state == BR_STATE_LEARNING || dp->stp_state == BR_STATE_FORWARDING))
            dsa_port_fast_age(dp);
        dp->learning = learning;
    }
    return 0;
}

int dsa_port_ageing_time(dsa_port* dp, unsigned long ageing_clock)
{
    unsigned long ageing_jiffies = clock_t_to_jiffies(ageing_clock);
    unsigned int ageing_time = jiffies_to_msecs(ageing_jiffies);
    dsa_ageing_time_event_info info = {.ageing_time = ageing_time};
    int err = dsa_tree_notify(dp->ds->dst, DSA_NOTIFIER_AGEING_TIME, &info);
    if (err)
        return err;
    dp->ageing_time = ageing_time;
    return 0;
}

int dsa_port_mst_enable(dsa_port* dp, bool on, netlink_ext_ack* extack)
{
    if (on && !dsa_port_supports_mst(dp)) {
        nl_set_err_msg(extack, "dsa_core: Hardware does not support MST");
        return -EINVAL;
    }
    return 0;
}

int dsa_port_vlan_msti(dsa_port* dp, const switchdev_vlan_msti* msti)
{
    dsa_switch* ds = dp->ds;
    if (!ds->ops->vlan_msti_set)
        return -EOPNOTSUPP;
    dsa_bridge bridge = *dp->bridge;
    return ds->ops->vlan_msti_set(ds, bridge, msti);
}

bool dsa_port_skip_vlan_configuration(const dsa_port* dp)
{
    const dsa_switch* ds = dp->ds;
    if (!dp->bridge)
        return false;
    bool filtering = ds->vlan_filtering_is_global ? ds->vlan_filtering : dp->vlan_filtering;
    return !ds->configure_vlan_while_not_filtering && !filtering;
}

}  // namespace orvek
