// IPv6 address configuration: the per-device IPv6 state (`inet6_dev`) with
// its configuration record, interface addresses (`inet6_ifaddr`) and their
// lookups, duplicate address detection and router solicitation, stateless
// autoconfiguration, temporary addresses and lifetimes, source address
// selection and labels, device events, the per-device sysctls, address
// types and notifier chains, the address and netconf messages and the
// net.ipv6 sysctl table.
//
// Locking: creation, tear-down and every address change run under RTNL;
// the packet paths read dev->ip6_ptr and the address hash under RCU. An
// inet6_dev's address lists change under its lock with bottom halves
// disabled; an address's state under its own lock. Records are freed after
// an RCU grace period once their last reference goes.
#pragma once

#include <orvek/addrconf_abi.h>
#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/in6.h>
#include <orvek/inetdevice.h>
#include <orvek/ipv6.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/netdevice.h>
#include <orvek/notifier.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/skbuff.h>
#include <orvek/snmp6.h>
#include <orvek/spinlock.h>
#include <orvek/timer.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct anycast_entry;
struct ctl_table;
struct ctl_table_header;
struct fib6_info;
struct ipv6_mc_group;
struct neigh_parms;
struct net;
struct netlink_callback;
struct netlink_ext_ack;
struct nlattr;
struct nlmsghdr;
struct proc_dir_entry;
struct rtnl_af_ops;
struct seq_file;
struct sock;

// ---- Address types ----

// The result word of __ipv6_addr_type: type bits low, scope high.
constexpr unsigned ADDR_TYPE_ANY = 0x0000;
constexpr unsigned ADDR_TYPE_UNICAST = 0x0001;
constexpr unsigned ADDR_TYPE_MULTICAST = 0x0002;
constexpr unsigned ADDR_TYPE_LOOPBACK = 0x0010;
constexpr unsigned ADDR_TYPE_LINKLOCAL = 0x0020;
constexpr unsigned ADDR_TYPE_SITELOCAL = 0x0040;
constexpr unsigned ADDR_TYPE_COMPATv4 = 0x0080;
constexpr unsigned ADDR_TYPE_MAPPED = 0x1000;
// The scope bits of the type (what an inet6_ifaddr keeps as its scope).
constexpr unsigned ADDR_TYPE_SCOPE_MASK = 0x00f0;
// The type bits the label table matches on.
constexpr unsigned ADDR_TYPE_LABEL_MASK = 0x1090;

// Scope values (RFC 4291 section 2.7).
constexpr int IPV6_ADDR_SCOPE_NODELOCAL = 0x01;
constexpr int IPV6_ADDR_SCOPE_LINKLOCAL = 0x02;
constexpr int IPV6_ADDR_SCOPE_SITELOCAL = 0x05;
constexpr int IPV6_ADDR_SCOPE_ORGLOCAL = 0x08;
constexpr int IPV6_ADDR_SCOPE_GLOBAL = 0x0e;

// ---- The per-device configuration record ----

// The "stable_secret" value.
struct ipv6_stable_secret {
    bool initialized;
    in6_addr secret;
};

// One device's IPv6 settings (and the namespace's "all" and "default"
// records), each field named by its sysctl entry under
// "net/ipv6/conf/%s"; plain 32-bit integers unless stated.
struct ipv6_devconf {
    int forwarding;
    int hop_limit;
    int mtu;
    int accept_ra;
    int accept_redirects;
    int autoconf;
    int dad_transmits;
    int router_solicitations;
    int router_solicitation_interval;      // jiffies
    int router_solicitation_max_interval;  // jiffies
    int router_solicitation_delay;         // jiffies
    int force_mld_version;
    int mldv1_unsolicited_report_interval;  // jiffies
    int mldv2_unsolicited_report_interval;  // jiffies
    int use_tempaddr;
    int temp_valid_lft;
    int temp_prefered_lft;
    int regen_max_retry;
    int max_desync_factor;
    int max_addresses;
    int accept_ra_defrtr;
    u32 ra_defrtr_metric;
    int accept_ra_min_hop_limit;
    int accept_ra_min_lft;
    int accept_ra_pinfo;
    int ignore_routes_with_linkdown;
    int proxy_ndp;
    int accept_source_route;
    int accept_ra_from_local;
    int disable_ipv6;
    int drop_unicast_in_l2_multicast;
    int accept_dad;
    int force_tllao;
    int ndisc_notify;
    int suppress_frag_ndisc;
    int accept_ra_mtu;
    int drop_unsolicited_na;
    int accept_untracked_na;
    ipv6_stable_secret stable_secret;
    int use_oif_addrs_only;
    int keep_addr_on_down;
    int seg6_enabled;
    int enhanced_dad;
    int addr_gen_mode;
    int disable_policy;
    int ndisc_tclass;
    int rpl_seg_enabled;
    u32 ioam6_id;
    u32 ioam6_id_wide;
    u8 ioam6_enabled;
    u8 ndisc_evict_nocarrier;
    ctl_table_header* sysctl_header;  // the registered directory, or null
};

