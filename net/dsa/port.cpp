// Port operations of the port layer that the tree and the notifier use:
// the CPU port's tagger, STP state with fast ageing, enable and disable.
#include <orvek/dsa.h>
#include <orvek/err.h>
#include <orvek/errno.h>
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
