// Shared helpers of the bridge tests: bridges made as the ioctls make them,
// test NICs as their ports (each with its own address, open, with carrier),
// frames injected on a port as its driver would, and the wire of each port.
#pragma once

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "br_private.h"
#include "net/datapath/datapath_common.h"
#include "test_nic.h"

#include <orvek/net_namespace.h>
#include <orvek/timer.h>

namespace brtest {

using namespace orvek;
using dptest::bytes;
using dptest::eth_frame;
using dptest::rtnl;

inline bytes host_mac(uint8_t n) { return {0x02, 0x00, 0x5e, 0x10, 0x00, n}; }
inline bytes port_mac(uint8_t n) { return {0x02, 0xaa, 0x00, 0x00, 0x00, n}; }
const bytes broadcast_mac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A test NIC with a data path, address port_mac(n), registered and open with
// carrier; unregistered at the end of the scope.
struct port_nic {
    net_device* dev = nullptr;
    port_nic(uint8_t n, bool unicast_filter = true)
    {
        std::string name = "tp" + std::to_string(n);
        dev = test_nic::alloc(test_nic::options{.name = name.c_str(), .unicast_filter = unicast_filter,
                                                .data = true});
        bytes a = port_mac(n);
        eth_hw_addr_set(dev, a.data());
        dev->flags |= IFF_BROADCAST | IFF_MULTICAST;
        dev->header_ops = &eth_header_ops;  // an Ethernet NIC builds its link header
        EXPECT_EQ(register_netdev(dev), 0);
        test_nic::set_carrier(dev, true);
        rtnl lock;
        EXPECT_EQ(dev_open(dev, nullptr), 0);
    }
    port_nic(const port_nic&) = delete;
    ~port_nic()
    {
        unregister_netdev(dev);
        free_netdev(dev);
    }
    std::vector<bytes>& wire() { return test_nic::data(dev).wire; }
    // Frames sent since the last take, completed and cleared.
    std::vector<bytes> take()
    {
        for (unsigned q = 0; q < dev->num_tx_queues; q++)
            test_nic::complete_tx(dev, q);
        std::vector<bytes> w;
        w.swap(wire());
        return w;
    }
    void receive(const bytes& frame)
    {
        sk_buff* skb = dptest::rx_skb(dev, frame);
        dptest::in_bh([&] { return netif_receive_skb(skb); });
        dptest::drain();
    }
};

// A bridge made by name; deleted at the end of the scope.
struct bridge {
    net_device* dev = nullptr;
    net_bridge* br = nullptr;
    explicit bridge(const char* name = "br%d", bool up = true)
    {
        rtnl lock;
        EXPECT_EQ(br_add_bridge(&init_net, name), 0);
        // The newest device of the namespace is the bridge.
        for_each_netdev(&init_net, d) {
            if (netif_is_bridge_master(d)) {
                dev = d;
            }
        }
        br = static_cast<net_bridge*>(netdev_priv(dev));
        if (up) {
            EXPECT_EQ(dev_open(dev, nullptr), 0);
        }
    }
    bridge(const bridge&) = delete;
    ~bridge()
    {
        rtnl lock;
        if (dev->flags & IFF_UP)
            dev_close(dev);
        EXPECT_EQ(br_del_bridge(&init_net, dev->name), 0);
    }
    int add(port_nic& p)
    {
        rtnl lock;
        return br_add_if(br, p.dev, nullptr);
    }
    int del(port_nic& p)
    {
        rtnl lock;
        return br_del_if(br, p.dev);
    }
    net_bridge_port* port(port_nic& p) { return br_port_get_rtnl(p.dev); }
    u64 rx_packets()
    {
        rtnl_link_stats64 s{};
        dev_get_tstats64(dev, &s);
        return s.rx_packets;
    }
};

// Lets virtual time pass (the caller is a task), in steps short enough for
// the timer wheel to keep them exact.
inline void sleep_ticks(unsigned long ticks)
{
    const unsigned long end = jiffies + ticks;
    while (time_before(jiffies, end)) {
        schedule_timeout_uninterruptible(long(min(end - jiffies, 50ul)));
        dptest::drain();
    }
}

// The frames scapy built for the tests, by name.
inline std::map<std::string, bytes> load_frames()
{
    std::map<std::string, bytes> out;
    std::ifstream in(ORVEK_BRIDGE_FRAMES);
    std::string name, hex;
    while (in >> name >> hex) {
        bytes b;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        out[name] = b;
    }
    return out;
}

}  // namespace brtest
