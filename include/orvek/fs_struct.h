// A task's file-system context: its root and working directory.
//
// TODO(interim): the record only, as the path walk reads it, until working
// directories, chroot and the calls that share and copy the record exist.
#pragma once

#include <orvek/path.h>
#include <orvek/seqlock.h>
#include <orvek/spinlock.h>

namespace orvek {

struct fs_struct {
    int users;
    spinlock_t lock;
    seqcount seq;  // odd while root or pwd change
    int umask;
    int in_exec;
    path root, pwd;
};

}  // namespace orvek
