// MDIO devices that are not PHYs (a switch, say) and their drivers: creation,
// registration in the bus's map and the device core, reset, the driver's
// probe/remove/shutdown glue, and matching of board-declared devices.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gpio_consumer.h>
#include <orvek/mdio.h>
#include <orvek/phy.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "phylib_internal.h"

namespace orvek {

namespace {

void mdio_device_release(device* dev)
{
    fwnode_handle_put(dev->fwnode);
    kfree(to_mdio_device(dev));
}

}  // namespace

void mdio_device_free(mdio_device* mdiodev) { put_device(&mdiodev->dev); }

mdio_device* mdio_device_create(mii_bus* bus, int addr)
{
    auto* mdiodev = static_cast<mdio_device*>(kzalloc(sizeof(mdio_device), GFP_KERNEL));
    if (!mdiodev)
        return ERR_PTR<mdio_device>(-ENOMEM);
    mdiodev->dev.release = mdio_device_release;
    mdiodev->dev.parent = &bus->dev;
    mdiodev->dev.bus = &mdio_bus_type;
    mdiodev->device_free = mdio_device_free;
    mdiodev->device_remove = mdio_device_remove;
    mdiodev->bus = bus;
    mdiodev->addr = addr;
    dev_set_name(&mdiodev->dev, "%s:%02x", bus->id, addr);
    device_initialize(&mdiodev->dev);
    return mdiodev;
}

int mdio_device_register(mdio_device* mdiodev)
{
    int err = mdiobus_register_device(mdiodev);
    if (err)
        return err;
    err = device_add(&mdiodev->dev);
    if (err) {
        pr_err("libphy: MDIO %d failed to add\n", mdiodev->addr);
        mdiobus_unregister_device(mdiodev);
        return err;
    }
    return 0;
}

void mdio_device_remove(mdio_device* mdiodev)
{
    device_del(&mdiodev->dev);
    mdiobus_unregister_device(mdiodev);
}

void mdio_device_reset(mdio_device* mdiodev, int value)
{
    if (!mdiodev->reset_gpio && !mdiodev->reset_ctrl)
        return;
    if (mdiodev->reset_gpio)
        gpiod_set_value_cansleep(mdiodev->reset_gpio, value);
    unsigned int d = value ? mdiodev->reset_assert_delay : mdiodev->reset_deassert_delay;
    if (d)
        mdio_fsleep(d);
}

int mdio_device_bus_match(device* dev, device_driver* drv)
{
    mdio_device* mdiodev = to_mdio_device(dev);
    if (to_mdio_common_driver(drv)->flags & MDIO_DEVICE_IS_PHY)
        return 0;
    return strcmp(mdiodev->modalias, drv->name) == 0;
}

namespace {

int mdio_probe(device* dev)
{
    mdio_device* mdiodev = to_mdio_device(dev);
    mdio_driver* mdiodrv = to_mdio_driver(dev->driver);
    mdio_device_reset(mdiodev, 0);
    int err = 0;
    if (mdiodrv->probe) {
        err = mdiodrv->probe(mdiodev);
        if (err)
            mdio_device_reset(mdiodev, 1);
    }
    return err;
}

void mdio_remove(device* dev)
{
    mdio_device* mdiodev = to_mdio_device(dev);
    mdio_driver* mdiodrv = to_mdio_driver(dev->driver);
    if (mdiodrv->remove)
        mdiodrv->remove(mdiodev);
    mdio_device_reset(mdiodev, 1);
}

void mdio_shutdown(device* dev)
{
    mdio_driver* mdiodrv = to_mdio_driver(dev->driver);
    if (mdiodrv->shutdown)
        mdiodrv->shutdown(to_mdio_device(dev));
}

}  // namespace

int mdio_driver_register(mdio_driver* drv)
{
    drv->mdiodrv.driver.bus = &mdio_bus_type;
    drv->mdiodrv.driver.probe = mdio_probe;
    drv->mdiodrv.driver.remove = mdio_remove;
    drv->mdiodrv.driver.shutdown = mdio_shutdown;
    int retval = driver_register(&drv->mdiodrv.driver);
    if (retval)
        pr_err("libphy: %s: Error %d in registering driver\n", drv->mdiodrv.driver.name, retval);
    return retval;
}

void mdio_driver_unregister(mdio_driver* drv) { driver_unregister(&drv->mdiodrv.driver); }

}  // namespace orvek
