// The early scans of the root's cell sizes and of the memory nodes. Kept
// apart from the rest of the flattened-tree code because it calls the
// architecture's memory hook.
#include <orvek/libfdt.h>

#include <orvek/byteorder.h>
#include <orvek/memblock.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/string.h>

namespace orvek {

namespace {

int dt_root_addr_cells = 2;
int dt_root_size_cells = 1;

}  // namespace

int early_init_dt_scan_root()
{
    const void* blob = initial_boot_params;
    int len = 0;
    const void* p = fdt_getprop(blob, 0, "#address-cells", &len);
    dt_root_addr_cells = p && len == 4 ? int(get_unaligned_be32(p)) : 2;
    p = fdt_getprop(blob, 0, "#size-cells", &len);
    dt_root_size_cells = p && len == 4 ? int(get_unaligned_be32(p)) : 1;
    if (dt_root_addr_cells < 1 || dt_root_addr_cells > 2 || dt_root_size_cells < 1 || dt_root_size_cells > 2)
        return -22;  // -EINVAL: no 32-bit board has wider cells
    return 0;
}

int early_init_dt_scan_memory()
{
    const void* blob = initial_boot_params;
    int depth = -1;
    for (int offset = fdt_next_node(blob, -1, &depth); offset >= 0 && depth >= 0;
         offset = fdt_next_node(blob, offset, &depth)) {
        if (depth != 1)
            continue;
        const char* type = static_cast<const char*>(fdt_getprop(blob, offset, "device_type", nullptr));
        if (!type || strcmp(type, "memory"))
            continue;
        const char* status = static_cast<const char*>(fdt_getprop(blob, offset, "status", nullptr));
        if (status && strcmp(status, "okay") && strcmp(status, "ok"))
            continue;
        int len = 0;
        const u8* reg = static_cast<const u8*>(fdt_getprop(blob, offset, "reg", &len));
        int entry = 4 * (dt_root_addr_cells + dt_root_size_cells);
        for (int i = 0; reg && i + entry <= len; i += entry) {
            u64 base = of_read_number(reg + i, dt_root_addr_cells);
            u64 size = of_read_number(reg + i + 4 * dt_root_addr_cells, dt_root_size_cells);
            if (size)
                early_init_dt_add_memory_arch(base, size);
        }
    }
    return 0;
}

void early_init_fdt_reserve_self()
{
    if (!initial_boot_params)
        return;
    memblock_reserve(initial_boot_params_phys, fdt_totalsize(initial_boot_params));
}

void early_init_fdt_scan_reserved_mem()
{
    const void* blob = initial_boot_params;
    if (!blob)
        return;
    for (int n = 0;; n++) {
        u64 base = 0, size = 0;
        if (fdt_get_mem_rsv(blob, n, &base, &size) < 0 || !size)
            break;
        memblock_reserve(phys_addr_t(base), phys_addr_t(size));
    }
    // The static regions: children of /reserved-memory with a "reg".
    int parent = fdt_path_offset(blob, "/reserved-memory");
    if (parent < 0)
        return;
    int entry = 4 * (dt_root_addr_cells + dt_root_size_cells);
    int child;
    fdt_for_each_subnode(child, blob, parent) {
        const char* status = static_cast<const char*>(fdt_getprop(blob, child, "status", nullptr));
        if (status && strcmp(status, "okay") && strcmp(status, "ok"))
            continue;
        int len = 0;
        const u8* reg = static_cast<const u8*>(fdt_getprop(blob, child, "reg", &len));
        for (int i = 0; reg && i + entry <= len; i += entry) {
            u64 base = of_read_number(reg + i, dt_root_addr_cells);
            u64 size = of_read_number(reg + i + 4 * dt_root_addr_cells, dt_root_size_cells);
            if (size)
                memblock_reserve(phys_addr_t(base), phys_addr_t(size));
        }
    }
}

}  // namespace orvek
