// The flattened device tree handed over by the boot loader: the early scans
// that read single facts out of it before any allocator exists, and its
// unflattening into the live tree (<orvek/of.h>).
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct device_node;

ORVEK_C_BEGIN
// The flattened tree in use, once early_init_dt_verify accepted it, and the
// physical address the platform gave for it. Property names and values of the
// live tree point into it, so it stays in place for the life of the system.
extern void* of_flat_tree;
extern phys_addr_t of_flat_tree_phys;
// CRC-32 (big-endian, initial all ones) of the whole blob, computed at
// verification and again after each edit this code makes to the blob.
extern u32 of_flat_tree_crc;
// The root's "#address-cells" and "#size-cells" (1 when absent).
extern int of_flat_root_addr_cells;
extern int of_flat_root_size_cells;
// The flattened-tree offset of the chosen node, -1 until it is found.
extern int of_chosen_offset;

// Checks the tree's header; on success it becomes the tree in use.
bool early_init_dt_verify(void* params, phys_addr_t phys);
// early_init_dt_verify, then the root, chosen, memory and usable-memory scans.
bool early_init_dt_scan(void* params, phys_addr_t phys);
void early_init_dt_scan_nodes();

// Calls `it` for every node (offset, name, depth, data) in blob order until
// it returns non-zero; returns that value, or 0.
int of_scan_flat_dt(int (*it)(unsigned long node, const char* uname, int depth, void* data), void* data);
// The same over the direct children of `parent`.
int of_scan_flat_dt_subnodes(unsigned long parent, int (*it)(unsigned long node, const char* uname, void* data),
                             void* data);
int of_get_flat_dt_subnode_by_name(unsigned long node, const char* uname);
unsigned long of_get_flat_dt_root();
const void* of_get_flat_dt_prop(unsigned long node, const char* name, int* size);
u32 of_get_flat_dt_phandle(unsigned long node);
// The position (from 1) of the matching "compatible" string, letter case
// ignored; 0 for none. Smaller is better.
int of_fdt_is_compatible(const void* blob, unsigned long node, const char* compat);
int of_flat_dt_is_compatible(unsigned long node, const char* compat);
bool of_fdt_device_is_available(const void* blob, unsigned long node);
// The root's "model", else its "compatible".
const char* of_flat_dt_get_machine_name();
// The caller's entry whose compatible strings match the root best, else
// `default_match` (null: the root's strings are logged).
const void* of_flat_dt_match_machine(const void* default_match,
                                     const void* (*get_next_compat)(const char* const** compat));
// Cuts the "reg" of /memory to `limit` entries.
void of_fdt_limit_memory(int limit);
// The CPU physical address of the node's first "reg" entry, through the
// parents' "ranges"; all ones on failure.
u64 of_flat_dt_translate_address(unsigned long node);

// Reads the root's cell counts; 0, or -ENODEV without a root.
int early_init_dt_scan_root();
// Reads `s` cells at *cellp as one number and advances *cellp.
u64 dt_mem_next_cell(int s, const be32** cellp);
// Hands every memory node's ranges to early_init_dt_add_memory_arch; 1 when
// any range was added.
int early_init_dt_scan_memory();
// The architecture's hook for each memory range.
void early_init_dt_add_memory_arch(u64 base, u64 size);
// Reads the chosen node: initrd bounds, random seed and the command line
// (COMMAND_LINE_SIZE bytes, the built-in default when none is given).
// Always 0.
int early_init_dt_scan_chosen(char* cmdline);
// The early console named by the chosen node's "stdout-path": 0 when one
// was set up (or the path names no node), -ENOENT without a path, -ENODEV
// when no early console takes the node.
int early_init_dt_scan_chosen_stdout();
// Late start-up: /sys/firmware/fdt, unless the blob's CRC changed since
// it was checked.
int of_fdt_raw_init();
void early_init_dt_check_for_usable_mem_range();
// Reserves the blob's own memory.
void early_init_fdt_reserve_self();
// Reserves the /reserved-memory regions and the header's reservation entries.
void early_init_fdt_scan_reserved_mem();
// The boot CPU's physical id from the header.
u32 fdt_boot_cpuid(const void* params);

// Zeroed boot-time memory; stops the system when there is none.
void* early_init_dt_alloc_memory_arch(u64 size, u64 align);

// Builds the live tree of of_flat_tree at of_root and scans the aliases.
void unflatten_device_tree();
// The same over a copy of the blob in boot-time memory.
void unflatten_and_copy_device_tree();
// Unflattens another blob into a detached tree of general-purpose memory
// (below `dad` when given); returns the memory block or null.
void* of_fdt_unflatten_tree(const unsigned long* blob, device_node* dad, device_node** mynodes);
// The two passes into one block from `dt_alloc`; returns the block or null.
void* __unflatten_device_tree(const void* blob, device_node* dad, device_node** mynodes,
                              void* (*dt_alloc)(u64 size, u64 align), bool detached);
ORVEK_C_END

// The command line used when the tree gives none.
inline constexpr char CONFIG_CMDLINE[] = "console=ttyS0,115200";

}  // namespace orvek
