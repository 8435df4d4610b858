// Dirty-page throttling of the writers of file pages, and the request that
// every writeback path hands to a mapping's writepage(s) operations.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct address_space;
struct folio;

// Writeback modes: background (busy folios may be skipped) or data
// integrity (waits for folios already under writeback).
enum writeback_sync_modes : int { WB_SYNC_NONE = 0, WB_SYNC_ALL = 1 };

// Why the flusher threads were woken (recorded with the work only).
enum wb_reason : int {
    WB_REASON_BACKGROUND = 0, WB_REASON_VMSCAN = 1, WB_REASON_SYNC = 2, WB_REASON_PERIODIC = 3,
    WB_REASON_FORKER_THREAD = 6,
};

// One writeback request.
struct writeback_control {
    long nr_to_write;     // pages still to write
    long pages_skipped;   // pages a writepage gave back
    loff_t range_start;   // bytes; range_end inclusive, 0..2^63-1 the whole file
    loff_t range_end;
    writeback_sync_modes sync_mode;
    unsigned for_kupdate : 1;
    unsigned for_background : 1;
    unsigned tagged_writepages : 1;
    unsigned for_reclaim : 1;
    unsigned range_cyclic : 1;
    unsigned for_sync : 1;
    unsigned unpinned_fscache_wb : 1;
    unsigned no_cgroup_owner : 1;
    unsigned punt_to_cgroup : 1;
    void* swap_plug;
};

// A writepage result: the folio was not written, is still locked and is to
// stay active.
constexpr int WRITEPAGE_ACTIVATE = 0x80000;

ORVEK_C_BEGIN
// Called after a task dirtied pages of the mapping: may make it wait for
// write-back when too much of memory is dirty.
void balance_dirty_pages_ratelimited(address_space* mapping);
// Before writing a locked folio: clears its dirty bit (and the dirty
// accounting); false when it was not dirty.
bool folio_clear_dirty_for_io(folio* f);
// Asks every device's flusher to write back all its dirty data.
void wakeup_flusher_threads(wb_reason reason);
ORVEK_C_END

}  // namespace orvek
