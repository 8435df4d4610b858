// Block-layer internals shared between the files of this directory.
#pragma once

#include <orvek/bio.h>
#include <orvek/blkdev.h>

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

// Disk media events (polling of removable media). The events machinery is
// not built: every call below is a no-op (block/disk_interim.cpp).
int disk_alloc_events(gendisk* disk);
void disk_add_events(gendisk* disk);
void disk_del_events(gendisk* disk);
void disk_release_events(gendisk* disk);
void disk_block_events(gendisk* disk);
void disk_unblock_events(gendisk* disk);
void disk_flush_events(gendisk* disk, unsigned int mask);
// The queue's sysfs directory and its elevator (block/disk_interim.cpp).
int blk_register_queue(gendisk* disk);
void blk_unregister_queue(gendisk* disk);
void elevator_init_mq(request_queue* q);
void elevator_exit(request_queue* q);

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
