// The ND tests' base: frames from the scapy fixture, one test NIC (the
// host, 02:00:00:00:00:0a) with IPv6 device state and its ND parameters,
// the addresses the tests give it, and what the wrapped services around ND
// saw: drops with their reasons, DAD failures, group joins, prefixes,
// notifications and redirects without a header. Frames the host sends are
// read off the NIC's wire.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/addrconf.h>
#include <orvek/etherdevice.h>
#include <orvek/icmpv6.h>
#include <orvek/inet.h>
#include <orvek/inetdevice.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

#include "support/hex_frames.h"
#include "support/tshark.h"
#include "test_nic.h"

namespace ndtest {

using namespace orvek;
using bytes = std::vector<u8>;

inline in6_addr addr6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

inline const bytes& frame(const std::string& name)
{
    static const std::map<std::string, bytes> m = testsupport::load_hex_frames(ORVEK_ND_FRAMES);
    auto it = m.find(name);
    EXPECT_NE(it, m.end()) << name;
    static const bytes none;
    return it == m.end() ? none : it->second;
}

// What the wrapped calls saw and answer.
struct state {
    bool recording = false;
    std::vector<int> drops;  // reasons other than "consumed"
    std::vector<inet6_ifaddr*> addrs;  // the device's addresses
    bool no_lladdr = false;
    std::vector<in6_addr> anycast;
    bool onlink = false;  // ipv6_chk_prefix's answer
    std::vector<in6_addr> dad_failures;
    std::vector<std::pair<bool, in6_addr>> joins;  // true: joined, false: left
    std::vector<bytes> prefixes;                    // prefix options handed on
    std::vector<bytes> useropts;                    // user-option messages (from the netlink header)
    int ifinfo_notifies = 0;
    int no_header_redirects = 0;
    int dflt_lookups = 0, dflt_adds = 0;
    std::vector<unsigned> mtu_changes;
    int fib6_gc_runs = 0;
    rt6_info* out_route = nullptr;  // what output route lookups return (a new reference)
    fib6_info* dflt_route = nullptr;  // the default route through the RA's source, if any
    int dflt_deletes = 0;
};
state& st();

// Fields of a frame the host sent, as the analyser reads them.
struct nd_reading {
    std::string eth_dst, src, dst, hlim, type, csum, r, s, o, target, linkaddr, nonce;
};
std::vector<nd_reading> analyse(const std::vector<bytes>& frames);

class NdTest : public ::testing::Test {
protected:
    net_device* dev = nullptr;
    inet6_dev* idev = nullptr;
    neigh_stats stats_before{};

    void SetUp() override;
    void TearDown() override;

    // Gives the device an address (flags IFA_F_*, DAD nonce).
    inet6_ifaddr* add_addr(const char* text, u32 flags = 0, u64 nonce = 0);
    // One frame from the wire into ICMPv6 receive, as the softirq runs it.
    void receive(const bytes& f, u8 pkt_type = 0xff);
    // The frames the host sent since the last call.
    std::vector<bytes> sent();
    // The device's ND entry for the address, or null (no reference kept).
    neighbour* entry(const char* text);
};

}  // namespace ndtest
