// The Internet checksum primitives of the board: the 32-bit one's-complement
// sum of big-endian 16-bit words (not folded unless said), alone, fused with
// a copy (declared by <orvek/checksum.h>), and over the IPv6 pseudo-header.
#pragma once

#include <orvek/checksum.h>
#include <orvek/compiler.h>
#include <orvek/in6.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// The folded, complemented checksum of the IPv6 pseudo-header: both
// addresses, the length and the protocol, added to sum.
u16 csum_ipv6_magic(const in6_addr* saddr, const in6_addr* daddr, u32 len, u8 proto, u32 sum);
ORVEK_C_END

}  // namespace orvek
