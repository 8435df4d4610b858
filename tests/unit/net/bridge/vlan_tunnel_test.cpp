// VLAN tunnel mapping on a port with vlan_tunnel: the map's checks,
// untagged frames with tunnel metadata classified by tunnel id, frames of
// a mapped VLAN leaving untagged with the VLAN's metadata, the backup
// next hop, and mappings that go with their VLAN.
#include <orvek/dst_metadata.h>
#include <orvek/if_vlan.h>

#include "bridge_support.h"
#include "vlan_port_support.h"

namespace brtest {
namespace {

using orvek::u16;

bytes tagged(const bytes& dst, const bytes& src, u16 vid, const bytes& payload)
{
    bytes f(dst);
    f.insert(f.end(), src.begin(), src.end());
    f.insert(f.end(), {0x81, 0x00, uint8_t(vid >> 8), uint8_t(vid)});
    f.insert(f.end(), {0x88, 0xb5});
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// A frame received on the tunnel device with IP-tunnel metadata, as a
// metadata-based tunnel hands it in.
void receive_with_tunnel_id(port_nic& n, const bytes& frame, u64 id)
{
    sk_buff* skb = dptest::rx_skb(n.dev, frame);
    metadata_dst* md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
    ASSERT_NE(md, nullptr);
    md->u.tun_info.key.tun_id = cpu_to_be64(id);
    skb_dst_set(skb, &md->dst);
    dptest::in_bh([&] { return netif_receive_skb(skb); });
    dptest::drain();
}

// The tunnel metadata of the frames a port's driver holds, and their bytes.
struct sent {
    bytes frame;
    bool has_info = false;
    u64 tun_id = 0;
    u32 nhid = 0;
    u8 mode = 0;
};
// The frames the driver holds, with their metadata, in order; the bridge's
// own membership reports are passed over. Completing held frames lets
// queued ones reach the driver, so this completes until none are left.
std::vector<sent> held(port_nic& n)
{
    std::vector<sent> out;
    for (;;) {
        bool any = false;
        for (auto& q : test_nic::data(n.dev).tx_ring) {
            for (sk_buff* skb : q) {
                any = true;
                sent s;
                s.frame.assign(skb->data, skb->data + skb->len);
                if (is_all_snoopers_report(s.frame))
                    continue;
                if (const ip_tunnel_info* info = skb_tunnel_info(skb)) {
                    s.has_info = true;
                    s.tun_id = be64_to_cpu(info->key.tun_id);
                    s.nhid = info->key.nhid;
                    s.mode = info->mode;
                }
                out.push_back(s);
            }
        }
        if (!any)
            break;
        for (unsigned q = 0; q < n.dev->num_tx_queues; q++)
            test_nic::complete_tx(n.dev, q);
        dptest::drain();
    }
    n.wire().clear();
    return out;
}

struct tunnel_rig {
    bridge b;
    port_nic tun{1}, acc{2};
    net_bridge_port* tp;
    tunnel_rig()
    {
        EXPECT_EQ(b.add(tun), 0);
        EXPECT_EQ(b.add(acc), 0);
        tp = b.port(tun);
        tp->flags |= BR_VLAN_TUNNEL;
        // Like a metadata-based tunnel, the device reads the route itself.
        tun.dev->priv_flags &= ~IFF_XMIT_DST_RELEASE;
        {
            rtnl lock;
            EXPECT_EQ(br_vlan_filter_toggle(b.br, 1, nullptr), 0);
        }
        for (u16 vid : {10, 11, 5}) {
            EXPECT_EQ(port_add(tp, vid, 0), 0);
            EXPECT_EQ(port_add(b.port(acc), vid, 0), 0);
        }
        tun.take();
        acc.take();
    }
};

TEST(bridge_vlan_tunnel, the_map_is_one_to_one)
{
    tunnel_rig r;
    rtnl lock;
    EXPECT_EQ(nbp_vlan_tunnel_info_add(r.tp, 10, 1000), 0);
    EXPECT_EQ(nbp_vlan_tunnel_info_add(r.tp, 10, 1001), -EEXIST) << "mapped already";
    EXPECT_EQ(nbp_vlan_tunnel_info_add(r.tp, 11, 1000), -EEXIST) << "the id is VLAN 10's";
    EXPECT_EQ(br_vlan_find(nbp_vlan_group(r.tp), 11)->tinfo.tunnel_dst, nullptr);
    EXPECT_EQ(nbp_vlan_tunnel_info_add(r.tp, 12, 1002), -EINVAL) << "no such VLAN";
    EXPECT_EQ(nbp_vlan_tunnel_info_delete(r.tp, 12), -ENOENT);
    EXPECT_EQ(nbp_vlan_tunnel_info_delete(r.tp, 11), 0) << "unmapped";
    EXPECT_EQ(nbp_vlan_tunnel_info_add(r.tp, 11, 1001), 0);
    nbp_vlan_tunnel_info_flush(r.tp);
    EXPECT_EQ(nbp_vlan_tunnel_info_add(r.tp, 11, 1000), 0) << "the flush freed the id";
}

TEST(bridge_vlan_tunnel, ingress_by_id_and_egress_untagged_with_the_id)
{
    tunnel_rig r;
    {
        rtnl lock;
        ASSERT_EQ(nbp_vlan_tunnel_info_add(r.tp, 10, 1000), 0);
    }
    const bytes payload = dptest::payload_of(50);
    // Untagged with id 1000: VLAN 10.
    r.tun.receive(eth_frame(broadcast_mac, host_mac(1), 0x88b5, payload));  // no metadata: PVID 1
    auto got = held(r.acc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, eth_frame(broadcast_mac, host_mac(1), 0x88b5, payload));
    receive_with_tunnel_id(r.tun, eth_frame(broadcast_mac, host_mac(1), 0x88b5, payload), 1000);
    got = held(r.acc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, tagged(broadcast_mac, host_mac(1), 10, payload));
    EXPECT_FALSE(got[0].has_info) << "the tunnel route was dropped";
    // An unknown id: untagged, PVID 1.
    receive_with_tunnel_id(r.tun, eth_frame(broadcast_mac, host_mac(1), 0x88b5, payload), 999);
    got = held(r.acc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, eth_frame(broadcast_mac, host_mac(1), 0x88b5, payload));
    // A frame tagged in its bytes keeps its tag.
    receive_with_tunnel_id(r.tun, tagged(broadcast_mac, host_mac(1), 5, payload), 1000);
    got = held(r.acc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, tagged(broadcast_mac, host_mac(1), 5, payload));

    // Egress: VLAN 10 leaves the tunnel port untagged with id 1000 (low
    // half of the key), VLAN 11 (unmapped) tagged and without metadata.
    r.acc.receive(tagged(broadcast_mac, host_mac(2), 10, payload));
    got = held(r.tun);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, eth_frame(broadcast_mac, host_mac(2), 0x88b5, payload));
    ASSERT_TRUE(got[0].has_info);
    EXPECT_EQ(got[0].tun_id, 1000u);
    EXPECT_EQ(got[0].mode, IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_BRIDGE);
    EXPECT_EQ(got[0].nhid, 0u);
    r.acc.receive(tagged(broadcast_mac, host_mac(2), 11, payload));
    got = held(r.tun);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, tagged(broadcast_mac, host_mac(2), 11, payload));
    EXPECT_FALSE(got[0].has_info);

