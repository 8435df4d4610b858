// PHY devices and drivers: identifier reads, creation, registration,
// matching, probing, attachment to a network device and detachment,
// hardware initialisation, power management, loopback, the pause and
// advertisement operations, the feature masks, the two generic drivers and
// the start-up of the PHY layer.
//
// Locking: attach, detach, connect and disconnect run under the routing
// lock held by their callers; phydev->lock guards the driver hooks that
// touch registers (resume, loopback).
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/net_tstamp.h>
#include <orvek/phy.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/sfp.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include <orvek/ethtool_abi.h>
#include "phylib_internal.h"

namespace orvek {

// ---- Feature masks ----

unsigned long phy_basic_features[PHY_LINKMODE_WORDS];
unsigned long phy_basic_t1_features[PHY_LINKMODE_WORDS];
unsigned long phy_basic_t1s_p2mp_features[PHY_LINKMODE_WORDS];
unsigned long phy_gbit_features[PHY_LINKMODE_WORDS];
unsigned long phy_gbit_fibre_features[PHY_LINKMODE_WORDS];
unsigned long phy_gbit_all_ports_features[PHY_LINKMODE_WORDS];
unsigned long phy_10gbit_features[PHY_LINKMODE_WORDS];
unsigned long phy_10gbit_fec_features[PHY_LINKMODE_WORDS];
unsigned long phy_10gbit_full_features[PHY_LINKMODE_WORDS];
unsigned long phy_eee_cap1_features[PHY_LINKMODE_WORDS];

const int phy_basic_ports_array[3] = {ETHTOOL_LINK_MODE_Autoneg_BIT, ETHTOOL_LINK_MODE_TP_BIT,
                                      ETHTOOL_LINK_MODE_MII_BIT};
const int phy_fibre_port_array[1] = {ETHTOOL_LINK_MODE_FIBRE_BIT};
const int phy_all_ports_features_array[7] = {
    ETHTOOL_LINK_MODE_Autoneg_BIT, ETHTOOL_LINK_MODE_TP_BIT,  ETHTOOL_LINK_MODE_MII_BIT,
    ETHTOOL_LINK_MODE_FIBRE_BIT,   ETHTOOL_LINK_MODE_AUI_BIT, ETHTOOL_LINK_MODE_BNC_BIT,
    ETHTOOL_LINK_MODE_Backplane_BIT,
};
const int phy_10_100_features_array[4] = {ETHTOOL_LINK_MODE_10baseT_Half_BIT, ETHTOOL_LINK_MODE_10baseT_Full_BIT,
                                          ETHTOOL_LINK_MODE_100baseT_Half_BIT, ETHTOOL_LINK_MODE_100baseT_Full_BIT};
const int phy_basic_t1_features_array[3] = {ETHTOOL_LINK_MODE_TP_BIT, ETHTOOL_LINK_MODE_10baseT1L_Full_BIT,
                                            ETHTOOL_LINK_MODE_100baseT1_Full_BIT};
const int phy_basic_t1s_p2mp_features_array[2] = {ETHTOOL_LINK_MODE_TP_BIT,
                                                  ETHTOOL_LINK_MODE_10baseT1S_P2MP_Half_BIT};
const int phy_gbit_features_array[2] = {ETHTOOL_LINK_MODE_1000baseT_Half_BIT, ETHTOOL_LINK_MODE_1000baseT_Full_BIT};
const int phy_10gbit_features_array[1] = {ETHTOOL_LINK_MODE_10000baseT_Full_BIT};

namespace {

const int phy_eee_cap1_features_array[] = {
    ETHTOOL_LINK_MODE_100baseT_Full_BIT,    ETHTOOL_LINK_MODE_1000baseT_Full_BIT,
    ETHTOOL_LINK_MODE_10000baseT_Full_BIT,  ETHTOOL_LINK_MODE_1000baseKX_Full_BIT,
    ETHTOOL_LINK_MODE_10000baseKX4_Full_BIT, ETHTOOL_LINK_MODE_10000baseKR_Full_BIT,
};

template <size_t N>
void set_bits(unsigned long* mask, const int (&bits)[N])
{
    for (int b : bits)
        lm_set(static_cast<unsigned>(b), mask);
}

void features_init()
{
    unsigned long* all[] = {phy_basic_features,        phy_basic_t1_features,      phy_basic_t1s_p2mp_features,
                            phy_gbit_features,         phy_gbit_fibre_features,    phy_gbit_all_ports_features,
                            phy_10gbit_features,       phy_10gbit_fec_features,    phy_10gbit_full_features,
                            phy_eee_cap1_features};
    for (unsigned long* m : all)
        lm_zero(m);
    set_bits(phy_basic_features, phy_basic_ports_array);
    set_bits(phy_basic_features, phy_10_100_features_array);
    set_bits(phy_basic_t1_features, phy_basic_t1_features_array);
    set_bits(phy_basic_t1s_p2mp_features, phy_basic_t1s_p2mp_features_array);
    set_bits(phy_gbit_features, phy_basic_ports_array);
    set_bits(phy_gbit_features, phy_10_100_features_array);
    set_bits(phy_gbit_features, phy_gbit_features_array);
    lm_copy(phy_gbit_fibre_features, phy_gbit_features);
    set_bits(phy_gbit_fibre_features, phy_fibre_port_array);
    set_bits(phy_gbit_all_ports_features, phy_all_ports_features_array);
    set_bits(phy_gbit_all_ports_features, phy_10_100_features_array);
    set_bits(phy_gbit_all_ports_features, phy_gbit_features_array);
    lm_copy(phy_10gbit_features, phy_gbit_all_ports_features);
    set_bits(phy_10gbit_features, phy_10gbit_features_array);
    lm_set(ETHTOOL_LINK_MODE_10000baseR_FEC_BIT, phy_10gbit_fec_features);
    set_bits(phy_10gbit_full_features, phy_all_ports_features_array);
    lm_set(ETHTOOL_LINK_MODE_10baseT_Full_BIT, phy_10gbit_full_features);
    lm_set(ETHTOOL_LINK_MODE_100baseT_Full_BIT, phy_10gbit_full_features);
    lm_set(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, phy_10gbit_full_features);
    lm_set(ETHTOOL_LINK_MODE_10000baseT_Full_BIT, phy_10gbit_full_features);
    set_bits(phy_eee_cap1_features, phy_eee_cap1_features_array);
}

}  // namespace

// ---- Interface-mode names ----

const char* phy_modes(phy_interface_t interface)
{
    if (interface < 0 || interface >= PHY_INTERFACE_MODE_MAX)
        return "unknown";
    return phy_mode_names[interface];
}

// ---- Per-PHY sysfs attributes ----

namespace {

ssize_t phy_id_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "0x%.8lx\n", static_cast<unsigned long>(to_phy_device(dev)->phy_id));
}

