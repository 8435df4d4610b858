// Switch offload: the vocabulary between software switching (the bridge)
// and drivers that offload it to hardware. The bridge describes what it
// wants as port attributes and port objects and announces FDB changes;
// switchdev hands them to every listener on two notifier chains, now or
// later from a work item, and reports whether any listener took them.
//
// Chains: the atomic chain carries FDB events and may be called from any
// context (listeners must not sleep); the blocking chain carries
// attribute, object and bridge-port events and is called only with RTNL
// held.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct net_device;
struct netlink_ext_ack;
struct notifier_block;

// Flags of attributes and objects. Only the defer bit is switchdev's own;
// the others are passed through to listeners.
constexpr u32 SWITCHDEV_F_NO_RECURSE = 1u << 0;
constexpr u32 SWITCHDEV_F_SKIP_EOPNOTSUPP = 1u << 1;
constexpr u32 SWITCHDEV_F_DEFER = 1u << 2;

enum switchdev_attr_id : u32 {
    SWITCHDEV_ATTR_ID_UNDEFINED = 0,
    SWITCHDEV_ATTR_ID_PORT_STP_STATE = 1,
    SWITCHDEV_ATTR_ID_PORT_MST_STATE = 2,
    SWITCHDEV_ATTR_ID_PORT_BRIDGE_FLAGS = 3,
    SWITCHDEV_ATTR_ID_PORT_PRE_BRIDGE_FLAGS = 4,
    SWITCHDEV_ATTR_ID_PORT_MROUTER = 5,
    SWITCHDEV_ATTR_ID_BRIDGE_AGEING_TIME = 6,
    SWITCHDEV_ATTR_ID_BRIDGE_VLAN_FILTERING = 7,
    SWITCHDEV_ATTR_ID_BRIDGE_VLAN_PROTOCOL = 8,
    SWITCHDEV_ATTR_ID_BRIDGE_MC_DISABLED = 9,
    SWITCHDEV_ATTR_ID_BRIDGE_MROUTER = 10,
    SWITCHDEV_ATTR_ID_BRIDGE_MST = 11,
    SWITCHDEV_ATTR_ID_MRP_PORT_ROLE = 12,
    SWITCHDEV_ATTR_ID_VLAN_MSTI = 13,
};

struct switchdev_mst_state {
    u16 msti;
    u8 state;
};

// Bridge-port flags: the wanted values of the bits set in mask.
struct switchdev_brport_flags {
    u32 val;
    u32 mask;
};

struct switchdev_vlan_msti {
    u16 vid;
    u16 msti;
};

using switchdev_complete_t = void (*)(net_device* dev, int err, void* priv);

// A port attribute. complete (when set) receives the result of a
// deferred set.
struct switchdev_attr {
    net_device* orig_dev;
    switchdev_attr_id id;
    u32 flags;
    void* complete_priv;
    switchdev_complete_t complete;
    union {
        u8 stp_state;
        switchdev_mst_state mst_state;
        switchdev_brport_flags brport_flags;
        bool mrouter;
        u32 ageing_time;  // clock ticks
        bool vlan_filtering;
        u16 vlan_protocol;
        bool mst;
        bool mc_disabled;
        u8 mrp_port_role;
        switchdev_vlan_msti vlan_msti;
    } u;
};

enum switchdev_obj_id : u32 {
    SWITCHDEV_OBJ_ID_UNDEFINED = 0,
    SWITCHDEV_OBJ_ID_PORT_VLAN = 1,
    SWITCHDEV_OBJ_ID_PORT_MDB = 2,
    SWITCHDEV_OBJ_ID_HOST_MDB = 3,
    SWITCHDEV_OBJ_ID_MRP = 4,
    SWITCHDEV_OBJ_ID_RING_TEST_MRP = 5,
    SWITCHDEV_OBJ_ID_RING_ROLE_MRP = 6,
    SWITCHDEV_OBJ_ID_RING_STATE_MRP = 7,
    SWITCHDEV_OBJ_ID_IN_TEST_MRP = 8,
    SWITCHDEV_OBJ_ID_IN_ROLE_MRP = 9,
    SWITCHDEV_OBJ_ID_IN_STATE_MRP = 10,
};

// Head of every port object.
struct switchdev_obj {
    list_head list;
    net_device* orig_dev;
    switchdev_obj_id id;
    u32 flags;
    void* complete_priv;
    switchdev_complete_t complete;
};

// Port VLAN (id 1). changed: only the flags of an existing VLAN changed.
struct switchdev_obj_port_vlan {
    switchdev_obj obj;
    u16 flags;  // bridge VLAN flags: PVID, untagged ...
    u16 vid;
    bool changed;
};

