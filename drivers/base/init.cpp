// The driver model's start-up: the fixed top of the sysfs tree, the device
// tree under /sys/firmware, and the buses and system subsystems that every
// later registration finds in place. Each step relies on those before it;
// their results are ignored, as a missing directory makes the registrations
// that need it fail in their own code.
#include "base.h"

#include <orvek/auxiliary_bus.h>
#include <orvek/backing-dev.h>
#include <orvek/container.h>
#include <orvek/cpu_device.h>
#include <orvek/of.h>
#include <orvek/platform_device.h>

namespace orvek {

void driver_init()
{
    // The device of inodes that are never written back, first: it is
    // never registered and needs nothing of the rest.
    bdi_init(&noop_backing_dev_info);
    devices_init();
    buses_init();
    classes_init();
    firmware_init();
    of_core_init();
    platform_bus_init();
    auxiliary_bus_init();
    cpu_dev_init();
    container_dev_init();
}

}  // namespace orvek
