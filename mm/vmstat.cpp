// Memory counters and the reports built from them: the statistics list,
// fragmentation indexes, the system-information figures and the memory
// report printed on allocation failures.
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/init.h>
#include <orvek/spinlock.h>
#include <orvek/debugfs.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/vmstat.h>
#include <orvek/workqueue.h>
#include <orvek/writeback.h>

namespace orvek {

workqueue* mm_percpu_wq;

constinit atomic_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS] = {};
constinit atomic_t vm_node_stat[NR_VM_NODE_STAT_ITEMS] = {};
constinit vm_event_state vm_event_states = {};

const char* const vmstat_text[NR_VMSTAT_ITEMS] = {
    "nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
    "nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock", "nr_bounce",
    "nr_zspages", "nr_free_cma",
    "nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file", "nr_unevictable",
    "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_isolated_anon", "nr_isolated_file", "workingset_nodes",
    "workingset_refault_anon", "workingset_refault_file", "workingset_activate_anon", "workingset_activate_file",
    "workingset_restore_anon", "workingset_restore_file", "workingset_nodereclaim", "nr_anon_pages", "nr_mapped",
    "nr_file_pages", "nr_dirty", "nr_writeback", "nr_writeback_temp", "nr_shmem", "nr_shmem_hugepages",
    "nr_shmem_pmdmapped", "nr_file_hugepages", "nr_file_pmdmapped", "nr_anon_transparent_hugepages",
    "nr_vmscan_write", "nr_vmscan_immediate_reclaim", "nr_dirtied", "nr_written", "nr_throttled_written",
    "nr_kernel_misc_reclaimable", "nr_foll_pin_acquired", "nr_foll_pin_released", "nr_kernel_stack",
    "nr_page_table_pages", "nr_sec_page_table_pages",
    "nr_dirty_threshold", "nr_dirty_background_threshold",
    "pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_normal", "pgalloc_movable", "allocstall_normal",
    "allocstall_movable", "pgskip_normal", "pgskip_movable", "pgfree", "pgactivate", "pgdeactivate", "pglazyfree",
    "pgfault", "pgmajfault", "pglazyfreed", "pgrefill", "pgreuse", "pgsteal_kswapd", "pgsteal_direct",
    "pgsteal_khugepaged", "pgdemote_kswapd", "pgdemote_direct", "pgdemote_khugepaged", "pgscan_kswapd",
    "pgscan_direct", "pgscan_khugepaged", "pgscan_direct_throttle", "pgscan_anon", "pgscan_file", "pgsteal_anon",
    "pgsteal_file", "pginodesteal", "slabs_scanned", "kswapd_inodesteal", "kswapd_low_wmark_hit_quickly",
    "kswapd_high_wmark_hit_quickly", "pageoutrun", "pgrotated", "drop_pagecache", "drop_slab", "oom_kill",
    "pgmigrate_success", "pgmigrate_fail", "thp_migration_success", "thp_migration_fail", "thp_migration_split",
    "compact_migrate_scanned", "compact_free_scanned", "compact_isolated", "compact_stall", "compact_fail",
    "compact_success", "compact_daemon_wake", "compact_daemon_migrate_scanned", "compact_daemon_free_scanned",
    "unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued", "unevictable_pgs_mlocked",
    "unevictable_pgs_munlocked", "unevictable_pgs_cleared", "unevictable_pgs_stranded",
};

void all_vm_events(unsigned long* ret)
{
    for (int i = 0; i < NR_VM_EVENT_ITEMS; ++i)
        ret[i] = vm_event_states.event[i];
}

// One processor: its events are the only ones, and it never departs.
void vm_events_fold_cpu(int) {}

void vmstat_snapshot(unsigned long* v)
{
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; ++i)
        *v++ = global_zone_page_state(zone_stat_item(i));
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; ++i)
        *v++ = global_node_page_state(node_stat_item(i));
    // The dirty threshold, then the background threshold.
    global_dirty_limits(v + 1, v);
    v += 2;
    all_vm_events(v);
    v[PGPGIN] /= 2;
    v[PGPGOUT] /= 2;
}

// ---- /proc/vmstat ----------------------------------------------------------------

