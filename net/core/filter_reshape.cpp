// Packet reshaping helpers: head, tail and room changes, IPv4/IPv6
// translation, VLAN tags and ECN marking.
//
// The helpers only open, close and zero room and keep the buffer's
// offsets, checksum state and segmentation metadata right; programs write
// the headers themselves. Every helper of the packet-buffer types
// refreshes the cached packet bounds on its way out; the sk_skb variants
// do not.
#include <orvek/bpf_map_types.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/dst_metadata.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/filter.h>
#include <orvek/gfp.h>
#include <orvek/if_vlan.h>
#include <orvek/inet_ecn.h>
#include <orvek/ip.h>
#include <orvek/iphdr.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/string.h>

#include "filter_pkt.h"

namespace orvek {

namespace {

using namespace bpf_helper_args;

// The largest packet a program may build without segmentation offload.
constexpr u32 BPF_SKB_MAX_LEN = 16128;

constexpr u32 IPV4_HLEN = 20;
constexpr u32 IPV6_HLEN = 40;

// Room modes and flags of the adjust-room helper.
constexpr u32 BPF_ADJ_ROOM_NET = 0;
// MAC room opens directly behind the link-layer header; NET room opens behind the base IP header
// too.
constexpr u32 BPF_ADJ_ROOM_MAC = 1;

constexpr u64 BPF_F_ADJ_ROOM_FIXED_GSO = 0x1;
constexpr u64 BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 = 0x2;
constexpr u64 BPF_F_ADJ_ROOM_ENCAP_L3_IPV6 = 0x4;
constexpr u64 BPF_F_ADJ_ROOM_ENCAP_L4_GRE = 0x8;
constexpr u64 BPF_F_ADJ_ROOM_ENCAP_L4_UDP = 0x10;
// Not part of BPF_F_ADJ_ROOM_MASK, so adjust_room adds this bit separately when it looks for
// unknown flags.
constexpr u64 BPF_F_ADJ_ROOM_NO_CSUM_RESET = 0x20;
constexpr u64 BPF_F_ADJ_ROOM_ENCAP_L2_ETH = 0x40;
constexpr u64 BPF_F_ADJ_ROOM_DECAP_L3_IPV4 = 0x80;
constexpr u64 BPF_F_ADJ_ROOM_DECAP_L3_IPV6 = 0x100;
constexpr unsigned BPF_ADJ_ROOM_ENCAP_L2_SHIFT = 56;
// The top byte of the flags word is a length, not a set of flags: 14 << 56 announces an inner
// link-layer header of 14 bytes.
constexpr u64 BPF_ADJ_ROOM_ENCAP_L2_MASK = 0xffull << BPF_ADJ_ROOM_ENCAP_L2_SHIFT;

constexpr u64 BPF_F_ADJ_ROOM_ENCAP_L3_MASK = BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 | BPF_F_ADJ_ROOM_ENCAP_L3_IPV6;
constexpr u64 BPF_F_ADJ_ROOM_DECAP_L3_MASK = BPF_F_ADJ_ROOM_DECAP_L3_IPV4 | BPF_F_ADJ_ROOM_DECAP_L3_IPV6;
constexpr u64 BPF_F_ADJ_ROOM_MASK = BPF_F_ADJ_ROOM_FIXED_GSO | BPF_F_ADJ_ROOM_ENCAP_L3_MASK |
                                    BPF_F_ADJ_ROOM_ENCAP_L4_GRE | BPF_F_ADJ_ROOM_ENCAP_L4_UDP |
                                    BPF_F_ADJ_ROOM_ENCAP_L2_ETH | BPF_ADJ_ROOM_ENCAP_L2_MASK |
                                    BPF_F_ADJ_ROOM_DECAP_L3_MASK;
constexpr u64 BPF_F_ADJ_ROOM_SHRINK_MASK =
    BPF_F_ADJ_ROOM_FIXED_GSO | BPF_F_ADJ_ROOM_NO_CSUM_RESET | BPF_F_ADJ_ROOM_DECAP_L3_MASK;
constexpr u32 BPF_SKB_MAX_ROOM_DIFF = 0xfff;

constexpr u32 VLAN_TAG_LEN = 4;
constexpr int VLAN_MAX_DEPTH = 7;

u16 skb_proto(const sk_buff* skb) { return be16_to_cpu(skb->protocol); }

u32 mac_len_of(const sk_buff* skb) { return u32(skb->network_header - skb->mac_header); }

// Growth of the headroom goes in steps of 64 bytes.
int round_room(u32 n) { return int((n + 63) & ~63u); }

// The flow hash was computed from headers that are being replaced. Zeroing it with its two
// qualifiers keeps later users from relying on it.
void clear_hash(sk_buff* skb)
{
    skb->hash = 0;
    skb->sw_hash = 0;
    skb->l4_hash = 0;
}

// A route that is not a metadata entry describes the old header and goes.
void drop_plain_route(sk_buff* skb)
{
    if (!skb_metadata_dst(skb))
        skb_dst_drop(skb);
}

// Checksum follow-ups of bytes removed from or added at the front.
void postpull_rcsum(sk_buff* skb, const void* start, u32 len)
{
    // A complete checksum must lose exactly the bytes that left. A partial one records where
    // summing starts; once that start lies in front of the data it cannot be finished, so the
    // state falls back to none. Call this after the pull, because the start offset is measured
    // from skb->data.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_sub(skb->csum, csum_partial(start, int(len), 0));
    else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
        skb->ip_summed = CHECKSUM_NONE;
}

void postpush_rcsum(sk_buff* skb, const void* start, u32 len)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_add(skb->csum, csum_partial(start, int(len), 0));
}

// The helpers run with the caller owning the buffer: copy shared data
// (a clone's) before writing, and make room in steps of 64 bytes.
bool clone_writable(const sk_buff* skb, unsigned int write_len)
{
    // hdr_len counts from the start of the buffer, not of the data, so the headroom is added
    // first. With 64 bytes of headroom and 34 to write, hdr_len must be at least 98.
    return !skb_header_cloned(skb) && skb_headroom(skb) + write_len <= skb->hdr_len;
}

// Headroom for room bytes on data no clone shares (headers_only: on a
// header area no clone shares).
int unshare_room(sk_buff* skb, u32 room, bool headers_only = false)
{
    u32 headroom = skb_headroom(skb);
    bool shared = headers_only ? skb_header_cloned(skb) : skb_cloned(skb);
    if (headroom < room || shared) {
        // Only the shortfall is rounded up: with 10 bytes of headroom and 20 wanted, the missing
        // 10 become 64. If the headroom suffices but the data is shared, growth is 0 and the call
        // merely makes a private copy.
        int grow = headroom < room ? round_room(room - headroom) : 0;
        // This replaces the data area, so pointers into the packet taken earlier are stale
        // afterwards.
        return pskb_expand_head(skb, grow, 0, GFP_ATOMIC);
    }
    return 0;
}

int unshare_data(sk_buff* skb)
{
    if (skb_cloned(skb))
        return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
    return 0;
}

}  // namespace

