// Port operations of the port layer that the tree and the notifier use:
// the CPU port's tagger, STP state with fast ageing, enable and disable;
// addresses, VLANs and MRP objects of a port as cross-chip events or
// driver calls.
#include <orvek/dsa.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/find.h>
#include <orvek/if_vlan.h>
#include <orvek/jiffies.h>
#include <orvek/netlink.h>
#include <orvek/phylink.h>
#include <orvek/rtnetlink.h>
#include <orvek/if_bridge.h>
#include <orvek/slab.h>
#include <orvek/switchdev.h>

#include "dsa_priv.h"

namespace orvek {

namespace {

// The bridge's learning flag among the bridge-port flags.
constexpr u32 DSA_BR_LEARNING = 1u << 5;

// Asks the driver by a dry run: a request to clear the learning flag goes to the pre-flags check,
// and 0 means the driver would accept it. Both operations must exist, since a check without the
// setter could not change the flag.
bool dsa_port_can_configure_learning(const dsa_port* dp)
{
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_bridge_flags || !ds->ops->port_pre_bridge_flags)
        return false;
    // The mask names the flag in question and val its wanted value, so this reads as "learning
    // off" and says nothing about the other flags. No extack is passed because a refusal here is
    // an answer, not an error for the user.
    switchdev_brport_flags flags = {.val = 0, .mask = DSA_BR_LEARNING};
    return ds->ops->port_pre_bridge_flags(ds, int(dp->index), flags, nullptr) == 0;
}

// For callers that return nothing. A driver without an STP operation is normal and stays quiet;
// other failures go to the log, as they have nowhere else to go.
void dsa_port_set_state_now(dsa_port* dp, u8 state, bool do_fast_age)
{
    int err = dsa_port_set_state(dp, state, do_fast_age);
    if (err && err != -EOPNOTSUPP)
        dev_err(dp->ds->dev, "port %d failed to set STP state %u: %pe\n", dp->index, state, ERR_PTR<void>(err));
}

}  // namespace

// The receive hook is a copy of the one in tag_ops, so the two fields must change together;
// setting tag_ops alone would leave frames parsed by the previous tagger.
void dsa_port_set_tag_protocol(dsa_port* cpu_dp, const dsa_device_ops* tag_ops)
{
    cpu_dp->rcv = tag_ops->rcv;
    cpu_dp->tag_ops = tag_ops;
}

// Flushes the hardware first and the bridge's view after it, so that the bridge does not keep
// addresses the port has forgotten. A port with no bridge port is done after the hardware step,
// and a driver without the operation skips both.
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
    // VID 0 asks for a flush that is not tied to one VLAN; dsa_port_vlan_fast_age passes a real
    // VID for the narrow case.
    info.vid = 0;
    call_switchdev_notifiers(SWITCHDEV_FDB_FLUSH_TO_BRIDGE, brport_dev, &info.info, nullptr);
}

// Sets the state in hardware, flushes if the port stops learning, then records the state. The
// state operation returns nothing, so -EOPNOTSUPP is the one error a caller can see.
int dsa_port_set_state(dsa_port* dp, u8 state, bool do_fast_age)
{
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_stp_state_set)
        return -EOPNOTSUPP;
    ds->ops->port_stp_state_set(ds, int(dp->index), state);
    // A driver that cannot turn learning off may have learned addresses whatever dp->learning
    // says, so do_fast_age is ignored for it. Otherwise the flush needs both the caller's wish and
    // a port that learns.
    if (!dsa_port_can_configure_learning(dp) || (do_fast_age && dp->learning)) {
        // Addresses learned while forwarding go when the port stops.
        bool was_learning = dp->stp_state == BR_STATE_LEARNING || dp->stp_state == BR_STATE_FORWARDING;
        // Forwarding to blocking flushes; learning to forwarding does not, as the port goes on
        // learning, and neither does blocking to disabled, as nothing was being learned.
        bool stops = state == BR_STATE_DISABLED || state == BR_STATE_LISTENING || state == BR_STATE_BLOCKING;
        if (was_learning && stops)
            dsa_port_fast_age(dp);
    }
    // Stored last: the comparison above needs the old state, and dsa_port_bridge_flags later reads
    // this field to decide on its own flush.
    dp->stp_state = state;
    return 0;
}

// The caller holds the RTNL lock; dsa_port_enable is the variant that takes it. A driver error
// returns before the STP state or the link is touched.
int dsa_port_enable_rt(dsa_port* dp, phy_device* phy)
{
    dsa_switch* ds = dp->ds;
    if (ds->ops->port_enable)
        if (int err = ds->ops->port_enable(ds, int(dp->index), phy))
            return err;
    // A standalone port has no bridge to drive its STP state, so it is opened here. A bridged port
    // keeps the state its bridge gives it.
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

// Undoes dsa_port_enable_rt in reverse order, also under the RTNL lock: the link stops first, then
// forwarding, and the driver shuts the port down last.
void dsa_port_disable_rt(dsa_port* dp)
{
    dsa_switch* ds = dp->ds;
    if (dp->pl)
        phylink_stop(dp->pl);
    // As on enabling, the state is touched for a standalone port; a bridged one is left to its
    // bridge.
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
    // The port must be bridged, as dp->bridge is dereferenced without a test.
    dsa_db db{};
    db.type = DSA_DB_BRIDGE;
    db.bridge = *dp->bridge;
    // Changes the number in the copy; the shared bridge object keeps its real one.
    if (!dp->ds->fdb_isolation)
        db.bridge.num = 0;
    return db;
}

// A standalone port's database is named by the port itself, so this works without a bridge and
// keeps the port's entries apart from those of a bridge.
dsa_db dsa_port_own_db(const dsa_port* dp)
{
    dsa_db db{};
    db.type = DSA_DB_PORT;
    db.dp = dp;
    return db;
}

// The event record lives on this stack frame and holds addr by pointer, so handlers must be done
// with both when the notifier returns. Its result is handed back unchanged. The MDB, VLAN and LAG
// helpers below work the same way.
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

// Needs a port that is in a LAG and bridged at once: the LAG goes into the event by pointer, and
// the database comes from the bridge.
int dsa_port_lag_fdb_notify(const dsa_port* dp, unsigned long e, const unsigned char* addr, u16 vid)
{
    dsa_lag_fdb_event_info info = {.lag = dp->lag, .addr = addr, .vid = vid, .db = dsa_port_bridge_db(dp)};
    return dsa_tree_notify(dp->ds->dst, e, &info);
}

}  // namespace

