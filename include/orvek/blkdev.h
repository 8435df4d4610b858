// Block devices and disks.
//
// TODO(interim): the fields the library reads ("%pg"); the block layer owns
// the records and replaces this header.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct seq_file;

constexpr int DISK_NAME_LEN = 32;

struct gendisk {
    char disk_name[DISK_NAME_LEN];
};

struct block_device {
    gendisk* bd_disk;
    u8 bd_partno;  // 0 = the whole disk
};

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
