// Internet socket addresses (IPv4 and IPv6), as user space passes them.
//
// TODO(interim): the address records the printers read; the socket layer
// owns them and adds the rest of the protocol definitions.
#pragma once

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
static_assert(sizeof(sockaddr_in) == 16);

struct in6_addr {
    u8 s6_addr[16];
};

struct sockaddr_in6 {
    u16 sin6_family;
    be16 sin6_port;
    be32 sin6_flowinfo;
    in6_addr sin6_addr;
    u32 sin6_scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);

}  // namespace orvek