// For bridged ports, since the database is built from dp->bridge. Deletion builds it the same way,
// so both sides name the same entry.
int dsa_port_fdb_add(dsa_port* dp, const unsigned char* addr, u16 vid)
{
    return dsa_port_fdb_notify(dp, DSA_NOTIFIER_FDB_ADD, addr, vid, dsa_port_bridge_db(dp));
}

int dsa_port_fdb_del(dsa_port* dp, const unsigned char* addr, u16 vid)
{
    return dsa_port_fdb_notify(dp, DSA_NOTIFIER_FDB_DEL, addr, vid, dsa_port_bridge_db(dp));
}

// Uses the port's own database, so it also works with no bridge. Unlike the bridge variant it
// leaves the conduit's address filter alone.
int dsa_port_standalone_host_fdb_add(dsa_port* dp, const unsigned char* addr, u16 vid)
{
    return dsa_port_fdb_notify(dp, DSA_NOTIFIER_HOST_FDB_ADD, addr, vid, dsa_port_own_db(dp));
}

int dsa_port_standalone_host_fdb_del(dsa_port* dp, const unsigned char* addr, u16 vid)
{
    return dsa_port_fdb_notify(dp, DSA_NOTIFIER_HOST_FDB_DEL, addr, vid, dsa_port_own_db(dp));
}

// An address the bridge wants delivered to the host has to pass the conduit as well as the
// switches. If the conduit refuses it, the error returns before a switch is told.
int dsa_port_bridge_host_fdb_add(dsa_port* dp, const unsigned char* addr, u16 vid)
{
    net_device* master = dsa_port_to_master(dp);
    // A conduit without this flag does no unicast filtering of its own, so there is no filter
    // entry to add.
    if (master->priv_flags & IFF_UNICAST_FLT)
        if (int err = dev_uc_add(master, addr))
            return err;
    return dsa_port_fdb_notify(dp, DSA_NOTIFIER_HOST_FDB_ADD, addr, vid, dsa_port_bridge_db(dp));
}

// Must test the same flag as the add, or the conduit's address references would no longer balance.
// The conduit comes first here too, and its error ends the removal.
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

// Like the unicast standalone variant: the port's own database, and no change to the conduit's
// filter.
int dsa_port_standalone_host_mdb_add(const dsa_port* dp, const switchdev_obj_port_mdb* mdb)
{
    return dsa_port_mdb_notify(dp, DSA_NOTIFIER_HOST_MDB_ADD, mdb, dsa_port_own_db(dp));
}

int dsa_port_standalone_host_mdb_del(const dsa_port* dp, const switchdev_obj_port_mdb* mdb)
{
    return dsa_port_mdb_notify(dp, DSA_NOTIFIER_HOST_MDB_DEL, mdb, dsa_port_own_db(dp));
}

// The multicast address goes to the conduit without a flag test, unlike unicast, and
// dsa_port_bridge_host_mdb_del takes it off the same way. An error from the conduit keeps the
// event from being sent.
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
    // With -EOPNOTSUPP the conduit still gets the VID and the caller still gets -EOPNOTSUPP; with
    // -ENOMEM, for example, the conduit is left alone.
    if (err && err != -EOPNOTSUPP)
        return err;
    vlan_vid_add(dsa_port_to_master(dp), cpu_to_be16(ETH_P_8021Q), vlan->vid);
    return err;
}

int dsa_port_host_vlan_del(dsa_port* dp, const switchdev_obj_port_vlan* vlan)
{
    int err = dsa_port_vlan_notify(dp, DSA_NOTIFIER_HOST_VLAN_DEL, vlan, nullptr);
    // The same rule as on adding, so a VID that went to the conduit despite -EOPNOTSUPP also comes
    // off it.
    if (err && err != -EOPNOTSUPP)
        return err;
    vlan_vid_del(dsa_port_to_master(dp), cpu_to_be16(ETH_P_8021Q), vlan->vid);
    return err;
}

// Sent as an event through the tree rather than as a driver call on this switch, because frames of
// the port can cross other switches on their way to the CPU.
int dsa_port_mtu_change(dsa_port* dp, int new_mtu)
{
    dsa_mtu_event_info info = {.dp = dp, .mtu = new_mtu};
    return dsa_tree_notify(dp->ds->dst, DSA_NOTIFIER_MTU, &info);
}

// With broadcast set the event goes out through dsa_broadcast instead of the notifier of the
// port's own tree. Deletion must use the same choice to reach the same switches.
int dsa_port_tag_8021q_vlan_add(dsa_port* dp, u16 vid, bool broadcast)
{
    dsa_tag_8021q_event_info info = {.dp = dp, .vid = vid};
    if (broadcast)
        return dsa_broadcast(DSA_NOTIFIER_TAG_8021Q_VLAN_ADD, &info);
    return dsa_tree_notify(dp->ds->dst, DSA_NOTIFIER_TAG_8021Q_VLAN_ADD, &info);
}