    // Deleting VLAN 10 of the port removes its mapping.
    {
        rtnl lock;
        ASSERT_EQ(nbp_vlan_delete(r.tp, 10), 0);
        EXPECT_EQ(nbp_vlan_tunnel_info_add(r.tp, 11, 1000), 0) << "the id is free again";
        ASSERT_EQ(nbp_vlan_tunnel_info_delete(r.tp, 11), 0);
    }
    receive_with_tunnel_id(r.tun, eth_frame(broadcast_mac, host_mac(1), 0x88b5, payload), 1000);
    got = held(r.acc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, eth_frame(broadcast_mac, host_mac(1), 0x88b5, payload)) << "no longer classified";
}

TEST(bridge_vlan_tunnel, a_frame_redirected_to_a_backup_tunnel_port_takes_the_backup_next_hop)
{
    tunnel_rig r;
    port_nic p3(3);
    ASSERT_EQ(r.b.add(p3), 0);
    net_bridge_port* bp = r.b.port(p3);
    ASSERT_EQ(port_add(bp, 10, 0), 0);
    {
        rtnl lock;
        ASSERT_EQ(nbp_vlan_tunnel_info_add(r.tp, 10, 1000), 0);
        ASSERT_EQ(nbp_backup_change(bp, r.tun.dev), 0);
    }
    bp->backup_nhid = 7;
    const bytes payload = dptest::payload_of(50);
    p3.receive(tagged(broadcast_mac, host_mac(3), 10, payload));  // host 3 behind port 3
    r.tun.take();
    r.acc.take();
    test_nic::set_carrier(p3.dev, false);
    sleep_ticks(2 * HZ);
    r.acc.receive(tagged(host_mac(3), host_mac(2), 10, payload));
    EXPECT_TRUE(p3.take().empty());
    auto got = held(r.tun);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, eth_frame(host_mac(3), host_mac(2), 0x88b5, payload));
    ASSERT_TRUE(got[0].has_info);
    EXPECT_EQ(got[0].tun_id, 1000u);
    EXPECT_EQ(got[0].nhid, 7u);
    {
        rtnl lock;
        ASSERT_EQ(nbp_backup_change(bp, nullptr), 0);
    }
}

}  // namespace
}  // namespace brtest
