// scapy-built 802.1Q, 802.1ad and stacked frames taken by the eTSEC
// controller model, with its tag extraction off and on: each reaches the
// VLAN device of its tags, untagged, at that device's ingress priority for
// the frame's PCP (DEI set or not), as the controller's host.
#include <map>

#include <orvek/host/etsec_model.h>

#include "drivers/net/ethernet/gianfar_support.h"
#include "net/8021q/vlan_frames.h"
#include "net/8021q/vlan_support.h"

namespace vlanwire {
namespace {

using namespace orvek;
using gfartest::pump;

using vlantest::scapy_frame;

const std::map<std::string, scapy_frame>& frames()
{
    static const auto f = vlantest::load_scapy_frames(ORVEK_VLAN_FRAMES);
    return f;
}

// What one device's tap saw: from the MAC header, with the priority and
// packet type.
struct seen {
    std::vector<u8> frame;
    u32 priority;
    unsigned pkt_type;
};

struct tap {
    packet_type pt{};
    std::vector<seen> got;
    explicit tap(net_device* dev)
    {
        pt.type = cpu_to_be16(ETH_P_ALL);
        pt.dev = dev;
        pt.func = record;
        pt.af_packet_priv = this;
        dev_add_pack(&pt);
    }
    ~tap() { dev_remove_pack(&pt); }
    static int record(sk_buff* skb, net_device*, packet_type* pt, net_device*)
    {
        auto* self = static_cast<tap*>(pt->af_packet_priv);
        self->got.push_back(
            {std::vector<u8>(skb_mac_header(skb), skb->data + skb->len), skb->priority, unsigned(skb->pkt_type)});
        kfree_skb(skb);
        return 0;
    }
};

// The frame without its first `tags` tags.
std::vector<u8> untagged(const std::vector<u8>& f, unsigned tags)
{
    std::vector<u8> out(f.begin(), f.begin() + 12);
    out.insert(out.end(), f.begin() + 12 + 4 * tags, f.end());
    return out;
}

struct EtsecVlanReceive : ::testing::TestWithParam<bool> {
    gfartest::rig r;
    net_device *ctag = nullptr, *stag = nullptr, *inner = nullptr;

    void SetUp() override
    {
        r.start("ethernet@81000");
        ASSERT_NE(r.priv, nullptr) << r.log;
        ASSERT_EQ(r.open(), 0);
        pump(1100);
        rtnl_lock();
        if (GetParam())
            r.ndev->wanted_features |= NETIF_F_HW_VLAN_CTAG_RX;
        else
            r.ndev->wanted_features &= ~NETIF_F_HW_VLAN_CTAG_RX;
        netdev_update_features(r.ndev);
        rtnl_unlock();
        pump(20);
        ASSERT_EQ(bool(r.ndev->features & NETIF_F_HW_VLAN_CTAG_RX), GetParam());
        // eth0.5 (802.1Q 5), eth0.s100 (802.1ad 100) and eth0.s100.5 on it;
        // each maps PCP p to a priority of its own.
        ctag = vlantest::make_vlan(r.ndev, ETH_P_8021Q, 5);
        stag = vlantest::make_vlan(r.ndev, ETH_P_8021AD, 100, VLAN_FLAG_REORDER_HDR, "eth0.s100");
        ASSERT_NE(ctag, nullptr);
        ASSERT_NE(stag, nullptr);
        inner = vlantest::make_vlan(stag, ETH_P_8021Q, 5, VLAN_FLAG_REORDER_HDR, "eth0.s100.5");
        ASSERT_NE(inner, nullptr);
        for (u16 pcp = 0; pcp < 8; pcp++) {
            vlan_dev_set_ingress_priority(ctag, 100u + pcp, pcp);
            vlan_dev_set_ingress_priority(stag, 200u + pcp, pcp);
            vlan_dev_set_ingress_priority(inner, 300u + pcp, pcp);
        }
        for (net_device* d : {ctag, stag, inner})
            ASSERT_EQ(vlantest::set_up(d, true), 0);
    }
    void TearDown() override
    {
        for (net_device* d : {inner, stag, ctag})
            if (d)
                vlantest::del_vlan(d);
    }
    // The scapy frame, sent to the controller's address.
    void receive(const scapy_frame& f)
    {
        std::vector<u8> b = f.bytes;
        std::memcpy(b.data(), r.ndev->dev_addr, 6);
        host_etsec_receive(r.m.get(), b.data(), b.size());
        pump(2);
    }
};

TEST_P(EtsecVlanReceive, each_frame_reaches_the_device_of_its_tags_at_its_ingress_priority)
{
    struct row {
        const char* frame;
        int dev;            // 0: eth0.5, 1: eth0.s100, 2: eth0.s100.5
        unsigned tags;      // tags the device's receive takes off
        unsigned priority;  // the device's priority for the PCP that decides
    } rows[] = {
        {"q_pcp0", 0, 1, 100}, {"q_pcp1", 0, 1, 101},    {"q_pcp2", 0, 1, 102},    {"q_pcp3", 0, 1, 103},
        {"q_pcp4", 0, 1, 104}, {"q_pcp5", 0, 1, 105},    {"q_pcp6", 0, 1, 106},    {"q_pcp7", 0, 1, 107},
        {"q_dei", 0, 1, 106},  {"ad_vid100", 1, 1, 204}, {"ad_over_q", 2, 2, 303},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.frame);
        const scapy_frame& f = frames().at(w.frame);
        tap t0(ctag), t1(stag), t2(inner);
        tap* taps[] = {&t0, &t1, &t2};
        receive(f);
        tap& t = *taps[w.dev];
        ASSERT_EQ(t.got.size(), 1u);
        std::vector<u8> expect = untagged(f.bytes, w.tags);
        std::memcpy(expect.data(), r.ndev->dev_addr, 6);
        EXPECT_EQ(t.got[0].frame, expect);
        EXPECT_EQ(t.got[0].priority, w.priority);
        EXPECT_EQ(t.got[0].pkt_type, unsigned(PACKET_HOST));
        // The customer device sees nothing of service-tagged frames; the
        // stacked frame passes the service device on its way in.
        if (w.dev == 1) {
            EXPECT_TRUE(t0.got.empty());
        }
        if (w.dev == 0) {
            EXPECT_TRUE(t1.got.empty() && t2.got.empty());
        }
    }
    rtnl_link_stats64 s{};
    dev_get_stats(ctag, &s);
    EXPECT_EQ(s.rx_packets, 9u);
    dev_get_stats(inner, &s);
    EXPECT_EQ(s.rx_packets, 1u);
}

INSTANTIATE_TEST_SUITE_P(tag_extraction, EtsecVlanReceive, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "on" : "off"; });

}  // namespace
}  // namespace vlanwire