// Returns nothing, so a failed deletion is reported in the log.
void dsa_port_tag_8021q_vlan_del(dsa_port* dp, u16 vid, bool broadcast)
{
    dsa_tag_8021q_event_info info = {.dp = dp, .vid = vid};
    int err = broadcast ? dsa_broadcast(DSA_NOTIFIER_TAG_8021Q_VLAN_DEL, &info)
                        : dsa_tree_notify(dp->ds->dst, DSA_NOTIFIER_TAG_8021Q_VLAN_DEL, &info);
    if (err)
        dev_err(dp->ds->dev, "port %d failed to notify tag_8021q VLAN %d deletion: %pe\n", dp->index, vid,
                ERR_PTR<void>(err));
}

// The driver calls cb for the entries it finds, with data passed through untouched, and its result
// is returned as it is.
int dsa_port_fdb_dump(dsa_port* dp, dsa_fdb_dump_cb_t cb, void* data)
{
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_fdb_dump)
        return -EOPNOTSUPP;
    return ds->ops->port_fdb_dump(ds, int(dp->index), cb, data);
}

// MRP goes straight to the port's own driver, with no cross-chip event. A driver without the
// operation gives -EOPNOTSUPP, so the caller can tell missing support from a failure; the three
// functions below follow the same pattern.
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

// Optional for a driver: without the operation the call does nothing, and the caller is not told.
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

// MST needs more than a per-instance port state: VLANs must map to instances, and one VLAN must be
// flushable, since dsa_port_set_mst_state does that when an instance stops. Learning must be
// configurable because that flush relies on dp->learning being true to the hardware.
bool dsa_port_supports_mst(const dsa_port* dp)
{
    const dsa_switch_ops* ops = dp->ds->ops;
    return ops->vlan_msti_set && ops->port_mst_state_set && ops->port_vlan_fast_age &&
           dsa_port_can_configure_learning(dp);
}

}  // namespace

// A missing check gives -EINVAL, which refuses the flags outright, while dsa_port_bridge_flags
// gives -EOPNOTSUPP, which the join and leave paths tolerate.
int dsa_port_pre_bridge_flags(const dsa_port* dp, switchdev_brport_flags flags, netlink_ext_ack* extack)
{
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_pre_bridge_flags)
        return -EINVAL;
    return ds->ops->port_pre_bridge_flags(ds, int(dp->index), flags, extack);
}

// The driver goes first, so a refused change leaves dp->learning as it was. Learning is the one
// flag remembered here, because later flush decisions depend on it.
int dsa_port_bridge_flags(dsa_port* dp, switchdev_brport_flags flags, netlink_ext_ack* extack)
{
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_bridge_flags)
        return -EOPNOTSUPP;
    if (int err = ds->ops->port_bridge_flags(ds, int(dp->index), flags, extack))
        return err;
    // The value counts where the mask has the bit. A request with mask 1u << 6 leaves learning
    // alone although its val has bit 5 clear.
    if (flags.mask & DSA_BR_LEARNING) {
        bool learning = flags.val & DSA_BR_LEARNING;
        if (learning == bool(dp->learning))
            return 0;
        // Addresses learned so far go when learning stops on a port that
        // learns.
        if (!learning && (dp->stp_state == BR_STATE_LEARNING || dp->stp_state == BR_STATE_FORWARDING))
            dsa_port_fast_age(dp);
        // Recorded after the flush and after the driver agreed, so dp->learning follows what the
        // hardware does.
        dp->learning = learning;
    }
    return 0;
}

// The bridge's time comes in clock_t ticks and the switches take milliseconds, with jiffies as the
// step between. With ticks of 10 ms, 30000 becomes 300000 ms, or five minutes.
int dsa_port_ageing_time(dsa_port* dp, unsigned long ageing_clock)
{
    unsigned long ageing_jiffies = clock_t_to_jiffies(ageing_clock);
    unsigned int ageing_time = jiffies_to_msecs(ageing_jiffies);
    dsa_ageing_time_event_info info = {.ageing_time = ageing_time};
    // The switch programs the fastest of its ports' times: this port's own
    // counts with its new value, or a raised time would never get past its
    // old one. A refused time leaves the old value.
    const unsigned int old = dp->ageing_time;
    dp->ageing_time = ageing_time;
    int err = dsa_tree_notify(dp->ds->dst, DSA_NOTIFIER_AGEING_TIME, &info);
    if (err)
        dp->ageing_time = old;
    return err;
}

// A check alone: nothing is programmed, and turning MST off is accepted on a port whose hardware
// lacks it.
int dsa_port_mst_enable(dsa_port* dp, bool on, netlink_ext_ack* extack)
{
    if (on && !dsa_port_supports_mst(dp)) {
        nl_set_err_msg(extack, "dsa_core: Hardware does not support MST");
        return -EINVAL;
    }
    return 0;
}

// Flushes what the port learned in one VLAN; the bridge hears of it.
int dsa_port_vlan_fast_age(const dsa_port* dp, u16 vid)
{
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_vlan_fast_age)
        return -EOPNOTSUPP;
    // The driver flushes before the bridge is told, and a failure returns early, so the bridge
    // does not drop entries the hardware still holds.
    int err = ds->ops->port_vlan_fast_age(ds, int(dp->index), vid);
    if (err)
        return err;
    if (net_device* brport_dev = dsa_port_to_bridge_port(dp)) {
        switchdev_notifier_fdb_info info{};
        info.vid = vid;
        call_switchdev_notifiers(SWITCHDEV_FDB_FLUSH_TO_BRIDGE, brport_dev, &info.info, nullptr);
    }
    return 0;
}

