// TODO(interim): POSIX ACLs before their code exists: no inode caches or
// stores one, so there is never one to release, read or check.
#include <orvek/errno.h>

#include "internal.h"

namespace orvek {

void posix_acl_release(posix_acl*) {}
posix_acl* get_inode_acl(inode*, int) { return nullptr; }
int posix_acl_permission(mnt_idmap*, inode*, const posix_acl*, int) { return -EAGAIN; }

}  // namespace orvek