// ---- Generic push and pop between the front and a header -----------------------------------------

int bpf_skb_generic_push(sk_buff* skb, u32 off, u32 len)
{
    // The headers that move must be in the linear area; a buffer whose
    // linear part ends inside them is linearised that far first.
    if (!pskb_may_pull(skb, off))
        return -ENOMEM;
    // The caller must have provided len bytes of headroom and private data. With off 14 and len
    // 20, the data start drops by 20, the 14 front bytes slide down to it and bytes 14 to 33
    // become the zeroed gap. Source and target overlap when off exceeds len, hence memmove.
    skb_push(skb, len);
    memmove(skb->data, skb->data + len, off);
    memset(skb->data + off, 0, len);
    // Zero bytes add nothing to a complete checksum.
    return 0;
}

int bpf_skb_generic_pop(sk_buff* skb, u32 off, u32 len)
{
    if (!pskb_may_pull(skb, off + len))
        return -ENOMEM;
    // Taken after the call above, which may have moved the linear area.
    void* old = skb->data;
    skb_pull(skb, len);
    // The removed bytes have to be summed before the memmove, which overwrites the end of that
    // range with the front bytes.
    postpull_rcsum(skb, static_cast<u8*>(old) + off, len);
    memmove(skb->data, old, off);
    return 0;
}

