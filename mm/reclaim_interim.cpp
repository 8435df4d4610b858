// TODO(interim): direct reclaim, the reclaim thread, its throttling and the
// OOM killer as the page allocator and node reclaim call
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
bool out_of_memory(zonelist*, void*, gfp_t, int) { return false; }
bool tsk_is_oom_victim(task_struct*) { return false; }

}  // namespace orvek
