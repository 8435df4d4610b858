// Distributed switch architecture: the switch chips behind a conduit MAC as
// one network device per front-panel port. This header holds what switch
// drivers and the device core use: the tree, switch and port records, the
// driver hook table, the tag-protocol record and the conduit check.
//
// Ownership: a switch driver allocates its dsa_switch and fills the fields
// marked "driver"; the DSA core allocates the ports and trees and owns the
// fields marked "core". Trees and ports are guarded by the registration
// mutex; the per-port address and VLAN lists by their own mutexes.
#pragma once

#include <orvek/compiler.h>
#include <orvek/devlink.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/notifier.h>
#include <orvek/phy.h>
#include <orvek/phylink.h>
#include <orvek/refcount.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct device_node;
struct net_device;
struct sk_buff;
struct packet_type;
struct work_struct;
struct netlink_ext_ack;
struct mii_bus;
struct phylink;
struct phylink_pcs;
struct phylink_mac_operations;
struct ethtool_ops;
struct ethtool_eee;
struct ethtool_wolinfo;
struct ethtool_regs;
struct ethtool_eeprom;
struct ethtool_test;
struct ethtool_ts_info;
struct ethtool_rxnfc;
struct ethtool_mm_state;
struct ethtool_mm_cfg;
struct ethtool_mm_stats;
struct ethtool_pause_stats;
struct ethtool_rmon_stats;
struct ethtool_rmon_hist_range;
struct ethtool_eth_phy_stats;
struct ethtool_eth_mac_stats;
struct ethtool_eth_ctrl_stats;
struct rtnl_link_stats64;
struct ifreq;
struct flow_cls_offload;
// What a LAG upper tells a lower device at linking: how transmitted frames
// are spread over the members and, for hashing, which fields are hashed.
enum netdev_lag_tx_type : u32 {
    NETDEV_LAG_TX_TYPE_UNKNOWN = 0,
    NETDEV_LAG_TX_TYPE_HASH = 5,
};
enum netdev_lag_hash : u32 {
    NETDEV_LAG_HASH_NONE = 0,
    NETDEV_LAG_HASH_L2 = 1,
    NETDEV_LAG_HASH_L23 = 3,
};
struct netdev_lag_upper_info {
    netdev_lag_tx_type tx_type;
    netdev_lag_hash hash_type;
};
struct netdev_notifier_changeupper_info;
struct switchdev_obj_port_vlan;
struct switchdev_obj_port_mdb;
struct switchdev_obj_mrp;
struct switchdev_obj_ring_role_mrp;
struct switchdev_brport_flags;
struct switchdev_mst_state;
struct switchdev_vlan_msti;
struct devlink_info_req;
struct devlink_param_gset_ctx;
struct devlink_sb_pool_info;
struct dsa_switch;
struct dsa_port;

// An offloaded matchall mirror: the user port that receives the copies,
// and whether the port's received (not sent) frames are mirrored.
struct dsa_mall_mirror_tc_entry {
    u8 to_local_port;
    bool ingress;
};

// An offloaded matchall policer of a port's ingress.
struct dsa_mall_policer_tc_entry {
    u32 burst;
    u64 rate_bytes_per_sec;
};

struct dsa_tag_8021q_ctx;

// ---- Tag protocols ----------------------------------------------------------------------------

enum dsa_tag_protocol : u32 {
    DSA_TAG_PROTO_NONE = 0,
    DSA_TAG_PROTO_QCA = 10,
};

