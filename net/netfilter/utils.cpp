// Helpers of hook code: the transport checksum check of IPv4 and IPv6
// packets by their checksum state, the family-independent route lookup, the
// route redone for a packet accepted from a queue, and the length check of
// an IPv6 hop-by-hop header with its jumbo option.
//
// Checksum states: a packet whose device summed it (complete) is checked
// against that sum only where it was received (pre-routing, local input),
// since a hook further on may have changed it; one that nobody summed
// (none) is summed here, with the pseudo-header as the seed; one already
// found good (unnecessary) or to be summed by the device on the way out
// (partial) needs nothing.
#include <orvek/byteorder.h>
#include <orvek/checksum.h>
#include <orvek/errno.h>
#include <orvek/in_abi.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/netfilter.h>
#include <orvek/netfilter_ipv4.h>
#include <orvek/netfilter_ipv6.h>
#include <orvek/netfilter_queue.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>

namespace orvek {

namespace {

bool tcp_or_udp(u8 protocol) { return protocol == IPPROTO_TCP || protocol == IPPROTO_UDP; }

bool hook_sees_device_sum(unsigned int hook) { return hook == NF_INET_PRE_ROUTING || hook == NF_INET_LOCAL_IN; }

u16 nf_ip_checksum_partial(sk_buff* skb, unsigned int hook, unsigned int dataoff, unsigned int len, u8 protocol)
{
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
        if (len == skb->len - dataoff)
            return nf_ip_checksum(skb, hook, dataoff, protocol);
        [[fallthrough]];
    case CHECKSUM_NONE: {
        const iphdr* iph = ip_hdr(skb);
        skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len - dataoff, protocol, 0);
        skb->ip_summed = CHECKSUM_NONE;
        return __skb_checksum_complete_head(skb, int(dataoff + len));
    }
    default:
        return 0;
    }
}

u16 nf_ip6_checksum_partial(sk_buff* skb, unsigned int hook, unsigned int dataoff, unsigned int len, u8 protocol)
{
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
        if (len == skb->len - dataoff)
            return nf_ip6_checksum(skb, hook, dataoff, protocol);
        [[fallthrough]];
    case CHECKSUM_NONE: {
        const ipv6hdr* ip6h = ipv6_hdr(skb);
        __wsum head = skb_checksum(skb, 0, int(dataoff), 0);
        skb->csum = csum_ipv6_nofold(&ip6h->saddr, &ip6h->daddr, skb->len - dataoff, protocol, csum_sub(0, head));
        skb->ip_summed = CHECKSUM_NONE;
        return __skb_checksum_complete_head(skb, int(dataoff + len));
    }
    default:
        return 0;
    }
}

// The route keys saved when the packet was queued at local output changed.
bool nf_ip_route_keys_changed(const sk_buff* skb, const nf_queue_entry* entry)
{
    ip_rt_info rt;
    memcpy(&rt, entry->route_key, sizeof(rt));
    const iphdr* iph = ip_hdr(skb);
    return iph->tos != rt.tos || skb->mark != rt.mark || iph->daddr != rt.daddr || iph->saddr != rt.saddr;
}

}  // namespace

// ---- Checksums ---------------------------------------------------------------------------

u16 nf_ip_checksum(sk_buff* skb, unsigned int hook, unsigned int dataoff, u8 protocol)
{
    const iphdr* iph = ip_hdr(skb);
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
        if (!hook_sees_device_sum(hook))
            return 0;
        if ((!tcp_or_udp(protocol) && !csum_fold(skb->csum)) ||
            !csum_fold(csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len - dataoff, protocol, skb->csum))) {
            skb->ip_summed = CHECKSUM_UNNECESSARY;
            return 0;
        }
        [[fallthrough]];
    case CHECKSUM_NONE:
        // A valid IPv4 header adds nothing to a one's-complement sum, so the
        // whole buffer is summed behind the pseudo-header.
        skb->csum = tcp_or_udp(protocol) ? csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len - dataoff, protocol, 0)
                                         : 0;
        return __skb_checksum_complete(skb);
    default:
        return 0;
    }
}

