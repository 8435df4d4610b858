// GRE offload: a GRE/UDP super-packet cut into segments whose outer, GRE
// and inner headers the protocol analyser reads back (GRE checksums
// included); refused buffers left as they were; received GRE packets
// merged by a NAPI context only within one key and one set of flags; and
// the offload table entries start-up made.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/gre.h>
#include <orvek/gro.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>

#include "support/tshark.h"
#include "tunnel_support.h"

namespace tuntest {
namespace {

using testsupport::frame_bytes;

constexpr u32 OUT_SRC = 0xC0000201, OUT_DST = 0xC0000202;
constexpr u32 IN_SRC = 0x0A000001, IN_DST = 0x0A000002;
constexpr u32 KEY = 0x01020304;

// Outer IPv4, GRE (checksum and key as asked), inner IPv4 and a UDP
// datagram whose checksum is left to the segmenter: a GSO buffer with no
// link header, as on a raw IP device.
sk_buff* gre_super_packet(const bytes& payload, unsigned mss, bool csum)
{
    bytes inner = ip4(IN_SRC, IN_DST, 17, udp4(IN_SRC, IN_DST, payload, true));
    // A checksum section the segmenter fills in for each segment.
    bytes g = gre(ETH_P_IP, inner, csum, true, KEY);
    unsigned grehlen = csum ? 12 : 8;
    bytes pkt = ip4(OUT_SRC, OUT_DST, IPPROTO_GRE, g);
    sk_buff* skb = buffer_of(pkt, 0, ETH_P_IP);
    skb_set_transport_header(skb, 20);
    skb->encapsulation = 1;
    skb->inner_protocol = cpu_to_be16(ETH_P_IP);
    skb->inner_mac_header = u16(skb->transport_header + grehlen);
    skb->inner_network_header = skb->inner_mac_header;
    skb->inner_transport_header = u16(skb->inner_network_header + 20);
    skb->csum_start = skb->inner_transport_header;
    skb->csum_offset = 6;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(skb)->gso_size = u16(mss);
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4 | SKB_GSO_GRE | (csum ? SKB_GSO_GRE_CSUM : 0);
    return skb;
}

std::vector<frame_bytes> wire(sk_buff* segs)
{
    std::vector<frame_bytes> frames;
    for (sk_buff* s = segs; s; s = s->next) {
        if (s->ip_summed == CHECKSUM_PARTIAL) {
            EXPECT_EQ(skb_checksum_help(s), 0);
        }
        bytes b = data_of(s);
        frames.emplace_back(b.begin(), b.end());
    }
    return frames;
}

class GreOffload : public ::testing::Test {};

const net_device_ops seg_dev_ops = {};
void seg_dev_setup(net_device* d) { d->netdev_ops = &seg_dev_ops; }

// The device a segmented buffer leaves by: what it checksums itself, for
// plain and for encapsulated packets.
net_device* seg_dev(netdev_features_t features, netdev_features_t enc_features)
{
    static net_device* dev = alloc_netdev_mqs(0, "tseg%d", NET_NAME_ENUM, seg_dev_setup, 1, 1);
    dev->features = features;
    dev->hw_enc_features = enc_features;
    return dev;
}

TEST_F(GreOffload, SegmentsCarryTheOuterHeadersAndAGoodGreChecksum)
{
    struct case_ {
        const char* what;
        bool csum;
        netdev_features_t features, enc_features;
        netdev_features_t segment_features;
    };
    const netdev_features_t hw = NETIF_F_SG | NETIF_F_HW_CSUM;
    const case_ cases[] = {
        {"GRE checksum, all in software", true, 0, 0, 0},
        {"no GRE checksum", false, 0, 0, 0},
        {"the device makes the GRE checksum", true, hw, 0, hw},
        {"the device makes the inner checksum: GRE's in software", true, hw, hw, hw},
        {"the device makes the inner checksum, no GRE checksum", false, hw, hw, hw},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        bool csum = c.csum;
        bytes payload = pattern(2500, 11);
        sk_buff* skb = gre_super_packet(payload, 1000, csum);
        skb->dev = seg_dev(c.features, c.enc_features);
        sk_buff* segs = __skb_gso_segment(skb, c.segment_features, true);
        ASSERT_FALSE(IS_ERR_OR_NULL(segs));
        std::vector<frame_bytes> frames = wire(segs);
        ASSERT_EQ(frames.size(), 3u);
        auto outer = testsupport::tshark_fields(
            testsupport::LINK_RAW_IP, frames, {"ip.check_checksum:TRUE"},
            {"ip.len", "ip.proto", "ip.checksum.status", "gre.flags.checksum", "gre.key", "gre.checksum.status",
             "gre.proto", "ip.id"});
        ASSERT_EQ(outer.size(), 3u);
        const unsigned inner_udp[] = {1008, 1008, 508};
        unsigned grehlen = csum ? 12 : 8;
        // The inner datagrams, read on their own.
        std::vector<frame_bytes> inner_frames;
        for (const frame_bytes& f : frames)
            inner_frames.emplace_back(f.begin() + 20 + grehlen, f.end());
        auto inner = testsupport::tshark_fields(
            testsupport::LINK_RAW_IP, inner_frames, {"udp.check_checksum:TRUE", "ip.check_checksum:TRUE"},
            {"ip.len", "udp.length", "udp.checksum.status", "ip.checksum.status", "ip.src", "ip.dst"});
        ASSERT_EQ(inner.size(), 3u);
        bytes joined;
        for (size_t k = 0; k < 3; k++) {
            SCOPED_TRACE(k);
            EXPECT_EQ(outer[k][0], std::to_string(20 + grehlen + 20 + inner_udp[k]));
            EXPECT_EQ(outer[k][1], "47");
            EXPECT_EQ(outer[k][2], "1") << "outer IPv4 checksum good";
            EXPECT_EQ(outer[k][3], csum ? "1" : "0");
            EXPECT_EQ(std::stoul(outer[k][4], nullptr, 0), KEY) << "the key in every segment";
            if (csum) {
                EXPECT_EQ(outer[k][5], "1") << "GRE checksum good";
            }
            EXPECT_EQ(std::stoul(outer[k][6], nullptr, 0), 0x0800u);
            EXPECT_EQ(std::stoul(outer[k][7], nullptr, 0), k) << "outer identification steps";
            EXPECT_EQ(inner[k][0], std::to_string(20 + inner_udp[k]));
            EXPECT_EQ(inner[k][1], std::to_string(inner_udp[k]));
            EXPECT_EQ(inner[k][2], "1") << "inner UDP checksum good";
            EXPECT_EQ(inner[k][3], "1") << "inner IPv4 checksum good";
            EXPECT_EQ(inner[k][4], "10.0.0.1");
            EXPECT_EQ(inner[k][5], "10.0.0.2");
            joined.insert(joined.end(), inner_frames[k].begin() + 28, inner_frames[k].end());
        }
        EXPECT_EQ(joined, payload) << "the payload in order";
        kfree_skb_list(segs);
        kfree_skb(skb);
    }
}

TEST_F(GreOffload, RefusedBuffersAreLeftAsTheyWere)
{
    // Not marked encapsulated.
    sk_buff* skb = gre_super_packet(pattern(2500, 1), 1000, false);
    skb->encapsulation = 0;
    EXPECT_EQ(PTR_ERR(__skb_gso_segment(skb, 0, true)), -EINVAL);
    kfree_skb(skb);
    // A tunnel header shorter than a GRE base header.
    skb = gre_super_packet(pattern(2500, 1), 1000, false);
    skb->inner_mac_header = u16(skb->transport_header + 2);
    EXPECT_EQ(PTR_ERR(__skb_gso_segment(skb, 0, true)), -EINVAL);
    kfree_skb(skb);
    // The inner segmenter refuses (nothing to split): the outer headers
    // are put back.
    skb = gre_super_packet(pattern(500, 1), 1000, true);
    u16 network = skb->network_header, transport = skb->transport_header;
    EXPECT_TRUE(IS_ERR(__skb_gso_segment(skb, 0, true)));
    EXPECT_EQ(skb->encapsulation, 1);
    EXPECT_EQ(skb->network_header, network);
    EXPECT_EQ(skb->transport_header, transport);
    EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_IP));
    kfree_skb(skb);
}

