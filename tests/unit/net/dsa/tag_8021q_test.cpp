// tag_8021q: the VID encoding, and frames built by scapy with a tag of
// priority 5 and VID 0xCC5 (in the data or offloaded) taken apart by the
// receive step, and put together again by the transmit step.
#include <gtest/gtest.h>

#include "dsa_rig.h"
#define FAULT_INJECT_NO_WRAPS
#include "lib/fault_inject.h"
#include "support/python_oracle.h"

#include <orvek/dsa_8021q.h>
#include <orvek/if_vlan.h>

using namespace orvek;
using namespace dsatest;

namespace {

// Two hex digits make one byte, so "0a1f" becomes {0x0a, 0x1f}. An odd last digit is dropped by
// the division, and an empty string gives an empty frame.
bytes from_hex(const std::string& hex)
{
    bytes b(hex.size() / 2);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = u8(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return b;
}

struct scapy_frames {
    bytes tagged, untagged;
    scapy_frames()
    {
        auto out = testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_DSA_FIXTURES "/make_8021q.py",
                                              {"tagged", "untagged"});
        // A failed expectation does not end the test, and on a wrong count both frames stay empty,
        // which is why the receive test asserts on them before going on.
        EXPECT_EQ(out.size(), 2u);
        if (out.size() == 2) {
            tagged = from_hex(out[0]);
            untagged = from_hex(out[1]);
        }
    }
};

sk_buff* frame_skb(const bytes& f, net_device* dev)
{
    sk_buff* skb = alloc_skb(unsigned(f.size()) + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb->dev = dev;
    return skb;
}

}  // namespace

TEST(DsaTag8021q, VidsEncodeSwitchPortAndBridge)
{
    dsa_switch ds{};
    ds.index = 2;
    dsa_port dp{};
    dp.ds = &ds;
    dp.index = 5;
    // 0xC85 is 0xC00, the two bits that mark such a VID, plus switch 2 << 6 (0x80), plus port 5.
    EXPECT_EQ(dsa_tag_8021q_standalone_vid(&dp), 0xC85);
    // The bridge number is split over two fields: 5 is binary 101, its top bit lands in bit 9
    // (0x200) and its low bits 01 in bits 5 and 4 (0x10), which with 0xC00 gives 0xE10.
    EXPECT_EQ(dsa_tag_8021q_bridge_vid(5), 0xE10);
    EXPECT_EQ(dsa_8021q_rx_switch_id(0xC85), 2);
    EXPECT_EQ(dsa_8021q_rx_source_port(0xC85), 5);
    // 0x800 has just one of the two marker bits, and both are needed.
    EXPECT_FALSE(vid_is_dsa_8021q(0x800));
    EXPECT_TRUE(vid_is_dsa_8021q(0xC00));
    for (unsigned n = 1; n < 8; n++)
        EXPECT_TRUE(vid_is_dsa_8021q(dsa_tag_8021q_bridge_vid(n))) << n;
}

TEST(DsaTag8021q, ReceiveTakesTheTagOffInlineOrOffloaded)
{
    rig r;
    scapy_frames f;
    ASSERT_FALSE(f.tagged.empty());
    net_device* nic = r.user[1];
    for (bool offloaded : {false, true}) {
        SCOPED_TRACE(offloaded ? "offloaded" : "inline");
        sk_buff* skb = frame_skb(offloaded ? f.untagged : f.tagged, nic);
        skb->protocol = eth_type_trans(skb, nic);
        if (offloaded)
            __vlan_hwaccel_put_tag(skb, cpu_to_be16(ETH_P_8021Q), u16(5 << VLAN_PRIO_SHIFT | 0xCC5));
        skb->ip_summed = CHECKSUM_COMPLETE;
        // eth_type_trans has pulled 14 bytes, so for the inline frame this sum still counts the
        // last four tag bytes' worth of data that removal shifts out, and the receive step has to
        // correct it.
        skb->csum = csum_partial(skb->data, int(skb->len), 0);
        // Starting from -1 shows that the bridge number 0 was really written. The VID 0xCC5 is
        // 0xC00 + (3 << 6) + 5, hence switch 3 and port 5.
        int port = -1, sw = -1, vbid = -1;
        dsa_8021q_rcv(skb, &port, &sw, &vbid);
        EXPECT_EQ(port, 5);
        EXPECT_EQ(sw, 3);
        EXPECT_EQ(vbid, 0);
        EXPECT_EQ(skb->priority, 5u);
        EXPECT_FALSE(skb_vlan_tag_present(skb));
        bytes out(skb->len + ETH_HLEN);
        std::memcpy(out.data(), skb->data - ETH_HLEN, out.size());
        EXPECT_EQ(out, f.untagged);
        // The sums are folded to 16 bits first, because two 32-bit partial sums can differ and
        // still stand for the same checksum.
        EXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(skb->data, int(skb->len), 0)));
        kfree_skb(skb);
    }
}

