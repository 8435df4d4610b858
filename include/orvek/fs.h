// Open files.
//
// TODO(interim): the fields the library reads ("%pD"); the VFS owns the
// records and replaces this header.
#pragma once

#include <orvek/dcache.h>

namespace orvek {

struct vfsmount;

struct path {
    vfsmount* mnt;
    orvek::dentry* dentry;
};

struct file {
    orvek::path f_path;
};

}  // namespace orvek
