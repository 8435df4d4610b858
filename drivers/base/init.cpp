// The driver model's start-up: the fixed top of the sysfs tree.
#include <orvek/auxiliary_bus.h>
#include <orvek/container.h>
#include <orvek/cpu_device.h>

#include "base.h"

namespace orvek {

void driver_init()
{
    devices_init();
    buses_init();
    classes_init();
    firmware_init();
    // TODO(interim): the device tree in sysfs and the platform bus join
    // here with their code.
    auxiliary_bus_init();
    cpu_dev_init();
    container_dev_init();
}

}  // namespace orvek
