// The VIRTIO network header of packet sockets (legacy layout, host byte
// order): applied to a built buffer on send, made from a buffer on receive.
// Every refusal is -EINVAL; the caller drops the frame.
#include <orvek/errno.h>
#include <orvek/in_abi.h>
#include <orvek/netdevice.h>

#include "af_packet_internal.h"

namespace orvek {

namespace {

// On send, the header's gso_type becomes a gso_params record, which then decides how many header
// bytes are pulled, which checks apply and what goes into the shared info. The end of the headers,
// p_off, comes from the checksum request, from parsing the packet, or from minimum sizes alone.
// The receive direction works from the shared info and ip_summed and reads no packet bytes.
constexpr unsigned UDP_SEGS_MAX = 128;

// A gso_type of 0 means no segmentation. The lengths are minimums without options; nh_min_len
// stays 0 for UDP, whose types do not tell IPv4 from IPv6.
struct gso_params {
    u32 gso_type = 0;
    u8 ip_proto = 0;
    unsigned thlen = 0;
    unsigned nh_min_len = 0;
};

// The ECN bit is masked off for the switch and added back after it. GSO_NONE returns early with *p
// untouched, so its gso_size is not looked at.
int gso_params_of(const virtio_net_hdr* hdr, gso_params* p)
{
    switch (hdr->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
    case VIRTIO_NET_HDR_GSO_NONE:
        return 0;
    case VIRTIO_NET_HDR_GSO_TCPV4:
        *p = {SKB_GSO_TCPV4, IPPROTO_TCP, 20, 20};
        break;
    case VIRTIO_NET_HDR_GSO_TCPV6:
        *p = {SKB_GSO_TCPV6, IPPROTO_TCP, 20, 40};
        break;
    case VIRTIO_NET_HDR_GSO_UDP:
        *p = {SKB_GSO_UDP, IPPROTO_UDP, 8, 0};
        break;
    case VIRTIO_NET_HDR_GSO_UDP_L4:
        *p = {SKB_GSO_UDP_L4, IPPROTO_UDP, 8, 0};
        break;
    default:
        return -EINVAL;
    }
    if (hdr->gso_type & VIRTIO_NET_HDR_GSO_ECN)
        p->gso_type |= SKB_GSO_TCP_ECN;
    if (hdr->gso_size == 0)
        return -EINVAL;
    return 0;
}

// Whether a protocol parsed from the link-layer header suits the type.
bool proto_suits(u16 proto, u32 gso_type)
{
    if (gso_type & SKB_GSO_TCPV4)
        return proto == ETH_P_IP;
    if (gso_type & SKB_GSO_TCPV6)
        return proto == ETH_P_IPV6;
    return proto == ETH_P_IP || proto == ETH_P_IPV6;
}

// Locates the transport header of a segmentation buffer without checksum
// request; the payload offset in *p_off.
int locate_transport(sk_buff* skb, const gso_params& g, unsigned* p_off)
{
    if (skb->protocol == be16{}) {
        u16 proto = 0;
        if (skb->dev && skb->dev->header_ops && skb->dev->header_ops->parse_protocol)
            proto = be16_to_cpu(be16(skb->dev->header_ops->parse_protocol(skb)));
        // With no protocol from the device the type decides, and UDP is first taken as IPv4.
        if (!proto)
            proto = (g.gso_type & SKB_GSO_TCPV6) ? ETH_P_IPV6 : ETH_P_IP;
        else if (!proto_suits(proto, g.gso_type))
            return -EINVAL;
        skb->protocol = cpu_to_be16(proto);
    }
    int thoff;
    u8 ipproto;
    bool found = packet_find_transport(skb, &thoff, &ipproto);
    // A UDP type fits both families, so a failed IPv4 parse is tried once more as IPv6.
    if (!found && (g.gso_type & (SKB_GSO_UDP | SKB_GSO_UDP_L4)) && skb->protocol == cpu_to_be16(ETH_P_IP)) {
        skb->protocol = cpu_to_be16(ETH_P_IPV6);
        found = packet_find_transport(skb, &thoff, &ipproto);
    }
    if (!found)
        return -EINVAL;
    *p_off = unsigned(thoff) + g.thlen;
    if (!pskb_may_pull(skb, *p_off) || ipproto != g.ip_proto)
        return -EINVAL;
    skb_set_transport_header(skb, thoff);
    return 0;
}

}  // namespace

void packet_snd_vnet_fix_hdrlen(virtio_net_hdr* hdr)
{
    if (!(hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM))
        return;
    // The 2 is the size of the checksum field: start 34 and offset 16 need 52, so an hdr_len of 40
    // is raised to 52.
    unsigned need = unsigned(hdr->csum_start) + hdr->csum_offset + 2;
    if (need > hdr->hdr_len)
        hdr->hdr_len = u16(need);
}

int virtio_net_hdr_to_skb(sk_buff* skb, const virtio_net_hdr* hdr)
{
    gso_params g;
    int err = gso_params_of(hdr, &g);
    if (err)
        return err;
    skb_reset_mac_header(skb);
    unsigned p_off = 0;
    if (hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
        unsigned start = hdr->csum_start, off = hdr->csum_offset;
        // Covers both the minimum transport header and the checksum field: start 34, thlen 20 and
        // offset 16 give 34 + max(20, 18) = 54.
        unsigned needed = start + (g.thlen > off + 2 ? g.thlen : off + 2);
        if (!pskb_may_pull(skb, needed))
            return -EINVAL;
        if (!skb_partial_csum_set(skb, u16(start), u16(off)))
            return -EINVAL;
        int thoff = skb_transport_offset(skb);
        if (thoff < int(g.nh_min_len))
            return -EINVAL;
        p_off = unsigned(thoff) + g.thlen;
        if (!pskb_may_pull(skb, p_off))
            return -EINVAL;
    } else if (g.gso_type && skb->network_header != 0xffff) {
        err = locate_transport(skb, g, &p_off);
        if (err)
            return err;
    } else if (g.gso_type) {
        // With no network header set there is nothing to parse, so only the minimum is required,
        // 20 + 20 = 40 bytes for TCPv4.
        p_off = g.nh_min_len + g.thlen;
        if (!pskb_may_pull(skb, p_off))
            return -EINVAL;
    }
    if (!g.gso_type)
        return 0;

    unsigned gso_size = hdr->gso_size;
    unsigned nh_off = p_off;
    // IP fragments carry the UDP header as data, so for this type the size is measured from the
    // transport header.
    if (g.gso_type & SKB_GSO_UDP)
        nh_off -= g.thlen;
    if (g.gso_type & SKB_GSO_UDP_L4) {
        // 6 is the offset of the checksum in a UDP header; 16 below is the one in a TCP header.
        if (!(hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) || hdr->csum_offset != 6)
            return -EINVAL;
        if (skb->len - p_off > UDP_SEGS_MAX * gso_size)
            return -EINVAL;
        if (g.gso_type & SKB_GSO_TCP_ECN)
            return -EINVAL;
    }
    if (g.gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
        if (skb->ip_summed == CHECKSUM_PARTIAL && skb->csum_offset != 16)
            return -EINVAL;
        if (gso_size < 8)
            gso_size = 8;
    }
    // This value is a marker in the shared info, not a size.
    if (gso_size == GSO_BY_FRAGS)
        return -EINVAL;
    // A payload that fits one segment goes out as an ordinary packet. DODGY marks the values as
    // unverified, and a gso_segs of 0 leaves the count to be worked out later.
    if (skb->len - nh_off > gso_size) {
        skb_shared_info* shinfo = skb_shinfo(skb);
        shinfo->gso_size = u16(gso_size);
        shinfo->gso_type = g.gso_type | SKB_GSO_DODGY;
        shinfo->gso_segs = 0;
    }
    return 0;
}

// A segmentation type with no counterpart here, SKB_GSO_UDP among them, is refused.
int virtio_net_hdr_from_skb(const sk_buff* skb, virtio_net_hdr* hdr)
{
    *hdr = {};
    if (skb_is_gso(skb)) {
        const skb_shared_info* sinfo = skb_shinfo(skb);
        hdr->hdr_len = u16(skb_headlen(skb));
        hdr->gso_size = sinfo->gso_size;
        if (sinfo->gso_type & SKB_GSO_TCPV4)
            hdr->gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
        else if (sinfo->gso_type & SKB_GSO_TCPV6)
            hdr->gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
        else if (sinfo->gso_type & SKB_GSO_UDP_L4)
            hdr->gso_type = VIRTIO_NET_HDR_GSO_UDP_L4;
        else
            return -EINVAL;
        if (sinfo->gso_type & SKB_GSO_TCP_ECN)
            hdr->gso_type |= VIRTIO_NET_HDR_GSO_ECN;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        hdr->flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        hdr->csum_start = u16(skb_checksum_start_offset(skb));
        hdr->csum_offset = skb->csum_offset;
    } else if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid) {
        hdr->flags = VIRTIO_NET_HDR_F_DATA_VALID;
    }
    return 0;
}

}  // namespace orvek
