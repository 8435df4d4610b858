// Extension header walking: the upper-layer header, a given header or an option inside an options
// header. Every read goes through skb_copy_bits into a small local buffer, so the walkers work on
// non-linear packets and never read past the end of one.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

// Walks the chain of IPv6 extension headers, in which a header gives its own length and the type
// of the next one. ipv6_skip_exthdr starts at the caller's offset and type and stops at the first
// type that is not an extension header. ipv6_find_hdr starts from an IPv6 header and can stop at a
// requested type. Both advance an offset into the packet data by each header length they pass.
// ipv6_find_tlv instead scans the options inside one header through a pointer, with offsets
// counted from the network header.
int ipv6_skip_exthdr(const sk_buff* skb, int start, u8* nexthdrp, be16* frag_offp)
{
    // Works on a copy, so a return of -1 leaves *nexthdrp as the caller set it.
    u8 nexthdr = *nexthdrp;
    *frag_offp = be16(0);
    while (ipv6_ext_hdr(nexthdr)) {
        if (nexthdr == NEXTHDR_NONE)
            return -1;
        u8 hdr[2];
        if (start < 0 || skb_copy_bits(skb, start, hdr, 2) < 0)
            return -1;
        int hdrlen;
        // The low three bits are not part of the offset: 0x05a9 leaves 0x05a8, so the walk ends on
        // this header with the type still NEXTHDR_FRAGMENT, while 0x0001 leaves 0 and the walk
        // goes on.
        if (nexthdr == NEXTHDR_FRAGMENT) {
            be16 frag_off;
            if (skb_copy_bits(skb, start + 2, &frag_off, 2) < 0)
                return -1;
            *frag_offp = frag_off;
            // A later fragment has no further headers to find.
            if (be16_to_cpu(frag_off) & ~0x7u)
                break;
            hdrlen = 8;
        } else if (nexthdr == NEXTHDR_AUTH) {
            // The length counts 4-byte units less two: 4 means 24 bytes, where the 8-byte rule
            // below would give 40.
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

// A negative target asks for the header that ends the chain. The type found is returned and
// *offset moves to it; errors leave *offset alone.
int ipv6_find_hdr(const sk_buff* skb, unsigned int* offset, int target, unsigned short* fragoff, int* flags)
{
    unsigned int start = unsigned(skb_network_offset(skb)) + sizeof(ipv6hdr);
    u8 nexthdr = ipv6_hdr(skb)->nexthdr;
    bool found;

    if (fragoff)
        *fragoff = 0;
    if (*offset) {
        ipv6hdr ip6;
        if (skb_copy_bits(skb, int(*offset), &ip6, sizeof ip6) < 0 || (ip6.version_prio >> 4) != 6)
            return -EBADMSG;
        start = *offset + sizeof(ipv6hdr);
        nexthdr = ip6.nexthdr;
    }

    do {
        found = nexthdr == target;
        if (!ipv6_ext_hdr(nexthdr) || nexthdr == NEXTHDR_NONE) {
            if (target < 0 || found)
                break;
            return -ENOENT;
        }
        u8 hdr[2];
        if (skb_copy_bits(skb, int(start), hdr, 2) < 0)
            return -EBADMSG;

        if (nexthdr == NEXTHDR_ROUTING && flags && (*flags & IP6_FH_F_SKIP_RH)) {
            u8 segments_left;
            if (skb_copy_bits(skb, int(start) + 3, &segments_left, 1) < 0)
                return -EBADMSG;
            // Clearing found makes the loop step over this routing header and keep looking for a
            // later one.
            if (segments_left == 0)
                found = false;
        }

        unsigned int hdrlen;
        if (nexthdr == NEXTHDR_FRAGMENT) {
            if (flags)
                *flags |= IP6_FH_F_FRAG;
            be16 frag_word;
            if (skb_copy_bits(skb, int(start) + 2, &frag_word, 2) < 0)
                return -EBADMSG;
            unsigned short off = u16(be16_to_cpu(frag_word) & IP6_OFFSET);
            if (off) {
                // A later fragment: nothing behind its header can be read.
                if (target < 0 && (!ipv6_ext_hdr(hdr[0]) || hdr[0] == NEXTHDR_NONE)) {
                    if (fragoff)
                        *fragoff = off;
                    // The type is known but its header is not in this fragment, so *offset keeps
                    // the caller's value.
                    return hdr[0];
                }
                if (!found)
                    return -ENOENT;
                if (fragoff)
                    *fragoff = off;
                break;
            }
            hdrlen = 8;
        } else if (nexthdr == NEXTHDR_AUTH) {
            if (flags && (*flags & IP6_FH_F_AUTH) && target < 0)
                break;
            hdrlen = (hdr[1] + 2u) * 4;
        } else {
            hdrlen = (hdr[1] + 1u) * 8;
        }

        // A found header keeps start on its first byte.
        if (!found) {
            nexthdr = hdr[0];
            start += hdrlen;
        }
    } while (!found);

    *offset = start;
    return nexthdr;
}

int ipv6_find_tlv(const sk_buff* skb, int offset, int type)
{
    const u8* nh = skb_network_header(skb);
    int packet_len = int(skb_tail_pointer(skb) - nh);
    if (offset < 0 || offset + 2 > packet_len)
        return -1;
    const ipv6_opt_hdr* hdr = reinterpret_cast<const ipv6_opt_hdr*>(nh + offset);
    int len = int(ipv6_optlen(hdr));
    if (offset + len > packet_len)
        return -1;

    offset += 2;
    len -= 2;
    while (len > 0) {
        int opttype = nh[offset];
        // A match returns before its length byte is checked, so that check is left to the caller.
        if (opttype == type)
            return offset;
        int optlen;
        if (opttype == IPV6_TLV_PAD1) {
            optlen = 1;
        } else {
            if (len < 2)
                return -1;
            optlen = nh[offset + 1] + 2;
            if (optlen > len)
                return -1;
        }
        offset += optlen;
        len -= optlen;
    }
    return -1;
}

}  // namespace orvek
