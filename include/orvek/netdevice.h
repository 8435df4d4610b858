// Network devices: the net_device record every interface is, its driver and
// header operation tables, its flag words and address lists; allocation and
// release, registration and the two halves of unregistration, names,
// indexes and lookups, the netdevice notifier chains, open and close, the
// interface flags and the single attributes (MTU, address, carrier...).
//
// Locking: RTNL serialises every change of a device and of the namespace
// tables; lookups without RTNL run under RCU. Link-state bits are atomic
// bit operations (drivers change them from interrupt context). The unicast
// and multicast lists change with bottom halves disabled.
#pragma once

#include <orvek/atomic.h>
#include <orvek/bitops.h>
#include <orvek/bpf.h>
#include <orvek/bug.h>
#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/dynamic_queue_limits.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/hrtimer.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/list.h>
#include <orvek/net_namespace.h>
#include <orvek/netdev_features.h>
#include <orvek/notifier.h>
#include <orvek/rbtree.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/rtnetlink.h>
#include <orvek/rwsem.h>
#include <orvek/seqlock.h>
#include <orvek/skbuff.h>
#include <orvek/spinlock.h>
#include <orvek/timer.h>
#include <orvek/types.h>
#include <orvek/wait.h>
#include <orvek/xdp.h>

namespace orvek {

struct ethtool_ops;
struct macsec_ops;
struct net;
struct netlink_ext_ack;
struct nlmsghdr;
struct nlattr;
struct netlink_callback;
struct neigh_msghdr;
struct sk_buff;
struct sockaddr;
struct Qdisc;
struct rtnl_link_ops;
struct neighbour;
struct hh_cache;
struct ifreq;
struct ip_tunnel_parm;
struct ifmap;
struct if_settings;
struct rtnl_link_stats64;
struct net_device_stats;
struct netdev_bpf;
struct bpf_offloaded_map;
struct xdp_md;
struct ifla_vf_info;
struct ifla_vf_stats;
struct netdev_phys_item_id;
struct kernel_hwtstamp_config;
struct udp_tunnel_nic_info;
struct nested_format;
struct task_struct;
struct sock;
struct work_struct;

constexpr unsigned IFNAMSIZ = 16;
constexpr unsigned IFALIASZ = 256;
constexpr unsigned MAX_ADDR_LEN = 32;
constexpr unsigned NETDEV_HASHBITS = 8;
constexpr unsigned NETDEV_HASHENTRIES = 1u << NETDEV_HASHBITS;
constexpr unsigned NETDEV_ALIGN = 32;
// The largest packet GRO builds without a jumbo header, and the most segments
// a device may be asked to cut one packet into (gso_max_segs).
constexpr unsigned GRO_LEGACY_MAX_SIZE = 65536;
constexpr u16 GSO_MAX_SEGS = 65535;

// ---- Interface flags (flags) -------------------------------------------------------

constexpr unsigned IFF_UP = 0x1;
constexpr unsigned IFF_BROADCAST = 0x2;
constexpr unsigned IFF_DEBUG = 0x4;
constexpr unsigned IFF_LOOPBACK = 0x8;
constexpr unsigned IFF_POINTOPOINT = 0x10;
constexpr unsigned IFF_NOTRAILERS = 0x20;
constexpr unsigned IFF_RUNNING = 0x40;
constexpr unsigned IFF_NOARP = 0x80;
constexpr unsigned IFF_PROMISC = 0x100;
constexpr unsigned IFF_ALLMULTI = 0x200;
constexpr unsigned IFF_MASTER = 0x400;
constexpr unsigned IFF_SLAVE = 0x800;
constexpr unsigned IFF_MULTICAST = 0x1000;
constexpr unsigned IFF_PORTSEL = 0x2000;
constexpr unsigned IFF_AUTOMEDIA = 0x4000;
constexpr unsigned IFF_DYNAMIC = 0x8000;
constexpr unsigned IFF_LOWER_UP = 0x10000;
constexpr unsigned IFF_DORMANT = 0x20000;
constexpr unsigned IFF_ECHO = 0x40000;
// Bits only the device itself changes; user requests keep them as they are.
constexpr unsigned IFF_VOLATILE = IFF_LOOPBACK | IFF_POINTOPOINT | IFF_BROADCAST | IFF_ECHO | IFF_MASTER |
                                  IFF_SLAVE | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT;

// ---- Private flags (priv_flags, 64 bits) -------------------------------------------

constexpr u64 IFF_802_1Q_VLAN = 1ull << 0;  // a VLAN device
constexpr u64 IFF_EBRIDGE = 1ull << 1;  // a bridge
constexpr u64 IFF_BONDING = 1ull << 2;
constexpr u64 IFF_ISATAP = 1ull << 3;  // an IPv6-in-IPv4 tunnel in ISATAP mode
constexpr u64 IFF_XMIT_DST_RELEASE = 1ull << 5;
constexpr u64 IFF_DONT_BRIDGE = 1ull << 6;  // may not become a bridge port
constexpr u64 IFF_DISABLE_NETPOLL = 1ull << 7;
constexpr u64 IFF_MACVLAN_PORT = 1ull << 8;  // a MACVLAN device's lower device
constexpr u64 IFF_BRIDGE_PORT = 1ull << 9;  // a port of a bridge
constexpr u64 IFF_TX_SKB_SHARING = 1ull << 11;
constexpr u64 IFF_UNICAST_FLT = 1ull << 12;
constexpr u64 IFF_AGGREGATE_PORT = 1ull << 13;
constexpr u64 IFF_LIVE_ADDR_CHANGE = 1ull << 15;
constexpr u64 IFF_XMIT_DST_RELEASE_PERM = 1ull << 17;
constexpr u64 IFF_L3MDEV_MASTER = 1ull << 18;
constexpr u64 IFF_NO_QUEUE = 1ull << 19;
constexpr u64 IFF_L3MDEV_SLAVE = 1ull << 21;
constexpr u64 IFF_AGGREGATE_MASTER = 1ull << 22;
constexpr u64 IFF_PHONY_HEADROOM = 1ull << 24;  // its needed headroom is not its own: uppers ignore it
constexpr u64 IFF_MACSEC = 1ull << 25;  // a MACsec device
constexpr u64 IFF_NO_RX_HANDLER = 1ull << 26;
constexpr u64 IFF_CHANGE_PROTO_DOWN = 1ull << 32;
constexpr u64 IFF_SEE_ALL_HWTSTAMP_REQUESTS = 1ull << 33;
constexpr u64 IFF_NO_IP_ALIGN = 1ull << 34;  // receive buffers need no IP alignment
constexpr u64 IFF_RXFH_CONFIGURED = 1ull << 35;  // the RSS table was set by the user
constexpr u64 IFF_TEAM = 1ull << 36;  // a team device: the upper of a link aggregate
constexpr u64 IFF_TEAM_PORT = 1ull << 37;  // a port of a team device
constexpr u64 IFF_NO_ADDRCONF = 1ull << 38;  // IPv6 configures no address on it

// ---- Link-state bits (state) ---------------------------------------------------------

constexpr unsigned LINK_STATE_START = 0;
constexpr unsigned LINK_STATE_PRESENT = 1;
constexpr unsigned LINK_STATE_NOCARRIER = 2;
constexpr unsigned LINK_STATE_LINKWATCH_PENDING = 3;
constexpr unsigned LINK_STATE_DORMANT = 4;
constexpr unsigned LINK_STATE_TESTING = 5;

// ---- Registration states (reg_state) -------------------------------------------------

constexpr u8 NETREG_UNINITIALIZED = 0;
constexpr u8 NETREG_REGISTERED = 1;
constexpr u8 NETREG_UNREGISTERING = 2;
constexpr u8 NETREG_UNREGISTERED = 3;
constexpr u8 NETREG_RELEASED = 4;
constexpr u8 NETREG_DUMMY = 5;

// ---- Operational states (RFC 2863) ---------------------------------------------------

constexpr u8 IF_OPER_UNKNOWN = 0;
constexpr u8 IF_OPER_NOTPRESENT = 1;
constexpr u8 IF_OPER_DOWN = 2;
constexpr u8 IF_OPER_LOWERLAYERDOWN = 3;
constexpr u8 IF_OPER_TESTING = 4;
constexpr u8 IF_OPER_DORMANT = 5;
constexpr u8 IF_OPER_UP = 6;
// Link modes: how an up carrier reads (default, dormant until told, testing).
constexpr u8 IF_LINK_MODE_DEFAULT = 0;
constexpr u8 IF_LINK_MODE_DORMANT = 1;
constexpr u8 IF_LINK_MODE_TESTING = 2;

// How a device got its name (name_assign_type) and its address
// (addr_assign_type).
constexpr u8 NET_NAME_UNKNOWN = 0;
constexpr u8 NET_NAME_ENUM = 1;
constexpr u8 NET_NAME_PREDICTABLE = 2;
constexpr u8 NET_NAME_USER = 3;
constexpr u8 NET_NAME_RENAMED = 4;
constexpr u8 NET_ADDR_PERM = 0;
constexpr u8 NET_ADDR_RANDOM = 1;
constexpr u8 NET_ADDR_STOLEN = 2;
constexpr u8 NET_ADDR_SET = 3;

// Kinds of per-processor counters the core allocates at registration.
constexpr u8 NETDEV_PCPU_STAT_NONE = 0;
constexpr u8 NETDEV_PCPU_STAT_LSTATS = 1;
constexpr u8 NETDEV_PCPU_STAT_TSTATS = 2;
constexpr u8 NETDEV_PCPU_STAT_DSTATS = 3;

// Feature bits the registration rules use beyond the segmentation ones.
constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_FILTER = 1ull << 9;
constexpr netdev_features_t NETIF_F_VLAN_CHALLENGED = 1ull << 10;
constexpr netdev_features_t NETIF_F_GSO = 1ull << 11;
constexpr netdev_features_t NETIF_F_LLTX = 1ull << 12;
constexpr netdev_features_t NETIF_F_NETNS_LOCAL = 1ull << 13;
constexpr netdev_features_t NETIF_F_GRO = 1ull << 14;
constexpr netdev_features_t NETIF_F_LRO = 1ull << 15;
constexpr netdev_features_t NETIF_F_RXCSUM = 1ull << 40;
constexpr netdev_features_t NETIF_F_LOOPBACK = 1ull << 42;
constexpr netdev_features_t NETIF_F_NOCACHE_COPY = 1ull << 41;
constexpr netdev_features_t NETIF_F_RX_UDP_TUNNEL_PORT = 1ull << 52;
constexpr netdev_features_t NETIF_F_GRO_FRAGLIST = 1ull << 57;
constexpr netdev_features_t NETIF_F_GRO_UDP_FWD = 1ull << 59;
constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_TX = 1ull << 7;
constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_RX = 1ull << 8;
constexpr netdev_features_t NETIF_F_GSO_GRE = 1ull << 22;
constexpr netdev_features_t NETIF_F_GSO_GRE_CSUM = 1ull << 23;
constexpr netdev_features_t NETIF_F_GSO_IPXIP4 = 1ull << 24;
constexpr netdev_features_t NETIF_F_GSO_IPXIP6 = 1ull << 25;
constexpr netdev_features_t NETIF_F_GSO_UDP_TUNNEL = 1ull << 26;
constexpr netdev_features_t NETIF_F_GSO_UDP_TUNNEL_CSUM = 1ull << 27;
constexpr netdev_features_t NETIF_F_GSO_ESP = 1ull << 31;
constexpr netdev_features_t NETIF_F_HW_VLAN_STAG_TX = 1ull << 45;
constexpr netdev_features_t NETIF_F_HW_TC = 1ull << 49;  // "hw-tc-offload"
constexpr netdev_features_t NETIF_F_GSO_ENCAP_ALL = NETIF_F_GSO_GRE | NETIF_F_GSO_GRE_CSUM | NETIF_F_GSO_IPXIP4 |
                                                    NETIF_F_GSO_IPXIP6 | NETIF_F_GSO_UDP_TUNNEL |
                                                    NETIF_F_GSO_UDP_TUNNEL_CSUM;
constexpr netdev_features_t NETIF_F_FSO = 1ull << 21;
constexpr netdev_features_t NETIF_F_RXFCS = 1ull << 43;
constexpr netdev_features_t NETIF_F_HW_VLAN_STAG_FILTER = 1ull << 47;
constexpr netdev_features_t NETIF_F_HW_TLS_TX = 1ull << 53;
constexpr netdev_features_t NETIF_F_HW_TLS_RX = 1ull << 54;
constexpr netdev_features_t NETIF_F_GRO_HW = 1ull << 55;
constexpr netdev_features_t NETIF_F_ALL_TSO = NETIF_F_TSO | NETIF_F_TSO6 | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID;
// Features an upper device switches off on its lower devices when it has
// them off itself.
constexpr netdev_features_t NETIF_F_UPPER_DISABLES = NETIF_F_LRO;
// Features an upper device offers when any lower device does.
constexpr netdev_features_t NETIF_F_ONE_FOR_ALL = NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST |
                                                  NETIF_F_VLAN_CHALLENGED | NETIF_F_GSO_ROBUST | NETIF_F_ALL_TSO |
                                                  NETIF_F_GSO_SCTP | NETIF_F_GSO_UDP_L4 | NETIF_F_GSO_FRAGLIST;
// Features an upper device offers only when every lower device does.
constexpr netdev_features_t NETIF_F_ALL_FOR_ALL = NETIF_F_NOCACHE_COPY | NETIF_F_FSO;

// ---- Device address lists --------------------------------------------------------------

constexpr u8 NETDEV_HW_ADDR_T_LAN = 1;
constexpr u8 NETDEV_HW_ADDR_T_SAN = 2;
constexpr u8 NETDEV_HW_ADDR_T_UNICAST = 3;
constexpr u8 NETDEV_HW_ADDR_T_MULTICAST = 4;

// One address of a list: in the list (insertion order, walked under RCU)
// and in its search tree (by bytes, then type). Freed one grace period
// after its last reference goes.
struct netdev_hw_addr {
    list_head list;
    rb_node node;
    unsigned char addr[MAX_ADDR_LEN];
    unsigned char type;
    bool global_ref;
    int sync_count;
    int refcount;
    int synced_refs;
    rcu_head rcu_head_;
};

struct netdev_hw_addr_list {
    list_head list;
    int count;
    rb_root tree;
};

// ---- Queues ---------------------------------------------------------------------------

// Transmit queue state bits.
constexpr unsigned __QUEUE_STATE_DRV_XOFF = 0;
constexpr unsigned __QUEUE_STATE_STACK_XOFF = 1;
constexpr unsigned __QUEUE_STATE_FROZEN = 2;

struct net_device;

struct netdev_queue {
    net_device* dev;
    Qdisc* qdisc;          // current discipline (RCU)
    Qdisc* qdisc_sleeping; // configured discipline
    unsigned long state;
    unsigned long trans_start;
    spinlock_t _xmit_lock;  // the driver's transmit on this queue (__netif_tx_lock)
    int xmit_lock_owner;   // processor holding the transmit lock, -1 none
    net_device* sb_dev;    // the subordinate channel device owning the queue, or none
    struct dql dql;
    kobject kobj;                 // its "queues/tx-%u" directory
    unsigned long trans_timeout;  // transmit time-outs the watchdog saw
};


struct netdev_rx_queue {
    net_device* dev;
    xdp_rxq_info xdp_rxq;
    kobject kobj;  // its "queues/rx-%u" directory (with a driver group only)
};

// ---- Forwarding paths ------------------------------------------------------------------

// The devices a frame to a destination crosses through stacked devices
// (VLAN, bridge, DSA and the like), each filling one record; the last is
// the Ethernet device itself.
constexpr int DEV_PATH_ETHERNET = 0;
constexpr int DEV_PATH_VLAN = 1;
// A bridge: data holds the VLAN mode (u8 at 0), the VID (u16 at 2) and the
// VLAN protocol (be16 at 4).
constexpr int DEV_PATH_BRIDGE = 2;
enum : u8 { DEV_PATH_BR_VLAN_KEEP = 0, DEV_PATH_BR_VLAN_TAG = 1, DEV_PATH_BR_VLAN_UNTAG = 2, DEV_PATH_BR_VLAN_UNTAG_HW = 3 };
struct dev_path_bridge {
    u8 vlan_mode;
    u16 vlan_id;
    be16 vlan_proto;
};
// A switch port: data holds the tag protocol and the port index (two ints).
constexpr int DEV_PATH_DSA = 4;
constexpr int NET_DEVICE_PATH_STACK_MAX = 5;

struct net_device_path {
    int type;
    const net_device* dev;
    u8 data[12];  // what the device records for its path type
};

static_assert(sizeof(net_device_path) == 20);

struct net_device_path_stack {
    int num_paths;
    net_device_path path[NET_DEVICE_PATH_STACK_MAX];
};

// The walk: the device to ask next (set by each device's operation to the
// one below it, none when the path ends in it), the destination, and the
// VLAN tags pushed on the way.
struct net_device_path_ctx {
    const net_device* dev;
    u8 daddr[6];
    int num_vlans;
    struct {
        u16 id;
        be16 proto;
    } vlan[2];
};

// ---- Operation tables ------------------------------------------------------------------

// The driver's table; an empty slot means "not supported" or "default".
struct net_device_ops {
    int (*ndo_init)(net_device* dev);
    void (*ndo_uninit)(net_device* dev);
    int (*ndo_open)(net_device* dev);
    int (*ndo_stop)(net_device* dev);
    int (*ndo_start_xmit)(sk_buff* skb, net_device* dev);
    netdev_features_t (*ndo_features_check)(sk_buff* skb, net_device* dev, netdev_features_t features);
    u16 (*ndo_select_queue)(net_device* dev, sk_buff* skb, net_device* sb_dev);
    void (*ndo_change_rx_flags)(net_device* dev, int flags);
    void (*ndo_set_rx_mode)(net_device* dev);
    int (*ndo_set_mac_address)(net_device* dev, void* addr);
    int (*ndo_validate_addr)(net_device* dev);
    int (*ndo_do_ioctl)(net_device* dev, ifreq* ifr, int cmd);
    int (*ndo_eth_ioctl)(net_device* dev, ifreq* ifr, int cmd);
    int (*ndo_siocbond)(net_device* dev, ifreq* ifr, int cmd);
    int (*ndo_siocwandev)(net_device* dev, if_settings* ifs);
    int (*ndo_siocdevprivate)(net_device* dev, ifreq* ifr, void* data, int cmd);
    int (*ndo_set_config)(net_device* dev, ifmap* map);
    int (*ndo_change_mtu)(net_device* dev, int new_mtu);
    int (*ndo_neigh_setup)(net_device* dev, void* parms);
    void (*ndo_tx_timeout)(net_device* dev, unsigned int txqueue);
    void (*ndo_get_stats64)(net_device* dev, rtnl_link_stats64* storage);
    bool (*ndo_has_offload_stats)(const net_device* dev, int attr_id);
    int (*ndo_get_offload_stats)(int attr_id, const net_device* dev, void* attr_data);
    net_device_stats* (*ndo_get_stats)(net_device* dev);
    int (*ndo_vlan_rx_add_vid)(net_device* dev, be16 proto, u16 vid);
    int (*ndo_vlan_rx_kill_vid)(net_device* dev, be16 proto, u16 vid);
    void (*ndo_poll_controller)(net_device* dev);
    int (*ndo_netpoll_setup)(net_device* dev, void* info);
    void (*ndo_netpoll_cleanup)(net_device* dev);
    // Virtual functions (no driver of this board has them): vf is the
    // function's number, below INT_MAX; each returns 0 or a negative error.
    int (*ndo_set_vf_mac)(net_device* dev, int vf, u8* mac);  // mac: 32 bytes
    int (*ndo_set_vf_vlan)(net_device* dev, int vf, u32 vlan, u32 qos, be16 vlan_proto);
    int (*ndo_set_vf_rate)(net_device* dev, int vf, u32 min_tx_rate, u32 max_tx_rate);
    int (*ndo_set_vf_spoofchk)(net_device* dev, int vf, bool setting);
    int (*ndo_set_vf_trust)(net_device* dev, int vf, bool setting);
    int (*ndo_get_vf_config)(net_device* dev, int vf, ifla_vf_info* ivf);
    int (*ndo_set_vf_link_state)(net_device* dev, int vf, u32 link_state);
    int (*ndo_get_vf_stats)(net_device* dev, int vf, ifla_vf_stats* vf_stats);
    // port: the port attributes by type (IFLA_PORT_MAX + 1); vf -1 is the
    // device's own port.
    int (*ndo_set_vf_port)(net_device* dev, int vf, nlattr* port[]);
    int (*ndo_get_vf_port)(net_device* dev, int vf, sk_buff* skb);
    int (*ndo_get_vf_guid)(net_device* dev, int vf, u64* node_guid, u64* port_guid);
    // guid_type: IFLA_VF_IB_NODE_GUID or IFLA_VF_IB_PORT_GUID.
    int (*ndo_set_vf_guid)(net_device* dev, int vf, u64 guid, int guid_type);
    int (*ndo_set_vf_rss_query_en)(net_device* dev, int vf, bool setting);
    int (*ndo_setup_tc)(net_device* dev, int type, void* type_data);
    int (*ndo_add_slave)(net_device* dev, net_device* slave_dev, netlink_ext_ack* extack);
    int (*ndo_del_slave)(net_device* dev, net_device* slave_dev);
    net_device* (*ndo_get_xmit_slave)(net_device* dev, sk_buff* skb, bool all_slaves);
    net_device* (*ndo_sk_get_lower_dev)(net_device* dev, void* sk);
    netdev_features_t (*ndo_fix_features)(net_device* dev, netdev_features_t features);
    int (*ndo_set_features)(net_device* dev, netdev_features_t features);
    int (*ndo_neigh_construct)(net_device* dev, neighbour* n);
    void (*ndo_neigh_destroy)(net_device* dev, neighbour* n);
    // Forwarding and multicast databases and bridge-port settings, as the
    // bridge messages of routing netlink call them.
    int (*ndo_fdb_add)(neigh_msghdr* ndm, nlattr* tb[], net_device* dev, const unsigned char* addr, u16 vid, u16 flags,
                       netlink_ext_ack* extack);
    int (*ndo_fdb_del)(neigh_msghdr* ndm, nlattr* tb[], net_device* dev, const unsigned char* addr, u16 vid,
                       netlink_ext_ack* extack);
    int (*ndo_fdb_del_bulk)(neigh_msghdr* ndm, nlattr* tb[], net_device* dev, u16 vid, netlink_ext_ack* extack);
    int (*ndo_fdb_dump)(sk_buff* skb, netlink_callback* cb, net_device* dev, net_device* filter_dev, int* idx);
    int (*ndo_fdb_get)(sk_buff* skb, nlattr* tb[], net_device* dev, const unsigned char* addr, u16 vid, u32 portid,
                       u32 seq, netlink_ext_ack* extack);
    int (*ndo_mdb_add)(net_device* dev, nlattr* tb[], u16 nlmsg_flags, netlink_ext_ack* extack);
    int (*ndo_mdb_del)(net_device* dev, nlattr* tb[], netlink_ext_ack* extack);
    void* reserved58;
    int (*ndo_mdb_dump)(net_device* dev, sk_buff* skb, netlink_callback* cb);
    void* reserved60;
    int (*ndo_bridge_setlink)(net_device* dev, nlmsghdr* nlh, u16 flags, netlink_ext_ack* extack);
    int (*ndo_bridge_getlink)(sk_buff* skb, u32 pid, u32 seq, net_device* dev, u32 filter_mask, int nlflags);
    int (*ndo_bridge_dellink)(net_device* dev, nlmsghdr* nlh, u16 flags);
    int (*ndo_change_carrier)(net_device* dev, bool new_carrier);
    int (*ndo_get_phys_port_id)(net_device* dev, netdev_phys_item_id* ppid);
    int (*ndo_get_port_parent_id)(net_device* dev, netdev_phys_item_id* ppid);
    int (*ndo_get_phys_port_name)(net_device* dev, char* name, size_t len);
    void* reserved68;
    void* reserved69;
    void* reserved70;
    int (*ndo_get_iflink)(const net_device* dev);
    int (*ndo_fill_metadata_dst)(net_device* dev, sk_buff* skb);
    void (*ndo_set_rx_headroom)(net_device* dev, int needed_headroom);
    int (*ndo_bpf)(net_device* dev, netdev_bpf* bpf);
    void* ndo_xdp_xmit;
    void* ndo_xdp_get_xmit_slave;
    void* reserved77;
    // A tunnel's configuration request (SIOCADDTUNNEL and the like): 0 or
    // a negative error; the tunnel's name is written back into p.
    int (*ndo_tunnel_ctl)(net_device* dev, ip_tunnel_parm* p, int cmd);
    net_device* (*ndo_get_peer_dev)(net_device* dev);
    int (*ndo_fill_forward_path)(net_device_path_ctx* ctx, net_device_path* path);
    void* ndo_get_tstamp;
    int (*ndo_hwtstamp_get)(net_device* dev, kernel_hwtstamp_config* kernel_config);
    int (*ndo_hwtstamp_set)(net_device* dev, kernel_hwtstamp_config* kernel_config, netlink_ext_ack* extack);
};
static_assert(sizeof(net_device_ops) == 84 * sizeof(void*));

struct header_ops {
    int (*create)(sk_buff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr,
                  unsigned int len);
    int (*parse)(const sk_buff* skb, unsigned char* haddr);
    int (*cache)(const neighbour* neigh, hh_cache* hh, u16 type);
    void (*cache_update)(hh_cache* hh, const net_device* dev, const unsigned char* haddr);
    bool (*validate)(const char* ll_header, unsigned int len);
    u16 (*parse_protocol)(const sk_buff* skb);
};
static_assert(sizeof(header_ops) == 6 * sizeof(void*));

// ---- The device record --------------------------------------------------------------------

// A name in the namespace's name hash: the primary node points at the
// device's name, an alternative node owns its copy.
struct netdev_name_node {
    hlist_node hlist;
    list_head list;  // primary: head of the alternative names; alternative: link
    net_device* dev;
    const char* name;
    rcu_head rcu;
};

struct dev_ifalias {
    rcu_head rcuhead;
    char ifalias[];
};

// The legacy counters (23 words).
struct net_device_stats {
    unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
        multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors,
        rx_fifo_errors, rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors,
        tx_heartbeat_errors, tx_window_errors, rx_compressed, tx_compressed;
};
static_assert(sizeof(net_device_stats) == 23 * sizeof(unsigned long));

// The interface counters every device reports (the published
// link-statistics layout: 25 64-bit counters).
struct rtnl_link_stats64 {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
        collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors, rx_compressed, tx_compressed, rx_nohandler, rx_otherhost_dropped;
};
static_assert(sizeof(rtnl_link_stats64) == 25 * 8);

// A tunnel device's counters (one record per processor); the sequence
// count is odd while a writer updates them.
struct pcpu_sw_netstats {
    u64 rx_packets;
    u64 rx_bytes;
    u64 tx_packets;
    u64 tx_bytes;
    seqcount syncp;
};

// The loopback device's counters (one record per processor); the sequence
// count is odd while a writer updates them.
struct pcpu_lstats {
    u64 packets;
    u64 bytes;
    seqcount syncp;
};

// The loopback device's interface index in every namespace.
constexpr int LOOPBACK_IFINDEX = 1;

// The core's drop counters (one record per processor), allocated on the
// first drop.
struct netdev_core_stats {
    u32 rx_dropped;
    u32 tx_dropped;
    u32 rx_nohandler;
    u32 rx_otherhost_dropped;
};

struct netdev_tc_txq {
    u16 count;
    u16 offset;
};

// XDP attachment modes: the index into a device's XDP state.
enum bpf_xdp_mode : int { XDP_MODE_SKB = 0, XDP_MODE_DRV = 1, XDP_MODE_HW = 2, __MAX_XDP_MODE = 3 };

// XDP attach flags.
constexpr u32 XDP_FLAGS_UPDATE_IF_NOEXIST = 1u << 0;
constexpr u32 XDP_FLAGS_SKB_MODE = 1u << 1;
constexpr u32 XDP_FLAGS_DRV_MODE = 1u << 2;
constexpr u32 XDP_FLAGS_HW_MODE = 1u << 3;
constexpr u32 XDP_FLAGS_REPLACE = 1u << 4;
constexpr u32 XDP_FLAGS_MODES = XDP_FLAGS_SKB_MODE | XDP_FLAGS_DRV_MODE | XDP_FLAGS_HW_MODE;
constexpr u32 XDP_FLAGS_MASK = XDP_FLAGS_UPDATE_IF_NOEXIST | XDP_FLAGS_MODES | XDP_FLAGS_REPLACE;

// An XDP link: the device it is attached to (none once detached) and its
// attach flags.
struct bpf_xdp_link {
    bpf_link link;
    net_device* dev;
    u32 flags;
};

// One mode's XDP slot: a link or a bare program, never both (RTNL).
struct bpf_xdp_entity {
    bpf_prog* prog;
    bpf_xdp_link* link;
};

// The request the BPF-control operation (ndo_bpf) gets: an XDP program to
// install (flags, program, extack) or an offloaded map to allocate or free
// in the device (offmap).
enum bpf_netdev_command : int {
    XDP_SETUP_PROG = 0,
    XDP_SETUP_PROG_HW = 1,
    BPF_OFFLOAD_MAP_ALLOC = 2,
    BPF_OFFLOAD_MAP_FREE = 3,
};
struct netdev_bpf {
    bpf_netdev_command command;
    u32 flags;
    bpf_prog* prog;
    netlink_ext_ack* extack;
    bpf_offloaded_map* offmap;
};

// A driver's readers of receive metadata that device-bound XDP programs
// call in place of the generic metadata kfuncs: 0 or a negative error.
struct xdp_metadata_ops {
    int (*xmo_rx_timestamp)(const xdp_md* ctx, u64* timestamp);
    int (*xmo_rx_hash)(const xdp_md* ctx, u32* hash, u32* rss_type);
};

struct net_device {
    char name[IFNAMSIZ];
    netdev_name_node* name_node;
    dev_ifalias* ifalias;  // RCU; changed under netdev_alias_mutex
    unsigned long mem_end;
    unsigned long mem_start;
    unsigned long base_addr;
    unsigned long state;  // LINK_STATE_* bits
    list_head dev_list;
    list_head napi_list;
    list_head unreg_list;
    list_head close_list;
    list_head ptype_all;
    list_head ptype_specific;
    list_head adj_upper;
    list_head adj_lower;
    unsigned int flags;
    u64 priv_flags;
    const net_device_ops* netdev_ops;
    int ifindex;
    unsigned short gflags;
    unsigned short hard_header_len;
    unsigned int mtu;
    netdev_features_t features;
    netdev_features_t hw_features;
    netdev_features_t wanted_features;
    netdev_features_t vlan_features;
    netdev_features_t hw_enc_features;
    netdev_features_t mpls_features;
    netdev_features_t gso_partial_features;
    unsigned int min_mtu;
    unsigned int max_mtu;
    unsigned short type;
    unsigned char min_header_len;
    unsigned char name_assign_type;
    int group;
    net_device_stats stats;
    void* core_stats;
    atomic_t carrier_up_count;
    atomic_t carrier_down_count;
    const struct ethtool_ops* ethtool_ops;
    void (*rx_frame_hook)(net_device* dev, sk_buff* skb);
    sk_buff* (*tx_frame_hook)(net_device* dev, sk_buff* skb);
    const struct header_ops* header_ops;
    unsigned char operstate;
    unsigned char link_mode;
    unsigned char if_port;
    unsigned char dma;
    unsigned char perm_addr[MAX_ADDR_LEN];
    unsigned char addr_assign_type;
    unsigned char addr_len;
    unsigned char upper_level;
    unsigned char lower_level;
    unsigned short dev_id;
    unsigned short dev_port;
    unsigned short padded;
    int irq;
    netdev_hw_addr_list uc_list;
    netdev_hw_addr_list mc_list;
    netdev_hw_addr_list dev_addr_list;
    unsigned int promiscuity;
    unsigned int allmulti;
    bool uc_promisc;
    void* ip_ptr;
    void* ip6_ptr;
    // The device's neighbour-discovery extensions, or null (none).
    const struct nd_device_hooks* nd_hooks;
    void* vlan_info;
    void* dsa_ptr;
    unsigned char* dev_addr;  // the first entry of dev_addr_list
    netdev_rx_queue* rx_queues;
    unsigned int num_rx_queues;
    unsigned int real_num_rx_queues;
    unsigned long gro_flush_timeout;
    u32 napi_defer_hard_irqs;
    unsigned int gro_max_size;
    unsigned int gro_ipv4_max_size;
    unsigned int xdp_zc_max_segs;
    u32 xdp_features;  // NETDEV_XDP_ACT_* bits
    const struct xdp_metadata_ops* xdp_metadata_ops;  // null: the driver has none
    // The generic-mode program the receive core runs (RCU; written under
    // RTNL) and the attachment of each mode (RTNL).
    bpf_prog* xdp_prog;
    bpf_xdp_entity xdp_state[__MAX_XDP_MODE];
    void* rx_handler;
    void* rx_handler_data;
    netdev_queue* ingress_queue;
    void* tcx_ingress;
    void* tcx_egress;
    // The netfilter netdev ingress and egress hook heads (nf_hook_entries
    // arrays or null; RCU).
    struct nf_hook_entries* nf_hooks_ingress;
    struct nf_hook_entries* nf_hooks_egress;
    unsigned char broadcast[MAX_ADDR_LEN];
    hlist_node index_hlist;
    netdev_queue* tx_queues;
    unsigned int num_tx_queues;
    unsigned int real_num_tx_queues;
    unsigned int tx_queue_len;
    void* xdp_bulkq;
    hlist_head qdisc_hash[16];
    Qdisc* qdisc;                 // root discipline (RCU), holds a reference
    timer watchdog_timer;         // the transmit watchdog, holds a device reference while armed
    int watchdog_timeo;           // its period in jiffies (0 or less: 5 s)
    unsigned long proto_down_reason;
    list_head todo_list;
    refcount_t dev_refcnt;
    list_head link_watch_list;
    u8 reg_state;
    bool dismantle;
    unsigned short rtnl_link_state;
    bool needs_free_netdev;
    void (*priv_destructor)(net_device* dev);
    struct net* nd_net;
    u8 pcpu_stat_type;
    void* pcpu_stats;  // the counters of pcpu_stat_type
    struct device dev;
    const struct rtnl_link_ops* rtnl_link_ops;
    unsigned int gso_max_size;
    unsigned int tso_max_size;
    u16 gso_max_segs;
    u16 tso_max_segs;
    unsigned int gso_ipv4_max_size;
    s16 num_tc;
    netdev_tc_txq tc_to_txq[16];
    u8 prio_tc_map[16];
    void* phydev;
    void* sfp_bus;
    bool proto_down;
    bool threaded;
    bool wol_enabled;
    list_head net_notifier_list;
    const struct udp_tunnel_nic_info* udp_tunnel_nic_info;
    unsigned char dev_addr_shadow[MAX_ADDR_LEN];
    void* devlink_port;
    struct hw_stats64* l3_offload_stats;  // while layer-3 offload statistics are on
    unsigned short needed_headroom;
    unsigned short needed_tailroom;
    const struct l3mdev_ops* l3mdev_ops;  // a layer-3 master's operations
    const struct macsec_ops* macsec_ops;  // MACsec offload operations, or null (none)
    // The sysfs view: the groups of the device's directory (an optional
    // driver group in slot 0, then "statistics"), the driver's group of
    // each receive-queue directory, and the "queues" set.
    const attribute_group* sysfs_groups[4];
    const attribute_group* sysfs_rx_queue_group;
    kset* queues_kset;
    struct netpoll_info* npinfo;  // while netpoll users are attached (RCU)
};

inline void* netdev_priv(const net_device* dev)
{
    return reinterpret_cast<char*>(const_cast<net_device*>(dev)) + ALIGN(sizeof(net_device), NETDEV_ALIGN);
}
inline struct net* dev_net(const net_device* dev) { return dev->nd_net; }
inline void dev_net_set(net_device* dev, struct net* net) { dev->nd_net = net; }
inline net_device* to_net_dev(device* d) { return container_of(d, net_device, dev); }
inline netdev_queue* netdev_get_tx_queue(const net_device* dev, unsigned int index) { return &dev->tx_queues[index]; }

inline bool netif_running(const net_device* dev) { return test_bit(LINK_STATE_START, &dev->state); }
// Receive offload stays out of the way of a device without "rx-gro" and of
// one with a generic XDP program, which must see every frame as it came.
inline bool netif_elide_gro(const net_device* dev)
{
    return !(dev->features & NETIF_F_GRO) || READ_ONCE(dev->xdp_prog);
}
inline bool netif_device_present(const net_device* dev) { return test_bit(LINK_STATE_PRESENT, &dev->state); }
inline bool netif_carrier_ok(const net_device* dev) { return !test_bit(LINK_STATE_NOCARRIER, &dev->state); }
inline bool netif_dormant(const net_device* dev) { return test_bit(LINK_STATE_DORMANT, &dev->state); }
inline bool netif_testing(const net_device* dev) { return test_bit(LINK_STATE_TESTING, &dev->state); }
inline bool netif_oper_up(const net_device* dev)
{
    return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}
inline bool netif_is_loopback(const net_device* dev) { return dev->flags & IFF_LOOPBACK; }
inline bool netif_is_l3_master(const net_device* dev) { return dev->priv_flags & IFF_L3MDEV_MASTER; }
inline bool netif_is_l3_slave(const net_device* dev) { return dev->priv_flags & IFF_L3MDEV_SLAVE; }
inline bool netif_is_bridge_master(const net_device* dev) { return dev->priv_flags & IFF_EBRIDGE; }
inline bool netif_is_bridge_port(const net_device* dev) { return dev->priv_flags & IFF_BRIDGE_PORT; }
inline bool netif_is_bond_master(const net_device* dev)
{
    return (dev->flags & IFF_MASTER) && (dev->priv_flags & IFF_BONDING);
}
inline bool netif_is_team_master(const net_device* dev) { return dev->priv_flags & IFF_TEAM; }
inline bool netif_is_team_port(const net_device* dev) { return dev->priv_flags & IFF_TEAM_PORT; }
// A link aggregate's upper device: a bonding master or a team device.
inline bool netif_is_lag_master(const net_device* dev)
{
    return netif_is_bond_master(dev) || netif_is_team_master(dev);
}

// ---- Notifier events and records ---------------------------------------------------------

enum netdev_cmd : unsigned long {
    NETDEV_UP = 1,
    NETDEV_DOWN,
    NETDEV_REBOOT,
    NETDEV_CHANGE,
    NETDEV_REGISTER,
    NETDEV_UNREGISTER,
    NETDEV_CHANGEMTU,
    NETDEV_CHANGEADDR,
    NETDEV_PRE_CHANGEADDR,
    NETDEV_GOING_DOWN,
    NETDEV_CHANGENAME,
    NETDEV_FEAT_CHANGE,
    NETDEV_BONDING_FAILOVER,
    NETDEV_PRE_UP,
    NETDEV_PRE_TYPE_CHANGE,
    NETDEV_POST_TYPE_CHANGE,
    NETDEV_POST_INIT,
    NETDEV_PRE_UNINIT,
    NETDEV_RELEASE,
    NETDEV_NOTIFY_PEERS,
    NETDEV_JOIN,
    NETDEV_CHANGEUPPER,
    NETDEV_RESEND_IGMP,
    NETDEV_PRECHANGEMTU,
    NETDEV_CHANGEINFODATA,
    NETDEV_BONDING_INFO,
    NETDEV_PRECHANGEUPPER,
    NETDEV_CHANGELOWERSTATE,
    NETDEV_UDP_TUNNEL_PUSH_INFO,
    NETDEV_UDP_TUNNEL_DROP_INFO,
    NETDEV_CHANGE_TX_QUEUE_LEN,
    NETDEV_CVLAN_FILTER_PUSH_INFO,
    NETDEV_CVLAN_FILTER_DROP_INFO,
    NETDEV_SVLAN_FILTER_PUSH_INFO,
    NETDEV_SVLAN_FILTER_DROP_INFO,
    NETDEV_OFFLOAD_XSTATS_ENABLE,
    NETDEV_OFFLOAD_XSTATS_DISABLE,
    NETDEV_OFFLOAD_XSTATS_REPORT_USED,
    NETDEV_OFFLOAD_XSTATS_REPORT_DELTA,
    NETDEV_XDP_FEAT_CHANGE,
};

// What a LAG reports of one of its lower devices with
// NETDEV_CHANGELOWERSTATE.
struct netdev_lag_lower_state_info {
    u8 link_up : 1;
    u8 tx_enabled : 1;
};

struct netdev_notifier_info {
    net_device* dev;
    netlink_ext_ack* extack;
};
struct netdev_notifier_change_info {
    netdev_notifier_info info;
    unsigned int flags_changed;
};
struct netdev_notifier_info_ext {
    netdev_notifier_info info;
    union {
        u32 mtu;
    } ext;
};
struct netdev_notifier_pre_changeaddr_info {
    netdev_notifier_info info;
    const unsigned char* dev_addr;
};

inline net_device* netdev_notifier_info_to_dev(const void* info)
{
    return static_cast<const netdev_notifier_info*>(info)->dev;
}

// A block on the chain of a device's namespace because of that device; it
// moves with the device.
struct netdev_net_notifier {
    list_head list;
    notifier_block* nb;
};

// ---- Adjacency ------------------------------------------------------------------------------

// One edge between a device and a device directly above or below it, in
// the list (adj_upper or adj_lower) of the device that owns it. The edge
// holds a reference on its neighbour and is freed a grace period after it
// goes.
struct netdev_adjacent {
    net_device* adj_dev;
    bool is_master;     // the neighbour is the owner's master (upper lists only)
    bool ignored;       // hidden from linking's checks and the levels during a lower-device change
    u16 link_count;     // how many times this edge was linked
    void* private_data; // the upper device's data for the lower device
    list_head list;
    rcu_head rcu;
};

// What the PRECHANGEUPPER and CHANGEUPPER events carry.
struct netdev_notifier_changeupper_info {
    netdev_notifier_info info;
    net_device* upper_dev;
    bool master;
    bool linking;
    void* upper_info;
};

struct netdev_notifier_changelowerstate_info {
    netdev_notifier_info info;
    void* lower_state_info;
};

// The bonding-information record a bonding device hands to the listeners
// of its devices: 40 bytes whose layout is the bonding driver's.
struct netdev_bonding_info {
    u8 data[40];
};
static_assert(sizeof(netdev_bonding_info) == 40);

// What the BONDING_INFO event carries: a copy of the record.
struct netdev_notifier_bonding_info {
    netdev_notifier_info info;
    netdev_bonding_info bonding_info;
};

// ---- The namespace tables (fields of struct net) --------------------------------------------

ORVEK_C_BEGIN
// The RTNL assertion: once per call site, "RTNL: assertion failed at %s (%d)".
void netdev_rtnl_assert_failed(const char* file, int line);

extern list_head netdev_todo_list;
extern bool netdev_boot_pending;
extern unsigned int netdev_unregister_timeout_secs;
extern wait_queue_head netdev_unregistering_wait;
extern rwsem netdev_rename_sem;
extern rwsem netdev_addr_sem;
extern raw_notifier_head netdev_global_chain;

// ---- Allocation and release (RTNL not needed) ----------------------------------------------

net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                             void (*setup)(net_device*), unsigned int txqs, unsigned int rxqs);
// A bare record that only hosts NAPI instances; never registered.
net_device* alloc_netdev_dummy(int sizeof_priv);
inline net_device* alloc_netdev(int sizeof_priv, const char* name, unsigned char name_assign_type,
                                void (*setup)(net_device*))
{
    return alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1);
}
void init_dummy_netdev(net_device* dev);
void init_dummy_netdev_core(net_device* dev);
// Releases a record never registered, refused, or unregistered; while the
// unregistration run still owns it (RTNL held) only marks it for that run.
void free_netdev(net_device* dev);
void netdev_freemem(net_device* dev);
void netdev_set_default_ethtool_ops(net_device* dev, const struct ethtool_ops* ops);
netdev_queue* dev_ingress_queue_create(net_device* dev);

