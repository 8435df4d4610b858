// The CPU's caches as the device tree describes them: one cache object per
// cache (a split L1 gives a data and an instruction object), chained from
// the smallest level upwards, published under the CPU device as "cache"
// with one "index<n>" directory per object in chain order.
//
// Nothing here is torn down: the build has one CPU and no CPU hot-unplug.
#include <orvek/arch/cpu_sysfs.h>
#include <orvek/bitmap.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/cpu_device.h>
#include <orvek/cpumask.h>
#include <orvek/device.h>
#include <orvek/kernel.h>
#include <orvek/kobject.h>
#include <orvek/list.h>
#include <orvek/of.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

// Builds a chain of cache objects for a CPU from its device node and publishes it through sysfs.
// cacheinfo_cpu_online first has cache_chain_instantiate find or create the objects, link them
// through next_local and mark the CPU in each, then has cacheinfo_sysfs_populate walk the same
// chain to make the directories. The global cache_object_list lets a later lookup by node reuse an
// object instead of creating a second one. Sizes are not stored: each show routine reads the
// device tree property again, using the row of cache_type_table that the object's type selects.
struct cache_type_info {
    const char* name;
    const char* size_prop;
    const char* line_size_prop;
    const char* fallback_line_size_prop;  // used when the line size is absent
    const char* nr_sets_prop;
};

// These values index cache_type_table, so they must stay in step with the order of its rows.
constexpr int CACHE_TABLE_UNIFIED = 0;
constexpr int CACHE_TABLE_UNIFIED_D = 1;
constexpr int CACHE_TABLE_INSTRUCTION = 2;
constexpr int CACHE_TABLE_DATA = 3;

const cache_type_info cache_type_table[] = {
    {"Unified", "cache-size", "cache-line-size", "cache-block-size", "cache-sets"},
    {"Unified", "d-cache-size", "d-cache-line-size", "d-cache-block-size", "d-cache-sets"},
    {"Instruction", "i-cache-size", "i-cache-line-size", "i-cache-block-size", "i-cache-sets"},
    {"Data", "d-cache-size", "d-cache-line-size", "d-cache-block-size", "d-cache-sets"},
};

// A split cache has two objects with the same ofnode, told apart by type. Each object holds its
// own reference on ofnode, taken in new_cache and dropped in release_cache.
struct cache_object {
    device_node* ofnode;          // holds the properties (the CPU node for L1)
    unsigned long shared_cpu_map[1];
    int type;                     // row of cache_type_table
    int level;
    int group_id;                 // always -1
    list_head list;               // in cache_object_list
    cache_object* next_local;     // the next cache of the same chain
};

LIST_HEAD(cache_object_list);

// The sysfs side of one cache object. The kobject is embedded, so the record must live until the
// last reference to it is dropped and cache_index_release frees it; the cache object is only
// pointed to.
struct cache_index_dir_record {
    kobject kobj;
    cache_index_dir_record* next;
    cache_object* cache;
};

struct cache_dir_record {
    kobject* kobj;
    cache_index_dir_record* index;
};

// Indexed by CPU number; filled by cacheinfo_create_cache_dir.
cache_dir_record* cache_dir_pcpu[NR_CPUS];

const char* cache_type_string(const cache_object* cache) { return cache_type_table[cache->type].name; }

// The property's first cell, false when it is absent or shorter than one.
bool read_cell(const device_node* np, const char* name, u32* value)
{
    // Starts at zero so that the length test has a defined value to work on. On failure *value is
    // left unset, so callers must check the result before using it.
    int len = 0;
    const void* prop = of_get_property(np, name, &len);
    if (!prop || len < int(sizeof(be32)))
        return false;
    be32 cell;
    // Copied out rather than read through a cast pointer, so the property data needs no particular
    // alignment. Cells are big-endian in the device tree.
    memcpy(&cell, prop, sizeof cell);
    *value = be32_to_cpu(cell);
    return true;
}

bool cache_size(const cache_object* cache, u32* size)
{
    return read_cell(cache->ofnode, cache_type_table[cache->type].size_prop, size);
}

bool cache_line_size(const cache_object* cache, u32* line_size)
{
    const cache_type_info& info = cache_type_table[cache->type];
    return read_cell(cache->ofnode, info.line_size_prop, line_size) ||
           read_cell(cache->ofnode, info.fallback_line_size_prop, line_size);
}

