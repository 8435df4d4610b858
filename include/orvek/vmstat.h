// Memory counters: zone, node and event counters and the reports built from
// them.
#pragma once

#include <orvek/compiler.h>
#include <orvek/irqflags.h>
#include <orvek/mmzone.h>

namespace orvek {

// Event counters (the order of the statistics list from "pgpgin" on).
enum vm_event_item : int {
    // The position of each name is its index into vm_event_states.event, so inserting, removing or
    // reordering one shifts every later counter. NR_VM_EVENT_ITEMS must stay last: as the
    // enumerator after the final event, it is the count that sizes the array.
    PGPGIN, PGPGOUT, PSWPIN, PSWPOUT, PGALLOC_NORMAL, PGALLOC_MOVABLE, ALLOCSTALL_NORMAL,
    ALLOCSTALL_MOVABLE, PGSKIP_NORMAL, PGSKIP_MOVABLE, PGFREE, PGACTIVATE, PGDEACTIVATE, PGLAZYFREE,
    PGFAULT, PGMAJFAULT, PGLAZYFREED, PGREFILL, PGREUSE, PGSTEAL_KSWAPD, PGSTEAL_DIRECT,
    PGSTEAL_KHUGEPAGED, PGDEMOTE_KSWAPD, PGDEMOTE_DIRECT, PGDEMOTE_KHUGEPAGED, PGSCAN_KSWAPD,
    PGSCAN_DIRECT, PGSCAN_KHUGEPAGED, PGSCAN_DIRECT_THROTTLE, PGSCAN_ANON, PGSCAN_FILE, PGSTEAL_ANON,
    PGSTEAL_FILE, PGINODESTEAL, SLABS_SCANNED, KSWAPD_INODESTEAL, KSWAPD_LOW_WMARK_HIT_QUICKLY,
    KSWAPD_HIGH_WMARK_HIT_QUICKLY, PAGEOUTRUN, PGROTATED, DROP_PAGECACHE, DROP_SLAB, OOM_KILL,
    PGMIGRATE_SUCCESS, PGMIGRATE_FAIL, THP_MIGRATION_SUCCESS, THP_MIGRATION_FAIL, THP_MIGRATION_SPLIT,
    COMPACTMIGRATE_SCANNED, COMPACTFREE_SCANNED, COMPACTISOLATED, COMPACTSTALL, COMPACTFAIL,
    COMPACTSUCCESS, KCOMPACTD_WAKE, KCOMPACTD_MIGRATE_SCANNED, KCOMPACTD_FREE_SCANNED,
    UNEVICTABLE_PGCULLED, UNEVICTABLE_PGSCANNED, UNEVICTABLE_PGRESCUED, UNEVICTABLE_PGMLOCKED,
    UNEVICTABLE_PGMUNLOCKED, UNEVICTABLE_PGCLEARED, UNEVICTABLE_PGSTRANDED, NR_VM_EVENT_ITEMS,
};
// Pins one position in the middle and the total, so an edit that shifts COMPACTSTALL or changes
// the count stops the build. Swapping two neighbours elsewhere still compiles.
static_assert(COMPACTSTALL == 51 && NR_VM_EVENT_ITEMS == 64);

// Node counters used by the reports (positions in the node list).
enum node_stat_item : int {
    // These values index both the vm_stat array of a node and the global vm_node_stat array, so
    // one item names the same counter in both.
    NR_INACTIVE_ANON, NR_ACTIVE_ANON, NR_INACTIVE_FILE, NR_ACTIVE_FILE, NR_UNEVICTABLE,
    NR_SLAB_RECLAIMABLE_B, NR_SLAB_UNRECLAIMABLE_B, NR_ISOLATED_ANON, NR_ISOLATED_FILE,
    WORKINGSET_NODES, WORKINGSET_REFAULT_ANON, WORKINGSET_REFAULT_FILE, WORKINGSET_ACTIVATE_ANON,
    WORKINGSET_ACTIVATE_FILE, WORKINGSET_RESTORE_ANON, WORKINGSET_RESTORE_FILE, WORKINGSET_NODERECLAIM,
    NR_ANON_MAPPED, NR_FILE_MAPPED, NR_FILE_PAGES, NR_FILE_DIRTY, NR_WRITEBACK, NR_WRITEBACK_TEMP,
    NR_SHMEM, NR_SHMEM_THPS, NR_SHMEM_PMDMAPPED, NR_FILE_THPS, NR_FILE_PMDMAPPED, NR_ANON_THPS,
    NR_VMSCAN_WRITE, NR_VMSCAN_IMMEDIATE, NR_DIRTIED, NR_WRITTEN, NR_THROTTLED_WRITTEN,
    NR_KERNEL_MISC_RECLAIMABLE, NR_FOLL_PIN_ACQUIRED, NR_FOLL_PIN_RELEASED, NR_KERNEL_STACK_KB,
    NR_PAGETABLE, NR_SECONDARY_PAGETABLE,
};
// Ties the last enumerator to the array size from mmzone.h: the 40 items here run from 0 to 39. A
// new item needs that constant raised too.
static_assert(NR_SECONDARY_PAGETABLE + 1 == NR_VM_NODE_STAT_ITEMS);

// The length of the statistics list: zone counters, 40 node counters, 2 further entries and 64
// events. vmstat_text and the buffer given to vmstat_snapshot both have this many elements.
constexpr int NR_VMSTAT_ITEMS = NR_VM_ZONE_STAT_ITEMS + NR_VM_NODE_STAT_ITEMS + 2 + NR_VM_EVENT_ITEMS;
static_assert(NR_VMSTAT_ITEMS == 117);

struct seq_operations;

// A single shared array with no per-CPU copies, which is why updates have to keep interrupts out.
struct vm_event_state {
    unsigned long event[NR_VM_EVENT_ITEMS];
};

// The system-information record's memory fields.
struct sysinfo_mem {
    unsigned long totalram, freeram, sharedram, bufferram, totalhigh, freehigh;
    unsigned int mem_unit;
};

// Fragmentation summary of a zone for an order.
struct fragment_info {
    unsigned long free_pages;
    unsigned long free_blocks_total;
    unsigned long free_blocks_suitable;
};

struct workqueue;

ORVEK_C_BEGIN
// The reclaim-safe workqueue of the memory statistics, made at start-up.
extern workqueue* mm_percpu_wq;
extern vm_event_state vm_event_states;
extern const char* const vmstat_text[NR_VMSTAT_ITEMS];
void all_vm_events(unsigned long* ret);
void vm_events_fold_cpu(int cpu);
void si_meminfo(sysinfo_mem* val);
long si_mem_available();
void __show_mem(unsigned int filter, void* nodemask, int max_zone_idx);
int fragmentation_index(zone* z, unsigned int order);
int __fragmentation_index(unsigned int order, const fragment_info* info);
int unusable_free_index(unsigned int order, const fragment_info* info);
unsigned int extfrag_for_order(zone* z, unsigned int order);
void fill_contig_page_info(zone* z, unsigned int suitable_order, fragment_info* info);
// Fills values[NR_VMSTAT_ITEMS] as the statistics list shows them.
void vmstat_snapshot(unsigned long* values);
// The statistics' start-up: /proc/vmstat and its per-CPU updates.
void init_mm_internals();
// The generator of /proc/vmstat, made by init_mm_internals.
extern const seq_operations vmstat_op;
// The debugfs views "extfrag/unusable_index" and "extfrag/extfrag_index".
extern const seq_operations unusable_sops;
extern const seq_operations extfrag_sops;
int extfrag_debug_init();
ORVEK_C_END

// With interrupts already disabled.
inline void __count_vm_events(vm_event_item item, long delta) { vm_event_states.event[item] += unsigned(delta); }
// The form for callers whose interrupt state is unknown; the saved flags are put back, so a caller
// that had interrupts off keeps them off.
inline void count_vm_events(vm_event_item item, long delta)
{
    unsigned long flags = local_irq_save();
    // The addition is a separate load and store: if an interrupt counted the same event between
    // them, its increment would be overwritten. A delta of -1 converts to 4294967295, which takes
    // one off a 32-bit counter by wrapping.
    vm_event_states.event[item] += unsigned(delta);
    local_irq_restore(flags);
}
inline void count_vm_event(vm_event_item item) { count_vm_events(item, 1); }
inline void mod_node_page_state(pglist_data* pgdat, node_stat_item item, long delta)
{
    // The node and global counters are two separate atomic updates, so a reader in between can see
    // the node changed but not yet the total.
    atomic_add(int(delta), &pgdat->vm_stat[item]);
    atomic_add(int(delta), &vm_node_stat[item]);
}
inline unsigned long global_node_page_state(node_stat_item item)
{
    int v = atomic_read(&vm_node_stat[item]);
    // A counter can be momentarily negative; without the clamp, -3 would be reported as 4294967293
    // pages.
    return v < 0 ? 0 : unsigned(v);
}
inline unsigned long node_page_state(const pglist_data* pgdat, node_stat_item item)
{
    int v = atomic_read(&pgdat->vm_stat[item]);
    // Clamped like the global reading, so adding up the nodes can differ from the global value
    // while a counter is below zero.
    return v < 0 ? 0 : unsigned(v);
}

// MAX_NR_ZONES - 1 is the highest zone index, so the report is not cut off at a lower zone.
inline void show_mem() { __show_mem(0, nullptr, MAX_NR_ZONES - 1); }

}  // namespace orvek
