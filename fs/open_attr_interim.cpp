// TODO(interim): the mode and owner changes of a resolved path as the least
// over notify_change, for the start-up operations, until the attribute
// system calls bring them.
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/uidgid.h>

#include "internal.h"

namespace orvek {

namespace {

// Breaking a delegation and waiting: write access, delegations only.
constexpr unsigned int LEASE_BREAK_WAIT = 0x1;
constexpr unsigned int FL_DELEG = 4;

// Applies attr under the inode lock; a delegation to break is waited for
// outside the lock and the change made again. build fills attr afresh
// under the lock each time.
template <typename Build> int change_attr(const path* p, iattr* attr, Build build)
{
    inode* ino = p->dentry->d_inode;
    inode* delegated_inode = nullptr;
    for (;;) {
        inode_lock(ino);
        build(attr, ino);
        int error = notify_change(mnt_idmap_of(p->mnt), p->dentry, attr, &delegated_inode);
        inode_unlock(ino);
        if (!delegated_inode)
            return error;
        error = __break_lease(delegated_inode, LEASE_BREAK_WAIT, FL_DELEG);
        iput(delegated_inode);
        delegated_inode = nullptr;
        if (error)
            return error;
    }
}

}  // namespace

int chmod_common(const path* p, umode_t mode)
{
    int error = mnt_want_write(p->mnt);
    if (error)
        return error;
    iattr newattrs{};
    error = change_attr(p, &newattrs, [mode](iattr* a, inode* ino) {
        a->ia_mode = umode_t((mode & 07777) | (ino->i_mode & S_IFMT));
        a->ia_valid = ATTR_MODE | ATTR_CTIME;
    });
    mnt_drop_write(p->mnt);
    return error;
}

int chown_common(const path* p, uid_t user, gid_t group)
{
    kuid_t uid = make_kuid(current_user_ns(), user);
    kgid_t gid = make_kgid(current_user_ns(), group);
    unsigned int valid = ATTR_CTIME;
    if (user != uid_t(-1)) {
        if (!uid_valid(uid))
            return -EINVAL;
        valid |= ATTR_UID;
    }
    if (group != gid_t(-1)) {
        if (!gid_valid(gid))
            return -EINVAL;
        valid |= ATTR_GID;
    }
    iattr newattrs{};
    mnt_idmap* idmap = mnt_idmap_of(p->mnt);
    return change_attr(p, &newattrs, [&](iattr* a, inode* ino) {
        a->ia_valid = valid;
        a->ia_vfsuid = (valid & ATTR_UID) ? vfsuid_t{uid} : INVALID_VFSUID;
        a->ia_vfsgid = (valid & ATTR_GID) ? vfsgid_t{gid} : INVALID_VFSGID;
        // A new owner of a file takes away the set-id bits it would lend.
        if (!S_ISDIR(ino->i_mode))
            a->ia_valid |= ATTR_KILL_SUID | ATTR_KILL_PRIV | unsigned(setattr_should_drop_sgid(idmap, ino));
    });
}

}  // namespace orvek