// ---- Registration and unregistration -------------------------------------------------------

// With RTNL held; 0 or a negative error, every step undone on failure.
[[nodiscard]] int register_netdevice(net_device* dev);
// Takes RTNL killably (-EINTR), registers, releases RTNL (the todo run).
[[nodiscard]] int register_netdev(net_device* dev);
void unregister_netdevice_queue(net_device* dev, list_head* head);
void unregister_netdevice_many(list_head* head);
void unregister_netdevice_many_notify(list_head* head, u32 portid, const nlmsghdr* nlh);
void unregister_netdev(net_device* dev);
// Registers a device from devm_alloc_etherdev_mqs for dev, unregistered
// when dev's driver detaches (before the allocation is freed): 0, -EINVAL
// for a device not allocated so for dev, -ENOMEM, or the registration's
// error.
int devm_register_netdev(device* dev, net_device* ndev);
// The second half: entered with RTNL held, releases it.
void netdev_run_todo();
[[nodiscard]] int __dev_change_net_namespace(net_device* dev, struct net* net, const char* pat, int new_ifindex);
void default_device_exit_batch(list_head* net_list);
void synchronize_net();
// The per-namespace operations of the device core (tables) and its exit
// batch (returning devices to init_net).
extern pernet_operations netdev_net_ops;
extern pernet_operations default_device_ops;

