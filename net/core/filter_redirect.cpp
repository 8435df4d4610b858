// Redirect and XDP helpers: the per-processor redirect record that the
// redirect helpers fill and the device core consumes right after the
// program run (skb_do_redirect for traffic control, xdp_do_redirect and
// xdp_do_generic_redirect for XDP), the neighbour redirect, the XDP buffer
// helpers over linear and multi-buffer frames, the MTU checks, the report
// of an invalid XDP verdict and the XDP dispatcher entry.
#include <orvek/arp.h>
#include <orvek/bottom_half.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/byteorder.h>
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/filter.h>
#include <orvek/flow.h>
#include <orvek/in6.h>
#include <orvek/inet.h>
#include <orvek/ip6_fib.h>
#include <orvek/iphdr.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/route.h>
#include <orvek/route_abi.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/xdp.h>

#include "dev_internal.h"
#include "filter_pkt.h"

namespace orvek {

constinit atomic_t bpf_master_redirect_enabled_key = {};
// One record per processor links a helper to the code that acts on its verdict. Traffic control
// uses tgt_index, flags and nh; XDP uses tgt_index, map_id, map_type, flags, tgt_value and map.
// The consumers below find it through this_cpu_ptr, so the program run and the redirect must
// happen on the same processor, with no other redirecting run in between.
constinit DEFINE_PER_CPU(struct bpf_redirect_info, bpf_redirect_info) = {};

namespace {

using namespace bpf_helper_args;

// The address families that a program's nh_family and a route's rt_gw_family are compared with.
constexpr u32 AF_INET_NH = 2;
constexpr u32 AF_INET6_NH = 10;

// The map id of a plain interface-index redirect of XDP: above every id.
constexpr u32 INDEX_REDIRECT_ID = 0x7fffffff;

// The map types a redirect may name.
constexpr u32 MAP_DEVMAP = 14;
constexpr u32 MAP_CPUMAP = 16;
constexpr u32 MAP_XSKMAP = 17;
constexpr u32 MAP_DEVMAP_HASH = 25;

// The frame record a redirect writes at the hard start of an XDP buffer,
// and the shared information at the end of its frame.
constexpr u32 XDP_FRAME_ROOM = 32;
// Data may not reach into this room at the frame's end: the tail helper and the frame conversion
// both subtract it from frame_sz.
constexpr u32 XDP_SHINFO_ROOM = SKB_SHINFO_SIZE;
// The record is written over the start of the buffer, so it must fit in the room that the head and
// metadata helpers refuse to give away.
static_assert(sizeof(xdp_frame) <= XDP_FRAME_ROOM);

// The MTU-check flag: check the segments of a segmentation-offload packet.
constexpr u64 BPF_MTU_CHK_SEGS = 0x1;
// The verdicts are zero or positive and errors are negative, so a program can tell "does not fit"
// from "could not check".
constexpr u64 BPF_MTU_CHK_RET_SUCCESS = 0;
constexpr u64 BPF_MTU_CHK_RET_FRAG_NEEDED = 1;
constexpr u64 BPF_MTU_CHK_RET_SEGS_TOOBIG = 2;

void xmit_recursion_warn()
{
    // This is reached per packet, so the message is rate limited to keep a looping program from
    // flooding the log.
    if (net_ratelimit())
        pr_crit("bpf: recursion limit reached on datapath, buggy bpf program?\n");
}

}  // namespace

// The pointer belongs to the processor the caller runs on, so the caller must not migrate while it
// uses it.
struct bpf_redirect_info* bpf_net_ctx_get_ri() { return this_cpu_ptr(&bpf_redirect_info); }

// ---- Recording a redirect -------------------------------------------------------------------------

namespace {

u64 bpf_redirect(u64 ifindex, u64 flags, u64, u64, u64)
{
    struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
    // The peer, neighbour and next-hop bits are refused along with unknown ones. Only the sibling
    // helpers set them, so a program cannot choose those paths in skb_do_redirect through this
    // helper. The record is left untouched on refusal.
    if (flags & ~u64(BPF_F_INGRESS))
        return TC_ACT_SHOT;
    ri->flags = u32(flags);
    // The index is not looked up here. A number that names no device shows up in skb_do_redirect,
    // which then frees the packet.
    ri->tgt_index = u32(ifindex);
    return TC_ACT_REDIRECT;
}

u64 bpf_redirect_peer(u64 ifindex, u64 flags, u64, u64, u64)
{
    struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
    if (flags)
        return TC_ACT_SHOT;
    // The program passes no flags at all; the peer bit is set here and makes skb_do_redirect hand
    // the packet to the device's peer.
    ri->flags = u32(BPF_F_PEER);
    ri->tgt_index = u32(ifindex);
    return TC_ACT_REDIRECT;
}

u64 bpf_redirect_neigh(u64 ifindex, u64 params, u64 plen, u64 flags, u64)
{
    struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
    // A length of zero means that no next hop is given and the route is looked up later. A
    // non-zero length must cover the whole structure, so 8 is refused while 20 is accepted.
    if (flags || (plen && plen < sizeof(bpf_nh_params)))
        return TC_ACT_SHOT;
    // The next-hop bit tells skb_do_redirect whether ri->nh was filled by this call. Without it
    // the old contents of nh are ignored.
    ri->flags = u32(BPF_F_NEIGH) | (plen ? u32(BPF_F_NEXTHOP) : 0u);
    ri->tgt_index = u32(ifindex);
    // Programs hand this structure in by size, so its layout is pinned; a larger plen still copies
    // just sizeof(ri->nh) bytes.
    static_assert(sizeof(bpf_nh_params) == 20);
    if (plen)
        memcpy(&ri->nh, arg_ptr(params), sizeof(ri->nh));
    return TC_ACT_REDIRECT;
}

u64 bpf_xdp_redirect(u64 ifindex, u64 flags, u64, u64, u64)
{
    struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
    if (flags)
        return XDP_ABORTED;
    ri->tgt_index = u32(ifindex);
    // Map type 0 together with this id marks a plain interface redirect. The consumers refuse type
    // 0 with another id, which is how an XDP_REDIRECT verdict without a recorded target is caught.
    ri->map_id = INDEX_REDIRECT_ID;
    ri->map_type = 0;
    return XDP_REDIRECT;
}

u64 bpf_xdp_redirect_map(u64 map, u64 key, u64 flags, u64, u64)
{
    bpf_map* m = arg_ptr<bpf_map>(map);
    // The map's own operation checks the key and flags and picks the verdict.
    return u64(m->ops->map_redirect(m, key, flags));
}

}  // namespace

// ---- Carrying out a traffic-control redirect --------------------------------------------------------

namespace {

// Devices whose transmit takes the packet without a link-layer header.
bool dev_is_mac_header_xmit(const net_device* dev)
{
    // A type missing from this list counts as having a link-layer header, so __bpf_redirect then
    // insists on a valid MAC header instead of stripping it.
    switch (dev->type) {
    case 512:    // PPP
    case 519:    // raw IP
    case 768:    // IP in IP
    case 769:    // IPv6 tunnel
    case 776:    // SIT
    case 778:    // GRE
    case 779:    // PIM register
    case 823:    // IPv6 GRE
    case 65534:  // none
    case 65535:  // void
        return false;
    default:
        return true;
    }
}

// At tc ingress the MAC header lies outside a complete checksum: it is
// added back when the packet leaves with it.
void bpf_push_mac_rcsum(sk_buff* skb)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE && skb->tc_at_ingress) {
        // Both callers have checked that the MAC header lies before the network header, so this
        // difference is positive. The sum is taken from skb->data, which therefore has to stand at
        // the MAC header here.
        unsigned mac = unsigned(skb->network_header - skb->mac_header);
        skb->csum = csum_add(skb->csum, csum_partial(skb->data, int(mac), 0));
    }
}

