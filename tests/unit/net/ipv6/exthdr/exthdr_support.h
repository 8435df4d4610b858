// The extension header tests' base: packets from the scapy fixture, a test
// NIC with IPv6 device state, and what the wrapped services around the
// headers' code saw and answer: drops with their reasons, ICMPv6 errors,
// input routes (the host's two addresses on the loopback device, an error
// route, everything else forwarded and taken as sent), packets received
// anew, RPL loop checks and IOAM namespaces and traces.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/addrconf.h>
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/etherdevice.h>
#include <orvek/inet.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

#include "support/hex_frames.h"
#include "support/tshark.h"
#include "test_nic.h"

namespace exttest {

using namespace orvek;
using bytes = std::vector<u8>;

inline in6_addr addr6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

inline const std::map<std::string, bytes>& frames()
{
    static const std::map<std::string, bytes> m = testsupport::load_hex_frames(ORVEK_EXTHDR_FRAMES);
    return m;
}

inline const bytes& frame(const std::string& name)
{
    auto it = frames().find(name);
    EXPECT_NE(it, frames().end()) << name;
    static const bytes none;
    return it == frames().end() ? none : it->second;
}

struct icmp6_record {
    int type, code;
    u32 info;
};

struct rx_record {
    bytes data;  // from data on
    be16 protocol;
};

// What the wrapped calls saw and answer.
struct state {
    bool recording = false;
    std::vector<int> drops;            // reasons other than "consumed", in order
    std::vector<icmp6_record> icmp;
    std::vector<bytes> forwarded;      // packets a forwarding route took (from the network header)
    std::vector<int> forwarded_hlim;
    int error_inputs = 0;              // packets an error route took
    std::vector<rx_record> rx;         // packets handed to netif_rx
    int loop_checks = 0;
    std::vector<int> ioam_filled;      // namespace ids of traces filled
};
state& st();

// The host's addresses: routed to the loopback device.
inline bool is_local(const in6_addr* a)
{
    static const in6_addr h1 = addr6("2001:db8::1"), h2 = addr6("2001:db8::3");
    return ipv6_addr_equal(a, &h1) || ipv6_addr_equal(a, &h2);
}

inline bytes skb_bytes(const sk_buff* skb, int from = 0)
{
    bytes b(size_t(int(skb->len) - from));
    EXPECT_EQ(skb_copy_bits(skb, from, b.data(), int(b.size())), 0);
    return b;
}

// A packet on the device as the IPv6 receive path leaves it for the
// extension headers: data and network header at the fixed header, the
// transport header behind it, the control block cleared. headroom bytes in
// front of it.
inline sk_buff* rx_skb(const bytes& b, net_device* dev, unsigned headroom = 64, bool complete_csum = false)
{
    sk_buff* skb = alloc_skb(unsigned(b.size()) + headroom + 64, GFP_KERNEL);
    skb_reserve(skb, int(headroom));
    std::memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
    skb_reset_network_header(skb);
    skb_reset_mac_header(skb);
    skb_set_transport_header(skb, int(sizeof(ipv6hdr)));
    skb->protocol = cpu_to_be16(0x86DD);
    skb->dev = dev;
    skb->iif = dev->ifindex;
    skb->pkt_type = ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) ? PACKET_MULTICAST : PACKET_HOST;
    std::memset(skb->cb, 0, sizeof(inet6_skb_parm));
    IP6CB(skb)->iif = dev->ifindex;
    IP6CB(skb)->nhoff = offsetof(ipv6hdr, nexthdr);
    if (complete_csum) {
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->csum = csum_partial(skb->data, int(skb->len), 0);
    }
    return skb;
}

// Whether a complete checksum still sums the bytes from the network header.
inline bool csum_matches(const sk_buff* skb)
{
    bytes b(size_t(skb_tail_pointer(skb) - skb_network_header(skb)));
    std::memcpy(b.data(), skb_network_header(skb), b.size());
    return csum_fold(skb->csum) == csum_fold(csum_partial(b.data(), int(b.size()), 0));
}

class ExtHdrTest : public ::testing::Test {
protected:
    net_device* dev = nullptr;
    inet6_dev* idev = nullptr;
    inet6_dev lo_idev{};
    int saved_limits[4]{};

    void SetUp() override;
    void TearDown() override;

    // The extension header walk as the protocol walk runs it: data moved to
    // the transport header, then the header's handler.
    int walk_one(sk_buff* skb, int (*handler)(sk_buff*))
    {
        EXPECT_NE(pskb_pull(skb, unsigned(skb_transport_offset(skb))), nullptr);
        return handler(skb);
    }
};

}  // namespace exttest
