// VLAN devices on the eTSEC: a tagged frame from the controller model's
// wire reaches the VLAN device of its VID without its tag and at the
// priority the ingress map gives its PCP, with the controller's tag
// extraction on (the tag comes beside the frame) and off (it comes in the
// frame); a frame the VLAN device sends leaves on the wire with its tag
// and the PCP of its priority through the egress map; and a VLAN device
// inherits the controller's checksum and scatter-gather features.
#include "gianfar_support.h"
#include "vlan.h"

namespace gfartest {
namespace {

struct vlan_seen {
    std::vector<u8> from_mac;
    u32 priority;
};
std::vector<vlan_seen> vlan_got;

int vlan_tap(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    const u8* mac = skb_mac_header(skb);
    const u8* end = skb->data + skb->len;
    vlan_got.push_back({std::vector<u8>(mac, end), skb->priority});
    kfree_skb(skb);
    return 0;
}

net_device* make_vlan_on(net_device* real, u16 vid)
{
    rtnl_lock();
    net_device* v = alloc_netdev_mqs(int(sizeof(vlan_dev_priv)), "etsec.vlan", NET_NAME_USER, vlan_setup, 1, 1);
    vlan_dev_priv* vlan = vlan_dev_priv_of(v);
    vlan->vlan_proto = cpu_to_be16(ETH_P_8021Q);
    vlan->vlan_id = vid;
    vlan->real_dev = real;
    vlan->flags = VLAN_FLAG_REORDER_HDR;
    v->mtu = real->mtu;
    EXPECT_EQ(register_vlan_dev(v, nullptr), 0);
    EXPECT_EQ(dev_change_flags(v, v->flags | IFF_UP, nullptr), 0);
    rtnl_unlock();
    return v;
}

class etsec_vlan : public ::testing::TestWithParam<bool> {};

TEST_P(etsec_vlan, tagged_frames_reach_the_vlan_device_and_leave_with_their_tag)
{
    bool extraction = GetParam();
    rig r;
    r.start("ethernet@81000");
    ASSERT_NE(r.ndev, nullptr) << r.log;
    net_device* dev = r.ndev;
    if (!extraction) {
        rtnl_lock();
        dev->wanted_features &= ~NETIF_F_HW_VLAN_CTAG_RX;
        netdev_update_features(dev);
        rtnl_unlock();
    }
    EXPECT_EQ(bool(dev->features & NETIF_F_HW_VLAN_CTAG_RX), extraction);
    ASSERT_EQ(r.open(), 0);
    net_device* v = make_vlan_on(dev, 7);
    vlan_dev_set_ingress_priority(v, 300, 3);
    ASSERT_EQ(vlan_dev_set_egress_priority(v, 17, 6), 0);
    packet_type pt{};
    pt.type = cpu_to_be16(0x0003);
    pt.dev = v;
    pt.func = vlan_tap;
    dev_add_pack(&pt);

    bytes frame(dev->dev_addr, dev->dev_addr + 6);
    const u8 src[6] = {0x02, 0, 0, 0, 0, 0x99};
    frame.insert(frame.end(), src, src + 6);
    const u8 tag[6] = {0x81, 0x00, 0x60, 0x07, 0x88, 0xb5};  // PCP 3, VID 7, a local type
    frame.insert(frame.end(), tag, tag + 6);
    for (int i = 0; i < 46; i++)
        frame.push_back(u8(i));
    vlan_got.clear();
    host_etsec_receive(r.m.get(), frame.data(), frame.size());
    pump();
    ASSERT_EQ(vlan_got.size(), 1u);
    bytes untagged(frame.begin(), frame.begin() + 12);
    untagged.insert(untagged.end(), frame.begin() + 16, frame.end());
    EXPECT_EQ(vlan_got[0].from_mac, untagged);
    EXPECT_EQ(vlan_got[0].priority, 300u);
    dev_remove_pack(&pt);

    // Out again at priority 17: PCP 6 on the wire.
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 64);
    std::memcpy(skb_put(skb, 46), frame.data() + 18, 46);
    skb->dev = v;
    skb->priority = 17;
    skb->protocol = cpu_to_be16(0x88b5);
    ASSERT_GT(v->header_ops->create(skb, v, 0x88b5, src, nullptr, skb->len), 0);
    r.wire.clear();
    EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    host_etsec_run_tx(r.m.get());
    pump();
    ASSERT_EQ(r.wire.size(), 1u);
    const bytes& out = r.wire[0];
    ASSERT_GE(out.size(), 18u);
    EXPECT_EQ(out[12], 0x81);
    EXPECT_EQ(out[13], 0x00);
    EXPECT_EQ(out[14], 0xc0);  // PCP 6
    EXPECT_EQ(out[15], 0x07);
    EXPECT_EQ(out[16], 0x88);
    EXPECT_EQ(out[17], 0xb5);

