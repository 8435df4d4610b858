// Compaction's own records, shared by its files (compaction*.cpp) and
// their tests: the state of one run, and the per-node state of kcompactd.
#pragma once

#include <orvek/compaction.h>
#include <orvek/gfp.h>
#include <orvek/list.h>
#include <orvek/mmzone.h>
#include <orvek/types.h>
#include <orvek/wait.h>

namespace orvek {

struct task_struct;

// Pages isolated for migration per batch, and the scanners' resched
// interval in frames.
constexpr unsigned COMPACT_CLUSTER_MAX = 32;
// The order whose free blocks the fragmentation score measures.
constexpr unsigned COMPACTION_HPAGE_ORDER = 10;

// One run on one zone, on the caller's stack, zeroed before use.
struct compaction_run {
    list_head freepages;       // isolated free pages, the targets
    list_head migratepages;    // isolated pages to move
    unsigned int nr_freepages;
    unsigned int nr_migratepages;
    unsigned long free_pfn;    // the free scanner goes down from here
    unsigned long migrate_pfn; // the migration scanner goes up from here
    unsigned long fast_start_pfn;
    zone* zone_;               // `zone` is the record's type
    unsigned long migrate_scanned;
    unsigned long free_scanned;
    u16 fast_search_fail;
    s16 search_order;
    gfp_t gfp;
    int order;                 // -1: the whole zone
    int migratetype;
    unsigned int alloc_flags;
    int highest_zone;
    int mode;                  // migrate_mode
    bool ignore_skip_hint;
    bool no_set_skip_hint;
    bool ignore_block_suitable;
    bool direct;               // started by an allocation
    bool proactive;
    bool whole_zone;
    bool contended;
    bool finish_pageblock;
    bool alloc_contig;
};

// kcompactd's state of a node.
struct kcompactd_node {
    waitqueue_head kcompactd_wait;
    task_struct* kcompactd_task;
    int kcompactd_order;
    int kcompactd_zone_limit;
    bool proactive_trigger;
};
extern kcompactd_node kcompactd_nodes[1];

// The isolation-mode bits of the migration scanner.
constexpr int ISOLATE_ASYNC_MIGRATE = 0x4;
constexpr int ISOLATE_UNEVICTABLE = 0x8;

// One run; capc, when given, is the direct compactor's capture slot.
int compact_zone(compaction_run* cc, capture_control* capc);
// One batch of the migration scanner: pages of the first suitable pageblock
// from migrate_pfn on, up to free_pfn, put on the run's migrate list.
enum isolate_migrate_t { ISOLATE_ABORT, ISOLATE_NONE, ISOLATE_SUCCESS };
isolate_migrate_t isolate_migratepages(compaction_run* cc);
// The request of a compaction of all of z, skip bits ignored, in the given
// migrate mode (the manual and proactive runs).
inline compaction_run whole_zone_compaction(zone* z, int mode)
{
    compaction_run cc = {};
    cc.order = -1;
    cc.zone_ = z;
    cc.mode = mode;
    cc.ignore_skip_hint = true;
    cc.whole_zone = true;
    cc.gfp = GFP_KERNEL;
    return cc;
}
int isolate_migratepages_block(compaction_run* cc, unsigned long low_pfn, unsigned long end_pfn, int mode);
unsigned long isolate_freepages_block(compaction_run* cc, unsigned long* start_pfn, unsigned long end_pfn,
                                      list_head* freelist, unsigned int stride, bool strict);
folio* compaction_alloc(folio* src, unsigned long data);
void compaction_free(folio* dst, unsigned long data);
void split_map_pages(list_head* freepages);
// Rotates a free list so that the entries after pg come first.
void move_freelist_tail(list_head* freelist, page* pg);
// The fast searches: free blocks high in the zone taken from the movable
// free lists onto the run's free list, and a block for the migration
// scanner found through a free page low in the zone (*hit: it chose one;
// else the scanner's own position, or where an earlier hit was).
void fast_isolate_freepages(compaction_run* cc);
unsigned long fast_find_migrateblock(compaction_run* cc, bool* hit);
unsigned long release_freepages(list_head* freelist);
void __reset_isolation_suitable(zone* z);
bool pageblock_skip_persistent(page* pg);
bool get_pageblock_skip(page* pg);
void set_pageblock_skip(page* pg);
void clear_pageblock_skip(page* pg);
// The fragmentation score of one zone, weighted by its share of the node.
unsigned int fragmentation_score_zone_weighted(zone* z);
unsigned int fragmentation_score_zone(zone* z);
// Whether the node's reclaim thread is running: proactive compaction stays
// out of its way.
bool kswapd_is_running(pglist_data* pgdat);
// The boot self-test: fragments the Normal zone, compacts it and checks
// that an order-9 block is allocatable and the moved pages intact; 0 or
// -EIO (-ENOMEM when too little memory is free to start).
int compaction_selftest();

// The compaction thread's state of a node (one node).
inline kcompactd_node* node_state(pglist_data*) { return &kcompactd_nodes[0]; }

}  // namespace orvek
