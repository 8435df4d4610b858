// Frame input on the frames scapy builds: which ports send each one and
// whether the host receives it, with STP off and on, and with the
// group-forward masks.
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "bridge_support.h"

namespace brtest {
namespace {

struct rig3 {
    bridge b;
    port_nic p1{1}, p2{2}, p3{3};
    explicit rig3(bool stp)
    {
        if (stp) {
            rtnl lock;
            // The ports stay listening: only BPDUs are taken.
            br_stp_set_enabled(b.br, 1, nullptr);
        }
        EXPECT_EQ(b.add(p1), 0);
        EXPECT_EQ(b.add(p2), 0);
        EXPECT_EQ(b.add(p3), 0);
        // The hosts behind ports 2 and 3 are known.
        p2.receive(eth_frame(broadcast_mac, host_mac(2), 0x88b5, dptest::payload_of(46)));
        p3.receive(eth_frame(broadcast_mac, host_mac(3), 0x88b5, dptest::payload_of(46)));
        take();
    }
    void take()
    {
        p1.take();
        p2.take();
        p3.take();
    }
    std::set<int> sent_data(const bytes& f)
    {
        std::set<int> s;
        int n = 1;
        for (port_nic* p : {&p1, &p2, &p3}) {
            for (auto& w : p->take())
                if (w == f)
                    s.insert(n);
            n++;
        }
        return s;
    }
};

TEST(bridge_input, scapy_frames_take_the_documented_roads)
{
    auto frames = load_frames();
    // The multicast tests add their own frames to the same file.
    ASSERT_GE(frames.size(), 14u);
    struct {
        const char* frame;
        bool stp;
        std::set<int> ports;
        int host;
    } cases[] = {
        {"arp_request", false, {2, 3}, 1},
        {"arp_reply", false, {}, 0},  // to host 1, learned on port 1 itself: not sent back
        {"udp_unicast", false, {2}, 0},
        {"udp_multicast", false, {2, 3}, 1},
        {"dhcp_broadcast", false, {2, 3}, 1},
        {"config_bpdu", false, {2, 3}, 1},  // with STP off a BPDU is multicast data
        {"config_bpdu", true, {}, 0},
        {"tcn_bpdu", true, {}, 0},
        {"rstp_bpdu", true, {}, 0},
        {"pause", false, {}, 0},
        {"lldp", false, {}, 0},
        {"multicast_source", false, {}, 0},
        {"zero_source", false, {}, 0},
        {"to_bridge_port", false, {}, 1},
        {"tagged", false, {}, 0},  // to host 1, behind the ingress port
    };
    for (auto& c : cases) {
        rig3 r(c.stp);
        // Host 1 is behind port 1, where the frames arrive.
        r.p1.receive(eth_frame(broadcast_mac, host_mac(1), 0x88b5, dptest::payload_of(46)));
        r.take();
        const u64 before = r.b.rx_packets();
        const bytes& f = frames.at(c.frame);
        r.p1.receive(f);
        EXPECT_EQ(r.sent_data(f), c.ports) << c.frame << (c.stp ? " with STP" : "");
        EXPECT_EQ(int(r.b.rx_packets() - before), c.host) << c.frame;
    }
}

TEST(bridge_input, a_valid_bpdu_with_stp_on_reaches_the_stp_receiver)
{
    auto frames = load_frames();
    rig3 r(true);
    r.p1.receive(frames.at("config_bpdu"));
    EXPECT_EQ(r.b.port(r.p1)->stp_xstats.rx_bpdu, 1u);
    EXPECT_FALSE(br_is_root_bridge(r.b.br)) << "priority 4096 beats 32768";
    EXPECT_EQ(r.b.br->root_port, r.b.port(r.p1)->port_no);
    r.p1.receive(frames.at("rstp_bpdu"));
    EXPECT_EQ(r.b.port(r.p1)->stp_xstats.rx_bpdu, 1u) << "version 2 is not ours";
    r.b.port(r.p2)->flags |= BR_BPDU_FILTER;
    r.p2.receive(frames.at("config_bpdu"));
    EXPECT_EQ(r.b.port(r.p2)->stp_xstats.rx_bpdu, 0u) << "a bpdu_filter port drops them";
}

TEST(bridge_input, a_frame_to_the_bridge_on_a_learning_port_is_learned_from_and_dropped)
{
    bridge b;
    port_nic p1(1), p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    {
        spin_bh_guard g(&b.br->lock);
        br_set_state(b.port(p1), BR_STATE_LEARNING);
    }
    p2.take();
    const u64 before = b.rx_packets();
    bytes f = eth_frame(bytes(b.dev->dev_addr, b.dev->dev_addr + 6), host_mac(1), 0x88b5, dptest::payload_of(46));
    p1.receive(f);
    EXPECT_EQ(b.rx_packets(), before);
    EXPECT_TRUE(p2.take().empty());
    rcu_read_guard g;
    EXPECT_NE(br_fdb_find_rcu(b.br, host_mac(1).data(), 0), nullptr);
}

TEST(bridge_input, a_promiscuous_bridge_also_receives_forwarded_unicast)
{
    bridge b;
    port_nic p1(1), p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    p2.receive(eth_frame(broadcast_mac, host_mac(2), 0x88b5, dptest::payload_of(46)));
    {
        rtnl lock;
        ASSERT_EQ(dev_set_promiscuity(b.dev, 1), 0);
    }
    p2.take();
    const u64 before = b.rx_packets();
    bytes f = eth_frame(host_mac(2), host_mac(1), 0x88b5, dptest::payload_of(46));
    p1.receive(f);
    EXPECT_EQ(p2.take().size(), 1u);
    EXPECT_EQ(b.rx_packets(), before + 1);
    rtnl lock;
    dev_set_promiscuity(b.dev, -1);
}

}  // namespace
}  // namespace brtest
