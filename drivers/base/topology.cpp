// The "topology" directory of each CPU device: package and core numbers and
// the sibling masks, each mask as a hexadecimal mask and as a list. With one
// CPU every mask holds only that CPU.
#include <orvek/cpu.h>
#include <orvek/cpu_device.h>
#include <orvek/cpuhotplug.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "base.h"

namespace orvek {

namespace {

// A read of part of a text made on the spot: from off, at most count bytes.
ssize_t read_text(const char* text, size_t len, char* buf, loff_t off, size_t count)
{
    if (off < 0 || size_t(off) >= len)
        return 0;
    size_t n = len - size_t(off);
    if (n > count)
        n = count;
    memcpy(buf, text + off, n);
    return ssize_t(n);
}

// The mask of this CPU's siblings of every kind: the CPU itself.
cpumask topology_sibling_mask(kobject* kobj)
{
    u32 cpu = kobj_to_dev(kobj)->id;
    return {{cpu < NR_CPUS ? 1ul << cpu : 0ul}};
}

template <bool list>
ssize_t mask_read(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    cpumask mask = topology_sibling_mask(kobj);
    char text[64];
    int len = scnprintf(text, sizeof text, list ? "%*pbl\n" : "%*pb\n", nr_cpu_ids, mask.bits);
    return read_text(text, size_t(len), buf, off, count);
}

constexpr bin_attribute mask_file(const char* name, bool list)
{
    return {.attr = {name, 0444}, .size = SYSFS_BUF_SIZE, .read = list ? mask_read<true> : mask_read<false>};
}

bin_attribute bin_attr_core_cpus = mask_file("core_cpus", false);
bin_attribute bin_attr_core_cpus_list = mask_file("core_cpus_list", true);
bin_attribute bin_attr_thread_siblings = mask_file("thread_siblings", false);
bin_attribute bin_attr_thread_siblings_list = mask_file("thread_siblings_list", true);
bin_attribute bin_attr_core_siblings = mask_file("core_siblings", false);
bin_attribute bin_attr_core_siblings_list = mask_file("core_siblings_list", true);
bin_attribute bin_attr_package_cpus = mask_file("package_cpus", false);
bin_attribute bin_attr_package_cpus_list = mask_file("package_cpus_list", true);

ssize_t physical_package_id_show(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", -1); }
ssize_t core_id_show(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", 0); }

const device_attribute dev_attr_physical_package_id = {{"physical_package_id", 0444}, physical_package_id_show,
                                                       nullptr};
const device_attribute dev_attr_core_id = {{"core_id", 0444}, core_id_show, nullptr};
// "ppin" (0400, "0x0") is hidden on every CPU of this platform, so the group
// never lists it.

attribute* default_attrs[] = {
    const_cast<attribute*>(&dev_attr_physical_package_id.attr),
    const_cast<attribute*>(&dev_attr_core_id.attr),
    nullptr,
};

bin_attribute* bin_attrs[] = {
    &bin_attr_core_cpus,       &bin_attr_core_cpus_list,       &bin_attr_thread_siblings,
    &bin_attr_thread_siblings_list, &bin_attr_core_siblings, &bin_attr_core_siblings_list,
    &bin_attr_package_cpus,    &bin_attr_package_cpus_list,    nullptr,
};

}  // namespace

const attribute_group topology_attr_group = {.name = "topology", .attrs = default_attrs, .bin_attrs = bin_attrs};

namespace {

int topology_add_dev(unsigned cpu)
{
    device* dev = get_cpu_device(cpu);
    if (!dev)
        return -ENODEV;
    return sysfs_create_group(&dev->kobj, &topology_attr_group);
}

int topology_remove_dev(unsigned cpu)
{
    if (device* dev = get_cpu_device(cpu))
        sysfs_remove_group(&dev->kobj, &topology_attr_group);
    return 0;
}

}  // namespace

int topology_sysfs_init()
{
    return __cpuhp_setup_state(CPUHP_TOPOLOGY_PREPARE, "base/topology:prepare", true, topology_add_dev,
                               topology_remove_dev, false);
}
device_initcall(topology_sysfs_init);
// The cache directories follow the topology directories.
device_initcall(cacheinfo_sysfs_init);

}  // namespace orvek
