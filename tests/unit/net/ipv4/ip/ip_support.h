// The IPv4 layer tests' base: packets from the scapy fixture, two test
// NICs (wire A towards the senders, wire B towards 10.1.0.0/24) with their
// addresses and static neighbour entries (ICMP errors leave by real output
// routes), the tests' input routes (10.0.0.1 local, 10.0.0.255
// broadcast, everything else forwarded out of wire B), recorded drops with
// their reasons, and test transports registered in the protocol table.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arp.h>
#include <orvek/dst.h>
#include <orvek/etherdevice.h>
#include <orvek/icmp.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/route.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

#include "support/hex_frames.h"

#include "../ifaddr_helper.h"
#include "support/icmp_wire.h"
#include "support/tshark.h"
#include "test_nic.h"

namespace iptest {

using namespace orvek;
using bytes = std::vector<u8>;

inline be32 ip4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d);
}

inline const std::map<std::string, bytes>& frames()
{
    static const std::map<std::string, bytes> m = testsupport::load_hex_frames(ORVEK_IPV4_FRAMES);
    return m;
}

inline const bytes& frame(const std::string& name)
{
    auto it = frames().find(name);
    EXPECT_NE(it, frames().end()) << name;
    static const bytes none;
    return it == frames().end() ? none : it->second;
}

// What the wrapped calls saw and answer.
struct state {
    bool recording = false;
    std::vector<int> drops;  // reasons other than "consumed", in order
    int route_err = 0;       // the input lookup's answer when non-zero
    int lookups = 0;
    int raw_takes = 0;       // raw_local_deliver answers 1 for this protocol...
    int raw_protocol = -1;
    std::vector<int> raw_seen;  // ...and records every protocol offered
    int hints = 0;              // lookups answered from a previous packet
    bool doredirect = false;    // forwarding routes ask for a redirect
    bool nopolicy = false;      // the input device skips policy checks
    int redirects = 0;          // redirects sent
    std::vector<struct sock*> raw_queued;  // sockets raw_rcv queued a packet on
    std::vector<std::string>* events = nullptr;  // "route" per lookup, when set
};
state& st();

// The tests' routes (set up by the fixture).
struct routes {
    rtable local{};
    rtable bcast{};
    rtable fwd{};
    dst_ops ops{};
    metrics_block fwd_metrics{};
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
    skb->protocol = cpu_to_be16(0x0800);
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

inline u16 csum16(const u8* p, size_t n)
{
    u32 s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += u32(p[i] << 8 | p[i + 1]);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return u16(~s);
}

// The analyser's reading of Ethernet frames with IPv4 checksum validation:
// per frame, "ok" when it is well-formed IPv4 with a good header checksum,
// else what is wrong.
inline std::vector<std::string> analyse(const std::vector<bytes>& frames)
{
    std::vector<testsupport::frame_bytes> fb(frames.begin(), frames.end());
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, fb, {"ip.check_checksum:TRUE"},
                                           {"ip.version", "ip.checksum.status", "_ws.malformed", "ip.len"});
    std::vector<std::string> out;
    for (size_t i = 0; i < rows.size(); i++) {
        const auto& r = rows[i];
        bool ok = r[0] == "4" && r[1] == "1" && r[2].empty() && r[3] == std::to_string(frames[i].size() - 14);
        out.push_back(ok ? "ok" : "version " + r[0] + " checksum " + r[1] + " malformed " + r[2] + " len " + r[3]);
    }
    return out;
}

// One IPv4 packet's fields.
struct ipv4_view {
    unsigned tot_len, id, frag_field, ttl, proto;
    bool df, mf;
    unsigned offset;  // bytes
    bytes payload;
    bool csum_ok;
};
inline ipv4_view view(const bytes& p)
{
    ipv4_view v{};
    unsigned hl = (p[0] & 0xf) * 4;
    v.tot_len = unsigned(p[2] << 8 | p[3]);
    v.id = unsigned(p[4] << 8 | p[5]);
    v.frag_field = unsigned(p[6] << 8 | p[7]);
    v.df = v.frag_field & 0x4000;
    v.mf = v.frag_field & 0x2000;
    v.offset = (v.frag_field & 0x1fff) * 8;
    v.ttl = p[8];
    v.proto = p[9];
    v.payload.assign(p.begin() + hl, p.begin() + std::min<size_t>(p.size(), v.tot_len));
    v.csum_ok = csum16(p.data(), hl) == 0;
    return v;
}

