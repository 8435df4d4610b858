// UDPv6 offload: the record of next header 17, segmentation of UDP-L4 GSO
// buffers and legacy fragmentation offload (IPv6 fragments whose
// reassembly the protocol analyser checks), and the refused geometries.
// The segmentation entry is called as the IPv6 layer calls it (the data at
// the UDP header), and the test completes each segment's IPv6 header as
// that layer does (payload length; fragment offset and more-fragments).
#include <algorithm>

#include <orvek/err.h>
#include <orvek/gro.h>
#include <orvek/ip.h>
#include <orvek/netdevice.h>
#include <orvek/page_alloc.h>

#include "support/tshark.h"
#include "udp6_fixture.h"

namespace udp6test {
namespace {

using testsupport::frame_bytes;

bytes pattern(size_t n, unsigned seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = u8(i * 7 + seed);
    return b;
}

// An IPv6 header from 2001:db8::1 to 2001:db8::7 and a UDP header 4000 ->
// 53 over the payload, the checksum field holding the uncomplemented
// pseudo-header sum, as a sender leaves it for a device or segmenter.
bytes ip6_udp(const bytes& payload)
{
    unsigned ulen = 8 + unsigned(payload.size());
    bytes d(40 + ulen, 0);
    d[0] = 0x60;
    put16(&d[4], ulen);
    d[6] = 17;
    d[7] = 64;
    in6_addr s = a6("2001:db8::1"), t = a6("2001:db8::7");
    std::memcpy(&d[8], &s, 16);
    std::memcpy(&d[24], &t, 16);
    put16(&d[40], 4000);
    put16(&d[42], 53);
    put16(&d[44], ulen);
    std::copy(payload.begin(), payload.end(), d.begin() + 48);
    unsigned long pseudo = sum16(&d[8], 32) + ulen + 17;
    put16(&d[46], fold(pseudo));
    return d;
}

// A GSO buffer from the IPv6 header on (no link header, as on a raw IP
// device), its payload in page fragments.
sk_buff* gso_buffer(const bytes& pkt, unsigned mss, u32 gso_type)
{
    unsigned head = 48;
    sk_buff* skb = alloc_skb(head + 128, GFP_KERNEL);
    skb_reserve(skb, 64);
    std::memcpy(skb_put(skb, head), pkt.data(), head);
    for (size_t at = head; at < pkt.size();) {
        size_t n = std::min<size_t>(pkt.size() - at, 1500);
        page* p = alloc_page(GFP_KERNEL);
        std::memcpy(page_address(p), pkt.data() + at, n);
        skb_add_rx_frag(skb, skb_shinfo(skb)->nr_frags, p, 0, int(n), PAGE_SIZE);
        at += n;
    }
    skb->protocol = cpu_to_be16(0x86DD);
    skb->dev = init_net.loopback_dev;
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 40);
    skb_shinfo(skb)->gso_size = u16(mss);
    skb_shinfo(skb)->gso_type = gso_type;
    skb->csum_start = u16(skb_transport_header(skb) - skb->head);
    skb->csum_offset = 6;
    skb->ip_summed = CHECKSUM_PARTIAL;
    return skb;
}

// The UDP entry as the IPv6 layer calls it: the link-layer position
// recorded, the data at the transport header.
sk_buff* segment(sk_buff* skb, netdev_features_t features = 0)
{
    SKB_GSO_CB(skb)->mac_offset = skb->mac_header;
    SKB_GSO_CB(skb)->encap_level = 0;
    skb_pull(skb, 40);
    return udp6_ufo_fragment(skb, features);
}

// Each segment's bytes from its network header after the IPv6 layer's
// completion, a checksum left to the device completed as the device would.
std::vector<frame_bytes> wire(sk_buff* segs)
{
    std::vector<frame_bytes> frames;
    unsigned frag_offset = 0;
    for (sk_buff* s = segs; s; s = s->next) {
        u8* nh = skb_network_header(s);
        unsigned plen = s->len + unsigned(s->data - nh) - 40;
        put16(nh + 4, plen);
        if (nh[6] == 44) {
            put16(nh + 42, frag_offset | (s->next ? 1 : 0));
            frag_offset += plen - 8;
        }
        if (s->ip_summed == CHECKSUM_PARTIAL) {
            EXPECT_EQ(skb_checksum_help(s), 0);
        }
        frame_bytes f(s->len + unsigned(s->data - skb_network_header(s)));
        EXPECT_EQ(skb_copy_bits(s, skb_network_offset(s), f.data(), int(f.size())), 0);
        frames.push_back(f);
    }
    return frames;
}

TEST_F(Udp6Test, OffloadRecordRegisteredOnce)
{
    const net_offload* rec = inet6_offloads[IPPROTO_UDP];
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->callbacks.gso_segment, udp6_ufo_fragment);
    EXPECT_EQ(rec->callbacks.gro_receive, udp6_gro_receive);
    EXPECT_EQ(rec->callbacks.gro_complete, udp6_gro_complete);
    EXPECT_EQ(udpv6_offload_init(), -1);
    EXPECT_EQ(inet6_offloads[IPPROTO_UDP], rec);
}

