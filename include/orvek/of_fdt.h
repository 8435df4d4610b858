// The flattened device tree handed over by the boot loader, read before the
// tree is unflattened.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// The boot tree, once early_init_dt_verify accepted it.
extern void* initial_boot_params;
extern phys_addr_t initial_boot_params_phys;

// Checks the tree's header; on success it becomes the boot tree.
bool early_init_dt_verify(void* params, phys_addr_t phys);
// Calls `it` for every node (offset, name, depth, data) until it returns
// non-zero; returns that value, or 0.
int of_scan_flat_dt(int (*it)(unsigned long node, const char* uname, int depth, void* data),
                    void* data);
unsigned long of_get_flat_dt_root();
const void* of_get_flat_dt_prop(unsigned long node, const char* name, int* size);
int of_flat_dt_is_compatible(unsigned long node, const char* compat);
// Reads /chosen: "bootargs" into cmdline (the built-in default when absent
// or empty). Returns 0, or -2 when the tree has no /chosen node.
int early_init_dt_scan_chosen(char* cmdline);
// Reads the root's "#address-cells" and "#size-cells" (defaults 2 and 1).
int early_init_dt_scan_root();
// Hands every memory node's "reg" ranges to early_init_dt_add_memory_arch.
int early_init_dt_scan_memory();
// The architecture's hook for each memory range.
void early_init_dt_add_memory_arch(u64 base, u64 size);
// Reserve the boot tree's own memory, and the header's reservation entries
// with the static /reserved-memory regions.
void early_init_fdt_reserve_self();
void early_init_fdt_scan_reserved_mem();
// The boot CPU's physical id from the header.
u32 fdt_boot_cpuid(const void* params);

// Builds the node table over the boot tree (see <orvek/of.h>).
void unflatten_device_tree();
ORVEK_C_END

// The command line used when the tree gives none.
inline constexpr char CONFIG_CMDLINE[] = "console=ttyS0,115200";

}  // namespace orvek