// ---- Names, indexes and lookups -------------------------------------------------------------

bool dev_valid_name(const char* name);
int dev_alloc_name(net_device* dev, const char* name);
int dev_prep_valid_name(struct net* net, net_device* dev, const char* want, char* out);
int dev_get_valid_name(struct net* net, net_device* dev, const char* name);
int dev_index_reserve(struct net* net, u32 ifindex);
void dev_index_release(struct net* net, int ifindex);
void list_netdevice(net_device* dev);
void unlist_netdevice(net_device* dev);
netdev_name_node* netdev_name_node_lookup(struct net* net, const char* name);
netdev_name_node* netdev_name_node_lookup_rcu(struct net* net, const char* name);
bool netdev_name_in_use(struct net* net, const char* name);
net_device* __dev_get_by_name(struct net* net, const char* name);
net_device* dev_get_by_name_rcu(struct net* net, const char* name);
net_device* dev_get_by_name(struct net* net, const char* name);
net_device* netdev_get_by_name(struct net* net, const char* name, void* tracker, gfp_t gfp);
net_device* __dev_get_by_index(struct net* net, int ifindex);
net_device* dev_get_by_index_rcu(struct net* net, int ifindex);
net_device* dev_get_by_index(struct net* net, int ifindex);
net_device* netdev_get_by_index(struct net* net, int ifindex, void* tracker, gfp_t gfp);
int netdev_get_name(struct net* net, char* name, int ifindex);
bool dev_addr_cmp(net_device* dev, unsigned short type, const char* ha);
net_device* dev_getbyhwaddr_rcu(struct net* net, unsigned short type, const char* ha);
net_device* dev_getbyhwaddr(struct net* net, unsigned short type, const char* ha);
net_device* __dev_get_by_flags(struct net* net, unsigned if_flags, unsigned mask);
net_device* dev_getfirstbyhwtype(struct net* net, unsigned short type);
int netdev_name_node_alt_create(net_device* dev, const char* name);
int netdev_name_node_alt_destroy(net_device* dev, const char* name);
int dev_change_name(net_device* dev, const char* newname);
int dev_set_alias(net_device* dev, const char* alias, size_t len);
int dev_get_alias(const net_device* dev, char* name, size_t len);