void skb_clear_tstamp_unless_mono(sk_buff* skb)
{
    // A stamp not marked monotonic is no departure time, so it is zeroed before the packet enters
    // a transmit path.
    if (!skb->mono_tstamp)
        skb->tstamp = 0;
}

int __bpf_rx_skb(net_device* dev, sk_buff* skb) { return dev_forward_skb_nomtu(dev, skb); }

// Sends the packet out of dev and consumes it on each path. The recursion counter is raised around
// the transmit, so a program on the target device that redirects again is counted, and a loop ends
// with -ENETDOWN instead of exhausting the stack.
int __bpf_tx_skb(net_device* dev, sk_buff* skb)
{
    if (dev_xmit_recursion()) {
        xmit_recursion_warn();
        kfree_skb(skb);
        return -ENETDOWN;
    }
    skb->dev = dev;
    // Both marks must be set before queueing, since they tell the layers below that the packet was
    // redirected and from which side it came.
    skb->from_ingress = skb->tc_at_ingress;
    skb->redirected = 1;
    skb_clear_tstamp_unless_mono(skb);
    dev_xmit_recursion_inc();
    int ret = __dev_queue_xmit(skb, nullptr);
    dev_xmit_recursion_dec();
    return ret;
}

// Redirects to a device that has no link-layer header: strips whatever lies before the network
// header, then receives or transmits the bare packet. The packet is consumed on each path.
int __bpf_redirect_no_mac(sk_buff* skb, net_device* dev, u32 flags)
{
    // A network header that lies before the data gives a negative offset, taken as nothing to
    // strip.
    unsigned mlen = unsigned(skb_network_offset(skb) < 0 ? 0 : skb_network_offset(skb));
    // Nothing would be left after the strip. With a 14-byte header, a 14-byte packet is refused
    // and a 15-byte one passes.
    if (unlikely(skb->len <= mlen)) {
        kfree_skb(skb);
        return -ERANGE;
    }
    if (mlen) {
        unsigned char* start = skb->data;
        skb_pull(skb, mlen);
        // At ingress a complete checksum already leaves out the MAC header, so there is nothing to
        // subtract. At egress the stripped bytes are taken out of it, and a partial checksum whose
        // start now lies before the data is given up.
        if (!skb->tc_at_ingress) {
            if (skb->ip_summed == CHECKSUM_COMPLETE)
                skb->csum = csum_sub(skb->csum, csum_partial(start, int(mlen), 0));
            else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
                skb->ip_summed = CHECKSUM_NONE;
        }
    }
    // With no link-layer header left, the MAC header is made to coincide with the network header
    // and its length is zero.
    skb->mac_header = skb->network_header;
    skb->mac_len = 0;
    if (flags & BPF_F_INGRESS) {
        // User pages of a zero-copy send are copied before the packet enters the receive path,
        // where it may be held for long; if the copy fails the packet is dropped.
        if (skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC))
            goto rx_drop;
        if (!(dev->flags & IFF_UP))
            goto rx_drop;
        // This has to come before skb->dev changes, because it compares the old device's namespace
        // with the target's to decide how much state to scrub.
        skb_scrub_packet(skb, !net_eq(dev_net(skb->dev), dev_net(dev)));
        skb->dev = dev;
        skb->priority = 0;
        return netif_rx(skb);
    rx_drop:
        // The drop is counted on the target device, not on the one the packet came from.
        dev_core_stats_inc(dev, &netdev_core_stats::rx_dropped);
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    return __bpf_tx_skb(dev, skb);
}

int __bpf_redirect_common(sk_buff* skb, net_device* dev, u32 flags)
{
    // The steps that follow measure the MAC header, so it must be set and lie before the network
    // header. An empty packet is refused too.
    if (unlikely(!skb_mac_header_was_set(skb) || skb->mac_header >= skb->network_header || !skb->len)) {
        kfree_skb(skb);
        return -ERANGE;
    }
    bpf_push_mac_rcsum(skb);
    return flags & BPF_F_INGRESS ? __bpf_rx_skb(dev, skb) : __bpf_tx_skb(dev, skb);
}

// The target's type decides the form: Ethernet-like devices get the packet with its MAC header,
// the others get it from the network header on.
int __bpf_redirect(sk_buff* skb, net_device* dev, u32 flags)
{
    if (dev_is_mac_header_xmit(dev))
        return __bpf_redirect_common(skb, dev, flags);
    return __bpf_redirect_no_mac(skb, dev, flags);
}

// The neighbour output of a redirected packet: the header cache when the
// entry is connected and has one, else the entry's own output. The cache
// of an IPv6 gateway's entry holds the IPv6 EtherType, so an IPv4 packet
// sent through one skips it.
int bpf_out_neigh_send(sk_buff* skb, neighbour* neigh, bool skip_cache)
{
    // A socket that has seen proof of reachability asks for its next hop to be confirmed. The
    // request is passed on to the neighbour entry and cleared on the socket, so that it is done
    // once.
    if (skb->dst_confirm_pending) {
        if (skb->sk && READ_ONCE(skb->sk->sk_dst_pending_confirm))
            WRITE_ONCE(skb->sk->sk_dst_pending_confirm, 0u);
        neigh_confirm(neigh);
    }
    // The neighbour output ends in a device transmit as well, so it counts against the same limit
    // that the callers test before they get here.
    dev_xmit_recursion_inc();
    int ret = neigh_send_via(neigh, skb, skip_cache);
    dev_xmit_recursion_dec();
    return ret;
}

