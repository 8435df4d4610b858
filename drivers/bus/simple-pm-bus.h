// The simple power-managed bus driver's registration, a device-level init
// function.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
int simple_pm_bus_driver_init();
ORVEK_C_END

}  // namespace orvek
