// The packet helpers IP tunnels share: sending a packet inside a fresh outer
// IPv4 header, stripping a tunnel header on receive, preparing a buffer for
// segmentation of encapsulated traffic, the tunnel's path-MTU check with
// the ICMP or ICMPv6 answer it can build from the oversized packet itself,
// the reply metadata route, and the inner protocol of a tunnelled packet.
//
// Everything runs in the packet path on a buffer the caller owns.
#include <orvek/dst.h>
#include <orvek/dst_metadata.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/icmp.h>
#include <orvek/icmpv6.h>
#include <orvek/ip.h>
#include <orvek/ip_tunnels.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/route.h>
#include <orvek/seqlock.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>

#include "ip_internal.h"

namespace orvek {

namespace {

// The largest IPv4 datagram every host accepts: an ICMP answer fits in it.
constexpr unsigned ICMP_REPLY_MAX = 576;
constexpr u8 ICMP_DEST_UNREACH = 3;
constexpr u8 ICMPV6_NDISC_REDIRECT = 137;

struct icmp6hdr {
    u8 type;
    u8 code;
    u16 checksum;  // stored as computed
    be32 mtu;
};
static_assert(sizeof(icmp6hdr) == 8);

void tun_clear_hash_if_not_l4(sk_buff* skb)
{
    if (!skb->l4_hash) {
        skb->hash = 0;
        skb->sw_hash = 0;
    }
}

// Makes the header area private (a clone shares it with its original).
int tun_header_unclone(sk_buff* skb)
{
    return skb_header_cloned(skb) ? pskb_expand_head(skb, 0, 0, GFP_ATOMIC) : 0;
}

// Room for headroom bytes in front of the data, in a private header.
int tun_ensure_headroom(sk_buff* skb, unsigned headroom)
{
    unsigned have = skb_headroom(skb);
    int delta = have < headroom ? int(headroom - have) : 0;
    if (delta || skb_header_cloned(skb))
        return pskb_expand_head(skb, int(SKB_DATA_ALIGN(unsigned(delta))), 0, GFP_ATOMIC);
    return 0;
}

void tun_gso_reset(sk_buff* skb)
{
    skb_shinfo(skb)->gso_size = 0;
    skb_shinfo(skb)->gso_segs = 0;
    skb_shinfo(skb)->gso_type = 0;
}

// Counts one transmit result on a tunnel device: the inner bytes sent, a
// drop (nothing sent), or an error that aborted the transmit.
void iptunnel_xmit_stats(net_device* dev, int pkt_len)
{
    if (pkt_len > 0) {
        if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_TSTATS && dev->pcpu_stats) {
            auto* tstats = static_cast<pcpu_sw_netstats*>(dev->pcpu_stats);
            write_seqcount_begin(&tstats->syncp);
            tstats->tx_packets++;
            tstats->tx_bytes += unsigned(pkt_len);
            write_seqcount_end(&tstats->syncp);
        } else {
            WRITE_ONCE(dev->stats.tx_packets, dev->stats.tx_packets + 1);
            WRITE_ONCE(dev->stats.tx_bytes, dev->stats.tx_bytes + unsigned(pkt_len));
        }
    } else if (pkt_len == 0) {
        WRITE_ONCE(dev->stats.tx_dropped, dev->stats.tx_dropped + 1);
    } else {
        WRITE_ONCE(dev->stats.tx_errors, dev->stats.tx_errors + 1);
        WRITE_ONCE(dev->stats.tx_aborted_errors, dev->stats.tx_aborted_errors + 1);
    }
}

// Takes the Ethernet header off a packet about to be answered, keeping a
// copy for the answer's own header.
bool tun_take_eth_header(sk_buff* skb, unsigned need, ethhdr* eh)
{
    if (!pskb_may_pull(skb, need))
        return false;
    if (skb_copy_bits(skb, int(skb_mac_header(skb) - skb->data), eh, int(ETH_HLEN)) < 0)
        return false;
    skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    return true;
}

// Heads the finished answer with an Ethernet header back to the sender.
int tun_finish_reply(sk_buff* skb, const ethhdr& eh)
{
    skb_reset_network_header(skb);
    skb->ip_summed = CHECKSUM_NONE;
    auto* neh = static_cast<ethhdr*>(skb_push(skb, ETH_HLEN));
    memcpy(neh->h_dest, eh.h_source, ETH_ALEN);
    memcpy(neh->h_source, eh.h_dest, ETH_ALEN);
    neh->h_proto = eh.h_proto;
    skb_reset_mac_header(skb);
    return int(skb->len);
}

// Turns skb into an ICMP fragmentation-needed message quoting as much of
// the packet as fits in a 576-byte datagram.
int iptunnel_pmtud_build_icmp(sk_buff* skb, int mtu)
{
    ethhdr eh;
    if (!tun_take_eth_header(skb, ETH_HLEN + sizeof(iphdr), &eh))
        return -EINVAL;
    tun_gso_reset(skb);
    int err = pskb_trim(skb, ICMP_REPLY_MAX - sizeof(iphdr) - sizeof(icmphdr));
    if (err)
        return err;
    unsigned len = skb->len + sizeof(icmphdr);
    err = tun_ensure_headroom(skb, sizeof(iphdr) + sizeof(icmphdr) + ETH_HLEN);
    if (err)
        return err;
    const iphdr orig = *ip_hdr(skb);

    auto* icmph = static_cast<icmphdr*>(skb_push(skb, sizeof(icmphdr)));
    memset(icmph, 0, sizeof(*icmph));
    icmph->type = ICMP_DEST_UNREACH;
    icmph->code = ICMP_FRAG_NEEDED;
    icmph->un.frag.mtu = cpu_to_be16(u16(mtu));
    icmph->checksum = u16(cpu_to_be16(csum_fold(skb_checksum(skb, 0, int(len), 0))));
    skb_reset_transport_header(skb);

    auto* niph = static_cast<iphdr*>(skb_push(skb, sizeof(iphdr)));
    memset(niph, 0, sizeof(*niph));
    niph->version_ihl = 0x45;
    niph->tot_len = cpu_to_be16(u16(len + sizeof(iphdr)));
    niph->frag_off = cpu_to_be16(IP_DF);
    niph->ttl = orig.ttl;
    niph->protocol = IPPROTO_ICMP;
    niph->saddr = orig.daddr;
    niph->daddr = orig.saddr;
    ip_send_check(niph);
    return tun_finish_reply(skb, eh);
}

// The IPv4 rules for answering: a don't-fragment unicast datagram from a
// real sender that is not itself an ICMP error.
int iptunnel_pmtud_check_icmp(sk_buff* skb, int mtu)
{
    if (mtu < int(ICMP_REPLY_MAX))
        return 0;
    unsigned nhoff = unsigned(skb_network_offset(skb));
    if (!pskb_may_pull(skb, nhoff + sizeof(iphdr)))
        return -EINVAL;
    const iphdr* iph = ip_hdr(skb);
    if (iph->frag_off != cpu_to_be16(IP_DF))
        return 0;
    if (ipv4_is_lbcast(iph->daddr) || ipv4_is_multicast(iph->daddr) || iph->saddr == be32(0) ||
        ipv4_is_lbcast(iph->saddr) || ipv4_is_loopback(iph->saddr) || ipv4_is_multicast(iph->saddr))
        return 0;
    if (iph->protocol == IPPROTO_ICMP) {
        unsigned type_at = nhoff + iph_ihl(iph) * 4;
        u8 type;
        // An ICMP message whose type cannot be read might be an error.
        if (skb_copy_bits(skb, int(type_at), &type, 1) < 0 || icmp_is_err(type))
            return 0;
    }
    return iptunnel_pmtud_build_icmp(skb, mtu);
}

// Address tests on a packet's header, read as bytes (the header need not
// lie on a word).
bool pkt_addr6_any(const in6_addr& a)
{
    for (u8 b : a.s6_addr)
        if (b)
            return false;
    return true;
}
bool pkt_addr6_loopback(const in6_addr& a)
{
    for (int i = 0; i < 15; i++)
        if (a.s6_addr[i])
            return false;
    return a.s6_addr[15] == 1;
}
bool pkt_addr6_multicast(const in6_addr& a) { return a.s6_addr[0] == 0xff; }

// The ICMPv6 checksum: the message plus the pseudo-header of its addresses,
// length and next header 58.
u16 icmpv6_checksum(const ipv6hdr* ip6h, const void* msg, unsigned len)
{
    u8 ph[40] = {};
    memcpy(ph, &ip6h->saddr, 16);
    memcpy(ph + 16, &ip6h->daddr, 16);
    ph[32] = u8(len >> 24), ph[33] = u8(len >> 16), ph[34] = u8(len >> 8), ph[35] = u8(len);
    ph[39] = NEXTHDR_ICMP;
    return csum_fold(csum_partial(msg, int(len), csum_partial(ph, 40, 0)));
}

// Turns skb into an ICMPv6 packet-too-big message that fits the IPv6
// minimum MTU.
int iptunnel_pmtud_build_icmpv6(sk_buff* skb, int mtu)
{
    ethhdr eh;
    if (!tun_take_eth_header(skb, ETH_HLEN + sizeof(ipv6hdr), &eh))
        return -EINVAL;
    tun_gso_reset(skb);
    int err = pskb_trim(skb, IPV6_MIN_MTU - sizeof(ipv6hdr) - sizeof(icmp6hdr));
    if (err)
        return err;
    unsigned len = skb->len + sizeof(icmp6hdr);
    err = tun_ensure_headroom(skb, sizeof(ipv6hdr) + sizeof(icmp6hdr) + ETH_HLEN);
    if (err)
        return err;
    // The answer's checksum is computed over a linear message.
    err = skb_linearize(skb);
    if (err)
        return err;
    const ipv6hdr orig = *reinterpret_cast<const ipv6hdr*>(skb_network_header(skb));

    auto* icmp6h = static_cast<icmp6hdr*>(skb_push(skb, sizeof(icmp6hdr)));
    memset(icmp6h, 0, sizeof(*icmp6h));
    icmp6h->type = ICMPV6_PKT_TOOBIG;
    icmp6h->mtu = cpu_to_be32(u32(mtu));
    skb_reset_transport_header(skb);

    auto* nip6h = static_cast<ipv6hdr*>(skb_push(skb, sizeof(ipv6hdr)));
    memset(nip6h, 0, sizeof(*nip6h));
    nip6h->version_prio = 0x60;
    nip6h->payload_len = cpu_to_be16(u16(len));
    nip6h->nexthdr = NEXTHDR_ICMP;
    nip6h->hop_limit = orig.hop_limit;
    nip6h->saddr = orig.daddr;
    nip6h->daddr = orig.saddr;
    icmp6h->checksum = u16(cpu_to_be16(icmpv6_checksum(nip6h, icmp6h, len)));
    return tun_finish_reply(skb, eh);
}

// The IPv6 rules for answering: a packet from a real unicast sender that
// is a first fragment or none, and not itself an ICMPv6 error or redirect.
int iptunnel_pmtud_check_icmpv6(sk_buff* skb, int mtu)
{
    if (mtu < int(IPV6_MIN_MTU))
        return 0;
    unsigned nhoff = unsigned(skb_network_offset(skb));
    if (!pskb_may_pull(skb, nhoff + sizeof(ipv6hdr)))
        return -EINVAL;
    const auto* ip6h = reinterpret_cast<const ipv6hdr*>(skb_network_header(skb));
    if (pkt_addr6_any(ip6h->saddr) || pkt_addr6_multicast(ip6h->saddr) || pkt_addr6_loopback(ip6h->saddr))
        return 0;
    u8 proto = ip6h->nexthdr;
    be16 frag_off;
    int offset = ipv6_skip_exthdr(skb, int(nhoff + sizeof(ipv6hdr)), &proto, &frag_off);
    if (offset < 0 || (be16_to_cpu(frag_off) & ~0x7u))
        return 0;
    if (proto == NEXTHDR_ICMP) {
        u8 type;
        if (skb_copy_bits(skb, offset, &type, 1) < 0)
            return 0;
        if ((type >= 1 && type <= 4) || type == ICMPV6_NDISC_REDIRECT)
            return 0;
    }
    return iptunnel_pmtud_build_icmpv6(skb, mtu);
}

}  // namespace

