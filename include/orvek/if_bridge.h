/*
 * The bridge's user-visible numbers and records: the legacy ioctl commands,
 * the 72-, 48- and 16-byte records they exchange (big-endian, as the
 * processor), the port states, and the FDB extension attributes of
 * neighbour messages.
 * Plain C so that the board's user programs read the same layout.
 */
#pragma once

#ifdef __cplusplus
#include <orvek/compiler.h>
#endif

#ifdef __cplusplus
namespace orvek {
#endif

/* Deviceless commands (SIOCGIFBR, SIOCSIFBR). */
enum {
    BRCTL_VERSION = 1,
    BRCTL_GET_VERSION = 0,
    BRCTL_GET_BRIDGES = 1,
    BRCTL_ADD_BRIDGE = 2,
    BRCTL_DEL_BRIDGE = 3,
    /* Device-private commands. */
    BRCTL_ADD_IF = 4,
    BRCTL_DEL_IF = 5,
    BRCTL_GET_BRIDGE_INFO = 6,
    BRCTL_GET_PORT_LIST = 7,
    BRCTL_SET_BRIDGE_FORWARD_DELAY = 8,
    BRCTL_SET_BRIDGE_HELLO_TIME = 9,
    BRCTL_SET_BRIDGE_MAX_AGE = 10,
    BRCTL_SET_AGEING_TIME = 11,
    BRCTL_SET_GC_INTERVAL = 12,
    BRCTL_GET_PORT_INFO = 13,
    BRCTL_SET_BRIDGE_STP_STATE = 14,
    BRCTL_SET_BRIDGE_PRIORITY = 15,
    BRCTL_SET_PORT_PRIORITY = 16,
    BRCTL_SET_PATH_COST = 17,
    BRCTL_GET_FDB_ENTRIES = 18,
};

/* Port states, as the port information record and the port's netlink
 * attributes report them. */
enum {
    BR_STATE_DISABLED = 0,
    BR_STATE_LISTENING = 1,
    BR_STATE_LEARNING = 2,
    BR_STATE_FORWARDING = 3,
    BR_STATE_BLOCKING = 4,
};

/* Bridge information (BRCTL_GET_BRIDGE_INFO), 72 bytes. */
struct __bridge_info {
    unsigned long long designated_root;
    unsigned long long bridge_id;
    unsigned int root_path_cost;
    unsigned int max_age;
    unsigned int hello_time;
    unsigned int forward_delay;
    unsigned int bridge_max_age;
    unsigned int bridge_hello_time;
    unsigned int bridge_forward_delay;
    unsigned char topology_change;
    unsigned char topology_change_detected;
    unsigned char root_port;
    unsigned char stp_enabled;
    unsigned int ageing_time;
    unsigned int gc_interval;
    unsigned int hello_timer_value;
    unsigned int tcn_timer_value;
    unsigned int topology_change_timer_value;
    unsigned int gc_timer_value;
};

/* Port information (BRCTL_GET_PORT_INFO), 48 bytes. */
struct __port_info {
    unsigned long long designated_root;
    unsigned long long designated_bridge;
    unsigned short port_id;
    unsigned short designated_port;
    unsigned int path_cost;
    unsigned int designated_cost;
    unsigned char state;
    unsigned char top_change_ack;
    unsigned char config_pending;
    unsigned char unused0;
    unsigned int message_age_timer_value;
    unsigned int forward_delay_timer_value;
    unsigned int hold_timer_value;
    unsigned int unused1;
};

/* One FDB record (BRCTL_GET_FDB_ENTRIES), 16 bytes. */
struct __fdb_entry {
    unsigned char mac_addr[6];
    unsigned char port_no;
    unsigned char is_local;
    unsigned int ageing_timer_value;
    unsigned char port_hi;
    unsigned char pad0;
    unsigned short unused;
};
#define BR_FDB_RECORD_SIZE 16

/* FDB extension attributes (nested in neighbour attribute 14). */
#define NDA_FDB_EXT_ATTRS 14
enum { NFEA_UNSPEC = 0, NFEA_ACTIVITY_NOTIFY = 1, NFEA_DONT_REFRESH = 2 };
#define NFEA_MAX 2
#define FDB_NOTIFY_BIT 0x01
#define FDB_NOTIFY_INACTIVE_BIT 0x02

#ifdef __cplusplus
static_assert(sizeof(__bridge_info) == 72);
static_assert(sizeof(__port_info) == 48);
static_assert(sizeof(__fdb_entry) == BR_FDB_RECORD_SIZE);

struct net_device;
struct sk_buff;

// The bridge-netfilter transmit hook. A module that filters the frames the
// host sends through a bridge device publishes its table in nf_br_ops
// (rcu_assign_pointer; it sets it back to null and waits for a grace period
// before the table goes). br_dev_xmit offers each frame to br_dev_xmit_hook
// once the bridge's control block is cleared, before the frame is counted:
// a nonzero return means the hook took the frame, which it then owns. With
// no table (as at boot) or an empty slot, transmit goes on as without it.
struct nf_br_ops_table {
    int (*br_dev_xmit_hook)(sk_buff* skb);
};

ORVEK_C_BEGIN
extern const nf_br_ops_table* nf_br_ops;

// The port device behind which addr lives on bridge br_dev (RTNL held), or
// null (also when br_dev is not a bridge or the address is the bridge's).
net_device* br_fdb_find_port(const net_device* br_dev, const unsigned char* addr, unsigned short vid);
// Clears the offloaded mark of every FDB entry of bridge port dev in VLAN
// vid (RTNL held); nothing for other devices.
void br_fdb_clear_offload(const net_device* dev, unsigned short vid);
// Whether dev is a bridge port with any of the given port flags set.
bool br_port_flag_is_set(const net_device* dev, unsigned long flag);
// The STP state of a bridge port (RTNL held); 0 for other devices.
int br_port_get_stp_state(const net_device* dev);
// The ageing time of a bridge in hundredths of a second; 0 for other devices.
unsigned long br_get_ageing_time(const net_device* br_dev);
// Whether a bridge filters VLANs (runs MST); false for other devices.
bool br_vlan_enabled(const net_device* dev);
bool br_mst_enabled(const net_device* dev);
ORVEK_C_END
}  // namespace orvek
#endif