// Sets the port's state in one spanning tree instance and flushes that instance's VLANs when the
// port stops learning there. It follows dsa_port_set_state, but the old state comes from the
// bridge because the port stores no state per instance.
int dsa_port_set_mst_state(dsa_port* dp, const switchdev_mst_state* state, netlink_ext_ack* extack)
{
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_mst_state_set)
        return -EOPNOTSUPP;
    net_device* brport_dev = dsa_port_to_bridge_port(dp);
    if (!brport_dev)
        return -EINVAL;
    // Read before the driver call, while the bridge can still tell what the port was doing; the
    // flush decision below compares it with the new state.
    u8 prev_state;
    int err = br_mst_get_state(brport_dev, state->msti, &prev_state);
    if (err)
        return err;
    err = ds->ops->port_mst_state_set(ds, int(dp->index), state);
    if (err)
        return err;
    bool was_learning = prev_state == BR_STATE_LEARNING || prev_state == BR_STATE_FORWARDING;
    bool stops = state->state == BR_STATE_DISABLED || state->state == BR_STATE_LISTENING ||
                 state->state == BR_STATE_BLOCKING;
    // Three conditions must meet: learning is on, the instance was learning, and the new state
    // stops it. Forwarding to blocking with learning off has nothing to flush.
    if (!dp->learning || !was_learning || !stops)
        return 0;
    // What was learned in the instance's VLANs goes with it; a failure
    // leaves stale entries to age out, so the state change still stands.
    unsigned long vids[BITS_TO_LONGS(VLAN_N_VID)] = {};
    // Fills the bitmap with the VLANs mapped to this instance. If VIDs 10 and 20 belong to it,
    // bits 10 and 20 are set and the loop flushes those two. The port must be bridged, as
    // dp->bridge is read here.
    err = br_mst_get_info(dp->bridge->dev, state->msti, vids);
    if (!err) {
        unsigned int vid;
        for_each_set_bit(vid, vids, VLAN_N_VID) {
            // The first failure ends the loop, so later VLANs keep their entries until they age
            // out. It reaches the user as a message, not as an error code.
            err = dsa_port_vlan_fast_age(dp, u16(vid));
            if (err)
                break;
        }
    }
    if (err)
        nl_set_err_msg(extack, "dsa_core: Unable to flush associated VLANs");
    return 0;
}

// The mapping belongs to a bridge on a switch, not to a port, so the driver gets the switch and a
// local copy of the bridge. The port must be bridged.
int dsa_port_vlan_msti(dsa_port* dp, const switchdev_vlan_msti* msti)
{
    dsa_switch* ds = dp->ds;
    if (!ds->ops->vlan_msti_set)
        return -EOPNOTSUPP;
    dsa_bridge bridge = *dp->bridge;
    return ds->ops->vlan_msti_set(ds, bridge, msti);
}

// True when a bridged port's VLANs should not reach the hardware yet: the bridge does not filter,
// and the driver has not asked to be configured in that state. A standalone port gives false, so
// its VLANs are programmed.
bool dsa_port_skip_vlan_configuration(const dsa_port* dp)
{
    const dsa_switch* ds = dp->ds;
    if (!dp->bridge)
        return false;
    bool filtering = ds->vlan_filtering_is_global ? ds->vlan_filtering : dp->vlan_filtering;
    return !ds->configure_vlan_while_not_filtering && !filtering;
}

}  // namespace orvek

// ---- VLAN filtering and bridge membership -------------------------------------------------------

