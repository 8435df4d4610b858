// A PHY described by a firmware node: created from the identifier in its
// "compatible" or probed on the bus, then given the node's interrupt,
// turn-around quirk and reset timings and registered.
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/mdio.h>
#include <orvek/of.h>
#include <orvek/of_mdio.h>
#include <orvek/phy.h>
#include <orvek/property.h>

namespace orvek {

int fwnode_mdiobus_phy_device_register(mii_bus* mdio, phy_device* phy, fwnode_handle* child, u32 addr)
{
    int rc = fwnode_irq_get(child, 0);
    // A provider not ready yet: wait while deferral is allowed, then fall
    // back to the bus's entry for the address.
    if (rc == -EPROBE_DEFER)
        rc = driver_deferred_probe_check_state(&phy->mdio.dev);
    if (rc == -EPROBE_DEFER)
        return rc;
    if (rc > 0) {
        phy->irq = rc;
        mdio->irq[addr] = rc;
    } else {
        phy->irq = mdio->irq[addr];
    }
    if (fwnode_property_present(child, "broken-turn-around"))
        mdio->phy_ignore_ta_mask |= 1u << addr;
    u32 delay;
    if (!fwnode_property_read_u32_array(child, "reset-assert-us", &delay, 1))
        phy->mdio.reset_assert_delay = delay;
    if (!fwnode_property_read_u32_array(child, "reset-deassert-us", &delay, 1))
        phy->mdio.reset_deassert_delay = delay;

    fwnode_handle_get(child);
    device_set_node(&phy->mdio.dev, child);
    rc = phy_device_register(phy);
    if (rc) {
        device_set_node(&phy->mdio.dev, nullptr);
        fwnode_handle_put(child);
        return rc;
    }
    return 0;
}

int fwnode_mdiobus_register_phy(mii_bus* bus, fwnode_handle* child, u32 addr)
{
    device_node* np = to_of_node(child);
    if (np) {
        // A time stamper beside the PHY is only checked for form: none is
        // attached in this system.
        of_phandle_args arg;
        int rc = __of_parse_phandle_with_args(np, "timestamper", nullptr, 1, 0, &arg);
        if (rc != -ENOENT) {
            if (rc)
                return rc;
            of_node_put(arg.node);
            if (arg.args_count != 1)
                return -EINVAL;
        }
    }

    bool is_c45 = fwnode_property_match_string(child, "compatible", "ethernet-phy-ieee802.3-c45") >= 0;
    u32 phy_id;
    phy_device* phy;
    if (is_c45 || fwnode_get_phy_id(child, &phy_id))
        phy = get_phy_device(bus, int(addr), is_c45);
    else
        phy = phy_device_create(bus, int(addr), phy_id, false, nullptr);
    if (IS_ERR(phy))
        return static_cast<int>(PTR_ERR(phy));

    if (np) {
        int rc = fwnode_mdiobus_phy_device_register(bus, phy, child, addr);
        if (rc) {
            phy_device_free(phy);
            return rc;
        }
    }
    return 0;
}

EXPORT_SYMBOL(fwnode_mdiobus_phy_device_register);
EXPORT_SYMBOL(fwnode_mdiobus_register_phy);

}  // namespace orvek