ssize_t phy_interface_show(device* dev, device_attribute*, char* buf)
{
    phy_device* phydev = to_phy_device(dev);
    const char* mode = phy_is_internal(phydev) ? "internal" : phy_modes(phydev->interface);
    return sysfs_emit(buf, "%s\n", mode);
}

ssize_t phy_has_fixups_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", to_phy_device(dev)->has_fixups);
}

ssize_t phy_dev_flags_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "0x%08x\n", to_phy_device(dev)->dev_flags);
}

ssize_t phy_standalone_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", !to_phy_device(dev)->attached_dev);
}

device_attribute dev_attr_phy_id = {{"phy_id", 0444}, phy_id_show, nullptr};
device_attribute dev_attr_phy_interface = {{"phy_interface", 0444}, phy_interface_show, nullptr};
device_attribute dev_attr_phy_has_fixups = {{"phy_has_fixups", 0444}, phy_has_fixups_show, nullptr};
device_attribute dev_attr_phy_dev_flags = {{"phy_dev_flags", 0444}, phy_dev_flags_show, nullptr};
const device_attribute dev_attr_phy_standalone = {{"phy_standalone", 0444}, phy_standalone_show, nullptr};

attribute* phy_dev_attrs[] = {&dev_attr_phy_id.attr, &dev_attr_phy_interface.attr, &dev_attr_phy_has_fixups.attr,
                              &dev_attr_phy_dev_flags.attr, nullptr};
attribute_group phy_dev_group = {.attrs = phy_dev_attrs};
const attribute_group* phy_dev_groups[] = {&phy_dev_group, nullptr};

void phy_device_release(device* dev)
{
    fwnode_handle_put(dev->fwnode);
    kfree(to_phy_device(dev));
}

const device_type mdio_bus_phy_type = {
    .name = "PHY",
    .groups = phy_dev_groups,
    .release = phy_device_release,
};

void phy_mdio_device_free(mdio_device* mdiodev) { phy_device_free(container_of(mdiodev, phy_device, mdio)); }
void phy_mdio_device_remove(mdio_device* mdiodev) { phy_device_remove(container_of(mdiodev, phy_device, mdio)); }

}  // namespace

// ---- Identifiers ----

void phy_request_driver_module_name(char* buf, size_t size, u32 phy_id)
{
    if (size < 38)
        return;
    memcpy(buf, "mdio:", 5);
    for (int i = 0; i < 32; i++)
        buf[5 + i] = (phy_id & (0x80000000u >> i)) ? '1' : '0';
    buf[37] = '\0';
}

namespace {

int phy_request_driver_module(phy_device* dev, u32 phy_id)
{
    char name[40];
    phy_request_driver_module_name(name, sizeof(name), phy_id);
    int ret = request_module("%s", name);
    if (ret < 0 && ret != -ENOENT) {
        dev_err(&dev->mdio.dev, "error %d loading PHY driver module for ID 0x%08lx\n", ret,
                static_cast<unsigned long>(phy_id));
        return ret;
    }
    return 0;
}

bool phy_id_absent(u32 id) { return (id & 0x1fffffff) == 0x1fffffff; }

int phy_c45_probe_present(mii_bus* bus, int prtad, int devad)
{
    int stat2 = mdiobus_c45_read(bus, prtad, devad, MDIO_STAT2);
    if (stat2 < 0)
        return stat2;
    return (stat2 & MDIO_STAT2_DEVPRST) == MDIO_STAT2_DEVPRST_VAL;
}

int get_phy_c45_devs_in_pkg(mii_bus* bus, int addr, int dev_addr, u32* devices_in_package)
{
    int phy_reg = mdiobus_c45_read(bus, addr, dev_addr, MDIO_DEVS2);
    if (phy_reg < 0)
        return -EIO;
    *devices_in_package = static_cast<u32>(phy_reg) << 16;
    phy_reg = mdiobus_c45_read(bus, addr, dev_addr, MDIO_DEVS1);
    if (phy_reg < 0)
        return -EIO;
    *devices_in_package |= static_cast<u32>(phy_reg);
    return 0;
}

int get_phy_c45_ids(mii_bus* bus, int addr, phy_c45_device_ids* c45_ids)
{
    const int num_ids = 32;
    u32 devs_in_pkg = 0;
    int ret;
    for (int i = 1; i < num_ids && (devs_in_pkg == 0 || phy_id_absent(devs_in_pkg)); i++) {
        if (i == MDIO_MMD_VEND2 - 1 || i == MDIO_MMD_VEND2) {
            ret = phy_c45_probe_present(bus, addr, i);
            if (ret < 0)
                return -EIO;
            if (!ret)
                continue;
        }
        if (get_phy_c45_devs_in_pkg(bus, addr, i, &devs_in_pkg))
            return -EIO;
    }
    if (phy_id_absent(devs_in_pkg)) {
        if (get_phy_c45_devs_in_pkg(bus, addr, 0, &devs_in_pkg))
            return -EIO;
        if (phy_id_absent(devs_in_pkg))
            return -ENODEV;
    }
    for (int i = 1; i < num_ids; i++) {
        if (!(devs_in_pkg & (1u << i)))
            continue;
        if (i == MDIO_MMD_VEND2 - 1 &&
            (c45_ids->device_ids[1] == 0x001cc849 || c45_ids->device_ids[1] == 0x001cc84a))
            continue;
        if (i == MDIO_MMD_VEND2 - 1 || i == MDIO_MMD_VEND2) {
            ret = phy_c45_probe_present(bus, addr, i);
            if (ret < 0)
                return ret;
            if (!ret)
                continue;
        }
        int phy_reg = mdiobus_c45_read(bus, addr, i, MDIO_DEVID1);
        if (phy_reg < 0)
            return -EIO;
        c45_ids->device_ids[i] = static_cast<u32>(phy_reg) << 16;
        phy_reg = mdiobus_c45_read(bus, addr, i, MDIO_DEVID2);
        if (phy_reg < 0)
            return -EIO;
        c45_ids->device_ids[i] |= static_cast<u32>(phy_reg);
    }
    c45_ids->devices_in_package = devs_in_pkg;
    c45_ids->mmds_present = devs_in_pkg & ~1u;
    return 0;
}

int get_phy_c22_id(mii_bus* bus, int addr, u32* phy_id)
{
    int phy_reg = mdiobus_read(bus, addr, MII_PHYSID1);
    if (phy_reg < 0)
        return (phy_reg == -EIO || phy_reg == -ENODEV) ? -ENODEV : -EIO;
    *phy_id = static_cast<u32>(phy_reg) << 16;
    phy_reg = mdiobus_read(bus, addr, MII_PHYSID2);
    if (phy_reg < 0)
        return (phy_reg == -EIO || phy_reg == -ENODEV) ? -ENODEV : -EIO;
    *phy_id |= static_cast<u32>(phy_reg);
    if (phy_id_absent(*phy_id))
        return -ENODEV;
    return 0;
}

}  // namespace

