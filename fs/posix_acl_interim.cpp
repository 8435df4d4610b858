// TODO(interim): POSIX ACLs before their code exists: no inode caches or
// stores one, so there is never one to release, read or check, and a new
// inode inherits none: only the caller's umask applies.
#include <orvek/errno.h>
#include <orvek/fs_struct.h>
#include <orvek/posix_acl.h>

#include "internal.h"

namespace orvek {

void posix_acl_release(posix_acl*) {}
posix_acl* get_inode_acl(inode*, int) { return nullptr; }
int posix_acl_permission(mnt_idmap*, inode*, const posix_acl*, int) { return -EAGAIN; }

int simple_acl_create(inode* dir, inode* ino)
{
    // Without a default ACL on the directory the umask decides; links
    // and directories without ACL support keep their mode.
    if (!S_ISLNK(ino->i_mode) && IS_POSIXACL(dir))
        ino->i_mode &= umode_t(~current_umask());
    ino->i_default_acl = nullptr;
    ino->i_acl = nullptr;
    return 0;
}

}  // namespace orvek
