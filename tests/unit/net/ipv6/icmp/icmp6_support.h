// The ICMPv6 tests' base: packets from the scapy fixture, one test NIC
// with IPv6 device state (wire A, the host 2001:db8::1), the one output
// route every lookup returns (its prefix length, flags and device set by
// the tests), and what the wrapped services around ICMPv6 saw: drops with
// their reasons, the packets that left by local output, the flows routed,
// raw-socket errors and the ND and MLD messages handed on.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/addrconf.h>
#include <orvek/dst.h>
#include <orvek/etherdevice.h>
#include <orvek/icmpv6.h>
#include <orvek/inet.h>
#include <orvek/inetpeer.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>

#include "support/hex_frames.h"
#include "test_nic.h"

namespace icmp6test {

using namespace orvek;
using bytes = std::vector<u8>;

inline in6_addr addr6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

inline std::string text6(const in6_addr& a)
{
    std::string t;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i += 2) {
        unsigned w = unsigned(a.s6_addr[i]) << 8 | a.s6_addr[i + 1];
        if (i)
            t += ':';
        bool lead = true;
        for (int sh = 12; sh >= 0; sh -= 4) {
            unsigned d = (w >> sh) & 15;
            if (d || !lead || sh == 0) {
                t += hex[d];
                lead = false;
            }
        }
    }
    return t;  // uncompressed groups
}

inline const bytes& frame(const std::string& name)
{
    static const std::map<std::string, bytes> m = testsupport::load_hex_frames(ORVEK_ICMP6_FRAMES);
    auto it = m.find(name);
    EXPECT_NE(it, m.end()) << name;
    static const bytes none;
    return it == m.end() ? none : it->second;
}

struct raw_error {
    int nexthdr, type, code, offset;
    u32 info;
};

// What the wrapped calls saw and answer.
struct state {
    bool recording = false;
    std::vector<int> drops;   // reasons other than "consumed", in order
    std::vector<bytes> sent;  // packets at the route output, from the IPv6 header
    std::vector<flowi6> routed;  // flows of the output lookups that succeeded
    bool no_route = false;
    in6_addr route_src{};        // the source routing picks for a flow without one
    std::vector<in6_addr> ours;  // the host's addresses
    std::vector<in6_addr> anycast_src;  // anycast addresses usable as source
    std::vector<int> saddr_devs;        // devices source selection ran for
    std::vector<raw_error> raw_errors;
    std::vector<int> nd_types, mld_types;  // ND and MLD messages handed on
    std::vector<u32> pmtu;                 // path MTU updates (MTU)
    int random_u8 = -1;                    // the random byte drawn, or -1: really random
};
state& st();

// The one output route.
struct route {
    rt6_info rt{};
    dst_ops ops{};
};
route& rte();

// The route's prefix length and flags for the next lookups.
inline void set_route(int plen, u32 flags = 0, const char* prefix = "::")
{
    rte().rt.dst_key.plen = plen;
    rte().rt.dst_key.addr = addr6(prefix);
    rte().rt.flags = flags;
}

// A packet on the device as the driver would hand it up, with the network
// and transport headers set as IPv6 input leaves them.
inline sk_buff* rx_skb(const bytes& b, net_device* dev, u8 pkt_type = PACKET_HOST)
{
    sk_buff* skb = alloc_skb(unsigned(b.size()) + 128, GFP_KERNEL);
    skb_reserve(skb, 64);
    std::memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
    skb_reset_network_header(skb);
    skb_reset_mac_header(skb);
    skb->protocol = cpu_to_be16(0x86DD);
    skb->dev = dev;
    skb->iif = dev->ifindex;
    skb->pkt_type = pkt_type;
    IP6CB(skb)->iif = dev->ifindex;
    return skb;
}

class Icmp6Test : public ::testing::Test {
protected:
    net_device* dev = nullptr;
    inet6_dev* idev = nullptr;
    netns_ipv6 saved6{};
    inet_peer_base peers{};
    inet_peer_base* saved_peers = nullptr;

    void SetUp() override;
    void TearDown() override;

    // One received ICMPv6 message through icmpv6_rcv with bottom halves
    // off, as the receive softirq runs it (data at the ICMPv6 header).
    void receive(const bytes& pkt, net_device* on = nullptr, u8 pkt_type = PACKET_HOST);
    // An error about an offending packet received on the wire.
    void send_error(const bytes& pkt, u8 type, u8 code, u32 info, u8 pkt_type = PACKET_HOST);
};

}  // namespace icmp6test
