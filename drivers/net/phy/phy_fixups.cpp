// Services around a PHY device: board fixups run on every matching PHY at
// registration and re-initialisation, PHY packages (several PHYs of one chip
// sharing a record), and the firmware-node look-ups (PHY id in
// "compatible", a MAC node's PHY reference, RGMII internal delays).
//
// Locking: one global mutex guards the fixup list for the whole scan, so a
// fixup must not (un)register fixups. Package records are filed under the
// bus's shared_lock; their counts are atomic and the last leave takes the
// lock before unfiling.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/of.h>
#include <orvek/phy.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "phylib_internal.h"

namespace orvek {

namespace {

LIST_HEAD(phy_fixup_list);
DEFINE_MUTEX(phy_fixup_lock);

bool phy_id_matches(u32 id, u32 uid, u32 mask) { return !((id ^ uid) & mask); }

bool phy_needs_fixup(phy_device* phydev, const phy_fixup* fixup)
{
    if (strcmp(fixup->bus_id, phydev_name(phydev)) && strcmp(fixup->bus_id, PHY_ANY_ID))
        return false;
    return fixup->phy_uid == PHY_ANY_UID || phy_id_matches(phydev->phy_id, fixup->phy_uid, fixup->phy_uid_mask);
}

}  // namespace

int phy_register_fixup(const char* bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device*))
{
    auto* fixup = static_cast<phy_fixup*>(kzalloc(sizeof(phy_fixup), GFP_KERNEL));
    if (!fixup)
        return -ENOMEM;
    strscpy(fixup->bus_id, bus_id, sizeof(fixup->bus_id));
    fixup->phy_uid = phy_uid;
    fixup->phy_uid_mask = phy_uid_mask;
    fixup->run = run;
    mutex_guard g(&phy_fixup_lock);
    list_add_tail(&fixup->list, &phy_fixup_list);
    return 0;
}

int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device*))
{
    return phy_register_fixup(PHY_ANY_ID, phy_uid, phy_uid_mask, run);
}

int phy_register_fixup_for_id(const char* bus_id, int (*run)(phy_device*))
{
    return phy_register_fixup(bus_id, PHY_ANY_UID, 0xffffffff, run);
}

int phy_unregister_fixup(const char* bus_id, u32 phy_uid, u32 phy_uid_mask)
{
    mutex_guard g(&phy_fixup_lock);
    phy_fixup* fixup;
    list_for_each_entry(fixup, &phy_fixup_list, list) {
        if (!strcmp(fixup->bus_id, bus_id) && phy_id_matches(fixup->phy_uid, phy_uid, phy_uid_mask)) {
            list_del(&fixup->list);
            kfree(fixup);
            return 0;
        }
    }
    return -ENODEV;
}

int phy_unregister_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask)
{
    return phy_unregister_fixup(PHY_ANY_ID, phy_uid, phy_uid_mask);
}

int phy_unregister_fixup_for_id(const char* bus_id) { return phy_unregister_fixup(bus_id, PHY_ANY_UID, 0xffffffff); }

int phy_scan_fixups(phy_device* phydev)
{
    mutex_guard g(&phy_fixup_lock);
    phy_fixup* fixup;
    list_for_each_entry(fixup, &phy_fixup_list, list) {
        if (!phy_needs_fixup(phydev, fixup))
            continue;
        int err = fixup->run(phydev);
        if (err < 0)
            return err;
        phydev->has_fixups = 1;
    }
    return 0;
}

// ---- Packages ----

int phy_package_join(phy_device* phydev, int base_addr, size_t priv_size)
{
    mii_bus* bus = phydev->mdio.bus;
    if (base_addr < 0 || base_addr >= PHY_MAX_ADDR)
        return -EINVAL;
    mutex_guard g(&bus->shared_lock);
    phy_package_shared* shared = bus->shared[base_addr];
    if (!shared) {
        shared = static_cast<phy_package_shared*>(kzalloc(sizeof(phy_package_shared), GFP_KERNEL));
        if (!shared)
            return -ENOMEM;
        if (priv_size) {
            shared->priv = kzalloc(priv_size, GFP_KERNEL);
            if (!shared->priv) {
                kfree(shared);
                return -ENOMEM;
            }
            shared->priv_size = priv_size;
        }
        shared->base_addr = static_cast<u8>(base_addr);
        shared->np = nullptr;
        refcount_set(&shared->refcnt, 1);
        bus->shared[base_addr] = shared;
    } else {
        if (priv_size && priv_size != shared->priv_size)
            return -EINVAL;
        refcount_inc(&shared->refcnt);
    }
    phydev->shared = shared;
    return 0;
}

int of_phy_package_join(phy_device* phydev, size_t priv_size)
{
    device_node* node = phydev->mdio.dev.of_node;
    if (!node)
        return -EINVAL;
    device_node* package_node = node->parent;
    if (!package_node || !of_node_name_eq(package_node, "ethernet-phy-package"))
        return -EINVAL;
    u32 base_addr;
    if (of_property_read_u32(package_node, "reg", &base_addr))
        return -EINVAL;
    int ret = phy_package_join(phydev, static_cast<int>(base_addr), priv_size);
    if (ret)
        return ret;
    phydev->shared->np = package_node;
    return 0;
}

