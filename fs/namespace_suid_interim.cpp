// TODO(interim): whether a mount honours set-id bits, as the exec capability
// rules ask it, until the mount-namespace code brings it.
#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/user_namespace.h>

#include "mount.h"

namespace orvek {

bool mnt_may_suid(const vfsmount* mnt)
{
    // A mount of another namespace, or of a file system whose owner the
    // caller does not live under, must not raise its privileges.
    return !(mnt->mnt_flags & MNT_NOSUID) && check_mnt(real_mount(mnt)) && current_in_userns(mnt->mnt_sb->s_user_ns);
}

}  // namespace orvek