/* A VLAN of a bridge or port in netlink messages (4 bytes, host order). */
#ifdef __cplusplus
namespace orvek {
#endif
struct bridge_vlan_info {
    unsigned short flags;
    unsigned short vid;
};
enum {
    BRIDGE_VLAN_INFO_MASTER = 0x1,
    BRIDGE_VLAN_INFO_PVID = 0x2,
    BRIDGE_VLAN_INFO_UNTAGGED = 0x4,
    BRIDGE_VLAN_INFO_RANGE_BEGIN = 0x8,
    BRIDGE_VLAN_INFO_RANGE_END = 0x10,
    BRIDGE_VLAN_INFO_BRENTRY = 0x20,
    BRIDGE_VLAN_INFO_ONLY_OPTS = 0x40,
};
#ifdef __cplusplus
static_assert(sizeof(bridge_vlan_info) == 4);

ORVEK_C_BEGIN
// The VLAN getters for drivers: dev is a bridge or a bridge port (else
// -EINVAL). The plain forms need RTNL, the _rcu forms RCU. The PVID is 0
// without a VLAN group; the information of a missing VID is -ENOENT.
int br_vlan_get_pvid(const net_device* dev, unsigned short* p_pvid);
int br_vlan_get_pvid_rcu(net_device* dev, unsigned short* p_pvid);
int br_vlan_get_info(const net_device* dev, unsigned short vid, bridge_vlan_info* p_vinfo);
int br_vlan_get_info_rcu(const net_device* dev, unsigned short vid, bridge_vlan_info* p_vinfo);
// The bridge's VLAN protocol in host order.
int br_vlan_get_proto(const net_device* dev, unsigned short* p_proto);
// Multiple spanning trees (RTNL): sets the bit of every VID of the bridge
// in the MSTI (bits are only set), or -EINVAL when dev is not a bridge with
// MST on; the state of a port in an MSTI, -ENOENT when no VLAN of the port
// is in it.
int br_mst_get_info(const net_device* dev, unsigned short msti, unsigned long* vids);
int br_mst_get_state(const net_device* dev, unsigned short msti, unsigned char* state);
ORVEK_C_END
}  // namespace orvek
#endif