void iptunnel_xmit(struct sock* sk, rtable* rt, sk_buff* skb, be32 src, be32 dst, u8 proto, u8 tos, u8 ttl,
                   be16 df, bool xnet)
{
    int pkt_len = int(skb->len) - int(skb->head + skb->inner_network_header - skb->data);
    struct net* n = dev_net(rt->dst.device);
    net_device* dev = skb->dev;

    skb_scrub_packet(skb, xnet);
    tun_clear_hash_if_not_l4(skb);
    skb_dst_set(skb, &rt->dst);
    memset(IPCB(skb), 0, sizeof(*IPCB(skb)));

    skb_push(skb, sizeof(iphdr));
    skb_reset_network_header(skb);
    iphdr* iph = ip_hdr(skb);
    iph->version_ihl = 0x45;
    iph->tos = tos;
    iph->frag_off = ip_mtu_locked(&rt->dst) ? be16(0) : df;
    iph->protocol = proto;
    iph->ttl = ttl;
    iph->saddr = src;
    iph->daddr = dst;
    // One identification per segment the buffer will become (none when it
    // may not be fragmented).
    u16 segs = skb_shinfo(skb)->gso_segs;
    ip_select_ident_segs(n, skb, sk, segs ? segs : 1);

    int err = ip_local_out(n, sk, skb);
    if (!dev)
        return;
    // Congestion still sent the packet; anything else lost it.
    if (err != NET_XMIT_SUCCESS && err != NET_XMIT_CN)
        pkt_len = 0;
    iptunnel_xmit_stats(dev, pkt_len);
}

