// Block-layer internals shared between the files of this directory.
#pragma once

#include <orvek/bio.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/gfp.h>

namespace orvek {

struct kmem_cache;

extern workqueue* kblockd_workqueue;
extern kmem_cache* blk_requestq_cachep;

// Enters a bio's queue, waiting out a freeze unless the bio must not wait:
// 0, or the bio was ended (-EAGAIN, -ENODEV).
int bio_queue_enter(bio* b);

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

}  // namespace orvek