// A tag protocol: adds the tag to frames sent on a user device and takes
// it off frames received on a conduit. Constant data of its tagger.
struct dsa_device_ops {
    // Frame sent on a user device -> tagged frame, or null when the tagger
    // dropped (and freed) it.
    sk_buff* (*xmit)(sk_buff* skb, net_device* dev);
    // Received frame (data after the Ethernet header) -> frame with its
    // device set to the source port's user device, or null: drop (the
    // caller frees the frame).
    sk_buff* (*rcv)(sk_buff* skb, net_device* dev);
    // Where the real EtherType lies, for the flow dissector.
    void (*flow_dissect)(const sk_buff* skb, be16* proto, int* offset);
    int (*connect)(dsa_switch* ds);
    void (*disconnect)(dsa_switch* ds);
    unsigned int needed_headroom;
    unsigned int needed_tailroom;
    const char* name;
    dsa_tag_protocol proto;
    // The conduit must be promiscuous even with a unicast filter.
    bool promisc_on_master;
};

inline unsigned int dsa_tag_protocol_overhead(const dsa_device_ops* ops)
{
    return ops->needed_headroom + ops->needed_tailroom;
}

// ---- Records of the tree ------------------------------------------------------------------------

enum dsa_port_type : u32 {
    DSA_PORT_TYPE_UNUSED = 0,
    DSA_PORT_TYPE_CPU = 1,
    DSA_PORT_TYPE_DSA = 2,
    DSA_PORT_TYPE_USER = 3,
};

// A bridge offloaded by ports of a tree; shared by all of them.
struct dsa_bridge {
    net_device* dev;
    u32 num;  // bridge number, 0: none
    bool tx_fwd_offload;
    refcount_t refcount;
};

// A LAG offloaded by ports of a tree.
struct dsa_lag {
    net_device* dev;
    u32 id;  // 1 to lags_len, 0: none
    mutex fdb_lock;  // guards fdbs
    list_head fdbs;
    refcount_t refcount;
};

enum dsa_db_type : u32 {
    DSA_DB_PORT = 0,
    DSA_DB_LAG = 1,
    DSA_DB_BRIDGE = 2,
};

// The database an address belongs to.
struct dsa_db {
    dsa_db_type type;
    union {
        const dsa_port* dp;
        dsa_lag lag;
        dsa_bridge bridge;
    };
};

// A reference-counted address of a shared port or a LAG.
struct dsa_mac_addr {
    u8 addr[6];
    u16 vid;
    refcount_t refcount;
    list_head list;
    dsa_db db;
};

// A reference-counted VLAN of a shared port (or of a user port's VLAN
// uppers).
struct dsa_vlan {
    u16 vid;
    refcount_t refcount;
    list_head list;
};

// One entry of a tree's routing table: a DSA-link port and the port at the
// far end of its link.
struct dsa_link {
    dsa_port* dp;
    dsa_port* link_dp;
    list_head list;
};

struct dsa_switch_tree {
    list_head list;       // in the list of trees
    list_head ports;      // every port of every switch, in creation order
    raw_notifier_head nh; // the cross-chip chain, one entry per switch
    u32 index;
    refcount_t refcount;
    dsa_lag** lags;       // by LAG id - 1; null when no switch offloads LAGs
    const dsa_device_ops* tag_ops;  // one tagger reference held
    dsa_tag_protocol default_proto;
    bool setup;
    list_head rtable;     // dsa_link entries
    unsigned int lags_len;
    unsigned int last_switch;
};

struct dsa_port {
    // CPU port: the conduit (a reference held); user port: its device.
    net_device* netdev;
    const dsa_device_ops* tag_ops;  // CPU port
    dsa_switch_tree* dst;
    // CPU port: the tagger's receive; set means the conduit uses DSA.
    sk_buff* (*rcv)(sk_buff* skb, net_device* dev);
    dsa_switch* ds;
    unsigned int index;
    dsa_port_type type;
    const char* name;
    dsa_port* cpu_dp;
    u8 mac[6];
    u8 stp_state;
    // From the most significant bit.
    u8 vlan_filtering : 1;
    u8 learning : 1;
    u8 lag_tx_enabled : 1;
    u8 conduit_admin_up : 1;
    u8 conduit_oper_up : 1;
    u8 cpu_port_in_lag : 1;
    u8 setup : 1;
    device_node* dn;
    unsigned int ageing_time;
    dsa_bridge* bridge;
    ::orvek::devlink_port devlink_port;
    phylink* pl;
    phylink_config pl_config;
    dsa_lag* lag;
    list_head list;  // in the tree's ports
    const ethtool_ops* orig_ethtool_ops;  // CPU port: the conduit's own table
    mutex addr_lists_lock;  // guards fdbs and mdbs
    list_head fdbs;
    list_head mdbs;
    mutex vlans_lock;  // guards vlans
    list_head vlans;
};

