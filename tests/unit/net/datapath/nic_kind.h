// What the shared receive and transmit tables ask of a kind of network
// device. A kind K is a class that the tables make per device they need:
//
//   K(nic_options o = {})   a registered device with carrier, open unless
//                           o.open is false; closed and freed at the end
//   net_device* dev         the device, also through operator->
//   void open()             opens a device made with o.open false
//   bytes addr()            its station address
//   rx_result receive(f)    frame f arrives from the wire and the driver
//                           hands it in; returns once it was delivered
//   size_t accepted()       frames the driver took for transmission
//   std::vector<bytes>& wire()  frames that left on the wire, in order
//   void complete_tx()      the hardware sends what it holds and reports it
//                           done; interrupts and softirqs run
//   void set_carrier(bool)
//   void busy_after(n)      the driver takes n more single-buffer frames,
//                           then answers busy to a frame of two buffers
//
// and may provide
//
//   more_hints()            the more hint of each frame the driver took
#pragma once

#include <optional>

#include "datapath_common.h"

namespace dptest {

struct nic_options {
    bool open = true;
    bool queueless = false;     // no transmit queue length: no queueing discipline
    unsigned tx_queue_len = 0;  // 0: the kind's default
    unsigned tx_ring = 0;       // transmit descriptors per queue (0: the kind's default)
};

// What the driver's hand-in of a received frame showed: the core's verdict
// and the buffer, where the kind can see them.
struct rx_result {
    std::optional<int> verdict;
    const orvek::sk_buff* skb = nullptr;
};

}  // namespace dptest