// ---- Notifier chains ------------------------------------------------------------------------

int call_netdevice_notifiers_info(unsigned long val, netdev_notifier_info* info);
int call_netdevice_notifiers(unsigned long val, net_device* dev);
int call_netdevice_notifiers_extack(unsigned long val, net_device* dev, netlink_ext_ack* extack);
const char* netdev_cmd_to_name(unsigned long cmd);
int register_netdevice_notifier(notifier_block* nb);
int unregister_netdevice_notifier(notifier_block* nb);
int register_netdevice_notifier_net(struct net* net, notifier_block* nb);
int unregister_netdevice_notifier_net(struct net* net, notifier_block* nb);
int register_netdevice_notifier_dev_net(net_device* dev, notifier_block* nb, netdev_net_notifier* nn);
int unregister_netdevice_notifier_dev_net(net_device* dev, notifier_block* nb, netdev_net_notifier* nn);
// Moves a device's per-device registrations from one namespace's chain to
// another's, with the replays.
void move_netdevice_notifiers_dev_net(net_device* dev, struct net* net);
void netdev_state_change(net_device* dev);
void netdev_features_change(net_device* dev);
void netdev_notify_peers(net_device* dev);
void __netdev_notify_peers(net_device* dev);

// ---- Open, close and flags --------------------------------------------------------------------

