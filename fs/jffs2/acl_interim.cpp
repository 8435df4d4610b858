// The ACL and attribute-listing calls of inodes, in the least form.
#include <orvek/errno.h>
#include <orvek/fs_struct.h>

#include "jffs2_vfs.h"

namespace orvek {

// TODO(interim): a directory's default ACL sets a new inode's mode once the
// ACL layer exists; until then no directory has one and the creation mask
// applies, as without a default ACL.
int jffs2_init_acl_pre(inode*, inode*, umode_t* i_mode)
{
    // A symbolic link's permissions are never masked.
    if (!S_ISLNK(*i_mode))
        *i_mode &= umode_t(~current_umask());
    return 0;
}

// TODO(interim): inherited ACLs are written once the ACL layer exists; until
// then a new inode gets none.
int jffs2_init_acl_post(inode*) { return 0; }

// TODO(interim): no inode has an ACL before the ACL layer exists.
posix_acl* jffs2_get_acl(inode*, int, bool) { return nullptr; }
int jffs2_set_acl(mnt_idmap*, dentry*, posix_acl*, int) { return -EOPNOTSUPP; }

// TODO(interim): no inode has extended attributes to list before the
// attribute layer exists.
ssize_t jffs2_listxattr(dentry*, char*, size_t) { return 0; }

// TODO(interim): the super block's "user.", "security." and "trusted."
// handlers come with the attribute layer; until then it has none.
const xattr_handler* const jffs2_xattr_handlers[] = {nullptr};

}  // namespace orvek
