// Extension headers on receive: hop-by-hop options, destination options and routing headers (segment
// routing, RPL), with their receive records.
//
// Offsets kept in the control block and handed to ICMPv6 errors count from the network header. Every
// header is made linear before it is read; every failure consumes the packet.
#include <orvek/addrconf.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/icmpv6.h>
#include <orvek/etherdevice.h>
#include <orvek/ioam6.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rpl.h>
#include <orvek/seg6.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr u8 NEXTHDR_IPIP = 4;     // an encapsulated IPv4 packet

// Both headers are offsets from the same base, so the difference holds wherever data points and
// after the head is reallocated. With one 8-byte extension header already passed it is 40 + 8 =
// 48.
inline unsigned network_header_len(const sk_buff* skb)
{
    return unsigned(skb->transport_header - skb->network_header);
}

// A complete checksum follows len bytes at p (offset off from the network
// header, where the sum starts) changing from old to the bytes now there.
void rcsum_replace(sk_buff* skb, const void* old, const void* now, int len, int off)
{
    if (skb->ip_summed != CHECKSUM_COMPLETE)
        return;
    // The offset matters by its parity: a byte at an odd offset falls in the other half of a
    // 16-bit word of the sum. The hop limit, at offset 7, is such a byte.
    skb->csum = csum_block_sub(skb->csum, csum_partial(old, len, 0), off);
    skb->csum = csum_block_add(skb->csum, csum_partial(now, len, 0), size_t(off));
}

// ---- Options ----

bool tlv_bad(sk_buff* skb)
{
    // Frees the packet and yields false, so a handler can end with this call; nobody up the chain
    // may touch skb afterwards.
    kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
    return false;
}

// Router alert: the value is kept for the forwarding path.
bool ipv6_hop_ra(sk_buff* skb, int optoff)
{
    const u8* nh = skb_network_header(skb);
    if (nh[optoff + 1] != 2)
        return tlv_bad(skb);
    IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
    be16 ra;
    // Copied bytewise because an option may start at any offset; the value stays in network byte
    // order.
    memcpy(&ra, nh + optoff + 2, sizeof ra);
    IP6CB(skb)->ra = ra;
    return true;
}

// Jumbo payload: the real length of a packet whose fixed header says 0.
bool ipv6_hop_jumbo(sk_buff* skb, int optoff)
{
    const u8* nh = skb_network_header(skb);
    // The 4-byte value has to sit on a multiple of four, so the option starts at 4n + 2. As the
    // first option behind the fixed header it is at 42, and 42 & 3 is 2.
    if (nh[optoff + 1] != 4 || (optoff & 3) != 2)
        return tlv_bad(skb);
    be32 value;
    memcpy(&value, nh + optoff + 2, sizeof value);
    u32 pkt_len = be32_to_cpu(value);
    // A length that fits the 16-bit field has no business here. This error points at the value
    // (optoff + 2), the next one at the option type (optoff).
    if (pkt_len <= IPV6_MAXPLEN) {
        icmpv6_param_prob_reason(skb, ICMPV6_HDR_FIELD, optoff + 2, SKB_DROP_REASON_IP_INHDR);
        return false;
    }
    if (be16_to_cpu(ipv6_hdr(skb)->payload_len)) {
        icmpv6_param_prob_reason(skb, ICMPV6_HDR_FIELD, optoff, SKB_DROP_REASON_IP_INHDR);
        return false;
    }
    // skb->len still counts from the network header, so the fixed 40 bytes come off before
    // comparing.
    if (pkt_len > skb->len - sizeof(ipv6hdr)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_SMALL);
        return false;
    }
    // Bytes beyond the announced length are cut: a value of 70000 leaves 70040 bytes, fixed header
    // included.
    if (pskb_trim_rcsum(skb, pkt_len + sizeof(ipv6hdr))) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return false;
    }
    IP6CB(skb)->flags |= IP6SKB_JUMBOGRAM;
    return true;
}

