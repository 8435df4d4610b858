// The chip's device node.
//
// TODO(interim): no character device yet: setting a chip up adds its device
// only, and removal deletes it and wakes the device's notifier chain, until
// the chip file and line requests exist.
#include "gpiolib.h"

#include <orvek/notifier.h>

namespace orvek {

int gpiolib_cdev_register(gpio_device* gdev, dev_t devt)
{
    gdev->dev.devt = MKDEV(MAJOR(devt), unsigned(gdev->id));
    return device_add(&gdev->dev);
}

void gpiolib_cdev_unregister(gpio_device* gdev)
{
    device_del(&gdev->dev);
    blocking_notifier_call_chain(&gdev->device_notifier, 0, nullptr);
}

}  // namespace orvek
