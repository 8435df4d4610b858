// IPv6 route entries: allocation and initialisation from a lookup result, the dst operations,
// reject handlers, the uncached list, blackhole copies and the host routes of ICMPv6 and ND.
#include <orvek/addrconf.h>
#include <orvek/bottom_half.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/icmpv6.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/l3mdev.h>
#include <orvek/lwtunnel.h>
#include <orvek/ndisc.h>
#include <orvek/route_abi.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/snmp6.h>
#include <orvek/sock.h>
#include <orvek/spinlock.h>
#include <orvek/xfrm.h>

#include "ip6_fib_internal.h"
#include "ip6_route_internal.h"

namespace orvek {

namespace {

// Turns FIB lookup results into rt6_info entries and manages them until they are destroyed.
// ip6_create_rt_rcu and ip6_rt_cache_alloc allocate through ip6_dst_alloc and fill the entry with
// ip6_rt_copy_init, which also chooses its input and output handlers; icmp6_dst_alloc and
// ip6_blackhole_route build entries without an origin route. An entry owns references to its
// inet6_dev and its fib6_info, which ip6_dst_destroy gives back. Users of a cached entry keep the
// cookie from rt6_get_cookie and pass it to ip6_dst_check, where a changed serial number makes the
// entry invalid.
constexpr int DST_IPV6_HOPLIMIT_DEFAULT = 0;  // the device default applies

// The uncached entries of this (single) CPU: those no nexthop slot or exception holds. Entries
// moved off a vanishing device wait on the quarantine list (same lock) until released.
struct uncached_list {
    // Guards both lists. It is taken with bottom halves off, so a softirq on this CPU cannot spin
    // on a lock its own CPU holds.
    spinlock_t lock;
    list_head head;
    list_head quarantine;
};
uncached_list rt6_uncached = {{}, LIST_HEAD_INIT(rt6_uncached.head), LIST_HEAD_INIT(rt6_uncached.quarantine)};

void ip6_confirm_neigh(const dst_entry* dst, const void* daddr);
neighbour* ip6_dst_neigh_lookup(const dst_entry* dst, sk_buff* skb, const void* daddr);
void ip6_dst_destroy(dst_entry* dst);
void ip6_negative_advice(sock* sk, dst_entry* dst);
void ip6_rt_update_pmtu(dst_entry* dst, sock* sk, sk_buff* skb, u32 mtu, bool confirm_neigh);

// The next hop an entry reaches daddr through: its gateway, the destination of a cached clone,
// or the given address.
const in6_addr* choose_neigh_daddr(const in6_addr* gw, const rt6_info* rt, const void* daddr)
{
    // The gateway is tested first because a clone of a gatewayed route carries both flags, and its
    // neighbour is the gateway, not the destination.
    if (rt->flags & RTF_GATEWAY)
        return gw;
    if (rt->flags & RTF_CACHE)
        return &rt->dst_key.addr;
    return static_cast<const in6_addr*>(daddr);
}

// Counts once for the device and once for its namespace, skipping whichever has no counters. The
// route's device is preferred over skb->dev, so this has to run before the route is dropped from
// the packet.
void ip6_count_no_route(sk_buff* skb, int field)
{
    net_device* dev = skb_dst(skb) ? skb_dst(skb)->device : skb->dev;
    inet6_dev* idev = dev ? __in6_dev_get(dev) : nullptr;
    if (idev && idev->ip_stats)
        idev->ip_stats->mibs[field]++;
    struct net* net = dev ? dev_net(dev) : nullptr;
    if (net && net->ipv6.ipstats)
        net->ipv6.ipstats->mibs[field]++;
}

int ip6_pkt_drop(sk_buff* skb, u8 code, int ipstats_mib_noroutes)
{
    skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    if (ipstats_mib_noroutes == IPSTATS_MIB_INNOROUTES) {
        // An unspecified destination is counted as an address error, not as a missing route.
        if (ipv6_addr_any(&ipv6_hdr(skb)->daddr)) {
            reason = SKB_DROP_REASON_IP_INADDRERRORS;
            ip6_count_no_route(skb, IPSTATS_MIB_INADDRERRORS);
        } else {
            reason = SKB_DROP_REASON_IP_INNOROUTES;
            ip6_count_no_route(skb, IPSTATS_MIB_INNOROUTES);
        }
    } else if (ipstats_mib_noroutes == IPSTATS_MIB_OUTNOROUTES) {
        reason = SKB_DROP_REASON_IP_OUTNOROUTES;
        ip6_count_no_route(skb, IPSTATS_MIB_OUTNOROUTES);
    }
    // A packet received on an L3 master answers with the master's own routes.
    if (skb->dev && netif_is_l3_master(skb->dev))
        skb_dst_drop(skb);
    // The ICMPv6 error quotes the packet, so it is sent before the packet is freed.
    icmpv6_send(skb, ICMPV6_DEST_UNREACH, code, 0);
    kfree_skb_reason(skb, reason);
    return 0;
}

// Shares the route's metrics with the entry, read-only; a private record gains a holder.
void rt6_set_from_metrics(rt6_info* rt, fib6_info* from)
{
    // The record stays the route's: an entry that wants to change a metric first gets a copy of
    // its own through cow_metrics.
    dst_share_metrics(&rt->dst, from->metrics);
}

// Sets the error that lookups report together with a matching pair of handlers, so received and
// locally sent packets are refused alike. Types without a case of their own, such as unreachable
// and throw, answer with "no route".
void ip6_rt_init_dst_reject(rt6_info* rt, u8 type)
{
    rt->dst.route_error = s16(ip6_rt_type_to_error(type));
    switch (type) {
    case RTN_BLACKHOLE:
        rt->dst.output_fn = dst_discard_out;
        rt->dst.input_fn = dst_discard;
        break;
    case RTN_PROHIBIT:
        rt->dst.output_fn = ip6_pkt_prohibit_out;
        rt->dst.input_fn = ip6_pkt_prohibit;
        break;
    case RTN_POLICY_FAILED:
        rt->dst.output_fn = ip6_pkt_policy_failed_out;
        rt->dst.input_fn = ip6_pkt_policy_failed;
        break;
    default:
        rt->dst.output_fn = ip6_pkt_discard_out;
        rt->dst.input_fn = ip6_pkt_discard;
        break;
    }
}

void ip6_rt_init_dst(rt6_info* rt, const fib6_result* res)
{
    fib6_info* f6i = res->f6i;
    // A reject entry is finished here: it gets no tunnel state and keeps the handlers that refuse
    // the packet.
    if (res->fib6_flags & RTF_REJECT) {
        ip6_rt_init_dst_reject(rt, res->fib6_type);
        return;
    }
    rt->dst.route_error = 0;
    rt->dst.output_fn = ip6_output;
    // The route type is tested before the address, so a local or anycast route is delivered here
    // whatever its prefix. The multicast test looks at the route's destination, not at a packet's.
    if (res->fib6_type == RTN_LOCAL || res->fib6_type == RTN_ANYCAST)
        rt->dst.input_fn = ip6_input;
    else if (ipv6_addr_is_multicast(&f6i->dst.addr))
        rt->dst.input_fn = ip6_mc_input;
    else
        rt->dst.input_fn = ip6_forward;
    // The entry takes its own reference on the tunnel state. The redirect wraps the handlers
    // chosen above, so it has to follow them.
    lwtunnel_state* lws = res->nh ? res->nh->nh_common.nhc_lwtstate : nullptr;
    if (lws) {
        rt->dst.lwt_state = lwtstate_get(lws);
        lwtunnel_set_redirect(&rt->dst);
    }
    rt->dst.last_use = jiffies;
}

// The fallback when no entry can be made. The caller gets a reference to release like that of a
// normal entry, or null when the namespace has no null entry.
rt6_info* null_entry_held(struct net* net)
{
    rt6_info* rt = net->ipv6.ip6_null_entry;
    if (rt)
        dst_hold(&rt->dst);
    return rt;
}

}  // namespace

// Gives the negative errno for a route type; 0 means the type is not an error in itself.
int ip6_rt_type_to_error(u8 fib6_type)
{
    switch (fib6_type) {
    case RTN_BLACKHOLE:
        return -EINVAL;
    case RTN_UNREACHABLE:
        return -EHOSTUNREACH;
    case RTN_PROHIBIT:
        return -EACCES;
    case RTN_THROW:
        return -EAGAIN;
    case RTN_NAT:
    case RTN_XRESOLVE:
        return -EINVAL;
    case RTN_POLICY_FAILED:
        return -EACCES;
    default:
        return 0;
    }
}

// ip6_dst_gc finds the namespace by comparing the ops pointer, so a namespace needs its own copy
// of this table, with its own entry count and threshold.
const dst_ops ip6_dst_ops_template = {
    .family = AF_INET6,
    .gc_thresh = 1024,
    .gc = ip6_dst_gc,
    .check = ip6_dst_check,
    .default_advmss = ip6_default_advmss,
    .mtu = ip6_mtu,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = ip6_dst_destroy,
    .ifdown = ip6_dst_ifdown,
    .negative_advice = ip6_negative_advice,
    .link_failure = ip6_link_failure,
    .update_pmtu = ip6_rt_update_pmtu,
    .redirect = rt6_do_redirect,
    .local_out = __ip6_local_out,
    .neigh_lookup = ip6_dst_neigh_lookup,
    .confirm_neigh = ip6_confirm_neigh,
};

// For entries made by ip6_blackhole_route. There is no gc callback, and MTU updates and redirects
// go to the blackhole stubs, so such an entry learns nothing about the path.
dst_ops ip6_dst_blackhole_ops = {
    .family = AF_INET6,
    .gc_thresh = 0,
    .check = ip6_dst_check,
    .default_advmss = ip6_default_advmss,
    .mtu = dst_blackhole_mtu,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = ip6_dst_destroy,
    .update_pmtu = dst_blackhole_update_pmtu,
    .redirect = dst_blackhole_redirect,
    .neigh_lookup = ip6_dst_neigh_lookup,
};

// Clears only what follows the embedded dst, which dst_alloc has already set up. This relies on
// dst being the first member, as do the casts between the two types.
void rt6_info_init(rt6_info* rt)
{
    memset(reinterpret_cast<u8*>(rt) + sizeof(rt->dst), 0, sizeof(*rt) - sizeof(rt->dst));
}

// Returns the entry with one reference, or null when the allocation fails. DST_OBSOLETE_FORCE_CHK
// makes holders go through ip6_dst_check before they reuse it.
rt6_info* ip6_dst_alloc(struct net* net, net_device* dev, int flags)
{
    auto* rt = static_cast<rt6_info*>(dst_alloc(net->ipv6.ip6_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, u16(flags)));
    if (rt) {
        rt6_info_init(rt);
        if (net->ipv6.rt6_stats)
            atomic_inc(&net->ipv6.rt6_stats->fib_rt_alloc);
    }
    return rt;
}

// The owner pointer doubles as the "is uncached" mark that ip6_dst_check and rt6_uncached_list_del
// test.
void rt6_uncached_list_add(rt6_info* rt)
{
    spin_bh_guard g(&rt6_uncached.lock);
    rt->dst.uncached_owner = &rt6_uncached.head;
    list_add_tail(&rt->dst.uncached_node, &rt6_uncached.head);
}

void rt6_uncached_list_del(rt6_info* rt)
{
    // ip6_dst_destroy calls this for every entry, also for those that were never put on a list.
    if (!rt->dst.uncached_owner)
        return;
    spin_bh_guard g(&rt6_uncached.lock);
    // Unlinking works the same from the live list and from quarantine, which is why one lock
    // covers both.
    list_del_init(&rt->dst.uncached_node);
    rt->dst.uncached_owner = nullptr;
}

// Has to run before the first entry is added: resetting the heads later would cut off the entries
// linked to them.
void rt6_uncached_list_init()
{
    spin_lock_init(&rt6_uncached.lock);
    INIT_LIST_HEAD(&rt6_uncached.head);
    INIT_LIST_HEAD(&rt6_uncached.quarantine);
}

// Moves entries off a device that is going away, so their references no longer hold it. The
// entries stay allocated for whoever still uses them, but now point at blackhole_netdev.
void rt6_uncached_list_flush_dev(net_device* dev)
{
    spin_bh_guard g(&rt6_uncached.lock);
    list_head* pos = rt6_uncached.head.next;
    while (pos != &rt6_uncached.head) {
        // Read before the entry can move, since list_move rewrites its links and the walk would
        // carry on in the quarantine list.
        list_head* next = pos->next;
        rt6_info* rt = container_of(pos, rt6_info, dst.uncached_node);
        bool moved = false;
        if (rt->idev && rt->idev->dev == dev) {
            // The replacement is obtained before the old state is released; if there is none, the
            // entry keeps what it has.
            inet6_dev* bh = in6_dev_get(blackhole_netdev);
            if (bh) {
                in6_dev_put(rt->idev);
                rt->idev = bh;
                moved = true;
            }
        }
        if (rt->dst.device == dev) {
            dev_hold(blackhole_netdev);
            rt->dst.device = blackhole_netdev;
            dev_put(dev);
            moved = true;
        }
        // Quarantined entries are not visited again, as the loop walks only the live list. The
        // owner stays non-null, so they still count as uncached.
        if (moved) {
            list_move(&rt->dst.uncached_node, &rt6_uncached.quarantine);
            rt->dst.uncached_owner = &rt6_uncached.quarantine;
        }
        pos = next;
    }
}

// Takes a reference unless the count has already dropped to zero. On failure *prt becomes the held
// null entry, or null if no namespace was given, and the old pointer must not be used any more.
bool ip6_hold_safe(struct net* net, rt6_info** prt)
{
    rt6_info* rt = *prt;
    if (dst_hold_safe(&rt->dst))
        return true;
    *prt = net ? null_entry_held(net) : nullptr;
    return false;
}

net_device* ip6_rt_get_dev_rcu(const fib6_result* res)
{
    net_device* dev = res->nh->nh_common.nhc_dev;
    if (res->fib6_flags & (RTF_LOCAL | RTF_ANYCAST)) {
        // A local or anycast destination is received on the L3 domain's master, else on loopback.
        const in6_addr* daddr = &res->f6i->dst.addr;
        // Multicast, link-local and loopback destinations are tied to their interface, so they do
        // not move to the master; on a slave device they fall through to loopback. A device that
        // is itself a master is kept.
        if (netif_is_l3_slave(dev) && !ipv6_addr_is_multicast(daddr) && !ipv6_addr_linklocal(daddr) &&
            !ipv6_addr_loopback(daddr))
            dev = l3mdev_master_dev_rcu(dev);
        else if (!netif_is_l3_master(dev))
            dev = dev_net(dev)->loopback_dev;
    }
    return dev;
}

// The caller must already hold a reference on f6i. It passes to rt->from, and ip6_dst_destroy
// releases it, so no second one is taken here.
void ip6_rt_copy_init(rt6_info* rt, const fib6_result* res)
{
    fib6_nh* nh = res->nh;
    fib6_info* f6i = res->f6i;
    net_device* dev = nh->nh_common.nhc_dev;
    ip6_rt_init_dst(rt, res);
    rt->dst_key = f6i->dst;
    rt->idev = dev ? in6_dev_get(dev) : nullptr;
    rt->flags = res->fib6_flags;
    if (nh->nh_common.nhc_gw_family) {
        rt->gateway = nh->nh_common.nhc_gw.ipv6;
        rt->flags |= RTF_GATEWAY;
    }
    // The route's expiry time is not copied. Without this flag rt6_check_expired asks the origin
    // route instead of reading an unset dst.expiry.
    rt->flags &= ~RTF_EXPIRES;
    rcu_assign_pointer(rt->from, f6i);
    rt6_set_from_metrics(rt, f6i);
    rt->src_key = f6i->src;
}

// Always reports failure through the null entry, so callers need not tell a failed allocation from
// a missing route.
rt6_info* ip6_create_rt_rcu(const fib6_result* res)
{
    fib6_info* f6i = res->f6i;
    net_device* dev = res->nh->nh_common.nhc_dev;
    struct net* net = dev_net(dev);
    // Fails when the route's last reference is already gone, as can happen to a route being
    // deleted while readers still see it under RCU.
    if (!fib6_info_hold_safe(f6i))
        return null_entry_held(net);
    u16 flags = (f6i->dst_nopolicy ? DST_FLAG_NOPOLICY : 0) | (f6i->dst_nocount ? DST_FLAG_NOCOUNT : 0);
    rt6_info* nrt = ip6_dst_alloc(net, dev, flags);
    if (!nrt) {
        // No entry exists to carry the reference, so it is given back here.
        fib6_info_release(f6i);
        return null_entry_held(net);
    }
    ip6_rt_copy_init(nrt, res);
    return nrt;
}

// Makes a clone for a single destination. Unlike ip6_create_rt_rcu it returns null on failure, and
// it uses the receiving device of ip6_rt_get_dev_rcu for local routes.
rt6_info* ip6_rt_cache_alloc(const fib6_result* res, const in6_addr* daddr, const in6_addr* saddr)
{
    fib6_info* f6i = res->f6i;
    if (!fib6_info_hold_safe(f6i))
        return nullptr;
    net_device* dev = ip6_rt_get_dev_rcu(res);
    rt6_info* rt = ip6_dst_alloc(dev_net(dev), dev, 0);
    if (!rt) {
        fib6_info_release(f6i);
        return nullptr;
    }
    ip6_rt_copy_init(rt, res);
    rt->flags |= RTF_CACHE;
    // Narrows the copied prefix to the one host. With RTF_CACHE set, this address also serves as
    // the next hop when there is no gateway.
    rt->dst_key.addr = *daddr;
    rt->dst_key.plen = 128;
    if (!(res->fib6_flags & RTF_NONEXTHOP) && !res->nh->nh_common.nhc_gw_family) {
        // A destination equal to the bare prefix of a shorter route, say a /64 with all host bits
        // zero, is the subnet-router anycast address.
        if (f6i->dst.plen != 128 && ipv6_addr_equal(&f6i->dst.addr, daddr))
            rt->flags |= RTF_ANYCAST;
        // The source is narrowed only if the route itself selects by source; otherwise the clone
        // serves any source address.
        if (rt->src_key.plen && saddr) {
            rt->src_key.addr = *saddr;
            rt->src_key.plen = 128;
        }
    }
    return rt;
}

// Consumes the caller's reference on dst_orig whether or not the copy succeeds. The result
// discards traffic in both directions but keeps the original's keys, gateway and metrics.
dst_entry* ip6_blackhole_route(struct net* net, dst_entry* dst_orig)
{
    rt6_info* ort = dst_rt6_info(dst_orig);
    net_device* loopback = net->loopback_dev;
    dst_entry* result = ERR_PTR<dst_entry>(-ENOMEM);
    auto* rt = static_cast<rt6_info*>(dst_alloc(&ip6_dst_blackhole_ops, loopback, 1, DST_OBSOLETE_DEAD, 0));
    if (rt) {
        rt6_info_init(rt);
        if (net->ipv6.rt6_stats)
            atomic_inc(&net->ipv6.rt6_stats->fib_rt_alloc);
        rt->dst.use_count = 1;
        rt->dst.input_fn = dst_discard;
        rt->dst.output_fn = dst_discard_out;
        // A private copy of every metric: the blackhole entry outlives the original's record.
        u32* m = dst_metrics_write_ptr(&rt->dst);
        if (m)
            memcpy(m, dst_metrics_ptr(&ort->dst), RTAX_MAX * sizeof(u32));
        rt->idev = in6_dev_get(loopback);
        rt->gateway = ort->gateway;
        // The copy sits in no per-CPU slot, so it must not claim to.
        rt->flags = ort->flags & ~RTF_PCPU;
        // With no serial number and no origin route, ip6_dst_check always answers null for this
        // entry.
        rt->sernum = 0;
        rt->dst_key = ort->dst_key;
        rt->src_key = ort->src_key;
        result = &rt->dst;
    }
    dst_release(dst_orig);
    return result;
}

// Builds a host route for one ICMPv6 or ND message without a FIB lookup. The reference on idev
// passes to the entry; on a failed allocation it is dropped here.
dst_entry* icmp6_dst_alloc(net_device* dev, flowi6* fl6)
{
    inet6_dev* idev = in6_dev_get(dev);
    if (!idev)
        return ERR_PTR<dst_entry>(-ENODEV);
    struct net* net = dev_net(dev);
    rt6_info* rt = ip6_dst_alloc(net, dev, 0);
    if (!rt) {
        in6_dev_put(idev);
        return ERR_PTR<dst_entry>(-ENOMEM);
    }
    rt->dst.input_fn = ip6_input;
    rt->dst.output_fn = ip6_output;
    // RTF_GATEWAY is not set, so output resolves the packet's own destination, which is meant to
    // be this same address.
    rt->gateway = fl6->daddr;
    rt->dst_key.addr = fl6->daddr;
    rt->dst_key.plen = 128;
    rt->idev = idev;
    // Metric n lives in slot n - 1. Storing 0 makes ip6_dst_hoplimit fall back to the device's
    // value.
    u32* m = dst_metrics_write_ptr(&rt->dst);
    if (m)
        m[RTAX_HOPLIMIT - 1] = DST_IPV6_HOPLIMIT_DEFAULT;
    // No nexthop or exception refers to this entry, so the list is the only way device removal can
    // find it. It is added before the policy lookup, which may return a different dst or an error.
    rt6_uncached_list_add(rt);
    return xfrm_lookup_with_ifid(net, &rt->dst, fl6, AF_INET6, nullptr, 0, 0);
}

// The cookie a user of the entry revalidates with: its own serial number, else that of its
// origin route's node.
u32 rt6_get_cookie(const rt6_info* rt)
{
    // A nonzero serial number is compared with the namespace-wide counter in ip6_dst_check, so the
    // origin route is not needed.
    if (rt->sernum)
        return u32(rt->sernum);
    rcu_read_guard r;
    fib6_info* from = rcu_dereference(rt->from);
    fib6_node* fn = from ? rcu_dereference(from->node) : nullptr;
    // An entry whose route has no node yields 0; fib6_node_cookie_ok rejects a missing node
    // whatever the cookie.
    return fn ? u32(READ_ONCE(fn->sernum)) : 0;
}

void ip6_sk_dst_store_flow(struct sock* sk, dst_entry* dst, const flowi6* fl6)
{
    ipv6_sock_info* np = inet6_sk(sk);
    rt6_info* rt = dst_rt6_info(dst);
    np->route_cookie = rt6_get_cookie(rt);
    const auto* sk_daddr = reinterpret_cast<const in6_addr*>(sk->sk_v6_daddr);
    // Points into the socket instead of copying the flow. Null records that the route was looked
    // up for another address than the socket's own.
    np->cached_daddr = ipv6_addr_equal(&fl6->daddr, sk_daddr) ? sk_daddr : nullptr;
    np->cached_saddr = ipv6_addr_equal(&fl6->saddr, &np->src_addr) ? &np->src_addr : nullptr;
    sk_setup_caps(sk, dst);
}

// ---- Checks ----

bool rt6_check_expired(const rt6_info* rt)
{
    // An expiry set on the entry itself overrides that of its origin route.
    if (rt->flags & RTF_EXPIRES)
        return time_after(jiffies, rt->dst.expiry);
    fib6_info* from = rcu_dereference(rt->from);
    if (from) {
        // An entry marked with another validity value was withdrawn and counts as expired even if
        // its route is still good.
        if (rt->dst.validity == DST_OBSOLETE_FORCE_CHK)
            return fib6_check_expired(from);
        return true;
    }
    return false;
}

// Any change of the node's serial number, not just a change of this route, makes old cookies fail;
// the cost is a new lookup.
static bool fib6_node_cookie_ok(const fib6_info* f6i, u32 cookie)
{
    fib6_node* fn = rcu_dereference(f6i->node);
    return fn && u32(READ_ONCE(fn->sernum)) == cookie;
}

// Returns dst if it may still be used, or null to make the holder look the route up again. The
// caller's reference is left untouched either way.
dst_entry* ip6_dst_check(dst_entry* dst, u32 cookie)
{
    rt6_info* rt = dst_rt6_info(dst);
    // Such an entry is valid only while no change has moved the namespace's counter; the cookie
    // plays no part.
    if (rt->sernum) {
        struct net* net = dev_net(dst->device);
        return rt->sernum == atomic_read(&net->ipv6.fib6_sernum) ? dst : nullptr;
    }
    rcu_read_guard r;
    fib6_info* from = rcu_dereference(rt->from);
    if (!from)
        return nullptr;
    // Per-CPU and uncached entries skip this branch and are checked below against their own
    // expiry, their validity and the origin route.
    if (!(rt->flags & RTF_PCPU) && !rt->dst.uncached_owner) {
        // A clone the FIB side keeps (an exception or a created entry).
        if (!fib6_node_cookie_ok(from, cookie) || rt6_check_expired(rt))
            return nullptr;
        return dst;
    }
    if ((rt->flags & RTF_EXPIRES) && time_after(jiffies, rt->dst.expiry))
        return nullptr;
    if (rt->dst.validity != DST_OBSOLETE_FORCE_CHK)
        return nullptr;
    // The route's expiry is checked even when the entry has one of its own, so neither can outlive
    // the other.
    if (!fib6_node_cookie_ok(from, cookie) || fib6_check_expired(from))
        return nullptr;
    return dst;
}

unsigned int ip6_default_advmss(const dst_entry* dst)
{
    // Takes off 40 bytes of IPv6 header and 20 of TCP header: an MTU of 1500 gives 1440. The
    // namespace's minimum then acts as a floor.
    unsigned int mtu = dst_mtu(dst) - 60;
    unsigned int min_advmss = unsigned(dev_net(dst->device)->ipv6.ip6_rt_min_advmss);
    if (mtu < min_advmss)
        mtu = min_advmss;
    // 65535 means "as large as the path allows" to the peer; no MSS above 65534 is sent.
    if (mtu > 65535 - 20)
        mtu = 65534;
    return mtu;
}

unsigned int ip6_mtu(const dst_entry* dst)
{
    // A metric set on the route wins over the device. Without one the device's IPv6 MTU is used,
    // and IPV6_MIN_MTU stands in when the device has no IPv6 state.
    unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
    if (!mtu) {
        mtu = IPV6_MIN_MTU;
        rcu_read_guard r;
        inet6_dev* idev = dst->device ? __in6_dev_get(dst->device) : nullptr;
        if (idev)
            mtu = READ_ONCE(idev->conf.mtu);
    }
    if (mtu > IP6_MAX_MTU)
        mtu = IP6_MAX_MTU;
    // Tunnel encapsulation is added after this size is used, so its room is taken off here.
    return mtu - lwtunnel_headroom(dst->lwt_state, mtu);
}

namespace {

void ip6_dst_destroy(dst_entry* dst)
{
    rt6_info* rt = dst_rt6_info(dst);
    // The word holds a pointer with flags in its low bits, which have to be masked off before use.
    unsigned long word = dst->metrics_word;
    auto* m = reinterpret_cast<metrics_block*>(word & ~DST_METRICS_FLAGS);
    // Only a counted or a private record is given up here. The shared defaults and uncounted
    // read-only records belong to others and must not be freed.
    if (m != &default_metrics && ((word & metrics_refcounted) || !(word & metrics_read_only)) &&
        refcount_dec_and_test(&m->refcnt))
        kfree(m);
    // Leaves a valid record behind, so a late metric read does not touch freed memory.
    dst->metrics_word = reinterpret_cast<unsigned long>(&default_metrics) | metrics_read_only;
    rt6_uncached_list_del(rt);
    if (rt->idev) {
        in6_dev_put(rt->idev);
        rt->idev = nullptr;
    }
    // The exchange clears the pointer before the release, so a reader cannot pick up the route
    // from this entry afterwards.
    fib6_info* from = xchg(&rt->from, static_cast<fib6_info*>(nullptr));
    fib6_info_release(from);
}

void rt6_reset_sk_route(sock* sk)
{
    sk_tx_queue_clear(sk);
    WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
    // The exchange hands the cached reference to exactly one caller, so it cannot be released
    // twice.
    auto* old = static_cast<dst_entry*>(xchg(&sk->sk_dst_cache, static_cast<void*>(nullptr)));
    dst_release(old);
}

void ip6_negative_advice(sock* sk, dst_entry* dst)
{
    rt6_info* rt = dst_rt6_info(dst);
    // A cached clone is dropped only once it has expired; other entries are always forgotten, so
    // the socket looks its route up again.
    if (rt->flags & RTF_CACHE) {
        rcu_read_guard r;
        if (rt6_check_expired(rt)) {
            // The exception holds a reference of its own: the clone stays valid until its removal.
            rt6_reset_sk_route(sk);
            rt6_remove_exception_rt(rt);
        }
        return;
    }
    rt6_reset_sk_route(sk);
}

void ip6_rt_update_pmtu(dst_entry* dst, sock* sk, sk_buff* skb, u32 mtu, bool confirm_neigh)
{
    __ip6_rt_update_pmtu(dst, sk, skb ? ipv6_hdr(skb) : nullptr, mtu, confirm_neigh);
}

neighbour* ip6_dst_neigh_lookup(const dst_entry* dst, sk_buff* skb, const void* daddr)
{
    const rt6_info* rt = reinterpret_cast<const rt6_info*>(dst);
    static const in6_addr any{};
    // The unspecified address stands for "on link"; ip6_neigh_lookup then replaces it with the
    // packet's destination or daddr.
    const in6_addr* nh = (rt->flags & RTF_GATEWAY) ? &rt->gateway : (rt->flags & RTF_CACHE) ? &rt->dst_key.addr : &any;
    return ip6_neigh_lookup(nh, dst->device, skb, daddr);
}

void ip6_confirm_neigh(const dst_entry* dst, const void* daddr)
{
    const rt6_info* rt = reinterpret_cast<const rt6_info*>(dst);
    net_device* dev = dst->device;
    const in6_addr* nh = choose_neigh_daddr(&rt->gateway, rt, daddr);
    // An entry may hold an unspecified next hop, in which case the given address is the neighbour.
    if (!nh || ipv6_addr_any(nh))
        nh = static_cast<const in6_addr*>(daddr);
    // Devices without neighbour resolution and multicast addresses have no reachability to
    // confirm.
    if (!nh || (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) || ipv6_addr_is_multicast(nh))
        return;
    rcu_read_guard r;
    // Only an existing entry is confirmed, none is created; the lookup's reference is released
    // after use.
    neighbour* n = neigh_lookup(&nd_tbl, nh, dev);
    if (n) {
        neigh_confirm(n);
        neigh_release(n);
    }
}

}  // namespace

// The namespace whose copy of the entry operations ops is.
static struct net* ip6_ops_net(const dst_ops* ops)
{
    rcu_read_guard r;
    struct net* net;
    list_for_each_entry_rcu(net, &net_namespace_list, list) {
        if (net->ipv6.ip6_dst_ops == ops)
            return net;
    }
    return nullptr;
}

void ip6_dst_gc(dst_ops* ops)
{
    struct net* net = ip6_ops_net(ops);
    if (!net)
        return;
    unsigned long now = jiffies;
    int expire = atomic_read(&net->ipv6.ip6_rt_gc_expire);
    // Within the minimum interval after the last run, collection is skipped and only the decay
    // below takes place.
    if (!time_after(net->ipv6.ip6_rt_last_gc + unsigned(net->ipv6.ip6_rt_gc_min_interval), now)) {
        // Each run raises the age allowed to entries by one, which works against the decay below.
        expire = atomic_inc_return(&net->ipv6.ip6_rt_gc_expire);
        fib6_run_gc(unsigned(expire), net, true);
        s64 entries;
        {
            irq_save_guard irq;
            entries = ops->counter;
        }
        // The table is below its threshold again, so the age restarts at half the configured
        // timeout.
        if (entries < s64(ops->gc_thresh))
            atomic_set(&net->ipv6.ip6_rt_gc_expire, net->ipv6.ip6_rt_gc_timeout >> 1);
    }
    expire = atomic_read(&net->ipv6.ip6_rt_gc_expire);
    // Shrinks the age by a fraction at each call, so entries are collected sooner while pressure
    // lasts: with an elasticity of 9, 30000 becomes 30000 - 58 = 29942.
    atomic_set(&net->ipv6.ip6_rt_gc_expire, expire - (expire >> net->ipv6.ip6_rt_gc_elasticity));
}

void ip6_link_failure(sk_buff* skb)
{
    icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0);
    rt6_info* rt = skb_dst(skb) ? dst_rt6_info(skb_dst(skb)) : nullptr;
    if (!rt)
        return;
    rcu_read_guard r;
    // A cached clone concerns one destination, so removing it is enough and the route it came from
    // stays.
    if (rt->flags & RTF_CACHE) {
        rt6_remove_exception_rt(rt);
        return;
    }
    fib6_info* from = rcu_dereference(rt->from);
    // A failing default router affects many destinations. Overwriting the node's serial number
    // makes the cookies taken from it fail, so their holders look for a route again.
    if (from && (rt->flags & RTF_DEFAULT)) {
        fib6_node* fn = rcu_dereference(from->node);
        if (fn)
            WRITE_ONCE(fn->sernum, -1);
    }
}