// CALIPSO: only the shape is checked (the compartment bitmap must fit).
bool ipv6_hop_calipso(sk_buff* skb, int optoff)
{
    const u8* nh = skb_network_header(skb);
    if (nh[optoff + 1] < 8)
        return tlv_bad(skb);
    // Byte 6 of the option counts the bitmap in 4-byte units, behind 8 fixed bytes. With an option
    // length of 16, a count of 2 gives (2 + 2) * 4 = 16 and passes, while 3 gives 20 and fails.
    if ((nh[optoff + 6] + 2) * 4 > nh[optoff + 1])
        return tlv_bad(skb);
    return true;
}

// IOAM: a pre-allocated trace gets this node's data as a transit node.
bool ipv6_hop_ioam(sk_buff* skb, int optoff)
{
    if (optoff & 3)
        return tlv_bad(skb);
    inet6_dev* idev = __in6_dev_get(skb->dev);
    if (!idev) {
        kfree_skb_reason(skb, SKB_DROP_REASON_IPV6DISABLED);
        return false;
    }
    // With IOAM off on the receiving device the option is passed over unread, so a malformed trace
    // is not noticed either.
    if (!READ_ONCE(idev->conf.ioam6_enabled))
        return true;

    const auto* hdr = reinterpret_cast<const ioam6_hdr*>(skb_network_header(skb) + optoff);
    // opt_len leaves out the type and length bytes, so 2 covers the rest of ioam6_hdr; hdr->type
    // may be read only after this check.
    if (hdr->opt_len < 2)
        return tlv_bad(skb);
    if (hdr->type != IOAM6_TYPE_PREALLOC)
        return true;
    if (hdr->opt_len < 2 + sizeof(ioam6_trace_hdr))
        return tlv_bad(skb);
    const auto* trace = reinterpret_cast<const ioam6_trace_hdr*>(hdr + 1);
    // The remaining room is stated by the packet in 4-byte units, so it is held against the option
    // length before anything is written into it.
    if (hdr->opt_len < 2 + sizeof(ioam6_trace_hdr) + ioam6_trace_remlen(trace) * 4)
        return tlv_bad(skb);
    if (ioam6_trace_nodelen(trace) != ioam6_trace_compute_nodelen(be32_to_cpu(trace->type)))
        return tlv_bad(skb);

    struct ioam6_namespace* ns = ioam6_namespace(dev_net(skb->dev), trace->namespace_id);
    // A trace for a namespace not configured here travels on unchanged; that is no error.
    if (!ns)
        return true;
    if (!skb_valid_dst(skb))
        ip6_route_input(skb);
    // opt_end counts from the network header but skb_ensure_writable from data, hence the network
    // offset added below. It is worked out first because hdr may be stale after that call.
    unsigned opt_end = unsigned(optoff) + 2 + hdr->opt_len;
    if (skb_ensure_writable(skb, unsigned(skb_network_offset(skb)) + opt_end))
        return tlv_bad(skb);
    // The head may have moved.
    auto* wtrace = reinterpret_cast<ioam6_trace_hdr*>(skb_network_header(skb) + optoff + sizeof(ioam6_hdr));
    ioam6_fill_trace_data(skb, ns, wtrace, true);
    return true;
}

// ---- Routing headers ----

int rthdr_drop(sk_buff* skb)
{
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return -1;
}

// A header with no segments left is done: the walk continues behind it.
int rthdr_accept(sk_buff* skb)
{
    auto* hdr = reinterpret_cast<ipv6_rt_hdr*>(skb_transport_header(skb));
    inet6_skb_parm* opt = IP6CB(skb);
    // Taken before transport_header moves, since it is the offset of this routing header. hdr
    // keeps pointing at the old place, which the nhoff line relies on.
    opt->srcrt = u16(network_header_len(skb));
    opt->lastopt = opt->srcrt;
    skb->transport_header = u16(skb->transport_header + ipv6_optlen(reinterpret_cast<ipv6_opt_hdr*>(hdr)));
    opt->nhoff = u16(&hdr->nexthdr - skb_network_header(skb));
    return 1;
}

