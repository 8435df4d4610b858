// Fixed-link PHYs: one pseudo MDIO bus, "fixed-0", whose PHYs are records in
// memory answering Clause-22 reads with registers emulated from a fixed
// status. A MAC wired to a switch or another MAC without a PHY attaches one
// and runs the ordinary PHY library on it. The link follows a GPIO, a
// driver's callback or the net_device's carrier-change request.
//
// Records are looked up without a lock: additions and deletions come from
// probe and remove paths the callers serialise, reads from the PHY state
// machine under the bus lock.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ethtool_abi.h>
#include <orvek/export.h>
#include <orvek/gpio_consumer.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/list.h>
#include <orvek/mdio.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/phy.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "phylib_internal.h"

namespace orvek {

namespace {

struct fixed_phy {
    int addr;
    // Null until fixed_phy_set_link_update() stores it; it is needed only to find the net_device
    // handed to the callback.
    phy_device* phydev;
    // Kept as the working copy: each read of the PHY rewrites its link field, while speed, duplex
    // and pause stay as given unless the callback changes them.
    fixed_phy_status status;
    // Inverted so that a zeroed record starts with the carrier present.
    bool no_carrier;
    fixed_phy_link_update_t link_update;
    list_head node;
    // Owned by the record once it is on the list; fixed_phy_del() gives it back.
    gpio_desc* link_gpiod;
};

struct fixed_mdio_bus {
    mii_bus* bus;
    list_head phys;
};

// The list head is valid from compile time, so a lookup before the initcall finds an empty list. A
// null bus means that registration has not started or has failed.
constinit fixed_mdio_bus platform_fmb = {nullptr, LIST_HEAD_INIT(platform_fmb.phys)};
constinit platform_device* pdev = nullptr;
// Hands out the bus addresses of PHYs made by the register functions.
DEFINE_IDA(phy_fixed_ida);

// Linear scan by bus address. Each caller turns a null result into its own answer: all ones on a
// read, nothing to do on deletion, an errno elsewhere.
fixed_phy* find_fixed_phy(int addr)
{
    fixed_phy* fp;
    list_for_each_entry(fp, &platform_fmb.phys, node)
        if (fp->addr == addr)
            return fp;
    return nullptr;
}

// Recomputes the link on every register read, so a carrier, callback or GPIO change becomes
// visible at the next poll without any notification.
int fixed_mdio_read(mii_bus*, int phy_addr, int reg_num)
{
    fixed_phy* fp = find_fixed_phy(phy_addr);
    if (!fp)
        return 0xffff;
    fp->status.link = !fp->no_carrier;
    // The callback runs after the carrier default is stored and may overwrite any field of the
    // status. The record has no phydev before a callback is set, hence the null check.
    if (fp->link_update)
        fp->link_update(fp->phydev ? fp->phydev->attached_dev : nullptr, &fp->status);
    // The GPIO comes last and therefore overrides the link the callback chose. With the carrier
    // switched off it is not consulted. A negative error from the GPIO counts as link down.
    if (!fp->no_carrier && fp->link_gpiod)
        fp->status.link = gpiod_get_value_cansleep(fp->link_gpiod) > 0;
    fixed_phy_status state = fp->status;
    return swphy_read_reg(reg_num, &state);
}

// Writes go nowhere: the emulated registers follow the status only.
int fixed_mdio_write(mii_bus*, int, int, u16) { return 0; }

// Makes the record and puts it on the list. The caller must have validated the status and the
// address, since phy_addr indexes the bus irq array here. On -ENOMEM the gpiod is still the
// caller's.
int fixed_phy_add_gpiod(int irq, int phy_addr, const fixed_phy_status* status, gpio_desc* gpiod)
{
    auto* fp = static_cast<fixed_phy*>(kzalloc(sizeof(fixed_phy), GFP_KERNEL));
    if (!fp)
        return -ENOMEM;
    if (irq != PHY_POLL)
        platform_fmb.bus->irq[phy_addr] = irq;
    fp->addr = phy_addr;
    fp->status = *status;
    fp->link_gpiod = gpiod;
    // A GPIO overrides the link given in the status from the start.
    if (gpiod)
        fp->status.link = gpiod_get_value_cansleep(gpiod) > 0;
    // From here on reads of this address are answered, so the record is filled in first.
    list_add_tail(&fp->node, &platform_fmb.phys);
    return 0;
}

// The "link" GPIO of the node's "fixed-link" child: the descriptor, none, or
// -EPROBE_DEFER as an error pointer.
gpio_desc* fixed_phy_get_gpiod(device_node* np)
{
    device_node* fixed_link_node = of_get_child_by_name(np, "fixed-link");
    if (!fixed_link_node)
        return nullptr;
    gpio_desc* gpiod = fwnode_gpiod_get_index(of_fwnode_handle(fixed_link_node), "link", 0, GPIOD_IN, "mdio");
    // Only -EPROBE_DEFER reaches the caller. With -ENOENT the GPIO is simply not described and
    // nothing is logged; another error, such as -EINVAL, is logged and the link then works without
    // a GPIO.
    if (IS_ERR(gpiod) && PTR_ERR(gpiod) != -EPROBE_DEFER) {
        if (PTR_ERR(gpiod) != -ENOENT)
            pr_err("error getting GPIO for fixed link %pOF, proceed without\n", fixed_link_node);
        gpiod = nullptr;
    }
    of_node_put(fixed_link_node);
    return gpiod;
}

// Builds the record first and the phy_device second, because get_phy_device() probes the address
// through fixed_mdio_read(). Each failure undoes what was done up to that point.
phy_device* __fixed_phy_register(int irq, const fixed_phy_status* status, device_node* np, gpio_desc* gpiod)
{
    mii_bus* bus = platform_fmb.bus;
    // A line looked up here is given back on failure; a caller's line stays
    // the caller's until a record holds it.
    gpio_desc* own_gpiod = nullptr;
    if (!gpiod && np) {
        gpiod = fixed_phy_get_gpiod(np);
        if (IS_ERR(gpiod))
            return ERR_PTR<phy_device>(static_cast<int>(PTR_ERR(gpiod)));
        own_gpiod = gpiod;
    }

    // The maximum is inclusive, so addresses run from 0 to PHY_MAX_ADDR - 1. When all are taken
    // the allocator's error is returned.
    int phy_addr = ida_alloc_max(&phy_fixed_ida, PHY_MAX_ADDR - 1, GFP_KERNEL);
    if (phy_addr < 0) {
        gpiod_put(own_gpiod);
        return ERR_PTR<phy_device>(phy_addr);
    }
    // Validation and record creation share one failure path, as neither leaves a record behind
    // when it fails.
    int ret = swphy_validate_state(status);
    if (!ret)
        ret = fixed_phy_add_gpiod(irq, phy_addr, status, gpiod);
    if (ret < 0) {
        gpiod_put(own_gpiod);
        ida_free(&phy_fixed_ida, unsigned(phy_addr));
        return ERR_PTR<phy_device>(ret);
    }

    phy_device* phy = get_phy_device(bus, phy_addr, false);
    if (IS_ERR(phy)) {
        // The record now holds the GPIO and the address, so this one call releases both along with
        // it.
        fixed_phy_del(phy_addr);
        return ERR_PTR<phy_device>(-EINVAL);
    }

    // Seeds the phy_device with the fixed status, so its fields are right before the first poll.
    phy->link = status->link ? 1 : 0;
    if (status->link) {
        phy->speed = status->speed;
        phy->duplex = status->duplex;
        phy->pause = status->pause;
        phy->asym_pause = status->asym_pause;
    }
    // The reference taken on the node lasts as long as the PHY; fixed_phy_unregister() or the
    // failure path below drops it.
    device_set_node(&phy->mdio.dev, of_fwnode_handle(of_node_get(np)));
    phy->is_pseudo_fixed_link = true;

    // Each speed also brings the lower ones. For example, 100 sets the half and full modes of
    // 100baseT and 10baseT, four in all, and 1000 sets six.
    switch (status->speed) {
    case 1000:
        lm_set(ETHTOOL_LINK_MODE_1000baseT_Half_BIT, phy->supported);
        lm_set(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, phy->supported);
        [[fallthrough]];
    case 100:
        lm_set(ETHTOOL_LINK_MODE_100baseT_Half_BIT, phy->supported);
        lm_set(ETHTOOL_LINK_MODE_100baseT_Full_BIT, phy->supported);
        [[fallthrough]];
    default:
        lm_set(ETHTOOL_LINK_MODE_10baseT_Half_BIT, phy->supported);
        lm_set(ETHTOOL_LINK_MODE_10baseT_Full_BIT, phy->supported);
    }
    phy_advertise_supported(phy);

    ret = phy_device_register(phy);
    if (ret) {
        phy_device_free(phy);
        of_node_put(np);
        fixed_phy_del(phy_addr);
        return ERR_PTR<phy_device>(ret);
    }
    return phy;
}

// The bus pointer is set before mdiobus_register() runs, so the state must be checked too.
bool fixed_bus_ready() { return platform_fmb.bus && platform_fmb.bus->state == MDIOBUS_REGISTERED; }

}  // namespace

void fixed_phy_del(int phy_addr)
{
    fixed_phy* fp = find_fixed_phy(phy_addr);
    if (!fp)
        return;
    // Unlinked before it is freed, so that later lookups no longer find the record.
    list_del(&fp->node);
    gpiod_put(fp->link_gpiod);
    kfree(fp);
    ida_free(&phy_fixed_ida, unsigned(phy_addr));
}

// Adds only the record; no phy_device is created. The range check protects the irq array index in
// fixed_phy_add_gpiod().
int fixed_phy_add(int irq, int phy_addr, const fixed_phy_status* status)
{
    if (!platform_fmb.bus || phy_addr < 0 || phy_addr >= PHY_MAX_ADDR)
        return -EINVAL;
    int ret = swphy_validate_state(status);
    if (ret < 0)
        return ret;
    return fixed_phy_add_gpiod(irq, phy_addr, status, nullptr);
}

phy_device* fixed_phy_register(int irq, const fixed_phy_status* status, device_node* np)
{
    // Probes that run before the bus is registered are told to try again later.
    if (!fixed_bus_ready())
        return ERR_PTR<phy_device>(-EPROBE_DEFER);
    return __fixed_phy_register(irq, status, np, nullptr);
}

phy_device* fixed_phy_register_with_gpiod(int irq, const fixed_phy_status* status, gpio_desc* gpiod)
{
    if (!fixed_bus_ready())
        return ERR_PTR<phy_device>(-EPROBE_DEFER);
    return __fixed_phy_register(irq, status, nullptr, gpiod);
}

// The device is removed first, while its record can still answer reads, and freed last, because
// the node and the address are read from it in between.
void fixed_phy_unregister(phy_device* phy)
{
    phy_device_remove(phy);
    of_node_put(phy->mdio.dev.of_node);
    fixed_phy_del(phy->mdio.addr);
    phy_device_free(phy);
}

int fixed_phy_set_link_update(phy_device* phydev, fixed_phy_link_update_t link_update)
{
    if (!phydev || !phydev->mdio.bus)
        return -EINVAL;
    fixed_phy* fp = find_fixed_phy(phydev->mdio.addr);
    if (!fp)
        return -ENOENT;
    // A null callback switches the feature off again, as fixed_mdio_read() tests it before
    // calling.
    fp->link_update = link_update;
    fp->phydev = phydev;
    return 0;
}

int fixed_phy_change_carrier(net_device* dev, bool new_carrier)
{
    auto* phydev = static_cast<phy_device*>(dev->phydev);
    if (!phydev || !phydev->mdio.bus)
        return -EINVAL;
    fixed_phy* fp = find_fixed_phy(phydev->mdio.addr);
    if (!fp)
        return -EINVAL;
    // Only the flag changes here; the next register read turns it into a link change.
    fp->no_carrier = !new_carrier;
    return 0;
}

namespace {

int fixed_mdio_bus_init()
{
    pdev = platform_device_register_simple("Fixed MDIO bus", 0, nullptr, 0);
    if (IS_ERR(pdev))
        return static_cast<int>(PTR_ERR(pdev));
    mii_bus* bus = mdiobus_alloc();
    if (!bus) {
        platform_device_unregister(pdev);
        return -ENOMEM;
    }
    snprintf(bus->id, MII_BUS_ID_SIZE, "fixed-0");
    bus->name = "Fixed MDIO Bus";
    bus->priv = &platform_fmb;
    bus->parent = &pdev->dev;
    bus->read = fixed_mdio_read;
    bus->write = fixed_mdio_write;
    // Masks every address from the bus scan, so PHYs appear only when they are registered
    // explicitly.
    bus->phy_mask = ~0u;
    platform_fmb.bus = bus;
    int ret = mdiobus_register(bus);
    if (ret) {
        // Cleared before the bus is freed, so fixed_bus_ready() and fixed_phy_add() keep refusing.
        platform_fmb.bus = nullptr;
        mdiobus_free(bus);
        platform_device_unregister(pdev);
        return ret;
    }
    return 0;
}

}  // namespace

device_initcall(fixed_mdio_bus_init);

EXPORT_SYMBOL(fixed_phy_add);
EXPORT_SYMBOL(fixed_phy_change_carrier);
EXPORT_SYMBOL(fixed_phy_register);
EXPORT_SYMBOL(fixed_phy_register_with_gpiod);
EXPORT_SYMBOL(fixed_phy_set_link_update);
EXPORT_SYMBOL(fixed_phy_unregister);

}  // namespace orvek