namespace orvek {

namespace {

// The bridge-port flags a port takes over from its bridge, in the order
// they are set: learning, unicast, multicast and broadcast flooding, locked.
constexpr u32 dsa_brport_flag_bits[] = {1u << 5, 1u << 6, 1u << 11, 1u << 14, 1u << 21};
// Splits the list above for dsa_port_bridge_leave: bits 6, 11 and 14 are set on a port going
// standalone, and bits 5 and 21 are cleared.
constexpr u32 DSA_BR_FLOODING = (1u << 6) | (1u << 11) | (1u << 14);

// Some switches have one filtering setting for the whole chip, and then the switch's field is the
// truth and the port's is not used. Reads and writes go through this pair so that they agree on
// the place.
bool dsa_port_is_vlan_filtering(const dsa_port* dp)
{
    const dsa_switch* ds = dp->ds;
    return ds->vlan_filtering_is_global ? ds->vlan_filtering : dp->vlan_filtering;
}

void dsa_port_set_vlan_filtering_flag(dsa_port* dp, bool on)
{
    if (dp->ds->vlan_filtering_is_global)
        dp->ds->vlan_filtering = on;
    else
        dp->vlan_filtering = on;
}

// Drops the port's reference on its bridge; the last one frees it and
// gives its number back.
void dsa_port_bridge_destroy(dsa_port* dp, const net_device* br)
{
    // May free the bridge object, so callers that still need it take a copy first.
    dsa_bridge* bridge = dp->bridge;
    // Cleared even when other ports keep the bridge alive: from here on this port counts as
    // standalone.
    dp->bridge = nullptr;
    if (!refcount_dec_and_test(&bridge->refcount))
        return;
    // Number 0 means that none was handed out, so there is none to give back.
    if (bridge->num)
        dsa_bridge_num_put(br, bridge->num);
    kfree(bridge);
}

// Ports of one tree under the same bridge share one object. The first port allocates it with a
// count of 1, a second finds it and raises the count to 2, and each dsa_port_bridge_destroy takes
// one off.
int dsa_port_bridge_create(dsa_port* dp, net_device* br, netlink_ext_ack* extack)
{
    dsa_switch* ds = dp->ds;
    dsa_bridge* bridge = dsa_tree_bridge_find(ds->dst, br);
    if (bridge) {
        refcount_inc(&bridge->refcount);
        dp->bridge = bridge;
        return 0;
    }
    bridge = static_cast<dsa_bridge*>(kzalloc(sizeof(*bridge), GFP_KERNEL));
    if (!bridge)
        return -ENOMEM;
    refcount_set(&bridge->refcount, 1);
    bridge->dev = br;
    bridge->num = dsa_bridge_num_get(br, int(ds->max_num_bridges));
    // A switch that sets a limit must get a nonzero number. With a limit of 0 the switch does not
    // use bridge numbers, and 0 is accepted.
    if (ds->max_num_bridges && !bridge->num) {
        nl_set_err_msg(extack, "dsa_core: Range of offloadable bridges exceeded");
        // A plain free is enough, as no port points to the object yet and no number was taken. On
        // failure dp->bridge stays as it was.
        kfree(bridge);
        return -EOPNOTSUPP;
    }
    dp->bridge = bridge;
    return 0;
}

// The bridge's flags, STP state, VLAN filtering and ageing time, into the
// port that joins it; what the driver leaves to software is no failure.
int dsa_port_switchdev_sync_attrs(dsa_port* dp, netlink_ext_ack* extack)
{
    net_device* brport_dev = dsa_port_to_bridge_port(dp);
    net_device* br = dp->bridge->dev;
    // One flag per call, so that a driver that leaves one of them to software still gets the
    // others; a single call with the full mask could be refused as a whole.
    for (u32 bit : dsa_brport_flag_bits) {
        switchdev_brport_flags flags = {.val = br_port_flag_is_set(brport_dev, bit) ? bit : 0, .mask = bit};
        int err = dsa_port_bridge_flags(dp, flags, extack);
        if (err && err != -EOPNOTSUPP)
            return err;
    }
    // Fast ageing is not asked for on joining, though a driver with fixed learning may still
    // flush, as dsa_port_set_state decides.
    int err = dsa_port_set_state(dp, u8(br_port_get_stp_state(brport_dev)), false);
    if (err && err != -EOPNOTSUPP)
        return err;
    err = dsa_port_vlan_filtering(dp, br_vlan_enabled(br), extack);
    if (err && err != -EOPNOTSUPP)
        return err;
    err = dsa_port_ageing_time(dp, br_get_ageing_time(br));
    if (err && err != -EOPNOTSUPP)
        return err;
    return 0;
}

// A port leaving a bridge goes back to the filtering its switch wants for
// standalone ports.
void dsa_port_reset_vlan_filtering(dsa_port* dp, const dsa_bridge& bridge)
{
    // Runs after dsa_port_bridge_destroy: dp->bridge is null by now, so the old bridge comes in as
    // a copy, and the scan of the switch's ports does not count this one as a member.
    dsa_switch* ds = dp->ds;
    bool br_filtering = br_vlan_enabled(bridge.dev);
    bool target;
    // There is work when the old bridge's setting differs from the standalone one. A switch that
    // needs filtering and leaves a VLAN-unaware bridge turns it on; one that does not need it and
    // leaves a VLAN-aware bridge turns it off.
    if (ds->needs_standalone_vlan_filtering && !br_filtering)
        target = true;
    else if (!ds->needs_standalone_vlan_filtering && br_filtering)
        target = false;
    else
        return;
    // A global setting stays while any VLAN-aware bridge is left.
    if (ds->vlan_filtering_is_global)
        for (auto& other : list_entries<&dsa_port::list>(&ds->dst->ports))
            if (other.ds == ds && other.bridge && br_vlan_enabled(other.bridge->dev))
                return;
    // Leaving has no netlink request to answer, so the driver's message is caught here and
    // printed.
    netlink_ext_ack extack{};
    int err = dsa_port_vlan_filtering(dp, target, &extack);
    if (extack._msg)
        dev_err(ds->dev, "port %d: %s\n", dp->index, extack._msg);
    if (err && err != -EOPNOTSUPP)
        dev_err(ds->dev, "port %d failed to reset VLAN filtering to %d: %pe\n", dp->index, target,
                ERR_PTR<void>(err));
}

// Whether a VLAN upper of the port's user device has a VID that its
// bridge also has: a filtering port could not tell the two apart.
bool dsa_port_vlan_upper_clashes(const dsa_port* dp)
{
    // Without a user device there are no uppers to look at, and without a bridge there is no
    // second owner of a VID.
    if (!dsa_port_is_user(dp) || !dp->netdev || !dp->bridge)
        return false;
    bool clash = false;
    // The list of uppers and the bridge's VLAN lookup both need the RCU read lock, so a hit leaves
    // by break to reach the unlock instead of returning.
    rcu_read_lock();
    list_head* iter = &dp->netdev->adj_upper;
    while (net_device* upper = netdev_upper_get_next_dev_rcu(dp->netdev, &iter)) {
        bridge_vlan_info br_info;
        // The lookup returns 0 when the bridge has the VID. With a VLAN 100 upper on the port and
        // VID 100 in the bridge, the two clash.
        if (is_vlan_dev(upper) && !br_vlan_get_info_rcu(dp->bridge->dev, vlan_dev_vlan_id(upper), &br_info)) {
            clash = true;
            break;
        }
    }
    rcu_read_unlock();
    return clash;
}

}  // namespace

// Runs its checks first, then changes the driver, the stored flag and the user devices in that
// order. If the last step fails, the driver and the flag go back to the old value.
int dsa_port_vlan_filtering(dsa_port* dp, bool vlan_filtering, netlink_ext_ack* extack)
{
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_vlan_filtering)
        return -EOPNOTSUPP;
    bool old = dsa_port_is_vlan_filtering(dp);
    if (vlan_filtering && dsa_port_vlan_upper_clashes(dp)) {
        nl_set_err_msg(extack, "dsa_core: Must first remove VLAN uppers having VIDs also present in bridge");
        return -EINVAL;
    }
    // With one setting for the chip, other bridges on the same switch must want the same value.
    // Ports under this port's own bridge are skipped, as they follow the same change. If dp is
    // standalone, the bridged ports of the switch are all compared.
    if (ds->vlan_filtering_is_global) {
        for (auto& other : list_entries<&dsa_port::list>(&ds->dst->ports)) {
            if (other.ds != ds || !other.bridge || (dp->bridge && other.bridge->dev == dp->bridge->dev))
                continue;
            if (br_vlan_enabled(other.bridge->dev) != vlan_filtering) {
                nl_set_err_msg(extack, "dsa_core: VLAN filtering is a global setting");
                return -EINVAL;
            }
        }
    }
    // Tested after the conflicts, so a request that clashes is refused even when the hardware
    // already has the wanted value.
    if (old == vlan_filtering)
        return 0;
    int err = ds->ops->port_vlan_filtering(ds, int(dp->index), vlan_filtering, extack);
    if (err)
        return err;
    dsa_port_set_vlan_filtering_flag(dp, vlan_filtering);
    // A global change affects the switch's other user ports too, so their devices must switch
    // their VLAN handling along; otherwise the port's own device is enough.
    if (ds->vlan_filtering_is_global) {
        for (auto& other : list_entries<&dsa_port::list>(&ds->dst->ports)) {
            if (other.ds != ds || !dsa_port_is_user(&other) || !other.netdev)
                continue;
            err = dsa_slave_manage_vlan_filtering(other.netdev, vlan_filtering);
            if (err)
                break;
        }
    } else if (dsa_port_is_user(dp) && dp->netdev) {
        err = dsa_slave_manage_vlan_filtering(dp->netdev, vlan_filtering);
    }
    if (err) {
        // The rollback passes no extack, which leaves the message of the first failure for the
        // user.
        ds->ops->port_vlan_filtering(ds, int(dp->index), old, nullptr);
        dsa_port_set_vlan_filtering_flag(dp, old);
    }
    return err;
}

