// Per-CPU list sizing, zonelists, watermarks and reserves, the CPU hot-plug
// steps of the per-CPU lists and the tunables under "vm" that set them.
#include <orvek/buffer_head.h>
#include <orvek/bug.h>
#include <orvek/cpuhotplug.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/math.h>
#include <orvek/memory_poison.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/panic.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/mm.h>
#include <orvek/sprintf.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/timer.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>

#include <cstdarg>

#include "internal.h"

namespace orvek {

// Derives the allocator's limits from zone sizes and a few tunables. min_free_kbytes sets the
// watermarks, the watermarks and the lowmem reserves together give totalreserve_pages, and the low
// watermark normally sets how many pages a per-CPU list may hold. A change to one input therefore
// has to rerun the steps after it, which is what the sysctl handlers and CPU hot-plug callbacks
// do. Zones share boot_pageset until setup_per_cpu_pageset gives them their own lists. Later size
// updates are serialized by pcp_size_lock.
unsigned long totalreserve_pages;

int min_free_kbytes = 1024;
// -1 means no administrator has written a value; every computed minimum is larger, so it wins.
int user_free_kbytes = -1;
int watermark_boost_factor = 15000;
int watermark_scale_factor = 10;
// Zero sizes the per-CPU lists from the low watermark; otherwise a list may hold this fraction of
// the zone's managed pages.
int percpu_pagelist_high_fraction;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES] = {32, 0};

// ---- Per-CPU list sizing, zonelists, watermarks ---------------------------

namespace {

// The record every zone uses until its own per-CPU lists exist.
constinit per_cpu_pages boot_pageset = {};
constinit per_cpu_pages zone_pagesets[MAX_NR_ZONES] = {};
mutex pcp_size_lock;

// A high of 0 makes the free path hand each block straight on to the buddy lists, so a record in
// this state does not collect freed pages.
void pageset_init(per_cpu_pages* pcp)
{
    pcp->count = 0;
    pcp->high = 0;
    pcp->batch = 1;
    pcp->free_scale = 0;
    for (auto& l : pcp->lists)
        INIT_LIST_HEAD(&l);
}

// Yields one less than a power of two, from 1 to 63. For 262144 managed pages, b is 256, then 64 +
// 32 = 96, rounded down to 64, giving 63. For 4096 pages, b ends as 1 and the batch would be 0, so
// the final max lifts it to 1.
int zone_batchsize(zone* z)
{
    if (zone_managed_pages(z) < 4096)
        return 1;
    unsigned long b = min(zone_managed_pages(z) / 1024, 256ul);
    b = b / 4 + b / 8;
    int batch = b ? int(rounddown_pow_of_two(b)) - 1 : 0;
    return max(batch, 1);
}

// A cpu_online of 1 halves the total, 0 leaves it whole. The result is at least four batches, for
// example 252 for a batch of 63, so that freeing a batch does not empty a full list.
int zone_highsize(zone* z, int batch, int cpu_online)
{
    unsigned long total = percpu_pagelist_high_fraction
                              ? zone_managed_pages(z) / unsigned(percpu_pagelist_high_fraction)
                              : low_wmark_pages(z);
    unsigned long cpus = 1ul + unsigned(cpu_online);  // one online processor
    total /= cpus;
    return max(int(total), 4 * batch);
}

}  // namespace

void zone_set_pageset_high_and_batch(zone* z, int cpu_online)
{
    int batch = zone_batchsize(z);
    int high = zone_highsize(z, batch, cpu_online);
    if (z->pcp_high == high && z->pcp_batch == batch)
        return;
    z->pcp_high = high;
    z->pcp_batch = batch;
    // boot_pageset is shared between zones and has to keep its high of 0, so only the zone's own
    // fields change while it is in use.
    if (z->pcp != &boot_pageset) {
        // The free path reads these two with READ_ONCE and without pcp_size_lock, so it may see
        // the new batch beside the old high.
        WRITE_ONCE(z->pcp->batch, batch);
        WRITE_ONCE(z->pcp->high, high);
    }
}

void zone_pcp_update(zone* z, int cpu_online)
{
    mutex_guard guard(&pcp_size_lock);
    zone_set_pageset_high_and_batch(z, cpu_online);
}

