// The "cpu" system subsystem: its root files in /sys/devices/system/cpu, the
// "vulnerabilities" directory, and the CPU devices the architecture
// registers. This build has one CPU, so every mask holds CPU 0 at most.
#include <orvek/bug.h>
#include <orvek/cpu.h>
#include <orvek/cpu_device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kobject.h>
#include <orvek/of.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "base.h"

namespace orvek {

namespace {

// Publishes the "cpu" subsystem in sysfs and registers the CPU devices on it. cpu_dev_init()
// registers cpu_bus with the root files and then adds the vulnerabilities group to the bus's root
// device; register_cpu() fills in a caller's record and registers its device. The mask files
// format their text anew on each read, and one routine builds the modalias for both the sysfs file
// and the uevent. This pointer is null until CPU 0 has registered, and get_cpu_device() and
// cpu_is_hotpluggable() answer from it.
cpu_device_record* cpu_device_table;

// The platform's CPU count, possible or not; 1 on this build.
constexpr unsigned total_cpus = NR_CPUS;

int cpu_subsys_match(device*, device_driver*)
{
    // No driver ever binds to a CPU device.
    return 0;
}

// The modalias text, newline included, into a buffer of SYSFS_BUF_SIZE.
ssize_t print_cpu_modalias(char* buf)
{
    const char* platform = nullptr;
    u32 words[2] = {0, 0};
    arch_cpu_user_features(&platform, words);
    ssize_t n = sysfs_emit(buf, "cpu:type:%s:feature:", platform ? platform : "");
    for (unsigned i = 0; i < 64; ++i) {
        // The two words form one 64-bit feature map. Feature 37 is bit 5 of words[1] and is
        // printed as ",0025".
        if (!(words[i / 32] & (1u << (i % 32))))
            continue;
        // Seven bytes are the comma, four hex digits, the closing newline and the terminating NUL,
        // so stopping here still leaves room for the newline written after the loop.
        if (WARN(size_t(n) + 7 >= SYSFS_BUF_SIZE, "CPU features overflow page\n"))
            break;
        n += sysfs_emit_at(buf, int(n), ",%04X", i);
    }
    n += sysfs_emit_at(buf, int(n), "\n");
    return n;
}

int cpu_uevent(const device*, kobj_uevent_env* env)
{
    char* buf = static_cast<char*>(kzalloc(SYSFS_BUF_SIZE, GFP_KERNEL));
    // Without memory the event simply carries no MODALIAS. Returning 0 in either case keeps a
    // failed allocation from being reported as a uevent error.
    if (buf) {
        print_cpu_modalias(buf);
        add_uevent_var(env, "MODALIAS=%s", buf);
        kfree(buf);
    }
    return 0;
}

void cpu_device_release(device*)
{
    // The record is the architecture's, and static.
}

// ---- Root files ----

ssize_t print_cpus_mask(char* buf, const cpumask* mask)
{
    // %*pbl takes the number of bits as its width and prints a range list: bits 0, 1 and 3 give
    // "0-1,3", and an empty mask gives a bare newline.
    return sysfs_emit(buf, "%*pbl\n", nr_cpu_ids, mask->bits);
}

ssize_t online_show(device*, device_attribute*, char* buf) { return print_cpus_mask(buf, &__cpu_online_mask); }
ssize_t possible_show(device*, device_attribute*, char* buf) { return print_cpus_mask(buf, cpu_possible_mask); }
ssize_t present_show(device*, device_attribute*, char* buf) { return print_cpus_mask(buf, &__cpu_present_mask); }

ssize_t kernel_max_show(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", int(NR_CPUS) - 1); }

ssize_t offline_show(device*, device_attribute*, char* buf)
{
    cpumask offline = {{cpu_possible_mask->bits[0] & ~__cpu_online_mask.bits[0]}};
    ssize_t len = sysfs_emit(buf, "%*pbl", nr_cpu_ids, offline.bits);
    // CPUs beyond the possible ones that the platform counts.
    if (total_cpus > unsigned(nr_cpu_ids)) {
        if (len)
            len += sysfs_emit_at(buf, int(len), ",");
        if (total_cpus == unsigned(nr_cpu_ids) + 1)
            len += sysfs_emit_at(buf, int(len), "%u", unsigned(nr_cpu_ids));
        else
            len += sysfs_emit_at(buf, int(len), "%u-%d", unsigned(nr_cpu_ids), int(total_cpus) - 1);
    }
    len += sysfs_emit_at(buf, int(len), "\n");
    return len;
}

ssize_t isolated_show(device*, device_attribute*, char* buf)
{
    cpumask isolated = {{0}};
    return print_cpus_mask(buf, &isolated);
}

ssize_t modalias_show(device*, device_attribute*, char* buf) { return print_cpu_modalias(buf); }

// The unnamed namespace keeps this read-only attribute apart from the writable dev_attr_online in
// core_ops.cpp, and names used inside it resolve to this one first.
const device_attribute dev_attr_online = {{"online", 0444}, online_show, nullptr};
const device_attribute dev_attr_possible = {{"possible", 0444}, possible_show, nullptr};
const device_attribute dev_attr_present = {{"present", 0444}, present_show, nullptr};
const device_attribute dev_attr_kernel_max = {{"kernel_max", 0444}, kernel_max_show, nullptr};
const device_attribute dev_attr_offline = {{"offline", 0444}, offline_show, nullptr};
const device_attribute dev_attr_isolated = {{"isolated", 0444}, isolated_show, nullptr};
const device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};

// The group wants non-const pointers although the attributes are const objects, so nothing may
// write through them. The closing nullptr ends the array.
attribute* cpu_root_attrs[] = {
    const_cast<attribute*>(&dev_attr_online.attr),     const_cast<attribute*>(&dev_attr_possible.attr),
    const_cast<attribute*>(&dev_attr_present.attr),    const_cast<attribute*>(&dev_attr_kernel_max.attr),
    const_cast<attribute*>(&dev_attr_offline.attr),    const_cast<attribute*>(&dev_attr_isolated.attr),
    const_cast<attribute*>(&dev_attr_modalias.attr),   nullptr,
};
const attribute_group cpu_root_attr_group = {.attrs = cpu_root_attrs};
const attribute_group* cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

// ---- Vulnerabilities ----

ssize_t cpu_show_not_affected(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "Not affected\n"); }

// The attribute keeps the name pointer as given, so the string must live as long as the attribute
// does; the callers pass literals.
constexpr device_attribute vulnerability(const char* name)
{
    return {{name, 0444}, cpu_show_not_affected, nullptr};
}

const device_attribute dev_attr_meltdown = vulnerability("meltdown");
// The two spectre entries have show functions of their own instead of the shared "Not affected"
// text.
const device_attribute dev_attr_spectre_v1 = {{"spectre_v1", 0444}, cpu_show_spectre_v1, nullptr};
const device_attribute dev_attr_spectre_v2 = {{"spectre_v2", 0444}, cpu_show_spectre_v2, nullptr};
const device_attribute dev_attr_spec_store_bypass = vulnerability("spec_store_bypass");
const device_attribute dev_attr_l1tf = vulnerability("l1tf");
const device_attribute dev_attr_mds = vulnerability("mds");
const device_attribute dev_attr_tsx_async_abort = vulnerability("tsx_async_abort");
const device_attribute dev_attr_itlb_multihit = vulnerability("itlb_multihit");
const device_attribute dev_attr_srbds = vulnerability("srbds");
const device_attribute dev_attr_mmio_stale_data = vulnerability("mmio_stale_data");
const device_attribute dev_attr_retbleed = vulnerability("retbleed");
const device_attribute dev_attr_spec_rstack_overflow = vulnerability("spec_rstack_overflow");
const device_attribute dev_attr_gather_data_sampling = vulnerability("gather_data_sampling");
const device_attribute dev_attr_reg_file_data_sampling = vulnerability("reg_file_data_sampling");
const device_attribute dev_attr_indirect_target_selection = vulnerability("indirect_target_selection");
const device_attribute dev_attr_tsa = vulnerability("tsa");
const device_attribute dev_attr_vmscape = vulnerability("vmscape");

attribute* cpu_vulnerabilities_attrs[] = {
    const_cast<attribute*>(&dev_attr_meltdown.attr),
    const_cast<attribute*>(&dev_attr_spectre_v1.attr),
    const_cast<attribute*>(&dev_attr_spectre_v2.attr),
    const_cast<attribute*>(&dev_attr_spec_store_bypass.attr),
    const_cast<attribute*>(&dev_attr_l1tf.attr),
    const_cast<attribute*>(&dev_attr_mds.attr),
    const_cast<attribute*>(&dev_attr_tsx_async_abort.attr),
    const_cast<attribute*>(&dev_attr_itlb_multihit.attr),
    const_cast<attribute*>(&dev_attr_srbds.attr),
    const_cast<attribute*>(&dev_attr_mmio_stale_data.attr),
    const_cast<attribute*>(&dev_attr_retbleed.attr),
    const_cast<attribute*>(&dev_attr_spec_rstack_overflow.attr),
    const_cast<attribute*>(&dev_attr_gather_data_sampling.attr),
    const_cast<attribute*>(&dev_attr_reg_file_data_sampling.attr),
    const_cast<attribute*>(&dev_attr_indirect_target_selection.attr),
    const_cast<attribute*>(&dev_attr_tsa.attr),
    const_cast<attribute*>(&dev_attr_vmscape.attr),
    nullptr,
};
// Naming the group puts its files in a subdirectory of that name instead of directly in the root
// device's directory.
const attribute_group cpu_vulnerabilities_attr_group = {.name = "vulnerabilities", .attrs = cpu_vulnerabilities_attrs};

// The attribute groups of CPU devices; this build adds none.
const attribute_group* common_cpu_attr_groups[] = {nullptr};
const attribute_group* hotplugable_cpu_attr_groups[] = {nullptr};

}  // namespace