// Goes from bookkeeping to hardware to the bridge: take the bridge object, tell the switches,
// register the offload, then copy the bridge's settings to the port. A failure undoes the finished
// steps in reverse, so the port ends up standalone.
int dsa_port_bridge_join(dsa_port* dp, net_device* br, netlink_ext_ack* extack)
{
    // Refused before anything is changed, so there is nothing to undo.
    if (br_mst_enabled(br) && !dsa_port_supports_mst(dp))
        return -EOPNOTSUPP;
    int err = dsa_port_bridge_create(dp, br, extack);
    if (err)
        return err;
    // Holds a copy of the bridge, so it stays usable for the leave event on the error path.
    // tx_fwd_offload starts false, and a handler may turn it on.
    dsa_bridge_event_info info = {.dp = dp, .bridge = *dp->bridge, .tx_fwd_offload = false, .extack = extack};
    err = dsa_broadcast(DSA_NOTIFIER_BRIDGE_JOIN, &info);
    if (err)
        goto out_rollback;
    // Read back from the event after the broadcast, then passed to the bridge below so that both
    // sides agree on forwarding offload.
    dp->bridge->tx_fwd_offload = info.tx_fwd_offload;
    {
        // The inner scope is needed because C++ forbids the earlier goto to pass over this
        // initialisation within one scope.
        net_device* brport_dev = dsa_port_to_bridge_port(dp);
        err = switchdev_bridge_port_offload(brport_dev, dp->netdev, dp, &dsa_slave_switchdev_notifier,
                                            &dsa_slave_switchdev_blocking_notifier, info.tx_fwd_offload, extack);
        if (err)
            goto out_rollback_unbridge;
        err = dsa_port_switchdev_sync_attrs(dp, extack);
        if (err)
            goto out_rollback_unoffload;
        return 0;

    out_rollback_unoffload:
        switchdev_bridge_port_unoffload(brport_dev, dp, &dsa_slave_switchdev_notifier,
                                    &dsa_slave_switchdev_blocking_notifier);
        // Waits for address work queued while the port was offloaded, so that none of it runs
        // against a bridge the switches have already left.
        dsa_flush_workqueue();
    }
out_rollback_unbridge:
    dsa_broadcast(DSA_NOTIFIER_BRIDGE_LEAVE, &info);
out_rollback:
    dsa_port_bridge_destroy(dp, br);
    return err;
}

// The first half of leaving, run while the port still has its bridge; dsa_port_bridge_leave is the
// second half. The offload ends here so that the bridge can withdraw its objects before the
// membership goes.
void dsa_port_pre_bridge_leave(dsa_port* dp, net_device*)
{
    net_device* brport_dev = dsa_port_to_bridge_port(dp);
    if (!brport_dev)
        return;
    switchdev_bridge_port_unoffload(brport_dev, dp, &dsa_slave_switchdev_notifier,
                                    &dsa_slave_switchdev_blocking_notifier);
    // No deferred address work of the port runs after the bridge forgot it.
    dsa_flush_workqueue();
}