// The list heads in boot_pageset are not usable until build_all_zonelists has initialized them; no
// page may be put on them before that.
void zone_pcp_init(zone* z)
{
    z->pcp = &boot_pageset;
    z->pcp_high = 0;
    z->pcp_batch = 1;
}

void setup_per_cpu_pageset()
{
    for (zone* z = contig_page_data.zones; z; z = next_zone(z)) {
        if (!populated_zone(z))
            continue;
        per_cpu_pages* pcp = &zone_pagesets[zone_idx(z)];
        pageset_init(pcp);
        z->pcp = pcp;
        // The computed high is at least 4, so a cached 0 can never match it and the next call
        // cannot return early without filling in the new record.
        z->pcp_high = 0;
        z->pcp_batch = 1;
        zone_set_pageset_high_and_batch(z, 0);
        pcp->high = z->pcp_high;
        pcp->batch = z->pcp_batch;
    }
}

// Lists the populated zones from the highest index down and ends with a null zone, so the array
// needs room for one entry more than there are zones. Interrupts stay off while the list is
// rewritten in place.
void build_all_zonelists(pglist_data*)
{
    static bool booted;
    unsigned long flags = local_irq_save();
    pglist_data* pgdat = &contig_page_data;
    zoneref* ref = pgdat->node_zonelists[0]._zonerefs;
    for (int i = MAX_NR_ZONES - 1; i >= 0; --i) {
        zone* z = &pgdat->zones[i];
        if (populated_zone(z))
            *ref++ = {z, i};
    }
    *ref = {nullptr, 0};
    // Only the first call may do this: initializing the list heads again would lose any pages
    // linked on them.
    if (!booted) {
        pageset_init(&boot_pageset);
        booted = true;
    }
    local_irq_restore(flags);

    long total = 0;
    zone* zn;
    for_each_zone_zonelist(z, zn, pgdat->node_zonelists, ZONE_MOVABLE) {
        long size = long(zone_managed_pages(zn)) - long(high_wmark_pages(zn));
        if (size > 0)
            total += size;
    }
    // Grouping needs at least four pageblocks above the high watermarks; with 512-page blocks that
    // is 2048 pages.
    page_group_by_mobility_disabled = total < long(pageblock_nr_pages * 4);
    pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", 1u,
            page_group_by_mobility_disabled ? "off" : "on", total);
}

unsigned long nr_free_buffer_pages()
{
    unsigned long sum = 0;
    zone* zn;
    for_each_zone_zonelist(z, zn, contig_page_data.node_zonelists, ZONE_NORMAL) {
        unsigned long size = zone_managed_pages(zn);
        unsigned long high = high_wmark_pages(zn);
        // A zone at or below its high watermark adds nothing; without the test the unsigned
        // subtraction would wrap.
        if (size > high)
            sum += size - high;
    }
    return sum;
}

namespace {

// Each zone contributes its largest reserve against itself or a higher zone plus its high
// watermark, capped at its managed pages. It must run again after either input changes, so both
// setup functions below call it.
void calculate_totalreserve_pages()
{
    pglist_data* pgdat = &contig_page_data;
    unsigned long reserve_pages = 0;
    for (int i = 0; i < MAX_NR_ZONES; ++i) {
        zone* z = &pgdat->zones[i];
        long max_reserve = 0;
        for (int j = i; j < MAX_NR_ZONES; ++j)
            max_reserve = max(max_reserve, z->lowmem_reserve[j]);
        unsigned long total = unsigned(max_reserve) + high_wmark_pages(z);
        reserve_pages += min(total, zone_managed_pages(z));
    }
    pgdat->reserve_pages = reserve_pages;
    totalreserve_pages = reserve_pages;
}

}  // namespace

