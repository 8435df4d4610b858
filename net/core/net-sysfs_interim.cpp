// TODO(interim): a network device's object is initialised and named after the
// interface but not added to sysfs, its queues get no directories, and its
// release frees the alias and the allocation, until the network device sysfs
// view exists.
#include <orvek/device.h>
#include <orvek/netdevice.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

void netdev_release(device* d)
{
    net_device* dev = to_net_dev(d);
    kfree(dev->ifalias);
    netdev_freemem(dev);
}

}  // namespace

int netdev_register_kobject(net_device* ndev)
{
    device* dev = &ndev->dev;
    device_initialize(dev);
    dev->release = netdev_release;
    return dev_set_name(dev, "%s", ndev->name);
}

// Holds the object for the unregistration run, which drops it when done.
void netdev_unregister_kobject(net_device* ndev) { get_device(&ndev->dev); }

int netdev_change_owner(net_device*, const struct net*, const struct net*) { return 0; }

// No queue directories to add or remove.
int netdev_queue_update_kobjects(net_device*, int, int) { return 0; }
int net_rx_queue_update_kobjects(net_device*, int, int) { return 0; }

}  // namespace orvek