// Port or host multicast database entry (ids 2 and 3).
struct switchdev_obj_port_mdb {
    switchdev_obj obj;
    u8 addr[6];
    u16 vid;
};

template <typename T> inline T* switchdev_obj_as(const switchdev_obj* obj)
{
    return const_cast<T*>(reinterpret_cast<const T*>(obj));
}
inline switchdev_obj_port_vlan* SWITCHDEV_OBJ_PORT_VLAN(const switchdev_obj* obj)
{
    return switchdev_obj_as<switchdev_obj_port_vlan>(obj);
}
inline switchdev_obj_port_mdb* SWITCHDEV_OBJ_PORT_MDB(const switchdev_obj* obj)
{
    return switchdev_obj_as<switchdev_obj_port_mdb>(obj);
}

// Notifier events (the notifier's event value).
enum switchdev_notifier_type : unsigned long {
    SWITCHDEV_FDB_ADD_TO_BRIDGE = 1,
    SWITCHDEV_FDB_DEL_TO_BRIDGE = 2,
    SWITCHDEV_FDB_ADD_TO_DEVICE = 3,
    SWITCHDEV_FDB_DEL_TO_DEVICE = 4,
    SWITCHDEV_FDB_OFFLOADED = 5,
    SWITCHDEV_FDB_FLUSH_TO_BRIDGE = 6,
    SWITCHDEV_PORT_OBJ_ADD = 7,
    SWITCHDEV_PORT_OBJ_DEL = 8,
    SWITCHDEV_PORT_ATTR_SET = 9,
    SWITCHDEV_VXLAN_FDB_ADD_TO_BRIDGE = 10,
    SWITCHDEV_VXLAN_FDB_DEL_TO_BRIDGE = 11,
    SWITCHDEV_VXLAN_FDB_ADD_TO_DEVICE = 12,
    SWITCHDEV_VXLAN_FDB_DEL_TO_DEVICE = 13,
    SWITCHDEV_VXLAN_FDB_OFFLOADED = 14,
    SWITCHDEV_BRPORT_OFFLOADED = 15,
    SWITCHDEV_BRPORT_UNOFFLOADED = 16,
    SWITCHDEV_BRPORT_REPLAY = 17,
};

// Head of every notifier record. ctx is the sender's; listeners compare it
// to ignore their own replays.
struct switchdev_notifier_info {
    net_device* dev;
    netlink_ext_ack* extack;
    const void* ctx;
};

struct switchdev_notifier_fdb_info {
    switchdev_notifier_info info;
    const u8* addr;
    u16 vid;
    // From the most significant bit of the flag byte.
    u8 added_by_user : 1;
    u8 is_local : 1;
    u8 locked : 1;
    u8 offloaded : 1;
};

struct switchdev_notifier_port_obj_info {
    switchdev_notifier_info info;
    const switchdev_obj* obj;
    bool handled;
};

struct switchdev_notifier_port_attr_info {
    switchdev_notifier_info info;
    const switchdev_attr* attr;
    bool handled;
};

// The offloading driver of a bridge port: its device, context and notifier
// blocks, so the bridge can replay its state to exactly that driver.
struct switchdev_brport {
    net_device* dev;
    const void* ctx;
    notifier_block* atomic_nb;
    notifier_block* blocking_nb;
    bool tx_fwd_offload;
};

struct switchdev_notifier_brport_info {
    switchdev_notifier_info info;
    switchdev_brport brport;
};

inline net_device* switchdev_notifier_info_to_dev(const switchdev_notifier_info* info) { return info->dev; }
inline netlink_ext_ack* switchdev_notifier_info_to_extack(const switchdev_notifier_info* info)
{
    return info->extack;
}

// Callbacks of the driver dispatch helpers. A check callback answers
// whether a device is one of the driver's ports; a foreign check whether
// foreign_dev is not offloaded by the driver of dev.
using switchdev_check_cb_t = bool (*)(const net_device* dev);
using switchdev_foreign_check_cb_t = bool (*)(const net_device* dev, const net_device* foreign_dev);
using switchdev_attr_set_cb_t = int (*)(net_device* dev, const void* ctx, const switchdev_attr* attr,
                                        netlink_ext_ack* extack);
using switchdev_obj_add_cb_t = int (*)(net_device* dev, const void* ctx, const switchdev_obj* obj,
                                       netlink_ext_ack* extack);
