// POSIX access-control lists: what the file systems call when they create
// inodes.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct inode;

ORVEK_C_BEGIN
// Applies the directory's default ACLs to a new inode: the inherited ACLs
// are cached on it and its mode masked by them, or, when the directory has
// none, by the caller's umask. 0 or a negative error.
int simple_acl_create(inode* dir, inode* ino);
ORVEK_C_END

}  // namespace orvek
