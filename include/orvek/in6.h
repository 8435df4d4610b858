// Internet socket addresses (IPv4 and IPv6), as user space passes them,
// with the AF_INET numbers of <orvek/in_abi.h> and a few address tests.
#pragma once

#include <orvek/byteorder.h>
#include <orvek/in_abi.h>
#include <orvek/socket_abi.h>
#include <orvek/types.h>

namespace orvek {

struct in_addr {
    be32 s_addr;
};

struct sockaddr_in {
    u16 sin_family;
    be16 sin_port;
    in_addr sin_addr;
    u8 pad[8];
};
static_assert(sizeof(sockaddr_in) == SOCKADDR_IN_SIZE);

// Tests of IPv4 addresses in network order.
inline bool ipv4_is_multicast(be32 addr) { return (be32_to_cpu(addr) & 0xf0000000u) == 0xe0000000u; }
inline bool ipv4_is_lbcast(be32 addr) { return addr == cpu_to_be32(0xffffffffu); }
inline bool ipv4_is_loopback(be32 addr) { return (be32_to_cpu(addr) & 0xff000000u) == 0x7f000000u; }
inline bool ipv4_is_zeronet(be32 addr) { return (be32_to_cpu(addr) & 0xff000000u) == 0; }

// An IPv6 address in network order, readable as bytes, 16-bit or 32-bit
// words.
struct in6_addr {
    union {
        u8 s6_addr[16];
        be16 s6_addr16[8];
        be32 s6_addr32[4];
    };
};
static_assert(sizeof(in6_addr) == 16);

struct sockaddr_in6 {
    u16 sin6_family;
    be16 sin6_port;
    be32 sin6_flowinfo;
    in6_addr sin6_addr;
    u32 sin6_scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);

// The IPv4-mapped IPv6 form ::ffff:a.b.c.d of an IPv4 address.
inline void ipv6_bytes_set_v4mapped(be32 addr, u8* v6)
{
    for (int i = 0; i < 10; i++)
        v6[i] = 0;
    v6[10] = v6[11] = 0xff;
    __builtin_memcpy(v6 + 12, &addr, 4);
}

}  // namespace orvek