struct dsa_switch_ops;

// Platform data of a switch without a device-tree node: per port index a
// name ("cpu", "dsa" or a user port's name; none: unused) and, for the CPU
// port, the conduit (a network device, or a device with one below it).
constexpr unsigned int DSA_MAX_PORTS = 12;
struct dsa_chip_data {
    device* netdev[DSA_MAX_PORTS];
    const char* port_names[DSA_MAX_PORTS];
    int eeprom_len;
};

struct dsa_switch {
    device* dev;
    dsa_switch_tree* dst;  // core
    unsigned int index;    // core
    // From the most significant bit.
    u32 setup : 1;                              // core
    u32 vlan_filtering_is_global : 1;           // driver
    u32 needs_standalone_vlan_filtering : 1;    // driver
    u32 configure_vlan_while_not_filtering : 1; // core, before setup
    u32 untag_bridge_pvid : 1;                  // driver
    u32 assisted_learning_on_cpu_port : 1;      // driver
    u32 vlan_filtering : 1;
    u32 mtu_enforcement_ingress : 1;            // driver
    u32 fdb_isolation : 1;                      // driver
    notifier_block nb;     // core: the entry on the tree's chain
    void* priv;
    void* tagger_data;     // owned by the connected tagger
    dsa_chip_data* cd;     // platform data, without an of-node
    const dsa_switch_ops* ops;
    const ::orvek::phylink_mac_operations* phylink_mac_ops;
    u32 phys_mii_mask;
    mii_bus* slave_mii_bus;
    unsigned int ageing_time_min;  // ms; 0: no limit
    unsigned int ageing_time_max;
    dsa_tag_8021q_ctx* tag_8021q_ctx;
    ::orvek::devlink* devlink;  // core
    unsigned int num_tx_queues;
    unsigned int num_lag_ids;
    unsigned int max_num_bridges;
    unsigned int num_ports;
};

inline bool dsa_port_is_cpu(const dsa_port* dp) { return dp->type == DSA_PORT_TYPE_CPU; }
inline bool dsa_port_is_dsa(const dsa_port* dp) { return dp->type == DSA_PORT_TYPE_DSA; }
inline bool dsa_port_is_user(const dsa_port* dp) { return dp->type == DSA_PORT_TYPE_USER; }
inline bool dsa_port_is_unused(const dsa_port* dp) { return dp->type == DSA_PORT_TYPE_UNUSED; }

// The port with that index of the switch, or null.
inline dsa_port* dsa_to_port(dsa_switch* ds, unsigned int p)
{
    for (auto& dp : list_entries<&dsa_port::list>(&ds->dst->ports))
        if (dp.ds == ds && dp.index == p)
            return &dp;
    return nullptr;
}

// The conduit that carries a port's traffic: its CPU port's LAG device
// when the port was assigned that LAG as its conduit, else the CPU port's
// device.
inline net_device* dsa_port_to_master(const dsa_port* dp)
{
    if (dp->cpu_port_in_lag && dp->cpu_dp->lag)
        return dp->cpu_dp->lag->dev;
    return dp->cpu_dp->netdev;
}

// ---- Switch driver hooks ------------------------------------------------------------------------

using dsa_fdb_dump_cb_t = int (*)(const unsigned char* addr, u16 vid, bool is_static, void* data);

