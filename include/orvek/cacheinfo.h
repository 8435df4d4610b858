// The cache description of each CPU: one leaf per cache the architecture
// (or the device tree) reports, shown in the CPU device's "cache" directory.
#pragma once

#include <orvek/compiler.h>
#include <orvek/cpumask.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct device_node;

enum cache_type : u32 {
    CACHE_TYPE_NOCACHE = 0,
    CACHE_TYPE_INST = 1,
    CACHE_TYPE_DATA = 2,
    CACHE_TYPE_SEPARATE = 3,
    CACHE_TYPE_UNIFIED = 4,
};

// cache_leaf::attributes.
constexpr u32 LEAF_WRITE_THROUGH = 0x1;
constexpr u32 LEAF_WRITE_BACK = 0x2;
constexpr u32 LEAF_READ_ALLOCATE = 0x4;
constexpr u32 LEAF_WRITE_ALLOCATE = 0x8;
constexpr u32 LEAF_ID_VALID = 0x10;

struct cache_leaf {
    u32 id;
    cache_type type;
    u32 level;  // 1 upward
    u32 coherency_line_size;
    u32 number_of_sets;
    u32 ways_of_associativity;
    u32 physical_line_partition;
    u32 size;  // bytes
    cpumask shared_cpu_map;
    u32 attributes;
    device_node* fw_token;  // the node that described the leaf
    bool disable_sysfs;
    void* priv;
};

struct cpu_cache_info {
    cache_leaf* info_list;
    unsigned int num_leaves;
    unsigned int num_levels;
    bool early_ci_levels;  // the counts came from an early estimate
    bool cpu_map_populated;
};

ORVEK_C_BEGIN
// The CPU's cache record (CPU 0 only; null for any other number).
cpu_cache_info* get_cpu_cacheinfo(unsigned int cpu);
// The architecture's hooks: count the CPU's levels and leaves into its
// record, then fill the leaves. 0 or a negative error; -ENOENT when the
// architecture describes no caches.
int init_cache_level(unsigned int cpu);
int populate_cache_leaves(unsigned int cpu);
ORVEK_C_END

}  // namespace orvek
