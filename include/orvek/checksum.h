// The Internet checksum: 32-bit one's-complement partial sums of 16-bit
// big-endian words, and copies that sum while they copy.
//
// The primitives declared below are each target's own: the board's assembly
// and user-copy code, the simulated board's portable forms.
#pragma once

#include <orvek/byteorder.h>
#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

using __wsum = u32;

ORVEK_C_BEGIN
// The partial sum of len bytes added to sum.
__wsum __csum_partial(const void* buff, int len, __wsum sum);
// Copies len bytes and returns their partial sum (never 0).
__wsum csum_partial_copy_generic(const void* src, void* dst, int len);
// The same to or from user memory, the range already checked; 0 on a fault.
__wsum csum_and_copy_from_user(const void __user* src, void* dst, int len);
__wsum csum_and_copy_to_user(const void* src, void __user* dst, int len);
ORVEK_C_END

inline __wsum csum_partial(const void* buff, int len, __wsum sum) { return __csum_partial(buff, len, sum); }
inline __wsum csum_add(__wsum csum, __wsum addend)
{
    u32 res = csum + addend;
    return res + (res < addend);
}
inline __wsum csum_shift(__wsum sum, size_t offset) { return offset & 1 ? (sum << 8) | (sum >> 24) : sum; }
// Adds a partial sum over bytes that start at the given stream offset.
inline __wsum csum_block_add(__wsum csum, __wsum csum2, size_t offset) { return csum_add(csum, csum_shift(csum2, offset)); }
// The uncomplemented sum of the IPv4 pseudo-header (the addresses, the
// protocol and the 16-bit upper-layer length) added to sum.
// The six 16-bit words are added as three 32-bit ones (the high word of
// each pair at bits 16 to 31), with end-around carry: the same sum to
// within the one's-complement representation, whatever the host's order.
inline __wsum csum_tcpudp_nofold(be32 saddr, be32 daddr, u32 len, u8 proto, __wsum sum)
{
    u64 acc = u64(sum) + be32_to_cpu(saddr) + be32_to_cpu(daddr) + ((u32(proto) << 16) | (len & 0xffff));
    acc = (acc & 0xffffffffu) + (acc >> 32);
    acc = (acc & 0xffffffffu) + (acc >> 32);
    return __wsum(acc);
}
// The same for IPv6: the two 16-byte addresses, the 32-bit upper-layer
// length and the next header.
inline __wsum csum_ipv6_nofold(const void* saddr, const void* daddr, u32 len, u8 proto, __wsum sum)
{
    u8 ph[40] = {};
    __builtin_memcpy(ph, saddr, 16);
    __builtin_memcpy(ph + 16, daddr, 16);
    ph[32] = u8(len >> 24);
    ph[33] = u8(len >> 16);
    ph[34] = u8(len >> 8);
    ph[35] = u8(len);
    ph[39] = proto;
    return csum_partial(ph, 40, sum);
}
// Folds a partial sum to 16 bits (not complemented).
inline u16 csum_fold16(__wsum sum)
{
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}

}  // namespace orvek