// The last segment reached, with a packet inside: the inner packet is
// received anew on the same device.
int rthdr_decap(sk_buff* skb, u8 nexthdr)
{
    const u8* nh = skb_network_header(skb);
    // Read while the transport header still marks the routing header; the resets below lose that
    // position.
    unsigned hdrlen = ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr*>(skb_transport_header(skb)));
    unsigned outer = network_header_len(skb) + hdrlen;
    // A complete sum starts at the network header, so everything that is about to go is taken out
    // first. A 24-byte routing header right behind the fixed one makes that 64 bytes.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_sub(skb->csum, csum_partial(nh, int(outer), 0));
    else if (skb->ip_summed == CHECKSUM_PARTIAL)
        skb->ip_summed = CHECKSUM_NONE;
    // data is at the routing header, which is linear.
    skb_pull(skb, hdrlen);
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    skb->encapsulation = 0;
    // An inner IPv6 packet needs no change, as the outer protocol already fits.
    if (nexthdr == NEXTHDR_IPIP)
        skb->protocol = cpu_to_be16(ETH_P_IP);
    skb_scrub_packet(skb, false);
    // The receive queue owns the packet from here; -1 means "no longer yours", not that it was
    // dropped.
    netif_rx(skb);
    return -1;
}

// Steps after the destination changed: the route decides. Returns 1 when
// the new destination is this node (the packet, back at its routing header,
// goes round again), -1 when the packet was handed on or dropped.
int rthdr_route(sk_buff* skb)
{
    // Callers have written the new destination and moved data back to the network header before
    // this.
    ip6_route_input(skb);
    dst_entry* dst = skb_dst(skb);
    if (!dst) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return -1;
    }
    // Tested before the loopback check, so that an error route is not mistaken for a local
    // address.
    if (dst->route_error) {
        dst->input_fn(skb);
        return -1;
    }
    if (dst->device && (dst->device->flags & IFF_LOOPBACK)) {
        ipv6hdr* ip6 = ipv6_hdr(skb);
        // No forwarding happens between two segments on the same node, so the hop limit is spent
        // here. A value of 2 becomes 1 and allows one more round; at 1 the sender gets a time
        // exceeded error.
        if (ip6->hop_limit <= 1) {
            icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
            kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
            return -1;
        }
        u8 old = ip6->hop_limit;
        ip6->hop_limit--;
        rcsum_replace(skb, &old, &ip6->hop_limit, 1, int(offsetof(ipv6hdr, hop_limit)));
        // Undoes the caller's push: the next round and rthdr_decap expect data at the routing
        // header.
        skb_pull(skb, network_header_len(skb));
        return 1;
    }
    dst->input_fn(skb);
    return -1;
}

// Segment routing (type 4).
int ipv6_srh_rcv(sk_buff* skb)
{
    struct net* net = dev_net(skb->dev);
    inet6_dev* idev = __in6_dev_get(skb->dev);
    if (!idev)
        return rthdr_drop(skb);
    int accept = READ_ONCE(net->ipv6.devconf_all->seg6_enabled);
    int dev_accept = READ_ONCE(idev->conf.seg6_enabled);
    // The lower setting wins, so both the global and the device value must be positive.
    if (dev_accept < accept)
        accept = dev_accept;
    if (accept <= 0)
        return rthdr_drop(skb);

    // Each round uses up one segment and another follows only if the new destination is local, so
    // the falling count ends the loop.
    for (;;) {
        auto* hdr = reinterpret_cast<ipv6_sr_hdr*>(skb_transport_header(skb));
        if (hdr->segments_left == 0) {
            if (hdr->nexthdr == NEXTHDR_IPV6 || hdr->nexthdr == NEXTHDR_IPIP)
                return rthdr_decap(skb, hdr->nexthdr);
            return rthdr_accept(skb);
        }
        // hdrlen counts 8-byte units behind the first 8 bytes and a segment takes two of them, so
        // hdrlen >> 1 is the number of segments. With hdrlen 4 there are two and segments_left may
        // be at most 1, which keeps the index into segments in bounds.
        if (hdr->segments_left >= (hdr->hdrlen >> 1)) {
            icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, int(&hdr->segments_left - skb_network_header(skb)));
            return -1;
        }
        // The header is written in place below, so a head shared with a clone is replaced by a
        // private one, and hdr is fetched again from it.
        if (skb_cloned(skb)) {
            if (pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
                return rthdr_drop(skb);
            hdr = reinterpret_cast<ipv6_sr_hdr*>(skb_transport_header(skb));
        }

        u8* nh = skb_network_header(skb);
        u8 old_sl = hdr->segments_left;
        hdr->segments_left--;
        rcsum_replace(skb, &old_sl, &hdr->segments_left, 1, int(&hdr->segments_left - nh));
        skb_push(skb, unsigned(skb->data - nh));
        ipv6hdr* ip6 = ipv6_hdr(skb);
        in6_addr old_daddr = ip6->daddr;
        // Indexed by the count already lowered: the list is walked from its high end down to
        // segment 0.
        ip6->daddr = hdr->segments[hdr->segments_left];
        rcsum_replace(skb, &old_daddr, &ip6->daddr, sizeof(in6_addr), int(offsetof(ipv6hdr, daddr)));

        if (rthdr_route(skb) < 0)
            return -1;
    }
}

