// A location in the mount tree: a mount and a dentry of its tree.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct vfsmount;
struct dentry;

struct path {
    vfsmount* mnt;
    orvek::dentry* dentry;
};

inline bool path_equal(const path* a, const path* b) { return a->mnt == b->mnt && a->dentry == b->dentry; }

ORVEK_C_BEGIN
// A reference on both (mount first, then dentry); path_put drops the dentry
// and then the mount.
void path_get(const path* p);
void path_put(const path* p);
ORVEK_C_END

}  // namespace orvek
