// Port links: one phylink per user port and per shared port with a
// device-tree node, its MAC operations passed on to the switch driver;
// the PHY library directly for shared ports of drivers that still use
// adjust_link; and the user MII bus through which DSA reaches the PHYs
// the switch exposes by port number.
#include <orvek/export.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mdio.h>
#include <orvek/of.h>
#include <orvek/of_mdio.h>
#include <orvek/of_net.h>
#include <orvek/phy.h>
#include <orvek/phylink.h>
#include <orvek/rtnetlink.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "dsa_priv.h"

namespace orvek {

namespace {

// Switches whose CPU and DSA-link port nodes may lack "phy-mode" or a link
// description: their device trees predate the requirement.
constexpr const char* dsa_switches_apply_workarounds[] = {
    "brcm,bcm5325",       "brcm,bcm53115",      "brcm,bcm53125",      "brcm,bcm53128",      "brcm,bcm5365",
    "brcm,bcm5389",       "brcm,bcm5395",       "brcm,bcm5397",       "brcm,bcm5398",       "brcm,bcm53010-srab",
    "brcm,bcm53011-srab", "brcm,bcm53012-srab", "brcm,bcm53018-srab", "brcm,bcm53019-srab", "brcm,bcm5301x-srab",
    "brcm,bcm11360-srab", "brcm,bcm58522-srab", "brcm,bcm58525-srab", "brcm,bcm58535-srab", "brcm,bcm58622-srab",
    "brcm,bcm58623-srab", "brcm,bcm58625-srab", "brcm,bcm88312-srab", "brcm,cygnus-srab",   "brcm,nsp-srab",
    "brcm,omega-srab",    "brcm,bcm3384-switch", "brcm,bcm6328-switch", "brcm,bcm6368-switch",
    "brcm,bcm63xx-switch", "marvell,mv88e6060", "marvell,mv88e6085",  "marvell,mv88e6190",  "marvell,mv88e6250",
};
static_assert(sizeof(dsa_switches_apply_workarounds) / sizeof(dsa_switches_apply_workarounds[0]) == 34);

bool dsa_switch_applies_workarounds(const dsa_switch* ds)
{
    const device_node* np = ds->dev ? ds->dev->of_node : nullptr;
    if (!np)
        return false;
    for (const char* compat : dsa_switches_apply_workarounds)
        if (of_device_is_compatible(np, compat))
            return true;
    return false;
}

dsa_port* dsa_phylink_to_port(phylink_config* config) { return container_of(config, dsa_port, pl_config); }

// ---- DSA's phylink MAC operations -------------------------------------------------------------

void dsa_port_phylink_validate(phylink_config* config, unsigned long* supported, phylink_link_state* state)
{
    if (config->mac_capabilities)
        phylink_generic_validate(config, supported, state);
}

phylink_pcs* dsa_port_phylink_mac_select_pcs(phylink_config* config, phy_interface_t interface)
{
    dsa_port* dp = dsa_phylink_to_port(config);
    dsa_switch* ds = dp->ds;
    if (ds->ops->phylink_mac_select_pcs)
        return ds->ops->phylink_mac_select_pcs(ds, int(dp->index), interface);
    return ERR_PTR<phylink_pcs>(-EOPNOTSUPP);
}

int dsa_port_phylink_mac_prepare(phylink_config* config, unsigned int mode, phy_interface_t interface)
{
    dsa_port* dp = dsa_phylink_to_port(config);
    dsa_switch* ds = dp->ds;
    if (ds->ops->phylink_mac_prepare)
        return ds->ops->phylink_mac_prepare(ds, int(dp->index), mode, interface);
    return 0;
}

void dsa_port_phylink_mac_config(phylink_config* config, unsigned int mode, const phylink_link_state* state)
{
    dsa_port* dp = dsa_phylink_to_port(config);
    dsa_switch* ds = dp->ds;
    if (ds->ops->phylink_mac_config)
        ds->ops->phylink_mac_config(ds, int(dp->index), mode, state);
}

int dsa_port_phylink_mac_finish(phylink_config* config, unsigned int mode, phy_interface_t interface)
{
    dsa_port* dp = dsa_phylink_to_port(config);
    dsa_switch* ds = dp->ds;
    if (ds->ops->phylink_mac_finish)
        return ds->ops->phylink_mac_finish(ds, int(dp->index), mode, interface);
    return 0;
}

void dsa_port_phylink_mac_link_down(phylink_config* config, unsigned int mode, phy_interface_t interface)
{
    dsa_port* dp = dsa_phylink_to_port(config);
    dsa_switch* ds = dp->ds;
    if (ds->ops->phylink_mac_link_down) {
        ds->ops->phylink_mac_link_down(ds, int(dp->index), mode, interface);
        return;
    }
    if (ds->ops->adjust_link && dsa_port_is_user(dp) && dp->netdev && dp->netdev->phydev)
        ds->ops->adjust_link(ds, int(dp->index), static_cast<phy_device*>(dp->netdev->phydev));
}

void dsa_port_phylink_mac_link_up(phylink_config* config, phy_device* phydev, unsigned int mode,
                                  phy_interface_t interface, int speed, int duplex, bool tx_pause, bool rx_pause)
{
    dsa_port* dp = dsa_phylink_to_port(config);
    dsa_switch* ds = dp->ds;
    if (ds->ops->phylink_mac_link_up) {
        ds->ops->phylink_mac_link_up(ds, int(dp->index), mode, interface, phydev, speed, duplex, tx_pause,
                                     rx_pause);
        return;
    }
    if (ds->ops->adjust_link && phydev)
        ds->ops->adjust_link(ds, int(dp->index), phydev);
}

const phylink_mac_operations dsa_port_phylink_mac_ops = {
    .validate = dsa_port_phylink_validate,
    .mac_select_pcs = dsa_port_phylink_mac_select_pcs,
    .mac_prepare = dsa_port_phylink_mac_prepare,
    .mac_config = dsa_port_phylink_mac_config,
    .mac_finish = dsa_port_phylink_mac_finish,
    .mac_link_down = dsa_port_phylink_mac_link_down,
    .mac_link_up = dsa_port_phylink_mac_link_up,
};

// ---- Shared ports of legacy drivers --------------------------------------------------------------

int dsa_shared_port_setup_phy_of(dsa_port* dp, bool enable)
{
    device_node* port_dn = dp->dn;
    dsa_switch* ds = dp->ds;
    device_node* phy_dn = of_parse_phandle(port_dn, "phy-handle", 0);
    if (!phy_dn)
        return 0;
    phy_device* phydev = of_phy_find_device(phy_dn);
    of_node_put(phy_dn);
    if (!phydev)
        return -EPROBE_DEFER;
    int err;
    if (enable) {
        err = genphy_resume(phydev);
        if (err >= 0)
            err = genphy_read_status(phydev);
    } else {
        err = genphy_suspend(phydev);
    }
    if (err >= 0) {
        if (ds->ops->adjust_link)
            ds->ops->adjust_link(ds, int(dp->index), phydev);
        err = 0;
    }
    put_device(&phydev->mdio.dev);
    return err;
}

int dsa_shared_port_fixed_link_register_of(dsa_port* dp)
{
    device_node* dn = dp->dn;
    dsa_switch* ds = dp->ds;
    int err = of_phy_register_fixed_link(dn);
    if (err) {
        dev_err(ds->dev, "failed to register the fixed PHY of port %d\n", dp->index);
        return err;
    }
    phy_device* phydev = of_phy_find_device(dn);
    if (!phydev)
        return 0;
    int mode = 0;
    if (of_get_phy_mode(dn, &mode))
        mode = PHY_INTERFACE_MODE_NA;
    phydev->interface = phy_interface_t(mode);
    genphy_read_status(phydev);
    if (ds->ops->adjust_link)
        ds->ops->adjust_link(ds, int(dp->index), phydev);
    put_device(&phydev->mdio.dev);
    return 0;
}

int dsa_shared_port_phylink_register(dsa_port* dp)
{
    dsa_switch* ds = dp->ds;
    dp->pl_config.dev = ds->dev;
    dp->pl_config.type = PHYLINK_DEV;
    int err = dsa_port_phylink_create(dp);
    if (err)
        return err;
    err = phylink_of_phy_connect(dp->pl, dp->dn, 0);
    if (err && err != -ENODEV) {
        dev_err(ds->dev, "could not attach to PHY: %d\n", err);
        dsa_port_phylink_destroy(dp);
        return err;
    }
    return 0;
}

// ---- User MII bus -------------------------------------------------------------------------------

int dsa_slave_phy_read(mii_bus* bus, int addr, int reg)
{
    auto* ds = static_cast<dsa_switch*>(bus->priv);
    if (addr >= 0 && addr < 32 && (ds->phys_mii_mask & (1u << addr)))
        return ds->ops->phy_read(ds, addr, reg);
    return 0xffff;
}

int dsa_slave_phy_write(mii_bus* bus, int addr, int reg, u16 val)
{
    auto* ds = static_cast<dsa_switch*>(bus->priv);
    if (addr >= 0 && addr < 32 && (ds->phys_mii_mask & (1u << addr)))
        return ds->ops->phy_write(ds, addr, reg, val);
    return 0;
}

}  // namespace

int dsa_port_phylink_create(dsa_port* dp)
{
    dsa_switch* ds = dp->ds;
    int mode = 0;
    if (!dp->dn || of_get_phy_mode(dp->dn, &mode))
        mode = PHY_INTERFACE_MODE_NA;
    if (ds->ops->phylink_get_caps) {
        ds->ops->phylink_get_caps(ds, int(dp->index), &dp->pl_config);
    } else if (mode != PHY_INTERFACE_MODE_NA) {
        phy_interface_set_bit(dp->pl_config.supported_interfaces, mode);
    } else {
        phy_interface_set_bit(dp->pl_config.supported_interfaces, PHY_INTERFACE_MODE_INTERNAL);
        phy_interface_set_bit(dp->pl_config.supported_interfaces, PHY_INTERFACE_MODE_GMII);
    }
    const phylink_mac_operations* mac_ops = ds->phylink_mac_ops ? ds->phylink_mac_ops : &dsa_port_phylink_mac_ops;
    phylink* pl = phylink_create(&dp->pl_config, dp->dn ? of_fwnode_handle(dp->dn) : nullptr, phy_interface_t(mode),
                                 mac_ops);
    if (IS_ERR(pl)) {
        dev_err(ds->dev, "error creating PHYLINK: %ld\n", PTR_ERR(pl));
        return int(PTR_ERR(pl));
    }
    dp->pl = pl;
    return 0;
}

void dsa_port_phylink_destroy(dsa_port* dp)
{
    if (!dp->pl)
        return;
    phylink_destroy(dp->pl);
    dp->pl = nullptr;
}

void dsa_port_phylink_mac_change(dsa_switch* ds, int port, bool up)
{
    dsa_port* dp = dsa_to_port(ds, unsigned(port));
    phylink_mac_change(dp->pl, up);
}
EXPORT_SYMBOL(dsa_port_phylink_mac_change);

int dsa_shared_port_link_register_of(dsa_port* dp)
{
    dsa_switch* ds = dp->ds;
    device_node* dn = dp->dn;
    const char* kind = dsa_port_is_cpu(dp) ? "CPU" : "DSA";
    bool missing_phy_mode = false, missing_link_description = false;
    if (!of_property_present(dn, "phy-mode")) {
        dev_err(ds->dev, "OF node %pOF of %s port %d lacks the required \"phy-mode\" property\n", dn, kind,
                dp->index);
        missing_phy_mode = true;
    }
    if (!of_phy_is_fixed_link(dn)) {
        device_node* phy_np = of_parse_phandle(dn, "phy-handle", 0);
        if (phy_np) {
            of_node_put(phy_np);
        } else {
            dev_err(ds->dev,
                    "OF node %pOF of %s port %d lacks the required \"phy-handle\", \"fixed-link\" or \"managed\" "
                    "properties\n",
                    dn, kind, dp->index);
            missing_link_description = true;
        }
    }
    if ((missing_phy_mode || missing_link_description) && !dsa_switch_applies_workarounds(ds))
        return -EINVAL;

    if (!ds->ops->adjust_link) {
        if (missing_link_description) {
            dev_warn(ds->dev, "Skipping phylink registration for %s port %d\n", kind, dp->index);
            return 0;
        }
        // The link is down until phylink brings it up.
        if (ds->phylink_mac_ops) {
            if (ds->phylink_mac_ops->mac_link_down)
                ds->phylink_mac_ops->mac_link_down(&dp->pl_config, MLO_AN_FIXED, PHY_INTERFACE_MODE_NA);
        } else if (ds->ops->phylink_mac_link_down) {
            ds->ops->phylink_mac_link_down(ds, int(dp->index), MLO_AN_FIXED, PHY_INTERFACE_MODE_NA);
        }
        return dsa_shared_port_phylink_register(dp);
    }

    dev_warn(ds->dev, "Using legacy PHYLIB callbacks. Please migrate to PHYLINK!\n");
    if (of_phy_is_fixed_link(dn))
        return dsa_shared_port_fixed_link_register_of(dp);
    return dsa_shared_port_setup_phy_of(dp, true);
}

void dsa_shared_port_link_unregister_of(dsa_port* dp)
{
    dsa_switch* ds = dp->ds;
    if (!ds->ops->adjust_link && dp->pl) {
        rtnl_lock();
        phylink_disconnect_phy(dp->pl);
        rtnl_unlock();
        dsa_port_phylink_destroy(dp);
        return;
    }
    if (of_phy_is_fixed_link(dp->dn))
        of_phy_deregister_fixed_link(dp->dn);
    else
        dsa_shared_port_setup_phy_of(dp, false);
}

void dsa_slave_mii_bus_init(dsa_switch* ds)
{
    mii_bus* bus = ds->slave_mii_bus;
    bus->priv = ds;
    bus->name = "dsa slave smi";
    bus->read = dsa_slave_phy_read;
    bus->write = dsa_slave_phy_write;
    snprintf(bus->id, MII_BUS_ID_SIZE, "dsa-%d.%d", ds->dst->index, ds->index);
    bus->parent = ds->dev;
    bus->phy_mask = ~ds->phys_mii_mask;
}
EXPORT_SYMBOL(dsa_slave_mii_bus_init);

int dsa_switch_setup_slave_mii_bus(dsa_switch* ds)
{
    ds->slave_mii_bus = mdiobus_alloc();
    if (!ds->slave_mii_bus)
        return -ENOMEM;
    dsa_slave_mii_bus_init(ds);
    device_node* dn = ds->dev->of_node ? of_get_child_by_name(ds->dev->of_node, "mdio") : nullptr;
    int err = of_mdiobus_register(ds->slave_mii_bus, dn);
    of_node_put(dn);
    if (err < 0) {
        mdiobus_free(ds->slave_mii_bus);
        ds->slave_mii_bus = nullptr;
        return err;
    }
    return 0;
}

void dsa_switch_teardown_slave_mii_bus(dsa_switch* ds)
{
    mdiobus_unregister(ds->slave_mii_bus);
    mdiobus_free(ds->slave_mii_bus);
    ds->slave_mii_bus = nullptr;
}

}  // namespace orvek
