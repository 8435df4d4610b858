// The sysfs view of chips and exported lines.
//
// TODO(interim): the GPIO sysfs class is not registered yet, so no chip has
// a class device and exporting a line answers -ENOENT, as before the class
// exists, until the sysfs interface is built.
#include "gpiolib.h"

#include <orvek/errno.h>

namespace orvek {

int gpiochip_sysfs_register(gpio_device*) { return 0; }

void gpiochip_sysfs_unregister(gpio_device*) {}

int gpiod_export(gpio_desc*, bool) { return -ENOENT; }

int gpio_export_with_name(gpio_desc*, bool, const char*) { return -ENOENT; }

void gpiod_unexport(gpio_desc*) {}

int gpiod_export_link(device*, const char*, gpio_desc*) { return -ENOENT; }

}  // namespace orvek
