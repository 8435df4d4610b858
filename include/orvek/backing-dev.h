// Backing devices: the writeback and readahead parameters of a superblock.
//
// TODO(interim): only the shared default device that superblocks point to,
// until backing devices and their writeback contexts exist.
#pragma once

namespace orvek {

struct backing_dev_info {
    const char* name;
};

extern backing_dev_info noop_backing_dev_info;

}  // namespace orvek
