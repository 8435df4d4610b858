// TODO(interim): the CPU's registration with the driver model and the
// speculation reports, until the platform's own CPU sysfs code exists: the
// boot CPU is registered as not hot-pluggable, and the reports are read from
// the mitigation flags set at start-up.
#include <orvek/arch/setup.h>
#include <orvek/cpu.h>
#include <orvek/cpu_device.h>
#include <orvek/init.h>
#include <orvek/sysfs.h>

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

ssize_t cpu_show_spectre_v1(device*, device_attribute*, char* buf)
{
    if (barrier_nospec_enabled)
        return sysfs_emit(buf, "Mitigation: __user pointer sanitization\n");
    return sysfs_emit(buf, "Vulnerable\n");
}

ssize_t cpu_show_spectre_v2(device*, device_attribute*, char* buf)
{
    if (btb_flush_enabled)
        return sysfs_emit(buf, "Mitigation: Branch predictor state flush\n");
    return sysfs_emit(buf, "Vulnerable\n");
}

}  // namespace orvek
