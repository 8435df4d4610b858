// What the page allocator asks of page reclaim, compaction and the
// out-of-memory killer.
//
// TODO(interim): reclaim, compaction and the OOM killer come with their own
// subsystems; until then every call answers "no progress".
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/mmzone.h>
#include <orvek/mutex.h>

namespace orvek {

// Compaction priorities (lower is heavier) and results.
enum : int { COMPACT_PRIO_SYNC_FULL = 0, COMPACT_PRIO_SYNC_LIGHT = 1, COMPACT_PRIO_ASYNC = 2 };
enum : int { COMPACT_SKIPPED = 1, COMPACT_DEFERRED = 2, COMPACT_SUCCESS = 8 };

ORVEK_C_BEGIN
// Reclaim: pages reclaimed (0: no progress).
unsigned long try_to_free_pages(zonelist* zl, int order, gfp_t gfp, void* nodemask);
void wakeup_kswapd(zone* z, gfp_t gfp, int order, int highest_zoneidx);
unsigned long zone_reclaimable_pages(zone* z);
bool node_dirty_ok(pglist_data* pgdat);
// Flushes a CPU's batches of folios waiting to join the LRU lists.
void lru_add_drain_cpu(int cpu);
// Compaction: a result; a captured block goes to *capture.
int try_to_compact_pages(gfp_t gfp, unsigned int order, unsigned int alloc_flags, void* ac, int prio,
                         page** capture);
bool compaction_zonelist_suitable(void* ac, int order, int alloc_flags);
void compaction_defer_reset(zone* z, int order, bool alloc_success);
// The OOM killer: true when a task was chosen to free memory.
bool out_of_memory(zonelist* zl, void* nodemask, gfp_t gfp, int order);
bool tsk_is_oom_victim(task_struct* task);
extern mutex oom_lock;
ORVEK_C_END

}  // namespace orvek
