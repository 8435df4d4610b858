// TODO(interim): direct reclaim, the reclaim thread, its throttling,
// compaction and the OOM killer as the page allocator and node reclaim call
// them, answering "no progress" until those subsystems exist. A throttled
// reclaimer only yields the CPU.
#include <orvek/reclaim.h>
#include <orvek/wait.h>

#include "internal.h"
#include "vmscan_internal.h"

namespace orvek {

mutex oom_lock;

unsigned long try_to_free_pages(zonelist*, int, gfp_t, void*) { return 0; }
void wakeup_kswapd(zone*, gfp_t, int, int) {}
void reclaim_throttle(pglist_data*, int) { cond_resched(); }
// Nobody sleeps in reclaim_throttle.
void wake_throttle_isolated(pglist_data*) {}
int try_to_compact_pages(gfp_t, unsigned int, unsigned int, void*, int, page** capture)
{
    *capture = nullptr;
    return COMPACT_SKIPPED;
}
bool compaction_zonelist_suitable(void*, int, int) { return false; }
// Only the free-page test: enough free memory above the watermark to
// isolate the pages a run of this order moves.
bool compaction_suitable(zone* z, int order, int highest_zoneidx)
{
    unsigned long mark = order > int(PAGE_ALLOC_COSTLY_ORDER) ? low_wmark_pages(z) : min_wmark_pages(z);
    mark += 2ul << order;
    return __zone_watermark_ok(z, 0, mark, highest_zoneidx, 0x80, long(zone_page_state(z, NR_FREE_PAGES)));
}
void compaction_defer_reset(zone*, int, bool) {}
bool out_of_memory(zonelist*, void*, gfp_t, int) { return false; }
bool tsk_is_oom_victim(task_struct*) { return false; }

}  // namespace orvek
