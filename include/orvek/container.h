// Containers: system devices that group other devices and can be taken
// offline as a whole ("container" system subsystem).
#pragma once

#include <orvek/compiler.h>
#include <orvek/device.h>

namespace orvek {

struct container_device {
    device dev;
    int (*offline)(container_device* cdev);  // optional
};

extern const bus_type container_bus;

ORVEK_C_BEGIN
// Start-up: registers the subsystem; a failure is only logged.
void container_dev_init();
ORVEK_C_END

}  // namespace orvek