    rtnl_lock();
    unregister_vlan_dev(v, nullptr);
    rtnl_unlock();
    r.close();
}

// The one's-complement sum of a UDP datagram in an IPv4 packet at ip, with
// its pseudo-header: 0xffff when the checksum is right.
u16 udp4_sum(const u8* ip, size_t len)
{
    u32 sum = 0;
    for (size_t i = 12; i < 20; i += 2)
        sum += u32(ip[i] << 8 | ip[i + 1]);
    sum += 17 + u32(len - 20);
    for (size_t i = 20; i < len; i += 2)
        sum += u32(ip[i] << 8 | (i + 1 < len ? ip[i + 1] : 0));
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}

// A VLAN device on the eTSEC inherits what the controller does for tagged
// frames: checksum insertion and scatter-gather; a datagram it sends for
// the controller to sum leaves with its tag and a right checksum.
TEST(etsec_vlan_features, a_vlan_device_inherits_checksums_and_scatter_gather)
{
    rig r;
    r.start("ethernet@81000");
    ASSERT_NE(r.ndev, nullptr) << r.log;
    net_device* dev = r.ndev;
    ASSERT_EQ(r.open(), 0);
    const netdev_features_t inherited = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_HIGHDMA;
    EXPECT_EQ(dev->vlan_features & inherited, inherited);
    net_device* v = make_vlan_on(dev, 9);
    EXPECT_TRUE(v->features & NETIF_F_SG);
    EXPECT_TRUE(v->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM));

    // IPv4 and UDP, 10.5.5.9:7000 to 10.5.5.2:5000, 32 bytes of data, the
    // UDP sum left to the device.
    bytes pkt = {0x45, 0, 0, 60, 0, 1, 0, 0, 64, 17, 0, 0, 10, 5, 5, 9, 10, 5, 5, 2,
                 0x1b, 0x58, 0x13, 0x88, 0, 40, 0, 0};
    for (int i = 0; i < 32; i++)
        pkt.push_back(u8(i * 3));
    u32 ipsum = 0;
    for (size_t i = 0; i < 20; i += 2)
        ipsum += u32(pkt[i] << 8 | pkt[i + 1]);
    while (ipsum >> 16)
        ipsum = (ipsum & 0xffff) + (ipsum >> 16);
    pkt[10] = u8(~ipsum >> 8), pkt[11] = u8(~ipsum);
    // The pseudo-header sum in the checksum field, as UDP leaves it.
    u32 pseudo = 0x0a05 + 0x0509 + 0x0a05 + 0x0502 + 17 + 40;
    while (pseudo >> 16)
        pseudo = (pseudo & 0xffff) + (pseudo >> 16);
    pkt[26] = u8(pseudo >> 8), pkt[27] = u8(pseudo);
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 96);
    std::memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 20);
    skb->dev = v;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = u16(skb_headroom(skb) + 20);
    skb->csum_offset = 6;
    const u8 peer[6] = {0x02, 0, 0, 0, 0, 0x99};
    ASSERT_GT(v->header_ops->create(skb, v, ETH_P_IP, peer, nullptr, skb->len), 0);
    r.wire.clear();
    EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    host_etsec_run_tx(r.m.get());
    pump();
    ASSERT_EQ(r.wire.size(), 1u);
    const bytes& out = r.wire[0];
    ASSERT_GE(out.size(), 18u + pkt.size());
    EXPECT_EQ(out[12], 0x81);
    EXPECT_EQ(out[15], 9);
    EXPECT_EQ(udp4_sum(out.data() + 18, pkt.size()), 0xffff);

    rtnl_lock();
    unregister_vlan_dev(v, nullptr);
    rtnl_unlock();
    r.close();
}

INSTANTIATE_TEST_SUITE_P(etsec, etsec_vlan, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "tag_extraction" : "no_tag_extraction"; });

}  // namespace
}  // namespace gfartest