namespace {

// At tc ingress the data starts at the network header while a complete
// checksum covers from the MAC header on; a tag change in between
// brackets itself with these.
void bpf_push_mac_rcsum(sk_buff* skb)
{
    // Adds the link-layer header to a complete checksum, so the tag code can adjust a sum that
    // includes the bytes it changes.
    if (skb->tc_at_ingress)
        postpush_rcsum(skb, skb_mac_header(skb), mac_len_of(skb));
}

void bpf_pull_mac_rcsum(sk_buff* skb)
{
    // The link-layer length is measured afresh here, because the tag change may have altered it
    // since the push.
    if (skb->tc_at_ingress)
        postpull_rcsum(skb, skb_mac_header(skb), mac_len_of(skb));
}

// len bytes after the MAC header.
int net_hdr_push(sk_buff* skb, u32 off, u32 len)
{
    // Equal offsets mean the transport header has no position of its own and must keep following
    // the network header. Compare before the shift, while both hold their old values.
    bool trans_same = skb->transport_header == skb->network_header;
    int ret = bpf_skb_generic_push(skb, off, len);
    if (!ret) {
        // The front bytes moved down by len, so their offsets follow. A distinct transport header
        // stays, since the bytes behind the gap did not move.
        skb->mac_header = u16(skb->mac_header - len);
        skb->network_header = u16(skb->network_header - len);
        if (trans_same)
            skb->transport_header = skb->network_header;
    }
    return ret;
}

int net_hdr_pop(sk_buff* skb, u32 off, u32 len)
{
    bool trans_same = skb->transport_header == skb->network_header;
    int ret = bpf_skb_generic_pop(skb, off, len);
    if (!ret) {
        skb->mac_header = u16(skb->mac_header + len);
        skb->network_header = u16(skb->network_header + len);
        if (trans_same)
            skb->transport_header = skb->network_header;
    }
    return ret;
}

// ---- Protocol translation -----------------------------------------------------------------------

int proto_4_to_6(sk_buff* skb)
{
    int ret = unshare_room(skb, IPV6_HLEN - IPV4_HLEN);
    if (ret)
        return ret;
    // The 20 new bytes go between the link-layer header and the old IPv4 header. The network
    // header is then followed by 40 bytes for the program to overwrite, while a distinct transport
    // header stays put.
    ret = net_hdr_push(skb, mac_len_of(skb), IPV6_HLEN - IPV4_HLEN);
    if (ret)
        return ret;
    if (skb_is_gso(skb)) {
        skb_shared_info* shinfo = skb_shinfo(skb);
        if (shinfo->gso_type & SKB_GSO_TCPV4) {
            shinfo->gso_type &= ~SKB_GSO_TCPV4;
            shinfo->gso_type |= SKB_GSO_TCPV6;
        }
        // Asks for the headers to be checked again before segmentation, since the program rewrites
        // them.
        shinfo->gso_type |= SKB_GSO_DODGY;
    }
    return 0;
}

int proto_6_to_4(sk_buff* skb)
{
    int ret = unshare_data(skb);
    if (ret)
        return ret;
    // Cuts the first 20 of the 40 base header bytes; the program writes its IPv4 header over the
    // other 20. Extension headers are not counted and would stay behind it.
    ret = net_hdr_pop(skb, mac_len_of(skb), IPV6_HLEN - IPV4_HLEN);
    if (ret)
        return ret;
    if (skb_is_gso(skb)) {
        skb_shared_info* shinfo = skb_shinfo(skb);
        if (shinfo->gso_type & SKB_GSO_TCPV6) {
            shinfo->gso_type &= ~SKB_GSO_TCPV6;
            shinfo->gso_type |= SKB_GSO_TCPV4;
        }
        shinfo->gso_type |= SKB_GSO_DODGY;
    }
    return 0;
}

int skb_proto_xlat(sk_buff* skb, u16 to)
{
    u16 from = skb_proto(skb);
    if (from == ETH_P_IP && to == ETH_P_IPV6)
        return proto_4_to_6(skb);
    if (from == ETH_P_IPV6 && to == ETH_P_IP)
        return proto_6_to_4(skb);
    return -ENOTSUPP;
}

u64 bpf_skb_change_proto(u64 ctx, u64 proto, u64 flags, u64, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    if (flags)
        return err_ret(-EINVAL);
    u16 to = u16(proto);
    // The helper takes the protocol in network order.
    to = be16_to_cpu(be16(to));
    int ret = skb_proto_xlat(skb, to);
    if (!ret) {
        // Done only on success, so a failed translation leaves protocol, route and hash matching
        // the old header.
        skb->protocol = cpu_to_be16(to);
        drop_plain_route(skb);
        clear_hash(skb);
    }
    // Needed on failure too, because the buffer may have been reallocated before the error arose.
    bpf_compute_data_pointers(skb);
    return err_ret(ret);
}

// ---- Tail -----------------------------------------------------------------------------------------

}  // namespace

// Extends the packet with zeroes. new_len must not be below the current length, because grow is
// unsigned and would wrap.
int bpf_skb_grow_rcsum(sk_buff* skb, u32 new_len)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;
    u32 old_len = skb->len;
    u32 grow = new_len - old_len;
    if (skb_is_nonlinear(skb)) {
        // The zeroes are appended to the linear area, so they follow the last packet byte only
        // once all fragments have been pulled in.
        int err = pskb_expand_head(skb, 0, int(grow), GFP_ATOMIC);
        if (err)
            return err;
        if (!__pskb_pull_tail(skb, int(skb->data_len)))
            return -ENOMEM;
    }
    if (skb_tailroom(skb) < int(grow)) {
        int err = pskb_expand_head(skb, 0, int(grow - u32(skb_tailroom(skb))), GFP_ATOMIC);
        if (err)
            return err;
    }
    if (WARN_ON_ONCE(skb_is_nonlinear(skb)))
        return 0;
    auto* p = static_cast<unsigned char*>(skb_put(skb, grow));
    memset(p, 0, grow);
    return 0;
}

