// TODO(interim): platform devices and drivers are kept in lists until the
// driver model registers them on the platform bus and binds the drivers.
#include <orvek/errno.h>
#include <orvek/platform_device.h>

namespace orvek {

namespace {

platform_device* registered;
platform_driver* registered_drivers;

}  // namespace

int platform_device_register(platform_device* pdev)
{
    if (!pdev || !pdev->name)
        return -EINVAL;
    for (platform_device* p = registered; p; p = p->next) {
        if (p == pdev)
            return -EBUSY;
    }
    pdev->next = registered;
    registered = pdev;
    return 0;
}

platform_device* platform_device_list() { return registered; }

int __platform_driver_register(platform_driver* drv, module* owner)
{
    if (!drv || !drv->driver.name)
        return -EINVAL;
    for (platform_driver* p = registered_drivers; p; p = p->next) {
        if (p == drv)
            return -EBUSY;
    }
    drv->driver.owner = owner;
    drv->next = registered_drivers;
    registered_drivers = drv;
    return 0;
}

platform_driver* platform_driver_list() { return registered_drivers; }

platform_device* of_find_device_by_node(device_node* np)
{
    if (!np)
        return nullptr;
    for (platform_device* p = registered; p; p = p->next)
        if (p->dev.of_node == np) {
            get_device(&p->dev);
            return p;
        }
    return nullptr;
}

}  // namespace orvek
