// Block devices and disks: request queues with their limits, the records
// of disks and block devices, opening and claiming devices, the disk
// registry and partitions, plugs, accounting and the block helpers.
#pragma once

#include <orvek/atomic.h>
#include <orvek/bio.h>
#include <orvek/bitops.h>
#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/kobject.h>
#include <orvek/list.h>
#include <orvek/mutex_types.h>
#include <orvek/percpu-refcount.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/timer.h>
#include <orvek/types.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>
#include <orvek/xarray.h>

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
struct timer_rand_state;
struct disk_events;
struct badblocks;
struct blk_independent_access_ranges;
struct superblock;
struct file;
struct kstat;
struct hd_geometry;
struct disk_geometry;
struct blk_pr_ops;
struct lock_class_key;
struct dentry;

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

// Zoned models of queue_limits::zoned: none, host-aware (kept as none:
// zoned devices are not supported) and host-managed.
constexpr int BLK_ZONED_NONE = 0;
constexpr int BLK_ZONED_HA = 1;
constexpr int BLK_ZONED_HM = 2;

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
//
// Locking: sysfs_lock serialises the queue's attributes and what they
// change (the elevator, the hardware-context table and its count);
// sysfs_dir_lock, taken before it, the registration of the queue's sysfs
// directories; mq_freeze_lock the freeze depth; rq_qos_mutex changes of
// the QoS chain; debugfs_mutex the debugfs directories. The quiesce depth
// changes with interrupts off, queue_flags bits atomically; the I/O path
// reads the table, the chain and the operations without a lock.
struct request_queue {
    request* last_merge;
    void* elevator;  // under sysfs_lock
    percpu_ref usage_counter;  // everything inside the queue
    void* stats;
    void* rq_qos;        // the QoS chain, changed under rq_qos_mutex
    mutex rq_qos_mutex;  // guards changes of rq_qos
    const blk_mq_ops* mq_ops;  // multi-queue operations, null for bio-based
    blk_mq_ctx* queue_ctx;     // the only CPU's software context
    blk_mq_hw_ctx** hctx_table;  // nr_hw_queues hardware contexts; replaced under sysfs_lock
    unsigned int queue_depth;
    unsigned int nr_hw_queues;   // under sysfs_lock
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
    list_head tag_set_list;  // link in the tag set's tag_list, under its tag_list_lock
    mutex sysfs_lock;      // guards the attributes, elevator, hctx_table and nr_hw_queues
    mutex sysfs_dir_lock;  // guards the sysfs registration (mq_kobj, mq_sysfs_init_done)
    int mq_freeze_depth;   // under mq_freeze_lock
    rcu_head rcu_head_;
    waitqueue_head mq_freeze_wq;
    mutex mq_freeze_lock;  // guards mq_freeze_depth
    int quiesce_depth;     // changed with interrupts off
    mutex debugfs_mutex;   // guards the three debugfs directories
    list_head icq_list;  // the io_cqs of the tasks' I/O contexts on this queue
    dentry* debugfs_dir;  // "block/<disk>" while the queue is registered; under debugfs_mutex
    dentry* sched_debugfs_dir;  // under debugfs_mutex
    dentry* rqos_debugfs_dir;   // under debugfs_mutex
    kobject* mq_kobj;  // "mq": the software contexts' directory; added under sysfs_dir_lock
    bool mq_sysfs_init_done;  // under sysfs_dir_lock
    list_head unused_hctx_list;  // exited hardware contexts kept for reuse; under sysfs_lock
};

// A disk made of separately accessible sector ranges: the ranges in
// sector order, covering the disk ("independent_access_ranges" under
// "queue", one directory per range).
struct blk_independent_access_range {
    kobject kobj;
    u64 sector;
    u64 nr_sectors;
};

struct blk_independent_access_ranges {
    kobject kobj;
    bool sysfs_registered;
    unsigned int nr_ia_ranges;
    blk_independent_access_range ia_range[];
};

// Disk state bits (gendisk state), changed atomically.
constexpr unsigned GD_NEED_PART_SCAN = 0;
constexpr unsigned GD_READ_ONLY = 1;
constexpr unsigned GD_DEAD = 2;
constexpr unsigned GD_NATIVE_CAPACITY = 3;
constexpr unsigned GD_ADDED = 4;
constexpr unsigned GD_SUPPRESS_PART_SCAN = 5;
constexpr unsigned GD_OWNS_QUEUE = 6;

// Disk flags (gendisk flags).
constexpr int GENHD_FL_REMOVABLE = 1;
constexpr int GENHD_FL_HIDDEN = 2;   // no device number, bdi, uevents or listing
constexpr int GENHD_FL_NO_PART = 4;  // never partitioned