int phy_get_c45_ids(phy_device* phydev)
{
    return get_phy_c45_ids(phydev->mdio.bus, phydev->mdio.addr, &phydev->c45_ids);
}

phy_device* phy_device_create(mii_bus* bus, int addr, u32 phy_id, bool is_c45, const phy_c45_device_ids* c45_ids)
{
    auto* dev = static_cast<phy_device*>(kzalloc(sizeof(phy_device), GFP_KERNEL));
    if (!dev)
        return ERR_PTR<phy_device>(-ENOMEM);
    mdio_device* mdiodev = &dev->mdio;
    mdiodev->dev.parent = &bus->dev;
    mdiodev->dev.bus = &mdio_bus_type;
    mdiodev->dev.type = &mdio_bus_phy_type;
    mdiodev->bus = bus;
    mdiodev->bus_match = phy_bus_match;
    mdiodev->addr = addr;
    mdiodev->flags = MDIO_DEVICE_FLAG_PHY;
    mdiodev->device_free = phy_mdio_device_free;
    mdiodev->device_remove = phy_mdio_device_remove;

    dev->speed = SPEED_UNKNOWN;
    dev->duplex = DUPLEX_UNKNOWN;
    dev->pause = 0;
    dev->asym_pause = 0;
    dev->link = 0;
    dev->port = PORT_TP;
    dev->interface = PHY_INTERFACE_MODE_GMII;
    dev->autoneg = 1;
    dev->pma_extable = -ENODATA;
    dev->is_c45 = is_c45;
    dev->phy_id = phy_id;
    if (c45_ids)
        dev->c45_ids = *c45_ids;
    dev->irq = bus->irq[addr];

    dev_set_name(&mdiodev->dev, "%s:%02x", bus->id, addr);
    device_initialize(&mdiodev->dev);
    dev->state = PHY_DOWN;
    INIT_LIST_HEAD(&dev->leds);
    mutex_init(&dev->lock);
    INIT_DELAYED_WORK(&dev->state_queue, phy_state_machine);

    int ret = 0;
    if (is_c45 && c45_ids) {
        for (int i = 1; i < 32; i++) {
            if (c45_ids->device_ids[i] == 0xffffffff)
                continue;
            ret = phy_request_driver_module(dev, c45_ids->device_ids[i]);
            if (ret)
                break;
        }
    } else {
        ret = phy_request_driver_module(dev, phy_id);
    }
    if (ret) {
        put_device(&mdiodev->dev);
        return ERR_PTR<phy_device>(ret);
    }
    return dev;
}

phy_device* get_phy_device(mii_bus* bus, int addr, bool is_c45)
{
    phy_c45_device_ids c45_ids;
    u32 phy_id = 0;
    c45_ids.devices_in_package = 0;
    c45_ids.mmds_present = 0;
    memset(c45_ids.device_ids, 0xff, sizeof(c45_ids.device_ids));

    int r = is_c45 ? get_phy_c45_ids(bus, addr, &c45_ids) : get_phy_c22_id(bus, addr, &phy_id);
    if (r)
        return ERR_PTR<phy_device>(r);
    if (!is_c45 && phy_id == 0 && bus->read_c45) {
        if (!get_phy_c45_ids(bus, addr, &c45_ids))
            return phy_device_create(bus, addr, phy_id, true, &c45_ids);
    }
    return phy_device_create(bus, addr, phy_id, is_c45, &c45_ids);
}

// ---- Registration ----

int phy_device_register(phy_device* phydev)
{
    int err = mdiobus_register_device(&phydev->mdio);
    if (err)
        return err;
    mdio_device_reset(&phydev->mdio, 0);
    err = phy_scan_fixups(phydev);
    if (err) {
        dev_err(&phydev->mdio.dev, "failed to initialize\n");
        goto out;
    }
    err = device_add(&phydev->mdio.dev);
    if (err) {
        dev_err(&phydev->mdio.dev, "failed to add\n");
        goto out;
    }
    return 0;
out:
    mdio_device_reset(&phydev->mdio, 1);
    mdiobus_unregister_device(&phydev->mdio);
    return err;
}