// Room for the device's link-layer header, or false when the packet is
// gone.
bool bpf_out_make_headroom(sk_buff** pskb, net_device* dev)
{
    // Rounds down to 16 and adds 16, which leaves at least one byte more than asked for: 14 gives
    // 16, and 14 + 18 = 32 gives 48.
    unsigned hh_len = (unsigned(dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
    // Devices without header operations build no header, so a short headroom is accepted for them.
    if (unlikely(skb_headroom(*pskb) < hh_len && dev->header_ops)) {
        *pskb = skb_expand_head(*pskb, hh_len);
        // The failed expansion has already freed the packet. Callers must go to their out_gone
        // label, since freeing it again would be a double free.
        if (!*pskb)
            return false;
    }
    return true;
}

// The ND entry of an IPv6 next hop on the device, found or made; none
// without IPv6.
neighbour* ipv6_neigh_gw(net_device* dev, const void* addr)
{
    neigh_table* tbl = ipv6_stub->nd_tbl;
    if (!tbl)
        return nullptr;
    neighbour* n = __ipv6_neigh_lookup_noref(dev, addr);
    // No reference is taken on the entry, so the caller must stay in its RCU read section until
    // the send is done. The result may also be an error pointer from the creation.
    return n ? n : __neigh_create(tbl, addr, dev, false);
}

// 0 when sent (or congested), 1 when dropped; a drop frees the packet and
// counts on the device.
int bpf_out_neigh_v4(struct net*, sk_buff* skb, net_device* dev, const bpf_nh_params* nh)
{
    // The route is used only when no next hop was given; __bpf_redirect_neigh_v4 has attached it
    // to the packet by then.
    rtable* rt = skb_rtable(skb);
    if (dev_xmit_recursion()) {
        xmit_recursion_warn();
        goto out_drop;
    }
    skb->dev = dev;
    skb_clear_tstamp_unless_mono(skb);
    if (!bpf_out_make_headroom(&skb, dev))
        goto out_gone;
    {
        // Bottom halves stay off and the RCU read lock is held from the lookup to the end of the
        // send, because the neighbour entry is used without a reference.
        local_bh_disable();
        rcu_read_lock();
        neighbour* neigh = nullptr;
        bool v6gw = false;
        if (!nh) {
            // An IPv4 route may have an IPv6 gateway. The entry then comes from the ND table, and
            // v6gw makes the send skip the cached header.
            v6gw = rt->rt_gw_family == AF_INET6_NH;
            if (v6gw)
                neigh = ipv6_neigh_gw(dev, &rt->rt_gw6);
            else {
                iphdr ip4h;
                // Copied out because the header may be unaligned in the buffer.
                memcpy(&ip4h, skb_network_header(skb), sizeof(ip4h));
                // Gives the route's gateway, or the packet's own destination when the target is on
                // the link.
                be32 key = rt_nexthop(rt, ip4h.daddr);
                u32 k = u32(key);
                neigh = __ipv4_neigh_lookup_noref(dev, k);
                if (!neigh)
                    neigh = __neigh_create(&arp_tbl, &k, dev, false);
            }
        } else if (nh->nh_family == AF_INET6_NH) {
            v6gw = true;
            neigh = ipv6_neigh_gw(dev, nh->ipv6_nh);
        } else {
            u32 k = nh->ipv4_nh;
            neigh = __ipv4_neigh_lookup_noref(dev, k);
            if (!neigh)
                neigh = __neigh_create(&arp_tbl, &k, dev, false);
        }
        if (!neigh || IS_ERR(neigh)) {
            rcu_read_unlock();
            local_bh_enable();
            goto out_drop;
        }
        int ret = bpf_out_neigh_send(skb, neigh, v6gw);
        rcu_read_unlock();
        local_bh_enable();
        // Congestion counts as sent. The send has consumed the packet either way, so a failure is
        // just counted here and nothing is freed.
        if (ret != 0 && ret != NET_XMIT_CN)  // an error of the send too
            dev_core_stats_inc(dev, &netdev_core_stats::tx_dropped);
        return ret == 0 || ret == NET_XMIT_CN ? 0 : 1;
    }
// Two exits: out_drop still owns the packet and frees it, while out_gone is for a packet that the
// headroom step has already lost. Both count the drop.
out_drop:
    kfree_skb(skb);
out_gone:
    dev_core_stats_inc(dev, &netdev_core_stats::tx_dropped);
    return NET_XMIT_DROP;
}

int bpf_out_neigh_v6(struct net*, sk_buff* skb, net_device* dev, const bpf_nh_params* nh)
{
    dst_entry* dst = skb_dst(skb);
    if (dev_xmit_recursion()) {
        xmit_recursion_warn();
        goto out_drop;
    }
    skb->dev = dev;
    skb_clear_tstamp_unless_mono(skb);
    if (!bpf_out_make_headroom(&skb, dev))
        goto out_gone;
    {
        local_bh_disable();
        rcu_read_lock();
        in6_addr key;
        // A next hop from the program wins. Without one, the route's gateway is used, or the
        // packet's destination when the route has no gateway.
        if (nh) {
            memcpy(&key, nh->ipv6_nh, sizeof(key));
        } else {
            const rt6_info* rt = dst_rt6_info(dst);
            if (rt->flags & RTF_GATEWAY)
                key = rt->gateway;
            else
                memcpy(&key, skb_network_header(skb) + offsetof(ipv6hdr, daddr), sizeof(key));
        }
        neighbour* neigh = ipv6_neigh_gw(dev, &key);
        if (!neigh || IS_ERR(neigh)) {
            rcu_read_unlock();
            local_bh_enable();
            goto out_drop;
        }
        // An IPv6 packet meets an IPv6 entry here, so the cached header has the right EtherType
        // and may be used.
        int ret = bpf_out_neigh_send(skb, neigh, false);
        rcu_read_unlock();
        local_bh_enable();
        if (ret != 0 && ret != NET_XMIT_CN)  // an error of the send too
            dev_core_stats_inc(dev, &netdev_core_stats::tx_dropped);
        return ret == 0 || ret == NET_XMIT_CN ? 0 : 1;
    }
out_drop:
    kfree_skb(skb);
out_gone:
    dev_core_stats_inc(dev, &netdev_core_stats::tx_dropped);
    return NET_XMIT_DROP;
}

int bpf_drop_neigh(sk_buff* skb, net_device* dev)
{
    dev_core_stats_inc(dev, &netdev_core_stats::tx_dropped);
    kfree_skb(skb);
    return NET_XMIT_DROP;
}

// Without a next hop from the program, looks up a route through dev and attaches it to the packet.
// With one, the lookup is skipped and the next hop alone selects the neighbour. The packet is
// consumed in both cases.
int __bpf_redirect_neigh_v4(sk_buff* skb, net_device* dev, const bpf_nh_params* nh)
{
    struct net* net = dev_net(dev);
    if (!nh) {
        // The header may sit at any alignment in the buffer.
        iphdr ip4h;
        memcpy(&ip4h, skb_network_header(skb), sizeof(ip4h));
        ipv4_flow fl4{};
        // The source address is the packet's own and need not belong to this host, so the route
        // lookup must not reject it for that.
        fl4.flowi4_flags = FLOWI_FLAG_ANYSRC;
        fl4.flowi4_mark = skb->mark;
        fl4.flowi4_tos = ip4h.tos & 0x1e;
        // Ties the lookup to the target device, so that the next hop found is one reachable
        // through it.
        fl4.flowi4_oif = dev->ifindex;
        fl4.flowi4_iif = 1;
        fl4.flowi4_proto = ip4h.protocol;
        fl4.daddr = ip4h.daddr;
        fl4.saddr = ip4h.saddr;
        rtable* rt = ip_route_output_flow(net, &fl4, nullptr);
        if (IS_ERR_OR_NULL(rt))
            return bpf_drop_neigh(skb, dev);
        // Broadcast, multicast, unreachable and other such routes have no single neighbour to send
        // to. The lookup's reference has to be given back before the drop.
        if (rt->rt_type != RTN_UNICAST && rt->rt_type != RTN_LOCAL) {
            ip_rt_put(rt);
            return bpf_drop_neigh(skb, dev);
        }
        // The old route is released first; the packet then takes over the reference from the
        // lookup, so there is no put on this path.
        skb_dst_drop(skb);
        skb_dst_set(skb, &rt->dst);
    }
    return bpf_out_neigh_v4(net, skb, dev, nh);
}

int __bpf_redirect_neigh_v6(sk_buff* skb, net_device* dev, const bpf_nh_params* nh)
{
    struct net* net = dev_net(dev);
    if (!nh) {
        ipv6hdr ip6h;
        memcpy(&ip6h, skb_network_header(skb), sizeof(ip6h));
        flowi6 fl6{};
        fl6.flowi6_flags = FLOWI_FLAG_ANYSRC;
        fl6.flowi6_mark = skb->mark;
        // The first header word holds version, traffic class and flow label. The mask clears the
        // version: bytes 60 01 23 45 become 00 01 23 45. It is converted to big-endian because the
        // word is read in wire order.
        u32 first;
        memcpy(&first, &ip6h, 4);
        fl6.flowlabel = be32(first & u32(cpu_to_be32(0x0fffffff)));
        fl6.flowi6_oif = dev->ifindex;
        fl6.flowi6_iif = 1;
        fl6.flowi6_proto = ip6h.nexthdr;
        fl6.daddr = ip6h.daddr;
        fl6.saddr = ip6h.saddr;
        // The lookup goes through the stub because IPv6 may be absent. A null entry becomes an
        // error pointer and ends in the same drop as a failed lookup.
        dst_entry* dst = ipv6_stub->ipv6_dst_lookup_flow ? ipv6_stub->ipv6_dst_lookup_flow(net, nullptr, &fl6, nullptr)
                                                          : ERR_PTR<dst_entry>(-EAFNOSUPPORT);
        if (IS_ERR_OR_NULL(dst))
            return bpf_drop_neigh(skb, dev);
        skb_dst_drop(skb);
        skb_dst_set(skb, dst);
    }
    return bpf_out_neigh_v6(net, skb, dev, nh);
}

// Strips the Ethernet header, since the neighbour output writes a new one, and sends by the
// packet's protocol. The packet is consumed on each path: a malformed, multicast or unknown packet
// gives -ENOTSUPP, while a next hop of the wrong family gives NET_XMIT_DROP and is counted on the
// device.
int __bpf_redirect_neigh(sk_buff* skb, net_device* dev, const bpf_nh_params* nh)
{
    if (unlikely(!skb_mac_header_was_set(skb) || skb->mac_header >= skb->network_header))
        goto out;
    bpf_push_mac_rcsum(skb);
    // A group address has no single neighbour to resolve, so such frames are refused.
    if (is_multicast_ether_addr(skb_mac_header(skb)))
        goto out;
    if (skb->len < ETH_HLEN || !skb_pull(skb, ETH_HLEN))
        goto out;
    // Marks the MAC header as unset, because the old one no longer belongs to the packet. The
    // network header is then reset to the new start of the data.
    skb->mac_header = 0xffff;
    skb_reset_network_header(skb);
    switch (be16_to_cpu(skb->protocol)) {
    case ETH_P_IP:
        // An IPv4 packet may go to an IPv6 gateway.
        if (!nh || nh->nh_family == AF_INET_NH || nh->nh_family == AF_INET6_NH)
            return __bpf_redirect_neigh_v4(skb, dev, nh);
        return bpf_drop_neigh(skb, dev);
    case ETH_P_IPV6:
        // Unlike IPv4 above, an IPv6 packet can go only to an IPv6 next hop.
        if (!nh || nh->nh_family == AF_INET6_NH)
            return __bpf_redirect_neigh_v6(skb, dev, nh);
        return bpf_drop_neigh(skb, dev);
    default:
        break;
    }
out:
    kfree_skb(skb);
    return -ENOTSUPP;
}

}  // namespace

// Takes the recorded target and moves the packet there. The packet is consumed, except on -EAGAIN,
// where it still belongs to the caller and now sits on the peer device. The device comes from an
// RCU lookup without a reference, so the caller must hold the RCU read lock throughout.
int skb_do_redirect(sk_buff* skb)
{
    struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
    struct net* net = dev_net(skb->dev);
    u32 flags = ri->flags;
    net_device* dev = dev_get_by_index_rcu(net, int(ri->tgt_index));
    // The record is cleared before anything can fail, so that a later redirect verdict without a
    // helper call does not reuse this target.
    ri->tgt_index = 0;
    ri->flags = 0;
    if (unlikely(!dev))
        goto out_drop;
    if (flags & BPF_F_PEER) {
        // The peer path works only from ingress and only for devices that can name a peer.
        if (unlikely(!dev->netdev_ops || !dev->netdev_ops->ndo_get_peer_dev || !skb->tc_at_ingress))
            goto out_drop;
        net_device* peer = dev->netdev_ops->ndo_get_peer_dev(dev);
        // The peer must be up and in another namespace. A peer in the same namespace is refused.
        if (unlikely(!peer || !(peer->flags & IFF_UP) || net_eq(net, dev_net(peer))))
            goto out_drop;
        skb->dev = peer;
        // The packet skips the peer's normal receive path, so its receive counters are updated
        // here.
        dev_sw_netstats_rx_add(peer, skb->len);
        skb_scrub_packet(skb, false);
        // Asks the caller to run receive processing again with the new skb->dev, which avoids a
        // trip through the backlog queue.
        return -EAGAIN;
    }
    // The next hop is passed by pointer into the per-processor record and not copied, so the
    // record must stay unchanged until the neighbour has been chosen.
    return flags & BPF_F_NEIGH ? __bpf_redirect_neigh(skb, dev, flags & BPF_F_NEXTHOP ? &ri->nh : nullptr)
                               : __bpf_redirect(skb, dev, flags);
out_drop:
    kfree_skb(skb);
    return -EINVAL;
}

// ---- Clone redirect ---------------------------------------------------------------------------------

namespace {

// Sends a copy to another device while the program keeps its own packet. Direct packet pointers
// the program held before the call are stale afterwards, because the head may have been replaced.
u64 bpf_clone_redirect(u64 ctx, u64 ifindex, u64 flags, u64, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    if (unlikely(flags & ~u64(BPF_F_INGRESS)))
        return err_ret(-EINVAL);
    // A segmentation-offload packet without a type cannot be segmented further down, so it is
    // refused before the clone is made.
    if (unlikely(skb_is_gso(skb) && !skb_shinfo(skb)->gso_type))
        return err_ret(-EBADMSG);
    net_device* dev = dev_get_by_index_rcu(dev_net(skb->dev), int(u32(ifindex)));
    if (unlikely(!dev))
        return err_ret(-EINVAL);
    sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
    if (unlikely(!clone))
        return err_ret(-ENOMEM);
    // The program's own packet stays writable for direct packet access:
    // the clone must not share its head.
    int ret = skb_ensure_writable(skb, skb_headlen(skb));
    // Recomputed before ret is looked at, so that the data pointers match the head on the failure
    // path too.
    bpf_compute_data_pointers(skb);
    if (unlikely(ret)) {
        kfree_skb(clone);
        return err_ret(-ENOMEM);
    }
    // The clone is handed over here and is consumed even on error, so it must not be freed
    // afterwards.
    return err_ret(__bpf_redirect(clone, dev, u32(flags)));
}

}  // namespace

// ---- XDP redirects ------------------------------------------------------------------------------

namespace {

// The shared information sits at the very end of the frame: hard start plus frame_sz minus its
// size. Its contents count as valid only while the fragments flag is set.
skb_shared_info* xdp_shinfo(const xdp_buff* xdp)
{
    return reinterpret_cast<skb_shared_info*>(static_cast<unsigned char*>(xdp->data_hard_start) + xdp->frame_sz -
                                              XDP_SHINFO_ROOM);
}

bool xdp_has_frags(const xdp_buff* xdp) { return xdp->flags & XDP_FLAGS_HAS_FRAGS; }

// The metadata length: 0 when the driver supports no metadata (data meta
// above data).
u32 xdp_meta_len(const xdp_buff* xdp)
{
    if (xdp->data_meta > xdp->data)
        return 0;
    return u32(static_cast<unsigned char*>(xdp->data) - static_cast<unsigned char*>(xdp->data_meta));
}

// The frame record written in place at the hard start, or null.
xdp_frame* xdp_convert_buff_to_frame(xdp_buff* xdp)
{
    // Buffers from a socket pool cannot hold a record in place, so they take their own conversion.
    if (xdp->rxq && xdp->rxq->mem.type == MEM_TYPE_XSK_BUFF_POOL)
        return xdp_convert_zc_to_xdp_frame(xdp);
    auto* hard = static_cast<unsigned char*>(xdp->data_hard_start);
    auto* data = static_cast<unsigned char*>(xdp->data);
    u32 metasize = xdp_meta_len(xdp);
    s64 headroom = data - hard;
    // The record must not overwrite the metadata. With data 256 bytes after the hard start and 8
    // bytes of metadata, 248 bytes remain and 32 are needed; with data at 36, 28 remain and the
    // conversion fails.
    if (unlikely(headroom - s64(metasize) < s64(XDP_FRAME_ROOM)))
        return nullptr;
    if (unlikely(static_cast<unsigned char*>(xdp->data_end) > hard + xdp->frame_sz - XDP_SHINFO_ROOM)) {
        xdp_warn("Driver BUG: missing reserved tailroom", __func__, __LINE__);
        return nullptr;
    }
    auto* f = reinterpret_cast<xdp_frame*>(hard);
    f->data = data;
    f->len = u16(static_cast<unsigned char*>(xdp->data_end) - data);
    // Headroom is counted after the record: data at 256 gives 224.
    f->headroom = u16(headroom - XDP_FRAME_ROOM);
    f->metasize = metasize;
    // Copied into the frame so that its memory can be returned later without the receive queue's
    // buffer at hand.
    f->mem = xdp->rxq ? xdp->rxq->mem : xdp_mem_info{};
    f->dev_rx = xdp->rxq ? xdp->rxq->dev : nullptr;
    f->frame_sz = xdp->frame_sz;
    f->flags = xdp->flags;
    return f;
}

// Hands a converted frame to its target by map type. A null frame means that the conversion failed
// and gives -EOVERFLOW. For map types fwd is the entry that the program's lookup recorded; for a
// plain redirect index is the interface number.
int __xdp_do_redirect_frame(struct bpf_redirect_info* ri, net_device* dev, xdp_frame* xdpf, u32 map_type, void* fwd,
                            u32 map_id, u32 flags, u64 index)
{
    if (unlikely(!xdpf))
        return -EOVERFLOW;
    switch (map_type) {
    case MAP_DEVMAP:
    case MAP_DEVMAP_HASH:
        if (unlikely(flags & BPF_F_BROADCAST)) {
            bpf_map* map = READ_ONCE(ri->map);
            // The map was freed since the program chose it.
            if (unlikely(!map))
                return -ENOENT;
            // The map pointer is used once, so that a later run does not broadcast to a map from
            // this one.
            WRITE_ONCE(ri->map, nullptr);
            return dev_map_enqueue_multi(xdpf, dev, map, flags & BPF_F_EXCLUDE_INGRESS);
        }
        return dev_map_enqueue(static_cast<dev_map_entry*>(fwd), xdpf, dev);
    case MAP_CPUMAP:
        return cpu_map_enqueue(static_cast<cpu_map_entry*>(fwd), xdpf, dev);
    case 0:
        // Type 0 with another id means that the program returned XDP_REDIRECT without a helper
        // having recorded a target.
        if (map_id == INDEX_REDIRECT_ID) {
            net_device* target = dev_get_by_index_rcu(dev_net(dev), int(index));
            if (unlikely(!target))
                return -EINVAL;
            return dev_xdp_enqueue(target, xdpf, dev);
        }
        return -EBADRQC;
    default:
        return -EBADRQC;
    }
}

}  // namespace

// Carries out an XDP redirect for a driver's buffer, writing the frame record into its headroom. A
// target that takes the frame only queues it, so the driver has to call xdp_do_flush afterwards.
int xdp_do_redirect(net_device* dev, xdp_buff* xdp, bpf_prog*)
{
    struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
    // Tested before the conversion, which would write into the buffer's headroom.
    if (ri->map_type == MAP_XSKMAP) {
        // No XDP socket exists to take the buffer.
        ri->map_id = 0;
        ri->map_type = 0;
        return -EOPNOTSUPP;
    }
    xdp_frame* xdpf = xdp_convert_buff_to_frame(xdp);
    // Everything is read into locals before the record is reset, so a failed redirect leaves no
    // target behind either. tgt_index needs no reset, because without map_id it is not used.
    u32 map_type = ri->map_type, map_id = ri->map_id, flags = ri->flags;
    void* fwd = ri->tgt_value;
    ri->map_id = 0;
    ri->flags = 0;
    ri->map_type = 0;
    return __xdp_do_redirect_frame(ri, dev, xdpf, map_type, fwd, map_id, flags, ri->tgt_index);
}

// The same as xdp_do_redirect for a caller that already holds a frame, so nothing is converted
// here.
int xdp_do_redirect_frame(net_device* dev, xdp_buff*, xdp_frame* xdpf, bpf_prog*)
{
    struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
    u32 map_type = ri->map_type, map_id = ri->map_id, flags = ri->flags;
    void* fwd = ri->tgt_value;
    ri->map_id = 0;
    ri->flags = 0;
    ri->map_type = 0;
    if (map_type == MAP_XSKMAP)
        return -EOPNOTSUPP;
    return __xdp_do_redirect_frame(ri, dev, xdpf, map_type, fwd, map_id, flags, ri->tgt_index);
}

// The redirect for programs run on an skb instead of a driver's buffer. It decodes the record in
// the same way but uses the skb forms of the map calls. In the plain interface case each error
// returns before the packet is changed.
int xdp_do_generic_redirect(net_device* dev, sk_buff* skb, xdp_buff*, bpf_prog* xdp_prog)
{
    struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
    u32 map_type = ri->map_type, map_id = ri->map_id, flags = ri->flags;
    void* fwd = ri->tgt_value;
    ri->map_id = 0;
    ri->flags = 0;
    ri->map_type = 0;
    switch (map_type) {
    case 0: {
        if (map_id != INDEX_REDIRECT_ID)
            return -EBADRQC;
        net_device* target = dev_get_by_index_rcu(dev_net(dev), int(ri->tgt_index));
        if (unlikely(!target))
            return -EINVAL;
        if (unlikely(!(target->flags & IFF_UP)))
            return -ENETDOWN;
        // The limit is the target's MTU plus its header plus four bytes: with an MTU of 1500 and a
        // header of 14, a packet of 1518 passes and one of 1519 does not.
        if (unlikely(skb->len > target->mtu + target->hard_header_len + 4u))
            return -EMSGSIZE;
        skb->dev = target;
        generic_xdp_tx(skb, xdp_prog);
        return 0;
    }
    case MAP_DEVMAP:
    case MAP_DEVMAP_HASH:
        if (flags & BPF_F_BROADCAST) {
            bpf_map* map = READ_ONCE(ri->map);
            if (unlikely(!map))
                return -ENOENT;
            WRITE_ONCE(ri->map, nullptr);
            return dev_map_redirect_multi(dev, skb, xdp_prog, map, flags & BPF_F_EXCLUDE_INGRESS);
        }
        return dev_map_generic_redirect(static_cast<dev_map_entry*>(fwd), skb, xdp_prog);
    case MAP_CPUMAP:
        return cpu_map_generic_redirect(static_cast<cpu_map_entry*>(fwd), skb);
    case MAP_XSKMAP:
        return -ENOTSUPP;
    default:
        return -EBADRQC;
    }
}

// Pushes out the frames that the redirects of this batch have queued. Drivers call it at the end
// of their poll, on the same processor, since the queues are per processor.
void xdp_do_flush()
{
    __dev_flush();
    __cpu_map_flush();
}

void bpf_clear_redirect_map(bpf_map* map)
{
    struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
    cmpxchg(&ri->map, map, static_cast<bpf_map*>(nullptr));
}

// Turns an XDP_TX verdict on a port of a master device into a transmit on the port the master
// picks. If that is the receiving port, or there is none, plain XDP_TX stands; otherwise a
// redirect is recorded as bpf_xdp_redirect would do it.
u32 xdp_master_redirect(xdp_buff* xdp)
{
    using get_xmit_slave_t = net_device* (*)(net_device* master, xdp_buff* xdp);
    net_device* dev = xdp->rxq->dev;
    net_device* master = netdev_master_upper_dev_get_rcu(dev);
    // Without a running master there is nobody to choose a port, so the frame is aborted.
    if (!master || !(master->flags & IFF_UP))
        return XDP_ABORTED;
    auto pick = master->netdev_ops ? reinterpret_cast<get_xmit_slave_t>(master->netdev_ops->ndo_xdp_get_xmit_slave)
                                   : nullptr;
    net_device* slave = pick ? pick(master, xdp) : nullptr;
    if (slave && slave != dev) {
        struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
        ri->tgt_index = u32(slave->ifindex);
        ri->map_id = INDEX_REDIRECT_ID;
        ri->map_type = 0;
        return XDP_REDIRECT;
    }
    return XDP_TX;
}

void bpf_warn_invalid_xdp_action(net_device* dev, bpf_prog* prog, u32 act)
{
    constexpr u32 act_max = XDP_REDIRECT;
    // Printed once, not per packet. A value above XDP_REDIRECT is called illegal; one at or below
    // it is a known verdict that the driver does not handle.
    pr_warn_once("%s XDP return value %u on prog %s (id %d) dev %s, expect packet loss!\n",
                 act > act_max ? "Illegal" : "Driver unsupported", act, prog ? prog->aux->name : "N/A",
                 prog ? int(prog->aux->id) : 0, dev ? netdev_name(dev) : "N/A");
}

unsigned int bpf_dispatcher_xdp_func(const void* ctx, const bpf_insn* insnsi, bpf_func_t bpf_func)
{
    return bpf_func(ctx, insnsi);
}

void bpf_prog_change_xdp(bpf_prog* prev_prog, bpf_prog* prog)
{
    bpf_dispatcher_change_prog(&bpf_dispatcher_xdp, prev_prog, prog);
}

// ---- XDP packet data ----------------------------------------------------------------------------

namespace {

// Moves the start of the data and carries the metadata along. A negative offset grows the packet
// into the headroom and a positive one cuts bytes off the front.
u64 bpf_xdp_adjust_head(u64 ctx, u64 offset, u64, u64, u64)
{
    xdp_buff* xdp = arg_ptr<xdp_buff>(ctx);
    s32 off = s32(offset);
    u32 metalen = xdp_meta_len(xdp);
    auto* data = static_cast<unsigned char*>(xdp->data);
    auto* data_start = static_cast<unsigned char*>(xdp->data_hard_start) + XDP_FRAME_ROOM + metalen;
    auto* data_end = static_cast<unsigned char*>(xdp->data_end);
    // Worked out as a distance, so that no pointer outside the frame is formed. With data at 256
    // and 8 bytes of metadata the lowest start is 32 + 8 = 40, so -216 passes and -217 fails. At
    // the other end an Ethernet header's length must remain.
    s64 new_off = s64(data - data_start) + off;
    if (unlikely(new_off < 0 || off > s64(data_end - data) - s64(ETH_HLEN)))
        return err_ret(-EINVAL);
    unsigned char* new_data = data + off;
    // The two ranges may overlap for small offsets, so this has to be memmove.
    if (metalen)
        memmove(static_cast<unsigned char*>(xdp->data_meta) + off, xdp->data_meta, metalen);
    // Moved even when there is no metadata, which keeps data_meta equal to data, or above it where
    // the driver supports none.
    xdp->data_meta = static_cast<unsigned char*>(xdp->data_meta) + off;
    xdp->data = new_data;
    return 0;
}

u64 bpf_xdp_adjust_meta(u64 ctx, u64 offset, u64, u64, u64)
{
    xdp_buff* xdp = arg_ptr<xdp_buff>(ctx);
    s32 off = s32(offset);
    auto* meta = static_cast<unsigned char*>(xdp->data_meta);
    auto* data = static_cast<unsigned char*>(xdp->data);
    auto* hard = static_cast<unsigned char*>(xdp->data_hard_start);
    if (meta > data)
        return err_ret(-ENOTSUPP);
    // The metadata may start no lower than the end of the frame record and no higher than the
    // data.
    s64 new_pos = s64(meta - hard) + off;
    if (unlikely(new_pos < s64(XDP_FRAME_ROOM) || new_pos > s64(data - hard)))
        return err_ret(-EINVAL);
    unsigned char* new_meta = hard + new_pos;
    u32 metalen = u32(data - new_meta);
    // The length must be a multiple of 4 and at most 32. Starting from none, an offset of -8
    // passes, while -6 and -36 give -EACCES.
    if (unlikely((metalen & 3) || metalen > 32))
        return err_ret(-EACCES);
    xdp->data_meta = new_meta;
    return 0;
}

// Grows a multi-buffer frame at the end of its last fragment; no fragment is added. The caller
// passes an offset of zero or more.
int bpf_xdp_frags_increase_tail(xdp_buff* xdp, int offset)
{
    skb_shared_info* sinfo = xdp_shinfo(xdp);
    skb_frag* frag = &sinfo->frags[sinfo->nr_frags - 1];
    u32 frag_size = xdp->rxq ? xdp->rxq->frag_size : 0;
    // Without a known fragment size the free space after the fragment cannot be told, so growing
    // is not supported.
    if (!frag_size || frag_size > xdp->frame_sz)
        return -EOPNOTSUPP;
    // The modulo finds where the fragment starts within its own slot. With slots of 2048, an
    // offset of 2148 and a length of 500, the room is 2048 - 500 - 100 = 1448.
    int tailroom = int(frag_size) - int(skb_frag_size(frag)) - int(skb_frag_off(frag) % frag_size);
    if (WARN_ON_ONCE(tailroom < 0))
        return -EINVAL;
    if (unlikely(offset > tailroom))
        return -EINVAL;
    // Cleared so that the program and the receiver do not see what the memory held before.
    memset(static_cast<unsigned char*>(skb_frag_address(frag)) + skb_frag_size(frag), 0, unsigned(offset));
    frag->len += unsigned(offset);
    sinfo->xdp_frags_size += unsigned(offset);
    return 0;
}

// Cuts bytes from the end, last fragment first. With 100 linear bytes and fragments of 50 and 30,
// shrinking by 60 frees the last one and cuts the other to 20. Shrinking by 100 frees both and
// takes the remaining 20 from the linear part.
int bpf_xdp_frags_shrink_tail(xdp_buff* xdp, u32 shrink_by)
{
    skb_shared_info* sinfo = xdp_shinfo(xdp);
    int n_frags_free = 0, len_free = 0;
    u32 total = u32(static_cast<unsigned char*>(xdp->data_end) - static_cast<unsigned char*>(xdp->data)) +
                sinfo->xdp_frags_size;
    if (unlikely(shrink_by > total - ETH_HLEN))
        return -EINVAL;
    int offset = int(shrink_by);
    for (int i = int(sinfo->nr_frags) - 1; i >= 0 && offset > 0; i--) {
        skb_frag* frag = &sinfo->frags[i];
        int shrink = int(skb_frag_size(frag)) < offset ? int(skb_frag_size(frag)) : offset;
        len_free += shrink;
        offset -= shrink;
        // A fragment used up entirely goes back to its memory model and is counted; a partly cut
        // one ends the loop.
        if (skb_frag_size(frag) == unsigned(shrink)) {
            if (xdp->rxq)
                __xdp_return(skb_frag_address(frag), &xdp->rxq->mem, false);
            n_frags_free++;
        } else {
            frag->len -= unsigned(shrink);
            break;
        }
    }
    sinfo->nr_frags = u8(sinfo->nr_frags - n_frags_free);
    sinfo->xdp_frags_size -= unsigned(len_free);
    // With no fragment left the buffer is linear again. The flags must go, because the other
    // helpers trust them before reading the shared information. offset holds what the fragments
    // could not cover, possibly zero.
    if (unlikely(!sinfo->nr_frags)) {
        xdp->flags &= ~(XDP_FLAGS_HAS_FRAGS | XDP_FLAGS_FRAGS_PF_MEMALLOC);
        xdp->data_end = static_cast<unsigned char*>(xdp->data_end) - offset;
    }
    return 0;
}

u64 bpf_xdp_adjust_tail(u64 ctx, u64 offset, u64, u64, u64)
{
    xdp_buff* xdp = arg_ptr<xdp_buff>(ctx);
    s32 off = s32(offset);
    if (xdp_has_frags(xdp)) {
        if (off >= 0)
            return err_ret(bpf_xdp_frags_increase_tail(xdp, off));
        // Negated as unsigned, since negating the smallest s32 would overflow. It becomes
        // 2147483648, which the shrink step refuses as too large.
        return err_ret(bpf_xdp_frags_shrink_tail(xdp, 0u - u32(off)));
    }
    auto* data = static_cast<unsigned char*>(xdp->data);
    auto* data_end = static_cast<unsigned char*>(xdp->data_end);
    auto* hard_end = static_cast<unsigned char*>(xdp->data_hard_start) + xdp->frame_sz - XDP_SHINFO_ROOM;
    // Computed in 64 bits so that a large offset cannot wrap. Growth stops at the shared
    // information, and shrinking must leave an Ethernet header's length.
    s64 new_len = s64(data_end - data) + off;
    if (unlikely(off > s64(hard_end - data_end) || new_len < s64(ETH_HLEN)))
        return err_ret(-EINVAL);
    // The new tail is cleared, as for fragments above.
    if (off > 0)
        memset(data_end, 0, unsigned(off));
    xdp->data_end = data_end + off;
    return 0;
}

}  // namespace

u32 xdp_buff_len(const xdp_buff* xdp)
{
    u32 len = u32(static_cast<unsigned char*>(xdp->data_end) - static_cast<unsigned char*>(xdp->data));
    if (xdp_has_frags(xdp))
        len += xdp_shinfo(xdp)->xdp_frags_size;
    return len;
}

namespace {

u64 bpf_xdp_get_buff_len(u64 ctx, u64, u64, u64, u64) { return xdp_buff_len(arg_ptr<xdp_buff>(ctx)); }

u64 bpf_xdp_load_bytes(u64 ctx, u64 offset, u64 buf, u64 len, u64)
{
    return err_ret(__bpf_xdp_load_bytes(arg_ptr<xdp_buff>(ctx), u32(offset), arg_ptr(buf), u32(len)));
}

u64 bpf_xdp_store_bytes(u64 ctx, u64 offset, u64 buf, u64 len, u64)
{
    return err_ret(__bpf_xdp_store_bytes(arg_ptr<xdp_buff>(ctx), u32(offset), arg_ptr(buf), u32(len)));
}

}  // namespace

// Gives a direct pointer when the range lies in one piece, null when it is valid but cannot be
// pointed at, and an error pointer when it is out of bounds. With 100 linear bytes and a 50-byte
// fragment, offset 120 with length 10 points 20 bytes into the fragment, while offset 90 with
// length 20 gives null.
void* bpf_xdp_pointer(xdp_buff* xdp, u32 offset, u32 len)
{
    if (unlikely(offset > 0xffff || len > 0xffff))
        return ERR_PTR<void>(-EFAULT);
    // Added in 64 bits and checked against the whole length with fragments, so the walk below
    // stays within the frame.
    if (unlikely(u64(offset) + len > xdp_buff_len(xdp)))
        return ERR_PTR<void>(-EINVAL);
    u32 size = u32(static_cast<unsigned char*>(xdp->data_end) - static_cast<unsigned char*>(xdp->data));
    unsigned char* addr = static_cast<unsigned char*>(xdp->data);
    if (offset < size) {
        // In the linear part.
    } else {
        skb_shared_info* sinfo = xdp_shinfo(xdp);
        // From here on offset counts from the start of the fragment being looked at.
        offset -= size;
        addr = nullptr;
        for (unsigned i = 0; i < sinfo->nr_frags; i++) {
            u32 frag_size = skb_frag_size(&sinfo->frags[i]);
            if (offset < frag_size) {
                addr = static_cast<unsigned char*>(skb_frag_address(&sinfo->frags[i]));
                size = frag_size;
                break;
            }
            offset -= frag_size;
        }
        if (!addr)
            return nullptr;
    }
    return u64(offset) + len <= size ? addr + offset : nullptr;
}

// Copies between a flat buffer and the packet across all its pieces; flush means into the packet.
// It checks no bounds and stops quietly when the packet ends, so callers validate the range first.
// For offset 90 and length 20 with 100 linear bytes, 10 come from the linear part and 10 from the
// first fragment.
void bpf_xdp_copy_buf(xdp_buff* xdp, unsigned long off, void* buf, unsigned long len, bool flush)
{
    auto* p = static_cast<unsigned char*>(buf);
    auto ptr_len = static_cast<unsigned long>(static_cast<unsigned char*>(xdp->data_end) -
                                              static_cast<unsigned char*>(xdp->data));
    auto copy = [flush](unsigned char* pkt, unsigned char* b, unsigned long n) {
        if (flush)
            memcpy(pkt, b, n);
        else
            memcpy(b, pkt, n);
    };
    if (off < ptr_len) {
        unsigned long n = ptr_len - off < len ? ptr_len - off : len;
        copy(static_cast<unsigned char*>(xdp->data) + off, p, n);
        len -= n;
        p += n;
        // Once the first piece is copied, each later fragment is taken from its start.
        off = 0;
    } else {
        off -= ptr_len;
    }
    if (!len || !xdp_has_frags(xdp))
        return;
    skb_shared_info* sinfo = xdp_shinfo(xdp);
    for (unsigned i = 0; i < sinfo->nr_frags && len; i++) {
        skb_frag* frag = &sinfo->frags[i];
        unsigned long fsize = skb_frag_size(frag);
        // The range begins beyond this fragment, so its length is taken off and the next one is
        // tried.
        if (off >= fsize) {
            off -= fsize;
            continue;
        }
        unsigned long n = fsize - off < len ? fsize - off : len;
        copy(static_cast<unsigned char*>(skb_frag_address(frag)) + off, p, n);
        len -= n;
        p += n;
        off = 0;
    }
}

unsigned long bpf_xdp_copy(void* dst, const void* ctx, unsigned long off, unsigned long len)
{
    bpf_xdp_copy_buf(static_cast<xdp_buff*>(const_cast<void*>(ctx)), off, dst, len, false);
    // Zero is the number of bytes left uncopied, reported whatever the range was.
    return 0;
}

int __bpf_xdp_load_bytes(xdp_buff* xdp, u32 offset, void* buf, u32 len)
{
    void* ptr = bpf_xdp_pointer(xdp, offset, len);
    if (IS_ERR(ptr))
        return int(PTR_ERR(ptr));
    // Null is no error here: the range crosses pieces and takes the slow copy.
    if (!ptr)
        bpf_xdp_copy_buf(xdp, offset, buf, len, false);
    else
        memcpy(buf, ptr, len);
    return 0;
}

int __bpf_xdp_store_bytes(xdp_buff* xdp, u32 offset, void* buf, u32 len)
{
    void* ptr = bpf_xdp_pointer(xdp, offset, len);
    if (IS_ERR(ptr))
        return int(PTR_ERR(ptr));
    // The range spans pieces, so it is written piece by piece.
    if (!ptr)
        bpf_xdp_copy_buf(xdp, offset, buf, len, true);
    else
        memcpy(ptr, buf, len);
    return 0;
}

// ---- MTU checks -------------------------------------------------------------------------------------

namespace {

// Index 0 means the packet's own device. Other numbers are looked up in that device's namespace,
// so without a context device the result is null and the check reports -ENODEV.
net_device* mtu_dev(net_device* ctx_dev, u32 ifindex)
{
    if (!ifindex)
        return ctx_dev;
    return ctx_dev ? dev_get_by_index_rcu(dev_net(ctx_dev), int(ifindex)) : nullptr;
}

u64 bpf_skb_check_mtu(u64 ctx, u64 ifindex, u64 mtu_len_ptr, u64 len_diff, u64 flags)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    u32* mtu_len = arg_ptr<u32>(mtu_len_ptr);
    if (unlikely(flags & ~BPF_MTU_CHK_SEGS))
        return err_ret(-EINVAL);
    // The segment check measures the packet as it stands, so it cannot be combined with a length
    // change or a length given by the program.
    if (unlikely((flags & BPF_MTU_CHK_SEGS) && (len_diff || *mtu_len)))
        return err_ret(-EINVAL);
    net_device* dev = mtu_dev(skb->dev, u32(ifindex));
    if (unlikely(!dev))
        return err_ret(-ENODEV);
    s64 mtu = dev->mtu;
    s64 dev_len = mtu + dev->hard_header_len;
    // *mtu_len is input and output. A non-zero input is a network-layer length, so the link header
    // is added to it; zero means the packet's own length. With an MTU of 1500 and a header of 14
    // the limit is 1514, so an input of 1500 passes and the same with a len_diff of 20, making
    // 1534, does not.
    s64 skb_len = *mtu_len ? s64(*mtu_len) + dev->hard_header_len : s64(skb->len);
    // The argument register holds a signed 32-bit difference, so the cast keeps negative values
    // negative.
    skb_len += s32(len_diff);
    u64 ret = BPF_MTU_CHK_RET_SUCCESS;
    // An oversized segmentation-offload packet passes unless the segment check was asked for,
    // because it is split before it goes on the wire.
    if (skb_len > dev_len) {
        if (!skb_is_gso(skb))
            ret = BPF_MTU_CHK_RET_FRAG_NEEDED;
        else if ((flags & BPF_MTU_CHK_SEGS) && !skb_gso_validate_network_len(skb, unsigned(mtu)))
            ret = BPF_MTU_CHK_RET_SEGS_TOOBIG;
    }
    *mtu_len = u32(mtu);
    return ret;
}

u64 bpf_xdp_check_mtu(u64 ctx, u64 ifindex, u64 mtu_len_ptr, u64 len_diff, u64 flags)
{
    xdp_buff* xdp = arg_ptr<xdp_buff>(ctx);
    u32* mtu_len = arg_ptr<u32>(mtu_len_ptr);
    // XDP has no offload segments to check, so no flag is accepted here.
    if (unlikely(flags))
        return err_ret(-EINVAL);
    net_device* dev = mtu_dev(xdp->rxq ? xdp->rxq->dev : nullptr, u32(ifindex));
    if (unlikely(!dev))
        return err_ret(-ENODEV);
    s64 mtu = dev->mtu;
    s64 dev_len = mtu + dev->hard_header_len;
    s64 len = *mtu_len ? s64(*mtu_len) + dev->hard_header_len
                       : s64(static_cast<unsigned char*>(xdp->data_end) - static_cast<unsigned char*>(xdp->data));
    len += s32(len_diff);
    *mtu_len = u32(mtu);
    // The caller's length is replaced by the device's MTU whether or not the packet fits, so it
    // must be set again before another check.
    return len > dev_len ? BPF_MTU_CHK_RET_FRAG_NEEDED : BPF_MTU_CHK_RET_SUCCESS;
}

}  // namespace

