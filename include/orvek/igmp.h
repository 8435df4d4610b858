// IPv4 multicast host state: the groups each device has joined with their
// merged source filters (ip_mc_list, ip_sf_entry), IGMP versions 1 to 3 on
// the wire with their reports and timers, query handling, and the sockets'
// memberships and source filters (ip_mc_membership, ip_sf_filter).
//
// Locking: the group list of a device changes under RTNL and is read under
// RCU; a group's source lists, counters and report-timer state change under
// the group's lock with bottom halves disabled; the device's deletion
// records under its tomb lock. Lock order: RTNL, then a group lock; the tomb
// lock and a group lock are never held together. Removed groups,
// memberships and filters are freed after a grace period.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/sockptr.h>
#include <orvek/spinlock.h>
#include <orvek/timer.h>
#include <orvek/types.h>

namespace orvek {

struct in_device;
struct net;
struct sk_buff;
struct sock;

// ---- Wire formats ----

constexpr u8 IGMP_HOST_MEMBERSHIP_QUERY = 0x11;
constexpr u8 IGMP_HOST_MEMBERSHIP_REPORT = 0x12;
constexpr u8 IGMPV2_HOST_MEMBERSHIP_REPORT = 0x16;
constexpr u8 IGMP_HOST_LEAVE_MESSAGE = 0x17;
constexpr u8 IGMPV3_HOST_MEMBERSHIP_REPORT = 0x22;

// Group record types of version 3 reports.
constexpr int IGMPV3_MODE_IS_INCLUDE = 1;
constexpr int IGMPV3_MODE_IS_EXCLUDE = 2;
constexpr int IGMPV3_CHANGE_TO_INCLUDE = 3;
constexpr int IGMPV3_CHANGE_TO_EXCLUDE = 4;
constexpr int IGMPV3_ALLOW_NEW_SOURCES = 5;
constexpr int IGMPV3_BLOCK_OLD_SOURCES = 6;

// Filter modes.
constexpr unsigned MCAST_EXCLUDE = 0;
constexpr unsigned MCAST_INCLUDE = 1;

struct igmphdr {
    u8 type;
    u8 code;  // version 2 query: maximum response time in tenths of a second
    u16 csum;
    be32 group;
};
static_assert(sizeof(igmphdr) == 8);

struct igmpv3_query {
    u8 type;
    u8 code;
    u16 csum;
    be32 group;
    u8 resv_s_qrv;  // reserved (7-4), suppress (3), QRV (2-0)
    u8 qqic;
    be16 nsrcs;
    be32 srcs[];
};
static_assert(sizeof(igmpv3_query) == 12);

struct igmpv3_grec {
    u8 grec_type;
    u8 grec_auxwords;
    be16 grec_nsrcs;
    be32 grec_mca;
    be32 grec_src[];
};
static_assert(sizeof(igmpv3_grec) == 8);

struct igmpv3_report {
    u8 type;
    u8 resv1;
    u16 csum;
    be16 resv2;
    be16 ngrec;
    igmpv3_grec grec[];
};
static_assert(sizeof(igmpv3_report) == 8);

// The maximum response code and QQIC encoding: values from 0x80 up are
// a mantissa and an exponent.
inline unsigned igmpv3_exp_decode(u8 b)
{
    return b < 0x80 ? b : ((b & 0x0Fu) | 0x10u) << (((b >> 4) & 7) + 3);
}

// ---- Device groups ----

// One source of a device group.
struct ip_sf_entry {
    ip_sf_entry* next;
    unsigned long count[2];  // [0] exclude joins naming it, [1] include joins
    be32 addr;
    u8 gsresp;   // answer it in a group-and-source query response
    u8 oldin;    // it was in the list before the current change
    u8 crcount;  // source-list change reports still to send
};

// One group joined on one device.
struct ip_mc_list {
    in_device* interface;  // one reference held
    be32 group;
    unsigned int filter_mode;  // MCAST_EXCLUDE or MCAST_INCLUDE
    ip_sf_entry* sources;      // group lock
    ip_sf_entry* tomb;         // group lock
    unsigned long mode_count[2];  // joins per mode ([0] exclude, [1] include)
    ip_mc_list* next;      // RCU
    ip_mc_list* next_hash;  // RCU
    timer report_timer;
    int users;
    refcount_t refcnt;
    spinlock_t lock;
    u8 timer_running;
    u8 reporter;
    u8 unsolicit_count;
    u8 loaded;
    u8 gsquery;
    u8 crcount;
    rcu_head rcu;
};

// The hash of the device groups: 512 buckets.
constexpr unsigned MC_HASH_SZ_LOG = 9;
constexpr unsigned IP_MC_HASH_BUCKETS = 1u << MC_HASH_SZ_LOG;
inline u32 ip_mc_hash(be32 group) { return (u32(group) * 0x61C88647u) >> (32 - MC_HASH_SZ_LOG); }

// ---- Socket memberships ----

// The requests handed in by the socket-option code (network order).
struct mc_request {
    be32 imr_multiaddr;
    be32 imr_address;
    int imr_ifindex;
};
static_assert(sizeof(mc_request) == 12);

struct mc_source_request {
    be32 imr_multiaddr;
    be32 imr_interface;
    be32 imr_sourceaddr;
};
static_assert(sizeof(mc_source_request) == 12);

struct mc_filter {
    be32 imsf_multiaddr;
    be32 imsf_interface;
    u32 imsf_fmode;
    u32 imsf_numsrc;
    be32 imsf_slist_flex[];
};
static_assert(sizeof(mc_filter) == 16);
inline constexpr unsigned mc_filter_size(unsigned n) { return 16 + 4 * n; }

struct mc_sockaddr_storage {
    u16 ss_family;
    u8 ss_data[126];
};
static_assert(sizeof(mc_sockaddr_storage) == 128);

// The socket addresses are 4-byte aligned on both targets: no padding.
struct mc_group_filter {
    u32 gf_interface;
    mc_sockaddr_storage gf_group;
    u32 gf_fmode;
    u32 gf_numsrc;
    mc_sockaddr_storage gf_slist_flex[];
};
static_assert(sizeof(mc_group_filter) == 140);

// A socket's source list for one membership.
struct ip_sf_filter {
    unsigned int sl_max;    // capacity
    unsigned int sl_count;  // sources in use
    rcu_head rcu;
    be32 sl_addr[];
};
inline constexpr unsigned ip_sf_filter_size(unsigned cap) { return 16 + 4 * cap; }
// Growth step and first capacity of a socket's source list.
constexpr unsigned IP_SFBLOCK = 10;

// One membership of a socket, charged to its option memory.
struct ip_mc_membership {
    ip_mc_membership* next;  // RCU
    mc_request join_request;
    unsigned int filter_mode;
    ip_sf_filter* source_filter;  // RCU
    rcu_head rcu;
};
static_assert(sizeof(ip_mc_membership) == 32);

ORVEK_C_BEGIN
// ---- Device groups (RTNL) ----
void ____ip_mc_inc_group(in_device* in_dev, be32 addr, unsigned int mode, gfp_t gfp);
void __ip_mc_inc_group(in_device* in_dev, be32 addr, gfp_t gfp);
void ip_mc_inc_group(in_device* in_dev, be32 addr);
void __ip_mc_dec_group(in_device* in_dev, be32 addr, gfp_t gfp);
void ip_ma_put(ip_mc_list* im);
// Under RCU: 1 when packets from src to the group are received.
int ip_check_mc_rcu(in_device* in_dev, be32 mc_addr, be32 src_addr, u8 proto);
int ip_mc_add_src(in_device* in_dev, be32* pmca, int sfmode, int sfcount, be32* psfsrc, int delta);
int ip_mc_del_src(in_device* in_dev, be32* pmca, int sfmode, int sfcount, be32* psfsrc, int delta);

// The life of a device's IPv4 record.
void ip_mc_init_dev(in_device* in_dev);
void ip_mc_up(in_device* in_dev);
void ip_mc_down(in_device* in_dev);
void ip_mc_destroy_dev(in_device* in_dev);
void ip_mc_unmap(in_device* in_dev);
void ip_mc_remap(in_device* in_dev);

// ---- Receive ----
// The protocol 2 handler; always consumes the packet and returns 0.
int igmp_rcv(sk_buff* skb);
// 0 for a valid IGMP packet, -EINVAL when malformed, -ENOMSG when not IGMP.
int ip_mc_check_igmp(sk_buff* skb);

// ---- Socket memberships (RTNL unless said otherwise) ----
int ip_mc_join_group(struct sock* sk, mc_request* imr);
int ip_mc_join_group_ssm(struct sock* sk, mc_request* imr, unsigned int mode);
int ip_mc_leave_group(struct sock* sk, mc_request* imr);
int ip_mc_source(int add, int omode, struct sock* sk, mc_source_request* mreqs, int ifindex);
int ip_mc_msfilter(struct sock* sk, mc_filter* msf, int ifindex);
// Copies to user memory: optval receives the record head and sources,
// optlen the length written.
int ip_mc_msfget(struct sock* sk, mc_filter* msf, void __user* optval, int __user* optlen);
int ip_mc_gsfget(struct sock* sk, mc_group_filter* gsf, void __user* optval, int ss_offset);
// Under RCU: 1 when the socket is to receive the datagram.
int ip_mc_sf_allow(const struct sock* sk, be32 loc_addr, be32 rmt_addr, int dif, int sdif);
// Leaves every membership; takes RTNL itself.
void ip_mc_drop_socket(struct sock* sk);

// ---- Start-up ----
int igmp_mc_init();
// The MCAST_MSFILTER value of a setsockopt (optlen bytes), copied in and
// checked: a whole header, no more than the socket option memory, at most
// max_msf sources and all of them present. A buffer to kfree, or null with
// *err -EINVAL, -ENOBUFS, -ENOMEM or -EFAULT.
mc_group_filter* mc_group_filter_copy_in(sockptr_t optval, unsigned int optlen, unsigned int max_msf, int* err);
ORVEK_C_END

inline void ip_mc_dec_group(in_device* in_dev, be32 addr) { __ip_mc_dec_group(in_dev, addr, GFP_KERNEL); }

}  // namespace orvek
