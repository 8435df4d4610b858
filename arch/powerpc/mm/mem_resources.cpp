// RAM in the resource tree, and the dynamic-reconfiguration memory
// description of the device tree. The description is outside input: every
// record is read only when the property holds all of its cells.
#include <orvek/arch/drmem.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/ioport.h>
#include <orvek/memblock.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/wait.h>

namespace orvek {

dyn_mem_table_t dyn_mem_table;

namespace {

constexpr unsigned long IORESOURCE_SYSTEM_RAM_BUSY = 0x81000200;  // system RAM, busy, memory
constexpr int RESCHED_EVERY = 64;

// The cell counts of the description's addresses and sizes: the tree's own
// for the node.
int drmem_addr_cells;
int drmem_size_cells;

u32 next_cell(const be32** cellp) { return be32_to_cpu(*(*cellp)++); }

u64 next_number(const be32** cellp, int cells)
{
    u64 v = of_read_number(*cellp, cells);
    *cellp += cells;
    return v;
}

// The property as cells, or null; *ncells is its length in cells.
const be32* cells_of(device_node* dn, const char* name, unsigned* ncells)
{
    int len = 0;
    const void* p = of_get_property(dn, name, &len);
    if (!p || len < 4)
        return nullptr;
    *ncells = unsigned(len) / 4;
    return static_cast<const be32*>(p);
}

// The record count in the property's first cell when that many records of
// an address and four cells follow it, else 0.
u32 record_count(const be32** cellp, unsigned ncells)
{
    u32 n = next_cell(cellp);
    unsigned entry = unsigned(drmem_addr_cells) + 4;
    return u64(n) * entry <= ncells - 1 ? n : 0;
}

dyn_mem_block* alloc_lmbs(u64 n)
{
    if (n == 0 || n > u64(0x7fffffff) / sizeof(dyn_mem_block))
        return nullptr;
    return static_cast<dyn_mem_block*>(kzalloc(size_t(n) * sizeof(dyn_mem_block), GFP_KERNEL));
}

void read_v1(const be32* prop, unsigned ncells)
{
    const be32* p = prop;
    u32 n = record_count(&p, ncells);
    dyn_mem_block* lmbs = alloc_lmbs(n);
    if (!lmbs)
        return;
    for (u32 i = 0; i < n; ++i) {
        read_drconf_v1_cell(&lmbs[i], &p);
        if (i % RESCHED_EVERY == RESCHED_EVERY - 1)
            cond_resched();
    }
    dyn_mem_table.lmbs = lmbs;
    dyn_mem_table.n_lmbs = int(n);
}

void read_v2(const be32* prop, unsigned ncells)
{
    const be32* p = prop;
    u32 sets = record_count(&p, ncells);
    u64 total = 0;
    for (u32 i = 0; i < sets; ++i) {
        dyn_mem_set set;
        read_drconf_v2_cell(&set, &p);
        total += set.seq_lmbs;
    }
    dyn_mem_block* lmbs = alloc_lmbs(total);
    if (!lmbs)
        return;
    p = prop + 1;
    u64 k = 0;
    for (u32 i = 0; i < sets; ++i) {
        dyn_mem_set set;
        read_drconf_v2_cell(&set, &p);
        for (u32 j = 0; j < set.seq_lmbs; ++j, ++k) {
            lmbs[k] = {.base_addr = set.base_addr + u64(j) * dyn_mem_table.lmb_size,
                       .drc_index = set.drc_index + j,
                       .aa_index = set.aa_index,
                       .flags = set.flags};
            if (k % RESCHED_EVERY == RESCHED_EVERY - 1)
                cond_resched();
        }
    }
    dyn_mem_table.lmbs = lmbs;
    dyn_mem_table.n_lmbs = int(total);
}

}  // namespace

void read_drconf_v1_cell(dyn_mem_block* lmb, const be32** cellp)
{
    lmb->base_addr = next_number(cellp, drmem_addr_cells);
    lmb->drc_index = next_cell(cellp);
    next_cell(cellp);  // reserved
    lmb->aa_index = next_cell(cellp);
    lmb->flags = next_cell(cellp);
}

void read_drconf_v2_cell(dyn_mem_set* set, const be32** cellp)
{
    set->seq_lmbs = next_cell(cellp);
    set->base_addr = next_number(cellp, drmem_addr_cells);
    set->drc_index = next_cell(cellp);
    set->aa_index = next_cell(cellp);
    set->flags = next_cell(cellp);
}

int init_drmem_lmb_size(device_node* dn)
{
    if (dyn_mem_table.lmb_size)
        return 0;
    int len = 0;
    const void* prop = of_get_property(dn, "ibm,lmb-size", &len);
    if (!prop || len < drmem_size_cells * 4) {
        pr_info("drmem: Could not determine LMB size\n");
        return -EINVAL;
    }
    dyn_mem_table.lmb_size = of_read_number(prop, drmem_size_cells);
    return 0;
}

int drmem_init()
{
    device_node* dn = of_find_node_by_path("/ibm,dynamic-reconfiguration-memory");
    if (!dn) {
        pr_info("drmem: No dynamic reconfiguration memory found\n");
        return 0;
    }
    drmem_addr_cells = of_n_addr_cells(dn);
    drmem_size_cells = of_n_size_cells(dn);
    if (init_drmem_lmb_size(dn))
        return 0;
    unsigned ncells = 0;
    if (const be32* prop = cells_of(dn, "ibm,dynamic-memory", &ncells))
        read_v1(prop, ncells);
    else if ((prop = cells_of(dn, "ibm,dynamic-memory-v2", &ncells)))
        read_v2(prop, ncells);
    return 0;
}
late_initcall(drmem_init);

int add_system_ram_resources()
{
    u64 idx = 0;
    phys_addr_t base, end;
    for (__next_mem_range(&idx, NUMA_NO_NODE, 0, &memblock.memory, nullptr, &base, &end, nullptr); idx != ~0ull;
         __next_mem_range(&idx, NUMA_NO_NODE, 0, &memblock.memory, nullptr, &base, &end, nullptr)) {
        auto* res = static_cast<resource*>(kzalloc(sizeof(resource), GFP_KERNEL));
        if (WARN_ON(!res))
            continue;
        res->name = "System RAM";
        res->start = base;
        res->end = end - 1;
        res->flags = IORESOURCE_SYSTEM_RAM_BUSY;
        // A region that overlaps what the tree holds already is refused,
        // not nested inside it.
        if (WARN_ON(request_resource(&iomem_resource, res) < 0))
            kfree(res);
    }
    return 0;
}
subsys_initcall(add_system_ram_resources);

}  // namespace orvek