using switchdev_obj_del_cb_t = int (*)(net_device* dev, const void* ctx, const switchdev_obj* obj);
using switchdev_fdb_mod_cb_t = int (*)(net_device* dev, net_device* orig_dev, unsigned long event, const void* ctx,
                                       const switchdev_notifier_fdb_info* fdb_info);

ORVEK_C_BEGIN
// The atomic chain.
int register_switchdev_notifier(notifier_block* nb);
int unregister_switchdev_notifier(notifier_block* nb);
// The blocking chain; both take RTNL.
int register_switchdev_blocking_notifier(notifier_block* nb);
int unregister_switchdev_blocking_notifier(notifier_block* nb);

// Fill the record head's device and extended ack and call the chain; the
// notifier code comes back. The blocking form expects RTNL held.
int call_switchdev_notifiers(unsigned long val, net_device* dev, switchdev_notifier_info* info,
                             netlink_ext_ack* extack);
int call_switchdev_blocking_notifiers(unsigned long val, net_device* dev, switchdev_notifier_info* info,
                                      netlink_ext_ack* extack);

// Set an attribute, add or delete an object: now (RTNL held), or with
// SWITCHDEV_F_DEFER from the work item (0 or -ENOMEM at once). Nobody
// handled it: -EOPNOTSUPP.
[[nodiscard]] int switchdev_port_attr_set(net_device* dev, const switchdev_attr* attr, netlink_ext_ack* extack);
[[nodiscard]] int switchdev_port_obj_add(net_device* dev, const switchdev_obj* obj, netlink_ext_ack* extack);
[[nodiscard]] int switchdev_port_obj_del(net_device* dev, const switchdev_obj* obj);

// Run the queued operations now (RTNL held); the bridge calls it before it
// deletes a port.
void switchdev_deferred_process();
// Whether an add (SWITCHDEV_PORT_OBJ_ADD) or delete (SWITCHDEV_PORT_OBJ_DEL)
// of an object equal to obj is queued for dev (RTNL held).
bool switchdev_port_obj_act_is_deferred(net_device* dev, unsigned long nt, const switchdev_obj* obj);

// Bridge-port announcements (RTNL held).
[[nodiscard]] int switchdev_bridge_port_offload(net_device* brport_dev, net_device* dev, const void* ctx,
                                                notifier_block* atomic_nb, notifier_block* blocking_nb,
                                                bool tx_fwd_offload, netlink_ext_ack* extack);
void switchdev_bridge_port_unoffload(net_device* brport_dev, const void* ctx, notifier_block* atomic_nb,
                                     notifier_block* blocking_nb);
[[nodiscard]] int switchdev_bridge_port_replay(net_device* brport_dev, net_device* dev, const void* ctx,
                                               notifier_block* atomic_nb, notifier_block* blocking_nb,
                                               netlink_ext_ack* extack);

// Driver dispatch: run the driver's callback on dev or on the driver's
// ports below it (LAG, and with a foreign check the ports sharing a
// bridge with a foreign dev). A final -EOPNOTSUPP is answered as 0.
int switchdev_handle_port_attr_set(net_device* dev, switchdev_notifier_port_attr_info* port_attr_info,
                                   switchdev_check_cb_t check_cb, switchdev_attr_set_cb_t set_cb);
int switchdev_handle_port_obj_add(net_device* dev, switchdev_notifier_port_obj_info* port_obj_info,
                                  switchdev_check_cb_t check_cb, switchdev_obj_add_cb_t add_cb);
int switchdev_handle_port_obj_add_foreign(net_device* dev, switchdev_notifier_port_obj_info* port_obj_info,
                                          switchdev_check_cb_t check_cb,
                                          switchdev_foreign_check_cb_t foreign_dev_check_cb,
                                          switchdev_obj_add_cb_t add_cb);
int switchdev_handle_port_obj_del(net_device* dev, switchdev_notifier_port_obj_info* port_obj_info,
                                  switchdev_check_cb_t check_cb, switchdev_obj_del_cb_t del_cb);
int switchdev_handle_port_obj_del_foreign(net_device* dev, switchdev_notifier_port_obj_info* port_obj_info,
                                          switchdev_check_cb_t check_cb,
                                          switchdev_foreign_check_cb_t foreign_dev_check_cb,
                                          switchdev_obj_del_cb_t del_cb);
// Under RCU.
int switchdev_handle_fdb_event_to_device(net_device* dev, unsigned long event,
                                         const switchdev_notifier_fdb_info* fdb_info, switchdev_check_cb_t check_cb,
                                         switchdev_foreign_check_cb_t foreign_dev_check_cb,
                                         switchdev_fdb_mod_cb_t mod_cb);
ORVEK_C_END

}  // namespace orvek
