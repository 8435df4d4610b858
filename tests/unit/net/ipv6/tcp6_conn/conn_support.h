// The TCP-over-IPv6 connection tests' wire: every IPv6 segment a socket
// sends is kept (as a whole IPv6 packet, its checksum completed) until the
// test pumps the wire, which hands each one to the IPv6 receive entry of
// this host, early demultiplexing first, as loopback would.
#pragma once

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/fcntl.h>
#include <orvek/flow.h>
#include <orvek/in6.h>
#include <orvek/inet.h>
#include <orvek/net.h>
#include <orvek/socket_abi.h>

#include "inet_fixture.h"

namespace tcp6conn {

using namespace orvek;
using bytes = std::vector<u8>;

inline in6_addr a6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

inline bool same(const in6_addr& a, const in6_addr& b) { return !std::memcmp(&a, &b, 16); }

struct wire {
    std::vector<bytes> queued;    // sent, not yet delivered
    std::vector<bytes> captured;  // everything sent, in order
    std::vector<int> opt_lens;    // the extension header bytes each was sent with
    std::vector<flowi6> lookups;
    int lookup_error = 0;
    u8 hop_limit = 64;
    bool to_this_host = true;  // the route delivered packets arrive by is local
};
extern wire w;

// Delivers what is queued, and what the deliveries send in turn, until the
// wire is quiet (at most rounds passes).
void pump(int rounds = 64);

inline sockaddr_in6 sin6_of(const char* addr, u16 p, u32 scope = 0)
{
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = cpu_to_be16(p);
    s.sin6_addr = a6(addr);
    s.sin6_scope_id = scope;
    return s;
}

inline socket* tcp6_socket()
{
    socket* so = nullptr;
    EXPECT_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_STREAM, IPPROTO_TCP, &so), 0);
    return so;
}

inline int bind6(socket* so, const char* addr, u16 p)
{
    sockaddr_in6 s = sin6_of(addr, p);
    return kernel_bind(so, reinterpret_cast<sockaddr*>(&s), sizeof(s));
}

inline int connect6(socket* so, const char* addr, u16 p, u32 scope = 0, int len = sizeof(sockaddr_in6))
{
    sockaddr_in6 s = sin6_of(addr, p, scope);
    return kernel_connect(so, reinterpret_cast<sockaddr*>(&s), len, O_NONBLOCK);
}

}  // namespace tcp6conn