TEST(DsaTag8021q, TransmitPushesTheTagAfterTheAddressesEvenWithoutHeadRoom)
{
    rig r;
    scapy_frames f;
    for (unsigned headroom : {32u, 0u}) {
        sk_buff* skb = alloc_skb(unsigned(f.untagged.size()) + 64, GFP_KERNEL);
        // With no head room the spare 64 bytes all lie behind the frame, so pushing the tag has to
        // enlarge the head of the buffer.
        skb_reserve(skb, int(headroom));
        std::memcpy(skb_put(skb, unsigned(f.untagged.size())), f.untagged.data(), f.untagged.size());
        skb = dsa_8021q_xmit(skb, r.user[1], ETH_P_8021Q, u16(5 << VLAN_PRIO_SHIFT | 0xCC5));
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(bytes(skb->data, skb->data + skb->len), f.tagged) << headroom;
        kfree_skb(skb);
    }
}

// A tagger built on the transmit step drops a frame it cannot make room
// for; the user device's transmit frees it, once.
TEST(DsaTag8021q, ATransmitWithoutRoomLeavesTheFrameToTheUserDevice)
{
    rig r;
    scapy_frames f;
    dsa_slave_priv* p = dsa_slave_priv_of(r.user[1]);
    p->xmit = [](sk_buff* skb, net_device* dev) { return dsa_8021q_xmit(skb, dev, ETH_P_8021Q, 0xCC1); };
    // Nothing is reserved in front of the frame, so the push has to allocate, and that is what the
    // fault scope below refuses.
    sk_buff* skb = alloc_skb(unsigned(f.untagged.size()), GFP_KERNEL);
    std::memcpy(skb_put(skb, unsigned(f.untagged.size())), f.untagged.data(), f.untagged.size());
    skb->dev = r.user[1];
    {
        fault::scope fail;
        local_bh_disable();
        // The result is NETDEV_TX_OK although the frame is dropped: the device has consumed it, so
        // the test must not touch or free skb afterwards.
        EXPECT_EQ(r.user[1]->netdev_ops->ndo_start_xmit(skb, r.user[1]), NETDEV_TX_OK);
        local_bh_enable();
    }
    // Without a refused allocation the drop path would not have been exercised at all.
    EXPECT_GT(fault::refused, 0);
}

TEST(DsaTag8021q, BridgeNumberFindsAForwardingPortOfThatBridge)
{
    rig r;
    dsa_bridge br{};
    br.num = 3;
    r.ports[2].bridge = &br;
    // Port 2 comes first by index and belongs to the same bridge, so a search that ignored the
    // state would return it.
    r.ports[2].stp_state = 1;  // listening
    r.ports[4].bridge = &br;
    r.ports[4].stp_state = 3;  // forwarding
    EXPECT_EQ(dsa_tag_8021q_find_port_by_vbid(r.conduit, 3), r.user[4]);
    EXPECT_EQ(dsa_tag_8021q_find_port_by_vbid(r.conduit, 2), nullptr);
    // Learning is accepted as well as forwarding; listening is not.
    r.ports[4].stp_state = 2;  // learning
    EXPECT_EQ(dsa_tag_8021q_find_port_by_vbid(r.conduit, 3), r.user[4]);
    // br is destroyed before r, since locals go in reverse order, so the ports must not keep
    // pointing at it.
    r.ports[2].bridge = r.ports[4].bridge = nullptr;
}
