// Records and entry points shared by the MTD core's files: the registry, the
// partition code, the character device and their tests.
#pragma once

#include <orvek/idr.h>
#include <orvek/mtd/mtd.h>
#include <orvek/mtd/partitions.h>

namespace orvek {

// The OTP info hooks fill at most this many bytes of region records.
constexpr size_t MTD_OTP_INFO_BUF = 4096;

struct seq_file;
struct device_class;

// Device number to mtd_device; guarded by mtd_table_mutex.
extern idr mtd_devices;
extern const device_class mtd_class;
extern const device_type mtd_devtype;
extern dentry* mtd_debug_dir;

// The /proc/mtd listing.
int mtd_proc_show(seq_file* m, void* v);

// The character device of major 90 (minors 2N and 2N+1 per device N).
int init_mtdchar();
void cleanup_mtdchar();

// Partition code called by the registry and by the split path.
void mtd_partition_split(mtd_device* parent, mtd_device* part);
int mtd_add_partition_attrs(mtd_device* part);
extern bool mtd_rootfs_split_done;
// The registered parsers, newest first.
extern list_head mtd_parsers;

}  // namespace orvek
