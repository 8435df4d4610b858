// Boot-time set-up of the zones and the page array from the boot allocator's
// memory layout, the Movable zone's size, the memory core's start-up and the
// large boot hash tables.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/kstrtox.h>
#include <orvek/cmdline.h>
#include <orvek/dma_mapping.h>
#include <orvek/memblock.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/init.h>
#include <orvek/kobject.h>
#include <orvek/reclaim.h>
#include <orvek/swap.h>
#include <orvek/vmalloc.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>

namespace orvek {

// Lays out one memory node at boot as a Normal and an optional Movable zone, then brings up the
// allocators that live on it. Early command-line handlers record the requested split;
// free_area_init reads it, fixes the zone extents, allocates the page array, sets up the zones and
// finally fills in the page descriptors. Both steps work from the boot allocator's memory ranges.
// mm_core_init then starts the page allocator, slab and vmalloc in dependency order. The page
// totals gathered along the way size the hash tables that alloc_large_system_hash builds later.
unsigned long nr_kernel_pages, nr_all_pages;
// First frame of the Movable zone; 0 means there is none and Normal runs to its own limit.
unsigned long zone_movable_pfn;

namespace {

// Pages taken off Normal's free estimate in free_area_init. It changes the accounting only and
// reserves no memory, so it must be set before that call.
unsigned long dma_reserve;
// Requests in pages, or in percent of memory. A nonzero percentage overwrites the page count once
// the total is known.
unsigned long required_kernelcore, required_kernelcore_percent;
unsigned long required_movablecore, required_movablecore_percent;
bool mirrored_kernelcore;
// Parsed values wait here until mem_debugging_and_hardening_init turns them into the real
// switches.
bool early_init_on_alloc_value, early_init_on_free_value;
unsigned long highest_initialized_pfn;
unsigned long arch_zone_lowest_possible_pfn, arch_zone_highest_possible_pfn;

// Takes the lowest start and highest end over the memory ranges, so holes between them are
// included.
void get_pfn_range_for_nid(unsigned long* start_pfn, unsigned long* end_pfn)
{
    *start_pfn = ~0ul;
    *end_pfn = 0;
    int i = -1;
    unsigned long s, e;
    for (__next_mem_pfn_range(&i, 0, &s, &e, nullptr); i >= 0; __next_mem_pfn_range(&i, 0, &s, &e, nullptr)) {
        *start_pfn = min(*start_pfn, s);
        *end_pfn = max(*end_pfn, e);
    }
    // No range was found: the start drops from its sentinel to 0, which makes start equal end, the
    // sign of a node without memory.
    if (*start_pfn == ~0ul)
        *start_pfn = 0;
}

// Frames of [start, end) that no memory range covers.
unsigned long __absent_pages_in_range(unsigned long range_start, unsigned long range_end)
{
    // Starts with the whole range as absent and subtracts what memory covers. For [100, 200) with
    // memory at [50, 120) and [150, 300), that is 100 - 20 - 50 = 30.
    unsigned long nr_absent = range_end - range_start;
    int i = -1;
    unsigned long s, e;
    for (__next_mem_pfn_range(&i, 0, &s, &e, nullptr); i >= 0; __next_mem_pfn_range(&i, 0, &s, &e, nullptr)) {
        // Clamping both ends turns a range that lies wholly outside into an empty one, which
        // subtracts 0.
        s = clamp(s, range_start, range_end);
        e = clamp(e, range_start, range_end);
        nr_absent -= e - s;
    }
    return nr_absent;
}

// Where the Movable zone starts, from "kernelcore" or "movablecore".
void find_zone_movable_pfn(unsigned long normal_start, unsigned long normal_end, unsigned long node_end)
{
    zone_movable_pfn = 0;
    // A mirror request ends the search here, so a movablecore given beside it has no effect
    // either.
    if (mirrored_kernelcore) {
        pr_warn("The system has no mirror memory, ignore kernelcore=mirror.\n");
        return;
    }
    unsigned long totalpages = 0;
    int i = -1;
    unsigned long s, e;
    for (__next_mem_pfn_range(&i, 0, &s, &e, nullptr); i >= 0; __next_mem_pfn_range(&i, 0, &s, &e, nullptr))
        totalpages += e - s;
    // Widened to 64 bits because the product can exceed a 32-bit long. With 262144 pages, 25
    // percent gives 65536.
    if (required_kernelcore_percent)
        required_kernelcore = u64(totalpages) * 100 * required_kernelcore_percent / 10000;
    if (required_movablecore_percent)
        required_movablecore = u64(totalpages) * 100 * required_movablecore_percent / 10000;
    // movablecore is turned into the kernelcore it leaves over, and the larger of the two requests
    // wins. With pageblocks of 1024 pages and 262144 pages in total, 60000 rounds up to 60416 and
    // leaves 201728 for the kernel.
    if (required_movablecore) {
        required_movablecore = ALIGN(required_movablecore, pageblock_nr_pages);
        // Rounding up may pass the total; without this cap the subtraction below would wrap.
        required_movablecore = min(totalpages, required_movablecore);
        unsigned long corepages = totalpages - required_movablecore;
        required_kernelcore = max(required_kernelcore, corepages);
    }
    // Nothing was asked for, or the kernel's share takes all memory: the start stays 0.
    if (!required_kernelcore || required_kernelcore >= totalpages)
        return;
    unsigned long kernelcore_remaining = required_kernelcore;
    unsigned long pfn = 0;
    i = -1;
    // Hands out the kernel's share from the lowest range upwards; the frame where it runs out
    // starts the Movable zone. A share of 3000 pages over [0, 2000) and [5000, 9000) uses 2000,
    // then 1000, and stops at frame 6000.
    for (__next_mem_pfn_range(&i, 0, &s, &e, nullptr); i >= 0; __next_mem_pfn_range(&i, 0, &s, &e, nullptr)) {
        if (s < normal_start) {
            unsigned long kernel_pages = min(e, normal_start) - s;
            // The inner min keeps the unsigned remainder from wrapping below 0.
            kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
            if (e <= normal_start)
                continue;
            s = normal_start;
        }
        unsigned long size_pages = e - s;
        if (size_pages > kernelcore_remaining)
            size_pages = kernelcore_remaining;
        pfn = s + size_pages;
        kernelcore_remaining -= size_pages;
        if (!kernelcore_remaining)
            break;
    }
    (void)normal_end;
    // Rounded up so that the two zones never share a pageblock, whose migrate type is kept once
    // for the whole block.
    zone_movable_pfn = ALIGN(pfn, pageblock_nr_pages);
    // The rounded start may lie at or past the end of memory, which leaves nothing to put in the
    // zone.
    if (zone_movable_pfn >= node_end)
        zone_movable_pfn = 0;
}

// Reads either a percentage or a size with an optional suffix. A size clears the percentage, since
// a leftover one would overwrite it in find_zone_movable_pfn.
int parse_core(char* p, unsigned long* core, unsigned long* percent)
{
    if (!p)
        return -EINVAL;
    char* endptr;
    unsigned long long coremem = simple_strtoull(p, &endptr, 0);
    if (*endptr == '%') {
        // Only a warning: a kernelcore above 100 percent ends up as no Movable zone, and a
        // movablecore above it is capped at the total.
        WARN_ON(coremem > 100);
        *percent = unsigned(coremem);
    } else {
        // Parses again from the start, because simple_strtoull does not apply size suffixes. With
        // 4 KiB pages, "512M" becomes 131072 pages.
        coremem = memparse(p, &p);
        WARN_ON((coremem >> PAGE_SHIFT) > 0xffffffffull);
        *core = unsigned(coremem >> PAGE_SHIFT);
        *percent = 0;
    }
    return 0;
}

// Gives a descriptor its starting state: the zone index in the upper flag bits, no mappings and
// one reference, so the frame counts as in use until it is handed to the page allocator.
void init_single_page(page* p, unsigned long, int zone_idx)
{
    // A few stores in line: this runs once for every frame of the board.
    __builtin_memset(p, 0, sizeof *p);
    p->flags = unsigned(zone_idx) << ZONE_FLAG_SHIFT;
    INIT_LIST_HEAD(&p->list);
    // The map count is stored less one, so -1 stands for no mapping.
    atomic_set(&p->_mapcount, -1);
    set_page_count(p, 1);
}

// Sets up the valid frames of a hole as reserved pages of the zone, and
// reports how many there were under that zone's name.
void init_unavailable_range(unsigned long spfn, unsigned long epfn, int zone_idx)
{
    unsigned long pgcnt = 0;
    for (unsigned long pfn = spfn; pfn < epfn; pfn++) {
        // Validity is tested once per pageblock. An invalid block is skipped by moving to its last
        // frame, from which the loop's increment enters the next block: with 1024-page blocks,
        // frame 3000 jumps to 3071 and goes on at 3072.
        if (!pfn_valid(ALIGN_DOWN(pfn, pageblock_nr_pages))) {
            pfn = ALIGN_DOWN(pfn, pageblock_nr_pages) + pageblock_nr_pages - 1;
            continue;
        }
        init_single_page(pfn_to_page(pfn), pfn, zone_idx);
        // Must follow init_single_page, which overwrites the whole flags word.
        set_page_flag(pfn_to_page(pfn), PG_reserved);
        pgcnt++;
    }
    if (pgcnt)
        pr_info("On node %d, zone %s: %lld pages in unavailable ranges", 0, contig_page_data.zones[zone_idx].name,
                (long long)pgcnt);
}

void memmap_init_range(unsigned long size, int zone_idx, unsigned long start_pfn)
{
    unsigned long end_pfn = start_pfn + size;
    if (highest_initialized_pfn < end_pfn)
        highest_initialized_pfn = end_pfn;
    for (unsigned long pfn = start_pfn; pfn < end_pfn; ++pfn) {
        page* p = pfn_to_page(pfn);
        init_single_page(p, pfn, zone_idx);
        // The migrate type belongs to the block, so it is set at the block's first frame only; the
        // same point serves to yield during this long loop.
        if (!(pfn & (pageblock_nr_pages - 1))) {
            set_pageblock_migratetype(p, MIGRATE_MOVABLE);
            cond_resched();
        }
    }
}

// Cuts each memory range at the zone borders and initializes the pieces, while hole_pfn trails at
// the end of the last one. This relies on ranges coming in ascending order. With memory at [0,
// 2048) and [3072, 8192) and Movable from 6144, Normal gets [0, 2048), the hole [2048, 3072) as
// reserved pages and [3072, 6144); Movable gets the rest.
void memmap_init()
{
    // Starts at the block boundary because the page array does too, so frames below the first
    // memory get descriptors as well.
    unsigned long hole_pfn = ALIGN_DOWN(contig_page_data.first_pfn, pageblock_nr_pages);
    int zone_id = 0;
    int i = -1;
    unsigned long s, e;
    for (__next_mem_pfn_range(&i, 0, &s, &e, nullptr); i >= 0; __next_mem_pfn_range(&i, 0, &s, &e, nullptr)) {
        for (int j = 0; j < MAX_NR_ZONES; ++j) {
            zone* z = &contig_page_data.zones[j];
            if (!populated_zone(z))
                continue;
            unsigned long start = clamp(s, z->first_pfn, zone_end_pfn(z));
            unsigned long end = clamp(e, z->first_pfn, zone_end_pfn(z));
            if (start >= end)
                continue;
            memmap_init_range(end - start, j, start);
            if (hole_pfn < start)
                init_unavailable_range(hole_pfn, start, j);
            hole_pfn = end;
            zone_id = j;
        }
    }
    // Frames past the last range, to the end of the page array.
    unsigned long end_pfn = ALIGN(contig_page_data.first_pfn + contig_page_data.spanned,
                                  pageblock_nr_pages);
    // The tail goes to the zone that received the last piece.
    if (hole_pfn < end_pfn)
        init_unavailable_range(hole_pfn, end_pfn, zone_id);
}

// Allocates descriptors for the node's span widened to whole pageblocks, so that partial blocks at
// either end are covered.
void alloc_node_mem_map(pglist_data* pgdat)
{
    if (!pgdat->spanned)
        return;
    unsigned long start = ALIGN_DOWN(pgdat->first_pfn, pageblock_nr_pages);
    unsigned long end = ALIGN(pgdat->first_pfn + pgdat->spanned, pageblock_nr_pages);
    unsigned long size = (end - start) * sizeof(page);
    // Raw memory is not zeroed; init_single_page clears each descriptor it sets up.
    page* map = static_cast<page*>(memblock_alloc_exact_nid_raw(size, 32, 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0));
    if (!map)
        panic("Failed to allocate %ld bytes for node %d memory map\n", long(size), 0);
    // page_array points at the node's first frame, while mem_map is shifted so that a frame number
    // indexes it directly. If the array starts at frame 1024 and the node at 1500, both page_array
    // and mem_map + 1500 are map + 476.
    pgdat->page_array = map + (pgdat->first_pfn - start);
    mem_map = map - start;
    // An exclusive bound, whereas highest_memmap_pfn is the last frame itself.
    max_mapnr = end;
    highest_memmap_pfn = end ? end - 1 : 0;
}

void setup_usemap(zone* z)
{
    // Counts the blocks the zone touches, including the part of the first block before the zone
    // starts. With 1024-page blocks, a start 512 pages into a block and a span of 262144 touch 257
    // blocks.
    unsigned long usemapsize = ALIGN((z->first_pfn & (pageblock_nr_pages - 1)) + z->spanned,
                                     pageblock_nr_pages) >> pageblock_order;
    // Four bits per block, rounded up to 32-bit words and given in bytes: 257 blocks need 1028
    // bits, rounded to 1056, or 132 bytes.
    usemapsize = ALIGN(usemapsize * 4, 32ul) / 8;
    z->pageblock_bits = nullptr;
    if (!usemapsize)
        return;
    z->pageblock_bits = static_cast<unsigned long*>(memblock_alloc(usemapsize, 32));
    if (!z->pageblock_bits)
        panic("Failed to allocate %ld bytes for zone %s pageblock flags on node %d\n", long(usemapsize), z->name, 0);
}

void init_currently_empty_zone(zone* z, unsigned long start_pfn)
{
    pglist_data* pgdat = z->node;
    // zone_count ends as the highest initialized index plus one, so an empty zone below it is
    // still counted.
    int idx = zone_idx(z) + 1;
    if (idx > pgdat->zone_count)
        pgdat->zone_count = idx;
    z->first_pfn = start_pfn;
    for (auto& area : z->free_lists) {
        for (auto& l : area.free_list)
            INIT_LIST_HEAD(&l);
        area.block_count = 0;
    }
    z->initialized = 1;
}

// Indexed by zone number, so the order must match ZONE_NORMAL and the Movable zone after it.
const char* const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};

}  // namespace

unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn)
{
    return __absent_pages_in_range(start_pfn, end_pfn);
}

void set_dma_reserve(unsigned long new_dma_reserve) { dma_reserve = new_dma_reserve; }
unsigned long node_map_pfn_alignment() { return 0; }

// The order matters: the Movable start decides the extents, the extents size the page array, and
// the descriptors are filled last.
void free_area_init(unsigned long* max_zone_pfn)
{
    dma_zone_bits = 30;
    pglist_data* pgdat = &contig_page_data;
    unsigned long start_pfn = PFN_DOWN(memblock_start_of_DRAM());
    arch_zone_lowest_possible_pfn = start_pfn;
    // A limit below the start of memory yields an empty Normal zone, not a negative span.
    arch_zone_highest_possible_pfn = max(max_zone_pfn[ZONE_NORMAL], start_pfn);
    movable_zone = arch_zone_highest_possible_pfn > start_pfn ? ZONE_NORMAL : -1;

    unsigned long node_start, node_end;
    get_pfn_range_for_nid(&node_start, &node_end);
    find_zone_movable_pfn(arch_zone_lowest_possible_pfn, arch_zone_highest_possible_pfn, node_end);

    pr_info("Zone ranges:\n");
    if (arch_zone_lowest_possible_pfn == arch_zone_highest_possible_pfn)
        pr_info("  %-8s empty\n", zone_names[ZONE_NORMAL]);
    else
        pr_info("  %-8s [mem %#018Lx-%#018Lx]\n", zone_names[ZONE_NORMAL],
                (unsigned long long)PFN_PHYS(arch_zone_lowest_possible_pfn),
                (unsigned long long)PFN_PHYS(arch_zone_highest_possible_pfn) - 1);
    pr_info("Movable zone start for each node\n");
    if (zone_movable_pfn)
        pr_info("  Node %d: %#018Lx\n", 0, (unsigned long long)PFN_PHYS(zone_movable_pfn));
    pr_info("Early memory node ranges\n");
    {
        int i = -1;
        unsigned long s, e;
        for (__next_mem_pfn_range(&i, 0, &s, &e, nullptr); i >= 0; __next_mem_pfn_range(&i, 0, &s, &e, nullptr))
            pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", 0, (unsigned long long)PFN_PHYS(s),
                    (unsigned long long)PFN_PHYS(e) - 1);
    }

    // zone_count is still 0 on a first run; the warning catches a second set-up of the node.
    WARN_ON(pgdat->zone_count);
    pgdat->id = 0;
    pgdat->first_pfn = node_start;
    if (node_start == node_end)
        pr_info("Initmem setup node %d as memoryless\n", 0);
    else
        pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", 0, (unsigned long long)PFN_PHYS(node_start),
                (unsigned long long)PFN_PHYS(node_end) - 1);

    // Zone extents.
    unsigned long totalpages = 0, realtotal = 0;
    for (int j = 0; j < MAX_NR_ZONES; ++j) {
        zone* z = &pgdat->zones[j];
        unsigned long zs, ze;
        if (j == ZONE_NORMAL) {
            zs = clamp(arch_zone_lowest_possible_pfn, node_start, node_end);
            ze = clamp(arch_zone_highest_possible_pfn, node_start, node_end);
            // Normal stops where Movable begins. With memory at [0, 262144) and a Movable start of
            // 201728, Normal spans 201728 pages and Movable 60416.
            if (zone_movable_pfn && zone_movable_pfn < ze)
                ze = max(zs, zone_movable_pfn);
        } else if (zone_movable_pfn) {
            zs = zone_movable_pfn;
            ze = min(node_end, arch_zone_highest_possible_pfn);
            if (ze < zs)
                ze = zs;
        } else {
            zs = ze = 0;
        }
        z->spanned = ze - zs;
        z->first_pfn = z->spanned ? zs : 0;
        // Spanned counts holes, present does not.
        z->present = z->spanned - __absent_pages_in_range(zs, ze);
        totalpages += z->spanned;
        realtotal += z->present;
    }
    pgdat->spanned = totalpages;
    pgdat->present = realtotal;
    // A Normal limit below the end of memory leaves frames outside the zones. The span is widened
    // so that the page array covers them too: for memory at [0, 1000) and a limit of 800, it goes
    // from 800 to 1000.
    if (pgdat->spanned && pgdat->first_pfn + totalpages < node_end)
        pgdat->spanned = node_end - node_start;

    alloc_node_mem_map(pgdat);

    for (int j = 0; j < MAX_NR_ZONES; ++j) {
        zone* z = &pgdat->zones[j];
        unsigned long size = z->spanned;
        unsigned long freesize = z->present;
        // Estimates the cost of the zone's descriptors from its span, holes included. At 32 bytes
        // each, 262144 frames take 2048 pages of 4 KiB.
        unsigned long memmap_pages = PAGE_ALIGN(size * sizeof(page)) >> PAGE_SHIFT;
        if (freesize >= memmap_pages)
            freesize -= memmap_pages;
        else if (memmap_pages)
            pr_warn("  %s zone: %lu memmap pages exceeds freesize %lu\n", zone_names[j], memmap_pages, freesize);
        if (j == ZONE_NORMAL && freesize > dma_reserve)
            freesize -= dma_reserve;
        nr_kernel_pages += freesize;
        nr_all_pages += freesize;
        z->name = zone_names[j];
        z->node = pgdat;
        atomic_set(&z->managed, int(freesize));
        spin_lock_init(&z->lock);
        zone_pcp_init(z);
        // An empty zone has its name, node, lock and per-CPU state by now, but gets no pageblock
        // bitmap or free lists.
        if (!size)
            continue;
        setup_usemap(z);
        init_currently_empty_zone(z, z->first_pfn);
    }
    // Needs the page array and the zones' extents and pageblock bitmaps in place.
    memmap_init();
}

