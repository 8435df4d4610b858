// The cache description of the CPU: the leaves the architecture reports (or
// the device tree's cache nodes fill), and the "cache" directory of the CPU
// device with one "index<n>" directory per leaf.
#include <orvek/cacheinfo.h>
#include <orvek/cpu.h>
#include <orvek/cpu_device.h>
#include <orvek/cpuhotplug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

// Fills the leaf array of CPU 0 when that CPU comes online and shows the leaves as devices below a
// "cache" device. cacheinfo_online_cpu first runs detect_cache_attributes, which sizes the array,
// has it populated and turns to the device tree if the last leaf still has no identity; then
// cache_add_dev makes the devices from the finished leaves. Each index device carries its leaf's
// address as driver data, so the show functions read the array directly and it must stay in place
// while those devices exist. Going down removes the devices but keeps the array for the next time.
cpu_cache_info ci_cpu_cacheinfo;
device* ci_cache_dev;
// Runs parallel to ci_index_files, with one slot per leaf. A slot stays null for a leaf that gets
// no directory.
device** ci_index_dev;
cpumask cache_sysfs_cpus;
// The largest line size seen in any leaf so far; it only grows.
unsigned int largest_cache_line;

// The files of one leaf directory: only those whose condition holds.
struct leaf_files {
    // Room for the twelve files leaf_files_create can add and the null that ends the list. Another
    // file needs a larger array.
    attribute* attrs[13];
    attribute_group group;
    const attribute_group* groups[2];
};
leaf_files** ci_index_files;

// Property names by leaf type: the row for none and unified, instruction,
// data.
struct cache_props {
    const char* size;
    const char* line_size;
    const char* block_size;
    const char* nr_sets;
};
constexpr cache_props cache_property_names[] = {
    {"cache-size", "cache-line-size", "cache-block-size", "cache-sets"},
    {"i-cache-size", "i-cache-line-size", "i-cache-block-size", "i-cache-sets"},
    {"d-cache-size", "d-cache-line-size", "d-cache-block-size", "d-cache-sets"},
};

const cache_props& props_of(cache_type type)
{
    switch (type) {
    case CACHE_TYPE_INST:
        return cache_property_names[1];
    case CACHE_TYPE_DATA:
        return cache_property_names[2];
    default:
        return cache_property_names[0];
    }
}

// The last leaf stands for the whole array: it counts as filled once that leaf has a valid id or a
// firmware token. An empty or unallocated array is not valid.
bool last_level_cache_is_valid(const cpu_cache_info* ci)
{
    if (!ci->info_list || !ci->num_leaves)
        return false;
    const cache_leaf* llc = &ci->info_list[ci->num_leaves - 1];
    return (llc->attributes & LEAF_ID_VALID) || llc->fw_token;
}

// A missing property reads as 0, which later keeps the matching file out of the leaf's directory.
u32 read_u32_or_zero(device_node* np, const char* name)
{
    u32 v = 0;
    if (of_property_read_u32(np, name, &v))
        return 0;
    return v;
}

void cache_of_set_props(cache_leaf* leaf, device_node* np)
{
    if (leaf->type == CACHE_TYPE_NOCACHE && of_property_read_bool(np, "cache-unified"))
        leaf->type = CACHE_TYPE_UNIFIED;
    const cache_props& p = props_of(leaf->type);
    leaf->size = read_u32_or_zero(np, p.size);
    leaf->coherency_line_size = read_u32_or_zero(np, p.line_size);
    // The block size stands in when the node gives no line size.
    if (!leaf->coherency_line_size)
        leaf->coherency_line_size = read_u32_or_zero(np, p.block_size);
    leaf->number_of_sets = read_u32_or_zero(np, p.nr_sets);
    // The way count needs all three values, and the test also prevents a division by zero. For
    // example, 32768 bytes with 64 sets and 64-byte lines give 32768 / 64 / 64 = 8 ways. With one
    // set or an unknown value the field is left as it was.
    if (leaf->number_of_sets > 1 && leaf->size && leaf->coherency_line_size)
        leaf->ways_of_associativity = leaf->size / leaf->number_of_sets / leaf->coherency_line_size;
}

// Asked before any leaf is touched: the CPU node must either describe a cache itself or lead to a
// further cache node.
bool of_check_cache_nodes(device_node* np)
{
    if (of_property_present(np, "cache-size") || of_property_present(np, "i-cache-size") ||
        of_property_present(np, "d-cache-size") || of_property_present(np, "cache-unified"))
        return true;
    return of_find_next_cache_node(np) != nullptr;
}