// Cuts by setting length and tail directly, which neither shortens nor frees fragments. The caller
// has to linearise first, as change_tail does.
int bpf_skb_trim_rcsum(sk_buff* skb, u32 new_len)
{
    // A complete sum still contains the cut bytes. A partial one is given up when its two-byte
    // field no longer fits: with a start of 34 and an offset of 16 the field ends at 52, so a new
    // length of 51 clears the state and 52 keeps it.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;
    else if (skb->ip_summed == CHECKSUM_PARTIAL &&
             s64(skb_checksum_start_offset(skb)) + skb->csum_offset + 2 > s64(new_len))
        skb->ip_summed = CHECKSUM_NONE;
    skb->len = new_len;
    skb->tail = skb->data + new_len;
    return 0;
}

namespace {

u32 min_tail_len(const sk_buff* skb)
{
    int net = skb_network_offset(skb);
    u32 min_len = net > 0 ? u32(net) : 0;
    // A transport header inside the data replaces the network limit: with offsets 14 and 34 the
    // minimum is 34, and with no transport header set it stays 14.
    if (skb_transport_header_was_set(skb)) {
        int trans = skb_transport_offset(skb);
        if (trans > 0)
            min_len = u32(trans);
    }
    return min_len;
}

int change_tail(sk_buff* skb, u32 new_len, u64 flags)
{
    if (flags || new_len > BPF_SKB_MAX_LEN || new_len < min_tail_len(skb))
        return -EINVAL;
    if (skb->encapsulation)
        return -ENOTSUPP;
    // Linear and private from here on.
    int ret = skb_ensure_writable(skb, skb->len);
    if (ret)
        return ret;
    // An unchanged length skips both branches and succeeds, yet segmentation data is still cleared
    // below.
    if (new_len > skb->len)
        ret = bpf_skb_grow_rcsum(skb, new_len);
    else if (new_len < skb->len)
        ret = bpf_skb_trim_rcsum(skb, new_len);
    // Segment size and count described the old length, so the packet goes on as a single unit.
    if (!ret && skb_is_gso(skb)) {
        skb_shared_info* shinfo = skb_shinfo(skb);
        shinfo->gso_size = 0;
        shinfo->gso_segs = 0;
        shinfo->gso_type = 0;
    }
    return ret;
}

u64 bpf_skb_change_tail(u64 ctx, u64 len, u64 flags, u64, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    int ret = change_tail(skb, u32(len), flags);
    bpf_compute_data_pointers(skb);
    return err_ret(ret);
}

u64 sk_skb_change_tail(u64 ctx, u64 len, u64 flags, u64, u64)
{
    return err_ret(change_tail(arg_ptr<sk_buff>(ctx), u32(len), flags));
}

// ---- Head -----------------------------------------------------------------------------------------

int change_head(sk_buff* skb, u32 head_room, u64 flags)
{
    u32 new_len = skb->len + head_room;
    if (flags)
        return -EINVAL;
    // The 32-bit sum may wrap; the result is then smaller than the old length and is refused.
    // Segmented packets are exempt from the size limit, as they are split later.
    if ((!skb_is_gso(skb) && new_len > BPF_SKB_MAX_LEN) || new_len < skb->len)
        return -EINVAL;
    int ret = unshare_room(skb, head_room);
    if (ret)
        return ret;
    memset(skb_push(skb, head_room), 0, head_room);
    // The packet now begins at the new bytes, which become the link-layer header. Its length is
    // derived from this offset, so it is reset second.
    skb_reset_mac_header(skb);
    skb_reset_mac_len(skb);
    return 0;
}

u64 bpf_skb_change_head(u64 ctx, u64 head_room, u64 flags, u64, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    int ret = change_head(skb, u32(head_room), flags);
    bpf_compute_data_pointers(skb);
    return err_ret(ret);
}

u64 sk_skb_change_head(u64 ctx, u64 head_room, u64 flags, u64, u64)
{
    return err_ret(change_head(arg_ptr<sk_buff>(ctx), u32(head_room), flags));
}

// ---- Room between headers ---------------------------------------------------------------------

// Segmentation other than TCP is only reshaped for UDP with a fixed
// segment size.
bool gso_shape_ok(const sk_buff* skb, u64 flags)
{
    if (!skb_is_gso(skb))
        return true;
    const skb_shared_info* shinfo = skb_shinfo(skb);
    if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))
        return true;
    // A datagram's segment size marks where one message ends and the next begins, so it must not
    // be recalculated to make up for new headers.
    return (shinfo->gso_type & SKB_GSO_UDP_L4) && (flags & BPF_F_ADJ_ROOM_FIXED_GSO);
}

