// Route lookup: the table lookup with its nexthop scores and round robin, multipath selection and
// the multipath hash, the per-CPU clones handed to packets, and the input, output and simple
// lookups.
#include <orvek/addrconf.h>
#include <orvek/bottom_half.h>
#include <orvek/dst_metadata.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/flow_dissector.h>
#include <orvek/icmpv6.h>
#include <orvek/ip6_route.h>
#include <orvek/ip_tunnels.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jhash.h>
#include <orvek/l3mdev.h>
#include <orvek/lwtunnel.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/nexthop.h>
#include <orvek/route_abi.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>

#include "ip6_fib_internal.h"
#include "ip6_route_internal.h"

namespace orvek {

namespace {

// Failure scores stay below zero so that rt6_score_route can return them through the same int as a
// real score, which is 0 or 2. HARD rules the nexthop out, while DO_RR keeps it as a weak
// candidate and asks for round robin.
constexpr int RT6_NUD_FAIL_HARD = -3;
constexpr int RT6_NUD_FAIL_DO_RR = -1;
constexpr unsigned short ARPHRD_PIMREG = 779;

// ---- Nexthop objects: their IPv6 members ----

fib6_nh* nh_info_fib6(nexthop* nh)
{
    // A single nexthop object of another family yields null here, so callers of this and of
    // nexthop_fib6_nh have to allow for a null result.
    nexthop_single* nhi = rcu_dereference(nh->nhi);
    return nhi && nhi->family == AF_INET6 ? &nhi->nh6 : nullptr;
}

// The first IPv6 nexthop of an object (its own for a single).
fib6_nh* nexthop_fib6_nh(nexthop* nh)
{
    if (nh->is_group) {
        nh_grp_table* g = rcu_dereference(nh->nh_grp);
        // An empty group gives null. Otherwise the first entry stands for the whole group, even
        // when that entry is not IPv6 and the result is null.
        return g->num_nh ? nh_info_fib6(g->nh_entries[0].nh) : nullptr;
    }
    return nh_info_fib6(nh);
}

bool nh_is_multipath(nexthop* nh)
{
    return nh->is_group && rcu_dereference(nh->nh_grp)->is_multipath;
}

// ---- Scores ----

// The ND state of the gateway's entry on the device: -1 without an entry.
int gateway_nud_state(net_device* dev, const in6_addr* gw)
{
    // Without a hash table no neighbour can be looked up, so this counts as having no entry.
    if (!rcu_dereference(nd_tbl.hash_set))
        return -1;
    neighbour* n = neigh_lookup(&nd_tbl, gw, dev);
    if (!n)
        return -1;
    // The state is copied out before the reference is dropped, because the neighbour may go away
    // once it is released.
    int state = READ_ONCE(n->state);
    neigh_release(n);
    return state;
}

// Keeps "no entry yet" apart from "entry in an unusable state". The first may still turn out to be
// reachable and gives DO_RR, the second gives HARD. An entry whose state is 0 has no usable bit
// and so fails hard.
int rt6_check_neigh(const fib6_nh* nh)
{
    int state = gateway_nud_state(nh->nh_common.nhc_dev, &nh->nh_common.nhc_gw.ipv6);
    if (state < 0)
        return RT6_NUD_FAIL_DO_RR;
    return (state & NUD_USABLE) ? 0 : RT6_NUD_FAIL_HARD;
}

// Rates the device first and the gateway second. A matching device, or no requested one, gives 2,
// and another device gives 0. With RT6_LOOKUP_F_IFACE another device is a hard failure instead.
// For oif 3, a nexthop on device 3 scores 2 and one on device 5 scores 0, or -3 when strict.
int rt6_score_route(const fib6_nh* nh, u32 fib6_flags, int oif, int strict)
{
    int m = 0;
    const net_device* dev = nh->nh_common.nhc_dev;
    if (!oif || (dev && dev->ifindex == oif))
        m = 2;
    else if (strict & RT6_LOOKUP_F_IFACE)
        return RT6_NUD_FAIL_HARD;
    // The neighbour matters just for nexthops that have a gateway. On-link routes and
    // RTF_NONEXTHOP routes keep their device score, as there is no router whose reachability could
    // be judged.
    if ((strict & RT6_LOOKUP_F_REACHABLE) && !(fib6_flags & RTF_NONEXTHOP) && nh->nh_common.nhc_gw_family) {
        int n = rt6_check_neigh(nh);
        if (n < 0)
            return n;
    }
    return m;
}

// Scores one nexthop; true when it beat *mpri (which then holds its score).
bool find_match(fib6_nh* nh, u32 fib6_flags, int oif, int strict, int* mpri, bool* do_rr)
{
    u8 flags = nh->nh_common.nhc_flags;
    if (flags & RTNH_F_DEAD)
        return false;
    if (flags & RTNH_F_LINKDOWN) {
        const net_device* dev = nh->nh_common.nhc_dev;
        const inet6_dev* idev = dev ? __in6_dev_get(dev) : nullptr;
        // A nexthop with its link down is still scored when the caller ignores link state, or when
        // the device has IPv6 settings that do not ask to skip such routes. A device without IPv6
        // settings counts as skipping them.
        if (!(strict & RT6_LOOKUP_F_IGNORE_LINKSTATE) && !(idev && !idev->conf.ignore_routes_with_linkdown))
            return false;
    }
    int m = rt6_score_route(nh, fib6_flags, oif, strict);
    bool match_do_rr = false;
    // A missing neighbour entry becomes score 0, which still beats the starting -1 but loses to a
    // nexthop scoring 2. So an unresolved gateway gets chosen when nothing better turns up, and
    // rotation is then requested.
    if (m == RT6_NUD_FAIL_DO_RR) {
        match_do_rr = true;
        m = 0;
    } else if (m == RT6_NUD_FAIL_HARD) {
        return false;
    }
    // The comparison is strict, so the earlier of two equal nexthops wins. do_rr changes together
    // with the winner: after an unresolved one set it to true, a later nexthop with score 2 sets
    // it back to false.
    if (m > *mpri) {
        *do_rr = match_do_rr;
        *mpri = m;
        return true;
    }
    return false;
}

// Fills all four fields from the null entry, so callers can read flags, type and nexthop without a
// special case. "Not found" is recognised by comparing f6i with fib6_null_entry, not by testing
// for null.
void set_null(struct net* net, fib6_result* res)
{
    fib6_info* null = net->ipv6.fib6_null_entry;
    res->f6i = null;
    res->nh = null->fib6_nh;
    res->fib6_flags = null->flags;
    res->fib6_type = null->type;
}

// Scans routes from rt up to (excluding) nomatch; a route of another metric ends the scan and is
// remembered in *cont when cont is given.
void __find_rr_leaf(fib6_info* f6i, fib6_info* nomatch, u32 metric, fib6_result* res, fib6_info** cont,
                    int oif, int strict, bool* do_rr, int* mpri)
{
    for (; f6i && f6i != nomatch; f6i = rcu_dereference(f6i->next)) {
        // Routes are chained by metric, so the first differing metric marks the end of the
        // equal-cost run. The caller can resume from *cont if the run held nothing usable.
        if (cont && f6i->metric != metric) {
            *cont = f6i;
            return;
        }
        // An expired route may still be linked in the tree, and it must not win the lookup.
        if (fib6_check_expired(f6i))
            continue;
        if (f6i->nh) {
            // A blackhole object ends the scan at once without being scored, and replaces a
            // candidate found earlier in the run. The reject flag and type come from the object,
            // since the route's own flags and type may describe an ordinary route.
            if (nexthop_is_blackhole(f6i->nh)) {
                res->f6i = f6i;
                res->nh = nexthop_fib6_nh(f6i->nh);
                res->fib6_flags = f6i->flags | RTF_REJECT;
                res->fib6_type = RTN_BLACKHOLE;
                return;
            }
            // Each nexthop of the object competes through the shared *mpri, so the best one across
            // all routes scanned so far remains in res.
            nexthop_for_each_fib6_nh(f6i->nh, [&](fib6_nh* nh) {
                if (find_match(nh, f6i->flags, oif, strict, mpri, do_rr)) {
                    res->f6i = f6i;
                    res->nh = nh;
                    res->fib6_flags = f6i->flags;
                    res->fib6_type = f6i->type;
                }
            });
            continue;
        }
        if (find_match(f6i->fib6_nh, f6i->flags, oif, strict, mpri, do_rr)) {
            res->f6i = f6i;
            res->nh = f6i->fib6_nh;
            res->fib6_flags = f6i->flags;
            res->fib6_type = f6i->type;
        }
    }
}

// Scans the equal-metric run in a circle: from rr_head to the end, then from leaf up to rr_head.
// With routes A, B, C and the head at B, the order is B, C, A. Higher metrics are tried last, and
// just when the run gave no result.
void find_rr_leaf(fib6_node* fn, fib6_info* leaf, fib6_info* rr_head, int oif, int strict, bool* do_rr,
                  fib6_result* res)
{
    u32 metric = rr_head->metric;
    fib6_info* cont = nullptr;
    // One below the lowest accepted score, so that a nexthop scoring 0 can still win. The value is
    // carried through the three scans, so a later one has to beat what was found before.
    int mpri = -1;
    __find_rr_leaf(rr_head, nullptr, metric, res, &cont, oif, strict, do_rr, &mpri);
    __find_rr_leaf(leaf, rr_head, metric, res, &cont, oif, strict, do_rr, &mpri);
    if (res->f6i || !cont)
        return;
    // Passing no cont turns off the metric check, so this scan runs through all remaining metrics
    // to the end of the chain.
    __find_rr_leaf(cont, nullptr, metric, res, nullptr, oif, strict, do_rr, &mpri);
}

// Picks a route at one tree node, starting from the node's round-robin head, and advances that
// head when the winner's gateway was unresolved. On return res->f6i is non-null: it is either a
// route or the null entry.
void rt6_select(struct net* net, fib6_node* fn, int oif, fib6_result* res, int strict)
{
    fib6_info* leaf = rcu_dereference(fn->leaf);
    res->f6i = nullptr;
    if (!leaf || leaf == net->ipv6.fib6_null_entry)
        goto out;
    {
        fib6_info* rt0 = rcu_dereference(fn->rr_ptr);
        if (!rt0)
            rt0 = leaf;
        // A node that only borrows its routes from a more specific one has none of its own.
        int key_plen = rt0->src.plen ? rt0->src.plen : rt0->dst.plen;
        // The node's bit position must equal the prefix length of its route. A node at bit 48
        // whose leaf is a /64 route merely borrows it, and using it would match addresses outside
        // that /64.
        if (fn->bit != key_plen)
            goto out;
        bool do_rr = false;
        find_rr_leaf(fn, leaf, rt0, oif, strict, &do_rr, res);
        // Moving the head on lets the next lookup try another router of equal metric, so that an
        // unresolved one does not hold all traffic. After the last route of the metric the head
        // wraps round to leaf.
        if (do_rr) {
            fib6_info* next = rcu_dereference(rt0->next);
            if (!next || next->metric != rt0->metric)
                next = leaf;
            if (next != rt0) {
                // Readers follow rr_ptr under RCU alone, but changing it needs the table lock. The
                // node test under that lock keeps a route that is no longer attached to a node
                // from becoming the head.
                spin_bh_guard g(&leaf->table->lock);
                if (next->node)
                    rcu_assign_pointer(fn->rr_ptr, next);
            }
        }
    }
out:
    if (!res->f6i)
        set_null(net, res);
}

// ---- Multipath hash ----

// The layer-3 keys of a packet: an ICMPv6 error stands for the flow of the packet it quotes.
void ip6_multipath_l3_keys(const sk_buff* skb, flow_keys* keys, const flow_keys* flkeys)
{
    const ipv6hdr* outer = ipv6_hdr(skb);
    ipv6hdr inner_buf;
    const ipv6hdr* key_iph = outer;
    // Types 1 to 4 are the ICMPv6 errors, and the quoted packet starts after their 8-byte header.
    // Hashing the quoted header ties the error to its flow. If either copy fails on a short
    // packet, the outer header is used.
    if (outer->nexthdr == IPPROTO_ICMPV6) {
        u8 type;
        int off = skb_network_offset(skb) + int(sizeof(ipv6hdr));
        if (!skb_copy_bits(skb, off, &type, 1) && type >= 1 && type <= 4 &&
            !skb_copy_bits(skb, off + 8, &inner_buf, sizeof(inner_buf))) {
            key_iph = &inner_buf;
            goto out;
        }
    }
    // Keys dissected earlier save parsing the header again. They are considered after the ICMPv6
    // check, because they would describe the error packet and not the flow it quotes.
    if (flkeys) {
        keys->addrs.v6addrs.src = flkeys->addrs.v6addrs.src;
        keys->addrs.v6addrs.dst = flkeys->addrs.v6addrs.dst;
        keys->tags.flow_label = flkeys->tags.flow_label;
        keys->basic.ip_proto = flkeys->basic.ip_proto;
        return;
    }
out:
    keys->addrs.v6addrs.src = key_iph->saddr;
    keys->addrs.v6addrs.dst = key_iph->daddr;
    keys->tags.flow_label = be32_to_cpu(ipv6_hdr_flowlabel(key_iph));
    keys->basic.ip_proto = key_iph->nexthdr;
}

// Keeps the low 20 bits, which are the flow label, and drops the traffic class above them. A
// host-order value of 0x02012345 gives 0x12345.
u32 flow_label_of(const flowi6* fl6) { return be32_to_cpu(fl6->flowlabel) & 0xfffff; }

// The layer-3 keys of a flow: addresses, flow label and protocol.
void flow_l3_keys(const flowi6* fl6, flow_keys* keys)
{
    keys->addrs.v6addrs.src = fl6->saddr;
    keys->addrs.v6addrs.dst = fl6->daddr;
    keys->tags.flow_label = flow_label_of(fl6);
    keys->basic.ip_proto = fl6->flowi6_proto;
}

// Hashes the chosen outer fields of a flow when there is no packet. Unselected fields stay zero,
// so flows differing just in those get the same hash: with fields 0x03, ports and protocol have no
// effect.
u32 hash_fields_flow(const flowi6* fl6, u32 fields)
{
    flow_keys k = {};
    k.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
    if (fields & 0x01)
        k.addrs.v6addrs.src = fl6->saddr;
    if (fields & 0x02)
        k.addrs.v6addrs.dst = fl6->daddr;
    if (fields & 0x04)
        k.basic.ip_proto = fl6->flowi6_proto;
    if (fields & 0x08)
        k.tags.flow_label = flow_label_of(fl6);
    if (fields & 0x10)
        k.ports.src = fl6->fl6_sport;
    if (fields & 0x20)
        k.ports.dst = fl6->fl6_dport;
    return flow_hash_from_keys(&k);
}

// The selected fields of dissected keys: outer bits 0x01-0x20, inner bits 0x40-0x800.
u32 hash_fields_keys(const flow_keys* keys, u32 fields, bool inner)
{
    // The inner bits are the outer ones shifted left by six, so one routine serves both headers.
    // With fields 0x41, the outer call hashes the outer source address and the inner call the
    // inner one.
    u32 src = inner ? 0x40 : 0x01, dst = inner ? 0x80 : 0x02, proto = inner ? 0x100 : 0x04;
    u32 label = inner ? 0x200 : 0x08, sport = inner ? 0x400 : 0x10, dport = inner ? 0x800 : 0x20;
    flow_keys h = {};
    // Source and destination are copied by address family, since IPv4 and IPv6 addresses share
    // storage in the keys. With any other address type just protocol and ports can take part, and
    // the flow label is used for IPv6 alone.
    if (keys->control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
        h.control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
        if (fields & src)
            h.addrs.v4addrs.src = keys->addrs.v4addrs.src;
        if (fields & dst)
            h.addrs.v4addrs.dst = keys->addrs.v4addrs.dst;
    } else if (keys->control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS) {
        h.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
        if (fields & src)
            h.addrs.v6addrs.src = keys->addrs.v6addrs.src;
        if (fields & dst)
            h.addrs.v6addrs.dst = keys->addrs.v6addrs.dst;
        if (fields & label)
            h.tags.flow_label = keys->tags.flow_label;
    }
    if (fields & proto)
        h.basic.ip_proto = keys->basic.ip_proto;
    if (fields & sport)
        h.ports.src = keys->ports.src;
    if (fields & dport)
        h.ports.dst = keys->ports.dst;
    return flow_hash_from_keys(&h);
}

// Builds the hash from the fields set in the sysctl: one part for the outer header, one for the
// encapsulated one, then both mixed together. Without a packet there is no inner header to read,
// so just the outer fields count.
u32 rt6_multipath_custom_hash(const struct net* net, const flowi6* fl6, const sk_buff* skb)
{
    u32 fields = READ_ONCE(net->ipv6.sysctl_multipath_hash_fields);
    bool outer_set = fields & 0x3f;
    if (!skb)
        return outer_set ? hash_fields_flow(fl6, fields) : 0;
    u32 outer = 0;
    // Without outer fields there is no outer dissection to rule an inner part out: the inner
    // dissection itself must then find the encapsulation.
    bool has_inner = !outer_set;
    if (outer_set) {
        flow_keys keys;
        // Stopping at the encapsulation keeps these keys those of the outer header. The flag it
        // leaves behind tells whether a second, deeper dissection is worth doing.
        skb_flow_dissect_flow_keys(skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
        has_inner = keys.control.flags & FLOW_DIS_ENCAPSULATION;
        outer = hash_fields_keys(&keys, fields, false);
    }
    u32 inner = 0;
    if (has_inner && (fields & 0xfc0)) {
        flow_keys keys;
        skb_flow_dissect_flow_keys(skb, &keys, 0);
        // Without encapsulation the dissected keys are the outer ones, and hashing them as inner
        // fields would be wrong, so inner stays 0.
        if (keys.control.flags & FLOW_DIS_ENCAPSULATION)
            inner = hash_fields_keys(&keys, fields, true);
    }
    const u32 words[2] = {outer, inner};
    return jhash2(words, 2, 0);
}

}  // namespace

// Turns a packet or a flow into the value that picks a multipath member. Policy 0 uses the layer-3
// keys, 1 adds ports in place of the flow label, 2 prefers the inner addresses of a tunnel, and 3
// takes the configured fields. An unknown policy gives 0, which puts all flows on one path.
u32 rt6_multipath_hash(const struct net* net, const flowi6* fl6, const sk_buff* skb, void* flkeys_arg)
{
    auto* flkeys = static_cast<flow_keys*>(flkeys_arg);
    // Zeroed so that fields a policy does not fill add the same to the hash for every packet of a
    // flow.
    flow_keys hash_keys = {};
    u32 mhash = 0;
    switch (READ_ONCE(net->ipv6.sysctl_multipath_hash_policy)) {
    case 0:
        hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
        if (skb) {
            ip6_multipath_l3_keys(skb, &hash_keys, flkeys);
        } else {
            flow_l3_keys(fl6, &hash_keys);
        }
        mhash = flow_hash_from_keys(&hash_keys);
        break;
    case 1:
        hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
        if (skb) {
            // A layer-4 hash already stored in the packet is reused, shifted like the common exit
            // below so that the result has the same range.
            if (skb->l4_hash)
                return skb->hash >> 1;
            flow_keys keys;
            if (!flkeys) {
                skb_flow_dissect_flow_keys(skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
                flkeys = &keys;
            }
            hash_keys.addrs.v6addrs.src = flkeys->addrs.v6addrs.src;
            hash_keys.addrs.v6addrs.dst = flkeys->addrs.v6addrs.dst;
            hash_keys.ports = flkeys->ports;
            hash_keys.basic.ip_proto = flkeys->basic.ip_proto;
        } else {
            hash_keys.addrs.v6addrs.src = fl6->saddr;
            hash_keys.addrs.v6addrs.dst = fl6->daddr;
            hash_keys.ports.src = fl6->fl6_sport;
            hash_keys.ports.dst = fl6->fl6_dport;
            hash_keys.basic.ip_proto = fl6->flowi6_proto;
        }
        mhash = flow_hash_from_keys(&hash_keys);
        break;
    case 2:
        if (skb) {
            flow_keys keys;
            if (!flkeys) {
                // No stop flag here: the dissector goes on into the encapsulated packet, so the
                // addresses are the inner ones if there are any.
                skb_flow_dissect_flow_keys(skb, &keys, 0);
                flkeys = &keys;
            }
            if (flkeys->control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
                hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
                hash_keys.addrs.v4addrs.src = flkeys->addrs.v4addrs.src;
                hash_keys.addrs.v4addrs.dst = flkeys->addrs.v4addrs.dst;
            } else if (flkeys->control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS) {
                hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
                hash_keys.addrs.v6addrs.src = flkeys->addrs.v6addrs.src;
                hash_keys.addrs.v6addrs.dst = flkeys->addrs.v6addrs.dst;
                hash_keys.tags.flow_label = flkeys->tags.flow_label;
                hash_keys.basic.ip_proto = flkeys->basic.ip_proto;
            } else {
                hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
                // With no usable addresses from the dissector, the packet's own header is read.
                // Passing nullptr keeps the unusable dissected keys out.
                ip6_multipath_l3_keys(skb, &hash_keys, nullptr);
            }
        } else {
            hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
            flow_l3_keys(fl6, &hash_keys);
        }
        mhash = flow_hash_from_keys(&hash_keys);
        break;
    case 3:
        mhash = rt6_multipath_custom_hash(net, fl6, skb);
        break;
    default:
        break;
    }
    // The shift leaves 31 bits, so the value stays non-negative when cast to int for comparison
    // with the nexthops' upper bounds: 0xffffffff becomes 0x7fffffff.
    return mhash >> 1;
}

// Starts at the most specific node and backs up towards the root until rt6_select finds a route.
// If the whole walk fails while reachability was required, it is repeated once without that
// demand. The return value is 0 in either case, so failure shows as the null entry in res.
int fib6_table_lookup(struct net* net, fib6_table* table, int oif, flowi6* fl6, fib6_result* res, int strict)
{
    fib6_node* fn = fib6_node_lookup(&table->root, &fl6->daddr, &fl6->saddr);
    fib6_node* saved_fn = fn;
    for (;;) {
        rt6_select(net, fn, oif, res, strict);
        if (res->f6i != net->ipv6.fib6_null_entry)
            break;
        fn = fib6_backtrack(fn, &fl6->saddr);
        if (fn)
            continue;
        if (strict & RT6_LOOKUP_F_REACHABLE) {
            // Nothing reachable: take what there is.
            strict &= ~RT6_LOOKUP_F_REACHABLE;
            // The second walk starts from the most specific node again, so a longer prefix with an
            // unresponsive router is still preferred over a shorter one. Clearing the flag first
            // is what keeps the loop from running forever.
            fn = saved_fn;
            continue;
        }
        break;
    }
    return 0;
}

// Replaces the route or nexthop in res by the member the flow hash selects. Whenever no member can
// be chosen, it returns with the earlier match in place, so res stays usable.
void fib6_select_path(const struct net* net, fib6_result* res, flowi6* fl6, int oif, bool have_oif_match,
                      const sk_buff* skb, int strict)
{
    fib6_info* match = res->f6i;
    // A plain route without siblings has nothing to choose from, and one already matched by its
    // output device must not be moved to a sibling on another device.
    if (!match->nh && (!match->sibling_count || have_oif_match))
        return;
    if (match->nh && have_oif_match && res->nh)
        return;
    if (skb)
        IP6CB(skb)->flags |= IP6SKB_MULTIPATH;
    // Zero in mp_hash means "not computed yet", so a value the caller has set, such as the one for
    // ICMPv6 errors in ip6_route_input, is kept.
    if (!fl6->mp_hash && (!match->nh || nh_is_multipath(match->nh)))
        fl6->mp_hash = rt6_multipath_hash(net, fl6, skb, nullptr);
    if (match->nh) {
        nexthop* sel = nexthop_select_path(match->nh, int(fl6->mp_hash));
        if (!sel)
            return;
        nexthop_single* nhi = rcu_dereference(sel->nhi);
        // A rejecting member turns the result into a blackhole although the route itself may be an
        // ordinary one.
        if (nhi->reject_nh) {
            res->fib6_type = RTN_BLACKHOLE;
            res->fib6_flags |= RTF_REJECT;
        }
        res->nh = &nhi->nh6;
        return;
    }
    // The first multipath member of the node with match's metric.
    fib6_node* fn = rcu_dereference(match->node);
    fib6_info* first = nullptr;
    // The bounds are checked from the first member on, so the walk has to begin there and not at
    // match, which may be any sibling. A match no longer attached to a node starts the search at
    // itself.
    for (fib6_info* f = fn ? rcu_dereference(fn->leaf) : match; f; f = rcu_dereference(f->next)) {
        if (f->metric == match->metric && rt6_qualify_for_ecmp(f)) {
            first = f;
            break;
        }
    }
    if (!first)
        return;
    int hash = int(fl6->mp_hash);
    fib6_info* cand = nullptr;
    // Each member owns the hashes up to its upper bound, and the first bound not below the hash
    // wins. With bounds 0x3fffffff and 0x7fffffff, a hash of 0x50000000 skips the first member and
    // takes the second.
    if (hash <= atomic_read(&first->fib6_nh->nh_common.nhc_upper_bound)) {
        cand = first;
    } else {
        fib6_info* sibling;
        list_for_each_entry_rcu(sibling, &first->siblings, siblings) {
            if (hash > atomic_read(&sibling->fib6_nh->nh_common.nhc_upper_bound))
                continue;
            cand = sibling;
            break;
        }
    }
    if (!cand)
        return;
    // The hash knows nothing about devices or neighbours. If the chosen member fails the caller's
    // demands, the route that was found by score is kept.
    if (rt6_score_route(cand->fib6_nh, cand->flags, oif, strict) < 0)
        return;
    res->f6i = cand;
    res->nh = cand->fib6_nh;
    res->fib6_flags = cand->flags;
    res->fib6_type = cand->type;
}

namespace {

// The per-CPU clone of the nexthop, made when missing (bottom halves disabled).
rt6_info* rt6_get_pcpu_route(struct net* net, const fib6_result* res)
{
    rt6_info** slot = res->nh->pcpu_routes;
    if (!slot)
        return nullptr;
    rt6_info* prev = READ_ONCE(*slot);
    // Clones with sernum 0 come from routes without a nexthop object and skip this check. For the
    // others, a changed namespace counter means the clone may show an outdated nexthop.
    if (prev && prev->sernum && prev->sernum != atomic_read(&net->ipv6.fib6_sernum)) {
        // Made before a nexthop-object change: replace it.
        if (cmpxchg(slot, prev, static_cast<rt6_info*>(nullptr)) == prev) {
            dst_dev_put(&prev->dst);
            dst_release(&prev->dst);
        }
        prev = nullptr;
    }
    return prev;
}

// Builds a clone and places it in this CPU's slot. It expects rt6_get_pcpu_route to have found the
// slot empty, with bottom halves disabled across both calls. Null means that there is no slot, the
// route is being freed, or allocation failed.
rt6_info* rt6_make_pcpu_route(struct net* net, const fib6_result* res)
{
    fib6_info* f6i = res->f6i;
    rt6_info** slot = res->nh->pcpu_routes;
    if (!slot)
        return nullptr;
    // The route was found under RCU and its last reference may already be gone, so taking one can
    // fail. The reference is given back if no clone can be allocated.
    if (!fib6_info_hold_safe(f6i))
        return nullptr;
    net_device* dev = ip6_rt_get_dev_rcu(res);
    u16 flags = DST_FLAG_NOCOUNT | (f6i->dst_nopolicy ? 0x0004 : 0);
    rt6_info* pcpu_rt = ip6_dst_alloc(dev_net(dev), dev, flags);
    if (!pcpu_rt) {
        fib6_info_release(f6i);
        return nullptr;
    }
    ip6_rt_copy_init(pcpu_rt, res);
    pcpu_rt->flags |= RTF_PCPU;
    if (f6i->nh)
        pcpu_rt->sernum = atomic_read(&net->ipv6.fib6_sernum);
    // The slot should still be empty, as nothing else on this CPU may fill it between the two
    // calls. The warning reports a broken calling rule.
    rt6_info* prev = cmpxchg(slot, static_cast<rt6_info*>(nullptr), pcpu_rt);
    WARN_ON_ONCE(prev);
    // Checked after the clone is in the slot, so that a removal starting meanwhile is noticed. The
    // exchange hands the pointer to one side alone, so the route reference is dropped once.
    if (f6i->destroying) {
        // The route is going away: the clone must not keep it alive.
        fib6_info* from = xchg(&pcpu_rt->from, static_cast<fib6_info*>(nullptr));
        fib6_info_release(from);
    }
    return pcpu_rt;
}

rt6_info* null_held(struct net* net)
{
    rt6_info* rt = net->ipv6.ip6_null_entry;
    dst_hold(&rt->dst);
    return rt;
}

}  // namespace

// The main lookup: find the route, choose the path, then return an entry for it. A cached entry
// for this destination comes first, then a private one for known-nexthop flows, then the per-CPU
// clone. Failures give the null entry and not a null pointer.
rt6_info* ip6_pol_route(struct net* net, fib6_table* table, int oif, flowi6* fl6, const sk_buff* skb, int flags)
{
    fib6_result res = {};
    rt6_info* rt = nullptr;
    // Reachability is demanded when the namespace does not forward, so a host prefers routers that
    // answer. A forwarding node uses its routes without checking neighbours first.
    int strict = flags & (RT6_LOOKUP_F_IFACE | RT6_LOOKUP_F_IGNORE_LINKSTATE);
    if (!READ_ONCE(net->ipv6.devconf_all->forwarding))
        strict |= RT6_LOOKUP_F_REACHABLE;

    rcu_read_lock();
    fib6_table_lookup(net, table, oif, fl6, &res, strict);
    if (res.f6i == net->ipv6.fib6_null_entry) {
        rt = net->ipv6.ip6_null_entry;
        goto out;
    }
    {
        // flowi6_iif is the loopback index for flows from ip6_route_output_flags, so the match on
        // the output device can apply to them. It stops multipath selection from leaving the
        // device the caller asked for.
        bool have_oif_match = fl6->flowi6_iif == LOOPBACK_IFINDEX && res.nh && res.nh->nh_common.nhc_dev &&
                              res.nh->nh_common.nhc_dev->ifindex == oif;
        fib6_select_path(net, &res, fl6, oif, have_oif_match, skb, strict);
    }
    rt = rt6_find_cached_rt(&res, &fl6->daddr, &fl6->saddr);
    if (rt)
        goto out;
    if ((fl6->flowi6_flags & FLOWI_FLAG_KNOWN_NH) && !res.nh->nh_common.nhc_gw_family) {
        // The caller resolves the neighbour itself: a private host entry for this destination.
        rt6_info* uncached = ip6_rt_cache_alloc(&res, &fl6->daddr, nullptr);
        if (uncached) {
            // This entry is returned with a reference even under RT6_LOOKUP_F_DST_NOREF. The list
            // sets it apart, which is why ip6_route_output_flags tests uncached_owner before
            // taking another one.
            rt6_uncached_list_add(uncached);
            rcu_read_unlock();
            return uncached;
        }
        rt = net->ipv6.ip6_null_entry;
        goto out;
    }
    // With bottom halves off, the task stays on its CPU and no softirq can fill the slot between
    // the check and the creation.
    local_bh_disable();
    rt = rt6_get_pcpu_route(net, &res);
    if (!rt)
        rt = rt6_make_pcpu_route(net, &res);
    local_bh_enable();
    if (!rt)
        rt = net->ipv6.ip6_null_entry;
out:
    // With RT6_LOOKUP_F_DST_NOREF the entry is merely borrowed: the caller must be inside its own
    // RCU read section, as the one here ends before the return.
    if (!(flags & RT6_LOOKUP_F_DST_NOREF))
        ip6_hold_safe(net, &rt);
    rcu_read_unlock();
    return rt;
}

rt6_info* ip6_pol_route_input(struct net* net, fib6_table* table, flowi6* fl6, const sk_buff* skb, int flags)
{
    return ip6_pol_route(net, table, fl6->flowi6_iif, fl6, skb, flags);
}

rt6_info* ip6_pol_route_output(struct net* net, fib6_table* table, flowi6* fl6, const sk_buff* skb, int flags)
{
    return ip6_pol_route(net, table, fl6->flowi6_oif, fl6, skb, flags);
}

namespace {

// With an output device given, the device alone decides and the source address is not looked at.
// Otherwise the nexthop matches if saddr is an address found for its device.
bool __rt6_device_match_nh(struct net* net, const fib6_nh* nh, const in6_addr* saddr, int oif, int flags)
{
    if (nh->nh_common.nhc_flags & RTNH_F_DEAD)
        return false;
    const net_device* dev = nh->nh_common.nhc_dev;
    if (oif)
        return dev && dev->ifindex == oif;
    return ipv6_chk_addr(net, saddr, dev, flags & RT6_LOOKUP_F_IFACE);
}

// The leaf's blackhole object makes the result a blackhole route.
void rt6_device_match_blackhole(fib6_result* res, fib6_info* f6i)
{
    res->f6i = f6i;
    res->nh = nexthop_fib6_nh(f6i->nh);
    res->fib6_flags = f6i->flags | RTF_REJECT;
    res->fib6_type = RTN_BLACKHOLE;
}

// Starts at the leaf in res->f6i and looks for a nexthop fitting the output device or source
// address. Without a fit it falls back to the leaf itself, unless the caller insists on the
// device. Unlike find_match, it ignores scores and neighbours.
void rt6_device_match(struct net* net, fib6_result* res, const in6_addr* saddr, int oif, int flags)
{
    fib6_info* f6i = res->f6i;
    // With neither a device nor a source address there is nothing to match, so the leaf is taken
    // unless its nexthop is dead.
    if (!oif && ipv6_addr_any(saddr)) {
        if (f6i->nh) {
            fib6_nh* nh = nexthop_fib6_nh(f6i->nh);
            if (nexthop_is_blackhole(f6i->nh)) {
                rt6_device_match_blackhole(res, f6i);
                return;
            }
            if (nh && !(nh->nh_common.nhc_flags & RTNH_F_DEAD)) {
                res->nh = nh;
                res->fib6_flags = f6i->flags;
                res->fib6_type = f6i->type;
                return;
            }
        } else if (!(f6i->fib6_nh->nh_common.nhc_flags & RTNH_F_DEAD)) {
            res->nh = f6i->fib6_nh;
            res->fib6_flags = f6i->flags;
            res->fib6_type = f6i->type;
            return;
        }
        set_null(net, res);
        return;
    }
    for (fib6_info* spf6i = f6i; spf6i; spf6i = rcu_dereference(spf6i->next)) {
        fib6_nh* found = nullptr;
        if (spf6i->nh) {
            // A blackhole object is no path through a device.
            if (!nexthop_is_blackhole(spf6i->nh))
                found = nexthop_find_fib6_nh(
                    spf6i->nh, [&](fib6_nh* nh) { return __rt6_device_match_nh(net, nh, saddr, oif, flags); });
        } else if (__rt6_device_match_nh(net, spf6i->fib6_nh, saddr, oif, flags)) {
            found = spf6i->fib6_nh;
        }
        if (found) {
            res->f6i = spf6i;
            res->nh = found;
            res->fib6_flags = spf6i->flags;
            res->fib6_type = spf6i->type;
            return;
        }
    }
    // A strict caller must not get a route through another device, so the fallback to the leaf is
    // closed to it.
    if (oif && (flags & RT6_LOOKUP_F_IFACE)) {
        set_null(net, res);
        return;
    }
    if (f6i->nh && nexthop_is_blackhole(f6i->nh)) {
        rt6_device_match_blackhole(res, f6i);
        return;
    }
    fib6_nh* nh = f6i->nh ? nexthop_fib6_nh(f6i->nh) : f6i->fib6_nh;
    if (!nh || (nh->nh_common.nhc_flags & RTNH_F_DEAD)) {
        set_null(net, res);
        return;
    }
    res->nh = nh;
    res->fib6_flags = f6i->flags;
    res->fib6_type = f6i->type;
}

}  // namespace

// The simple lookup behind ip6_route_lookup and rt6_lookup: no scores, no round robin and no
// per-CPU clones. Its entry does not depend on the caller's RCU section, unlike a borrowed one
// from ip6_pol_route.
rt6_info* ip6_pol_route_lookup(struct net* net, fib6_table* table, flowi6* fl6, const sk_buff* skb, int flags)
{
    fib6_result res = {};
    rt6_info* rt;
    rcu_read_lock();
    fib6_node* fn = fib6_node_lookup(&table->root, &fl6->daddr, &fl6->saddr);
    for (;;) {
        res.f6i = rcu_dereference(fn->leaf);
        if (!res.f6i)
            set_null(net, &res);
        else
            rt6_device_match(net, &res, &fl6->saddr, fl6->flowi6_oif, flags);
        if (res.f6i != net->ipv6.fib6_null_entry)
            break;
        fn = fib6_backtrack(fn, &fl6->saddr);
        if (!fn) {
            rt = null_held(net);
            rcu_read_unlock();
            return rt;
        }
    }
    // A rejecting route has no path to select and no cached entry worth searching, so it goes
    // straight to building an entry that carries the error.
    if (!(res.fib6_flags & RTF_REJECT)) {
        // A given output device counts as already matched, so the device choice made above is not
        // undone by the hash.
        fib6_select_path(net, &res, fl6, fl6->flowi6_oif, fl6->flowi6_oif != 0, skb, flags);
        rt = rt6_find_cached_rt(&res, &fl6->daddr, &fl6->saddr);
        if (rt) {
            if (ip6_hold_safe(net, &rt))
                dst_use_noref(&rt->dst, jiffies);
            rcu_read_unlock();
            return rt;
        }
    }
    rt = ip6_create_rt_rcu(&res);
    rcu_read_unlock();
    return rt;
}

dst_entry* ip6_route_lookup(struct net* net, flowi6* fl6, const sk_buff* skb, int flags)
{
    return fib6_rule_lookup(net, fl6, skb, flags, ip6_pol_route_lookup);
}

// Returns null for a lookup that ends in an error route, after dropping its reference. On success
// the caller owns the reference and must release it.
rt6_info* rt6_lookup(struct net* net, const in6_addr* daddr, const in6_addr* saddr, int oif, const sk_buff* skb,
                     int strict)
{
    flowi6 fl6 = {};
    fl6.flowi6_oif = oif;
    fl6.daddr = *daddr;
    int flags = strict ? RT6_LOOKUP_F_IFACE : 0;
    if (saddr) {
        fl6.saddr = *saddr;
        flags |= RT6_LOOKUP_F_HAS_SADDR;
    }
    dst_entry* dst = fib6_rule_lookup(net, &fl6, skb, flags, ip6_pol_route_lookup);
    if (dst->route_error == 0)
        return dst_rt6_info(dst);
    dst_release(dst);
    return nullptr;
}

namespace {

// These destinations have a meaning tied to an interface: the same link-local address can exist on
// several links. Without the strict flag a route through a different device could be chosen.
bool needs_strict_iface(const in6_addr* daddr)
{
    return ipv6_addr_is_multicast(daddr) || ipv6_addr_linklocal(daddr) || ipv6_addr_loopback(daddr);
}

}  // namespace

dst_entry* ip6_route_input_lookup(struct net* net, net_device* dev, flowi6* fl6, const sk_buff* skb, int flags)
{
    if (needs_strict_iface(&fl6->daddr) && dev->type != ARPHRD_PIMREG)
        flags |= RT6_LOOKUP_F_IFACE;
    return fib6_rule_lookup(net, fl6, skb, flags, ip6_pol_route_input);
}

// Builds the flow from the packet header, looks up the route and attaches it to the packet without
// a reference. The caller has to keep the RCU read section open for as long as the packet uses the
// entry.
void ip6_route_input(sk_buff* skb)
{
    const ipv6hdr* iph = ipv6_hdr(skb);
    net_device* dev = skb->dev;
    struct net* net = dev_net(dev);
    flowi6 fl6 = {};
    fl6.flowi6_iif = dev->ifindex;
    fl6.daddr = iph->daddr;
    fl6.saddr = iph->saddr;
    fl6.flowlabel = ip6_flowinfo(iph);
    fl6.flowi6_mark = skb->mark;
    fl6.flowi6_proto = iph->nexthdr;
    const ip_tunnel_info* tun_info = skb_tunnel_info(skb);
    // Tunnel data marked for transmission describes an encapsulation still to be done, so the key
    // is taken just from a packet that arrived through a tunnel.
    if (tun_info && !(tun_info->mode & IP_TUNNEL_INFO_TX))
        fl6.flowi6_tun_id = tun_info->key.tun_id;

    flow_keys keys, *flkeys = nullptr;
    // Dissecting costs time, so it is done when some rule needs ports or the protocol behind
    // extension headers. In that case flowi6_proto no longer has to equal the header's nexthdr.
    if (net->ipv6.fib6_rules_require_fldissect) {
        skb_flow_dissect_flow_keys(skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
        fl6.fl6_sport = keys.ports.src;
        fl6.fl6_dport = keys.ports.dst;
        fl6.flowi6_proto = keys.basic.ip_proto;
        flkeys = &keys;
    }
    // Set early so that fib6_select_path finds a hash and the error follows the path of the flow
    // it quotes. Other packets are hashed later, if the route turns out to have several paths.
    if (iph->nexthdr == IPPROTO_ICMPV6)
        fl6.mp_hash = rt6_multipath_hash(net, &fl6, skb, flkeys);
    // The old entry has to be released before the new borrowed one overwrites the pointer.
    skb_dst_drop(skb);
    int flags = RT6_LOOKUP_F_HAS_SADDR | RT6_LOOKUP_F_DST_NOREF;
    if (needs_strict_iface(&fl6.daddr) && dev->type != ARPHRD_PIMREG)
        flags |= RT6_LOOKUP_F_IFACE;
    skb_dst_set_noref(skb, fib6_rule_lookup(net, &fl6, skb, flags, ip6_pol_route_input));
}

// Looks up a route for locally sent traffic and returns it with a reference. It sets flowi6_iif in
// the caller's flow as a side effect. Link-scope destinations first go to the l3mdev lookup, whose
// entry is returned as it is.
dst_entry* ip6_route_output_flags(struct net* net, const struct sock* sk, flowi6* fl6, int flags)
{
    if (ipv6_addr_is_multicast(&fl6->daddr) || ipv6_addr_linklocal(&fl6->daddr)) {
        dst_entry* dst = l3mdev_link_scope_lookup(net, fl6);
        if (dst)
            return dst;
    }
    fl6->flowi6_iif = LOOPBACK_IFINDEX;
    flags |= RT6_LOOKUP_F_DST_NOREF;
    bool any_src = ipv6_addr_any(&fl6->saddr);
    // An output device without a source address makes the device binding, as does a socket bound
    // to one: both ask for that interface and no other.
    if ((sk && sk->sk_bound_dev_if) || needs_strict_iface(&fl6->daddr) || (fl6->flowi6_oif && any_src))
        flags |= RT6_LOOKUP_F_IFACE;
    // Source preferences are useful just while the source address is still open. They are shifted
    // by three to land in their place among the lookup flags.
    if (!any_src)
        flags |= RT6_LOOKUP_F_HAS_SADDR;
    else if (sk && inet6_sk(sk))
        flags |= int(ipv6_src_prefs(inet6_sk(sk))) << 3;

    dst_entry* dst;
    rt6_info* rt;
    {
        // The lookup returns a borrowed entry and ends its own read section, so this outer one
        // keeps the entry alive until ip6_hold_safe has taken the reference.
        rcu_read_guard rcu;
        dst = fib6_rule_lookup(net, fl6, nullptr, flags, ip6_pol_route_output);
        rt = dst_rt6_info(dst);
        // Entries on the uncached list already carry the caller's reference.
        if (!rt->dst.uncached_owner)
            ip6_hold_safe(net, &rt);
    }
    return &rt->dst;
}

// Works out the MTU for a route without creating an entry. Order of choice: a locked route metric,
// then the cached entry for this destination, then the device's IPv6 MTU with IPV6_MIN_MTU as the
// floor. Encapsulation headroom is subtracted last, so a device MTU of 1500 with 40 bytes of
// headroom gives 1460.
u32 ip6_mtu_from_fib6(const fib6_result* res, const in6_addr* daddr, const in6_addr* saddr)
{
    const fib6_info* f6i = res->f6i;
    const fib6_nh* nh = res->nh;
    // Metric numbers start at 1 and the array at 0, hence the minus one. A value of 0 means that
    // no MTU is set, so even a locked one is then passed over.
    u32 route_mtu = f6i->metrics->metrics[RTAX_MTU - 1];
    u32 mtu = 0;
    // A locked MTU is taken as it is, uncapped (the tunnel's headroom still comes off).
    if ((f6i->metrics->metrics[RTAX_LOCK - 1] & (1u << RTAX_MTU)) && route_mtu)
        return route_mtu - lwtunnel_headroom(nh->nh_common.nhc_lwtstate, route_mtu);
    {
        rcu_read_guard rcu;
        rt6_info* rt = rt6_find_cached_rt(res, daddr, saddr);
        if (rt)
            mtu = dst_metric_raw(&rt->dst, RTAX_MTU);
        // Reached when there is no cached entry or it carries no MTU. A nexthop without a device,
        // or a device without IPv6 settings, stays at the minimum.
        if (!mtu) {
            mtu = IPV6_MIN_MTU;
            const net_device* dev = nh->nh_common.nhc_dev;
            const inet6_dev* idev = dev ? __in6_dev_get(dev) : nullptr;
            if (idev && u32(idev->conf.mtu) > mtu)
                mtu = u32(idev->conf.mtu);
        }
    }
    if (mtu > IP6_MAX_MTU)
        mtu = IP6_MAX_MTU;
    return mtu - lwtunnel_headroom(nh->nh_common.nhc_lwtstate, mtu);
}

EXPORT_SYMBOL(ip6_pol_route);
EXPORT_SYMBOL(ip6_route_input_lookup);
EXPORT_SYMBOL(ip6_route_lookup);
EXPORT_SYMBOL(ip6_route_output_flags);
EXPORT_SYMBOL(rt6_lookup);

}  // namespace orvek