void dsa_port_bridge_leave(dsa_port* dp, net_device* br)
{
    if (!dp->bridge)
        return;
    // Copied before the reference is dropped, as the next line may free the bridge while the event
    // and the filtering reset still need it.
    dsa_bridge_event_info info = {.dp = dp, .bridge = *dp->bridge, .tx_fwd_offload = false, .extack = nullptr};
    dsa_port_bridge_destroy(dp, br);
    // Leaving cannot be refused, so a failed event is logged and the port goes on to its
    // standalone settings.
    if (int err = dsa_broadcast(DSA_NOTIFIER_BRIDGE_LEAVE, &info))
        dev_err(dp->ds->dev, "port %d failed to notify DSA_NOTIFIER_BRIDGE_LEAVE: %pe\n", dp->index,
                ERR_PTR<void>(err));
    // A standalone port floods everything and learns nothing.
    for (u32 bit : dsa_brport_flag_bits) {
        // Bit 6 gives val 64 and turns flooding on; bit 5 gives val 0 and turns learning off.
        // Clearing learning also flushes the port's addresses if it was learning or forwarding,
        // which is why the flags come before the new STP state.
        switchdev_brport_flags flags = {.val = (bit & DSA_BR_FLOODING) ? bit : 0, .mask = bit};
        int err = dsa_port_bridge_flags(dp, flags, nullptr);
        if (err && err != -EOPNOTSUPP)
            dev_err(dp->ds->dev, "failed to clear bridge port flag %lu: %pe\n", (unsigned long)flags.val,
                    ERR_PTR<void>(err));
    }
    dsa_port_set_state_now(dp, BR_STATE_FORWARDING, true);
    dsa_port_reset_vlan_filtering(dp, info.bridge);
    // The bridge's ageing time is no longer this port's: it must not hold
    // the switch's time down (what is programmed stays until the next
    // change).
    dp->ageing_time = 0;
}

}  // namespace orvek

// ---- LAG membership -----------------------------------------------------------------------------

namespace orvek {

namespace {

// Shares one LAG object among member ports by reference count, as dsa_port_bridge_create does for
// bridges. Failure to allocate leaves dp->lag untouched.
int dsa_port_lag_create(dsa_port* dp, net_device* lag_dev)
{
    dsa_switch_tree* dst = dp->ds->dst;
    dsa_lag* lag = dsa_tree_lag_find(dst, lag_dev);
    if (lag) {
        refcount_inc(&lag->refcount);
        dp->lag = lag;
        return 0;
    }
    lag = static_cast<dsa_lag*>(kzalloc(sizeof(*lag), GFP_KERNEL));
    if (!lag)
        return -ENOMEM;
    refcount_set(&lag->refcount, 1);
    // Zeroed memory is not a valid mutex or an empty list, so both are set up before the LAG is
    // mapped into the tree.
    mutex_init(&lag->fdb_lock);
    INIT_LIST_HEAD(&lag->fdbs);
    lag->dev = lag_dev;
    dsa_lag_map(dst, lag);
    dp->lag = lag;
    return 0;
}

// Drops the port's reference on its LAG; the last one frees it and its id.
void dsa_port_lag_destroy(dsa_port* dp)
{
    dsa_lag* lag = dp->lag;
    dp->lag = nullptr;
    // A port outside a LAG does not transmit for one; a later join starts from false until
    // dsa_port_lag_change reports otherwise.
    dp->lag_tx_enabled = false;
    if (!refcount_dec_and_test(&lag->refcount))
        return;
    // Address entries still on the list would lose the object they hang on when it is freed below.
    WARN_ON(!list_empty(&lag->fdbs));
    dsa_lag_unmap(dp->ds->dst, lag);
    kfree(lag);
}

}  // namespace

// Takes the LAG object first, because the event copies it, then tells the tree, and last joins the
// bridge above the LAG if there is one. Errors unwind in reverse order.
int dsa_port_lag_join(dsa_port* dp, net_device* lag_dev, netdev_lag_upper_info* uinfo, netlink_ext_ack* extack)
{
    int err = dsa_port_lag_create(dp, lag_dev);
    if (err)
        return err;
    dsa_lag_event_info info = {.dp = dp, .lag = *dp->lag, .info = uinfo, .extack = extack};
    err = dsa_tree_notify(dp->ds->dst, DSA_NOTIFIER_LAG_JOIN, &info);
    if (err)
        goto err_lag_join;
    // A LAG that is a bridge port already takes its new member along.
    if (net_device* bridge_dev = netdev_master_upper_dev_get(lag_dev);
        bridge_dev && netif_is_bridge_master(bridge_dev)) {
        err = dsa_port_bridge_join(dp, bridge_dev, extack);
        if (err)
            goto err_bridge_join;
    }
    return 0;

err_bridge_join:
    // The result is ignored so that the caller gets the error that made the join fail.
    dsa_tree_notify(dp->ds->dst, DSA_NOTIFIER_LAG_LEAVE, &info);
err_lag_join:
    dsa_port_lag_destroy(dp);
    return err;
}

// A LAG member may also be bridged through the LAG; that offload must end before the member
// leaves.
void dsa_port_pre_lag_leave(dsa_port* dp, net_device*)
{
    if (dp->bridge)
        dsa_port_pre_bridge_leave(dp, dp->bridge->dev);
}

void dsa_port_lag_leave(dsa_port* dp, net_device*)
{
    if (!dp->lag)
        return;
    // The bridge goes first, since the port is in it by way of the LAG and the bridge leave may
    // still need dp->lag.
    if (dp->bridge)
        dsa_port_bridge_leave(dp, dp->bridge->dev);
    // A copy, because dropping the reference may free the LAG before the event is sent.
    dsa_lag_event_info info = {.dp = dp, .lag = *dp->lag, .info = nullptr, .extack = nullptr};
    dsa_port_lag_destroy(dp);
    if (int err = dsa_tree_notify(dp->ds->dst, DSA_NOTIFIER_LAG_LEAVE, &info))
        dev_err(dp->ds->dev, "port %d failed to notify DSA_NOTIFIER_LAG_LEAVE: %pe\n", dp->index,
                ERR_PTR<void>(err));
}

}  // namespace orvek

// ---- Changing a user port's conduit ---------------------------------------------------------------

