// DSA's private records and helpers: the user device's private area, the
// look-ups between conduits, ports and user devices, and the built-in
// tagger's registry entry.
#pragma once

#include <orvek/dsa.h>
#include <orvek/dsa_8021q.h>
#include <orvek/gro_cells.h>
#include <orvek/netdevice.h>
#include <orvek/switchdev.h>

namespace orvek {

struct workqueue;
struct netpoll;
struct rtnl_link_ops;

// The private area of a user device.
struct dsa_slave_priv {
    // The tagger's transmit, copied from the CPU port's tagger.
    sk_buff* (*xmit)(sk_buff* skb, net_device* dev);
    gro_cells gcells;
    dsa_port* dp;
    // Present while netpoll is set up on the device.
    struct netpoll* netpoll;
    // Offloaded matchall rules of the device.
    list_head mall_tc_list;
};

enum dsa_port_mall_action_type : u32 {
    DSA_PORT_MALL_MIRROR = 0,
    DSA_PORT_MALL_POLICER = 1,
};

// One offloaded matchall rule of a user device.
struct dsa_mall_tc_entry {
    list_head list;
    unsigned long cookie;
    dsa_port_mall_action_type type;
    union {
        dsa_mall_mirror_tc_entry mirror;
        dsa_mall_policer_tc_entry policer;
    };
};

extern const net_device_ops dsa_slave_netdev_ops;
// Standalone address filtering: the receive-mode and VID operations of a
// user device.
void dsa_slave_set_rx_mode(net_device* dev);
void dsa_slave_change_rx_flags(net_device* dev, int change);
int dsa_slave_vlan_rx_add_vid(net_device* dev, be16 proto, u16 vid);
int dsa_slave_vlan_rx_kill_vid(net_device* dev, be16 proto, u16 vid);
// The hardware FDB dump of a user device (its fdb_dump operation).
int dsa_slave_fdb_dump(sk_buff* skb, netlink_callback* cb, net_device* dev, net_device* filter_dev, int* idx);
// The traffic-control offload of a user device (its setup_tc operation).
int dsa_slave_setup_tc(net_device* dev, int type, void* type_data);
// The filter-block callbacks bound for a user device's ingress and egress
// hooks (the private data is the device).
int dsa_slave_setup_tc_block_cb_ig(int type, void* type_data, void* cb_priv);
int dsa_slave_setup_tc_block_cb_eg(int type, void* type_data, void* cb_priv);

ORVEK_C_BEGIN
// Whether dev is a DSA user device (out of line: tagging and switch
// drivers loaded as modules ask it too).
bool dsa_slave_dev_check(const net_device* dev);
ORVEK_C_END

inline dsa_slave_priv* dsa_slave_priv_of(const net_device* dev)
{
    return static_cast<dsa_slave_priv*>(netdev_priv(dev));
}

inline dsa_port* dsa_slave_to_port(const net_device* dev) { return dsa_slave_priv_of(dev)->dp; }
inline net_device* dsa_slave_to_master(const net_device* dev) { return dsa_port_to_master(dsa_slave_to_port(dev)); }

// The user device of user port `port` of switch `device` in the tree of
// the conduit dev, or null (not a user port, or no device yet).
inline net_device* dsa_master_find_slave(net_device* dev, unsigned int device, unsigned int port)
{
    auto* cpu_dp = static_cast<dsa_port*>(dev->dsa_ptr);
    for (auto& dp : list_entries<&dsa_port::list>(&cpu_dp->dst->ports))
        if (dp.ds->index == device && dp.index == port && dp.type == DSA_PORT_TYPE_USER)
            return dp.netdev;
    return nullptr;
}

// A LAG device used as a conduit (a bonding master or a team device).
inline bool dsa_master_is_lag(const net_device* dev) { return netif_is_lag_master(dev); }

// The device a port is a bridge port through: its LAG or its user device;
// none while standalone.
inline net_device* dsa_port_to_bridge_port(const dsa_port* dp)
{
    if (!dp->bridge)
        return nullptr;
    return dp->lag ? dp->lag->dev : dp->netdev;
}

inline net_device* dsa_port_bridge_dev_get(const dsa_port* dp) { return dp->bridge ? dp->bridge->dev : nullptr; }

inline bool dsa_port_offloads_bridge_port(const dsa_port* dp, const net_device* dev)
{
    return dev && dsa_port_to_bridge_port(dp) == dev;
}

inline bool dsa_port_offloads_bridge_dev(const dsa_port* dp, const net_device* bridge_dev)
{
    return bridge_dev && dsa_port_bridge_dev_get(dp) == bridge_dev;
}

// The switch whose CPU port serves the conduit dev.
inline dsa_switch* dsa_master_switch(const net_device* dev) { return static_cast<dsa_port*>(dev->dsa_ptr)->ds; }

// The built-in tagger's registry entry, registered at start-up.
extern dsa_tag_driver dsa_tag_driver_qca;

// "dsa_ordered": deferred address work, one item at a time.
extern workqueue* dsa_owq;

// The trees (new ones at the tail) and the registration mutex that guards
// them, their ports and the registration of switches.
extern list_head dsa_tree_list;
extern mutex dsa2_mutex;

ORVEK_C_BEGIN
// The tree with that index with one more reference, allocated (zeroed, one
// reference, at the tail of the list) when there is none; null when the
// allocation failed.
dsa_switch_tree* dsa_tree_touch(unsigned int index);
dsa_switch_tree* dsa_tree_find(unsigned int index);
void dsa_tree_get(dsa_switch_tree* dst);
// At the last reference the tree's tagger reference goes and the tree is
// freed.
void dsa_tree_put(dsa_switch_tree* dst);

// A bridge's number: the one it has on any port already, else the lowest
// free one from 1 to max (and 31); 0 when max is 0 or none is free.
unsigned int dsa_bridge_num_get(const net_device* bridge_dev, int max);
void dsa_bridge_num_put(const net_device* bridge_dev, unsigned int bridge_num);
dsa_bridge* dsa_tree_bridge_find(dsa_switch_tree* dst, const net_device* br);
// The lowest free LAG id of the tree (the LAG keeps 0 when none is free).
void dsa_lag_map(dsa_switch_tree* dst, dsa_lag* lag);
void dsa_lag_unmap(dsa_switch_tree* dst, dsa_lag* lag);
dsa_lag* dsa_tree_lag_find(dsa_switch_tree* dst, const net_device* lag_dev);
bool dsa_db_equal(const dsa_db* a, const dsa_db* b);
// The conduit of the tree's first CPU port as the device tree names it
// (a reference taken), or null.
net_device* dsa_tree_find_first_master(dsa_switch_tree* dst);
ORVEK_C_END

// ---- Cross-chip events ----------------------------------------------------------------------------

// Events on a tree's chain; their records are built on the sender's stack.
enum dsa_notifier_type : unsigned long {
    DSA_NOTIFIER_AGEING_TIME = 0,
    DSA_NOTIFIER_BRIDGE_JOIN = 1,
    DSA_NOTIFIER_BRIDGE_LEAVE = 2,
    DSA_NOTIFIER_FDB_ADD = 3,
    DSA_NOTIFIER_FDB_DEL = 4,
    DSA_NOTIFIER_HOST_FDB_ADD = 5,
    DSA_NOTIFIER_HOST_FDB_DEL = 6,
    DSA_NOTIFIER_LAG_FDB_ADD = 7,
    DSA_NOTIFIER_LAG_FDB_DEL = 8,
    DSA_NOTIFIER_LAG_CHANGE = 9,
    DSA_NOTIFIER_LAG_JOIN = 10,
    DSA_NOTIFIER_LAG_LEAVE = 11,
    DSA_NOTIFIER_MDB_ADD = 12,
    DSA_NOTIFIER_MDB_DEL = 13,
    DSA_NOTIFIER_HOST_MDB_ADD = 14,
    DSA_NOTIFIER_HOST_MDB_DEL = 15,
    DSA_NOTIFIER_VLAN_ADD = 16,
    DSA_NOTIFIER_VLAN_DEL = 17,
    DSA_NOTIFIER_HOST_VLAN_ADD = 18,
    DSA_NOTIFIER_HOST_VLAN_DEL = 19,
    DSA_NOTIFIER_MTU = 20,
    DSA_NOTIFIER_TAG_PROTO = 21,
    DSA_NOTIFIER_TAG_PROTO_CONNECT = 22,
    DSA_NOTIFIER_TAG_PROTO_DISCONNECT = 23,
    DSA_NOTIFIER_TAG_8021Q_VLAN_ADD = 24,
    DSA_NOTIFIER_TAG_8021Q_VLAN_DEL = 25,
    DSA_NOTIFIER_CONDUIT_STATE_CHANGE = 26,
};

struct dsa_ageing_time_event_info {
    unsigned int ageing_time;  // ms
};

// Bridge join and leave; tx_fwd_offload is written by the port's driver.
struct dsa_bridge_event_info {
    const dsa_port* dp;
    dsa_bridge bridge;
    bool tx_fwd_offload;
    netlink_ext_ack* extack;
};

// FDB entries of a port and host FDB entries (dp: the user port whose CPU
// port is meant).
struct dsa_fdb_event_info {
    const dsa_port* dp;
    const unsigned char* addr;
    u16 vid;
    dsa_db db;
};

struct dsa_lag_fdb_event_info {
    dsa_lag* lag;
    const unsigned char* addr;
    u16 vid;
    dsa_db db;
};

struct dsa_lag_event_info {
    const dsa_port* dp;
    dsa_lag lag;
    netdev_lag_upper_info* info;
    netlink_ext_ack* extack;
};

struct dsa_mdb_event_info {
    const dsa_port* dp;
    const switchdev_obj_port_mdb* mdb;
    dsa_db db;
};

struct dsa_vlan_event_info {
    const dsa_port* dp;
    const switchdev_obj_port_vlan* vlan;
    netlink_ext_ack* extack;
};

struct dsa_mtu_event_info {
    const dsa_port* dp;
    int mtu;
};

struct dsa_tag_proto_event_info {
    const dsa_device_ops* tag_ops;
};

struct dsa_tag_8021q_event_info {
    const dsa_port* dp;
    u16 vid;
};

struct dsa_conduit_state_event_info {
    const net_device* master;
    bool operational;
};

// A reference-counted VID of a shared port's tag_8021q VLANs.
struct dsa_tag_8021q_vlan {
    list_head list;
    unsigned int port;
    u16 vid;
    refcount_t refcount;
};

ORVEK_C_BEGIN
// Sends an event to the switches of a tree (of every tree): 0, or the
// first error, which stops it.
int dsa_tree_notify(dsa_switch_tree* dst, unsigned long e, void* v);
int dsa_broadcast(unsigned long e, void* v);
int dsa_switch_register_notifier(dsa_switch* ds);
void dsa_switch_unregister_notifier(dsa_switch* ds);
// The handler of every switch's entry on its tree's chain.
int dsa_switch_event(notifier_block* nb, unsigned long event, void* info);
dsa_vlan* dsa_vlan_find(list_head* vlan_list, const switchdev_obj_port_vlan* vlan);
// The CPU port's tagger, as the port layer sets it.
void dsa_port_set_tag_protocol(dsa_port* cpu_dp, const dsa_device_ops* tag_ops);
// Events 24 and 25: tag_8021q VIDs on the target and the shared ports.
int dsa_switch_tag_8021q_vlan_add(dsa_switch* ds, dsa_tag_8021q_event_info* info);
int dsa_switch_tag_8021q_vlan_del(dsa_switch* ds, dsa_tag_8021q_event_info* info);
// Hooks a conduit for its CPU port (RTNL held): MTU with the tag's
// overhead, promiscuity, the DSA pointer, the ethtool table with the CPU
// port's statistics and the "dsa" group; a failure leaves the conduit as it
// was. Teardown undoes it.
int dsa_master_setup(net_device* dev, dsa_port* cpu_dp);
void dsa_master_teardown(net_device* dev);
// Whether the switch time-stamps the port itself.
bool dsa_port_supports_hwtstamp(dsa_port* dp);
// Changes a tree's tag protocol while no user port or conduit is up: 0,
// -EBUSY, -ERESTARTNOINTR (RTNL busy) or the switches' error, after which
// the old protocol is in place again.
int dsa_tree_change_tag_proto(dsa_switch_tree* dst, const dsa_device_ops* tag_ops,
                              const dsa_device_ops* old_tag_ops);
// Port enable and disable (the _rt forms with RTNL held): the driver's
// hooks, a standalone port's STP state, the phylink.
int dsa_port_enable_rt(dsa_port* dp, phy_device* phy);
int dsa_port_enable(dsa_port* dp, phy_device* phy);
void dsa_port_disable_rt(dsa_port* dp);
void dsa_port_disable(dsa_port* dp);
int dsa_port_set_state(dsa_port* dp, u8 state, bool do_fast_age);
void dsa_port_fast_age(const dsa_port* dp);

// A conduit's administrative (operational) state as its CPU port records
// it; the switches hear when the conduit becomes usable or stops being so.
void dsa_tree_master_admin_state_change(dsa_switch_tree* dst, net_device* master, bool up);
void dsa_tree_master_oper_state_change(dsa_switch_tree* dst, net_device* master, bool up);
bool dsa_port_master_is_operational(const dsa_port* dp);

// The devlink instance of a switch and the devlink port of a port.
int dsa_switch_devlink_alloc(dsa_switch* ds);
void dsa_switch_devlink_register(dsa_switch* ds);
void dsa_switch_devlink_unregister(dsa_switch* ds);
void dsa_switch_devlink_free(dsa_switch* ds);
int dsa_port_devlink_setup(dsa_port* dp);
void dsa_port_devlink_teardown(dsa_port* dp);

// The user MII bus a switch gets when its driver reads PHYs itself.
int dsa_switch_setup_slave_mii_bus(dsa_switch* ds);
void dsa_switch_teardown_slave_mii_bus(dsa_switch* ds);
// The link of a shared port described in the device tree.
int dsa_shared_port_link_register_of(dsa_port* dp);
void dsa_shared_port_link_unregister_of(dsa_port* dp);
// A user port's device: created and registered (dp->netdev), destroyed.
int dsa_slave_create(dsa_port* dp);
void dsa_slave_destroy(net_device* slave_dev);

// The "dsa" link kind of user devices.
extern rtnl_link_ops dsa_link_ops;
// Moves a user port to another conduit (RTNL held): 0 or an error, with
// the port where it was.
int dsa_slave_change_master(net_device* dev, net_device* master, netlink_ext_ack* extack);

// A user device set up again for its CPU port's tagger; its MTU set again
// (the conduit's follows the tag's overhead).
void dsa_slave_setup_tagger(net_device* slave);
int dsa_slave_change_mtu(net_device* dev, int new_mtu);

// Whether a standalone port of the switch receives only the unicast
// (multicast) addresses installed for it, through host address entries.
bool dsa_switch_supports_uc_filtering(const dsa_switch* ds);
bool dsa_switch_supports_mc_filtering(const dsa_switch* ds);

// The ethtool table of user devices.
extern const ethtool_ops dsa_slave_ethtool_ops;

// Port addresses, multicast groups and VLANs as cross-chip events: the
// bridge forms file entries under the port's bridge (database 0 for every
// bridge without FDB isolation), the standalone forms under the port; the
// bridge host forms add the address to the conduit first. The event's
// result is returned.
int dsa_port_fdb_add(dsa_port* dp, const unsigned char* addr, u16 vid);
int dsa_port_fdb_del(dsa_port* dp, const unsigned char* addr, u16 vid);
int dsa_port_standalone_host_fdb_add(dsa_port* dp, const unsigned char* addr, u16 vid);
int dsa_port_standalone_host_fdb_del(dsa_port* dp, const unsigned char* addr, u16 vid);
int dsa_port_bridge_host_fdb_add(dsa_port* dp, const unsigned char* addr, u16 vid);
int dsa_port_bridge_host_fdb_del(dsa_port* dp, const unsigned char* addr, u16 vid);
int dsa_port_lag_fdb_add(dsa_port* dp, const unsigned char* addr, u16 vid);
int dsa_port_lag_fdb_del(dsa_port* dp, const unsigned char* addr, u16 vid);
int dsa_port_mdb_add(const dsa_port* dp, const switchdev_obj_port_mdb* mdb);
int dsa_port_mdb_del(const dsa_port* dp, const switchdev_obj_port_mdb* mdb);
int dsa_port_standalone_host_mdb_add(const dsa_port* dp, const switchdev_obj_port_mdb* mdb);
int dsa_port_standalone_host_mdb_del(const dsa_port* dp, const switchdev_obj_port_mdb* mdb);
int dsa_port_bridge_host_mdb_add(const dsa_port* dp, const switchdev_obj_port_mdb* mdb);
int dsa_port_bridge_host_mdb_del(const dsa_port* dp, const switchdev_obj_port_mdb* mdb);
int dsa_port_vlan_add(dsa_port* dp, const switchdev_obj_port_vlan* vlan, netlink_ext_ack* extack);
int dsa_port_vlan_del(dsa_port* dp, const switchdev_obj_port_vlan* vlan);
// The conduit's VLAN filter gets (loses) the VID also when the switches
// answer -EOPNOTSUPP, which is still returned.
int dsa_port_host_vlan_add(dsa_port* dp, const switchdev_obj_port_vlan* vlan, netlink_ext_ack* extack);
int dsa_port_host_vlan_del(dsa_port* dp, const switchdev_obj_port_vlan* vlan);
int dsa_port_mtu_change(dsa_port* dp, int new_mtu);
int dsa_port_tag_8021q_vlan_add(dsa_port* dp, u16 vid, bool broadcast);
void dsa_port_tag_8021q_vlan_del(dsa_port* dp, u16 vid, bool broadcast);
// Direct driver calls: -EOPNOTSUPP (host flood: nothing) without the hook.
int dsa_port_fdb_dump(dsa_port* dp, dsa_fdb_dump_cb_t cb, void* data);
int dsa_port_mrp_add(const dsa_port* dp, const switchdev_obj_mrp* mrp);
int dsa_port_mrp_del(const dsa_port* dp, const switchdev_obj_mrp* mrp);
int dsa_port_mrp_add_ring_role(const dsa_port* dp, const switchdev_obj_ring_role_mrp* mrp);
int dsa_port_mrp_del_ring_role(const dsa_port* dp, const switchdev_obj_ring_role_mrp* mrp);
void dsa_port_set_host_flood(dsa_port* dp, bool uc, bool mc);

// Bridge-port flags: the driver's check (-EINVAL without the hook) and
// the change (-EOPNOTSUPP without), learning switched off fast-ageing a
// port that learns.
int dsa_port_pre_bridge_flags(const dsa_port* dp, switchdev_brport_flags flags, netlink_ext_ack* extack);
int dsa_port_bridge_flags(dsa_port* dp, switchdev_brport_flags flags, netlink_ext_ack* extack);
// The bridge's ageing time in clock ticks, to every switch of the tree in
// milliseconds; stored in the port when they take it.
int dsa_port_ageing_time(dsa_port* dp, unsigned long ageing_clock);
// MST on the port's bridge: accepted only with the driver's MST hooks and
// configurable learning (-EINVAL); a VLAN's MSTI to the driver.
int dsa_port_mst_enable(dsa_port* dp, bool on, netlink_ext_ack* extack);
int dsa_port_vlan_msti(dsa_port* dp, const switchdev_vlan_msti* msti);
// Whether VLAN objects of the port's bridge are left unprogrammed: a
// bridge that does not filter on a switch that only programs VLANs while
// filtering.
bool dsa_port_skip_vlan_configuration(const dsa_port* dp);

// VLAN filtering of a port (of the whole switch when it is global), its
// user devices following; a conflict with another bridge of a global
// switch is -EINVAL. The old setting is back after a failure.
int dsa_port_vlan_filtering(dsa_port* dp, bool vlan_filtering, netlink_ext_ack* extack);
// A user device's VLAN-filtering mode.
int dsa_slave_manage_vlan_filtering(net_device* slave, bool vlan_filtering);
// Offloading a bridge (RTNL): the shared record, the switches' join, the
// announcement to the bridge and the bridge's settings synchronised; a
// failure leaves the port standalone. Leaving withdraws the announcement
// first (pre-leave, waiting for the deferred address work), then makes the
// port a flooding, non-learning, forwarding standalone port again.
int dsa_port_bridge_join(dsa_port* dp, net_device* br, netlink_ext_ack* extack);
void dsa_port_pre_bridge_leave(dsa_port* dp, net_device* br);
void dsa_port_bridge_leave(dsa_port* dp, net_device* br);

// LAG membership (RTNL): the tree's shared record with its id, the
// switches' join, and the LAG's bridge when it is a bridge port already;
// a failure leaves the port outside. Leaving takes the port out of the
// LAG's bridge first; the last member frees the record and its id.
int dsa_port_lag_join(dsa_port* dp, net_device* lag_dev, netdev_lag_upper_info* uinfo, netlink_ext_ack* extack);
void dsa_port_pre_lag_leave(dsa_port* dp, net_device* lag_dev);
void dsa_port_lag_leave(dsa_port* dp, net_device* lag_dev);

// Moves a user port to another conduit (RTNL): out of its bridge, its
// addresses and standalone VLANs off the old conduit, the driver's
// assignment, all of it back on the new conduit and the bridge joined
// again; a failure rewinds to the old conduit and is returned.
int dsa_port_change_master(dsa_port* dp, net_device* master, netlink_ext_ack* extack);
// Re-announce (withdraw) every address of a user device synchronised to
// its conduit and switch.
void dsa_slave_sync_ha(net_device* dev);
void dsa_slave_unsync_ha(net_device* dev);

// The port's STP state in one MST instance: on a port that learns, a
// state that stops forwarding flushes every VID of the instance.
int dsa_port_set_mst_state(dsa_port* dp, const switchdev_mst_state* state, netlink_ext_ack* extack);
int dsa_port_vlan_fast_age(const dsa_port* dp, u16 vid);

// The user devices' listeners on the network-device chain and on both
// switchdev chains, registered at start-up.
extern notifier_block dsa_slave_switchdev_notifier;
extern notifier_block dsa_slave_switchdev_blocking_notifier;
int dsa_slave_register_notifier();
void dsa_slave_unregister_notifier();
int dsa_slave_netdevice_event(notifier_block* nb, unsigned long event, void* ptr);
int dsa_slave_switchdev_event(notifier_block* nb, unsigned long event, void* ptr);
int dsa_slave_switchdev_blocking_event(notifier_block* nb, unsigned long event, void* ptr);
// Whether other is outside what the tree of the user device dev offloads.
bool dsa_foreign_dev_check(const net_device* dev, const net_device* other);
// The bridge's ports of ingress-enforcing switches take one MTU.
void dsa_bridge_mtu_normalization(dsa_port* dp);
// A conduit's administrative state as DSA tracks it.
bool dsa_master_admin_up(const net_device* master);

// A LAG of conduits set up as the conduit of a CPU port (the CPU port in
// the LAG), and taken down again once no user device is left above it.
int dsa_master_lag_setup(net_device* lag_dev, dsa_port* cpu_dp, netdev_lag_upper_info* uinfo,
                         netlink_ext_ack* extack);
void dsa_master_lag_teardown(net_device* lag_dev, dsa_port* cpu_dp);

// A LAG member's lower state: the switches hear when whether it carries
// traffic changes.
int dsa_port_lag_change(dsa_port* dp, const netdev_lag_lower_state_info* linfo);

// A port's phylink: created from its configuration (device and kind
// filled by the caller) and its node's "phy-mode", destroyed and cleared.
int dsa_port_phylink_create(dsa_port* dp);
void dsa_port_phylink_destroy(dsa_port* dp);
ORVEK_C_END

}  // namespace orvek