// ---- Command-line options --------------------------------------------------------

int cmdline_parse_kernelcore(char* p)
{
    if (p && !strcmp(p, "mirror")) {
        mirrored_kernelcore = true;
        return 0;
    }
    return parse_core(p, &required_kernelcore, &required_kernelcore_percent);
}

int cmdline_parse_movablecore(char* p) { return parse_core(p, &required_movablecore, &required_movablecore_percent); }

int early_init_on_alloc(char* buf)
{
    if (!buf)
        return -EINVAL;
    return kstrtobool(buf, &early_init_on_alloc_value);
}

int early_init_on_free(char* buf)
{
    if (!buf)
        return -EINVAL;
    return kstrtobool(buf, &early_init_on_free_value);
}

// Read in the early pass: the zones are laid out, and the switches decided,
// before the main pass runs.
early_param("kernelcore", cmdline_parse_kernelcore);
early_param("movablecore", cmdline_parse_movablecore);
early_param("init_on_alloc", early_init_on_alloc);
early_param("init_on_free", early_init_on_free);

// ---- Start-up --------------------------------------------------------------


namespace {

// Reads the free-page counter, so it makes sense only after mem_init. The shifts turn pages into
// KiB.
void mem_init_print_info()
{
    kernel_image_sizes s;
    arch_kernel_image_sizes(&s);
    unsigned long physpages = contig_page_data.present;
    pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
            "%luK reserved, %luK cma-reserved)\n",
            global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10),
            s.code >> 10, s.rwdata >> 10, s.rodata >> 10, s.init >> 10, s.bss >> 10,
            (physpages - totalram_pages()) << (PAGE_SHIFT - 10), 0ul);
}