namespace {

// The values are taken once, when a read starts.
void* vmstat_start(seq_file* m, loff_t* pos)
{
    if (*pos < 0 || *pos >= NR_VMSTAT_ITEMS)
        return nullptr;
    auto* v = static_cast<unsigned long*>(kmalloc_array(NR_VMSTAT_ITEMS, sizeof(unsigned long), GFP_KERNEL));
    m->private_ = v;
    if (!v)
        return ERR_PTR<void>(-ENOMEM);
    vmstat_snapshot(v);
    return v + *pos;
}

void* vmstat_next(seq_file* m, void*, loff_t* pos)
{
    (*pos)++;
    if (*pos >= NR_VMSTAT_ITEMS)
        return nullptr;
    return static_cast<unsigned long*>(m->private_) + *pos;
}

int vmstat_show(seq_file* m, void* arg)
{
    auto* v = static_cast<unsigned long*>(arg);
    long off = v - static_cast<unsigned long*>(m->private_);
    seq_printf(m, "%s %lu\n", vmstat_text[off], *v);
    if (off == NR_VMSTAT_ITEMS - 1)
        seq_puts(m, "nr_unstable 0\n");
    return 0;
}

void vmstat_stop(seq_file* m, void*)
{
    kfree(m->private_);
    m->private_ = nullptr;
}

}  // namespace

const seq_operations vmstat_op = {
    .start = vmstat_start,
    .stop = vmstat_stop,
    .next = vmstat_next,
    .show = vmstat_show,
};

void init_mm_internals()
{
    mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
    proc_create_seq_private("vmstat", 0444, nullptr, &vmstat_op, 0, nullptr);
}

void fill_contig_page_info(zone* z, unsigned suitable_order, fragment_info* info)
{
    *info = {};
    for (unsigned order = 0; order < NR_PAGE_ORDERS; ++order) {
        unsigned long blocks = z->free_lists[order].block_count;
        info->free_blocks_total += blocks;
        info->free_pages += blocks << order;
        if (order >= suitable_order)
            info->free_blocks_suitable += blocks << (order - suitable_order);
    }
}

int __fragmentation_index(unsigned order, const fragment_info* info)
{
    if (WARN_ON_ONCE(order > MAX_ORDER))
        return 0;
    if (!info->free_blocks_total)
        return 0;
    if (info->free_blocks_suitable)
        return -1000;
    unsigned long requested = 1ul << order;
    return int(1000 - (1000 + info->free_pages * 1000 / requested) / info->free_blocks_total);
}

int fragmentation_index(zone* z, unsigned order)
{
    fragment_info info;
    fill_contig_page_info(z, order, &info);
    return __fragmentation_index(order, &info);
}

int unusable_free_index(unsigned order, const fragment_info* info)
{
    if (!info->free_pages)
        return 1000;
    return int((info->free_pages - (info->free_blocks_suitable << order)) * 1000 / info->free_pages);
}

unsigned extfrag_for_order(zone* z, unsigned order)
{
    fragment_info info;
    fill_contig_page_info(z, order, &info);
    if (!info.free_pages)
        return 0;
    return unsigned((info.free_pages - (info.free_blocks_suitable << order)) * 100 / info.free_pages);
}

// ---- Fragmentation views ------------------------------------------------------

namespace {

void* frag_start(seq_file*, loff_t* pos) { return *pos == 0 ? &contig_page_data : nullptr; }
void* frag_next(seq_file*, void*, loff_t* pos)
{
    (*pos)++;
    return nullptr;
}
void frag_stop(seq_file*, void*) {}

// One line per populated zone: its name, then one value per order.
void show_zone_indexes(seq_file* m, pglist_data* pgdat, bool fragmentation)
{
    for (zone* z = pgdat->zones; z; z = next_zone(z)) {
        if (!populated_zone(z))
            continue;
        spin_irqsave_guard guard(&z->lock);
        seq_printf(m, "Node %d, zone %8s ", pgdat->id, z->name);
        for (unsigned order = 0; order < NR_PAGE_ORDERS; ++order) {
            fragment_info info;
            fill_contig_page_info(z, order, &info);
            if (fragmentation) {
                int index = __fragmentation_index(order, &info);
                seq_printf(m, "%2d.%03d ", index / 1000, (index < 0 ? -index : index) % 1000);
            } else {
                int index = unusable_free_index(order, &info);
                seq_printf(m, "%d.%03d ", index / 1000, index % 1000);
            }
        }
        seq_putc(m, '\n');
    }
}

int unusable_show(seq_file* m, void* arg)
{
    auto* pgdat = static_cast<pglist_data*>(arg);
    if (pgdat->id == 0)
        show_zone_indexes(m, pgdat, false);
    return 0;
}

int extfrag_show(seq_file* m, void* arg)
{
    show_zone_indexes(m, static_cast<pglist_data*>(arg), true);
    return 0;
}

}  // namespace