// Opens len_diff zero bytes at off and, with an L3 encapsulation flag, turns the present headers
// into inner ones. The flag checks precede the push, so a rejected request leaves no half-moved
// packet.
int net_grow(sk_buff* skb, u32 off, u32 len_diff, u64 flags)
{
    bool encap = flags & BPF_F_ADJ_ROOM_ENCAP_L3_MASK;
    u16 mac_len = 0, inner_net = 0, inner_trans = 0;
    unsigned int gso_type = SKB_GSO_DODGY;

    if (!gso_shape_ok(skb, flags))
        return -ENOTSUPP;
    // Only headers are rewritten, so a clone that shares just the payload forces no copy.
    int ret = unshare_room(skb, len_diff, true);
    if (ret)
        return ret;

    if (encap) {
        if (skb_proto(skb) != ETH_P_IP && skb_proto(skb) != ETH_P_IPV6)
            return -ENOTSUPP;
        if ((flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV4) && (flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV6))
            return -EINVAL;
        if ((flags & BPF_F_ADJ_ROOM_ENCAP_L4_GRE) && (flags & BPF_F_ADJ_ROOM_ENCAP_L4_UDP))
            return -EINVAL;
        u32 inner_mac_len = u32(flags >> BPF_ADJ_ROOM_ENCAP_L2_SHIFT);
        if ((flags & BPF_F_ADJ_ROOM_ENCAP_L2_ETH) && inner_mac_len < ETH_HLEN)
            return -EINVAL;
        if (skb->encapsulation)
            return -EALREADY;
        // Captured after unsharing, which may shift offsets, and before the push, which lowers
        // them. The old headers behind the gap do not move, so these values stay right for the
        // inner ones.
        mac_len = u16(skb->network_header - skb->mac_header);
        inner_net = skb->network_header;
        // The inner link-layer header is part of the new room: 50 bytes hold outer IPv4, UDP, an
        // 8-byte tunnel header and 14 bytes of Ethernet.
        if (inner_mac_len > len_diff)
            return -EINVAL;
        inner_trans = skb->transport_header;
    }

    ret = net_hdr_push(skb, off, len_diff);
    if (ret)
        return ret;

    if (encap) {
        u32 inner_mac_len = u32(flags >> BPF_ADJ_ROOM_ENCAP_L2_SHIFT);
        // Counting back from the inner network header puts this header in the last bytes of the
        // room, which the program has to fill.
        skb->inner_mac_header = u16(inner_net - inner_mac_len);
        skb->inner_network_header = inner_net;
        skb->inner_transport_header = inner_trans;
        // Names what the tunnel carries: an Ethernet frame or a bare network packet. It must be
        // set before skb->protocol switches to the outer family below.
        if (flags & BPF_F_ADJ_ROOM_ENCAP_L2_ETH)
            skb->inner_protocol = cpu_to_be16(ETH_P_TEB);
        else
            skb->inner_protocol = skb->protocol;
        skb->inner_proto_is_ipproto = 0;
        skb->encapsulation = 1;
        skb_set_network_header(skb, mac_len);

        // The transport flags win over the address family: IPv6 with UDP is a UDP tunnel, and only
        // a header without either counts as IP in IP.
        if (flags & BPF_F_ADJ_ROOM_ENCAP_L4_UDP)
            gso_type |= SKB_GSO_UDP_TUNNEL;
        else if (flags & BPF_F_ADJ_ROOM_ENCAP_L4_GRE)
            gso_type |= SKB_GSO_GRE;
        else if (flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV6)
            gso_type |= SKB_GSO_IPXIP6;
        else if (flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV4)
            gso_type |= SKB_GSO_IPXIP4;

        if ((flags & BPF_F_ADJ_ROOM_ENCAP_L4_GRE) || (flags & BPF_F_ADJ_ROOM_ENCAP_L4_UDP)) {
            // With a 14-byte link-layer header, the outer transport header lands at 34 over IPv4
            // and at 54 over IPv6.
            int nh_len = (flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV6) ? int(IPV6_HLEN) : int(IPV4_HLEN);
            skb_set_transport_header(skb, mac_len + nh_len);
        }

        if (skb_proto(skb) == ETH_P_IP && (flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV6)) {
            skb->protocol = cpu_to_be16(ETH_P_IPV6);
            drop_plain_route(skb);
        } else if (skb_proto(skb) == ETH_P_IPV6 && (flags & BPF_F_ADJ_ROOM_ENCAP_L3_IPV4)) {
            skb->protocol = cpu_to_be16(ETH_P_IP);
            drop_plain_route(skb);
        }
    }

    if (skb_is_gso(skb)) {
        skb_shared_info* shinfo = skb_shinfo(skb);
        // Each segment will carry len_diff more header bytes, so its payload shrinks to match:
        // 1448 with 20 new bytes becomes 1428. GSO_BY_FRAGS is a marker and not a size, so it is
        // left out of the arithmetic.
        if (!(flags & BPF_F_ADJ_ROOM_FIXED_GSO)) {
            if (!WARN_ON_ONCE(shinfo->gso_size == GSO_BY_FRAGS))
                shinfo->gso_size = u16(shinfo->gso_size - len_diff);
        }
        shinfo->gso_type |= gso_type;
        shinfo->gso_segs = 0;
        // Segmentation with a fragment list wants the headers it copies in
        // the linear area.
        if (skb_has_frag_list(skb) && shinfo->nr_frags) {
            if (!__pskb_pull_tail(skb, int(skb->data_len)))
                return -ENOMEM;
        }
    }
    return 0;
}

