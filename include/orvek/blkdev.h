// Block devices and disks: request queues with their limits, the records
// of disks and block devices that the bio layer reads, plugs, accounting
// and the block helpers.
//
// TODO(interim): the gendisk and block_device records hold only the fields
// the bio layer, the library ("%pg") and the file-system data paths use; the
// block-device and disk registry grows them.
#pragma once

#include <orvek/atomic.h>
#include <orvek/bio.h>
#include <orvek/bitops.h>
#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/mutex_types.h>
#include <orvek/percpu-refcount.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/timer.h>
#include <orvek/types.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

namespace orvek {

struct address_space_operations;
struct backing_dev_info;
struct device;
struct bio;
struct blk_mq_ctx;
struct blk_mq_hw_ctx;
struct blk_mq_ops;
struct blk_mq_tag_set;
struct blk_mq_tags;
struct gendisk;
struct inode;
struct io_comp_batch;
struct kiocb;
struct request;
struct seq_file;
struct task_struct;

constexpr int DISK_NAME_LEN = 32;

// Queue flag bits (queue_flags).
constexpr unsigned QF_DYING = 1;
constexpr unsigned QF_NOMERGES = 3;
constexpr unsigned QF_SAME_COMP = 4;
constexpr unsigned QF_NONROT = 6;
constexpr unsigned QF_IO_STAT = 7;
constexpr unsigned QF_NOXMERGES = 9;
constexpr unsigned QF_ADD_RANDOM = 10;
constexpr unsigned QF_SAME_FORCE = 12;
constexpr unsigned QF_HW_WC = 13;
constexpr unsigned QF_INIT_DONE = 14;
constexpr unsigned QF_STABLE_WRITES = 15;
constexpr unsigned QF_POLL = 16;
constexpr unsigned QF_WC = 17;   // volatile write cache enabled
constexpr unsigned QF_FUA = 18;  // the device supports forced unit access
constexpr unsigned QF_DAX = 19;
constexpr unsigned QF_STATS = 20;
constexpr unsigned QF_REGISTERED = 22;
constexpr unsigned QF_QUIESCED = 24;
constexpr unsigned QF_PCI_P2PDMA = 25;
constexpr unsigned QF_HCTX_ACTIVE = 28;
constexpr unsigned QF_NOWAIT = 29;
constexpr unsigned QF_SQ_SCHED = 30;
constexpr unsigned QF_SKIP_TAGSET_QUIESCE = 31;

// What a device takes in one request and what it reports upwards. Sectors
// are 512-byte units.
struct queue_limits {
    int bounce;
    unsigned long seg_boundary_mask;
    unsigned long virt_boundary_mask;
    unsigned int max_hw_sectors;
    unsigned int max_dev_sectors;
    unsigned int chunk_sectors;
    unsigned int max_sectors;
    unsigned int max_user_sectors;
    unsigned int max_segment_size;
    unsigned int physical_block_size;
    unsigned int logical_block_size;  // bytes; the addressing unit
    unsigned int alignment_offset;
    unsigned int io_min;
    unsigned int io_opt;
    unsigned int max_discard_sectors;
    unsigned int max_hw_discard_sectors;
    unsigned int max_secure_erase_sectors;
    unsigned int max_write_zeroes_sectors;
    unsigned int max_zone_append_sectors;
    unsigned int discard_granularity;
    unsigned int discard_alignment;
    unsigned int zone_write_granularity;
    u16 max_segments;
    u16 max_integrity_segments;
    u16 max_discard_segments;
    u8 misaligned;
    u8 discard_misaligned;
    u8 raid_partial_stripes_expensive;
    int zoned;
    unsigned int dma_alignment;       // memory alignment mask of data buffers
};

// Limits constants.
constexpr unsigned BLK_DEF_MAX_SECTORS_CAP = 2560;
constexpr unsigned BLK_MIN_SEGMENT_SIZE = 4096;
constexpr unsigned BLK_SAFE_MAX_SECTORS = 255;
constexpr unsigned BLK_MAX_SEGMENTS = 128;
constexpr unsigned BLK_MAX_SEGMENT_SIZE = 65536;

// One queue per disk.
struct request_queue {
    request* last_merge;
    void* elevator;
    percpu_ref usage_counter;  // everything inside the queue
    void* stats;
    void* rq_qos;
    mutex rq_qos_mutex;
    const blk_mq_ops* mq_ops;  // multi-queue operations, null for bio-based
    blk_mq_ctx* queue_ctx;     // the only CPU's software context
    blk_mq_hw_ctx** hctx_table;  // nr_hw_queues hardware contexts
    unsigned int queue_depth;
    unsigned int nr_hw_queues;
    void* queuedata;  // the driver's
    unsigned long queue_flags;
    atomic_t pm_only;
    int id;
    gendisk* disk;
    refcount_t refs;
    unsigned int nr_requests;
    atomic_t nr_active_requests_shared_tags;  // with BLK_MQ_F_TAG_HCTX_SHARED
    blk_mq_tags* sched_shared_tags;
    list_head requeue_list;  // requests waiting for requeue_work
    list_head flush_list;    // flush requests waiting for requeue_work
    delayed_work requeue_work;
    unsigned int dma_pad_mask;
    unsigned int rq_timeout;
    timer timeout;
    work_struct timeout_work;
    queue_limits limits;
    unsigned int required_elevator_features;
    int node;
    blk_mq_tag_set* tag_set;
    list_head tag_set_list;  // link in the tag set's tag_list
    mutex sysfs_lock;
    mutex sysfs_dir_lock;
    int mq_freeze_depth;
    rcu_head rcu_head_;
    waitqueue_head mq_freeze_wq;
    mutex mq_freeze_lock;
    int quiesce_depth;
    mutex debugfs_mutex;
    list_head icq_list;  // the io_cqs of the tasks' I/O contexts on this queue
};

// Disk state bits (gendisk state).
constexpr unsigned GD_NEED_PART_SCAN = 0;
constexpr unsigned GD_READ_ONLY = 1;
constexpr unsigned GD_DEAD = 2;

struct block_device_operations {
    // Takes a bio and completes it with bio_endio, now or later (from
    // interrupt context).
    void (*submit_bio)(bio* b);
    // Polls for completions of a bio: the number found.
    int (*poll_bio)(bio* b, io_comp_batch* iob, unsigned int flags);
};

struct gendisk {
    char disk_name[DISK_NAME_LEN];
    const block_device_operations* fops;
    request_queue* queue;
    void* private_data;
    unsigned long state;     // GD_ bits
    block_device* part0;     // the whole disk; null: the device itself
    bioset bio_split;        // split-off front parts (reserve 2)
    backing_dev_info* bdi;   // read-ahead sizes, or null
};

// Statistics of one device (one instance on the single CPU).
struct disk_stats {
    u64 nsecs[4];
    unsigned long sectors[4];
    unsigned long ios[4];
    unsigned long merges[4];
    unsigned long io_ticks;
    int in_flight[2];
};

struct block_device {
    gendisk* bd_disk;
    u8 bd_partno;  // 0 = the whole disk
    bool bd_read_only;
    bool bd_has_submit_bio;  // the disk has a submit_bio of its own
    bool bd_ro_warned;       // the read-only warning was logged
    u64 bd_start_sect;
    u64 bd_nr_sectors;
    unsigned long bd_stamp;  // jiffies of the last tick accounting
    disk_stats bd_stats;
    request_queue* bd_queue;
    dev_t bd_dev;
    // Its mapping holds the device's page cache; its block-size bits are
    // the device's block size and its size the device's bytes.
    inode* bd_inode;
};

inline bool bdev_is_partition(const block_device* bdev) { return bdev->bd_partno != 0; }
inline block_device* bdev_whole(block_device* bdev)
{
    return bdev->bd_disk && bdev->bd_disk->part0 ? bdev->bd_disk->part0 : bdev;
}
inline bool bdev_read_only(block_device* bdev)
{
    return bdev->bd_read_only || bdev_whole(bdev)->bd_read_only ||
           (bdev->bd_disk && test_bit(GD_READ_ONLY, &bdev->bd_disk->state));
}
inline request_queue* bdev_get_queue(const block_device* bdev) { return bdev->bd_queue; }
inline unsigned int queue_logical_block_size(const request_queue* q)
{
    return q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}
inline unsigned int bdev_logical_block_size(const block_device* bdev)
{
    return queue_logical_block_size(bdev->bd_queue);
}
inline unsigned int bdev_dma_alignment(const block_device* bdev)
{
    return bdev->bd_queue ? bdev->bd_queue->limits.dma_alignment : 511;
}
inline bool bdev_fua(const block_device* bdev)
{
    return bdev->bd_queue && test_bit(QF_FUA, &bdev->bd_queue->queue_flags);
}
inline bool bdev_write_cache(const block_device* bdev)
{
    return bdev->bd_queue && test_bit(QF_WC, &bdev->bd_queue->queue_flags);
}
inline u64 bdev_nr_sectors(const block_device* bdev) { return bdev->bd_nr_sectors; }
inline unsigned int bdev_max_discard_sectors(const block_device* bdev)
{
    return bdev->bd_queue ? bdev->bd_queue->limits.max_discard_sectors : 0;
}
inline unsigned int bdev_discard_granularity(const block_device* bdev)
{
    return bdev->bd_queue ? bdev->bd_queue->limits.discard_granularity : 0;
}
inline unsigned int bdev_write_zeroes_sectors(const block_device* bdev)
{
    return bdev->bd_queue ? bdev->bd_queue->limits.max_write_zeroes_sectors : 0;
}
inline unsigned int bdev_max_secure_erase_sectors(const block_device* bdev)
{
    return bdev->bd_queue ? bdev->bd_queue->limits.max_secure_erase_sectors : 0;
}

// A task's batch of block requests, on the task's stack.
struct blk_plug {
    request* mq_list;    // plugged requests, newest first
    request* cached_rq;  // preallocated requests
    u16 nr_ios;
    u16 rq_count;
    bool multiple_queues;
    bool has_elevator;
    list_head cb_list;   // plug_cb records
};

struct blk_plug_cb;
using blk_plug_cb_fn = void (*)(blk_plug_cb* cb, bool from_schedule);
// An unplug callback record, usually at the front of its owner's record;
// the callback owns and frees it.
struct blk_plug_cb {
    list_head list;
    blk_plug_cb_fn callback;
    void* data;
};

ORVEK_C_BEGIN
// The page-cache operations of block-device inodes.
extern const address_space_operations def_blk_aops;
// The device of a block-device inode (bd_inode), which leads back to it
// through its private pointer.
block_device* I_BDEV(inode* ino);

// Plugging: requests issued between the two calls are held back and
// dispatched together at the finish (nested plugs are ignored);
// __blk_flush_plug runs the unplug callbacks and dispatches what the plug
// holds now.
void blk_start_plug(blk_plug* plug);
void blk_start_plug_nr_ios(blk_plug* plug, unsigned short nr_ios);
void blk_finish_plug(blk_plug* plug);
void __blk_flush_plug(blk_plug* plug, bool from_schedule);
// The active plug's record for callback and data, added (zeroed, size
// bytes) when missing; null without a plug or memory.
blk_plug_cb* blk_check_plugged(blk_plug_cb_fn callback, void* data, int size);
inline void blk_flush_plug(blk_plug* plug, bool async)
{
    if (plug)
        __blk_flush_plug(plug, async);
}
// Sleeps in I/O wait; the caller sets the task's state before and after.
void blk_io_schedule();
// The task's I/O priority, stored in each kiocb it issues.
int __get_task_ioprio(task_struct* p);
ORVEK_C_END

ORVEK_C_BEGIN
// Empties the device's volatile write cache: 0 or an error; a null device
// has nothing to empty.
int blkdev_issue_flush(block_device* bdev);
// Writes back the device's own page cache, waiting for it (sync_blockdev)
// or not; a null device succeeds at once. 0 or an error.
int sync_blockdev(block_device* bdev);
int sync_blockdev_nowait(block_device* bdev);
// Writes back every open block device, waiting with wait.
void sync_bdevs(bool wait);
// Resolves a "root=" name (a name under /dev, "major:minor", a hexadecimal
// number, "PARTUUID=", "PARTLABEL=") to a device number: 0 or a negative
// error number (-EINVAL: the name can never be valid).
int early_lookup_bdev(const char* pathname, dev_t* dev);
// The device number of the block-device node at the path: 0 or a negative
// error number.
int lookup_bdev(const char* pathname, dev_t* dev);
// Prints every known block device and partition.
void printk_all_partitions();
// The /proc/devices line of one block major (nothing when it is free).
void blkdev_show(seq_file* f, unsigned int major);
ORVEK_C_END

ORVEK_C_BEGIN
// Submission without accounting, and without the checks.
void submit_bio_noacct(bio* b);
void submit_bio_noacct_nocheck(bio* b);
// Polls the bio's queue: the number of completions found.
int bio_poll(bio* b, io_comp_batch* iob, unsigned int flags);
// Polls the bio kept in the control block's private pointer, if any.
int iocb_bio_iopoll(kiocb* kiocb, io_comp_batch* iob, unsigned int flags);

// Queues.
request_queue* blk_alloc_queue(int node);
bool blk_get_queue(request_queue* q);
void blk_put_queue(request_queue* q);
// Flags of blk_queue_enter.
constexpr unsigned BLK_MQ_REQ_NOWAIT = 1u << 0;
constexpr unsigned BLK_MQ_REQ_PM = 1u << 2;
// 0, -EAGAIN (not waiting) or -ENODEV (the queue is dying).
int blk_queue_enter(request_queue* q, unsigned flags);
void blk_queue_exit(request_queue* q);
void blk_queue_start_drain(request_queue* q);
void blk_sync_queue(request_queue* q);
void blk_set_pm_only(request_queue* q);
void blk_clear_pm_only(request_queue* q);
void blk_queue_flag_set(unsigned flag, request_queue* q);
void blk_queue_flag_clear(unsigned flag, request_queue* q);
bool blk_queue_flag_test_and_set(unsigned flag, request_queue* q);
int blk_lld_busy(request_queue* q);
bool kblockd_schedule_work(work_struct* work);
bool kblockd_mod_delayed_work_on(int cpu, delayed_work* dwork, unsigned long delay);

// Accounting.
unsigned long bdev_start_io_acct(block_device* bdev, blk_opf_t op, unsigned long start_time);
unsigned long bio_start_io_acct(bio* b);
void bdev_end_io_acct(block_device* bdev, blk_opf_t op, unsigned int sectors, unsigned long start_time);
void bio_end_io_acct_remapped(bio* b, unsigned long start_time, block_device* orig_bdev);
void update_io_ticks(block_device* part, unsigned long now, bool end);

// Limits (sectors are 512-byte units).
void blk_set_default_limits(queue_limits* lim);
void blk_set_stacking_limits(queue_limits* lim);
void blk_queue_bounce_limit(request_queue* q, int bounce);
void blk_queue_max_hw_sectors(request_queue* q, unsigned int max_hw_sectors);
void blk_queue_chunk_sectors(request_queue* q, unsigned int chunk_sectors);
void blk_queue_max_discard_sectors(request_queue* q, unsigned int max_discard_sectors);
void blk_queue_max_secure_erase_sectors(request_queue* q, unsigned int max_sectors);
void blk_queue_max_write_zeroes_sectors(request_queue* q, unsigned int max_write_zeroes_sectors);
void blk_queue_max_zone_append_sectors(request_queue* q, unsigned int max_zone_append_sectors);
void blk_queue_max_discard_segments(request_queue* q, unsigned short max_segments);
void blk_queue_max_segments(request_queue* q, unsigned short max_segments);
void blk_queue_segment_boundary(request_queue* q, unsigned long mask);
void blk_queue_max_segment_size(request_queue* q, unsigned int max_size);
void blk_queue_virt_boundary(request_queue* q, unsigned long mask);
void blk_queue_logical_block_size(request_queue* q, unsigned int size);
void blk_queue_physical_block_size(request_queue* q, unsigned int size);
void blk_queue_zone_write_granularity(request_queue* q, unsigned int size);
void blk_queue_alignment_offset(request_queue* q, unsigned int offset);
void blk_limits_io_min(queue_limits* limits, unsigned int min);
void blk_queue_io_min(request_queue* q, unsigned int min);
void blk_limits_io_opt(queue_limits* limits, unsigned int opt);
void blk_queue_io_opt(request_queue* q, unsigned int opt);
void blk_queue_dma_alignment(request_queue* q, int mask);
void blk_queue_update_dma_alignment(request_queue* q, int mask);
void blk_queue_update_dma_pad(request_queue* q, unsigned int mask);
void blk_queue_rq_timeout(request_queue* q, unsigned int timeout);
void blk_queue_required_elevator_features(request_queue* q, unsigned int features);
void blk_set_queue_depth(request_queue* q, unsigned int depth);
void blk_queue_write_cache(request_queue* q, bool wc, bool fua);
bool blk_queue_can_use_dma_map_merging(request_queue* q, struct device* dev);
void disk_set_zoned(gendisk* disk, int model);
void disk_update_readahead(gendisk* disk);
int bdev_alignment_offset(block_device* bdev);
int bdev_discard_alignment(block_device* bdev);
// 0, or -1 when the result is misaligned.
int blk_stack_limits(queue_limits* t, queue_limits* b, u64 start);
void disk_stack_limits(gendisk* disk, block_device* bdev, u64 offset);

// Splitting to the queue's limits: the bio to go on with (the front part
// when split), or null when the bio was ended.
bio* bio_split_to_limits(bio* b);
bio* __bio_split_to_limits(bio* b, const queue_limits* lim, unsigned* nr_segs);

// Whole-range helpers (sectors, 512-byte units). 0 or a negative error.
int __blkdev_issue_discard(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio** biop);
int blkdev_issue_discard(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp);
// Flags of the zero-out helpers.
constexpr unsigned BLKDEV_ZERO_NOUNMAP = 1;
constexpr unsigned BLKDEV_ZERO_NOFALLBACK = 2;
int __blkdev_issue_zeroout(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio** biop, unsigned flags);
int blkdev_issue_zeroout(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned flags);
int blkdev_issue_secure_erase(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp);
ORVEK_C_END

}  // namespace orvek