int __iptunnel_pull_header(sk_buff* skb, int hdr_len, be16 inner_proto, bool raw_proto, bool xnet)
{
    if (hdr_len < 0 || unlikely(!pskb_may_pull(skb, unsigned(hdr_len))))
        return -ENOMEM;
    skb_pull_rcsum(skb, unsigned(hdr_len));
    if (!raw_proto && inner_proto == cpu_to_be16(ETH_P_TEB)) {
        if (unlikely(!pskb_may_pull(skb, ETH_HLEN)))
            return -ENOMEM;
        const auto* eh = reinterpret_cast<const ethhdr*>(skb->data);
        // Below 1536 the field is an 802.3 length: an 802.2 frame.
        if (be16_to_cpu(eh->h_proto) >= ETH_P_802_3_MIN)
            skb->protocol = eh->h_proto;
        else
            skb->protocol = cpu_to_be16(ETH_P_802_2);
    } else {
        skb->protocol = inner_proto;
    }
    tun_clear_hash_if_not_l4(skb);
    skb->vlan_all = 0;
    skb->queue_mapping = 0;
    skb_scrub_packet(skb, xnet);
    if (skb_is_gso(skb)) {
        if (tun_header_unclone(skb))
            return -ENOMEM;
        skb_shinfo(skb)->gso_type &= ~u32(NETIF_F_GSO_ENCAP_ALL >> NETIF_F_GSO_SHIFT);
    }
    skb->encapsulation = 0;
    return 0;
}