int net_shrink(sk_buff* skb, u32 off, u32 len_diff, u64 flags)
{
    if (flags & ~BPF_F_ADJ_ROOM_SHRINK_MASK)
        return -EINVAL;
    if (!gso_shape_ok(skb, flags))
        return -ENOTSUPP;
    int ret = unshare_data(skb);
    if (ret)
        return ret;
    ret = net_hdr_pop(skb, off, len_diff);
    if (ret)
        return ret;

    // Removing an outer header may expose the other family. The flag states which one; without it
    // skb->protocol stays as it is.
    if (flags & BPF_F_ADJ_ROOM_DECAP_L3_MASK) {
        if (skb_proto(skb) == ETH_P_IP && (flags & BPF_F_ADJ_ROOM_DECAP_L3_IPV6)) {
            skb->protocol = cpu_to_be16(ETH_P_IPV6);
            drop_plain_route(skb);
        } else if (skb_proto(skb) == ETH_P_IPV6 && (flags & BPF_F_ADJ_ROOM_DECAP_L3_IPV4)) {
            skb->protocol = cpu_to_be16(ETH_P_IP);
            drop_plain_route(skb);
        }
    }

    if (skb_is_gso(skb)) {
        skb_shared_info* shinfo = skb_shinfo(skb);
        // The reverse of growing: a 1428-byte segment gains the 20 bytes its removed header had
        // used and returns to 1448.
        if (!(flags & BPF_F_ADJ_ROOM_FIXED_GSO)) {
            if (!WARN_ON_ONCE(shinfo->gso_size == GSO_BY_FRAGS))
                shinfo->gso_size = u16(shinfo->gso_size + len_diff);
        }
        shinfo->gso_type |= SKB_GSO_DODGY;
        shinfo->gso_segs = 0;
    }
    return 0;
}

int adjust_room(sk_buff* skb, s32 len_diff, u32 mode, u64 flags)
{
    // Widened before negating, since the smallest 32-bit value has no positive counterpart; it
    // becomes 0x80000000 and fails the range test.
    u32 len_diff_abs = len_diff < 0 ? u32(-s64(len_diff)) : u32(len_diff);
    bool shrink = len_diff < 0;
    u32 len_min = 0;

    if (flags & ~(BPF_F_ADJ_ROOM_MASK | BPF_F_ADJ_ROOM_NO_CSUM_RESET))
        return -EINVAL;
    if (len_diff_abs > BPF_SKB_MAX_ROOM_DIFF)
        return -EFAULT;

    u16 proto = skb_proto(skb);
    if (proto == ETH_P_IP)
        len_min = IPV4_HLEN;
    else if (proto == ETH_P_IPV6)
        len_min = IPV6_HLEN;
    else
        return -ENOTSUPP;

    u32 off = mac_len_of(skb);
    // With a 14-byte link-layer header and IPv4, off is 14 in MAC mode and 34 in NET mode, where
    // the base IP header stays in front.
    if (mode == BPF_ADJ_ROOM_NET)
        off += len_min;
    else if (mode != BPF_ADJ_ROOM_MAC)
        return -ENOTSUPP;

    if (flags & BPF_F_ADJ_ROOM_DECAP_L3_MASK) {
        // Decapsulation contradicts growing. The minimum then follows the family that remains, not
        // the one removed: the IPv6 flag raises it to 40 on an IPv4 packet.
        if (!shrink)
            return -EINVAL;
        switch (flags & BPF_F_ADJ_ROOM_DECAP_L3_MASK) {
        case BPF_F_ADJ_ROOM_DECAP_L3_IPV4:
            len_min = IPV4_HLEN;
            break;
        case BPF_F_ADJ_ROOM_DECAP_L3_IPV6:
            len_min = IPV6_HLEN;
            break;
        default:
            return -EINVAL;
        }
    }

    // Counts from the network header on. With 114 bytes and an offset of 14, 100 are left: a plain
    // IPv4 packet may lose 80 and keep its 20, while 81 is refused.
    u32 len_cur = skb->len - u32(skb_network_offset(skb));
    if ((shrink && (len_diff_abs >= len_cur || len_cur - len_diff_abs < len_min)) ||
        (!shrink && skb->len + len_diff_abs > BPF_SKB_MAX_LEN && !skb_is_gso(skb)))
        return -ENOTSUPP;

    int ret = shrink ? net_shrink(skb, off, len_diff_abs, flags) : net_grow(skb, off, len_diff_abs, flags);
    // The verdict that a checksum is good was given for the old layout, so it is withdrawn unless
    // the caller asks to keep it. Other states are handled where the bytes move.
    if (!ret && !(flags & BPF_F_ADJ_ROOM_NO_CSUM_RESET) && skb->ip_summed == CHECKSUM_UNNECESSARY) {
        skb->ip_summed = CHECKSUM_NONE;
        skb->csum_level = 0;
    }
    return ret;
}

