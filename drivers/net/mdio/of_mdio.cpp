// MDIO buses described by the device tree: the bus node's children are its
// devices, addressed by "reg". Registration itself scans nothing; the
// listed children are registered at their addresses, and children without
// an address are searched for on the free addresses. MAC drivers find and
// connect their PHY from their own node: "phy-handle", or a fixed link.
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/mdio.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/of_mdio.h>
#include <orvek/of_net.h>
#include <orvek/phy.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Compatible strings of PHY nodes written before the generic ones existed;
// accepted with a warning.
constexpr const char* const whitelist_phys[] = {
    "brcm,40nm-ephy",   "broadcom,bcm5241", "marvell,88E1111",  "marvell,88e1116",
    "marvell,88e1118",  "marvell,88e1145",  "marvell,88e1149r", "marvell,88e1310",
    "marvell,88E1510",  "marvell,88E1514",  "moxa,moxart-rtl8201cp",
};

int of_mdiobus_register_phy(mii_bus* mdio, device_node* child, u32 addr)
{
    return fwnode_mdiobus_register_phy(mdio, of_fwnode_handle(child), addr);
}

// Registers a child that is not a PHY. On success the device keeps the node reference taken here;
// on failure it is given back and the device freed.
int of_mdiobus_register_device(mii_bus* mdio, device_node* child, u32 addr)
{
    mdio_device* mdiodev = mdio_device_create(mdio, int(addr));
    if (IS_ERR(mdiodev))
        return static_cast<int>(PTR_ERR(mdiodev));
    fwnode_handle* fwnode = of_fwnode_handle(child);
    fwnode_handle_get(fwnode);
    device_set_node(&mdiodev->dev, fwnode);
    int rc = mdio_device_register(mdiodev);
    if (rc) {
        // Undone in reverse order: the device lets go of the node before the reference is dropped,
        // and is itself freed last.
        device_set_node(&mdiodev->dev, nullptr);
        fwnode_handle_put(fwnode);
        mdio_device_free(mdiodev);
        return rc;
    }
    return 0;
}

// The child's address from "reg", or -EINVAL (reported) when missing or
// out of range.
int of_mdio_parse_addr(device* dev, const device_node* np)
{
    u32 addr;
    if (of_property_read_u32(np, "reg", &addr) < 0) {
        dev_err(dev, "%s has invalid PHY address\n", of_node_full_name(np));
        return -EINVAL;
    }
    // Valid addresses are 0 to 31, so "reg" = 31 passes and 32 is refused. The check is made on
    // the unsigned value, so a huge cell cannot become a negative number in the return value.
    if (addr >= PHY_MAX_ADDR) {
        dev_err(dev, "%s PHY address %i is too large\n", of_node_full_name(np), int(addr));
        return -EINVAL;
    }
    return int(addr);
}

// Registers the children that have a usable address, and sets *scanphys if one lacks it. scanphys
// may be null, as it is in the recursive call, and then such children are just skipped.
int __of_mdiobus_parse_phys(mii_bus* mdio, device_node* np, bool* scanphys)
{
    device_node* child;
    for_each_available_child_of_node(np, child) {
        if (of_node_name_eq(child, "ethernet-phy-package")) {
            // A package node groups several PHYs and is no device itself, so its children are
            // registered on the same bus. One without "reg" is ignored along with its children.
            if (!of_property_present(child, "reg"))
                continue;
            int rc = __of_mdiobus_parse_phys(mdio, child, nullptr);
            if (rc && rc != -ENODEV) {
                // The loop macro holds a reference to the current child and drops it on moving to
                // the next, so leaving early has to drop it by hand.
                of_node_put(child);
                return rc;
            }
            continue;
        }
        int addr = of_mdio_parse_addr(&mdio->dev, child);
        // An out-of-range "reg" lands here as well and asks for a scan, but the scan in
        // __of_mdiobus_register passes over children that have a "reg", so that child stays
        // unregistered.
        if (addr < 0) {
            if (scanphys)
                *scanphys = true;
            continue;
        }
        int rc = of_mdiobus_child_is_phy(child) ? of_mdiobus_register_phy(mdio, child, u32(addr))
                                                : of_mdiobus_register_device(mdio, child, u32(addr));
        // A device that does not answer is reported and skipped, so that its neighbours still come
        // up; another error ends the walk and makes the caller unregister the bus.
        if (rc == -ENODEV) {
            dev_err(&mdio->dev, "MDIO device at address %d is missing.\n", addr);
        } else if (rc) {
            of_node_put(child);
            return rc;
        }
    }
    return 0;
}

}  // namespace