int dev_open(net_device* dev, netlink_ext_ack* extack);
int __dev_open(net_device* dev, netlink_ext_ack* extack);
void dev_close(net_device* dev);
void dev_close_many(list_head* head, bool unlink);
void __dev_close_many(list_head* head);
int dev_change_flags(net_device* dev, unsigned int flags, netlink_ext_ack* extack);
int __dev_change_flags(net_device* dev, unsigned int flags, netlink_ext_ack* extack);
void __dev_notify_flags(net_device* dev, unsigned int old_flags, unsigned int gchanges, u32 portid,
                        const nlmsghdr* nlh);
int dev_set_promiscuity(net_device* dev, int inc);
int __dev_set_promiscuity(net_device* dev, int inc, bool notify);
int dev_set_allmulti(net_device* dev, int inc);
int __dev_set_allmulti(net_device* dev, int inc, bool notify);
void dev_set_rx_mode(net_device* dev);
void __dev_set_rx_mode(net_device* dev);
unsigned int dev_get_flags(const net_device* dev);
void dev_change_rx_flags(net_device* dev, int flags);

// ---- Attributes ---------------------------------------------------------------------------------

int dev_validate_mtu(net_device* dev, int mtu, netlink_ext_ack* extack);
int dev_set_mtu_ext(net_device* dev, int mtu, netlink_ext_ack* extack);
int dev_set_mtu(net_device* dev, int mtu);
int __dev_set_mtu(net_device* dev, int mtu);
int dev_change_tx_queue_len(net_device* dev, unsigned long new_len);
int dev_pre_changeaddr_notify(net_device* dev, const char* addr, netlink_ext_ack* extack);
int dev_set_mac_address(net_device* dev, sockaddr* sa, netlink_ext_ack* extack);
int dev_set_mac_address_user(net_device* dev, sockaddr* sa, netlink_ext_ack* extack);
int dev_get_mac_address(sockaddr* sa, struct net* net, char* dev_name);
void dev_set_group(net_device* dev, int group);
int dev_change_carrier(net_device* dev, bool new_carrier);
int dev_change_proto_down(net_device* dev, bool proto_down);
void dev_change_proto_down_reason(net_device* dev, unsigned long mask, u32 value);
int dev_get_phys_port_id(net_device* dev, netdev_phys_item_id* ppid);
int dev_get_phys_port_name(net_device* dev, char* name, size_t len);
int dev_get_iflink(const net_device* dev);
void netif_stacked_transfer_operstate(const net_device* rootdev, net_device* dev);
void netif_device_detach(net_device* dev);
void netif_device_attach(net_device* dev);
void netif_set_tso_max_size(net_device* dev, unsigned int size);
void netif_set_tso_max_segs(net_device* dev, unsigned int segs);
void netif_inherit_tso_max(net_device* to, const net_device* from);
void netif_tx_stop_all_queues(net_device* dev);
void netif_tx_wake_all_queues(net_device* dev);

// ---- Address lists --------------------------------------------------------------------------------

void __hw_addr_init(netdev_hw_addr_list* list);
void __hw_addr_flush(netdev_hw_addr_list* list);
int __hw_addr_sync(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len);
void __hw_addr_unsync(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len);
int __hw_addr_sync_dev(netdev_hw_addr_list* list, net_device* dev,
                       int (*sync)(net_device*, const unsigned char*),
                       int (*unsync)(net_device*, const unsigned char*));
void __hw_addr_unsync_dev(netdev_hw_addr_list* list, net_device* dev,
                          int (*unsync)(net_device*, const unsigned char*));
int __hw_addr_ref_sync_dev(netdev_hw_addr_list* list, net_device* dev,
                           int (*sync)(net_device*, const unsigned char*, int),
                           int (*unsync)(net_device*, const unsigned char*, int));
void __hw_addr_ref_unsync_dev(netdev_hw_addr_list* list, net_device* dev,
                              int (*unsync)(net_device*, const unsigned char*, int));
int dev_addr_init(net_device* dev);
void dev_addr_flush(net_device* dev);
int dev_addr_add(net_device* dev, const unsigned char* addr, unsigned char addr_type);
int dev_addr_del(net_device* dev, const unsigned char* addr, unsigned char addr_type);
void dev_addr_mod(net_device* dev, unsigned int offset, const void* addr, size_t len);
void dev_addr_check(net_device* dev);
int dev_uc_add(net_device* dev, const unsigned char* addr);
int dev_uc_add_excl(net_device* dev, const unsigned char* addr);
int dev_uc_del(net_device* dev, const unsigned char* addr);
int dev_uc_sync(net_device* to, net_device* from);
int dev_uc_sync_multiple(net_device* to, net_device* from);
void dev_uc_unsync(net_device* to, net_device* from);
void dev_uc_flush(net_device* dev);
void dev_uc_init(net_device* dev);
int dev_mc_add(net_device* dev, const unsigned char* addr);
int dev_mc_add_global(net_device* dev, const unsigned char* addr);
int dev_mc_add_excl(net_device* dev, const unsigned char* addr);
int dev_mc_del(net_device* dev, const unsigned char* addr);
int dev_mc_del_global(net_device* dev, const unsigned char* addr);
int dev_mc_sync(net_device* to, net_device* from);
int dev_mc_sync_multiple(net_device* to, net_device* from);
void dev_mc_unsync(net_device* to, net_device* from);
void dev_mc_flush(net_device* dev);
void dev_mc_init(net_device* dev);

// ---- Features (RTNL) --------------------------------------------------------------------------------

// Recomputes `features` from the wanted and hardware sets, the driver's
// veto and the upper devices: 1 when subscribers should hear of a change,
// 0 when nothing changed (or a filter push failed), -1 when the driver
// refused the set.
int __netdev_update_features(net_device* dev);
void netdev_update_features(net_device* dev);
void netdev_change_features(net_device* dev);
// Merges one lower device's features into an upper device's set.
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask);
void dev_disable_lro(net_device* dev);

// ---- Generic XDP and XDP attachment (dev_xdp.cpp) ----
// The generic run of prog on a received frame (bottom halves off): XDP_PASS,
// or XDP_DROP when the frame is gone (dropped, sent or redirected).
int do_xdp_generic(bpf_prog* xdp_prog, sk_buff* skb);
// Runs prog on a linear frame through xdp and applies the program's moves
// of data, tail and Ethernet header to the frame; the verdict. The caller
// sets xdp->txq (null, or the queue of the device the frame leaves on).
u32 bpf_prog_run_generic_xdp(sk_buff* skb, xdp_buff* xdp, bpf_prog* xdp_prog);
// Sends a frame back out of its device (receive softirq); a frame the
// queue does not take is counted in tx_dropped and freed.
void generic_xdp_tx(sk_buff* skb, bpf_prog* xdp_prog);
// The control operation of generic mode: 0, or -EINVAL for any command but
// XDP_SETUP_PROG.
int generic_xdp_install(net_device* dev, netdev_bpf* xdp);
// The number of modes holding a link or a program (RTNL).
u8 dev_xdp_prog_count(net_device* dev);
// The id of the program of mode (the link's program for a link), 0 for none.
u32 dev_xdp_prog_id(net_device* dev, bpf_xdp_mode mode);
using bpf_op_t = int (*)(net_device* dev, netdev_bpf* bpf);
// Hands prog (a reference taken here) to the control operation; the slots
// are the caller's to change.
int dev_xdp_install(net_device* dev, bpf_xdp_mode mode, bpf_op_t bpf_op, netlink_ext_ack* extack, u32 flags,
                    bpf_prog* prog);
// Attaches a program or a link in the mode of flags (RTNL); on success the
// slot owns the caller's program reference (or the link).
int dev_xdp_attach(net_device* dev, netlink_ext_ack* extack, bpf_xdp_link* link, bpf_prog* new_prog,
                   bpf_prog* old_prog, u32 flags);
// The attachment by program descriptors (fd < 0: detach; expected_fd >= 0:
// replace only that program) under RTNL.
int dev_change_xdp_fd(net_device* dev, netlink_ext_ack* extack, int fd, int expected_fd, u32 flags);
// Detaches every mode's program or link of a device being unregistered
// (RTNL).
void dev_xdp_uninstall(net_device* dev);
// An XDP link for the program on the interface of attr in the caller's
// namespace: its descriptor (the link then owns the caller's program
// reference), or -EINVAL (no such interface), -ENOMEM, an attach refusal.
int bpf_xdp_link_attach(const union bpf_attr* attr, bpf_prog* prog);
// The XDP link's operations.
extern const bpf_link_ops bpf_xdp_link_lops;
void bpf_xdp_link_release(bpf_link* link);
int bpf_xdp_link_detach(bpf_link* link);
void bpf_xdp_link_dealloc(bpf_link* link);
// -ENOLINK when detached, -EPERM when old_prog is not the link's, -EINVAL
// for a program of another type; on success the link owns new_prog's
// reference.
int bpf_xdp_link_update(bpf_link* link, bpf_prog* new_prog, bpf_prog* old_prog);
void bpf_xdp_link_show_fdinfo(const bpf_link* link, seq_file* seq);
int bpf_xdp_link_fill_link_info(const bpf_link* link, bpf_link_info* info);

// ---- Adjacency (RTNL unless named _rcu) ----------------------------------------------------------

int netdev_upper_dev_link(net_device* dev, net_device* upper_dev, netlink_ext_ack* extack);
int netdev_master_upper_dev_link(net_device* dev, net_device* upper_dev, void* upper_priv, void* upper_info,
                                 netlink_ext_ack* extack);
int __netdev_upper_dev_link(net_device* dev, net_device* upper_dev, bool master, void* upper_priv,
                            void* upper_info, netlink_ext_ack* extack);
void netdev_upper_dev_unlink(net_device* dev, net_device* upper_dev);
void __netdev_upper_dev_unlink(net_device* dev, net_device* upper_dev);
// Replacing lower device old_dev of dev by new_dev in three steps.
int netdev_adjacent_change_prepare(net_device* old_dev, net_device* new_dev, net_device* dev,
                                   netlink_ext_ack* extack);
