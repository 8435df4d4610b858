// The "container" system subsystem. Containers go online at once and offline
// through their own hook; this system creates none itself.
#include <orvek/container.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

int trivial_online(device*) { return 0; }

int container_offline(device* dev)
{
    auto* cdev = container_of(dev, container_device, dev);
    return cdev->offline ? cdev->offline(cdev) : 0;
}

}  // namespace

const bus_type container_bus = {
    .name = "container",
    .dev_name = "container",
    .online = trivial_online,
    .offline = container_offline,
};

void container_dev_init()
{
    int ret = subsys_system_register(&container_bus, nullptr);
    if (ret)
        pr_err("%s() failed: %d\n", "container_dev_init", ret);
}

}  // namespace orvek
