// TODO(interim): page reclaim, compaction and the OOM killer as the page
// allocator calls them, answering "no progress" until those subsystems exist.
#include <orvek/reclaim.h>

namespace orvek {

mutex oom_lock;

unsigned long try_to_free_pages(zonelist*, int, gfp_t, void*) { return 0; }
void wakeup_kswapd(zone*, gfp_t, int, int) {}
unsigned long zone_reclaimable_pages(zone*) { return 0; }
int try_to_compact_pages(gfp_t, unsigned int, unsigned int, void*, int, page** capture)
{
    *capture = nullptr;
    return COMPACT_SKIPPED;
}
bool compaction_zonelist_suitable(void*, int, int) { return false; }
void compaction_defer_reset(zone*, int, bool) {}
bool out_of_memory(zonelist*, void*, gfp_t, int) { return false; }
bool tsk_is_oom_victim(task_struct*) { return false; }

}  // namespace orvek