void phy_package_leave(phy_device* phydev)
{
    phy_package_shared* shared = phydev->shared;
    if (!shared)
        return;
    mii_bus* bus = phydev->mdio.bus;
    if (refcount_dec_and_mutex_lock(&shared->refcnt, &bus->shared_lock)) {
        bus->shared[shared->base_addr] = nullptr;
        mutex_unlock(&bus->shared_lock);
        kfree(shared->priv);
        kfree(shared);
    }
    phydev->shared = nullptr;
}

namespace {

void devm_phy_package_leave(void* data) { phy_package_leave(static_cast<phy_device*>(data)); }

}  // namespace

int devm_phy_package_join(device* dev, phy_device* phydev, int base_addr, size_t priv_size)
{
    int ret = phy_package_join(phydev, base_addr, priv_size);
    if (ret)
        return ret;
    int rc = devm_add_action(dev, devm_phy_package_leave, phydev);
    if (rc)
        phy_package_leave(phydev);
    return rc;
}

int devm_of_phy_package_join(device* dev, phy_device* phydev, size_t priv_size)
{
    int ret = of_phy_package_join(phydev, priv_size);
    if (ret)
        return ret;
    int rc = devm_add_action(dev, devm_phy_package_leave, phydev);
    if (rc)
        phy_package_leave(phydev);
    return rc;
}

// ---- Firmware-node look-ups ----

int fwnode_get_phy_id(fwnode_handle* fwnode, u32* phy_id)
{
    const char* cp;
    int ret = fwnode_property_read_string(fwnode, "compatible", &cp);
    if (ret)
        return ret;
    return phy_parse_compatible_id(cp, phy_id);
}

int phy_parse_compatible_id(const char* compatible, u32* phy_id)
{
    unsigned int upper, lower;
    if (sscanf(compatible, "ethernet-phy-id%4x.%4x", &upper, &lower) != 2)
        return -EINVAL;
    *phy_id = ((upper & 0xffff) << 16) | (lower & 0xffff);
    return 0;
}

fwnode_handle* fwnode_get_phy_node(const fwnode_handle* fwnode)
{
    fwnode_handle* phy_node = fwnode_find_reference(fwnode, "phy-handle", 0);
    if (!IS_ERR(phy_node))
        return phy_node;
    phy_node = fwnode_find_reference(fwnode, "phy", 0);
    if (!IS_ERR(phy_node))
        return phy_node;
    return fwnode_find_reference(fwnode, "phy-device", 0);
}

mdio_device* fwnode_mdio_find_device(fwnode_handle* fwnode)
{
    if (!fwnode)
        return nullptr;
    device* d = bus_find_device(&mdio_bus_type, nullptr, fwnode, device_match_fwnode);
    return d ? to_mdio_device(d) : nullptr;
}

phy_device* fwnode_phy_find_device(fwnode_handle* phy_fwnode)
{
    mdio_device* mdiodev = fwnode_mdio_find_device(phy_fwnode);
    if (!mdiodev)
        return nullptr;
    if (mdiodev->flags & MDIO_DEVICE_FLAG_PHY)
        return container_of(mdiodev, phy_device, mdio);
    put_device(&mdiodev->dev);
    return nullptr;
}

phy_device* device_phy_find_device(device* dev) { return fwnode_phy_find_device(__dev_fwnode(dev)); }

// ---- RGMII internal delays ----

s32 phy_get_internal_delay(phy_device* phydev, device* dev, const int* delay_values, int size, bool is_rx)
{
    u32 delay;
    int ret = device_property_read_u32_array(dev, is_rx ? "rx-internal-delay-ps" : "tx-internal-delay-ps", &delay, 1);
    if (ret < 0 && size == 0) {
        if (is_rx)
            return phydev->interface == PHY_INTERFACE_MODE_RGMII_ID ||
                   phydev->interface == PHY_INTERFACE_MODE_RGMII_RXID;
        return phydev->interface == PHY_INTERFACE_MODE_RGMII_ID || phydev->interface == PHY_INTERFACE_MODE_RGMII_TXID;
    }
    if (ret < 0)
        return ret;
    if (size == 0)
        return static_cast<s32>(delay);
    return phy_delay_index(phydev, static_cast<int>(delay), delay_values, size);
}

int phy_delay_index(phy_device* phydev, int d, const int* delay_values, int size)
{
    if (d < delay_values[0] || d > delay_values[size - 1]) {
        phydev_err(phydev, "Delay %d is out of range\n", d);
        return -EINVAL;
    }
    if (d == delay_values[0])
        return 0;
    for (int i = 1; i < size; i++) {
        if (d == delay_values[i])
            return i;
        if (d > delay_values[i - 1] && d < delay_values[i]) {
            // The nearer neighbour; a tie goes to the higher entry.
            if (d - delay_values[i - 1] < delay_values[i] - d)
                return i - 1;
            return i;
        }
    }
    phydev_err(phydev, "error finding internal delay index for %d\n", d);
    return -EINVAL;
}

}  // namespace orvek
