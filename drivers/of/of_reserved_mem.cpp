// The reserved-memory table: the regions the early scan of the flattened
// tree recorded, sorted and checked for overlaps, the dynamic ones carved out
// of free memory, each handed to the init hook of its compatible; and the
// binding of devices to regions through "memory-region".
#define pr_fmt(fmt) "OF: reserved mem: " fmt

#include "of_private.h"

#include <orvek/byteorder.h>
#include <orvek/device.h>
#include <orvek/dma_coherent.h>
#include <orvek/errno.h>
#include <orvek/list.h>
#include <orvek/memblock.h>
#include <orvek/mutex.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/of_reserved_mem.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sort.h>
#include <orvek/string.h>

namespace orvek {

// Entries 0 to reserved_mem_count - 1 are in use. An entry with size 0 is a region still to be
// allocated by fdt_init_reserved_mem.
reserved_mem reserved_mem_table[MAX_RESERVED_REGIONS];
int reserved_mem_count;

namespace {

// Ties a compatible string to the hook that sets up such a region; the hook returns 0 to accept
// it.
struct reserved_mem_init_entry {
    const char* compatible;
    int (*init)(reserved_mem* rmem);
};

const reserved_mem_init_entry reserved_mem_init_table[] = {
    {"shared-dma-pool", rmem_dma_setup},
};

// One successful binding of a device to a region. It is made by
// of_reserved_mem_device_init_by_idx, owned by rmem_assigned_list, and freed by
// of_reserved_mem_device_release.
struct rmem_assigned_device {
    device* dev;
    reserved_mem* rmem;
    list_head list;
};

LIST_HEAD(rmem_assigned_list);
// Guards rmem_assigned_list only; the device_init and device_release callbacks run without it.
DEFINE_MUTEX(rmem_assigned_mutex);

constexpr phys_addr_t SMP_CACHE_BYTES = 32;

}  // namespace

int early_init_dt_alloc_reserved_memory_arch(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                             phys_addr_t end, bool nomap, phys_addr_t* res_base)
{
    // Zero stands for "not given" in both arguments: no upper limit for end, and 32-byte alignment
    // for align.
    end = end ? end : MEMBLOCK_ALLOC_ANYWHERE;
    align = align ? align : SMP_CACHE_BYTES;
    phys_addr_t base = memblock_phys_alloc_range(size, align, start, end);
    if (!base)
        return -ENOMEM;
    *res_base = base;
    int err = 0;
    if (nomap) {
        // If marking fails the memory is given back, but *res_base has already been written, so a
        // nonzero base alone does not mean success.
        err = memblock_mark_nomap(base, size);
        if (err)
            memblock_phys_free(base, size);
    }
    return err;
}

void fdt_reserved_mem_save_node(unsigned long node, const char* uname, phys_addr_t base, phys_addr_t size)
{
    // A region that finds the table full is logged and not recorded; the caller gets no error.
    if (reserved_mem_count == MAX_RESERVED_REGIONS) {
        pr_err("not enough space for all defined regions.\n");
        return;
    }
    reserved_mem* rmem = &reserved_mem_table[reserved_mem_count];
    rmem->fdt_node = node;
    // Only the pointer is kept, so the name must stay in place as long as the table is used.
    rmem->name = uname;
    rmem->base = base;
    rmem->size = size;
    reserved_mem_count++;
}

namespace {

// Whether addr lies in a recorded region with a size (ends included).
bool overlaps_recorded(phys_addr_t addr)
{
    for (int i = 0; i < reserved_mem_count; i++) {
        const reserved_mem* r = &reserved_mem_table[i];
        if (r->size && r->base <= addr && addr <= r->base + r->size)
            return true;
    }
    return false;
}

// Allocates the region of a node with "size" instead of "reg".
int __reserved_mem_alloc_size(unsigned long node, const char* uname, phys_addr_t* res_base, phys_addr_t* res_size)
{
    // Bytes of one (start, size) pair in "alloc-ranges": with 2 address cells and 1 size cell, 12.
    const int t_len = (of_flat_root_addr_cells + of_flat_root_size_cells) * int(sizeof(be32));
    int len;
    const be32* prop = static_cast<const be32*>(of_get_flat_dt_prop(node, "size", &len));
    if (!prop)
        return -EINVAL;
    if (len != of_flat_root_size_cells * int(sizeof(be32))) {
        pr_err("invalid size property in '%s' node.\n", uname);
        return -EINVAL;
    }
    phys_addr_t size = phys_addr_t(dt_mem_next_cell(of_flat_root_size_cells, &prop));

    // Zero when the node has no "alignment", which the allocator replaces by its default.
    phys_addr_t align = 0;
    prop = static_cast<const be32*>(of_get_flat_dt_prop(node, "alignment", &len));
    if (prop) {
        if (len != of_flat_root_addr_cells * int(sizeof(be32))) {
            pr_err("invalid alignment property in '%s' node.\n", uname);
            return -EINVAL;
        }
        align = phys_addr_t(dt_mem_next_cell(of_flat_root_addr_cells, &prop));
    }
    bool nomap = of_get_flat_dt_prop(node, "no-map", nullptr);

    phys_addr_t base = 0;
    int ret = 0;
    prop = static_cast<const be32*>(of_get_flat_dt_prop(node, "alloc-ranges", &len));
    if (prop) {
        if (t_len <= 0 || len % t_len != 0) {
            pr_err("invalid alloc-ranges property in '%s', skipping node.\n", uname);
            return -EINVAL;
        }
        base = 0;
        // Tries the ranges in the order given and stops at the first that succeeds.
        // dt_mem_next_cell moves prop past the cells it reads, so start must be read before the
        // size. An empty property skips the loop, leaves base 0 and ends in -ENOMEM.
        while (len > 0) {
            phys_addr_t start = phys_addr_t(dt_mem_next_cell(of_flat_root_addr_cells, &prop));
            phys_addr_t end = start + phys_addr_t(dt_mem_next_cell(of_flat_root_size_cells, &prop));
            // A range that touches a recorded region at one end is searched
            // from that end, to keep the free memory in one piece.
            bool start_touches = overlaps_recorded(start);
            bool end_touches = overlaps_recorded(end);
            // The search direction is global to memblock, so it is saved here and put back after
            // each attempt. If just the start touches a region the search goes upward from it, if
            // just the end does, downward; if both or neither do, the current direction stands.
            bool bottom_up = memblock.search_upward;
            if (start_touches != end_touches)
                memblock_set_bottom_up(start_touches);
            ret = early_init_dt_alloc_reserved_memory_arch(size, align, start, end, nomap, &base);
            memblock_set_bottom_up(bottom_up);
            if (ret == 0)
                break;
            len -= t_len;
        }
    } else {
        ret = early_init_dt_alloc_reserved_memory_arch(size, align, 0, 0, nomap, &base);
    }
    // Base 0 means that no range had room. A nonzero base with ret set comes from a failure after
    // memory was found, and is returned below without filling in the results.
    if (!base) {
        pr_err("failed to allocate memory for node '%s': size %lu MiB\n", uname,
               static_cast<unsigned long>(size / (1024 * 1024)));
        return -ENOMEM;
    }
    if (ret)
        return ret;
    *res_base = base;
    *res_size = size;
    return 0;
}

// The init hooks of the region's compatible in order, until one accepts it;
// -ENOENT when none matches.
int __reserved_mem_init_node(reserved_mem* rmem)
{
    int ret = -ENOENT;
    for (const reserved_mem_init_entry& e : reserved_mem_init_table) {
        if (!of_flat_dt_is_compatible(rmem->fdt_node, e.compatible))
            continue;
        // A hook that fails does not end the search: a later entry that also matches gets its
        // turn, and the result is that of the last hook tried.
        ret = e.init(rmem);
        if (ret == 0) {
            pr_info("initialized node %s, compatible id %s\n", rmem->name, e.compatible);
            break;
        }
    }
    return ret;
}

// Orders by base, then size, then node offset, so that two different nodes never compare equal.
// Comparing instead of subtracting keeps wide addresses from being cut down to an int.
int __rmem_cmp(const void* a, const void* b)
{
    const auto* ra = static_cast<const reserved_mem*>(a);
    const auto* rb = static_cast<const reserved_mem*>(b);
    if (ra->base != rb->base)
        return ra->base < rb->base ? -1 : 1;
    // Dynamic regions (size 0 still) come before a static region at 0.
    if (ra->size != rb->size)
        return ra->size < rb->size ? -1 : 1;
    if (ra->fdt_node != rb->fdt_node)
        return ra->fdt_node < rb->fdt_node ? -1 : 1;
    return 0;
}

void __rmem_check_for_overlap()
{
    if (reserved_mem_count < 2)
        return;
    // Sorting moves whole records, so it has to come before any pointer to an entry is handed to
    // an init hook.
    sort(reserved_mem_table, size_t(reserved_mem_count), sizeof(reserved_mem), __rmem_cmp, nullptr);
    for (int i = 0; i < reserved_mem_count - 1; i++) {
        reserved_mem* this_ = &reserved_mem_table[i];
        reserved_mem* next = &reserved_mem_table[i + 1];
        // Sorted by base, so next->base - this_->base does not wrap, where
        // the end of a region reaching 4 GB would.
        if (this_->size > next->base - this_->base) {
            phys_addr_t this_end = this_->base + this_->size;
            phys_addr_t next_end = next->base + next->size;
            pr_err("OVERLAP DETECTED!\n%s (%pa--%pa) overlaps with %s (%pa--%pa)\n", this_->name, &this_->base,
                   &this_end, next->name, &next->base, &next_end);
        }
    }
}

// Tries the standard property name first, then the "orvek," one. Zero means that the node has no
// phandle.
u32 region_phandle(unsigned long node)
{
    const void* prop = of_get_flat_dt_prop(node, "phandle", nullptr);
    if (!prop)
        prop = of_get_flat_dt_prop(node, "orvek,phandle", nullptr);
    return prop ? get_unaligned_be32(prop) : 0;
}

}  // namespace

// Completes each record in turn: phandle, then memory if the size is still 0, then the init hook.
// The sort in the overlap check has to come first.
void fdt_init_reserved_mem()
{
    __rmem_check_for_overlap();
    for (int i = 0; i < reserved_mem_count; i++) {
        reserved_mem* rmem = &reserved_mem_table[i];
        unsigned long node = rmem->fdt_node;
        bool nomap = of_get_flat_dt_prop(node, "no-map", nullptr);
        rmem->phandle = region_phandle(node);
        // On failure base and size are left unwritten, so the record stays in the table with size
        // 0 and no init hook runs for it.
        if (rmem->size == 0 && __reserved_mem_alloc_size(node, rmem->name, &rmem->base, &rmem->size))
            continue;
        int err = __reserved_mem_init_node(rmem);
        // -ENOENT only says that no hook matched, and the region stays reserved. Any other error
        // gives the memory back: a "no-map" region gets its mark cleared, others are freed.
        if (err != 0 && err != -ENOENT) {
            pr_info("node %s compatible matching fail\n", rmem->name);
            if (nomap)
                memblock_clear_nomap(rmem->base, rmem->size);
            else
                memblock_phys_free(rmem->base, rmem->size);
        } else {
            // The last byte, not the one after it: base 0x1000 and size 0x1000 print as
            // 0x1000..0x1fff.
            phys_addr_t end = rmem->base + rmem->size - 1;
            bool reusable = of_get_flat_dt_prop(node, "reusable", nullptr);
            pr_info("%pa..%pa (%lu KiB) %s %s %s\n", &rmem->base, &end,
                    static_cast<unsigned long>(rmem->size / 1024), nomap ? "nomap" : "map",
                    reusable ? "reusable" : "non-reusable", rmem->name ? rmem->name : "unknown");
        }
    }
}

reserved_mem* of_reserved_mem_lookup(device_node* np)
{
    if (!np || !np->node_name)
        return nullptr;
    // Compares only the part after the last slash, so node_name may be a full path or a bare name.
    const char* slash = strrchr(np->node_name, '/');
    const char* name = slash ? slash + 1 : np->node_name;
    for (int i = 0; i < reserved_mem_count; i++)
        if (reserved_mem_table[i].name && !strcmp(reserved_mem_table[i].name, name))
            return &reserved_mem_table[i];
    return nullptr;
}

int of_reserved_mem_device_init_by_idx(device* dev, device_node* np, int idx)
{
    if (!np || !dev)
        return -EINVAL;
    device_node* target = of_parse_phandle(np, "memory-region", idx);
    if (!target)
        return -ENODEV;
    // A disabled region counts as success: the device gets no binding and the caller sees 0.
    if (!of_device_is_available(target))
        return 0;
    reserved_mem* rmem = nullptr;
    // Zero marks a region without a phandle in the table, so a target with phandle 0 must not be
    // searched for, or it would match such an entry.
    if (target->phandle) {
        for (int i = 0; i < reserved_mem_count; i++)
            if (reserved_mem_table[i].phandle == target->phandle) {
                rmem = &reserved_mem_table[i];
                break;
            }
    }
    if (!rmem || !rmem->ops || !rmem->ops->device_init)
        return -EINVAL;
    // Allocated before device_init is called, so running out of memory leaves no device setup to
    // undo.
    auto* rd = static_cast<rmem_assigned_device*>(kmalloc(sizeof(rmem_assigned_device), GFP_KERNEL));
    if (!rd)
        return -ENOMEM;
    int ret = rmem->ops->device_init(rmem, dev);
    if (ret == 0) {
        rd->dev = dev;
        rd->rmem = rmem;
        mutex_guard guard(&rmem_assigned_mutex);
        list_add(&rd->list, &rmem_assigned_list);
        dev_info(dev, "assigned reserved memory node %s\n", rmem->name);
    } else {
        kfree(rd);
    }
    return ret;
}

// The index of the name in "memory-region-names" selects the entry at the same position in
// "memory-region".
int of_reserved_mem_device_init_by_name(device* dev, device_node* np, const char* name)
{
    int idx = of_property_match_string(np, "memory-region-names", name);
    return of_reserved_mem_device_init_by_idx(dev, np, idx);
}

void of_reserved_mem_device_release(device* dev)
{
    // The device's records are first moved to this private list under the mutex, then released and
    // freed without it, so the callbacks don't run with the lock held.
    LIST_HEAD(release_list);
    {
        mutex_guard guard(&rmem_assigned_mutex);
        rmem_assigned_device *rd, *tmp;
        list_for_each_entry_safe(rd, tmp, &rmem_assigned_list, list) {
            // list_add put new records at the head and this keeps their order, so regions are
            // released in the reverse order of their assignment. The _safe walk is needed because
            // the record leaves the list being walked.
            if (rd->dev == dev)
                list_move_tail(&rd->list, &release_list);
        }
    }
    rmem_assigned_device *rd, *tmp;
    list_for_each_entry_safe(rd, tmp, &release_list, list) {
        if (rd->rmem && rd->rmem->ops && rd->rmem->ops->device_release)
            rd->rmem->ops->device_release(rd->rmem, dev);
        kfree(rd);
    }
}

}  // namespace orvek
