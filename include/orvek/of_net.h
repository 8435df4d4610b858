// Network settings of device-tree nodes: a node's PHY interface mode and
// its MAC address (from properties or a non-volatile memory cell).
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct device_node;
struct net_device;

ORVEK_C_BEGIN
// The mode of "phy-mode", else of "phy-connection-type", compared without
// case against the interface-mode names: 0 (*mode the index), the
// property's error, or -ENODEV for an unknown name. *mode is 0 on failure.
int of_get_phy_mode(device_node* np, int* mode);
// The node's address from "mac-address", "local-mac-address" or "address"
// (exactly 6 bytes, not multicast, not zero), else from its "mac-address"
// memory cell. The address found is written back as the node's
// "mac-address" property. 0, -ENODEV (no node or no address), the memory
// cell's error, -EINVAL for a bad cell value, -ENOMEM.
int of_get_mac_address(device_node* np, u8* addr);
// The same, from the node's memory cell only.
int of_get_mac_address_nvmem(device_node* np, u8* addr);
// of_get_mac_address into the device's address.
int of_get_ethdev_address(device_node* np, net_device* dev);
ORVEK_C_END

}  // namespace orvek