// The hooks a switch driver hands to DSA. Every hook gets the switch and,
// per port, the port index. An empty slot means the switch does not do
// that; get_tag_protocol and setup are mandatory.
struct dsa_switch_ops {
    // Tag protocol and life cycle.
    dsa_tag_protocol (*get_tag_protocol)(dsa_switch* ds, int port, dsa_tag_protocol mprot);
    int (*change_tag_protocol)(dsa_switch* ds, dsa_tag_protocol proto);
    int (*connect_tag_protocol)(dsa_switch* ds, dsa_tag_protocol proto);
    int (*port_change_master)(dsa_switch* ds, int port, net_device* master, netlink_ext_ack* extack);
    int (*setup)(dsa_switch* ds);
    void (*teardown)(dsa_switch* ds);
    int (*port_setup)(dsa_switch* ds, int port);
    void (*port_teardown)(dsa_switch* ds, int port);

    // PHY and link.
    u32 (*get_phy_flags)(dsa_switch* ds, int port);
    int (*phy_read)(dsa_switch* ds, int port, int regnum);
    int (*phy_write)(dsa_switch* ds, int port, int regnum, u16 val);
    void (*adjust_link)(dsa_switch* ds, int port, phy_device* phydev);
    void (*phylink_get_caps)(dsa_switch* ds, int port, phylink_config* config);
    phylink_pcs* (*phylink_mac_select_pcs)(dsa_switch* ds, int port, phy_interface_t iface);
    int (*phylink_mac_prepare)(dsa_switch* ds, int port, unsigned int mode, phy_interface_t interface);
    void (*phylink_mac_config)(dsa_switch* ds, int port, unsigned int mode, const phylink_link_state* state);
    int (*phylink_mac_finish)(dsa_switch* ds, int port, unsigned int mode, phy_interface_t interface);
    void (*phylink_mac_link_down)(dsa_switch* ds, int port, unsigned int mode, phy_interface_t interface);
    void (*phylink_mac_link_up)(dsa_switch* ds, int port, unsigned int mode, phy_interface_t interface,
                                phy_device* phydev, int speed, int duplex, bool tx_pause, bool rx_pause);
    void (*phylink_fixed_state)(dsa_switch* ds, int port, phylink_link_state* state);

    // Statistics and ethtool.
    void (*get_strings)(dsa_switch* ds, int port, u32 stringset, u8* data);
    void (*get_ethtool_stats)(dsa_switch* ds, int port, u64* data);
    int (*get_sset_count)(dsa_switch* ds, int port, int sset);
    void (*get_ethtool_phy_stats)(dsa_switch* ds, int port, u64* data);
    void (*get_eth_phy_stats)(dsa_switch* ds, int port, ethtool_eth_phy_stats* phy_stats);
    void (*get_eth_mac_stats)(dsa_switch* ds, int port, ethtool_eth_mac_stats* mac_stats);
    void (*get_eth_ctrl_stats)(dsa_switch* ds, int port, ethtool_eth_ctrl_stats* ctrl_stats);
    void (*get_rmon_stats)(dsa_switch* ds, int port, ethtool_rmon_stats* rmon_stats,
                           const ethtool_rmon_hist_range** ranges);
    void (*get_stats64)(dsa_switch* ds, int port, rtnl_link_stats64* s);
    void (*get_pause_stats)(dsa_switch* ds, int port, ethtool_pause_stats* pause_stats);
    void (*self_test)(dsa_switch* ds, int port, ethtool_test* etest, u64* data);
    void (*get_wol)(dsa_switch* ds, int port, ethtool_wolinfo* w);
    int (*set_wol)(dsa_switch* ds, int port, ethtool_wolinfo* w);
    int (*get_ts_info)(dsa_switch* ds, int port, ethtool_ts_info* ts);
    int (*get_mm)(dsa_switch* ds, int port, ethtool_mm_state* state);
    int (*set_mm)(dsa_switch* ds, int port, ethtool_mm_cfg* cfg, netlink_ext_ack* extack);
    void (*get_mm_stats)(dsa_switch* ds, int port, ethtool_mm_stats* stats);
    int (*port_enable)(dsa_switch* ds, int port, phy_device* phy);
    void (*port_disable)(dsa_switch* ds, int port);
    dsa_port* (*preferred_default_local_cpu_port)(dsa_switch* ds);
    int (*set_mac_eee)(dsa_switch* ds, int port, ethtool_eee* e);
    int (*get_mac_eee)(dsa_switch* ds, int port, ethtool_eee* e);
    int (*get_eeprom_len)(dsa_switch* ds);
    int (*get_eeprom)(dsa_switch* ds, ethtool_eeprom* eeprom, u8* data);
    int (*set_eeprom)(dsa_switch* ds, ethtool_eeprom* eeprom, u8* data);
    int (*get_regs_len)(dsa_switch* ds, int port);
    void (*get_regs)(dsa_switch* ds, int port, ethtool_regs* regs, void* p);