// Tests run from the most specific to the loosest: an identifier in "compatible", the two generic
// strings, the older list, and last a node with no "compatible" at all, which counts as a PHY. A
// node whose "compatible" matches none of these is some other MDIO device.
bool of_mdiobus_child_is_phy(device_node* child)
{
    u32 phy_id;
    // Only -EINVAL means that no identifier was found; another result counts as a PHY.
    if (fwnode_get_phy_id(of_fwnode_handle(child), &phy_id) != -EINVAL)
        return true;
    if (of_device_is_compatible(child, "ethernet-phy-ieee802.3-c45"))
        return true;
    if (of_device_is_compatible(child, "ethernet-phy-ieee802.3-c22"))
        return true;
    for (const char* compat : whitelist_phys) {
        if (of_device_is_compatible(child, compat)) {
            pr_warn("[Firmware Warn]: %pOF: Whitelisted compatible string. Please remove\n", child);
            return true;
        }
    }
    return !of_find_property(child, "compatible", nullptr);
}

int of_mdiobus_phy_device_register(mii_bus* mdio, phy_device* phy, device_node* child, u32 addr)
{
    return fwnode_mdiobus_phy_device_register(mdio, phy, of_fwnode_handle(child), addr);
}

int __of_mdiobus_register(mii_bus* mdio, device_node* np, module* owner)
{
    // Without a node the bus is registered the plain way, with the phy_mask the caller has set.
    if (!np)
        return __mdiobus_register(mdio, owner);
    if (!of_device_is_available(np))
        return -ENODEV;

    // Registration scans nothing; the children below are registered here.
    mdio->phy_mask = ~0u;
    // The node and the reset delays are set before __mdiobus_register, which resets the bus and so
    // needs them by then.
    device_set_node(&mdio->dev, of_fwnode_handle(np));
    mdio->reset_delay_us = 10;
    // Both delays are in microseconds. v is used only if the read succeeds, so an absent property
    // leaves the default of 10 or 0.
    u32 v;
    if (!of_property_read_u32(np, "reset-delay-us", &v))
        mdio->reset_delay_us = int(v);
    mdio->reset_post_delay_us = 0;
    if (!of_property_read_u32(np, "reset-post-delay-us", &v))
        mdio->reset_post_delay_us = int(v);

    int rc = __mdiobus_register(mdio, owner);
    if (rc)
        return rc;

    bool scanphys = false;
    rc = __of_mdiobus_parse_phys(mdio, np, &scanphys);
    if (rc)
        goto unregister;
    if (!scanphys)
        return 0;

    // Children without an address take the first free address that
    // answers.
    device_node* child;
    for_each_available_child_of_node(np, child) {
        // Children with a "reg" had their turn in the first pass, and a package node is not a
        // device to search for.
        if (of_property_present(child, "reg") || of_node_name_eq(child, "ethernet-phy-package"))
            continue;
        for (int addr = 0; addr < PHY_MAX_ADDR; addr++) {
            // Addresses taken in the first pass, or by an earlier child of this loop, are left
            // alone.
            if (mdiobus_is_registered_device(mdio, addr))
                continue;
            dev_info(&mdio->dev, "scan phy %pOFn at address %i\n", child, addr);
            if (!of_mdiobus_child_is_phy(child))
                continue;
            rc = of_mdiobus_register_phy(mdio, child, u32(addr));
            // Leaves only the address loop; the outer loop goes on with the next child. -ENODEV
            // means that nothing answered here, so the next address is tried.
            if (!rc)
                break;
            if (rc != -ENODEV) {
                // The jump leaves the child loop early, so its reference is dropped here.
                of_node_put(child);
                goto unregister;
            }
        }
    }
    return 0;

unregister:
    // Takes down the whole bus with the devices already registered on it, so a failed call leaves
    // no half-populated bus behind.
    mdiobus_unregister(mdio);
    return rc;
}

mdio_device* of_mdio_find_device(device_node* np) { return fwnode_mdio_find_device(of_fwnode_handle(np)); }

phy_device* of_phy_find_device(device_node* phy_np) { return fwnode_phy_find_device(of_fwnode_handle(phy_np)); }

// Returns the connected PHY, or null both when none is found for the node and when connecting
// fails.
phy_device* of_phy_connect(net_device* dev, device_node* phy_np, void (*hndlr)(net_device*), u32 flags,
                           phy_interface_t iface)
{
    phy_device* phy = of_phy_find_device(phy_np);
    if (!phy)
        return nullptr;
    // Set before connecting, since the PHY driver may look at the flags while it is being attached
    // and initialised.
    phy->dev_flags |= flags;
    int ret = phy_connect_direct(dev, phy, hndlr, iface);
    // The connection holds its own reference.
    put_device(&phy->mdio.dev);
    return ret ? nullptr : phy;
}