// There is no online or offline callback here, so device_supports_offline() answers false for
// devices on this bus.
const bus_type cpu_bus = {
    .name = "cpu",
    .dev_name = "cpu",
    .match = cpu_subsys_match,
    .uevent = cpu_uevent,
};

int register_cpu(cpu_device_record* cpu, int num)
{
    cpu->node_id = 0;
    // This wipes the embedded device, so the record must not be registered at the time. The
    // hotpluggable field lies outside it and has to be set by the caller beforehand, since it
    // decides no_offline and the groups.
    memset(&cpu->dev, 0, sizeof(cpu->dev));
    cpu->dev.id = u32(num);
    cpu->dev.bus = &cpu_bus;
    cpu->dev.release = cpu_device_release;
    cpu->dev.no_offline = !cpu->hotpluggable;
    cpu->dev.offline = num != 0;  // CPU 0 is the online one
    cpu->dev.of_node = of_get_cpu_node(num, nullptr);
    cpu->dev.groups = cpu->hotpluggable ? hotplugable_cpu_attr_groups : common_cpu_attr_groups;
    int error = device_register(&cpu->dev);
    if (error) {
        // A failed registration still leaves a reference to drop. cpu_device_release() frees
        // nothing, so the caller keeps its record, and cpu_device_table is left untouched.
        put_device(&cpu->dev);
        return error;
    }
    if (num == 0)
        cpu_device_table = cpu;
    return 0;
}

