// MDIO buses and PHYs described by the device tree: a bus registered with
// the devices its node lists (one child per device, addressed by "reg"),
// PHYs created from their identifier registers or from the identifier in
// "compatible", and the look-ups and connect calls MAC drivers make from
// their own node ("phy-handle" or a fixed link).
#pragma once

#include <orvek/compiler.h>
#include <orvek/phy.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct device_node;
struct fwnode_handle;
struct mdio_device;
struct mii_bus;
struct module;
struct net_device;
struct phy_device;

ORVEK_C_BEGIN
// Registers the bus and the devices of its node (none: a plain
// registration). 0 or an error; -ENODEV for a node that is not available.
int __of_mdiobus_register(mii_bus* mdio, device_node* np, module* owner);
// The device-managed form: the bus must come from devm_mdiobus_alloc_size
// for the same device; it is unregistered when the device goes.
int __devm_of_mdiobus_register(device* dev, mii_bus* mdio, device_node* np, module* owner);
// True when the child node describes a PHY rather than another MDIO device.
bool of_mdiobus_child_is_phy(device_node* child);
int fwnode_mdiobus_register_phy(mii_bus* bus, fwnode_handle* child, u32 addr);
int fwnode_mdiobus_phy_device_register(mii_bus* mdio, phy_device* phy, fwnode_handle* child, u32 addr);
int of_mdiobus_phy_device_register(mii_bus* mdio, phy_device* phy, device_node* child, u32 addr);
// The device of the node, with a device reference held, or none.
mdio_device* of_mdio_find_device(device_node* np);
phy_device* of_phy_find_device(device_node* phy_np);
// Connects the PHY of the node to the net_device: the PHY or none.
phy_device* of_phy_connect(net_device* dev, device_node* phy_np, void (*hndlr)(net_device*), u32 flags,
                           phy_interface_t iface);
// The same from the MAC node: its fixed link or its "phy-handle".
phy_device* of_phy_get_and_connect(net_device* dev, device_node* np, void (*hndlr)(net_device*));
bool of_phy_is_fixed_link(device_node* np);
int of_phy_register_fixed_link(device_node* np);
void of_phy_deregister_fixed_link(device_node* np);
ORVEK_C_END

inline int of_mdiobus_register(mii_bus* mdio, device_node* np) { return __of_mdiobus_register(mdio, np, nullptr); }
inline int devm_of_mdiobus_register(device* dev, mii_bus* mdio, device_node* np)
{
    return __devm_of_mdiobus_register(dev, mdio, np, nullptr);
}

}  // namespace orvek