// One running test NIC with a data path and Ethernet headers.
struct wire {
    net_device* dev = nullptr;
    explicit wire(const char* name, u8 last)
    {
        test_nic::options o;
        o.data = true;
        o.name = name;
        dev = test_nic::alloc(o);
        dev->header_ops = &eth_header_ops;
        std::memcpy(dev->broadcast, "\xff\xff\xff\xff\xff\xff", 6);
        const u8 mac[6] = {0x02, 0, 0, 0, 0, last};
        rtnl_lock();
        eth_hw_addr_set(dev, mac);
        EXPECT_EQ(register_netdevice(dev), 0);
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        test_nic::set_carrier(dev, true);
    }
    ~wire()
    {
        unregister_netdev(dev);
        free_netdev(dev);
    }
    // The frames on the wire, after the NIC completed everything queued
    // (completions let the byte queue limits release what waits behind).
    std::vector<bytes>& sent()
    {
        while (test_nic::complete_tx(dev, 0) > 0)
            test_nic::run_pending();
        return test_nic::data(dev).wire;
    }
    // The IPv4 packets sent, without their Ethernet header.
    std::vector<bytes> sent_ip()
    {
        std::vector<bytes> out;
        for (auto& f : sent())
            out.emplace_back(f.begin() + 14, f.end());
        return out;
    }
};

// An address (and so its connected and local routes) on dev.
inline void add_ifa(net_device* dev, be32 addr, int plen)
{
    rtnl_lock();
    fibtest::insert_ifa(dev, addr, plen);
    rtnl_unlock();
}

// A permanent neighbour entry for addr on dev.
inline void static_neigh(net_device* dev, be32 addr, u8 last)
{
    const u8 mac[6] = {0x02, 0, 0, 0, 0x99, last};
    neighbour* n = __neigh_create(&arp_tbl, &addr, dev, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    ASSERT_EQ(neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPD_ADMIN | NEIGH_UPD_OVERRIDE, 0), 0);
    neigh_release(n);
}

inline void init_route(rtable& rt, net_device* dev, u16 type, int (*input)(sk_buff*),
                       int (*output)(struct net*, struct sock*, sk_buff*), metrics_block* metrics)
{
    rt = {};
    dst_init(&rt.dst, &rts().ops, dev, 1, DST_VALID, DST_FLAG_NOCOUNT);
    rt.dst.input_fn = input;
    rt.dst.output_fn = output;
    if (metrics)
        rt.dst.metrics_word = reinterpret_cast<unsigned long>(metrics);
    rt.rt_type = type;
    rt.rt_is_input = 1;
}

// Addresses: the host is 10.0.0.1 on wire A, 10.1.0.1 on wire B; the
// senders 10.0.0.2 (A) and 10.1.0.5 (B).
class IpTest : public ::testing::Test {
protected:
    wire a{"wa%d", 0x0a};
    wire b{"wb%d", 0x0b};
    std::vector<bytes> delivered;  // what the test transports took

public:
    // A test transport's handler keeps the packet's bytes and frees it.
    void delivered_push(sk_buff* skb)
    {
        delivered.push_back(skb_bytes(skb));
        consume_skb(skb);
    }

protected:

    void SetUp() override;
    void TearDown() override;

    // Packets of the given names through ip_rcv, one by one, each with bottom
    // halves off as the receive softirq runs it.
    int receive(const bytes& pkt, net_device* dev, u8 pkt_type = PACKET_HOST);
    // The ICMP messages the host sent on either wire since the last call
    // (taken off the wires' frame lists).
    std::vector<testsupport::icmp_msg> icmp()
    {
        std::vector<testsupport::icmp_msg> out = testsupport::take_icmp(a.sent());
        for (auto& m : testsupport::take_icmp(b.sent()))
            out.push_back(m);
        return out;
    }
};

// The recorder behind the tests' protocol handlers.
IpTest*& current_test();

}  // namespace iptest
