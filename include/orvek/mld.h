// MLD: the multicast memberships of IPv6 sockets and devices with their
// RFC 3678 source filters, MLDv1/MLDv2 reports, queries and timers on the
// "mld" workqueue, and the MLD validation the bridge's snooping uses.
//
// Locking: socket memberships change under RTNL and the socket lock; a
// device's groups, sources and MLD state under its mc_lock (taken after the
// socket lock). Readers walk groups and source lists under RCU; every
// change publishes a new list and frees the old one after a grace period.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/icmpv6.h>
#include <orvek/igmp.h>
#include <orvek/in6.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct group_source_req;
struct inet6_dev;
struct net_device;
struct notifier_block;
struct sk_buff;
struct sock;

// ---- Socket memberships ----

// The sources of one membership; max always equals count (every change
// publishes a list of the new size).
struct ipv6_mc_source_list {
    unsigned int max;
    unsigned int count;
    rcu_head rcu;
    in6_addr addrs[];
};

// One group joined by one socket (newest first), charged to its option
// memory.
struct ipv6_mc_membership {
    in6_addr addr;
    int ifindex;
    u32 filter_mode;  // MCAST_INCLUDE or MCAST_EXCLUDE
    ipv6_mc_membership* next;  // RCU
    ipv6_mc_source_list* sources;  // RCU
    rcu_head rcu;
};

// ---- Device groups ----

// One source of a group's interface filter.
struct ipv6_mc_source {
    ipv6_mc_source* next;
    in6_addr addr;
    u32 count[2];  // EXCLUDE, INCLUDE joins listing it
    u8 gs_response;
    u8 was_in;
    u8 change_count;
    rcu_head rcu;
};

// Bits of ipv6_mc_group::flags.
constexpr u32 MAF_TIMER_RUNNING = 0x01, MAF_LAST_REPORTER = 0x02, MAF_LOADED = 0x04, MAF_NOREPORT = 0x08,
              MAF_GSQUERY = 0x10;

// One group joined on one device (newest first); also a deleted-group
// record on the device's tomb list.
struct ipv6_mc_group {
    in6_addr addr;
    inet6_dev* idev;  // one reference
    ipv6_mc_group* next;  // RCU
    ipv6_mc_source* sources;
    ipv6_mc_source* deleted_sources;
    unsigned int filter_mode;
    u8 change_count;
    u32 filter_count[2];  // EXCLUDE, INCLUDE joins
    delayed_work report_work;
    u32 flags;  // MAF_*
    int users;
    refcount_t refcnt;
    unsigned long created;  // jiffies
    unsigned long updated;
    rcu_head rcu;
};

// ---- Messages ----

// MLDv1 messages and the first 24 bytes of an MLDv2 query.
struct mld_msg {
    icmp6hdr mld_hdr;
    in6_addr mld_mca;
};
static_assert(sizeof(mld_msg) == 24);

struct mld2_query {
    icmp6hdr mld2q_hdr;
    in6_addr mld2q_mca;
    u8 mld2q_qrv_s;  // low 3 bits QRV, bit 3 suppress
    u8 mld2q_qqic;
    be16 mld2q_nsrcs;
    in6_addr mld2q_srcs[];
};
static_assert(sizeof(mld2_query) == 28);

// A version 2 query's maximum response code in milliseconds: values from
// 0x8000 up are a mantissa and an exponent.
inline unsigned long mld_mrc_ms(u16 mrc)
{
    if (mrc < 32768)
        return mrc;
    return static_cast<unsigned long>((mrc & 0x0fff) | 0x1000) << (((mrc >> 12) & 7) + 3);
}

struct mld2_grec {
    u8 grec_type;
    u8 grec_auxwords;
    be16 grec_nsrcs;
    in6_addr grec_mca;
    in6_addr grec_src[];
};
static_assert(sizeof(mld2_grec) == 20);

struct mld2_report {
    icmp6hdr mld2r_hdr;  // data16[1]: number of records
    mld2_grec mld2r_grec[];
};
static_assert(sizeof(mld2_report) == 8);

// Group record types.
enum : u8 {
    MLD2_MODE_IS_INCLUDE = 1,
    MLD2_MODE_IS_EXCLUDE = 2,
    MLD2_CHANGE_TO_INCLUDE = 3,
    MLD2_CHANGE_TO_EXCLUDE = 4,
    MLD2_ALLOW_NEW_SOURCES = 5,
    MLD2_BLOCK_OLD_SOURCES = 6,
};

ORVEK_C_BEGIN
// ---- Socket side (RTNL and the socket lock held) ----
int ipv6_sock_mc_join(struct sock* sk, int ifindex, const in6_addr* addr);
int ipv6_sock_mc_join_ssm(struct sock* sk, int ifindex, const in6_addr* addr, unsigned int mode);
int ipv6_sock_mc_drop(struct sock* sk, int ifindex, const in6_addr* addr);
int ip6_mc_source(int add, int omode, struct sock* sk, group_source_req* pgsr);
int ip6_mc_msfilter(struct sock* sk, mc_group_filter* gsf, mc_sockaddr_storage* list);
int ip6_mc_msfget(struct sock* sk, mc_group_filter* gsf, mc_sockaddr_storage __user* p, unsigned long off);
void __ipv6_sock_mc_close(struct sock* sk);
void ipv6_sock_mc_close(struct sock* sk);
bool inet6_mc_check(const struct sock* sk, const in6_addr* mc_addr, const in6_addr* src_addr);

// ---- Device side ----
int ipv6_dev_mc_inc(net_device* dev, const in6_addr* addr);
int __ipv6_dev_mc_inc(net_device* dev, const in6_addr* addr, unsigned int mode);
int ipv6_dev_mc_dec(net_device* dev, const in6_addr* addr);
int __ipv6_dev_mc_dec(inet6_dev* idev, const in6_addr* addr);
bool ipv6_chk_mcast_addr(net_device* dev, const in6_addr* group, const in6_addr* src_addr);
void ipv6_mc_init_dev(inet6_dev* idev);
void ipv6_mc_up(inet6_dev* idev);
void ipv6_mc_down(inet6_dev* idev);
void ipv6_mc_remap(inet6_dev* idev);
void ipv6_mc_unmap(inet6_dev* idev);
void ipv6_mc_destroy_dev(inet6_dev* idev);
void ipv6_mc_dad_complete(inet6_dev* idev);

// ---- Reports and queries ----
int igmp6_event_query(sk_buff* skb);
int igmp6_event_report(sk_buff* skb);
int igmp6_init();
void igmp6_cleanup();
int igmp6_late_init();
void igmp6_late_cleanup();

// ---- Validation for snooping ----
// 0 for a sane MLD message; -EINVAL broken, -ENOMSG not ICMPv6 behind a
// hop-by-hop header, -ENODATA not a known MLD type.
int ipv6_mc_check_mld(sk_buff* skb);
int ipv6_mc_check_icmpv6(sk_buff* skb);
u16 ipv6_mc_validate_checksum(sk_buff* skb);
ORVEK_C_END

}  // namespace orvek