void setup_per_zone_lowmem_reserve()
{
    zone* normal = &contig_page_data.zones[ZONE_NORMAL];
    zone* movable = &contig_page_data.zones[ZONE_MOVABLE];
    int ratio = sysctl_lowmem_reserve_ratio[ZONE_NORMAL];
    for (auto& z : contig_page_data.zones)
        for (long& r : z.lowmem_reserve)
            r = 0;
    // Sets the pages of the normal zone held back from requests that could use the movable zone:
    // 65536 movable pages at ratio 32 reserve 2048. A ratio of 0 leaves the reserve at zero and
    // skips the division.
    if (ratio > 0 && zone_managed_pages(normal))
        normal->lowmem_reserve[ZONE_MOVABLE] = long(zone_managed_pages(movable) / unsigned(ratio));
    calculate_totalreserve_pages();
}

// Worked case with 4 KiB pages: 1024 kB is 256 pages, so a normal zone of 262144 pages gets min
// 256. The step is the larger of 256 / 4 = 64 and the scaled 262, giving low 518, high 780 and
// promo 1042.
void setup_per_zone_wmarks()
{
    unsigned long pages_min = unsigned(min_free_kbytes) >> (PAGE_SHIFT - 10);
    unsigned long lowmem_pages = zone_managed_pages(&contig_page_data.zones[ZONE_NORMAL]);
    for (zone* z = contig_page_data.zones; z; z = next_zone(z)) {
        spin_irqsave_guard guard(&z->lock);
        unsigned long managed = zone_managed_pages(z);
        u64 tmp = lowmem_pages ? u64(pages_min) * managed / lowmem_pages : 0;
        // The movable zone takes no share of min_free_kbytes for its minimum, just 1/1024 of its
        // size kept within 32 to 128 pages.
        if (zone_idx(z) == ZONE_MOVABLE)
            z->watermark[WMARK_MIN] = clamp(managed / 1024, 32ul, 128ul);
        else
            z->watermark[WMARK_MIN] = unsigned(tmp);
        unsigned long f = unsigned(watermark_scale_factor);
        // Multiplying quotient and remainder separately keeps the product small: 10 * 26 + 10 *
        // 2144 / 10000 = 262.
        unsigned long scaled = f * (managed / 10000) + f * (managed % 10000) / 10000;
        unsigned long step = max(static_cast<unsigned long>(tmp >> 2), scaled);
        z->watermark_boost = 0;
        z->watermark[WMARK_LOW] = z->watermark[WMARK_MIN] + step;
        z->watermark[WMARK_HIGH] = z->watermark[WMARK_MIN] + step * 2;
        z->watermark[WMARK_PROMO] = z->watermark[WMARK_MIN] + step * 3;
    }
    calculate_totalreserve_pages();
    // List sizes depend on the low watermark, so they follow the loop. The zone spinlocks are
    // released by then, as taking a mutex may sleep.
    mutex_guard guard(&pcp_size_lock);
    for (zone* z = contig_page_data.zones; z; z = next_zone(z))
        if (populated_zone(z))
            zone_set_pageset_high_and_batch(z, 0);
}

// Grows with the square root of memory: 1 GiB is 1048576 kB, times 16 has the root 4096. A value
// written by the administrator stays unless the computed one, before clamping, is larger.
void calculate_min_free_kbytes()
{
    unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
    int new_min = int(int_sqrt(lowmem_kbytes * 16));
    if (new_min > user_free_kbytes) {
        min_free_kbytes = clamp(new_min, 128, 262144);
    } else {
        pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n", new_min,
                user_free_kbytes);
    }
}

// The order matters: watermarks come from min_free_kbytes, and the last step recomputes
// totalreserve_pages with both watermarks and reserves in place.
int init_per_zone_wmark_min()
{
    calculate_min_free_kbytes();
    setup_per_zone_wmarks();
    setup_per_zone_lowmem_reserve();
    return 0;
}
postcore_initcall(init_per_zone_wmark_min);

void page_alloc_init_cpuhp()
{
    // Not run now: the boot CPU's lists are set up by setup_per_cpu_pageset.
    int ret =
        cpuhp_setup_state_nocalls(CPUHP_PAGE_ALLOC, "mm/page_alloc:pcp", page_alloc_cpu_online, page_alloc_cpu_dead);
    WARN_ON(ret < 0);
}

int page_alloc_cpu_online(unsigned)
{
    for (zone* z = contig_page_data.zones; z; z = next_zone(z))
        if (populated_zone(z))
            zone_pcp_update(z, 1);
    return 0;
}

