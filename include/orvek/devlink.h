// Devlink: the device-management interface. A devlink instance stands for
// one device (a switch chip) and carries its ports and driver objects; user
// space reaches it through the generic netlink family "devlink".
//
// Locking: the routing-netlink lock (when a caller holds it), then the
// instance lock. The registry is read under RCU; an instance found there is
// used only after devlink_try_get succeeded, and the record is freed one
// grace period after the last reference is dropped.
#pragma once

#include <orvek/compiler.h>
#include <orvek/genetlink.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/refcount.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>
#include <orvek/xarray.h>

namespace orvek {

// Forward declarations are enough here because these types are first used through pointers. Those
// that this header defines further down, such as the port and the rate object, need their names
// early since the hook table in devlink_ops comes before their definitions.
struct device;
struct net;
struct net_device;
struct firmware;
struct netlink_ext_ack;
struct devlink;
struct devlink_port;
struct devlink_linecard;
struct devlink_rate;
struct devlink_info_req;
struct devlink_flash_update_params;

// ---- Message numbers -----------------------------------------------------

enum devlink_command : u8 {
    // The values are message numbers shared with user space, so an existing one must keep its
    // meaning. They are written out and have gaps (1 is followed by 3, 11 by 15); give a new
    // command its own explicit number, which must fit the u8 base type.
    DEVLINK_CMD_GET = 1,
    DEVLINK_CMD_NEW = 3,
    DEVLINK_CMD_DEL = 4,
    DEVLINK_CMD_PORT_GET = 5,
    DEVLINK_CMD_PORT_SET = 6,
    DEVLINK_CMD_PORT_NEW = 7,
    DEVLINK_CMD_PORT_DEL = 8,
    DEVLINK_CMD_PORT_SPLIT = 9,
    DEVLINK_CMD_PORT_UNSPLIT = 10,
    DEVLINK_CMD_SB_GET = 11,
    DEVLINK_CMD_SB_POOL_GET = 15,
    DEVLINK_CMD_SB_POOL_SET = 16,
    DEVLINK_CMD_SB_PORT_POOL_GET = 19,
    DEVLINK_CMD_SB_PORT_POOL_SET = 20,
    DEVLINK_CMD_SB_TC_POOL_BIND_GET = 23,
    DEVLINK_CMD_SB_TC_POOL_BIND_SET = 24,
    DEVLINK_CMD_SB_OCC_SNAPSHOT = 27,
    DEVLINK_CMD_SB_OCC_MAX_CLEAR = 28,
    DEVLINK_CMD_ESWITCH_GET = 29,
    DEVLINK_CMD_ESWITCH_SET = 30,
    DEVLINK_CMD_DPIPE_TABLE_GET = 31,
    DEVLINK_CMD_DPIPE_ENTRIES_GET = 32,
    DEVLINK_CMD_DPIPE_HEADERS_GET = 33,
    DEVLINK_CMD_DPIPE_TABLE_COUNTERS_SET = 34,
    DEVLINK_CMD_RESOURCE_SET = 35,
    DEVLINK_CMD_RESOURCE_DUMP = 36,
    DEVLINK_CMD_RELOAD = 37,
    DEVLINK_CMD_PARAM_GET = 38,
    DEVLINK_CMD_PARAM_SET = 39,
    DEVLINK_CMD_PARAM_NEW = 40,
    DEVLINK_CMD_PARAM_DEL = 41,
    DEVLINK_CMD_REGION_GET = 42,
    DEVLINK_CMD_REGION_NEW = 44,
    DEVLINK_CMD_REGION_DEL = 45,
    DEVLINK_CMD_REGION_READ = 46,
    DEVLINK_CMD_PORT_PARAM_GET = 47,
    DEVLINK_CMD_PORT_PARAM_SET = 48,
    DEVLINK_CMD_INFO_GET = 51,
    DEVLINK_CMD_HEALTH_REPORTER_GET = 52,
    DEVLINK_CMD_HEALTH_REPORTER_SET = 53,
    DEVLINK_CMD_HEALTH_REPORTER_RECOVER = 54,
    DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE = 55,
    DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET = 56,
    DEVLINK_CMD_HEALTH_REPORTER_DUMP_CLEAR = 57,
    DEVLINK_CMD_FLASH_UPDATE = 58,
    DEVLINK_CMD_FLASH_UPDATE_END = 59,
    DEVLINK_CMD_FLASH_UPDATE_STATUS = 60,
    DEVLINK_CMD_TRAP_GET = 61,
    DEVLINK_CMD_TRAP_SET = 62,
    DEVLINK_CMD_TRAP_NEW = 63,
    DEVLINK_CMD_TRAP_DEL = 64,
    DEVLINK_CMD_TRAP_GROUP_GET = 65,
    DEVLINK_CMD_TRAP_GROUP_SET = 66,
    DEVLINK_CMD_TRAP_GROUP_NEW = 67,
    DEVLINK_CMD_TRAP_GROUP_DEL = 68,
    DEVLINK_CMD_TRAP_POLICER_GET = 69,
    DEVLINK_CMD_TRAP_POLICER_SET = 70,
    DEVLINK_CMD_TRAP_POLICER_NEW = 71,
    DEVLINK_CMD_TRAP_POLICER_DEL = 72,
    DEVLINK_CMD_HEALTH_REPORTER_TEST = 73,
    DEVLINK_CMD_RATE_GET = 74,
    DEVLINK_CMD_RATE_SET = 75,
    DEVLINK_CMD_RATE_NEW = 76,
    DEVLINK_CMD_RATE_DEL = 77,
    DEVLINK_CMD_LINECARD_GET = 78,
    DEVLINK_CMD_LINECARD_SET = 79,
    DEVLINK_CMD_LINECARD_NEW = 80,
    DEVLINK_CMD_LINECARD_DEL = 81,
    DEVLINK_CMD_SELFTESTS_GET = 82,
    DEVLINK_CMD_SELFTESTS_RUN = 83,
};

// Attribute numbers of the messages, also shared with user space and therefore fixed once used. As
// with the commands, the sequence has gaps (4 is followed by 9), so position says nothing about
// the value.
enum devlink_attr : u16 {
    DEVLINK_ATTR_BUS_NAME = 1,
    DEVLINK_ATTR_DEV_NAME = 2,
    DEVLINK_ATTR_PORT_INDEX = 3,
    DEVLINK_ATTR_PORT_TYPE = 4,
    DEVLINK_ATTR_PORT_SPLIT_COUNT = 9,
    DEVLINK_ATTR_SB_INDEX = 11,
    DEVLINK_ATTR_SB_POOL_INDEX = 17,
    DEVLINK_ATTR_SB_POOL_TYPE = 18,
    DEVLINK_ATTR_SB_POOL_SIZE = 19,
    DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE = 20,
    DEVLINK_ATTR_SB_THRESHOLD = 21,
    DEVLINK_ATTR_SB_TC_INDEX = 22,
    DEVLINK_ATTR_ESWITCH_MODE = 25,
    DEVLINK_ATTR_ESWITCH_INLINE_MODE = 26,
    DEVLINK_ATTR_DPIPE_TABLE_NAME = 29,
    DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED = 33,
    // Carries no information of its own. Netlink messages use such an attribute as filler so that
    // the payload of a following 64-bit attribute starts on an 8-byte boundary.
    DEVLINK_ATTR_PAD = 61,
    DEVLINK_ATTR_ESWITCH_ENCAP_MODE = 62,
    DEVLINK_ATTR_RESOURCE_ID = 66,
    DEVLINK_ATTR_RESOURCE_SIZE = 67,
    DEVLINK_ATTR_PORT_FLAVOUR = 77,
    DEVLINK_ATTR_PARAM_NAME = 81,
    DEVLINK_ATTR_PARAM_TYPE = 83,
    DEVLINK_ATTR_PARAM_VALUE_CMODE = 87,
    DEVLINK_ATTR_REGION_NAME = 88,
    DEVLINK_ATTR_REGION_SNAPSHOT_ID = 92,
    DEVLINK_ATTR_REGION_CHUNK_ADDR = 96,
    DEVLINK_ATTR_REGION_CHUNK_LEN = 97,
    DEVLINK_ATTR_INFO_DRIVER_NAME = 98,
    DEVLINK_ATTR_INFO_SERIAL_NUMBER = 99,
    DEVLINK_ATTR_INFO_VERSION_FIXED = 100,
    DEVLINK_ATTR_INFO_VERSION_RUNNING = 101,
    DEVLINK_ATTR_INFO_VERSION_STORED = 102,
    DEVLINK_ATTR_INFO_VERSION_NAME = 103,
    DEVLINK_ATTR_INFO_VERSION_VALUE = 104,
    DEVLINK_ATTR_HEALTH_REPORTER_NAME = 115,
    DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD = 120,
    DEVLINK_ATTR_HEALTH_REPORTER_AUTO_RECOVER = 121,
    DEVLINK_ATTR_FLASH_UPDATE_FILE_NAME = 122,
    DEVLINK_ATTR_FLASH_UPDATE_COMPONENT = 123,
    DEVLINK_ATTR_FLASH_UPDATE_STATUS_MSG = 124,
    DEVLINK_ATTR_FLASH_UPDATE_STATUS_DONE = 125,
    DEVLINK_ATTR_FLASH_UPDATE_STATUS_TOTAL = 126,
    DEVLINK_ATTR_PORT_PCI_PF_NUMBER = 127,
    DEVLINK_ATTR_STATS = 129,
    DEVLINK_ATTR_TRAP_NAME = 130,
    DEVLINK_ATTR_TRAP_ACTION = 131,
    DEVLINK_ATTR_TRAP_TYPE = 132,
    DEVLINK_ATTR_TRAP_GENERIC = 133,
    DEVLINK_ATTR_TRAP_METADATA = 134,
    DEVLINK_ATTR_TRAP_GROUP_NAME = 135,
    DEVLINK_ATTR_RELOAD_FAILED = 136,
    DEVLINK_ATTR_NETNS_FD = 138,
    DEVLINK_ATTR_NETNS_PID = 139,
    DEVLINK_ATTR_NETNS_ID = 140,
    DEVLINK_ATTR_HEALTH_REPORTER_AUTO_DUMP = 141,
    DEVLINK_ATTR_TRAP_POLICER_ID = 142,
    DEVLINK_ATTR_TRAP_POLICER_RATE = 143,
    DEVLINK_ATTR_TRAP_POLICER_BURST = 144,
    DEVLINK_ATTR_PORT_FUNCTION = 145,
    DEVLINK_ATTR_INFO_BOARD_SERIAL_NUMBER = 146,
    DEVLINK_ATTR_PORT_CONTROLLER_NUMBER = 150,
    DEVLINK_ATTR_FLASH_UPDATE_STATUS_TIMEOUT = 151,
    DEVLINK_ATTR_FLASH_UPDATE_OVERWRITE_MASK = 152,
    DEVLINK_ATTR_RELOAD_ACTION = 153,
    DEVLINK_ATTR_RELOAD_ACTIONS_PERFORMED = 154,
    DEVLINK_ATTR_RELOAD_LIMITS = 155,
    DEVLINK_ATTR_DEV_STATS = 156,
    DEVLINK_ATTR_RELOAD_STATS = 157,
    DEVLINK_ATTR_RELOAD_STATS_ENTRY = 158,
    DEVLINK_ATTR_RELOAD_STATS_LIMIT = 159,
    DEVLINK_ATTR_RELOAD_STATS_VALUE = 160,
    DEVLINK_ATTR_REMOTE_RELOAD_STATS = 161,
    DEVLINK_ATTR_RELOAD_ACTION_INFO = 162,
    DEVLINK_ATTR_RELOAD_ACTION_STATS = 163,
    DEVLINK_ATTR_PORT_PCI_SF_NUMBER = 164,
    DEVLINK_ATTR_RATE_TYPE = 165,
    DEVLINK_ATTR_RATE_TX_SHARE = 166,
    DEVLINK_ATTR_RATE_TX_MAX = 167,
    DEVLINK_ATTR_RATE_NODE_NAME = 168,
    DEVLINK_ATTR_RATE_PARENT_NODE_NAME = 169,
    DEVLINK_ATTR_LINECARD_INDEX = 171,
    DEVLINK_ATTR_LINECARD_TYPE = 173,
    DEVLINK_ATTR_SELFTESTS = 176,
    DEVLINK_ATTR_RATE_TX_PRIORITY = 177,
    DEVLINK_ATTR_RATE_TX_WEIGHT = 178,
    DEVLINK_ATTR_REGION_DIRECT = 179,
    // Equal to the highest attribute above, not one past it, so a table indexed by attribute
    // number needs DEVLINK_ATTR_MAX + 1 = 180 entries. Raise it together with a new highest
    // attribute.
    DEVLINK_ATTR_MAX = 179,
};

// Reload actions and limits.
constexpr u32 DEVLINK_RELOAD_ACTION_UNSPEC = 0;
constexpr u32 DEVLINK_RELOAD_ACTION_DRIVER_REINIT = 1;
constexpr u32 DEVLINK_RELOAD_ACTION_FW_ACTIVATE = 2;
// The last valid action, to be raised when an action is added. The size of the reload counters
// below is computed from it.
constexpr u32 DEVLINK_RELOAD_ACTION_MAX = 2;
constexpr u32 DEVLINK_RELOAD_LIMIT_UNSPEC = 0;
constexpr u32 DEVLINK_RELOAD_LIMIT_NO_RESET = 1;
constexpr u32 DEVLINK_RELOAD_LIMIT_MAX = 1;
// One counter for each pair of limit and action, with the unspecified value 0 counted on both
// sides: (1 + 1) * (2 + 1) = 6. Raising either maximum grows both arrays in devlink_dev_stats and
// changes any index computed from the pair.
constexpr u32 DEVLINK_RELOAD_STATS_ARRAY_SIZE = (DEVLINK_RELOAD_LIMIT_MAX + 1) * (DEVLINK_RELOAD_ACTION_MAX + 1);

// Eswitch modes.
constexpr u16 DEVLINK_ESWITCH_MODE_LEGACY = 0;
constexpr u16 DEVLINK_ESWITCH_MODE_SWITCHDEV = 1;

// Bit 0 of supported_flash_update_params: the hook takes an overwrite mask.
constexpr u32 DEVLINK_SUPPORT_FLASH_UPDATE_OVERWRITE_MASK = 1u << 0;

// Internal flags of the family's operations: what the pre-doit step looks up.
constexpr u8 DEVLINK_NL_FLAG_NEED_PORT = 1u << 0;
// Bit values, 1 and 2, so they can be combined and tested separately. The u8 type leaves room for
// eight such flags.
constexpr u8 DEVLINK_NL_FLAG_NEED_DEVLINK_OR_PORT = 1u << 1;

// The multicast group "config".
constexpr unsigned DEVLINK_MCGRP_CONFIG = 0;

// ---- Records ----------------------------------------------------------------

// A shared-buffer pool as the driver describes it.
enum devlink_sb_pool_type : u32 { DEVLINK_SB_POOL_TYPE_INGRESS = 0, DEVLINK_SB_POOL_TYPE_EGRESS = 1 };
// Stored in the pool description and passed to sb_pool_set beside the size, because a threshold
// number can only be read correctly when its type is known.
enum devlink_sb_threshold_type : u32 { DEVLINK_SB_THRESHOLD_TYPE_STATIC = 0, DEVLINK_SB_THRESHOLD_TYPE_DYNAMIC = 1 };
// Output record of the sb_pool_get hook: the core passes a pointer and the driver fills the
// fields. sb_pool_set takes only the size and threshold type back, so the pool type and cell size
// are reported but cannot be changed through it.
struct devlink_sb_pool_info {
    devlink_sb_pool_type pool_type;
    u32 size;
    devlink_sb_threshold_type threshold_type;
    u32 cell_size;
};

// Two tables of the same shape, so one index computed from limit and action serves both. The
// second keeps the counts for reloads reported through devlink_remote_reload_actions_performed
// apart from the instance's own. The record sits inside devlink and is covered by the instance
// lock.
struct devlink_dev_stats {
    u32 reload_stats[DEVLINK_RELOAD_STATS_ARRAY_SIZE];
    u32 remote_reload_stats[DEVLINK_RELOAD_STATS_ARRAY_SIZE];
};

// Trap types and actions. Only the drop action has a fixed meaning (it is
// what disabled traps get); actions 1 and 2 mean what the driver says.
enum devlink_trap_type : u32 {
    DEVLINK_TRAP_TYPE_DROP = 0,
    DEVLINK_TRAP_TYPE_EXCEPTION = 1,
    DEVLINK_TRAP_TYPE_CONTROL = 2,
};
enum devlink_trap_action : u32 { DEVLINK_TRAP_ACTION_DROP = 0 };
// Larger than the one named enumerator. The enum has a fixed u32 base, so the values 1 and 2 can
// be held in a devlink_trap_action without being named, and a range check has to compare against
// this constant, not against the enumerator list.
constexpr u32 DEVLINK_TRAP_ACTION_MAX = 2;

// What a trap can report beside the packet.
constexpr u32 DEVLINK_TRAP_METADATA_TYPE_F_IN_PORT = 1u << 0;
// The two bits combine in a trap's metadata_cap: a trap able to report both the input port and the
// cookie has the value 1 | 2 = 3.
constexpr u32 DEVLINK_TRAP_METADATA_TYPE_F_FA_COOKIE = 1u << 1;

// Generic traps have ids 0 to this, generic groups 0 to the group's; a
// driver's own traps and groups take ids above them.
constexpr u16 DEVLINK_TRAP_GENERIC_ID_MAX = 93;
// With these limits the first id open to a driver's own trap is 94, and the first for its own
// group is 27. Traps and groups are numbered separately, so trap 27 is a generic trap while group
// 27 belongs to the driver.
constexpr u16 DEVLINK_TRAP_GROUP_GENERIC_ID_MAX = 26;

// A packet-drop or packet-to-CPU reason of the device, as the driver
// describes it (in arrays that outlive the registration).
struct devlink_trap {
    devlink_trap_type type;
    // Starting values only: the action can later change through trap_action_set or
    // trap_group_action_set. The description itself is handed to the hooks as const, so the
    // current action has to be kept elsewhere.
    devlink_trap_action init_action;
    bool generic;
    u16 id;
    const char* name;
    // Names the group by its id, not by pointer, which is why the group has to be registered
    // before the trap.
    u16 init_group_id;
    u32 metadata_cap;  // DEVLINK_TRAP_METADATA_TYPE_F_*
};

// A set of traps that share an action and a policer.
struct devlink_trap_group {
    const char* name;
    u16 id;
    bool generic;
    // The value 0 can stand for no policer because a policer's own id is never 0. A nonzero id
    // refers to a policer that must already be registered.
    u32 init_policer_id;  // 0: no policer
};

// A rate limiter of the packets that trap groups hand to the CPU.
struct devlink_trap_policer {
    u32 id;  // never 0
    u64 init_rate;
    u64 init_burst;
    u64 max_rate;
    u64 min_rate;
    u64 max_burst;
    u64 min_burst;
};

// The driver's hooks; every slot is optional.
struct devlink_ops {
    // A bit mask of the optional flash parameters that flash_update understands. Without bit 0 the
    // driver has not declared support for the overwrite_mask field of devlink_flash_update_params.
    u32 supported_flash_update_params;
    unsigned long reload_actions;
    unsigned long reload_limits;
    // The two halves of a reload. The down hook is told just that the namespace will change, not
    // which one it becomes; the up hook reports through actions_performed what was really done,
    // which may differ from the single action asked for.
    int (*reload_down)(devlink* dl, bool netns_change, u32 action, u32 limit, netlink_ext_ack* extack);
    int (*reload_up)(devlink* dl, u32 action, u32 limit, u32* actions_performed, netlink_ext_ack* extack);
    int (*sb_pool_get)(devlink* dl, unsigned sb_index, u16 pool_index, struct devlink_sb_pool_info* pool_info);
    int (*sb_pool_set)(devlink* dl, unsigned sb_index, u16 pool_index, u32 size, devlink_sb_threshold_type threshold_type,
                       netlink_ext_ack* extack);
    // Hooks that concern one port receive the port and no instance; the driver reaches the
    // instance through port->dl. The pool is named by shared buffer and pool index together.
    int (*sb_port_pool_get)(devlink_port* port, unsigned sb_index, u16 pool_index, u32* p_threshold);
    int (*sb_port_pool_set)(devlink_port* port, unsigned sb_index, u16 pool_index, u32 threshold,
                            netlink_ext_ack* extack);
    // A binding is looked up by traffic class and pool type together, since ingress and egress are
    // bound separately. The get hook has two results, the pool index and the threshold, and the
    // set hook takes the same two as plain values.
    int (*sb_tc_pool_bind_get)(devlink_port* port, unsigned sb_index, u16 tc_index, devlink_sb_pool_type pool_type,
                               u16* p_pool_index, u32* p_threshold);
    int (*sb_tc_pool_bind_set)(devlink_port* port, unsigned sb_index, u16 tc_index, devlink_sb_pool_type pool_type,
                               u16 pool_index, u32 threshold, netlink_ext_ack* extack);
    // Acts on a whole shared buffer and has no output pointer. The figures are read afterwards,
    // per port and pool or per traffic class, through the two sb_occ_..._get hooks, which return
    // the current and the maximum occupancy.
    int (*sb_occ_snapshot)(devlink* dl, unsigned sb_index);
    int (*sb_occ_max_clear)(devlink* dl, unsigned sb_index);
    int (*sb_occ_port_pool_get)(devlink_port* port, unsigned sb_index, u16 pool_index, u32* p_cur, u32* p_max);
    int (*sb_occ_tc_port_bind_get)(devlink_port* port, unsigned sb_index, u16 tc_index, devlink_sb_pool_type pool_type,
                                   u32* p_cur, u32* p_max);
    int (*eswitch_mode_get)(devlink* dl, u16* p_mode);
    int (*eswitch_mode_set)(devlink* dl, u16 mode, netlink_ext_ack* extack);
    int (*eswitch_inline_mode_get)(devlink* dl, u8* p_inline_mode);
    int (*eswitch_inline_mode_set)(devlink* dl, u8 inline_mode, netlink_ext_ack* extack);
    int (*eswitch_encap_mode_get)(devlink* dl, u8* p_encap_mode);
    int (*eswitch_encap_mode_set)(devlink* dl, u8 encap_mode, netlink_ext_ack* extack);
    int (*info_get)(devlink* dl, devlink_info_req* req, netlink_ext_ack* extack);
    int (*flash_update)(devlink* dl, devlink_flash_update_params* params, netlink_ext_ack* extack);
    // The driver should keep trap_ctx, as it is the value devlink_trap_report wants for a packet
    // of this trap. The context stops being usable once the trap is unregistered, so packet paths
    // must not hold on to it beyond that.
    int (*trap_init)(devlink* dl, const devlink_trap* trap, void* trap_ctx);
    void (*trap_fini)(devlink* dl, const devlink_trap* trap, void* trap_ctx);
    int (*trap_action_set)(devlink* dl, const devlink_trap* trap, devlink_trap_action action,
                           netlink_ext_ack* extack);
    // Traps and policers have a matching fini hook, but groups do not. A driver that sets
    // something up for a group here must release it by its own means.
    int (*trap_group_init)(devlink* dl, const devlink_trap_group* group);
    int (*trap_group_set)(devlink* dl, const devlink_trap_group* group, const devlink_trap_policer* policer,
                          netlink_ext_ack* extack);
    int (*trap_group_action_set)(devlink* dl, const devlink_trap_group* group, devlink_trap_action action,
                                 netlink_ext_ack* extack);
    int (*trap_drop_counter_get)(devlink* dl, const devlink_trap* trap, u64* p_drops);
    int (*trap_policer_init)(devlink* dl, const devlink_trap_policer* policer);
    void (*trap_policer_fini)(devlink* dl, const devlink_trap_policer* policer);
    int (*trap_policer_set)(devlink* dl, const devlink_trap_policer* policer, u64 rate, u64 burst,
                            netlink_ext_ack* extack);
    int (*trap_policer_counter_get)(devlink* dl, const devlink_trap_policer* policer, u64* p_drops);
    // Creates a port on request. The driver hands the new port back through the last parameter,
    // whose name hides the type devlink_port from that point of the declaration on.
    int (*port_new)(devlink* dl, const struct devlink_port_new_attrs* attrs, netlink_ext_ack* extack,
                    devlink_port** devlink_port);
    // Rate hooks come in two sets, one for leaves and one for nodes, with the same four values.
    // priv is the driver's own data for that rate object, and the value types match the fields of
    // devlink_rate: u64 for share and maximum, u32 for priority and weight.
    int (*rate_leaf_tx_share_set)(devlink_rate* rate, void* priv, u64 tx_share, netlink_ext_ack* extack);
    int (*rate_leaf_tx_max_set)(devlink_rate* rate, void* priv, u64 tx_max, netlink_ext_ack* extack);
    int (*rate_leaf_tx_priority_set)(devlink_rate* rate, void* priv, u32 tx_priority, netlink_ext_ack* extack);
    int (*rate_leaf_tx_weight_set)(devlink_rate* rate, void* priv, u32 tx_weight, netlink_ext_ack* extack);
    int (*rate_node_tx_share_set)(devlink_rate* rate, void* priv, u64 tx_share, netlink_ext_ack* extack);
    int (*rate_node_tx_max_set)(devlink_rate* rate, void* priv, u64 tx_max, netlink_ext_ack* extack);
    int (*rate_node_tx_priority_set)(devlink_rate* rate, void* priv, u32 tx_priority, netlink_ext_ack* extack);
    int (*rate_node_tx_weight_set)(devlink_rate* rate, void* priv, u32 tx_weight, netlink_ext_ack* extack);
    // A node requested by user space has no driver data yet, so the hook receives a void** through
    // which the driver can supply it. The later hooks, rate_node_del included, get that pointer as
    // plain priv. A leaf differs: its priv is passed to devl_rate_leaf_create.
    int (*rate_node_new)(devlink_rate* rate_node, void** priv, netlink_ext_ack* extack);
    int (*rate_node_del)(devlink_rate* rate_node, void* priv, netlink_ext_ack* extack);
    // Both private pointers are passed along with the two rate objects, so the driver can relate
    // its own records directly. The leaf and node variants differ in what the child is; a parent
    // is a node in both.
    int (*rate_leaf_parent_set)(devlink_rate* child, devlink_rate* parent, void* priv_child, void* priv_parent,
                                netlink_ext_ack* extack);
    int (*rate_node_parent_set)(devlink_rate* child, devlink_rate* parent, void* priv_child, void* priv_parent,
                                netlink_ext_ack* extack);
    // Answers yes or no, with no error code: it tells whether the driver offers the test with this
    // id. Running it is the separate hook below, which can fail with an error.
    bool (*selftest_check)(devlink* dl, unsigned id, netlink_ext_ack* extack);
    int (*selftest_run)(devlink* dl, unsigned id, netlink_ext_ack* extack);
};

// A devlink instance. lock, the instance lock, guards the object lists and
// tables below and the reload state: every command, registration and reload
// runs under it. A reference keeps the record until a grace period after
// the last one goes.
struct devlink {
    u32 index;
    xarray ports;                 // lock
    list_head rate_list;          // lock
    list_head sb_list;            // lock
    list_head dpipe_table_list;   // lock for writers; the data path reads under RCU
    list_head resource_list;      // lock
    xarray params;                // lock
    list_head region_list;        // lock
    list_head reporter_list;      // lock
    struct devlink_dpipe_headers* dpipe_headers;  // lock
    list_head trap_list;          // lock
    list_head trap_group_list;    // lock
    list_head trap_policer_list;  // lock
    list_head linecard_list;      // lock
    const devlink_ops* ops;
    // Ids are shared by the whole instance, not kept per region: devlink_region_snapshot_id_get
    // and its put take the devlink and no region. One id can thus mark snapshots of several
    // regions taken for the same event.
    xarray snapshot_ids;  // the xarray's own lock
    devlink_dev_stats stats;  // lock: the reload counts
    device* dev;
    ::orvek::net* _net;  // lock: moved by a reload into another namespace
    mutex lock;
    bool reload_failed : 1;  // lock
    refcount_t refcount;
    // Frees the record in two stages: an RCU grace period passes first, so registry readers that
    // still see the pointer stay valid, and then the work runs in process context, where the
    // cleanup may sleep.
    rcu_work rwork;
    // The driver's private area, allocated behind the record in the same block. It has to stay the
    // last member because its size is chosen at run time by priv_size. The alignment also raises
    // that of the whole record to at least 32 bytes, which the allocation must respect.
    alignas(32) u8 priv[];
};

// Port types and flavours.
enum devlink_port_type : u8 {
    // Zero, so a port record that starts out zeroed has no type. This is also the state in which
    // registration arms the type warning.
    DEVLINK_PORT_TYPE_NOTSET = 0,
    DEVLINK_PORT_TYPE_AUTO = 1,
    DEVLINK_PORT_TYPE_ETH = 2,
    DEVLINK_PORT_TYPE_IB = 3,
};
enum devlink_port_flavour : u16 {
    DEVLINK_PORT_FLAVOUR_PHYSICAL = 0,
    DEVLINK_PORT_FLAVOUR_CPU = 1,
    DEVLINK_PORT_FLAVOUR_DSA = 2,
    DEVLINK_PORT_FLAVOUR_PCI_PF = 3,
    DEVLINK_PORT_FLAVOUR_PCI_VF = 4,
    DEVLINK_PORT_FLAVOUR_VIRTUAL = 5,
    DEVLINK_PORT_FLAVOUR_UNUSED = 6,
    DEVLINK_PORT_FLAVOUR_PCI_SF = 7,
};
// Size of the id buffer in devlink_port_attrs, in bytes. An id may fill it completely, because its
// length is stored separately and no terminator is needed.
constexpr unsigned DEVLINK_PORT_SWITCH_ID_MAX = 32;

struct devlink_port_phys_attrs {
    u32 port_number;
    u32 split_subport_number;
};
struct devlink_port_pci_pf_attrs {
    u32 controller;
    u16 pf;
    bool external : 1;
};
struct devlink_port_pci_vf_attrs {
    u32 controller;
    u16 pf;
    u16 vf;
    bool external : 1;
};
struct devlink_port_pci_sf_attrs {
    u32 controller;
    u32 sf;
    u16 pf;
    bool external : 1;
};

// The flavour tells which union member describes the port: pci_pf, pci_vf or pci_sf for the
// matching PCI flavours and phys for a physical port. Set flavour and member together, since the
// members share storage and a mismatch would read one layout as another.
struct devlink_port_attrs {
    bool split : 1;
    bool splittable : 1;
    u32 lanes;
    devlink_port_flavour flavour;
    // Just the first id_len bytes of id count. They are raw bytes, not text, so compare them by
    // length and not with string functions.
    struct {
        u8 id[DEVLINK_PORT_SWITCH_ID_MAX];
        u8 id_len;
    } switch_id;
    union {
        devlink_port_phys_attrs phys;
        devlink_port_pci_pf_attrs pci_pf;
        devlink_port_pci_vf_attrs pci_vf;
        devlink_port_pci_sf_attrs pci_sf;
    };
};

// The port's hooks; every slot is optional. The function hooks are kept in
// their slots for drivers that have functions behind their ports.
struct devlink_port_ops {
    // Splitting makes count ports out of one; unsplit reverses it and needs no count. Both get the
    // instance explicitly, while port_type_set below reaches it through the port and has no extack
    // to explain a failure.
    int (*port_split)(devlink* dl, devlink_port* port, unsigned count, netlink_ext_ack* extack);
    int (*port_unsplit)(devlink* dl, devlink_port* port, netlink_ext_ack* extack);
    int (*port_type_set)(devlink_port* port, devlink_port_type type);
    int (*port_del)(devlink* dl, devlink_port* port, netlink_ext_ack* extack);
    int (*port_fn_hw_addr_get)(devlink_port* port, u8* hw_addr, int* hw_addr_len, netlink_ext_ack* extack);
    int (*port_fn_hw_addr_set)(devlink_port* port, const u8* hw_addr, int hw_addr_len, netlink_ext_ack* extack);
    int (*port_fn_roce_get)(devlink_port* port, bool* is_enable, netlink_ext_ack* extack);
    int (*port_fn_roce_set)(devlink_port* port, bool enable, netlink_ext_ack* extack);
    int (*port_fn_migratable_get)(devlink_port* port, bool* is_enable, netlink_ext_ack* extack);
    int (*port_fn_migratable_set)(devlink_port* port, bool enable, netlink_ext_ack* extack);
    int (*port_fn_state_get)(devlink_port* port, u8* state, u8* opstate, netlink_ext_ack* extack);
    int (*port_fn_state_set)(devlink_port* port, u8 state, netlink_ext_ack* extack);
    int (*port_fn_ipsec_crypto_get)(devlink_port* port, bool* is_enable, netlink_ext_ack* extack);
    int (*port_fn_ipsec_crypto_set)(devlink_port* port, bool enable, netlink_ext_ack* extack);
    int (*port_fn_ipsec_packet_get)(devlink_port* port, bool* is_enable, netlink_ext_ack* extack);
    int (*port_fn_ipsec_packet_set)(devlink_port* port, bool enable, netlink_ext_ack* extack);
};

// A port of an instance; the driver embeds it in its own port record.
struct devlink_port {
    // Regions created with devlink_port_region_create belong to the port and hang here, apart from
    // the instance's own region_list. Reporters are split in the same way through the port's
    // reporter_list.
    list_head region_list;
    devlink* dl;
    const devlink_port_ops* ops;
    u32 index;
    devlink_port_type type;
    // The requested type, kept apart from the current one because the two can differ: a request
    // may be for automatic detection, for instance, while the port in fact runs as Ethernet.
    devlink_port_type desired_type;
    // type selects the valid member: type_eth for Ethernet and type_ib for InfiniBand. For other
    // types neither holds meaningful data, so check type before following one of the pointers.
    union {
        struct {
            net_device* netdev;
            int ifindex;
            char ifname[16];
        } type_eth;
        struct {
            void* ibdev;
            const char* ibdev_name;
        } type_ib;
    };
    devlink_port_attrs attrs;
    // These four flags are bit-fields that share storage, so writing one is a read and write of
    // its neighbours too. Code that changes different flags at the same time needs a common lock.
    bool attrs_set : 1;
    bool switch_port : 1;
    bool registered : 1;
    bool initialized : 1;
    // Work embedded in the port, which is itself embedded in the driver's record. It must be
    // cancelled before that memory is freed, or the timer would fire on a dead record. The work
    // function finds the port from the address of this member.
    delayed_work type_warn_dw;
    list_head reporter_list;
    struct devlink_rate* devlink_rate;  // the port's leaf, or none
    struct devlink_linecard* linecard;  // the line card the port sits on, or none
};

// Request of a new port (the port-new hook).
struct devlink_port_new_attrs {
    // The valid bits below are needed because 0 is a legal number: sfnum 0 with sfnum_valid set
    // asks for that number, whereas with the bit clear no number was given. The flavour and pfnum
    // have no such bit and are expected to be filled in.
    devlink_port_flavour flavour;
    unsigned port_index;
    u32 controller;
    u32 sfnum;
    u16 pfnum;
    bool port_index_valid : 1;
    bool controller_valid : 1;
    bool sfnum_valid : 1;
};

// The driver's information request: the message being filled (or none)
// and an optional per-version callback.
enum devlink_info_version_type { DEVLINK_INFO_VERSION_TYPE_NONE = 0, DEVLINK_INFO_VERSION_TYPE_COMPONENT = 1 };
// One info_get hook can serve two purposes through this record: filling a reply when msg is set,
// or only listing versions to version_cb when it is not. Drivers should therefore report through
// the devlink_info_..._put functions and not write to msg themselves.
struct devlink_info_req {
    sk_buff* msg;
    void (*version_cb)(const char* version_name, devlink_info_version_type version_type, void* version_cb_priv);
    void* version_cb_priv;
};

// Input of the flash_update hook. The image comes as an already loaded firmware object;
// overwrite_mask has a meaning only for drivers that set
// DEVLINK_SUPPORT_FLASH_UPDATE_OVERWRITE_MASK.
struct devlink_flash_update_params {
    const firmware* fw;
    const char* component;
    u32 overwrite_mask;
};

// ---- Instances ------------------------------------------------------------------

// The driver interface has C linkage: modules bind to it by name.
ORVEK_C_BEGIN

devlink* devlink_alloc_ns(const devlink_ops* ops, size_t priv_size, ::orvek::net* net, device* dev);
devlink* devlink_alloc(const devlink_ops* ops, size_t priv_size, device* dev);
inline void* devlink_priv(devlink* dl) { return dl->priv; }
// The reverse of devlink_priv: subtracts the offset of priv within the record. It works only for
// the exact pointer devlink_priv returned; the address of a member inside the private area yields
// a wrong instance, and null is not handled.
inline devlink* priv_to_devlink(void* priv)
{
    return reinterpret_cast<devlink*>(static_cast<u8*>(priv) - offsetof(devlink, priv));
}
inline device* devlink_to_dev(const devlink* dl) { return dl->dev; }
inline ::orvek::net* devlink_net(const devlink* dl) { return dl->_net; }
// Where a function exists in both forms, the devl_ one expects the caller to hold this lock and
// the devlink_ one takes it itself. Calling the devlink_ form with the lock held would deadlock,
// as a mutex cannot be taken twice by the same holder.
void devl_lock(devlink* dl);
int devl_trylock(devlink* dl);
void devl_unlock(devlink* dl);
// Has an empty body, so it documents the locking rule at the call site but checks nothing at run
// time.
inline void devl_assert_locked(devlink*) {}
int devl_register(devlink* dl);
void devl_unregister(devlink* dl);
int devlink_register(devlink* dl);
void devlink_unregister(devlink* dl);
void devlink_free(devlink* dl);
devlink* devlink_try_get(devlink* dl);
// Balances a successful devlink_try_get and also the reference that devlinks_xa_find_get takes. In
// a walk, put the instance and add 1 to the index before the next search; since the search starts
// at the index itself, an unchanged index finds the same instance again.
void devlink_put(devlink* dl);
// The first registered, referenceable instance of the namespace at or after
// *indexp (left at the instance found).
devlink* devlinks_xa_find_get(::orvek::net* net, unsigned long* indexp);
bool devl_is_registered(devlink* dl);

// ---- Device commands ------------------------------------------------------------

bool devlink_reload_actions_valid(const devlink_ops* ops);
bool devlink_reload_action_is_supported(devlink* dl, u32 action);
int devlink_reload(devlink* dl, ::orvek::net* dest_net, u32 action, u32 limit, u32* actions_performed,
                   netlink_ext_ack* extack);
void devlink_remote_reload_actions_performed(devlink* dl, u32 limit, u32 actions_performed);
bool devlink_is_reload_failed(const devlink* dl);
void devlink_notify(devlink* dl, u8 cmd);
void devlink_notify_register(devlink* dl);
void devlink_notify_unregister(devlink* dl);
int devlink_info_serial_number_put(devlink_info_req* req, const char* sn);
int devlink_info_board_serial_number_put(devlink_info_req* req, const char* bsn);
int devlink_info_version_fixed_put(devlink_info_req* req, const char* name, const char* value);
int devlink_info_version_running_put(devlink_info_req* req, const char* name, const char* value);
int devlink_info_version_stored_put(devlink_info_req* req, const char* name, const char* value);
// The _ext forms add the version type, which is also what the request's version_cb receives as its
// second argument. Use them when a version names a component and is not just information.
int devlink_info_version_running_put_ext(devlink_info_req* req, const char* name, const char* value,
                                         devlink_info_version_type type);
int devlink_info_version_stored_put_ext(devlink_info_req* req, const char* name, const char* value,
                                        devlink_info_version_type type);
// done and total describe progress as a pair in the same unit. For a step whose progress can't be
// measured, the timeout variant below tells the user how long it may take instead.
void devlink_flash_update_status_notify(devlink* dl, const char* status_msg, const char* component,
                                        unsigned long done, unsigned long total);
void devlink_flash_update_timeout_notify(devlink* dl, const char* status_msg, const char* component,
                                         unsigned long timeout);

// ---- Ports ------------------------------------------------------------------------

void devlink_port_init(devlink* dl, devlink_port* port);
void devlink_port_fini(devlink_port* port);
void devlink_port_attrs_set(devlink_port* port, const devlink_port_attrs* attrs);
void devlink_port_attrs_pci_pf_set(devlink_port* port, u32 controller, u16 pf, bool external);
void devlink_port_attrs_pci_vf_set(devlink_port* port, u32 controller, u16 pf, u16 vf, bool external);
void devlink_port_attrs_pci_sf_set(devlink_port* port, u32 controller, u16 pf, u32 sf, bool external);
int devl_port_register_with_ops(devlink* dl, devlink_port* port, unsigned port_index, const devlink_port_ops* ops);
int devlink_port_register_with_ops(devlink* dl, devlink_port* port, unsigned port_index,
                                   const devlink_port_ops* ops);
void devl_port_unregister(devlink_port* port);
void devlink_port_unregister(devlink_port* port);
void devlink_port_type_eth_set(devlink_port* port);
// The type setters change which member of the port's type union is valid, so anything kept from
// the former member must no longer be used afterwards.
void devlink_port_type_ib_set(devlink_port* port, void* ibdev, const char* ibdev_name);
void devlink_port_type_clear(devlink_port* port);
// The work function of a port's type warning (its type_warn_dw, armed at
// registration while the type is not set): warns on the instance's parent
// device that the port's type was never set.
void devlink_port_type_warn(work_struct* work);
// The type warning's delay: one hour of 100 Hz ticks.
constexpr unsigned long DEVLINK_PORT_TYPE_WARN_TIMEOUT = 3600ul * 100;
// The port handle inside a network device's link message.
int devlink_nl_port_handle_fill(sk_buff* msg, devlink_port* port);
// Used to reserve room in the link message before devlink_nl_port_handle_fill writes to it. Keep
// the two in step: if fill writes an attribute that this size does not count, the message can run
// out of space.
size_t devlink_nl_port_handle_size(devlink_port* port);
void devlink_port_notify(devlink_port* port, u8 cmd);

// ---- Shared buffers -----------------------------------------------------------------

int devl_sb_register(devlink* dl, unsigned sb_index, u32 size, u16 ingress_pools_count, u16 egress_pools_count,
                     u16 ingress_tc_count, u16 egress_tc_count);
int devlink_sb_register(devlink* dl, unsigned sb_index, u32 size, u16 ingress_pools_count, u16 egress_pools_count,
                        u16 ingress_tc_count, u16 egress_tc_count);
void devl_sb_unregister(devlink* dl, unsigned sb_index);
void devlink_sb_unregister(devlink* dl, unsigned sb_index);

// ---- Resources ----------------------------------------------------------------------

enum devlink_resource_unit : u8 { DEVLINK_RESOURCE_UNIT_ENTRY = 0 };
struct devlink_resource_size_params {
    u64 size_min;
    u64 size_max;
    u64 size_granularity;
    devlink_resource_unit unit;
};
// Marks a resource without a parent. Because 0 has this meaning, a driver should not use it as a
// resource's own id: a child naming it as parent would land at the top level.
constexpr u64 DEVLINK_RESOURCE_ID_PARENT_TOP = 0;
using devlink_resource_occ_get_t = u64 (*)(void* priv);

int devl_resource_register(devlink* dl, const char* resource_name, u64 resource_size, u64 resource_id,
                           u64 parent_resource_id, const devlink_resource_size_params* size_params);
int devlink_resource_register(devlink* dl, const char* resource_name, u64 resource_size, u64 resource_id,
                              u64 parent_resource_id, const devlink_resource_size_params* size_params);
// Takes no id: it removes the instance's whole resource tree in one call. There is no call here to
// remove a single resource.
void devl_resources_unregister(devlink* dl);
void devlink_resources_unregister(devlink* dl);
int devl_resource_size_get(devlink* dl, u64 resource_id, u64* p_resource_size);
// The callback and priv stay in use until the matching unregister, so unregister before freeing
// whatever priv points to. The occupancy is asked for on demand and not stored with the resource.
void devl_resource_occ_get_register(devlink* dl, u64 resource_id, devlink_resource_occ_get_t occ_get, void* priv);
void devlink_resource_occ_get_register(devlink* dl, u64 resource_id, devlink_resource_occ_get_t occ_get,
                                       void* priv);
void devl_resource_occ_get_unregister(devlink* dl, u64 resource_id);
void devlink_resource_occ_get_unregister(devlink* dl, u64 resource_id);
struct devlink_resource;
int devlink_resources_validate(devlink* dl, devlink_resource* resource, genl_info* info);

// ---- Dpipe tables ---------------------------------------------------------------------

// A header field a table matches on or acts on (mapping type 0: none).
struct devlink_dpipe_field {
    const char* name;
    u32 id;
    u32 bitwidth;
    u32 mapping_type;
};

struct devlink_dpipe_header {
    const char* name;
    u32 id;
    const devlink_dpipe_field* fields;
    u32 fields_count;
    bool global;
};

// An array of pointers to headers, which lets a driver mix the shared Ethernet, IPv4 and IPv6
// descriptions with its own without copying them.
struct devlink_dpipe_headers {
    const devlink_dpipe_header** headers;
    unsigned headers_count;
};

enum devlink_dpipe_match_type : u32 { DEVLINK_DPIPE_MATCH_TYPE_FIELD_EXACT = 0 };
enum devlink_dpipe_action_type : u32 { DEVLINK_DPIPE_ACTION_TYPE_FIELD_MODIFY = 0 };

struct devlink_dpipe_match {
    u32 type;
    // Tells apart several headers of the same kind in one packet, as with an inner and an outer IP
    // header of a tunnel. It is not an index into the headers array; the header itself is given by
    // the pointer below.
    unsigned header_index;
    const devlink_dpipe_header* header;
    unsigned field_id;
};

struct devlink_dpipe_action {
    u32 type;
    unsigned header_index;
    const devlink_dpipe_header* header;
    unsigned field_id;
};

// One value of an entry: the match or action it belongs to, its bytes and
// an optional mask of the same size.
struct devlink_dpipe_value {
    // Nothing in the value says which member is set. It follows from the array the value stands
    // in: match_values of an entry use match, action_values use action.
    union {
        const devlink_dpipe_action* action;
        const devlink_dpipe_match* match;
    };
    // Meaningful only when mapping_valid is true; 0 is a possible mapping value and so cannot mean
    // that none is given.
    unsigned mapping_value;
    bool mapping_valid;
    unsigned value_size;
    void* value;
    void* mask;
};

// An entry carries its two value arrays with separate counts. counter is to be read only with
// counter_valid set, which keeps a count of 0 distinct from a table whose counters are off.
struct devlink_dpipe_entry {
    u64 index;
    devlink_dpipe_value* match_values;
    unsigned match_values_count;
    devlink_dpipe_value* action_values;
    unsigned action_values_count;
    u64 counter;
    bool counter_valid;
};

// The state of one streamed entries reply.
struct devlink_dpipe_dump_ctx {
    // nest and hdr point into the message under construction, skb, so they are valid just for that
    // message and must be set anew when another one is started.
    genl_info* info;
    u8 cmd;
    sk_buff* skb;
    nlattr* nest;
    void* hdr;
};

struct devlink_dpipe_table_ops {
    // All five hooks receive the priv given at table registration. entries_dump gets the reply
    // state as well, and it drives the reply with the prepare, append and close functions declared
    // below.
    int (*actions_dump)(void* priv, sk_buff* skb);
    int (*matches_dump)(void* priv, sk_buff* skb);
    int (*entries_dump)(void* priv, bool counters_enabled, devlink_dpipe_dump_ctx* dump_ctx);
    int (*counters_set_update)(void* priv, bool enable);
    u64 (*size_get)(void* priv);
};

extern const devlink_dpipe_header devlink_dpipe_header_ethernet;
extern const devlink_dpipe_header devlink_dpipe_header_ipv4;
extern const devlink_dpipe_header devlink_dpipe_header_ipv6;

void devl_dpipe_headers_register(devlink* dl, devlink_dpipe_headers* dpipe_headers);
void devl_dpipe_headers_unregister(devlink* dl);
int devl_dpipe_table_register(devlink* dl, const char* table_name, const devlink_dpipe_table_ops* table_ops,
                              void* priv, bool counter_control_extern);
void devl_dpipe_table_unregister(devlink* dl, const char* table_name);
int devl_dpipe_table_resource_set(devlink* dl, const char* table_name, u64 resource_id, u64 resource_units);
// The one table query meant for the data path, where the instance lock can't be taken; this is why
// the table list is readable under RCU.
bool devlink_dpipe_table_counter_enabled(devlink* dl, const char* table_name);
int devlink_dpipe_match_put(sk_buff* skb, const devlink_dpipe_match* match);
int devlink_dpipe_action_put(sk_buff* skb, const devlink_dpipe_action* action);
// Order for the entries_dump hook: prepare opens a message with its nest, append adds one entry at
// a time, and close ends the nest. The results must be checked, since an append can fail when the
// message is full.
int devlink_dpipe_entry_ctx_prepare(devlink_dpipe_dump_ctx* dump_ctx);
int devlink_dpipe_entry_ctx_append(devlink_dpipe_dump_ctx* dump_ctx, devlink_dpipe_entry* entry);
int devlink_dpipe_entry_ctx_close(devlink_dpipe_dump_ctx* dump_ctx);
void devlink_dpipe_entry_clear(devlink_dpipe_entry* entry);

// ---- Parameters ---------------------------------------------------------------------

enum devlink_param_type : u32 {
    DEVLINK_PARAM_TYPE_U8 = 0,
    DEVLINK_PARAM_TYPE_U16 = 1,
    DEVLINK_PARAM_TYPE_U32 = 2,
    DEVLINK_PARAM_TYPE_STRING = 3,
    DEVLINK_PARAM_TYPE_BOOL = 4,
};

enum devlink_param_cmode : u8 {
    DEVLINK_PARAM_CMODE_RUNTIME = 0,
    DEVLINK_PARAM_CMODE_DRIVERINIT = 1,
    DEVLINK_PARAM_CMODE_PERMANENT = 2,
    // Equal to the last mode, not a count: an array with one slot for each mode needs
    // DEVLINK_PARAM_CMODE_MAX + 1 = 3 entries.
    DEVLINK_PARAM_CMODE_MAX = 2,
};

// Counts the terminating zero, so the longest text value has 31 characters.
constexpr unsigned DEVLINK_PARAM_MAX_STRING_VALUE = 32;
constexpr u32 DEVLINK_PARAM_GENERIC_ID_MAX = 16;

// The parameter's type decides which member is valid, for example vu16 for DEVLINK_PARAM_TYPE_U16.
// The string is held inside the union, so copying the union copies the text and leaves no pointer
// to look after.
union devlink_param_value {
    u8 vu8;
    u16 vu16;
    u32 vu32;
    char vstr[DEVLINK_PARAM_MAX_STRING_VALUE];
    bool vbool;
};

// Used in both directions: cmode tells the hook which configuration mode is meant, and val is
// filled by get and read by set.
struct devlink_param_gset_ctx {
    devlink_param_value val;
    devlink_param_cmode cmode;
};

struct devlink_param {
    u32 id;
    const char* name;
    bool generic;
    devlink_param_type type;
    unsigned long supported_cmodes;
    int (*get)(devlink* dl, u32 id, devlink_param_gset_ctx* ctx);
    int (*set)(devlink* dl, u32 id, devlink_param_gset_ctx* ctx);
    // Gets the value by copy, ahead of a set, so that a bad value can be refused with an
    // explanation in extack. The set hook has no extack of its own.
    int (*validate)(devlink* dl, u32 id, devlink_param_value val, netlink_ext_ack* extack);
};

int devl_params_register(devlink* dl, const devlink_param* params, size_t params_count);
int devlink_params_register(devlink* dl, const devlink_param* params, size_t params_count);
void devl_params_unregister(devlink* dl, const devlink_param* params, size_t params_count);
void devlink_params_unregister(devlink* dl, const devlink_param* params, size_t params_count);
// Driverinit values are held by the core and picked up by the driver when it initialises. The
// driver supplies the first value with the set call, reads the one in force with the get call, and
// devlink_params_driverinit_load_new brings a newly requested value into force.
int devl_param_driverinit_value_get(devlink* dl, u32 param_id, devlink_param_value* val);
void devl_param_driverinit_value_set(devlink* dl, u32 param_id, devlink_param_value init_val);
void devl_param_value_changed(devlink* dl, u32 param_id);
void devlink_params_driverinit_load_new(devlink* dl);

// ---- Rate objects -------------------------------------------------------------------

enum devlink_rate_type : u32 { DEVLINK_RATE_TYPE_LEAF = 0, DEVLINK_RATE_TYPE_NODE = 1 };

// One record type for both kinds: a leaf uses port, while a node uses name and refcnt. Check type
// before touching those fields.
struct devlink_rate {
    list_head list;
    devlink_rate_type type;
    devlink* dl;  // the owning instance
    void* priv;
    u64 tx_share;
    u64 tx_max;
    devlink_rate* parent;
    devlink_port* port;  // a leaf's port
    char* name;                  // a node's name (owned)
    // A node with two children stands at 3, and at 1 it has none left. Deleting it is sound only
    // at 1, because a child's parent pointer would otherwise dangle.
    refcount_t refcnt;           // a node: itself and one per child
    u32 tx_priority;
    u32 tx_weight;
};

// The new leaf is not returned but attached to the port, whose devlink_rate field refers to it; a
// port has at most one. Node creation below returns the object, as there is no port to find it by.
int devl_rate_leaf_create(devlink_port* port, void* priv, devlink_rate* parent);
void devl_rate_leaf_destroy(devlink_port* port);
devlink_rate* devl_rate_node_create(devlink* dl, void* priv, const char* node_name, devlink_rate* parent);
void devl_rate_nodes_destroy(devlink* dl);

// ---- Regions and snapshots ----------------------------------------------------------

struct devlink_region_ops {
    const char* name;
    // Releases snapshot data. The driver provides it because it also allocated the data, in the
    // snapshot hook or before devlink_region_snapshot_create, and only it knows which free
    // function matches.
    void (*destructor)(const void* data);
    int (*snapshot)(devlink* dl, const devlink_region_ops* ops, netlink_ext_ack* extack, u8** data);
    // Reads the region directly, without a snapshot: it copies size bytes from offset into a
    // buffer the caller provides. The snapshot hook above instead allocates the buffer itself and
    // returns it through data.
    int (*read)(devlink* dl, const devlink_region_ops* ops, netlink_ext_ack* extack, u64 offset, u32 size, u8* data);
    void* priv;
};

// Has the same slots in the same order as devlink_region_ops; the difference is that the snapshot
// and read hooks receive the port. Keep the two in step when adding a slot.
struct devlink_port_region_ops {
    const char* name;
    void (*destructor)(const void* data);
    int (*snapshot)(devlink_port* port, const devlink_port_region_ops* ops, netlink_ext_ack* extack, u8** data);
    int (*read)(devlink_port* port, const devlink_port_region_ops* ops, netlink_ext_ack* extack, u64 offset,
                u32 size, u8* data);
    void* priv;
};

struct devlink_region;

devlink_region* devl_region_create(devlink* dl, const devlink_region_ops* ops, u32 region_max_snapshots,
                                   u64 region_size);
devlink_region* devlink_region_create(devlink* dl, const devlink_region_ops* ops, u32 region_max_snapshots,
                                      u64 region_size);
devlink_region* devlink_port_region_create(devlink_port* port, const devlink_port_region_ops* ops,
                                           u32 region_max_snapshots, u64 region_size);
void devl_region_destroy(devlink_region* region);
void devlink_region_destroy(devlink_region* region);
// Take an id first, create the snapshots with it in one or more regions, then give it back with
// the put call. The put drops just the caller's hold, so it belongs on the error paths as well.
int devlink_region_snapshot_id_get(devlink* dl, u32* id);
void devlink_region_snapshot_id_put(devlink* dl, u32 id);
int devlink_region_snapshot_create(devlink_region* region, u8* data, u32 snapshot_id);

// ---- Health reporters and formatted messages ---------------------------------------

struct devlink_fmsg;
struct devlink_health_reporter;

enum devlink_health_reporter_state : u8 {
    DEVLINK_HEALTH_REPORTER_STATE_HEALTHY = 0,
    DEVLINK_HEALTH_REPORTER_STATE_ERROR = 1,
};

struct devlink_health_reporter_ops {
    const char* name;
    // priv_ctx is what the driver passed to devlink_health_report, and it reaches recover and dump
    // to describe the error at hand. diagnose and test look at the present state and have no such
    // parameter.
    int (*recover)(devlink_health_reporter* reporter, void* priv_ctx, netlink_ext_ack* extack);
    int (*dump)(devlink_health_reporter* reporter, devlink_fmsg* fmsg, void* priv_ctx, netlink_ext_ack* extack);
    int (*diagnose)(devlink_health_reporter* reporter, devlink_fmsg* fmsg, netlink_ext_ack* extack);
    int (*test)(devlink_health_reporter* reporter, netlink_ext_ack* extack);
};

devlink_health_reporter* devl_health_reporter_create(devlink* dl, const devlink_health_reporter_ops* ops,
                                                     u64 graceful_period, void* priv);
devlink_health_reporter* devlink_health_reporter_create(devlink* dl, const devlink_health_reporter_ops* ops,
                                                        u64 graceful_period, void* priv);
devlink_health_reporter* devl_port_health_reporter_create(devlink_port* port, const devlink_health_reporter_ops* ops,
                                                          u64 graceful_period, void* priv);
devlink_health_reporter* devlink_port_health_reporter_create(devlink_port* port,
                                                             const devlink_health_reporter_ops* ops,
                                                             u64 graceful_period, void* priv);
void devl_health_reporter_destroy(devlink_health_reporter* reporter);
void devlink_health_reporter_destroy(devlink_health_reporter* reporter);
void* devlink_health_reporter_priv(devlink_health_reporter* reporter);
void devlink_health_reporter_recovery_done(devlink_health_reporter* reporter);
void devlink_health_reporter_state_update(devlink_health_reporter* reporter, devlink_health_reporter_state state);
int devlink_health_report(devlink_health_reporter* reporter, const char* msg, void* priv_ctx);

int devlink_fmsg_obj_nest_start(devlink_fmsg* fmsg);
int devlink_fmsg_obj_nest_end(devlink_fmsg* fmsg);
// Each start needs its matching end, in reverse order of opening. devlink_fmsg_u32_pair_put(fmsg,
// "n", 5) is the short form of a pair start with the name "n", a put of 5 and a pair end. Stop at
// the first error and return it.
int devlink_fmsg_pair_nest_start(devlink_fmsg* fmsg, const char* name);
int devlink_fmsg_pair_nest_end(devlink_fmsg* fmsg);
int devlink_fmsg_arr_pair_nest_start(devlink_fmsg* fmsg, const char* name);
int devlink_fmsg_arr_pair_nest_end(devlink_fmsg* fmsg);
int devlink_fmsg_binary_pair_nest_start(devlink_fmsg* fmsg, const char* name);
int devlink_fmsg_binary_pair_nest_end(devlink_fmsg* fmsg);
int devlink_fmsg_u32_put(devlink_fmsg* fmsg, u32 value);
int devlink_fmsg_string_put(devlink_fmsg* fmsg, const char* value);
// The length is 16 bits here, so one call takes at most 65535 bytes, and passing 70000 would wrap
// to 4464. For longer data use devlink_fmsg_binary_pair_put, whose length is 32 bits.
int devlink_fmsg_binary_put(devlink_fmsg* fmsg, const void* value, u16 value_len);
int devlink_fmsg_bool_pair_put(devlink_fmsg* fmsg, const char* name, bool value);
int devlink_fmsg_u8_pair_put(devlink_fmsg* fmsg, const char* name, u8 value);
int devlink_fmsg_u32_pair_put(devlink_fmsg* fmsg, const char* name, u32 value);
int devlink_fmsg_u64_pair_put(devlink_fmsg* fmsg, const char* name, u64 value);
int devlink_fmsg_string_pair_put(devlink_fmsg* fmsg, const char* name, const char* value);
int devlink_fmsg_binary_pair_put(devlink_fmsg* fmsg, const char* name, const void* value, u32 value_len);

// ---- Line cards ---------------------------------------------------------------------

enum devlink_linecard_state : u32 {
    // Numbering starts at 1, so a zeroed record is in none of these states. The usual path is
    // unprovisioned, provisioning, provisioned, active; the provision, activate and deactivate
    // calls below are how the driver reports the steps.
    DEVLINK_LINECARD_STATE_UNPROVISIONED = 1,
    DEVLINK_LINECARD_STATE_UNPROVISIONING = 2,
    DEVLINK_LINECARD_STATE_PROVISIONING = 3,
    DEVLINK_LINECARD_STATE_PROVISIONING_FAILED = 4,
    DEVLINK_LINECARD_STATE_PROVISIONED = 5,
    DEVLINK_LINECARD_STATE_ACTIVE = 6,
};

struct devlink_linecard_ops {
    // Starting to provision and being provisioned are separate steps: the driver reports the
    // outcome with devlink_linecard_provision_set or devlink_linecard_provision_fail, so a return
    // of 0 does not by itself mean that the card is ready.
    int (*provision)(devlink_linecard* linecard, void* priv, const char* type, const void* type_priv,
                     netlink_ext_ack* extack);
    int (*unprovision)(devlink_linecard* linecard, void* priv, netlink_ext_ack* extack);
    bool (*same_provision)(devlink_linecard* linecard, void* priv, const char* type, const void* type_priv);
    // Gives the number of supported types; types_get is then asked for indexes below it. Together
    // they supply the types array of the line card, so the count and the indexed answers must
    // agree.
    unsigned (*types_count)(devlink_linecard* linecard, void* priv);
    void (*types_get)(devlink_linecard* linecard, void* priv, unsigned index, const char** type,
                      const void** type_priv);
};

struct devlink_linecard_type {
    const char* type;
    // Driver data for this type. It comes from types_get and goes back to the provision and
    // same_provision hooks as type_priv, apart from the line card's own priv.
    const void* priv;
};

struct devlink_linecard {
    list_head list;
    devlink* dl;  // the owning instance
    unsigned index;
    const devlink_linecard_ops* ops;
    void* priv;
    devlink_linecard_state state;
    // Separate from the instance lock, so the driver can report a state change from a path that
    // does not hold that one.
    mutex state_lock;  // the state, the type and the nested instance
    const char* type;
    devlink_linecard_type* types;
    unsigned types_count;
    struct devlink* nested_devlink;
};

devlink_linecard* devl_linecard_create(devlink* dl, unsigned linecard_index, const devlink_linecard_ops* ops,
                                       void* priv);
void devl_linecard_destroy(devlink_linecard* linecard);
void devlink_linecard_provision_set(devlink_linecard* linecard, const char* type);
void devlink_linecard_provision_clear(devlink_linecard* linecard);
void devlink_linecard_provision_fail(devlink_linecard* linecard);
void devlink_linecard_activate(devlink_linecard* linecard);
void devlink_linecard_deactivate(devlink_linecard* linecard);
void devlink_linecard_nested_dl_set(devlink_linecard* linecard, devlink* nested_devlink);
void devlink_port_linecard_set(devlink_port* port, devlink_linecard* linecard);

// ---- Traps, trap groups and policers -----------------------------------------------

// Policers before the groups that name them, groups before their traps;
// unregistration in the opposite order. A failing registration leaves none
// of the call's objects behind.
int devl_trap_policers_register(devlink* dl, const devlink_trap_policer* policers, size_t policers_count);
void devl_trap_policers_unregister(devlink* dl, const devlink_trap_policer* policers, size_t policers_count);
int devl_trap_groups_register(devlink* dl, const devlink_trap_group* groups, size_t groups_count);
int devlink_trap_groups_register(devlink* dl, const devlink_trap_group* groups, size_t groups_count);
void devl_trap_groups_unregister(devlink* dl, const devlink_trap_group* groups, size_t groups_count);
void devlink_trap_groups_unregister(devlink* dl, const devlink_trap_group* groups, size_t groups_count);
// priv applies to every trap of the call and can be recovered from a trap's context with
// devlink_trap_ctx_priv.
int devl_traps_register(devlink* dl, const devlink_trap* traps, size_t traps_count, void* priv);
int devlink_traps_register(devlink* dl, const devlink_trap* traps, size_t traps_count, void* priv);
// Sets every trap to drop, waits until no reported packet can still use a
// trap context, then removes them.
void devl_traps_unregister(devlink* dl, const devlink_trap* traps, size_t traps_count);
void devlink_traps_unregister(devlink* dl, const devlink_trap* traps, size_t traps_count);
// Counts one packet of a trap (given by the context trap_init received) in
// the trap's and its group's statistics. Any context, no lock; the port and
// cookie are accepted but not used.
void devlink_trap_report(devlink* dl, sk_buff* skb, void* trap_ctx, devlink_port* in_devlink_port,
                         const void* fa_cookie);
void* devlink_trap_ctx_priv(void* trap_ctx);
ORVEK_C_END

// ---- The netlink family ---------------------------------------------------------

extern genl_family devlink_nl_family;

}  // namespace orvek