phy_device* of_phy_get_and_connect(net_device* dev, device_node* np, void (*hndlr)(net_device*))
{
    int mode;
    // Stays in force if the node names no valid mode; the connection is then tried without a
    // specific interface mode.
    phy_interface_t iface = PHY_INTERFACE_MODE_NA;
    if (!of_get_phy_mode(np, &mode))
        iface = static_cast<phy_interface_t>(mode);

    device_node* phy_np;
    if (of_phy_is_fixed_link(np)) {
        if (of_phy_register_fixed_link(np) < 0) {
            netdev_err(dev, "broken fixed-link specification\n");
            return nullptr;
        }
        // A fixed link's PHY is registered on the MAC's own node, so that node is the one to look
        // up. The extra reference matches the one of_parse_phandle returns, so both branches end
        // in the same of_node_put.
        phy_np = of_node_get(np);
    } else {
        phy_np = of_parse_phandle(np, "phy-handle", 0);
        if (!phy_np)
            return nullptr;
    }
    phy_device* phy = of_phy_connect(dev, phy_np, hndlr, 0, iface);
    of_node_put(phy_np);
    return phy;
}

// True for a "fixed-link" child node, for a "managed" value other than "auto", or for the older
// "fixed-link" property.
bool of_phy_is_fixed_link(device_node* np)
{
    device_node* dn = of_get_child_by_name(np, "fixed-link");
    if (dn) {
        of_node_put(dn);
        return true;
    }
    const char* managed;
    if (!of_property_read_string(np, "managed", &managed) && strcmp(managed, "auto") != 0)
        return true;
    int len;
    // The length has to be exactly five 32-bit cells, 20 bytes, which is what
    // of_phy_register_fixed_link reads.
    if (of_find_property(np, "fixed-link", &len) && len == 5 * int(sizeof(u32)))
        return true;
    return false;
}

int of_phy_register_fixed_link(device_node* np)
{
    fixed_phy_status status = {};
    const char* managed;
    // In-band status brings the link state over the data lines, so the PHY is registered with the
    // zeroed status: link down, speed 0.
    if (!of_property_read_string(np, "managed", &managed) && !strcmp(managed, "in-band-status"))
        goto register_phy;

    if (device_node* fixed_link_node = of_get_child_by_name(np, "fixed-link")) {
        status.link = 1;
        status.duplex = of_property_read_bool(fixed_link_node, "full-duplex");
        u32 speed;
        // Speed is the one required property here. The flags read as false when absent, so a node
        // without "full-duplex" gives half duplex.
        if (of_property_read_u32(fixed_link_node, "speed", &speed)) {
            of_node_put(fixed_link_node);
            return -EINVAL;
        }
        status.speed = int(speed);
        status.pause = of_property_read_bool(fixed_link_node, "pause");
        status.asym_pause = of_property_read_bool(fixed_link_node, "asym-pause");
        of_node_put(fixed_link_node);
        goto register_phy;
    }

    {
        // The older form: five cells (id, duplex, speed, pause, asymmetric
        // pause); the first is not used.
        u32 cells[5];
        // Reached only without a "fixed-link" child, so a node that has neither form ends here
        // with -ENODEV.
        if (of_property_read_u32_array(np, "fixed-link", cells, 5))
            return -ENODEV;
        status.link = 1;
        status.duplex = int(cells[1]);
        status.speed = int(cells[2]);
        status.pause = int(cells[3]);
        status.asym_pause = int(cells[4]);
    }

register_phy:
    // Registered with np as its node, which is how of_phy_connect and of_phy_deregister_fixed_link
    // find this PHY later.
    phy_device* phy = fixed_phy_register(PHY_POLL, &status, np);
    return IS_ERR(phy) ? static_cast<int>(PTR_ERR(phy)) : 0;
}

// Does nothing if no PHY is found for the node, so it may be called when no fixed link was
// registered.
void of_phy_deregister_fixed_link(device_node* np)
{
    phy_device* phydev = of_phy_find_device(np);
    if (!phydev)
        return;
    fixed_phy_unregister(phydev);
    // The look-up's reference.
    put_device(&phydev->mdio.dev);
}

EXPORT_SYMBOL(of_mdio_find_device);
EXPORT_SYMBOL(of_mdiobus_child_is_phy);
EXPORT_SYMBOL(of_mdiobus_phy_device_register);
EXPORT_SYMBOL(__of_mdiobus_register);
EXPORT_SYMBOL(of_phy_connect);
EXPORT_SYMBOL(of_phy_deregister_fixed_link);
EXPORT_SYMBOL(of_phy_find_device);
EXPORT_SYMBOL(of_phy_get_and_connect);
EXPORT_SYMBOL(of_phy_is_fixed_link);
EXPORT_SYMBOL(of_phy_register_fixed_link);

}  // namespace orvek