device* get_cpu_device(unsigned cpu)
{
    // No reference is taken for the caller. A number other than 0 gives null, as does 0 before its
    // registration has succeeded.
    return cpu == 0 && cpu_device_table ? &cpu_device_table->dev : nullptr;
}

bool cpu_is_hotpluggable(unsigned cpu) { return cpu == 0 && cpu_device_table && cpu_device_table->hotpluggable; }

device* cpu_device_create(device* parent, void* drvdata, const attribute_group** groups, const char* fmt, ...)
{
    auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev)
        return ERR_PTR<device>(-ENOMEM);
    device_initialize(dev);
    dev->parent = parent;
    dev->groups = groups;
    // Set before the name and device_add() steps because, once the device is initialised, a
    // failure in either frees it through put_device() and this callback.
    dev->release = device_create_release;
    dev_set_drvdata(dev, drvdata);

    va_list args;
    va_start(args, fmt);
    int error = kobject_set_name_vargs(&dev->kobj, fmt, args);
    va_end(args);
    if (!error)
        error = device_add(dev);
    if (error) {
        put_device(dev);
        return ERR_PTR<device>(error);
    }
    return dev;
}

void cpu_dev_init()
{
    // Failing to register the subsystem stops the boot, whereas a missing vulnerabilities
    // directory is only logged below.
    if (subsys_system_register(&cpu_bus, cpu_root_attr_groups))
        panic("Failed to register CPU subsystem");
    // This lookup returns a counted reference to the root device, so it must be dropped once the
    // group has been added, whether or not that worked.
    device* dev_root = bus_get_dev_root(&cpu_bus);
    if (!dev_root)
        return;
    if (sysfs_create_group(&dev_root->kobj, &cpu_vulnerabilities_attr_group))
        pr_err("Unable to register CPU vulnerabilities\n");
    put_device(dev_root);
}

}  // namespace orvek
