// The simple power-managed bus: a platform driver for device-tree bus nodes
// whose children are platform devices. A "simple-pm-bus" node gets its
// children populated; the transparent buses ("simple-bus" and the like) are
// only accepted when that is their first compatible, since their children
// are made by the device-tree code already.
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/of.h>
#include <orvek/of_device.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>

#include "simple-pm-bus.h"

namespace orvek {

namespace {

struct simple_pm_bus {
    device* dev;
};

// The match data of the buses that need no work of their own.
constexpr int transparent_bus_mark = 1;

const of_device_id simple_pm_bus_of_match[] = {
    {.name = "", .type = "", .compatible = "simple-pm-bus"},
    {.name = "", .type = "", .compatible = "simple-bus", .data = &transparent_bus_mark},
    {.name = "", .type = "", .compatible = "simple-mfd", .data = &transparent_bus_mark},
    {.name = "", .type = "", .compatible = "isa", .data = &transparent_bus_mark},
    {.name = "", .type = "", .compatible = "arm,amba-bus", .data = &transparent_bus_mark},
    {},
};

int simple_pm_bus_probe(platform_device* pdev)
{
    device* dev = &pdev->dev;
    device_node* np = dev->of_node;

    // A device bound to this driver by override needs nothing done.
    if (dev->driver_override)
        return 0;

    const of_device_id* match = of_match_device(simple_pm_bus_of_match, dev);
    if (match && match->data) {
        // A transparent bus is this driver's only when nothing more
        // specific is listed before it.
        if (of_property_match_string(np, "compatible", match->compatible) == 0)
            return 0;
        return -ENODEV;
    }

    auto* bus = static_cast<simple_pm_bus*>(devm_kzalloc(dev, sizeof(simple_pm_bus), GFP_KERNEL));
    if (!bus)
        return -ENOMEM;
    bus->dev = dev;
    platform_set_drvdata(pdev, bus);
    if (np)
        of_platform_populate(np, nullptr, static_cast<const of_dev_auxdata*>(dev_get_platdata(dev)), dev);
    return 0;
}

int simple_pm_bus_remove(platform_device*) { return 0; }

platform_driver simple_pm_bus_driver = {
    .probe = simple_pm_bus_probe,
    .remove = simple_pm_bus_remove,
    .driver = {.name = "simple-pm-bus", .of_match_table = simple_pm_bus_of_match},
};

}  // namespace

builtin_platform_driver(simple_pm_bus_driver);

}  // namespace orvek