// ---- Prototypes -----------------------------------------------------------------------------------

const bpf_func_proto bpf_redirect_proto = {
    .func = bpf_redirect,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_ANY, ARGK_ANY},
};

const bpf_func_proto bpf_redirect_peer_proto = {
    .func = bpf_redirect_peer,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_ANY, ARGK_ANY},
};

// The next hop may be null with size zero, matching the plen test in the helper; otherwise the
// size argument bounds the memory read.
const bpf_func_proto bpf_redirect_neigh_proto = {
    .func = bpf_redirect_neigh,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_ANY, ARGK_MEM | KIND_MAYBE_NULL | KIND_RDONLY, ARGK_MEM_SIZE_OR_ZERO, ARGK_ANY},
};

const bpf_func_proto bpf_clone_redirect_proto = {
    .func = bpf_clone_redirect,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_ANY},
};

const bpf_func_proto bpf_xdp_redirect_proto = {
    .func = bpf_xdp_redirect,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_ANY, ARGK_ANY},
};

// The first argument has to be a map, which is why the helper uses its operations without a test.
const bpf_func_proto bpf_xdp_redirect_map_proto = {
    .func = bpf_xdp_redirect_map,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_MAP, ARGK_ANY, ARGK_ANY},
};

const bpf_func_proto bpf_xdp_adjust_head_proto = {
    .func = bpf_xdp_adjust_head,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY},
};

