// Extension header walking: the upper-layer header, a given header or an option inside an options
// header, on non-linear packets.
//
// TODO(interim): not built yet; until it is, only the walk to the upper-layer header exists (reading
// headers with skb_copy_bits); ipv6_find_hdr finds nothing (-ENOENT) and ipv6_find_tlv no option.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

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


int ipv6_find_hdr(const sk_buff* skb, unsigned int* offset, int target, unsigned short* fragoff, int* fragflg)
{
    return -ENOENT;
}

int ipv6_find_tlv(const sk_buff* skb, int offset, int type)
{
    return -1;
}

}  // namespace orvek