void phy_device_remove(phy_device* phydev)
{
    device_del(&phydev->mdio.dev);
    mdio_device_reset(&phydev->mdio, 1);
    mdiobus_unregister_device(&phydev->mdio);
}

void phy_device_free(phy_device* phydev) { put_device(&phydev->mdio.dev); }

phy_device* phy_find_first(mii_bus* bus)
{
    for (unsigned addr = 0; addr < PHY_MAX_ADDR; addr++) {
        phy_device* phydev = mdiobus_get_phy(bus, addr);
        if (phydev)
            return phydev;
    }
    return nullptr;
}

// ---- Matching ----

namespace {

bool phy_id_compare(u32 id1, u32 id2, u32 mask) { return !((id1 ^ id2) & mask); }

}  // namespace

int phy_bus_match(device* dev, device_driver* drv)
{
    phy_device* phydev = to_phy_device(dev);
    if (!(to_mdio_common_driver(drv)->flags & MDIO_DEVICE_IS_PHY))
        return 0;
    const phy_driver* phydrv = to_phy_driver(drv);
    if (phydrv->match_phy_device)
        return phydrv->match_phy_device(phydev);
    if (phydev->is_c45) {
        for (int i = 1; i < 32; i++) {
            if (phydev->c45_ids.device_ids[i] == 0xffffffff)
                continue;
            if (phy_id_compare(phydev->c45_ids.device_ids[i], phydrv->phy_id, phydrv->phy_id_mask))
                return 1;
        }
        return 0;
    }
    return phy_id_compare(phydev->phy_id, phydrv->phy_id, phydrv->phy_id_mask);
}

bool phy_driver_is_genphy(phy_device* phydev)
{
    return phydev->mdio.dev.driver == &genphy_driver.mdiodrv.driver;
}

bool phy_driver_is_genphy_10g(phy_device* phydev)
{
    return phydev->mdio.dev.driver == &genphy_c45_driver.mdiodrv.driver;
}

// ---- Probe and remove ----

namespace {

void of_set_phy_supported(phy_device* phydev)
{
    device_node* node = phydev->mdio.dev.of_node;
    u32 max_speed;
    if (node && !of_property_read_u32(node, "max-speed", &max_speed))
        phy_set_max_speed(phydev, max_speed);
}

void of_set_phy_eee_broken(phy_device* phydev)
{
    device_node* node = phydev->mdio.dev.of_node;
    if (!node)
        return;
    static constexpr struct {
        const char* prop;
        u32 bit;
    } flags[] = {
        {"eee-broken-100tx", MDIO_EEE_100TX}, {"eee-broken-1000t", MDIO_EEE_1000T},
        {"eee-broken-10gt", MDIO_EEE_10GT},   {"eee-broken-1000kx", MDIO_EEE_1000KX},
        {"eee-broken-10gkx4", MDIO_EEE_10GKX4}, {"eee-broken-10gkr", MDIO_EEE_10GKR},
    };
    u32 broken = 0;
    for (const auto& f : flags)
        if (of_property_read_bool(node, f.prop))
            broken |= f.bit;
    phydev->eee_broken_modes = broken;
}

bool phy_drv_supports_irq(const phy_driver* phydrv) { return phydrv->config_intr && phydrv->handle_interrupt; }

int phy_probe(device* dev)
{
    phy_device* phydev = to_phy_device(dev);
    const phy_driver* phydrv = to_phy_driver(dev->driver);
    int err = 0;

    phydev->drv = phydrv;
    if (!phy_drv_supports_irq(phydrv) && phy_interrupt_is_valid(phydev))
        phydev->irq = PHY_POLL;
    if (phydrv->flags & PHY_IS_INTERNAL)
        phydev->is_internal = 1;

    mdio_device_reset(&phydev->mdio, 0);
    if (phydrv->probe) {
        err = phydrv->probe(phydev);
        if (err)
            goto out;
    }
    phy_disable_interrupts(phydev);

    if (phydrv->features) {
        lm_copy(phydev->supported, phydrv->features);
        genphy_c45_read_eee_abilities(phydev);
    } else if (phydrv->get_features) {
        err = phydrv->get_features(phydev);
    } else if (phydev->is_c45) {
        err = genphy_c45_pma_read_abilities(phydev);
    } else {
        err = genphy_read_abilities(phydev);
    }
    if (err)
        goto out;

    if (!lm_test(ETHTOOL_LINK_MODE_Autoneg_BIT, phydev->supported))
        phydev->autoneg = 0;
    if (lm_test(ETHTOOL_LINK_MODE_1000baseT_Half_BIT, phydev->supported) ||
        lm_test(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, phydev->supported))
        phydev->is_gigabit_capable = 1;
    of_set_phy_supported(phydev);
    phy_advertise_supported(phydev);

    err = genphy_c45_read_eee_adv(phydev, phydev->advertising_eee);
    if (err)
        goto out;
    phydev->eee_enabled = !lm_empty(phydev->advertising_eee);
    if (phydev->eee_enabled)
        lm_and(phydev->advertising_eee, phydev->supported_eee, phydev->advertising_eee);
    of_set_phy_eee_broken(phydev);

    if (!lm_test(ETHTOOL_LINK_MODE_Pause_BIT, phydev->supported) &&
        !lm_test(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->supported)) {
        lm_set(ETHTOOL_LINK_MODE_Pause_BIT, phydev->supported);
        lm_set(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->supported);
    }
    phydev->state = PHY_READY;
    // The generic drivers bind only for an attachment; LEDs belong to a
    // real driver's hooks.
    if (!phy_driver_is_genphy(phydev) && !phy_driver_is_genphy_10g(phydev))
        err = of_phy_leds(phydev);
out:
    if (err) {
        sfp_bus_del_upstream(phydev->sfp_bus);
        phydev->sfp_bus = nullptr;
        mdio_device_reset(&phydev->mdio, 1);
    }
    return err;
}

void phy_remove(device* dev)
{
    phy_device* phydev = to_phy_device(dev);
    cancel_delayed_work_sync(&phydev->state_queue);
    if (!phy_driver_is_genphy(phydev) && !phy_driver_is_genphy_10g(phydev))
        phy_leds_unregister(phydev);
    phydev->state = PHY_DOWN;
    sfp_bus_del_upstream(phydev->sfp_bus);
    phydev->sfp_bus = nullptr;
    if (phydev->drv && phydev->drv->remove)
        phydev->drv->remove(phydev);
    mdio_device_reset(&phydev->mdio, 1);
    phydev->drv = nullptr;
}

}  // namespace

