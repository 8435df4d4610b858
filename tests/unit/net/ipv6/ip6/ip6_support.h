// The IPv6 layer tests' base: packets from the scapy fixture, two test NICs
// (wire A with IPv6 device state, wire B without), the tests' routes
// (2001:db8::1 and unjoined groups delivered locally, joined groups through
// multicast input, everything else out of wire A) and what the wrapped
// services around the layer saw: drops with their reasons, ICMPv6 errors,
// raw-socket offers, neighbour creations and the packets handed to them,
// fragmentation and loop-back calls, and the socket's error queue.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/addrconf.h>
#include <orvek/dst.h>
#include <orvek/etherdevice.h>
#include <orvek/inet.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/inet_sock.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>

#include "support/hex_frames.h"
#include "test_nic.h"

namespace ip6test {

using namespace orvek;
using bytes = std::vector<u8>;

inline in6_addr addr6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// Whether an address equals the one a text names.
inline bool same(const in6_addr& x, const char* text)
{
    const in6_addr y = addr6(text);
    return ipv6_addr_equal(&x, &y);
}

inline const std::map<std::string, bytes>& frames()
{
    static const std::map<std::string, bytes> m = testsupport::load_hex_frames(ORVEK_IPV6_FRAMES);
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

struct sent_packet {
    bytes data;      // from the network header
    in6_addr nexthop;
    u32 mark, priority, hash;
    u16 cb_flags;
    net_device* dev;
};

// What the wrapped calls saw and answer.
struct state {
    bool recording = false;
    std::vector<int> drops;  // reasons other than "consumed", in order
    int lookups = 0;
    bool no_route = false;  // the input lookup attaches nothing
    std::vector<int> raw_seen;  // protocols offered to raw sockets
    int raw_protocol = -1;      // raw sockets take this one
    std::vector<icmp6_record> icmp;
    std::vector<const net_device*> icmp_dev;  // the packet's device when each error was asked for
    std::vector<unsigned> hopopts_len;  // packet length when hop-by-hop parsing ran
    std::vector<in6_addr> joined;       // groups the devices joined (any source)
    std::vector<in6_addr> neigh_keys;   // next hops of ND entries created
    bool neigh_fail = false;
    bool neigh_settled = false;  // the ND entry is permanent with a cached Ethernet header
    std::vector<sent_packet> sent;      // packets handed to ND entries
    std::vector<bytes> looped;          // packets looped back
    std::vector<bytes> fragmented;      // packets handed to fragmentation
    std::vector<std::pair<int, u32>> local_errors;  // error and info queued on the socket
};
state& st();

// The tests' routes (set up by the fixture).
struct routes {
    rt6_info local{};
    rt6_info mcast{};
    rt6_info out{};
    dst_ops ops{};
    metrics_block out_metrics{};
    unsigned route_mtu = 1500;
};
routes& rts();

// A packet on the device as the driver would hand it up.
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
    return skb;
}

inline bytes skb_bytes(const sk_buff* skb)
{
    bytes b(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), int(b.size())), 0);
    return b;
}

// One registered test NIC, with IPv6 device state when asked.
struct wire {
    net_device* dev = nullptr;
    inet6_dev* idev = nullptr;
    wire(const char* name, bool with_idev)
    {
        test_nic::options o;
        o.name = name;
        o.data = true;
        dev = test_nic::alloc(o);
        dev->header_ops = &eth_header_ops;
        std::memcpy(dev->broadcast, "\xff\xff\xff\xff\xff\xff", 6);
        const u8 mac[6] = {0x02, 0, 0, 0, 0, u8(with_idev ? 0x0a : 0x0b)};
        rtnl_lock();
        eth_hw_addr_set(dev, mac);
        EXPECT_EQ(register_netdevice(dev), 0);
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        test_nic::set_carrier(dev, true);
        if (with_idev) {
            idev = new inet6_dev{};
            idev->dev = dev;
            idev->conf.hop_limit = 64;
            WRITE_ONCE(dev->ip6_ptr, idev);
        }
    }
    // The frames on the wire, after the NIC completed everything queued.
    std::vector<bytes>& sent()
    {
        while (test_nic::complete_tx(dev, 0) > 0)
            test_nic::run_pending();
        return test_nic::data(dev).wire;
    }
    ~wire()
    {
        WRITE_ONCE(dev->ip6_ptr, nullptr);
        synchronize_net();
        delete idev;
        unregister_netdev(dev);
        free_netdev(dev);
    }
};

class Ip6Test : public ::testing::Test {
protected:
    wire a{"w6a%d", true};
    wire b{"w6b%d", false};
    inet6_dev lo_idev{};

public:
    std::vector<bytes> delivered;  // what the test transports took (from their data)
    std::vector<bool> delivered_csum_ok;  // a complete checksum matched the delivered bytes
    std::vector<int> delivered_iif;       // the arrival interface the control block named

protected:
    void SetUp() override;
    void TearDown() override;
    // One packet through ipv6_rcv with bottom halves off, as the receive
    // softirq runs it.
    int receive(const bytes& pkt, net_device* dev, u8 pkt_type = PACKET_HOST, bool complete_csum = false);
};

Ip6Test*& current_test();

// A full AF_INET6 socket record with its IPv6 part, enough for the output
// path (namespace, state, multicast loop-back, hop limit, label choice).
struct test_sock {
    inet_sock inet{};
    ipv6_sock_info np{};
    test_sock()
    {
        inet.sk.sk_net = &init_net;
        inet.sk.sk_state = 1;
        inet.sk.sk_family = 10;
        inet.pinet6 = &np;
        np.uc_hops = -1;
        inet_set_bit(INET_FLAGS_MC6_LOOP, &inet.sk);
    }
    struct sock* sk() { return &inet.sk; }
};

}  // namespace ip6test