int iptunnel_handle_offloads(sk_buff* skb, u32 gso_type_mask)
{
    if (likely(!skb->encapsulation)) {
        skb->inner_mac_header = skb->mac_header;
        skb->inner_network_header = skb->network_header;
        skb->inner_transport_header = skb->transport_header;
        skb->encapsulation = 1;
    }
    if (skb_is_gso(skb)) {
        int err = tun_header_unclone(skb);
        if (unlikely(err))
            return err;
        skb_shinfo(skb)->gso_type |= gso_type_mask;
        return 0;
    }
    // Without a checksum left to the device there is no inner checksum
    // to offload.
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        skb->ip_summed = CHECKSUM_NONE;
        skb->encapsulation = 0;
    }
    return 0;
}

int skb_tunnel_check_pmtu(sk_buff* skb, dst_entry* encap_dst, int headroom, bool reply)
{
    int mtu = int(ip_dst_mtu(encap_dst)) - headroom;
    if (mtu < 0)
        mtu = 0;
    if (skb_is_gso(skb) ? skb_gso_validate_network_len(skb, unsigned(mtu))
                        : int(skb->len) - skb_network_offset(skb) <= mtu)
        return 0;

    dst_entry* own = skb_dst(skb);
    if (own && own->family_ops && own->family_ops->update_pmtu)
        own->family_ops->update_pmtu(own, nullptr, skb, u32(mtu), false);
    if (!reply)
        return 0;

    int ret;
    if (skb->protocol == cpu_to_be16(ETH_P_IP))
        ret = iptunnel_pmtud_check_icmp(skb, mtu);
    else if (skb->protocol == cpu_to_be16(ETH_P_IPV6))
        ret = iptunnel_pmtud_check_icmpv6(skb, mtu);
    else
        return 0;
    // The answer goes back the way the packet came, not along its route.
    if (ret > 0 && skb_dst(skb) && !(skb_dst(skb)->dst_flags & DST_FLAG_METADATA))
        skb_dst_drop(skb);
    return ret;
}