    // Bridging, VLANs, addresses.
    int (*port_prechangeupper)(dsa_switch* ds, int port, netdev_notifier_changeupper_info* info);
    int (*set_ageing_time)(dsa_switch* ds, unsigned int msecs);
    int (*port_bridge_join)(dsa_switch* ds, int port, dsa_bridge bridge, bool* tx_fwd_offload,
                            netlink_ext_ack* extack);
    void (*port_bridge_leave)(dsa_switch* ds, int port, dsa_bridge bridge);
    void (*port_stp_state_set)(dsa_switch* ds, int port, u8 state);
    int (*port_mst_state_set)(dsa_switch* ds, int port, const switchdev_mst_state* state);
    void (*port_fast_age)(dsa_switch* ds, int port);
    int (*port_vlan_fast_age)(dsa_switch* ds, int port, u16 vid);
    int (*port_pre_bridge_flags)(dsa_switch* ds, int port, switchdev_brport_flags flags,
                                 netlink_ext_ack* extack);
    int (*port_bridge_flags)(dsa_switch* ds, int port, switchdev_brport_flags flags, netlink_ext_ack* extack);
    void (*port_set_host_flood)(dsa_switch* ds, int port, bool uc, bool mc);
    int (*port_vlan_filtering)(dsa_switch* ds, int port, bool vlan_filtering, netlink_ext_ack* extack);
    int (*port_vlan_add)(dsa_switch* ds, int port, const switchdev_obj_port_vlan* vlan, netlink_ext_ack* extack);
    int (*port_vlan_del)(dsa_switch* ds, int port, const switchdev_obj_port_vlan* vlan);
    int (*vlan_msti_set)(dsa_switch* ds, dsa_bridge bridge, const switchdev_vlan_msti* msti);
    int (*port_fdb_add)(dsa_switch* ds, int port, const unsigned char* addr, u16 vid, dsa_db db);
    int (*port_fdb_del)(dsa_switch* ds, int port, const unsigned char* addr, u16 vid, dsa_db db);
    int (*port_fdb_dump)(dsa_switch* ds, int port, dsa_fdb_dump_cb_t cb, void* data);
    int (*lag_fdb_add)(dsa_switch* ds, dsa_lag lag, const unsigned char* addr, u16 vid, dsa_db db);
    int (*lag_fdb_del)(dsa_switch* ds, dsa_lag lag, const unsigned char* addr, u16 vid, dsa_db db);
    int (*port_mdb_add)(dsa_switch* ds, int port, const switchdev_obj_port_mdb* mdb, dsa_db db);
    int (*port_mdb_del)(dsa_switch* ds, int port, const switchdev_obj_port_mdb* mdb, dsa_db db);
    int (*get_rxnfc)(dsa_switch* ds, int port, ethtool_rxnfc* nfc, u32* rule_locs);
    int (*set_rxnfc)(dsa_switch* ds, int port, ethtool_rxnfc* nfc);
    int (*cls_flower_add)(dsa_switch* ds, int port, flow_cls_offload* cls, bool ingress);
    int (*cls_flower_del)(dsa_switch* ds, int port, flow_cls_offload* cls, bool ingress);
    int (*cls_flower_stats)(dsa_switch* ds, int port, flow_cls_offload* cls, bool ingress);
    int (*port_mirror_add)(dsa_switch* ds, int port, dsa_mall_mirror_tc_entry* mirror, bool ingress,
                           netlink_ext_ack* extack);
    void (*port_mirror_del)(dsa_switch* ds, int port, dsa_mall_mirror_tc_entry* mirror);
    int (*port_policer_add)(dsa_switch* ds, int port, dsa_mall_policer_tc_entry* policer);
    void (*port_policer_del)(dsa_switch* ds, int port);
    // type: the traffic-control offload type; type_data its record.
    int (*port_setup_tc)(dsa_switch* ds, int port, int type, void* type_data);