TEST_F(GreOffload, StartUpRegistersProtocol47ForIpv4AndIpv6)
{
    const net_offload* v4 = inet_offloads[IPPROTO_GRE];
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(v4->callbacks.gso_segment, gre_gso_segment);
    EXPECT_EQ(v4->callbacks.gro_receive, gre_gro_receive);
    EXPECT_EQ(v4->callbacks.gro_complete, gre_gro_complete);
    EXPECT_EQ(inet6_offloads[IPPROTO_GRE], v4);
    // A second registration of the number fails and withdraws nothing.
    EXPECT_NE(gre_offload_init(), 0);
    EXPECT_EQ(inet_offloads[IPPROTO_GRE], v4);
    EXPECT_EQ(inet6_offloads[IPPROTO_GRE], v4);
}

// ---- Receive coalescing -----------------------------------------------------------------

// What reached the device's packet tap.
struct delivered {
    bytes data;
    unsigned gso_segs, gso_type;
};
std::vector<delivered> got;

int tap_rcv(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    got.push_back({data_of(skb), skb_shinfo(skb)->gso_segs, skb_shinfo(skb)->gso_type});
    kfree_skb(skb);
    return 0;
}

const net_device_ops gro_dev_ops = {};
int gro_poll(napi_struct*, int) { return 0; }
void gro_dev_setup(net_device* d)
{
    d->netdev_ops = &gro_dev_ops;
    d->type = 1;
    d->addr_len = 6;
    d->hard_header_len = 14;
    d->mtu = 1500;
    d->features = NETIF_F_GRO | NETIF_F_SG | NETIF_F_GRO_UDP_FWD;
}

