// The driver model's start-up: the fixed top of the sysfs tree.
#include "base.h"

namespace orvek {

void driver_init()
{
    devices_init();
    buses_init();
    classes_init();
    firmware_init();
    // TODO(interim): the device tree in sysfs, the platform
    // and auxiliary buses and the CPU and container subsystems join here
    // with their code.
}

}  // namespace orvek