void mem_debugging_and_hardening_init()
{
    // The options can only turn a switch on; a false value leaves the existing setting alone.
    if (early_init_on_alloc_value)
        init_on_alloc = true;
    if (early_init_on_free_value) {
        init_on_free = true;
        page_checks_enabled = true;
    }
    // Tests the final switch and not the option, so a setting that was already on enables the page
    // checks as well.
    if (init_on_alloc)
        page_checks_enabled = true;
    pr_info("mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "off", init_on_alloc ? "on" : "off",
            init_on_free ? "on" : "off");
    if (init_on_free)
        pr_info("mem auto-init: clearing system memory may take some time...\n");
}

}  // namespace

// The switches are settled before mem_init hands memory to the page allocator; slab then draws its
// pages from there, and vmalloc comes after slab.
void mm_core_init()
{
    build_all_zonelists(nullptr);
    page_alloc_init_cpuhp();
    mem_debugging_and_hardening_init();
    mem_init();
    mem_init_print_info();
    swap_setup();
    kmem_cache_init();
    pgtable_cache_init();
    vmalloc_init();
    mm_cache_init();
}

// The LRU settings, then the node's reclaim thread.
int kswapd_init()
{
    swap_setup();
    kswapd_run(0);
    return 0;
}
device_initcall(kswapd_init);

