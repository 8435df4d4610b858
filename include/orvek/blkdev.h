// Block devices and disks.
//
// TODO(interim): the fields the library reads ("%pg"); the block layer owns
// the records and replaces this header.
#pragma once

#include <orvek/types.h>

namespace orvek {

constexpr int DISK_NAME_LEN = 32;

struct gendisk {
    char disk_name[DISK_NAME_LEN];
};

struct block_device {
    gendisk* bd_disk;
    u8 bd_partno;  // 0 = the whole disk
};

}  // namespace orvek
