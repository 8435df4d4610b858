// TODO(interim): the "cpu" system subsystem without attributes or CPU
// devices, until the CPU device code exists.
#include "base.h"

#include <orvek/panic.h>

namespace orvek {

namespace {

const bus_type cpu_subsys_stand_in = {.name = "cpu", .dev_name = "cpu"};

}  // namespace

void cpu_dev_init()
{
    if (subsys_system_register(&cpu_subsys_stand_in, nullptr))
        panic("Failed to register CPU subsystem");
}

}  // namespace orvek