metadata_dst* iptunnel_metadata_reply(metadata_dst* md, gfp_t flags)
{
    if (!md || md->md_type != METADATA_IP_TUNNEL || (md->u.tun_info.mode & IP_TUNNEL_INFO_TX))
        return nullptr;
    const ip_tunnel_info* src = &md->u.tun_info;
    metadata_dst* res = metadata_dst_alloc(src->options_len, METADATA_IP_TUNNEL, flags);
    if (!res)
        return nullptr;
    ip_tunnel_info* dst = &res->u.tun_info;
    dst->key.tun_id = src->key.tun_id;
    if (src->mode & IP_TUNNEL_INFO_IPV6)
        dst->key.u.ipv6.dst = src->key.u.ipv6.src;
    else
        dst->key.u.ipv4.dst = src->key.u.ipv4.src;
    dst->key.tun_flags = src->key.tun_flags;
    dst->mode = u8(src->mode | IP_TUNNEL_INFO_TX);
    dst->options_len = src->options_len;
    memcpy(ip_tunnel_info_opts(dst), ip_tunnel_info_opts(src), src->options_len);
    return res;
}

u16 ip_tunnel_parse_protocol(const sk_buff* skb)
{
    const unsigned char* nh = skb_network_header(skb);
    const unsigned char* tail = skb_tail_pointer(skb);
    if (nh + sizeof(iphdr) <= tail && iph_version(reinterpret_cast<const iphdr*>(nh)) == 4)
        return u16(cpu_to_be16(ETH_P_IP));
    if (nh + sizeof(ipv6hdr) <= tail && ipv6_version(reinterpret_cast<const ipv6hdr*>(nh)) == 6)
        return u16(cpu_to_be16(ETH_P_IPV6));
    return 0;
}

}  // namespace orvek