const seq_operations unusable_sops = {.start = frag_start, .stop = frag_stop, .next = frag_next, .show = unusable_show};
const seq_operations extfrag_sops = {.start = frag_start, .stop = frag_stop, .next = frag_next, .show = extfrag_show};

namespace {

int unusable_open(inode*, file* f) { return seq_open(f, &unusable_sops); }
int extfrag_open(inode*, file* f) { return seq_open(f, &extfrag_sops); }

const file_operations unusable_fops = {
    .open = unusable_open, .release = seq_release, .llseek = seq_lseek, .read = seq_read};
const file_operations extfrag_fops = {
    .open = extfrag_open, .release = seq_release, .llseek = seq_lseek, .read = seq_read};

}  // namespace

int extfrag_debug_init()
{
    dentry* dir = debugfs_create_dir("extfrag", nullptr);
    debugfs_create_file("unusable_index", 0444, dir, nullptr, &unusable_fops);
    debugfs_create_file("extfrag_index", 0444, dir, nullptr, &extfrag_fops);
    return 0;
}
device_initcall(extfrag_debug_init);

void si_meminfo(sysinfo_mem* val)
{
    val->totalram = totalram_pages();
    val->sharedram = global_node_page_state(NR_SHMEM);
    val->freeram = global_zone_page_state(NR_FREE_PAGES);
    val->bufferram = nr_blockdev_pages();
    val->totalhigh = 0;
    val->freehigh = 0;
    val->mem_unit = unsigned(PAGE_SIZE);
}

long si_mem_available()
{
    unsigned long wmark_low = 0;
    for (auto& z : contig_page_data.zones)
        wmark_low += low_wmark_pages(&z);
    long available = long(global_zone_page_state(NR_FREE_PAGES)) - long(totalreserve_pages);
    unsigned long pagecache = global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE);
    available += long(pagecache - min(pagecache / 2, wmark_low));
    unsigned long reclaimable =
        global_node_page_state(NR_SLAB_RECLAIMABLE_B) + global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE);
    available += long(reclaimable - min(reclaimable / 2, wmark_low));
    return available < 0 ? 0 : available;
}

