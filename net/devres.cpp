// Network devices as managed resources of a driver's device: allocated and
// registered so that the driver's detach unregisters and then frees them
// (managed records are released in reverse order of attachment).
#include <orvek/device.h>
#include <orvek/etherdevice.h>
#include <orvek/errno.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>

namespace orvek {

namespace {

struct net_device_devres {
    net_device* ndev;
};

void devm_free_netdev(device*, void* res) { free_netdev(static_cast<net_device_devres*>(res)->ndev); }

void devm_unregister_netdev(device*, void* res) { unregister_netdev(static_cast<net_device_devres*>(res)->ndev); }

int netdev_devres_match(device*, void* res, void* data) { return static_cast<net_device_devres*>(res)->ndev == data; }

}  // namespace

net_device* devm_alloc_etherdev_mqs(device* dev, int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
    auto* dr = static_cast<net_device_devres*>(devres_alloc(devm_free_netdev, sizeof(net_device_devres), GFP_KERNEL));
    if (!dr)
        return nullptr;
    dr->ndev = alloc_etherdev_mqs(sizeof_priv, txqs, rxqs);
    if (!dr->ndev) {
        devres_free(dr);
        return nullptr;
    }
    devres_add(dev, dr);
    return dr->ndev;
}

int devm_register_netdev(device* dev, net_device* ndev)
{
    if (WARN_ON(!devres_find(dev, devm_free_netdev, netdev_devres_match, ndev)))
        return -EINVAL;
    auto* dr =
        static_cast<net_device_devres*>(devres_alloc(devm_unregister_netdev, sizeof(net_device_devres), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    int ret = register_netdev(ndev);
    if (ret) {
        devres_free(dr);
        return ret;
    }
    dr->ndev = ndev;
    devres_add(ndev->dev.parent, dr);
    return 0;
}

}  // namespace orvek