// RPL source routing (type 3): the list is expanded, the next address
// swapped with the destination and the list compressed again against it.
int ipv6_rpl_srh_rcv(sk_buff* skb)
{
    struct net* net = dev_net(skb->dev);
    inet6_dev* idev = __in6_dev_get(skb->dev);
    if (!idev)
        return rthdr_drop(skb);
    int accept = READ_ONCE(net->ipv6.devconf_all->rpl_seg_enabled);
    int dev_accept = READ_ONCE(idev->conf.rpl_seg_enabled);
    if (dev_accept < accept)
        accept = dev_accept;
    if (accept <= 0)
        return rthdr_drop(skb);

    for (;;) {
        auto* hdr = reinterpret_cast<ipv6_rpl_sr_hdr*>(skb_transport_header(skb));
        if (hdr->segments_left == 0) {
            // Only an inner IPv6 packet is unwrapped here, unlike segment routing, which also
            // takes IPv4.
            if (hdr->nexthdr == NEXTHDR_IPV6)
                return rthdr_decap(skb, hdr->nexthdr);
            return rthdr_accept(skb);
        }

        // The area holds n addresses of 16 - cmpri bytes and a last one of 16 - cmpre, which is
        // subtracted here. With hdrlen 3, no padding and both values 8, area is 24 - 8 = 16 and
        // per is 8, so n is 2 and the list has three addresses.
        int area = int(hdr->hdrlen) * 8 - int(rpl_pad(hdr)) - (16 - int(rpl_cmpre(hdr)));
        int per = 16 - int(rpl_cmpri(hdr));
        // A remainder means that the length, padding and compression fields contradict each other.
        if (area < 0 || area % per)
            return rthdr_drop(skb);
        int n = area / per;
        // The count is passed on as a u8 and segments_left is 8 bits wide, so a longer list is
        // refused.
        if (n + 1 > 255)
            return rthdr_drop(skb);
        // n + 1 is the whole list; staying within it keeps i below from going negative.
        if (hdr->segments_left > n + 1) {
            icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, int(&hdr->segments_left - skb_network_header(skb)));
            return -1;
        }
        if (skb_cloned(skb)) {
            if (pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
                return rthdr_drop(skb);
            hdr = reinterpret_cast<ipv6_rpl_sr_hdr*>(skb_transport_header(skb));
        }

        // The list is walked forwards: with n = 2, segments_left 3 gives i = 0 and segments_left 1
        // gives i = 2. The lowered count goes into the expanded copy, not into the packet's
        // header.
        u8 segments_left = u8(hdr->segments_left - 1);
        int i = n - segments_left;
        // Two full-form headers: the expanded one, then the recompressed one.
        size_t full = sizeof(ipv6_rpl_sr_hdr) + sizeof(in6_addr) * size_t(n + 1);
        size_t half = sizeof(ipv6_rpl_sr_hdr) + sizeof(in6_addr) * size_t(n + 2);
        // One buffer serves both headers, so each exit from here on must free it. Behind chdr
        // remain 2 * half - full bytes, which is half plus one address.
        auto* buf = static_cast<u8*>(kzalloc(2 * half, GFP_ATOMIC));
        if (!buf)
            return rthdr_drop(skb);
        auto* ohdr = reinterpret_cast<ipv6_rpl_sr_hdr*>(buf);
        auto* chdr = reinterpret_cast<ipv6_rpl_sr_hdr*>(buf + full);
        auto* segs = reinterpret_cast<in6_addr*>(ohdr->addrs);

        // Leading bytes left out of the list are taken from the current destination, so this must
        // come before the swap.
        ipv6_rpl_srh_decompress(ohdr, hdr, &ipv6_hdr(skb)->daddr, u8(n));
        ohdr->segments_left = segments_left;
        if (ipv6_addr_is_multicast(&segs[i])) {
            kfree(buf);
            return rthdr_drop(skb);
        }
        // The whole expanded list is checked, not just the next address, and still with the old
        // destination in the packet.
        if (ipv6_chk_rpl_srh_loop(net, segs, u8(n + 1))) {
            icmpv6_send(skb, ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD, 0);
            kfree(buf);
            return rthdr_drop(skb);
        }

        in6_addr daddr = ipv6_hdr(skb)->daddr;
        ipv6_hdr(skb)->daddr = segs[i];
        // The address just visited takes the place of the next one. Compression then runs against
        // the new destination, because that is what the next receiver expands against.
        segs[i] = daddr;
        ipv6_rpl_srh_compress(chdr, ohdr, &ipv6_hdr(skb)->daddr, u8(n));
        // An address area that recompressed beyond what the 8-bit length
        // can say (255 units of 8 bytes) cannot be written back.
        if ((ipv6_rpl_srh_size(u8(n), u8(rpl_cmpri(chdr)), u8(rpl_cmpre(chdr))) + 7) / 8 > 255) {
            kfree(buf);
            return rthdr_drop(skb);
        }
        unsigned newlen = ipv6_optlen(reinterpret_cast<ipv6_opt_hdr*>(chdr));
        if (newlen > half) {  // a compressor that overran its buffer: never written back
            kfree(buf);
            return rthdr_drop(skb);
        }

        // The headers in front of the routing header stay as they are; the
        // routing header is replaced by the new one, which may be longer
        // (a last address that shares fewer bytes with the new destination).
        unsigned prefix = network_header_len(skb);
        // hdr is read for the last time here, before the head may be reallocated.
        unsigned oldlen = ipv6_optlen(reinterpret_cast<ipv6_opt_hdr*>(hdr));
        unsigned old_region = prefix + oldlen;
        unsigned new_region = prefix + newlen;
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->csum = csum_sub(skb->csum, csum_partial(skb_network_header(skb), int(old_region), 0));
        else if (skb->ip_summed == CHECKSUM_PARTIAL)
            skb->ip_summed = CHECKSUM_NONE;
        // data: from the routing header to behind it.
        skb_pull(skb, oldlen);
        // After the pull the old headers count as headroom, though their bytes are still in place
        // and get copied below. Only what the new headers need beyond that calls for a larger
        // head.
        unsigned room = skb_headroom(skb);
        if (new_region > room) {
            // Rounded up to a multiple of 64: a shortage of 10 bytes grows the head by 64.
            int grow = int((new_region - room + 63) & ~63u);
            if (pskb_expand_head(skb, grow, 0, GFP_ATOMIC)) {
                kfree(buf);
                return rthdr_drop(skb);
            }
        }
        // Fetched only now, as the expansion above may have moved the head.
        u8* old_nh = skb_network_header(skb);
        u8* new_nh = static_cast<u8*>(skb_push(skb, new_region));
        // Old and new place can overlap, hence memmove, and it must come before the memcpy: if the
        // routing header grew by 8 bytes, the new one starts on the last 8 bytes of the old
        // prefix.
        memmove(new_nh, old_nh, prefix);
        memcpy(new_nh + prefix, chdr, newlen);
        skb_reset_network_header(skb);
        // The offset counts from data, which is now the network header, so prefix puts it at the
        // new routing header.
        skb_set_transport_header(skb, int(prefix));
        ipv6hdr* ip6 = ipv6_hdr(skb);
        if (be16_to_cpu(ip6->payload_len) || !(IP6CB(skb)->flags & IP6SKB_JUMBOGRAM))
            ip6->payload_len = cpu_to_be16(u16(skb->len - sizeof(ipv6hdr)));
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->csum = csum_add(skb->csum, csum_partial(new_nh, int(new_region), 0));
        kfree(buf);

        if (rthdr_route(skb) < 0)
            return -1;
    }
}

}  // namespace

