// The walk over IPv6 extension headers to the upper-layer header.
//
// TODO(interim): the IPv6 layer's extension-header code owns this walk;
// until it exists this form serves the IPv4-side callers (the tunnel
// path-MTU check), reading headers with skb_copy_bits.
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

namespace {

bool ipv6_ext_hdr(u8 nexthdr)
{
    return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
           nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

}  // namespace

int ipv6_skip_exthdr(const sk_buff* skb, int start, u8* nexthdrp, be16* frag_offp)
{
    u8 nexthdr = *nexthdrp;
    *frag_offp = be16(0);
    while (ipv6_ext_hdr(nexthdr)) {
        if (nexthdr == NEXTHDR_NONE)
            return -1;
        u8 hdr[2];
        if (skb_copy_bits(skb, start, hdr, 2) < 0)
            return -1;
        int hdrlen;
        if (nexthdr == NEXTHDR_FRAGMENT) {
            be16 frag_off;
            if (skb_copy_bits(skb, start + 2, &frag_off, 2) < 0)
                return -1;
            *frag_offp = frag_off;
            // A later fragment has no upper-layer header to find.
            if (be16_to_cpu(frag_off) & ~0x7u)
                break;
            hdrlen = 8;
        } else if (nexthdr == NEXTHDR_AUTH) {
            hdrlen = (hdr[1] + 2) * 4;
        } else {
            hdrlen = (hdr[1] + 1) * 8;
        }
        nexthdr = hdr[0];
        start += hdrlen;
    }
    *nexthdrp = nexthdr;
    return start;
}

}  // namespace orvek