    // Cross-chip hooks: on every switch of the tree other than the port's.
    int (*crosschip_bridge_join)(dsa_switch* ds, int tree_index, int sw_index, int port, dsa_bridge bridge,
                                 netlink_ext_ack* extack);
    void (*crosschip_bridge_leave)(dsa_switch* ds, int tree_index, int sw_index, int port, dsa_bridge bridge);
    int (*crosschip_lag_change)(dsa_switch* ds, int sw_index, int port);
    int (*crosschip_lag_join)(dsa_switch* ds, int sw_index, int port, dsa_lag lag, netdev_lag_upper_info* info,
                              netlink_ext_ack* extack);
    int (*crosschip_lag_leave)(dsa_switch* ds, int sw_index, int port, dsa_lag lag);

    // Time stamping, devlink, MTU, LAG, MRP, tag_8021q, conduit.
    int (*port_hwtstamp_get)(dsa_switch* ds, int port, ifreq* ifr);
    int (*port_hwtstamp_set)(dsa_switch* ds, int port, ifreq* ifr);
    void (*port_txtstamp)(dsa_switch* ds, int port, sk_buff* skb);
    // True when the driver has taken the frame.
    bool (*port_rxtstamp)(dsa_switch* ds, int port, sk_buff* skb, unsigned int type);
    int (*devlink_param_get)(dsa_switch* ds, u32 id, devlink_param_gset_ctx* ctx);
    int (*devlink_param_set)(dsa_switch* ds, u32 id, devlink_param_gset_ctx* ctx);
    int (*devlink_info_get)(dsa_switch* ds, devlink_info_req* req, netlink_ext_ack* extack);
    int (*devlink_sb_pool_get)(dsa_switch* ds, unsigned int sb_index, u16 pool_index,
                               devlink_sb_pool_info* pool_info);
    int (*devlink_sb_pool_set)(dsa_switch* ds, unsigned int sb_index, u16 pool_index, u32 size,
                               devlink_sb_threshold_type threshold_type, netlink_ext_ack* extack);
    int (*devlink_sb_port_pool_get)(dsa_switch* ds, int port, unsigned int sb_index, u16 pool_index,
                                    u32* p_threshold);
    int (*devlink_sb_port_pool_set)(dsa_switch* ds, int port, unsigned int sb_index, u16 pool_index,
                                    u32 threshold, netlink_ext_ack* extack);
    int (*devlink_sb_tc_pool_bind_get)(dsa_switch* ds, int port, unsigned int sb_index, u16 tc_index,
                                       devlink_sb_pool_type pool_type, u16* p_pool_index, u32* p_threshold);
    int (*devlink_sb_tc_pool_bind_set)(dsa_switch* ds, int port, unsigned int sb_index, u16 tc_index,
                                       devlink_sb_pool_type pool_type, u16 pool_index, u32 threshold,
                                       netlink_ext_ack* extack);
    int (*devlink_sb_occ_snapshot)(dsa_switch* ds, unsigned int sb_index);
    int (*devlink_sb_occ_max_clear)(dsa_switch* ds, unsigned int sb_index);
    int (*devlink_sb_occ_port_pool_get)(dsa_switch* ds, int port, unsigned int sb_index, u16 pool_index,
                                        u32* p_cur, u32* p_max);
    int (*devlink_sb_occ_tc_port_bind_get)(dsa_switch* ds, int port, unsigned int sb_index, u16 tc_index,
                                           devlink_sb_pool_type pool_type, u32* p_cur, u32* p_max);
    int (*port_change_mtu)(dsa_switch* ds, int port, int new_mtu);
    int (*port_max_mtu)(dsa_switch* ds, int port);
    int (*port_lag_change)(dsa_switch* ds, int port);
    int (*port_lag_join)(dsa_switch* ds, int port, dsa_lag lag, netdev_lag_upper_info* info,
                         netlink_ext_ack* extack);
    int (*port_lag_leave)(dsa_switch* ds, int port, dsa_lag lag);
    int (*port_mrp_add)(dsa_switch* ds, int port, const switchdev_obj_mrp* mrp);
    int (*port_mrp_del)(dsa_switch* ds, int port, const switchdev_obj_mrp* mrp);
    int (*port_mrp_add_ring_role)(dsa_switch* ds, int port, const switchdev_obj_ring_role_mrp* mrp);
    int (*port_mrp_del_ring_role)(dsa_switch* ds, int port, const switchdev_obj_ring_role_mrp* mrp);
    int (*tag_8021q_vlan_add)(dsa_switch* ds, int port, u16 vid, u16 flags);
    int (*tag_8021q_vlan_del)(dsa_switch* ds, int port, u16 vid);
    void (*master_state_change)(dsa_switch* ds, const net_device* master, bool operational);
};