// Media events a driver reports (gendisk events, check_events results).
constexpr unsigned DISK_EVENT_MEDIA_CHANGE = 1;
constexpr unsigned DISK_EVENT_EJECT_REQUEST = 2;
// Media-event behaviour of a disk (gendisk event_flags): poll with the
// default interval, send uevents (and show "events"), and let an
// exclusive writer block polling.
constexpr unsigned DISK_EVENT_FLAG_POLL = 1;
constexpr unsigned DISK_EVENT_FLAG_UEVENT = 2;
constexpr unsigned DISK_EVENT_FLAG_BLOCK_ON_EXCL_WRITE = 4;

// Open modes of block devices.
using blk_mode_t = u32;
constexpr blk_mode_t BLK_OPEN_READ = 1;
constexpr blk_mode_t BLK_OPEN_WRITE = 2;
constexpr blk_mode_t BLK_OPEN_EXCL = 4;         // always set with a holder
constexpr blk_mode_t BLK_OPEN_NDELAY = 8;
constexpr blk_mode_t BLK_OPEN_WRITE_IOCTL = 16;  // opened O_WRONLY|O_RDWR

constexpr unsigned BLOCK_EXT_MAJOR = 259;
constexpr int DISK_MAX_PARTS = 256;
constexpr unsigned BLKDEV_MAJOR_MAX = 512;

// What a holder of an exclusive claim is told. mark_dead runs with the
// device's bd_holder_lock held (the caller drops it); sync flushes the
// holder's state to the device.
struct blk_holder_ops {
    void (*mark_dead)(block_device* bdev, bool surprise);
    void (*sync)(block_device* bdev);
};

struct block_device_ops {
    // Takes a bio and completes it with bio_endio, now or later (from
    // interrupt context).
    void (*submit_bio)(bio* b);
    // Polls for completions of a bio: the number found.
    int (*poll_bio)(bio* b, io_comp_batch* iob, unsigned int flags);
    // Called on every open of the disk or a partition, and every close.
    int (*open)(gendisk* disk, blk_mode_t mode);
    void (*release)(gendisk* disk);
    int (*ioctl)(block_device* bdev, blk_mode_t mode, unsigned cmd, unsigned long arg);
    unsigned int (*check_events)(gendisk* disk, unsigned int clearing);
    void (*unlock_native_capacity)(gendisk* disk);
    int (*getgeo)(block_device* bdev, disk_geometry* geo);
    int (*set_read_only)(block_device* bdev, bool ro);
    void (*free_disk)(gendisk* disk);
    char* (*devnode)(gendisk* disk, umode_t* mode);
    module* owner;
    const blk_pr_ops* pr_ops;
    int (*alternative_gpt_sector)(gendisk* disk, u64* sector);
};

// Persistent-reservation operations of a driver.
struct blk_pr_ops {
    int (*pr_register)(block_device* bdev, u64 old_key, u64 new_key, u32 flags);
    int (*pr_reserve)(block_device* bdev, u64 key, u32 type, u32 flags);
    int (*pr_release)(block_device* bdev, u64 key, u32 type);
    int (*pr_preempt)(block_device* bdev, u64 old_key, u64 new_key, u32 type, bool abort);
    int (*pr_clear)(block_device* bdev, u64 key);
};

// Partition meta information from a table: UUID text and volume name.
constexpr int PARTITION_META_INFO_VOLNAMELTH = 64;
constexpr int PARTITION_META_INFO_UUIDLTH = 37;
struct partition_meta_info {
    char uuid[PARTITION_META_INFO_UUIDLTH];
    char volname[PARTITION_META_INFO_VOLNAMELTH];
};

