// Policy records: allocation and end of life, index generation, the
// selector match, the flow keys of packets, and the per-family operations.
#include "xfrm_policy_internal.h"

#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/flow.h>
#include <orvek/in_abi.h>
#include <orvek/inet_ecn.h>
#include <orvek/iphdr.h>
#include <orvek/ipv6.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/spinlock.h>
#include <orvek/xfrm_dst.h>

namespace orvek {

namespace {

constexpr unsigned int XFRM_AF_SLOTS = 11;  // families 0-10

constinit const xfrm_policy_afinfo* xfrm_policy_afinfo_table[XFRM_AF_SLOTS];
constinit const xfrm_if_cb* xfrm_if_cb_ptr;

void xfrm_policy_destroy_rcu(rcu_callback* head)
{
    kfree(owner_of<&xfrm_policy::rcu>(head));
}

}  // namespace

xfrm_policy* xfrm_policy_alloc(struct net* net, gfp_t gfp)
{
    auto* policy = static_cast<xfrm_policy*>(kzalloc(sizeof(xfrm_policy), gfp));
    if (!policy)
        return nullptr;
    policy->net = net;
    INIT_LIST_HEAD(&policy->walk.all_node);
    INIT_LIST_HEAD(&policy->inexact_node);
    INIT_HLIST_NODE(&policy->chain_node);
    INIT_HLIST_NODE(&policy->index_node);
    spin_lock_init(&policy->lock);
    refcount_set(&policy->refcnt, 1);
    skb_queue_head_init(&policy->hold_queue);
    timer_setup(&policy->timer, xfrm_policy_timer, 0);
    timer_setup(&policy->hold_timer, xfrm_policy_queue_process, 0);
    return policy;
}
EXPORT_SYMBOL(xfrm_policy_alloc);

namespace {

constexpr s64 XFRM_KM_TIMEOUT = 30;  // seconds until a soft-expired policy is looked at again

// Arms the lifetime timer `secs` from now, taking a reference for it when
// it was not pending.
void xfrm_policy_timer_arm(xfrm_policy* xp, s64 secs)
{
    unsigned long delay = secs > 21474835 ? 2147483646ul : static_cast<unsigned long>(secs) * HZ;
    if (!mod_timer(&xp->timer, jiffies + delay))
        xfrm_pol_hold(xp);
}

}  // namespace

// Runs with the reference its arming took: hard limits unlink and kill the
// policy with a hard notice, soft ones send a soft notice and look again
// after the key-manager timeout.
void xfrm_policy_timer(timer* t)
{
    xfrm_policy* xp = owner_of<&xfrm_policy::timer>(t);
    s64 now = xfrm_real_seconds();
    bool expire = false, warn = false;
    s64 next = 0x7fffffffffffffffll;
    int dir;
    {
        spin_bh_guard guard(&xp->lock);
        if (xp->walk.dead) {
            xfrm_pol_put(xp);
            return;
        }
        dir = int(xp->index & 7);
        s64 add = s64(xp->cur.add_time), use = xp->cur.use_time ? s64(xp->cur.use_time) : add;
        auto hard = [&](u64 limit, s64 base) {
            if (!limit || expire)
                return;
            s64 left = s64(limit) + base - now;
            if (left <= 0)
                expire = true;
            else
                next = min(next, left);
        };
        auto soft = [&](u64 limit, s64 base) {
            if (!limit)
                return;
            s64 left = s64(limit) + base - now;
            if (left <= 0) {
                warn = true;
                left = XFRM_KM_TIMEOUT;
            }
            next = min(next, left);
        };
        hard(xp->lifetime.hard_add_expires_seconds, add);
        hard(xp->lifetime.hard_use_expires_seconds, use);
        if (!expire) {
            soft(xp->lifetime.soft_add_expires_seconds, add);
            soft(xp->lifetime.soft_use_expires_seconds, use);
        }
    }
    // The notices go out without the policy's lock: a key manager may
    // take it.
    if (!expire) {
        if (warn)
            km_policy_expired(xp, dir, 0, 0);
        if (next != 0x7fffffffffffffffll)
            xfrm_policy_timer_arm(xp, next);
    }
    if (expire) {
        xfrm_policy* p;
        {
            spin_bh_guard guard(&xp->net->xfrm.policy_lock);
            p = __xfrm_policy_unlink(xp, dir);
        }
        if (p) {
            // The kill drops the tables' reference; ours keeps the record
            // alive for the notice.
            xfrm_pol_hold(xp);
            xfrm_policy_kill(xp);
            km_policy_expired(xp, dir, 1, 0);
            xfrm_pol_put(xp);
        }
    }
    xfrm_pol_put(xp);
}

void xfrm_policy_destroy(xfrm_policy* policy)
{
    BUG_ON(!policy->walk.dead);
    // Kill stopped both timers and dropped their references; one still
    // pending here would fire on freed memory.
    if (timer_delete(&policy->timer) || timer_delete(&policy->hold_timer))
        BUG();
    call_rcu(&policy->rcu, xfrm_policy_destroy_rcu);
}
EXPORT_SYMBOL(xfrm_policy_destroy);

// Generated indices advance by 8 and carry the direction in their low 3
// bits, so an index alone tells a lookup by index which table to search.
u32 xfrm_gen_index(struct net* net, int dir, u32 wanted)
{
    for (;;) {
        u32 idx;
        if (wanted) {
            idx = wanted;
            wanted = 0;
        } else {
            idx = net->xfrm.index_generator | u32(dir);
            net->xfrm.index_generator += 8;
        }
        if (idx == 0)
            idx = 8;
        bool found = false;
        for (xfrm_policy& p : hlist_entries<&xfrm_policy::index_node>(xfrm_policy_index_bucket(net, idx))) {
            if (p.index == idx) {
                found = true;
                break;
            }
        }
        if (!found)
            return idx;
    }
}

// ---- selector match ----

// The 16-bit values a selector's port tests compare with, in network order,
// from the 4-byte union of a flow key (destination port, source port; ICMP
// type, code; GRE key).
void xfrm_flow_port_values(u8 proto, const u8* uli, be16* dport, be16* sport)
{
    switch (proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
    case IPPROTO_UDPLITE:
    case IPPROTO_SCTP:
        memcpy(dport, uli, 2);
        memcpy(sport, uli + 2, 2);
        break;
    case IPPROTO_ICMP:
    case 58:  // ICMPv6
        *dport = cpu_to_be16(uli[1]);  // code
        *sport = cpu_to_be16(uli[0]);  // type
        break;
    case IPPROTO_GRE:
        memcpy(dport, uli + 2, 2);  // low half of the key
        memcpy(sport, uli, 2);      // high half
        break;
    case 135:  // mobility header: its type byte
        *dport = be16{};
        *sport = cpu_to_be16(uli[0]);
        break;
    default:
        *dport = *sport = be16{};
        break;
    }
}


namespace {

bool addr4_match(be32 a1, be32 a2, u8 prefixlen)
{
    if (prefixlen == 0)
        return true;
    if (prefixlen > 32)
        return false;
    return ((be32_to_cpu(a1) ^ be32_to_cpu(a2)) & (~0u << (32 - prefixlen))) == 0;
}

bool addr6_match(const xfrm_address_t* a1, const xfrm_address_t* a2, u8 prefixlen)
{
    if (prefixlen > 128)
        return false;
    unsigned int words = prefixlen >> 5, bits = prefixlen & 31;
    if (words && memcmp(a1->a6, a2->a6, words << 2))
        return false;
    if (bits) {
        u32 mask = ~0u << (32 - bits);
        if ((be32_to_cpu(a1->a6[words]) ^ be32_to_cpu(a2->a6[words])) & mask)
            return false;
    }
    return true;
}

bool xfrm_selector_ports_match(const xfrm_selector* sel, u8 proto, const u8* uli, int oif)
{
    be16 dport, sport;
    xfrm_flow_port_values(proto, uli, &dport, &sport);
    auto masked_differ = [](be16 a, be16 b, be16 mask) { return ((u16(a) ^ u16(b)) & u16(mask)) != 0; };
    return !masked_differ(dport, sel->dst_port, sel->dst_port_mask) &&
           !masked_differ(sport, sel->src_port, sel->src_port_mask) &&
           (proto == sel->proto || !sel->proto) && (oif == sel->ifindex || !sel->ifindex);
}

}  // namespace

bool xfrm_selector_match(const xfrm_selector* sel, const void* fl, unsigned short family)
{
    if (sel->family != AF_UNSPEC && sel->family != family)
        return false;
    if (family == AF_INET) {
        auto* fl4 = static_cast<const ipv4_flow*>(fl);
        return addr4_match(fl4->daddr, sel->dst_addr.a4, sel->dst_prefix_len) &&
               addr4_match(fl4->saddr, sel->src_addr.a4, sel->src_prefix_len) &&
               xfrm_selector_ports_match(sel, fl4->flowi4_proto, reinterpret_cast<const u8*>(&fl4->fl4_dport),
                                         fl4->flowi4_oif);
    }
    if (family == AF_INET6) {
        auto* fl6 = static_cast<const flowi6*>(fl);
        return addr6_match(reinterpret_cast<const xfrm_address_t*>(&fl6->daddr), &sel->dst_addr,
                           sel->dst_prefix_len) &&
               addr6_match(reinterpret_cast<const xfrm_address_t*>(&fl6->saddr), &sel->src_addr,
                           sel->src_prefix_len) &&
               xfrm_selector_ports_match(sel, fl6->flowi6_proto, reinterpret_cast<const u8*>(&fl6->fl6_dport),
                                         fl6->flowi6_oif);
    }
    return false;
}
EXPORT_SYMBOL(xfrm_selector_match);

bool xfrm_flow_view_of(const void* fl, u16 family, xfrm_flow_view* v)
{
    if (family == AF_INET) {
        auto* fl4 = static_cast<const ipv4_flow*>(fl);
        *v = {reinterpret_cast<const xfrm_address_t*>(&fl4->daddr), reinterpret_cast<const xfrm_address_t*>(&fl4->saddr),
              fl4->flowi4_proto, fl4->flowi4_oif, fl4->flowi4_mark, reinterpret_cast<const u8*>(&fl4->fl4_dport)};
        return true;
    }
    if (family == AF_INET6) {
        auto* fl6 = static_cast<const flowi6*>(fl);
        *v = {reinterpret_cast<const xfrm_address_t*>(&fl6->daddr), reinterpret_cast<const xfrm_address_t*>(&fl6->saddr),
              fl6->flowi6_proto, fl6->flowi6_oif, fl6->flowi6_mark, reinterpret_cast<const u8*>(&fl6->fl6_dport)};
        return true;
    }
    return false;
}

// ---- flow keys of packets ----

namespace {

// Whether `len` bytes at `off` from the network header can be read from the
// linear area: they lie before the data pointer, or pulling makes them
// linear. Pulling may move the head, so callers re-read the header pointer.
bool xfrm_decode_avail(sk_buff* skb, unsigned int off, unsigned int len)
{
    const u8* end = skb_network_header(skb) + off + len;
    if (end <= skb->data)
        return skb_network_header(skb) + off >= skb->head;
    return pskb_may_pull(skb, unsigned(end - skb->data));
}

int xfrm_decode_oif(const sk_buff* skb)
{
    const dst_entry* dst = skb_dst(skb);
    return dst && dst->device ? dst->device->ifindex : 0;
}

// The ports, ICMP type and code or GRE key of a transport header at `off`
// into the 4-byte union `uli` (destination port first).
void xfrm_decode_transport(sk_buff* skb, unsigned int off, u8 proto, u8* uli, int reverse)
{
    switch (proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
    case IPPROTO_UDPLITE:
    case IPPROTO_SCTP:
    case IPPROTO_DCCP:
        if (xfrm_decode_avail(skb, off, 4)) {
            const u8* th = skb_network_header(skb) + off;
            memcpy(reverse ? uli : uli + 2, th, 2);      // source port
            memcpy(reverse ? uli + 2 : uli, th + 2, 2);  // destination port
        }
        break;
    case IPPROTO_ICMP:
    case 58:  // ICMPv6
        if (xfrm_decode_avail(skb, off, 2))
            memcpy(uli, skb_network_header(skb) + off, 2);
        break;
    case IPPROTO_GRE:
        if (xfrm_decode_avail(skb, off, 12)) {
            const u8* gre = skb_network_header(skb) + off;
            u16 flags = u16(gre[0] << 8 | gre[1]);
            if (flags & 0x2000)
                memcpy(uli, gre + ((flags & 0x8000) ? 8 : 4), 4);
        }
        break;
    default:
        break;
    }
}

int decode_session4(sk_buff* skb, ipv4_flow* fl4, int reverse)
{
    int oif = xfrm_decode_oif(skb);
    // The header itself must be readable; a buffer too short for it has no
    // flow to describe.
    if (!xfrm_decode_avail(skb, 0, sizeof(iphdr)))
        return -EINVAL;
    iphdr iph;
    memcpy(&iph, skb_network_header(skb), sizeof(iph));
    *fl4 = {};
    fl4->flowi4_mark = skb->mark;
    fl4->flowi4_oif = reverse ? skb->iif : oif;
    fl4->flowi4_proto = iph.protocol;
    fl4->daddr = reverse ? iph.saddr : iph.daddr;
    fl4->saddr = reverse ? iph.daddr : iph.saddr;
    fl4->flowi4_tos = u8(iph.tos & ~INET_ECN_MASK);
    if (be16_to_cpu(iph.frag_off) & (IP_MF | IP_OFFSET))
        return 0;
    xfrm_decode_transport(skb, iph_ihl(&iph) * 4, iph.protocol, reinterpret_cast<u8*>(&fl4->fl4_dport), reverse);
    return 0;
}

int decode_session6(sk_buff* skb, flowi6* fl6, int reverse)
{
    unsigned int nhoff = IP6CB(skb)->nhoff;
    if (!nhoff)
        nhoff = offsetof(ipv6hdr, nexthdr);
    int oif = xfrm_decode_oif(skb);
    if (!xfrm_decode_avail(skb, 0, sizeof(ipv6hdr)) || !xfrm_decode_avail(skb, nhoff, 1))
        return -EINVAL;
    ipv6hdr hdr;
    memcpy(&hdr, skb_network_header(skb), sizeof(hdr));
    u8 nexthdr = skb_network_header(skb)[nhoff];
    *fl6 = {};
    fl6->flowi6_mark = skb->mark;
    fl6->flowi6_oif = reverse ? skb->iif : oif;
    fl6->daddr = reverse ? hdr.saddr : hdr.daddr;
    fl6->saddr = reverse ? hdr.daddr : hdr.saddr;
    u8* uli = reinterpret_cast<u8*>(&fl6->fl6_dport);
    unsigned int offset = sizeof(ipv6hdr);
    bool proto_only = false;
    while (xfrm_decode_avail(skb, offset, 2)) {
        const u8* nh = skb_network_header(skb) + offset;
        switch (nexthdr) {
        case NEXTHDR_FRAGMENT:
            // A fragment's ports may be in another fragment: the protocol
            // alone is known.
            proto_only = true;
            [[fallthrough]];
        case 0:   // hop-by-hop options
        case 43:  // routing
        case 60:  // destination options
            offset += (unsigned(nh[1]) + 1) * 8;
            nexthdr = nh[0];
            continue;
        case IPPROTO_TCP:
        case IPPROTO_UDP:
        case IPPROTO_DCCP:
        case IPPROTO_SCTP:
        case IPPROTO_UDPLITE:
        case 58:  // ICMPv6
        case IPPROTO_GRE:
            if (!proto_only)
                xfrm_decode_transport(skb, offset, nexthdr, uli, reverse);
            fl6->flowi6_proto = nexthdr;
            return 0;
        default:
            fl6->flowi6_proto = nexthdr;
            return 0;
        }
    }
    return 0;
}

}  // namespace

int __xfrm_decode_session(struct net*, sk_buff* skb, void* fl, u16 family, int reverse)
{
    switch (family) {
    case AF_INET:
        return decode_session4(skb, static_cast<ipv4_flow*>(fl), reverse);
    case AF_INET6:
        return decode_session6(skb, static_cast<flowi6*>(fl), reverse);
    default:
        return -EAFNOSUPPORT;
    }
}
EXPORT_SYMBOL(__xfrm_decode_session);

// ---- per-family operations ----

int xfrm_policy_register_afinfo(const xfrm_policy_afinfo* afinfo, int family)
{
    if (WARN_ON(family < 0 || unsigned(family) >= XFRM_AF_SLOTS))
        return -EAFNOSUPPORT;
    if (xfrm_policy_afinfo_table[family])
        return -EEXIST;
    // Bundle entries of the family get the shared bundle operations
    // wherever the family left a slot empty.
    if (dst_ops* ops = afinfo->dst_ops) {
        if (!ops->cache)
            ops->cache = xfrm_dst_cache;
        if (!ops->check)
            ops->check = xfrm_dst_check;
        if (!ops->default_advmss)
            ops->default_advmss = xfrm_default_advmss;
        if (!ops->mtu)
            ops->mtu = xfrm_mtu;
        if (!ops->negative_advice)
            ops->negative_advice = xfrm_negative_advice;
        if (!ops->link_failure)
            ops->link_failure = xfrm_link_failure;
        if (!ops->neigh_lookup)
            ops->neigh_lookup = xfrm_neigh_lookup;
        if (!ops->confirm_neigh)
            ops->confirm_neigh = xfrm_confirm_neigh;
    }
    rcu_assign_pointer(xfrm_policy_afinfo_table[family], afinfo);
    return 0;
}
EXPORT_SYMBOL(xfrm_policy_register_afinfo);

void xfrm_policy_unregister_afinfo(const xfrm_policy_afinfo* afinfo)
{
    for (auto& slot : xfrm_policy_afinfo_table) {
        if (slot == afinfo)
            RCU_INIT_POINTER(slot, static_cast<const xfrm_policy_afinfo*>(nullptr));
    }
    synchronize_rcu();
    if (dst_ops* ops = afinfo->dst_ops) {
        ops->cache = nullptr;
        ops->check = nullptr;
        ops->negative_advice = nullptr;
        ops->link_failure = nullptr;
    }
}
EXPORT_SYMBOL(xfrm_policy_unregister_afinfo);

const xfrm_policy_afinfo* xfrm_policy_get_afinfo(unsigned short family)
{
    if (family >= XFRM_AF_SLOTS)
        return nullptr;
    return rcu_dereference(xfrm_policy_afinfo_table[family]);
}

void xfrm_if_register_cb(const xfrm_if_cb* ifcb) { rcu_assign_pointer(xfrm_if_cb_ptr, ifcb); }
EXPORT_SYMBOL(xfrm_if_register_cb);

void xfrm_if_unregister_cb()
{
    RCU_INIT_POINTER(xfrm_if_cb_ptr, static_cast<const xfrm_if_cb*>(nullptr));
    synchronize_rcu();
}
EXPORT_SYMBOL(xfrm_if_unregister_cb);

const xfrm_if_cb* xfrm_if_get_cb() { return rcu_dereference(xfrm_if_cb_ptr); }

dst_entry* __xfrm_dst_lookup(int family, const xfrm_route_query* query)
{
    if (family < 0 || unsigned(family) >= XFRM_AF_SLOTS)
        return static_cast<dst_entry*>(ERR_PTR(-EAFNOSUPPORT));
    rcu_read_lock();
    const xfrm_policy_afinfo* afinfo = xfrm_policy_get_afinfo(u16(family));
    dst_entry* dst = afinfo ? afinfo->dst_lookup(query) : static_cast<dst_entry*>(ERR_PTR(-EAFNOSUPPORT));
    rcu_read_unlock();
    return dst;
}
EXPORT_SYMBOL(__xfrm_dst_lookup);

void xfrm_spd_getinfo(struct net* net, xfrm_spd_info* info)
{
    spin_bh_guard guard(&net->xfrm.policy_lock);
    const unsigned int* c = net->xfrm.policy_counts;
    *info = {c[0], c[1], c[2], c[3], c[4], c[5], net->xfrm.index_mask, xfrm_policy_hashmax};
}
EXPORT_SYMBOL(xfrm_spd_getinfo);

}  // namespace orvek