neighbour* ip6_neigh_lookup(const in6_addr* gw, net_device* dev, sk_buff* skb, const void* daddr)
{
    const void* key = gw;
    // No gateway means the destination is on link; the packet's own destination comes before
    // daddr, which is used only without a packet.
    if (ipv6_addr_any(gw))
        key = skb ? static_cast<const void*>(&ipv6_hdr(skb)->daddr) : daddr;
    if (!key)
        return nullptr;
    neighbour* n = neigh_lookup(&nd_tbl, key, dev);
    if (n)
        return n;
    // Found or made, the caller holds a reference it releases.
    n = __neigh_create(&nd_tbl, key, dev, true);
    // Creation errors become null, so callers have one failure value to test.
    return IS_ERR(n) ? nullptr : n;
}

// ---- Reject handlers ----

int ip6_pkt_discard(sk_buff* skb) { return ip6_pkt_drop(skb, ICMPV6_NOROUTE, IPSTATS_MIB_INNOROUTES); }

int ip6_pkt_discard_out(struct net*, struct sock*, sk_buff* skb)
{
    // A locally sent packet may not have its output device set yet, and ip6_pkt_drop and the
    // ICMPv6 error work from skb->dev.
    skb->dev = skb_dst(skb)->device;
    return ip6_pkt_drop(skb, ICMPV6_NOROUTE, IPSTATS_MIB_OUTNOROUTES);
}

int ip6_pkt_prohibit(sk_buff* skb) { return ip6_pkt_drop(skb, ICMPV6_ADM_PROHIBITED, IPSTATS_MIB_INNOROUTES); }

int ip6_pkt_prohibit_out(struct net*, struct sock*, sk_buff* skb)
{
    skb->dev = skb_dst(skb)->device;
    return ip6_pkt_drop(skb, ICMPV6_ADM_PROHIBITED, IPSTATS_MIB_OUTNOROUTES);
}

int ip6_pkt_policy_failed(sk_buff* skb) { return ip6_pkt_drop(skb, ICMPV6_POLICY_FAIL, IPSTATS_MIB_INNOROUTES); }

int ip6_pkt_policy_failed_out(struct net*, struct sock*, sk_buff* skb)
{
    skb->dev = skb_dst(skb)->device;
    return ip6_pkt_drop(skb, ICMPV6_POLICY_FAIL, IPSTATS_MIB_OUTNOROUTES);
}

EXPORT_SYMBOL(ip6_dst_alloc);

}  // namespace orvek
