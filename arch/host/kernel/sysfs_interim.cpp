// TODO(interim): the simulated CPU's registration with the driver model,
// until the platform's own CPU sysfs code exists: the CPU is registered as
// not hot-pluggable.
#include <orvek/cpu.h>
#include <orvek/cpu_device.h>
#include <orvek/init.h>

namespace orvek {

namespace {

cpu_device_record cpu_devices[NR_CPUS];

int topology_init()
{
    for (unsigned cpu = 0; cpu < NR_CPUS; ++cpu) {
        cpu_devices[cpu].hotpluggable = 0;
        register_cpu(&cpu_devices[cpu], int(cpu));
    }
    return 0;
}

}  // namespace

arch_initcall(topology_init);

}  // namespace orvek
