// The raw IPv6 tests' world: the socket tests' base, the test route every
// send leaves by (its flow recorded, its packets kept from the IPv6 header
// on), and the scapy packets.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/dst.h>
#include <orvek/in6.h>
#include <orvek/inet.h>
#include <orvek/ipv6.h>
#include <orvek/netdevice.h>

#include "sock_fixture.h"
#include "support/hex_frames.h"

namespace raw6test {

using namespace orvek;
using bytes = std::vector<u8>;

inline in6_addr a6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

inline const bytes& packet(const std::string& name)
{
    static const std::map<std::string, bytes> m = testsupport::load_hex_frames(ORVEK_RAW6_PACKETS);
    auto it = m.find(name);
    EXPECT_NE(it, m.end()) << name;
    static const bytes none;
    return it == m.end() ? none : it->second;
}

struct route_world {
    net_device* dev = nullptr;  // the route's device (a test NIC)
    std::vector<bytes> sent;    // from the IPv6 header on
    std::vector<in6_addr> flow_daddr;
    int lookup_error = 0;
    std::vector<int> drops;  // reasons other than "consumed", in order
    int confirms = 0;        // neighbour confirmations through the route
};
route_world& rw();
// The test NIC the route leaves by, made once.
void route_setup();

}  // namespace raw6test