const bpf_func_proto bpf_xdp_adjust_meta_proto = {
    .func = bpf_xdp_adjust_meta,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY},
};

const bpf_func_proto bpf_xdp_adjust_tail_proto = {
    .func = bpf_xdp_adjust_tail,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY},
};

const bpf_func_proto bpf_xdp_get_buff_len_proto = {
    .func = bpf_xdp_get_buff_len,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX},
};

// The buffer may be uninitialised stack memory because the helper writes it. A size of zero is not
// allowed.
const bpf_func_proto bpf_xdp_load_bytes_proto = {
    .func = bpf_xdp_load_bytes,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_MEM | KIND_UNINIT | KIND_WRITE, ARGK_MEM_SIZE},
};

const bpf_func_proto bpf_xdp_store_bytes_proto = {
    .func = bpf_xdp_store_bytes,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE},
};

// The length pointer must be aligned and writable for a whole u32. arg_size gives that size at the
// same position as the argument, the third.
const bpf_func_proto bpf_skb_check_mtu_proto = {
    .func = bpf_skb_check_mtu,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_MEM | KIND_FIXED_SIZE | KIND_ALIGNED | KIND_WRITE, ARGK_ANY, ARGK_ANY},
    .arg_size = {0, 0, sizeof(u32)},
};

const bpf_func_proto bpf_xdp_check_mtu_proto = {
    .func = bpf_xdp_check_mtu,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_MEM | KIND_FIXED_SIZE | KIND_ALIGNED | KIND_WRITE, ARGK_ANY, ARGK_ANY},
    .arg_size = {0, 0, sizeof(u32)},
};

EXPORT_SYMBOL(bpf_redirect_info);

}  // namespace orvek
