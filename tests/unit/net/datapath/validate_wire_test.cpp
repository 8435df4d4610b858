// Transmit validation seen on the wire: frames with partial TCP, UDP and
// SCTP checksums and out-of-band VLAN tags leave a NIC without offloads
// finished in software, as the protocol analyser reads them; then the
// feature selection and the network-protocol walk behind VLAN tags.
#include "datapath_support.h"

#include "support/tshark.h"

namespace validate_wire_test {
namespace {

using namespace orvek;
using namespace dptest;

// Host byte order; the frame's protocol and vlan_proto fields take them through cpu_to_be16.
constexpr uint16_t ETH_P_IP = 0x0800, ETH_P_8021Q = 0x8100, ETH_P_8021AD = 0x88a8;

// Adds the carries back in until 16 bits are left. One pass may not be enough: 0x1ffff becomes
// 0x10000, then 1. The result is not complemented; callers do that where needed.
uint16_t fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

// Sums big-endian 16-bit words, with an odd last byte as the high half of a word: 12 34 56 gives
// 0x1234 + 0x5600 = 0x6834. Writing the bound as i + 1 < n keeps an empty range from wrapping
// below zero.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += uint32_t(p[n - 1] << 8);
    return sum;
}

struct l4_case {
    const char* name;
    uint8_t proto;  // 6 TCP, 17 UDP, 132 SCTP
    size_t payload;
    uint16_t vlan_tci;  // out-of-band tag (0: none)
    uint16_t vlan_proto;
};

// An IPv4 frame with a partial transport checksum, as a socket would hand
// it to a device that offers checksumming.
sk_buff* partial_frame(net_device* dev, const l4_case& c)
{
    // For SCTP this is the 12-byte common header plus the 16-byte header of one DATA chunk.
    size_t l4len = c.proto == 6 ? 20 : c.proto == 17 ? 8 : 12 + 16;
    bytes l4(l4len, 0);
    l4[0] = 0x12, l4[1] = 0x34, l4[2] = 0x00, l4[3] = 0x50;
    bytes data = payload_of(c.payload, uint8_t(c.proto));
    // SCTP chunks are padded to four bytes: 13 payload bytes occupy 16. The chunk length below
    // still says 16 + 13 = 29, while the IPv4 total length includes the padding.
    if (c.proto == 132)
        data.resize((c.payload + 3) & ~size_t(3), 0);
    if (c.proto == 6) {
        l4[12] = 5 << 4;
        l4[13] = 0x18;
        l4[14] = 0xff;
    } else if (c.proto == 17) {
        size_t ulen = 8 + data.size();
        l4[4] = uint8_t(ulen >> 8);
        l4[5] = uint8_t(ulen);
    } else {
        l4[4] = 1;  // verification tag
        // A DATA chunk: type 0, flags "unfragmented", length, TSN, stream, seq, PPID.
        size_t clen = 16 + c.payload;
        l4[12] = 0, l4[13] = 3, l4[14] = uint8_t(clen >> 8), l4[15] = uint8_t(clen);
        l4[19] = 1;
    }
    bytes ip(20, 0);
    size_t tot = 20 + l4.size() + data.size();
    ip[0] = 0x45, ip[2] = uint8_t(tot >> 8), ip[3] = uint8_t(tot), ip[6] = 0x40, ip[8] = 64, ip[9] = c.proto;
    ip[12] = 10, ip[15] = 1, ip[16] = 10, ip[19] = 2;
    // Summed while the checksum field is still zero, then complemented.
    uint16_t ipsum = uint16_t(~fold(sum16(ip.data(), 20)));
    ip[10] = uint8_t(ipsum >> 8), ip[11] = uint8_t(ipsum);
    if (c.proto != 132) {
        // The pseudo-header sum waits in the checksum field.
        size_t len = l4.size() + data.size();
        // Addresses, protocol and transport length, folded but not complemented, because the final
        // sum runs over this field too and is complemented once at the end. For one byte of UDP it
        // is 0x1403 + 17 + 9 = 0x141d. SCTP has no pseudo-header, so its field stays zero.
        uint32_t ps = sum16(ip.data() + 12, 8) + c.proto + uint32_t(len);
        uint16_t pseudo = fold(ps);
        size_t off = c.proto == 6 ? 16 : 6;
        l4[off] = uint8_t(pseudo >> 8), l4[off + 1] = uint8_t(pseudo);
    }
    bytes body = ip;
    body.insert(body.end(), l4.begin(), l4.end());
    body.insert(body.end(), data.begin(), data.end());
    sk_buff* skb = tx_skb(dev, eth_frame(mac(1), mac(2), ETH_P_IP, body), ETH_P_IP);
    skb_set_transport_header(skb, 34);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = u16(skb_headroom(skb) + 34);
    skb->csum_offset = c.proto == 6 ? 16 : c.proto == 17 ? 6 : 8;
    // Asks for CRC32c instead of the 16-bit Internet checksum, which would be wrong for SCTP.
    skb->csum_crc32c = c.proto == 132;
    if (c.vlan_tci) {
        skb->vlan_proto = cpu_to_be16(c.vlan_proto);
        skb->vlan_tci = c.vlan_tci;
    }
    return skb;
}

TEST(validation_on_the_wire, software_checksums_and_tags_are_what_the_analyser_expects)
{
    const l4_case cases[] = {
        {"TCP", 6, 100, 0, 0},
        {"TCP, odd length", 6, 33, 0, 0},
        {"UDP", 17, 200, 0, 0},
        {"UDP, one byte", 17, 1, 0, 0},
        {"SCTP", 132, 64, 0, 0},
        {"SCTP, unaligned data", 132, 13, 0, 0},
        {"TCP behind an 802.1Q tag", 6, 80, 0x0123, ETH_P_8021Q},
        {"UDP behind an 802.1Q tag with priority", 17, 40, 0xa07b, ETH_P_8021Q},
        {"SCTP behind an 802.1ad tag", 132, 20, 0x0042, ETH_P_8021AD},
    };
    up_nic nic({.data = true});
    // No frame is completed until the end of the test, so the byte queue limit could otherwise
    // stop the queue partway through the cases.
    lift_bql(nic.dev);
    nic->features = 0;  // no checksum, no tag insertion, no scatter-gather
    auto& d = test_nic::data(nic.dev);
    for (const l4_case& c : cases) {
        sk_buff* skb = partial_frame(nic.dev, c);
        unsigned len = skb->len;
        ASSERT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS) << c.name;
        ASSERT_EQ(d.wire.back().size(), len + (c.vlan_tci ? 4 : 0)) << c.name;
    }
    EXPECT_EQ(d.xmit_with_tag, 0) << "the tags were written into the frames";
    std::vector<testsupport::frame_bytes> frames;
    for (auto& f : d.wire)
        frames.emplace_back(f.begin(), f.end());
    // A control frame with one checksum byte spoiled: the analyser must
    // notice it.
    testsupport::frame_bytes spoiled = frames.front();
    // The first byte of the TCP checksum, after Ethernet and IPv4. The offset holds because the
    // first case is an untagged TCP frame.
    spoiled[14 + 20 + 16] ^= 1;
    frames.push_back(spoiled);
    // The checksum preferences are switched on explicitly, since the analyser does not verify TCP
    // and UDP checksums by default. The checks below index the columns in the order of the second
    // list.
    auto rows = testsupport::tshark_fields(
        testsupport::LINK_ETHERNET, frames,
        {"ip.check_checksum:TRUE", "tcp.check_checksum:TRUE", "udp.check_checksum:TRUE", "sctp.checksum:crc-32c"},
        {"ip.checksum.status", "tcp.checksum.status", "udp.checksum.status", "sctp.checksum.status", "vlan.id",
         "vlan.priority", "_ws.malformed", "ieee8021ad.id", "ieee8021ad.priority"});
    ASSERT_EQ(rows.size(), frames.size()) << "the analyser did not read the capture";
    for (size_t i = 0; i < std::size(cases); i++) {
        const l4_case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rows[i][0], "1") << "IPv4 header checksum";
        int col = c.proto == 6 ? 1 : c.proto == 17 ? 2 : 3;
        EXPECT_EQ(rows[i][size_t(col)], "1") << "transport checksum";
        // The analyser names an 802.1ad tag apart from an 802.1Q one.
        size_t id = c.vlan_proto == ETH_P_8021AD ? 7 : 4;
        // The low 12 bits of the tag are the VLAN number and the top 3 the priority: 0xa07b gives
        // VLAN 123 and priority 5. An untagged frame must show an empty column.
        EXPECT_EQ(rows[i][id], c.vlan_tci ? std::to_string(c.vlan_tci & 0xfff) : "");
        if (c.vlan_tci) {
            EXPECT_EQ(rows[i][id + 1], std::to_string(c.vlan_tci >> 13));
        }
        EXPECT_EQ(rows[i][6], "") << "malformed";
    }
    EXPECT_EQ(rows.back()[1], "0") << "the spoiled frame is seen as bad";
    test_nic::complete_tx(nic.dev, 0);
}

