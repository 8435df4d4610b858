// DSA's private records and helpers: the user device's private area, the
// look-ups between conduits, ports and user devices, and the built-in
// tagger's registry entry.
#pragma once

#include <orvek/dsa.h>
#include <orvek/gro_cells.h>
#include <orvek/netdevice.h>

namespace orvek {

struct workqueue;

// The private area of a user device.
struct dsa_slave_priv {
    // The tagger's transmit, copied from the CPU port's tagger.
    sk_buff* (*xmit)(sk_buff* skb, net_device* dev);
    gro_cells gcells;
    dsa_port* dp;
};

extern const net_device_ops dsa_slave_netdev_ops;

// Whether dev is a DSA user device.
inline bool dsa_slave_dev_check(const net_device* dev) { return dev->netdev_ops == &dsa_slave_netdev_ops; }

inline dsa_slave_priv* dsa_slave_priv_of(const net_device* dev)
{
    return static_cast<dsa_slave_priv*>(netdev_priv(dev));
}

inline dsa_port* dsa_slave_to_port(const net_device* dev) { return dsa_slave_priv_of(dev)->dp; }

// The user device of user port `port` of switch `device` in the tree of
// the conduit dev, or null (not a user port, or no device yet).
inline net_device* dsa_master_find_slave(net_device* dev, unsigned int device, unsigned int port)
{
    auto* cpu_dp = static_cast<dsa_port*>(dev->dsa_ptr);
    for (auto& dp : list_entries<&dsa_port::list>(&cpu_dp->dst->ports))
        if (dp.ds->index == device && dp.index == port && dp.type == DSA_PORT_TYPE_USER)
            return dp.netdev;
    return nullptr;
}

// The switch whose CPU port serves the conduit dev.
inline dsa_switch* dsa_master_switch(const net_device* dev) { return static_cast<dsa_port*>(dev->dsa_ptr)->ds; }

// The built-in tagger's registry entry, registered at start-up.
extern dsa_tag_driver dsa_tag_driver_qca;

// "dsa_ordered": deferred address work, one item at a time.
extern workqueue* dsa_owq;

}  // namespace orvek