void netdev_adjacent_change_commit(net_device* old_dev, net_device* new_dev, net_device* dev);
void netdev_adjacent_change_abort(net_device* old_dev, net_device* new_dev, net_device* dev);
void netdev_adjacent_rename_links(net_device* dev, char* oldname);
bool netdev_has_upper_dev(net_device* dev, net_device* upper_dev);
bool netdev_has_upper_dev_all_rcu(net_device* dev, net_device* upper_dev);
bool netdev_has_any_upper_dev(net_device* dev);
net_device* netdev_master_upper_dev_get(net_device* dev);
net_device* netdev_master_upper_dev_get_rcu(net_device* dev);
// The RCU iterators take the entry returned last (the list head at the
// start); the locked ones take the entry to return next (the first entry at
// the start). All answer none at the end of the list.
net_device* netdev_upper_get_next_dev_rcu(net_device* dev, list_head** iter);
net_device* netdev_next_lower_dev_rcu(net_device* dev, list_head** iter);
void* netdev_lower_get_next_private_rcu(net_device* dev, list_head** iter);
net_device* netdev_lower_get_next(net_device* dev, list_head** iter);
void* netdev_lower_get_next_private(net_device* dev, list_head** iter);
void* netdev_lower_get_first_private_rcu(net_device* dev);
void* netdev_lower_dev_get_private(net_device* dev, net_device* lower_dev);
void* netdev_adjacent_get_private(list_head* adj_list);
// Calls fn on every device above (below) dev, once per path; a non-zero
// answer ends the walk and is returned.
int netdev_walk_all_upper_dev_rcu(net_device* dev, int (*fn)(net_device*, void*), void* data);
int netdev_walk_all_lower_dev(net_device* dev, int (*fn)(net_device*, void*), void* data);
int netdev_walk_all_lower_dev_rcu(net_device* dev, int (*fn)(net_device*, void*), void* data);
net_device* netdev_get_xmit_slave(net_device* dev, sk_buff* skb, bool all_slaves);
net_device* netdev_sk_get_lowest_dev(net_device* dev, void* sk);
void netdev_lower_state_changed(net_device* lower_dev, void* lower_state_info);
void netdev_bonding_info_change(net_device* dev, netdev_bonding_info* bonding_info);

// ---- Queue counts and traffic classes ------------------------------------------------------------

constexpr int TC_MAX_QUEUE = 16;
constexpr int TC_BITMASK = 15;

// For registered devices with RTNL held.
int netif_set_real_num_tx_queues(net_device* dev, unsigned int txq);
int netif_set_real_num_rx_queues(net_device* dev, unsigned int rxq);
int netif_set_real_num_queues(net_device* dev, unsigned int txq, unsigned int rxq);
int netdev_set_num_tc(net_device* dev, u8 num_tc);
int netdev_set_tc_queue(net_device* dev, u8 tc, u16 count, u16 offset);
void netdev_reset_tc(net_device* dev);
int netdev_txq_to_tc(net_device* dev, unsigned int txq);
int netdev_bind_sb_channel_queue(net_device* dev, net_device* sb_dev, u8 tc, u16 count, u16 offset);
void netdev_unbind_sb_channel(net_device* dev, net_device* sb_dev);
int netdev_set_sb_channel(net_device* dev, u16 channel);
int netif_get_num_default_rss_queues();

// ---- Interface requests ---------------------------------------------------------------------------

struct ifconf;

// The socket layer's interface requests: 0 or an error; *need_copyout
// tells whether the request record goes back to the caller.
int dev_ioctl(struct net* net, unsigned int cmd, ifreq* ifr, void __user* data, bool* need_copyout);
int dev_ifconf(struct net* net, ifconf __user* ifc);
int dev_ifsioc(struct net* net, ifreq* ifr, void __user* data, unsigned int cmd);
// Asks for the driver module of a device name no device has.
void dev_load(struct net* net, const char* name);
int dev_get_hwtstamp_phylib(net_device* dev, kernel_hwtstamp_config* cfg);
int dev_set_hwtstamp_phylib(net_device* dev, kernel_hwtstamp_config* cfg, netlink_ext_ack* extack);
int generic_hwtstamp_get_lower(net_device* dev, kernel_hwtstamp_config* kcfg);
int generic_hwtstamp_set_lower(net_device* dev, kernel_hwtstamp_config* kcfg, netlink_ext_ack* extack);
// The IPv4 layer's records of one device for the interface list: bytes
// written at buf (or counted when buf is none), or a negative error.
int inet_gifconf(net_device* dev, char __user* buf, int len, int size);

// ---- Statistics -----------------------------------------------------------------------------------

// Fills `storage` from the driver's 64-bit or legacy operation, or the
// device's own and tunnel counters, plus the core's drop counters.
rtnl_link_stats64* dev_get_stats(net_device* dev, rtnl_link_stats64* storage);
void netdev_stats_to_stats64(rtnl_link_stats64* stats64, const net_device_stats* netdev_stats);
void dev_fetch_sw_netstats(rtnl_link_stats64* s, const pcpu_sw_netstats* netstats);
void dev_get_tstats64(net_device* dev, rtnl_link_stats64* s);
// Counts one received frame of len bytes in a device's software counters
// (a device whose pcpu_stats are pcpu_sw_netstats).
inline void dev_sw_netstats_rx_add(net_device* dev, unsigned int len)
{
    auto* st = static_cast<pcpu_sw_netstats*>(dev->pcpu_stats);
    write_seqcount_begin(&st->syncp);
    st->rx_packets++;
    st->rx_bytes += len;
    write_seqcount_end(&st->syncp);
}
// The drop counters, allocated without sleeping on first use; none when
// memory is short.
netdev_core_stats* netdev_core_stats_alloc(net_device* dev);
// Counts a received frame dropped as addressed to another host (not counted
// when the counters cannot be allocated).
void dev_core_stats_rx_otherhost_dropped_inc(net_device* dev);

// ---- Offload statistics (RTNL) ------------------------------------------------------------------

// Counters of traffic the hardware forwarded, in the order routing netlink
// sends them.
struct hw_stats64 {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast;
};
static_assert(sizeof(hw_stats64) == 9 * 8);

enum netdev_offload_xstats_type { NETDEV_OFFLOAD_XSTATS_TYPE_L3 = 1 };

struct netdev_notifier_offload_xstats_rd {
    hw_stats64 stats;
    bool used;
};
struct netdev_notifier_offload_xstats_ru {
    bool used;
};
struct netdev_notifier_offload_xstats_info {
    netdev_notifier_info info;
    int type;
    union {
        netdev_notifier_offload_xstats_rd* report_delta;
        netdev_notifier_offload_xstats_ru* report_used;
    };
};

bool netdev_offload_xstats_enabled(const net_device* dev, int type);
int netdev_offload_xstats_enable(net_device* dev, int type, netlink_ext_ack* extack);
int netdev_offload_xstats_disable(net_device* dev, int type);
// With stats: collects the drivers' deltas and copies the totals out; without:
// asks whether any driver uses the counters.
int netdev_offload_xstats_get(net_device* dev, int type, hw_stats64* stats, bool* used,
                              netlink_ext_ack* extack);
void netdev_offload_xstats_push_delta(net_device* dev, int type, const hw_stats64* stats);
void netdev_offload_xstats_report_delta(netdev_notifier_offload_xstats_rd* report_delta,
                                        const hw_stats64* stats);
void netdev_offload_xstats_report_used(netdev_notifier_offload_xstats_ru* report_used);
void netdev_hw_stats64_add(hw_stats64* dest, const hw_stats64* src);

// ---- Port identity ---------------------------------------------------------------------------------

constexpr unsigned MAX_PHYS_ITEM_ID_LEN = 32;

// A physical port or switch identity: up to 32 bytes and their count.
struct netdev_phys_item_id {
    unsigned char id[MAX_PHYS_ITEM_ID_LEN];
    unsigned char id_len;
};

// The switch a port belongs to: the driver's answer, the devlink port's,
// or (with recurse) the one identity all lower devices agree on.
int dev_get_port_parent_id(net_device* dev, netdev_phys_item_id* ppid, bool recurse);
bool netdev_port_same_parent_id(net_device* a, net_device* b);
// Recomputes a master's VLAN, encapsulation, MPLS and partial-segmentation
// sets, destination-release flag and size limits from its lower devices,
// then its features.
void netdev_compute_master_upper_features(net_device* dev, bool update_header);
int devlink_compat_switch_id_get(net_device* dev, netdev_phys_item_id* ppid);
// The name of the device's devlink port: 0, -EOPNOTSUPP without a described
// port, -EINVAL when it does not fit.
int devlink_compat_phys_port_name_get(net_device* dev, char* name, size_t len);
// The devlink instance of a device's devlink port, with a reference, or
// null (dropped with devlink_put); the compatibility services the ethtool
// ioctl uses on it.
struct devlink* netdev_to_devlink_get(net_device* dev);
void devlink_compat_running_version(struct devlink* devlink, char* buf, size_t len);
int devlink_compat_flash_update(struct devlink* devlink, const char* file_name);

// ---- Device messages ------------------------------------------------------------------------------

// The registration-state suffix of device messages ("" when registered).
const char* netdev_reg_state(const net_device* dev);
// The interface name for messages: "(unnamed net_device)" while the name is
// empty or still a template.
const char* netdev_name(const net_device* dev);
// A log line prefixed with the parent's driver and bus-device names (when
// the device has a parent), the interface name and the state suffix.
void __netdev_printk(const char* level, const net_device* dev, struct nested_format* vaf);
void netdev_printk(const char* level, const net_device* dev, const char* fmt, ...) __printf(3, 4);
void netdev_emerg(const net_device* dev, const char* fmt, ...) __printf(2, 3);
void netdev_alert(const net_device* dev, const char* fmt, ...) __printf(2, 3);
void netdev_crit(const net_device* dev, const char* fmt, ...) __printf(2, 3);
void netdev_err(const net_device* dev, const char* fmt, ...) __printf(2, 3);
void netdev_warn(const net_device* dev, const char* fmt, ...) __printf(2, 3);
void netdev_notice(const net_device* dev, const char* fmt, ...) __printf(2, 3);
void netdev_info(const net_device* dev, const char* fmt, ...) __printf(2, 3);

// ---- Receive: protocol handlers, receive handlers, backlog -------------------------------------

// EtherType value of a tap: every protocol.
constexpr u16 ETH_P_ALL = 0x0003;

