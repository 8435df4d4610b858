// TODO(interim): platform devices are kept in a list until the driver model
// registers them on the platform bus and binds their drivers.
#include <orvek/errno.h>
#include <orvek/platform_device.h>

namespace orvek {

namespace {

platform_device* registered;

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