// ---- What the device core asks of DSA --------------------------------------------------------

struct kernel_hwtstamp_config;

// Published by DSA's start-up; null before.
struct dsa_stubs {
    int (*master_hwtstamp_validate)(net_device* dev, const kernel_hwtstamp_config* config,
                                    netlink_ext_ack* extack);
};
extern const dsa_stubs* dsa_stubs;

// ---- Tagger registry ----------------------------------------------------------------------------

struct module;

// A registry entry of a tagger.
struct dsa_tag_driver {
    const dsa_device_ops* ops;
    list_head list;
    module* owner;
};

ORVEK_C_BEGIN
// Whether dev is the conduit of a switch, whose frames carry the switch's
// tag and are handed to the switch layer.
bool netdev_uses_dsa(const net_device* dev);

// Add (remove) the entries in array order under the registry mutex.
void dsa_tag_drivers_register(dsa_tag_driver* drivers[], unsigned int count, module* owner);
void dsa_tag_drivers_unregister(dsa_tag_driver* drivers[], unsigned int count);
// The tagger of that name (protocol number) with a reference on its
// module, after asking the module loader for its "dsa_tag:" alias; none:
// -ENOPROTOOPT as an error pointer.
const dsa_device_ops* dsa_tag_driver_get_by_name(const char* name);
const dsa_device_ops* dsa_tag_driver_get_by_id(int tag_protocol);
void dsa_tag_driver_put(const dsa_device_ops* ops);
const char* dsa_tag_protocol_to_str(const dsa_device_ops* ops);
// Where the real EtherType of a tagged frame lies when its tagger has no
// hook of its own: the tag is the head room, its last 16-bit word the
// EtherType.
void dsa_tag_generic_flow_dissect(const sk_buff* skb, be16* proto, int* offset);

// Registers a switch the driver has filled (dev, ops, num_ports, ...) and
// sets its tree up when the tree becomes complete: 0 (also while the tree
// waits for its other switches), -EPROBE_DEFER (conduit or tagger not
// there yet) or an error, with nothing of the switch kept.
int dsa_register_switch(dsa_switch* ds);
void dsa_unregister_switch(dsa_switch* ds);
// System shutdown: user devices detached and conduits unhooked, nothing
// freed.
void dsa_switch_shutdown(dsa_switch* ds);