// ---- An SFP cage behind a PHY ----------------------------------------------------------

int phy_sfp_probe(phy_device* phydev, const sfp_upstream_ops* ops)
{
    const fwnode_handle* fwnode = phydev->mdio.dev.fwnode;
    if (!fwnode)
        return 0;
    sfp_bus* bus = sfp_bus_find_fwnode(fwnode);
    if (IS_ERR(bus))
        return int(PTR_ERR(bus));
    phydev->sfp_bus = bus;
    int ret = sfp_bus_add_upstream(bus, phydev, ops);
    sfp_bus_put(bus);
    if (ret)
        phydev->sfp_bus = nullptr;
    return ret;
}

void phy_sfp_attach(void* upstream, sfp_bus* bus)
{
    auto* phydev = static_cast<phy_device*>(upstream);
    if (phydev->attached_dev)
        phydev->attached_dev->sfp_bus = bus;
    phydev->sfp_bus_attached = true;
}

void phy_sfp_detach(void* upstream, sfp_bus*)
{
    auto* phydev = static_cast<phy_device*>(upstream);
    if (phydev->attached_dev)
        phydev->attached_dev->sfp_bus = nullptr;
    phydev->sfp_bus_attached = false;
}

int phy_driver_register(phy_driver* new_driver, module* owner)
{
    if (WARN_ON(new_driver->features && new_driver->get_features)) {
        pr_err("libphy: %s: features and get_features must not both be set\n", new_driver->name);
        return -EINVAL;
    }
    if (WARN(new_driver->mdiodrv.driver.of_match_table, "%s: driver must not provide a DT match table\n",
             new_driver->name))
        return -EINVAL;
    new_driver->mdiodrv.flags |= MDIO_DEVICE_IS_PHY;
    new_driver->mdiodrv.driver.name = new_driver->name;
    new_driver->mdiodrv.driver.bus = &mdio_bus_type;
    new_driver->mdiodrv.driver.probe = phy_probe;
    new_driver->mdiodrv.driver.remove = phy_remove;
    new_driver->mdiodrv.driver.owner = owner;
    new_driver->mdiodrv.driver.probe_type = PROBE_TYPE_FORCE_SYNC;
    int retval = driver_register(&new_driver->mdiodrv.driver);
    if (retval) {
        pr_err("libphy: %s: Error %d in registering driver\n", new_driver->name, retval);
        return retval;
    }
    return 0;
}

int phy_drivers_register(phy_driver* new_driver, int n, module* owner)
{
    for (int i = 0; i < n; i++) {
        int ret = phy_driver_register(new_driver + i, owner);
        if (ret) {
            while (i-- > 0)
                phy_driver_unregister(new_driver + i);
            return ret;
        }
    }
    return 0;
}

void phy_driver_unregister(phy_driver* drv) { driver_unregister(&drv->mdiodrv.driver); }

void phy_drivers_unregister(phy_driver* drv, int n)
{
    for (int i = 0; i < n; i++)
        phy_driver_unregister(drv + i);
}

// ---- Attachment ----

void phy_link_change(phy_device* phydev, bool up)
{
    net_device* netdev = phydev->attached_dev;
    if (netdev) {
        if (up)
            netif_carrier_on(netdev);
        else
            netif_carrier_off(netdev);
    }
    if (phydev->adjust_link)
        phydev->adjust_link(netdev);
    if (phydev->mii_ts && phydev->mii_ts->link_state)
        phydev->mii_ts->link_state(phydev->mii_ts, phydev);
}

namespace {

module* netdev_driver_owner(net_device* dev)
{
    if (dev && dev->dev.parent && dev->dev.parent->driver)
        return dev->dev.parent->driver->owner;
    return nullptr;
}

}  // namespace

