// Network settings of device-tree nodes.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/nvmem-consumer.h>
#include <orvek/of.h>
#include <orvek/of_net.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Finds the MAC address for a device-tree node and records it in that node. of_get_ethdev_address
// sets it on a net_device through of_get_mac_address, which tries three properties, then nvmem,
// and stops at the first source that succeeds. A property counts when it is exactly ETH_ALEN bytes
// long and passes is_valid_ether_addr, so an all-zero or multicast value falls through to the next
// source.
int of_get_mac_addr(device_node* np, const char* name, u8* addr)
{
    int len = 0;
    property* pp = of_find_property(np, name, &len);
    if (pp && len == ETH_ALEN && is_valid_ether_addr(static_cast<const u8*>(pp->value))) {
        memcpy(addr, pp->value, ETH_ALEN);
        return 0;
    }
    return -ENODEV;
}

// Later readers of the tree see the address that was used.
int of_write_back_mac(device_node* np, const u8* addr)
{
    auto* prop = static_cast<property*>(kzalloc(sizeof(property), GFP_KERNEL));
    if (!prop)
        return -ENOMEM;
    prop->name = "mac-address";
    prop->length = ETH_ALEN;
    prop->value = kmemdup(addr, ETH_ALEN, GFP_KERNEL);
    // Once of_update_property has succeeded the tree uses the property and its copied value, so
    // they are freed only on failure.
    if (!prop->value || of_update_property(np, prop)) {
        kfree(prop->value);
        kfree(prop);
        return -ENOMEM;
    }
    return 0;
}

}  // namespace

int of_get_phy_mode(device_node* np, int* mode)
{
    *mode = 0;
    int ret = fwnode_get_phy_mode(of_fwnode_handle(np));
    if (ret < 0)
        return ret;
    *mode = ret;
    return 0;
}

int of_get_mac_address_nvmem(device_node* np, u8* addr)
{
    // The lookup returns the device with a reference, dropped below. When there is a device its
    // answer is final, even an error; the node's own cell is read only without one.
    platform_device* pdev = of_find_device_by_node(np);
    if (pdev) {
        int ret = nvmem_get_mac_address(&pdev->dev, addr);
        put_device(&pdev->dev);
        return ret;
    }
    return nvmem_cell_mac_address(of_nvmem_cell_get(np, "mac-address"), addr);
}

int of_get_mac_address(device_node* np, u8* addr)
{
    if (!np)
        return -ENODEV;
    int ret = of_get_mac_addr(np, "mac-address", addr);
    if (ret)
        ret = of_get_mac_addr(np, "local-mac-address", addr);
    if (ret)
        ret = of_get_mac_addr(np, "address", addr);
    if (ret)
        ret = of_get_mac_address_nvmem(np, addr);
    if (ret)
        return ret;
    // A failed write-back fails the call although addr is already filled, and
    // of_get_ethdev_address then leaves the device's address alone.
    return of_write_back_mac(np, addr);
}

int of_get_ethdev_address(device_node* np, net_device* dev)
{
    u8 addr[ETH_ALEN];
    int ret = of_get_mac_address(np, addr);
    if (!ret)
        eth_hw_addr_set(dev, addr);
    return ret;
}

}  // namespace orvek
