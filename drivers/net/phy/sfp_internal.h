// The SFP bus record, private to the bus and its tests.
#pragma once

#include <orvek/list.h>
#include <orvek/refcount.h>
#include <orvek/sfp.h>

namespace orvek {

// Fields other than the count and list node change under RTNL.
struct sfp_bus {
    refcount_t kref;                   // atomic; the last drop under the bus-list mutex
    list_head node;                    // in the bus list, under the bus-list mutex
    const fwnode_handle* fwnode;       // the cage's node, the list key (not referenced)
    const sfp_socket_ops* socket_ops;  // socket side
    device* sfp_dev;
    void* sfp;                         // present while the socket side is joined
    const orvek::sfp_quirk* sfp_quirk;       // the inserted module's quirk
    const sfp_upstream_ops* upstream_ops;  // present while the upstream side is joined
    void* upstream;
    phy_device* phydev;                // the PHY found on the module
    bool registered;
    bool started;
};

}  // namespace orvek