// A protocol handler; owned by whoever registers it, never copied.
struct packet_type {
    be16 type;             // network order; ETH_P_ALL makes it a tap
    bool ignore_outgoing;  // the transmit tap skips it
    net_device* dev;       // bound device, or none for every device
    int (*func)(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
    void (*list_func)(list_head* list, packet_type* pt, net_device* orig_dev);
    bool (*id_match)(packet_type* pt, struct sock* sk);
    void* af_packet_net;
    void* af_packet_priv;
    list_head list;
};

// Receive results of the entry points.
constexpr int NET_RX_SUCCESS = 0;
constexpr int NET_RX_DROP = 1;

// Answers of a device's receive handler.
enum rx_handler_result : int {
    RX_HANDLER_CONSUMED = 0,
    RX_HANDLER_ANOTHER = 1,
    RX_HANDLER_EXACT = 2,
    RX_HANDLER_PASS = 3,
};
using rx_handler_func_t = rx_handler_result (*)(sk_buff** pskb);

// ---- NAPI ------------------------------------------------------------------------------------------

constexpr int NAPI_POLL_WEIGHT = 64;
constexpr int GRO_HASH_BUCKETS = 8;
constexpr int MAX_GRO_SKBS = 8;

// State bits of a NAPI context (bit numbers; NAPIF_ the masks).
enum : unsigned {
    NAPI_STATE_SCHED = 0,
    NAPI_STATE_MISSED,
    NAPI_STATE_DISABLE,
    NAPI_STATE_NPSVC,
    NAPI_STATE_LISTED,
    NAPI_STATE_NO_BUSY_POLL,
    NAPI_STATE_IN_BUSY_POLL,
    NAPI_STATE_PREFER_BUSY_POLL,
    NAPI_STATE_THREADED,
    NAPI_STATE_SCHED_THREADED,
};
constexpr unsigned long NAPIF_STATE_SCHED = 1ul << NAPI_STATE_SCHED;
constexpr unsigned long NAPIF_STATE_MISSED = 1ul << NAPI_STATE_MISSED;
constexpr unsigned long NAPIF_STATE_DISABLE = 1ul << NAPI_STATE_DISABLE;
constexpr unsigned long NAPIF_STATE_NPSVC = 1ul << NAPI_STATE_NPSVC;
constexpr unsigned long NAPIF_STATE_LISTED = 1ul << NAPI_STATE_LISTED;
constexpr unsigned long NAPIF_STATE_NO_BUSY_POLL = 1ul << NAPI_STATE_NO_BUSY_POLL;
constexpr unsigned long NAPIF_STATE_IN_BUSY_POLL = 1ul << NAPI_STATE_IN_BUSY_POLL;
constexpr unsigned long NAPIF_STATE_PREFER_BUSY_POLL = 1ul << NAPI_STATE_PREFER_BUSY_POLL;
constexpr unsigned long NAPIF_STATE_THREADED = 1ul << NAPI_STATE_THREADED;
constexpr unsigned long NAPIF_STATE_SCHED_THREADED = 1ul << NAPI_STATE_SCHED_THREADED;

// One GRO bucket: held frames, newest first, linked through sk_buff::list.
struct gro_list {
    list_head list;
    int count;
};

// A NAPI context, embedded in the driver's private data. The state word
// changes only by atomic bit operations and compare-and-swap loops; the
// poll list link only with interrupts disabled; the GRO buckets and the
// normal list only by the poller that owns the context.
struct napi_struct {
    list_head poll_list;
    unsigned long state;
    int weight;
    int defer_hard_irqs_count;
    unsigned long gro_bitmask;
    int (*poll)(napi_struct* napi, int budget);
    int poll_owner;  // CPU polling it against netpoll, -1 none
    int list_owner;  // CPU whose poll list holds it, -1 none
    net_device* dev;
    gro_list gro_hash[GRO_HASH_BUCKETS];
    sk_buff* skb;          // the spare frame of fragment GRO
    list_head rx_list;     // the normal list, linked through sk_buff::list
    int rx_count;          // segments on the normal list
    hrtimer timer;
    list_head dev_list;
    hlist_node napi_hash_node;
    unsigned int napi_id;
    task_struct* thread;
};

// GRO results.
enum gro_result {
    GRO_MERGED = 0,
    GRO_MERGED_FREE = 1,
    GRO_HELD = 2,
    GRO_NORMAL = 3,
    GRO_CONSUMED = 4,
};

// A protocol's offload callbacks, registered per EtherType.
struct offload_callbacks {
    sk_buff* (*gso_segment)(sk_buff* skb, netdev_features_t features);
    sk_buff* (*gro_receive)(list_head* head, sk_buff* skb);
    int (*gro_complete)(sk_buff* skb, int nhoff);
};
struct packet_offload {
    be16 type;
    u16 priority;
    offload_callbacks callbacks;
    list_head list;
};

// ---- The packet path's per-CPU record ------------------------------------------------------------

// One per CPU (one here). The input queue is shared with interrupt
// context (hardware interrupts off around every access); the process
// queue belongs to the backlog poll; the poll list, completion and output
// lists change with interrupts off.
struct softnet_data {
    list_head poll_list;
    sk_buff_head process_queue;
    unsigned int processed;
    unsigned int time_squeeze;
    unsigned int dropped;
    bool in_net_rx_action;
    bool in_napi_threaded_poll;
    sk_buff* completion_queue;
    Qdisc* output_queue;
    Qdisc** output_queue_tailp;
    struct {
        u16 recursion;
        u8 more;
        u8 skip_txqueue;
    } xmit;
    sk_buff_head input_pkt_queue;
    napi_struct backlog;
    spinlock_t defer_lock;  // defer_list and defer_count, with interrupts off
    int defer_count;
    int defer_ipi_scheduled;
    sk_buff* defer_list;  // buffers other CPUs hand back to be freed here
};

// The net.core values the device core reads (their defaults until they get
// sysctl files).
struct netdev_core_settings {
    int netdev_budget;
    unsigned int netdev_budget_usecs;
    int dev_weight;
    int dev_weight_rx_bias;
    int dev_weight_tx_bias;
    int netdev_tstamp_prequeue;
    int gro_normal_batch;
    unsigned int busy_poll;
};

// Transmit results.
constexpr int NETDEV_TX_OK = 0;
constexpr int NETDEV_TX_BUSY = 0x10;
constexpr int NET_XMIT_SUCCESS = 0;
constexpr int NET_XMIT_DROP = 1;
constexpr int NET_XMIT_CN = 2;
constexpr int NET_XMIT_MASK = 0x0f;
inline bool dev_xmit_complete(int rc) { return rc < NET_XMIT_MASK; }

// The device core's global switches (use counts above 0 mean "in use").
struct netdev_switches {
    atomic_t ingress;
    atomic_t egress;
    atomic_t tcx;
    atomic_t generic_xdp;
};

// The receive-hash key drivers program (net.core.netdev_rss_key shows it).
constexpr unsigned NETDEV_RSS_KEY_LEN = 52;

ORVEK_C_BEGIN
extern netdev_core_settings netdev_core;
// net.core.netdev_max_backlog: the length limit of the receive queues (the
// backlog's input queue, a GRO cell, the IPsec reinjection queue).
extern int netdev_max_backlog;
extern u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];
extern netdev_switches netdev_keys;
extern softnet_data softnet_data_cpu0;
extern list_head ptype_all;
extern list_head ptype_base[16];
extern list_head offload_base;
inline softnet_data* this_softnet() { return &softnet_data_cpu0; }

void dev_add_pack(packet_type* pt);
void __dev_remove_pack(packet_type* pt);
void dev_remove_pack(packet_type* pt);
bool dev_nit_active(const net_device* dev);
// RTNL: -EBUSY when a handler is set, -EINVAL when the device forbids one.
int netdev_rx_handler_register(net_device* dev, rx_handler_func_t rx_handler, void* rx_handler_data);
void netdev_rx_handler_unregister(net_device* dev);
bool netdev_is_rx_handler_busy(net_device* dev);
// Queue a frame to the backlog from any context.
int netif_rx(sk_buff* skb);
int __netif_rx(sk_buff* skb);
int netif_rx_internal(sk_buff* skb);
// Receive one frame (or a list) now, bottom halves off.
int netif_receive_skb(sk_buff* skb);
int netif_receive_skb_core(sk_buff* skb);
void netif_receive_skb_list(list_head* head);
void netif_receive_skb_list_internal(list_head* head);
int __netif_receive_skb_one_core(sk_buff* skb, bool pfmemalloc);
int __netif_receive_skb_core(sk_buff** pskb, bool pfmemalloc, packet_type** ppt_prev);
int process_backlog(napi_struct* napi, int quota);
// Frees the backlog frames of devices being unregistered.
void flush_backlog(struct work_struct* work);
int dev_cpu_dead(unsigned int oldcpu);
// The receive weight of the backlog (dev_weight times its bias).
int dev_rx_weight();

// ---- NAPI ----
void netif_napi_add_weight(net_device* dev, napi_struct* napi, int (*poll)(napi_struct*, int), int weight);
void __netif_napi_del(napi_struct* napi);
void napi_enable(napi_struct* n);
void napi_disable(napi_struct* n);
bool napi_schedule_prep(napi_struct* n);
void __napi_schedule(napi_struct* n);
void __napi_schedule_irqoff(napi_struct* n);
bool napi_complete_done(napi_struct* n, int work_done);
int dev_set_threaded(net_device* dev, bool threaded);
int napi_kthread_create(napi_struct* n);
void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void*, unsigned long), void* loop_end_arg,
                    bool prefer_busy_poll, u16 budget);
net_device* dev_get_by_napi_id(unsigned int napi_id);
napi_struct* napi_by_id(unsigned int napi_id);
void netdev_sw_irq_coalesce_default_on(net_device* dev);
// The call another CPU makes to have this one drain its deferred-free list.
void trigger_rx_softirq(void* data);
void backlog_napi_setup(unsigned int cpu);
int backlog_napi_should_run(unsigned int cpu);
void run_backlog_napi(unsigned int cpu);
inline void netif_napi_add(net_device* dev, napi_struct* napi, int (*poll)(napi_struct*, int))
{
    netif_napi_add_weight(dev, napi, poll, NAPI_POLL_WEIGHT);
}
inline void netif_napi_del(napi_struct* napi)
{
    __netif_napi_del(napi);
    synchronize_net();
}
inline bool napi_complete(napi_struct* n) { return napi_complete_done(n, 0); }
inline bool napi_schedule(napi_struct* n)
{
    if (napi_schedule_prep(n)) {
        __napi_schedule(n);
        return true;
    }
    return false;
}

// ---- GRO ----
void dev_add_offload(packet_offload* po);
void dev_remove_offload(packet_offload* po);
packet_offload* gro_find_receive_by_type(be16 type);
packet_offload* gro_find_complete_by_type(be16 type);
gro_result napi_gro_receive(napi_struct* napi, sk_buff* skb);
sk_buff* napi_get_frags(napi_struct* napi);
// Run when a context is added: takes the spare fragments frame of fragment
// GRO and frees it again, so that its set-up is exercised once (bottom
// halves disabled inside).
void napi_get_frags_check(napi_struct* napi);
gro_result napi_gro_frags(napi_struct* napi);
void napi_gro_flush(napi_struct* napi, bool flush_old);
int skb_gro_receive(sk_buff* p, sk_buff* skb);
int skb_gro_receive_list(sk_buff* p, sk_buff* skb);
u16 __skb_gro_checksum_complete(sk_buff* skb);
// Delivers the normal list (the frames GRO passed up).
void gro_normal_list(napi_struct* napi);

// ---- Transmit ----
int __dev_queue_xmit(sk_buff* skb, net_device* sb_dev);
inline int dev_queue_xmit(sk_buff* skb) { return __dev_queue_xmit(skb, nullptr); }
netdev_queue* netdev_core_pick_tx(net_device* dev, sk_buff* skb, net_device* sb_dev);
u16 netdev_pick_tx(net_device* dev, sk_buff* skb, net_device* sb_dev);
u16 dev_pick_tx_zero(net_device* dev, sk_buff* skb, net_device* sb_dev);
u16 dev_pick_tx_cpu_id(net_device* dev, sk_buff* skb, net_device* sb_dev);
void netdev_xmit_skip_txqueue(bool skip);
sk_buff* dev_hard_start_xmit(sk_buff* first, net_device* dev, netdev_queue* txq, int* ret);
int __dev_direct_xmit(sk_buff* skb, u16 queue_id);
void dev_queue_xmit_nit(sk_buff* skb, net_device* dev);
void __netif_schedule(Qdisc* q);
void netif_schedule_queue(netdev_queue* txq);
void netif_tx_wake_queue(netdev_queue* dev_queue);
void dev_kfree_skb_irq_reason(sk_buff* skb, int reason);
void dev_kfree_skb_any_reason(sk_buff* skb, int reason);
// The CPU number of the only CPU.
inline int netdev_this_cpu() { return 0; }

// ---- Validation ----
sk_buff* validate_xmit_skb_list(sk_buff* skb, net_device* dev, bool* again);
netdev_features_t netif_skb_features(sk_buff* skb);
netdev_features_t passthru_features_check(sk_buff* skb, net_device* dev, netdev_features_t features);
be16 skb_network_protocol(sk_buff* skb, int* depth);
int skb_csum_hwoffload_help(sk_buff* skb, netdev_features_t features);
int skb_checksum_help(sk_buff* skb);
int skb_crc32c_csum_help(sk_buff* skb);
void skb_warn_bad_offload(const sk_buff* skb);
void netdev_rx_csum_fault(net_device* dev, sk_buff* skb);

