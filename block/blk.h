// Block-layer internals shared between the files of this directory.
#pragma once

#include <orvek/bio.h>
#include <orvek/bitops.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/gfp.h>

#include "blk-mq.h"

namespace orvek {

struct blk_mq_tags;
struct blk_plug;
struct hlist_node;
struct kmem_cache;
struct wait_entry;
struct work_struct;

extern workqueue* kblockd_workqueue;
extern kmem_cache* blk_requestq_cachep;

// Enters a bio's queue, waiting out a freeze unless the bio must not wait:
// 0, or the bio was ended (-EAGAIN, -ENODEV).
int bio_queue_enter(bio* b);
// The waiting half of bio_queue_enter, for a queue the fast path could not
// enter; same results.
int __bio_queue_enter(request_queue* q, bio* b);

// Splitting a read or write: null (no split), the split-off front part, or
// ERR_PTR(-EAGAIN) when the bio was ended.
bio* bio_split_rw(bio* b, const queue_limits* lim, unsigned* segs, bioset* bs, unsigned max_bytes);

// Counts the physical pieces of one segment within max_segs and max_bytes:
// true when the segment does not fit whole.
bool bvec_split_segs(const queue_limits* lim, const bvec* bv, unsigned* nsegs, unsigned* bytes, unsigned max_segs,
                     unsigned max_bytes);

// Whether a bio may exceed its queue's limits and must go through the split
// step.
bool bio_may_exceed_limits(bio* b, const queue_limits* lim);

// ---- Merging bios into requests and requests into each other ----

// Merge kinds: where a bio or request joins a request.
enum elv_merge_kind : int {
    ELEVATOR_NO_MERGE = 0,
    ELEVATOR_FRONT_MERGE = 1,
    ELEVATOR_BACK_MERGE = 2,
    ELEVATOR_DISCARD_MERGE = 3,
};

// Whether the request may take further bios or requests at all.
bool rq_mergeable(const request* rq);
// A discard whose bios are independent ranges (one segment each).
bool blk_discard_mergable(const request* rq);
// Whether the bio could join the request at all.
bool blk_rq_merge_ok(request* rq, bio* b);
// Where the bio would join the request by position.
elv_merge_kind blk_try_merge(request* rq, bio* b);
// Merges the bio into the newest plugged request of its queue.
bool blk_attempt_plug_merge(request_queue* q, bio* b, unsigned int nr_segs);
// Merges the bio into one of the 8 newest requests of a list.
bool blk_bio_list_merge(request_queue* q, list_head* list, bio* b, unsigned int nr_segs);
// Merges the bio through the scheduler's candidate; *merged_request is a
// request emptied by a follow-up request merge, for the caller to free.
bool blk_mq_sched_try_merge(request_queue* q, bio* b, unsigned int nr_segs, request** merged_request);
// Merges next into rq (the scheduler's insert merge).
bool blk_attempt_req_merge(request_queue* q, request* rq, request* next);
void blk_rq_set_mixed_merge(request* rq);
// 1 when the bio may be appended (the segment count updated), else 0.
int ll_back_merge_fn(request* rq, bio* b, unsigned int nr_segs);
// The physical segments of a request's bios.
unsigned int blk_recalc_rq_segments(request* rq);
// Merges a bio into a queued request (plug, scheduler or software list).
bool blk_mq_attempt_bio_merge(request_queue* q, bio* b, unsigned int nr_segs);
// The scheduler's or the software list's merge of a bio.
ORVEK_C_BEGIN
bool blk_mq_sched_bio_merge(request_queue* q, bio* b, unsigned int nr_segs);
ORVEK_C_END

// ---- Flush sequencing ----

// One per hardware context: requests waiting for a cache flush on two
// lists (one collecting, one covered by the flush in flight) and the
// preallocated flush request.
struct blk_flush_queue {
    unsigned int pending_idx : 1;
    unsigned int running_idx : 1;
    blk_status rq_status;  // kept from a completion that was not the last reference
    unsigned long pending_since;
    list_head lists[2];
    unsigned int data_in_flight;
    request* flush_rq;
};

// True when the flush machine took the request (or ended it).
bool blk_insert_flush(request* rq);
blk_flush_queue* blk_alloc_flush_queue(int node, int cmd_size, gfp_t flags);
void blk_free_flush_queue(blk_flush_queue* fq);
// Whether the request is a flush queue's own flush request.
bool is_flush_rq(const request* rq);
// Clears a request record for the queue (flush requests).
void blk_rq_init(request_queue* q, request* rq);
// Disk media events (block/disk-events.cpp): the record of a disk whose
// driver reports media changes or eject requests, polled from a work item.
int disk_alloc_events(gendisk* disk);
void disk_add_events(gendisk* disk);
void disk_del_events(gendisk* disk);
void disk_release_events(gendisk* disk);
void disk_block_events(gendisk* disk);
void disk_unblock_events(gendisk* disk);
void disk_flush_events(gendisk* disk, unsigned int mask);
extern device_attribute dev_attr_events;
extern device_attribute dev_attr_events_async;
extern device_attribute dev_attr_events_poll_msecs;

// The queue's sysfs directory "queue" (block/blk-sysfs.cpp), with the
// "mq" directories (block/blk-mq-sysfs.cpp) and the scheduler's below it.
// The ranges' calls run with sysfs_dir_lock and sysfs_lock held.
extern dentry* blk_debugfs_root;
int blk_register_queue(gendisk* disk);
void blk_unregister_queue(gendisk* disk);
int disk_register_independent_access_ranges(gendisk* disk);
void disk_unregister_independent_access_ranges(gendisk* disk);
int blk_mq_sysfs_register(gendisk* disk);
void blk_mq_sysfs_unregister(gendisk* disk);
void blk_mq_sysfs_init(request_queue* q);
void blk_mq_sysfs_deinit(request_queue* q);
void blk_mq_hctx_kobj_init(blk_mq_hw_ctx* hctx);
// Under sysfs_dir_lock, only once "mq" is registered.
int blk_mq_sysfs_register_hctxs(request_queue* q);
void blk_mq_sysfs_unregister_hctxs(request_queue* q);

// The disk registry (block/genhd.cpp), and the attributes disks and
// partitions share.
extern kobject* block_depr;
ssize_t part_size_show(device* dev, device_attribute* attr, char* buf);
ssize_t part_stat_show(device* dev, device_attribute* attr, char* buf);
ssize_t part_inflight_show(device* dev, device_attribute* attr, char* buf);
void blk_probe_dev(dev_t devt);

// Partitions (block/partitions/core.cpp): drops every partition of a disk
// (open_mutex held); the scan of a disk.
void drop_partition(block_device* part);
int blk_add_partitions(gendisk* disk);

// The direct-I/O bio set (block/fops.cpp).
int blkdev_init();


// ---- The multi-queue request path: the calls between its files ---------------
//
// | area                                                          | source              |
// |---------------------------------------------------------------|---------------------|
// | tag sets, request pools, contexts, queue set-up, CPU hot plug | blk-mq.cpp          |
// | submission, dispatch, budgets, driver tags, restarts          | blk-mq-dispatch.cpp |
// | completion, requeueing, time-outs, freezing and quiescing     | blk-mq-complete.cpp |
// | insertion, direct issue, plug flushing, polling, clones       | blk-mq-insert.cpp   |
//
// The records they share are in blk-mq.h, the tag spaces in blk-mq-tag.h and
// the "mq" sysfs directories (blk-mq-sysfs.cpp) above.

// The running CPU's software context of q.
inline blk_mq_ctx* blk_mq_get_ctx(request_queue* q) { return q->queue_ctx; }

// The map type of an operation word.
unsigned int blk_mq_get_hctx_type(u32 opf);
// The hardware context serving an operation word from a software context.
blk_mq_hw_ctx* blk_mq_map_queue(request_queue* q, u32 opf, blk_mq_ctx* ctx);

// A tag space with a pool of depth requests for hardware queue hctx_idx
// (-1 = shared); none without memory.
blk_mq_tags* blk_mq_alloc_map_and_rqs(blk_mq_tag_set* set, unsigned int hctx_idx, unsigned int depth);
// Frees a tag space and its pool; nothing for none.
void blk_mq_free_map_and_rqs(blk_mq_tag_set* set, blk_mq_tags* tags, unsigned int hctx_idx);
void blk_mq_free_rqs(blk_mq_tag_set* set, blk_mq_tags* tags, unsigned int hctx_idx);
void blk_mq_free_rq_map(blk_mq_tags* tags);

// Drops a reference a tag iterator took on a request.
void blk_mq_put_rq_ref(request* rq);
// Gives the request's tags back once its last reference is gone.
void __blk_mq_free_request(request* rq);

// Changes the queue's depth (the "nr_requests" attribute): 0, -EINVAL or
// the tag space's error.
int blk_mq_update_nr_requests(request_queue* q, unsigned int nr);

// Polls a context for completions (flags: BLK_POLL_ONESHOT): the driver's
// count (> 0), 1 when the caller is not waiting and should look again, or 0.
int blk_hctx_poll(request_queue* q, blk_mq_hw_ctx* hctx, io_comp_batch* iob, unsigned int flags);
int blk_mq_poll(request_queue* q, u32 cookie, io_comp_batch* iob, unsigned int flags);

// Frees the exited contexts and the software contexts of a queue (its final
// release).
void blk_mq_release(request_queue* q);
// Hot-plug callbacks of a hardware context: a CPU it serves comes up, goes
// down (waiting for the context's allocated requests), or is gone (its
// software context's requests move to the dispatch list).
int blk_mq_hctx_notify_online(unsigned int cpu, hlist_node* node);
int blk_mq_hctx_notify_offline(unsigned int cpu, hlist_node* node);
int blk_mq_hctx_notify_dead(unsigned int cpu, hlist_node* node);

// Cancels the queue's requeue work and every context's run work, waiting.
void blk_mq_cancel_work_sync(request_queue* q);
// Takes a queue's hardware contexts out of service and the queue off its
// tag set; after it the queue no longer touches the tag set.
void blk_mq_exit_queue(request_queue* q);

// Clears the context's restart mark and runs it from a work item: a freed
// request or an ended flush lets a context that ran out of tags go on.
void __blk_mq_sched_restart(blk_mq_hw_ctx* hctx);

// Gives back the driver tag of a request that also holds a scheduler tag.
void blk_mq_put_driver_tag(request* rq);

void blk_mq_insert_request(request* rq, u32 flags);
void blk_mq_request_bypass_insert(request* rq, u32 flags);

// Freezing and quiescing.
ORVEK_C_BEGIN
void blk_freeze_queue_start(request_queue* q);
void blk_mq_freeze_queue_wait(request_queue* q);
long blk_mq_freeze_queue_wait_timeout(request_queue* q, unsigned long timeout);
void __blk_mq_unfreeze_queue(request_queue* q, bool force_atomic);
void blk_mq_quiesce_queue_nowait(request_queue* q);
void blk_mq_wait_quiesce_done(blk_mq_tag_set* set);
ORVEK_C_END

// The multi-queue side of submission and plug flushing.
void blk_mq_submit_bio(bio* b);
void blk_mq_flush_plug_list(blk_plug* plug, bool from_schedule);
void blk_mq_free_plug_rqs(blk_plug* plug);

inline bool blk_queue_quiesced(const request_queue* q) { return test_bit(QF_QUIESCED, &q->queue_flags); }

inline bool blk_mq_hctx_stopped(const blk_mq_hw_ctx* hctx) { return test_bit(BLK_MQ_S_STOPPED, &hctx->state); }

// Whether a request's allocation time is taken (I/O or request statistics,
// or the scheduler, need it).
inline bool rq_needs_time(const request* rq) { return rq->rq_flags & RQF_TIMED_MASK; }

// Feeds one dispatch result into the context's busy average (dispatch_busy).
inline void blk_mq_update_dispatch_busy(blk_mq_hw_ctx* hctx, bool busy)
{
    unsigned int ewma = hctx->dispatch_busy;
    if (!ewma && !busy)
        return;
    ewma = (ewma * 7 + (busy ? 16u : 0u)) / 8;
    hctx->dispatch_busy = ewma;
}

// Request lists linked through rq_next, newest first.
inline request* rq_list_pop(request** list)
{
    request* rq = *list;
    if (rq)
        *list = rq->rq_next;
    return rq;
}

inline void rq_list_push(request** list, request* rq)
{
    rq->rq_next = *list;
    *list = rq;
}


// Hands a request managed by the scheduler back to it, once.
void blk_mq_sched_finish_request(request* rq);

// Adds a request to a plug, flushing the plug first when it is full.
void blk_add_rq_to_plug(blk_plug* plug, request* rq);
// Starts and ends a request's I/O accounting on its partition.
void blk_account_io_start(request* rq);
void blk_account_io_done(request* rq, u64 now);

// A dispatch budget of the driver: its token (>= 0), or < 0 for none now.
int blk_mq_get_dispatch_budget(request_queue* q);
void blk_mq_put_dispatch_budget(request_queue* q, int token);
void blk_mq_set_rq_budget_token(request* rq, int token);
// Gives a request a driver tag if it has none: false when none is free.
bool blk_mq_get_driver_tag(request* rq);

// Issues a request straight to the driver (the caller is in a dispatch
// section), inserting it instead when the context cannot take it now.
void blk_mq_try_issue_directly(blk_mq_hw_ctx* hctx, request* rq);
// Gives back a dispatched request's driver tag, tells the QoS policies and
// makes the request idle again.
void __blk_mq_requeue_request(request* rq);

// The work and wait callbacks a queue's contexts are set up with.
void blk_mq_run_work_fn(work_struct* work);
int blk_mq_dispatch_wake(wait_entry* wait, unsigned mode, int flags, void* key);
void blk_mq_requeue_work(work_struct* work);
void blk_mq_timeout_work(work_struct* work);

}  // namespace orvek