int cache_setup_of_node(unsigned int cpu, cpu_cache_info* ci)
{
    device_node* np = of_get_cpu_node(int(cpu), nullptr);
    if (!np) {
        pr_err("cacheinfo: Failed to find cpu%d device node\n", int(cpu));
        return -ENOENT;
    }
    if (!of_check_cache_nodes(np))
        return -ENOENT;
    unsigned int index = 0;
    while (index < ci->num_leaves) {
        cache_leaf* leaf = &ci->info_list[index];
        // Level 1 leaves are described in the CPU node itself, and every other leaf moves one node
        // further. With leaves of levels 1, 1 and 2, the first two read the CPU node and the third
        // reads the next cache node.
        if (leaf->level != 1) {
            np = of_find_next_cache_node(np);
            if (!np)
                break;
        }
        cache_of_set_props(leaf, np);
        // The token marks the leaf as identified, which is what last_level_cache_is_valid looks
        // for.
        leaf->fw_token = np;
        ++index;
    }
    // If the chain of nodes ends before the leaves do, the result is an error, although the
    // earlier leaves have been filled.
    return index == ci->num_leaves ? 0 : -ENOENT;
}

int cache_shared_cpu_map_setup(unsigned int cpu, cpu_cache_info* ci)
{
    if (ci->cpu_map_populated)
        return 0;
    // The device tree is used only when the architecture left the last leaf without an identity
    // and a tree exists.
    if (!last_level_cache_is_valid(ci) && of_root) {
        int ret = cache_setup_of_node(cpu, ci);
        if (ret)
            return ret;
    }
    // With one CPU no other CPU shares a leaf.
    for (unsigned int i = 0; i < ci->num_leaves; ++i) {
        cache_leaf* leaf = &ci->info_list[i];
        leaf->shared_cpu_map.bits[0] |= 1ul << cpu;
        if (leaf->coherency_line_size > largest_cache_line)
            largest_cache_line = leaf->coherency_line_size;
    }
    ci->cpu_map_populated = true;
    return 0;
}

void cache_shared_cpu_map_remove(unsigned int, cpu_cache_info* ci) { ci->cpu_map_populated = false; }

// Only marks the CPU map as not set up, so that the next detection builds it again. The leaf array
// is not freed.
void free_cache_attributes(unsigned int cpu, cpu_cache_info* ci)
{
    if (ci->info_list)
        cache_shared_cpu_map_remove(cpu, ci);
}

int detect_cache_attributes(unsigned int cpu)
{
    cpu_cache_info* ci = get_cpu_cacheinfo(cpu);
    if (!ci)
        return -ENOENT;
    if (!ci->info_list || ci->early_ci_levels) {
        // Says how many leaves an early pass already allocated. If that was 4 and init_cache_level
        // now reports 6, the array is replaced by six zeroed leaves; if it reports 4 again, the
        // array and its contents stay.
        unsigned int early_leaves = ci->early_ci_levels ? ci->num_leaves : 0;
        if (init_cache_level(cpu) || !ci->num_leaves)
            return -ENOENT;
        ci->early_ci_levels = false;
        if (!ci->info_list || ci->num_leaves > early_leaves) {
            kfree(ci->info_list);
            ci->info_list = static_cast<cache_leaf*>(kcalloc(ci->num_leaves, sizeof(cache_leaf), GFP_KERNEL));
            if (!ci->info_list) {
                // Keeps the count in step with the missing array, so no later loop walks leaves
                // that do not exist.
                ci->num_leaves = 0;
                return -ENOMEM;
            }
        }
    }
    int ret = 0;
    // Skipped when the leaves are still filled from an earlier time online; then only the CPU map
    // is set up again.
    if (!last_level_cache_is_valid(ci)) {
        ret = populate_cache_leaves(cpu);
        if (ret)
            goto free_ci;
    }
    if (cache_shared_cpu_map_setup(cpu, ci)) {
        pr_warn("cacheinfo: Unable to detect cache hierarchy for CPU %d\n", int(cpu));
        ret = -ENOENT;
        goto free_ci;
    }
    return 0;

free_ci:
    free_cache_attributes(cpu, ci);
    return ret;
}

// ---- The leaf files ----

cache_leaf* leaf_of(device* dev) { return static_cast<cache_leaf*>(dev_get_drvdata(dev)); }

ssize_t id_show(device* dev, device_attribute*, char* buf) { return sysfs_emit(buf, "%u\n", leaf_of(dev)->id); }
ssize_t level_show(device* dev, device_attribute*, char* buf) { return sysfs_emit(buf, "%u\n", leaf_of(dev)->level); }
ssize_t coherency_line_size_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", leaf_of(dev)->coherency_line_size);
}
ssize_t ways_of_associativity_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", leaf_of(dev)->ways_of_associativity);
}
ssize_t number_of_sets_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", leaf_of(dev)->number_of_sets);
}
ssize_t physical_line_partition_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", leaf_of(dev)->physical_line_partition);
}
ssize_t size_show(device* dev, device_attribute*, char* buf)
{
    // Stored in bytes and shown in whole KiB, so 32768 reads as "32K".
    return sysfs_emit(buf, "%uK\n", leaf_of(dev)->size / 1024);
}
ssize_t shared_cpu_map_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%*pb\n", nr_cpu_ids, leaf_of(dev)->shared_cpu_map.bits);
}
ssize_t shared_cpu_list_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%*pbl\n", nr_cpu_ids, leaf_of(dev)->shared_cpu_map.bits);
}

