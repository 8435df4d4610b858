// IPv4 route entries: the destination entry IPv4 attaches to a packet or
// caches in a socket, the input and output route lookups that make them,
// next-hop exceptions (learned path MTUs and redirects), identification
// values, route queries and the route layer's per-namespace state.
//
// References: a lookup that returns an rtable returns it counted; the input
// lookups attach their entry to the packet, either counted or borrowed for
// the caller's RCU section. Cached entries live in the FIB's next hops and
// exceptions and are valid while their generation is the namespace's
// current one (rt_cache_flush retires them all at once).
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/dst.h>
#include <orvek/flow.h>
#include <orvek/in6.h>
#include <orvek/inetdevice.h>
#include <orvek/inetpeer.h>
#include <orvek/ip_fib.h>
#include <orvek/list.h>
#include <orvek/siphash.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

namespace orvek {

struct nla_policy;
struct ctl_table_header;
struct ctl_table;
struct iphdr;
struct sock;

// Route flags of an entry (also the upper bits of route-message flags).
constexpr u32 ROUTE_NOTIFY = 0x00010000;
constexpr u32 ROUTE_REDIRECTED = 0x00040000;
constexpr u32 ROUTE_DOREDIRECT = 0x01000000;
constexpr u32 ROUTE_BROADCAST = 0x10000000;
constexpr u32 ROUTE_MULTICAST = 0x20000000;
constexpr u32 ROUTE_LOCAL = 0x80000000;

// An IPv4 route: the destination entry first.
struct rtable {
    dst_entry dst;
    int rt_genid;  // the namespace's route generation at creation
    unsigned int rt_flags;  // ROUTE_*
    u16 rt_type;            // RTN_*
    u8 rt_is_input;
    u8 rt_uses_gateway;  // packets go to rt_gw4 / rt_gw6, not to the destination
    int rt_iif;          // output entries: the interface the lookup was asked for
    u8 rt_gw_family;     // 0, 2 or 10
    union {
        be32 rt_gw4;
        in6_addr rt_gw6;
    };
    u32 rt_mtu_locked : 1;
    u32 rt_pmtu : 31;  // learned path MTU, 0 = none
};

inline rtable* dst_rtable(dst_entry* dst) { return reinterpret_cast<rtable*>(dst); }
inline const rtable* dst_rtable(const dst_entry* dst) { return reinterpret_cast<const rtable*>(dst); }
inline rtable* skb_rtable(const sk_buff* skb) { return dst_rtable(skb_dst(skb)); }
inline bool rt_is_input_route(const rtable* rt) { return rt->rt_is_input != 0; }
inline bool rt_is_output_route(const rtable* rt) { return rt->rt_is_input == 0; }
// The next-hop address of a packet to daddr on this route.
inline be32 rt_nexthop(const rtable* rt, be32 daddr) { return rt->rt_gw_family == 2 ? rt->rt_gw4 : daddr; }

// The input interface of a received packet as lookups use it: the one its
// input route records, else the one it arrived on.
inline int inet_iif(const sk_buff* skb)
{
    const dst_entry* dst = skb_dst(skb);
    const rtable* rt = dst ? dst_rtable(dst) : nullptr;
    if (rt && rt->rt_iif)
        return rt->rt_iif;
    return skb->iif;
}

// A next-hop exception: what was learned about one destination behind one
// next hop. Readers walk chains under RCU; writers hold the exception lock.
struct fib_nh_exception {
    fib_nh_exception* fnhe_next;
    int fnhe_genid;
    be32 fnhe_daddr;  // 0 while being removed
    u32 fnhe_pmtu;
    bool fnhe_mtu_locked;
    be32 fnhe_gw;
    unsigned long fnhe_expires;  // jiffies, never 0 once set
    rtable* fnhe_rth_input;
    rtable* fnhe_rth_output;
    unsigned long fnhe_stamp;
    rcu_head rcu;
};
constexpr unsigned FNHE_HASH_SHIFT = 11;
constexpr unsigned FNHE_HASH_SIZE = 1u << FNHE_HASH_SHIFT;
constexpr int FNHE_RECLAIM_DEPTH = 5;

// The table of a next hop (nhc_exceptions): one chain per bucket.
struct fnhe_hash_bucket {
    fib_nh_exception* chain;
};

// Entries in no cache slot, so that a departing device can be taken away.
struct uncached_list {
    spinlock_t lock;  // bottom halves disabled
    list_head head;
    list_head quarantine;
};

// The route layer's state of a namespace.
struct netns_route {
    atomic_t rt_genid;
    atomic_t fnhe_genid;
    int ip_rt_min_pmtu;
    int ip_rt_mtu_expires;  // jiffies
    int ip_rt_min_advmss;
    inet_peer_base* peers;
    ctl_table_header* route_hdr;
    struct ctl_table* route_table;  // the registered table (the initial namespace's is static)
    sip_key128 ip_id_key;  // zero until first use
};
constexpr int IP_RT_MIN_PMTU_DEFAULT = 552;

// Route-realm accounting: per realm, bytes and packets out and in.
struct ip_rt_acct_record {
    u32 o_bytes;
    u32 o_packets;
    u32 i_bytes;
    u32 i_packets;
};

ORVEK_C_BEGIN
// 256 records (one CPU), made at boot; written by the receive path.
extern ip_rt_acct_record* ip_rt_acct;
netns_route* net_route(const struct net* net);

// The IPv4 family operations of route entries and of blackhole entries.
extern dst_ops ipv4_route_dst_ops;
extern dst_ops ipv4_route_blackhole_ops;

// The global route tunables (net.ipv4.route.*), jiffies where timed.
extern int ip_rt_redirect_number;
extern int ip_rt_redirect_load;
extern int ip_rt_redirect_silence;
extern int ip_rt_error_cost;
extern int ip_rt_error_burst;
extern int ip_rt_gc_timeout;

// ---- Entries and caching ----
// A new entry on dev with one reference, validity -1; null when out of memory.
rtable* rt_dst_alloc(net_device* dev, unsigned int flags, u16 type, bool noxfrm);
// A copy of rt on dev (multicast loopback), one reference; null when out of memory.
rtable* rt_dst_clone(net_device* dev, rtable* rt);
// Retires every cached IPv4 route of the namespace.
void rt_cache_flush(struct net* net);
void ip_rt_multicast_event(in_device* in_dev);
bool rt_cache_route(fib_nh_common* nhc, rtable* rt);
void rt_add_uncached_list(rtable* rt);
void rt_del_uncached_list(rtable* rt);
// Moves dev's uncached entries onto the blackhole device.
void rt_flush_dev(net_device* dev);
// Releases a next hop's cached entries and exceptions (the FIB's nexthop release).
void fib_nhc_release_routes(fib_nh_common* nhc);
inline void ip_rt_put(rtable* rt)
{
    if (rt)
        dst_release(&rt->dst);
}
// Whether a cached slot entry is still usable.
bool rt_cache_valid(const rtable* rt);

// ---- Input lookups (under RCU unless noted; the packet is never freed) ----
// Attaches the packet's route; 0 or a negative error. Takes the RCU read lock.
int ip_route_input_noref(sk_buff* skb, be32 daddr, be32 saddr, u8 tos, net_device* dev);
int ip_route_input_rcu(sk_buff* skb, be32 daddr, be32 saddr, u8 tos, net_device* dev, fib_result* res);
int ip_route_input_slow(sk_buff* skb, be32 daddr, be32 saddr, u8 tos, net_device* dev, fib_result* res);
int ip_route_use_hint(sk_buff* skb, be32 daddr, be32 saddr, u8 tos, net_device* dev, const sk_buff* hint);
int ip_mc_validate_source(sk_buff* skb, be32 daddr, be32 saddr, u8 tos, net_device* dev, in_device* in_dev,
                          u32* itag);
// The 31-bit multipath hash of a flow or a packet (flkeys: dissected keys or null).
u32 fib_multipath_hash(const struct net* net, const ipv4_flow* fl4, const sk_buff* skb, void* flkeys);
int ip_error(sk_buff* skb);
int ip_rt_bug(struct net* net, sock* sk, sk_buff* skb);

// ---- Output lookups (error pointers; counted entries) ----
rtable* ip_route_output_key_hash(struct net* net, ipv4_flow* fl4, const sk_buff* skb);
rtable* ip_route_output_key_hash_rcu(struct net* net, ipv4_flow* fl4, fib_result* res, const sk_buff* skb);
rtable* ip_route_output_flow(struct net* net, ipv4_flow* fl4, const sock* sk);
inline rtable* ip_route_output_key(struct net* net, ipv4_flow* fl4) { return ip_route_output_flow(net, fl4, nullptr); }
dst_entry* ipv4_blackhole_route(struct net* net, dst_entry* dst_orig);
void ip_rt_get_source(u8* src, sk_buff* skb, rtable* rt);
u32 ip_mtu_from_fib_result(fib_result* res, be32 daddr);

// ---- Exceptions, path MTU, redirects ----
fib_nh_exception* find_exception(fib_nh_common* nhc, be32 daddr);
void update_or_create_fnhe(fib_nh_common* nhc, be32 daddr, be32 gw, u32 pmtu, bool lock, unsigned long expires);
void fnhe_update_pmtu(fib_nh_exception* fnhe, u32 new_mtu, u32 orig_mtu);
void fib_nhc_update_mtu(fib_nh_common* nhc, u32 new_mtu, u32 orig_mtu);
void ipv4_update_pmtu(sk_buff* skb, struct net* net, u32 mtu, int oif, u8 protocol);
void ipv4_sk_update_pmtu(sk_buff* skb, sock* sk, u32 mtu);
void ipv4_redirect(sk_buff* skb, struct net* net, int oif, u8 protocol);
void ipv4_sk_redirect(sk_buff* skb, sock* sk);
void ip_rt_send_redirect(sk_buff* skb);
// Writes iph's identification, reserving segs consecutive values.
void __ip_select_ident(struct net* net, iphdr* iph, int segs);

// ---- Route queries and start-up ----
// The attribute policy of IPv4 route messages (types 0 to 30).
extern const nla_policy rtm_ipv4_policy[31];
int inet_rtm_getroute(sk_buff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack);
int rt_fill_info(struct net* net, be32 dst, be32 src, rtable* rt, u32 table_id, const ipv4_flow* fl4, sk_buff* skb,
                 u32 portid, u32 seq, unsigned int flags);
int fib_dump_info_fnhe(sk_buff* skb, netlink_callback* cb, u32 table_id, fib_info* fi, int* fa_index, int fa_start,
                       unsigned int flags);
int ip_rt_init();
void ip_static_sysctl_init();
ORVEK_C_END

}  // namespace orvek