namespace orvek {

namespace {

// With fail_on_err the driver's refusal is returned and nothing changes;
// without (a rewind) it is logged and the port moves all the same.
int dsa_port_assign_master(dsa_port* dp, net_device* master, netlink_ext_ack* extack, bool fail_on_err)
{
    dsa_switch* ds = dp->ds;
    // Called without a test, so the driver must provide this operation before a conduit change
    // gets here.
    int err = ds->ops->port_change_master(ds, int(dp->index), master, extack);
    if (err && fail_on_err)
        return err;
    if (err)
        dev_err(ds->dev, "port %d failed to assign master %s: %pe\n", dp->index, master->name, ERR_PTR<void>(err));
    // Moves the port to the new conduit: the CPU port is found through the conduit's dsa_ptr,
    // which must already be set. Done after the driver call, so a refusal leaves the old CPU port
    // in place.
    dp->cpu_dp = static_cast<dsa_port*>(master->dsa_ptr);
    dp->cpu_port_in_lag = dsa_master_is_lag(master);
    return 0;
}

}  // namespace

// A failed step puts back, in reverse order, what the steps before it
// changed: the old conduit, the port's addresses and standalone VLANs on
// it, and the bridge offload. A bridge that cannot be offloaded again on
// the new conduit rewinds the same way whatever the error, so that the
// port never stays outside the offload while the change reports success.
int dsa_port_change_master(dsa_port* dp, net_device* master, netlink_ext_ack* extack)
{
    // The bridge and the old conduit are noted before the leave and the move below overwrite the
    // port's fields; the rewind needs both.
    net_device* bridge_dev = dp->bridge ? dp->bridge->dev : nullptr;
    dsa_switch* ds = dp->ds;
    net_device* old_master = dsa_port_to_master(dp);
    net_device* dev = dp->netdev;
    bool vlan_filtering;
    int err, tmp;

    // The bridge offload is taken down whole and built again on the new conduit, so that its host
    // addresses and VLANs leave the old one by the normal path.
    if (bridge_dev) {
        dsa_port_pre_bridge_leave(dp, bridge_dev);
        dsa_port_bridge_leave(dp, bridge_dev);
    }
    // The standalone port's filtering, as the bridge leave left it.
    vlan_filtering = dsa_port_is_vlan_filtering(dp);
    if (vlan_filtering) {
        // VLANs and addresses come off while the port still points to the old conduit; after
        // dsa_port_assign_master the same calls would act on the new one.
        err = dsa_slave_manage_vlan_filtering(dev, false);
        if (err) {
            nl_set_err_msg(extack, "dsa_core: Failed to remove standalone VLANs");
            // The addresses have not been touched yet, so the bridge is the one thing to restore.
            goto rewind_old_bridge;
        }
    }
    dsa_slave_unsync_ha(dev);
    err = dsa_port_assign_master(dp, master, extack, true);
    // The driver refused and the port did not move, so the rewind puts addresses, VLANs and bridge
    // back but skips the reassignment.
    if (err)
        goto rewind_old_addrs;
    dsa_slave_sync_ha(dev);
    if (vlan_filtering) {
        err = dsa_slave_manage_vlan_filtering(dev, true);
        if (err) {
            nl_set_err_msg(extack, "dsa_core: Failed to restore standalone VLANs");
            goto rewind_new_addrs;
        }
    }
    if (bridge_dev) {
        err = dsa_port_bridge_join(dp, bridge_dev, extack);
        if (err) {
            nl_set_err_msg(extack, "dsa_core: Failed to reoffload bridge");
            goto rewind_new_vlan;
        }
    }
    return 0;

// A failed bridge join enters here and falls through the labels: VLANs and addresses off the new
// conduit, back to the old one, then addresses, VLANs and bridge on again. Failures on the way are
// logged through tmp, so err keeps the first cause.
rewind_new_vlan:
    if (vlan_filtering)
        dsa_slave_manage_vlan_filtering(dev, false);
rewind_new_addrs:
    dsa_slave_unsync_ha(dev);
    // A rewind has no further fallback, so the port returns to the old conduit even if the driver
    // objects.
    dsa_port_assign_master(dp, old_master, nullptr, false);
rewind_old_addrs:
    dsa_slave_sync_ha(dev);
    if (vlan_filtering) {
        tmp = dsa_slave_manage_vlan_filtering(dev, true);
        if (tmp)
            dev_err(ds->dev, "port %d failed to restore standalone VLANs: %pe\n", dp->index, ERR_PTR<void>(tmp));
    }
rewind_old_bridge:
    if (bridge_dev) {
        tmp = dsa_port_bridge_join(dp, bridge_dev, extack);
        if (tmp)
            dev_err(ds->dev, "port %d failed to rejoin bridge %s: %pe\n", dp->index, bridge_dev->name,
                    ERR_PTR<void>(tmp));
    }
    return err;
}

}  // namespace orvek

namespace orvek {

// A member carries traffic only with its link up and the LAG sending on
// it (a static LAG reports sending even with the link down).
int dsa_port_lag_change(dsa_port* dp, const netdev_lag_lower_state_info* linfo)
{
    if (!dp->lag)
        return 0;
    // A static LAG with its link down reports link_up false and tx_enabled true, which gives false
    // here.
    bool tx_enabled = linfo->link_up && linfo->tx_enabled;
    // Repeated reports of the same state send no event, so the drivers are not made to rebalance
    // for nothing.
    if (tx_enabled == bool(dp->lag_tx_enabled))
        return 0;
    // Stored before the event, whose LAG field is empty: handlers have to read the new state from
    // the port it names.
    dp->lag_tx_enabled = tx_enabled;
    dsa_lag_event_info info = {.dp = dp, .lag = {}, .info = nullptr, .extack = nullptr};
    return dsa_tree_notify(dp->ds->dst, DSA_NOTIFIER_LAG_CHANGE, &info);
}

}  // namespace orvek
