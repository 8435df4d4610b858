// TODO(interim): whether a dentry is a mountpoint in the caller's mount
// namespace, until unmounting brings its own.
#include <orvek/nsproxy.h>
#include <orvek/sched.h>

#include "internal.h"
#include "mount.h"

namespace orvek {

bool __is_local_mountpoint(dentry* d)
{
    mnt_ns* ns = current->nsproxy->mnt_ns;
    if (!ns)
        return false;
    bool is_covered = false;
    down_read(&namespace_sem);
    mount* m;
    list_for_each_entry(m, &ns->list, mnt_list) {
        if (m->mnt.mnt_flags & MNT_CURSOR)
            continue;
        if (m->mnt_mountpoint == d) {
            is_covered = true;
            break;
        }
    }
    up_read(&namespace_sem);
    return is_covered;
}

}  // namespace orvek
