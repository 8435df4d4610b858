// The receive core's and the transmit path's tables on the eTSEC: frames
// come from the controller model's wire through the driver's receive ring,
// interrupt and NAPI poll, and leave through its transmit ring to the
// model's wire, completed by its transmit interrupt.
//
// Cases of the test NIC left out here:
// - the wire length of GSO frames: the case needs a device that takes GSO
//   frames whole, and the eTSEC has no segmentation offload;
// - queue selection: the table needs four transmit queues and traffic
//   classes over them, an eTSEC has one queue per interrupt group (at most
//   two);
// - the more hint: the test NIC records it per frame, the eTSEC driver does
//   not read it.
#include "gianfar_support.h"

#include "net/datapath/receive_table.h"
#include "net/datapath/transmit_table.h"

namespace gfartest {
namespace {

// An eTSEC of the fixture tree as a kind of the shared tables. Two may be
// alive at once (the tables' two-device cases), on different nodes, both
// with fixed links. The model holds transmitted frames until the test
// completes them, as the test NIC's ring does. Without rx_offloads the
// controller neither extracts VLAN tags nor checks checksums, so tags reach
// the core in the frame.
template <bool rx_offloads> struct etsec_kind {
    static constexpr const char* variant = rx_offloads ? "offloads" : "no_offloads";
    static constexpr const char* NODES[2] = {"ethernet@81000", "ethernet@88000"};
    rig r;
    net_device* dev = nullptr;
    int slot = -1;

    static bool& in_use(int i)
    {
        static bool used[2];
        return used[i];
    }

    explicit etsec_kind(dptest::nic_options o = {})
    {
        slot = in_use(0) ? 1 : 0;
        EXPECT_FALSE(in_use(slot)) << "at most two eTSECs at once";
        in_use(slot) = true;
        r.start(NODES[slot]);
        EXPECT_NE(r.ndev, nullptr) << r.log;
        dev = r.ndev;
        if (!dev)
            return;
        r.m->tx_hold = true;
        if (!rx_offloads) {
            rtnl_lock();
            dev->wanted_features &= ~(NETIF_F_HW_VLAN_CTAG_RX | NETIF_F_RXCSUM);
            netdev_update_features(dev);
            rtnl_unlock();
            EXPECT_FALSE(dev->features & NETIF_F_HW_VLAN_CTAG_RX);
        }
        if (o.queueless) {
            dev->tx_queue_len = 0;
            dev->priv_flags |= IFF_NO_QUEUE;
        }
        else if (o.tx_queue_len)
            dev->tx_queue_len = o.tx_queue_len;
        if (o.tx_ring)
            for (unsigned i = 0; i < r.priv->num_tx_queues; i++)
                r.priv->tx_queue[i]->tx_ring_size = u16(o.tx_ring);
        if (o.open)
            open();
    }
    etsec_kind(const etsec_kind&) = delete;
    ~etsec_kind()
    {
        if (dev) {
            // What the model still holds leaves before the device goes down.
            r.m->tx_hold = false;
            host_etsec_run_tx(r.m.get());
            pump();
        }
        r.close();
        in_use(slot) = false;
    }
    net_device* operator->() const { return dev; }
    void open()
    {
        EXPECT_EQ(r.open(), 0);
        EXPECT_TRUE(netif_carrier_ok(dev)) << "the fixed link is up";
    }
    dptest::bytes addr() const { return dptest::bytes(dev->dev_addr, dev->dev_addr + 6); }
    dptest::rx_result receive(const dptest::bytes& frame)
    {
        host_etsec_receive(r.m.get(), frame.data(), frame.size());
        pump();
        return {};
    }
    size_t accepted() const
    {
        size_t n = 0;
        for (unsigned i = 0; i < r.priv->num_tx_queues; i++)
            n += size_t(r.priv->tx_queue[i]->tx_packets);
        return n;
    }
    std::vector<dptest::bytes>& wire() { return r.wire; }
    // Sends what the ring holds now; frames the wake-up queues wait for the
    // next call.
    void complete_tx()
    {
        r.m->tx_hold = false;
        host_etsec_run_tx(r.m.get());
        r.m->tx_hold = true;
        pump();
        dptest::drain();
    }
    void set_carrier(bool on)
    {
        if (on)
            netif_carrier_on(dev);
        else
            netif_carrier_off(dev);
    }
    // Fills the held ring up to n + 1 free descriptors: n single-buffer
    // frames fit, and leave one descriptor, too few for two buffers.
    void busy_after(unsigned n)
    {
        gfar_txq* q = r.priv->tx_queue[0];
        uint8_t tag = 0;
        while (q->num_txbdfree > n + 1)
            ASSERT_EQ(__dev_direct_xmit(dptest::transmit_cases::small_frame(dev, tag++), 0), NETDEV_TX_OK);
    }
};

}  // namespace
}  // namespace gfartest

// Names the instances after the variant instead of a number.
struct variant_name {
    template <typename K> static std::string GetName(int) { return K::variant; }
};

using etsec_receive_kinds = ::testing::Types<gfartest::etsec_kind<true>, gfartest::etsec_kind<false>>;
using etsec_transmit_kinds = ::testing::Types<gfartest::etsec_kind<true>>;
INSTANTIATE_TYPED_TEST_SUITE_P(etsec, receive_table, etsec_receive_kinds, variant_name);
INSTANTIATE_TYPED_TEST_SUITE_P(etsec, transmit_table, etsec_transmit_kinds, variant_name);
