// What the page allocator and the other memory users ask of page reclaim:
// taking folios off the LRU lists and putting them back, detaching clean
// page-cache folios, freeing a list of isolated folios, direct reclaim in
// the allocating task and the wake-ups of the reclaim thread kswapd.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/mmzone.h>

namespace orvek {

struct address_space;
struct folio;
struct folio_batch;
struct list_head;
struct task_struct;

// What a reclaimer is credited with when others (the slab allocator) free
// pages on its behalf; attached to the task by set_task_reclaim_state.
struct lru_gen_mm_walk;
struct reclaim_state {
    unsigned long reclaimed;
    lru_gen_mm_walk* mm_walk;  // the generation LRU's batch of look-around moves, or none
};

ORVEK_C_BEGIN
// Takes a folio off its LRU list with an extra reference: false when it was
// not on a list (someone else holds it isolated).
bool folio_isolate_lru(folio* f);
// Returns an isolated folio to the LRU and drops the isolation reference.
void folio_putback_lru(folio* f);
// Frees what it can of a list of isolated folios and puts the rest back;
// the pages reclaimed.
unsigned long reclaim_pages(list_head* folio_list);
// Detaches a locked, clean folio nobody else references from its mapping:
// the folio's page count (its reference count is 1 again), or 0.
long remove_mapping(address_space* mapping, folio* f);
// With the mapping's index lock taken here: 1 if the folio was detached and
// left frozen at zero references, else 0. The folio is locked.
int __remove_mapping(address_space* mapping, folio* f, bool reclaimed, void* target);
// Moves the batch's folios that became evictable off the unevictable list.
void check_move_unevictable_folios(folio_batch* fbatch);
void set_task_reclaim_state(task_struct* task, reclaim_state* rs);
// Direct reclaim for an allocation that found no free page: the pages
// reclaimed; 1 without reclaiming when a fatal signal ended a throttle wait
// or compaction can go ahead instead; 0 for no progress.
unsigned long try_to_free_pages(zonelist* zl, int order, gfp_t gfp, void* nodemask);
// Records a request for kswapd to bring zones up to highest_zoneidx to their
// high watermark at the order, and wakes it when that is needed. Any
// context.
void wakeup_kswapd(zone* z, gfp_t gfp, int order, int highest_zoneidx);
// Starts the node's kswapd at boot (a failure then is fatal); stops it.
void kswapd_run(int nid);
void kswapd_stop(int nid);
// Boot: the LRU settings, then the node's kswapd.
int kswapd_init();
// The zone's file LRU pages, or its free pages when it has none.
unsigned long zone_reclaimable_pages(zone* z);
bool node_dirty_ok(pglist_data* pgdat);
// Flushes a CPU's batches of folios waiting to join the LRU lists.
void lru_add_drain_cpu(int cpu);
ORVEK_C_END

}  // namespace orvek