// ---- Per-device IPv6 state ----

// Bits of inet6_dev::flags.
constexpr u32 IDEV_RS_SENT = 0x10, IDEV_RA_RCVD = 0x20, IDEV_RA_MANAGED = 0x40, IDEV_RA_OTHERCONF = 0x80,
              IDEV_READY = 0x80000000;

struct inet6_dev {
    net_device* dev;  // one counted reference for the record's life
    list_head addresses;  // inet6_ifaddr by descending source scope
    rwlock_t lock;        // the address, temporary and anycast lists (bottom halves disabled)
    ipv6_mc_group* mc_list;
    ipv6_mc_group* mc_deleted;
    u8 mc_robustness;
    u8 mc_gq_running;
    u8 mc_ifc_count;
    u8 mc_dad_count;
    unsigned long mc_v1_seen;
    unsigned long mc_query_interval;
    unsigned long mc_query_response_interval;
    unsigned long mc_max_delay;
    delayed_work mc_gq_work;
    delayed_work mc_ifc_work;
    delayed_work mc_dad_work;
    delayed_work mc_query_work;
    delayed_work mc_report_work;
    sk_buff_head mc_query_queue;
    sk_buff_head mc_report_queue;
    mutex mc_lock;  // "&idev->mc_lock": the MLD state and every group of the device
    anycast_entry* anycast_list;
    refcount_t refcnt;
    u32 flags;  // IDEV_*
    int dead;
    u32 desync_factor;  // 0xffffffff: not drawn yet
    list_head temp_addrs;
    in6_addr token;
    neigh_parms* nd_params;
    ipv6_devconf conf;
    ipstats_mib* ip_stats;
    icmpv6_mib_device* icmp_stats;
    icmpv6msg_mib* icmp_msg_stats;
    proc_dir_entry* snmp6_entry;  // its file under /proc/net/dev_snmp6
    timer rs_timer;
    s32 rs_interval;
    u8 rs_sent;
    unsigned long updated;
    rcu_head rcu;
    u32 ra_mtu;
};

// Whether the device takes Router Advertisements: as a host when
// "accept_ra" is set, as a router only when it is 2.
inline bool ipv6_accept_ra(const inet6_dev* idev)
{
    return idev->conf.forwarding ? idev->conf.accept_ra == 2 : idev->conf.accept_ra != 0;
}

// The device's IPv6 state under RCU or RTNL, or null.
inline inet6_dev* __in6_dev_get(const net_device* dev) { return static_cast<inet6_dev*>(READ_ONCE(dev->ip6_ptr)); }
inline void in6_dev_hold(inet6_dev* idev) { refcount_inc(&idev->refcnt); }

// ---- Interface addresses ----

// DAD states.
enum : int {
    ADDR_STATE_PREDAD = 0,
    ADDR_STATE_DAD = 1,
    ADDR_STATE_POSTDAD = 2,
    ADDR_STATE_ERRDAD = 3,
    ADDR_STATE_DEAD = 4,
};

// One IPv6 address of one device.
struct inet6_ifaddr {
    in6_addr addr;
    u32 prefix_len;
    u32 rt_priority;
    u32 valid_lft;     // seconds from updated; INFINITY_LIFE_TIME
    u32 prefered_lft;
    refcount_t refcnt;
    spinlock_t lock;   // state and flags
    int state;         // ADDR_STATE_*
    u32 flags;         // IFA_F_*
    u8 dad_probes;
    u8 stable_retry;
    u16 scope;         // ADDR_TYPE_* scope bits
    u64 dad_nonce;
    unsigned long created;
    unsigned long updated;
    delayed_work dad_work;
    inet6_dev* idev;
    fib6_info* host_route;
    hlist_node hash_node;
    list_head dev_node;
    list_head aux_node;
    list_head temp_node;
    inet6_ifaddr* public_addr;
    int regen_tries;
    bool from_token;
    u8 ifa_proto;  // IFAPROT_*
    rcu_head rcu;
    in6_addr peer_addr;
};

inline void in6_ifa_hold(inet6_ifaddr* ifp) { refcount_inc(&ifp->refcnt); }
// Drops a reference that is known not to be the last.
inline void __in6_ifa_put(inet6_ifaddr* ifp) { refcount_dec(&ifp->refcnt); }

