// Refragmentation of a redirected packet by its MRU: the fragments of an
// IPv4 packet, each with the packet's Ethernet header and VLAN tag, are
// reassembled by the protocol analyser; what is not fragmented goes
// straight out, and what cannot be is refused with its warning.
#include "sched_support.h"
#include "support/tshark.h"

#include <orvek/ip.h>

using namespace orvek;
using namespace schedtest;

namespace {

std::vector<std::vector<uint8_t>>& sent()
{
    static std::vector<std::vector<uint8_t>> s;
    return s;
}

std::vector<uint16_t>& classids()
{
    static std::vector<uint16_t> c;
    return c;
}

int collect(sk_buff* skb)
{
    sent().emplace_back(skb->data, skb->data + skb->len);
    classids().push_back(qdisc_skb_cb(skb)->tc_classid);
    kfree_skb(skb);
    return 0;
}

// An Ethernet frame with the given tags (in the data), EtherType and a
// payload of len bytes after a 20-byte IPv4 header (protocol 253, for
// experiments) when the type is IPv4.
sk_buff* packet(net_device* dev, std::vector<uint16_t> tags, uint16_t type, unsigned payload, uint16_t mru)
{
    std::vector<uint8_t> f = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
    uint16_t outer = tags.empty() ? type : 0x8100;
    auto put16 = [&](uint16_t v) {
        f.push_back(uint8_t(v >> 8));
        f.push_back(uint8_t(v));
    };
    put16(outer);
    for (size_t i = 0; i < tags.size(); i++) {
        put16(tags[i]);
        put16(i + 1 < tags.size() ? 0x8100 : type);
    }
    size_t l2 = f.size();
    if (type == 0x0800) {
        unsigned total = 20 + payload;
        uint8_t ip[20] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0x12, 0x34, 0, 0, 64, 253, 0, 0,
                          192, 0, 2, 1, 198, 51, 100, 7};
        f.insert(f.end(), ip, ip + 20);
    } else if (type == 0x86DD) {
        uint8_t ip6[40] = {0x60, 0, 0, 0, uint8_t(payload >> 8), uint8_t(payload), 253, 64};
        ip6[8] = 0x20, ip6[9] = 0x01, ip6[10] = 0x0d, ip6[11] = 0xb8, ip6[23] = 1;
        ip6[24] = 0x20, ip6[25] = 0x01, ip6[26] = 0x0d, ip6[27] = 0xb8, ip6[39] = 2;
        f.insert(f.end(), ip6, ip6 + 40);
    }
    for (unsigned i = 0; i < payload; i++)
        f.push_back(uint8_t(i * 7));
    // The IP header on a 4-byte boundary, as a driver's receive leaves it.
    unsigned room = 64 + unsigned((4 - l2 % 4) % 4);
    sk_buff* skb = alloc_skb(unsigned(f.size()) + room, GFP_KERNEL);
    skb_reserve(skb, int(room));
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb->dev = dev;
    skb->protocol = cpu_to_be16(outer);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, int(l2));
    qdisc_skb_cb(skb)->mru = mru;
    qdisc_skb_cb(skb)->tc_classid = 0x1234;
    skb->ignore_df = 1;  // as reassembly leaves a packet
    return skb;
}

TEST(SchedFrag, AnIPv4PacketLeavesAsFragmentsWithItsHeader)
{
    nic n({.open = false});
    sent().clear();
    classids().clear();
    bh off;
    sk_buff* skb = packet(n.dev, {0x0065}, 0x0800, 2980, 1500);
    ASSERT_EQ(skb->len, 3018u);
    EXPECT_EQ(sch_frag_xmit_hook(skb, collect), 0);
    ASSERT_EQ(sent().size(), 3u);
    for (auto& f : sent()) {
        ASSERT_GT(f.size(), 38u);
        EXPECT_LE(f.size() - 18, 1500u) << "the IP packet fits the MRU";
        const uint8_t hdr[18] = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x81, 0x00, 0x00, 0x65, 0x08, 0x00};
        EXPECT_EQ(std::memcmp(f.data(), hdr, 18), 0) << "each fragment has the packet's header and tag";
    }
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, sent(), {"ip.defragment:TRUE"},
                                           {"vlan.id", "ip.flags.mf", "ip.frag_offset", "ip.reassembled.length",
                                            "ip.checksum.status", "_ws.malformed"});
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(rows[i][0], "101") << i;
        EXPECT_EQ(rows[i][1], i < 2 ? "1" : "0") << i;
        EXPECT_EQ(rows[i][5], "") << i;
    }
    EXPECT_EQ(rows[0][2], "0");
    EXPECT_EQ(rows[1][2], "185") << "in units of 8 bytes";
    EXPECT_EQ(rows[2][2], "370");
    EXPECT_EQ(rows[2][3], "2980") << "the analyser put the payload back together";
    EXPECT_EQ(classids(), (std::vector<uint16_t>{0x1234, 0x1234, 0x1234})) << "the control area goes along";
}

TEST(SchedFrag, AnIPv6PacketLeavesAsFragments)
{
    nic n({.open = false});
    sent().clear();
    bh off;
    sk_buff* skb = packet(n.dev, {}, 0x86DD, 2960, 1280);
    EXPECT_EQ(sch_frag_xmit_hook(skb, collect), 0);
    ASSERT_GE(sent().size(), 3u);
    for (auto& f : sent())
        EXPECT_LE(f.size() - 14, 1280u);
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, sent(), {"ipv6.defragment:TRUE"},
                                           {"ipv6.reassembled.length", "_ws.malformed"});
    ASSERT_EQ(rows.size(), sent().size());
    EXPECT_EQ(rows.back()[0], "2960");
    for (auto& r : rows)
        EXPECT_EQ(r[1], "");
}

TEST(SchedFrag, WhatNeedsNoCuttingOrCannotBeCut)
{
    nic n({.open = false});
    struct {
        const char* what;
        std::vector<uint16_t> tags;
        uint16_t type;
        unsigned payload;
        uint16_t mru;
        size_t sent;
        const char* warning;
    } cases[] = {
        {"no MRU", {}, 0x0800, 2980, 0, 1, nullptr},
        {"exactly MRU plus the link header", {}, 0x0800, 1480, 1500, 1, nullptr},
        {"two tags in the data", {5, 6}, 0x0800, 2980, 1500, 0, "L2 header too long to fragment"},
        {"ARP", {}, 0x0806, 2000, 1500, 0, "Fail frag tnic"},
    };
    for (auto& c : cases) {
        sent().clear();
        libtest::log_capture cap;
        bh off;
        sk_buff* skb = packet(n.dev, c.tags, c.type, c.payload, c.mru);
        int len = int(skb->len);
        int rc = sch_frag_xmit_hook(skb, collect);
        EXPECT_EQ(sent().size(), c.sent) << c.what;
        if (c.sent) {
            EXPECT_EQ(rc, 0) << c.what;
            EXPECT_EQ(int(sent()[0].size()), len) << c.what;
        } else {
            EXPECT_EQ(rc, -1) << c.what;
            EXPECT_NE(cap.text().find(c.warning), std::string::npos) << c.what << ": " << cap.text();
        }
    }
    libtest::log_capture cap;
    bh off;
    sch_frag_xmit_hook(packet(n.dev, {}, 0x0806, 2000, 1500), collect);
    EXPECT_NE(cap.text().find("eth=806, MRU=1500, MTU=1500"), std::string::npos) << cap.text();
}

}  // namespace