// The LRU batches are drained first, so that pages they release onto the per-CPU lists are caught
// by the drain after it. The null zone means all populated zones.
int page_alloc_cpu_dead(unsigned cpu)
{
    lru_add_drain_cpu(int(cpu));
    drain_local_pages(nullptr);
    vm_events_fold_cpu(int(cpu));
    for (zone* z = contig_page_data.zones; z; z = next_zone(z))
        if (populated_zone(z))
            zone_pcp_update(z, 0);
    return 0;
}

// ---- Tunables ------------------------------------------------------------------

namespace {

// The table stores the addresses of these bounds, so they need static storage.
constexpr int sysctl_zero = 0;
constexpr int sysctl_one = 1;
constexpr int sysctl_3000 = 3000;

int min_free_kbytes_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret)
        return ret;
    if (write) {
        // Remembering the written value keeps calculate_min_free_kbytes from replacing it with a
        // smaller one: after a write of 8192, a computed 4096 only logs a warning.
        user_free_kbytes = min_free_kbytes;
        setup_per_zone_wmarks();
    }
    return 0;
}

int watermark_scale_factor_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret)
        return ret;
    if (write)
        setup_per_zone_wmarks();
    return 0;
}

int percpu_pagelist_high_fraction_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    if (!write)
        return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // Held from reading the old value until the zones are resized. That is why the loop calls
    // zone_set_pageset_high_and_batch directly: zone_pcp_update would take the same lock again.
    mutex_guard guard(&pcp_size_lock);
    int old = percpu_pagelist_high_fraction;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // The parser has already stored the number, so a refused 1 to 7 must be undone by hand. 0 is
    // accepted and returns to sizing by watermark; 8 allows at most an eighth of the zone.
    if (!ret && percpu_pagelist_high_fraction > 0 && percpu_pagelist_high_fraction < 8) {
        percpu_pagelist_high_fraction = old;
        ret = -EINVAL;
    }
    if (!ret && percpu_pagelist_high_fraction != old)
        for (zone* z = contig_page_data.zones; z; z = next_zone(z))
            if (populated_zone(z))
                zone_set_pageset_high_and_batch(z, 0);
    return ret;
}

int lowmem_reserve_ratio_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // This table entry sets no lower bound, so negative ratios are turned into 0 here, which means
    // no reserve.
    for (int& r : sysctl_lowmem_reserve_ratio)
        if (r < 1)
            r = 0;
    setup_per_zone_lowmem_reserve();
    return 0;
}

constinit ctl_table page_alloc_sysctl_table[] = {
    {.procname = "min_free_kbytes",
     .data = &min_free_kbytes,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = min_free_kbytes_sysctl_handler,
     .extra1 = const_cast<int*>(&sysctl_zero)},
    {.procname = "watermark_boost_factor",
     .data = &watermark_boost_factor,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = const_cast<int*>(&sysctl_zero)},
    {.procname = "watermark_scale_factor",
     .data = &watermark_scale_factor,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = watermark_scale_factor_sysctl_handler,
     .extra1 = const_cast<int*>(&sysctl_one),
     .extra2 = const_cast<int*>(&sysctl_3000)},
    {.procname = "percpu_pagelist_high_fraction",
     .data = &percpu_pagelist_high_fraction,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = percpu_pagelist_high_fraction_sysctl_handler,
     .extra1 = const_cast<int*>(&sysctl_zero)},
    {.procname = "lowmem_reserve_ratio",
     .data = sysctl_lowmem_reserve_ratio,
     .maxlen = sizeof(sysctl_lowmem_reserve_ratio),
     .mode = 0644,
     .proc_handler = lowmem_reserve_ratio_sysctl_handler},
};

}  // namespace

void page_alloc_sysctl_init() { register_sysctl_init("vm", page_alloc_sysctl_table, "page_alloc_sysctl_table"); }

// The tunables are registered last, after the buffer setup and the pass over the populated zones.
void page_alloc_init_late()
{
    buffer_init();
    for (zone* z = contig_page_data.zones; z; z = next_zone(z))
        if (populated_zone(z))
            set_zone_contiguous(z);
    page_alloc_sysctl_init();
}

void set_pageblock_order() {}

}  // namespace orvek
