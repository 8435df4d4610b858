// The tables of ramfs regular files, shared by the inode code and the file
// code.
#pragma once

#include <orvek/fs.h>

namespace orvek {

extern const file_operations ramfs_file_operations;
extern const inode_operations ramfs_file_inode_operations;

}  // namespace orvek
