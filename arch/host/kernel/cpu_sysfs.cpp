// The simulated CPU in the device model: registered on the CPU bus as not
// hot-pluggable, without the board's "physical_id" and cache directories
// (the board's own code for those is built for the host's unit tests).
//
// The simulated CPU's speculation reports live here too: it is exposed to
// neither bounds-check bypass nor branch-target injection. The CPU driver's
// references to them are what link the registration into a test executable
// from the kernel library.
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

ssize_t cpu_show_spectre_v1(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "Not affected\n"); }
ssize_t cpu_show_spectre_v2(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "Not affected\n"); }

}  // namespace orvek