// The switch with that index in a tree with that index, or null.
dsa_switch* dsa_switch_find(int tree_index, int sw_index);
// The port of a user device, or -ENODEV (none, or not a user device).
dsa_port* dsa_port_from_netdev(net_device* netdev);
// Whether the port's shared address list holds the address and VID in
// another database of the same type (an entry the hardware still needs).
bool dsa_fdb_present_in_other_db(dsa_switch* ds, int port, const unsigned char* addr, u16 vid, dsa_db db);
bool dsa_mdb_present_in_other_db(dsa_switch* ds, int port, const switchdev_obj_port_mdb* mdb, dsa_db db);

// Routing inside a tree: the local port of switch ds towards switch
// `device` (num_ports when none), towards a port of a switch, and towards
// the CPU port of a port (the port itself without one).
unsigned int dsa_routing_port(dsa_switch* ds, unsigned int device);
unsigned int dsa_towards_port(dsa_switch* ds, unsigned int device, unsigned int port);
unsigned int dsa_upstream_port(dsa_switch* ds, unsigned int port);

// The switch's devlink instance for its driver: parameters' get and set
// go to the driver's hooks (-EOPNOTSUPP without); parameters, resources
// and regions are registered on the instance, port regions on the port's
// devlink port.
int dsa_devlink_param_get(devlink* dl, u32 id, devlink_param_gset_ctx* ctx);
int dsa_devlink_param_set(devlink* dl, u32 id, devlink_param_gset_ctx* ctx);
int dsa_devlink_params_register(dsa_switch* ds, const devlink_param* params, size_t params_count);
void dsa_devlink_params_unregister(dsa_switch* ds, const devlink_param* params, size_t params_count);
devlink_region* dsa_devlink_region_create(dsa_switch* ds, const devlink_region_ops* ops, u32 region_max_snapshots,
                                          u64 region_size);
devlink_region* dsa_devlink_port_region_create(dsa_switch* ds, int port, const devlink_port_region_ops* ops,
                                               u32 region_max_snapshots, u64 region_size);
void dsa_devlink_region_destroy(devlink_region* region);
int dsa_devlink_resource_register(dsa_switch* ds, const char* resource_name, u64 resource_size, u64 resource_id,
                                  u64 parent_resource_id, const devlink_resource_size_params* size_params);
void dsa_devlink_resources_unregister(dsa_switch* ds);
void dsa_devlink_resource_occ_get_register(dsa_switch* ds, u64 resource_id, devlink_resource_occ_get_t occ_get,
                                           void* occ_get_priv);
void dsa_devlink_resource_occ_get_unregister(dsa_switch* ds, u64 resource_id);

// Sends a frame a tagger built itself on user device dev the way the
// transmit path does (netpoll with interrupts off, else the conduit's
// queue); always NETDEV_TX_OK, the frame taken.
int dsa_enqueue_skb(sk_buff* skb, net_device* dev);
// A MAC-side link change of a port, for its phylink.
void dsa_port_phylink_mac_change(dsa_switch* ds, int port, bool up);
// Readies the switch's user MII bus (ds->slave_mii_bus, allocated by the
// core or by a driver that registers it itself): the PHYs of the ports in
// phys_mii_mask, reached through the driver's phy_read and phy_write.
void dsa_slave_mii_bus_init(dsa_switch* ds);

// Queue work on "dsa_ordered" (true when newly queued); wait until it is
// empty.
bool dsa_schedule_work(work_struct* work);
void dsa_flush_workqueue();

// Refuses hardware time stamping on a conduit whose switch time-stamps
// itself: 0 or -EBUSY with the reason in extack.
int __dsa_master_hwtstamp_validate(net_device* dev, const kernel_hwtstamp_config* config, netlink_ext_ack* extack);

// The receive hook of EtherType 0x00F8: every frame of a conduit.
int dsa_switch_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
ORVEK_C_END

}  // namespace orvek