int phy_attach_direct(net_device* dev, phy_device* phydev, u32 flags, phy_interface_t interface)
{
    mii_bus* bus = phydev->mdio.bus;
    device* d = &phydev->mdio.dev;
    bool using_genphy = false;
    int err;

    if (netdev_driver_owner(dev) != bus->owner && !try_module_get(bus->owner)) {
        phydev_err(phydev, "failed to get the bus module\n");
        return -EIO;
    }
    get_device(d);

    if (!d->driver) {
        d->driver = phydev->is_c45 ? &genphy_c45_driver.mdiodrv.driver : &genphy_driver.mdiodrv.driver;
        using_genphy = true;
    }
    if (!try_module_get(d->driver->owner)) {
        phydev_err(phydev, "failed to get the device driver module\n");
        err = -EIO;
        goto error_put_device;
    }
    if (using_genphy) {
        err = d->driver->probe(d);
        if (err >= 0)
            err = device_bind_driver(d);
        if (err)
            goto error_module_put;
    }

    if (phydev->attached_dev) {
        // Undo only what this call took: the attachment in place stays.
        // (A detach here would take the PHY from its first network device
        // and drop references that attachment still holds.)
        dev_err(dev ? &dev->dev : d, "PHY already attached\n");
        module_put(d->driver->owner);
        put_device(d);
        if (netdev_driver_owner(dev) != bus->owner)
            module_put(bus->owner);
        return -EBUSY;
    }
    phydev->phy_link_change = phy_link_change;
    if (dev) {
        phydev->attached_dev = dev;
        dev->phydev = phydev;
        if (phydev->sfp_bus_attached)
            dev->sfp_bus = phydev->sfp_bus;
    }

    phydev->sysfs_links = 0;
    if (dev) {
        err = sysfs_create_link(&phydev->mdio.dev.kobj, &dev->dev.kobj, "attached_dev");
        if (!err) {
            err = sysfs_create_link_nowarn(&dev->dev.kobj, &phydev->mdio.dev.kobj, "phydev");
            if (err)
                dev_err(&dev->dev, "could not add device link to %s err %d\n", kobject_name(&phydev->mdio.dev.kobj),
                        err);
            phydev->sysfs_links = 1;
        }
    } else {
        err = device_create_file(&phydev->mdio.dev, &dev_attr_phy_standalone);
        if (err)
            dev_err(&phydev->mdio.dev, "error creating 'phy_standalone' sysfs entry\n");
    }

    phydev->dev_flags |= flags;
    phydev->interface = interface;
    phydev->state = PHY_READY;
    phydev->interrupts = 0;
    if (phydev->dev_flags & PHY_F_NO_IRQ)
        phydev->irq = PHY_POLL;
    if (!phy_drv_supports_irq(phydev->drv) && phy_interrupt_is_valid(phydev))
        phydev->irq = PHY_POLL;
    if (using_genphy)
        phydev->port = PORT_MII;

    if (dev)
        netif_carrier_off(phydev->attached_dev);
    err = phy_init_hw(phydev);
    if (err)
        goto error;
    phy_resume(phydev);
    if (dev && dev->dev.parent != bus->parent && bus->parent)
        phy_devlink_add(phydev, dev->dev.parent);
    return 0;

error:
    phy_detach(phydev);
    return err;

error_module_put:
    module_put(d->driver->owner);
    d->driver = nullptr;
error_put_device:
    put_device(d);
    if (netdev_driver_owner(dev) != bus->owner)
        module_put(bus->owner);
    return err;
}

int phy_connect_direct(net_device* dev, phy_device* phydev, void (*handler)(net_device*), phy_interface_t interface)
{
    if (!dev)
        return -EINVAL;
    int rc = phy_attach_direct(dev, phydev, phydev->dev_flags, interface);
    if (rc)
        return rc;
    phydev->adjust_link = handler;
    if (phy_interrupt_is_valid(phydev))
        phy_request_interrupt(phydev);
    return 0;
}

namespace {

phy_device* phy_find_by_name(const char* bus_id)
{
    device* d = bus_find_device(&mdio_bus_type, nullptr, bus_id, device_match_name);
    if (!d) {
        pr_err("libphy: PHY %s not found\n", bus_id);
        return nullptr;
    }
    return to_phy_device(d);
}

}  // namespace

phy_device* phy_connect(net_device* dev, const char* bus_id, void (*handler)(net_device*), phy_interface_t interface)
{
    phy_device* phydev = phy_find_by_name(bus_id);
    if (!phydev)
        return ERR_PTR<phy_device>(-ENODEV);
    int rc = phy_connect_direct(dev, phydev, handler, interface);
    put_device(&phydev->mdio.dev);
    return rc ? ERR_PTR<phy_device>(rc) : phydev;
}

phy_device* phy_attach(net_device* dev, const char* bus_id, phy_interface_t interface)
{
    phy_device* phydev = phy_find_by_name(bus_id);
    if (!phydev)
        return ERR_PTR<phy_device>(-ENODEV);
    if (!dev) {
        put_device(&phydev->mdio.dev);
        return ERR_PTR<phy_device>(-EINVAL);
    }
    int rc = phy_attach_direct(dev, phydev, phydev->dev_flags, interface);
    put_device(&phydev->mdio.dev);
    return rc ? ERR_PTR<phy_device>(rc) : phydev;
}

void phy_detach(phy_device* phydev)
{
    net_device* dev = phydev->attached_dev;
    mii_bus* bus = phydev->mdio.bus;
    phy_devlink_del(phydev);
    if (phydev->drv && phydev->drv->detach)
        phydev->drv->detach(phydev);
    if (phydev->sysfs_links) {
        if (dev)
            sysfs_remove_link(&dev->dev.kobj, "phydev");
        sysfs_remove_link(&phydev->mdio.dev.kobj, "attached_dev");
    }
    if (!phydev->attached_dev)
        device_remove_file(&phydev->mdio.dev, &dev_attr_phy_standalone);
    phy_suspend(phydev);
    if (dev) {
        dev->phydev = nullptr;
        phydev->attached_dev = nullptr;
    }
    phydev->phy_link_change = nullptr;
    phydev->phylink = nullptr;

    if (phydev->mdio.dev.driver)
        module_put(phydev->mdio.dev.driver->owner);
    if (phy_driver_is_genphy(phydev) || phy_driver_is_genphy_10g(phydev))
        device_release_driver(&phydev->mdio.dev);
    mdio_device_reset(&phydev->mdio, 1);
    put_device(&phydev->mdio.dev);
    if (netdev_driver_owner(dev) != bus->owner)
        module_put(bus->owner);
}

void phy_disconnect(phy_device* phydev)
{
    if (phy_is_started(phydev))
        phy_stop(phydev);
    if (phy_interrupt_is_valid(phydev))
        phy_free_interrupt(phydev);
    phydev->adjust_link = nullptr;
    phy_detach(phydev);
}

// ---- Hardware initialisation and power ----

