// The encapsulation one bundle level builds in front of an outbound packet
// before its transform runs: a gap for the transform's header in transport
// mode, a new outer IP header in tunnel mode, a replacement header (with a
// pseudo-header for inner IPv4 options) in BEET mode. Tunnel and BEET
// levels first read the inner header and refuse a packet too large for the
// route, telling its sender.
#include <orvek/bug.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/icmpv6.h>
#include <orvek/in_abi.h>
#include <orvek/inet_ecn.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/route.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/xfrm_dst.h>

#include "xfrm_mode.h"

namespace orvek {

namespace {

// Moves the IP header towards the front of the buffer by header_len, which opens the gap between
// it and the payload. The headroom must already be there; xfrm_output_resume makes sure of it
// before calling the mode step.
int transport4_output(xfrm_state* x, sk_buff* skb)
{
    unsigned char* old_nh = skb_network_header(skb);
    const unsigned ihl = iph_ihl(reinterpret_cast<const iphdr*>(old_nh)) * 4;
    skb->inner_transport_header = skb->transport_header;
    skb->network_header = u16(skb->network_header - x->props.header_len);
    // mac_header does not mark a link-layer header here: it points at the protocol byte of the
    // moved header, offset 9 in IPv4.
    skb->mac_header = u16(skb->network_header + 9);
    skb->transport_header = u16(skb->network_header + ihl);
    // Once the header is pulled, the data pointer is at the payload and lies exactly header_len
    // bytes past transport_header.
    skb_pull(skb, ihl);
    memmove(skb_network_header(skb), old_nh, ihl);
    return 0;
}

// Splits the packet at the offset ip6_find_1stfragopt returns: headers before it move with the
// IPv6 header, those after it stay with the payload. Route optimization passes set_inner as false,
// which leaves inner_transport_header as it was.
int transport6_output(xfrm_state* x, sk_buff* skb, bool set_inner)
{
    u8* prevhdr;
    const int hdr_len = ip6_find_1stfragopt(skb, &prevhdr);
    if (hdr_len < 0)
        return hdr_len;
    if (set_inner)
        skb->inner_transport_header = skb->transport_header;
    unsigned char* old_nh = skb_network_header(skb);
    skb->network_header = u16(skb->network_header - x->props.header_len);
    // prevhdr points at the next-header byte naming what follows the split, in the IPv6 header or
    // in an extension header. Its distance from the old header start is applied to the new one, so
    // old_nh must be read before network_header changes.
    skb->mac_header = u16(skb->network_header + (prevhdr - old_nh));
    skb->transport_header = u16(skb->network_header + hdr_len);
    skb_pull(skb, unsigned(hdr_len));
    memmove(skb_network_header(skb), old_nh, size_t(hdr_len));
    return 0;
}

// The outer ECN and DSCP of a tunnel header from the inner type of service.
u8 outer_dsfield(const xfrm_state* x, u8 inner)
{
    // An inner CE mark goes out as ECT(0), so that a CE found on the outer header at the far end
    // was set on the way. Inner 0xbb gives outer 0xba; with DONT_ENCAP_DSCP it gives 0x02, and
    // with NOECN alone 0xb8.
    u8 tos = (x->props.extra_flags & XFRM_SA_XFLAG_DONT_ENCAP_DSCP) ? 0 : inner;
    u8 ecn = inner & INET_ECN_MASK;
    if (ecn == INET_ECN_CE)
        ecn = INET_ECN_ECT_0;
    if (x->props.flags & XFRM_STATE_NOECN)
        ecn = 0;
    return u8((tos & ~INET_ECN_MASK) | ecn);
}

// The protocol of an outer header by the family of the level's route (the
// inner packet's family).
u8 route_family_proto(const dst_entry* dst)
{
    switch (dst->family_ops->family) {
    case AF_INET:
        return IPPROTO_IPIP;
    case AF_INET6:
        return IPPROTO_IPV6;
    default:
        return 0;
    }
}

int ip4_hoplimit(const dst_entry* dst, struct net* net)
{
    // A raw metric of zero means the route sets no hop limit, and the namespace's default applies.
    const int hops = int(dst_metric_raw(dst, RTAX_HOPLIMIT));
    return hops ? hops : READ_ONCE(net->ipv4.sysctl_ip_default_ttl);
}

// Nothing is pulled here: the data pointer stays on the inner header, which becomes payload, and
// the outer header lies wholly in the headroom. A header_len of 36 leaves 16 bytes between the
// outer header's end and the inner packet.
int tunnel4_output(xfrm_state* x, sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    dst_entry* child = xfrm_dst_child(dst);
    xfrm_mode_view* cb = XFRM_MODE_SKB_CB(skb);
    skb->inner_network_header = skb->network_header;
    skb->inner_transport_header = skb->transport_header;
    skb_set_network_header(skb, -x->props.header_len);
    skb->mac_header = u16(skb->network_header + 9);
    skb->transport_header = u16(skb->network_header + sizeof(iphdr));
    auto* top = reinterpret_cast<iphdr*>(skb_network_header(skb));
    top->version_ihl = 0x45;
    top->protocol = route_family_proto(dst);
    top->tos = outer_dsfield(x, cb->tos);
    // Only the DF bit is taken over, because the inner packet's MF bit and offset describe its own
    // fragmentation. For an inner IPv6 packet, xfrm6_extract_header has recorded DF, so it is set
    // here too unless NOPMTUDISC clears it.
    top->frag_off = cpu_to_be16((x->props.flags & XFRM_STATE_NOPMTUDISC) ? 0 : (be16_to_cpu(cb->frag_off) & IP_DF));
    top->ttl = u8(ip4_hoplimit(child, dev_net(dst->device)));
    top->saddr = x->props.saddr.a4;
    top->daddr = x->id.daddr.a4;
    // A datagram that cannot be fragmented needs no identifier. With DF clear or ignore_df set it
    // may be split, and the fragments need one to be put together again.
    if ((be16_to_cpu(top->frag_off) & IP_DF) && !skb->ignore_df)
        top->id = be16{};
    else
        __ip_select_ident(dev_net(dst->device), top, 1);
    return 0;
}

int tunnel6_output(xfrm_state* x, sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    dst_entry* child = xfrm_dst_child(dst);
    xfrm_mode_view* cb = XFRM_MODE_SKB_CB(skb);
    skb->inner_network_header = skb->network_header;
    skb->inner_transport_header = skb->transport_header;
    skb_set_network_header(skb, -x->props.header_len);
    skb->mac_header = u16(skb->network_header + 6);
    skb->transport_header = u16(skb->network_header + sizeof(ipv6hdr));
    auto* top = reinterpret_cast<ipv6hdr*>(skb_network_header(skb));
    top->version_prio = 0x60;
    // The copy brings the inner packet's low traffic class bits along in flow_lbl[0], so the outer
    // class must be set after it. For an inner IPv4 packet the label is zero.
    memcpy(top->flow_lbl, cb->flow_label, 3);
    top->nexthdr = route_family_proto(dst);
    xfrm_ipv6_set_tclass(top, outer_dsfield(x, cb->tos));
    top->hop_limit = u8(ip6_dst_hoplimit(child));
    memcpy(&top->saddr, &x->props.saddr, sizeof(in6_addr));
    memcpy(&top->daddr, &x->id.daddr, sizeof(in6_addr));
    return 0;
}

// Writes the BEET pseudo-header at the data start (options present).
void write_beet_pseudo_header(sk_buff* skb, u8 option_len, u8 nexthdr)
{
    u8* ph = skb->data;
    // The padding makes pseudo-header, padding and options a multiple of 8 together. 4 option
    // bytes need none (4 + 0 + 4 = 8, ph[1] = 0); 8 need four (4 + 4 + 8 = 16, ph[1] = 1).
    // beet4_input reverses this sum.
    const u8 pad = u8(4 - (option_len & 4));
    ph[0] = nexthdr;
    ph[1] = u8(option_len / 8);
    ph[2] = pad;
    ph[3] = 0;
    if (pad == 4)
        memset(ph + 4, 1, 4);  // no-operation options
}

int beet4_output(xfrm_state* x, sk_buff* skb)
{
    xfrm_mode_view* cb = XFRM_MODE_SKB_CB(skb);
    // Size of the pseudo-header with its padding: 0 without options, 4 for option lengths such as
    // 4 or 12, and 8 for lengths such as 8 or 16.
    const int q = cb->option_len ? 8 - (cb->option_len & 4) : 0;
    // Keeps the gap between transport_header and the pulled data start independent of the options:
    // header_len - 8 for an IPv4 selector, header_len for an IPv6 one. With header_len 36 and 8
    // option bytes, off is -44 + 8 = -36, the transport header is at -16 and the data at 12, a gap
    // of 28.
    int off = -(x->props.header_len + q) + (cb->header_len - int(sizeof(iphdr)));
    if (x->selector.family != AF_INET6)
        off += 8;
    // This offset counts from the data start, so it has to be applied before the pull below moves
    // that start.
    skb_set_network_header(skb, off);
    skb->mac_header = u16(skb->network_header + 9);
    skb->transport_header = u16(skb->network_header + sizeof(iphdr));
    auto* top = reinterpret_cast<iphdr*>(skb_network_header(skb));
    const u8 protocol = cb->protocol, tos = cb->tos, ttl = cb->ttl, option_len = cb->option_len;
    const be16 id = cb->id, frag_off = cb->frag_off;
    // The last q bytes of the old fixed header are reused, so that the pseudo-header ends right
    // where the options begin. With 8 option bytes the pull is 12: pseudo-header at 12 to 15,
    // padding at 16 to 19, options from 20.
    const int pull = cb->header_len - q;
    skb_pull(skb, unsigned(pull));
    top->version_ihl = 0x45;
    top->protocol = protocol;
    top->tos = tos;
    top->id = id;
    top->frag_off = frag_off;
    top->ttl = ttl;
    if (option_len) {
        // The inner protocol moves into the pseudo-header, and the outer header names
        // IPPROTO_BEETPH instead, which is what beet4_input tests for.
        write_beet_pseudo_header(skb, option_len, protocol);
        top->protocol = IPPROTO_BEETPH;
        top->version_ihl = 0x45;
    }
    top->saddr = x->props.saddr.a4;
    top->daddr = x->id.daddr.a4;
    return 0;
}

int beet6_output(xfrm_state* x, sk_buff* skb)
{
    xfrm_mode_view* cb = XFRM_MODE_SKB_CB(skb);
    const int q = cb->option_len ? 8 - (cb->option_len & 4) : 0;
    // The offsets work as in beet4_output but without its header-size term. For an IPv4 selector
    // the gap between transport_header and the data is therefore header_len - 28: 8 for the
    // pseudo-header and 20 for the longer IPv6 header.
    int off = -(x->props.header_len + q);
    if (x->selector.family != AF_INET6)
        off += 8;
    skb_set_network_header(skb, off);
    skb->mac_header = u16(skb->network_header + 6);
    skb->transport_header = u16(skb->network_header + sizeof(ipv6hdr));
    const u8 protocol = cb->protocol, tos = cb->tos, ttl = cb->ttl, option_len = cb->option_len;
    u8 flow[3];
    memcpy(flow, cb->flow_label, 3);
    skb_pull(skb, unsigned(cb->header_len - q));
    auto* top = reinterpret_cast<ipv6hdr*>(skb_network_header(skb));
    top->version_prio = 0x60;
    memcpy(top->flow_lbl, flow, 3);
    top->nexthdr = protocol;
    xfrm_ipv6_set_tclass(top, tos);
    top->hop_limit = ttl;
    if (option_len) {
        write_beet_pseudo_header(skb, option_len, protocol);
        top->nexthdr = IPPROTO_BEETPH;
    }
    memcpy(&top->saddr, &x->props.saddr, sizeof(in6_addr));
    memcpy(&top->daddr, &x->id.daddr, sizeof(in6_addr));
    return 0;
}

// Whether the inner packet exceeds mtu; a segmented one is measured by
// its segments against the family's MTU rule for the packet.
bool too_big(sk_buff* skb, unsigned mtu, bool v6)
{
    // The full length of a packet still to be segmented may exceed the MTU without harm, since
    // only its segments have to fit.
    if (skb_is_gso(skb))
        return !skb_gso_validate_network_len(skb, v6 ? ip6_skb_dst_mtu(skb) : ip_skb_dst_mtu(skb->sk, skb));
    return skb->len > mtu;
}

int xfrm4_tunnel_check_size(sk_buff* skb)
{
    // xfrm4_prepare_output sets this flag once a packet has passed, so a later level that finds it
    // does not measure the packet again with the added headers.
    if (IPCB(skb)->cb_flags & IP4CB_XFRM_TUNNEL_SIZE)
        return 0;
    const auto* iph = reinterpret_cast<const iphdr*>(skb_network_header(skb));
    // Without DF, or with ignore_df set, an oversized packet may be fragmented instead of refused.
    if (!(be16_to_cpu(iph->frag_off) & IP_DF) || skb->ignore_df)
        return 0;
    dst_entry* dst = skb_dst(skb);
    const unsigned mtu = dst_mtu(dst);
    if (!too_big(skb, mtu, false))
        return 0;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    // A full local socket gets the error directly; otherwise an ICMP message tells the packet's
    // source the usable MTU.
    if (skb->sk && sk_fullsock(skb->sk))
        xfrm_local_error(skb, int(mtu));
    else
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, cpu_to_be32(mtu));
    return -EMSGSIZE;
}

int xfrm4_extract_output(xfrm_state* x, sk_buff* skb)
{
    const auto* iph = reinterpret_cast<const iphdr*>(skb_network_header(skb));
    // The MF bit catches every fragment but the last, and a non-zero offset catches every one but
    // the first, so testing both finds them all.
    if (x->props.mode == XFRM_MODE_BEET && (be16_to_cpu(iph->frag_off) & (IP_MF | IP_OFFSET))) {
        if (net_ratelimit())
            pr_warn("BEET mode doesn't support inner IPv4 fragments\n");
        return -EAFNOSUPPORT;
    }
    const int err = xfrm4_tunnel_check_size(skb);
    if (err)
        return err;
    XFRM_MODE_SKB_CB(skb)->protocol = iph->protocol;
    xfrm4_extract_header(skb);
    return 0;
}

int xfrm6_tunnel_check_size(sk_buff* skb)
{
    if (skb->ignore_df)
        return 0;
    dst_entry* dst = skb_dst(skb);
    unsigned mtu = dst_mtu(dst);
    // IPv6 requires links to carry at least 1280 bytes, so a route MTU of 1200 is treated, and
    // reported, as 1280.
    if (mtu < IPV6_MIN_MTU)
        mtu = IPV6_MIN_MTU;
    if (!too_big(skb, mtu, true))
        return 0;
    skb->dev = dst->device;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    sock* sk = skb->sk;
    if (sk && sk_fullsock(sk) && sk->sk_family == AF_INET6 &&
        (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_RAW || sk->sk_type == SOCK_RAW) &&
        (READ_ONCE(inet6_sk(sk)->opt_flags) & IPV6_OPT_NO_FRAG)) {
        // The handler pointer may be null; the sender then learns of the refusal only through
        // -EMSGSIZE.
        if (ipv6_stub->xfrm6_local_rxpmtu)
            ipv6_stub->xfrm6_local_rxpmtu(skb, mtu);
    } else if (sk) {
        xfrm_local_error(skb, int(mtu));
    } else {
        icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
    }
    return -EMSGSIZE;
}

int xfrm6_extract_output(sk_buff* skb)
{
    const int err = xfrm6_tunnel_check_size(skb);
    if (err)
        return err;
    XFRM_MODE_SKB_CB(skb)->protocol = reinterpret_cast<const ipv6hdr*>(skb_network_header(skb))->nexthdr;
    xfrm6_extract_header(skb);
    return 0;
}

// Selects by the packet's own protocol, not the state's family, so IPv4 can go inside IPv6 and the
// reverse. It must run before the callers set skb->protocol to the outer family.
int xfrm_inner_extract_output(xfrm_state* x, sk_buff* skb)
{
    switch (be16_to_cpu(skb->protocol)) {
    case ETH_P_IP:
        return xfrm4_extract_output(x, skb);
    case ETH_P_IPV6:
        return xfrm6_extract_output(skb);
    default:
        return -EAFNOSUPPORT;
    }
}

int xfrm4_prepare_output(xfrm_state* x, sk_buff* skb)
{
    const int err = xfrm_inner_extract_output(x, skb);
    if (err)
        return err;
    IPCB(skb)->cb_flags |= IP4CB_XFRM_TUNNEL_SIZE;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    return x->props.mode == XFRM_MODE_TUNNEL ? tunnel4_output(x, skb) : beet4_output(x, skb);
}

int xfrm6_prepare_output(xfrm_state* x, sk_buff* skb)
{
    const int err = xfrm_inner_extract_output(x, skb);
    if (err)
        return err;
    // Makes the size check of a later level return at once, whichever family that level sees.
    skb->ignore_df = 1;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    return x->props.mode == XFRM_MODE_TUNNEL ? tunnel6_output(x, skb) : beet6_output(x, skb);
}

}  // namespace

