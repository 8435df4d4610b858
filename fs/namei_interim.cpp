// TODO(interim): services the path walk calls before their owners exist:
// access times are never updated, and an automount's new mount cannot be
// attached yet, so it is dropped and the walk fails on that point.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mount.h>

#include "namei.h"

namespace orvek {

bool atime_needs_update(const path*, inode*) { return false; }
void touch_atime(const path*) {}

int finish_automount(vfsmount* m, const path*)
{
    if (!m)
        return 0;
    if (IS_ERR(m))
        return int(PTR_ERR(m));
    mntput(m);
    return -EOPNOTSUPP;
}

}  // namespace orvek