// What an address is added with.
struct ifa6_config {
    const in6_addr* pfx;
    unsigned int plen;
    u8 ifa_proto;
    const in6_addr* peer_pfx;
    u32 rt_priority;
    u32 ifa_flags;
    u32 preferred_lft;
    u32 valid_lft;
    u16 scope;
};

// The record the validator chain receives.
struct in6_validator_info {
    in6_addr i6vi_addr;
    inet6_dev* i6vi_dev;
    netlink_ext_ack* extack;
};

// A prefix information option as received (32 bytes).
struct prefix_info {
    u8 type;
    u8 length;
    u8 prefix_len;
    u8 flags;  // 0x80 on-link, 0x40 autonomous
    be32 valid;
    be32 prefered;
    be32 reserved2;
    in6_addr prefix;
};
static_assert(sizeof(prefix_info) == 32);
constexpr u8 PREFIX_INFO_ONLINK = 0x80, PREFIX_INFO_AUTOCONF = 0x40;

// What one address message is filled with.
struct inet6_fill_args {
    u32 portid;
    u32 seq;
    int event;
    unsigned int flags;
    int netnsid;   // -1: none
    int ifindex;   // device filter
    int type;      // 0 unicast, 1 multicast, 2 anycast
};

ORVEK_C_BEGIN
// ---- Address types ----
unsigned int __ipv6_addr_type(const in6_addr* addr);

// ---- Per-device state (RTNL held) ----
inet6_dev* ipv6_add_dev(net_device* dev);
inet6_dev* ipv6_find_idev(net_device* dev);
// ipv6_find_idev, -EACCES when "disable_ipv6" is set, then ff00::/8.
inet6_dev* addrconf_add_dev(net_device* dev);
void addrconf_add_mroute(net_device* dev);
int ipv6_mc_config(struct sock* sk, bool join, const in6_addr* addr, int ifindex);
void in6_dev_finish_destroy(inet6_dev* idev);

// ---- Addresses ----
inet6_ifaddr* ipv6_add_addr(inet6_dev* idev, ifa6_config* cfg, bool can_block, netlink_ext_ack* extack);
void ipv6_del_addr(inet6_ifaddr* ifp);
void add_addr(inet6_dev* idev, const in6_addr* addr, int plen, int scope, u8 proto);
void inet6_ifa_finish_destroy(inet6_ifaddr* ifp);
void __ipv6_ifa_notify(int event, inet6_ifaddr* ifp);
void ifaddr_notify_live(int event, inet6_ifaddr* ifp);
bool ipv6_chk_addr_and_flags(struct net* net, const in6_addr* addr, const net_device* dev, bool skip_dev_check,
                             int strict, u32 banned_flags);
bool ipv6_chk_addr(struct net* net, const in6_addr* addr, const net_device* dev, int strict);
net_device* ipv6_dev_find(struct net* net, const in6_addr* addr, net_device* dev);
inet6_ifaddr* ipv6_get_ifaddr(struct net* net, const in6_addr* addr, net_device* dev, int strict);
int ipv6_get_lladdr(net_device* dev, in6_addr* addr, u32 banned_flags);
bool ipv6_chk_prefix(const in6_addr* addr, net_device* dev);
bool ipv6_chk_custom_prefix(const in6_addr* addr, const unsigned int prefix_len, net_device* dev);
int ipv6_chk_rpl_srh_loop(struct net* net, const in6_addr* segs, unsigned char nsegs);
void addrconf_join_solict(net_device* dev, const in6_addr* addr);
void addrconf_leave_solict(inet6_dev* idev, const in6_addr* addr);
void addrconf_join_anycast(inet6_ifaddr* ifp);
void addrconf_leave_anycast(inet6_ifaddr* ifp);
int if6_proc_init();
void if6_proc_exit();

// ---- DAD and router solicitation ----
// The ordered "ipv6_addrconf" workqueue every DAD work runs on (none before
// address configuration starts: no DAD work is queued then).
extern workqueue* addrconf_wq;
void addrconf_dad_start(inet6_ifaddr* ifp);
void addrconf_dad_run(inet6_dev* idev, bool restart);
// Consumes one reference of the address.
void addrconf_dad_failure(sk_buff* skb, inet6_ifaddr* ifp);
void addrconf_mod_dad_work(inet6_ifaddr* ifp, unsigned long delay);
void addrconf_dad_work(work_struct* w);
void addrconf_rs_timer(timer* t);
void addrconf_dad_stop(inet6_ifaddr* ifp, int dad_failed);
void addrconf_dad_completed(inet6_ifaddr* ifp, bool bump_id, bool send_na);

