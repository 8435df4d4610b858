// MLD validation for snooping: whether a frame the bridge forwards carries a
// well-formed MLD message, without passing it through the IPv6 stack.
//
// The packet's network header is set by the caller; its data may be pulled
// into the linear area but its length never changes, and nothing here frees
// it (only the trimmed clone the checksum check may make).
//
// A frame may carry its IPv6 header at any offset (a sender builds it where
// it likes), so the headers are read where they lie, a byte or an unaligned
// field at a time, or copied out: never through a header record placed on
// the frame.
#include <cstddef>

#include <orvek/byteorder.h>
#include <orvek/checksum.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/ipv6.h>
#include <orvek/mld.h>
#include <orvek/nh_fields.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// The first len bytes are inside the IPv6 payload and linear.
bool ipv6_mc_may_pull(sk_buff* skb, unsigned len)
{
    if (unsigned(skb_transport_offset(skb)) + ipv6_transport_len(skb) < len)
        return false;
    return pskb_may_pull(skb, len);
}

int ipv6_mc_check_ip6hdr(sk_buff* skb)
{
    unsigned offset = unsigned(skb_network_offset(skb)) + sizeof(ipv6hdr);
    if (!pskb_may_pull(skb, offset))
        return -EINVAL;
    if ((skb_network_header(skb)[0] >> 4) != 6)
        return -EINVAL;
    unsigned len = offset + nh_ip6_payload_len(skb);
    if (skb->len < len || len <= offset)
        return -EINVAL;
    skb_set_transport_header(skb, int(offset));
    return 0;
}

int ipv6_mc_check_exthdrs(sk_buff* skb)
{
    u8 nexthdr = *nh_field(skb, offsetof(ipv6hdr, nexthdr));
    if (nexthdr != NEXTHDR_HOP)
        return -ENOMSG;
    be16 frag_off;
    int offset = ipv6_skip_exthdr(skb, int(sizeof(ipv6hdr)) + skb_network_offset(skb), &nexthdr, &frag_off);
    if (offset < 0)
        return -EINVAL;
    if (nexthdr != NEXTHDR_ICMP)
        return -ENOMSG;
    skb_set_transport_header(skb, offset);
    return 0;
}

int ipv6_mc_check_mld_query(sk_buff* skb)
{
    unsigned transport_len = ipv6_transport_len(skb);
    unsigned len = unsigned(skb_transport_offset(skb)) + sizeof(mld_msg);
    // Only link-local queriers are allowed (RFC 3810 section 5.1.14).
    const in6_addr saddr = nh_ip6_addr(skb, offsetof(ipv6hdr, saddr));
    if (!ipv6_addr_linklocal(&saddr))
        return -EINVAL;
    if (transport_len != sizeof(mld_msg)) {
        // Longer than an MLDv1 query: the MLDv2 fixed part must be there.
        len = unsigned(skb_transport_offset(skb)) + sizeof(mld2_query);
        if (transport_len < sizeof(mld2_query) || !ipv6_mc_may_pull(skb, len))
            return -EINVAL;
    }
    in6_addr group;
    memcpy(&group, skb_transport_header(skb) + offsetof(mld_msg, mld_mca), sizeof(group));
    // A general query goes to all nodes.
    const in6_addr daddr = nh_ip6_addr(skb, offsetof(ipv6hdr, daddr));
    if (ipv6_addr_any(&group) && !ipv6_addr_equal(&daddr, &in6addr_linklocal_allnodes))
        return -EINVAL;
    return 0;
}

int ipv6_mc_check_mld_msg(sk_buff* skb)
{
    unsigned len = unsigned(skb_transport_offset(skb)) + sizeof(mld_msg);
    if (!ipv6_mc_may_pull(skb, len))
        return -ENODATA;
    // The ICMPv6 type is the message's first byte.
    switch (skb_transport_header(skb)[0]) {
    case ICMPV6_MGM_REDUCTION:
    case ICMPV6_MGM_REPORT:
        return 0;
    case ICMPV6_MLD2_REPORT:
        if (!ipv6_mc_may_pull(skb, unsigned(skb_transport_offset(skb)) + sizeof(mld2_report)))
            return -EINVAL;
        return 0;
    case ICMPV6_MGM_QUERY:
        return ipv6_mc_check_mld_query(skb);
    default:
        return -ENODATA;
    }
}

}  // namespace

u16 ipv6_mc_validate_checksum(sk_buff* skb)
{
    if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
        // One verified level is used up by this header.
        if (skb->csum_level == 0)
            skb->ip_summed = CHECKSUM_NONE;
        else
            skb->csum_level = u8(skb->csum_level - 1);
        skb->csum_valid = 1;
        return 0;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        skb->csum_valid = 1;
        return 0;
    }
    const in6_addr saddr = nh_ip6_addr(skb, offsetof(ipv6hdr, saddr));
    const in6_addr daddr = nh_ip6_addr(skb, offsetof(ipv6hdr, daddr));
    __wsum pseudo = csum_ipv6_nofold(&saddr, &daddr, skb->len, NEXTHDR_ICMP, 0);
    if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(skb->csum, pseudo))) {
        skb->csum_valid = 1;
        return 0;
    }
    skb->csum = pseudo;
    return __skb_checksum_complete(skb);
}

int ipv6_mc_check_icmpv6(sk_buff* skb)
{
    unsigned len = unsigned(skb_transport_offset(skb)) + sizeof(icmp6hdr);
    if (!ipv6_mc_may_pull(skb, len))
        return -EINVAL;
    sk_buff* chk = skb_checksum_trimmed(skb, ipv6_transport_len(skb), ipv6_mc_validate_checksum);
    if (!chk)
        return -EINVAL;
    if (chk != skb)
        kfree_skb(chk);
    return 0;
}

int ipv6_mc_check_mld(sk_buff* skb)
{
    int ret = ipv6_mc_check_ip6hdr(skb);
    if (ret < 0)
        return ret;
    ret = ipv6_mc_check_exthdrs(skb);
    if (ret < 0)
        return ret;
    ret = ipv6_mc_check_icmpv6(skb);
    if (ret < 0)
        return ret;
    return ipv6_mc_check_mld_msg(skb);
}

EXPORT_SYMBOL(ipv6_mc_check_mld);
EXPORT_SYMBOL(ipv6_mc_check_icmpv6);

}  // namespace orvek
