// Memory compaction: moving movable pages to the top of a zone so that
// free pages gather at the bottom into large blocks, the policy of when
// that is worth doing (direct compaction by allocators, deferral after
// failures, the per-node thread kcompactd and its proactive runs) and the
// "vm_compaction" sysctls.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/mmzone.h>

namespace orvek {

struct ctl_table;
struct page;

// Compaction priorities (lower is heavier).
enum : int { COMPACT_PRIO_SYNC_FULL = 0, COMPACT_PRIO_SYNC_LIGHT = 1, COMPACT_PRIO_ASYNC = 2 };
constexpr int MIN_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_FULL;
constexpr int DEF_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_LIGHT;

// Results; when combined the larger value wins.
enum : int {
    COMPACT_NOT_SUITABLE_ZONE = 0,
    COMPACT_SKIPPED = 1,
    COMPACT_DEFERRED = 2,
    COMPACT_NO_SUITABLE_PAGE = 3,
    COMPACT_CONTINUE = 4,
    COMPACT_COMPLETE = 5,
    COMPACT_PARTIAL_SKIPPED = 6,
    COMPACT_CONTENDED = 7,
    COMPACT_SUCCESS = 8,
};

// Deferral grows to skipping 2^6 - 1 requests after a failure.
constexpr unsigned COMPACT_MAX_DEFER_SHIFT = 6;

struct compaction_run;

// Installed by a direct compactor in its task: the freeing path may hand a
// block of the requested order straight to it.
struct capture_control {
    compaction_run* cc;
    page* pg;
};

ORVEK_C_BEGIN
// The "vm_compaction" sysctl values.
extern int sysctl_compact_memory;
extern int sysctl_compaction_proactiveness;
extern int sysctl_extfrag_threshold;
extern int sysctl_compact_unevictable_allowed;

// Direct compaction for an allocation that failed: a result; a captured
// block goes to *capture. ac is the allocator's context.
int try_to_compact_pages(gfp_t gfp, unsigned int order, unsigned int alloc_flags, void* ac, int prio,
                         page** capture);
// Whether the zone has the free memory for compaction to make a block of
// this order and the lack of such a block is fragmentation.
bool compaction_suitable(zone* z, int order, int highest_zoneidx);
// Whether reclaim could make some zone of the request suitable.
bool compaction_zonelist_suitable(void* ac, int order, int alloc_flags);
// The deferral after a failure, the test before a request, and the reset
// after a success.
void defer_compaction(zone* z, int order);
bool compaction_deferred(zone* z, int order);
void compaction_defer_reset(zone* z, int order, bool alloc_success);
bool compaction_restarting(zone* z, int order);
// The freeing path's hand-over of a block to a direct compactor: true when
// the block went into the task's capture slot.
bool compaction_capture(capture_control* capc, page* pg, unsigned order, int migratetype);
// Clears the pageblock skip bits of the node's zones that asked for it.
void reset_isolation_suitable(pglist_data* pgdat);
// kcompactd: a request from the reclaim thread, the thread's start and
// stop, its start-up and the processor-online callback.
void wakeup_kcompactd(pglist_data* pgdat, int order, int highest_zoneidx);
int kcompactd_run(int nid);
void kcompactd_stop(int nid);
int kcompactd_init();
int kcompactd_cpu_online(unsigned int cpu);
// The fragmentation score of a node (0-100) and the proactive marks.
unsigned int fragmentation_score_node(pglist_data* pgdat);
unsigned int fragmentation_score_wmark(bool low);
// The sysctl handlers.
int sysctl_compaction_handler(ctl_table* table, int write, void* buffer, size_t* length, loff_t* ppos);
int compaction_proactiveness_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* length,
                                            loff_t* ppos);
int proc_dointvec_minmax_warn_RT_change(ctl_table* table, int write, void* buffer, size_t* length, loff_t* ppos);
ORVEK_C_END

}  // namespace orvek