u64 bpf_skb_adjust_room(u64 ctx, u64 len_diff, u64 mode, u64 flags, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    // The difference is signed but arrives as 64 bits; passing through 32 restores its sign, so
    // 0xffffffec becomes -20.
    int ret = adjust_room(skb, s32(u32(len_diff)), u32(mode), flags);
    bpf_compute_data_pointers(skb);
    return err_ret(ret);
}

// sk_skb programs open or close room at the very front of the message.
u64 sk_skb_adjust_room(u64 ctx, u64 len_diff_arg, u64 mode, u64 flags, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    s32 len_diff = s32(u32(len_diff_arg));
    if (flags || mode)
        return err_ret(-EINVAL);
    u32 len_diff_abs = len_diff < 0 ? u32(-s64(len_diff)) : u32(len_diff);
    if (len_diff_abs > BPF_SKB_MAX_ROOM_DIFF)
        return err_ret(-EFAULT);
    // A difference of zero also goes this way and still makes shared data private.
    if (len_diff >= 0) {
        int ret = unshare_room(skb, len_diff_abs);
        if (ret)
            return err_ret(ret);
        memset(skb_push(skb, len_diff_abs), 0, len_diff_abs);
    } else {
        if (!pskb_may_pull(skb, len_diff_abs))
            return err_ret(-ENOMEM);
        skb_pull(skb, len_diff_abs);
    }
    // A connection socket whose upper layer parses records keeps the
    // record's full length in the control block; no such upper layer
    // exists here, so there is nothing to adjust.
    return 0;
}

// ---- VLAN tags --------------------------------------------------------------------------------------

u64 bpf_skb_vlan_push(u64 ctx, u64 proto_arg, u64 tci, u64, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    be16 proto = be16(u16(proto_arg));
    if (proto != cpu_to_be16(ETH_P_8021Q) && proto != cpu_to_be16(ETH_P_8021AD))
        proto = cpu_to_be16(ETH_P_8021Q);
    // Both brackets run whatever the call between them returns, so a failed tag change does not
    // leave the link-layer header in the sum.
    bpf_push_mac_rcsum(skb);
    int ret = skb_vlan_push(skb, proto, u16(tci));
    bpf_pull_mac_rcsum(skb);
    bpf_compute_data_pointers(skb);
    return err_ret(ret);
}

u64 bpf_skb_vlan_pop(u64 ctx, u64, u64, u64, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    bpf_push_mac_rcsum(skb);
    int ret = skb_vlan_pop(skb);
    bpf_pull_mac_rcsum(skb);
    bpf_compute_data_pointers(skb);
    return err_ret(ret);
}

// ---- ECN ----------------------------------------------------------------------------------------------

// The protocol under the buffer's VLAN tags, or 0 when it cannot be read.
u16 tagged_protocol(const sk_buff* skb)
{
    u16 proto = skb_proto(skb);
    if (proto != ETH_P_8021Q && proto != ETH_P_8021AD)
        return proto;
    u32 mac_len = skb->mac_len;
    if (WARN_ON_ONCE(mac_len > 0 && mac_len < VLAN_TAG_LEN))
        return 0;
    // The first tag's type field ends the link-layer header.
    u32 off = mac_len ? mac_len - VLAN_TAG_LEN : ETH_HLEN;
    // Each pass reads two bytes of tag and the two-byte type behind them. With mac_len 18 the walk
    // starts at 14. With 14 it starts at 10, finds the first tag's own type in the last two bytes
    // and goes on at 14.
    for (int depth = 0; depth < VLAN_MAX_DEPTH; ++depth) {
        u8 tag[VLAN_TAG_LEN];
        if (skb_copy_bits(skb, int(off), tag, int(VLAN_TAG_LEN)))
            return 0;
        proto = u16(tag[2] << 8 | tag[3]);
        if (proto != ETH_P_8021Q && proto != ETH_P_8021AD)
            return proto;
        off += VLAN_TAG_LEN;
    }
    return 0;
}

// The header must be linear and writable in place. Nothing is pulled in or copied for it; a packet
// that would need this stays unmarked and yields 0.
bool ip_header_writable(const sk_buff* skb, u32 len)
{
    if (skb_headlen(skb) < len + u32(skb_network_offset(skb) > 0 ? skb_network_offset(skb) : 0))
        return false;
    if (skb_cloned(skb) && !clone_writable(skb, unsigned(skb_network_offset(skb)) + len))
        return false;
    return true;
}