// One disk as its driver presents it. part_tbl and open_partitions change
// under open_mutex; state bits atomically.
struct gendisk {
    int major;
    int first_minor;
    int minors;  // minors the driver reserved (1: no partitions in its range)
    char disk_name[DISK_NAME_LEN];
    u16 events;
    u16 event_flags;
    xarray part_tbl;  // partition number -> block_device; 0 = the whole disk
    block_device* part0;  // the whole disk; null: the device itself
    const block_device_ops* fops;
    request_queue* queue;
    void* private_data;
    bioset bio_split;  // split-off front parts (reserve 2)
    int flags;         // GENHD_FL_*
    unsigned long state;  // GD_ bits
    mutex open_mutex;
    unsigned open_partitions;
    backing_dev_info* bdi;  // read-ahead sizes, or null
    kobject queue_kobj;
    kobject* slave_dir;
    list_head slave_bdevs;  // bd_holder_disk records
    timer_rand_state* random;
    atomic_t sync_io;
    disk_events* ev;
    int node_id;
    badblocks* bb;
    u64 diskseq;
    blk_mode_t open_mode;
    blk_independent_access_ranges* ia_ranges;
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

// A whole disk or one partition. Claim fields (bd_claiming, bd_holder,
// bd_holders) are guarded by bdev_lock; bd_holder and bd_holder_ops also by
// bd_holder_lock against the holder callbacks. The record lives as long as
// bd_device is referenced.
struct block_device {
    u64 bd_start_sect;
    u64 bd_nr_sectors;
    gendisk* bd_disk;
    request_queue* bd_queue;
    disk_stats bd_stats;
    unsigned long bd_stamp;  // jiffies of the last tick accounting
    bool bd_read_only;
    u8 bd_partno;  // 0 = the whole disk
    bool bd_write_holder;
    bool bd_has_submit_bio;  // the disk has a submit_bio of its own
    dev_t bd_dev;
    atomic_t bd_openers;
    // Its mapping holds the device's page cache; its block-size bits are
    // the device's block size and its size the device's bytes.
    inode* bd_inode;
    void* bd_claiming;  // whole disk: the holder half-way through a claim
    void* bd_holder;
    const blk_holder_ops* bd_holder_ops;
    mutex bd_holder_lock;
    int bd_fsfreeze_count;  // under bd_fsfreeze_mutex
    int bd_holders;
    kobject* bd_holder_dir;
    mutex bd_fsfreeze_mutex;     // guards bd_fsfreeze_count and bd_fsfreeze_sb
    superblock* bd_fsfreeze_sb;  // under bd_fsfreeze_mutex
    partition_meta_info* bd_meta_info;
    bool bd_ro_warned;  // the read-only warning was logged
    device bd_device;
};

// The open handle given to file systems.
struct bdev_handle {
    block_device* bdev;
    void* holder;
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

inline block_device* dev_to_bdev(device* dev) { return container_of(dev, block_device, bd_device); }
inline gendisk* dev_to_disk(device* dev) { return dev_to_bdev(dev)->bd_disk; }
inline device* disk_to_dev(gendisk* disk) { return &disk->part0->bd_device; }
inline u64 get_capacity(const gendisk* disk) { return disk->part0->bd_nr_sectors; }
inline bool get_disk_ro(gendisk* disk)
{
    return disk->part0->bd_read_only || test_bit(GD_READ_ONLY, &disk->state);
}
inline bool disk_has_partscan(gendisk* disk)
{
    return !(disk->flags & (GENHD_FL_NO_PART | GENHD_FL_HIDDEN)) && !test_bit(GD_SUPPRESS_PART_SCAN, &disk->state);
}
inline dev_t disk_devt(gendisk* disk) { return disk->part0->bd_dev; }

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
// The device number of partition partno of the disk named name (0: none).
dev_t blk_lookup_devt(const char* name, int partno);
// Prints every known block device and partition.
void printk_all_partitions();
// The /proc/devices line of one block major (nothing when it is free).
void blkdev_show(seq_file* f, unsigned int major);
ORVEK_C_END

ORVEK_C_BEGIN
// ---- Block-device records and their pseudo file system ----
extern const device_type disk_type;
extern const device_type part_type;
extern const device_class block_class;
extern superblock* blockdev_superblock;
void bdev_cache_init();
// A new record (with its inode) of a disk's whole disk or partition; not
// findable until bdev_add. Null without memory.
block_device* bdev_alloc(gendisk* disk, u8 partno);
void bdev_add(block_device* bdev, dev_t dev);
void bdev_set_nr_sectors(block_device* bdev, u64 sectors);
unsigned long nr_blockdev_pages();
// The record of dev with a device reference (no open), or null.
block_device* blkdev_get_no_open(dev_t dev);
void blkdev_put_no_open(block_device* bdev);
// Opens dev; with a holder the open is an exclusive claim. The record or an
// error pointer (-ENXIO, -EBUSY, -EIO, the driver's error).
block_device* blkdev_get_by_dev(dev_t dev, blk_mode_t mode, void* holder, const blk_holder_ops* hops);
block_device* blkdev_get_by_path(const char* path, blk_mode_t mode, void* holder, const blk_holder_ops* hops);
bdev_handle* bdev_open_by_dev(dev_t dev, blk_mode_t mode, void* holder, const blk_holder_ops* hops);
bdev_handle* bdev_open_by_path(const char* path, blk_mode_t mode, void* holder, const blk_holder_ops* hops);
// Closes one open made with the same holder (or null).
void blkdev_put(block_device* bdev, void* holder);
void bdev_release(bdev_handle* handle);
// Resolves a path naming a block-device node: 0 with *dev set, or an error.
int lookup_bdev(const char* pathname, dev_t* dev);
int bd_prepare_to_claim(block_device* bdev, void* holder, const blk_holder_ops* hops);
void bd_abort_claiming(block_device* bdev, void* holder);
// The claim rule; bdev_lock held.
bool bd_may_claim(block_device* bdev, void* holder, const blk_holder_ops* hops);
int truncate_bdev_range(block_device* bdev, blk_mode_t mode, loff_t lstart, loff_t lend);
void bdev_mark_dead(block_device* bdev, bool surprise);
int sync_blockdev_range(block_device* bdev, loff_t lstart, loff_t lend);
void invalidate_bdev(block_device* bdev);
int freeze_bdev(block_device* bdev);
int thaw_bdev(block_device* bdev);
int set_blocksize(block_device* bdev, int size);
int sb_set_blocksize(superblock* sb, int size);
int sb_min_blocksize(superblock* sb, int size);
void bdev_statx_dioalign(inode* ino, kstat* stat);
int bd_link_disk_holder(block_device* bdev, gendisk* disk);
void bd_unlink_disk_holder(block_device* bdev, gendisk* disk);

// ---- Disks and majors ----
int __register_blkdev(unsigned major, const char* name, void (*probe)(dev_t devt));
inline int register_blkdev(unsigned major, const char* name) { return __register_blkdev(major, name, nullptr); }
void unregister_blkdev(unsigned major, const char* name);
void blk_request_module(dev_t devt);
int blk_alloc_ext_minor();
void blk_free_ext_minor(unsigned minor);
gendisk* __alloc_disk_node(request_queue* q, int node_id, lock_class_key* lkclass);
gendisk* __blk_alloc_disk(int node, lock_class_key* lkclass);
inline gendisk* blk_alloc_disk(int node) { return __blk_alloc_disk(node, nullptr); }
int add_disk_fwnode(device* parent, gendisk* disk, const attribute_group** groups, fwnode_handle* fwnode);
int device_add_disk(device* parent, gendisk* disk, const attribute_group** groups);
inline int add_disk(gendisk* disk) { return device_add_disk(nullptr, disk, nullptr); }
void del_gendisk(gendisk* disk);
void put_disk(gendisk* disk);
void set_capacity(gendisk* disk, u64 sectors);
bool set_capacity_and_notify(gendisk* disk, u64 sectors);
void set_disk_ro(gendisk* disk, bool read_only);
void invalidate_disk(gendisk* disk);
void blk_mark_disk_dead(gendisk* disk);
int disk_scan_partitions(gendisk* disk, blk_mode_t mode);
// A zeroed set of nr_ia_ranges ranges for the disk, or null.
blk_independent_access_ranges* disk_alloc_independent_access_ranges(gendisk* disk, int nr_ia_ranges);
// Installs the set (checked, sorted; an invalid one is dropped with a
// warning) in place of the disk's current one; null removes it.
void disk_set_independent_access_ranges(gendisk* disk, blk_independent_access_ranges* iars);
void disk_uevent(gendisk* disk, kobject_action action);
dev_t part_devt(gendisk* disk, u8 partno);
void inc_diskseq(gendisk* disk);
// Checks the medium now: true once for a media change (the whole disk is
// then marked dead and its partitions rescanned at the next open).
bool disk_check_media_change(gendisk* disk);
// Reports a media change the driver found itself.
void disk_force_media_change(gendisk* disk);
// The whole-disk record is still findable (not yet deleted).
bool disk_live(gendisk* disk);
void part_stat_read_all(block_device* bdev, disk_stats* stat);
unsigned int part_in_flight(block_device* bdev);

// ---- Partitions ----
int bdev_disk_changed(gendisk* disk, bool invalidate);
int bdev_add_partition(gendisk* disk, int partno, u64 start, u64 length);
int bdev_del_partition(gendisk* disk, int partno);
int bdev_resize_partition(gendisk* disk, int partno, u64 start, u64 length);
// The body of the partition-table ioctl for op on a user blk_ioc_partition.
int blkpg_do_ioctl(block_device* bdev, void __user* upart, int op);

// ---- Files and ioctls ----
blk_mode_t file_to_blk_mode(file* f);
long blkdev_ioctl(file* f, unsigned cmd, unsigned long arg);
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
