// An eTSEC controller on an impaired wire, as the kernel's network tests
// put one there: the driver bound to a fixture node of the Ethernet
// controller tests' tree (gianfar_support.h's rig), what the controller
// sends going onto one end of the wire, what arrives at that end written
// into its receive ring, and a tap on every frame the device receives. A
// test that includes this lists the driver's private header directories
// (drivers/net/phy, drivers/net/ethernet/freescale) and boots from that
// tree (orvek_eth_board_dtb).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

#include "drivers/net/ethernet/gianfar_support.h"
#include "support/wire/wire_ends.h"

namespace testsupport {

// A frame through the device's transmit path (the core's queue, the driver,
// the controller model), as a packet socket hands one to the core.
inline void wire_send_raw(orvek::net_device* dev, const std::vector<uint8_t>& f)
{
    using namespace orvek;
    ASSERT_GE(f.size(), 14u);
    sk_buff* skb = alloc_skb(unsigned(f.size() + 64), GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb->dev = dev;
    skb->protocol = cpu_to_be16(u16(f[12] << 8 | f[13]));
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    EXPECT_EQ(dev_queue_xmit(skb), 0);
}

struct etsec_wire_end {
    gfartest::rig r;
    gfartest::rx_tap tap;
    bool tapped = false;

    // Binds the driver to the node's controller on end `side` of the wire
    // and opens the device; promiscuous, so that the tap sees the other
    // end's multicast too. The link comes up about a second of virtual time
    // later.
    void start(const char* node, impaired_wire& wire, int side, bool promiscuous = true)
    {
        r.start(node);
        ASSERT_NE(r.priv, nullptr) << r.log;
        r.peer_ctx = wire.port(side);
        r.on_tx = [](gfartest::rig* rig, const orvek::u8* f, size_t len) {
            impaired_wire::etsec_tx(rig->peer_ctx, f, len);
        };
        wire_attach_etsec(wire, side, r.m.get());
        ASSERT_EQ(r.open(), 0);
        if (promiscuous) {
            orvek::rtnl_lock();
            int err = orvek::dev_set_promiscuity(r.ndev, 1);
            orvek::rtnl_unlock();
            ASSERT_EQ(err, 0);
        }
        tap.attach(r.ndev);
        tapped = true;
    }
    ~etsec_wire_end()
    {
        if (tapped)
            tap.detach();
        r.close();
    }
    // The frames that came from the wire, oldest first (the tap also sees
    // what the device sends).
    std::vector<std::vector<uint8_t>> arrived() const
    {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& f : tap.got)
            if (f.data.size() >= 14 && std::memcmp(&f.data[6], r.ndev->dev_addr, 6) != 0)
                out.push_back(f.data);
        return out;
    }
};

}  // namespace testsupport
