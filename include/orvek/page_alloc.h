// The page allocator: blocks of 2^order contiguous 4,096-byte frames.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/mmzone.h>
#include <orvek/types.h>

namespace orvek {

struct page_frag_cache {
    void* base;             // the current block, or null
    u16 offset;
    u16 size;
    unsigned int ref_bias;  // references the cache itself holds on the block
    bool pfmemalloc;
};

ORVEK_C_BEGIN
page* __alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid, void* nodemask);
folio* __folio_alloc(gfp_t gfp, unsigned int order, int preferred_nid, void* nodemask);
// 2^order contiguous pages (zeroed with __GFP_ZERO) by kernel address, or 0.
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp);
// Address 0 is ignored.
void free_pages(unsigned long addr, unsigned int order);
void __free_pages(page* p, unsigned int order);
void free_unref_page(page* p, unsigned int order);
void free_unref_page_list(list_head* list);
void destroy_large_folio(folio* f);
void* alloc_pages_exact(size_t size, gfp_t gfp);
void* alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp);
void free_pages_exact(void* virt, size_t size);
void free_contig_range(unsigned long pfn, unsigned long nr_pages);
unsigned long __alloc_pages_bulk(gfp_t gfp, int preferred_nid, void* nodemask, int nr_pages,
                                 list_head* page_list, page** page_array);
void split_page(page* p, unsigned int order);
bool is_free_buddy_page(page* p);
int __isolate_free_page(page* p, unsigned int order);
void* page_frag_alloc_align(page_frag_cache* nc, unsigned int fragsz, gfp_t gfp, unsigned int align_mask);
void page_frag_free(void* addr);
void __page_frag_cache_drain(page* p, unsigned int count);
void drain_local_pages(zone* z);
void drain_all_pages(zone* z);
void __drain_all_pages(zone* z, bool force_all_cpus);
bool gfp_pfmemalloc_allowed(gfp_t gfp);
void warn_alloc(gfp_t gfp, void* nodemask, const char* fmt, ...) __printf(3, 4);
void prep_compound_page(page* p, unsigned int order);
void adjust_managed_page_count(page* p, long count);
unsigned long free_reserved_area(void* start, void* end, int poison, const char* s);
void __free_pages_core(page* p, unsigned int order);
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end);
void setup_per_cpu_pageset();
void build_all_zonelists(pglist_data* pgdat);
void page_alloc_init_cpuhp();
int page_alloc_cpu_online(unsigned int cpu);
int page_alloc_cpu_dead(unsigned int cpu);
void page_alloc_init_late();
// Registers the page allocator's tunables under "vm".
void page_alloc_sysctl_init();
// Drains every zone through the allocator and frees it all again; 0 when
// every free page was handed out and the free areas came back the same.
int page_alloc_selftest();
void set_pageblock_order();
void set_zone_contiguous(zone* z);

void zone_pcp_init(zone* z);
void zone_set_pageset_high_and_batch(zone* z, int cpu_online);

// Watermarks.
bool zone_watermark_ok_safe(zone* z, unsigned int order, unsigned long mark, int highest_zoneidx);
void setup_per_zone_wmarks();
void calculate_min_free_kbytes();
void setup_per_zone_lowmem_reserve();
int init_per_zone_wmark_min();
unsigned long nr_free_buffer_pages();
void zone_pcp_update(zone* z, int cpu_online);

extern int min_free_kbytes;
extern int user_free_kbytes;
extern int watermark_boost_factor;
extern int watermark_scale_factor;
extern int percpu_pagelist_high_fraction;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES];
extern gfp_t gfp_allowed_mask;
// Turns on the free and allocation checks of page records.
extern bool page_checks_enabled;
ORVEK_C_END

constexpr gfp_t GFP_BOOT_MASK = __GFP_BITS_MASK & ~(__GFP_RECLAIM | __GFP_IO | __GFP_FS);

inline page* alloc_pages(gfp_t gfp, unsigned int order) { return __alloc_pages(gfp, order, 0, nullptr); }
inline page* alloc_page(gfp_t gfp) { return alloc_pages(gfp, 0); }
inline folio* folio_alloc(gfp_t gfp, unsigned int order) { return __folio_alloc(gfp, order, 0, nullptr); }
inline void free_page(unsigned long addr) { free_pages(addr, 0); }
inline void __free_page(page* p) { __free_pages(p, 0); }
inline void* page_frag_alloc(page_frag_cache* nc, unsigned int fragsz, gfp_t gfp)
{
    return page_frag_alloc_align(nc, fragsz, gfp, ~0u);
}

}  // namespace orvek