ssize_t type_show(device* dev, device_attribute*, char* buf)
{
    switch (leaf_of(dev)->type) {
    case CACHE_TYPE_DATA:
        return sysfs_emit(buf, "Data\n");
    case CACHE_TYPE_INST:
        return sysfs_emit(buf, "Instruction\n");
    case CACHE_TYPE_UNIFIED:
        return sysfs_emit(buf, "Unified\n");
    default:
        return -EINVAL;
    }
}

ssize_t allocation_policy_show(device* dev, device_attribute*, char* buf)
{
    u32 ci_attr = leaf_of(dev)->attributes;
    // Both flags together have a name of their own, so this test must precede the single ones.
    if ((ci_attr & LEAF_READ_ALLOCATE) && (ci_attr & LEAF_WRITE_ALLOCATE))
        return sysfs_emit(buf, "ReadWriteAllocate\n");
    if (ci_attr & LEAF_READ_ALLOCATE)
        return sysfs_emit(buf, "ReadAllocate\n");
    if (ci_attr & LEAF_WRITE_ALLOCATE)
        return sysfs_emit(buf, "WriteAllocate\n");
    return 0;
}

ssize_t write_policy_show(device* dev, device_attribute*, char* buf)
{
    u32 ci_attr = leaf_of(dev)->attributes;
    // Write-through wins if both flags are set.
    if (ci_attr & LEAF_WRITE_THROUGH)
        return sysfs_emit(buf, "WriteThrough\n");
    if (ci_attr & LEAF_WRITE_BACK)
        return sysfs_emit(buf, "WriteBack\n");
    return 0;
}

const device_attribute dev_attr_id = {{"id", 0444}, id_show, nullptr};
const device_attribute dev_attr_type = {{"type", 0444}, type_show, nullptr};
const device_attribute dev_attr_level = {{"level", 0444}, level_show, nullptr};
const device_attribute dev_attr_shared_cpu_map = {{"shared_cpu_map", 0444}, shared_cpu_map_show, nullptr};
const device_attribute dev_attr_shared_cpu_list = {{"shared_cpu_list", 0444}, shared_cpu_list_show, nullptr};
const device_attribute dev_attr_coherency_line_size = {{"coherency_line_size", 0444}, coherency_line_size_show,
                                                       nullptr};
const device_attribute dev_attr_ways_of_associativity = {{"ways_of_associativity", 0444},
                                                         ways_of_associativity_show, nullptr};
const device_attribute dev_attr_number_of_sets = {{"number_of_sets", 0444}, number_of_sets_show, nullptr};
const device_attribute dev_attr_size = {{"size", 0444}, size_show, nullptr};
const device_attribute dev_attr_allocation_policy = {{"allocation_policy", 0444}, allocation_policy_show, nullptr};
const device_attribute dev_attr_write_policy = {{"write_policy", 0444}, write_policy_show, nullptr};
const device_attribute dev_attr_physical_line_partition = {{"physical_line_partition", 0444},
                                                           physical_line_partition_show, nullptr};

// The leaf's files in the group's order, each under its condition.
leaf_files* leaf_files_create(const cache_leaf* leaf, unsigned int cpu)
{
    auto* f = static_cast<leaf_files*>(kzalloc(sizeof(leaf_files), GFP_KERNEL));
    if (!f)
        return nullptr;
    size_t n = 0;
    // Appends a file only if its condition holds, so the list has no gaps; a null in the middle
    // would end it early.
    auto add = [&](const device_attribute& a, bool shown) {
        if (shown)
            f->attrs[n++] = const_cast<attribute*>(&a.attr);
    };
    bool shared = leaf->shared_cpu_map.bits[0] & (1ul << cpu);
    add(dev_attr_id, leaf->attributes & LEAF_ID_VALID);
    add(dev_attr_type, leaf->type != CACHE_TYPE_NOCACHE);
    add(dev_attr_level, leaf->level);
    add(dev_attr_shared_cpu_map, shared);
    add(dev_attr_shared_cpu_list, shared);
    add(dev_attr_coherency_line_size, leaf->coherency_line_size);
    add(dev_attr_ways_of_associativity, leaf->size);  // the size decides, not the way count
    add(dev_attr_number_of_sets, leaf->number_of_sets);
    add(dev_attr_size, leaf->size);
    add(dev_attr_allocation_policy, leaf->attributes & (LEAF_READ_ALLOCATE | LEAF_WRITE_ALLOCATE));
    add(dev_attr_write_policy, leaf->attributes & (LEAF_WRITE_THROUGH | LEAF_WRITE_BACK));
    add(dev_attr_physical_line_partition, leaf->physical_line_partition);
    f->attrs[n] = nullptr;
    f->group = {.name = nullptr, .attrs = f->attrs, .bin_attrs = nullptr};
    f->groups[0] = &f->group;
    f->groups[1] = nullptr;
    return f;
}