int ipv4_set_ce(sk_buff* skb)
{
    // Byte access: the header need not be aligned.
    unsigned char* iph = skb_network_header(skb);
    if (iph + sizeof(iphdr) > skb_tail_pointer(skb))
        return 0;
    u8 tos = iph[1];
    if (INET_ECN_is_not_ect(tos))
        return 0;
    // An earlier mark counts as success: 1 means that the packet now carries CE.
    if (INET_ECN_is_ce(tos))
        return 1;
    // ECT(0) 10 and ECT(1) 01 both become 11: add the difference of the
    // first header word to the header checksum (RFC 1624).
    u16 old_word = u16(iph[0] << 8 | tos);
    iph[1] = u8(tos | INET_ECN_CE);
    u16 new_word = u16(iph[0] << 8 | iph[1]);
    // Computes ~(~check + ~old + new). When 0x4502 becomes 0x4503 and the checksum was 0x1234, the
    // sum 0x1edcb folds to 0xedcc, whose complement is 0x1233.
    u32 check = u16(~(iph[10] << 8 | iph[11])) + u32(u16(~old_word)) + new_word;
    check = (check & 0xffff) + (check >> 16);
    // A second fold is needed because the first can carry again: 0x1ffff becomes 0x10000 and then
    // 1.
    check = (check & 0xffff) + (check >> 16);
    check = u16(~check);
    // The changes to the first word and to the checksum cancel out, so a complete packet sum needs
    // no correction here.
    iph[10] = u8(check >> 8);
    iph[11] = u8(check);
    return 1;
}

int ipv6_set_ce(sk_buff* skb)
{
    unsigned char* word = skb_network_header(skb);
    if (word + sizeof(ipv6hdr) > skb_tail_pointer(skb))
        return 0;
    // The traffic class straddles the first two bytes: ECN is bits 4-5 of
    // the second byte.
    u8 ecn = u8((word[1] >> 4) & INET_ECN_MASK);
    if (ecn == INET_ECN_NOT_ECT)
        return 0;
    be32 from;
    memcpy(&from, word, 4);
    // The shifted mask is 0x30, so both ECN bits are set and the flow label bits in the lower half
    // survive.
    word[1] |= u8(INET_ECN_CE << 4);
    be32 to;
    memcpy(&to, word, 4);
    // IPv6 has no header checksum to absorb the change, so a complete sum swaps the old first word
    // for the new one.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_add(csum_sub(skb->csum, __wsum(u32(from))), __wsum(u32(to)));
    return 1;
}

u64 bpf_skb_ecn_set_ce(u64 ctx, u64, u64, u64, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    // skb->protocol may name a VLAN tag, so the choice goes by the protocol beneath it.
    u16 proto = tagged_protocol(skb);
    if (proto == ETH_P_IP) {
        if (!ip_header_writable(skb, IPV4_HLEN))
            return 0;
        return u64(ipv4_set_ce(skb));
    }
    if (proto == ETH_P_IPV6) {
        if (!ip_header_writable(skb, IPV6_HLEN))
            return 0;
        return u64(ipv6_set_ce(skb));
    }
    return 0;
}

}  // namespace

// ---- Prototypes -----------------------------------------------------------------------------------

const bpf_func_proto bpf_skb_vlan_push_proto = {
    .func = bpf_skb_vlan_push,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_ANY},
};

const bpf_func_proto bpf_skb_vlan_pop_proto = {
    .func = bpf_skb_vlan_pop,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX},
};

const bpf_func_proto bpf_skb_change_proto_proto = {
    .func = bpf_skb_change_proto,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_ANY},
};

const bpf_func_proto bpf_skb_change_tail_proto = {
    .func = bpf_skb_change_tail,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_ANY},
};

const bpf_func_proto sk_skb_change_tail_proto = {
    .func = sk_skb_change_tail,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_ANY},
};

const bpf_func_proto bpf_skb_change_head_proto = {
    .func = bpf_skb_change_head,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_ANY},
};

const bpf_func_proto sk_skb_change_head_proto = {
    .func = sk_skb_change_head,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_ANY},
};

// ARGK_ANY sets no range for these arguments, so adjust_room checks length, mode and flags on each
// call.
const bpf_func_proto bpf_skb_adjust_room_proto = {
    .func = bpf_skb_adjust_room,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_ANY, ARGK_ANY},
};

const bpf_func_proto sk_skb_adjust_room_proto = {
    .func = sk_skb_adjust_room,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_ANY, ARGK_ANY},
};

const bpf_func_proto bpf_skb_ecn_set_ce_proto = {
    .func = bpf_skb_ecn_set_ce,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX},
};

}  // namespace orvek
