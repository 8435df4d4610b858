// Block devices and disks.
//
// TODO(interim): the fields the library reads ("%pg") and the file-system
// data paths use (the queue's block size, alignment and cache flags, the
// device size, the block-device inode), plugs and the task's I/O priority;
// a disk is served by its driver's submit_bio operation alone. The block
// layer owns the records and replaces this header.
#pragma once

#include <orvek/bitops.h>
#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct address_space_operations;
struct bio;
struct gendisk;
struct inode;
struct seq_file;
struct task_struct;

constexpr int DISK_NAME_LEN = 32;

// Queue flag bits (queue_flags).
constexpr unsigned QF_WC = 17;   // volatile write cache enabled
constexpr unsigned QF_FUA = 18;  // the device supports forced unit access

struct queue_limits {
    unsigned int logical_block_size;  // bytes; 0 means 512
    unsigned int dma_alignment;       // memory alignment mask of data buffers
};

struct request_queue {
    void* queuedata;  // the driver's
    unsigned long queue_flags;
    gendisk* disk;
    queue_limits limits;
};

struct block_device_operations {
    // Takes a bio and completes it with bio_endio, now or later (from
    // interrupt context).
    void (*submit_bio)(bio* b);
};

struct gendisk {
    char disk_name[DISK_NAME_LEN];
    const block_device_operations* fops;
    request_queue* queue;
    void* private_data;
};

struct block_device {
    gendisk* bd_disk;
    u8 bd_partno;  // 0 = the whole disk
    u64 bd_start_sect;
    u64 bd_nr_sectors;
    request_queue* bd_queue;
    dev_t bd_dev;
    // Its mapping holds the device's page cache; its block-size bits are
    // the device's block size and its size the device's bytes.
    inode* bd_inode;
};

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

// A task's batch of block requests, on the task's stack.
struct blk_plug {
    u16 nr_ios;
};

ORVEK_C_BEGIN
// The page-cache operations of block-device inodes.
extern const address_space_operations def_blk_aops;
// The device of a block-device inode (bd_inode), which leads back to it
// through its private pointer.
block_device* I_BDEV(inode* ino);

// Plugging: bios submitted between the two calls may be held back and
// submitted together at the finish; __blk_flush_plug submits what the plug
// holds now. Bios are submitted at once in this build.
void blk_start_plug(blk_plug* plug);
void blk_finish_plug(blk_plug* plug);
void __blk_flush_plug(blk_plug* plug, bool from_schedule);
// Sleeps in I/O wait; the caller sets the task's state before and after.
void blk_io_schedule();
// The task's I/O priority, stored in each kiocb it issues.
int __get_task_ioprio(task_struct* p);
ORVEK_C_END

ORVEK_C_BEGIN
// Empties the device's volatile write cache: 0 or an error.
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
// Prints every known block device and partition.
void printk_all_partitions();
// The /proc/devices line of one block major (nothing when it is free).
void blkdev_show(seq_file* f, unsigned int major);
ORVEK_C_END

}  // namespace orvek