void cpu_cache_sysfs_exit(cpu_cache_info* ci)
{
    if (ci_index_dev) {
        for (unsigned int i = 0; i < ci->num_leaves; ++i) {
            // Leaves skipped by cache_add_dev have no device. The files are freed after the device
            // is unregistered, because the device's groups point into them.
            if (ci_index_dev[i])
                device_unregister(ci_index_dev[i]);
            kfree(ci_index_files[i]);
        }
    }
    kfree(ci_index_dev);
    kfree(ci_index_files);
    ci_index_dev = nullptr;
    ci_index_files = nullptr;
    // The parent goes last, after the index devices below it.
    if (ci_cache_dev)
        device_unregister(ci_cache_dev);
    ci_cache_dev = nullptr;
}

int cache_add_dev(unsigned int cpu, cpu_cache_info* ci)
{
    if (!ci->info_list)
        return -ENOENT;
    device* cache_dev = cpu_device_create(get_cpu_device(cpu), nullptr, nullptr, "cache");
    if (IS_ERR(cache_dev))
        return int(PTR_ERR(cache_dev));
    ci_cache_dev = cache_dev;
    ci_index_dev = static_cast<device**>(kcalloc(ci->num_leaves, sizeof(device*), GFP_KERNEL));
    ci_index_files = static_cast<leaf_files**>(kcalloc(ci->num_leaves, sizeof(leaf_files*), GFP_KERNEL));
    int rc = -ENOMEM;
    if (!ci_index_dev || !ci_index_files)
        goto err;
    for (unsigned int i = 0; i < ci->num_leaves; ++i) {
        cache_leaf* leaf = &ci->info_list[i];
        // A hidden leaf is passed over but still uses up its number: if leaf 1 is hidden, the
        // directories are index0, index2 and so on.
        if (leaf->disable_sysfs)
            continue;
        // A leaf without a type ends the listing, so leaves behind it get no directory either.
        if (leaf->type == CACHE_TYPE_NOCACHE)
            break;
        ci_index_files[i] = leaf_files_create(leaf, cpu);
        if (!ci_index_files[i]) {
            rc = -ENOMEM;
            goto err;
        }
        device* dev = cpu_device_create(cache_dev, leaf, ci_index_files[i]->groups, "index%1u", i);
        if (IS_ERR(dev)) {
            rc = int(PTR_ERR(dev));
            goto err;
        }
        ci_index_dev[i] = dev;
    }
    return 0;

err:
    cpu_cache_sysfs_exit(ci);
    return rc;
}

int cacheinfo_online_cpu(unsigned int cpu)
{
    int rc = detect_cache_attributes(cpu);
    if (rc)
        return rc;
    cpu_cache_info* ci = get_cpu_cacheinfo(cpu);
    rc = cache_add_dev(cpu, ci);
    if (rc) {
        free_cache_attributes(cpu, ci);
        return rc;
    }
    cache_sysfs_cpus.bits[0] |= 1ul << cpu;
    return 0;
}

int cacheinfo_cpu_pre_down(unsigned int cpu)
{
    cpu_cache_info* ci = get_cpu_cacheinfo(cpu);
    // The bit is set only after cache_add_dev has succeeded, so the devices are removed only if
    // they were made.
    if (cache_sysfs_cpus.bits[0] & (1ul << cpu)) {
        cache_sysfs_cpus.bits[0] &= ~(1ul << cpu);
        cpu_cache_sysfs_exit(ci);
    }
    free_cache_attributes(cpu, ci);
    return 0;
}

}  // namespace

// There is storage for CPU 0 only. Any other number gives null, which detect_cache_attributes
// turns into -ENOENT.
cpu_cache_info* get_cpu_cacheinfo(unsigned int cpu) { return cpu == 0 ? &ci_cpu_cacheinfo : nullptr; }

int cacheinfo_sysfs_init()
{
    // Registers the two callbacks as a pair, so what cacheinfo_online_cpu sets up is taken down by
    // cacheinfo_cpu_pre_down.
    return __cpuhp_setup_state(CPUHP_AP_BASE_CACHEINFO_ONLINE, "base/cacheinfo:online", true, cacheinfo_online_cpu,
                               cacheinfo_cpu_pre_down, false);
}

}  // namespace orvek