bool cache_nr_sets(const cache_object* cache, u32* nr_sets)
{
    return read_cell(cache->ofnode, cache_type_table[cache->type].nr_sets_prop, nr_sets);
}

// Ways = (size / sets) / line size; a fully associative cache (one set)
// reports 0.
bool cache_associativity(const cache_object* cache, u32* ways)
{
    // A 32768-byte cache with 128 sets and 32-byte lines has 32768 / 128 = 256 bytes per set, and
    // 256 / 32 = 8 ways.
    u32 nr_sets;
    if (!cache_nr_sets(cache, &nr_sets))
        return false;
    // Decided before size and line size are read, so a fully associative cache reports 0 even
    // where those properties are absent.
    if (nr_sets == 1) {
        *ways = 0;
        return true;
    }
    u32 line_size, size;
    if (!cache_line_size(cache, &line_size) || !cache_size(cache, &size))
        return false;
    // Guards the two divisions below; a zero property counts as unknown, not as a value to report.
    if (nr_sets == 0 || size == 0 || line_size == 0)
        return false;
    *ways = (size / nr_sets) / line_size;
    return true;
}

// Returns a zeroed object, already on the global list but with no next_local; linking it into a
// chain is up to the caller. Returns null when memory runs out.
cache_object* new_cache(int type, int level, device_node* ofnode)
{
    auto* cache = static_cast<cache_object*>(kzalloc(sizeof(cache_object), GFP_KERNEL));
    if (!cache)
        return nullptr;
    cache->ofnode = of_node_get(ofnode);
    cache->type = type;
    cache->level = level;
    cache->group_id = -1;
    list_add(&cache->list, &cache_object_list);
    return cache;
}

// Accepts null, so the split case can hand over both halves whichever allocation failed. The list
// is searched first because a next_local still pointing at this object would dangle once it is
// freed; such a link is warned about but does not stop the release.
void release_cache(cache_object* cache)
{
    if (!cache)
        return;
    cache_object* iter;
    list_for_each_entry(iter, &cache_object_list, list)
        if (iter->next_local == cache)
            WARN_ONCE(1, "cache for %pOFP(%s) refers to cache for %pOFP(%s)\n", iter->ofnode,
                      cache_type_string(iter), cache->ofnode, cache_type_string(cache));
    list_del(&cache->list);
    of_node_put(cache->ofnode);
    kfree(cache);
}

// A split cache's chain starts at its data object, yet a list search may meet the instruction
// object first. This steps back to the object of the same node whose next_local is the given one;
// when there is none, the given object is already the first.
cache_object* cache_find_first_sibling(cache_object* cache)
{
    if (cache->type == CACHE_TABLE_UNIFIED || cache->type == CACHE_TABLE_UNIFIED_D)
        return cache;
    cache_object* iter;
    list_for_each_entry(iter, &cache_object_list, list)
        if (iter->ofnode == cache->ofnode && iter->group_id == cache->group_id && iter->next_local == cache)
            return iter;
    return cache;
}

cache_object* cache_lookup_by_node_group(const device_node* node, int group_id)
{
    cache_object* iter;
    list_for_each_entry(iter, &cache_object_list, list)
        if (iter->ofnode == node && iter->group_id == group_id)
            return cache_find_first_sibling(iter);
    return nullptr;
}

// The node's properties choose the row: some unified caches describe themselves with the d-cache
// names, and the presence of d-cache-size selects those. Both rows report the type as "Unified".
cache_object* cache_do_one_devnode_unified(device_node* node, int level)
{
    bool d_size = of_get_property(node, "d-cache-size", nullptr) != nullptr;
    return new_cache(d_size ? CACHE_TABLE_UNIFIED_D : CACHE_TABLE_UNIFIED, level, node);
}

// Returns the data object with the instruction object linked behind it, or null with neither left
// on the list if either allocation fails.
cache_object* cache_do_one_devnode_split(device_node* node, int level)
{
    cache_object* dcache = new_cache(CACHE_TABLE_DATA, level, node);
    cache_object* icache = new_cache(CACHE_TABLE_INSTRUCTION, level, node);
    if (!dcache || !icache) {
        release_cache(dcache);
        release_cache(icache);
        return nullptr;
    }
    dcache->next_local = icache;
    return dcache;
}