// ---- Large boot hash tables ---------------------------------------------------

void* alloc_large_system_hash(const char* tablename, unsigned long bucketsize, unsigned long numentries, int scale,
                              int flags, unsigned int* hash_shift, unsigned int* hash_mask, unsigned long low_limit,
                              unsigned long high_limit)
{
    // With no count given, sizes the table at one bucket per 2^scale bytes of kernel memory. With
    // 4 KiB pages, 200000 kernel pages and a scale of 14, 200192 >> 2 gives 50048, which becomes
    // 65536 below.
    if (!numentries) {
        numentries = ALIGN(nr_kernel_pages, 256ul);
        if (scale > int(PAGE_SHIFT))
            numentries >>= (scale - int(PAGE_SHIFT));
        else
            numentries <<= (int(PAGE_SHIFT) - scale);
        // A small machine still gets about a page's worth of buckets.
        if (numentries * bucketsize < PAGE_SIZE)
            numentries = PAGE_SIZE / bucketsize;
    }
    numentries = roundup_pow_of_two(numentries);
    u64 max = high_limit;
    // With no limit from the caller, the table may take at most a sixteenth of memory.
    if (!max)
        max = (u64(nr_all_pages) << PAGE_SHIFT) / 16 / bucketsize;
    max = min(max, u64(1) << 31);
    if (numentries < low_limit)
        numentries = low_limit;
    if (numentries > max)
        numentries = unsigned(max);
    // Rounds down, so a limit that is not a power of two still yields one: 100000 entries become
    // 65536.
    unsigned log2qty = unsigned(ilog2(numentries));
    void* table;
    unsigned long size;
    bool virt = false;
    gfp_t gfp = (flags & HASH_ZERO) ? GFP_ATOMIC | __GFP_ZERO : GFP_ATOMIC;
    // Each failed attempt halves the table until it fits or is down to a page. log2qty drops only
    // after a failure, so on success it matches size.
    do {
        virt = false;
        size = bucketsize << log2qty;
        if (flags & HASH_EARLY) {
            table = (flags & HASH_ZERO) ? memblock_alloc(size, 32) : memblock_alloc_raw(size, 32);
        } else if (PAGE_ALIGN(size) > (PAGE_SIZE << MAX_ORDER)) {
            // Larger than the page allocator's biggest block, so the table is only virtually
            // contiguous.
            table = vmalloc(size);
            if (table && (flags & HASH_ZERO))
                memset(table, 0, size);
            virt = true;
        } else {
            table = alloc_pages_exact(size, gfp);
        }
    } while (!table && size > PAGE_SIZE && --log2qty);
    if (!table)
        panic("Failed to allocate %s hash table\n", tablename);
    int order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename, long(1ul << log2qty), order, size,
            virt ? "vmalloc" : "linear");
    // Callers must index with these values and not with the count they asked for, since limits or
    // failed attempts may have changed it. For 65536 buckets the shift is 16 and the mask 0xffff.
    if (hash_shift)
        *hash_shift = log2qty;
    if (hash_mask)
        *hash_mask = (1u << log2qty) - 1;
    return table;
}

// /sys/kernel/mm, the directory of memory management's controls.
kobject* mm_kobj;

// Runs at the postcore level so that the directory exists before later initcalls add to it;
// mm_kobj is null until then and stays null on failure.
int mm_sysfs_init()
{
    mm_kobj = kobject_create_and_add("mm", kernel_kobj);
    return mm_kobj ? 0 : -ENOMEM;
}
postcore_initcall(mm_sysfs_init);

}  // namespace orvek