// ---- Autoconfiguration ----
void addrconf_prefix_rcv(net_device* dev, u8* opt, int len, bool sllao);
int addrconf_prefix_rcv_add_addr(struct net* net, net_device* dev, const prefix_info* pinfo, inet6_dev* in6_dev,
                                 const in6_addr* addr, int addr_type, u32 addr_flags, bool sllao, bool tokenized,
                                 u32 valid_lft, u32 prefered_lft);
void addrconf_init_auto_addrs(net_device* dev);
void addrconf_addr_gen(inet6_dev* idev, bool prefix_route);
void addrconf_add_linklocal(inet6_dev* idev, const in6_addr* addr, u32 flags);
int ipv6_generate_eui64(u8* eui, net_device* dev);
int ipv6_generate_stable_address(in6_addr* addr, u8 dad_count, const inet6_dev* idev);
void add_v4_addrs(inet6_dev* idev);
void addrconf_prefix_route(const in6_addr* pfx, int plen, u32 metric, net_device* dev, unsigned long expires,
                           u32 flags, gfp_t gfp_flags);
fib6_info* addrconf_get_prefix_route(const in6_addr* pfx, int plen, const net_device* dev, u32 flags,
                                     u32 noflags, bool no_gw);
int modify_prefix_route(struct net* net, inet6_ifaddr* ifp, unsigned long expires, u32 flags,
                        bool modify_peer);
void cleanup_prefix_route(inet6_ifaddr* ifp, unsigned long expires, bool del_rt, bool del_peer);

// ---- Temporary addresses and lifetimes ----
// The address lifetime work of both families runs at least every
// ADDR_CHECK_FREQUENCY; it rounds an address's age up by
// ADDRCONF_TIMER_FUZZ_MINUS, lets its next run slip by up to
// ADDRCONF_TIMER_FUZZ to share a second boundary, and never runs again
// within ADDRCONF_TIMER_FUZZ_MAX.
constexpr unsigned long ADDR_CHECK_FREQUENCY = 120 * HZ;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MINUS = HZ > 50 ? HZ / 50 : 1;
constexpr unsigned long ADDRCONF_TIMER_FUZZ = HZ / 4;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MAX = HZ;

void addrconf_verify_rtnl(struct net* net);
void addrconf_verify_work(work_struct* w);
void ipv6_create_tempaddr(inet6_ifaddr* ifp, bool block);
void manage_tempaddrs(inet6_dev* idev, inet6_ifaddr* ifp, u32 valid_lft, u32 prefered_lft, bool create,
                      unsigned long now);
void delete_tempaddrs(inet6_dev* idev, inet6_ifaddr* ifp);

// ---- Source selection and labels ----
// 0, or -EADDRNOTAVAIL when no candidate exists. Under RCU or RTNL.
int ipv6_dev_get_saddr(struct net* net, const net_device* dst_dev, const in6_addr* daddr, unsigned int prefs,
                       in6_addr* saddr);
u32 ipv6_addr_label(struct net* net, const in6_addr* addr, int type, int ifindex);
int ipv6_addr_label_init();
void ipv6_addr_label_cleanup();
int ipv6_addr_label_rtnl_register();

// ---- Device events ----
int addrconf_notify(notifier_block* nb, unsigned long event, void* ptr);
int addrconf_ifdown(net_device* dev, bool unregister);
int addrconf_init();
void addrconf_cleanup();

// ---- Per-device configuration and sysctls ----
int addrconf_init_net(struct net* net);
void addrconf_exit_net(struct net* net);
int addrconf_sysctl_register(inet6_dev* idev);
void addrconf_sysctl_unregister(inet6_dev* idev);
int __addrconf_sysctl_register(struct net* net, const char* dev_name, inet6_dev* idev, ipv6_devconf* p);

// ---- Notifier chains ----
int register_inet6addr_notifier(notifier_block* nb);
int unregister_inet6addr_notifier(notifier_block* nb);
int inet6addr_notifier_call_chain(unsigned long val, void* v);
int register_inet6addr_validator_notifier(notifier_block* nb);
int unregister_inet6addr_validator_notifier(notifier_block* nb);
int inet6addr_validator_notifier_call_chain(unsigned long val, void* v);