// An existing object is returned even when its recorded level differs from the expected one; the
// mismatch only warns. Nodes without cache-unified are treated as split, which is also the path
// for a CPU node with separate L1 caches.
cache_object* cache_lookup_or_instantiate(device_node* node, int level)
{
    if (cache_object* cache = cache_lookup_by_node_group(node, -1)) {
        WARN_ONCE(cache->level != level, "cache level mismatch on lookup (got %d, expected %d)\n", cache->level,
                  level);
        return cache;
    }
    if (of_get_property(node, "cache-unified", nullptr))
        return cache_do_one_devnode_unified(node, level);
    return cache_do_one_devnode_split(node, level);
}

// Appends bigger at the end of smaller's chain. With a split L1 the walk moves from the data
// object to the instruction object, giving L1 data, L1 instruction, L2. If bigger is met on the
// way, the chain was linked earlier and is left alone.
void link_cache_lists(cache_object* smaller, cache_object* bigger)
{
    while (smaller->next_local) {
        if (smaller->next_local == bigger)
            return;  // already linked
        smaller = smaller->next_local;
    }
    smaller->next_local = bigger;
    // Here smaller is the last object of the chain, not necessarily the one passed in. L1 to L3 or
    // L2 to L4 warns, L1 to L2 does not, and the link is made either way.
    WARN_ONCE((smaller->level == 1 && bigger->level > 2) ||
                  (smaller->level > 1 && bigger->level != smaller->level + 1),
              "linking L%i cache %pOFP to L%i cache %pOFP; skipped a level?\n", smaller->level, smaller->ofnode,
              bigger->level, bigger->ofnode);
}

// Warns when the chain does not start at level 1 or its node is not of device_type "cpu"; the
// chain is built regardless.
void do_subsidiary_caches_debugcheck(const cache_object* cache)
{
    WARN_ONCE(cache->level != 1, "instantiating cache chain from L%d %s cache for %pOFP instead of an L1\n",
              cache->level, cache_type_string(cache), cache->ofnode);
    const char* type = cache->ofnode ? static_cast<const char*>(of_get_property(cache->ofnode, "device_type", nullptr))
                                     : nullptr;
    WARN_ONCE(!type || strcmp(type, "cpu") != 0,
              "instantiating cache chain from node %pOFP of type '%s' instead of a cpu node\n", cache->ofnode,
              type ? type : "");
}

// Follows the device tree from each cache node to the next, counting levels up from the starting
// object. It ends when there is no further node or an object cannot be created, which leaves a
// shorter but valid chain.
void do_subsidiary_caches(cache_object* cache)
{
    int level = cache->level;
    do_subsidiary_caches_debugcheck(cache);
    for (;;) {
        device_node* subcache_node = of_find_next_cache_node(cache->ofnode);
        if (!subcache_node)
            break;
        ++level;
        cache_object* subcache = cache_lookup_or_instantiate(subcache_node, level);
        // The lookup's reference can go now, because a new object has taken its own on the node.
        of_node_put(subcache_node);
        if (!subcache)
            break;
        link_cache_lists(cache, subcache);
        cache = subcache;
    }
}

// Marks the CPU in every object from the given one to the end of the chain, so it has to run after
// the chain is fully linked. A bit that is already set warns, as the CPU would be counted twice.
void cache_cpu_set(cache_object* cache, unsigned int cpu)
{
    for (cache_object* next = cache; next; next = next->next_local) {
        WARN_ONCE(test_bit(cpu, next->shared_cpu_map), "CPU %i already accounted in %pOFP(%s)\n", int(cpu),
                  next->ofnode, cache_type_string(next));
        set_bit(cpu, next->shared_cpu_map);
    }
}

// The files of an index directory.

cache_object* index_kobj_to_cache(kobject* k)
{
    return container_of(k, cache_index_dir_record, kobj)->cache;
}

// Whole kibibytes, rounded down: 32768 prints as "32K". The -ENODEV for an absent property also
// keeps the file from being created, through cacheinfo_create_index_opt_attrs.
ssize_t size_show(kobject* k, kobj_attribute*, char* buf)
{
    u32 size;
    if (!cache_size(index_kobj_to_cache(k), &size))
        return -ENODEV;
    return sysfs_emit(buf, "%uK\n", size >> 10);
}

