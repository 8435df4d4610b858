// Backing devices: the writeback and readahead parameters of a superblock.
//
// TODO(interim): only the shared default device that superblocks point to,
// with the readahead and I/O sizes the read path reads, until backing
// devices and their writeback contexts exist.
#pragma once

#include <orvek/fs.h>

namespace orvek {

struct backing_dev_info {
    const char* name;
    unsigned long ra_pages;  // the largest readahead window, in pages
    unsigned long io_pages;  // the largest single I/O, in pages
};

extern backing_dev_info noop_backing_dev_info;

// The backing device of an inode's data: its superblock's.
inline backing_dev_info* inode_to_bdi(inode* ino)
{
    if (!ino || !ino->i_sb || !ino->i_sb->s_bdi)
        return &noop_backing_dev_info;
    return ino->i_sb->s_bdi;
}

}  // namespace orvek
