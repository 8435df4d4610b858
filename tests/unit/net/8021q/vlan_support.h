// Shared helpers of the VLAN tests: an Ethernet real device that records
// its VLAN filter calls and the frames it sends (and can refuse a VID), and
// VLAN devices made on it as the configuration interfaces make them.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/etherdevice.h>
#include <orvek/if_vlan.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

#include "vlan.h"

namespace vlantest {

using namespace orvek;

// The customer tag's protocol in wire order.
inline const be16 CTAG = cpu_to_be16(ETH_P_8021Q);

// One frame the real device was handed: its bytes and its out-of-band tag.
struct sent_frame {
    std::vector<u8> bytes;
    u32 vlan_all;
    be16 vlan_proto;
    u16 vlan_tci;
    u32 priority;
};

// The real device's private state.
struct real_state {
    std::vector<std::string> calls;  // "add 8100/5", "kill 88a8/7"
    int fail_add_vid = -1;           // the VID whose add fails
    int fail_kill_vid = -1;
    int fail_err = -EIO;
    std::vector<sent_frame> sent;
};

inline real_state& rstate(net_device* dev) { return *static_cast<real_state*>(netdev_priv(dev)); }

inline std::string vid_call(const char* what, be16 proto, u16 vid)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %04x/%u", what, unsigned(be16_to_cpu(proto)), unsigned(vid));
    return buf;
}

inline int real_add_vid(net_device* dev, be16 proto, u16 vid)
{
    real_state& s = rstate(dev);
    s.calls.push_back(vid_call("add", proto, vid));
    return int(vid) == s.fail_add_vid ? s.fail_err : 0;
}
inline int real_kill_vid(net_device* dev, be16 proto, u16 vid)
{
    real_state& s = rstate(dev);
    s.calls.push_back(vid_call("kill", proto, vid));
    return int(vid) == s.fail_kill_vid ? s.fail_err : 0;
}
inline int real_xmit(sk_buff* skb, net_device* dev)
{
    rstate(dev).sent.push_back({std::vector<u8>(skb->data, skb->data + skb->len), skb->vlan_all, skb->vlan_proto,
                                skb->vlan_tci, skb->priority});
    consume_skb(skb);
    return NETDEV_TX_OK;
}
inline int real_open(net_device*) { return 0; }
inline int real_stop(net_device*) { return 0; }
inline void real_rx_mode(net_device*) {}

inline const net_device_ops real_ops = [] {
    net_device_ops o{};
    o.ndo_open = real_open;
    o.ndo_stop = real_stop;
    o.ndo_start_xmit = real_xmit;
    o.ndo_set_rx_mode = real_rx_mode;
    o.ndo_set_mac_address = eth_mac_addr;
    o.ndo_validate_addr = eth_validate_addr;
    o.ndo_vlan_rx_add_vid = real_add_vid;
    o.ndo_vlan_rx_kill_vid = real_kill_vid;
    return o;
}();

constexpr u8 REAL_ADDR[6] = {0x02, 0, 0, 0, 0, 0x01};

// A registered Ethernet device named name with the given features
// ("rx-vlan-filter" and the like), not up. RTNL not held.
inline net_device* add_real(const char* name, netdev_features_t features = 0, struct net* net = &init_net)
{
    net_device* dev = alloc_netdev_mqs(int(sizeof(real_state)), name, NET_NAME_USER, ether_setup, 1, 1);
    EXPECT_NE(dev, nullptr);
    new (netdev_priv(dev)) real_state();
    dev->netdev_ops = &real_ops;
    dev->priv_flags |= IFF_NO_QUEUE | IFF_UNICAST_FLT | IFF_LIVE_ADDR_CHANGE;
    dev->features |= features;
    dev->hw_features |= features;
    dev->vlan_features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_TSO;
    eth_hw_addr_set(dev, REAL_ADDR);
    dev_net_set(dev, net);
    EXPECT_EQ(register_netdev(dev), 0);
    return dev;
}

inline void del_real(net_device* dev)
{
    rstate(dev).~real_state();
    unregister_netdev(dev);
}

// A VLAN device on real with the given protocol, VID and flags, made as
// the ioctl makes one; null with *err set when registration failed. RTNL
// held by the caller.
inline net_device* make_vlan_locked(net_device* real, u16 proto, u16 vid, u16 flags = VLAN_FLAG_REORDER_HDR,
                                    const char* name = nullptr, int* err = nullptr)
{
    std::string n = name ? name : std::string(real->name) + "." + std::to_string(vid);
    net_device* dev = alloc_netdev_mqs(int(sizeof(vlan_dev_priv)), n.c_str(), NET_NAME_USER, vlan_setup, 1, 1);
    dev_net_set(dev, dev_net(real));
    dev->mtu = real->mtu;
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    vlan->vlan_proto = cpu_to_be16(proto);
    vlan->vlan_id = vid;
    vlan->real_dev = real;
    vlan->flags = flags;
    dev->rtnl_link_ops = &vlan_link_ops;
    int e = register_vlan_dev(dev, nullptr);
    if (err)
        *err = e;
    if (e) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

inline net_device* make_vlan(net_device* real, u16 proto, u16 vid, u16 flags = VLAN_FLAG_REORDER_HDR,
                             const char* name = nullptr, int* err = nullptr)
{
    rtnl_lock();
    net_device* dev = make_vlan_locked(real, proto, vid, flags, name, err);
    rtnl_unlock();
    return dev;
}

inline void del_vlan(net_device* dev)
{
    rtnl_lock();
    unregister_vlan_dev(dev, nullptr);
    rtnl_unlock();
}

inline int set_up(net_device* dev, bool up)
{
    rtnl_lock();
    int err = dev_change_flags(dev, up ? dev->flags | IFF_UP : dev->flags & ~IFF_UP, nullptr);
    rtnl_unlock();
    return err;
}

inline std::vector<std::string> take_calls(net_device* dev)
{
    std::vector<std::string> c;
    c.swap(rstate(dev).calls);
    return c;
}

// Holds the RTNL for the scope.
struct rtnl_held {
    rtnl_held() { rtnl_lock(); }
    ~rtnl_held() { rtnl_unlock(); }
};

}  // namespace vlantest
