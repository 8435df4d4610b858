// The VIRTIO header applied to a built send buffer: segmentation types and
// sizes, checksum requests, and the refusals.
#include "packet_support.h"

namespace pkttest {
namespace {

// An IPv4 frame as the send path builds it: data at the link header, the
// network header 14 bytes on, protocol given.
sk_buff* built(u8 ipproto, size_t payload, bool with_proto = true)
{
    size_t l4 = ipproto == 6 ? 20 : 8;
    bytes ip(20 + l4, 0);
    ip[0] = 0x45, ip[9] = ipproto;
    if (ipproto == 6)
        ip[20 + 12] = 0x50;
    bytes f = dptest::eth_frame(PEER_MAC, DEV_MAC, P_IP, ip);
    bytes p = dptest::payload_of(payload);
    f.insert(f.end(), p.begin(), p.end());
    sk_buff* skb = alloc_skb(unsigned(f.size()) + 64, GFP_KERNEL);
    skb_reserve(skb, 64);
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb_set_network_header(skb, 14);
    if (with_proto)
        skb->protocol = cpu_to_be16(P_IP);
    return skb;
}

TEST(virtio_net_hdr_to_skb, segmentation_and_checksum_requests)
{
    struct row {
        const char* name;
        u8 ipproto;
        size_t payload;
        u8 flags, gso_type;
        u16 gso_size, csum_start, csum_offset;
        int want;
        u16 seg_size;  // 0: left unsegmented
        u32 skb_type;
    } rows[] = {
        {"tcp4 gso_size 4 raised to 8", 6, 2946, 1, VIRTIO_NET_HDR_GSO_TCPV4, 4, 34, 16, 0, 8,
         SKB_GSO_TCPV4 | SKB_GSO_DODGY},
        {"tcp4 without checksum help", 6, 2946, 0, VIRTIO_NET_HDR_GSO_TCPV4, 1448, 0, 0, 0, 1448,
         SKB_GSO_TCPV4 | SKB_GSO_DODGY},
        {"tcp4 with ecn", 6, 2946, 1, VIRTIO_NET_HDR_GSO_TCPV4 | VIRTIO_NET_HDR_GSO_ECN, 1448, 34, 16, 0, 1448,
         SKB_GSO_TCPV4 | SKB_GSO_TCP_ECN | SKB_GSO_DODGY},
        {"gso_size above the payload", 6, 1000, 1, VIRTIO_NET_HDR_GSO_TCPV4, 1448, 34, 16, 0, 0, 0},
        {"udp segmentation", 17, 1000, 1, VIRTIO_NET_HDR_GSO_UDP_L4, 100, 34, 6, 0, 100,
         SKB_GSO_UDP_L4 | SKB_GSO_DODGY},
        {"udp 128 segments", 17, 12800, 1, VIRTIO_NET_HDR_GSO_UDP_L4, 100, 34, 6, 0, 100,
         SKB_GSO_UDP_L4 | SKB_GSO_DODGY},
        {"udp 129 segments", 17, 12801, 1, VIRTIO_NET_HDR_GSO_UDP_L4, 100, 34, 6, -EINVAL, 0, 0},
        {"udp segmentation with ecn", 17, 1000, 1, VIRTIO_NET_HDR_GSO_UDP_L4 | VIRTIO_NET_HDR_GSO_ECN, 100, 34, 6,
         -EINVAL, 0, 0},
        {"tcp type over udp", 17, 2946, 0, VIRTIO_NET_HDR_GSO_TCPV4, 1000, 0, 0, -EINVAL, 0, 0},
        {"checksum start before the minimum network header", 6, 2946, 1, VIRTIO_NET_HDR_GSO_TCPV4, 1000, 10, 16,
         -EINVAL, 0, 0},
        {"checksum beyond the buffer", 17, 10, 1, 0, 0, 60, 6, -EINVAL, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        sk_buff* skb = built(r.ipproto, r.payload);
        virtio_net_hdr h{};
        h.flags = r.flags;
        h.gso_type = r.gso_type;
        h.gso_size = r.gso_size;
        h.csum_start = r.csum_start;
        h.csum_offset = r.csum_offset;
        EXPECT_EQ(virtio_net_hdr_to_skb(skb, &h), r.want);
        if (r.want == 0) {
            EXPECT_EQ(skb_shinfo(skb)->gso_size, r.seg_size);
            EXPECT_EQ(skb_shinfo(skb)->gso_type, r.seg_size ? r.skb_type : 0u);
            EXPECT_EQ(skb_shinfo(skb)->gso_segs, 0);
            if (r.flags) {
                EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
                EXPECT_EQ(skb_checksum_start_offset(skb), r.csum_start);
            }
            EXPECT_EQ(skb_transport_offset(skb), 34);
        }
        kfree_skb(skb);
    }
}

TEST(virtio_net_hdr_to_skb, protocol_of_a_buffer_without_one)
{
    // The send path leaves the protocol unset when the caller bound none:
    // it comes from the link header, or the type's default.
    sk_buff* skb = built(6, 2946, false);
    virtio_net_hdr h{};
    h.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
    h.gso_size = 1000;
    ASSERT_EQ(virtio_net_hdr_to_skb(skb, &h), 0);
    EXPECT_EQ(skb->protocol, cpu_to_be16(P_IP));
    EXPECT_EQ(skb_transport_offset(skb), 34);
    kfree_skb(skb);
    // A link header naming IPv4 does not suit TCP over IPv6.
    skb = built(6, 2946, false);
    h.gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
    static net_device fake;
    fake.header_ops = &eth_header_ops;
    skb->dev = &fake;
    EXPECT_EQ(virtio_net_hdr_to_skb(skb, &h), -EINVAL);
    skb->dev = nullptr;
    kfree_skb(skb);
}

TEST(virtio_net_hdr_from_skb, receive_side_header)
{
    sk_buff* skb = built(6, 2946);
    virtio_net_hdr h;
    ASSERT_EQ(virtio_net_hdr_from_skb(skb, &h), 0);
    EXPECT_EQ(h.flags, 0);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    ASSERT_EQ(virtio_net_hdr_from_skb(skb, &h), 0);
    EXPECT_EQ(h.flags, VIRTIO_NET_HDR_F_DATA_VALID);
    skb_shinfo(skb)->gso_size = 1448;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    EXPECT_EQ(virtio_net_hdr_from_skb(skb, &h), -EINVAL);
    skb_shinfo(skb)->gso_size = 0;
    skb_shinfo(skb)->gso_type = 0;
    kfree_skb(skb);
}

}  // namespace
}  // namespace pkttest
