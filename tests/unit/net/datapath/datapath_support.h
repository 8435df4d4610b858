// Shared helpers of the data-path tests: a running test NIC, and (from
// datapath_common.h) Ethernet frames built byte by byte and protocol
// handlers that record what they got.
#pragma once

#include "datapath_common.h"
#include "nic_kind.h"
#include "test_nic.h"

namespace dptest {

// A registered, open test NIC with carrier; closed and unregistered at the
// end of the scope.
struct up_nic {
    orvek::net_device* dev = nullptr;
    explicit up_nic(test_nic::options o = {}, bool open = true)
    {
        dev = test_nic::alloc(o);
        EXPECT_NE(dev, nullptr);
        if (!dev)
            return;
        EXPECT_EQ(orvek::register_netdev(dev), 0);
        test_nic::set_carrier(dev, true);
        if (open) {
            rtnl lock;
            EXPECT_EQ(orvek::dev_open(dev, nullptr), 0);
        }
    }
    up_nic(const up_nic&) = delete;
    ~up_nic()
    {
        if (!dev)
            return;
        orvek::unregister_netdev(dev);
        orvek::free_netdev(dev);
    }
    orvek::net_device* operator->() const { return dev; }
};

// The test NIC as a kind of the shared receive and transmit tables: frames
// from the wire are handed to the core as a driver would, from its own
// buffer; transmitted frames reach the wire at once and are held in the
// ring until completed.
struct test_nic_kind {
    up_nic nic;
    orvek::net_device* dev;
    explicit test_nic_kind(nic_options o = {})
        : nic(test_nic::options{.tx_queue_len = o.tx_queue_len,
                                .data = !o.queueless,
                                .data_opts = {.tx_ring_size = o.tx_ring ? o.tx_ring : 256}},
              o.open),
          dev(nic.dev)
    {
    }
    orvek::net_device* operator->() const { return dev; }
    void open()
    {
        rtnl lock;
        EXPECT_EQ(orvek::dev_open(dev, nullptr), 0);
    }
    bytes addr() const { return dev->dev_addr ? bytes(dev->dev_addr, dev->dev_addr + 6) : mac(1); }
    rx_result receive(const bytes& frame)
    {
        orvek::sk_buff* skb = rx_skb(dev, frame);
        return {in_bh([&] { return orvek::netif_receive_skb(skb); }), skb};
    }
    size_t accepted() { return test_nic::data(dev).wire.size(); }
    std::vector<bytes>& wire() { return test_nic::data(dev).wire; }
    void complete_tx()
    {
        for (unsigned q = 0; q < dev->num_tx_queues; q++)
            test_nic::complete_tx(dev, q);
        drain();
    }
    void set_carrier(bool on) { test_nic::set_carrier(dev, on); }
    // The transmit call after the next n answers busy.
    void busy_after(unsigned n) { test_nic::data(dev).busy_at = {test_nic::data(dev).xmit_calls + int(n) + 1}; }
    const std::vector<bool>& more_hints() { return test_nic::data(dev).more_hint; }
};

}  // namespace dptest
