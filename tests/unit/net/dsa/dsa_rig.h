// A one-switch tree for the tagger tests: switch 0 with seven ports (0 the
// CPU port on a test NIC as conduit, 1 to 5 user ports with user devices,
// 6 unused), the tree's tagger "qca", and a tap on every user device that
// records what it receives.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsa_priv.h"
#include "test_nic.h"
#include "test_phys.h"

#include <orvek/checksum.h>
#include <orvek/device.h>
#include <orvek/etherdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

namespace dsatest {

using namespace orvek;
using bytes = std::vector<uint8_t>;

struct rtnl_held {
    rtnl_held() { rtnl_lock(); }
    ~rtnl_held() { rtnl_unlock(); }
};

// What a user device received: its device and the frame from its
// Ethernet header on.
struct received {
    net_device* dev;
    bytes frame;
    // A complete checksum the frame still carries: whether it covers the
    // data as it is now.
    bool csum_complete;
    bool csum_right;
};

inline std::vector<received> rx_log;

inline int tap_rcv(sk_buff* skb, net_device* dev, packet_type*, net_device*)
{
    bytes b(skb->len + ETH_HLEN);
    std::memcpy(b.data(), skb_mac_header(skb), ETH_HLEN);
    EXPECT_EQ(skb_copy_bits(skb, 0, b.data() + ETH_HLEN, int(skb->len)), 0);
    bool complete = skb->ip_summed == CHECKSUM_COMPLETE;
    bool right = complete && csum_fold(skb->csum) == csum_fold(skb_checksum(skb, 0, int(skb->len), 0));
    rx_log.push_back({dev, b, complete, right});
    kfree_skb(skb);
    return 0;
}

constexpr unsigned NUM_PORTS = 7;
constexpr unsigned CPU_PORT = 0;
constexpr unsigned UNUSED_PORT = 6;

struct rig {
    device swdev{};
    dsa_switch_tree dst{};
    dsa_switch ds{};
    dsa_switch_ops ops{};
    dsa_port ports[NUM_PORTS]{};
    net_device* conduit = nullptr;
    net_device* user[NUM_PORTS]{};
    packet_type taps[NUM_PORTS]{};

    // hook: the conduit is made the CPU port's at once (else the test runs
    // the conduit set-up itself).
    explicit rig(bool hook = true)
    {
        device_initialize(&swdev);
        dev_set_name(&swdev, "switch0");
        ds.dev = &swdev;
        INIT_LIST_HEAD(&dst.ports);
        INIT_LIST_HEAD(&dst.rtable);
        ds.dst = &dst;
        ds.ops = &ops;
        ds.num_ports = NUM_PORTS;
        dst.tag_ops = dsa_tag_driver_get_by_name("qca");
        EXPECT_FALSE(IS_ERR(dst.tag_ops));
        conduit = test_nic::alloc(test_nic::options{.name = "eth%d", .data = true});
        const u8 mac[6] = {0x02, 0xc0, 0, 0, 0, 1};
        eth_hw_addr_set(conduit, mac);
        conduit->header_ops = &eth_header_ops;
        EXPECT_EQ(register_netdev(conduit), 0);
        test_nic::set_carrier(conduit, true);
        for (unsigned i = 0; i < NUM_PORTS; i++) {
            dsa_port& dp = ports[i];
            dp.ds = &ds;
            dp.index = i;
            dp.cpu_dp = &ports[CPU_PORT];
            list_add_tail(&dp.list, &dst.ports);
            if (i == CPU_PORT) {
                dp.type = DSA_PORT_TYPE_CPU;
                dp.netdev = conduit;
                dp.dst = &dst;
                dp.tag_ops = dst.tag_ops;
                dp.rcv = dst.tag_ops->rcv;
            } else if (i == UNUSED_PORT) {
                dp.type = DSA_PORT_TYPE_UNUSED;
            } else {
                dp.type = DSA_PORT_TYPE_USER;
                make_user(dp);
            }
        }
        rtnl_held r;
        EXPECT_EQ(dev_open(conduit, nullptr), 0);
        // Published last, as the conduit set-up does.
        barrier();
        if (hook)
            conduit->dsa_ptr = &ports[CPU_PORT];
        rx_log.clear();
    }

    void make_user(dsa_port& dp)
    {
        net_device* dev = alloc_etherdev(sizeof(dsa_slave_priv));
        std::string name = "lan" + std::to_string(dp.index);
        std::strncpy(dev->name, name.c_str(), sizeof(dev->name) - 1);
        dev->netdev_ops = &dsa_slave_netdev_ops;
        dev->pcpu_stat_type = NETDEV_PCPU_STAT_TSTATS;
        const u8 mac[6] = {0x02, 0xc0, 0, 0, 1, u8(dp.index)};
        eth_hw_addr_set(dev, mac);
        auto* p = dsa_slave_priv_of(dev);
        p->dp = &dp;
        p->xmit = dst.tag_ops->xmit;
        INIT_LIST_HEAD(&p->mall_tc_list);
        EXPECT_EQ(register_netdev(dev), 0);
        EXPECT_EQ(gro_cells_init(&p->gcells, dev), 0);
        {
            rtnl_held r;
            EXPECT_EQ(dev_open(dev, nullptr), 0);
        }
        dp.netdev = dev;
        user[dp.index] = dev;
        packet_type& tap = taps[dp.index];
        tap.type = cpu_to_be16(ETH_P_ALL);
        tap.dev = dev;
        tap.func = tap_rcv;
        dev_add_pack(&tap);
    }

    ~rig()
    {
        conduit->dsa_ptr = nullptr;
        synchronize_net();
        for (unsigned i = 0; i < NUM_PORTS; i++) {
            net_device* dev = user[i];
            if (!dev)
                continue;
            dev_remove_pack(&taps[i]);
            unregister_netdev(dev);
            gro_cells_destroy(&dsa_slave_priv_of(dev)->gcells);
            free_netdev(dev);
        }
        unregister_netdev(conduit);
        free_netdev(conduit);
        dsa_tag_driver_put(dst.tag_ops);
    }

    // A frame arriving on the conduit from the switch, through the
    // conduit's receive ring and the device core.
    void receive(const bytes& frame, test_nic::layout how = test_nic::layout::linear)
    {
        EXPECT_TRUE(test_nic::receive(conduit, 0, frame, how));
        test_nic::run_pending();
    }
};

// A frame of the switch's wire: addresses, QCA header, then the rest.
inline bytes tagged(const bytes& untagged, u16 hdr)
{
    bytes b(untagged.begin(), untagged.begin() + 12);
    b.push_back(u8(hdr >> 8));
    b.push_back(u8(hdr));
    b.insert(b.end(), untagged.begin() + 12, untagged.end());
    return b;
}

inline u16 rx_header(unsigned version, unsigned type, unsigned port)
{
    return u16(version << 14 | (type & 0x1f) << 6 | (port & 7));
}

}  // namespace dsatest
