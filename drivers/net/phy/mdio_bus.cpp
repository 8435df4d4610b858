// The MDIO bus: registration with reset and scanning, the address map,
// locked and unlocked register access with per-address statistics, the bus
// class and bus type with their sysfs groups, look-ups and the device-managed
// forms.
//
// Locking: mdio_lock serialises transfers; the "__" forms expect it held.
// The statistics of an address are written under its sequence counter
// inside the transfer and read lock-free with a retry. The bus state is
// driven by the controller driver's probe and remove and not locked.
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gpio_consumer.h>
#include <orvek/kernel.h>
#include <orvek/of.h>
#include <orvek/of_device.h>
#include <orvek/of_mdio.h>
#include <orvek/phy.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "phylib_internal.h"

namespace orvek {

void mdio_fsleep(unsigned long d)
{
    if (d <= 10)
        udelay(d);
    else if (d <= 20000)
        usleep_range(d, 2 * d);
    else
        msleep(static_cast<unsigned>((d + 999) / 1000));
}

// ---- Statistics ----

namespace {

enum mdio_stat_field { STAT_TRANSFERS, STAT_ERRORS, STAT_WRITES, STAT_READS, STAT_NFIELDS };
constexpr const char* const stat_names[STAT_NFIELDS] = {"transfers", "errors", "writes", "reads"};

u64 stat_value(const mdio_bus_stats* s, int field)
{
    switch (field) {
    case STAT_TRANSFERS:
        return s->transfers;
    case STAT_ERRORS:
        return s->errors;
    case STAT_WRITES:
        return s->writes;
    default:
        return s->reads;
    }
}

u64 stat_read(const mdio_bus_stats* s, int field)
{
    u64 val;
    unsigned start;
    do {
        start = read_seqcount_begin(&s->syncp);
        val = stat_value(s, field);
    } while (read_seqcount_retry(&s->syncp, start));
    return val;
}

void stat_account(mii_bus* bus, int addr, int ret, bool is_read)
{
    mdio_bus_stats* s = &bus->stats[addr];
    write_seqcount_begin(&s->syncp);
    s->transfers++;
    if (ret < 0)
        s->errors++;
    else if (is_read)
        s->reads++;
    else
        s->writes++;
    write_seqcount_end(&s->syncp);
}

// One attribute of the bus ("transfers", "reads_7" ...) or of a device.
struct mdio_stat_attr {
    device_attribute attr;
    int field;
    int addr;  // -1: the sum over all addresses
};

constexpr int BUS_STAT_ATTRS = STAT_NFIELDS * (PHY_MAX_ADDR + 1);  // 132
char bus_stat_names[BUS_STAT_ATTRS][16];
mdio_stat_attr bus_stat_attrs[BUS_STAT_ATTRS];
attribute* bus_stat_attr_ptrs[BUS_STAT_ATTRS + 1];
mdio_stat_attr dev_stat_attrs[STAT_NFIELDS];
attribute* dev_stat_attr_ptrs[STAT_NFIELDS + 1];

ssize_t bus_stat_show(device* dev, device_attribute* attr, char* buf)
{
    mii_bus* bus = to_mii_bus(dev);
    auto* sa = container_of(attr, mdio_stat_attr, attr);
    u64 val = 0;
    if (sa->addr < 0) {
        for (int i = 0; i < PHY_MAX_ADDR; i++)
            val += stat_read(&bus->stats[i], sa->field);
    } else {
        val = stat_read(&bus->stats[sa->addr], sa->field);
    }
    return sysfs_emit(buf, "%llu\n", static_cast<unsigned long long>(val));
}

ssize_t dev_stat_show(device* dev, device_attribute* attr, char* buf)
{
    mdio_device* mdiodev = to_mdio_device(dev);
    auto* sa = container_of(attr, mdio_stat_attr, attr);
    u64 val = stat_read(&mdiodev->bus->stats[mdiodev->addr], sa->field);
    return sysfs_emit(buf, "%llu\n", static_cast<unsigned long long>(val));
}

void set_stat_attr(mdio_stat_attr* a, const char* name, int field, int addr,
                   ssize_t (*show)(device*, device_attribute*, char*))
{
    a->attr.attr.name = name;
    a->attr.attr.mode = 0444;
    a->attr.show = show;
    a->attr.store = nullptr;
    a->field = field;
    a->addr = addr;
}

// The names and records are filled once at start-up, before the class and
// bus type that show them are registered.
void build_stat_attrs()
{
    int n = 0;
    for (int f = 0; f < STAT_NFIELDS; f++, n++) {
        set_stat_attr(&bus_stat_attrs[n], stat_names[f], f, -1, bus_stat_show);
        bus_stat_attr_ptrs[n] = &bus_stat_attrs[n].attr.attr;
    }
    for (int addr = 0; addr < PHY_MAX_ADDR; addr++) {
        for (int f = 0; f < STAT_NFIELDS; f++, n++) {
            snprintf(bus_stat_names[n], sizeof(bus_stat_names[n]), "%s_%d", stat_names[f], addr);
            set_stat_attr(&bus_stat_attrs[n], bus_stat_names[n], f, addr, bus_stat_show);
            bus_stat_attr_ptrs[n] = &bus_stat_attrs[n].attr.attr;
        }
    }
    bus_stat_attr_ptrs[n] = nullptr;
    for (int f = 0; f < STAT_NFIELDS; f++) {
        set_stat_attr(&dev_stat_attrs[f], stat_names[f], f, 0, dev_stat_show);
        dev_stat_attr_ptrs[f] = &dev_stat_attrs[f].attr.attr;
    }
    dev_stat_attr_ptrs[STAT_NFIELDS] = nullptr;
}

attribute_group bus_stat_group = {.name = "statistics", .attrs = bus_stat_attr_ptrs};
const attribute_group* bus_groups[] = {&bus_stat_group, nullptr};
attribute_group dev_stat_group = {.name = "statistics", .attrs = dev_stat_attr_ptrs};
const attribute_group* dev_groups[] = {&dev_stat_group, nullptr};

void mdiobus_release(device* d)
{
    mii_bus* bus = to_mii_bus(d);
    WARN(bus->state != MDIOBUS_RELEASED && bus->state != MDIOBUS_ALLOCATED,
         "%s: not in RELEASED or ALLOCATED state\n", bus->id);
    kfree(bus);
}

int mdio_bus_match(device* dev, device_driver* drv);
int mdio_uevent(const device* dev, kobj_uevent_env* env);

}  // namespace

const device_class mdio_bus_class = {
    .name = "mdio_bus",
    .dev_groups = bus_groups,
    .dev_release = mdiobus_release,
};

const bus_type mdio_bus_type = {
    .name = "mdio_bus",
    .dev_groups = dev_groups,
    .match = mdio_bus_match,
    .uevent = mdio_uevent,
    .override_allowed = false,
    .lock_parent = false,
};

namespace {

int mdio_bus_match(device* dev, device_driver* drv)
{
    mdio_device* mdio = to_mdio_device(dev);
    const mdio_driver_common* mdiodrv = to_mdio_common_driver(drv);
    // A PHY driver binds only PHYs, and an MDIO driver only other devices.
    if (!(mdiodrv->flags & MDIO_DEVICE_IS_PHY) != !(mdio->flags & MDIO_DEVICE_FLAG_PHY))
        return 0;
    if (drv->of_match_table && of_match_device(drv->of_match_table, dev))
        return 1;
    if (mdio->bus_match)
        return mdio->bus_match(dev, drv);
    return 0;
}

int mdio_uevent(const device* dev, kobj_uevent_env* env)
{
    int rc = of_device_uevent_modalias(dev, env);
    return rc == -ENODEV ? 0 : rc;
}

}  // namespace

// ---- Allocation and registration ----

mii_bus* mdiobus_alloc_size(size_t size)
{
    size_t bus_size = ALIGN(sizeof(mii_bus), 8);
    size_t total = size ? bus_size + size : sizeof(mii_bus);
    auto* bus = static_cast<mii_bus*>(kzalloc(total, GFP_KERNEL));
    if (!bus)
        return nullptr;
    bus->state = MDIOBUS_ALLOCATED;
    if (size)
        bus->priv = reinterpret_cast<char*>(bus) + bus_size;
    for (int i = 0; i < PHY_MAX_ADDR; i++) {
        bus->irq[i] = PHY_POLL;
        bus->stats[i].syncp = seqcount{};
    }
    return bus;
}

void mdio_device_reset_gpio_put(mdio_device* mdiodev)
{
    gpiod_put(mdiodev->reset_gpio);
    mdiodev->reset_gpio = nullptr;
}

namespace {

// The PHY's own "reset" line, held from registration to unregistration
// whatever driver binds: none when its node has no such line.
int mdiobus_register_gpiod(mdio_device* mdiodev)
{
    gpio_desc* gpiod =
        fwnode_gpiod_get_index(__dev_fwnode(&mdiodev->dev), "reset", 0, GPIOD_OUT_LOW, "PHY reset");
    if (IS_ERR(gpiod)) {
        if (PTR_ERR(gpiod) != -ENOENT)
            return int(PTR_ERR(gpiod));
        gpiod = nullptr;
    }
    mdiodev->reset_gpio = gpiod;
    return 0;
}

}  // namespace

int mdiobus_register_device(mdio_device* mdiodev)
{
    if (mdiodev->bus->mdio_map[mdiodev->addr])
        return -EBUSY;
    if (mdiodev->flags & MDIO_DEVICE_FLAG_PHY) {
        int err = mdiobus_register_gpiod(mdiodev);
        if (err)
            return err;
        // No reset controller exists.
        mdiodev->reset_ctrl = nullptr;
        mdio_device_reset(mdiodev, 1);
    }
    mdiodev->bus->mdio_map[mdiodev->addr] = mdiodev;
    return 0;
}

int mdiobus_unregister_device(mdio_device* mdiodev)
{
    if (mdiodev->bus->mdio_map[mdiodev->addr] != mdiodev)
        return -EINVAL;
    mdio_device_reset_gpio_put(mdiodev);
    mdiodev->bus->mdio_map[mdiodev->addr] = nullptr;
    return 0;
}

phy_device* mdiobus_get_phy(mii_bus* bus, unsigned int addr)
{
    if (addr >= PHY_MAX_ADDR) {
        WARN_ONCE(true, "addr %d out of range\n", addr);
        return nullptr;
    }
    mdio_device* mdiodev = bus->mdio_map[addr];
    if (!mdiodev || !(mdiodev->flags & MDIO_DEVICE_FLAG_PHY))
        return nullptr;
    return container_of(mdiodev, phy_device, mdio);
}

bool mdiobus_is_registered_device(mii_bus* bus, int addr)
{
    if (addr < 0 || addr >= PHY_MAX_ADDR) {
        WARN_ONCE(true, "addr %d out of range\n", addr);
        return false;
    }
    return bus->mdio_map[addr] != nullptr;
}

namespace {

// Finds the device-tree node of the PHY at addr among the bus node's
// children, descending into package nodes.
int of_mdiobus_find_phy_node(device_node* parent, int addr, device_node** out)
{
    device_node* child;
    for_each_available_child_of_node(parent, child) {
        u32 reg;
        if (of_node_name_eq(child, "ethernet-phy-package")) {
            if (of_property_read_u32(child, "reg", &reg))
                return -EINVAL;
            int rc = of_mdiobus_find_phy_node(child, addr, out);
            if (rc || *out)
                return rc;
            continue;
        }
        if (of_property_read_u32(child, "reg", &reg)) {
            pr_err("%pOF has invalid PHY address\n", child);
            continue;
        }
        if (reg >= PHY_MAX_ADDR) {
            pr_err("%pOF PHY address %i is too large\n", child, static_cast<int>(reg));
            continue;
        }
        if (static_cast<int>(reg) == addr) {
            *out = child;
            return 0;
        }
    }
    return 0;
}

phy_device* mdiobus_scan(mii_bus* bus, int addr, bool c45)
{
    phy_device* phydev = get_phy_device(bus, addr, c45);
    if (IS_ERR(phydev))
        return phydev;
    device_node* bus_np = bus->dev.of_node;
    if (!phydev->mdio.dev.of_node && bus_np) {
        device_node* np = nullptr;
        int rc = of_mdiobus_find_phy_node(bus_np, addr, &np);
        if (rc) {
            phy_device_free(phydev);
            return ERR_PTR<phy_device>(rc);
        }
        if (np)
            device_set_node(&phydev->mdio.dev, of_fwnode_handle(np));
    }
    if (phy_device_register(phydev)) {
        phy_device_free(phydev);
        return ERR_PTR<phy_device>(-ENODEV);
    }
    return phydev;
}

bool mdiobus_prevent_c45_scan(mii_bus* bus)
{
    for (int i = 0; i < PHY_MAX_ADDR; i++) {
        phy_device* phydev = mdiobus_get_phy(bus, static_cast<unsigned>(i));
        if (phydev && (phydev->phy_id >> 10) == 0x885)
            return true;
    }
    return false;
}

int mdiobus_create_device(mii_bus* bus, const mdio_board_info* bi)
{
    mdio_device* mdiodev = mdio_device_create(bus, bi->mdio_addr);
    if (IS_ERR(mdiodev))
        return -ENODEV;
    strscpy(mdiodev->modalias, bi->modalias, sizeof(mdiodev->modalias));
    mdiodev->bus_match = mdio_device_bus_match;
    mdiodev->dev.platform_data = const_cast<void*>(bi->platform_data);
    int ret = mdio_device_register(mdiodev);
    if (ret)
        mdio_device_free(mdiodev);
    return ret;
}

void mdiobus_remove_devices(mii_bus* bus)
{
    for (int i = 0; i < PHY_MAX_ADDR; i++) {
        mdio_device* mdiodev = bus->mdio_map[i];
        if (!mdiodev)
            continue;
        mdiodev->device_remove(mdiodev);
        mdiodev->device_free(mdiodev);
    }
}

int mdiobus_scan_all(mii_bus* bus, bool c45)
{
    for (int i = 0; i < PHY_MAX_ADDR; i++) {
        if (bus->phy_mask & (1u << i))
            continue;
        if (c45 && bus->mdio_map[i])
            continue;
        phy_device* phydev = c45 ? mdiobus_scan_c45(bus, i) : mdiobus_scan_c22(bus, i);
        if (IS_ERR(phydev) && PTR_ERR(phydev) != -ENODEV)
            return static_cast<int>(PTR_ERR(phydev));
    }
    return 0;
}

}  // namespace

phy_device* mdiobus_scan_c22(mii_bus* bus, int addr) { return mdiobus_scan(bus, addr, false); }
phy_device* mdiobus_scan_c45(mii_bus* bus, int addr) { return mdiobus_scan(bus, addr, true); }

int __mdiobus_register(mii_bus* bus, module* owner)
{
    if (!bus || !bus->name)
        return -EINVAL;
    if (!!bus->read != !!bus->write || !!bus->read_c45 != !!bus->write_c45)
        return -EINVAL;
    if (!bus->read && !bus->read_c45)
        return -EINVAL;
    if (bus->parent && bus->parent->of_node)
        bus->parent->of_node->fwnode.flags |= 0x08;
    WARN(bus->state != MDIOBUS_ALLOCATED && bus->state != MDIOBUS_UNREGISTERED,
         "%s: not in ALLOCATED or UNREGISTERED state\n", bus->id);

    bus->owner = owner;
    bus->dev.parent = bus->parent;
    bus->dev.cls = &mdio_bus_class;
    bus->dev.groups = nullptr;
    dev_set_name(&bus->dev, "%s", bus->id);
    bus->state = MDIOBUS_UNREGISTERED;
    int err = device_register(&bus->dev);
    if (err) {
        pr_err("libphy: mii_bus %s failed to register\n", bus->id);
        return -EINVAL;
    }
    mutex_init(&bus->mdio_lock);
    mutex_init(&bus->shared_lock);

    gpio_desc* gpiod = devm_gpiod_get_optional(&bus->dev, "reset", GPIOD_OUT_HIGH);
    if (IS_ERR(gpiod)) {
        err = dev_err_probe(&bus->dev, static_cast<int>(PTR_ERR(gpiod)), "mii_bus %s couldn't get reset GPIO\n",
                            bus->id);
        device_del(&bus->dev);
        return err;
    }
    if (gpiod) {
        bus->reset_gpiod = gpiod;
        mdio_fsleep(static_cast<unsigned long>(bus->reset_delay_us));
        gpiod_set_value_cansleep(gpiod, 0);
        if (bus->reset_post_delay_us > 0)
            mdio_fsleep(static_cast<unsigned long>(bus->reset_post_delay_us));
    }

    if (bus->reset) {
        err = bus->reset(bus);
        if (err)
            goto error_reset_gpiod;
    }
    if (bus->read) {
        err = mdiobus_scan_all(bus, false);
        if (err)
            goto error;
    }
    if (bus->read_c45 && !mdiobus_prevent_c45_scan(bus)) {
        err = mdiobus_scan_all(bus, true);
        if (err)
            goto error;
    }
    mdiobus_setup_mdiodev_from_board_info(bus, mdiobus_create_device);
    bus->state = MDIOBUS_REGISTERED;
    return 0;

error:
    mdiobus_remove_devices(bus);
error_reset_gpiod:
    if (bus->reset_gpiod)
        gpiod_set_value_cansleep(bus->reset_gpiod, 1);
    device_del(&bus->dev);
    return err;
}

void mdiobus_unregister(mii_bus* bus)
{
    if (WARN_ON_ONCE(bus->state != MDIOBUS_REGISTERED))
        return;
    bus->state = MDIOBUS_UNREGISTERED;
    mdiobus_remove_devices(bus);
    if (bus->reset_gpiod)
        gpiod_set_value_cansleep(bus->reset_gpiod, 1);
    device_del(&bus->dev);
}

void mdiobus_free(mii_bus* bus)
{
    if (bus->state == MDIOBUS_ALLOCATED) {
        kfree(bus);
        return;
    }
    if (bus->state != MDIOBUS_UNREGISTERED) {
        WARN(true, "%s: not in UNREGISTERED state\n", bus->id);
        return;
    }
    bus->state = MDIOBUS_RELEASED;
    put_device(&bus->dev);
}

// ---- Device-managed forms ----

namespace {

struct mdiobus_devres {
    mii_bus* mii;
};

void devm_mdiobus_free(device*, void* res) { mdiobus_free(static_cast<mdiobus_devres*>(res)->mii); }
void devm_mdiobus_unregister(device*, void* res) { mdiobus_unregister(static_cast<mdiobus_devres*>(res)->mii); }

int mdiobus_devres_match(device*, void* res, void* data)
{
    return static_cast<mdiobus_devres*>(res)->mii == data;
}

}  // namespace

mii_bus* devm_mdiobus_alloc_size(device* dev, int sizeof_priv)
{
    auto* dr = static_cast<mdiobus_devres*>(devres_alloc(devm_mdiobus_free, sizeof(mdiobus_devres), GFP_KERNEL));
    if (!dr)
        return nullptr;
    dr->mii = mdiobus_alloc_size(static_cast<size_t>(sizeof_priv));
    if (!dr->mii) {
        devres_free(dr);
        return nullptr;
    }
    devres_add(dev, dr);
    return dr->mii;
}

int __devm_of_mdiobus_register(device* dev, mii_bus* bus, device_node* np, module* owner)
{
    if (WARN_ON(!devres_find(dev, devm_mdiobus_free, mdiobus_devres_match, bus)))
        return -EINVAL;
    auto* dr = static_cast<mdiobus_devres*>(devres_alloc(devm_mdiobus_unregister, sizeof(mdiobus_devres), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    int ret = __of_mdiobus_register(bus, np, owner);
    if (ret) {
        devres_free(dr);
        return ret;
    }
    dr->mii = bus;
    devres_add(dev, dr);
    return 0;
}

// Without a node this is the plain registration.
int __devm_mdiobus_register(device* dev, mii_bus* bus, module* owner)
{
    return __devm_of_mdiobus_register(dev, bus, nullptr, owner);
}

// ---- Look-up ----

mii_bus* mdio_find_bus(const char* mdio_name)
{
    device* d = class_find_device(&mdio_bus_class, nullptr, mdio_name, device_match_name);
    return d ? to_mii_bus(d) : nullptr;
}

mii_bus* of_mdio_find_bus(device_node* mdio_bus_np)
{
    if (!mdio_bus_np)
        return nullptr;
    device* d = class_find_device(&mdio_bus_class, nullptr, mdio_bus_np, device_match_of_node);
    return d ? to_mii_bus(d) : nullptr;
}

// ---- Register access ----

int __mdiobus_read(mii_bus* bus, int addr, u32 regnum)
{
    mutex_assert_held(&bus->mdio_lock);
    if (addr < 0 || addr >= PHY_MAX_ADDR)
        return -ENXIO;
    int retval = bus->read ? bus->read(bus, addr, static_cast<int>(regnum)) : -EOPNOTSUPP;
    stat_account(bus, addr, retval, true);
    return retval;
}

int __mdiobus_write(mii_bus* bus, int addr, u32 regnum, u16 val)
{
    mutex_assert_held(&bus->mdio_lock);
    if (addr < 0 || addr >= PHY_MAX_ADDR)
        return -ENXIO;
    int err = bus->write ? bus->write(bus, addr, static_cast<int>(regnum), val) : -EOPNOTSUPP;
    stat_account(bus, addr, err, false);
    return err;
}

int __mdiobus_c45_read(mii_bus* bus, int addr, int devad, u32 regnum)
{
    mutex_assert_held(&bus->mdio_lock);
    if (addr < 0 || addr >= PHY_MAX_ADDR)
        return -ENXIO;
    int retval = bus->read_c45 ? bus->read_c45(bus, addr, devad, static_cast<int>(regnum)) : -EOPNOTSUPP;
    stat_account(bus, addr, retval, true);
    return retval;
}

int __mdiobus_c45_write(mii_bus* bus, int addr, int devad, u32 regnum, u16 val)
{
    mutex_assert_held(&bus->mdio_lock);
    if (addr < 0 || addr >= PHY_MAX_ADDR)
        return -ENXIO;
    int err = bus->write_c45 ? bus->write_c45(bus, addr, devad, static_cast<int>(regnum), val) : -EOPNOTSUPP;
    stat_account(bus, addr, err, false);
    return err;
}

int __mdiobus_modify_changed(mii_bus* bus, int addr, u32 regnum, u16 mask, u16 set)
{
    int ret = __mdiobus_read(bus, addr, regnum);
    if (ret < 0)
        return ret;
    u16 nv = static_cast<u16>((ret & ~mask) | set);
    if (nv == ret)
        return 0;
    ret = __mdiobus_write(bus, addr, regnum, nv);
    return ret < 0 ? ret : 1;
}

int __mdiobus_modify(mii_bus* bus, int addr, u32 regnum, u16 mask, u16 set)
{
    int err = __mdiobus_modify_changed(bus, addr, regnum, mask, set);
    return err < 0 ? err : 0;
}

int __mdiobus_c45_modify_changed(mii_bus* bus, int addr, int devad, u32 regnum, u16 mask, u16 set)
{
    int ret = __mdiobus_c45_read(bus, addr, devad, regnum);
    if (ret < 0)
        return ret;
    u16 nv = static_cast<u16>((ret & ~mask) | set);
    if (nv == ret)
        return 0;
    ret = __mdiobus_c45_write(bus, addr, devad, regnum, nv);
    return ret < 0 ? ret : 1;
}

int mdiobus_read(mii_bus* bus, int addr, u32 regnum)
{
    mutex_guard g(&bus->mdio_lock);
    return __mdiobus_read(bus, addr, regnum);
}
int mdiobus_read_nested(mii_bus* bus, int addr, u32 regnum) { return mdiobus_read(bus, addr, regnum); }

int mdiobus_write(mii_bus* bus, int addr, u32 regnum, u16 val)
{
    mutex_guard g(&bus->mdio_lock);
    return __mdiobus_write(bus, addr, regnum, val);
}
int mdiobus_write_nested(mii_bus* bus, int addr, u32 regnum, u16 val) { return mdiobus_write(bus, addr, regnum, val); }

int mdiobus_c45_read(mii_bus* bus, int addr, int devad, u32 regnum)
{
    mutex_guard g(&bus->mdio_lock);
    return __mdiobus_c45_read(bus, addr, devad, regnum);
}
int mdiobus_c45_read_nested(mii_bus* bus, int addr, int devad, u32 regnum)
{
    return mdiobus_c45_read(bus, addr, devad, regnum);
}

int mdiobus_c45_write(mii_bus* bus, int addr, int devad, u32 regnum, u16 val)
{
    mutex_guard g(&bus->mdio_lock);
    return __mdiobus_c45_write(bus, addr, devad, regnum, val);
}
int mdiobus_c45_write_nested(mii_bus* bus, int addr, int devad, u32 regnum, u16 val)
{
    return mdiobus_c45_write(bus, addr, devad, regnum, val);
}

int mdiobus_modify(mii_bus* bus, int addr, u32 regnum, u16 mask, u16 set)
{
    mutex_guard g(&bus->mdio_lock);
    return __mdiobus_modify(bus, addr, regnum, mask, set);
}

int mdiobus_modify_changed(mii_bus* bus, int addr, u32 regnum, u16 mask, u16 set)
{
    mutex_guard g(&bus->mdio_lock);
    return __mdiobus_modify_changed(bus, addr, regnum, mask, set);
}

int mdiobus_c45_modify(mii_bus* bus, int addr, int devad, u32 regnum, u16 mask, u16 set)
{
    mutex_guard g(&bus->mdio_lock);
    int err = __mdiobus_c45_modify_changed(bus, addr, devad, regnum, mask, set);
    return err < 0 ? err : 0;
}

int mdiobus_c45_modify_changed(mii_bus* bus, int addr, int devad, u32 regnum, u16 mask, u16 set)
{
    mutex_guard g(&bus->mdio_lock);
    return __mdiobus_c45_modify_changed(bus, addr, devad, regnum, mask, set);
}

// ---- Board info ----

namespace {

struct mdio_board_entry {
    list_head list;
    mdio_board_info board_info;
};

DEFINE_MUTEX(mdio_board_lock);
LIST_HEAD(mdio_board_list);

}  // namespace

int mdiobus_register_board_info(const mdio_board_info* info, unsigned int n)
{
    size_t bytes;
    if (__builtin_mul_overflow(static_cast<size_t>(n), sizeof(mdio_board_entry), &bytes))
        return -ENOMEM;
    auto* be = static_cast<mdio_board_entry*>(kzalloc(bytes, GFP_KERNEL));
    if (!be)
        return -ENOMEM;
    for (unsigned i = 0; i < n; i++, be++, info++) {
        be->board_info = *info;
        mutex_guard g(&mdio_board_lock);
        list_add_tail(&be->list, &mdio_board_list);
    }
    return 0;
}

int mdiobus_setup_mdiodev_from_board_info(mii_bus* bus, int (*cb)(mii_bus* bus, const mdio_board_info* bi))
{
    mutex_lock(&mdio_board_lock);
    mdio_board_entry* be;
    mdio_board_entry* tmp;
    list_for_each_entry_safe(be, tmp, &mdio_board_list, list) {
        const mdio_board_info* bi = &be->board_info;
        if (strcmp(bus->id, bi->bus_id))
            continue;
        mutex_unlock(&mdio_board_lock);
        int ret = cb(bus, bi);
        mutex_lock(&mdio_board_lock);
        if (ret)
            continue;
    }
    mutex_unlock(&mdio_board_lock);
    return 0;
}

// ---- Start-up ----

int mdio_bus_init()
{
    build_stat_attrs();
    int ret = class_register(&mdio_bus_class);
    if (ret)
        return ret;
    ret = bus_register(&mdio_bus_type);
    if (ret)
        class_unregister(&mdio_bus_class);
    return ret;
}

void mdio_bus_exit()
{
    class_unregister(&mdio_bus_class);
    bus_unregister(&mdio_bus_type);
}

}  // namespace orvek