// True means the option may be skipped and the walk goes on; on false the packet is gone.
bool ip6_tlvopt_unknown(sk_buff* skb, int optoff, bool disallow_unknowns)
{
    // The strict mode overrides what the option asks for in its type bits, and sends no error.
    if (disallow_unknowns)
        goto drop;
    // The top two bits of the type say what to do with an unknown option: 0x05 gives 0 and is
    // skipped, 0xC2 gives 3.
    switch ((skb_network_header(skb)[optoff] & 0xC0) >> 6) {
    case 0:  // skip
        return true;
    case 1:  // drop silently
        break;
    case 3:  // an error, but never about a multicast packet
        if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr))
            break;
        [[fallthrough]];
    case 2:
        // The error call consumes the packet, so there is no free on this path.
        icmpv6_param_prob_reason(skb, ICMPV6_UNK_OPTION, optoff, SKB_DROP_REASON_UNHANDLED_PROTO);
        return false;
    }
drop:
    kfree_skb_reason(skb, SKB_DROP_REASON_UNHANDLED_PROTO);
    return false;
}

// Walks the options at the transport header, which the caller must have made linear in full. It
// returns true once they fill the header exactly; otherwise the packet has been consumed.
bool ip6_parse_tlv(bool hopbyhop, sk_buff* skb, int max_count)
{
    // The next-header and length bytes are left out. An 8-byte header right behind the fixed one
    // gives len 6 and off 42.
    int len = int(ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr*>(skb_transport_header(skb)))) - 2;
    int off = int(network_header_len(skb)) + 2;
    bool disallow_unknowns = false;
    int tlv_count = 0;
    int padlen = 0;

    // The sign of the limit carries a second setting: -8 allows eight options and drops unknown
    // ones, 8 allows eight and goes by their type bits. With 0, padding alone is accepted.
    if (max_count < 0) {
        disallow_unknowns = true;
        max_count = -max_count;
    }

    while (len > 0) {
        // Handlers may move the head.
        const u8* nh = skb_network_header(skb);
        int optlen;
        // Pad1 is a single byte without a length, so it is handled before the length byte is read.
        if (nh[off] == IPV6_TLV_PAD1) {
            optlen = 1;
            padlen++;
            // The run is counted across neighbouring Pad1 and PadN options. Aligning to 8 bytes
            // never takes more than 7, so a longer run is refused.
            if (padlen > 7)
                return tlv_bad(skb);
        } else {
            // One byte left cannot hold both type and length.
            if (len < 2)
                return tlv_bad(skb);
            optlen = nh[off + 1] + 2;
            if (optlen > len)
                return tlv_bad(skb);
            if (nh[off] == IPV6_TLV_PADN) {
                padlen += optlen;
                if (padlen > 7)
                    return tlv_bad(skb);
                // RFC 8200: PadN data is zero, and a receiver checks that.
                for (int i = 2; i < optlen; i++)
                    if (nh[off + i])
                        return tlv_bad(skb);
            } else {
                // Padding does not count towards the limit.
                tlv_count++;
                if (tlv_count > max_count)
                    return tlv_bad(skb);
                bool ok;
                if (hopbyhop) {
                    switch (nh[off]) {
                    case IPV6_TLV_ROUTERALERT:
                        ok = ipv6_hop_ra(skb, off);
                        break;
                    case IPV6_TLV_IOAM:
                        ok = ipv6_hop_ioam(skb, off);
                        break;
                    case IPV6_TLV_JUMBO:
                        ok = ipv6_hop_jumbo(skb, off);
                        break;
                    case IPV6_TLV_CALIPSO:
                        ok = ipv6_hop_calipso(skb, off);
                        break;
                    default:
                        ok = ip6_tlvopt_unknown(skb, off, disallow_unknowns);
                        break;
                    }
                } else {
                    // Destination options have no handlers here, so even a type known from
                    // hop-by-hop is judged by its type bits.
                    ok = ip6_tlvopt_unknown(skb, off, disallow_unknowns);
                }
                if (!ok)
                    return false;
                // A real option ends the padding run.
                padlen = 0;
            }
        }
        off += optlen;
        len -= optlen;
    }
    if (len == 0)
        return true;
    return tlv_bad(skb);
}

