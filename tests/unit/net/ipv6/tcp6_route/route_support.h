// The connection-socket tests' routes and what the wrapped IPv6 services
// saw: route lookups with their flows, transmits with their flows and the
// TCP segment they carried (its partial checksum completed), and the
// routing-header step answered as the test asks.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/dst.h>
#include <orvek/flow.h>
#include <orvek/in6.h>
#include <orvek/inet.h>
#include <orvek/ipv6_sock.h>
#include <orvek/tcp.h>

namespace tcp6route {

using namespace orvek;
using bytes = std::vector<u8>;

inline in6_addr a6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

inline bool same(const in6_addr& a, const in6_addr& b) { return !std::memcmp(&a, &b, 16); }

// A route of the tests' own on loopback (MTU 1280), valid while its
// serial number is valid_sernum; flags are its RTF_* bits.
dst_entry* new_route(u32 flags = 0);
extern int valid_sernum;
extern std::vector<u32> pmtu_updates;  // MTUs the routes were told of

struct lookup_seen {
    flowi6 fl6;
    bool has_final;
    in6_addr final_dst;
    const sock* sk;
};
struct xmit_seen {
    flowi6 fl6;
    in6_addr daddr;
    u32 mark, priority;
    int tclass;
    dst_entry* dst;
    const sock* sk;
    bytes segment;  // from the TCP header, its checksum completed
    u32 hash;
    bool l4_hash;
};
struct wrapped {
    std::vector<lookup_seen> lookups;
    std::vector<xmit_seen> xmits;
    int lookup_error = 0;
    bool routing_header = false;
    in6_addr first_hop{};
};
extern wrapped w;

// A connected TCP socket with its IPv6 part, unhashed.
struct test_sock6 {
    tcp_sock tp;
    ipv6_sock_info np;
};

}  // namespace tcp6route