TEST(validation_on_the_wire, a_device_that_inserts_tags_gets_them_out_of_band)
{
    up_nic nic({.data = true});
    nic->features = NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_CSUM;
    // A tagged frame gets only the offloads that are also in vlan_features. Without this line the
    // checksum would be finished in software.
    nic->vlan_features = NETIF_F_HW_CSUM;
    auto& d = test_nic::data(nic.dev);
    sk_buff* skb = partial_frame(nic.dev, {"TCP", 6, 50, 0x0007, ETH_P_8021Q});
    unsigned len = skb->len;
    ASSERT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    EXPECT_EQ(d.xmit_with_tag, 1);
    // The driver wrote the tag itself; the checksum was left to it too, so
    // the field still holds the pseudo-header sum.
    EXPECT_EQ(d.wire.back().size(), len + 4);
    test_nic::complete_tx(nic.dev, 0);
}

// ---- Feature selection and the checksum fall-backs ----------------------------------------------

TEST(validation, gso_frames_beyond_the_devices_segment_limit_lose_segmentation)
{
    up_nic nic;
    nic->features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO;
    // The limit is inclusive: 4 segments keep TSO and 5 lose it, while checksum offload stays in
    // both cases.
    nic->gso_max_segs = 4;
    for (unsigned segs : {4u, 5u}) {
        sk_buff* skb = partial_frame(nic.dev, {"TCP", 6, 500, 0, 0});
        skb_shinfo(skb)->gso_size = 100;
        skb_shinfo(skb)->gso_segs = u16(segs);
        skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
        netdev_features_t f = netif_skb_features(skb);
        EXPECT_EQ(bool(f & NETIF_F_TSO), segs <= 4) << segs;
        EXPECT_TRUE(f & NETIF_F_HW_CSUM);
        kfree_skb(skb);
    }
}