ssize_t line_size_show(kobject* k, kobj_attribute*, char* buf)
{
    u32 line_size;
    if (!cache_line_size(index_kobj_to_cache(k), &line_size))
        return -ENODEV;
    return sysfs_emit(buf, "%u\n", line_size);
}

ssize_t nr_sets_show(kobject* k, kobj_attribute*, char* buf)
{
    u32 nr_sets;
    if (!cache_nr_sets(index_kobj_to_cache(k), &nr_sets))
        return -ENODEV;
    return sysfs_emit(buf, "%u\n", nr_sets);
}

ssize_t associativity_show(kobject* k, kobj_attribute*, char* buf)
{
    u32 ways;
    if (!cache_associativity(index_kobj_to_cache(k), &ways))
        return -ENODEV;
    return sysfs_emit(buf, "%u\n", ways);
}

ssize_t type_show(kobject* k, kobj_attribute*, char* buf)
{
    return sysfs_emit(buf, "%s\n", cache_type_string(index_kobj_to_cache(k)));
}

ssize_t level_show(kobject* k, kobj_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", index_kobj_to_cache(k)->level);
}

// The false argument selects the mask form; shared_cpu_list_show passes true for the list form.
// For CPU 0 alone these read 1 and 0.
ssize_t shared_cpu_map_show(kobject* k, kobj_attribute*, char* buf)
{
    return bitmap_print_to_pagebuf(false, buf, index_kobj_to_cache(k)->shared_cpu_map, int(NR_CPUS));
}

ssize_t shared_cpu_list_show(kobject* k, kobj_attribute*, char* buf)
{
    return bitmap_print_to_pagebuf(true, buf, index_kobj_to_cache(k)->shared_cpu_map, int(NR_CPUS));
}

kobj_attribute cache_type_attr = {{"type", 0444}, type_show, nullptr};
kobj_attribute cache_level_attr = {{"level", 0444}, level_show, nullptr};
kobj_attribute cache_shared_cpu_map_attr = {{"shared_cpu_map", 0444}, shared_cpu_map_show, nullptr};
kobj_attribute cache_shared_cpu_list_attr = {{"shared_cpu_list", 0444}, shared_cpu_list_show, nullptr};
kobj_attribute cache_size_attr = {{"size", 0444}, size_show, nullptr};
kobj_attribute cache_line_size_attr = {{"coherency_line_size", 0444}, line_size_show, nullptr};
kobj_attribute cache_nr_sets_attr = {{"number_of_sets", 0444}, nr_sets_show, nullptr};
kobj_attribute cache_assoc_attr = {{"ways_of_associativity", 0444}, associativity_show, nullptr};

// These files need no device tree size properties, so every index directory gets them. The null
// entry ends the array.
attribute* cache_index_default_attrs[] = {
    &cache_type_attr.attr,
    &cache_level_attr.attr,
    &cache_shared_cpu_map_attr.attr,
    &cache_shared_cpu_list_attr.attr,
    nullptr,
};
const attribute_group cache_index_default_group = {.attrs = cache_index_default_attrs};
const attribute_group* cache_index_default_groups[] = {&cache_index_default_group, nullptr};

// Created only when their show routine has something to say.
kobj_attribute* const cache_index_opt_attrs[] = {
    &cache_size_attr,
    &cache_line_size_attr,
    &cache_nr_sets_attr,
    &cache_assoc_attr,
};

// Sysfs passes the bare attribute; the kobj_attribute around it holds the routine to call. That
// routine is called without a null check, so each attribute used with this type needs a show
// routine.
ssize_t cache_index_show(kobject* k, attribute* attr, char* buf)
{
    auto* kobj_attr = container_of(attr, kobj_attribute, attr);
    return kobj_attr->show(k, kobj_attr, buf);
}

// Runs when the last reference to the kobject is dropped and frees the directory record, not the
// cache object it points to.
void cache_index_release(kobject* k)
{
    kfree(container_of(k, cache_index_dir_record, kobj));
}

const sysfs_ops cache_index_ops = {cache_index_show, nullptr};

const kobj_type cache_index_type = {
    cache_index_release, &cache_index_ops, cache_index_default_groups, nullptr, nullptr, nullptr,
};

