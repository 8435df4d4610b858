// The boot CPU's device and the files every CPU device carries.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct attribute_group;
struct device_attribute;

// The "subsys" initcall: registers CPU 0 on the CPU bus with "physical_id"
// and its online callback, which runs at once.
int topology_init();
// The online callback ("powerpc/topology:online"): attaches the CPU's
// device-tree node to its device and publishes its caches.
int register_cpu_online(unsigned int cpu);

// Add or remove a file or a group on every CPU device. Failures to create a
// file are ignored; a group that cannot be made gives a warning. Both adders
// return 0.
ORVEK_C_BEGIN
int cpu_add_dev_attr(const device_attribute* attr);
int cpu_add_dev_attr_group(const attribute_group* attrs);
void cpu_remove_dev_attr(const device_attribute* attr);
void cpu_remove_dev_attr_group(const attribute_group* attrs);
ORVEK_C_END

// Builds the CPU's chain of caches from the device tree and publishes it as
// the CPU device's "cache" directory, one "index<n>" directory per cache.
void cacheinfo_cpu_online(unsigned int cpu);

}  // namespace orvek
