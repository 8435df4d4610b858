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

// The trees (new ones at the tail) and the registration mutex that guards
// them, their ports and the registration of switches.
extern list_head dsa_tree_list;
extern mutex dsa2_mutex;

ORVEK_C_BEGIN
// The tree with that index with one more reference, allocated (zeroed, one
// reference, at the tail of the list) when there is none; null when the
// allocation failed.
dsa_switch_tree* dsa_tree_touch(unsigned int index);
dsa_switch_tree* dsa_tree_find(unsigned int index);
void dsa_tree_get(dsa_switch_tree* dst);
// At the last reference the tree's tagger reference goes and the tree is
// freed.
void dsa_tree_put(dsa_switch_tree* dst);

// A bridge's number: the one it has on any port already, else the lowest
// free one from 1 to max (and 31); 0 when max is 0 or none is free.
unsigned int dsa_bridge_num_get(const net_device* bridge_dev, int max);
void dsa_bridge_num_put(const net_device* bridge_dev, unsigned int bridge_num);
dsa_bridge* dsa_tree_bridge_find(dsa_switch_tree* dst, const net_device* br);
// The lowest free LAG id of the tree (the LAG keeps 0 when none is free).
void dsa_lag_map(dsa_switch_tree* dst, dsa_lag* lag);
void dsa_lag_unmap(dsa_switch_tree* dst, dsa_lag* lag);
dsa_lag* dsa_tree_lag_find(dsa_switch_tree* dst, const net_device* lag_dev);
bool dsa_db_equal(const dsa_db* a, const dsa_db* b);
ORVEK_C_END

}  // namespace orvek
