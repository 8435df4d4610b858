// Page reclaim's own records and steps, shared by its files (vmscan*.cpp)
// and its tests: the request of one reclaim, the outcome of freeing a list
// of isolated folios, node reclaim and the list shrinks.
#pragma once

#include <orvek/compiler.h>
#include <orvek/fs.h>
#include <orvek/gfp.h>
#include <orvek/mmzone.h>
#include <orvek/pagemap.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/types.h>

#include "internal.h"

namespace orvek {

struct folio;
struct list_head;

// The first and gentlest priority: each list is scanned size >> priority at
// a time, the priority falling to 0.
constexpr int DEF_PRIORITY = 12;

// Bits of scan_control::may_deactivate: the active list of that type may be
// aged.
constexpr unsigned DEACTIVATE_ANON = 1;
constexpr unsigned DEACTIVATE_FILE = 2;

// One reclaim request, on the requester's stack.
struct scan_control {
    unsigned long nr_to_reclaim;  // pages wanted
    void* nodemask;               // allowed nodes, or null
    unsigned long anon_cost;      // the lruvec's costs at the start of a pass
    unsigned long file_cost;
    unsigned int may_deactivate : 2;
    unsigned int force_deactivate : 1;
    unsigned int skipped_deactivate : 1;
    unsigned int may_writepage : 1;
    unsigned int may_unmap : 1;
    unsigned int may_swap : 1;
    unsigned int proactive : 1;
    unsigned int compaction_ready : 1;
    unsigned int cache_trim_mode : 1;
    unsigned int file_is_tiny : 1;
    unsigned int no_demotion : 1;
    s8 order;        // the allocation's order
    s8 priority;     // DEF_PRIORITY down to 0
    s8 reclaim_idx;  // the highest zone whose folios may be taken
    gfp_t gfp_mask;
    unsigned long nr_scanned;
    unsigned long nr_reclaimed;
    // Summed over the inactive-list shrinks of one node pass.
    struct {
        unsigned int dirty;
        unsigned int unqueued_dirty;
        unsigned int congested;
        unsigned int writeback;
        unsigned int immediate;
        unsigned int file_taken;
        unsigned int taken;
    } nr;
    struct reclaim_state reclaim_state;
};

// What one shrink_folio_list call saw.
struct reclaim_stat {
    unsigned int nr_dirty;
    unsigned int nr_unqueued_dirty;
    unsigned int nr_congested;
    unsigned int nr_writeback;
    unsigned int nr_immediate;
    unsigned int nr_pageout;
    unsigned int nr_activate[2];  // anon, file
    unsigned int nr_ref_keep;
    unsigned int nr_unmap_fail;
    unsigned int nr_lazyfree_fail;
};

// The verdict of a folio's references.
enum folio_references : int { FOLIOREF_RECLAIM, FOLIOREF_RECLAIM_CLEAN, FOLIOREF_KEEP, FOLIOREF_ACTIVATE };

// Reasons a reclaimer waits.
enum : int {
    VMSCAN_THROTTLE_WRITEBACK = 0, VMSCAN_THROTTLE_ISOLATED = 1, VMSCAN_THROTTLE_NOPROGRESS = 2,
    VMSCAN_THROTTLE_CONGESTED = 3, NR_VMSCAN_THROTTLE = 4,
};

inline bool current_is_kswapd() { return current->flags & PF_KSWAPD; }

// Whether reclaim may evict a folio: neither its mapping nor an mlock keeps
// it in memory.
inline bool folio_evictable(const folio* f)
{
    unsigned long m = reinterpret_cast<unsigned long>(f->pg.mapping);
    const address_space* mapping = (m & PAGE_MAPPING_FLAGS) ? nullptr : reinterpret_cast<const address_space*>(m);
    if (mapping && (mapping->flags & (1ul << MAPPING_UNEVICTABLE)))
        return false;
    return !page_flag(&f->pg, PG_mlocked);
}

ORVEK_C_BEGIN
// One reclaim pass over the node; reclaimed pages go to sc->nr_reclaimed.
void shrink_node(pglist_data* pgdat, scan_control* sc);
// The per-list scan targets of one pass at sc->priority, by list index.
void get_scan_count(lruvec* lv, scan_control* sc, unsigned long* nr);
// Whether the inactive list of that type is small against its active one.
bool inactive_is_low(lruvec* lv, lru_list inactive_lru);
// With the lruvec lock held: takes up to nr_to_scan pages' worth of folios
// from the tail of the list to dst; the pages taken. *nr_scanned gets every
// page looked at, skipped ones included.
unsigned long isolate_lru_folios(unsigned long nr_to_scan, lruvec* lv, list_head* dst, unsigned long* nr_scanned,
                                 scan_control* sc, lru_list lru);
// With the lruvec lock held: puts isolated folios back; the pages moved.
// Folios whose last reference went are left on the list for the caller to
// free.
unsigned int move_folios_to_lru(lruvec* lv, list_head* list);
// Frees or keeps each isolated folio of the list; the pages reclaimed. The
// survivors are left on the list, unlocked, with "lru" clear.
unsigned int shrink_folio_list(list_head* folio_list, pglist_data* pgdat, scan_control* sc, reclaim_stat* stat,
                               bool ignore_references);
// The verdict for a folio with referenced_ptes referencing mappings (-1:
// the walk was contended) of the VMA flags vm_flags, referenced_folio
// telling whether its "referenced" bit had been set. May set that bit.
folio_references folio_references_verdict(folio* f, int referenced_ptes, unsigned long vm_flags,
                                          bool referenced_folio);

// Waits a short, reason-dependent time when reclaim cannot progress: 100 ms
// on writeback, 20 ms on isolated folios, one tick otherwise. Kernel threads
// other than kswapd only yield.
void reclaim_throttle(pglist_data* pgdat, int reason);
// Wakes the reclaimers throttled on too many isolated folios.
void wake_throttle_isolated(pglist_data* pgdat);
// Writeback completion while reclaimers wait on writeback: counts the
// folio's pages and wakes them once enough were written.
void __acct_reclaim_writeback(pglist_data* pgdat, folio* f, int nr_throttled);
// Whether direct reclaimers may proceed: the normal zone's free pages are
// above half its min reserve (or the node is hopeless). When not, kswapd is
// woken for the normal zone.
bool allow_direct_reclaim(pglist_data* pgdat);
// Remembers the node's activation counts, so that the next pass sees which
// lists refaulted since.
void snapshot_refaults(pglist_data* pgdat);
// Whether some managed zone up to highest_zoneidx meets its high watermark
// (plus boost) at the order; true when none is managed.
bool pgdat_balanced(pglist_data* pgdat, int order, int highest_zoneidx);
// Whether kswapd may sleep; wakes the throttled direct reclaimers.
bool prepare_kswapd_sleep(pglist_data* pgdat, int order, int highest_zoneidx);
// The multi-generational LRU's node reclaim, and the time-to-live check
// kswapd runs before reclaiming.
void lru_gen_shrink_node(pglist_data* pgdat, scan_control* sc);
void lru_gen_age_node(pglist_data* pgdat, scan_control* sc);
ORVEK_C_END

// Runs that freed nothing before kswapd counts the node as hopeless.
constexpr int MAX_RECLAIM_RETRIES = 16;

inline void acct_reclaim_writeback(folio* f)
{
    pglist_data* pgdat = &contig_page_data;
    int nr_throttled = atomic_read(&pgdat->nr_writeback_throttled);
    if (nr_throttled)
        __acct_reclaim_writeback(pgdat, f, nr_throttled);
}

// A folio whose private data or mapping asks for a release before freeing.
inline bool folio_needs_release(folio* f)
{
    address_space* mapping = folio_mapping(f);
    return folio_test_private(f) || folio_test_private_2(f) || (mapping && mapping_release_always(mapping));
}
// A zone with pages the allocator manages.
inline bool managed_zone(const zone* z) { return zone_managed_pages(z) != 0; }

}  // namespace orvek
