// The Internet checksum primitives of the board: the 32-bit one's-complement
// sum of big-endian 16-bit words (not folded unless said), alone, fused with
// a copy, and over the IPv6 pseudo-header.
#pragma once

#include <orvek/compiler.h>
#include <orvek/in6.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// The partial sum of len bytes of kernel memory at buff added to sum.
u32 __csum_partial(const void* buff, int len, u32 sum);
// Copies len bytes and returns their partial sum seeded with 0xffffffff,
// or 0 when an access faulted (a successful sum is never 0). User memory on
// either side needs the user window open.
u32 csum_partial_copy_generic(const void* src, void* dst, int len);
// The same from or to user memory: 0 when the user range is not acceptable
// or an access faulted.
u32 csum_and_copy_from_user(const void __user* src, void* dst, int len);
u32 csum_and_copy_to_user(const void* src, void __user* dst, int len);
// The folded, complemented checksum of the IPv6 pseudo-header: both
// addresses, the length and the protocol, added to sum.
u16 csum_ipv6_magic(const in6_addr* saddr, const in6_addr* daddr, u32 len, u8 proto, u32 sum);
ORVEK_C_END

}  // namespace orvek