// Returns 1 with the transport header behind the options, or -1 once the packet is consumed.
int ipv6_parse_hopopts(sk_buff* skb)
{
    struct net* net = dev_net(skb->dev);
    unsigned toff = unsigned(skb_transport_offset(skb));
    // Two steps: the first 8 bytes make the length byte readable, then the whole header is pulled.
    // A length byte of 1 asks for (1 + 1) << 3 = 16 bytes.
    if (!pskb_may_pull(skb, toff + 8) ||
        !pskb_may_pull(skb, toff + ((skb_transport_header(skb)[1] + 1u) << 3))) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return -1;
    }
    int extlen = int((skb_transport_header(skb)[1] + 1u) << 3);
    if (extlen > READ_ONCE(net->ipv6.sysctl_max_hbh_opts_len)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return -1;
    }
    IP6CB(skb)->flags |= IP6SKB_HOPBYHOP;
    if (!ip6_parse_tlv(true, skb, READ_ONCE(net->ipv6.sysctl_max_hbh_opts_cnt)))
        return -1;
    // An offset is moved, not a pointer, so it stays right even if a handler reallocated the head.
    skb->transport_header = u16(skb->transport_header + extlen);
    // The options header directly follows the fixed header, so its next-header byte is at offset
    // 40.
    IP6CB(skb)->nhoff = sizeof(ipv6hdr);
    return 1;
}

