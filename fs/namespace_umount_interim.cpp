// TODO(interim): detaching the mounts of a dentry that is going away, until
// unmounting exists: only the mark is cleared.
#include "internal.h"

namespace orvek {

void __detach_mounts(dentry* d)
{
    spin_guard g(&d->d_lockref.lock);
    d->d_flags &= ~DCACHE_MOUNTED;
}

}  // namespace orvek
