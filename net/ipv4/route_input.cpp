// The input route lookup: every received IPv4 packet (and every packet ARP,
// ICMP or option processing must route as if received) gets its route
// here. Martian addresses are refused before the FIB is asked; the source
// is validated against the reverse path; forwarded flows choose among
// multipath next hops by the multipath hash; the entry cached in the chosen
// next hop is reused while it is valid.
//
// Runs under RCU (softirq or an RCU read section); no lookup frees the
// packet.
#include <orvek/dst_metadata.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/flow_dissector.h>
#include <orvek/hexdump.h>
#include <orvek/igmp.h>
#include <orvek/in6.h>
#include <orvek/inet.h>
#include <orvek/inetdevice.h>
#include <orvek/inetpeer.h>
#include <orvek/ip.h>
#include <orvek/jhash.h>
#include <orvek/jiffies.h>
#include <orvek/l3mdev.h>
#include <orvek/lwtunnel.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/route.h>
#include <orvek/skbuff.h>

#include "fib_rules_v4.h"
#include "route_internal.h"

namespace orvek {

namespace {

bool ipv4_multicast(be32 a) { return (be32_to_cpu(a) & 0xF0000000u) == 0xE0000000u; }
bool ipv4_local_multicast(be32 a) { return (be32_to_cpu(a) & 0xFFFFFF00u) == 0xE0000000u; }
bool skb_is_ipv4(const sk_buff* skb) { return skb->protocol == be16(cpu_to_be16(ETH_P_IP)); }

// len bytes at offset of the packet: in place when linear there, else
// copied into buf; null when the packet is shorter.
const void* rt_skb_bytes(const sk_buff* skb, int offset, int len, void* buf)
{
    // A pointer returned from here aims into the packet itself, so it holds only while the
    // packet's data stays where it is; the other success path points into buf and lasts as long as
    // buf does. A negative offset never takes this shortcut.
    if (offset >= 0 && unsigned(offset + len) <= skb_headlen(skb))
        return skb->data + offset;
    if (skb_copy_bits(skb, offset, buf, len) < 0)
        return nullptr;
    return buf;
}

void ip_handle_martian_source(net_device* dev, in_device* in_dev, sk_buff* skb, be32 daddr, be32 saddr)
{
    // The device setting is tested first, so devices that don't log martians use up none of the
    // shared rate limit. The function only logs; refusing the packet is left to the caller's
    // return value.
    if (!IN_DEV_LOG_MARTIANS(in_dev) || !net_ratelimit())
        return;
    pr_warn("IPv4: martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
    if (dev->hard_header_len && skb_mac_header_was_set(skb))
        print_hex_dump(KERN_WARNING, "ll header: ", DUMP_PREFIX_OFFSET, 16, 1, skb_mac_header(skb),
                       dev->hard_header_len, false);
}

// The layer-3 keys of a packet: an ICMP error's embedded header stands for
// the flow it is about, so errors take the flow's path.
void ip_multipath_l3_keys(const sk_buff* skb, flow_keys* hash_keys)
{
    const iphdr* outer = ip_hdr(skb);
    const iphdr* key_iph = outer;
    unsigned ihl = iph_ihl(outer) * 4;
    // Only the first fragment holds the ICMP header, so a later fragment falls through to the
    // outer addresses.
    if (outer->protocol == 1 && !(be16_to_cpu(outer->frag_off) & IP_OFFSET)) {
        u8 icmp_buf[8];
        const u8* icmph = static_cast<const u8*>(
            rt_skb_bytes(skb, skb_network_offset(skb) + int(ihl), sizeof(icmp_buf), icmp_buf));
        if (icmph) {
            u8 type = icmph[0];
            // These are the ICMP types that quote the offending packet: unreachable, source
            // quench, redirect, time exceeded and parameter problem. Echo and the rest hash on
            // their own addresses.
            if (type == 3 || type == 4 || type == 5 || type == 11 || type == 12) {
                iphdr inner_buf;
                // The quoted header follows the 8-byte ICMP header: with ihl 5 it starts 20 + 8 =
                // 28 bytes into the IP packet. An error from router R to A about a packet A sent
                // to B is thus hashed as A to B, not R to A.
                const auto* inner = static_cast<const iphdr*>(rt_skb_bytes(
                    skb, skb_network_offset(skb) + int(ihl) + 8, sizeof(inner_buf), &inner_buf));
                if (inner) {
                    hash_keys->addrs.v4addrs.src = inner->saddr;
                    hash_keys->addrs.v4addrs.dst = inner->daddr;
                    return;
                }
            }
        }
    }
    // Also the fallback for ICMP errors too short to hold the quoted header.
    hash_keys->addrs.v4addrs.src = key_iph->saddr;
    hash_keys->addrs.v4addrs.dst = key_iph->daddr;
}

u32 hash_flow_fields(const ipv4_flow* fl4, u32 fields)
{
    // Fields not selected stay zero, so two flows that differ only in an unselected field get the
    // same hash.
    flow_keys hash_keys = {};
    hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
    if (fields & 0x01)
        hash_keys.addrs.v4addrs.src = fl4->saddr;
    if (fields & 0x02)
        hash_keys.addrs.v4addrs.dst = fl4->daddr;
    if (fields & 0x04)
        hash_keys.basic.ip_proto = fl4->flowi4_proto;
    if (fields & 0x10)
        hash_keys.ports.src = fl4->fl4_sport;
    if (fields & 0x20)
        hash_keys.ports.dst = fl4->fl4_dport;
    return flow_hash_from_keys(&hash_keys);
}

// Picks the selected fields out of dissected keys. Each inner bit is the matching outer bit
// shifted left by six (0x01 becomes 0x40, 0x20 becomes 0x800), so one body serves both header
// levels.
u32 hash_selected_keys(const flow_keys* keys, u32 fields, bool inner)
{
    u32 src = inner ? 0x40 : 0x01, dst = inner ? 0x80 : 0x02, proto = inner ? 0x100 : 0x04;
    u32 label = inner ? 0x200 : 0x08, sport = inner ? 0x400 : 0x10, dport = inner ? 0x800 : 0x20;
    flow_keys h = {};
    // The address type is copied even when no address is selected, so IPv4 and IPv6 inner packets
    // are kept apart in the hash input.
    h.control.addr_type = keys->control.addr_type;
    if (keys->control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
        if (fields & src)
            h.addrs.v4addrs.src = keys->addrs.v4addrs.src;
        if (fields & dst)
            h.addrs.v4addrs.dst = keys->addrs.v4addrs.dst;
    } else if (keys->control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS) {
        if (fields & src)
            h.addrs.v6addrs.src = keys->addrs.v6addrs.src;
        if (fields & dst)
            h.addrs.v6addrs.dst = keys->addrs.v6addrs.dst;
        // The flow label exists only in IPv6, and the outer header on this path is IPv4, so only
        // the inner pass reads it.
        if (inner && (fields & label))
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

u32 jhash_2words_seed0(u32 a, u32 b)
{
    // Spells out jhash over two words with a zero seed: all three state words start at the initial
    // value plus the input length in bytes, 2 << 2 = 8.
    u32 x = JHASH_INITVAL + (2u << 2);
    u32 y = x, c = x;
    x += a;
    y += b;
    __jhash_final(x, y, c);
    return c;
}

u32 fib_multipath_custom_hash(const struct net* net, const ipv4_flow* fl4, const sk_buff* skb)
{
    u32 fields = net_fib(net)->fib_multipath_hash_fields;
    // The low six bits select outer fields, and 0xFC0 below selects inner ones. With fields 0x37
    // only the outer header counts and inner stays 0.
    bool outer_set = fields & 0x3F;
    // Without a packet there are no inner headers, so only outer fields can contribute, taken from
    // the flow.
    if (!skb)
        return outer_set ? hash_flow_fields(fl4, fields) : 0;
    u32 outer = 0;
    // If no outer field is selected the first dissection is skipped and encapsulation is assumed,
    // leaving the second dissection to find out. Otherwise the first one reports it and spares
    // plain packets a second pass.
    bool saw_encap = !outer_set;
    if (outer_set) {
        flow_keys keys;
        skb_flow_dissect_flow_keys(skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
        saw_encap = keys.control.flags & FLOW_DIS_ENCAPSULATION;
        outer = hash_selected_keys(&keys, fields, false);
    }
    u32 inner = 0;
    if (saw_encap && (fields & 0xFC0)) {
        flow_keys keys;
        skb_flow_dissect_flow_keys(skb, &keys, 0);
        // The second dissection runs through the tunnel headers; without this flag its keys would
        // describe the outer packet and be counted as inner.
        if (keys.control.flags & FLOW_DIS_ENCAPSULATION)
            inner = hash_selected_keys(&keys, fields, true);
    }
    return jhash_2words_seed0(outer, inner);
}

}  // namespace

// Either skb or fl4 supplies the keys, and a packet wins when both are given. flkeys_arg may be
// null; only policy 1 uses it, to save a dissection already done by the caller. An unknown policy
// yields 0 before any mixing, so all flows then share one hash.
u32 fib_multipath_hash(const struct net* net, const ipv4_flow* fl4, const sk_buff* skb, void* flkeys_arg)
{
    auto* flkeys = static_cast<flow_keys*>(flkeys_arg);
    u32 mhash = 0;
    flow_keys hash_keys = {};
    // The policy can change at run time, so it is read once and the whole call works with that
    // value.
    switch (READ_ONCE(net->ipv4.sysctl_fib_multipath_hash_policy)) {
    case 0:
        hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
        if (skb) {
            ip_multipath_l3_keys(skb, &hash_keys);
        } else {
            hash_keys.addrs.v4addrs.src = fl4->saddr;
            hash_keys.addrs.v4addrs.dst = fl4->daddr;
        }
        mhash = flow_hash_from_keys(&hash_keys);
        break;
    case 1:
        if (skb) {
            // A hash already computed over ports is reused, shifted like the normal result. This
            // returns before the flow's own multipath hash would be mixed in.
            if (skb->l4_hash)
                return skb->hash >> 1;
            flow_keys keys;
            if (!flkeys) {
                skb_flow_dissect_flow_keys(skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
                flkeys = &keys;
            }
            hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
            hash_keys.addrs.v4addrs = flkeys->addrs.v4addrs;
            hash_keys.ports = flkeys->ports;
            hash_keys.basic.ip_proto = flkeys->basic.ip_proto;
        } else {
            hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
            hash_keys.addrs.v4addrs.src = fl4->saddr;
            hash_keys.addrs.v4addrs.dst = fl4->daddr;
            hash_keys.ports.src = fl4->fl4_sport;
            hash_keys.ports.dst = fl4->fl4_dport;
            hash_keys.basic.ip_proto = fl4->flowi4_proto;
        }
        mhash = flow_hash_from_keys(&hash_keys);
        break;
    case 2:
        hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
        if (skb) {
            flow_keys keys;
            // Flags of 0 let the dissection go on into encapsulated headers, so tunnelled flows
            // spread by their inner addresses rather than all sharing the tunnel endpoints'.
            skb_flow_dissect_flow_keys(skb, &keys, 0);
            if (keys.control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
                hash_keys.addrs.v4addrs = keys.addrs.v4addrs;
            } else if (keys.control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS) {
                hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
                hash_keys.addrs.v6addrs = keys.addrs.v6addrs;
                hash_keys.tags.flow_label = keys.tags.flow_label;
                hash_keys.basic.ip_proto = keys.basic.ip_proto;
            } else {
                // The dissector found no IP addresses, so the outer header, or the one quoted in
                // an ICMP error, is used instead.
                ip_multipath_l3_keys(skb, &hash_keys);
            }
        } else {
            hash_keys.addrs.v4addrs.src = fl4->saddr;
            hash_keys.addrs.v4addrs.dst = fl4->daddr;
        }
        mhash = flow_hash_from_keys(&hash_keys);
        break;
    case 3:
        mhash = fib_multipath_custom_hash(net, fl4, skb);
        break;
    default:
        break;
    }
    if (fl4 && fl4->flowi4_multipath_hash)
        mhash = jhash_2words_seed0(mhash, fl4->flowi4_multipath_hash);
    // Dropping one bit keeps the result within 31 bits: 0xFFFFFFFF becomes 0x7FFFFFFF, so the
    // conversion to int in ip_mkroute_input can't turn negative.
    return mhash >> 1;
}

int ip_mc_validate_source(sk_buff* skb, be32 daddr, be32 saddr, u8 tos, net_device* dev, in_device* in_dev,
                          u32* itag)
{
    if (!in_dev)
        return -EINVAL;
    if (ipv4_multicast(saddr) || ipv4_is_lbcast(saddr) || !skb_is_ipv4(skb))
        return -EINVAL;
    if (ipv4_is_loopback(saddr) && !IN_DEV_ROUTE_LOCALNET(in_dev))
        return -EINVAL;
    // A host without an address yet may send to 224.0.0.x, or send IGMP (protocol 2) to any group.
    // Such a packet skips the reverse path check, which has no source to look up, and leaves itag
    // untouched.
    if (saddr == be32{}) {
        if (!ipv4_local_multicast(daddr) && ip_hdr(skb)->protocol != 2)
            return -EINVAL;
        return 0;
    }
    int err = fib_validate_source(skb, saddr, be32{}, tos, 0, dev, in_dev, itag);
    // fib_validate_source can return a positive value on success; it is folded to 0 because
    // ip_route_input_mc treats any nonzero result as failure.
    return err < 0 ? err : 0;
}

namespace {

int ip_route_input_mc(sk_buff* skb, be32 daddr, be32 saddr, u8 tos, net_device* dev, bool our)
{
    in_device* in_dev = __in_dev_get_rcu(dev);
    u32 itag = 0;
    int err = ip_mc_validate_source(skb, daddr, saddr, tos, dev, in_dev, &itag);
    if (err)
        return err;
    if (IN_DEV_ORCONF(in_dev, NOPOLICY))
        IPCB(skb)->cb_flags |= IP4CB_NOPOLICY;
    (void)our;
    // Multicast accepted here is delivered locally, hence the loopback device and the local flag.
    // The entry is built per packet and never put in a next hop's cache.
    rtable* rth = rt_dst_alloc(dev_net(dev)->loopback_dev, ROUTE_MULTICAST | ROUTE_LOCAL, RTN_MULTICAST, false);
    if (!rth)
        return -ENOBUFS;
    rth->dst.class_id = itag;
    rth->dst.output_fn = ip_rt_bug;
    rth->rt_is_input = 1;
    // The old route is released before the new one is attached; setting alone would leave the
    // earlier reference behind.
    skb_dst_drop(skb);
    skb_dst_set(skb, &rth->dst);
    return 0;
}

// Forwarding: the output state is the next hop's device's.
int ip_mkroute_input(sk_buff* skb, fib_result* res, in_device* in_dev, be32 daddr, be32 saddr, u8 tos,
                     flow_keys* hkeys)
{
    // The choice rewrites the next hop in res, so it must come before res->nhc is read below.
    // hkeys is null unless routing rules already needed the packet dissected.
    if (res->fi && fib_info_num_path(res->fi) > 1) {
        int h = int(fib_multipath_hash(res->fi->fib_net, nullptr, skb, hkeys));
        fib_select_multipath(res, h);
        IPCB(skb)->cb_flags |= IP4CB_MULTIPATH;
    }
    fib_nh_common* nhc = res->nhc;
    in_device* out_dev = nhc && nhc->nhc_dev ? __in_dev_get_rcu(nhc->nhc_dev) : nullptr;
    if (!out_dev) {
        if (net_ratelimit())
            pr_crit("IPv4: Bug in ip_route_input_slow(). Please report.\n");
        return -EINVAL;
    }
    u32 itag = 0;
    // A negative result refuses the packet. A positive one is still success and is kept, because
    // the redirect test below depends on it.
    int err = fib_validate_source(skb, saddr, daddr, tos, nhc->nhc_oif, in_dev->dev, in_dev, &itag);
    if (err < 0) {
        ip_handle_martian_source(in_dev->dev, in_dev, skb, daddr, saddr);
        return err;
    }
    // The cache slot is shared by every source that uses this next hop, while itag comes from
    // validating this one source, so a tagged result must not be cached.
    bool do_cache = res->fi && !itag;
    // The packet would leave by the device it came in on, so the sender may be able to reach the
    // gateway directly. This only marks the packet; no redirect is sent here.
    if (out_dev == in_dev && err && skb_is_ipv4(skb) && IN_DEV_TX_REDIRECTS(out_dev)) {
        // Family 2 is IPv4. A gateway of another family can't be compared with saddr, so zero is
        // passed.
        be32 gw = nhc->nhc_gw_family == 2 ? nhc->nhc_gw.ipv4 : be32{};
        if (IN_DEV_SHARED_MEDIA(out_dev) || inet_addr_onlink(out_dev, saddr, gw))
            IPCB(skb)->cb_flags |= IP4CB_DOREDIRECT;
    }
    // For a non-IP packet such as ARP, a route back out of the arrival device would mean answering
    // for a host on the same link, which is refused unless the private VLAN proxy setting allows
    // it.
    if (!skb_is_ipv4(skb) && out_dev == in_dev && !IN_DEV_PROXY_ARP_PVLAN(in_dev))
        return -EINVAL;
    if (IN_DEV_ORCONF(in_dev, NOPOLICY))
        IPCB(skb)->cb_flags |= IP4CB_NOPOLICY;
    // An exception holds state for this one destination and has its own cache slot, so it must be
    // found before deciding which slot to read.
    fib_nh_exception* fnhe = find_exception(nhc, daddr);
    if (do_cache) {
        rtable* rth = rcu_dereference(fnhe ? fnhe->fnhe_rth_input : nhc->nhc_rth_input);
        if (rt_cache_valid(rth)) {
            // No reference is taken on a cached entry; it stays valid only inside the RCU read
            // section. The freshly allocated entry below is handed over with its reference.
            skb_dst_set_noref(skb, &rth->dst);
            return 0;
        }
    }
    rtable* rth = rt_dst_alloc(out_dev->dev, 0, res->type, IN_DEV_ORCONF(out_dev, NOXFRM));
    if (!rth)
        return -ENOBUFS;
    rth->rt_is_input = 1;
    rt_set_forward_input_fn(rth);
    rt_set_nexthop(rth, daddr, res, fnhe, res->fi, res->type, itag, do_cache);
    rt_set_lwt_redirects(rth);
    skb_dst_set(skb, &rth->dst);
    return 0;
}

}  // namespace

// Runs the checks in order and ends at one of a few labels. A failed lookup still returns 0: the
// packet then carries an unreachable route whose input function is ip_error. Negative returns are
// kept for martians, missing IPv4 state on the device and failed allocation.
int ip_route_input_slow(sk_buff* skb, be32 daddr, be32 saddr, u8 tos, net_device* dev, fib_result* res)
{
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return -EINVAL;
    struct net* net = dev_net(dev);
    unsigned int flags = 0;
    u32 itag = 0;
    // The early jumps to martian_source happen before any lookup and return this value.
    int err = -EINVAL;
    bool do_cache = true;
    flow_keys flkeys;
    flow_keys* hkeys = nullptr;
    ipv4_flow fl4 = {};

    // A packet a collect-metadata tunnel received carries its tunnel id;
    // transmit-mode information is not a received tunnel's.
    const ip_tunnel_info* tun_info = skb_tunnel_info(skb);
    if (tun_info && !(tun_info->mode & IP_TUNNEL_INFO_TX))
        fl4.flowi4_tun_id = tun_info->key.tun_id;
    skb_dst_drop(skb);

    if (ipv4_multicast(saddr) || ipv4_is_lbcast(saddr))
        goto martian_source;
    // Cleared before the jump to brd_input, which makes no lookup; local_input reads res->fi to
    // decide on caching and on the device.
    res->fi = nullptr;
    res->table = nullptr;
    if (ipv4_is_lbcast(daddr) || (saddr == be32{} && daddr == be32{}))
        goto brd_input;
    if (saddr == be32{})
        goto martian_source;
    if (daddr == be32{})
        goto martian_destination;
    // One check is enough when both addresses are loopback, since the same setting governs both.
    if (ipv4_is_loopback(daddr)) {
        if (!IN_DEV_NET_ROUTE_LOCALNET(in_dev, net))
            goto martian_destination;
    } else if (ipv4_is_loopback(saddr)) {
        if (!IN_DEV_NET_ROUTE_LOCALNET(in_dev, net))
            goto martian_source;
    }

    fl4.flowi4_oif = 0;
    fl4.flowi4_iif = dev->ifindex;
    fl4.flowi4_mark = skb->mark;
    fl4.flowi4_tos = tos;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    fl4.flowi4_uid = rt_net_root_uid(net);
    // Rules on protocol or ports need the packet dissected; the keys then
    // serve the multipath hash too.
    if (fib4_rules_early_flow_dissect(net, skb, &fl4, &flkeys))
        hkeys = &flkeys;
    res->tclassid = 0;
    // The result holds no reference on the FIB entry, so res must not be used after the RCU
    // section ends.
    err = fib_lookup(net, &fl4, res, LOOKUP_F_NOREF);
    // A host that doesn't forward reports every lookup failure as host unreachable; a router keeps
    // the FIB's own error, which later selects the ICMP code.
    if (err) {
        if (!IN_DEV_FORWARD(in_dev))
            err = -EHOSTUNREACH;
        goto no_route;
    }
    if (res->type == RTN_BROADCAST) {
        if (IN_DEV_BFORWARD(in_dev))
            goto make_route;
        // Cached only while broadcast forwarding is off everywhere.
        if (IPV4_DEVCONF_ALL(net, BC_FORWARDING))
            do_cache = false;
        goto brd_input;
    }
    // Comes before the forwarding test, so a host with forwarding off still receives packets
    // addressed to itself.
    if (res->type == RTN_LOCAL) {
        err = fib_validate_source(skb, saddr, daddr, tos, 0, dev, in_dev, &itag);
        if (err < 0)
            goto martian_source;
        goto local_input;
    }
    if (!IN_DEV_FORWARD(in_dev)) {
        err = -EHOSTUNREACH;
        goto no_route;
    }
    if (res->type != RTN_UNICAST)
        goto martian_destination;

make_route:
    return ip_mkroute_input(skb, res, in_dev, daddr, saddr, tos, hkeys);

brd_input:
    if (!skb_is_ipv4(skb))
        return -EINVAL;
    // With a zero source there is no reverse path to check, so itag stays 0.
    if (saddr != be32{}) {
        err = fib_validate_source(skb, saddr, be32{}, tos, 0, dev, in_dev, &itag);
        if (err < 0)
            goto martian_source;
    }
    flags |= ROUTE_BROADCAST;
    // The limited broadcast path arrives without a lookup, so the type has to be set here.
    res->type = RTN_BROADCAST;

local_input: {
    if (IN_DEV_ORCONF(in_dev, NOPOLICY))
        IPCB(skb)->cb_flags |= IP4CB_NOPOLICY;
    do_cache &= res->fi && !itag;
    fib_nh_common* nhc = res->fi ? res->nhc : nullptr;
    if (do_cache && nhc) {
        rtable* rth = rcu_dereference(nhc->nhc_rth_input);
        if (rt_cache_valid(rth)) {
            skb_dst_set_noref(skb, &rth->dst);
            return 0;
        }
    }
    // If the next hop's device is enslaved to an L3 master, local delivery is attributed to the
    // master; otherwise loopback stands in.
    net_device* ldev = nhc ? l3mdev_master_dev_rcu(nhc->nhc_dev) : nullptr;
    if (!ldev)
        ldev = net->loopback_dev;
    rtable* rth = rt_dst_alloc(ldev, flags | ROUTE_LOCAL, res->type, false);
    if (!rth)
        return -ENOBUFS;
    rth->dst.output_fn = ip_rt_bug;
    rth->dst.class_id = itag;
    rth->rt_is_input = 1;
    // Reached through no_route, where err still holds the negative error. For example -ENETUNREACH
    // is stored as ENETUNREACH, which ip_error turns into ICMP code 0.
    if (res->type == RTN_UNREACHABLE) {
        rth->dst.input_fn = ip_error;
        rth->dst.route_error = s16(-err);
        rth->rt_flags &= ~ROUTE_LOCAL;
    }
    if (do_cache && nhc) {
        rth->dst.lwt_state = lwtstate_get(nhc->nhc_lwtstate);
        if (lwtunnel_state* lws = rth->dst.lwt_state; lws && (lws->redirect_flags & LWTUNNEL_STATE_INPUT_REDIRECT)) {
            WARN_ON(rth->dst.input_fn == lwtunnel_input);
            // The original input function must be saved before it is replaced, or the tunnel code
            // could not pass the packet on to it.
            lws->saved_input = rth->dst.input_fn;
            rth->dst.input_fn = lwtunnel_input;
        }
        // The entry may fail to take the cache slot; it then joins the uncached list like those
        // that were never eligible.
        if (!rt_cache_route(nhc, rth))
            rt_add_uncached_list(rth);
    } else {
        rt_add_uncached_list(rth);
    }
    skb_dst_set(skb, &rth->dst);
    return 0;
}

no_route:
    res->type = RTN_UNREACHABLE;
    // Clearing fi keeps the error entry out of any next hop's cache, where it would also hit good
    // packets.
    res->fi = nullptr;
    res->table = nullptr;
    goto local_input;

martian_destination:
    if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit())
        pr_warn("IPv4: martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
    return -EINVAL;

martian_source:
    ip_handle_martian_source(dev, in_dev, skb, daddr, saddr);
    // Keeps the specific error from source validation when there is one. err can be 0 or positive
    // from an earlier successful step, and then -EINVAL is returned.
    return err < 0 && err != -EINVAL ? err : -EINVAL;
}

int ip_route_input_rcu(sk_buff* skb, be32 daddr, be32 saddr, u8 tos, net_device* dev, fib_result* res)
{
    if (!ipv4_multicast(daddr))
        return ip_route_input_slow(skb, daddr, saddr, tos, dev, res);
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return -EINVAL;
    u8 proto = ip_hdr(skb)->protocol;
    int our = ip_check_mc_rcu(in_dev, daddr, saddr, proto);
    // On a device enslaved to an L3 master, the group may have been joined on the device now in
    // skb->dev, so that membership is tried as well.
    if (!our && netif_is_l3_slave(dev)) {
        in_device* l3_in_dev = skb->dev ? __in_dev_get_rcu(skb->dev) : nullptr;
        if (l3_in_dev)
            our = ip_check_mc_rcu(l3_in_dev, daddr, saddr, proto);
    }
    // Nobody here joined the group, so the packet is refused without a martian log entry.
    if (!our)
        return -EINVAL;
    return ip_route_input_mc(skb, daddr, saddr, tos, dev, our);
}

// Masks tos down to the bits used for routing: 0xB8 becomes 0x18. The guard ends on return, and
// the attached route may be an unreferenced cached one, so a caller that uses it needs its own RCU
// read section around both.
int ip_route_input_noref(sk_buff* skb, be32 daddr, be32 saddr, u8 tos, net_device* dev)
{
    fib_result res = {};
    rcu_read_guard rcu;
    return ip_route_input_rcu(skb, daddr, saddr, tos & 0x1C, dev, &res);
}

// Reuses the route of an earlier packet instead of asking the FIB. hint must already carry a
// route, and since daddr and tos are not compared with the hint's, the caller must pick one whose
// route fits this packet.
int ip_route_use_hint(sk_buff* skb, be32 daddr, be32 saddr, u8 tos, net_device* dev, const sk_buff* hint)
{
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return -EINVAL;
    rtable* rt = skb_rtable(hint);
    // The route depends on the destination, but the source is this packet's own, so the source
    // checks of the slow path are repeated here.
    if (ipv4_multicast(saddr) || ipv4_is_lbcast(saddr) || saddr == be32{} ||
        (ipv4_is_loopback(saddr) && !IN_DEV_NET_ROUTE_LOCALNET(in_dev, dev_net(dev)))) {
        ip_handle_martian_source(dev, in_dev, skb, daddr, saddr);
        return -EINVAL;
    }
    // For local delivery the reverse path is checked for each packet, as the slow path does. The
    // resulting itag is dropped because the copied route brings its own.
    if (rt->rt_type == RTN_LOCAL) {
        u32 itag = 0;
        int err = fib_validate_source(skb, saddr, daddr, tos & 0x1C, 0, dev, in_dev, &itag);
        if (err < 0) {
            ip_handle_martian_source(dev, in_dev, skb, daddr, saddr);
            return err;
        }
    }
    skb_dst_copy(skb, hint);
    return 0;
}

// Input function of unreachable routes. It frees the packet on every path and returns 0, so
// callers must not touch the packet afterwards.
int ip_error(sk_buff* skb)
{
    rtable* rt = skb_rtable(skb);
    net_device* dev = skb->dev;
    // For an L3 master, skb->dev is no longer the arrival device; the saved index finds the real
    // one, whose forwarding setting matters below.
    if (netif_is_l3_master(dev)) {
        dev = dev_get_by_index_rcu(dev_net(dev), IPCB(skb)->in_ifindex);
        if (!dev) {
            kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
            return 0;
        }
    }
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return 0;
    }
    struct net* net = dev_net(rt->dst.device);
    // A host that isn't a router drops silently and sends no ICMP; the stored error only selects
    // the drop reason.
    if (!IN_DEV_FORWARD(in_dev)) {
        skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
        if (rt->dst.route_error == ENETUNREACH)
            reason = SKB_DROP_REASON_IP_INNOROUTES;
        else if (rt->dst.route_error == EHOSTUNREACH)
            reason = SKB_DROP_REASON_IP_INADDRERRORS;
        kfree_skb_reason(skb, reason);
        return 0;
    }
    int code;
    skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    // Maps the stored error to an ICMP unreachable code: 0 for network, 1 for host, 13 for
    // administratively prohibited. Any other error is dropped without a reply.
    switch (rt->dst.route_error) {
    case ENETUNREACH:
        code = 0;
        reason = SKB_DROP_REASON_IP_INNOROUTES;
        break;
    case EHOSTUNREACH:
        code = 1;
        break;
    case EACCES:
        code = 13;
        break;
    default:
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return 0;
    }
    bool send = true;
    // The limit is kept per source address and L3 domain, so one noisy sender doesn't use up
    // another's allowance. Without a peer entry, send stays true.
    inet_peer* peer = inet_getpeer_v4(net_route(net)->peers, ip_hdr(skb)->saddr,
                                      l3mdev_master_ifindex_rcu(skb->dev));
    if (peer) {
        unsigned long now = jiffies;
        // A token bucket that gains one token per jiffy; the unsigned subtraction stays right when
        // jiffies wraps. If cost were 1000 and burst 5000, a long-quiet source could trigger five
        // errors at once, then one per 1000 jiffies.
        peer->tokens += u32(now - peer->tokens_stamp);
        if (peer->tokens > u32(ip_rt_error_burst))
            peer->tokens = u32(ip_rt_error_burst);
        // The stamp moves even when no error is sent, otherwise the same elapsed time would be
        // credited again next time.
        peer->tokens_stamp = now;
        if (peer->tokens >= u32(ip_rt_error_cost))
            peer->tokens -= u32(ip_rt_error_cost);
        else
            send = false;
    }
    // The ICMP error quotes the packet, so it must be built before the packet is freed.
    if (send)
        __icmp_send(skb, 3, code, be32{}, &IPCB(skb)->opt);
    kfree_skb_reason(skb, reason);
    return 0;
}

// Installed as the output function of routes meant only for input. Reaching it means a packet was
// sent through such a route, so it frees the packet and warns with a stack trace.
int ip_rt_bug(struct net*, sock*, sk_buff* skb)
{
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    WARN_ON(1);
    return 0;
}

}  // namespace orvek
