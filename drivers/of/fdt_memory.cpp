// The early scans of the root's cell sizes, the memory nodes and the reserved
// regions. Kept apart from the rest of the flattened-tree code because they
// hand ranges to the boot-time allocator and the architecture's memory hook.
#define pr_fmt(fmt) "OF: fdt: " fmt

#include <orvek/libfdt.h>

#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/memblock.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/of_reserved_mem.h>
#include <orvek/printk.h>
#include <orvek/string.h>

namespace orvek {

int early_init_dt_scan_root()
{
    const void* blob = of_flat_tree;
    of_flat_root_addr_cells = 1;
    of_flat_root_size_cells = 1;
    int node = blob ? fdt_path_offset(blob, "/") : -1;
    if (node < 0)
        return -ENODEV;
    int len;
    const void* p = fdt_getprop(blob, node, "#size-cells", &len);
    if (p && len >= 4)
        of_flat_root_size_cells = int(get_unaligned_be32(p));
    p = fdt_getprop(blob, node, "#address-cells", &len);
    if (p && len >= 4)
        of_flat_root_addr_cells = int(get_unaligned_be32(p));
    return 0;
}

u64 dt_mem_next_cell(int s, const be32** cellp)
{
    const be32* p = *cellp;
    *cellp = p + s;
    // Only the last two cells fit the number.
    u64 r = 0;
    for (int i = 0; i < s; i++)
        r = (r << 32) | be32_to_cpu(p[i]);
    return r;
}

namespace {

// The number of cells of one (base, size) entry, or 0 when the root's counts
// make no usable entry.
int entry_cells()
{
    if (of_flat_root_addr_cells < 0 || of_flat_root_size_cells < 0)
        return 0;
    long long n = (long long)of_flat_root_addr_cells + of_flat_root_size_cells;
    return n > 0 && n <= INT_MAX / 4 ? int(n) : 0;
}

bool is_text(const char* s, int len, const char* text)
{
    return s && len > 0 && strnlen(s, size_t(len)) < size_t(len) && !strcmp(s, text);
}

}  // namespace

int early_init_dt_scan_memory()
{
    const void* blob = of_flat_tree;
    if (!blob)
        return 0;
    int cells = entry_cells();
    bool found_memory = false;
    int node;
    fdt_for_each_subnode(node, blob, 0) {
        int len;
        const char* type = static_cast<const char*>(fdt_getprop(blob, node, "device_type", &len));
        if (!is_text(type, len, "memory") || !of_fdt_device_is_available(blob, unsigned(node)))
            continue;
        const be32* reg = static_cast<const be32*>(fdt_getprop(blob, node, "orvek,usable-memory", &len));
        if (!reg)
            reg = static_cast<const be32*>(fdt_getprop(blob, node, "reg", &len));
        if (!reg || !cells)
            continue;
        const be32* endp = reg + len / 4;
        bool hotpluggable = fdt_getprop(blob, node, "hotpluggable", nullptr);
        pr_debug("memory scan node %s, reg size %d,\n", fdt_get_name(blob, node, nullptr), len);
        while (endp - reg >= cells) {
            u64 base = dt_mem_next_cell(of_flat_root_addr_cells, &reg);
            u64 size = dt_mem_next_cell(of_flat_root_size_cells, &reg);
            if (!size)
                continue;
            pr_debug(" - %llx, %llx\n", static_cast<unsigned long long>(base), static_cast<unsigned long long>(size));
            early_init_dt_add_memory_arch(base, size);
            found_memory = true;
            if (!hotpluggable)
                continue;
            if (memblock_mark_hotplug(phys_addr_t(base), phys_addr_t(size)))
                pr_warn("failed to mark hotplug range 0x%llx - 0x%llx\n", static_cast<unsigned long long>(base),
                        static_cast<unsigned long long>(base + size));
        }
    }
    return found_memory;
}

void early_init_fdt_reserve_self()
{
    if (!of_flat_tree)
        return;
    memblock_reserve(of_flat_tree_phys, fdt_totalsize(of_flat_tree));
}

namespace {

bool overlaps_memory(phys_addr_t base, phys_addr_t size)
{
    for (unsigned long i = 0; i < memblock.memory.count; i++) {
        const memblock_region& r = memblock.memory.regions[i];
        if (base < r.base + r.size && r.base < base + size)
            return true;
    }
    return false;
}

int early_init_dt_reserve_memory(phys_addr_t base, phys_addr_t size, bool nomap)
{
    if (nomap) {
        // A region that is mapped memory and already reserved by someone
        // else cannot be taken out of the map.
        if (overlaps_memory(base, size) && memblock_is_region_reserved(base, size))
            return -EBUSY;
        return memblock_mark_nomap(base, size);
    }
    return memblock_reserve(base, size);
}

// The static regions of one /reserved-memory child; -ENOENT without "reg".
int reserved_mem_reserve_reg(const void* blob, int node, const char* uname)
{
    int len;
    const be32* prop = static_cast<const be32*>(fdt_getprop(blob, node, "reg", &len));
    if (!prop)
        return -ENOENT;
    int t_len = 4 * entry_cells();
    if (len && (!t_len || len % t_len)) {
        pr_err("Reserved memory: invalid reg property in '%s', skipping node.\n", uname);
        return -EINVAL;
    }
    bool nomap = fdt_getprop(blob, node, "no-map", nullptr);
    bool first = true;
    while (t_len && len >= t_len) {
        phys_addr_t base = phys_addr_t(dt_mem_next_cell(of_flat_root_addr_cells, &prop));
        phys_addr_t size = phys_addr_t(dt_mem_next_cell(of_flat_root_size_cells, &prop));
        if (size && !early_init_dt_reserve_memory(base, size, nomap))
            pr_debug("Reserved memory: reserved region for node '%s': base %pa, size %lu MiB\n", uname, &base,
                     static_cast<unsigned long>(size / (1024 * 1024)));
        else
            pr_err("Reserved memory: failed to reserve memory for node '%s': base %pa, size %lu MiB\n", uname,
                   &base, static_cast<unsigned long>(size / (1024 * 1024)));
        len -= t_len;
        if (first) {
            fdt_reserved_mem_save_node(static_cast<unsigned long>(node), uname, base, size);
            first = false;
        }
    }
    return 0;
}

// "/reserved-memory" must use the root's cell counts and map its children
// one to one ("ranges").
bool reserved_mem_root_ok(const void* blob, int node)
{
    int len;
    const void* p = fdt_getprop(blob, node, "#size-cells", &len);
    if (!p || len < 4 || int(get_unaligned_be32(p)) != of_flat_root_size_cells)
        return false;
    p = fdt_getprop(blob, node, "#address-cells", &len);
    if (!p || len < 4 || int(get_unaligned_be32(p)) != of_flat_root_addr_cells)
        return false;
    return fdt_getprop(blob, node, "ranges", nullptr);
}

void fdt_scan_reserved_mem(const void* blob)
{
    int node = fdt_path_offset(blob, "/reserved-memory");
    if (node < 0)
        return;
    if (!reserved_mem_root_ok(blob, node)) {
        pr_err("Reserved memory: unsupported node format, ignoring\n");
        return;
    }
    int child;
    fdt_for_each_subnode(child, blob, node) {
        if (!of_fdt_device_is_available(blob, unsigned(child)))
            continue;
        const char* uname = fdt_get_name(blob, child, nullptr);
        if (!uname)
            continue;
        int err = reserved_mem_reserve_reg(blob, child, uname);
        if (err == -ENOENT && fdt_getprop(blob, child, "size", nullptr))
            fdt_reserved_mem_save_node(static_cast<unsigned long>(child), uname, 0, 0);
    }
}

}  // namespace

void early_init_fdt_scan_reserved_mem()
{
    const void* blob = of_flat_tree;
    if (!blob)
        return;
    fdt_scan_reserved_mem(blob);
    for (int n = 0;; n++) {
        u64 base = 0, size = 0;
        if (fdt_get_mem_rsv(blob, n, &base, &size) < 0 || !size)
            break;
        memblock_reserve(phys_addr_t(base), phys_addr_t(size));
    }
    fdt_init_reserved_mem();
}

}  // namespace orvek
