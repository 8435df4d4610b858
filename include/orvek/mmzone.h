// Physical memory as the page allocator sees it: one record per frame, one
// node with two zones, buddy free lists per order and migratetype, per-CPU
// page lists and pageblock migratetypes.
#pragma once

#include <orvek/atomic.h>
#include <orvek/bitops.h>
#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>
#include <orvek/wait.h>

namespace orvek {

constexpr unsigned MEM_PAGE_SHIFT = 12;
constexpr unsigned MAX_ORDER = 11;          // largest block: 2^11 frames
constexpr unsigned NR_PAGE_ORDERS = MAX_ORDER + 1;
constexpr unsigned pageblock_order = 11;
constexpr unsigned long pageblock_nr_pages = 1ul << pageblock_order;
constexpr unsigned PAGE_ALLOC_COSTLY_ORDER = 3;

// Migratetypes.
enum : int {
    MIGRATE_UNMOVABLE = 0,
    MIGRATE_MOVABLE = 1,
    MIGRATE_RECLAIMABLE = 2,
    MIGRATE_PCPTYPES = 3,
    MIGRATE_HIGHATOMIC = 3,
    MIGRATE_TYPES = 4,
};
extern const char* const migratetype_names[MIGRATE_TYPES];

// Zones.
enum : int { ZONE_NORMAL = 0, ZONE_MOVABLE = 1, MAX_NR_ZONES = 2 };

// Page flag bits (bits 0-21); bit 31 is the zone index.
enum : unsigned {
    PG_locked, PG_writeback, PG_referenced, PG_uptodate, PG_dirty, PG_lru, PG_head, PG_waiters,
    PG_active, PG_workingset, PG_error, PG_slab, PG_owner_priv_1, PG_arch_1, PG_reserved,
    PG_private, PG_private_2, PG_mappedtodisk, PG_reclaim, PG_swapbacked, PG_unevictable,
    PG_mlocked, NR_PAGEFLAGS,
};
extern const char* const pageflag_names[NR_PAGEFLAGS];
constexpr unsigned long PAGE_FLAGS_MASK = (1ul << NR_PAGEFLAGS) - 1;   // bits 0-21
constexpr unsigned long PAGE_LRU_STATE_MASK = 0x7c000000ul;           // bits 26-30
constexpr unsigned long PAGE_LRU_GEN_MASK = 0x70000000ul;             // bits 28-30
constexpr unsigned ZONE_FLAG_SHIFT = 31;
constexpr unsigned long PAGE_FLAGS_CHECK_AT_FREE =
    (1ul << PG_locked) | (1ul << PG_writeback) | (1ul << PG_lru) | (1ul << PG_active) | (1ul << PG_slab) |
    (1ul << PG_reserved) | (1ul << PG_private) | (1ul << PG_private_2) | (1ul << PG_unevictable) |
    (1ul << PG_mlocked) | PAGE_LRU_GEN_MASK;
constexpr unsigned long PAGE_FLAGS_CHECK_AT_PREP = PAGE_FLAGS_MASK | PAGE_LRU_STATE_MASK;

// Page types, stored inverted in page_type (a set type clears its bit).
constexpr unsigned PAGE_TYPE_BASE = 0xf0000000u;
constexpr unsigned PG_buddy = 0x80, PG_offline = 0x100, PG_table = 0x200, PG_guard = 0x400,
                   PG_hugetlb = 0x800;
constexpr unsigned long TAIL_MAPPING = 0x400;
constexpr unsigned long PAGE_MAPPING_ANON = 0x1, PAGE_MAPPING_MOVABLE = 0x2, PAGE_MAPPING_FLAGS = 0x3;

// One record per physical frame, eight 32-bit words.
struct page {
    unsigned long flags;
    union {
        list_head list;              // LRU, buddy free list or per-CPU list
        struct {
            unsigned long compound_head;  // tail pages: head + 1
            unsigned long list_word1;
        };
        // A page of a network page pool: 0x40 in the signature word (its
        // bit 1 still the emergency-reserve mark), the owning pool.
        struct {
            unsigned long pp_magic;
            struct page_pool* pp;
        };
    };
    void* mapping;
    union {
        unsigned long index;
        dma_addr_t dma_addr;  // a page-pool page's mapping
    };
    union {
        unsigned long private_;
        atomic_t pp_frag_count;  // a page-pool page's fragment references
    };
    union {
        atomic_t _mapcount;
        unsigned int page_type;
    };
    atomic_t _refcount;
};

// A compound block handled as one unit; its first record is the head page.
struct folio {
    page pg;
};

struct free_area {
    list_head free_list[MIGRATE_TYPES];
    unsigned long block_count;  // blocks of this order
};

constexpr unsigned NR_PCP_LISTS = MIGRATE_PCPTYPES * (PAGE_ALLOC_COSTLY_ORDER + 1);

struct per_cpu_pages {
    int count;
    int high;
    int batch;
    short free_scale;
    list_head lists[NR_PCP_LISTS];
};

enum : int { WMARK_MIN, WMARK_LOW, WMARK_HIGH, WMARK_PROMO, NR_WMARK };

// Zone counters (the first 11 names of the memory statistics).
enum zone_stat_item : int {
    NR_FREE_PAGES, NR_ZONE_INACTIVE_ANON, NR_ZONE_ACTIVE_ANON, NR_ZONE_INACTIVE_FILE,
    NR_ZONE_ACTIVE_FILE, NR_ZONE_UNEVICTABLE, NR_ZONE_WRITE_PENDING, NR_MLOCK, NR_BOUNCE,
    NR_ZSPAGES, NR_FREE_CMA_PAGES, NR_VM_ZONE_STAT_ITEMS,
};

// Zone flag bits.
enum : unsigned { ZONE_BOOSTED_WATERMARK = 0, ZONE_RECLAIM_ACTIVE = 1 };

struct pglist_data;
struct lruvec;

struct zone {
    unsigned long watermark[NR_WMARK];
    unsigned long watermark_boost;
    unsigned long reserved_highatomic;  // changed under lock; read without it as an estimate
    long lowmem_reserve[MAX_NR_ZONES];
    pglist_data* node;
    per_cpu_pages* pcp;
    void* pcp_stats;
    int pcp_high;
    int pcp_batch;
    unsigned long* pageblock_bits;
    unsigned long first_pfn;
    atomic_t managed;
    unsigned long spanned;
    unsigned long present;
    const char* name;
    int initialized;
    // Guards the buddy free lists (free_lists), moves of free blocks between
    // migrate types, and the changes of reserved_highatomic.
    spinlock_t lock;
    free_area free_lists[NR_PAGE_ORDERS];  // under lock
    unsigned long flags;
    unsigned long percpu_drift_mark;
    // Compaction state (used by the compaction scanners).
    unsigned long cached_free_pfn;
    unsigned long cached_migrate_pfn[2];
    unsigned long initial_migrate_pfn;
    unsigned long initial_free_pfn;
    unsigned int defer_considered;
    unsigned int defer_shift;
    int defer_order_failed;
    bool skip_flush_pending;
    bool contiguous;
    atomic_t stat[NR_VM_ZONE_STAT_ITEMS];
};

struct zoneref {
    zone* zone_;
    int zone_idx;
};

struct zonelist {
    zoneref _zonerefs[MAX_NR_ZONES + 1];
};

constexpr int NR_VM_NODE_STAT_ITEMS = 40;

// LRU list indices: 2 x file-backed + active, and the unevictable list.
enum lru_list : int {
    LRU_INACTIVE_ANON = 0, LRU_ACTIVE_ANON = 1, LRU_INACTIVE_FILE = 2, LRU_ACTIVE_FILE = 3,
    LRU_UNEVICTABLE = 4, NR_LRU_LISTS = 5,
};
constexpr unsigned LRUVEC_NODE_CONGESTED = 1;
// Node flag bits (`flags`), set by the reclaim thread's passes: it met
// dirty file folios no flusher had queued (so it may write them itself), or
// only folios already under writeback.
enum : unsigned { PGDAT_DIRTY = 0, PGDAT_WRITEBACK = 1 };

// The multi-generational LRU (mm/lru_gen.cpp). Each type (anon 0, file 1)
// keeps two to four generations, numbered by sequence modulo MAX_NR_GENS;
// within one, folios read often through descriptors sit in higher tiers.
constexpr unsigned MAX_NR_GENS = 4;
constexpr unsigned MIN_NR_GENS = 2;
constexpr unsigned MAX_NR_TIERS = 4;
constexpr unsigned ANON_AND_FILE = 2;
constexpr unsigned long MIN_LRU_BATCH = 32;
constexpr unsigned long MAX_LRU_BATCH = 2048;
constexpr unsigned LRU_GEN_PGOFF = 28;  // generation + 1, 0: on no generation list
constexpr unsigned LRU_REFS_PGOFF = 26; // accesses beyond the first two, up to 3
constexpr unsigned long LRU_REFS_MASK = 3ul << LRU_REFS_PGOFF;
constexpr unsigned NR_HIST_GENS = 1;
constexpr unsigned NR_MM_STATS = 6;

// The generation record of a lruvec; guarded by its lru_lock, except the
// window counters, which are atomic.
struct lru_gen_folio {
    unsigned long max_seq;
    unsigned long min_seq[ANON_AND_FILE];
    unsigned long timestamps[MAX_NR_GENS];
    list_head folios[MAX_NR_GENS][ANON_AND_FILE][MAX_NR_ZONES];
    long nr_pages[MAX_NR_GENS][ANON_AND_FILE][MAX_NR_ZONES];  // may dip below 0; read clamped
    unsigned long avg_refaulted[ANON_AND_FILE][MAX_NR_TIERS];
    unsigned long avg_total[ANON_AND_FILE][MAX_NR_TIERS];
    unsigned long protected_[NR_HIST_GENS][ANON_AND_FILE][MAX_NR_TIERS - 1];
    atomic_t evicted[NR_HIST_GENS][ANON_AND_FILE][MAX_NR_TIERS];
    atomic_t refaulted[NR_HIST_GENS][ANON_AND_FILE][MAX_NR_TIERS];
    bool enabled;
};

// Where the aging's walk of address spaces stands. Nothing walks page
// tables on this build, so the filters and statistics stay empty.
struct lru_gen_mm_state {
    unsigned long seq;
    list_head* head;
    list_head* tail;
    unsigned long* filters[2];
    unsigned long stats[NR_HIST_GENS][NR_MM_STATS];
};

// A reclaimer's record of generation changes made by look-around without
// the lruvec lock, applied under it later.
struct lru_gen_mm_walk {
    lruvec* lv;
    unsigned long seq;
    unsigned long next_addr;
    int nr_pages[MAX_NR_GENS][ANON_AND_FILE][MAX_NR_ZONES];
    int mm_stats[NR_MM_STATS];
    int batched;
    bool can_swap;
    bool force_scan;
};

// The node's LRU lists with their lock, the reclaim costs of each type and
// the working-set clock.
struct lruvec {
    list_head lists[NR_LRU_LISTS];  // under lru_lock
    // Guards lists, the generations' lists, counts and sequences in lrugen,
    // and the reclaim costs.
    spinlock_t lru_lock;
    unsigned long anon_cost;  // under lru_lock; read without it by the scan balance
    unsigned long file_cost;  // under lru_lock; read without it by the scan balance
    atomic_t nonresident_age;
    unsigned long refaults[2];  // reclaim's snapshot, written by the reclaimer at the end of a pass
    unsigned long flags;        // LRUVEC_* bits, changed atomically
    lru_gen_folio lrugen;       // lists, counts and sequences under lru_lock; READ_ONCE readers
    lru_gen_mm_state mm_state;  // the aging's own, written without lru_lock (seq with WRITE_ONCE)
};

struct pglist_data {
    zone zones[MAX_NR_ZONES];
    zonelist node_zonelists[1];  // the one zonelist (`zonelist` is its type)
    int zone_count;
    page* page_array;
    unsigned long first_pfn;
    unsigned long present;
    unsigned long spanned;
    int id;
    int kswapd_failures;   // reclaim thread's consecutive failures; 16 or more: hopeless
    // The reclaim thread (mm/vmscan_kswapd.cpp) and the throttled
    // reclaimers (mm/vmscan_direct.cpp). The requests are single words that
    // allocators store from any context.
    waitqueue_head kswapd_wait;      // kswapd sleeps here
    waitqueue_head pfmemalloc_wait;  // direct reclaimers held back while the reserve is low
    waitqueue_head reclaim_wait[4];  // throttled reclaimers, by reason
    task_struct* kswapd;             // the thread, or none
    int kswapd_order;                // largest order asked since kswapd last read it
    int kswapd_highest_zoneidx;      // highest zone asked, MAX_NR_ZONES for no request
    atomic_t nr_writeback_throttled; // tasks throttled on writeback
    unsigned long nr_reclaim_start;  // "nr_throttled_written" when the first of them began
    unsigned long flags;   // PGDAT_* bits
    unsigned long reserve_pages;
    atomic_t vm_stat[NR_VM_NODE_STAT_ITEMS];
    lruvec __lruvec;
    lru_gen_mm_walk mm_walk;  // kswapd's
};

ORVEK_C_BEGIN
extern pglist_data contig_page_data;
extern page* mem_map;
extern unsigned long max_mapnr;
extern atomic_t _totalram_pages;
extern int movable_zone;
extern bool init_on_alloc;
extern bool init_on_free;
extern unsigned long totalreserve_pages;
extern unsigned long nr_kernel_pages, nr_all_pages;
ORVEK_C_END

// Frame and record translation.
inline bool pfn_valid(unsigned long pfn) { return pfn < max_mapnr; }
inline page* pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
inline unsigned long page_to_pfn(const page* p) { return static_cast<unsigned long>(p - mem_map); }
inline int page_zonenum(const page* p) { return int(p->flags >> ZONE_FLAG_SHIFT); }
inline zone* page_zone(const page* p) { return &contig_page_data.zones[page_zonenum(p)]; }
inline int zone_idx(const zone* z) { return int(z - contig_page_data.zones); }

inline bool PageBuddy(const page* p) { return (p->page_type & (PAGE_TYPE_BASE | PG_buddy)) == PAGE_TYPE_BASE; }
inline bool page_flag(const page* p, unsigned bit) { return p->flags & (1ul << bit); }
inline void set_page_flag(page* p, unsigned bit) { p->flags |= 1ul << bit; }
inline void clear_page_flag(page* p, unsigned bit) { p->flags &= ~(1ul << bit); }
inline bool PageReserved(const page* p) { return page_flag(p, PG_reserved); }
inline bool PageHead(const page* p) { return page_flag(p, PG_head); }
inline bool PageTail(const page* p) { return p->compound_head & 1; }
inline page* compound_head(page* p)
{
    return PageTail(p) ? reinterpret_cast<page*>(p->compound_head - 1) : p;
}
// The folio a page belongs to: its compound head.
inline folio* page_folio(page* p) { return reinterpret_cast<folio*>(compound_head(p)); }
inline int page_count(const page* p) { return atomic_read(&p->_refcount); }
inline void set_page_count(page* p, int v) { atomic_set(&p->_refcount, v); }
inline void get_page(page* p) { atomic_inc(&compound_head(p)->_refcount); }
inline bool page_is_pfmemalloc(const page* p) { return p->compound_head == 2; }
// Order of a compound block (0 for a page without "head").
inline unsigned compound_order(const page* p) { return PageHead(p) ? unsigned(p[1].flags & 0xff) : 0; }

inline unsigned long zone_managed_pages(const zone* z) { return unsigned(atomic_read(&z->managed)); }
inline bool populated_zone(const zone* z) { return z->present != 0; }
inline unsigned long zone_end_pfn(const zone* z) { return z->first_pfn + z->spanned; }
inline bool zone_spans_pfn(const zone* z, unsigned long pfn)
{
    return z->first_pfn <= pfn && pfn < zone_end_pfn(z);
}
inline unsigned long wmark_pages(const zone* z, int i) { return z->watermark[i] + z->watermark_boost; }
inline unsigned long min_wmark_pages(const zone* z) { return wmark_pages(z, WMARK_MIN); }
inline unsigned long low_wmark_pages(const zone* z) { return wmark_pages(z, WMARK_LOW); }
inline unsigned long high_wmark_pages(const zone* z) { return wmark_pages(z, WMARK_HIGH); }
inline unsigned long totalram_pages() { return unsigned(atomic_read(&_totalram_pages)); }

// Node and zone walkers.
inline pglist_data* first_online_pgdat() { return &contig_page_data; }
inline pglist_data* next_online_pgdat(pglist_data*) { return nullptr; }
zone* next_zone(zone* z);
zoneref* __next_zones_zonelist(zoneref* z, int highest_zoneidx, void* nodes);

// Pageblock bits.
constexpr unsigned long MIGRATETYPE_MASK = 0x7;
constexpr unsigned PB_migrate_skip = 3;
unsigned long get_pfnblock_flags_mask(const page* p, unsigned long pfn, unsigned long mask);
void set_pfnblock_flags_mask(page* p, unsigned long flags, unsigned long pfn, unsigned long mask);
void set_pageblock_migratetype(page* p, int migratetype);
inline int get_pageblock_migratetype(const page* p)
{
    return int(get_pfnblock_flags_mask(p, page_to_pfn(p), MIGRATETYPE_MASK));
}
extern bool page_group_by_mobility_disabled;
page* __pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, zone* z);

// Zone counters (zone and global sums).
ORVEK_C_BEGIN
extern atomic_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
ORVEK_C_END
inline void mod_zone_page_state(zone* z, zone_stat_item item, long delta)
{
    atomic_add(int(delta), &z->stat[item]);
    atomic_add(int(delta), &vm_zone_stat[item]);
}
inline unsigned long zone_page_state(const zone* z, zone_stat_item item)
{
    int v = atomic_read(&z->stat[item]);
    return v < 0 ? 0 : unsigned(v);
}
inline unsigned long global_zone_page_state(zone_stat_item item)
{
    int v = atomic_read(&vm_zone_stat[item]);
    return v < 0 ? 0 : unsigned(v);
}

}  // namespace orvek