namespace {

inline unsigned long K(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

unsigned long zone_free_pcp(const zone* z) { return unsigned(z->pcp ? z->pcp->count : 0); }

void show_free_areas(int max_zone_idx)
{
    pglist_data* pgdat = &contig_page_data;
    unsigned long free_pcp = 0;
    for (int i = 0; i <= max_zone_idx; ++i)
        if (populated_zone(&pgdat->zones[i]))
            free_pcp += zone_free_pcp(&pgdat->zones[i]);
    auto gn = [](node_stat_item it) { return global_node_page_state(it); };
    printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n active_file:%lu inactive_file:%lu "
           "isolated_file:%lu\n unevictable:%lu dirty:%lu writeback:%lu\n slab_reclaimable:%lu "
           "slab_unreclaimable:%lu\n mapped:%lu shmem:%lu pagetables:%lu\n sec_pagetables:%lu bounce:%lu\n "
           "kernel_misc_reclaimable:%lu\n free:%lu free_pcp:%lu free_cma:%lu\n",
           gn(NR_ACTIVE_ANON), gn(NR_INACTIVE_ANON), gn(NR_ISOLATED_ANON), gn(NR_ACTIVE_FILE), gn(NR_INACTIVE_FILE),
           gn(NR_ISOLATED_FILE), gn(NR_UNEVICTABLE), gn(NR_FILE_DIRTY), gn(NR_WRITEBACK), gn(NR_SLAB_RECLAIMABLE_B),
           gn(NR_SLAB_UNRECLAIMABLE_B), gn(NR_FILE_MAPPED), gn(NR_SHMEM), gn(NR_PAGETABLE),
           gn(NR_SECONDARY_PAGETABLE), global_zone_page_state(NR_BOUNCE), gn(NR_KERNEL_MISC_RECLAIMABLE),
           global_zone_page_state(NR_FREE_PAGES), free_pcp, global_zone_page_state(NR_FREE_CMA_PAGES));

    bool any = false;
    for (int i = 0; i <= max_zone_idx; ++i)
        any |= populated_zone(&pgdat->zones[i]);
    if (any) {
        auto np = [&](node_stat_item it) { return K(node_page_state(pgdat, it)); };
        printk("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
               "unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB mapped:%lukB dirty:%lukB "
               "writeback:%lukB shmem:%lukB writeback_tmp:%lukB kernel_stack:%lukB pagetables:%lukB "
               "sec_pagetables:%lukB all_unreclaimable? %s\n",
               pgdat->id, np(NR_ACTIVE_ANON), np(NR_INACTIVE_ANON), np(NR_ACTIVE_FILE), np(NR_INACTIVE_FILE),
               np(NR_UNEVICTABLE), np(NR_ISOLATED_ANON), np(NR_ISOLATED_FILE), np(NR_FILE_MAPPED),
               np(NR_FILE_DIRTY), np(NR_WRITEBACK), np(NR_SHMEM), np(NR_WRITEBACK_TEMP),
               node_page_state(pgdat, NR_KERNEL_STACK_KB), np(NR_PAGETABLE), np(NR_SECONDARY_PAGETABLE),
               pgdat->kswapd_failures >= 16 ? "yes" : "no");
    }
    for (int i = 0; i <= max_zone_idx; ++i) {
        zone* z = &pgdat->zones[i];
        if (!populated_zone(z))
            continue;
        auto zp = [&](zone_stat_item it) { return K(zone_page_state(z, it)); };
        printk("%s free:%lukB boost:%lukB min:%lukB low:%lukB high:%lukB reserved_highatomic:%luKB "
               "active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB unevictable:%lukB "
               "writepending:%lukB present:%lukB managed:%lukB mlocked:%lukB bounce:%lukB free_pcp:%lukB "
               "local_pcp:%ukB free_cma:%lukB\n",
               z->name, zp(NR_FREE_PAGES), K(z->watermark_boost), K(min_wmark_pages(z)), K(low_wmark_pages(z)),
               K(high_wmark_pages(z)), K(z->reserved_highatomic), zp(NR_ZONE_ACTIVE_ANON),
               zp(NR_ZONE_INACTIVE_ANON), zp(NR_ZONE_ACTIVE_FILE), zp(NR_ZONE_INACTIVE_FILE),
               zp(NR_ZONE_UNEVICTABLE), zp(NR_ZONE_WRITE_PENDING), K(z->present), K(zone_managed_pages(z)),
               zp(NR_MLOCK), zp(NR_BOUNCE), K(zone_free_pcp(z)), unsigned(K(zone_free_pcp(z))),
               zp(NR_FREE_CMA_PAGES));
        printk("lowmem_reserve[]:");
        for (long r : z->lowmem_reserve)
            pr_cont(" %ld", r);
        pr_cont("\n");
    }
    for (int i = 0; i <= max_zone_idx; ++i) {
        zone* z = &pgdat->zones[i];
        if (!populated_zone(z))
            continue;
        unsigned long nr[NR_PAGE_ORDERS];
        unsigned char types[NR_PAGE_ORDERS];
        unsigned long total = 0;
        printk("%s: ", z->name);
        {
            spin_irqsave_guard guard(&z->lock);
            for (unsigned o = 0; o < NR_PAGE_ORDERS; ++o) {
                nr[o] = z->free_lists[o].block_count;
                total += nr[o] << o;
                types[o] = 0;
                for (int t = 0; t < MIGRATE_TYPES; ++t)
                    if (!list_empty(&z->free_lists[o].free_list[t]))
                        types[o] |= u8(1 << t);
            }
        }
        for (unsigned o = 0; o < NR_PAGE_ORDERS; ++o) {
            pr_cont("%lu*%lukB ", nr[o], K(1ul << o));
            if (nr[o]) {
                char letters[MIGRATE_TYPES + 1];
                int n = 0;
                for (int t = 0; t < MIGRATE_TYPES; ++t)
                    if (types[o] & (1 << t))
                        letters[n++] = "UMEH"[t];
                letters[n] = 0;
                pr_cont("(%s) ", letters);
            }
        }
        pr_cont("= %lukB\n", K(total));
    }
    printk("%ld total pagecache pages\n", long(global_node_page_state(NR_FILE_PAGES)));
}

}  // namespace

void __show_mem(unsigned, void*, int max_zone_idx)
{
    printk("Mem-Info:\n");
    show_free_areas(max_zone_idx);
    unsigned long total = 0, reserved = 0;
    for (auto& z : contig_page_data.zones) {
        total += z.present;
        reserved += z.present - zone_managed_pages(&z);
    }
    printk("%lu pages RAM\n", total);
    printk("%lu pages HighMem/MovableOnly\n", 0ul);
    printk("%lu pages reserved\n", reserved);
}

}  // namespace orvek