// ---- Address messages and ioctls ----
int inet6_rtm_newaddr(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack);
int inet6_rtm_deladdr(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack);
int inet6_rtm_getaddr(sk_buff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack);
int inet6_dump_ifaddr(sk_buff* skb, netlink_callback* cb);
int inet6_dump_ifmcaddr(sk_buff* skb, netlink_callback* cb);
int inet6_dump_ifacaddr(sk_buff* skb, netlink_callback* cb);
int inet6_addr_add(struct net* net, int ifindex, ifa6_config* cfg, netlink_ext_ack* extack);
int inet6_addr_del(struct net* net, int ifindex, u32 ifa_flags, const in6_addr* pfx, unsigned int plen,
                   netlink_ext_ack* extack);
int inet6_fill_ifaddr(sk_buff* skb, const inet6_ifaddr* ifa, inet6_fill_args* args);
int inet6_dump_addr(sk_buff* skb, netlink_callback* cb, int type);
int addrconf_add_ifaddr(struct net* net, void __user* arg);
int addrconf_del_ifaddr(struct net* net, void __user* arg);
int addrconf_set_dstaddr(struct net* net, void __user* arg);

// ---- Netconf and link attributes ----
int inet6_netconf_get_devconf(sk_buff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack);
int inet6_netconf_dump_devconf(sk_buff* skb, netlink_callback* cb);
int inet6_dump_ifinfo(sk_buff* skb, netlink_callback* cb);
int inet6_fill_link_af(sk_buff* skb, const net_device* dev, u32 ext_filter_mask);
size_t inet6_get_link_af_size(const net_device* dev, u32 ext_filter_mask);
int inet6_validate_link_af(const net_device* dev, const nlattr* nla, netlink_ext_ack* extack);
int inet6_set_link_af(net_device* dev, const nlattr* nla, netlink_ext_ack* extack);
void inet6_netconf_notify_devconf(struct net* net, int event, int type, int ifindex, ipv6_devconf* devconf);
int inet6_netconf_fill_devconf(sk_buff* skb, int ifindex, ipv6_devconf* devconf, u32 portid, u32 seq, int event,
                               unsigned int flags, int type);
void inet6_ifinfo_notify(int event, inet6_dev* idev);
int inet6_fill_ifinfo(sk_buff* skb, inet6_dev* idev, u32 portid, u32 seq, int event, unsigned int flags);
int inet6_fill_ifla6_attrs(sk_buff* skb, inet6_dev* idev, u32 ext_filter_mask);
// The AF_INET6 hooks of link messages (IFLA_AF_SPEC), for
// rtnl_af_register.
extern rtnl_af_ops inet6_af_ops;

// ---- net.ipv6 ----
// The initial namespace's table, then the per-namespace operations:
// 0 or -ENOMEM.
int ipv6_sysctl_register();
void ipv6_sysctl_unregister();
int ipv6_sysctl_net_init(struct net* net);
void ipv6_sysctl_net_exit(struct net* net);
// net.ipv6 values of the initial namespace only.
extern int sysctl_mld_max_msf;
extern int sysctl_mld_qrv;
ORVEK_C_END

inline void in6_dev_put(inet6_dev* idev)
{
    if (refcount_dec_and_test(&idev->refcnt))
        in6_dev_finish_destroy(idev);
}
// The device's IPv6 state with a reference, or null when absent.
inline inet6_dev* in6_dev_get(const net_device* dev)
{
    rcu_read_lock();
    inet6_dev* idev = __in6_dev_get(dev);
    if (idev)
        in6_dev_hold(idev);
    rcu_read_unlock();
    return idev;
}
inline void in6_ifa_put(inet6_ifaddr* ifp)
{
    if (refcount_dec_and_test(&ifp->refcnt))
        inet6_ifa_finish_destroy(ifp);
}

inline unsigned int ipv6_addr_type(const in6_addr* addr) { return __ipv6_addr_type(addr) & 0xffff; }
// Whether an address of this type means something only on one interface:
// link-local, or multicast of interface-local or link-local scope.
inline bool ipv6_addr_needs_scope_id(unsigned int type)
{
    return (type & ADDR_TYPE_LINKLOCAL) || ((type & ADDR_TYPE_MULTICAST) && (type & ADDR_TYPE_LOOPBACK));
}
// The scope id of a socket address: the interface, when the address needs one.
inline u32 ipv6_iface_scope_id(const in6_addr* addr, int iface)
{
    return ipv6_addr_needs_scope_id(ipv6_addr_type(addr)) ? u32(iface) : 0;
}
inline int ipv6_addr_scope(const in6_addr* addr) { return int(__ipv6_addr_type(addr) & ADDR_TYPE_SCOPE_MASK); }
// -1 for the unspecified address, else the scope half of the type word.
inline int ipv6_addr_src_scope(int type) { return type == int(ADDR_TYPE_ANY) ? -1 : (type >> 16); }

}  // namespace orvek
