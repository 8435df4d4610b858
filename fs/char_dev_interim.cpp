// TODO(interim): adding a character device for a device records the cdev
// under the device's number with the device as its parent, but does not add
// the device itself, until class devices exist.
#include <orvek/cdev.h>
#include <orvek/device.h>

namespace orvek {

int cdev_device_add(cdev* p, device* dev)
{
    if (dev->devt) {
        cdev_set_parent(p, &dev->kobj);
        return cdev_add(p, dev->devt, 1);
    }
    return 0;
}

void cdev_device_del(cdev* p, device* dev)
{
    if (dev->devt)
        cdev_del(p);
}

}  // namespace orvek