int phy_init_hw(phy_device* phydev)
{
    mdio_device_reset(&phydev->mdio, 0);
    if (!phydev->drv)
        return 0;
    int ret;
    if (phydev->drv->soft_reset) {
        ret = phydev->drv->soft_reset(phydev);
        if (ret < 0)
            return ret;
        phydev->suspended = 0;
    }
    ret = phy_scan_fixups(phydev);
    if (ret < 0)
        return ret;
    bitmap_zero(phydev->possible_interfaces, PHY_INTERFACE_MODE_MAX);
    if (phydev->drv->config_init) {
        ret = phydev->drv->config_init(phydev);
        if (ret < 0)
            return ret;
    }
    if (phydev->drv->config_intr) {
        ret = phydev->drv->config_intr(phydev);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int phy_suspend(phy_device* phydev)
{
    if (phydev->suspended)
        return 0;
    // Wake-on-LAN is on when the driver reports options or the network
    // device has it enabled.
    ethtool_wolinfo wol = {};
    wol.cmd = ETHTOOL_GWOL;
    phy_ethtool_get_wol(phydev, &wol);
    net_device* netdev = phydev->attached_dev;
    phydev->wol_enabled = wol.wolopts || (netdev && netdev->wol_enabled);
    const phy_driver* phydrv = phydev->drv;
    if (phydev->wol_enabled && !(phydrv && (phydrv->flags & PHY_ALWAYS_CALL_SUSPEND)))
        return -EBUSY;
    if (!phydrv || !phydrv->suspend)
        return 0;
    int ret = phydrv->suspend(phydev);
    if (!ret)
        phydev->suspended = 1;
    return ret;
}

int __phy_resume(phy_device* phydev)
{
    mutex_assert_held(&phydev->lock);
    const phy_driver* phydrv = phydev->drv;
    if (!phydrv || !phydrv->resume)
        return 0;
    int ret = phydrv->resume(phydev);
    if (!ret)
        phydev->suspended = 0;
    return ret;
}

int phy_resume(phy_device* phydev)
{
    mutex_guard g(&phydev->lock);
    return __phy_resume(phydev);
}

int phy_loopback(phy_device* phydev, bool enable)
{
    if (!phydev->drv)
        return -EIO;
    mutex_guard g(&phydev->lock);
    if (enable && phydev->loopback_enabled)
        return -EBUSY;
    if (!enable && !phydev->loopback_enabled)
        return -EINVAL;
    int ret = phydev->drv->set_loopback ? phydev->drv->set_loopback(phydev, enable) : genphy_loopback(phydev, enable);
    if (!ret)
        phydev->loopback_enabled = enable;
    return ret;
}

int phy_reset_after_clk_enable(phy_device* phydev)
{
    if (!phydev || !phydev->drv)
        return -ENODEV;
    if (!(phydev->drv->flags & PHY_RST_AFTER_CLK_EN))
        return 0;
    mdio_device_reset(&phydev->mdio, 1);
    mdio_device_reset(&phydev->mdio, 0);
    return 1;
}

// ---- The attached log line ----

const char* phy_attached_info_irq(phy_device* phydev, char* buf, size_t size)
{
    switch (phydev->irq) {
    case PHY_POLL:
        return "POLL";
    case PHY_MAC_INTERRUPT:
        return "MAC";
    default:
        snprintf(buf, size, "%d", phydev->irq);
        return buf;
    }
}

void phy_attached_print(phy_device* phydev, const char* fmt, ...)
{
    // The driver's name is in the device prefix of the line.
    const char* unbound = phydev->drv ? "" : "[unbound] ";
    char irq_buf[16];
    const char* irq_str = phy_attached_info_irq(phydev, irq_buf, sizeof(irq_buf));
    if (!fmt) {
        phydev_info(phydev, "attached PHY driver %s(mii_bus:phy_addr=%s, irq=%s)\n", unbound, phydev_name(phydev),
                    irq_str);
        return;
    }
    char tail[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(tail, sizeof(tail), fmt, ap);
    va_end(ap);
    phydev_info(phydev, "attached PHY driver %s(mii_bus:phy_addr=%s, irq=%s)%s", unbound, phydev_name(phydev),
                irq_str, tail);
}

void phy_attached_info(phy_device* phydev) { phy_attached_print(phydev, nullptr); }

// ---- Pause and advertisement ----

void phy_advertise_supported(phy_device* phydev)
{
    unsigned long new_adv[PHY_LINKMODE_WORDS];
    lm_copy(new_adv, phydev->supported);
    lm_mod(ETHTOOL_LINK_MODE_Pause_BIT, new_adv, lm_test(ETHTOOL_LINK_MODE_Pause_BIT, phydev->advertising));
    lm_mod(ETHTOOL_LINK_MODE_Asym_Pause_BIT, new_adv, lm_test(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->advertising));
    lm_copy(phydev->advertising, new_adv);
}

void phy_remove_link_mode(phy_device* phydev, u32 link_mode)
{
    lm_clear(link_mode, phydev->supported);
    phy_advertise_supported(phydev);
}

namespace {

void phy_copy_pause_bits(unsigned long* dst, const unsigned long* src)
{
    lm_mod(ETHTOOL_LINK_MODE_Pause_BIT, dst, lm_test(ETHTOOL_LINK_MODE_Pause_BIT, src));
    lm_mod(ETHTOOL_LINK_MODE_Asym_Pause_BIT, dst, lm_test(ETHTOOL_LINK_MODE_Asym_Pause_BIT, src));
}

}  // namespace

void phy_support_sym_pause(phy_device* phydev)
{
    lm_clear(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->supported);
    phy_copy_pause_bits(phydev->advertising, phydev->supported);
}

void phy_support_asym_pause(phy_device* phydev) { phy_copy_pause_bits(phydev->advertising, phydev->supported); }

void phy_set_sym_pause(phy_device* phydev, bool rx, bool tx, bool autoneg)
{
    lm_clear(ETHTOOL_LINK_MODE_Pause_BIT, phydev->supported);
    if (rx && tx && autoneg)
        lm_set(ETHTOOL_LINK_MODE_Pause_BIT, phydev->supported);
    lm_copy(phydev->advertising, phydev->supported);
}

void linkmode_set_pause(unsigned long* advertisement, bool tx, bool rx)
{
    lm_mod(ETHTOOL_LINK_MODE_Pause_BIT, advertisement, rx);
    lm_mod(ETHTOOL_LINK_MODE_Asym_Pause_BIT, advertisement, rx != tx);
}

void linkmode_resolve_pause(const unsigned long* local_adv, const unsigned long* partner_adv, bool* tx_pause,
                            bool* rx_pause)
{
    unsigned long m[PHY_LINKMODE_WORDS];
    lm_and(m, local_adv, partner_adv);
    if (lm_test(ETHTOOL_LINK_MODE_Pause_BIT, m)) {
        *tx_pause = true;
        *rx_pause = true;
    } else if (lm_test(ETHTOOL_LINK_MODE_Asym_Pause_BIT, m)) {
        *tx_pause = lm_test(ETHTOOL_LINK_MODE_Pause_BIT, partner_adv);
        *rx_pause = lm_test(ETHTOOL_LINK_MODE_Pause_BIT, local_adv);
    } else {
        *tx_pause = false;
        *rx_pause = false;
    }
}

void phy_set_asym_pause(phy_device* phydev, bool rx, bool tx)
{
    unsigned long oldadv[PHY_LINKMODE_WORDS];
    lm_copy(oldadv, phydev->advertising);
    linkmode_set_pause(phydev->advertising, tx, rx);
    if (!lm_equal(oldadv, phydev->advertising) && phydev->autoneg)
        phy_start_aneg(phydev);
}

bool phy_validate_pause(phy_device* phydev, bool rx_pause, bool tx_pause)
{
    if (!lm_test(ETHTOOL_LINK_MODE_Pause_BIT, phydev->supported) && rx_pause)
        return false;
    if (!lm_test(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->supported) && rx_pause != tx_pause)
        return false;
    return true;
}

void phy_get_pause(phy_device* phydev, bool* tx_pause, bool* rx_pause)
{
    if (phydev->duplex != DUPLEX_FULL) {
        *tx_pause = false;
        *rx_pause = false;
        return;
    }
    linkmode_resolve_pause(phydev->advertising, phydev->lp_advertising, tx_pause, rx_pause);
}

// ---- The generic drivers ----

phy_driver genphy_c45_driver = {
    .mdiodrv = {},
    .phy_id = 0xffffffff,
    .name = "Generic Clause 45 PHY",
    .phy_id_mask = 0xffffffff,
    .read_status = genphy_c45_read_status,
};

phy_driver genphy_driver = {
    .mdiodrv = {},
    .phy_id = 0xffffffff,
    .name = "Generic PHY",
    .phy_id_mask = 0xffffffff,
    .get_features = genphy_read_abilities,
    .suspend = genphy_suspend,
    .resume = genphy_resume,
    .set_loopback = genphy_loopback,
};

// ---- Start-up ----

namespace {

// The PHY services ethtool reaches through its table.
const ethtool_phy_ops phy_ethtool_phy_ops = {
    .get_sset_count = phy_ethtool_get_sset_count,
    .get_strings = phy_ethtool_get_strings,
    .get_stats = phy_ethtool_get_stats,
    .get_plca_cfg = phy_ethtool_get_plca_cfg,
    .set_plca_cfg = phy_ethtool_set_plca_cfg,
    .get_plca_status = phy_ethtool_get_plca_status,
    .start_cable_test = phy_start_cable_test,
    .start_cable_test_tdr = phy_start_cable_test_tdr,
};

// The time-stamp requests the device core passes to a stamping PHY.
const phylib_stub_ops phy_hwtstamp_stubs = {
    .hwtstamp_get = __phy_hwtstamp_get,
    .hwtstamp_set = __phy_hwtstamp_set,
};

void phylib_register_stubs()
{
    rtnl_lock();
    ethtool_set_ethtool_phy_ops(&phy_ethtool_phy_ops);
    WRITE_ONCE(phylib_stubs, &phy_hwtstamp_stubs);
    rtnl_unlock();
}

void phylib_unregister_stubs()
{
    rtnl_lock();
    ethtool_set_ethtool_phy_ops(nullptr);
    WRITE_ONCE(phylib_stubs, nullptr);
    rtnl_unlock();
}

}  // namespace

int phy_init()
{
    phylib_register_stubs();
    int rc = mdio_bus_init();
    if (rc)
        goto err_ethtool_phy_ops;
    features_init();
    rc = phy_driver_register(&genphy_c45_driver, THIS_MODULE);
    if (rc)
        goto err_c45;
    rc = phy_driver_register(&genphy_driver, THIS_MODULE);
    if (rc)
        goto err_genphy;
    return 0;
err_genphy:
    phy_driver_unregister(&genphy_c45_driver);
err_c45:
    mdio_bus_exit();
err_ethtool_phy_ops:
    phylib_unregister_stubs();
    return rc;
}

void phy_exit()
{
    phy_driver_unregister(&genphy_c45_driver);
    phy_driver_unregister(&genphy_driver);
    mdio_bus_exit();
    phylib_unregister_stubs();
}

subsys_initcall(phy_init);

EXPORT_SYMBOL(phy_10_100_features_array);
EXPORT_SYMBOL(phy_10gbit_features);
EXPORT_SYMBOL(phy_10gbit_features_array);
EXPORT_SYMBOL(phy_10gbit_fec_features);
EXPORT_SYMBOL(phy_10gbit_full_features);
EXPORT_SYMBOL(phy_all_ports_features_array);
EXPORT_SYMBOL(phy_basic_features);
EXPORT_SYMBOL(phy_basic_ports_array);
EXPORT_SYMBOL(phy_basic_t1_features);
EXPORT_SYMBOL(phy_basic_t1_features_array);
EXPORT_SYMBOL(phy_basic_t1s_p2mp_features);
EXPORT_SYMBOL(phy_basic_t1s_p2mp_features_array);
EXPORT_SYMBOL(phy_eee_cap1_features);
EXPORT_SYMBOL(phy_fibre_port_array);
EXPORT_SYMBOL(phy_gbit_all_ports_features);
EXPORT_SYMBOL(phy_gbit_features);
EXPORT_SYMBOL(phy_gbit_features_array);
EXPORT_SYMBOL(phy_gbit_fibre_features);

}  // namespace orvek