TEST(validation, two_vlan_tags_without_a_features_check_keep_only_generic_offloads)
{
    up_nic nic;
    nic->features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_HW_VLAN_CTAG_TX;
    nic->vlan_features = NETIF_F_SG | NETIF_F_IP_CSUM;
    sk_buff* skb = partial_frame(nic.dev, {"TCP", 6, 50, 0x0005, ETH_P_8021Q});
    EXPECT_TRUE(netif_skb_features(skb) & NETIF_F_IP_CSUM) << "one tag";
    // Only the protocol field changes; the bytes are still a plain IPv4 frame. Together with the
    // out-of-band tag it counts as doubly tagged. IP_CSUM, tied to particular protocols, is then
    // lost although both feature sets offer it.
    skb->protocol = cpu_to_be16(ETH_P_8021Q);  // a second tag in the data
    netdev_features_t f = netif_skb_features(skb);
    EXPECT_FALSE(f & NETIF_F_IP_CSUM);
    EXPECT_TRUE(f & NETIF_F_SG);
    EXPECT_TRUE(f & NETIF_F_HW_VLAN_CTAG_TX);
    kfree_skb(skb);
}

TEST(validation, the_network_protocol_behind_stacked_tags)
{
    up_nic nic;
    // The outer EtherType opens the first tag, and each four-byte entry holds a tag value and the
    // next EtherType. One tag puts IPv4 at 14 + 4 = 18 and seven put it at 42; at the eighth the
    // walk gives up and returns 0.
    for (int tags : {1, 7, 8}) {
        SCOPED_TRACE(tags);
        bytes body;
        for (int t = 1; t < tags; t++)
            body.insert(body.end(), {0x00, uint8_t(t), 0x81, 0x00});
        body.insert(body.end(), {0x00, 0x63, 0x08, 0x00});
        bytes p = payload_of(40);
        body.insert(body.end(), p.begin(), p.end());
        bytes f = eth_frame(mac(1), mac(2), ETH_P_8021Q, body);
        sk_buff* skb = alloc_skb(unsigned(f.size()), GFP_KERNEL);
        std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
        skb->protocol = cpu_to_be16(ETH_P_8021Q);
        skb_reset_mac_header(skb);
        int depth = -1;
        be16 type = skb_network_protocol(skb, &depth);
        if (tags < 8) {
            EXPECT_EQ(be16_to_cpu(type), ETH_P_IP);
            EXPECT_EQ(depth, 14 + 4 * tags);
        } else {
            EXPECT_EQ(be16_to_cpu(type), 0);
        }
        kfree_skb(skb);
    }
}

TEST(validation, checksum_help_edges)
{
    up_nic nic;
    sk_buff* skb = partial_frame(nic.dev, {"TCP", 6, 50, 0, 0});
    // A complete checksum describes received data, so there is no field to fill in and only the
    // state changes.
    skb->ip_summed = CHECKSUM_COMPLETE;
    bytes before = skb_bytes(skb);
    EXPECT_EQ(skb_checksum_help(skb), 0);
    EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
    EXPECT_EQ(skb_bytes(skb), before) << "nothing written";
    // A start beyond the linear part is refused and reported once.
    skb->ip_summed = CHECKSUM_PARTIAL;
    // The frame is 104 bytes, so the start lands at offset 106.
    skb->csum_start = u16(skb_headroom(skb) + skb->len + 2);
    libtest::log_capture cap;
    EXPECT_EQ(skb_checksum_help(skb), -EINVAL);
    EXPECT_NE(cap.text().find("offset ("), std::string::npos);
    libtest::log_capture again;
    // The repeated call still fails; only the log stays silent.
    EXPECT_EQ(skb_checksum_help(skb), -EINVAL);
    EXPECT_EQ(again.text().find("offset ("), std::string::npos) << "reported once";
    // A GSO frame is not the fall-back's to finish.
    skb->csum_start = u16(skb_headroom(skb) + 34);
    // The start is valid again, so the GSO size is now the reason for the refusal.
    skb_shinfo(skb)->gso_size = 10;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    EXPECT_EQ(skb_checksum_help(skb), -EINVAL);
    skb_shinfo(skb)->gso_size = 0;
    kfree_skb(skb);
}

}  // namespace
}  // namespace validate_wire_test
