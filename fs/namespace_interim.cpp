// TODO(interim): mounts before the mount code exists: nothing is mounted
// below a dentry, so none is found, and detaching the mounts of a dentry
// only clears its mark.
#include "internal.h"

namespace orvek {

void __detach_mounts(dentry* d)
{
    spin_guard g(&d->d_lockref.lock);
    d->d_flags &= ~DCACHE_MOUNTED;
}

vfsmount* __lookup_mnt(vfsmount*, dentry*) { return nullptr; }
bool mnt_is_sync_umount(vfsmount*) { return false; }

}  // namespace orvek
