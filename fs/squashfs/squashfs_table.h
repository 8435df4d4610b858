// Index tables of the id and inode lookup tables, checked as they are read.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct superblock;

// The index of length bytes at table_start, converted to host order, which
// must fill [table_start, next_table) with ascending entries; an error
// pointer (-EINVAL for a layout fault) otherwise.
u64* squashfs_read_index_table(superblock* sb, u64 table_start, u64 next_table, u64 length);

}  // namespace orvek
