// TODO(interim): the partition-table request records of the block layer
// (BLK_IOC_PARTITION), here until the block layer's partition code brings
// its own header; the MTD character device reads them too.
#pragma once

#include <orvek/types.h>

namespace orvek {

constexpr unsigned BLK_IOC_PARTITION = 0x20001269;
constexpr unsigned BLK_IOC_RESCAN = 0x2000125f;

constexpr int BLK_IOC_PART_ADD = 1;
constexpr int BLK_IOC_PART_DEL = 2;
constexpr int BLK_IOC_PART_RESIZE = 3;

struct blk_ioc_part_arg {
    s32 op;
    s32 flags;
    s32 datalen;
    u32 data;  // user pointer to a blk_ioc_partition
};
static_assert(sizeof(blk_ioc_part_arg) == 16);

constexpr size_t BLK_IOC_DEVNAMELTH = 64;
constexpr size_t BLK_IOC_VOLNAMELTH = 64;

struct blk_ioc_partition {
    s64 start;
    s64 length;
    s32 pno;
    char devname[BLK_IOC_DEVNAMELTH];
    char volname[BLK_IOC_VOLNAMELTH];
    u32 padding;
};
static_assert(sizeof(blk_ioc_partition) == 152);
static_assert(offsetof(blk_ioc_partition, devname) == 20);

}  // namespace orvek
