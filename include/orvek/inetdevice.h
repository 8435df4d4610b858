// IPv4 device state: the in_device every IPv4-carrying device has, its
// addresses (in_ifaddr), its block of per-device configuration values, the
// namespace's "all" and "default" blocks, the address lookups routing and
// sockets use, and the two address notifier chains.
//
// Locking: every change of an in_device, its address list or a
// configuration value made through the address code runs under RTNL.
// Readers walk the address lists and the global address hash under RCU;
// removed addresses and in_device records are freed after a grace period.
// The device's IPv4 pointer is published last, when the record is whole.
#pragma once

#include <orvek/bitops.h>
#include <orvek/compiler.h>
#include <orvek/if.h>
#include <orvek/list.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/spinlock.h>
#include <orvek/timer.h>
#include <orvek/types.h>

namespace orvek {

struct ctl_table_header;
struct ip_mc_list;
struct neigh_parms;
struct netlink_ext_ack;
struct nlmsghdr;

// The per-device configuration values, indexed 1 to 33; the index is the
// attribute type of the AF_INET link block.
enum : int {
    IPV4_DEVCONF_FORWARDING = 1,
    IPV4_DEVCONF_MC_FORWARDING,
    IPV4_DEVCONF_PROXY_ARP,
    IPV4_DEVCONF_ACCEPT_REDIRECTS,
    IPV4_DEVCONF_SECURE_REDIRECTS,
    IPV4_DEVCONF_SEND_REDIRECTS,
    IPV4_DEVCONF_SHARED_MEDIA,
    IPV4_DEVCONF_RP_FILTER,
    IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
    IPV4_DEVCONF_BOOTP_RELAY,
    IPV4_DEVCONF_LOG_MARTIANS,
    IPV4_DEVCONF_TAG,
    IPV4_DEVCONF_ARPFILTER,
    IPV4_DEVCONF_MEDIUM_ID,
    IPV4_DEVCONF_NOXFRM,
    IPV4_DEVCONF_NOPOLICY,
    IPV4_DEVCONF_FORCE_IGMP_VERSION,
    IPV4_DEVCONF_ARP_ANNOUNCE,
    IPV4_DEVCONF_ARP_IGNORE,
    IPV4_DEVCONF_PROMOTE_SECONDARIES,
    IPV4_DEVCONF_ARP_ACCEPT,
    IPV4_DEVCONF_ARP_NOTIFY,
    IPV4_DEVCONF_ACCEPT_LOCAL,
    IPV4_DEVCONF_SRC_VMARK,
    IPV4_DEVCONF_PROXY_ARP_PVLAN,
    IPV4_DEVCONF_ROUTE_LOCALNET,
    IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL,
    IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
    IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN,
    IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST,
    IPV4_DEVCONF_DROP_GRATUITOUS_ARP,
    IPV4_DEVCONF_BC_FORWARDING,
    IPV4_DEVCONF_ARP_EVICT_NOCARRIER,
};
constexpr int IPV4_DEVCONF_MAX = 33;

// One configuration block: the registered sysctl table (null when none),
// the values (data[i - 1] is value i) and the bitmap of values explicitly
// set (bit i - 1), after which "default" no longer changes them.
struct ipv4_devconf {
    ctl_table_header* sysctl;
    int data[IPV4_DEVCONF_MAX];
    unsigned long state[BITS_TO_LONGS(IPV4_DEVCONF_MAX)];
};

inline int ipv4_devconf_get(const ipv4_devconf* cnf, int index) { return cnf->data[index - 1]; }
inline void ipv4_devconf_set_value(ipv4_devconf* cnf, int index, int val) { cnf->data[index - 1] = val; }
// Stores the value and marks it explicitly set.
inline void ipv4_devconf_set(ipv4_devconf* cnf, int index, int val)
{
    __set_bit(unsigned(index - 1), cnf->state);
    cnf->data[index - 1] = val;
}

struct in_ifaddr;

// One device's IPv4 state; reached from the device's IPv4 pointer.
struct in_device {
    net_device* dev;  // one device reference held
    refcount_t refcnt;
    int dead;  // the device left IPv4: no promotion, no new addresses
    // Primaries first in descending numeric scope, then secondaries in
    // insertion order. RTNL for changes, RCU for readers.
    in_ifaddr* ifa_list;
    // The multicast and IGMP state (igmp.h): the groups (newest first,
    // RTNL for changes, RCU for readers), their hash once there are four,
    // the deletion records still to be reported (under mc_tomb_lock), the
    // querier state and the two report timers, each of which holds a
    // reference while pending.
    ip_mc_list* mc_list;
    ip_mc_list** mc_hash;
    int mc_count;
    spinlock_t mc_tomb_lock;
    ip_mc_list* mc_tomb;
    unsigned long v1_seen;  // jiffies until which a version 1 querier counts; 0 never
    unsigned long v2_seen;
    unsigned long max_delay;
    unsigned long query_interval;
    unsigned long query_response_interval;
    unsigned char qrv;
    unsigned char gq_running;
    atomic_t ifc_count;
    timer gq_timer;
    timer ifc_timer;
    neigh_parms* arp_parms;  // the device's ARP parameters (counted)
    ipv4_devconf cnf;
    rcu_head rcu;
};

// Address flags (the full 32 bits travel in attribute 8 of address
// messages, the low 8 in the header).
constexpr u32 IFA_F_SECONDARY = 0x01;
constexpr u32 IFA_F_TEMPORARY = IFA_F_SECONDARY;  // its IPv6 name
constexpr u32 IFA_F_NODAD = 0x02;
constexpr u32 IFA_F_OPTIMISTIC = 0x04;
constexpr u32 IFA_F_DADFAILED = 0x08;
constexpr u32 IFA_F_HOMEADDRESS = 0x10;
constexpr u32 IFA_F_DEPRECATED = 0x20;
constexpr u32 IFA_F_TENTATIVE = 0x40;
constexpr u32 IFA_F_PERMANENT = 0x80;
constexpr u32 IFA_F_MANAGETEMPADDR = 0x100;
constexpr u32 IFA_F_NOPREFIXROUTE = 0x200;
constexpr u32 IFA_F_MCAUTOJOIN = 0x400;
constexpr u32 IFA_F_STABLE_PRIVACY = 0x800;

// Lifetimes are seconds from the update stamp; this one means "infinite".
constexpr u32 INFINITY_LIFE_TIME = 0xFFFFFFFFu;

// Route scopes (RT_SCOPE_*, numerically larger is narrower) are in
// <orvek/route_abi.h>.

// One IPv4 address.
struct in_ifaddr {
    hlist_node hash;      // in the global address hash (non-zero local only)
    in_ifaddr* ifa_next;  // next address on the device (RCU)
    in_device* ifa_dev;   // one reference held
    rcu_head rcu;
    be32 ifa_local;
    be32 ifa_address;  // peer/prefix address
    be32 ifa_mask;
    u32 ifa_rt_priority;  // metric of the prefix route
    be32 ifa_broadcast;
    unsigned char ifa_scope;
    unsigned char ifa_prefixlen;
    unsigned char ifa_proto;
    u32 ifa_flags;
    char ifa_label[IFNAMSIZ];
    u32 ifa_valid_lft;
    u32 ifa_preferred_lft;
    unsigned long ifa_cstamp;  // jiffies
    unsigned long ifa_tstamp;  // jiffies
};

// The validator chain's record: the address about to be added.
struct in_validator_info {
    be32 ivi_addr;
    in_device* ivi_dev;
    netlink_ext_ack* extack;
};

// Address chain events.
constexpr unsigned long NETDEV_ADDR_UP = 1;    // added or promoted
constexpr unsigned long NETDEV_ADDR_DOWN = 2;  // removed

// ---- Configuration accessors ----

#define IN_DEV_CONF_GET(in_dev, attr) (::orvek::ipv4_devconf_get(&(in_dev)->cnf, ::orvek::IPV4_DEVCONF_##attr))
#define IN_DEV_CONF_SET(in_dev, attr, val) \
    (::orvek::ipv4_devconf_set(&(in_dev)->cnf, ::orvek::IPV4_DEVCONF_##attr, (val)))
#define IPV4_DEVCONF(cnf, attr) ((cnf).data[::orvek::IPV4_DEVCONF_##attr - 1])
#define IPV4_DEVCONF_ALL(net, attr) IPV4_DEVCONF(*(net)->ipv4.devconf_all, attr)
#define IPV4_DEVCONF_DFLT(net, attr) IPV4_DEVCONF(*(net)->ipv4.devconf_dflt, attr)
#define IPV4_DEVCONF_ALL_RO(net, attr) READ_ONCE(IPV4_DEVCONF_ALL(net, attr))

// The value as the "all" block and the device combine it.
#define IN_DEV_NET_ORCONF(in_dev, net, attr) (IPV4_DEVCONF_ALL(net, attr) || IN_DEV_CONF_GET((in_dev), attr))
#define IN_DEV_ORCONF(in_dev, attr) IN_DEV_NET_ORCONF(in_dev, ::orvek::dev_net((in_dev)->dev), attr)
#define IN_DEV_ANDCONF(in_dev, attr) \
    (IPV4_DEVCONF_ALL(::orvek::dev_net((in_dev)->dev), attr) && IN_DEV_CONF_GET((in_dev), attr))
#define IN_DEV_MAXCONF(in_dev, attr) \
    (IPV4_DEVCONF_ALL(::orvek::dev_net((in_dev)->dev), attr) > IN_DEV_CONF_GET((in_dev), attr) \
         ? IPV4_DEVCONF_ALL(::orvek::dev_net((in_dev)->dev), attr)                              \
         : IN_DEV_CONF_GET((in_dev), attr))

#define IN_DEV_FORWARD(in_dev) IN_DEV_CONF_GET((in_dev), FORWARDING)
#define IN_DEV_MFORWARD(in_dev) IN_DEV_ANDCONF((in_dev), MC_FORWARDING)
#define IN_DEV_BFORWARD(in_dev) IN_DEV_ANDCONF((in_dev), BC_FORWARDING)
#define IN_DEV_RPFILTER(in_dev) IN_DEV_MAXCONF((in_dev), RP_FILTER)
#define IN_DEV_SRC_VMARK(in_dev) IN_DEV_ORCONF((in_dev), SRC_VMARK)
#define IN_DEV_SOURCE_ROUTE(in_dev) IN_DEV_ANDCONF((in_dev), ACCEPT_SOURCE_ROUTE)
#define IN_DEV_ACCEPT_LOCAL(in_dev) IN_DEV_ORCONF((in_dev), ACCEPT_LOCAL)
#define IN_DEV_BOOTP_RELAY(in_dev) IN_DEV_ANDCONF((in_dev), BOOTP_RELAY)
#define IN_DEV_LOG_MARTIANS(in_dev) IN_DEV_ORCONF((in_dev), LOG_MARTIANS)
#define IN_DEV_PROXY_ARP(in_dev) IN_DEV_ORCONF((in_dev), PROXY_ARP)
#define IN_DEV_PROXY_ARP_PVLAN(in_dev) IN_DEV_ORCONF((in_dev), PROXY_ARP_PVLAN)
#define IN_DEV_SHARED_MEDIA(in_dev) IN_DEV_ORCONF((in_dev), SHARED_MEDIA)
#define IN_DEV_TX_REDIRECTS(in_dev) IN_DEV_ORCONF((in_dev), SEND_REDIRECTS)
#define IN_DEV_SEC_REDIRECTS(in_dev) IN_DEV_ORCONF((in_dev), SECURE_REDIRECTS)
#define IN_DEV_IDTAG(in_dev) IN_DEV_CONF_GET((in_dev), TAG)
#define IN_DEV_MEDIUM_ID(in_dev) IN_DEV_CONF_GET((in_dev), MEDIUM_ID)
#define IN_DEV_PROMOTE_SECONDARIES(in_dev) IN_DEV_ORCONF((in_dev), PROMOTE_SECONDARIES)
#define IN_DEV_ROUTE_LOCALNET(in_dev) IN_DEV_ORCONF((in_dev), ROUTE_LOCALNET)
#define IN_DEV_NET_ROUTE_LOCALNET(in_dev, net) IN_DEV_NET_ORCONF((in_dev), (net), ROUTE_LOCALNET)
#define IN_DEV_RX_REDIRECTS(in_dev)                                                               \
    ((IN_DEV_FORWARD(in_dev) && IN_DEV_ANDCONF((in_dev), ACCEPT_REDIRECTS)) ||                    \
     (!IN_DEV_FORWARD(in_dev) && IN_DEV_ORCONF((in_dev), ACCEPT_REDIRECTS)))
#define IN_DEV_IGNORE_ROUTES_WITH_LINKDOWN(in_dev) IN_DEV_ORCONF((in_dev), IGNORE_ROUTES_WITH_LINKDOWN)
#define IN_DEV_ARPFILTER(in_dev) IN_DEV_ORCONF((in_dev), ARPFILTER)
#define IN_DEV_ARP_ACCEPT(in_dev) IN_DEV_MAXCONF((in_dev), ARP_ACCEPT)
#define IN_DEV_ARP_ANNOUNCE(in_dev) IN_DEV_MAXCONF((in_dev), ARP_ANNOUNCE)
#define IN_DEV_ARP_IGNORE(in_dev) IN_DEV_MAXCONF((in_dev), ARP_IGNORE)
#define IN_DEV_ARP_NOTIFY(in_dev) IN_DEV_MAXCONF((in_dev), ARP_NOTIFY)
#define IN_DEV_ARP_EVICT_NOCARRIER(in_dev) IN_DEV_ANDCONF((in_dev), ARP_EVICT_NOCARRIER)

// ---- Getting the in_device of a device ----

// Under RTNL: the pointer as published, no reference.
inline in_device* __in_dev_get_rtnl(const net_device* dev) { return static_cast<in_device*>(dev->ip_ptr); }
// Under RCU: the pointer as published, no reference.
inline in_device* __in_dev_get_rcu(const net_device* dev)
{
    return static_cast<in_device*>(rcu_dereference(const_cast<net_device*>(dev)->ip_ptr));
}
inline void in_dev_hold(in_device* in_dev) { refcount_inc(&in_dev->refcnt); }
ORVEK_C_BEGIN
// The final release: the record must be dead and empty.
void in_dev_finish_destroy(in_device* idev);
ORVEK_C_END
inline void in_dev_put(in_device* in_dev)
{
    if (refcount_dec_and_test(&in_dev->refcnt))
        in_dev_finish_destroy(in_dev);
}
// With a reference (in_dev_put to drop it), or null.
inline in_device* in_dev_get(const net_device* dev)
{
    rcu_read_lock();
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (in_dev)
        refcount_inc(&in_dev->refcnt);
    rcu_read_unlock();
    return in_dev;
}
// The device's "forwarding" value, or 0 without IPv4 state (RCU).
inline int inet_dev_forwarding_rcu(const net_device* dev)
{
    in_device* in_dev = __in_dev_get_rcu(dev);
    return in_dev ? IN_DEV_FORWARD(in_dev) : 0;
}

// ---- Walking the addresses ----

#define in_dev_for_each_ifa_rtnl(ifa, in_dev) \
    for ((ifa) = (in_dev)->ifa_list; (ifa); (ifa) = (ifa)->ifa_next)
#define in_dev_for_each_ifa_rcu(ifa, in_dev)                      \
    for ((ifa) = ::orvek::rcu_dereference((in_dev)->ifa_list); (ifa); \
         (ifa) = ::orvek::rcu_dereference((ifa)->ifa_next))

// ---- Masks and prefixes ----

// The mask of a prefix length (0 for 0).
inline be32 inet_make_mask(int logmask) { return logmask ? cpu_to_be32(~((1u << (32 - logmask)) - 1)) : be32{}; }
// The number of leading one bits of a mask.
inline int inet_mask_len(be32 mask)
{
    u32 hmask = be32_to_cpu(mask);
    return hmask ? 32 - __builtin_ctz(hmask) : 0;
}
// Whether addr lies in the address's prefix.
inline bool inet_ifa_match(be32 addr, const in_ifaddr* ifa)
{
    return !((u32(addr) ^ u32(ifa->ifa_address)) & u32(ifa->ifa_mask));
}
// Whether a and b lie in the same prefix of that mask.
inline bool inet_addr_match_mask(be32 a, be32 b, be32 mask) { return !((u32(a) ^ u32(b)) & u32(mask)); }
// A mask whose one bits are not contiguous from the top.
inline bool bad_mask(be32 mask)
{
    u32 inv = ~be32_to_cpu(mask);
    return (inv & (inv + 1)) != 0;
}

ORVEK_C_BEGIN
// Start-up of the address code (called from the route start-up) and of the
// black-hole device's IPv4 state.
void devinet_init();
int inet_blackhole_dev_init();

// The chains: event NETDEV_ADDR_UP/DOWN with the in_ifaddr, and the
// validator (event NETDEV_ADDR_UP with an in_validator_info) whose refusal
// aborts an addition. Called under RTNL.
int register_inetaddr_notifier(notifier_block* nb);
int unregister_inetaddr_notifier(notifier_block* nb);
int register_inetaddr_validator_notifier(notifier_block* nb);
int unregister_inetaddr_validator_notifier(notifier_block* nb);

// Creates a device's IPv4 state (RTNL): the record or an error pointer.
in_device* inetdev_init(net_device* dev);
// The in_device of the device with that index, or null (RCU).
in_device* inetdev_by_index(struct net* net, int ifindex);

// A zeroed address record (no in_device attached yet), or null.
in_ifaddr* inet_alloc_ifa();
// Frees an address record that was never inserted (drops its in_device
// reference when it has one).
void inet_free_ifa(in_ifaddr* ifa);

// Inserts an address (RTNL); the record is consumed in every case. nlh and
// portid, when given, make the notification echo the request.
int __inet_insert_ifa(in_ifaddr* ifa, nlmsghdr* nlh, u32 portid, netlink_ext_ack* extack);
// Inserts through the same rules without a request.
int inet_insert_ifa(in_ifaddr* ifa);
// Removes the address *ifap points at (RTNL), promoting or removing its
// subnet's secondaries; with destroy, frees it after a grace period.
void __inet_del_ifa(in_device* in_dev, in_ifaddr** ifap, int destroy, nlmsghdr* nlh, u32 portid);
// Stores the lifetimes (seconds) and stamps the update.
void set_ifa_lifetime(in_ifaddr* ifa, u32 valid_lft, u32 prefered_lft);
// Requeues the lifetime work at once.
void inet_lifetime_kick();

// Address selection and confirmation (RCU inside).
be32 inet_select_addr(const net_device* dev, be32 dst, int scope);
be32 inet_confirm_addr(struct net* net, in_device* in_dev, be32 dst, be32 local, int scope);
// The first address of that mask whose prefix holds prefix (RTNL), or null.
in_ifaddr* inet_ifa_byprefix(in_device* in_dev, be32 prefix, be32 mask);
// 1 when a prefix of the device holds a (and b when non-zero).
int inet_addr_onlink(in_device* in_dev, be32 a, be32 b);
// The address record with that local address in the namespace (RCU).
in_ifaddr* inet_lookup_ifaddr_rcu(struct net* net, be32 addr);
// The device owning that local address (a reference taken when asked), or
// null.
net_device* __ip_dev_find(struct net* net, be32 addr, bool devref);

// The interface ioctls of AF_INET (0x8914-0x891c): 0 or a negative error.
int devinet_ioctl(struct net* net, unsigned int cmd, ifreq* ifr);

// Sends a per-device configuration notification (type RTM_NEWNETCONF or
// RTM_DELNETCONF) for one attribute or, with type -1, all of them.
void inet_netconf_notify_devconf(struct net* net, int event, int type, int ifindex, ipv4_devconf* devconf);
ORVEK_C_END

inline net_device* ip_dev_find(struct net* net, be32 addr) { return __ip_dev_find(net, addr, true); }

}  // namespace orvek