TEST_F(Udp6Test, SegmentsAreDatagramsWithTheirOwnLengthAndChecksum)
{
    sk_buff* skb = gso_buffer(ip6_udp(pattern(1200, 3)), 500, SKB_GSO_UDP_L4);
    sk_buff* segs = segment(skb);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    std::vector<frame_bytes> frames = wire(segs);
    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames, {"udp.check_checksum:TRUE"},
                                           {"ipv6.plen", "udp.length", "udp.checksum.status"},
                                           {"udp.port==53,data"});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"508", "508", "1"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"508", "508", "1"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"208", "208", "1"}));
    kfree_skb_list(segs);
    kfree_skb(skb);
}

TEST_F(Udp6Test, FragmentationOffloadMakesIpv6Fragments)
{
    bytes payload = pattern(2992, 5);
    sk_buff* skb = gso_buffer(ip6_udp(payload), 1000, SKB_GSO_UDP);
    sk_buff* segs = segment(skb);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    std::vector<frame_bytes> frames = wire(segs);
    ASSERT_EQ(frames.size(), 3u);
    // The analyser reassembles the fragments and checks the datagram.
    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames, {"udp.check_checksum:TRUE"},
                                           {"ipv6.fraghdr.offset", "ipv6.fraghdr.more", "ipv6.fraghdr.nxt",
                                            "udp.length", "udp.checksum.status"},
                                           {"udp.port==53,data"});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], "0");
    EXPECT_EQ(rows[1][0], "125") << "in 8-byte units";
    EXPECT_EQ(rows[2][0], "250");
    EXPECT_EQ(rows[0][1], "1");
    EXPECT_EQ(rows[2][1], "0");
    EXPECT_EQ(rows[0][2], "17");
    EXPECT_EQ(rows[2][3], "3000");
    EXPECT_EQ(rows[2][4], "1") << "reassembled datagram's checksum good";
    // All three carry one identification.
    auto ids = testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames, {}, {"ipv6.fraghdr.ident"});
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[1], ids[2]);
    kfree_skb_list(segs);
    kfree_skb(skb);
}

// A datagram whose checksum comes out as 0 carries 0xFFFF.
TEST_F(Udp6Test, FragmentationWritesAZeroChecksumAsAllOnes)
{
    bytes payload = pattern(1992, 9);
    payload[1990] = payload[1991] = 0;
    bytes pkt = ip6_udp(payload);
    // The last data word makes the whole sum 0xFFFF (the checksum field 0).
    unsigned long s = sum16(&pkt[8], 32) + (8 + payload.size()) + 17;
    bytes udp(pkt.begin() + 40, pkt.end());
    udp[6] = udp[7] = 0;
    unsigned f = fold(sum16(udp.data(), udp.size(), s));
    put16(&pkt[40 + 8 + 1990], 0xffff - f);
    sk_buff* skb = gso_buffer(pkt, 1000, SKB_GSO_UDP);
    sk_buff* segs = segment(skb);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    std::vector<frame_bytes> frames = wire(segs);
    ASSERT_GE(frames[0].size(), 48 + 8u);
    // After the 40-byte header and the 8-byte fragment header.
    EXPECT_EQ(frames[0][48 + 6], 0xff);
    EXPECT_EQ(frames[0][48 + 7], 0xff);
    kfree_skb_list(segs);
    kfree_skb(skb);
}