// Tries each show routine on a scratch buffer and creates the file only if it printed something. A
// fully associative cache prints "0", a positive length, so its ways_of_associativity file still
// appears. Without the buffer the directory keeps just its default files.
void cacheinfo_create_index_opt_attrs(cache_index_dir_record* dir)
{
    auto* buf = static_cast<char*>(kmalloc(SYSFS_BUF_SIZE, GFP_KERNEL));
    if (!buf)
        return;
    for (kobj_attribute* attr : cache_index_opt_attrs)
        if (attr->show(&dir->kobj, attr, buf) > 0)
            sysfs_create_file(&dir->kobj, &attr->attr);
    kfree(buf);
}

void cacheinfo_create_index_dir(cache_object* cache, int index, cache_dir_record* cache_dir)
{
    auto* dir = static_cast<cache_index_dir_record*>(kzalloc(sizeof(cache_index_dir_record), GFP_KERNEL));
    if (!dir)
        return;
    // Set before the kobject is added, because the default files can be read from then on and
    // their show routines follow this pointer.
    dir->cache = cache;
    if (kobject_init_and_add(&dir->kobj, &cache_index_type, cache_dir->kobj, "index%d", index)) {
        // Once initialised, a kobject must be given up by dropping its reference, even when adding
        // it failed; the release routine then frees dir, so a kfree here would free it twice.
        kobject_put(&dir->kobj);
        return;
    }
    // Pushed on the front, so the record list runs from the highest index down to index0.
    dir->next = cache_dir->index;
    cache_dir->index = dir;
    cacheinfo_create_index_opt_attrs(dir);
}

// Creates the "cache" directory and its record, or returns null with nothing left behind.
cache_dir_record* cacheinfo_create_cache_dir(unsigned int cpu)
{
    device* dev = get_cpu_device(cpu);
    WARN_ONCE(!dev, "no dev for CPU %i\n", int(cpu));
    if (!dev)
        return nullptr;
    kobject* kobj = kobject_create_and_add("cache", &dev->kobj);
    if (!kobj)
        return nullptr;
    auto* cache_dir = static_cast<cache_dir_record*>(kzalloc(sizeof(cache_dir_record), GFP_KERNEL));
    if (!cache_dir) {
        kobject_put(kobj);
        return nullptr;
    }
    cache_dir->kobj = kobj;
    WARN_ON_ONCE(cache_dir_pcpu[cpu] != nullptr);
    cache_dir_pcpu[cpu] = cache_dir;
    return cache_dir;
}

// Numbers the directories by position in the chain, not by level: with a split L1 and an L2,
// index0 is L1 data, index1 L1 instruction and index2 the L2. An index directory that cannot be
// made is skipped and its number stays unused.
void cacheinfo_sysfs_populate(unsigned int cpu, cache_object* cache_list)
{
    cache_dir_record* cache_dir = cacheinfo_create_cache_dir(cpu);
    if (!cache_dir)
        return;
    int index = 0;
    for (cache_object* cache = cache_list; cache; cache = cache->next_local, ++index)
        cacheinfo_create_index_dir(cache, index, cache_dir);
}

// Returns the first object of the CPU's finished chain, or null when the CPU has no node or its L1
// objects cannot be created. The CPU is marked last, once the chain has its full length.
cache_object* cache_chain_instantiate(unsigned int cpu)
{
    device_node* cpu_node = of_get_cpu_node(int(cpu), nullptr);
    WARN_ONCE(!cpu_node, "no OF node found for CPU %i\n", int(cpu));
    if (!cpu_node)
        return nullptr;
    cache_object* cpu_cache = cache_lookup_or_instantiate(cpu_node, 1);
    if (cpu_cache) {
        do_subsidiary_caches(cpu_cache);
        cache_cpu_set(cpu_cache, cpu);
    }
    of_node_put(cpu_node);
    return cpu_cache;
}

}  // namespace

// The chain is complete before anything is published, so the new files show final links and CPU
// maps. If no chain can be built, no "cache" directory is made.
void cacheinfo_cpu_online(unsigned int cpu)
{
    if (cache_object* cache = cache_chain_instantiate(cpu))
        cacheinfo_sysfs_populate(cpu, cache);
}

}  // namespace orvek
