// Packets the data-path tests build: IPv4 headers with a correct
// checksum, computed here independently of the kernel's checksum code.
#pragma once

#include <cstring>
#include <vector>

#include <orvek/byteorder.h>
#include <orvek/types.h>

namespace xfrm_test {

using namespace orvek;
using bytes = std::vector<u8>;

inline u16 csum16(const u8* p, size_t n)
{
    u32 s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += u32(p[i]) << 8 | p[i + 1];
    if (n & 1)
        s += u32(p[n - 1]) << 8;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return u16(~s);
}

// An IPv4 header (with `opts` option bytes) and payload.
inline bytes ip4(u8 proto, u32 src, u32 dst, const bytes& payload, u8 tos = 0, u16 frag = 0x4000, const bytes& opts = {})
{
    const unsigned hl = 20 + unsigned(opts.size());
    bytes b(hl);
    b[0] = u8(0x40 | hl / 4);
    b[1] = tos;
    put_unaligned_be16(u16(hl + payload.size()), &b[2]);
    put_unaligned_be16(0x1234, &b[4]);
    put_unaligned_be16(frag, &b[6]);
    b[8] = 64;
    b[9] = proto;
    put_unaligned_be32(src, &b[12]);
    put_unaligned_be32(dst, &b[16]);
    if (!opts.empty())
        std::memcpy(&b[20], opts.data(), opts.size());
    put_unaligned_be16(csum16(b.data(), hl), &b[10]);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

}  // namespace xfrm_test
