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

// Whether a frame is a membership report (or leave) of the all-snoopers
// groups 224.0.0.106 / ff02::6a, which a bridge with snooping on sends for
// itself while its device runs (IGMPv2/v3, MLDv1/v2; tagged or not).
inline bool is_all_snoopers_report(const bytes& f)
{
    size_t off = 12;
    auto u16at = [&](size_t o) { return o + 1 < f.size() ? unsigned(f[o] << 8 | f[o + 1]) : 0u; };
    unsigned type = u16at(off);
    while (type == 0x8100 || type == 0x88a8) {
        off += 4;
        type = u16at(off);
    }
    off += 2;
    if (type == 0x0800) {
        if (off + 20 > f.size() || f[off + 9] != 2)
            return false;
        const size_t igmp = off + size_t(f[off] & 0xf) * 4;
        if (igmp + 8 > f.size())
            return false;
        static const uint8_t grp[4] = {224, 0, 0, 106};
        if (f[igmp] == 0x16 || f[igmp] == 0x17)
            return !std::memcmp(&f[igmp + 4], grp, 4);
        if (f[igmp] != 0x22)
            return false;
        size_t rec = igmp + 8;
        for (unsigned n = u16at(igmp + 6); n && rec + 8 <= f.size(); n--) {
            if (!std::memcmp(&f[rec + 4], grp, 4))
                return true;
            rec += 8 + size_t(f[rec + 1]) * 4 + size_t(u16at(rec + 2)) * 4;
        }
        return false;
    }
    if (type != 0x86dd || off + 40 > f.size())
        return false;
    size_t icmp = off + 40;
    if (f[off + 6] == 0) {  // hop-by-hop options first
        if (icmp + 8 > f.size() || f[icmp] != 58)
            return false;
        icmp += (size_t(f[icmp + 1]) + 1) * 8;
    } else if (f[off + 6] != 58) {
        return false;
    }
    if (icmp + 24 > f.size())
        return false;
    static const uint8_t grp6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x6a};
    if (f[icmp] == 131 || f[icmp] == 132)
        return !std::memcmp(&f[icmp + 8], grp6, 16);
    if (f[icmp] != 143)
        return false;
    size_t rec = icmp + 8;
    for (unsigned n = u16at(icmp + 6); n && rec + 20 <= f.size(); n--) {
        if (!std::memcmp(&f[rec + 4], grp6, 16))
            return true;
        rec += 20 + size_t(f[rec + 1]) * 4 + size_t(u16at(rec + 2)) * 16;
    }
    return false;
}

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
    // Frames sent since the last take, completed and cleared, without the
    // bridge's own all-snoopers reports (take_all keeps them).
    std::vector<bytes> take()
    {
        std::vector<bytes> w;
        for (bytes& f : take_all())
            if (!is_all_snoopers_report(f))
                w.push_back(std::move(f));
        return w;
    }
    // Completing sent frames lets queued ones go out: take until the wire
    // stays empty.
    std::vector<bytes> take_all()
    {
        std::vector<bytes> w;
        for (;;) {
            for (unsigned q = 0; q < dev->num_tx_queues; q++)
                test_nic::complete_tx(dev, q);
            dptest::drain();
            if (wire().empty())
                return w;
            for (bytes& f : wire())
                w.push_back(std::move(f));
            wire().clear();
        }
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
