// The test NIC: a driver whose operations record their calls and return the
// errors the test asks for.
#include "test_nic.h"

#include <cstdio>
#include <memory>

#include <orvek/pkt_sched.h>
#include <orvek/string.h>

namespace test_nic {

namespace {

using orvek::net_device;

// The private area holds a pointer to the NIC's state, which lives until the
// test program ends (the kernel frees the record without running C++
// destructors).
std::vector<std::unique_ptr<nic>> all_nics;

// Valid only once nic_setup has run, since that hook stores the pointer read here.
nic* priv(net_device* dev) { return *static_cast<nic**>(orvek::netdev_priv(dev)); }

const orvek::net_device_ops empty_ops = {};

void record(net_device* dev, op o, const std::string& arg = "")
{
    priv(dev)->calls.push_back(arg.empty() ? op_name(o) : std::string(op_name(o)) + " " + arg);
}

int failure(net_device* dev, op o)
{
    // The lookup uses find rather than indexing, so asking about an operation leaves the test's
    // error map as it was; a missing entry means success.
    auto it = priv(dev)->fail.find(o);
    return it == priv(dev)->fail.end() ? 0 : it->second;
}

int nic_init(net_device* dev)
{
    // Recorded before the error is looked up, so a call the test makes fail still shows in the
    // list. The other operations keep the same order.
    record(dev, op::init);
    return failure(dev, op::init);
}
void nic_uninit(net_device* dev) { record(dev, op::uninit); }
int nic_open(net_device* dev)
{
    record(dev, op::open);
    return failure(dev, op::open);
}
int nic_stop(net_device* dev)
{
    record(dev, op::stop);
    return 0;
}
void nic_change_rx_flags(net_device* dev, int flags)
{
    char buf[16];
    // The prefix, eight hex digits and the terminator take 11 bytes at most, so a 32-bit value
    // fits.
    std::snprintf(buf, sizeof(buf), "0x%x", flags);
    record(dev, op::change_rx_flags, buf);
}
void nic_set_rx_mode(net_device* dev) { record(dev, op::set_rx_mode); }
int nic_set_mac_address(net_device* dev, void* addr)
{
    record(dev, op::set_mac_address);
    if (int err = failure(dev, op::set_mac_address))
        return err;
    // The socket address: a 16-bit family, then the bytes.
    orvek::dev_addr_mod(dev, 0, static_cast<const char*>(addr) + 2, dev->addr_len);
    return 0;
}
int nic_validate_addr(net_device* dev)
{
    record(dev, op::validate_addr);
    return failure(dev, op::validate_addr);
}
int nic_change_mtu(net_device* dev, int mtu)
{
    record(dev, op::change_mtu, std::to_string(mtu));
    if (int err = failure(dev, op::change_mtu))
        return err;
    // Reached only after the error check: with an error set for change_mtu, a request for 1400 is
    // recorded but the device keeps its old MTU.
    dev->mtu = unsigned(mtu);
    return 0;
}
int nic_change_carrier(net_device* dev, bool on)
{
    record(dev, op::change_carrier, on ? "on" : "off");
    if (int err = failure(dev, op::change_carrier))
        return err;
    set_carrier(dev, on);
    return 0;
}

// The count lives in the nic rather than the device, so a test that holds a reference to the state
// can read it after the device is freed.
void nic_destructor(net_device* dev) { priv(dev)->destructed++; }

// The setup hook receives only the device, so alloc hands it the options through this variable.
options current;

void nic_setup(net_device* dev)
{
    // The vector may move its unique_ptrs as it grows, but each nic keeps its address, so the raw
    // pointer stored in the device stays good.
    all_nics.push_back(std::make_unique<nic>());
    *static_cast<nic**>(orvek::netdev_priv(dev)) = all_nics.back().get();
    // With a data path, data_setup replaces this table afterwards, so with_ops matters only
    // without one.
    dev->netdev_ops = current.with_ops ? &ops : &empty_ops;
    dev->type = 1;
    dev->addr_len = 6;
    dev->mtu = 1500;
    dev->min_mtu = 68;
    dev->max_mtu = 9000;
    dev->flags = orvek::IFF_BROADCAST | orvek::IFF_MULTICAST;
    dev->tx_queue_len = current.tx_queue_len;
    if (current.unicast_filter)
        dev->priv_flags |= orvek::IFF_UNICAST_FLT;
    if (current.with_destructor)
        dev->priv_destructor = nic_destructor;
}

}  // namespace

// The entries are constant addresses, so the table is filled before the run-time initialiser that
// copies it into data_ops.
const orvek::net_device_ops ops = {
    .ndo_init = nic_init,
    .ndo_uninit = nic_uninit,
    .ndo_open = nic_open,
    .ndo_stop = nic_stop,
    .ndo_change_rx_flags = nic_change_rx_flags,
    .ndo_set_rx_mode = nic_set_rx_mode,
    .ndo_set_mac_address = nic_set_mac_address,
    .ndo_validate_addr = nic_validate_addr,
    .ndo_change_mtu = nic_change_mtu,
    .ndo_change_carrier = nic_change_carrier,
};

const char* op_name(op o)
{
    switch (o) {
    case op::init: return "init";
    case op::uninit: return "uninit";
    case op::open: return "open";
    case op::stop: return "stop";
    case op::change_rx_flags: return "change_rx_flags";
    case op::set_rx_mode: return "set_rx_mode";
    case op::set_mac_address: return "set_mac_address";
    case op::validate_addr: return "validate_addr";
    case op::change_mtu: return "change_mtu";
    case op::change_carrier: return "change_carrier";
    }
    return "?";
}

orvek::net_device* alloc(const options& o)
{
    // Must come before the allocation, which runs nic_setup and so reads these options.
    current = o;
    net_device* dev =
        orvek::alloc_netdev_mqs(int(sizeof(nic*)), o.name, orvek::NET_NAME_ENUM, nic_setup, o.txqs, o.rxqs);
    if (dev && o.data) {
        // A NIC with rings queues frames: the core's default FIFO.
        dev->priv_flags &= ~orvek::IFF_NO_QUEUE;
        // Called once the allocation has returned, because it sizes the rings from the device's
        // queue counts.
        data_setup(dev, priv(dev), o.data_opts);
    }
    return dev;
}

nic& state(orvek::net_device* dev) { return *priv(dev); }

std::vector<std::string> take_calls(orvek::net_device* dev)
{
    std::vector<std::string> calls;
    // Swapping with an empty list hands over the calls and clears the record in one step.
    calls.swap(priv(dev)->calls);
    return calls;
}

void set_carrier(orvek::net_device* dev, bool on)
{
    if (on)
        orvek::netif_carrier_on(dev);
    else
        orvek::netif_carrier_off(dev);
}

}  // namespace test_nic
