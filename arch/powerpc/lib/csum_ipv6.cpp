// The checksum of the IPv6 pseudo-header.
#include <orvek/arch/checksum.h>
#include <orvek/byteorder.h>

namespace orvek {

namespace {

u32 add_carry(u32 a, u32 b)
{
    u32 s = a + b;
    return s + (s < a);
}

}  // namespace

u16 csum_ipv6_magic(const in6_addr* saddr, const in6_addr* daddr, u32 len, u8 proto, u32 sum)
{
    u32 s = sum;
    for (int i = 0; i < 16; i += 4) {
        s = add_carry(s, get_unaligned_be32(saddr->s6_addr + i));
        s = add_carry(s, get_unaligned_be32(daddr->s6_addr + i));
    }
    s = add_carry(s, len + proto);
    // Fold: the upper half of s + (s rotated by 16) holds both halves' sum
    // with the carry between them.
    u32 folded = s + ((s << 16) | (s >> 16));
    return u16(~(folded >> 16));
}

}  // namespace orvek