int ipv6_destopt_rcv(sk_buff* skb)
{
    struct net* net = dev_net(skb->dev);
    unsigned toff = unsigned(skb_transport_offset(skb));
    if (!pskb_may_pull(skb, toff + 8) ||
        !pskb_may_pull(skb, toff + ((skb_transport_header(skb)[1] + 1u) << 3))) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return -1;
    }
    int extlen = int((skb_transport_header(skb)[1] + 1u) << 3);
    if (extlen > READ_ONCE(net->ipv6.sysctl_max_dst_opts_len)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return -1;
    }
    inet6_skb_parm* opt = IP6CB(skb);
    // Recorded before the walk, while the transport header still marks this header; afterwards the
    // same offset serves as nhoff, the next-header byte being the first.
    opt->dst1 = u16(network_header_len(skb));
    opt->lastopt = opt->dst1;
    if (!ip6_parse_tlv(false, skb, READ_ONCE(net->ipv6.sysctl_max_dst_opts_cnt)))
        return -1;
    skb->transport_header = u16(skb->transport_header + extlen);
    opt = IP6CB(skb);
    opt->nhoff = opt->dst1;
    return 1;
}

// Does the checks common to all routing headers and hands types 4 and 3 to their own loops.
// Returns 1 to continue behind the header, -1 once the packet is gone.
int ipv6_rthdr_rcv(sk_buff* skb)
{
    unsigned toff = unsigned(skb_transport_offset(skb));
    if (!pskb_may_pull(skb, toff + 8) ||
        !pskb_may_pull(skb, toff + ((skb_transport_header(skb)[1] + 1u) << 3)))
        return rthdr_drop(skb);
    // Routing headers are followed only for unicast packets addressed to this host, so that a
    // group or overheard packet is not sent on by several nodes.
    if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) || skb->pkt_type != PACKET_HOST)
        return rthdr_drop(skb);

    auto* hdr = reinterpret_cast<ipv6_rt_hdr*>(skb_transport_header(skb));
    switch (hdr->type) {
    case IPV6_SRCRT_TYPE_4:
        return ipv6_srh_rcv(skb);
    case IPV6_SRCRT_TYPE_3:
        return ipv6_rpl_srh_rcv(skb);
    default:
        break;
    }
    // An unknown type with nothing left to visit can be passed over; with segments left it is an
    // error that points at the type byte.
    if (hdr->segments_left == 0) {
        inet6_skb_parm* opt = IP6CB(skb);
        // Destination options seen so far came before the routing header. They move to dst0, which
        // frees dst1 for options that follow it.
        opt->dst0 = opt->dst1;
        opt->dst1 = 0;
        return rthdr_accept(skb);
    }
    icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, int(&hdr->type - skb_network_header(skb)));
    return -1;
}

}  // namespace orvek