// Returns 0 or a negative error and leaves the packet to the caller in both cases;
// xfrm_output_resume frees it on failure.
int xfrm_outer_mode_output(xfrm_state* x, sk_buff* skb)
{
    switch (x->props.mode) {
    case XFRM_MODE_TRANSPORT:
        if (x->props.family == AF_INET)
            return transport4_output(x, skb);
        if (x->props.family == AF_INET6)
            return transport6_output(x, skb, true);
        return -EOPNOTSUPP;
    case XFRM_MODE_ROUTEOPTIMIZATION:
        if (x->props.family == AF_INET6)
            return transport6_output(x, skb, false);
        WARN_ON_ONCE(1);
        return -EOPNOTSUPP;
    case XFRM_MODE_TUNNEL:
    case XFRM_MODE_BEET:
        if (x->props.family == AF_INET)
            return xfrm4_prepare_output(x, skb);
        if (x->props.family == AF_INET6)
            return xfrm6_prepare_output(x, skb);
        return -EOPNOTSUPP;
    default:
        WARN_ON_ONCE(1);
        return -EOPNOTSUPP;
    }
}

int pktgen_xfrm_outer_mode_output(xfrm_state* x, sk_buff* skb) { return xfrm_outer_mode_output(x, skb); }
EXPORT_SYMBOL(pktgen_xfrm_outer_mode_output);

}  // namespace orvek