TEST_F(Udp6Test, RefusedGeometry)
{
    // No longer than one fragment.
    sk_buff* skb = gso_buffer(ip6_udp(pattern(900, 5)), 1000, SKB_GSO_UDP);
    EXPECT_EQ(PTR_ERR(segment(skb)), -EINVAL);
    kfree_skb(skb);
    // Neither UDP kind.
    skb = gso_buffer(ip6_udp(pattern(2000, 5)), 1000, SKB_GSO_TCPV6);
    EXPECT_EQ(PTR_ERR(segment(skb)), -EINVAL);
    kfree_skb(skb);
}

}  // namespace
}  // namespace udp6test

namespace udp6test {
namespace {

// A merged aggregate as the IPv6 layer completes it: the UDP header at
// offset 40 of the data.
sk_buff* aggregate(unsigned payload_len, unsigned count, bool flist, u8 ip_summed)
{
    bytes pkt = ip6_udp(pattern(payload_len, 1));
    put16(&pkt[44], 508);  // the first datagram's length
    put16(&pkt[46], 0x1234);  // its own checksum
    sk_buff* skb = alloc_skb(unsigned(pkt.size()) + 128, GFP_KERNEL);
    skb_reserve(skb, 64);
    std::memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
    skb_reset_network_header(skb);
    skb->dev = init_net.loopback_dev;
    std::memset(skb->cb, 0, sizeof(skb->cb));
    NAPI_GRO_CB(skb)->count = u16(count);
    NAPI_GRO_CB(skb)->is_flist = flist;
    skb->ip_summed = ip_summed;
    return skb;
}

TEST_F(Udp6Test, GroCompleteDescribesTheAggregate)
{
    sk_buff* skb = aggregate(1500, 3, false, CHECKSUM_NONE);
    ASSERT_EQ(udp6_gro_complete(skb, 40), 0);
    const u8* uh = skb->data + 40;
    EXPECT_EQ(unsigned(uh[4] << 8 | uh[5]), 1508u);
    // The checksum is left to the segmenter: the pseudo-header sum for the
    // aggregate's length.
    unsigned long pseudo = sum16(skb->data + 8, 32) + 1508 + 17;
    EXPECT_EQ(unsigned(uh[6] << 8 | uh[7]), fold(pseudo));
    EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
    EXPECT_EQ(skb->head + skb->csum_start, skb->data + 40);
    EXPECT_EQ(skb->csum_offset, 6);
    EXPECT_EQ(skb_shinfo(skb)->gso_type, SKB_GSO_UDP_L4);
    EXPECT_EQ(skb_shinfo(skb)->gso_segs, 3);
    kfree_skb(skb);

    // A fragment list keeps its checksums and says so.
    for (u8 summed : {u8(CHECKSUM_NONE), u8(CHECKSUM_UNNECESSARY)}) {
        SCOPED_TRACE(int(summed));
        skb = aggregate(1500, 4, true, summed);
        ASSERT_EQ(udp6_gro_complete(skb, 40), 0);
        uh = skb->data + 40;
        EXPECT_EQ(unsigned(uh[4] << 8 | uh[5]), 1508u);
        EXPECT_EQ(unsigned(uh[6] << 8 | uh[7]), 0x1234u);
        EXPECT_EQ(skb_shinfo(skb)->gso_type, SKB_GSO_FRAGLIST | SKB_GSO_UDP_L4);
        EXPECT_EQ(skb_shinfo(skb)->gso_segs, 4);
        EXPECT_EQ(skb->ip_summed, CHECKSUM_UNNECESSARY);
        EXPECT_EQ(skb->csum_level, summed == CHECKSUM_UNNECESSARY ? 1 : 0);
        kfree_skb(skb);
    }
}

}  // namespace
}  // namespace udp6test