struct gro_dev {
    net_device* dev = nullptr;
    napi_struct napi{};
    packet_type tap{};
    gro_dev()
    {
        dev = alloc_netdev_mqs(0, "tgro%d", NET_NAME_ENUM, gro_dev_setup, 1, 1);
        EXPECT_NE(dev, nullptr);
        EXPECT_EQ(register_netdev(dev), 0);
        netif_napi_add_weight(dev, &napi, gro_poll, 64);
        napi_enable(&napi);
        tap.type = cpu_to_be16(0x0003);  // every protocol
        tap.dev = dev;
        tap.func = tap_rcv;
        dev_add_pack(&tap);
    }
};
gro_dev& the_dev()
{
    static gro_dev d;
    return d;
}

struct gre_packet {
    u32 key;
    bool csum = false;
    u16 extra_flags = 0;  // sequence or version bits
    bool key_present = true;
    bool bad_csum = false;
};

// A received frame: Ethernet, outer IPv4 (protocol 47), GRE, inner IPv4
// and a checksummed UDP datagram of 1000 payload bytes.
bytes gre_frame(const gre_packet& p, unsigned seed)
{
    bytes inner = ip4(IN_SRC, IN_DST, 17, udp4(IN_SRC, IN_DST, pattern(1000, seed)));
    bytes g = gre(ETH_P_IP, inner, p.csum, p.key_present, p.key, p.extra_flags);
    if (p.bad_csum)
        g[4] ^= 0x10;
    return eth(ETH_P_IP, ip4(OUT_SRC, OUT_DST, IPPROTO_GRE, g));
}

void receive(const std::vector<gre_packet>& pkts)
{
    gro_dev& g = the_dev();
    got.clear();
    ASSERT_TRUE(napi_schedule_prep(&g.napi));
    local_bh_disable();
    unsigned seed = 0;
    for (const gre_packet& p : pkts) {
        bytes f = gre_frame(p, seed++);
        sk_buff* skb = __napi_alloc_skb(&g.napi, unsigned(f.size()), GFP_ATOMIC);
        ASSERT_NE(skb, nullptr);
        std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
        skb_set_hash(skb, 1, true);
        skb->protocol = eth_type_trans(skb, g.dev);
        napi_gro_receive(&g.napi, skb);
    }
    napi_gro_flush(&g.napi, false);
    gro_normal_list(&g.napi);
    napi_complete_done(&g.napi, 1);
    local_bh_enable();
}

TEST_F(GreOffload, ReceiveMergesOneKeyAndOneSetOfFlags)
{
    struct case_ {
        const char* what;
        std::vector<gre_packet> pkts;
        std::vector<unsigned> units;  // packets in each delivered buffer
    };
    const case_ cases[] = {
        {"one key", {{KEY}, {KEY}, {KEY}}, {3}},
        {"one key, with GRE checksums", {{KEY, true}, {KEY, true}}, {2}},
        {"no key at all", {{0, false, 0, false}, {0, false, 0, false}}, {2}},
        {"two keys", {{KEY}, {KEY + 1}}, {1, 1}},
        {"two keys, with GRE checksums", {{KEY, true}, {KEY + 1, true}}, {1, 1}},
        {"bad GRE checksums", {{KEY, true, 0, true, true}, {KEY, true, 0, true, true}}, {1, 1}},
        {"a checksum on one only", {{KEY}, {KEY, true}}, {1, 1}},
        {"a sequence number", {{KEY}, {KEY, false, 0x1000}}, {1, 1}},
        {"GRE version 1", {{KEY, false, 0x0001}, {KEY, false, 0x0001}}, {1, 1}},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        receive(c.pkts);
        std::vector<unsigned> units;
        unsigned total = 0;
        for (const delivered& d : got) {
            unsigned n = d.gso_segs ? d.gso_segs : 1;
            units.push_back(n);
            total += n;
            if (n > 1) {
                EXPECT_TRUE(d.gso_type & SKB_GSO_GRE) << "a merged buffer is GRE-segmentable";
                EXPECT_TRUE(d.gso_type & SKB_GSO_UDP_L4);
            }
        }
        std::sort(units.begin(), units.end(), std::greater<>());
        std::vector<unsigned> want = c.units;
        std::sort(want.begin(), want.end(), std::greater<>());
        EXPECT_EQ(units, want);
        EXPECT_EQ(total, c.pkts.size()) << "every packet delivered";
    }
}

TEST_F(GreOffload, AMergedBufferHoldsOneSetOfHeadersAndThePayloadsInOrder)
{
    std::vector<gre_packet> pkts = {{KEY, true}, {KEY, true}, {KEY, true}};
    receive(pkts);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].gso_segs, 3u);
    // The merged bytes: one set of headers, then the payloads in order.
    const bytes& d = got[0].data;
    const unsigned hdrs = 20 + 12 + 20 + 8;
    ASSERT_EQ(d.size(), hdrs + 3000);
    for (unsigned k = 0; k < 3; k++) {
        bytes want = pattern(1000, k);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), d.begin() + hdrs + 1000 * k)) << k;
    }
    EXPECT_EQ(get16(&d[2]), d.size()) << "outer length covers the merged packet";
    EXPECT_EQ(get16(&d[32 + 2]), d.size() - 32) << "inner length too";
}

}  // namespace
}  // namespace tuntest