// ---- Hooks' use counts and forwarding ----
void net_inc_ingress_queue();
void net_dec_ingress_queue();
void net_inc_egress_queue();
void net_dec_egress_queue();
void tcx_inc();
void tcx_dec();
bool is_skb_forwardable(const net_device* dev, const sk_buff* skb);
int __dev_forward_skb(net_device* dev, sk_buff* skb);
int dev_forward_skb(net_device* dev, sk_buff* skb);
int dev_forward_skb_nomtu(net_device* dev, sk_buff* skb);
// The path through the stacked devices from dev towards daddr: each device
// with a forward-path operation adds its record, the device below the last
// one adds an Ethernet record. The last operation's result, or -1 when an
// operation fails, leaves its device unchanged or the path needs more than
// NET_DEVICE_PATH_STACK_MAX records.
int dev_fill_forward_path(const net_device* dev, const u8* daddr, net_device_path_stack* stack);
int dev_loopback_xmit(struct net* net, struct sock* sk, sk_buff* skb);
// Has the device fill in the transmit tunnel information a frame carries
// (ndo_fill_metadata_dst), on a private copy of the frame's metadata route:
// its result; -EINVAL without the operation or when the information is not
// for transmission; -ENOMEM when the frame has no IP-tunnel metadata route
// or no private copy of it can be made.
int dev_fill_metadata_dst(net_device* dev, sk_buff* skb);
// The classic classifier run of a tc entry: a verdict, -1 for no decision.
int tc_run(void* entry, sk_buff* skb, int* drop_reason);
// Runs the programs of a tcx entry in order until one gives a result other
// than TCX_NEXT (with the link header pushed back while they run, for the
// receive side): TCX_PASS (the class id the program left becomes the
// frame's tc index), TCX_DROP, TCX_REDIRECT or TCX_NEXT.
int tcx_run(const void* entry, sk_buff* skb, bool needs_mac);
ORVEK_C_END

// The features both sets offer, a full checksum offload in one of them
// standing for the IPv4 and IPv6 checksum offloads.
inline netdev_features_t netdev_intersect_features(netdev_features_t f1, netdev_features_t f2)
{
    if ((f1 ^ f2) & NETIF_F_HW_CSUM) {
        if (f1 & NETIF_F_HW_CSUM)
            f1 |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
        else
            f2 |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
    }
    return f1 & f2;
}

// Whether the features let the device checksum frames of a network
// protocol (host order).
inline bool can_checksum_protocol(netdev_features_t features, u16 protocol)
{
    if (protocol == 0x8906)  // FCoE: its own CRC
        return features & NETIF_F_FCOE_CRC;
    if (features & NETIF_F_HW_CSUM)
        return true;
    switch (protocol) {
    case 0x0800:
        return features & NETIF_F_IP_CSUM;
    case 0x86dd:
        return features & NETIF_F_IPV6_CSUM;
    }
    return false;
}

// Queue state helpers.
constexpr unsigned long QUEUE_STATE_DRV_XOFF = 1ul << __QUEUE_STATE_DRV_XOFF;
constexpr unsigned long QUEUE_STATE_STACK_XOFF = 1ul << __QUEUE_STATE_STACK_XOFF;
constexpr unsigned long QUEUE_STATE_FROZEN = 1ul << __QUEUE_STATE_FROZEN;
constexpr unsigned long QUEUE_STATE_ANY_XOFF = QUEUE_STATE_DRV_XOFF | QUEUE_STATE_STACK_XOFF;
constexpr unsigned long QUEUE_STATE_ANY_XOFF_OR_FROZEN = QUEUE_STATE_ANY_XOFF | QUEUE_STATE_FROZEN;
constexpr unsigned long QUEUE_STATE_DRV_XOFF_OR_FROZEN = QUEUE_STATE_DRV_XOFF | QUEUE_STATE_FROZEN;
inline bool netif_xmit_stopped(const netdev_queue* q) { return READ_ONCE(q->state) & QUEUE_STATE_ANY_XOFF; }
inline bool netif_xmit_frozen_or_drv_stopped(const netdev_queue* q)
{
    return READ_ONCE(q->state) & QUEUE_STATE_DRV_XOFF_OR_FROZEN;
}
inline bool netif_xmit_frozen_or_stopped(const netdev_queue* q)
{
    return READ_ONCE(q->state) & QUEUE_STATE_ANY_XOFF_OR_FROZEN;
}
inline bool netif_tx_queue_stopped(const netdev_queue* q) { return test_bit(__QUEUE_STATE_DRV_XOFF, &q->state); }
inline void netif_tx_start_queue(netdev_queue* q) { clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state); }
inline void netif_tx_stop_queue(netdev_queue* q) { set_bit(__QUEUE_STATE_DRV_XOFF, &q->state); }
// The transmit lock of one queue; the owner word is the recursion test.
inline void __netif_tx_lock(netdev_queue* txq, int cpu)
{
    spin_lock(&txq->_xmit_lock);
    WRITE_ONCE(txq->xmit_lock_owner, cpu);
}
inline void __netif_tx_unlock(netdev_queue* txq)
{
    WRITE_ONCE(txq->xmit_lock_owner, -1);
    spin_unlock(&txq->_xmit_lock);
}
// The more-frames-follow hint of the frame the driver is given.
inline bool netdev_xmit_more() { return this_softnet()->xmit.more; }
// Byte queue limits: the driver reports bytes handed to the hardware and
// bytes completed; the stack stops the queue while too many are in flight.
inline void netdev_tx_sent_queue(netdev_queue* q, unsigned int bytes)
{
    dql_queued(&q->dql, bytes);
    if (likely(dql_avail(&q->dql) >= 0))
        return;
    set_bit(__QUEUE_STATE_STACK_XOFF, &q->state);
    // A completion may have run meanwhile.
    if (unlikely(dql_avail(&q->dql) >= 0))
        clear_bit(__QUEUE_STATE_STACK_XOFF, &q->state);
}
inline void netdev_tx_completed_queue(netdev_queue* q, unsigned int pkts, unsigned int bytes)
{
    if (unlikely(!bytes))
        return;
    dql_completed(&q->dql, bytes);
    if (unlikely(dql_avail(&q->dql) < 0))
        return;
    if (test_and_clear_bit(__QUEUE_STATE_STACK_XOFF, &q->state))
        netif_schedule_queue(q);
}
inline void netdev_tx_reset_queue(netdev_queue* q)
{
    clear_bit(__QUEUE_STATE_STACK_XOFF, &q->state);
    dql_reset(&q->dql);
}
inline void txq_trans_update(netdev_queue* txq)
{
    if (txq->xmit_lock_owner != -1)
        WRITE_ONCE(txq->trans_start, jiffies);
}

// ---- Services of later parts of the device core ------------------------------------------------

// The loopback device of every namespace (its per-namespace operations,
// registered by the core's start-up) and the system's blackhole device,
// up and running but never registered.
extern struct pernet_operations loopback_net_ops;
extern net_device* blackhole_netdev;
void loopback_setup(net_device* dev);
ORVEK_C_BEGIN
// The sums of the loopback counters, each processor's read consistently.
void dev_lstats_read(net_device* dev, u64* packets, u64* bytes);
ORVEK_C_END

// The link watch: the operational state of a registered device, an event
// from any context, the forgetting of a device being unregistered and a
// run of every pending event (RTNL).
void linkwatch_init_dev(net_device* dev);
void linkwatch_fire_event(net_device* dev);
void linkwatch_forget_dev(net_device* dev);
void linkwatch_run_queue();
// The sysfs view (net-sysfs.cpp). Registration adds the device's object of
// class "net" with its attribute groups, the "queues" set and a directory
// per real queue: 0 or the first error, with everything made undone.
int netdev_register_kobject(net_device* ndev);
// Removes the queue directories and the object; the caller's reference
// held on the object drops with the device's release.
void netdev_unregister_kobject(net_device* ndev);
// Moves the files to the new namespace's owner when the owners differ: 0
// or the first error.
int netdev_change_owner(net_device* ndev, const struct net* net_old, const struct net* net_new);
// Grow or shrink the per-queue directories from old_num to new_num (RTNL).
int netdev_queue_update_kobjects(net_device* dev, int old_num, int new_num);
int net_rx_queue_update_kobjects(net_device* dev, int old_num, int new_num);
// The start-up of the view: the network namespace type, then the class.
int netdev_kobject_init();
// The first device whose object or an ancestor has the node, with a
// reference on its object; null when none.
net_device* of_find_net_device_by_node(device_node* np);
// A class-level file of "net" for one namespace.
int netdev_class_create_file_ns(const class_attribute* class_attr, const void* ns);
void netdev_class_remove_file_ns(const class_attribute* class_attr, const void* ns);
ORVEK_C_END

// A namespace move keeping the index where the target allows it.
[[nodiscard]] inline int dev_change_net_namespace(net_device* dev, struct net* net, const char* pat)
{
    return __dev_change_net_namespace(dev, net, pat, 0);
}

// ---- Reference counting -------------------------------------------------------------------------

inline void dev_hold(net_device* dev)
{
    if (dev)
        refcount_inc(&dev->dev_refcnt);
}
inline void dev_put(net_device* dev)
{
    if (dev)
        refcount_dec(&dev->dev_refcnt);
}
inline int netdev_refcnt_read(const net_device* dev) { return int(refcount_read(&dev->dev_refcnt)); }

// The core's device warnings: "netdevice: <name><state>: <text>" with a
// stack trace, every time the condition holds.
#define netdev_WARN(dev, fmt, ...) \
    WARN(1, "netdevice: %s%s: " fmt, ::orvek::netdev_name(dev), ::orvek::netdev_reg_state(dev), ##__VA_ARGS__)

#define ASSERT_RTNL()                                                    \
    do {                                                                 \
        static bool __rtnl_warned;                                       \
        if (!::orvek::rtnl_is_locked() && !__rtnl_warned) {              \
            __rtnl_warned = true;                                        \
            ::orvek::netdev_rtnl_assert_failed(__FILE__, __LINE__);      \
        }                                                                \
    } while (0)

// Pointers to the records of an intrusive list, for range-for; the walk
// survives the removal of the record it is at.
template <auto Member> class netdev_entry_ptrs {
public:
    explicit netdev_entry_ptrs(list_head* head) : range_(head) {}
    struct iterator {
        typename list_entries<Member>::iterator it;
        auto operator*() const { return &*it; }
        iterator& operator++()
        {
            ++it;
            return *this;
        }
        bool operator!=(const iterator& other) const { return it != other.it; }
    };
    iterator begin() const { return {range_.begin()}; }
    iterator end() const { return {range_.end()}; }

private:
    list_entries<Member> range_;
};

// Walks a namespace's devices in registration order (RTNL or RCU),
// declaring the cursor.
#define for_each_netdev(net, d) \
    for (::orvek::net_device * d : ::orvek::netdev_entry_ptrs<&::orvek::net_device::dev_list>(&(net)->dev_base_head))

// Segments a GSO packet in software (for its device's features less
// segmentation) and sends each segment through out(seg); the packet is
// consumed. The first error of the segments, or -ENOMEM (the packet
// freed) when it could not be segmented.
template <typename Out> int skb_gso_segment_each(sk_buff* skb, Out out)
{
    netdev_features_t features = netif_skb_features(skb);
    sk_buff* segs = __skb_gso_segment(skb, features & ~NETIF_F_GSO_MASK, true);
    if (IS_ERR_OR_NULL(segs)) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    consume_skb(skb);
    int ret = 0;
    while (segs) {
        sk_buff* next = segs->next;
        segs->next = nullptr;
        int err = out(segs);
        if (err && ret == 0)
            ret = err;
        segs = next;
    }
    return ret;
}

}  // namespace orvek
