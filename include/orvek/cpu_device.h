// The processor in the device model: the "cpu" system subsystem
// (/sys/devices/system/cpu) with its CPU devices, the vulnerability reports,
// the per-CPU topology directory and the cache description.
#pragma once

#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/types.h>

#include <cstdarg>

namespace orvek {

// One per CPU, owned by the architecture and never freed.
struct cpu_device_record {
    int node_id;
    int hotpluggable;  // set by the architecture before register_cpu
    device dev;
};

extern const bus_type cpu_bus;

ORVEK_C_BEGIN
// Registers the CPU's device "cpu<num>" on the cpu subsystem: 0 or the
// registration's error (the device reference is dropped then).
int register_cpu(cpu_device_record* cpu, int num);
// The registered device of a CPU, or null.
device* get_cpu_device(unsigned cpu);
bool cpu_is_hotpluggable(unsigned cpu);
// A device below parent named from fmt, freed on its last put; an error
// pointer on failure.
device* cpu_device_create(device* parent, void* drvdata, const attribute_group** groups, const char* fmt, ...)
    __printf(4, 5);
// Start-up: the cpu subsystem with its root files and "vulnerabilities";
// stops the system when the subsystem cannot be registered.
void cpu_dev_init();
// Device-level init functions: the topology directory of each CPU, and its
// cache directories.
int topology_sysfs_init();
int cacheinfo_sysfs_init();

// The platform's speculation reports (vulnerabilities/spectre_v1 and
// spectre_v2); each target defines them.
ssize_t cpu_show_spectre_v1(device* dev, device_attribute* attr, char* buf);
ssize_t cpu_show_spectre_v2(device* dev, device_attribute* attr, char* buf);
// The processor's platform name and its two user-feature words, which the
// CPU devices' "modalias" lists; each target defines it.
void arch_cpu_user_features(const char** platform, u32 words[2]);
ORVEK_C_END

}  // namespace orvek