u16 nf_ip6_checksum(sk_buff* skb, unsigned int hook, unsigned int dataoff, u8 protocol)
{
    const ipv6hdr* ip6h = ipv6_hdr(skb);
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE: {
        if (!hook_sees_device_sum(hook))
            return 0;
        __wsum payload = csum_sub(skb->csum, skb_checksum(skb, 0, int(dataoff), 0));
        if (!csum_fold(csum_ipv6_nofold(&ip6h->saddr, &ip6h->daddr, skb->len - dataoff, protocol, payload))) {
            skb->ip_summed = CHECKSUM_UNNECESSARY;
            return 0;
        }
        [[fallthrough]];
    }
    case CHECKSUM_NONE: {
        // The IPv6 header has no checksum of its own: its bytes are taken
        // out of the seed of the sum over the whole buffer.
        __wsum head = skb_checksum(skb, 0, int(dataoff), 0);
        skb->csum = csum_ipv6_nofold(&ip6h->saddr, &ip6h->daddr, skb->len - dataoff, protocol, csum_sub(0, head));
        return __skb_checksum_complete(skb);
    }
    default:
        return 0;
    }
}

u16 nf_checksum(sk_buff* skb, unsigned int hook, unsigned int dataoff, u8 protocol, unsigned short family)
{
    switch (family) {
    case AF_INET:
        return nf_ip_checksum(skb, hook, dataoff, protocol);
    case AF_INET6:
        return nf_ip6_checksum(skb, hook, dataoff, protocol);
    default:
        return 0;
    }
}

u16 nf_checksum_partial(sk_buff* skb, unsigned int hook, unsigned int dataoff, unsigned int len, u8 protocol,
                        unsigned short family)
{
    switch (family) {
    case AF_INET:
        return nf_ip_checksum_partial(skb, hook, dataoff, len, protocol);
    case AF_INET6:
        return nf_ip6_checksum_partial(skb, hook, dataoff, len, protocol);
    default:
        return 0;
    }
}

// ---- Routes ------------------------------------------------------------------------------

int nf_route(struct net* net, dst_entry** dst, void* fl, bool strict, unsigned short family)
{
    switch (family) {
    case AF_INET:
        return nf_ip_route(net, dst, static_cast<ipv4_flow*>(fl), strict);
    case AF_INET6:
        return nf_ip6_route(net, dst, static_cast<flowi6*>(fl), strict);
    default:
        return 0;
    }
}

int nf_reroute(sk_buff* skb, nf_queue_entry* entry)
{
    switch (entry->state.pf) {
    case NFPROTO_IPV4:
        if (entry->state.hook != NF_INET_LOCAL_OUT || !nf_ip_route_keys_changed(skb, entry))
            return 0;
        return ip_route_me_harder(entry->state.net, entry->state.sk, skb, 0);
    case NFPROTO_IPV6: {
        rcu_read_guard g;
        const nf_ipv6_ops_table* v6ops = rcu_dereference(nf_ipv6_ops);
        return v6ops ? v6ops->reroute(skb, entry) : 0;
    }
    default:
        return 0;
    }
}

// ---- The IPv6 jumbo option ---------------------------------------------------------------

int nf_ip6_check_hbh_len(sk_buff* skb, u32* plen)
{
    constexpr u8 IPV6_TLV_PAD1 = 0;
    constexpr u8 IPV6_TLV_JUMBO = 0xc2;
    constexpr u32 IPV6_MAXPLEN = 65535;
    unsigned off = sizeof(ipv6hdr);
    if (!pskb_may_pull(skb, off + 8))
        return -ENOMEM;
    const u8* nh = skb_network_header(skb);
    int len = (nh[off + 1] + 1) << 3;
    if (!pskb_may_pull(skb, off + unsigned(len)))
        return -ENOMEM;
    nh = skb_network_header(skb);
    off += 2;
    len -= 2;
    while (len > 0) {
        if (nh[off] == IPV6_TLV_PAD1) {
            off++;
            len--;
            continue;
        }
        if (len < 2)
            return -EBADMSG;
        int optlen = nh[off + 1] + 2;
        if (optlen > len)
            return -EBADMSG;
        if (nh[off] == IPV6_TLV_JUMBO) {
            // A 4-byte value, 4-byte aligned in the packet.
            if (nh[off + 1] != 4 || (off & 3) != 2)
                return -EBADMSG;
            u32 pkt_len = get_unaligned_be32(nh + off + 2);
            if (pkt_len <= IPV6_MAXPLEN || ipv6_hdr(skb)->payload_len != be16{})
                return -EBADMSG;
            if (pkt_len > skb->len - sizeof(ipv6hdr))
                return -EBADMSG;
            *plen = pkt_len;
        }
        off += unsigned(optlen);
        len -= optlen;
    }
    return len ? -EBADMSG : 0;
}

}  // namespace orvek
