// TODO(interim): mount namespaces are not copied before the mount code
// exists: a set shares the old one, and a new one is refused.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mnt_namespace.h>
#include <orvek/sched/task.h>

namespace orvek {

mnt_namespace* copy_mnt_ns(unsigned long flags, mnt_namespace* ns, user_namespace*, fs_struct*)
{
    if (flags & CLONE_NEWNS)
        return ERR_PTR<mnt_namespace>(-EINVAL);
    return ns;
}

void put_mnt_ns(mnt_namespace*) {}

}  // namespace orvek
