// Neighbour discovery: the ND neighbour table (`nd_tbl`), the ND messages
// and options on the wire, their builders and the receive of solicitations,
// advertisements, router messages and redirects, and the per-device ND
// hooks.
//
// Every ND message is sent from the namespace's kernel ICMPv6 socket (hop
// limit 255, no multicast loop-back). Receive runs in softirq context;
// neighbour entries follow the neighbour core's locking.
#pragma once

#include <orvek/compiler.h>
#include <orvek/icmpv6.h>
#include <orvek/in6.h>
#include <orvek/neighbour.h>
#include <orvek/types.h>

namespace orvek {

struct ctl_table;
struct inet6_dev;
struct net;
struct net_device;
struct notifier_block;
struct sk_buff;

// ---- Messages ----

struct nd_msg {
    icmp6hdr icmph;
    in6_addr target;
    u8 opt[];
};
static_assert(sizeof(nd_msg) == 24);

struct rs_msg {
    icmp6hdr icmph;
    u8 opt[];
};
static_assert(sizeof(rs_msg) == 8);

struct ra_msg {
    icmp6hdr icmph;
    be32 reachable_time;
    be32 retrans_timer;
};
static_assert(sizeof(ra_msg) == 16);

struct rd_msg {
    icmp6hdr icmph;
    in6_addr target;
    in6_addr dest;
    u8 opt[];
};
static_assert(sizeof(rd_msg) == 40);

// An option: length in 8-byte units, 0 invalid.
struct nd_opt_hdr {
    u8 nd_opt_type;
    u8 nd_opt_len;
};
static_assert(sizeof(nd_opt_hdr) == 2);

// Option types.
enum : u8 {
    ND_OPT_SOURCE_LL_ADDR = 1,
    ND_OPT_TARGET_LL_ADDR = 2,
    ND_OPT_PREFIX_INFO = 3,
    ND_OPT_REDIRECT_HDR = 4,
    ND_OPT_MTU = 5,
    ND_OPT_NONCE = 14,
    __ND_OPT_ARRAY_MAX = 15,
    ND_OPT_ROUTE_INFO = 24,
    ND_OPT_RDNSS = 25,
    ND_OPT_DNSSL = 31,
    ND_OPT_6CO = 34,
    ND_OPT_CAPTIVE_PORTAL = 37,
    ND_OPT_PREF64 = 38,
};

// Flags of the advertisement word (host order).
constexpr u32 ND_NA_ROUTER = 0x80000000, ND_NA_SOLICITED = 0x40000000, ND_NA_OVERRIDE = 0x20000000;
// RA flags.
constexpr u8 ND_RA_MANAGED = 0x80, ND_RA_OTHER = 0x40;

// The parsed options of one message: the first of each type (slot 3 the
// first prefix option, slot 0 the last), then the run of user options.
struct nd_option_table {
    nd_opt_hdr* nd_opt_array[__ND_OPT_ARRAY_MAX];
    nd_opt_hdr* nd_useropts;
    nd_opt_hdr* nd_useropts_end;
};

// A device's optional ND extensions; no device of this system has one.
struct prefix_info;

struct nd_device_hooks {
    int (*is_user_option)(int type);
    int (*parse_option)(const net_device* dev, nd_opt_hdr* nd_opt, nd_option_table* ndopts);
    void (*update)(const net_device* dev, neighbour* n, u32 flags, u8 icmp6_type, const nd_option_table* ndopts);
    // For a redirect, ha_buf holds MAX_ADDR_LEN bytes the hook may fill
    // and point *ha at; fill_option then gets *ha.
    int (*option_space)(const net_device* dev, u8 icmp6_type, neighbour* neigh, u8* ha_buf, u8** ha);
    void (*fill_option)(const net_device* dev, sk_buff* skb, u8 icmp6_type, const u8* ha);
    // Told of every address made from an advertised prefix, with what made
    // it, and whether its identifier came from the device (EUI-64 or
    // inherited from the link-local address).
    void (*prefix_add_address)(struct net* net, net_device* dev, const prefix_info* pinfo, inet6_dev* idev,
                               const in6_addr* addr, int addr_type, u32 addr_flags, bool sllao, bool tokenized,
                               u32 valid_lft, u32 prefered_lft, bool dev_addr_generated);
};

ORVEK_C_BEGIN
// The ND neighbour table (registry slot 1).
extern neigh_table nd_tbl;

int ndisc_init();
void ndisc_cleanup();
int ndisc_late_init();
void ndisc_late_cleanup();

// ---- Table hooks ----
u32 ndisc_hash(const void* pkey, const net_device* dev, const u32* hash_rnd);
bool ndisc_key_eq(const neighbour* n, const void* pkey);
int ndisc_constructor(neighbour* neigh);
int ndisc_is_multicast(const void* pkey);
bool ndisc_allow_add(const net_device* dev, netlink_ext_ack* extack);
int pndisc_constructor(pneigh_entry* n);
void pndisc_destructor(pneigh_entry* n);
void pndisc_redo(sk_buff* skb);
void ndisc_solicit(neighbour* neigh, sk_buff* skb);
void ndisc_error_report(neighbour* neigh, sk_buff* skb);

// ---- Building and sending ----
// The link-layer address of a multicast IPv6 address: 0 or -EINVAL.
int ndisc_mc_map(const in6_addr* addr, char* buf, net_device* dev, int dir);
void __ndisc_fill_addr_option(sk_buff* skb, int type, const void* data, int data_len, int pad);
sk_buff* ndisc_ns_create(net_device* dev, const in6_addr* solicit, const in6_addr* saddr, u64 nonce);
void ndisc_send_ns(net_device* dev, const in6_addr* solicit, const in6_addr* daddr, const in6_addr* saddr,
                   u64 nonce);
void ndisc_send_na(net_device* dev, const in6_addr* daddr, const in6_addr* solicited_addr, bool router,
                   bool solicited, bool override, bool inc_opt);
void ndisc_send_rs(net_device* dev, const in6_addr* saddr, const in6_addr* daddr);
void ndisc_send_redirect(sk_buff* skb, const in6_addr* target);
void ndisc_send_skb(sk_buff* skb, const in6_addr* daddr, const in6_addr* saddr);

// ---- Receive ----
nd_option_table* ndisc_parse_options(const net_device* dev, u8* opt, int opt_len, nd_option_table* ndopts);
void ndisc_update(const net_device* dev, neighbour* neigh, const u8* lladdr, u8 new_state, u32 flags,
                  u8 icmp6_type, nd_option_table* ndopts);
// The drop reason; the caller frees the packet with it.
skb_drop_reason ndisc_rcv(sk_buff* skb);
int ndisc_netdev_event(notifier_block* nb, unsigned long event, void* ptr);
int ndisc_ifinfo_sysctl_change(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos);
ORVEK_C_END

// Under RCU: the ND entry for a next hop on the device, without a
// reference; none before the table is set up.
inline neighbour* __ipv6_neigh_lookup_noref(const net_device* dev, const void* pkey)
{
    neigh_hash_set* nht = rcu_dereference(nd_tbl.hash_set);
    if (!nht)
        return nullptr;
    u32 hash = ndisc_hash(pkey, dev, nht->seeds) >> (32 - nht->shift);
    for (neighbour* n = rcu_dereference(nht->buckets[hash]); n; n = rcu_dereference(n->chain_next))
        if (n->device == dev && ndisc_key_eq(n, pkey))
            return n;
    return nullptr;
}

}  // namespace orvek
