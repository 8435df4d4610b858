// The boot CPU in the device model: its device on the CPU bus with the
// "physical_id" file, the online callback that attaches its device-tree node
// and publishes its caches, the routines that add attribute files to every
// CPU device, and the performance-monitor enable hook.
#include <orvek/arch/machdep.h>
#include <orvek/arch/pmc.h>
#include <orvek/arch/cpu_sysfs.h>
#include <orvek/bug.h>
#include <orvek/cpu_device.h>
#include <orvek/cpuhotplug.h>
#include <orvek/cpumask.h>
#include <orvek/init.h>
#include <orvek/irq_entry.h>
#include <orvek/mutex.h>
#include <orvek/of.h>
#include <orvek/percpu.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

cpu_device_record cpu_devices[NR_CPUS];

DEFINE_MUTEX(cpu_attr_mutex);

DEFINE_PER_CPU(u8, pmcs_enabled);

ssize_t show_physical_id(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", boot_cpuid_phys); }

const device_attribute dev_attr_physical_id = {{"physical_id", 0444}, show_physical_id, nullptr};

}  // namespace

void ppc_enable_pmcs()
{
    u8* enabled = this_cpu_ptr(&pmcs_enabled);
    if (*enabled)
        return;
    *enabled = 1;
    if (ppc_md.enable_pmcs)
        ppc_md.enable_pmcs();
}

int register_cpu_online(unsigned int cpu)
{
    device* dev = &cpu_devices[cpu].dev;
    if (!dev->of_node)
        dev->of_node = of_get_cpu_node(int(cpu), nullptr);
    cacheinfo_cpu_online(cpu);
    return 0;
}

int cpu_add_dev_attr(const device_attribute* attr)
{
    mutex_lock(&cpu_attr_mutex);
    for (unsigned cpu = 0; cpu < NR_CPUS; ++cpu)
        if (device* dev = get_cpu_device(cpu))
            device_create_file(dev, attr);
    mutex_unlock(&cpu_attr_mutex);
    return 0;
}

int cpu_add_dev_attr_group(const attribute_group* attrs)
{
    mutex_lock(&cpu_attr_mutex);
    for (unsigned cpu = 0; cpu < NR_CPUS; ++cpu)
        if (device* dev = get_cpu_device(cpu))
            WARN_ON(sysfs_create_group(&dev->kobj, attrs));
    mutex_unlock(&cpu_attr_mutex);
    return 0;
}

void cpu_remove_dev_attr(const device_attribute* attr)
{
    mutex_lock(&cpu_attr_mutex);
    for (unsigned cpu = 0; cpu < NR_CPUS; ++cpu)
        if (device* dev = get_cpu_device(cpu))
            device_remove_file(dev, attr);
    mutex_unlock(&cpu_attr_mutex);
}

void cpu_remove_dev_attr_group(const attribute_group* attrs)
{
    mutex_lock(&cpu_attr_mutex);
    for (unsigned cpu = 0; cpu < NR_CPUS; ++cpu)
        if (device* dev = get_cpu_device(cpu))
            sysfs_remove_group(&dev->kobj, attrs);
    mutex_unlock(&cpu_attr_mutex);
}

// The first function of the subsys level: the CPU device exists before the
// level's PCI, memory-resource and SoC set-up. A level's initcalls run in
// path order, and this file's path sorts before the other board files with
// subsys initcalls.
int topology_init()
{
    register_cpu(&cpu_devices[0], 0);
    device_create_file(&cpu_devices[0].dev, &dev_attr_physical_id);
    int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "powerpc/topology:online", register_cpu_online, nullptr);
    WARN_ON(ret < 0);
    return 0;
}

subsys_initcall(topology_init);

}  // namespace orvek
